/*
 * Runs the unused-attachment cleanup and the mention reports against a vault of small files. The
 * cleanup scans the notes for mentions without holding the write lock, then takes the lock path by
 * path, checks again if another writer stepped in, and deletes or records why not. The tests share
 * that lock and the scheduler with the code under test, so they can play the other writer and
 * count the sync rounds asked for. A CleanupProbe counts scans and re-checks, and its hooks let a
 * test act at exact points. Without use_sync() there is no sync store, and deletes stay on this
 * device.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/base/log_capture.hpp"
#include "client/features/storage/storage.hpp"
#include "client/features/storage/support.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::features::storage::test {
namespace {

class StorageCleanup : public StorageFixture {
 public:
  StorageCleanup() {
    // The same scheduler goes into sources, so wakes() shows whether a cleanup asked for a sync
    // round.
    scheduler = std::make_shared<sync::scheduler::Scheduler>();
    sources.scheduler = scheduler;
  }
  // A path that fails doesn't fail the call; it is listed in the report. If the call itself fails,
  // the test is marked failed and goes on with an empty report, since an ASSERT can't be used in a
  // function that returns a value.
  CleanupReport clean(std::vector<UnusedAsset> requests, CleanupProbe* probe = nullptr) {
    auto done = clean_unused(state(), lock, sources, "v1", requests, probe);
    EXPECT_TRUE(done) << done.error().message();
    return done ? *done : CleanupReport{};
  }
  static UnusedAsset here(std::string path) { return {std::move(path), DeleteScope::LocalOnly}; }
  // Only a request: a file without a row in the sync store is still deleted just here.
  static UnusedAsset everywhere(std::string path) {
    return {std::move(path), DeleteScope::Everywhere};
  }
  // Flattens the failures to path and message pairs in report order, so that one comparison covers
  // both the texts and the order.
  std::vector<std::pair<std::string, std::string>> failures(const CleanupReport& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : r.failures) out.emplace_back(f.rel_path, f.reason.message());
    return out;
  }

  // Handed to every cleanup and also taken by the tests' own writers; only a shared lock lets the
  // cleanup notice them.
  kernel::fs::FileWriteLock lock;
  std::shared_ptr<sync::scheduler::Scheduler> scheduler;
};

// With no requests there is nothing to look up, so not even the scan of the notes runs. The dump
// also pins the order of the keys.
TEST_F(StorageCleanup, NothingAskedDoesNothing) {
  CleanupProbe probe;
  const CleanupReport r = clean({}, &probe);
  EXPECT_EQ(write_cleanup(r).dump(),
            R"({"deleted":0,"deleted_everywhere":0,"deleted_here":0,"now_used":0,)"
            R"("failures":[],"bytes_freed":0})");
  EXPECT_EQ(probe.scans, 0u);
  EXPECT_EQ(scheduler->wakes(), 0u);
}

TEST_F(StorageCleanup, EachPathIsCheckedAgainAndTheRunGoesOnPastFailures) {
  put("Notes/a.md", "see used.png");
  put("assets/used.png", "123");
  put("assets/free.png", "12345");
  put("x.png");
  log::CaptureLog log;
  // Eight requests: free.png is asked for twice but deleted and counted once, used.png is
  // mentioned in a note and counts as now used, four paths fail, and vanished.png is neither
  // counted nor reported. The everywhere request ends as deleted_here.
  const CleanupReport r =
      clean({here("Notes/a.md"), everywhere("assets/free.png"), here("assets/free.png"),
             here("assets/used.png"), here("assets/../x.png"), here("/etc/passwd"),
             here("assets/vanished.png"), here("assets")});
  EXPECT_EQ(r.deleted, 1u);
  EXPECT_EQ(r.deleted_here, 1u);
  EXPECT_EQ(r.deleted_everywhere, 0u);
  EXPECT_EQ(r.now_used, 1u);
  EXPECT_EQ(r.bytes_freed, 5u);
  const std::string not_deletable = "not an attachment Nolvi can delete here; nothing was deleted";
  // Failures come sorted by path, not in request order: "/" sorts before "N", and "N" before "a".
  // The log below begins with the same path.
  EXPECT_EQ(
      failures(r),
      (std::vector<std::pair<std::string, std::string>>{
          {"/etc/passwd", not_deletable},
          {"Notes/a.md", not_deletable},
          {"assets", not_deletable},
          {"assets/../x.png", "io error: this device can't store the name assets/../x.png"}}));
  EXPECT_EQ(r.failures[1].reason.kind(), CommandError::Kind::AttachmentNotDeletable);
  EXPECT_TRUE(trashed("free.png"));
  EXPECT_TRUE(fs::exists(vault() / "assets/used.png"));
  EXPECT_TRUE(fs::exists(vault() / "x.png"));
  auto warned = log.with_message("unused cleanup: one path failed; continuing");
  ASSERT_EQ(warned.size(), 4u);
  EXPECT_EQ(warned[0].target, "nolvi_client_lib::features::storage::cleanup");
  EXPECT_EQ(warned[0].field("path"), "/etc/passwd");
  EXPECT_EQ(warned[0].field("error"), not_deletable);
  // Nothing went everywhere: no round is asked for.
  EXPECT_EQ(scheduler->wakes(), 0u);
  EXPECT_EQ(
      write_cleanup(r)["failures"][1].dump(),
      R"({"rel_path":"Notes/a.md","reason_spec":{"kind":"AttachmentNotDeletable","failure":false}})");
}

TEST_F(StorageCleanup, ARecordingTakesItsRequestedTranscriptAlong) {
  put("assets/memo.ogg", "1234567");
  put("assets/memo.vtt", "123");
  put("assets/talk.ogg", "12");
  put("assets/talk.vtt", "1");
  // The transcript counts as a deleted file of its own: 7 + 3 + 2 = 12 bytes over three deletes.
  const CleanupReport r =
      clean({here("assets/memo.ogg"), here("assets/memo.vtt"), here("assets/talk.ogg")});
  EXPECT_EQ(r.deleted, 3u);
  EXPECT_EQ(r.deleted_here, 3u);
  EXPECT_EQ(r.bytes_freed, 12u);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_TRUE(trashed("memo.vtt"));
  // A transcript not asked for stays.
  EXPECT_TRUE(fs::exists(vault() / "assets/talk.vtt"));
}

// One scan serves all the paths as long as nobody else takes the lock. A single foreign write
// costs one re-check and brings the scans to two, not one for each path that is left.
TEST_F(StorageCleanup, ManyPathsScanOnceUnlessAnotherWriterSteppedIn) {
  for (int i = 0; i < 50; ++i) put("assets/f" + std::to_string(i) + ".png", "ab");
  put("Notes/a.md", "nothing yet");
  std::vector<UnusedAsset> requests;
  for (int i = 0; i < 50; ++i) requests.push_back(here("assets/f" + std::to_string(i) + ".png"));
  CleanupProbe quiet;
  EXPECT_EQ(clean(requests, &quiet).deleted, 50u);
  EXPECT_EQ(quiet.scans, 1u);
  EXPECT_EQ(quiet.rechecks, 0u);

  // The first run moved the files away, so they are put back for the second one.
  for (int i = 0; i < 50; ++i) put("assets/f" + std::to_string(i) + ".png", "ab");
  CleanupProbe busy;
  // A save between the scan and the hold of the tenth path: it adds a
  // mention of that very file, which the re-check under the hold sees.
  busy.before_hold = [&](std::string_view path) {
    // The hook runs before each path, and this lets it act for one of them only. It takes the lock
    // itself, which works because the cleanup doesn't hold it yet at this point.
    if (path != "assets/f18.png") return;
    auto held = lock.lock();
    ASSERT_TRUE(held);
    put("Notes/a.md", "now f18.png is used");
  };
  const CleanupReport r = clean(requests, &busy);
  EXPECT_EQ(busy.scans, 2u);
  EXPECT_EQ(busy.rechecks, 1u);
  EXPECT_EQ(r.deleted, 49u);
  EXPECT_EQ(r.now_used, 1u);
  EXPECT_TRUE(fs::exists(vault() / "assets/f18.png"));
  EXPECT_GT(busy.longest_hold_ns, 0u);
}

// The scan reads every note: a save must not wait for it, and one that
// lands while it runs is seen by the check under the path's hold.
TEST_F(StorageCleanup, ASaveDuringTheScanNeitherWaitsNorSlipsThrough) {
  put("assets/a.png", "ab");
  put("assets/b.png", "abc");
  put("Notes/n.md", "nothing");
  CleanupProbe probe;
  // Holds the scan back until the other thread has saved. If the cleanup kept the lock while
  // scanning, the writer could not get in and saved would stay false.
  probe.before_scan = [&] {
    // The hook runs again before the second scan; without this check it would start another writer
    // there.
    if (probe.scans > 0) return;
    std::atomic<bool> saved = false;
    std::thread writer([&] {
      auto held = lock.lock();
      ASSERT_TRUE(held);
      put("Notes/n.md", "now a.png is used");
      saved = true;
    });
    // Gives up after 500 * 10 ms, so about five seconds, and then the check below reports the
    // blocked save.
    for (int i = 0; i < 500 && !saved; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(saved) << "the save waited for the scan";
    // Joined before the scan goes on: the thread uses saved, which ends with this hook, and a
    // std::thread destroyed while still joinable ends the program.
    writer.join();
  };
  // a.png was free when asked for, but the save mentions it, so it is kept and counted as used;
  // b.png still goes.
  const CleanupReport r = clean({here("assets/a.png"), here("assets/b.png")}, &probe);
  EXPECT_EQ(r.now_used, 1u);
  EXPECT_EQ(r.deleted, 1u);
  EXPECT_TRUE(fs::exists(vault() / "assets/a.png"));
  EXPECT_TRUE(trashed("b.png"));
  EXPECT_EQ(probe.rechecks, 1u);
  EXPECT_EQ(probe.scans, 2u);
}

TEST_F(StorageCleanup, AnEverywhereDeleteRecordsItsIntentAndAsksForARound) {
  put("assets/a.png", "abc");
  put("assets/b.png", "abcd");
  put("assets/c.png", "abcde");
  use_sync();
  // Builds a store row whose size and hash describe the given bytes, which need not be those in
  // the file.
  auto row_for = [](std::uint8_t id, std::string path, std::string_view bytes) {
    sync::db::AssetRow row;
    row.asset = asset(id);
    row.path = std::move(path);
    row.local = sync::db::AssetLocal{
        static_cast<std::int64_t>(bytes.size()), 1,
        sync_protocol::sha256(sync_protocol::ByteView(
            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))};
    return row;
  };
  ASSERT_TRUE(sync_db->put_asset("v1", row_for(1, "assets/a.png", "abc")));
  // The store describes other bytes than the file holds now.
  ASSERT_TRUE(sync_db->put_asset("v1", row_for(3, "assets/c.png", "older")));
  AssetStatus loaded;
  loaded.deletable = true;
  // The keys are the asset ids of the rows above. A default AssetStatus isn't deletable, so both
  // need a status that allows the delete.
  lane->statuses[1] = loaded;
  lane->statuses[3] = loaded;
  const CleanupReport r =
      clean({everywhere("assets/a.png"), everywhere("assets/b.png"), everywhere("assets/c.png")});
  // b.png has no row: its scope is local-only, and so is its delete.
  EXPECT_EQ(r.deleted, 2u);
  // a.png goes everywhere, b.png only here, and c.png is refused because the file and its row
  // disagree.
  EXPECT_EQ(r.deleted_everywhere, 1u);
  EXPECT_EQ(r.deleted_here, 1u);
  EXPECT_EQ(failures(r), (std::vector<std::pair<std::string, std::string>>{
                             {"assets/c.png",
                              "invalid path: assets/c.png was not the file this delete described; "
                              "nothing was deleted and nothing was published"}}));
  EXPECT_TRUE(trashed("a.png"));
  EXPECT_TRUE(trashed("b.png"));
  EXPECT_TRUE(fs::exists(vault() / "assets/c.png"));
  auto intents = sync_db->asset_intents("v1");
  ASSERT_TRUE(intents);
  // Only the everywhere delete leaves an intent; the local one and the refused one record nothing.
  EXPECT_EQ(*intents, (std::vector<sync::db::AssetIntent>{{"assets/a.png", asset(1), true}}));
  // The tombstone publishes on the vault's next round.
  EXPECT_EQ(scheduler->wakes(), 1u);
}

TEST_F(StorageCleanup, ScopedDeleteWithoutAStoreStaysHere) {
  put("assets/memo.ogg");
  put("assets/memo.vtt");
  // Stands in for the check whether a name is mentioned, and answers no for each name.
  auto never = [](std::string_view) -> Result<bool> { return false; };
  auto done =
      asset_status::delete_asset_scoped(nullptr, &exhaustion, vault(), "v1", "assets/memo.ogg",
                                        false, asset_status::SidecarMode::Leave, never);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->stayed_here);
  EXPECT_EQ(done->sidecar, std::nullopt);
  EXPECT_TRUE(fs::exists(vault() / "assets/memo.vtt"));
  // The check gets the bare file name, not the path, and a yes refuses the delete with
  // AttachmentInUse.
  auto used = [](std::string_view name) -> Result<bool> { return name == "memo.vtt"; };
  auto refused =
      asset_status::delete_asset_scoped(nullptr, &exhaustion, vault(), "v1", "assets/memo.vtt",
                                        true, asset_status::SidecarMode::HereOnly, used);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CommandError::Kind::AttachmentInUse);
}

TEST_F(StorageCleanup, TheCommandReadsItsRequestsStrictly) {
  // Each case breaks one rule: no list, an item that is no object, a missing key, or a scope in
  // the wrong case. The reply names the argument and the command before the reason.
  const struct {
    Json assets;
    std::string refusal;
  } cases[] = {
      {"x", "invalid type: string \"x\", expected a sequence"},
      {Json::array({"x"}), "invalid type: string \"x\", expected struct UnusedAsset"},
      {Json::array({Json{{"scope", "everywhere"}}}), "missing field `rel_path`"},
      {Json::array({Json{{"rel_path", "assets/a.png"}}}), "missing field `scope`"},
      {Json::array({Json{{"rel_path", "assets/a.png"}, {"scope", "Everywhere"}}}),
       "unknown variant `Everywhere`, expected `everywhere` or `local-only`"},
  };
  for (const auto& c : cases) {
    auto reply =
        call(commands(), "storage_clean_unused", Json{{"vaultId", "v1"}, {"assets", c.assets}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.message(),
              "invalid args `assets` for command `storage_clean_unused`: " + c.refusal);
  }
  put("assets/a.png", "ab");
  app().states().manage(std::make_shared<kernel::fs::FileWriteLock>());
  // An unknown key in an item is ignored, unlike a missing one. The scope asks for everywhere, yet
  // the file counts as deleted here.
  auto reply = call(
      commands(), "storage_clean_unused",
      Json{{"vaultId", "v1"},
           {"assets", Json::array({Json{
                          {"rel_path", "assets/a.png"}, {"scope", "everywhere"}, {"extra", 1}}})}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["deleted_here"], 1);
  EXPECT_EQ(reply.value["bytes_freed"], 2);
}

class StorageMentions : public StorageFixture {};

TEST_F(StorageMentions, NotesThatMentionAFileNeverTheAskingNote) {
  put("Notes/self.md", "I am self.md, see photo.png");
  put("Notes/b.md", "![](assets/photo.png)");
  put("Journal/2024-05-01.md", "photo.png");
  put("Notes/c.md", "nothing");
  // A bare name counts as a mention just like a link with a folder. self.md is listed because the
  // question is about photo.png; the result is sorted by path, and names drop the .md ending.
  auto notes = mentioning_notes(state(), "v1", "assets/photo.png");
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(write_note_refs(*notes).dump(),
            R"([{"rel_path":"Journal/2024-05-01.md","name":"2024-05-01"},)"
            R"({"rel_path":"Notes/b.md","name":"b"},{"rel_path":"Notes/self.md","name":"self"}])");
  // self.md names itself, but the note asked about is left out, so nothing remains.
  auto self = mentioning_notes(state(), "v1", "Notes/self.md");
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->empty());
  // A file that doesn't exist gives an empty list, while a path leading out of the vault, as
  // below, is an error.
  auto gone = mentioning_notes(state(), "v1", "assets/gone.png");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  EXPECT_EQ(mentioning_notes(state(), "v1", "../x.png").error().message(),
            "io error: this device can't store the name ../x.png");
}

TEST_F(StorageMentions, TheUnmentionedListAndItsTotals) {
  fs::create_directories(vault() / "assets");
  // An empty assets folder gives zero totals and false flags, not an error.
  auto empty = unmentioned_report(state(), sources, "v1");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(write_unmentioned(*empty).dump(),
            R"({"rel_paths":[],"unmentioned":{"count":0,"bytes":0},"deletable":[],)"
            R"("deletable_total":{"count":0,"bytes":0},"everywhere":{"count":0,"bytes":0},)"
            R"("local_only":{"count":0,"bytes":0},"any_deletable":false,)"
            R"("some_undeletable":false,"any_everywhere":false,"any_local_only":false})");

  put("assets/a/same.png", "12");
  put("assets/b/same.png", "123");
  put("assets/used.png", "1");
  put("assets/free.ogg", "1234");
  put("Notes/n.md", "used.png");
  auto report = unmentioned_report(state(), sources, "v1");
  ASSERT_TRUE(report);
  // used.png is mentioned and left out; the other three add up to 2 + 3 + 4 = 9 bytes. Without a
  // sync store each of them is local-only, so both totals agree.
  const Json j = write_unmentioned(*report);
  EXPECT_EQ(j["rel_paths"].dump(),
            R"(["assets/a/same.png","assets/b/same.png","assets/free.ogg"])");
  EXPECT_EQ(j["unmentioned"].dump(), R"({"count":3,"bytes":9})");
  EXPECT_EQ(j["deletable"][0].dump(), R"({"rel_path":"assets/a/same.png","scope":"local-only"})");
  EXPECT_EQ(j["local_only"].dump(), R"({"count":3,"bytes":9})");
  EXPECT_FALSE(j["any_everywhere"]);
  EXPECT_TRUE(j["any_local_only"]);
  EXPECT_FALSE(j["some_undeletable"]);

  // Names count, not folders: one mention keeps both.
  put("Notes/n.md", "used.png same.png");
  // The note now names same.png without a folder, so the files in a and b both leave the list.
  auto again = unmentioned_report(state(), sources, "v1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rel_paths, (std::vector<std::string>{"assets/free.ogg"}));
}

TEST_F(StorageMentions, AttachmentsTheInventoryWontLetGoAreListedUndeletable) {
  put("assets/p.png", "12");
  use_sync();
  sync::db::AssetRow row;
  row.asset = asset(1);
  row.path = "assets/p.png";
  ASSERT_TRUE(sync_db->put_asset("v1", row));
  lane->statuses[1] = AssetStatus{};  // not deletable
  // The file is known to the store, but its status forbids the delete, so it raises
  // some_undeletable instead of joining the deletable list.
  auto report = unmentioned_report(state(), sources, "v1");
  ASSERT_TRUE(report) << report.error().message();
  const Json j = write_unmentioned(*report);
  EXPECT_EQ(j["deletable"].size(), 0u);
  EXPECT_FALSE(j["any_deletable"]);
  EXPECT_TRUE(j["some_undeletable"]);
}

}  // namespace
}  // namespace nolvi::features::storage::test
