/*
 * Exercises how history is thinned, first as pure planning over record summaries, then against a
 * store. The planning cases hand records and a scope to plan_drops and compare the coordinates it
 * returns; the store cases insert rows, call the delete, forget, publish-mark or whole-pass
 * functions, and read the tables back with SQL. Two scopes recur: {0, {}} stands for sync off,
 * while {1, plane} names the current root, which decides how far a forget reaches and whether a
 * deletion is also queued for the relay.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/base/log_capture.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/prune.hpp"
#include "client/features/history/thin/thin.hpp"
#include "client/support/test_account_store.hpp"
#include "tests/client/features/history/history_fixture.hpp"

namespace nolvi::features::history {
namespace {

using test::bytes_of;
using test::HistoryFixture;
using test::id;
using thin::Coordinate;
using thin::KindCode;
using thin::RecordSummary;

// One day in milliseconds, 24 * 60 * 60 * 1000, the unit of minted_at_ms.
constexpr std::int64_t kDay = 86'400'000;

// Only the first hash byte varies, so two calls with the same hash value describe one shared blob,
// whatever their seqs. For shared, 0 is pending publication, 1 is held by the relay and 2 is local
// only. The plane keeps its default, which the tests treat as the zero plane.
RecordSummary revision(std::uint8_t page, std::int64_t seq, std::int64_t minted, std::uint8_t hash,
                       std::uint64_t len, std::uint8_t shared = 2, bool own = true) {
  RecordSummary s;
  s.actor = 1;
  s.seq = seq;
  s.page = id(page);
  s.minted_at_ms = minted;
  s.shared = shared;
  s.own = own;
  // The braces zero the other 31 bytes; without them equal hash arguments could yield different
  // addresses.
  std::array<std::uint8_t, 32> h{};
  h[0] = hash;
  s.content = h;
  s.content_len = len;
  return s;
}

// Keeps the set's iteration order and throws away plane and actor, so expected lists must follow
// that order, and seqs must be unique across the actors of a test that uses this.
std::vector<std::int64_t> seqs(const thin::DropSet& drops) {
  std::vector<std::int64_t> out;
  for (const auto& c : drops) out.push_back(c.seq);
  return out;
}

// Content lengths only: the ceiling is a matter of stated lengths.
TEST(HistoryThinPlan, ContentCeiling) {
  // Two halves make exactly the ceiling, so a single extra byte tips a case over it.
  constexpr std::uint64_t half = thin::kContentCeiling / 2;
  struct Case {
    std::string name;
    std::vector<RecordSummary> records;
    thin::PruneScope scope;
    std::vector<std::int64_t> dropped;
  };
  const thin::PruneScope off{0, {}};
  const thin::PruneScope root{1, {}};  // the zero plane as the current root
  // In the one-byte case the lengths are 1 + half + half + 0, the ceiling plus one. Seq 1 is the
  // oldest but not eligible, so seq 2 goes; 1 + half remains, which fits, and seq 3 stays.
  for (const Case& c : {
           // For the shared blob the distinct contents add up to 1 + (half + 1) + half, two bytes
           // over. Dropping seq 2 frees nothing while seq 3 still refers to the same hash, so both
           // go. The root case is also two bytes over, yet its two large revisions are relay-held
           // and nothing is dropped.
           Case{
               "exactly the ceiling",
               {revision(1, 1, 10, 1, half), revision(1, 2, 11, 2, half), revision(1, 3, 12, 3, 0)},
               off,
               {}},
           Case{"one byte over drops the oldest eligible",
                {revision(1, 1, 10, 1, 1), revision(1, 2, 11, 2, half), revision(1, 3, 12, 3, half),
                 revision(1, 4, 13, 4, 0)},
                off,
                {2}},
           Case{"a shared blob counts once and goes with its last reference",
                {revision(1, 1, 10, 1, 1), revision(1, 2, 11, 2, half + 1),
                 revision(1, 3, 12, 2, half + 1), revision(1, 4, 13, 3, half),
                 revision(1, 5, 14, 4, 0)},
                off,
                {2, 3}},
           Case{"a sole own revision stays",
                {revision(1, 1, 10, 1, thin::kContentCeiling + 1)},
                off,
                {}},
           Case{"relay-held revisions of the current root stay",
                {revision(1, 1, 10, 1, 1), revision(1, 2, 11, 2, half + 1, 1),
                 revision(1, 3, 12, 3, half, 1), revision(1, 4, 13, 4, 0)},
                root,
                {}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seqs(thin::plan_drops(c.records, c.scope)), c.dropped);
  }
}

TEST(HistoryThinPlan, CurrentRootJudgesEachPublicationStateByWhatPeersSee) {
  // Revisions of page 1 on one day ten days before the newest record.
  const std::int64_t day = 20'000 * kDay;
  // Seq 5 on page 2 only moves the newest record ten days on. That makes the day on page 1 old
  // enough to be thinned to its first record and each actor's newest.
  std::vector<RecordSummary> rs = {
      revision(1, 1, day + 1, 1, 1, 1),         revision(1, 2, day + 2, 2, 1, 0),
      revision(1, 3, day + 3, 3, 1, 1),         revision(1, 4, day + 4, 4, 1, 1),
      revision(2, 5, day + 10 * kDay, 5, 1, 1), revision(1, 6, day + 5, 6, 1, 2)};
  // With an actor of its own, seq 4 is that actor's newest of the day, so it survives under either
  // scope.
  rs[3].actor = 4;
  rs[4].actor = 5;
  // Seqs 1, 2, 3 and 6 are actor 1's. Among relay records actor 1's newest
  // is 3, so 3 stays though the rule over every record (where 6 is newer)
  // would drop it; the pending 2 is judged with the relay records and goes.
  EXPECT_EQ(seqs(thin::plan_drops(rs, {1, {}})), (std::vector<std::int64_t>{2}));
  // Sync off: one rule call over everything drops 2 and 3.
  EXPECT_EQ(seqs(thin::plan_drops(rs, {0, {}})), (std::vector<std::int64_t>{2, 3}));

  // A local-only revision of the day that is neither its first nor actor
  // 1's newest is judged with every record of the root, so it goes though
  // no relay or pending record stands beside it.
  rs.push_back(revision(1, 7, day + 2, 7, 1, 2));
  // Seq 7 was minted at day + 2, between the day's first record at day + 1 and actor 1's newest,
  // seq 6 at day + 5.
  EXPECT_EQ(seqs(thin::plan_drops(rs, {1, {}})), (std::vector<std::int64_t>{2, 7}));
}

TEST(HistoryThinPlan, AForgetOnTheRootDropsOlderPlanesOfItsPage) {
  RecordSummary old = revision(1, 1, 10, 1, 1);
  // The zero plane is the current root here, so plane 3 makes this revision belong to an older
  // one.
  old.plane = id(3);
  // Copied from the revision, so the bind shares its plane, actor, page and moment; its kind and
  // missing content are what set it apart.
  RecordSummary bind = old;
  bind.seq = 2;
  bind.kind = KindCode::Bind;
  bind.content.reset();
  RecordSummary forget;
  forget.actor = 1;
  forget.seq = 3;
  forget.page = id(1);
  forget.minted_at_ms = 20;
  forget.kind = KindCode::Forget;
  forget.shared = 0;
  const std::vector<RecordSummary> rs{old, bind, forget};
  const auto drops = thin::plan_drops(rs, {1, {}});
  // The revision alone goes: both the bind on the older plane and the forget itself stay.
  EXPECT_EQ(drops, (thin::DropSet{Coordinate{id(3), 1, 1}}));
  // With sync off there is no current root, so a forget on the zero plane does not reach plane 3.
  EXPECT_TRUE(thin::plan_drops(rs, {0, {}}).empty());
}

struct RetentionFixture : HistoryFixture {
  // A forget of `page`; pending ones carry a nonce.
  capture::NewRecord forget(const test::PageId& page, std::int64_t seq, std::int64_t minted_at_ms,
                            std::uint8_t shared = 2) {
    // Starts from a revision and then clears the optional fields that describe one, leaving the
    // coordinate, the moment and the sharing state.
    capture::NewRecord r = revision(page, seq, minted_at_ms);
    r.kind = "forget";
    r.shared = shared;
    if (shared == 0) r.nonce.emplace();
    r.path.reset();
    r.revision_kind.reset();
    r.actors.reset();
    r.provenance.reset();
    r.content_state.reset();
    return r;
  }
  std::int64_t count(std::string_view sql) {
    // -1 stands for no value. No real count can equal it, so a query without a result cannot pass
    // for an empty table.
    auto r = text(sql);
    return r ? std::stoll(*r) : -1;
  }
  // Stores the bytes under a made-up address whose first byte is n, not under their real hash;
  // records refer to the blob by that same address. An ASSERT here leaves only this helper, so a
  // failed insert is reported but the calling test carries on.
  void content(std::uint8_t n, std::string_view bytes) {
    std::array<std::uint8_t, 32> h{};
    h[0] = n;
    auto st = conn().prepare("INSERT INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, 1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_blob(1, h));
    ASSERT_TRUE(st->bind_blob(2, bytes_of(bytes)));
    ASSERT_TRUE(st->run());
  }
};

TEST(HistoryRetention, GateRunsFirstThenEveryFifteenMinutesOrAtEightMebibytes) {
  test_support::TempDir dir;
  kernel::exhaustion::ExhaustionState exhaustion;
  // Time moves only when the test adds to now. The clock lambda holds it by reference, so it is
  // declared before db and outlives it.
  std::chrono::steady_clock::time_point now{};
  db::HistoryDbOptions o;
  o.clock.monotonic = [&] { return now; };
  db::HistoryDb db(dir.path(), exhaustion, o);

  db.add_captured_bytes("v1", 10);
  EXPECT_TRUE(db.take_retention_turn("v1"));  // no pass yet
  now += std::chrono::seconds(10);
  db.add_captured_bytes("v1", 10);
  // Ten seconds and ten bytes reach neither limit. The refusal has to keep the pending bytes,
  // since the next turn is granted without any more being added.
  EXPECT_FALSE(db.take_retention_turn("v1"));
  now += std::chrono::seconds(890);
  // 10 + 890 = 900 seconds since the first turn, exactly fifteen minutes, so the limit is
  // inclusive.
  EXPECT_TRUE(db.take_retention_turn("v1"));
  now += std::chrono::seconds(900);
  EXPECT_FALSE(db.take_retention_turn("v1"));  // nothing pending
  db.add_captured_bytes("v1", db::kRetentionBytes);
  now += std::chrono::seconds(1);
  db.add_captured_bytes("v1", 0);
  EXPECT_TRUE(db.take_retention_turn("v1"));
  db.add_captured_bytes("v1", ~std::uint64_t{0});
  db.add_captured_bytes("v1", 5);
  // The pending count saturates at the 64-bit maximum; a plain sum of that maximum and 5 would
  // wrap round to 4 and lose the backlog.
  EXPECT_EQ(db.retention_gate("v1").pending_bytes, ~std::uint64_t{0});
}

TEST(HistoryRetention, ModeTwoCommitsAndLogsZeroCounts) {
  HistoryFixture f;
  f.page(id(1), "p.md");
  f.insert(f.revision(id(1), 1, 10));
  log::CaptureLog log;
  // A null account store gives the pass nothing to drop by, yet it still runs through and logs its
  // closing event.
  capture::retention_pass(f.db, nullptr, "v1");
  const auto done = log.with_message("history retention pass");
  // This has to be an ASSERT, since done[0] is read next and would be out of bounds on an empty
  // result.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("records_dropped"), "0");
  EXPECT_EQ(done[0].field("bytes_reclaimed"), "0");
  EXPECT_EQ(f.text("SELECT count(*) FROM history_records"), "1");
}

TEST(HistoryRetention, NoStoreAnswersNoneAndCreatesNothing) {
  HistoryFixture f(false);
  log::CaptureLog log;
  auto r = capture::apply_retention(f.db, "v1", {0, {}});
  ASSERT_TRUE(r) << r.error().message();
  // There are two layers: the outer result says the call did not fail, the empty optional inside
  // it says there was no store to work on.
  EXPECT_FALSE(r->has_value());
  capture::retention_pass(f.db, nullptr, "v1");
  EXPECT_TRUE(log.events().empty());
  EXPECT_FALSE(std::filesystem::exists(f.store()));
}

TEST(HistoryRetention, RelayDeletesOnlyForRelayHeldRecordsOfTheCurrentRoot) {
  struct Case {
    std::string name;
    std::uint8_t plane;
    std::uint8_t shared;
    std::int64_t queued;
  };
  for (const Case& c : {
           Case{"on the relay, current root", 9, 1, 1},
           Case{"on the relay, an older root", 8, 1, 0},
           Case{"pending", 9, 0, 0},
           Case{"local only", 9, 2, 0},
       }) {
    SCOPED_TRACE(c.name);
    RetentionFixture f;
    f.page(id(1), "p.md");
    auto r = f.revision(id(1), 1);
    r.plane = id(c.plane);
    r.shared = c.shared;
    if (c.shared == 0) r.nonce.emplace();
    f.insert(r);
    // Scope {1, id(9)} makes plane 9 the current root. A record owes the relay a delete when it
    // has shared 1 and sits on that plane; the other cases still report one dropped record but
    // queue nothing.
    auto report = db::prune::delete_records(f.conn(), {Coordinate{id(c.plane), 0, 1}}, {1, id(9)},
                                            std::nullopt);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->records_dropped, 1u);
    EXPECT_EQ(static_cast<std::int64_t>(report->relay_deletes), c.queued);
    EXPECT_EQ(f.count("SELECT count(*) FROM history_relay_deletes"), c.queued);
  }
}

TEST(HistoryRetention, GatedThenUngatedEndsUngated) {
  RetentionFixture f;
  f.page(id(1), "p.md");
  // The forget at seq 5 must exist as a row: it is what keeps the first gate valid when another
  // gate is offered.
  f.insert(f.forget(id(1), 5, 1000, 1));
  // The three calls name the same record, plane zero, actor 0 and seq 1, so the later ones meet
  // what the first one queued.
  ASSERT_TRUE(db::prune::queue_relay_delete(f.conn(), {}, 0, 1, thin::Gate{0, 5}));
  EXPECT_EQ(f.text("SELECT gate_seq FROM history_relay_deletes"), "5");
  ASSERT_TRUE(db::prune::queue_relay_delete(f.conn(), {}, 0, 1, thin::Gate{0, 6}));
  EXPECT_EQ(f.text("SELECT gate_seq FROM history_relay_deletes"), "5");  // its forget stands
  // Without a gate the delete no longer waits for a forget, and this wins over the earlier gate;
  // both gate columns are cleared together.
  ASSERT_TRUE(db::prune::queue_relay_delete(f.conn(), {}, 0, 1, std::nullopt));
  EXPECT_EQ(f.count("SELECT count(*) FROM history_relay_deletes WHERE gate_actor IS NULL AND "
                    "gate_seq IS NULL"),
            1);
}

// The publish marks: exactly the listed pending records of the plane turn
// shared, whichever actor minted them, and a listed record whose row went
// meanwhile is owed its relay delete, held behind its page's forget.
TEST(HistoryPublishMarks, MarksTheListedPendingRecordsAndOwesDeletesForGoneOnes) {
  RetentionFixture f;
  f.page(id(1), "p.md");
  struct Row {
    std::uint8_t plane;
    std::uint64_t actor;
    std::int64_t seq;
    std::uint8_t shared;
  };
  for (const Row& row : {
           Row{9, 1, 1, 0},                   // listed twice
           Row{9, 1, 2, 0}, Row{9, 2, 1, 0},  // another actor's, listed
           Row{9, 2, 2, 0},                   // another actor's, at a listed seq of actor 1: stays
           Row{9, 1, 3, 1},                   // on the relay already
           Row{9, 1, 4, 2},                   // local only
           Row{8, 1, 6, 0},                   // listed, but of another plane: gone from this one
           Row{9, 1, 7, 0},                   // between listed seqs, not listed: stays
       }) {
    auto r = f.revision(id(1), row.seq);
    r.plane = id(row.plane);
    r.actor = row.actor;
    r.shared = row.shared;
    if (row.shared == 0) r.nonce.emplace();
    f.insert(r);
  }
  // Its seq, 20, is the gate expected on the queued deletes.
  auto forget = f.forget(id(1), 20, 5000, 1);
  forget.plane = id(9);
  f.insert(forget);
  // Nine entries but eight records, as seq 1 of actor 1 appears twice. Each entry names its page
  // too, because a row that is gone can no longer say which page's forget its delete waits behind.
  const std::vector<db::prune::StoredRecord> listed = {
      {1, 1, id(1)}, {1, 2, id(1)}, {2, 1, id(1)}, {1, 3, id(1)}, {1, 4, id(1)},
      {1, 5, id(1)}, {1, 6, id(1)}, {1, 8, id(1)}, {1, 1, id(1)},
  };
  auto owed = db::prune::mark_stored(f.conn(), id(9), listed);
  ASSERT_TRUE(owed) << owed.error().message();
  // Seqs 5 and 8 were never inserted, and seq 6 exists only on plane 8, where it stays pending.
  EXPECT_EQ(*owed, 3u);  // seqs 5, 6 and 8 of actor 1
  // Each group reads actor/seq/shared/nonce-is-null, with the actor cut to the last of its eight
  // bytes. 01/1/1/1 was pending and is now shared, its nonce removed; 01/7/0/0 is untouched;
  // 01/4/2/1 shows that listing a local-only row does not promote it. Ordering by plane puts seq 6
  // of plane 8 first.
  EXPECT_EQ(f.text("SELECT group_concat(hex(substr(actor, 8)) || '/' || seq || '/' || shared || "
                   "'/' || (nonce IS NULL), ' ') FROM (SELECT * FROM history_records WHERE kind = "
                   "'revision' ORDER BY plane, actor, seq)"),
            "01/6/0/0 01/1/1/1 01/2/1/1 01/3/1/1 01/4/2/1 01/7/0/0 02/1/1/1 02/2/0/0");
  EXPECT_EQ(f.text("SELECT group_concat(seq || '@' || gate_seq, ' ') FROM (SELECT * FROM "
                   "history_relay_deletes ORDER BY seq)"),
            "5@20 6@20 8@20");
}

TEST(HistoryRetention, SweepsContentAndPagesNothingHolds) {
  RetentionFixture f;
  f.content(1, "shared");
  f.content(2, "alone!!");
  f.page(id(1), "live.md");
  f.page(id(2), std::nullopt, "gone.md", 5);
  std::array<std::uint8_t, 32> h1{}, h2{};
  h1[0] = 1;
  h2[0] = 2;
  // Records a and b hold the same blob from different pages, c alone holds the second one and d
  // holds none. Deleting b and c therefore frees the seven bytes of "alone!!" but not "shared".
  auto a = f.revision(id(1), 1);
  a.content = h1;
  a.content_state = "present";
  auto b = f.revision(id(2), 2);
  b.content = h1;
  b.content_state = "present";
  auto c = f.revision(id(2), 3);
  c.content = h2;
  c.content_state = "present";
  auto d = f.revision(id(1), 4);
  for (const auto& r : {a, b, c, d}) f.insert(r);

  auto report = db::prune::delete_records(
      f.conn(), {Coordinate{{}, 0, 2}, Coordinate{{}, 0, 3}, Coordinate{{}, 0, 9}}, {0, {}},
      std::nullopt);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->records_dropped, 3u);  // the set, whether or not a row existed
  EXPECT_EQ(report->bytes_reclaimed, 7u);  // only the blob nothing else holds
  EXPECT_EQ(f.count("SELECT count(*) FROM history_content"), 1);
  // Seqs 2 and 3 were the last records of page 2, which has no live path, so its row goes with
  // them.
  EXPECT_EQ(f.count("SELECT count(*) FROM history_pages WHERE hex(id) = '02' || hex(zeroblob(15))"),
            0);

  // A live page stays without records.
  auto all = db::prune::delete_records(f.conn(), {Coordinate{{}, 0, 1}, Coordinate{{}, 0, 4}},
                                       {0, {}}, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(f.count("SELECT count(*) FROM history_pages WHERE path = 'live.md'"), 1);
}

TEST(HistoryRetention, AForgottenPageLosesItsLabels) {
  RetentionFixture f;
  f.page(id(1), std::nullopt, "old.md", 5, "text");
  f.insert(f.revision(id(1), 1, 10));
  f.insert(f.forget(id(1), 5, 20));
  auto queued = thin::apply_forgets(f.conn(), std::vector<thin::Id16>{id(1)}, {0, {}});
  ASSERT_TRUE(queued) << queued.error().message();
  auto report = db::prune::prune_history(f.conn(), {0, {}});
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(f.text("SELECT count(*) FROM history_records WHERE kind = 'revision'"), "0");
  // A lone bar means the page row is still there with both labels empty; a removed page would give
  // no row at all. The coalesce calls matter because joining a NULL makes the whole text NULL.
  EXPECT_EQ(f.text("SELECT coalesce(retired_path, '') || '|' || coalesce(hex(mark_content), '') "
                   "FROM history_pages"),
            "|");
}

TEST(HistoryRetention, ForgetsDropOnlyWhatPrecedesTheirPlanesLatestForget) {
  struct Case {
    std::string name;
    thin::PruneScope scope;
    std::uint64_t queued;
  };
  for (const Case& c : {
           Case{"the forget's plane is the current root", {1, id(9)}, 1},
           Case{"sync off", {0, {}}, 0},
       }) {
    SCOPED_TRACE(c.name);
    RetentionFixture f;
    f.page(id(1), "p.md");
    auto other_plane = f.revision(id(1), 1, 10);  // a plane without a forget
    other_plane.plane = id(8);
    auto held = f.revision(id(1), 2, 10);  // on the relay
    held.plane = id(9);
    held.shared = 1;
    // A checkpoint that precedes the forget goes like the revision beside it, but it leaves no
    // relay delete, as seq 2 is the only one queued.
    auto named = f.revision(id(1), 3, 11);
    named.plane = id(9);
    named.kind = "checkpoint";
    named.checkpoint_id = id(4);
    named.at_ms = 11;
    named.path.reset();
    named.revision_kind.reset();
    named.actors.reset();
    named.provenance.reset();
    // This forget already follows seqs 2 and 3, yet the gate must name the latest one, seq 5. The
    // later forget does not drop it either.
    auto early_forget = f.forget(id(1), 4, 15);
    early_forget.plane = id(9);
    auto forget = f.forget(id(1), 5, 20, 0);
    forget.plane = id(9);
    auto newer = f.revision(id(1), 6, 30);
    newer.plane = id(9);
    for (const auto& r : {other_plane, held, named, early_forget, forget, newer}) f.insert(r);

    auto queued = thin::apply_forgets(f.conn(), std::vector<thin::Id16>{id(1)}, c.scope);
    ASSERT_TRUE(queued) << queued.error().message();
    EXPECT_EQ(*queued, c.queued);
    // Seqs 2 and 3, minted at 10 and 11, precede the forget at 20 and go. Seq 1 is as old but its
    // plane has no forget, and seq 6 was minted at 30.
    EXPECT_EQ(f.text("SELECT group_concat(seq) FROM (SELECT seq FROM history_records ORDER BY "
                     "seq)"),
              "1,4,5,6");
    // The relay may delete what it holds only once the forget reached it.
    EXPECT_EQ(f.text("SELECT coalesce(group_concat(seq || '@' || hex(gate_actor) || ':' || "
                     "gate_seq), '') FROM history_relay_deletes"),
              c.queued ? "2@0000000000000000:5" : "");
  }
}

TEST(HistoryRetention, ThePassTakesItsScopeFromTheVaultsRoot) {
  struct Case {
    std::string name;
    bool account;
    std::optional<std::uint8_t> root;
    bool readable;
    std::string dropped;
  };
  for (const Case& c : {
           Case{"no account store: nothing dropped", false, std::nullopt, true, "0"},
           Case{"sync off: planes thinned", true, std::nullopt, true, "1"},
           Case{"a root: its forgets reach older planes", true, 9, true, "2"},
           Case{"an unreadable root: nothing dropped", true, 9, false, "0"},
       }) {
    SCOPED_TRACE(c.name);
    RetentionFixture f;
    nolvi::test::TestAccountStore account(f.dir.path() / "account.db", f.exhaustion);
    // Leaving the root unset is what sync off looks like to the pass.
    if (c.root) account.set_root("v1", id(*c.root));
    // An unavailable store makes reading the root fail. The pass must tell that apart from having
    // no root, or it would thin records under the wrong scope.
    account.available = c.readable;
    // Page 2 has three revisions of one day long before the newest record,
    // so the rule drops the middle one; page 1 was forgotten on root 9.
    const std::int64_t day = 20'000 * kDay;
    f.page(id(1), std::nullopt, "gone.md", 5);
    f.page(id(2), "kept.md");
    f.page(id(3), "new.md");
    // This revision sits on the default plane, which is older than root 9, so the forget reaches
    // it only in the root case and makes the second drop there.
    f.insert(f.revision(id(1), 1, 10));
    for (std::int64_t seq : {2, 3, 4}) f.insert(f.revision(id(2), seq, day + seq));
    f.insert(f.revision(id(3), 5, day + 10 * kDay));
    auto forget = f.forget(id(1), 6, day + 11 * kDay);
    forget.plane = id(9);
    f.insert(forget);

    log::CaptureLog log;
    capture::retention_pass(f.db, c.account ? &account : nullptr, "v1");
    const auto done = log.with_message("history retention pass");
    // The closing event is expected in each case, even after a failed read, where it reports zero.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("records_dropped"), c.dropped);
    EXPECT_EQ(log.with_message("the history pass could not read the vault's root").size(),
              c.readable ? 0u : 1u);
  }
}

}  // namespace
}  // namespace nolvi::features::history
