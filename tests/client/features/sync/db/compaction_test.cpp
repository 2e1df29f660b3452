// Compaction bookkeeping: the republish owed to the relay and the staged
// compaction session, judged by the rows each decision leaves.

#include <functional>

#include <gtest/gtest.h>

#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;

// The pair's first member is const to match the map's value type. An entry given as 0 is kept as
// an entry, which the equality cases below rely on.
VersionVector vv(std::initializer_list<std::pair<const ActorId, std::uint64_t>> entries) {
  return VersionVector{std::map<ActorId, std::uint64_t>(entries)};
}

// The assertion returns from this helper only. A failed step is reported, but the calling test
// carries on.
void ok(const Result<void>& r) { ASSERT_TRUE(r) << r.error().message(); }

const PageId kPage = page(7);

void gc_row(SyncDb& db, const VersionVector& cut, const VersionVector& floor) {
  ok(db.store_gc("v1", kPage, cut, floor, Bytes{1}));
}

// A staged compaction session; `cut` none stores NULL.
void session(SyncDb& db, const std::optional<VersionVector>& cut, bool with_state = true) {
  const rows::Param cut_param = cut ? rows::Param(std::span<const std::uint8_t>()) : rows::Param();
  // The statement's parameters are spans over these buffers, so both must live until the write
  // returns.
  const Bytes encoded = cut ? codec::encode_version_vector(*cut) : Bytes();
  // The encoded empty vector also serves as the state column: any non-NULL bytes will do there,
  // since these tests tell a present state from a missing one.
  const Bytes floor = codec::encode_version_vector({});
  ok(db.with_conn_write("v1", [&](Connection& c) {
    return rows::run(
        c,
        "INSERT INTO sync_part_sessions (page, kind, token, sha256, nonce, "
        "ciphertext, cut, floor, state) VALUES (?1, 'compaction', 't', x'00', x'00', "
        "x'00', ?2, ?3, ?4)",
        {kPage, cut ? rows::Param(std::span<const std::uint8_t>(encoded)) : cut_param, floor,
         with_state ? rows::Param(std::span<const std::uint8_t>(floor)) : rows::Param()});
  }));
}

// Both tables are dumped in one string, so a case also fails on a row it did not expect. SQLite's
// hex() of NULL is empty text, which is why a session without a cut ends in a bare "|".
constexpr std::string_view kRowsLeft =
    "SELECT 'republish', parked, hex(refused_against) FROM sync_republish UNION ALL "
    "SELECT 'session', kind, hex(cut) FROM sync_part_sessions";

