/*
 * Writes small notes into a temporary vault folder, resolves embeds against them and compares each
 * answer with a short string. The fixture keeps a page list beside the files, and each resolve
 * builds its link targets from that list and a fresh resolver, whose counters stay readable
 * afterwards. The cases cover nesting, anchors, which files may be read, budgets, row tags and
 * JSON member order. The last part asks the same questions through the `resolve_embed` command,
 * with its argument and vault checks.
 */
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/features/derived/derived.hpp"
#include "client/features/files/page_fixture.hpp"
#include "client/features/files/paths.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::features::derived {
namespace {

namespace cache_db = kernel::cache_db;
using embeds::EmbedResolution;
using embeds::EmbedRow;
using embeds::NestedEmbed;

// An answer written compactly: a kind other than rows by its token; rows as
// "[...]" of block contents and of embeds as "target=answer".
std::string shape(const EmbedResolution& r) {
  if (r.kind != EmbedResolution::Kind::Rows) return embeds::to_json(r)["kind"];
  std::vector<std::string> nodes;
  for (const embeds::EmbedNode& node : r.rows) {
    if (const auto* row = std::get_if<EmbedRow>(&node)) {
      nodes.push_back(row->content);
    } else {
      const auto& nested = std::get<NestedEmbed>(node);
      // The recursion puts the whole tree of nested answers into one string, so a single
      // comparison checks every level. An anchored embed prints as "Big1#^a=[one ^a]", and one
      // that failed as "Self=cycle".
      nodes.push_back(nested.target + (nested.anchor ? "#^" + *nested.anchor : "") + "=" +
                      shape(*nested.embed));
    }
  }
  return fmt::format("[{}]", fmt::join(nodes, ", "));
}

// Pages in a temporary vault folder, resolved against their own page list.
class EmbedResolve : public ::testing::Test {
 protected:
  void page(std::string_view rel, std::string_view text) {
    test_support::write_file(dir_ / rel, text);
    listed(rel);
  }
  // In the page list without (necessarily) a regular file behind it.
  void listed(std::string_view rel) {
    pages_.push_back({std::string(rel), files::note_title(rel)});
  }
  EmbedResolution resolve(std::string_view target,
                          const std::optional<std::string>& anchor = std::nullopt,
                          std::string_view source = "Home.md",
                          std::size_t depth = embeds::kCommandDepth) {
    // Built again for each call, so pages listed between two resolves are found by the second.
    const cache_db::LinkTargets targets(pages_);
    // A new resolver starts with its full read budget and no pages held, so calls do not affect
    // each other. It lives in the fixture so that a test can inspect `file_reads`, `pages` or
    // `read_left` of the latest call.
    resolver_.emplace(depth);
    return embeds::resolve_target(dir_.path(), targets, *resolver_, source, target, anchor);
  }
  // Keeps the default source "Home.md", which these fixture tests never write. That is enough for
  // named targets; an empty target needs `resolve` with a real source.
  std::string rows(std::string_view target,
                   const std::optional<std::string>& anchor = std::nullopt) {
    return shape(resolve(target, anchor));
  }

