/*
 * Covers naming, renaming and clearing the label of a stored version. Each test builds a small
 * history, sends label changes through history_set_label, and checks either the current
 * checkpoints folded from the store or the raw rows. A label change that takes effect adds a
 * checkpoint record instead of editing the revision, so the number of checkpoint rows shows
 * whether a call wrote anything, while the folded states show what a reader would see.
 */
#include <gtest/gtest.h>

#include "client/error/command_error_reply.hpp"
#include "client/features/history/commands/commands.hpp"
#include "client/features/history/commands/label.hpp"
#include "tests/client/features/history/history_fixture.hpp"

namespace nolvi::features::history {
namespace {

using commands::format_revision_id;
using test::HistoryFixture;
using test::id;

// Knows no vault, so the vaults in these tests cannot be found through the configuration.
const kernel::cache_db::ConfiguredVaultLookup kNoConfig = [](std::string_view) -> Result<bool> {
  return false;
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Page 1 live at "a.md": "one" at 1000 (twice: seq 1 and seq 5), "two" at
// 2000, a peer's revision whose bytes are owed at 3000 and one that holds
// no bytes at 4000. Page 3 is live at "b.md".
struct Labels : HistoryFixture {
  capture::BlobLocator owed_blob{id(5), {}, 12, capture::content_address(test::bytes_of("x"))};

  Labels() {
    page(id(1), "a.md");
    page(id(3), "b.md");
    insert(revision_of(id(1), 1, 1000, "one"));
    insert(revision_of(id(1), 2, 2000, "two"));
    capture::NewRecord owed = revision(id(1), 3, 3000);
    owed.actor = 9;
    owed.own = false;
    owed.content_state = "owed";
    // The nonce is filled before the locator is assigned to the record, because the stored row is
    // later compared with 24 bytes of 07.
    owed_blob.blob_nonce.fill(7);
    owed.blob = owed_blob;
    insert(owed);
    insert(revision(id(1), 4, 4000));
    capture::NewRecord again = revision_of(id(1), 5, 1000, "one");
    // Same moment and content as seq 1 but on another plane, which gives two distinct records that
    // one name has to cover.
    again.plane = id(8);
    insert(again);
  }

  // The id is built for page 1 whatever the path, and an empty name clears the label. The actor
  // defaults to 0, so the peer's seq 3 is reached only by passing 9.
  Result<void> set(std::uint64_t seq, std::optional<std::string> name,
                   std::string_view path = "a.md", std::uint64_t actor = 0) {
    return commands::history_set_label(
        db, nullptr, "v1", path, format_revision_id(id(1), actor, seq), std::move(name), kNoConfig);
  }
  std::vector<db::decode::HistoryCheckpoint> states() {
    auto s = label::current_checkpoints(db, "v1", id(1));
    EXPECT_TRUE(s) << s.error().message();
    // A failed read is reported and then becomes an empty list, so tests check the size before
    // they index where an entry might be missing.
    return s ? *s : std::vector<db::decode::HistoryCheckpoint>{};
  }
  std::string count(std::string_view where) {
    return text("SELECT count(*) FROM history_records WHERE " + std::string(where)).value_or("");
  }
};

TEST(HistoryLabels, NamesAreTrimmedAndBounded) {
  Labels f;
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // none: refused with `error`
    std::string error;
  };
  // U+3000 and U+2003 are spaces outside ASCII and are trimmed like a blank or a tab. The limit
  // counts characters, not bytes: 64 times U+00E9 takes 128 bytes in UTF-8 and is still accepted,
  // while 65 are refused.
  const std::vector<Case> cases = {
      {" \t Draft\u3000", "Draft", ""},
      {repeat("\u00e9", 64), repeat("\u00e9", 64), ""},
      {repeat("\u00e9", 65), std::nullopt,
       "io error: a version name must be at most 64 characters"},
      {"   ", std::nullopt, "io error: give this version a name"},
      {"\u3000\u2003", std::nullopt, "io error: give this version a name"},
  };
  for (const Case& c : cases) {
    auto done = f.set(2, c.name);
    ASSERT_EQ(done.has_value(), c.stored.has_value()) << c.name;
    if (c.stored) {
      EXPECT_EQ(f.states().front().label, c.stored);
    } else {
      EXPECT_EQ(done.error().message(), c.error);
    }
  }
  auto too_long = f.set(2, repeat("a", 65));
  EXPECT_EQ(too_long.error().kind(), CommandError::Kind::VersionNameTooLong);
  // The reply carries the limit as a number of its own, so a client need not read it out of the
  // message.
  EXPECT_EQ(
      CommandErrorReply::from_error(too_long.error()).to_json_value().at("spec").at("max_chars"),
      64);
  // The name is checked before the id is read.
  auto blank = commands::history_set_label(f.db, nullptr, "v1", "a.md", "bad", " ", kNoConfig);
  // "bad" is not a valid id, yet the error is about the empty name, which proves the order of the
  // two checks.
  EXPECT_EQ(blank.error().kind(), CommandError::Kind::VersionNameEmpty);
}

TEST(HistoryLabels, RenamingContinuesOneCheckpointAndClearingEndsIt) {
  Labels f;
  ASSERT_TRUE(f.set(2, "first"));
  ASSERT_TRUE(f.set(2, "second"));
  auto states = f.states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].label, "second");
  // This is the moment of the named version, 2000, not the time at which the name was given.
  EXPECT_EQ(states[0].named_at_ms, 2000);
  // Both names are kept as records, although they fold into the one state above.
  EXPECT_EQ(f.count("kind = 'checkpoint'"), "2");
  const auto first_id = states[0].checkpoint_id;

