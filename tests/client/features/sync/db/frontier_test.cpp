// A page's receive frontier, its confirmation rows and its garbage-
// collection checkpoints.

#include <gtest/gtest.h>

#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;

// The smallest unsigned value that turns negative in a signed 64-bit column. Counters from here up
// reveal any comparison made on the signed form.
constexpr std::uint64_t kHigh = std::uint64_t{1} << 63;

// The pair's key is const to match a map's element type, so the list can initialise counts
// directly.
VersionVector vv(std::initializer_list<std::pair<const ActorId, std::uint64_t>> entries) {
  return VersionVector{.counts = entries};
}

// There is no WHERE clause, so a second row would add a line and break the comparison. SQLite
// prints through as signed, and the floor's NULL is spelled out to tell it from 0.
std::string confirmed_row(SyncDb& db) {
  return query(db, "v1",
               "SELECT through, hex(advisory), ifnull(reship_from, 'NULL') FROM sync_confirmed");
}

TEST(SyncDbFrontier, StoresReplacesAndReadsBack) {
  Fixture f;
  const PageId p = page(1);
  auto none = f.db->frontier("v1", p);
  // Two layers are checked: the result says whether the read worked, the optional inside whether
  // the page has a row. A page without one is not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The empty vector is stored as one zero byte and reads back empty, not none.
  ASSERT_TRUE(f.db->store_frontier("v1", p, VersionVector{}));
  EXPECT_EQ(query(*f.db, "v1", "SELECT hex(vv) FROM sync_frontier"), "00\n");
  auto empty = f.db->frontier("v1", p);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());

  // A later store replaces the vector whole; counters at 2^63 survive.
  ASSERT_TRUE(f.db->store_frontier("v1", p, vv({{3, 4}, {9, 1}})));
  // Shares no actor with the vector stored just before, so a merge would leave actors 3 and 9
  // behind and fail the comparison.
  ASSERT_TRUE(f.db->store_frontier("v1", p, vv({{kHigh, kHigh + 1}})));
  auto back = f.db->frontier("v1", p);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, vv({{kHigh, kHigh + 1}}));
}

TEST(SyncDbFrontier, ATruncatedBlobFailsToDecode) {
  Fixture f;
  // Creates the row that the update below damages; without it the update would match nothing and
  // the read would find no frontier.
  ASSERT_TRUE(f.db->store_frontier("v1", page(1), VersionVector{}));
  // Two entries announced, one actor given.
  ASSERT_TRUE(exec(*f.db, "UPDATE sync_frontier SET vv = x'0203'"));
  auto r = f.db->frontier("v1", page(1));
  ASSERT_FALSE(r);
  // The text names the value being decoded ahead of the decoder's own reason, so the wording of
  // both is fixed here.
  EXPECT_EQ(r.error().message(),
            "sync error: decode sync frontier: Hit the end of buffer, expected more data");
  // The failed read neither repairs nor removes the damaged bytes.
  EXPECT_EQ(query(*f.db, "v1", "SELECT hex(vv) FROM sync_frontier"), "0203\n");
}

// Each case runs its calls in order on one (page, actor) and expects the
// confirmation row they leave.
struct ConfirmCall {
  // Confirm uses value and advisory. Reship uses floor alone, and the 0 given as its value in the
  // cases only fills the position.
  enum { Confirm, Reship } kind;
  std::uint64_t value = 0;  // through, or the floor
  // Without a number a Reship call disarms: the row's floor becomes NULL, not 0.
  std::optional<std::uint64_t> floor;
  VersionVector advisory;
};

struct ConfirmCase {
  const char* name;
  std::vector<ConfirmCall> calls;
  // The exact text confirmed_row returns, newline included.
  std::string row;
};

