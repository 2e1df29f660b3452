/*
 * Checks how a block in a note gets its anchor id, from base-36 text up to the mint_block_anchor
 * command. A mint returns the anchor the block already has, or draws a random id, appends it to
 * the block, records a revision and updates the index. The fixture tests put a note on disk, mint
 * by block index, then compare the returned id with the file, the cache database and the revision
 * list. Planning and applying are also called one after the other, so a file can change between
 * the two.
 */
#include <cstdint>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/features/derived/derived.hpp"
#include "client/features/files/page_fixture.hpp"

namespace nolvi::features::derived {
namespace {

// Setting every bit makes the drawn number the largest 64-bit value whatever the byte order, so
// the expected id is a fixed string.
bool all_ones(std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = 0xff;
  return true;
}
// Leaves the buffer untouched and reports failure, which the id code has to pass on as an error.
bool no_bytes(std::uint8_t*, std::size_t) { return false; }

TEST(AnchorIds, AreBase36WithoutLeadingZeros) {
  struct Case {
    std::uint64_t n;
    std::string_view text;
  };
  // The long values sit on a digit boundary: 36^12 is 4738381338321616896, so one less is twelve
  // z's and the number itself is a 1 with twelve zeros. The 64-bit maximum still fits in 13
  // digits.
  const Case cases[] = {
      {0, "0"},
      {35, "z"},
      {36, "10"},
      {4'738'381'338'321'616'895ull, "zzzzzzzzzzzz"},
      {4'738'381'338'321'616'896ull, "1000000000000"},
      {std::numeric_limits<std::uint64_t>::max(), "3w5e11264sgsf"},
  };
  for (const Case& c : cases) EXPECT_EQ(links::id_text(c.n), c.text) << c.n;

  EXPECT_EQ(links::new_anchor_id(&all_ones).value_or(""), "3w5e11264sgsf");
  auto failed = links::new_anchor_id(&no_bytes);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_io(IoErrorKind::Other)) << failed.error().message();

