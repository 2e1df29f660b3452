// A plane's pause, its relay cursor, the sweep against the relay's key
// listing and the moving of rows to fresh coordinates, on real history.db
// and account.db files.

#include <gtest/gtest.h>

#include <functional>

#include "client/base/log_capture.hpp"
#include "client/support/sql_rows.hpp"
#include "tests/client/features/sync/drive/history_lane/lane_fixture.hpp"

namespace nolvi::features::sync::drive::history_lane::testing {
namespace {

using history::test::id;
using sweep::KeySet;
using sweep::SweepListing;

// Rows minted under this actor go through different rules from those of kActor: an unlisted one
// moves to fresh coordinates under kActor instead of being reshipped in place.
constexpr std::uint64_t kOldActor = 5;

// The constructor adds page 1 because own() files its records under that page by default.
struct SweepLane : OfflineLane {
  SweepLane() { page(id(1), std::nullopt); }
  // Columns are joined with '|' and each row ends in a newline, so an expected value such as
  // "1|\n" is one row whose second column is empty.
  std::string rows(std::string_view sql) { return nolvi::test::sql_rows(conn(), sql); }
  // A record of this plane minted here by `actor`.
  void own(std::uint64_t actor, std::int64_t seq, std::uint8_t shared,
           std::int64_t minted_at_ms = 1000, const PageId& page = id(1), bool forgets = false) {
    auto r = forgets ? forget(page, seq, minted_at_ms) : revision(page, seq, minted_at_ms);
    r.plane = kPlane;
    r.actor = actor;
    // The tests use three values: 0 is pending, 1 is on the relay as far as this store knows, and
    // 2 is local-only.
    r.shared = shared;
    // Only a pending row carries a nonce. The value-initialised one reads as 48 zero digits in
    // hex, which lets later checks tell a newly drawn nonce from the one planted here.
    if (shared == 0) r.nonce = history::capture::SealNonce{};
    insert(r);
  }
  // shared, hex(nonce) of one row, or "" without it.
  std::string row_state(std::uint64_t actor, std::int64_t seq) {
    // SQLite's hex() turns NULL into an empty string, so a shared row without a nonce reads
    // "1|\n", while a missing row gives "" with no newline.
    return rows("SELECT shared, hex(nonce) FROM history_records WHERE actor = x'" +
                actor_hex(actor) + "' AND seq = " + std::to_string(seq));
  }
  static std::string actor_hex(std::uint64_t actor) {
    std::string out;
    // The digits are upper case because SQLite's hex() prints them so, and several tests compare
    // this string with its output directly.
    for (auto b : history::capture::actor_blob(actor)) out += fmt::format("{:02X}", b);
    return out;
  }
  // A failed read marks the test as failed before returning 0, so it can't pass for a cursor that
  // really is 0.
  std::uint64_t cursor() {
    auto c = sweep::read_cursor(conn(), kPlane);
    EXPECT_TRUE(c);
    return c ? *c : 0;
  }
};

// Rows inserted through raw SQL must land on the plane that kPlane names, or the calls taking
// kPlane would not find them.
std::string plane_hex() { return "ABABABABABABABABABABABABABABABAB"; }

// A fatal assertion in this helper returns from the helper only; the test calling it is marked as
// failed but runs on.
void put_cursor(SweepLane& f, std::uint64_t after) {
  ASSERT_TRUE(sweep::write_cursor(f.conn(), kPlane, after));
}

// ---- Pause ----

TEST(HistoryLanePause, OneRowPerPlaneWithTheUpdateReasonOutranking) {
  using R = HistoryPauseReason;
  struct Step {
    R reason;
    std::int64_t since;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<PlanePause> read;
  };
  // Each list of steps is applied in order to one plane. A second quota pause keeps the first
  // start, 10, whereas a capped pause after a quota one replaces both the reason and the start,
  // giving 20. An update pause holds against a later quota pause.
  const Case cases[] = {
      {"quota over update", {{R::Update, 10}, {R::Quota, 20}}, PlanePause{R::Update, 10}},
      {"quota twice", {{R::Quota, 10}, {R::Quota, 20}}, PlanePause{R::Quota, 10}},
      {"capped over quota", {{R::Quota, 10}, {R::Capped, 20}}, PlanePause{R::Capped, 20}},
      {"no pause", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the pause row of one case from outranking the steps of the
    // next.
    SweepLane f;
    history::capture::Plane plane{};
    std::copy(kPlane.begin(), kPlane.end(), plane.begin());
    for (const auto& s : c.steps) {
      ASSERT_TRUE(history::db::pause_plane(f.db, kVaultId, plane, s.reason, s.since));
    }
    auto read = publish::read_pause(f.db, kVaultId, kPlane);
    ASSERT_TRUE(read) << read.error().message();
    // The result wraps an optional: a plane without a pause is a successful read of nullopt, not
    // an error.
    EXPECT_EQ(*read, c.read);
  }
}

TEST(HistoryLanePause, UnknownReasonsAndNegativeStartsReadAsNoPause) {
  struct Case {
    const char* reason;
    std::int64_t since;
  };
  // Each case spoils one field only: "later" comes with a valid start, and the start of -1 comes
  // with a valid reason. Either fault alone must be enough to discard the row.
  for (const auto& c : {Case{"later", 10}, Case{"quota", -1}}) {
    SCOPED_TRACE(c.reason);
    SweepLane f;
    // The schema refuses such rows; a store written otherwise may hold them.
    f.exec("PRAGMA ignore_check_constraints = ON");
    f.exec(
        fmt::format("INSERT INTO history_paused (plane, reason, since_ms) VALUES (x'{}', '{}', {})",
                    plane_hex(), c.reason, c.since));
    // Read on the test's own connection: opening the store anew would set
    // the damaged file aside.
    auto read = publish::read_pause(f.conn(), kPlane);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, std::nullopt);
  }
}

TEST(HistoryLanePause, LiftingRemovesOnlyTheReasonNamed) {
  SweepLane f;
  auto cx = f.context();
  ASSERT_TRUE(history::db::pause_plane(f.db, kVaultId, kPlane, HistoryPauseReason::Update, 10));
  // The outer result tells whether the call worked, the inner bool whether a pause was removed.
  // Naming a reason the plane isn't paused for is therefore a success holding false, and the row
  // stays.
  auto lifted = merge::lift_pause(cx, HistoryPauseReason::Quota);
  ASSERT_TRUE(lifted) << lifted.error().message();
  EXPECT_FALSE(*lifted);
  EXPECT_EQ(f.rows("SELECT reason, since_ms FROM history_paused"), "update|10\n");
  lifted = merge::lift_pause(cx, HistoryPauseReason::Update);
  ASSERT_TRUE(lifted);
  EXPECT_TRUE(*lifted);
  EXPECT_EQ(f.rows("SELECT count(*) FROM history_paused"), "0\n");
}

TEST(HistoryLaneTransferBudget, SpentPastTheByteAllowanceOrTheRoundsTime) {
  SweepLane f;
  TransferBudget budget{f.relay};
  // The byte allowance is 32 MiB, 33,554,432 bytes. One byte less is still within it, and reaching
  // it exactly counts as spent.
  budget.bytes_moved = 33'554'431;
  EXPECT_FALSE(budget.spent());
  budget.bytes_moved = 33'554'432;
  EXPECT_TRUE(budget.spent());
  // With the bytes back at 0, only the time limit can make the next check true.
  budget.bytes_moved = 0;
  // The limit is shortened after the TransferBudget was built, so spent() has to look at the
  // round's current allowance rather than one taken at construction.
  f.budget.budget = std::chrono::steady_clock::duration::zero();
  EXPECT_TRUE(budget.spent());
}

// ---- Cursor ----

TEST(HistoryLaneCursor, ReadsZeroWithoutAValueAndClampsLargeOnes) {
  SweepLane f;
  EXPECT_EQ(f.cursor(), 0u);
  f.exec("INSERT INTO history_cursor (plane, after) VALUES (x'" + plane_hex() + "', 5)");
  EXPECT_EQ(f.cursor(), 5u);
  // 2^63 is one more than SQLite's signed 64-bit integer can hold. It is stored as 2^63 - 1
  // instead of wrapping to a negative number, which would read back as 0.
  put_cursor(f, std::uint64_t{1} << 63);
  EXPECT_EQ(f.rows("SELECT after FROM history_cursor"), "9223372036854775807\n");
  // A write may lower the cursor. The sweep needs this to rewind to 0.
  put_cursor(f, 3);
  EXPECT_EQ(f.cursor(), 3u);
  // The schema refuses a negative cursor; a store written otherwise may
  // hold one.
  f.exec("PRAGMA ignore_check_constraints = ON");
  // Taken as unsigned, -4 would become 18446744073709551612, a cursor past every real sequence; it
  // has to read as 0 instead.
  f.exec("UPDATE history_cursor SET after = -4");
  EXPECT_EQ(f.cursor(), 0u);
}

// ---- Sweep ----

struct SweepCase {
  const char* name;
  std::function<void(SweepLane&)> setup;
  // The relay's keys as {actor, seq} pairs, followed by the sequence the listing stands for: {{{9,
  // 9}}, 300} is one key at sequence 300.
  SweepListing listing;
  // Keys of kActor that were shared when the snapshot was taken. A row is reshipped if it is in
  // here, missing from the listing, still shared, and kept by thinning. Rows of the old actor are
  // handled without being in it.
  KeySet snapshot;
  // The stored cursor expected afterwards. A cursor of 0 takes the listing's sequence when no
  // listed key is unknown; a cursor above 0 stays where it is, or goes to 0 when one is.
  std::uint64_t cursor;
  // Whether the sweep reports a rewind. An unknown key at cursor 120 does so, but at cursor 0
  // there is nothing to rewind, so neither this nor the follow-up is expected.
  bool reset;
  bool followup;
  std::function<void(SweepLane&)> check;
};

TEST(HistoryLaneSweep, SettlesRowsAgainstTheRelaysKeys) {
  const SweepCase cases[] = {
      {"an unknown key rewinds the cursor",
       [](SweepLane& f) {
         // Both rows are missing from the listing and would otherwise be reshipped or moved. The
         // unknown key {9, 9} comes first: the cursor goes from 120 to 0 and the rows stay
         // untouched.
         put_cursor(f, 120);
         f.own(kActor, 1, 1);
         f.own(kOldActor, 2, 1);
       },
       {{{9, 9}}, 300},
       {{kActor, 1}},
       0,
       true,
       true,
       [](SweepLane& f) {
         EXPECT_EQ(f.row_state(kActor, 1), "1|\n");
         EXPECT_EQ(f.row_state(kOldActor, 2), "1|\n");
       }},
      {"an unknown key at cursor 0",
       [](SweepLane&) {},
       {{{9, 9}}, 300},
       {},
       0,
       false,
       false,
       [](SweepLane&) {}},
      {"an empty listing adopts its sequence and reships what thinning keeps",
       [](SweepLane& f) {
         f.own(kActor, 1, 1);
         f.own(kActor, 2, 1);
       },
       {{}, 300},
       {{kActor, 1}, {kActor, 2}},
       300,
       false,
       false,
       [](SweepLane& f) {
         for (std::int64_t seq : {1, 2}) {
           EXPECT_EQ(f.rows("SELECT shared, length(nonce) FROM history_records WHERE seq = " +
                            std::to_string(seq)),
                     "0|24\n");
         }
         // The row state includes the nonce, so this fails if both reshipped rows were given the
         // same one.
         EXPECT_NE(f.row_state(kActor, 1), f.row_state(kActor, 2));
       }},
      {"a key held only as an unreadable skipped row is not new",
       [](SweepLane& f) {
         // The key has no record here, but the skipped row shows it was already met. Counting it
         // as unknown would rewind a cursor above 0 for a row that can't be read anyway.
         f.exec("INSERT INTO history_skipped (plane, actor, seq, reason) VALUES (x'" + plane_hex() +
                "', x'" + SweepLane::actor_hex(3) + "', 1, 'unreadable')");
       },
       {{{3, 1}}, 40},
       {},
       40,
       false,
       false,
       [](SweepLane&) {}},
      {"a key held only as an owed delete is not new",
       [](SweepLane& f) {
         // The relay can still list a key whose delete is owed, so the pending delete has to count
         // as knowing it.
         f.exec("INSERT INTO history_relay_deletes (plane, actor, seq) VALUES (x'" + plane_hex() +
                "', x'" + SweepLane::actor_hex(3) + "', 2)");
       },
       {{{3, 2}}, 40},
       {},
       40,
       false,
       false,
       [](SweepLane&) {}},
      {"listed keys the plane's records hold, among others, are not new",
       [](SweepLane& f) {
         put_cursor(f, 40);
         for (std::int64_t seq : {1, 2, 3}) f.own(kOldActor, seq, 1);
         // Seq 4 is held but not listed. Matching must step over it and still find 6. The cursor
         // stays at 40 although the listing stands at 90.
         for (std::int64_t seq : {1, 4, 6}) f.own(kActor, seq, 1);
       },
       {{{kOldActor, 1}, {kOldActor, 2}, {kOldActor, 3}, {kActor, 1}, {kActor, 6}}, 90},
       {},
       40,
       false,
       false,
       [](SweepLane&) {}},
      {"a key held only for another actor is new",
       [](SweepLane& f) {
         put_cursor(f, 40);
         f.own(kActor, 1, 1);
         // Seq 2 exists here, but under a different actor. A match on seq alone would miss that
         // {kActor, 2} is new.
         f.own(kActor + 2, 2, 1);
       },
       {{{kActor, 1}, {kActor, 2}}, 90},
       {},
       0,
       true,
       true,
       [](SweepLane&) {}},
      {"a key between two records of its actor is new",
       [](SweepLane& f) {
         put_cursor(f, 40);
         f.own(kActor, 1, 1);
         // Seq 3 lies inside the held range 1 to 5, so comparing against the lowest or highest
         // held seq would not notice the gap.
         f.own(kActor, 5, 1);
       },
       {{{kActor, 1}, {kActor, 3}, {kActor, 5}}, 90},
       {},
       0,
       true,
       true,
       [](SweepLane&) {}},
      {"a key held on another plane is new here",
       [](SweepLane& f) {
         // The same actor and seq are stored under an all-zero plane, so the lookup has to include
         // the plane.
         f.exec("INSERT INTO history_skipped (plane, actor, seq, reason) VALUES (zeroblob(16), x'" +
                SweepLane::actor_hex(3) + "', 2, 'unreadable')");
         put_cursor(f, 40);
       },
       {{{3, 2}}, 90},
       {},
       0,
       true,
       true,
       [](SweepLane&) {}},
      {"a record thinning drops is not sent again",
       [](SweepLane& f) {
         f.own(kActor, 1, 1, 1000);
         // The forget at 2000 thins away the revision minted at 1000. The revision is in the
         // snapshot and absent from the relay, yet it stays shared instead of being sent again.
         f.peer_forget(id(1), 1, 2000);
       },
       {{{3, 1}}, 7},
       {{kActor, 1}},
       7,
       false,
       false,
       [](SweepLane& f) { EXPECT_EQ(f.row_state(kActor, 1), "1|\n"); }},
      {"a row that became pending since the snapshot is left alone",
       [](SweepLane& f) { f.own(kActor, 1, 0); },
       {{}, 7},
       {{kActor, 1}},
       7,
       false,
       false,
       [](SweepLane& f) { EXPECT_EQ(f.row_state(kActor, 1), "0|" + std::string(48, '0') + "\n"); }},
      {"old actor rows: a listed pending row is confirmed, an unlisted one moves",
       [](SweepLane& f) {
         f.own(kOldActor, 1, 0);
         f.own(kOldActor, 2, 0);
       },
       {{{kOldActor, 1}}, 7},
       {},
       7,
       false,
       false,
       [](SweepLane& f) {
         EXPECT_EQ(f.row_state(kOldActor, 1), "1|\n");
         EXPECT_EQ(f.row_state(kOldActor, 2), "");
         // The last column is 0 because the moved row's nonce is no longer the planted zeros: a
         // move draws a new nonce rather than carrying the old one along.
         EXPECT_EQ(
             f.rows("SELECT shared, length(nonce), hex(nonce) = '" + std::string(48, '0') +
                    "' FROM history_records WHERE actor = x'" + SweepLane::actor_hex(kActor) + "'"),
             "0|24|0\n");
       }},
      {"old actor rows: a listed shared row stays as it is",
       [](SweepLane& f) { f.own(kOldActor, 1, 1); },
       {{{kOldActor, 1}}, 7},
       {},
       7,
       false,
       false,
       [](SweepLane& f) {
         EXPECT_EQ(f.row_state(kOldActor, 1), "1|\n");
         EXPECT_EQ(f.row_state(kActor, 1), "");
       }},
      {"old actor rows: an unlisted shared row the thinning keeps moves",
       [](SweepLane& f) { f.own(kOldActor, 1, 1); },
       {{}, 7},
       {},
       7,
       false,
       false,
       [](SweepLane& f) {
         // The snapshot is empty here, so an old actor's shared row moves on the strength of the
         // listing and the thinning alone.
         EXPECT_EQ(f.row_state(kOldActor, 1), "");
         EXPECT_EQ(f.rows("SELECT shared, length(nonce) FROM history_records WHERE actor = x'" +
                          SweepLane::actor_hex(kActor) + "'"),
                   "0|24\n");
       }},
      {"old actor rows: an unlisted shared row the thinning drops stays",
       [](SweepLane& f) {
         f.own(kOldActor, 1, 1, 1000);
         f.peer_forget(id(1), 1, 2000);
       },
       {{{3, 1}}, 7},
       {},
       7,
       false,
       false,
       [](SweepLane& f) {
         EXPECT_EQ(f.row_state(kOldActor, 1), "1|\n");
         EXPECT_EQ(f.row_state(kActor, 1), "");
       }},
      {"old actor rows: thinning judges the rows as they were before the sweep confirmed any",
       [](SweepLane& f) {
         // Confirming the forget puts it on the relay beside the revision,
         // where it thins the revision away; before, the revision was the
         // relay's alone and kept.
         f.own(kOldActor, 2, 1, 1000);
         f.own(kOldActor, 1, 0, 2000, id(1), true);
       },
       {{{kOldActor, 1}}, 7},
       {},
       7,
       false,
       false,
       [](SweepLane& f) {
         EXPECT_EQ(f.row_state(kOldActor, 1), "1|\n");
         EXPECT_EQ(f.row_state(kOldActor, 2), "");
         // Both happen in one sweep: the forget is confirmed under its old key, and the revision,
         // judged before that, becomes a pending row of kActor.
         EXPECT_EQ(f.rows("SELECT kind, shared, length(nonce) FROM history_records WHERE actor = "
                          "x'" +
                          SweepLane::actor_hex(kActor) + "'"),
                   "revision|0|24\n");
       }},
      {"old actor rows: a local-only row is never touched",
       [](SweepLane& f) { f.own(kOldActor, 1, 2); },
       {{}, 7},
       {},
       7,
       false,
       false,
       [](SweepLane& f) { EXPECT_EQ(f.row_state(kOldActor, 1), "2|\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SweepLane f;
    c.setup(f);
    // Capture starts after the setup, so the single settled line expected below comes from the
    // sweep itself.
    log::CaptureLog log;
    auto cx = f.context();
    auto swept = sweep::sweep_history(cx, c.listing, c.snapshot);
    ASSERT_TRUE(swept) << swept.error().message();
    EXPECT_EQ(f.cursor(), c.cursor);
    // One expectation covers two marks in the shared state, behind and catching up: a rewinding
    // sweep sets both, any other sets neither.
    auto behind = f.state.take_history_behind(kVaultId);
    ASSERT_TRUE(behind);
    EXPECT_EQ(*behind, c.followup);
    auto catching = f.state.history_catching_up(kVaultId);
    ASSERT_TRUE(catching);
    EXPECT_EQ(*catching, c.followup);
    const auto settled = log.with_message(sweep::kSweepSettled);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].field("cursor_reset"), c.reset ? "true" : "false");
    EXPECT_EQ(settled[0].field("keys"), std::to_string(c.listing.keys.size()));
    c.check(f);
  }
}

TEST(HistoryLaneSweep, ReportsEveryCount) {
  SweepLane f;
  f.own(kActor, 1, 1);
  f.own(kOldActor, 2, 0);
  f.own(kOldActor, 3, 0);
  f.own(kOldActor, 4, 1);
  // The old actor's rows 2, 3 and 4 split as follows: 2 is listed and confirmed, while 3 (pending)
  // and 4 (shared) are unlisted and both rekeyed. With kActor's row 1 reshipped, that gives the
  // counts 1, 2 and 1 checked below.
  f.account.exec("INSERT INTO history_seq_floor (actor, floor) VALUES (7, 100)");
  log::CaptureLog log;
  auto cx = f.context();
  auto swept = sweep::sweep_history(cx, {{{kOldActor, 2}}, 50}, {{kActor, 1}});
  ASSERT_TRUE(swept) << swept.error().message();
  const auto settled = log.with_message(sweep::kSweepSettled);
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].field("local_id"), "v1");
  EXPECT_EQ(settled[0].field("keys"), "1");
  EXPECT_EQ(settled[0].field("capture_adopted"), "true");
  EXPECT_EQ(settled[0].field("reshipped"), "1");
  EXPECT_EQ(settled[0].field("confirmed"), "1");
  EXPECT_EQ(settled[0].field("rekeyed"), "2");
}

// ---- Re-keying ----

TEST(HistoryLaneRekey, LocalOnlyRowsStayLocalAndDependentsFollow) {
  SweepLane f;
  f.own(kOldActor, 1, 2);
  f.own(kOldActor, 2, 1);
  // A pending restore of seq 2, a page mark naming it and a delete gated on it.
  auto restore = f.revision(id(1), 3);
  restore.plane = kPlane;
  restore.actor = kActor;
  restore.shared = 0;
  restore.nonce = history::capture::SealNonce{};
  restore.provenance = history::capture::Provenance::restore({id(1), kOldActor, 2});
  f.insert(restore);
  // The replace overwrites the last two of 32 hex digits, giving a 16-byte id that ends in 01.
  f.exec("INSERT INTO history_pages (id, path, mark_source_actor, mark_source_seq) VALUES (x'" +
         std::string(32, '0').replace(30, 2, "01") + "', 'a.md', x'" +
         SweepLane::actor_hex(kOldActor) + "', 2)");
  f.exec("INSERT INTO history_relay_deletes (plane, actor, seq, gate_actor, gate_seq) VALUES (x'" +
         plane_hex() + "', x'" + SweepLane::actor_hex(9) + "', 1, x'" +
         SweepLane::actor_hex(kOldActor) + "', 2)");

  // The stub hands out 40 and then 41, so the new coordinates of both moves are known in advance.
  std::uint64_t next = 40;
  const sweep::SeqDraw draw = [&]() -> Result<std::uint64_t> { return next++; };
  auto moved = sweep::rekey_own_record(f.conn(), kPlane, kOldActor, 1, kActor, draw);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, (sweep::SweepKey{kActor, 40}));
  EXPECT_EQ(f.row_state(kActor, 40), "2|\n");