  // Named through its checkpoint record's own id: the same checkpoint.
  ASSERT_TRUE(f.set(static_cast<std::uint64_t>(states[0].head.seq), "third"));
  states = f.states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].label, "third");

  ASSERT_TRUE(f.set(2, std::nullopt));
  ASSERT_TRUE(f.set(2, "again"));
  states = f.states();
  // Clearing closed the first checkpoint, so "again" opens a second with a new id. The newest
  // comes first, and the cleared one is still listed, without a label.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].label, "again");
  EXPECT_NE(states[0].checkpoint_id, first_id);
  EXPECT_EQ(states[1].checkpoint_id, first_id);
  EXPECT_EQ(states[1].label, std::nullopt);  // the cleared name
  EXPECT_TRUE(label::labelled_at(states, 2000, capture::content_address(test::bytes_of("two"))));
  // A label matches only when moment and content both agree: the right moment without content
  // fails here, and the right content at 1000 fails next.
  EXPECT_FALSE(label::labelled_at(states, 2000, std::nullopt));
  EXPECT_FALSE(label::labelled_at(states, 1000, capture::content_address(test::bytes_of("two"))));
}

TEST(HistoryLabels, ClearingAnUnnamedVersionWritesNothing) {
  Labels f;
  ASSERT_TRUE(f.set(1, std::nullopt));
  EXPECT_EQ(f.count("kind = 'checkpoint'"), "0");
  // A cleared name is not a name either.
  ASSERT_TRUE(f.set(1, "n"));
  ASSERT_TRUE(f.set(1, std::nullopt));
  ASSERT_TRUE(f.set(1, std::nullopt));
  // One record for the name and one for the first clearing; the second clearing finds no name and
  // adds nothing.
  EXPECT_EQ(f.count("kind = 'checkpoint'"), "2");
}