TEST(SyncDbConfirmed, ConflictRules) {
  // In the first case 7 then 3 leaves through at 7, while the advisory becomes the later {1, 9},
  // stored as 010109: one entry, actor 1, count 9. In the high cases 2^63 is stored as the lowest
  // signed value, so a plain signed maximum would wrongly prefer 5. 2^63 + 9 and 2^63 + 2 keep
  // their order in either form.
  const ConfirmCase cases[] = {
      {"a lower through keeps the stored one but replaces the advisory",
       {{ConfirmCall::Confirm, 7, {}, vv({{1, 2}})}, {ConfirmCall::Confirm, 3, {}, vv({{1, 9}})}},
       "7|010109|NULL\n"},
      {"re-ship floor on no row", {{ConfirmCall::Reship, 0, 5, {}}}, "0|00|5\n"},
      {"confirming raises through and keeps an armed floor",
       {{ConfirmCall::Reship, 0, 5, {}}, {ConfirmCall::Confirm, 8, {}, vv({{2, 1}})}},
       "8|010201|5\n"},
      {"disarming keeps through and the advisory",
       {{ConfirmCall::Confirm, 8, {}, vv({{2, 1}})},
        {ConfirmCall::Reship, 0, 3, {}},
        {ConfirmCall::Reship, 0, std::nullopt, {}}},
       "8|010201|NULL\n"},
      // Stored negative, a through of 2^63 still outranks a small one,
      // and a smaller high one does not replace a larger.
      {"2^63 through is kept against a smaller one",
       {{ConfirmCall::Confirm, kHigh, {}, {}}, {ConfirmCall::Confirm, 5, {}, {}}},
       std::to_string(static_cast<std::int64_t>(kHigh)) + "|00|NULL\n"},
      {"a small through is raised past 2^63",
       {{ConfirmCall::Confirm, 5, {}, {}}, {ConfirmCall::Confirm, kHigh + 1, {}, {}}},
       std::to_string(static_cast<std::int64_t>(kHigh + 1)) + "|00|NULL\n"},
      {"between two high throughs the larger stays",
       {{ConfirmCall::Confirm, kHigh + 9, {}, {}}, {ConfirmCall::Confirm, kHigh + 2, {}, {}}},
       std::to_string(static_cast<std::int64_t>(kHigh + 9)) + "|00|NULL\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store per case, since several of them depend on their first call finding no row.
    Fixture f;
    for (const auto& call : c.calls) {
      // Page and actor stay fixed, so a case's calls all meet in the same row.
      auto r = call.kind == ConfirmCall::Confirm
                   ? f.db->confirm_through("v1", page(1), 4, call.value, call.advisory)
                   : f.db->set_reship_from("v1", page(1), 4, call.floor);
      ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(confirmed_row(*f.db), c.row);
  }
}

TEST(SyncDbConfirmed, HighBitsReadBackUnsigned) {
  Fixture f;
  ASSERT_TRUE(f.db->confirm_through("v1", page(1), kHigh + 2, kHigh + 3, {}));
  auto r =
      f.db->with_conn("v1", [](Connection& c) -> Result<std::pair<std::uint64_t, std::uint64_t>> {
        auto st = c.prepare("SELECT actor, through FROM sync_confirmed");
        // A failed step is turned into false and so fails the same check as a missing row.
        EXPECT_TRUE(st && st->step().value_or(false));
        // Converting a negative signed value to unsigned adds 2^64, which restores the number
        // stored: -2^63 + 2 becomes 2^63 + 2.
        return std::pair{static_cast<std::uint64_t>(st->column_int64(0)),
                         static_cast<std::uint64_t>(st->column_int64(1))};
      });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, kHigh + 2);
  EXPECT_EQ(r->second, kHigh + 3);
}

TEST(SyncDbGc, StoresReplacesAndReadsBack) {
  Fixture f;
  const PageId p = page(2);
  auto none = f.db->gc_checkpoint("v1", p);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Returns the cut and floor of the row gc_checkpoint reads, without the state, so the test
  // checks both readers at each stage.
  auto none_cf = f.db->gc_cut_floor("v1", p);
  ASSERT_TRUE(none_cf);
  EXPECT_FALSE(none_cf->has_value());

  // Empty vectors become one zero byte each, and the empty state a zero-length blob. Binding it as
  // NULL would change the typeof column in the query below.
  ASSERT_TRUE(f.db->store_gc("v1", p, {}, {}, Bytes{}));
  EXPECT_EQ(
      query(*f.db, "v1", "SELECT hex(cut), hex(floor), typeof(state), length(state) FROM sync_gc"),
      "00|00|blob|0\n");
  auto empty = f.db->gc_checkpoint("v1", p);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->cut.empty());
  EXPECT_TRUE((*empty)->floor.empty());
  EXPECT_TRUE((*empty)->state.empty());

  // Zero bytes at the start and end and a 0xff catch a state that is handled as text or cut at its
  // first zero.
  const Bytes state = {0, 1, 2, 0xff, 0};
  const VersionVector cut = vv({{3, 130}, {kHigh, kHigh + 70}});
  // Each floor is the largest multiple of 64 not above its cut: 130 gives 128, and 2^63 + 70 gives
  // 2^63 + 64, since 2^63 is itself a multiple of 64.
  const VersionVector floor = vv({{3, 128}, {kHigh, kHigh + 64}});
  // Allowed over the row stored before because that row's cut is empty, so the new cut is below it
  // for no actor.
  ASSERT_TRUE(f.db->store_gc("v1", p, cut, floor, state));
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_gc"), "1\n");
  auto back = f.db->gc_checkpoint("v1", p);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->cut, cut);
  EXPECT_EQ((*back)->floor, floor);
  EXPECT_EQ((*back)->state, state);
  EXPECT_TRUE(GcCheckpoint::check_floor_aligned((*back)->floor));
  auto cf = f.db->gc_cut_floor("v1", p);
  ASSERT_TRUE(cf && *cf);
  EXPECT_EQ((*cf)->first, cut);
  EXPECT_EQ((*cf)->second, floor);
}

