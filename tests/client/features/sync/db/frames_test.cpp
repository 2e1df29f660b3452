// The frame log: first copies kept, the order replay relies on, per-actor
// pruning and the registry frame store with its clock raise.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sqlstore/connection.hpp"
#include "sync-protocol/envelope.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;

// Copies just the characters, without a terminator, so an empty literal becomes an empty blob and
// blob lengths equal text lengths.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ASSERT_TRUE returns from this helper alone: a failed insert marks the calling test as failed,
// but the test keeps running. The error message is evaluated only when the assertion fails.
void insert(SyncDb& db, const PageId& p, ActorId actor, std::uint64_t seq, std::string_view frame) {
  auto r = db.with_conn_write(
      "v1", [&](Connection& c) { return frame_log::insert(c, p, actor, seq, bytes(frame)); });
  ASSERT_TRUE(r) << r.error().message();
}

// Keeps the order page_frames returned and drops the bytes. A failed read gives an empty list,
// which would satisfy an emptiness check, but the EXPECT_TRUE has by then failed the test.
std::vector<std::pair<ActorId, std::uint64_t>> coordinates(SyncDb& db, const PageId& p) {
  auto rows = db.page_frames("v1", p);
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<std::pair<ActorId, std::uint64_t>> out;
  if (rows) {
    for (const auto& row : *rows) out.emplace_back(row.actor, row.seq);
  }
  return out;
}

TEST(SyncFrameLog, AStoredCoordinateKeepsItsFirstBytes) {
  Fixture f;
  insert(*f.db, page(1), 4, 1, "first");
  // The duplicate counts as success, since the helper asserts the result, and the row stays as it
  // was. insert_own_edit treats the same situation as an error.
  insert(*f.db, page(1), 4, 1, "second");
  auto rows = f.db->page_frames("v1", page(1));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<FrameRow>{{4, 1, bytes("first")}}));
}

TEST(SyncFrameLog, PageFramesComeByStoredActorThenSeq) {
  Fixture f;
  EXPECT_TRUE(coordinates(*f.db, page(1)).empty());
  // Read as a signed 64-bit integer, 2^63 + 1 is -9223372036854775807. That is why this actor is
  // expected ahead of 3 and 9, although it is the largest unsigned value here.
  const ActorId high = (ActorId{1} << 63) + 1;
  // Actors and seqs go in shuffled, so neither insertion order nor sorting by seq alone would
  // produce the expected list.
  insert(*f.db, page(1), 9, 2, "x");
  insert(*f.db, page(1), 3, 2, "x");
  insert(*f.db, page(1), 9, 1, "x");
  insert(*f.db, page(1), high, 7, "x");
  insert(*f.db, page(1), 3, 1, "x");
  insert(*f.db, page(2), 1, 1, "other page");
  EXPECT_EQ(coordinates(*f.db, page(1)), (std::vector<std::pair<ActorId, std::uint64_t>>{
                                             {high, 7}, {3, 1}, {3, 2}, {9, 1}, {9, 2}}));
}

TEST(SyncFrameLog, PruneTrimsEachActorAtItsFloorOnly) {
  Fixture f;
  // One frame more than the floor of 64 used below: seqs 1 to 64 go and 65 stays, which shows that
  // the floor itself is pruned too.
  for (std::uint64_t seq = 1; seq <= 65; ++seq) insert(*f.db, page(1), 3, seq, "x");
  insert(*f.db, page(1), 9, 1, "x");
  insert(*f.db, page(1), 5, 1, "x");
  // Has the same actor and a seq below the floor, so it survives only if pruning is limited to the
  // page it was asked for.
  insert(*f.db, page(2), 3, 1, "x");
  VersionVector floor;
  // Actor 9 has a floor of 0 and actor 5 has no entry. Both keep their seq 1, so a missing entry
  // prunes nothing, just like a zero.
  floor.counts = {{3, 64}, {9, 0}};
  ASSERT_TRUE(f.db->prune_frames("v1", page(1), floor));
  EXPECT_EQ(coordinates(*f.db, page(1)),
            (std::vector<std::pair<ActorId, std::uint64_t>>{{3, 65}, {5, 1}, {9, 1}}));
  EXPECT_EQ(coordinates(*f.db, page(2)), (std::vector<std::pair<ActorId, std::uint64_t>>{{3, 1}}));
  // An empty floor names no actor, so the three remaining rows stay.
  ASSERT_TRUE(f.db->prune_frames("v1", page(1), VersionVector{}));
  EXPECT_EQ(coordinates(*f.db, page(1)).size(), 3u);
}

TEST(SyncFrameLog, PageFramesRefuseARowOfTheWrongType) {
  Fixture f;
  insert(*f.db, page(1), 3, 1, "x");
  ASSERT_TRUE(f.db->with_conn_write("v1", [](Connection& c) -> Result<void> {
    // SQLite records a type with each stored value, so this update can leave text where the blob
    // was. The read has to refuse it by that type and not hand the characters over as frame bytes.
    EXPECT_TRUE(c.exec("UPDATE sync_frames SET frame = 'text'"));
    return {};
  }));
  auto rows = f.db->page_frames("v1", page(1));
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().message().find("Invalid column type"), std::string::npos)
      << rows.error().message();
}

