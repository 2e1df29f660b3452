// The doctor's five checks of a sync store, over stores written the way
// the app writes them and then damaged by hand, read through a read-only
// handle.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/base/path_text.hpp"
#include "client/features/sync/doctor/doctor.hpp"
#include "client/features/sync/replica/replica.hpp"
#include "client/kernel/temp_dir.hpp"
#include "sync-mappings-wire/snapshot.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/replica/support.hpp"

namespace nolvi::features::sync::doctor {
namespace {

using db::Bytes;
using db::VersionVector;
using replica::test::key_of;
using test_support::TempDir;
using test_support::write_file;

// The tests fill a store through a writable handle, damage it with raw SQL or by changing vault
// files, and compare what the doctor's checks report. `page_with` and `registered` put pages into
// the state a test starts from, and `coherence`, `checkpoints` and `registry` each run one check
// through a fresh read-only handle on the same store. Most findings are compared as whole lists,
// so their wording and their order are both pinned.
constexpr std::uint64_t kActor = 5;
const sync_protocol::VaultId kSyncVault = db::test::page(0xa0);
// Both the app's writes and the checks use this key. The checkpoint test seals one frame under
// `key_of(8)` to get a mismatch.
const sync_protocol::Key kKey = key_of(9);

// An Ok outcome gives an empty list. Anything that is neither Ok nor a finding records a test
// failure and gives a non-empty list, so a check that was skipped can't pass for one that found
// nothing.
std::vector<std::string> details_of(const Check& check) {
  if (std::holds_alternative<Ok>(check.outcome)) return {};
  const auto* f = std::get_if<Finding>(&check.outcome);
  EXPECT_NE(f, nullptr) << check.label;
  return f ? f->details : std::vector<std::string>{"(skipped)"};
}

// Sixteen lowercase hex digits, padded with zeros, to match the form in which the coherence
// finding prints its two hashes.
std::string hash_of(std::string_view bytes) { return fmt::format("{:016x}", base::fnv1a64(bytes)); }

class DoctorSyncChecks : public ::testing::Test {
 protected:
  // The vault id has to be in the store before a test runs, as both the pages and the checks are
  // tied to "v1" and `kSyncVault`.
  void SetUp() override {
    vault_ = dir_.path() / "vault";
    std::filesystem::create_directories(vault_ / "notes");
    ASSERT_TRUE(store_.db->store_vault_id("v1", kSyncVault));
  }

  // A registered page whose text the app has taken in once, and its file.
  db::PageId page_with(const std::string& path, const std::string& text) {
    // The order is id, replica, ingest, then file. The file gets exactly the bytes that were
    // ingested, so the page starts out coherent and a later finding comes from the damage a test
    // does.
    const db::PageId page = registered(path);
    auto restored = replica::restore_page(*store_.db, "v1", kSyncVault, page, kActor, kKey);
    EXPECT_TRUE(restored) << restored.error().message();
    std::optional<replica::PageReplica> slot = std::move(*restored);
    auto ingested = replica::ingest_page_edit(*store_.db, slot, kKey, "v1", text);
    EXPECT_TRUE(ingested) << ingested.error().message();
    write_file(vault_ / path, text);
    return page;
  }

  // Stores only the path and its page id. With no ingest there is no baseline, which is the state
  // the coherence test wants for notes/x.md.
  db::PageId registered(const std::string& path) {
    auto page = store_.db->ensure_page_id("v1", path);
    EXPECT_TRUE(page) << page.error().message();
    return *page;
  }

  void exec(std::string_view sql) { ASSERT_TRUE(db::test::exec(*store_.db, sql)) << sql; }

  // A read-only handle, as the doctor opens the store.
  std::unique_ptr<db::SyncDb> reader() {
    // The last argument makes the handle read-only. It opens the same root as `store_.db`, which
    // stays open for writing, so a test can go on damaging the store between checks.
    return std::make_unique<db::SyncDb>(store_.root(), store_.exhaustion, true);
  }