TEST(SyncDbGc, DamagedColumnsNameTheColumn) {
  // Valid bytes are a count of entries, then actor and counter for each. x'0103' announces one
  // entry and ends after actor 3; x'010380' ends in a byte that says another follows. Where both
  // columns are damaged, the error names the cut.
  struct Case {
    const char* cut;
    const char* floor;
    std::string error;  // empty: decodes
  } const cases[] = {
      // Cut short inside a varint, floor intact: the cut is named.
      {"x'010380'", "x'00'",
       "sync error: corrupt gc cut: Hit the end of buffer, expected more data"},
      {"x'0103'", "x'01'", "sync error: corrupt gc cut: Hit the end of buffer, expected more data"},
      {"x'00'", "x'0103'",
       "sync error: corrupt gc floor: Hit the end of buffer, expected more data"},
      // Bytes after the last entry are ignored.
      {"x'010340ffff'", "x'00'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cut) + " " + c.floor);
    Fixture f;
    // Supplies a valid row for the update to damage; the state stays intact, so any error comes
    // from the cut or the floor.
    ASSERT_TRUE(f.db->store_gc("v1", page(2), {}, {}, Bytes{7}));
    ASSERT_TRUE(
        exec(*f.db, std::string("UPDATE sync_gc SET cut = ") + c.cut + ", floor = " + c.floor));
    // Both readers run on the same damaged row and must report the same error text.
    auto cp = f.db->gc_checkpoint("v1", page(2));
    auto cf = f.db->gc_cut_floor("v1", page(2));
    if (c.error.empty()) {
      ASSERT_TRUE(cp && *cp);
      // 0x40 is 64, so x'010340' reads as actor 3 at 64, whatever follows it.
      EXPECT_EQ((*cp)->cut, vv({{3, 64}}));
      ASSERT_TRUE(cf && *cf);
      continue;
    }
    ASSERT_FALSE(cp);
    EXPECT_EQ(cp.error().message(), c.error);
    ASSERT_FALSE(cf);
    EXPECT_EQ(cf.error().message(), c.error);
  }
}

TEST(SyncDbGc, FloorAlignment) {
  EXPECT_TRUE(GcCheckpoint::check_floor_aligned({}));
  // Aligned means a multiple of 64, and 0 counts as one.
  EXPECT_TRUE(GcCheckpoint::check_floor_aligned(vv({{3, 128}, {9, 64}, {10, 0}})));
  // Two entries are off, 65 and 1; the message names the one with the lower actor.
  auto r = GcCheckpoint::check_floor_aligned(vv({{3, 128}, {9, 65}, {12, 1}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "sync error: corrupt gc checkpoint: floor coordinate (9,65) is not leaf-aligned");
}

// A checkpoint that would let the following prune drop frames its state
// lacks is refused and the stored row stays as it was.
TEST(SyncDbGc, RefusesCheckpointsThatWouldLoseFrames) {
  // Each case breaks one rule against the stored cut {3: 130, 5: 64}. An actor missing from the
  // new cut counts as 0, hence (5,0) in the second error. A floor of 130 is below its cut of 200
  // but no multiple of 64; 256 is a multiple but above 200.
  struct Case {
    const char* name;
    VersionVector cut;
    VersionVector floor;
    std::string error;
  } const cases[] = {
      {"cut below the stored cut for one actor", vv({{3, 200}, {5, 63}}), vv({{3, 192}}),
       "sync error: gc checkpoint refused: cut coordinate (5,63) is below the stored cut's (5,64)"},
      {"actor missing from the new cut", vv({{3, 200}}), vv({{3, 192}}),
       "sync error: gc checkpoint refused: cut coordinate (5,0) is below the stored cut's (5,64)"},
      {"misaligned floor", vv({{3, 200}, {5, 64}}), vv({{3, 130}}),
       "sync error: corrupt gc checkpoint: floor coordinate (3,130) is not leaf-aligned"},
      {"floor above its own cut", vv({{3, 200}, {5, 64}}), vv({{3, 256}}),
       "sync error: gc checkpoint refused: floor coordinate (3,256) is above its cut's (3,200)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(
        f.db->store_gc("v1", page(2), vv({{3, 130}, {5, 64}}), vv({{3, 128}, {5, 64}}), Bytes{1}));
    // The refused call brings state 2 against the stored 1, so a write of the state alone would
    // show up too.
    const std::string before =
        query(*f.db, "v1", "SELECT hex(cut), hex(floor), hex(state) FROM sync_gc");
    auto r = f.db->store_gc("v1", page(2), c.cut, c.floor, Bytes{2});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(query(*f.db, "v1", "SELECT hex(cut), hex(floor), hex(state) FROM sync_gc"), before);
  }
  // An equal or higher cut, new actors included, replaces the row.
  Fixture f;
  ASSERT_TRUE(f.db->store_gc("v1", page(2), vv({{3, 130}}), vv({{3, 128}}), Bytes{1}));
  // Actor 3 stays at 130 and actor 4 is new, so no coordinate falls below the stored cut and the
  // state moves from 1 to 2.
  ASSERT_TRUE(f.db->store_gc("v1", page(2), vv({{3, 130}, {4, 1}}), vv({{3, 128}}), Bytes{2}));
  EXPECT_EQ(query(*f.db, "v1", "SELECT hex(state) FROM sync_gc"), "02\n");
}

}  // namespace
}  // namespace nolvi::features::sync::db