TEST(SyncFrameLog, StoringARegistryFrameRaisesTheClockOnlyToAnInRangeNewerStamp) {
  // The cases below put this value in one half of the stamp at a time. Both {edge, 0} and {6,
  // edge} compare higher than the clock's {5, 2}, so only a range check can keep them from raising
  // it.
  const std::uint64_t edge = std::uint64_t{1} << 61;
  struct Case {
    const char* name;
    Hlc stamp;
    Hlc clock_after;
  };
  const Case cases[] = {
      {"older", {5, 0}, {5, 2}},
      {"equal", {5, 2}, {5, 2}},
      {"newer", {5, 3}, {5, 3}},
      {"physical out of range", {edge, 0}, {5, 2}},
      {"logical out of range", {6, edge}, {5, 2}},
  };
  for (const auto& c : cases) {
    // A new store for each case: a clock raised by one case, or its frame at (2, 11), would
    // otherwise carry over into the next.
    Fixture f;
    set_clock(*f.db, {5, 2});
    PageRegister reg{c.stamp, 2, false, page(7), "a.md"};
    ASSERT_TRUE(f.db->store_registry_frame("v1", 2, 11, bytes("frame"), reg)) << c.name;
    EXPECT_EQ(clock_of(*f.db), c.clock_after) << c.name;
    auto rows = f.db->page_frames("v1", kRegistryPage);
    ASSERT_TRUE(rows);
    // The frame is expected in every case, including those whose stamp is out of range: the stamp
    // decides about the clock, not about whether the frame is kept.
    EXPECT_EQ(*rows, (std::vector<FrameRow>{{2, 11, bytes("frame")}})) << c.name;
  }
}

TEST(SyncFrameLog, ARegistryFrameAndItsClockRaiseRollBackTogether) {
  Fixture f;
  set_clock(*f.db, {5, 2});
  // The clock update fails, so the frame must not stay either.
  ASSERT_TRUE(f.db->with_conn_write("v1", [](Connection& c) -> Result<void> {
    // A TEMP trigger exists only on the connection that created it, so the failure reaches
    // store_registry_frame only because that call runs on the same connection.
    EXPECT_TRUE(
        c.exec("CREATE TEMP TRIGGER no_clock BEFORE UPDATE ON main.sync_register_clock "
               "BEGIN SELECT RAISE(ABORT, 'clock refused'); END"));
    return {};
  }));
  // The stamp has to be newer than {5, 2}. An older one would need no clock update, the trigger
  // would not fire and the store would succeed.
  PageRegister reg{{9, 0}, 2, false, page(7), "a.md"};
  EXPECT_FALSE(f.db->store_registry_frame("v1", 2, 1, bytes("frame"), reg));
  EXPECT_TRUE(coordinates(*f.db, kRegistryPage).empty());
  EXPECT_EQ(clock_of(*f.db), (Hlc{5, 2}));
}

// An own edit's frames, written by insert_own_edit in one transaction of
// its own, rolled back when the edit is refused.
struct OwnEdit {
  // Runs parallel to frames: entry i of both lists describes one frame. add keeps them the same
  // length by pushing to both.
  std::vector<sync_protocol::Envelope> envelopes;
  std::vector<Bytes> frames;

  void add(ActorId actor, std::uint64_t seq, std::string_view frame) {
    // Only the coordinate is filled in; the envelope's other fields keep their defaults.
    sync_protocol::Envelope e;
    e.actor = actor;
    e.seq = seq;
    envelopes.push_back(e);
    frames.push_back(bytes(frame));
  }

  Result<void> store(SyncDb& db, const PageId& p, std::string_view baseline) const {
    return db.with_conn_write("v1", [&](Connection& c) -> Result<void> {
      auto tx = sqlstore::Transaction::begin(c);
      if (!tx) return std::unexpected(connection::store_error(tx.error()));
      const Bytes blob = bytes(baseline);
      // Returning here leaves tx uncommitted when it goes out of scope. That takes back whatever
      // the refused edit had written so far, so commit must stay the last step.
      if (auto r = frame_log::insert_own_edit(c, p, envelopes, frames, blob); !r) return r;
      if (auto r = tx->commit(); !r) return std::unexpected(connection::store_error(r.error()));
      return {};
    });
  }
};

// No baseline and a failed read both come back as nullopt; the failed read also fails the test
// through EXPECT_TRUE.
std::optional<Bytes> baseline_of(SyncDb& db, const PageId& p) {
  auto stored = db.load_baseline("v1", p);
  EXPECT_TRUE(stored) << stored.error().message();
  return stored ? *stored : std::nullopt;
}