  moved = sweep::rekey_own_record(f.conn(), kPlane, kOldActor, 2, kActor, draw);
  ASSERT_TRUE(moved);
  // Seq 2 was shared, but nothing has been sent under its new coordinates, so it becomes pending
  // with a nonce. The local-only row above kept its 2 and got none.
  EXPECT_EQ(f.rows("SELECT shared, length(nonce) FROM history_records WHERE seq = 41"), "0|24\n");
  // The restore names its source, so the move rewrites its contents as well. Being pending, it
  // also gets a new nonce in place of the planted zeros.
  EXPECT_EQ(f.rows("SELECT hex(source_actor), source_seq, hex(nonce) = '" + std::string(48, '0') +
                   "' FROM history_records WHERE seq = 3"),
            SweepLane::actor_hex(kActor) + "|41|0\n");
  EXPECT_EQ(f.rows("SELECT hex(mark_source_actor), mark_source_seq FROM history_pages WHERE "
                   "mark_source_seq IS NOT NULL"),
            SweepLane::actor_hex(kActor) + "|41\n");
  EXPECT_EQ(f.rows("SELECT hex(gate_actor), gate_seq FROM history_relay_deletes"),
            SweepLane::actor_hex(kActor) + "|41\n");
}

TEST(HistoryLaneRekey, RestoresOnOtherPlanesFollowTheirSource) {
  SweepLane f;
  f.own(kOldActor, 2, 1);
  const Id16 other = [] {
    Id16 out{};
    out.fill(0xcd);
    return out;
  }();
  // A pending restore and a local-only one of seq 2, both minted on another
  // root of the vault.
  for (std::int64_t seq : {3, 4}) {
    auto restore = f.revision(id(1), seq);
    restore.plane = other;
    restore.actor = kActor;
    restore.shared = seq == 3 ? 0 : 2;
    if (seq == 3) restore.nonce = history::capture::SealNonce{};
    restore.provenance = history::capture::Provenance::restore({id(1), kOldActor, 2});
    f.insert(restore);
  }
  const sweep::SeqDraw draw = []() -> Result<std::uint64_t> { return 41; };
  auto moved = sweep::rekey_own_record(f.conn(), kPlane, kOldActor, 2, kActor, draw);
  ASSERT_TRUE(moved) << moved.error().message();
  // Both restores now point at seq 41, but only the pending one has a nonce. For seq 4 the nonce
  // is NULL: its length prints as NULL, and hex() gives an empty string, so the comparison yields
  // 0 just as it does for seq 3's new nonce. The length column tells the two apart.
  EXPECT_EQ(
      f.rows("SELECT seq, shared, hex(source_actor), source_seq, length(nonce), hex(nonce) = '" +
             std::string(48, '0') + "' FROM history_records WHERE seq IN (3, 4) ORDER BY seq"),
      "3|0|" + SweepLane::actor_hex(kActor) + "|41|24|0\n" + "4|2|" + SweepLane::actor_hex(kActor) +
          "|41|NULL|0\n");
}