TEST(HistoryLabels, ContentOfTheNamedVersionIsCarried) {
  Labels f;
  ASSERT_TRUE(f.set(3, "owed", "a.md", 9));
  ASSERT_TRUE(f.set(4, "none"));
  ASSERT_TRUE(f.set(1, "present"));
  // The checkpoint takes over the locator and the moment of the peer's revision, but it is the
  // namer's own record: own is 1 although the revision has false, and shared is 2, local only. A
  // NULL in any joined column would make the whole text NULL and fail the comparison.
  EXPECT_EQ(
      f.text("SELECT content_state || ':' || hex(blob) || ':' || blob_len || ':' || "
             "hex(blob_sha) || ':' || hex(blob_nonce) || ':' || at_ms || ':' || own || "
             "':' || shared FROM history_records WHERE label = 'owed'"),
      "owed:05000000000000000000000000000000:12:" +
          std::string(
              f.text("SELECT hex(blob_sha) FROM history_records WHERE seq = 3").value_or("?")) +
          ":" + repeat("07", 24) + ":3000:1:2");
  EXPECT_EQ(f.text("SELECT content_state || ':' || (content IS NULL) || ':' || (blob IS NULL) "
                   "FROM history_records WHERE label = 'none'"),
            "none:1:1");
  // Compares with the address stored for seq 1, so the checkpoint refers to the same blob.
  EXPECT_EQ(f.text("SELECT content_state || ':' || (content = (SELECT content FROM "
                   "history_records WHERE seq = 1)) FROM history_records WHERE label = 'present'"),
            "present:1");
  // Clearing writes no content.
  ASSERT_TRUE(f.set(3, std::nullopt, "a.md", 9));
  // Several checkpoints may be minted in the same millisecond, so seq breaks the tie and the
  // clearing just written comes first.
  EXPECT_EQ(f.text("SELECT content_state || ':' || (blob IS NULL) FROM history_records WHERE "
                   "kind = 'checkpoint' ORDER BY minted_at_ms DESC, seq DESC LIMIT 1"),
            "none:1");
  // Two revisions of one moment and content carry the same name.
  auto states = f.states();
  EXPECT_TRUE(label::labelled_at(states, 1000, capture::content_address(test::bytes_of("one"))));
}

TEST(HistoryLabels, RefusalsNameTheId) {
  Labels f;
  const std::string on_other = format_revision_id(id(3), 0, 2);
  struct Case {
    std::string path;
    std::string id;
    std::optional<std::string> name;
    std::string error;
  };
  const std::string two = format_revision_id(id(1), 0, 2);
  const std::string none = format_revision_id(id(1), 0, 77);
  // Page 3 is live at b.md, so there the refusal can say that the revision belongs elsewhere. No
  // page is at c.md, and the same valid id is then reported as missing, just like an unknown seq
  // or an unreadable id. Clearing is refused in the same words as naming.
  const std::vector<Case> cases = {
      {"b.md", two, "n", "io error: revision " + two + " does not belong to b.md"},
      {"b.md", two, std::nullopt, "io error: revision " + two + " does not belong to b.md"},
      {"c.md", two, "n", "io error: no such revision: " + two},
      {"c.md", two, std::nullopt, "io error: no such revision: " + two},
      {"a.md", none, "n", "io error: no such revision: " + none},
      {"a.md", "x:1:2", "n", "io error: no such revision: x:1:2"},
  };
  for (const Case& c : cases) {
    auto done = commands::history_set_label(f.db, nullptr, "v1", c.path, c.id, c.name, kNoConfig);
    ASSERT_FALSE(done) << c.path << " " << c.id;
    EXPECT_EQ(done.error().message(), c.error);
  }
  EXPECT_EQ(f.count("kind = 'checkpoint'"), "0");
}

TEST(HistoryLabels, WithoutAStoreNothingIsCreated) {
  HistoryFixture f(false);
  // The vault directory exists and only the store in it is missing, so the refusal concerns the
  // revision and not an unknown vault.
  std::filesystem::create_directories(f.store().parent_path());
  auto done = commands::history_set_label(f.db, nullptr, "v1", "a.md",
                                          format_revision_id(id(1), 0, 1), "n", kNoConfig);
  EXPECT_EQ(done.error().message(),
            "io error: no such revision: " + format_revision_id(id(1), 0, 1));
  EXPECT_FALSE(std::filesystem::exists(f.store()));
  auto states = label::current_checkpoints(f.db, "v1", id(1));
  // For reading, a missing store is an empty history and not an error.
  ASSERT_TRUE(states);
  EXPECT_TRUE(states->empty());
}

}  // namespace
}  // namespace nolvi::features::history