// Every frame of an edit lands at its own coordinate with its own bytes,
// as the same frames inserted one by one would, whatever their lengths
// and order: a binding left over from the frame before (a longer frame's
// bytes, the last coordinate) would show in the rows.
TEST(SyncFrameLog, AnOwnEditStoresTheRowsTheFramesOneByOneWould) {
  struct Case {
    const char* name;
    std::vector<std::tuple<ActorId, std::uint64_t, std::string>> frames;
  };
  const ActorId high = (ActorId{1} << 63) + 1;
  // The lengths fall from 300 bytes to 1 to 0 and rise from 0 to 2 to 5000, so stale bytes would
  // show in either direction. The last case changes actor between frames and includes one whose
  // stored value is negative.
  const std::vector<Case> cases = {
      {"no frame", {}},
      {"one frame", {{4, 1, "only"}}},
      {"shrinking frames", {{4, 1, std::string(300, 'a')}, {4, 2, "b"}, {4, 3, ""}}},
      {"growing frames", {{4, 7, ""}, {4, 8, "cc"}, {4, 9, std::string(5000, 'd')}}},
      {"two actors out of order", {{9, 2, "x"}, {3, 5, "y"}, {high, 1, "z"}, {3, 4, "w"}}},
  };
  for (const Case& c : cases) {
    // The first store takes the frames as one edit; the second takes them through the single
    // insert and supplies the expected rows.
    Fixture edited, one_by_one;
    OwnEdit edit;
    for (const auto& [actor, seq, frame] : c.frames) {
      edit.add(actor, seq, frame);
      insert(*one_by_one.db, page(1), actor, seq, frame);
    }
    // A frame of another page at the same coordinates stays its own.
    insert(*edited.db, page(2), 4, 1, "other page");
    // The reference store needs the same neighbour, because page 2 is compared as well.
    insert(*one_by_one.db, page(2), 4, 1, "other page");
    auto stored = edit.store(*edited.db, page(1), "baseline after");
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().message();
    for (int p : {1, 2}) {
      auto got = edited.db->page_frames("v1", page(p));
      auto want = one_by_one.db->page_frames("v1", page(p));
      ASSERT_TRUE(got && want) << c.name;
      EXPECT_EQ(*got, *want) << c.name << ", page " << p;
    }
    // Also reached by the case without frames, so an empty edit still writes its baseline.
    EXPECT_EQ(baseline_of(*edited.db, page(1)), bytes("baseline after")) << c.name;
  }
}

// A coordinate the log already holds, or one the edit names twice, is
// refused wherever it comes in the edit, and the edit's transaction
// leaves the log and the baseline as they were.
TEST(SyncFrameLog, AnOwnEditRefusesACoordinateTakenAndLeavesNothing) {
  struct Case {
    const char* name;
    bool stored_before;
    std::vector<std::pair<std::uint64_t, std::string>> frames;
  };
  const std::vector<Case> cases = {
      {"the first frame's coordinate stored", true, {{1, "new"}, {2, "b"}}},
      {"a later frame's coordinate stored", true, {{5, "a"}, {1, "new"}, {6, "c"}}},
      {"the same coordinate twice", false, {{3, "a"}, {4, "b"}, {3, "again"}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Takes (4, 1), the coordinate that the first two cases reuse with the bytes "new".
    if (c.stored_before) insert(*f.db, page(1), 4, 1, "old");
    // An edit without frames stores only the baseline, giving the refused edit an older value that
    // it must not replace.
    ASSERT_TRUE(OwnEdit{}.store(*f.db, page(1), "baseline before"));
    const auto before = f.db->page_frames("v1", page(1));
    ASSERT_TRUE(before);
    OwnEdit edit;
    // In the second case (4, 5) comes ahead of the refused (4, 1), so it must be missing
    // afterwards along with (4, 6).
    for (const auto& [seq, frame] : c.frames) edit.add(4, seq, frame);
    auto refused = edit.store(*f.db, page(1), "baseline after");
    ASSERT_FALSE(refused) << c.name;
    EXPECT_NE(refused.error().message().find("already stored"), std::string::npos)
        << c.name << ": " << refused.error().message();
    // Compares whole results, so a read that fails after the refusal counts as a difference too.
    EXPECT_EQ(f.db->page_frames("v1", page(1)), before) << c.name;
    EXPECT_EQ(baseline_of(*f.db, page(1)), bytes("baseline before")) << c.name;
    // The statement the refusal left behind serves the next edit whole.
    OwnEdit next;
    next.add(4, 20, "next");
    next.add(4, 21, "after");
    ASSERT_TRUE(next.store(*f.db, page(1), "baseline next")) << c.name;
    auto rows = f.db->page_frames("v1", page(1));
    ASSERT_TRUE(rows);
    // Appending is enough to build the expected order: actor 4 is the only actor, and 20 and 21
    // are above the seqs stored before.
    auto want = *before;
    want.push_back({4, 20, bytes("next")});
    want.push_back({4, 21, bytes("after")});
    EXPECT_EQ(*rows, want) << c.name;
  }
}

}  // namespace
}  // namespace nolvi::features::sync::db
