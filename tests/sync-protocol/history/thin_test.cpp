/*
 * Exercises thin(), which takes the history entries of several pages and returns the coordinates
 * to remove. Small builders turn a page byte, a day offset and a minute into an entry, so a case
 * reads as a timeline counted back from one fixed day. Ages are measured from the newest entry in
 * the input, which is why the tests with dated entries add anchor() on a page of its own. Expected
 * results are compared as vectors, so they must be listed by actor, then seq.
 */
#include "sync-protocol/history/thin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolvi::sync_protocol::history {
namespace {

constexpr std::uint64_t day_ms = 86'400'000;
// Day 20,006 is a Thursday (day 0, 1970-01-01, was one), so an epoch week
// starts there: days 20,006 to 20,012 form week 2,858.
constexpr std::uint64_t today = 20'006 + 42;

std::array<std::uint8_t, 16> id(std::uint8_t b) {
  std::array<std::uint8_t, 16> out{};
  out.fill(b);
  return out;
}

// An entry `days_back` days before `today`, `minute` minutes into that day.
ThinEntry entry(HistoryKind kind, std::uint64_t actor, std::uint64_t seq, std::uint8_t page,
                std::uint64_t days_back, std::uint64_t minute = 0, std::uint8_t checkpoint = 0) {
  ThinEntry e;
  e.id = {actor, seq};
  e.page = id(page);
  // The subtraction is unsigned, so `days_back` must not exceed `today` or the time wraps. Five
  // days back at minute 10 gives 20,043 * day_ms + 600,000.
  e.minted_at_ms = (today - days_back) * day_ms + minute * 60'000;
  e.kind = kind;
  // Entries other than checkpoints also get this field, filled from the default byte 0.
  e.checkpoint = id(checkpoint);
  return e;
}
ThinEntry rev(std::uint64_t actor, std::uint64_t seq, std::uint8_t page, std::uint64_t days_back,
              std::uint64_t minute = 0) {
  return entry(HistoryKind::Revision, actor, seq, page, days_back, minute);
}
ThinEntry forget(std::uint64_t actor, std::uint64_t seq, std::uint8_t page, std::uint64_t days_back,
                 std::uint64_t minute = 0) {
  return entry(HistoryKind::Forget, actor, seq, page, days_back, minute);
}
ThinEntry checkpoint(std::uint64_t actor, std::uint64_t seq, std::uint8_t page, std::uint8_t cp,
                     std::uint64_t days_back, std::uint64_t minute = 0) {
  return entry(HistoryKind::Checkpoint, actor, seq, page, days_back, minute, cp);
}
ThinEntry bind(std::uint64_t actor, std::uint64_t seq, std::uint8_t page, std::uint64_t days_back) {
  return entry(HistoryKind::Bind, actor, seq, page, days_back);
}

// The newest entry anchors the ages; each case adds one on another page.
ThinEntry anchor() { return rev(99, 1, 0xEE, 0, 600); }

// `removed` holds only what thin() must return; an entry that is in `entries` but not in `removed`
// is thereby expected to stay.
struct Case {
  std::string name;
  std::vector<ThinEntry> entries;
  std::vector<HistoryCoordinate> removed;
};

// The cases combine three reasons for removal: a bucket keeps its earliest entry and each actor's
// latest revision on the page, a page's latest forget removes the revisions and checkpoints before
// it, and a repeated checkpoint keeps its latest copy. The last two apply even to entries of
// today, while the bucket rule leaves today and yesterday alone.
TEST(HistoryThin, EdgeCases) {
  // Weekly buckets follow epoch weeks, not distance from today. With `today` at 20,048, 42 and 40
  // days back are days 20,006 and 20,008, both in week 2,858, so the later one goes. Day 20,005,
  // 43 days back, belongs to week 2,857 and is kept. Days 20,017 and 20,018, 31 and 30 back, share
  // week 2,859, yet the second is still in a daily bucket, so they do not thin each other.
  std::vector<Case> cases = {
      {"today and yesterday are left alone",
       {rev(1, 1, 1, 1, 10), rev(1, 2, 1, 1, 20), rev(1, 3, 1, 0, 10), rev(1, 4, 1, 0, 20)},
       {}},
      {"a day 5 days back keeps its earliest and the protected latest",
       {rev(1, 1, 1, 5, 10), rev(1, 2, 1, 5, 20), rev(1, 3, 1, 5, 30)},
       {{1, 2}}},
      {"the latest revision of each actor survives its bucket",
       {rev(1, 1, 1, 10, 10), rev(2, 1, 1, 10, 20)},
       {}},
      {"a revision protected only by a later one of its actor elsewhere is thinned",
       {rev(1, 1, 1, 10, 10), rev(2, 1, 1, 10, 20), rev(2, 2, 1, 3)},
       {{2, 1}}},
      {"40 and 42 days back share an epoch week",
       {rev(1, 1, 1, 42), rev(1, 2, 1, 40), rev(1, 3, 1, 3)},
       {{1, 2}}},
      {"43 and 42 days back straddle a week boundary",
       {rev(1, 1, 1, 43), rev(1, 2, 1, 42), rev(1, 3, 1, 3)},
       {}},
      {"30 days back is daily, 31 weekly: one day never shares a bucket with the next",
       {rev(1, 1, 1, 31, 10), rev(1, 2, 1, 30, 10), rev(1, 3, 1, 30, 20), rev(1, 4, 1, 3)},
       {{1, 3}}},
      {"31 and 32 days back in one week thin together",
       {rev(1, 1, 1, 32), rev(1, 2, 1, 31), rev(1, 3, 1, 3)},
       {{1, 2}}},
      {"a forget removes earlier revisions and checkpoints, protected ones too",
       {rev(1, 1, 1, 0, 10), checkpoint(1, 2, 1, 7, 0, 20), rev(2, 1, 1, 0, 25),
        forget(1, 3, 1, 0, 30), rev(1, 4, 1, 0, 40), bind(1, 5, 1, 0)},
       {{1, 1}, {1, 2}, {2, 1}}},
      {"only the latest forget of a page counts",
       {forget(1, 1, 1, 0, 10), rev(1, 2, 1, 0, 20), forget(1, 3, 1, 0, 30), rev(1, 4, 1, 0, 40)},
       {{1, 2}}},
      {"another page's forget removes nothing here",
       {rev(1, 1, 1, 0, 10), forget(1, 2, 2, 0, 30)},
       {}},
      {"a duplicated checkpoint keeps only its latest copy, even when recent",
       {checkpoint(1, 1, 1, 7, 0, 10), checkpoint(2, 1, 1, 7, 0, 20), checkpoint(1, 2, 1, 8, 0, 15),
        checkpoint(1, 3, 2, 7, 0, 5)},
       {{1, 1}}},
      {"old checkpoints and binds never enter buckets",
       {checkpoint(1, 1, 1, 7, 10, 10), checkpoint(1, 2, 1, 8, 10, 20), bind(1, 3, 1, 10),
        bind(1, 4, 1, 10)},
       {}},
      {"an earlier forget survives its bucket and thins the revisions after it",
       {forget(1, 1, 1, 10, 10), rev(1, 2, 1, 10, 20), rev(2, 1, 1, 10, 30), rev(2, 2, 1, 3)},
       {{2, 1}}},
      {"later forgets in a bucket stay; the revision before them goes by the forget rule",
       {rev(1, 1, 1, 10, 10), forget(1, 2, 1, 10, 20), forget(1, 3, 1, 10, 30)},
       {{1, 1}}},
      {"a revision removed by the forget still anchors its bucket",
       {rev(1, 1, 1, 10, 10), rev(1, 2, 1, 10, 20), forget(2, 1, 1, 10, 15), rev(1, 3, 1, 3)},
       {{1, 1}, {1, 2}}},
      {"equal minting times order by actor, then seq",
       {rev(2, 1, 1, 5, 10), rev(1, 9, 1, 5, 10), rev(1, 8, 1, 5, 10), rev(1, 10, 1, 3),
        rev(2, 2, 1, 3)},
       {{1, 9}, {2, 1}}},
      {"pages thin separately",
       {rev(1, 1, 1, 5, 10), rev(1, 2, 2, 5, 20), rev(1, 3, 1, 3), rev(1, 4, 2, 3)},
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At 600 minutes into today the anchor is later than every entry of the cases. Without it a
    // case whose newest entry is 10 days old would count its ages from that entry and thin
    // nothing.
    c.entries.push_back(anchor());
    EXPECT_EQ(thin(c.entries), c.removed);
    // The input order does not matter.
    std::vector<ThinEntry> reversed(c.entries.rbegin(), c.entries.rend());
    EXPECT_EQ(thin(reversed), c.removed);
  }
}

TEST(HistoryThin, EmptyInputRemovesNothing) { EXPECT_TRUE(thin({}).empty()); }

// The bucket of day 9 would drop all but (5, 1), and the forget drops all four revisions before
// it, so three coordinates have two reasons and must still appear once. The input lists actor 5
// first to show that the output is sorted. The revisions 2 days back come after the forget and are
// the latest of their actors, so they stay.
TEST(HistoryThin, ResultIsSortedByActorThenSeqAndFreeOfDuplicates) {
  // Revision (3, 1) is removed by the forget and by its bucket alike.
  std::vector<ThinEntry> entries = {
      rev(5, 1, 1, 9, 10),    rev(3, 1, 1, 9, 20), rev(3, 2, 1, 9, 25), rev(5, 2, 1, 9, 30),
      forget(9, 1, 1, 9, 40), rev(3, 3, 1, 2),     rev(5, 3, 1, 2),     anchor(),
  };
  std::vector<HistoryCoordinate> want = {{3, 1}, {3, 2}, {5, 1}, {5, 2}};
  EXPECT_EQ(thin(entries), want);
}

TEST(HistoryThin, LargeBucketsSortLikeSmallOnes) {
  // 30 revisions of one day, shuffled: only the earliest and the protected
  // latest stay, whichever sort the bucket takes.
  std::vector<ThinEntry> entries;
  // 7 and 30 share no factor, so (i * 7) % 30 takes each value from 0 to 29 once, in the order 0,
  // 7, 14, 21, 28, 5 and so on. Seq is always the minute plus one, which makes seq 1 the earliest
  // and seq 30 the latest.
  for (std::uint64_t i = 0; i < 30; ++i)
    entries.push_back(rev(1, (i * 7) % 30 + 1, 1, 6, (i * 7) % 30));
  entries.push_back(anchor());
  auto removed = thin(entries);
  // 30 entries less the two that stay; the removed ones run from seq 2 to seq 29.
  ASSERT_EQ(removed.size(), 28u);
  EXPECT_EQ(removed.front(), (HistoryCoordinate{1, 2}));
  EXPECT_EQ(removed.back(), (HistoryCoordinate{1, 29}));
}

}  // namespace
}  // namespace nolvi::sync_protocol::history
