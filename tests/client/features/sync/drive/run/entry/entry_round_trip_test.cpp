// Two devices of one account syncing one vault through a real relay, whole
// rounds at a time: a page made on one reaches the other byte for byte,
// edits travel both ways, concurrent edits of different blocks merge, a
// deletion reaches the other device's trash, and rounds with nothing to do
// change nothing.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/client/features/sync/drive/run/two_devices_fixture.hpp"

namespace nolvi::features::sync::drive::testing {
namespace {

// The lines of `after` that `before` lacks, and the other way round; with
// `cursor_may_advance`, the poll cursor's row may only have moved forward.
std::string changed_rows(const std::string& before, const std::string& after,
                         bool cursor_may_advance) {
  auto lines = [](const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  auto old_rows = lines(before), new_rows = lines(after);
  std::string out;
  if (cursor_may_advance) {
    const auto cursor = [](const std::string& text) {
      const auto at = text.find("-- sync_cursor\n");
      if (at == std::string::npos) return std::string();
      const auto from = at + 15;
      return text.substr(from, text.find('\n', from) - from);
    };
    const std::string was = cursor(before), now = cursor(after);
    // "0,<through>,<probe cursor>"
    const auto through = [](const std::string& row) {
      return row.size() > 2 ? std::stoull(row.substr(2, row.find(',', 2) - 2)) : 0ULL;
    };
    if (!was.empty() && !now.empty() && was != now && through(now) >= through(was)) {
      old_rows.erase(old_rows.find(was));
      new_rows.erase(new_rows.find(now));
    }
  }
  for (const auto& l : old_rows)
    if (!new_rows.contains(l)) out += "- " + l + "\n";
  for (const auto& l : new_rows)
    if (!old_rows.contains(l)) out += "+ " + l + "\n";
  return out;
}

class RoundTrip : public TwoDevicesFixture {
 protected:
  // A's round, then B's.
  void both() {
    ASSERT_NO_FATAL_FAILURE(round(A()));
    ASSERT_NO_FATAL_FAILURE(round(B()));
  }

  // The last round pushed nothing. A device whose cursor is still 0 (it
  // last looked at the vault while the relay held nothing) takes the
  // vault's registry window and sweeps it in its first quiet round; after
  // that a quiet round is one poll.
  void expect_no_push(int pass, std::string_view who) {
    if (pass == 0) {
      for (const auto& mode : last_round_modes_) EXPECT_NE(mode, "push") << who;
    } else {
      EXPECT_EQ(last_round_modes_, std::vector<std::string>{"poll"}) << who;
    }
  }

  // Another round of each finds nothing to do: it writes no file and
  // changes no page's state on either device; only the poll cursor moves
  // on past the changes the last rounds made on the relay. After that, a
  // round of each changes nothing at all, and neither pushes anything.
  void quiet() {
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "the first quiet round" : "the second quiet round");
      const auto files_a = files_of(A()), files_b = files_of(B());
      const auto store_a = store_of(A()), store_b = store_of(B());
      ASSERT_NO_FATAL_FAILURE(round(A()));
      expect_no_push(pass, "A");
      ASSERT_NO_FATAL_FAILURE(round(B()));
      expect_no_push(pass, "B");
      EXPECT_EQ(files_of(A()), files_a);
      EXPECT_EQ(files_of(B()), files_b);
      EXPECT_EQ(changed_rows(store_a, store_of(A()), pass == 0), "") << "A's store";
      EXPECT_EQ(changed_rows(store_b, store_of(B()), pass == 0), "") << "B's store";
    }
  }