  Check coherence() {
    // The handle lives for this one call, so each check reads the store as it stands then,
    // including damage done since the previous call.
    auto ro = reader();
    return check_coherence(*ro, "v1", vault_, kSyncVault, kKey, kActor);
  }
  Check checkpoints() {
    auto ro = reader();
    return check_gc_checkpoints(*ro, "v1", kSyncVault, kKey, kActor);
  }
  Check registry() {
    auto ro = reader();
    // This check takes neither key nor actor, which is why it still runs in the last test when
    // either is missing.
    return check_registry(*ro, "v1", vault_);
  }

  TempDir dir_;
  std::filesystem::path vault_;
  db::test::Fixture store_;
};

TEST_F(DoctorSyncChecks, CoherenceComparesEachProjectionWithItsFile) {
  const std::string a = "# A\n\nhello\n";
  page_with("notes/a.md", a);
  // Shows that an undamaged page yields nothing, so the findings further down can be put down to
  // the damage.
  EXPECT_TRUE(details_of(coherence()).empty());
  EXPECT_EQ(coherence().label, kCoherence);

  // Differing by the trailing line feed alone is a difference.
  write_file(vault_ / "notes/a.md", a.substr(0, a.size() - 1));
  // x is registered before b and u, yet the expected list runs a, b, u, x and then the orphan. The
  // findings don't follow the order of registration.
  const db::PageId x = registered("notes/x.md");
  page_with("notes/b.md", "b\n");
  std::filesystem::remove(vault_ / "notes/b.md");
  page_with("notes/u.md", "u\n");
  // The file exists, but these two bytes are not valid UTF-8. The check reports it in the same
  // words as the missing notes/b.md.
  write_file(vault_ / "notes/u.md", std::string("\xff\xfe", 2));
  // A starting point whose path is gone.
  const db::PageId orphan = db::test::page(0x44);
  // Any stored blob will do, since only the page id matters here: 0x44 was never given a path, so
  // the finding can name it by id alone.
  exec(
      fmt::format("INSERT INTO sync_baselines (page, blob) SELECT x'{}', blob FROM "
                  "sync_baselines LIMIT 1",
                  sync_protocol::hex_lower(orphan)));

  EXPECT_EQ(
      details_of(coherence()),
      (std::vector<std::string>{
          fmt::format("sync.db baseline does not describe the on-disk bytes for notes/a.md "
                      "(projected #{}, disk #{})",
                      hash_of(a), hash_of(a.substr(0, a.size() - 1))),
          "notes/b.md: sync error: a baseline is stored but the file notes/b.md is absent or "
          "unreadable",
          "notes/u.md: sync error: a baseline is stored but the file notes/u.md is absent or "
          "unreadable",
          "notes/x.md is listed as page " + sync_protocol::hex_lower(x) +
              " but has no starting point, so it syncs but isn't written to disk",
          "page " + sync_protocol::hex_lower(orphan) +
              " has a starting point but no path, so it is neither written to disk nor synced "
              "(the next sync should have resolved it)",
      }));
}

TEST_F(DoctorSyncChecks, ACheckpointIsReplayedWithTheFramesItRetains) {
  const db::PageId page = page_with("notes/a.md", "a\n");
  // Four operations by writer 7. Sequence numbers start at 1 and the vector at 0, so sequence 3 is
  // `ops[2]`.
  const auto ops = replica::test::writer_ops(7, 4);
  auto engine = sync_engine::Engine::create(99);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->receive(ops[0], 2, true));
  ASSERT_TRUE(engine->receive(ops[1], 3, true));
  const Bytes state = sync_mappings_wire::codec::encode_snapshot(engine->snapshot());
  // The cut {7: 2} has to match what the engine took in, operations 1 and 2 of writer 7. Sequence
  // 3 is then the first frame that replay needs from the log.
  ASSERT_TRUE(store_.db->store_gc("v1", page, VersionVector{{{7, 2}}}, VersionVector{}, state));
  // Seals a genuine operation for this vault and page. The key is a parameter so that a case can
  // change it and nothing else.
  auto frame = [&](std::uint64_t seq, const sync_protocol::Key& key) {
    return sync_protocol::encode_envelope(
        replica::seal_op_frame(key, kSyncVault, page, 7, seq, ops[seq - 1]));
  };
  // Writes the bytes straight into the frame log, so frames that would not decode can be planted
  // as well.
  auto put = [&](std::uint64_t seq, const Bytes& bytes) {
    ASSERT_TRUE(store_.db->with_conn_write("v1", [&](sqlstore::Connection& c) {
      return db::frame_log::insert(c, page, 7, seq, bytes);
    }));
  };
  // Frames at or below the cut are inside the snapshot: not even opened.
  put(1, Bytes{1, 2, 3});
  // Sequence 3 lies above the cut, so it is opened and must be a properly sealed frame for the
  // clean result below. Sequence 4 is left free for the cases.
  put(3, frame(3, kKey));
  EXPECT_TRUE(details_of(checkpoints()).empty());