TEST(HistoryLaneRekey, AFailedDrawLeavesTheStoreAsItWas) {
  SweepLane f;
  // Before the draw the sweep adopts the listing's sequence and reships
  // seq 2: all of it must go with the failed draw.
  f.own(kOldActor, 1, 0);
  f.own(kActor, 2, 1);
  put_cursor(f, 0);
  const std::string before = nolvi::test::sql_dump(f.conn());
  // The draw of a fresh seq needs this table. It lives in the account database, so dropping it
  // makes the move of the old actor's row fail without altering the history dump compared below.
  f.account.exec("DROP TABLE history_seq_floor");
  auto cx = f.context();
  log::CaptureLog log;
  auto swept = sweep::sweep_history(cx, {{}, 70}, {{kActor, 2}});
  EXPECT_FALSE(swept);
  EXPECT_EQ(nolvi::test::sql_dump(f.conn()), before);
  EXPECT_TRUE(log.with_message(sweep::kSweepSettled).empty());
}

// ---- The disk-full latch ----

TEST(HistoryLaneSweep, AFullDiskSetsTheLatchAndTheNextSweepClearsIt) {
  SweepLane f;
  KeySet snapshot;
  // One transaction around the 200 inserts saves a commit for each row.
  f.exec("BEGIN");
  for (std::int64_t seq = 1; seq <= 200; ++seq) {
    f.own(kActor, seq, 1);
    snapshot.emplace(kActor, static_cast<std::uint64_t>(seq));
  }
  f.exec("COMMIT");
  auto cx = f.context();
  // A fatal assertion inside the helper would only leave the helper; the wrapper stops the test
  // too, so the sweep never runs on a disk that isn't full.
  ASSERT_NO_FATAL_FAILURE(f.fill_the_disk());
  // Every reshipped row takes a nonce: the store has to grow.
  auto full = sweep::sweep_history(cx, {{}, 9}, snapshot);
  EXPECT_FALSE(full);
  EXPECT_TRUE(f.exhaustion.is_data_root_full());
  EXPECT_EQ(f.cursor(), 0u);
  EXPECT_EQ(f.rows("SELECT count(*) FROM history_records WHERE shared = 1"), "200\n");

  f.db.release(kVaultId);
  // The same listing and snapshot still apply because the failed sweep changed nothing, so this
  // run does the full work and reaches cursor 9.
  auto fine = sweep::sweep_history(cx, {{}, 9}, snapshot);
  ASSERT_TRUE(fine) << message_of(fine);
  EXPECT_FALSE(f.exhaustion.is_data_root_full());
  EXPECT_EQ(f.cursor(), 9u);
  EXPECT_EQ(f.rows("SELECT count(*) FROM history_records WHERE shared = 0"), "200\n");
}

}  // namespace
}  // namespace nolvi::features::sync::drive::history_lane::testing