TEST(SyncCompactionRepublish, NoteOneTable) {
  const VersionVector cut = vv({{1, 200}, {2, 64}});
  const VersionVector floor = vv({{1, 128}});
  // In the hex, 01 is the number of entries, 01 the actor, and C8 01 the varint for 200: 0x48 + 1
  // * 128.
  const std::string parked_row =
      "republish|1|" + std::string("0101C801") + "\n";  // refused against {1: 200}
  struct Case {
    std::string name;
    std::function<void(SyncDb&)> before;
    VersionVector prune_floor;
    VersionVector server_vv;
    std::string rows;
  };
  // `more` is copied because the returned function outlives this call; the cut and floor are
  // references to locals that live as long as the test. A null `more` leaves just the gc row.
  auto with_gc = [&](std::function<void(SyncDb&)> more) {
    return [&, more](SyncDb& db) {
      gc_row(db, cut, floor);
      if (more) more(db);
    };
  };
  auto owed = [](SyncDb& db) { ok(db.queue_republish("v1", kPage)); };
  auto parked = [](SyncDb& db) {
    ok(db.queue_republish("v1", kPage));
    ok(db.park_republish("v1", kPage, vv({{1, 200}})));
  };
  // The gc floor is {1: 128}, so a prune floor of {1: 64} does not cover it and the relay's vector
  // decides. {1: 200, 2: 64, 3: 1} covers the cut and nothing is owed; {1: 199} falls one short
  // for actor 1 and a republish is queued. A covered floor instead clears the owed row.
  const std::vector<Case> cases = {
      {"no gc row: nothing, whatever the relay says", owed, {}, {}, "republish|0|\n"},
      {"floor above the prune floor, cut covered: nothing", with_gc(nullptr), vv({{1, 64}}),
       vv({{1, 200}, {2, 64}, {3, 1}}), ""},
      {"floor above, cut exceeding: queued", with_gc(nullptr), vv({{1, 64}}), vv({{1, 199}}),
       "republish|0|\n"},
      {"floor above, cut exceeding, a parked row stays parked", with_gc(parked), vv({}), vv({}),
       parked_row},
      {"covered floor, no row: nothing",
       with_gc([](SyncDb& db) {
         // This cut lacks actor 2, so it differs from the gc row's cut and the session stays.
         session(db, vv({{1, 200}}));
       }),
       vv({{1, 128}}),
       {},
       "session|compaction|0101C801\n"},
      {"covered floor, a parked row: deleted", with_gc(parked), vv({{1, 128}, {2, 5}}), {}, ""},
      {"covered floor, a session at exactly the cut: dropped",
       with_gc([&](SyncDb& db) {
         owed(db);
         // Equal cuts mark the session as belonging to this gc row, so it goes together with the
         // owed row.
         session(db, cut);
       }),
       vv({{1, 192}}),
       {},
       ""},
      {"covered floor, a session differing by an explicit 0 entry: kept",
       with_gc([&](SyncDb& db) {
         owed(db);
         // A 0 for actor 3 covers nothing more, yet the match is on exact entries, so this session
         // is kept. Its hex starts with 03 for three entries, and 40 is 64.
         session(db, vv({{1, 200}, {2, 64}, {3, 0}}));
       }),
       vv({{1, 128}}),
       {},
       "session|compaction|0301C80102400300\n"},
      {"covered floor, a session without a cut: kept",
       with_gc([&](SyncDb& db) {
         owed(db);
         session(db, std::nullopt);
       }),
       vv({{1, 128}}),
       {},
       "session|compaction|\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.before(*f.db);
    ok(f.db->note_compaction_republish("v1", kPage, c.prune_floor, c.server_vv));
    EXPECT_EQ(query(*f.db, "v1", kRowsLeft), c.rows);
  }
}

TEST(SyncCompactionRepublish, TheStagedSessionAndTheOwedMark) {
  Fixture f;
  EXPECT_FALSE(f.db->republish_owed("v1", kPage).value());
  // Parking without queueing first leaves nothing owed.
  ok(f.db->park_republish("v1", kPage, vv({{1, 1}})));
  EXPECT_FALSE(f.db->republish_owed("v1", kPage).value());
  EXPECT_EQ(f.db->compaction_session_cut("v1", kPage).value(), std::nullopt);
  EXPECT_EQ(f.db->compaction_session_checkpoint("v1", kPage).value(), std::nullopt);

  // The cut can be read without a state, but the checkpoint needs one. A session lacking it is an
  // error, not "none", so a caller can't take it for no session at all.
  session(*f.db, vv({{1, 3}}), /*with_state=*/false);
  EXPECT_EQ(f.db->compaction_session_cut("v1", kPage).value(), vv({{1, 3}}));
  auto missing = f.db->compaction_session_checkpoint("v1", kPage);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "sync error: note PageId([7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7]) has an "
            "unfinished clean-up that is missing data, so it can't be finished on this device");

  // The state comes back as the stored bytes: a lone 09 is not decoded here.
  ok(exec(*f.db, "UPDATE sync_part_sessions SET state = x'09'"));
  auto whole = f.db->compaction_session_checkpoint("v1", kPage);
  ASSERT_TRUE(whole && *whole) << (whole ? "none" : whole.error().message());
  EXPECT_EQ((*whole)->cut, vv({{1, 3}}));
  EXPECT_EQ((*whole)->floor, VersionVector{});
  EXPECT_EQ((*whole)->state, Bytes{9});

  // The 01 announces one entry and the bytes end there, so decoding the cut fails.
  ok(exec(*f.db, "UPDATE sync_part_sessions SET cut = x'01'"));
  auto bad = f.db->compaction_session_cut("v1", kPage);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("sync error: decode part session cut: "));

  // The flag decides whether the staged session goes too: false leaves its row, true deletes it.
  ok(f.db->drop_compaction_republish("v1", false, kPage));
  EXPECT_EQ(query(*f.db, "v1", "SELECT COUNT(*) FROM sync_part_sessions"), "1\n");
  ok(f.db->drop_compaction_republish("v1", true, kPage));
  EXPECT_EQ(query(*f.db, "v1", "SELECT COUNT(*) FROM sync_part_sessions"), "0\n");
}

TEST(SyncVersionVectorRelations, CoversExceedsAndJoin) {
  // An actor that is missing counts as 0, so {3: 0} is covered and {3: 1} is not. One actor ahead
  // is enough to exceed: 6 against 5 for actor 2.
  const VersionVector a = vv({{1, 3}, {2, 5}});
  EXPECT_TRUE(a.covers(vv({{1, 3}})));
  EXPECT_TRUE(a.covers(vv({{3, 0}})));
  EXPECT_FALSE(a.covers(vv({{3, 1}})));
  EXPECT_TRUE(vv({{2, 6}}).exceeds(a));
  EXPECT_FALSE(vv({{1, 3}, {3, 0}}).exceeds(a));
  VersionVector j = vv({{1, 4}});
  // Join takes the larger count for each actor: 4 over 2, and 7 where there was none. The 0 for
  // actor 3 adds no entry, which this comparison can see because equality tells an explicit 0 from
  // a missing one.
  j.join(vv({{1, 2}, {2, 7}, {3, 0}}));
  EXPECT_EQ(j, vv({{1, 4}, {2, 7}}));
  EXPECT_NE(vv({{1, 1}, {2, 0}}), vv({{1, 1}}));
}

}  // namespace
}  // namespace nolvi::features::sync::db