  // Either a lone 0, or a nonzero first digit with at most 12 more, which is the 13-digit limit of
  // a 64-bit number.
  const std::regex shape("0|[1-9a-z][0-9a-z]{0,12}");
  for (int i = 0; i < 32; ++i) {
    auto id = links::new_anchor_id();
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_TRUE(std::regex_match(*id, shape)) << *id;
  }
}

// The vault "v1" with its cache and history stores.
class AnchorMint : public files::test::PageFixture {
 protected:
  // The fill parameter lets a test swap in a failing random source; otherwise ids are really
  // random, so tests compare against the returned id rather than a constant.
  Result<std::string> mint(std::string_view rel, std::uint32_t index,
                           base::RandomFill fill = &base::secure_random) {
    return mint_block_anchor(writes(), "v1", rel, index, fill);
  }
  // Reads the id back through the page's path and the block's seq. The text ends in a newline
  // after the row, which is why callers compare with the id plus "\n".
  std::string anchor_row(std::string_view rel, std::uint32_t seq) {
    return rows("cache.db", fmt::format("SELECT b.anchor_id FROM blocks b JOIN pages p ON "
                                        "p.id = b.page_id WHERE p.rel_path = '{}' AND b.seq = {}",
                                        rel, seq));
  }
};

TEST_F(AnchorMint, AppendsANewIdToTheBlockWritesRecordsAndIndexesIt) {
  struct Case {
    std::string_view text;
    std::uint32_t index;
    std::string_view written;  // {} stands for the id
  };
  // The id lands at the end of the block's own line: before a nested child's sibling, and before
  // "\r\n" where the note uses it. "^ab cd" contains a blank, so it counts as text and the block
  // still gets a new id.
  const Case cases[] = {
      {"# Title\npara\n", 0, "# Title ^{}\npara\n"},
      {"# Title\npara\n", 1, "# Title\npara ^{}\n"},
      {"- a\n  - b\n- c\n", 1, "- a\n  - b ^{}\n- c\n"},
      {"- [ ] task [due:: 2024-01-01]\n", 0, "- [ ] task [due:: 2024-01-01] ^{}\n"},
      {"> quote\r\nnext\r\n", 0, "> quote ^{}\r\nnext\r\n"},
      {"- see ^ab cd\n", 0, "- see ^ab cd ^{}\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh note for each case keeps the revision list down to the entries of a single mint.
    const std::string rel = fmt::format("n{}.md", n++);
    put(rel, c.text);
    auto id = mint(rel, c.index);
    ASSERT_TRUE(id) << c.text << ": " << id.error().message();
    // The pattern comes from the table at run time, so fmt::runtime is needed to get past the
    // compile-time format check.
    EXPECT_EQ(on_disk(rel), fmt::format(fmt::runtime(c.written), *id)) << c.text;
    EXPECT_EQ(anchor_row(rel, c.index), *id + "\n") << c.text;
    EXPECT_EQ(revisions(rel), "adopted\nsave\n") << c.text;
  }
}

TEST_F(AnchorMint, AnExistingAnchorIsAnsweredWithoutWriting) {
  put("a.md", "- item ^abc\n");
  // Backdating by 48 hours makes even a rewrite with identical bytes visible as a newer write
  // time.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  std::filesystem::last_write_time(vault() / "a.md", old);
  EXPECT_EQ(mint("a.md", 0).value_or(""), "abc");
  EXPECT_EQ(on_disk("a.md"), "- item ^abc\n");
  EXPECT_EQ(std::filesystem::last_write_time(vault() / "a.md"), old);
  EXPECT_EQ(revisions("a.md"), "(no store)");

  // The same rule holds for an id minted a moment ago: the second call finds it in the file, and
  // the revision list does not grow.
  put("b.md", "- item\n");
  auto first = mint("b.md", 0);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(mint("b.md", 0).value_or(""), *first);
  EXPECT_EQ(on_disk("b.md"), "- item ^" + *first + "\n");
  EXPECT_EQ(revisions("b.md"), "adopted\nsave\n");
}

TEST_F(AnchorMint, RefusalsLeaveTheNoteAsItWas) {
  // Blocks count from 0: the paragraph, the code block, then the table. Index 3 is therefore one
  // past the last block.
  const std::string page = "intro\n```js\ncode\n```\n| a | b |\n|---|---|\n";
  put("a.md", page);
  put("bad.md", "- \xff\n");
  put("a.txt", "- text\n");
  const std::string settings = "---\ntitle: kept\n---\nbody\n";
  put("fm.md", settings);
  struct Case {
    std::string_view rel;
    std::uint32_t index;
    std::string_view message;
  };
  const Case cases[] = {
      {"a.md", 3, "invalid path: no block 3 in a.md"},
      {"a.md", 1, "editor error: cannot mint an anchor on a code block (block 1 in a.md)"},
      {"a.md", 2, "editor error: cannot mint an anchor on a table (block 2 in a.md)"},
      {"fm.md", 0, "editor error: cannot mint an anchor on front matter (block 0 in fm.md)"},
      {"a.txt", 0, "invalid path: not a note: a.txt"},
      {"bad.md", 0, "io error: "},
      {"gone.md", 0, "io error: "},
  };
  for (const Case& c : cases) {
    auto r = mint(c.rel, c.index);
    ASSERT_FALSE(r) << c.rel << " " << c.index;
    // Only the start is compared, because the text after "io error: " is left open; the error
    // kinds are checked separately below.
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
  EXPECT_TRUE(mint("bad.md", 0).error().is_io(IoErrorKind::InvalidData));
  EXPECT_TRUE(mint("gone.md", 0).error().is_io(IoErrorKind::NotFound));
  EXPECT_FALSE(std::filesystem::exists(vault() / "gone.md"));
  EXPECT_EQ(mint_block_anchor(writes(), "v9", "a.md", 0).error().message(),
            "vault error: unknown vault: v9");

  // A random source that fails is an error, not an abort.
  auto no_id = mint("a.md", 0, &no_bytes);
  // Block 0 is a plain paragraph that could take an anchor, so the random source is the only cause
  // of this failure.
  ASSERT_FALSE(no_id);
  EXPECT_TRUE(no_id.error().is_io(IoErrorKind::Other)) << no_id.error().message();

  // Checked after all the refusals, so a write by any one of them would show here.
  EXPECT_EQ(on_disk("a.md"), page);
  EXPECT_EQ(on_disk("bad.md"), "- \xff\n");
  EXPECT_EQ(on_disk("fm.md"), settings);
  EXPECT_EQ(revisions("a.md"), "(no store)");
}

TEST_F(AnchorMint, AnEditSinceTheReadIsNeverOverwritten) {
  put("a.md", "- item\n");
  put("b.md", "- item\n");
  // Both plans are made from the unedited files; the changes below then make them stale before
  // they are applied.
  auto edited = links::plan_anchor(state(), "v1", "a.md", 0);
  auto deleted = links::plan_anchor(state(), "v1", "b.md", 0);
  ASSERT_TRUE(edited && deleted);
  put("a.md", "- item\n- another program's line\n");
  std::filesystem::remove(vault() / "b.md");

  // An edit and a deletion give the same conflict error. Applying must neither drop the added line
  // nor bring the deleted file back.
  for (auto [rel, plan] : {std::pair{"a.md", &*edited}, std::pair{"b.md", &*deleted}}) {
    auto r = links::apply_anchor(writes(), "v1", rel, *plan);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().message(),
              fmt::format("file changed on disk since it was opened: {}", rel));
  }
  EXPECT_EQ(on_disk("a.md"), "- item\n- another program's line\n");
  EXPECT_FALSE(std::filesystem::exists(vault() / "b.md"));
  EXPECT_EQ(revisions("a.md"), "(no store)");
  EXPECT_EQ(indexed("a.md"), "(no store)");
}

TEST_F(AnchorMint, AFailedReindexKeepsTheWrittenAnchor) {
  put("a.md", "- item\n");
  // With the index failing, the mint still succeeds, since by then the note and its revision are
  // written and the caller needs the id that is in the file.
  index().fail = true;
  auto id = mint("a.md", 0);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(on_disk("a.md"), "- item ^" + *id + "\n");
  EXPECT_EQ(revisions("a.md"), "adopted\nsave\n");
}

TEST_F(AnchorMint, TheCommandAnswersTheIdAsAString) {
  put("a.md", "- item ^abc\n");
  auto r = call(commands(), "mint_block_anchor",
                {{"vaultId", "v1"}, {"relPath", "a.md"}, {"blockIndex", 0}});
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(r.value, "abc");
  // 4294967296 is 2^32, one more than a 32-bit index can hold. Cut down to 32 bits it would become
  // 0 and wrongly answer for the first block.
  for (const platform::shell::Json& index : {platform::shell::Json(-1), platform::shell::Json("0"),
                                             platform::shell::Json(4294967296ll)}) {
    EXPECT_FALSE(call(commands(), "mint_block_anchor",
                      {{"vaultId", "v1"}, {"relPath", "a.md"}, {"blockIndex", index}})
                     .ok)
        << index.dump();
  }
}

}  // namespace
}  // namespace nolvi::features::derived
