// Rebuilding a page's replica from the store.

#include <chrono>
#include <functional>
#include <utility>

#include "sync-mappings-wire/snapshot.hpp"
#include "sync-mappings/project.hpp"
#include "sync-mappings/seed.hpp"
#include "tests/client/features/sync/replica/support.hpp"

namespace nolvi::features::sync::replica {
namespace {

using namespace test;

// Writes rows into a fresh store, restores page replicas from them and compares every outcome with
// values worked out by hand or by a second route. One table of stored states, restore_cases, feeds
// three tests: the full restore's values, its agreement with the restore that leaves out the
// engine, and the release of the store's read lock. The other tests take damaged rows, rows that
// stand alone in their table, and the baseline blocks read by themselves. Where a case expects an
// error, its message is compared in full and the replica checks are skipped.
const Key kKey = key_of(9);

// The own writer's engine snapshot after its first `n` ops, as a
// checkpoint's state.
Bytes compaction_after(const std::vector<OpRecord>& ops, std::size_t n) {
  sync_engine::Engine engine = std::move(*sync_engine::Engine::create(kOwn));
  // Ops are indexed without a bounds check, so n must not exceed ops.size().
  for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(engine.receive(ops[i], 1, true));
  return sync_mappings_wire::codec::encode_snapshot(engine.snapshot());
}

// A page's stored rows, and what a restore of them gives (or fails with).
struct RestoreCase {
  const char* name;
  // Returns void because gtest's ASSERT macros need that. A failed ASSERT leaves just the setup,
  // and the test body runs on.
  std::function<void(SyncDb&)> setup;
  // When set, the fields below are not compared.
  std::string error = {};  // empty: restores
  std::uint64_t next_seq = 1;
  // Starts at 1 and grows by one for each frame the restore applies: five frames give 6. Frames
  // that are skipped don't count.
  std::uint64_t tick = 1;
  std::vector<std::uint64_t> outbound = {};
  // Compared as a whole map, so an actor that should have no tree must be absent, not present with
  // 0.
  std::map<ActorId, std::uint64_t> extents = {};
  bool compacted = false;
};

// The setups run after this function has returned, so those that use its locals capture them by
// value; a reference to own or other would dangle.
std::vector<RestoreCase> restore_cases() {
  // 72 ops reach past both the checkpoint floor at 64 and the cut at 70 used below.
  const auto own = writer_ops(kOwn, 72);
  const auto other = writer_ops(kOther, 3);
  // Frames 1 to n of the own writer; n may not exceed the 72 ops.
  const auto own_frames = [own](std::size_t n) {
    return frames_of(kKey, kOwn, std::vector<OpRecord>(own.begin(), own.begin() + n));
  };
  // Stores the confirmed seq together with a fixed advisory, then the re-ship floor, where nullopt
  // stands for none.
  const auto confirm = [](SyncDb& db, std::uint64_t through, std::optional<std::uint64_t> reship) {
    ASSERT_TRUE(db.confirm_through("v1", kPage, kOwn, through, VersionVector{{{kOther, 4}}}));
    ASSERT_TRUE(db.set_reship_from("v1", kPage, kOwn, reship));
  };
  return {
      {.name = "no rows", .setup = [](SyncDb&) {}},
      {.name = "another device's frame above the frontier is skipped",
       .setup =
           [=](SyncDb& db) {
             store_frames(db, frames_of(kKey, kOther, other));
             // Frames 1 to 3 are stored but accepted through 2, so two are applied: the tick goes
             // from 1 to 3 and the extent is 2.
             ASSERT_TRUE(db.store_frontier("v1", kPage, VersionVector{{{kOther, 2}}}));
           },
       .tick = 3,
       .extents = {{kOther, 2}}},
      {.name = "own 1-5 confirmed through 3 queue 4 and 5",
       .setup =
           [=](SyncDb& db) {
             store_frames(db, own_frames(5));
             // Confirmation trims the queue and nothing else: all five frames still count in the
             // extent, next_seq and the tick.
             confirm(db, 3, std::nullopt);
           },
       .next_seq = 6,
       .tick = 6,
       .outbound = {4, 5},
       .extents = {{kOwn, 5}}},
      {.name = "an armed re-ship floor below through queues from it",
       .setup =
           [=](SyncDb& db) {
             store_frames(db, own_frames(5));
             // The queue starts after the lower of the two marks: min(5, 2) = 2, so 3, 4 and 5 go
             // out again although they are confirmed.
             confirm(db, 5, 2);
           },
       .next_seq = 6,
       .tick = 6,
       .outbound = {3, 4, 5},
       .extents = {{kOwn, 5}}},
      {.name = "a re-ship floor above through leaves through as the floor",
       .setup =
           [=](SyncDb& db) {
             store_frames(db, own_frames(6));
             // min(5, 7) = 5, so frame 6 is still queued; taking 7 as the floor would leave it
             // unsent.
             confirm(db, 5, 7);
           },
       .next_seq = 7,
       .tick = 7,
       .outbound = {6},
       .extents = {{kOwn, 6}}},
      {.name = "a checkpoint skips frames up to its floor and counts seqs from its cut",
       .setup =
           [=](SyncDb& db) {
             // Floor 64 and cut 70 play different parts. Frames 65 to 72 are applied, eight of
             // them, so the tick is 9. With no confirmation stored they are all queued, those up
             // to the cut included.
             ASSERT_TRUE(db.store_gc("v1", kPage, VersionVector{{{kOwn, 70}}},
                                     VersionVector{{{kOwn, 64}}}, compaction_after(own, 70)));
             store_frames(db, own_frames(72));
           },
       .next_seq = 73,
       .tick = 9,
       .outbound = {65, 66, 67, 68, 69, 70, 71, 72},
       .extents = {{kOwn, 72}},
       .compacted = true},
      {.name = "a checkpoint's cut sets next_seq without frames above it",
       .setup =
           [=](SyncDb& db) {
             // With no frames to count, next_seq comes from the cut, 70 + 1 = 71, while the extent
             // stays at the floor, 64. Taking next_seq from the extent would hand out seqs 65 to
             // 70 a second time.
             ASSERT_TRUE(db.store_gc("v1", kPage, VersionVector{{{kOwn, 70}}},
                                     VersionVector{{{kOwn, 64}}}, compaction_after(own, 70)));
           },
       .next_seq = 71,
       .extents = {{kOwn, 64}},
       .compacted = true},
      {.name = "a stored frame that is not an envelope",
       .setup =
           [](SyncDb& db) {
             // The expected message takes its tail from decode_envelope on the same two bytes, so
             // it follows the decoder's wording.
             store_frames(db, {{kOwn, 1, Bytes{9, 9}}});
           },
       .error = "sync error: corrupt stored frame: " +
                sync_protocol::decode_envelope(Bytes{9, 9}).error().text()},
      {.name = "a frame sealed under another key",
       .setup = [=](SyncDb& db) { store_frames(db, frames_of(key_of(8), kOwn, {own[0]})); },
       .error = "sync error: stored frame unreadable on restore: AEAD open rejected"},
      {.name = "a gap in the own frames",
       .setup =
           [=](SyncDb& db) {
             auto rows = own_frames(4);
             // Index 2 is seq 3, which leaves 1, 2 and 4; the error names the frame found and the
             // one just before it.
             rows.erase(rows.begin() + 2);
             store_frames(db, rows);
           },
       .error = "sync error: gap in the stored frames of page " + db::page_id_debug(kPage) +
                ": actor 5 has frame 4 but not frame 3"},
      {.name = "a gap in another device's accepted frames",
       .setup =
           [=](SyncDb& db) {
             auto rows = frames_of(kKey, kOther, other);
             // Leaves 2 and 3, a gap at the very start, which must be noticed like one in the
             // middle.
             rows.erase(rows.begin());
             store_frames(db, rows);
             // Accepting through 3 brings these frames into the restore; above the frontier they
             // would be skipped and the gap not met.
             ASSERT_TRUE(db.store_frontier("v1", kPage, VersionVector{{{kOther, 3}}}));
           },
       .error = "sync error: gap in the stored frames of page " + db::page_id_debug(kPage) +
                ": actor 7 has frame 2 but not frame 1"},
      {.name = "a checkpoint floor off the leaf grid",
       .setup =
           [=](SyncDb& db) {
             // Written past the store's own guard, as a damaged row would be.
             ASSERT_TRUE(db.with_conn_write("v1", [&](sqlstore::Connection& c) {
               // The cut and the state are the ones the good checkpoints above use, so the floor
               // of 10 is the one thing wrong with the row.
               return db::rows::run(
                   c, "INSERT INTO sync_gc (page, cut, floor, state) VALUES (?1, ?2, ?3, ?4)",
                   {kPage, db::codec::encode_version_vector(VersionVector{{{kOwn, 70}}}),
                    db::codec::encode_version_vector(VersionVector{{{kOwn, 10}}}),
                    compaction_after(own, 70)});
             }));
           },
       .error = "sync error: corrupt gc checkpoint: floor coordinate (5,10) is not leaf-aligned"},
  };
}

TEST(RestorePage, RebuildsTheReplicaTheStoreDescribes) {
  for (const RestoreCase& c : restore_cases()) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(*f.db);
    const std::string rows_before = query(*f.db, "v1", "SELECT count(*) FROM sync_frames");
    auto r = restore_page(*f.db, "v1", kVault, kPage, kOwn, kKey);
    // Checked before the outcome is looked at, so a failing restore must leave the number of frame
    // rows alone too.
    EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_frames"), rows_before);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // A failed result holds no replica, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->next_seq, c.next_seq);
    EXPECT_EQ(r->tick, c.tick);
    EXPECT_EQ(seqs_of(r->outbound), c.outbound);
    std::map<ActorId, std::uint64_t> extents;
    // The forest is flattened to actor and extent, which also shows trees the case did not expect.
    for (const auto& [actor, tree] : r->forest.trees()) extents[actor] = tree.extent();
    EXPECT_EQ(extents, c.extents);
    EXPECT_EQ(r->compacted, c.compacted);
    EXPECT_EQ(r->actor, kOwn);
    EXPECT_EQ(r->vault, kVault);
    EXPECT_EQ(r->page, kPage);
    EXPECT_FALSE(r->through_unsaved);
    // Frames waiting behind a gap are not part of what a restore gives back.
    EXPECT_TRUE(r->held_back.empty());
  }
}

// Without the engine a restore gives everything but the merge state as the
// full restore does, fails where it fails, and takes no residency stamp.
TEST(RestorePageFrames, GivesTheFullRestoreWithoutItsEngine) {
  // Uses the same stored states as the test above, so a state added to restore_cases is checked
  // for both forms.
  for (const RestoreCase& c : restore_cases()) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(*f.db);
    // A baseline to seed from, which the engine-less restore leaves unread.
    sync_engine::Engine seeded = std::move(*sync_engine::Engine::create(kOwn));
    auto baseline = sync_mappings::seed::seed_page(seeded, "# Title\n\nsome text\n");
    ASSERT_TRUE(baseline);
    // Stored on top of the rows of each case, so an engine seeded by mistake would differ from the
    // empty one expected at the end.
    ASSERT_TRUE(f.db->store_baseline("v1", kPage, *baseline));
    auto full = restore_page(*f.db, "v1", kVault, kPage, kOwn, kKey);
    // Must be read after the full restore, which takes a stamp from this counter, and before the
    // other one, which must leave it as it is.
    const std::uint64_t tick = access_tick.load();
    auto frames = restore_page_frames(*f.db, "v1", kVault, kPage, kOwn, kKey);
    EXPECT_EQ(access_tick.load(), tick);
    if (!c.error.empty()) {
      ASSERT_FALSE(frames);
      // Dropping the engine must not hide damage: the same rows have to give the same message.
      EXPECT_EQ(frames.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(full) << full.error().message();
    ASSERT_TRUE(frames) << frames.error().message();
    EXPECT_EQ(frames->next_seq, full->next_seq);
    EXPECT_EQ(seqs_of(frames->outbound), seqs_of(full->outbound));
    // Compares whole forests, a stricter check than the extents used for the full restore.
    EXPECT_EQ(frames->forest, full->forest);
    EXPECT_EQ(frames->frontier, full->frontier);
    EXPECT_EQ(frames->through, full->through);
    EXPECT_EQ(frames->advisory, full->advisory);
    EXPECT_EQ(frames->reship_from, full->reship_from);
    EXPECT_EQ(frames->compacted, full->compacted);
    EXPECT_EQ(replica_have(*frames), replica_have(*full));
    EXPECT_FALSE(frames->through_unsaved);
    // Zero means that no stamp was taken.
    EXPECT_EQ(frames->residency_stamp, 0u);
    // The engine is still there, but equals a newly created one for the same actor even though
    // frames and a baseline are stored.
    EXPECT_EQ(frames->engine.snapshot(), sync_engine::Engine::create(kOwn)->snapshot());
  }
}

TEST(RestorePage, TakesConfirmationFrontierAndBaselineAsStored) {
  Fixture f;
  ASSERT_TRUE(f.db->store_frontier("v1", kPage, VersionVector{{{kOther, 2}}}));
  ASSERT_TRUE(f.db->confirm_through("v1", kPage, kOwn, 3, VersionVector{{{kOther, 4}}}));
  // Lower than the confirmed 3, and still to be reported as stored: the restore must not fold the
  // two marks into one field.
  ASSERT_TRUE(f.db->set_reship_from("v1", kPage, kOwn, 1));
  sync_engine::Engine seeded = std::move(*sync_engine::Engine::create(kOwn));
  const std::string text = "# Title\n\n- one\n- two\n";
  // Seeding also fills the engine passed in, which makes its snapshot the reference for the
  // restored engine.
  auto baseline = sync_mappings::seed::seed_page(seeded, text);
  ASSERT_TRUE(baseline);
  ASSERT_TRUE(f.db->store_baseline("v1", kPage, *baseline));

  auto r = restored(*f.db, kKey);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frontier, (VersionVector{{{kOther, 2}}}));
  EXPECT_EQ(r->through, 3u);
  EXPECT_EQ(r->advisory, (VersionVector{{{kOther, 4}}}));
  EXPECT_EQ(r->reship_from, 1u);
  // The engine is seeded from the baseline's text, and nothing was stored.
  EXPECT_EQ(r->engine.snapshot(), seeded.snapshot());
  auto projected = sync_mappings::project::project_page(r->engine, baseline->blocks);
  ASSERT_TRUE(projected);
  // Projecting the restored engine through the stored blocks must return the text byte for byte,
  // markers and line ends included.
  EXPECT_EQ(projected->text, text);

  // Every restore takes the next residency stamp.
  auto again = restored(*f.db, kKey);
  ASSERT_TRUE(again);
  // Tests the order of the stamps and not a step of one, as the counter is shared beyond this
  // test.
  EXPECT_GT(again->residency_stamp, r->residency_stamp);
}

TEST(RestorePage, NamesDamagedConfirmationAndBaselineRows) {
  const struct {
    const char* name;
    // Raw SQL puts in bytes that the typed store calls would not encode. The page is bound as ?1,
    // and the literal actor 5 is kOwn, so the restore does look at the row.
    const char* sql;
    std::string error;
  } cases[] = {
      {"an advisory that does not decode",
       "INSERT INTO sync_confirmed (page, actor, through, advisory) VALUES (?1, 5, 0, x'05')",
       "sync error: corrupt relay advisory: Hit the end of buffer, expected more data"},
      {"a baseline that does not decode",
       "INSERT INTO sync_baselines (page, blob) VALUES (?1, x'09')",
       "sync error: corrupt page mapping for page " + db::page_id_debug(kPage) +
           ": unsupported blob version Some(9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Binds the page as the sole parameter; a statement added to the table must need no other.
    ASSERT_TRUE(f.db->with_conn_write(
        "v1", [&](sqlstore::Connection& conn) { return db::rows::run(conn, c.sql, {kPage}); }));
    auto r = restore_page(*f.db, "v1", kVault, kPage, kOwn, kKey);
    ASSERT_FALSE(r);
    // Each message names the kind of row that is damaged, so the two failures can be told apart.
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Whether a connection of its own could take the store for a write now:
// no read of the vault's connection still holds the file.
bool writable_elsewhere(const std::filesystem::path& store) {
  db::test::Connection other = db::test::raw(store);
  // With no busy timeout a held lock is reported at once, instead of being waited for.
  EXPECT_TRUE(other.set_busy_timeout(std::chrono::milliseconds(0)));
  // An exclusive transaction is refused while another connection still reads the file; a plain
  // BEGIN takes no lock and would show nothing.
  if (!other.exec("BEGIN EXCLUSIVE")) return false;
  // Ends the probe's own transaction, so that it can be repeated and does not block the store's
  // connection.
  return other.exec("ROLLBACK").has_value();
}

// A restore reads the page's rows under one read transaction of its own:
// it gives the file back whether it restores or fails, and one begun by
// its caller (a pass over many pages) is still the caller's afterwards.
TEST(RestorePage, GivesBackTheStoreItReadAndLeavesTheCallersReadsOpen) {
  using Restore = Result<PageReplica> (*)(SyncDb&, std::string_view, const VaultId&, const PageId&,
                                          ActorId, const Key&);
  // Both restores share one signature, so a function pointer runs the same checks over each.
  for (const auto& [form, restore] : {std::pair<const char*, Restore>{"whole", &restore_page},
                                      {"frames only", &restore_page_frames}}) {
    for (const RestoreCase& c : restore_cases()) {
      SCOPED_TRACE(std::string(form) + ": " + c.name);
      Fixture f;
      c.setup(*f.db);
      auto alone = restore(*f.db, "v1", kVault, kPage, kOwn, kKey);
      EXPECT_EQ(alone.has_value(), c.error.empty());
      // The result is still alive here, so this also shows that a replica in hand keeps no read
      // open.
      EXPECT_TRUE(writable_elsewhere(f.store()));
      {
        // Opens the caller's read transaction, which lasts to the end of this block; the probe
        // after the block needs it closed.
        auto pass = f.db->batch_reads("v1");
        ASSERT_TRUE(pass.holds());
        auto within = restore(*f.db, "v1", kVault, kPage, kOwn, kKey);
        EXPECT_EQ(within.has_value(), c.error.empty());
        // Reading inside the caller's transaction must give the same forest as reading alone.
        if (within && alone) EXPECT_EQ(within->forest, alone->forest);
        EXPECT_TRUE(pass.holds()) << "the caller's read transaction was ended";
        // Also proves that the probe can see an open read, without which its true results would
        // mean little.
        EXPECT_FALSE(writable_elsewhere(f.store()));
      }
      EXPECT_TRUE(writable_elsewhere(f.store()));
    }
  }
}

// The rows a restore rests on, each table alone holding one for the page
// (and none): a restore reads only the tables that hold a row for it, so
// each row must still reach the replica, and rows of another page, or a
// confirmation of another actor, leave it as a page without rows.
TEST(RestorePage, TakesEachStoredRowAloneAndNoneAsTheStoreHoldsThem) {
  const PageId elsewhere = db::test::page(2);
  // The checkpoint's cut is 70, so its state needs that many ops.
  const auto own = writer_ops(kOwn, 70);
  const std::string text = "# Title\n\n- one\n- two\n";
  sync_engine::Engine seeded = std::move(*sync_engine::Engine::create(kOwn));
  auto baseline = sync_mappings::seed::seed_page(seeded, text);
  ASSERT_TRUE(baseline);
  // Takes the page as a parameter, so the page under test and its neighbour get checkpoints with
  // the same content.
  const auto checkpoint = [&](SyncDb& db, const PageId& page) {
    ASSERT_TRUE(db.store_gc("v1", page, VersionVector{{{kOwn, 70}}}, VersionVector{{{kOwn, 64}}},
                            compaction_after(own, 70)));
  };
  const auto three_frames = [&](SyncDb& db, const PageId& page) {
    // The return type is spelled out because the two returns, an error result and an empty brace,
    // give no common type to deduce.
    ASSERT_TRUE(db.with_conn_write("v1", [&](sqlstore::Connection& c) -> Result<void> {
      for (const FrameRow& r :
           frames_of(kKey, kOwn, std::vector<OpRecord>(own.begin(), own.begin() + 3))) {
        // The page comes from the argument here, and the first failed insert ends the write with
        // its error.
        if (auto ok = db::frame_log::insert(c, page, r.actor, r.seq, r.frame); !ok) return ok;
      }
      return {};
    }));
  };
  // Every table holding a row of another page.
  const auto around = [&](SyncDb& db) {
    // The frontier and confirmation values, 9 and 8, match none that the cases expect, so a row
    // read from the wrong page shows up in the comparison.
    ASSERT_TRUE(db.store_frontier("v1", elsewhere, VersionVector{{{kOther, 9}}}));
    ASSERT_TRUE(db.confirm_through("v1", elsewhere, kOwn, 8, VersionVector{{{kOther, 9}}}));
    checkpoint(db, elsewhere);
    ASSERT_TRUE(db.store_baseline("v1", elsewhere, *baseline));
    three_frames(db, elsewhere);
  };
  // The engine expected wherever a case names none, and for every restore without the engine.
  const sync_engine::Engine empty = std::move(*sync_engine::Engine::create(kOwn));
  // The engine the three frames give, each taken at the tick a restore
  // applies it at.
  sync_engine::Engine framed = std::move(*sync_engine::Engine::create(kOwn));
  // A restore starts at tick 1 and steps before each frame, so ops 1, 2 and 3 are received at 2, 3
  // and 4.
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(framed.receive(own[i], i + 2, true));
  // Built from the same state bytes the checkpoint case stores, through the store's own decoder,
  // so the two snapshots can be compared directly.
  const sync_engine::Engine compacted = std::move(*sync_engine::Engine::from_snapshot(
      kOwn, *db::drive::decode_stored_compaction(compaction_after(own, 70))));
  const struct {
    const char* name;
    std::function<void(SyncDb&)> setup;
    // The defaults from here on describe a page without rows, so a case lists just what its one
    // row changes.
    VersionVector frontier = {};
    std::uint64_t through = 0;
    VersionVector advisory = {};
    std::optional<std::uint64_t> reship_from = {};
    bool compacted = false;
    std::map<ActorId, std::uint64_t> extents = {};
    std::uint64_t next_seq = 1;
    std::vector<std::uint64_t> outbound = {};
    // Points at engines local to this test, which must be declared before the table and outlive
    // it.
    const sync_engine::Engine* engine = nullptr;  // the full restore's; null: empty
    bool layout = false;
  } cases[] = {
      {.name = "no rows", .setup = [](SyncDb&) {}},
      {.name = "a frontier alone",
       .setup =
           [](SyncDb& db) {
             ASSERT_TRUE(db.store_frontier("v1", kPage, VersionVector{{{kOther, 2}}}));
           },
       .frontier = VersionVector{{{kOther, 2}}}},
      {.name = "a confirmation alone",
       .setup =
           [](SyncDb& db) {
             ASSERT_TRUE(db.confirm_through("v1", kPage, kOwn, 3, VersionVector{{{kOther, 4}}}));
             ASSERT_TRUE(db.set_reship_from("v1", kPage, kOwn, 1));
           },
       .through = 3,
       .advisory = VersionVector{{{kOther, 4}}},
       .reship_from = 1},
      {.name = "another actor's confirmation alone",
       .setup =
           [](SyncDb& db) {
             // The confirmation is stored under kOther while the restore runs as kOwn, so through
             // stays 0 and the advisory empty.
             ASSERT_TRUE(db.confirm_through("v1", kPage, kOther, 6, VersionVector{{{kOwn, 2}}}));
           }},
      {.name = "a checkpoint alone",
       .setup = [&](SyncDb& db) { checkpoint(db, kPage); },
       .compacted = true,
       .extents = {{kOwn, 64}},
       .next_seq = 71,
       .engine = &compacted},
      {.name = "a baseline alone",
       .setup = [&](SyncDb& db) { ASSERT_TRUE(db.store_baseline("v1", kPage, *baseline)); },
       .engine = &seeded,
       .layout = true},
      {.name = "frames alone",
       .setup = [&](SyncDb& db) { three_frames(db, kPage); },
       .extents = {{kOwn, 3}},
       .next_seq = 4,
       .outbound = {1, 2, 3},
       .engine = &framed},
  };
  for (const auto& c : cases) {
    for (const bool with_engine : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (with_engine ? "" : ", frames only"));
      Fixture f;
      // The neighbour's rows go in first, so even in the case without rows every table read holds
      // something, though nothing for this page.
      around(*f.db);
      c.setup(*f.db);
      auto r = with_engine ? restore_page(*f.db, "v1", kVault, kPage, kOwn, kKey)
                           : restore_page_frames(*f.db, "v1", kVault, kPage, kOwn, kKey);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->frontier, c.frontier);
      EXPECT_EQ(r->through, c.through);
      EXPECT_EQ(r->advisory, c.advisory);
      EXPECT_EQ(r->reship_from, c.reship_from);
      EXPECT_EQ(r->compacted, c.compacted);
      std::map<ActorId, std::uint64_t> extents;
      for (const auto& [actor, tree] : r->forest.trees()) extents[actor] = tree.extent();
      EXPECT_EQ(extents, c.extents);
      EXPECT_EQ(r->next_seq, c.next_seq);
      EXPECT_EQ(seqs_of(r->outbound), c.outbound);
      // The case's engine counts for the full restore alone; without the engine even a stored
      // baseline must leave it empty.
      const sync_engine::Engine& engine = with_engine && c.engine ? *c.engine : empty;
      EXPECT_EQ(r->engine.snapshot(), engine.snapshot());
      // A layout comes from the baseline and only with the engine, so the other cases expect none
      // in either form.
      EXPECT_EQ(r->layout.has_value(), with_engine && c.layout);
      if (r->layout) EXPECT_EQ(*r->layout, sync_mappings::project::seed_layout(baseline->blocks));
    }
  }
}

// The blocks a projection through the stored baseline reads: none without
// one, the stored blocks, and the store's own error for bytes it refuses
// (spans that do not decode included).
TEST(LoadBaselineBlocks, AreTheStoredBlocksWithTheStoresRefusals) {
  sync_mappings::Baseline stored;
  stored.blocks = {{1, "paragraph", "one", std::nullopt, 0, "", "\n"},
                   {2, "bullet", "two", std::nullopt, 0, "- ", "\n"}};
  // One span for two blocks is enough: the test needs span bytes to damage, not a complete
  // mapping.
  stored.spans = {{1, "one\n", "one", "paragraph", std::nullopt}};
  Bytes bytes = sync_mappings_wire::codec::encode_baseline(stored);
  Bytes spans_cut = bytes;
  // Drops the last four bytes, which cuts into the spans and leaves the blocks whole. A reader
  // that stopped after the blocks would accept this row.
  spans_cut.resize(spans_cut.size() - 4);
  const struct {
    const char* name;
    // nullopt writes no row at all, which is not the same as a row that fails to decode.
    std::optional<Bytes> row;
  } cases[] = {
      {"no baseline", std::nullopt},
      {"a stored baseline", bytes},
      {"a baseline whose spans are cut", spans_cut},
      {"a baseline of another format", Bytes{0x09}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Stores the bytes as they are, so the damaged blobs reach the table unchanged.
    if (c.row) ASSERT_TRUE(f.db->store_encoded_baseline("v1", kPage, *c.row));
    // The full decode is the reference: the table holds no expected results, and both loads must
    // agree on every row.
    auto whole = f.db->load_decoded_baseline("v1", kPage);
    auto blocks = load_baseline_blocks(*f.db, "v1", kPage);
    ASSERT_EQ(blocks.has_value(), whole.has_value());
    if (!whole) {
      EXPECT_EQ(blocks.error().message(), whole.error().message());
      continue;
    }
    // Success has two layers: a page without a baseline loads without error and gives an empty
    // optional.
    ASSERT_EQ(blocks->has_value(), whole->has_value());
    // The double dereference goes through the result and then the optional, so it needs the
    // baseline to be present.
    if (*whole) EXPECT_EQ(**blocks, (*whole)->blocks);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::replica