  test_support::TempDir dir_;
  std::vector<cache_db::PageRef> pages_;
  std::optional<embeds::EmbedResolver> resolver_;
};

TEST_F(EmbedResolve, NestingEndsAtCyclesAndTheDepthLimit) {
  page("Self.md", "# Self\n![[Self]]\n");
  page("A.md", "# A\n![[B]]\n");
  page("B.md", "# B\n![[A]]\n");
  page("C1.md", "# one\n![[C2]]\n");
  page("C2.md", "# two\n![[C3]]\n");
  page("C3.md", "# three\n![[C4]]\n");
  page("C4.md", "# four\n");
  EXPECT_EQ(rows("Self"), "[Self, Self=cycle]");
  // The lower-case "a" finds A.md: page names match without regard to case, unlike anchors.
  EXPECT_EQ(rows("a"), "[A, B=[B, A=cycle]]");
  // C4.md exists, yet its embed answers depth: with the command's limit C1, C2 and C3 give rows
  // and the fourth level is not opened. The export limit below stops one page in.
  EXPECT_EQ(rows("C1"), "[one, C2=[two, C3=[three, C4=depth]]]");
  EXPECT_EQ(shape(resolve("C1", std::nullopt, "Home.md", embeds::kExportDepth)), "[one, C2=depth]");
  // A page embedding one of its own blocks is no cycle.
  page("Two.md", "- first ^f1\n\n![[#^f1]]\n");
  // The empty piece between the commas is the blank line, which is a row with empty content.
  EXPECT_EQ(rows("Two"), "[first ^f1, , #^f1=[first ^f1]]");
}

TEST_F(EmbedResolve, TwinEmbedsReadTheirPageOnce) {
  page("Twins.md", "# Twins\n![[Leaf]]\n\n![[Leaf]]\n");
  page("Leaf.md", "- leaf\n");
  EXPECT_EQ(rows("Twins"), "[Twins, Leaf=[leaf], , Leaf=[leaf]]");
  // One read for Twins.md and one for Leaf.md. The second embed is answered from the page already
  // held, and it is no cycle because the first Leaf was finished before it began.
  EXPECT_EQ(resolver_->file_reads, 2u);
}

TEST_F(EmbedResolve, AnAnchorCutsAListItemWithItsSubtreeOrOneBlock) {
  // Anchor "it" takes c1, c11 and c2, which are indented below it, and stops at "sibling" on its
  // own level. Anchor "hd" takes the heading alone, without "para".
  page("Cut.md", "- item ^it\n  - c1\n    - c11\n  - c2\n- sibling\n# Head ^hd\npara\n");
  page("Empty.md", "");
  struct Case {
    std::string_view target;
    std::optional<std::string> anchor;
    std::string_view shown;
  };
  // An empty page without an anchor is a success with no rows, "[]", which differs from the
  // failures for a missing anchor or page.
  const Case cases[] = {
      {"Cut", "it", "[item ^it, c1, c11, c2]"},
      {"Cut", "hd", "[Head ^hd]"},
      {"Cut", "zz", "unresolved_anchor"},
      {"Cut", "HD", "unresolved_anchor"},
      {"Empty", "it", "unresolved_anchor"},
      {"Empty", std::nullopt, "[]"},
      {"Nowhere", std::nullopt, "unresolved_page"},
      // The empty target is the page holding the embed.
      {"", "hd", "[Head ^hd]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shape(resolve(c.target, c.anchor, "Cut.md")), c.shown)
        << c.target << "#" << c.anchor.value_or("-");
  }
}

TEST_F(EmbedResolve, OnlyRegularNotesBelowTheVaultAreRead) {
  page("Real.md", "- real ^r1\n");
  // These two bytes are not valid UTF-8, and the page counts as unresolved instead of showing
  // damaged text.
  page("Bad.md", "- \xff\xfe\n");
  listed("Gone.md");
  std::filesystem::create_directories(dir_ / "Folder.md");
  listed("Folder.md");
  std::filesystem::create_symlink(dir_ / "Real.md", dir_ / "Link.md");
  listed("Link.md");
  // Opening a FIFO for reading normally blocks until a writer appears, so a resolver that opened
  // it before checking the file type would hang here.
  ASSERT_EQ(::mkfifo((dir_ / "Pipe.md").c_str(), 0600), 0);
  listed("Pipe.md");
  test_support::write_file(dir_ / "Notes.txt", "- text ^r1\n");
  test_support::write_file(dir_ / "x.MD", "- shouting ^r1\n");
  // Out.md has a proper note name and the anchor asked for, so its place outside the vault is what
  // sets it apart.
  test_support::TempDir outside;
  test_support::write_file(outside / "Out.md", "- out ^r1\n");
  for (std::string_view target : {"Bad", "Gone", "Folder", "Link", "Pipe"}) {
    EXPECT_EQ(rows(target), "unresolved_page") << target;
  }
  // The source page of an empty target comes from the front end unchecked.
  const std::string escape = "../" + outside.path().filename().string() + "/Out.md";
  // Joining an absolute path to a folder with the `/` of std::filesystem drops the folder, so
  // "/etc/passwd" tests a different way out than "../".
  for (std::string_view source :
       {std::string_view("Notes.txt"), std::string_view("x.MD"), std::string_view(escape),
        std::string_view("Link.md"), std::string_view("/etc/passwd")}) {
    EXPECT_EQ(shape(resolve("", "r1", source)), "unresolved_page") << source;
  }
  // The same call with an ordinary note succeeds, so the refusals above come from the sources and
  // not from the empty target or the anchor.
  EXPECT_EQ(shape(resolve("", "r1", "Real.md")), "[real ^r1]");
}

TEST_F(EmbedResolve, BudgetsBoundTheWholeAnswer) {
  std::string blocks;
  for (int i = 0; i < 5000; ++i) blocks += "- x\n";
  page("Full.md", blocks);
  page("Over.md", blocks + "- x\n");
  auto full = resolve("Full");
  ASSERT_EQ(full.kind, EmbedResolution::Kind::Rows);
  EXPECT_EQ(full.rows.size(), 5000u);
  EXPECT_EQ(rows("Over"), "budget");

  // The budget must be even for this to sit on the edge: with 10, two halves of 5 fit exactly, and
  // 5 + 6 goes over.
  const std::string half(embeds::kTextBudget / 2, 'a');
  page("Text.md", half + "\n\n" + half + "\n");
  page("TextOver.md", half + "\n\n" + half + "a\n");
  EXPECT_EQ(resolve("Text").rows.size(), 3u);  // the blank line between is a row
  EXPECT_EQ(rows("TextOver"), "budget");

  // A nested level that runs out answers budget; its holder goes on with
  // what is left, and gives up its own rows once its next block can't fit.
  page("Holder.md", "# before\n![[TextOver]]\n# after\n");
  EXPECT_EQ(rows("Holder"), "[before, TextOver=budget, after]");
  page("Drained.md", "# before\n![[Over]]\n# after\n");
  // "before" and the embed take one block each, Over uses the other 4998 before it fails, and
  // nothing is left for "after". Blocks spent by a failed nested level are not given back.
  EXPECT_EQ(rows("Drained"), "budget");

  // A page file past the ceiling is not read at all.
  {
    // Seeking to the ceiling and writing one byte makes a file one byte too long without writing
    // its body. The inner scope closes the stream, so the size is in place before the resolve.
    std::ofstream sparse(dir_ / "Huge.md", std::ios::binary);
    sparse.seekp(static_cast<std::streamoff>(embeds::kMaxPageBytes));
    sparse.put('\n');
  }
  listed("Huge.md");
  EXPECT_EQ(rows("Huge"), "budget");
  // No page is held, so the refusal came before the content was loaded.
  EXPECT_TRUE(resolver_->pages.empty());
}

// Each embed costs one block of the answer whatever its page's size, so a
// page of embeds of large pages would read thousands of them: the bytes
// read are a budget of the whole resolution. A page that does not fit in
// what is left is not read, and its embed answers budget.
TEST_F(EmbedResolve, TheBytesReadAreBoundedForTheWholeResolution) {
  // The subtracted literal is the text around the filler, 11 bytes, so each file is a third of the
  // budget plus one byte. With a budget of 300 that is 101 each: two fit, three need 303.
  const std::string filler(embeds::kReadBudget / 3 + 1 - std::string_view("- one ^a\n\n\n").size(),
                           'x');
  for (std::string_view name : {"Big1.md", "Big2.md", "Big3.md"}) {
    page(name, "- one ^a\n\n" + filler + "\n");
    ASSERT_EQ(std::filesystem::file_size(dir_ / name), embeds::kReadBudget / 3 + 1);
  }
  page("Small.md", "- small ^a\n");
  page("Many.md", "![[Big1#^a]]\n![[Big2#^a]]\n![[Big3#^a]]\n![[Small#^a]]\n![[Big1#^a]]\n");
  // A refused page does not end the resolution: Small still fits in what is left after Big3, and
  // the second Big1 costs no further reading.
  EXPECT_EQ(rows("Many"),
            "[Big1#^a=[one ^a], Big2#^a=[one ^a], Big3#^a=budget, Small#^a=[small ^a], "
            "Big1#^a=[one ^a]]");
  EXPECT_FALSE(resolver_->pages.contains("Big3.md"));
  // What was read: the page of embeds itself, two large pages, the small one.
  EXPECT_EQ(resolver_->read_left,
            embeds::kReadBudget - std::filesystem::file_size(dir_ / "Many.md") -
                2 * (embeds::kReadBudget / 3 + 1) - std::strlen("- small ^a\n"));
}

TEST_F(EmbedResolve, RowsCarryTheBlocksAsTheFrontEndShowsThem) {
  page("Kinds.md",
       "![[pic.png|200]]\n\n"
       "![[song.mp3]]\n"
       "```js\nlet a = 1;\n```\n"
       "  \n"
       "1. one\n"
       "> quote\n"
       "---\n"
       "- ![[Leaf]]\n");
  page("Leaf.md", "- leaf\n");
  auto r = resolve("Kinds");
  ASSERT_EQ(r.kind, EmbedResolution::Kind::Rows);
  std::vector<std::string> tags;
  for (const auto& node : r.rows) {
    // Picture and audio embeds stay plain rows, and so does a note embed inside a bullet, although
    // Leaf.md exists. None of them becomes a nested answer.
    ASSERT_TRUE(std::holds_alternative<EmbedRow>(node)) << shape(r);
    tags.push_back(std::get<EmbedRow>(node).tag);
  }
  EXPECT_EQ(fmt::format("{}", fmt::join(tags, " ")),
            "paragraph paragraph paragraph code paragraph ordered quote rule bullet");
  const auto& code = std::get<EmbedRow>(r.rows[3]);
  EXPECT_EQ(code.lang, "js");
  EXPECT_TRUE(code.runs.empty());
  // A blank line of two spaces is a paragraph of the two spaces.
  EXPECT_EQ(std::get<EmbedRow>(r.rows[4]).content, "  ");
  EXPECT_EQ(std::get<EmbedRow>(r.rows[5]).ordinal, 1u);

  page("Table.md", "---\nmode: outliner\n---\n| a | b |\n|---|---|\n\n<div>\nhi\n</div>\n");
  std::vector<std::string> raw;
  // Binding the loop to a member of the returned temporary keeps the whole answer alive until the
  // loop ends.
  for (const auto& node : resolve("Table").rows) raw.push_back(std::get<EmbedRow>(node).tag);
  EXPECT_EQ(fmt::format("{}", fmt::join(raw, " ")),
            "raw-frontmatter raw-table paragraph raw-verbatim");
}

TEST(EmbedJson, NodesAndMarksKeepTheirMembersInOrder) {
  test_support::TempDir dir;
  test_support::write_file(dir / "P.md",
                           "- [x] **b** [[Q#^ab|shown]] #tag [l](http://x) [due:: 2024-01-02] ^zz\n"
                           "\n"
                           "![[Q#^none]]\n");
  std::vector<cache_db::PageRef> pages = {{"P.md", "P"}, {"Q.md", "Q"}};
  // Q.md exists but has no blocks, so the embed below fails on its anchor and not on its page.
  test_support::write_file(dir / "Q.md", "");
  const cache_db::LinkTargets targets(pages);
  embeds::EmbedResolver resolver(embeds::kCommandDepth);
  auto json = embeds::to_json(
      embeds::resolve_target(dir.path(), targets, resolver, "Home.md", "p", std::nullopt));
  ASSERT_EQ(json["kind"], "rows") << json.dump();
  const auto& block = json["rows"][0];
  EXPECT_EQ(block["node"], "Block");
  const auto& row = block["row"];
  std::vector<std::string> keys;
  // Walks the members in their stored order, so the joined string fails on a reordering as well as
  // on a missing member.
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  EXPECT_EQ(fmt::format("{}", fmt::join(keys, " ")),
            "tag depth heading_level quote_depth ordinal state lang content runs");
  EXPECT_EQ(row["state"], "done");
  std::vector<std::string> marks;
  for (const auto& run : row["runs"]) {
    for (const auto& mark : run["marks"]) marks.push_back(mark.dump());
  }
  EXPECT_EQ(fmt::format("{}", fmt::join(marks, " ")),
            R"({"kind":"Strong"} {"kind":"Wikilink","target":"Q","anchor":"ab"} )"
            R"({"kind":"Tag","name":"tag"} {"kind":"Link","href":"http://x"})");
  // The opening "**" is a run of its own with no marks; the Strong mark sits on the text between
  // the delimiters.
  EXPECT_EQ(row["runs"][0].dump(),
            R"({"text":"**","marks":[],"syntax":true,"conceal":true,"reference":false})");
  // Index 2, because the blank line before the embed is row 1.
  EXPECT_EQ(json["rows"][2].dump(), R"({"node":"Embed","depth":0,"target":"Q","anchor":"none",)"
                                    R"("embed":{"kind":"unresolved_anchor"}})");
}

// Through the command: the vault lookup and guard first, then the answer.
class EmbedCommand : public files::test::PageFixture {
 protected:
  // Members are initialized before the constructor body runs, so `index_state_` is already set
  // here although it is declared below.
  EmbedCommand() { app().states().manage(index_state_); }
  Reply run(platform::shell::Json args) { return call(commands(), "resolve_embed", args); }
  std::shared_ptr<IndexState> index_state_ = std::make_shared<IndexState>();
};

TEST_F(EmbedCommand, AnswersFromTheReconciledIndex) {
  put("notes/Plan.md", "- step ^s1\n  - detail\n");
  put("Home.md", "![[plan#^s1]]\n");
  // "plan" reaches notes/Plan.md by title, whatever its folder or case.
  auto r = run({{"vaultId", "v1"}, {"target", "plan"}, {"sourceRel", "Home.md"}, {"anchor", "s1"}});
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(r.value["rows"].size(), 2u) << r.value.dump();
  EXPECT_EQ(r.value["rows"][1]["row"]["content"], "detail");
  // A null anchor is accepted and means the whole page; with the empty target that is Home.md
  // itself, whose one row is the embed of Plan.
  auto whole =
      run({{"vaultId", "v1"}, {"target", ""}, {"sourceRel", "Home.md"}, {"anchor", nullptr}});
  ASSERT_TRUE(whole.ok) << whole.message();
  EXPECT_EQ(whole.value["rows"][0]["embed"]["rows"].size(), 2u) << whole.value.dump();

  EXPECT_EQ(run({{"vaultId", "v9"}, {"target", "plan"}, {"sourceRel", "Home.md"}}).message(),
            "vault error: unknown vault: v9");
  // An anchor of the wrong type is refused, not treated as absent.
  EXPECT_FALSE(
      run({{"vaultId", "v1"}, {"target", "plan"}, {"sourceRel", "Home.md"}, {"anchor", 5}}).ok);
  EXPECT_FALSE(run({{"vaultId", "v1"}, {"target", "plan"}}).ok);
}

}  // namespace
}  // namespace nolvi::features::derived
