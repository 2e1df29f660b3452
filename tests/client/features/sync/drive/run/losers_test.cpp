// Contest losers and conflict copies: reading a copy's path back to its
// winner's, and proving a loser a duplicate of its winner.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/features/sync/drive/mapping/mapping.hpp"
#include "client/features/sync/drive/run/prep/prep.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::drive::run::prep {
namespace {

// A marker counts only in the last path component, after a non-empty stem, with one or two groups
// of exactly 12 or 32 hex digits in either case. The rows with 11 digits, 13 digits, a 'g', an
// empty group or a doubled dash break one of those rules and must give nullopt. What follows the
// marker is kept, so "a.b.conflict-0123456789ab.md" gives "a.b.md".
TEST(ConflictCopyWinnerPath, ParsesOnlyRealMarkers) {
  struct Case {
    const char* path;
    std::optional<std::string> winner;
  };
  const Case cases[] = {
      {"notes/a.conflict-0123456789ab.md", "notes/a.md"},
      {"a.conflict-0123456789ab-ba9876543210", "a"},
      {"a.conflict-0123456789abcdef0123456789ABCDEF.md", "a.md"},
      {"x/y/Plan v2.conflict-ABCDEF012345-0123456789abcdef0123456789abcdef.md", "x/y/Plan v2.md"},
      {"a.b.conflict-0123456789ab.md", "a.b.md"},
      {"a.conflict-xyz.md", std::nullopt},
      {".conflict-0123456789ab.md", std::nullopt},
      {"notes/.conflict-0123456789ab.md", std::nullopt},
      {"a.conflict-0123456789a.md", std::nullopt},
      {"a.conflict-0123456789abc.md", std::nullopt},
      {"a.conflict-0123456789ag.md", std::nullopt},
      {"a.conflict-.md", std::nullopt},
      {"a.conflict-0123456789ab-.md", std::nullopt},
      {"a.conflict-0123456789ab--ba9876543210.md", std::nullopt},
      {"notes.conflict-0123456789ab/a.md", std::nullopt},
      {"notes/a.md", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflict_copy_winner_path(c.path), c.winner) << c.path;
  }
}

// Round trip between the code that names copies and the code that parses them: a change to the
// naming format alone fails here while the literal table above still passes.
TEST(ConflictCopyWinnerPath, ReadsBackTheNamesDisplacementGives) {
  db::PageId moving{};
  db::PageId other{};
  // 0x0f as the first byte makes one id start with a zero hex digit; a formatter that dropped it
  // would give a group one digit short, which the parser refuses.
  for (std::size_t i = 0; i < moving.size(); ++i) {
    moving[i] = static_cast<std::uint8_t>(0xa0 + i);
    other[i] = static_cast<std::uint8_t>(0x0f + i);
  }
  for (const char* path : {"notes/Plan.md", "Plan.md", "a/b/Plan"}) {
    const auto once = mapping::conflict_copy_name(path, moving, other);
    EXPECT_EQ(conflict_copy_winner_path(once), path) << once;
  }
  // A copy displaced again gains a second group.
  for (const char* path : {"notes/Plan.md", "Plan.md"}) {
    // The first copy's name goes back in as the path to displace. The parser has to drop both
    // groups at once: the expected answer is the original path, not the first copy's name.
    const auto twice = mapping::conflict_copy_name(mapping::conflict_copy_name(path, moving, other),
                                                   moving, other);
    EXPECT_EQ(conflict_copy_winner_path(twice), path) << twice;
  }
}

// Everything but `text` is fixed, so two baselines built here have equal blocks exactly when their
// texts are equal.
db::Baseline text_baseline(std::string text) {
  db::Baseline b;
  b.blocks.push_back({1, "paragraph", std::move(text), std::nullopt, 0, "", ""});
  return b;
}

// The first row is the passing state and the false rows each change one thing about it, so a
// failure points at a single condition.
TEST(ProvesDuplicate, OnlyAnUntouchedLoserWithTheWinnersTextIsADuplicate) {
  const db::PageId loser = db::test::page(1);
  const db::PageId winner = db::test::page(2);
  struct Case {
    const char* name;
    std::optional<std::string> loser_text;
    std::optional<std::string> winner_text;
    bool frame;
    // nullopt stores no frontier at all, while an empty vector is stored but has no entries; both
    // must count as untouched.
    std::optional<db::VersionVector> frontier;
    bool duplicate;
  };
  db::VersionVector heard;
  heard.record(7, 1);
  const Case cases[] = {
      {"same text, nothing of its own", "hello", "hello", false, std::nullopt, true},
      {"an empty frontier is none", "hello", "hello", false, db::VersionVector{}, true},
      {"different text", "hello", "hello!", false, std::nullopt, false},
      {"a frame of its own", "hello", "hello", true, std::nullopt, false},
      {"a frontier entry", "hello", "hello", false, heard, false},
      {"no loser baseline", std::nullopt, "hello", false, std::nullopt, false},
      {"no winner baseline", "hello", std::nullopt, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::test::Fixture f;
    if (c.loser_text) {
      ASSERT_TRUE(f.db->store_baseline("v1", loser, text_baseline(*c.loser_text)));
    }
    if (c.winner_text) {
      ASSERT_TRUE(f.db->store_baseline("v1", winner, text_baseline(*c.winner_text)));
    }
    if (c.frame) {
      const db::Bytes frame{1, 2, 3};
      ASSERT_TRUE(f.db->with_conn_write("v1", [&](sqlstore::Connection& conn) {
        return db::frame_log::insert(conn, loser, 4, 1, frame);
      }));
    }
    if (c.frontier) {
      ASSERT_TRUE(f.db->store_frontier("v1", loser, *c.frontier));
    }
    // Two layers: the outer result fails on a store or decode error, the inner bool is the answer.
    // A missing baseline is an answer, false, not an error.
    auto dup = proves_duplicate(*f.db, "v1", loser, winner);
    ASSERT_TRUE(dup) << dup.error().message();
    EXPECT_EQ(*dup, c.duplicate);
  }
}

TEST(ProvesDuplicate, AnUndecodableBaselineIsAnError) {
  const db::PageId loser = db::test::page(1);
  const db::PageId winner = db::test::page(2);
  // Loser and winner are broken in turn, since an intact baseline on one side must not hide a
  // corrupt one on the other.
  for (const auto& broken : {loser, winner}) {
    db::test::Fixture f;
    ASSERT_TRUE(f.db->store_baseline("v1", loser, text_baseline("hello")));
    ASSERT_TRUE(f.db->store_baseline("v1", winner, text_baseline("hello")));
    ASSERT_TRUE(f.db->with_conn_write("v1", [&](sqlstore::Connection& conn) {
      // Plain SQL puts the bytes in place because store_baseline takes a Baseline, not a raw blob.
      return db::rows::run(conn, "UPDATE sync_baselines SET blob = x'09' WHERE page = ?1",
                           {std::span<const std::uint8_t>(broken)});
    }));
    auto dup = proves_duplicate(*f.db, "v1", loser, winner);
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().message().find("corrupt page mapping"), std::string::npos)
        << dup.error().message();
  }
}

}  // namespace
}  // namespace nolvi::features::sync::drive::run::prep