  // notes/a.md made on A and synced to B.
  void synced(std::string_view text) {
    write(A(), "notes/a.md", text);
    ASSERT_NO_FATAL_FAILURE(both());
    ASSERT_EQ(read(B(), "notes/a.md"), text);
  }
};

constexpr std::string_view kFirst = "# A\n\nalpha\n\nbeta\n\ngamma\n";

// Both devices already synced the empty vault, so B learns of the page from
// the poll, not from a first look at the whole vault.
TEST_F(RoundTrip, APageMadeOnAIsByteEqualOnBAfterBothRounds) {
  ASSERT_NO_FATAL_FAILURE(both());
  write(A(), "notes/a.md", kFirst);
  ASSERT_NO_FATAL_FAILURE(round(A()));
  EXPECT_FALSE(std::filesystem::exists(B().folder / "notes/a.md"));
  ASSERT_NO_FATAL_FAILURE(round(B()));
  EXPECT_EQ(read(B(), "notes/a.md"), kFirst);
  EXPECT_EQ(read(A(), "notes/a.md"), kFirst);
  ASSERT_NO_FATAL_FAILURE(quiet());
}

// Both devices in sync over another page, their poll cursors past 0: B
// learns of the new page from its poll.
TEST_F(RoundTrip, APageMadeOnAReachesBWhileBothAreInSync) {
  write(A(), "notes/first.md", "# First\n");
  ASSERT_NO_FATAL_FAILURE(both());
  ASSERT_NO_FATAL_FAILURE(quiet());
  ASSERT_EQ(read(B(), "notes/first.md"), "# First\n");

  write(A(), "notes/a.md", kFirst);
  ASSERT_NO_FATAL_FAILURE(both());
  EXPECT_EQ(read(B(), "notes/a.md"), kFirst);
  ASSERT_NO_FATAL_FAILURE(quiet());
}

TEST_F(RoundTrip, AnEditOnBReachesA) {
  ASSERT_NO_FATAL_FAILURE(synced(kFirst));
  const std::string edited = "# A\n\nalpha\n\nbeta\n\ngamma\n\ndelta\n";
  write(B(), "notes/a.md", edited);
  ASSERT_NO_FATAL_FAILURE(round(B()));
  ASSERT_NO_FATAL_FAILURE(round(A()));
  EXPECT_EQ(read(A(), "notes/a.md"), edited);
  EXPECT_EQ(read(B(), "notes/a.md"), edited);
  ASSERT_NO_FATAL_FAILURE(quiet());
}

// Each device edits another block between rounds: after A's, B's and A's
// round again both hold the one merged text.
TEST_F(RoundTrip, EditsOfTwoBlocksOnBothEndInOneMergedText) {
  ASSERT_NO_FATAL_FAILURE(synced(kFirst));
  write(A(), "notes/a.md", "# A\n\nALPHA\n\nbeta\n\ngamma\n");
  write(B(), "notes/a.md", "# A\n\nalpha\n\nbeta\n\nGAMMA\n");
  ASSERT_NO_FATAL_FAILURE(both());
  ASSERT_NO_FATAL_FAILURE(round(A()));
  const std::string merged = "# A\n\nALPHA\n\nbeta\n\nGAMMA\n";
  EXPECT_EQ(read(A(), "notes/a.md"), merged);
  EXPECT_EQ(read(B(), "notes/a.md"), merged);
  ASSERT_NO_FATAL_FAILURE(quiet());
}

// A edits one page round after round while B stays away, until A has
// compacted the page and the relay pruned the frames below the cut. B,
// which last held the page from before, catches up in its next round.
TEST_F(RoundTrip, ADeviceBehindAPrunedPageCatchesUpInItsNextRound) {
  track_modes_ = false;
  std::string text = "# A\n\nfirst\n";
  ASSERT_NO_FATAL_FAILURE(synced(text));
  bool compacted = false;
  for (int edit = 0; edit < 100 && !compacted; ++edit) {
    text += "\nline " + std::to_string(edit) + "\n";
    write(A(), "notes/a.md", text);
    ASSERT_NO_FATAL_FAILURE(round(A()));
    compacted = rows_of(A(), "SELECT count(*) FROM sync_gc") != "0\n";
  }
  ASSERT_TRUE(compacted) << "A never compacted the page";
  ASSERT_NO_FATAL_FAILURE(round(B()));
  EXPECT_EQ(read(B(), "notes/a.md"), text);
}

TEST_F(RoundTrip, APageDeletedOnALandsInBsTrash) {
  ASSERT_NO_FATAL_FAILURE(synced(kFirst));
  ASSERT_NO_FATAL_FAILURE(delete_note(A(), "notes/a.md"));
  EXPECT_EQ(read_file(A().trash_files() / "a.md"), kFirst);
  ASSERT_NO_FATAL_FAILURE(both());
  EXPECT_FALSE(std::filesystem::exists(A().folder / "notes/a.md"));
  EXPECT_FALSE(std::filesystem::exists(B().folder / "notes/a.md"));
  EXPECT_EQ(read_file(B().trash_files() / "a.md"), kFirst);
  ASSERT_NO_FATAL_FAILURE(quiet());
}

}  // namespace
}  // namespace nolvi::features::sync::drive::testing
