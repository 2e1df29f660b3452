/*
 * Runs the asset status, restore and delete commands over a real sync store and a vault in a
 * temporary folder. The fixture registers the states the commands borrow and keeps its own handles
 * to them, so a case can write rows and files first, call a command, then look at the store, the
 * vault, the Trash and the captured log. Most cases must turn sync on before they write rows,
 * since an everywhere delete falls back to a local one without it. The totals log and the
 * transcript rules are tested by calling their functions directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/base/log_capture.hpp"
#include "client/features/sync/asset_status/asset_status.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/scoped_env.hpp"
#include "client/support/test_account_store.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::features::sync::asset_status {
namespace {

namespace fs = std::filesystem;
using db::AssetCause;
using db::AssetId;
using db::AssetRow;
using Json = nlohmann::ordered_json;

// Repeats one byte through the whole id, so id_of(0x10) prints as "10" sixteen times, and ids sort
// in the order of their bytes.
AssetId id_of(std::uint8_t b) {
  AssetId id{};
  id.fill(b);
  return id;
}

// Equal text gives equal digests, which is how a row is made to match its file or, after a
// rewrite, to differ from it.
sync_protocol::Digest digest_of(std::string_view bytes) {
  return sync_protocol::sha256(
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A vault "v1" in a temporary folder with its data root, a Trash beside
// them, and the shared states the three commands borrow: a sync store, the
// sync state, an account store whose device actor is 7, the disk-full
// record and the file write lock.
class SyncAssetStatus : public nolvi::test::CommandFixture {
 public:
  // The base class is built first, so tmp() is usable here. The variable is set before the body
  // runs, which sends deleted files to the Trash under the temporary folder instead of the user's
  // own.
  SyncAssetStatus() : env_({{"XDG_DATA_HOME", (tmp() / "xdg").c_str()}}) {
    fs::create_directories(vault());
    fs::create_directories(data());
    use_config("version = 1\n\n[[vaults]]\nid = \"v1\"\nname = \"Notes\"\npath = \"" +
               vault().string() + "\"\n");
    db = std::make_shared<db::SyncDb>(data(), exhaustion, false);
    account = std::make_shared<nolvi::test::TestAccountStore>(tmp() / "account.db", exhaustion);
    // The register entries made by entry() carry actor 9, so to this device they look like changes
    // from another one.
    account->set_actor(7);
    app().states().manage(db);
    // The cast selects the type the state is registered under. The fixture keeps its own pointer
    // to the same object, so a case can change the state while the commands use it.
    app().states().manage(std::static_pointer_cast<kernel::sync_status::SyncState>(sync_state));
    app().states().manage(std::static_pointer_cast<kernel::account::AccountStore>(account));
    app().states().manage(std::make_shared<kernel::exhaustion::ExhaustionState>(exhaustion));
    app().states().manage(std::make_shared<kernel::fs::FileWriteLock>());
  }
  fs::path vault() const { return tmp() / "vault"; }
  fs::path data() const { return tmp() / "data"; }
  fs::path trash() const { return tmp() / "xdg/Trash"; }
  // Takes the bare file name, not the path in the vault. Both halves of a Trash item must exist,
  // the file and its .trashinfo record, or a desktop could not restore it.
  bool trashed(const std::string& name) const {
    return fs::exists(trash() / "files" / name) &&
           fs::exists(trash() / "info" / (name + ".trashinfo"));
  }

  // Sync on for "v1".
  void enable() { ASSERT_TRUE(db->store_wrapped_dek("v1", sync_protocol::Bytes{1, 2, 3})); }
  // Makes the parent folders and replaces an existing file. The stream is a temporary, so the
  // bytes are flushed and closed by the end of the statement.
  void put_file(const std::string& rel, std::string_view bytes) {
    fs::create_directories((vault() / rel).parent_path());
    std::ofstream(vault() / rel, std::ios::binary) << bytes;
  }
  // A row recording the file `rel` with `bytes` on this device (written
  // too), with no register entry yet.
  AssetRow synced(std::uint8_t id, const std::string& rel, std::string_view bytes) {
    put_file(rel, bytes);
    AssetRow row;
    row.asset = id_of(id);
    row.path = rel;
    // Size and digest are taken from the same bytes as the file, so the row describes the file
    // exactly until a case rewrites it.
    row.local = db::AssetLocal{static_cast<std::int64_t>(bytes.size()), 1, digest_of(bytes)};
    put(row);
    return row;
  }
  // The check sits in a void helper because a fatal assertion can't be used in a function that
  // returns a value, such as synced().
  void put(const AssetRow& row) {
    auto done = db->put_asset("v1", row);
    ASSERT_TRUE(done) << done.error().message();
  }
  // A remote revision of a path. Its hash is that of the text "remote", which no local file here
  // contains, so the entry never describes bytes this device has.
  static db::AssetRegister entry(std::string path, std::uint64_t counter, bool tombstone,
                                 std::int64_t size = 10) {
    db::AssetRegister reg;
    reg.revision = {counter, 9};
    reg.path = std::move(path);
    reg.hash = digest_of("remote");
    reg.size = size;
    reg.tombstone = tombstone;
    return reg;
  }
  // A failed read is recorded as a test failure before the empty list is returned, so a check for
  // no intents can't pass unnoticed on an error.
  std::vector<db::AssetIntent> intents() {
    auto all = db->asset_intents("v1");
    EXPECT_TRUE(all) << all.error().message();
    return all ? *all : std::vector<db::AssetIntent>{};
  }
  // Goes through the command table with JSON arguments, so the argument names and their parsing
  // are covered along with the result.
  Reply status(std::string vault_id = "v1") {
    return call(commands(), "sync_asset_status", Json{{"vaultId", std::move(vault_id)}});
  }
  // The scope is sent as text, so a case can also pass a value the command has to reject.
  Reply remove(const std::string& rel, std::string scope = "everywhere") {
    return call(commands(), "sync_delete_asset_everywhere",
                Json{{"vaultId", "v1"}, {"relPath", rel}, {"scope", std::move(scope)}});
  }

  kernel::exhaustion::ExhaustionState exhaustion;
  std::shared_ptr<db::SyncDb> db;
  std::shared_ptr<drive::state::SyncState> sync_state = std::make_shared<drive::state::SyncState>();
  std::shared_ptr<nolvi::test::TestAccountStore> account;

 private:
  nolvi::test::ScopedEnv env_;
};

// ------------------------------------------------------------------ status

TEST_F(SyncAssetStatus, AVaultWithoutRowsAnswersEightZerosAndMakesNoStore) {
  auto r = status();
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(),
            R"({"vault_id":"v1","assets":[],"totals":{"total":0,"loaded":0,"missing":0,)"
            R"("pending":0,"transferring":0,"failed":0,"local_only":0,"removed":0}})");
  // Asking for the status must not create the store as a side effect. Once sync is on the store
  // exists, and the answer is still zero.
  EXPECT_FALSE(fs::exists(data() / "v1" / "sync.db"));
  enable();
  EXPECT_EQ(status().value["totals"]["total"], 0);

  auto unknown = status("nope");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.message(), "vault error: unknown vault: nope");
  // A store folder alone makes an id known.
  fs::create_directories(data() / "other");
  EXPECT_TRUE(status("other").ok);
}

// Rows come back sorted by path, and on the same path the live row goes before the tombstone. The
// ids are chosen so that sorting by id would give the opposite order.
TEST_F(SyncAssetStatus, EachRowShowsItsStateAndTheTotalsCountIt) {
  enable();
  // Bytes here, never pushed: this device owes the upload.
  synced(0x10, "assets/a-owed.png", "abc");
  // One path, two identities: the old tombstone without bytes has the
  // higher id, yet the live row comes first.
  AssetRow dead;
  dead.asset = id_of(0xf0);
  dead.path = "assets/b-two.png";
  // Revision 9 is also newer than the live row's 2, so neither the id nor the counter explains why
  // this row comes second.
  dead.reg = entry("assets/b-two.png", 9, true);
  put(dead);
  AssetRow live;
  live.asset = id_of(0x01);
  live.path = "assets/b-two.png";
  live.reg = entry("assets/b-two.png", 2, false);
  put(live);
  // Too large, no bytes here.
  AssetRow big;
  big.asset = id_of(0x20);
  big.path = "assets/c-big.png";
  big.cause = AssetCause::TooLarge;
  put(big);
  // In flight, but its entry is a tombstone and no bytes are here.
  AssetRow gone;
  gone.asset = id_of(0x30);
  gone.path = "assets/d-gone.png";
  gone.reg = entry("assets/d-gone.png", 4, true);
  put(gone);
  // The row is marked as in flight, but the tombstone without local bytes decides: its state is
  // missing and the transferring total stays at 0.
  ASSERT_TRUE(drive::state::vault_entry(*sync_state, "v1", "assets/d-gone.png", true));
  // A failed transfer of a live entry this device had once.
  AssetRow failed;
  failed.asset = id_of(0x40);
  failed.path = "assets/e-failed.png";
  failed.reg = entry("assets/e-failed.png", 5, false);
  // Revision 1 was once present here while the entry has moved on to 5. With the recorded cause
  // the row counts as failed, not as pending.
  failed.materialized = db::AssetRevision{1, 9};
  failed.cause = AssetCause::TransferFailed;
  put(failed);

  auto r = status();
  ASSERT_TRUE(r.ok) << r.value.dump();
  const Json& assets = r.value["assets"];
  std::vector<std::string> paths;
  for (const Json& a : assets) paths.push_back(a["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"assets/a-owed.png", "assets/b-two.png",
                                             "assets/b-two.png", "assets/c-big.png",
                                             "assets/d-gone.png", "assets/e-failed.png"}));
  // The size is that of the local bytes, 3 for "abc". The file shows as loaded and owed up at the
  // same time: the state tells what is here, the flag what others still lack.
  EXPECT_EQ(assets[0].dump(),
            R"({"path":"assets/a-owed.png","asset_id":"10101010101010101010101010101010",)"
            R"("state":"loaded","cause":null,"size_bytes":3,"cap_bytes":26214400,)"
            R"("restorable":false,"deletable":true,"owed_up":true,"bytes_local":true,)"
            R"("held":false})");
  EXPECT_EQ(assets[1]["asset_id"], "01010101010101010101010101010101");
  EXPECT_EQ(assets[1]["state"], "pending");
  EXPECT_EQ(assets[2]["state"], "missing");
  EXPECT_EQ(assets[3]["state"], "local-only");
  EXPECT_EQ(assets[3]["cause"], "too-large");
  // The row has no local bytes, so there is nothing on this device to delete either.
  EXPECT_EQ(assets[3]["bytes_local"], false);
  EXPECT_EQ(assets[3]["deletable"], false);
  EXPECT_EQ(assets[4]["state"], "missing");
  EXPECT_EQ(assets[5]["state"], "failed");
  EXPECT_EQ(assets[5]["cause"], "transfer-failed");
  // An owed upload counts as pending although its row says loaded, so pending is the owed file
  // plus the live b-two. Missing is the tombstone of b-two plus d-gone. With one failed and one
  // local-only row the total of 6 is reached, and no row is counted twice.
  EXPECT_EQ(r.value["totals"].dump(),
            R"({"total":6,"loaded":0,"missing":2,"pending":2,"transferring":0,"failed":1,)"
            R"("local_only":1,"removed":0})");

  // Without a readable account store nothing is owed, and the list stands.
  account->available = false;
  auto blind = status();
  ASSERT_TRUE(blind.ok) << blind.value.dump();
  // What is owed depends on this device's actor, which comes from the account store. Without it
  // the first file moves from the pending total to the loaded one.
  for (const Json& a : blind.value["assets"]) EXPECT_EQ(a["owed_up"], false) << a.dump();
  EXPECT_EQ(blind.value["assets"][0]["state"], "loaded");
  EXPECT_EQ(blind.value["totals"]["loaded"], 1);
  EXPECT_EQ(blind.value["totals"]["pending"], 1);
}

TEST_F(SyncAssetStatus, TotalsAreLoggedOnlyWhenTheyChange) {
  enable();
  synced(0x10, "assets/a.png", "abc");
  // The memory belongs to the caller and holds the last totals, so the same object must be passed
  // to each call for the comparison to work.
  TotalsMemory memory;
  log::CaptureLog log;
  // Called without an actor, so the file counts as loaded and not as owed. The first count has
  // nothing to compare with and is logged.
  log_totals_if_changed(memory, *db, sync_state.get(), "v1", std::nullopt);
  auto changed = log.with_message("asset totals changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].target, "nolvi_client_lib::features::sync::asset_status");
  // The comparison covers the order of the fields as well as their text.
  EXPECT_EQ(changed[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"local_id", "v1"},
                                                              {"total", "1"},
                                                              {"loaded", "1"},
                                                              {"pending", "0"},
                                                              {"transferring", "0"},
                                                              {"failed", "0"},
                                                              {"missing", "0"},
                                                              {"removed", "0"},
                                                              {"local_only", "0"}}));
  // The same input again gives the same totals, so the number of log entries stays at one.
  log_totals_if_changed(memory, *db, sync_state.get(), "v1", std::nullopt);
  EXPECT_EQ(log.with_message("asset totals changed").size(), 1u);
  // The same rows counted with an actor: the file is now owed up.
  log_totals_if_changed(memory, *db, sync_state.get(), "v1", 7);
  changed = log.with_message("asset totals changed");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[1].field("pending"), "1");

  // A vault whose store can't be read only logs at debug level.
  fs::create_directories(data() / "v2" / "sync.db");
  log_totals_if_changed(memory, *db, sync_state.get(), "v2", std::nullopt);
  auto unavailable = log.with_message("asset totals unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].level, log::Level::Debug);
  EXPECT_EQ(unavailable[0].field("local_id"), "v2");
}

// ----------------------------------------------------------------- restore

TEST_F(SyncAssetStatus, RestoreMarksTheRowAndClearsItsCauseAlone) {
  enable();
  // The row gets a register entry, an older materialized revision, a cause and a held hash, so the
  // final comparison can show that a restore leaves the other fields alone.
  AssetRow row = synced(0xab, "assets/a.png", "abc");
  row.reg = entry("assets/a.png", 3, false);
  row.materialized = db::AssetRevision{2, 9};
  row.cause = AssetCause::Quota;
  row.held_hash = digest_of("older");
  put(row);

  // An id must be 32 hex digits: one too few, one too many and one wrong letter are each refused
  // with the id repeated. The last id is well formed but matches no row, so it gets a different
  // message.
  const struct {
    std::string id;
    std::string message;
  } refused[] = {
      {std::string(31, 'a'), "invalid path: invalid asset id: " + std::string(31, 'a')},
      {std::string(33, 'a'), "invalid path: invalid asset id: " + std::string(33, 'a')},
      {std::string(31, 'a') + "g", "invalid path: invalid asset id: " + std::string(31, 'a') + "g"},
      {std::string(32, 'c'), "invalid path: " + std::string(32, 'c') +
                                 " is not an asset this vault knows about; nothing was restored"},
  };
  for (const auto& c : refused) {
    auto r = call(commands(), "sync_restore_asset", Json{{"vaultId", "v1"}, {"assetId", c.id}});
    EXPECT_FALSE(r.ok) << c.id;
    EXPECT_EQ(r.message(), c.message);
  }
  auto unknown_vault =
      call(commands(), "sync_restore_asset", Json{{"vaultId", "nope"}, {"assetId", "x"}});
  // The asset id "x" is malformed too, but the vault is checked first and its error is the one
  // reported.
  EXPECT_EQ(unknown_vault.message(), "vault error: unknown vault: nope");

  auto r = call(commands(), "sync_restore_asset",
                Json{{"vaultId", "v1"}, {"assetId", std::string(32, 'A') + ""}});
  EXPECT_FALSE(r.ok);  // no asset 0xaa...
  // Upper-case digits are accepted: sixteen times "AB" finds the row written with id_of(0xab).
  r = call(commands(), "sync_restore_asset",
           Json{{"vaultId", "v1"}, {"assetId", "ABABABABABABABABABABABABABABABAB"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  auto after = db->asset_row("v1", id_of(0xab));
  // Two checks in one: the read succeeded, and it found a row.
  ASSERT_TRUE(after && *after);
  // Built from the row as it was stored, with just the two expected changes, so a restore that
  // touched another field would fail the comparison.
  AssetRow expected = row;
  expected.restore = true;
  expected.cause.reset();
  EXPECT_EQ(**after, expected);
}

// ------------------------------------------------------------------ delete

TEST_F(SyncAssetStatus, AnEverywhereDeleteRefusedLeavesTheFileAndNoIntent) {
  enable();
  // Sets up the three refusals: a file that a note links to, a file without a row, and a file
  // rewritten after its row recorded the digest of "abc".
  synced(0x01, "assets/photo.png", "abc");
  put_file("Notes/a.md", "![](assets/photo.png)");
  put_file("assets/x.png", "never synced");
  synced(0x02, "assets/edited.png", "abc");
  put_file("assets/edited.png", "changed since");
  log::CaptureLog log;

  const struct {
    std::string rel;
    std::string message;
  } cases[] = {
      {"assets/photo.png", "photo.png is used by a note; nothing was deleted"},
      {"assets/x.png",
       "invalid path: Nolvi hasn't synced this file yet, so it can't delete assets/x.png on your "
       "other devices. You can delete it on this device."},
      {"assets/edited.png",
       "invalid path: assets/edited.png was not the file this delete described; nothing was "
       "deleted and nothing was published"},
  };
  for (const auto& c : cases) {
    auto r = remove(c.rel);
    EXPECT_FALSE(r.ok) << c.rel;
    EXPECT_EQ(r.message(), c.message);
    // A refusal must leave the file where it was, whichever step refused.
    EXPECT_TRUE(fs::exists(vault() / c.rel)) << c.rel;
  }
  // An intent left behind would publish a tombstone and delete the file on the other devices
  // although it was kept here.
  EXPECT_TRUE(intents().empty());
  auto recorded = log.with_message(
      "recording a delete intent; the deletion replicates as an authenticated tombstone");
  // The intent is recorded before the note check and the Trash step, so both of those refusals
  // have one to take back. The file without a row has no asset to name and is refused before that
  // point.
  EXPECT_EQ(recorded.size(), 2u);  // the used and the edited file
  auto cleared = log.with_message("delete refused; clearing the intent so no tombstone publishes");
  // All three refusals go through the same clearing step, the one without a recorded intent
  // included. The entries follow the order of the cases.
  ASSERT_EQ(cleared.size(), 3u);
  EXPECT_EQ(cleared[0].field("reason"), "a note picked the asset up since the scan");
  EXPECT_EQ(cleared[1].field("reason"),
            "this file isn't synced, so there's nothing to delete on other devices");
  EXPECT_EQ(cleared[2].field("reason"), "the trash owner refused (reused path or edited bytes)");

  // The argument is case-sensitive. It is rejected while the arguments are read, with a message
  // that lists the accepted spellings.
  auto bad_scope = remove("assets/photo.png", "Everywhere");
  EXPECT_FALSE(bad_scope.ok);
  EXPECT_EQ(bad_scope.message(),
            "invalid args `scope` for command `sync_delete_asset_everywhere`: unknown variant "
            "`Everywhere`, expected `everywhere` or `local-only`");
}

TEST_F(SyncAssetStatus, AnEverywhereDeleteTrashesTheFileAndMarksItsIntent) {
  enable();
  synced(0x01, "assets/photo.png", "abc");
  auto r = remove("assets/photo.png");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  EXPECT_FALSE(fs::exists(vault() / "assets/photo.png"));
  EXPECT_TRUE(trashed("photo.png"));
  // The intent keeps the path, the asset id and the mark that the file reached the Trash. It stays
  // in the store after the command has succeeded.
  EXPECT_EQ(intents(), (std::vector<db::AssetIntent>{{"assets/photo.png", id_of(0x01), true}}));
}

TEST_F(SyncAssetStatus, ARecordingsTranscriptFollowsByItsOwnRules) {
  enable();
  const NoteReference notes = asset_files::asset_mentioned_in_notes;
  // Calls the delete function itself, because the command answers null and would hide the outcome.
  // The three parts compared below include the transcript's path, if it was removed, and what
  // happened to it.
  auto run = [&](const std::string& rel) {
    kernel::fs::FileWriteLock lock;
    auto done = delete_asset(*db, exhaustion, vault(), "v1", rel, DeleteScope::Everywhere,
                             std::nullopt, notes);
    EXPECT_TRUE(done) << rel << ": " << done.error().message();
    return done ? *done : DeleteOutcome{};
  };
  // A transcript a note references stays.
  synced(0x01, "assets/a.ogg", "voice a");
  put_file("assets/a.vtt", "WEBVTT a");
  put_file("Notes/n.md", "see a.vtt");
  // The note just mentions the name in plain text, without a link, and that is enough to keep the
  // transcript. The recording is deleted all the same.
  EXPECT_EQ(run("assets/a.ogg"), (DeleteOutcome{std::nullopt, kSidecarStays, false}));
  EXPECT_TRUE(trashed("a.ogg"));
  EXPECT_TRUE(fs::exists(vault() / "assets/a.vtt"));
  // One the store doesn't know goes to the Trash here.
  synced(0x02, "assets/b.ogg", "voice b");
  put_file("assets/b.vtt", "WEBVTT b");
  // The transcript has no row, so there is no asset to delete elsewhere. Its path is returned
  // because the file did leave the vault.
  EXPECT_EQ(run("assets/b.ogg"), (DeleteOutcome{"assets/b.vtt", kSidecarLocal, false}));
  EXPECT_TRUE(trashed("b.vtt"));
  // A synced one is deleted everywhere too.
  synced(0x03, "assets/c.ogg", "voice c");
  synced(0x04, "assets/c.vtt", "WEBVTT c");
  // This transcript has its own row and so gets its own intent beside that of the recording.
  EXPECT_EQ(run("assets/c.ogg"), (DeleteOutcome{"assets/c.vtt", kSidecarReplicates, false}));
  EXPECT_TRUE(trashed("c.vtt"));
  // None at all: nothing to do.
  synced(0x05, "assets/d.ogg", "voice d");
  // The same outcome as for a transcript that was kept: no path and kSidecarStays. A caller can't
  // tell the two apart from this value.
  EXPECT_EQ(run("assets/d.ogg"), (DeleteOutcome{std::nullopt, kSidecarStays, false}));

  std::vector<db::AssetIntent> trashed_intents;
  // Each delete that replicates must have its intent marked as trashed. The transcript of b went
  // to the Trash without one, which is why it is not among the five.
  for (const auto& i : intents()) {
    EXPECT_TRUE(i.trashed) << i.path;
    trashed_intents.push_back(i);
  }
  EXPECT_EQ(trashed_intents.size(), 5u);  // four recordings and c.vtt
}

TEST_F(SyncAssetStatus, WithSyncOffEverywhereIsLocalOnly) {
  synced(0x01, "assets/photo.png", "abc");
  // The row is still in the store, so it is the switched-off sync, not an unknown file, that turns
  // this delete into a local one.
  ASSERT_TRUE(db->set_enabled("v1", false));
  log::CaptureLog log;
  auto r = remove("assets/photo.png");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(trashed("photo.png"));
  EXPECT_TRUE(intents().empty());
  auto local = log.with_message("deleting an asset locally only; nothing replicates");
  ASSERT_EQ(local.size(), 1u);
  // The log keeps the scope that was asked for, even though the delete was carried out on this
  // device alone.
  EXPECT_EQ(local[0].field("scope"), "Everywhere");
  EXPECT_EQ(local[0].field("path"), "assets/photo.png");

  // Asked for here only, a synced file never records an intent either.
  enable();
  synced(0x02, "assets/b.png", "b");
  ASSERT_TRUE(remove("assets/b.png", "local-only").ok);
  EXPECT_TRUE(trashed("b.png"));
  EXPECT_TRUE(intents().empty());
  local = log.with_message("deleting an asset locally only; nothing replicates");
  // The capture spans the whole test, so the second delete adds to the first entry and is found at
  // index 1.
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[1].field("scope"), "LocalOnly");
}

}  // namespace
}  // namespace nolvi::features::sync::asset_status