  // The cases share one store and their damage adds up, so their order matters. An empty `detail`
  // means that only the start of the finding is compared, as the rest is the decoder's own
  // wording.
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string detail;
  } const cases[] = {
      {"a frame sealed under another key", [&] { put(4, frame(4, key_of(8))); },
       "notes/a.md: sync error: retained frame (7,4) unreadable on checkpoint replay: AEAD open "
       "rejected"},
      {"a frame that is not an envelope",
       [&] {
         // The first case has already stored a frame at sequence 4, so that row is removed before
         // the new bytes go in.
         exec("DELETE FROM sync_frames WHERE seq = 4");
         put(4, Bytes{0xff});
       },
       ""},
      {"a floor off the leaf grid", [&] { exec("UPDATE sync_gc SET floor = x'010741'"); },
       "notes/a.md: sync error: corrupt gc checkpoint: floor coordinate (7,65) is not "
       "leaf-aligned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const auto details = details_of(checkpoints());
    // Exactly one finding is expected each time. In the last case the broken frame 4 is still in
    // the log, yet only the floor is reported, so a bad floor ends the check before that frame is.
    ASSERT_EQ(details.size(), 1u);
    if (c.detail.empty()) {
      EXPECT_TRUE(details[0].starts_with("notes/a.md: sync error: retained frame (7,4) corrupt: "))
          << details[0];
    } else {
      EXPECT_EQ(details[0], c.detail);
    }
  }
}

TEST_F(DoctorSyncChecks, RegistryAgreementAndAFailedPurgeRead) {
  page_with("notes/a.md", "a\n");
  page_with("notes/b.md", "b\n");
  // Only the file goes. The page stays registered, and that disagreement is what the check
  // reports.
  std::filesystem::remove(vault_ / "notes/b.md");
  // This id has no registered path, so its finding names the page by its hex id.
  const db::PageId purged = db::test::page(0x55);
  ASSERT_TRUE(store_.db->add_pending_purge("v1", purged));
  EXPECT_EQ(details_of(registry()),
            (std::vector<std::string>{
                "registered page notes/b.md has no file on disk (deleted or moved outside Nolvi)",
                "page " + sync_protocol::hex_lower(purged) +
                    " has a standing relay-purge obligation (an interrupted supersede being "
                    "retried by ordinary sync rounds)"}));

  // The purge read failing drops what was found before it.
  exec("DROP TABLE sync_pending_purges; CREATE TABLE sync_pending_purges (other BLOB)");
  const auto details = details_of(registry());
  // notes/b.md is still missing from disk, but the one detail left is the read error.
  ASSERT_EQ(details.size(), 1u);
  EXPECT_TRUE(details[0].find("no such column: page") != std::string::npos) << details[0];
  EXPECT_EQ(details[0].find("notes/b.md"), std::string::npos);
}

TEST_F(DoctorSyncChecks, AdvisoryStallsFromExactly30Days) {
  constexpr std::int64_t kSince = 1'700'000'000'000;
  // Thirty days in milliseconds: 30 × 86,400 × 1,000 = 2,592,000,000.
  constexpr std::int64_t kWindow = 2'592'000'000;
  const std::string accruing =
      "sync history is accruing: the relay's advisory frontier has not advanced in 30 days while "
      "this device kept adding frames, so the retained log cannot be reclaimed. Some device on "
      "this account hasn't synced in that time. Nothing is lost, and syncing every device clears "
      "it.";
  // Replaces the single watch row, id 0, and runs the check with its clock fixed at `now`, so no
  // case inherits counts from the one before.
  auto at = [&](std::int64_t now, std::int64_t frames_since, std::int64_t frames_now) {
    exec(
        fmt::format("INSERT OR REPLACE INTO sync_advisory_watch (id, digest, since_ms, "
                    "frames_since, frames_now) VALUES (0, 0, {}, {}, {})",
                    kSince, frames_since, frames_now));
    auto ro = reader();
    return details_of(check_advisory(*ro, "v1", [now] { return now; }));
  };
  {
    // Has to come before the first call of `at`, which creates the row. Without a row there is no
    // alarm, however late the clock.
    auto ro = reader();
    EXPECT_TRUE(details_of(check_advisory(*ro, "v1", [] { return kSince + kWindow * 9; })).empty())
        << "no watch row";
  }
  // The alarm needs both an age of at least the window and a grown frame count. With 10 then 11
  // frames it sounds at exactly 30 days but not 1 ms earlier, and equal counts stay quiet at any
  // age tried. A row 5 ms in the future gives a negative age, which must not be read as a huge
  // unsigned one.
  struct Case {
    const char* name;
    std::int64_t now, frames_since, frames_now;
    bool alarm;
  } const cases[] = {
      {"exactly 30 days, grown", kSince + kWindow, 10, 11, true},
      {"1 ms younger", kSince + kWindow - 1, 10, 11, false},
      {"a year, equal counts", kSince + kWindow * 12, 10, 10, false},
      {"a watch row in the future", kSince - 5, 10, 11, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(at(c.now, c.frames_since, c.frames_now),
              c.alarm ? std::vector<std::string>{accruing} : std::vector<std::string>{})
        << c.name;
  }
}

TEST_F(DoctorSyncChecks, UnruledQuestionsWaitForADecision) {
  // d is recorded before c but expected after it, so the list does not follow the order of
  // insertion.
  ASSERT_TRUE(store_.db->record_pending_identity("v1", "notes/d.md", db::test::page(3)));
  ASSERT_TRUE(store_.db->record_pending_identity("v1", "notes/c.md", db::test::page(2)));
  ASSERT_TRUE(store_.db->record_pending_identity("v1", "notes/ruled.md", db::test::page(4)));
  // A question with a ruling is settled and must drop out of the list, though its row is still
  // there.
  exec("UPDATE sync_pending_identity SET ruled = 'same' WHERE path = 'notes/ruled.md'");
  auto ro = reader();
  EXPECT_EQ(details_of(check_decisions(*ro, "v1")),
            (std::vector<std::string>{"notes/c.md is waiting for a decision",
                                      "notes/d.md is waiting for a decision"}));
}

TEST_F(DoctorSyncChecks, WhatRunsWithoutAKeyOrADevice) {
  page_with("notes/a.md", "a\n");
  auto ro = reader();
  // Tells only skipped checks from those that ran. A check that ran and found something looks the
  // same here as one that found nothing.
  auto names_and_skips = [](const std::vector<Check>& checks) {
    std::vector<std::string> out;
    for (const Check& c : checks) {
      const auto* s = std::get_if<Skipped>(&c.outcome);
      out.push_back(c.label + (s ? " skipped: " + s->reason : ""));
    }
    return out;
  };
  // The key argument takes either a key or the reason there is none. That reason comes back word
  // for word from the two checks that need a key, while the other three run.
  const auto no_key =
      run_sync_checks(*ro, "v1", vault_, kSyncVault, std::string(kLockedNoPassword), kActor);
  EXPECT_EQ(names_and_skips(no_key),
            (std::vector<std::string>{
                std::string(kCoherence) + " skipped: " + std::string(kLockedNoPassword),
                std::string(kGcCheckpoints) + " skipped: " + std::string(kLockedNoPassword),
                std::string(kRegistry), std::string(kAdvisory), std::string(kDecisions)}));
  // With a key but no actor only coherence is skipped. The checkpoint check still runs, so it can
  // do without a device.
  const auto no_device = run_sync_checks(*ro, "v1", vault_, kSyncVault, kKey, std::nullopt);
  EXPECT_EQ(names_and_skips(no_device),
            (std::vector<std::string>{
                std::string(kCoherence) + " skipped: " + std::string(kLockedNoDevice),
                std::string(kGcCheckpoints), std::string(kRegistry), std::string(kAdvisory),
                std::string(kDecisions)}));
}

}  // namespace
}  // namespace nolvi::features::sync::doctor
