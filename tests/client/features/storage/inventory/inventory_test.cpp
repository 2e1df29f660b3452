/*
 * Checks what build_inventory tells of a vault's files from the disk, the sync store and the lane,
 * then tries the standing rules, path refusals and JSON forms by themselves. A typical inventory
 * test writes files with put, calls use_sync, plants rows with put_asset and sql, scripts
 * lane->statuses, and reads the result through rows. use_sync has to come before anything that
 * touches sync_db or lane, as it creates both. A stored row and its scripted status meet only
 * through the first byte of the asset id, so the ids within one test must differ in that byte.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/features/storage/storage.hpp"
#include "client/features/storage/support.hpp"
#include "client/kernel/sync_status/sync_state.hpp"

namespace nolvi::features::storage::test {
namespace {

using sync::db::AssetLocal;
using sync::db::AssetRegister;
using sync::db::AssetRevision;

// Serves as a content hash. Equal bytes give equal arrays, so a test decides by `b` alone whether
// two hashes match: filled<32>(2) against filled<32>(0xee) is a file whose bytes differ from its
// register's.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> out{};
  out.fill(b);
  return out;
}

// A row of `path` with a register at `revision` written by `actor`, its
// bytes held here under the same hash.
AssetRow registered(std::uint8_t id, std::string path, std::uint64_t counter, std::uint64_t actor,
                    bool tombstone = false, bool local_hash = true) {
  AssetRow row;
  row.asset = asset(id);
  // Copied here because `path` is moved into the register just below; in the other order row.path
  // would get a moved-from string.
  row.path = path;
  row.reg = AssetRegister{
      AssetRevision{counter, actor}, std::move(path), filled<32>(id), 10, tombstone, {}, {}};
  // With local_hash false the row still has a local part of size 10, only without a hash. That
  // missing hash is what keeps a tombstone from counting as a live claim.
  row.local = AssetLocal{10, 0, local_hash ? std::optional(filled<32>(id)) : std::nullopt};
  return row;
}

// Path and asset id stay unset, since FakeLane::asset_status_entry fills them from the row it is
// asked about. The size agrees with the one registered() gives.
AssetStatus status(AssetState state, bool deletable = true, bool owed_up = false) {
  AssetStatus s;
  s.state = state;
  s.deletable = deletable;
  s.owed_up = owed_up;
  s.size_bytes = 10;
  s.bytes_local = true;
  return s;
}

// Answers with fixed device names and one transfer under way; `fail` turns the progress answer
// into an error.
class FakeSyncState final : public kernel::sync_status::SyncState {
 public:
  std::optional<std::vector<kernel::sync_status::DeviceEntry>> device_entries() override {
    // The first name has quotes and non-ASCII letters to try the JSON writer. The second entry is
    // blank: the standing test has a row written by actor 10, which is "a" in hex, and expects it
    // to come out as an unnamed device.
    return std::vector<kernel::sync_status::DeviceEntry>{{"9", "Pixel \"7\" – Ånne"}, {"a", ""}};
  }
  Result<std::set<std::string, std::less<>>> asset_progress(std::string_view vault) override {
    if (fail) return std::unexpected(CommandError::sync("sync state lock poisoned"));
    EXPECT_EQ(vault, "v1");
    // A path in this set reaches the lane as in flight, and FakeLane then reports Transferring
    // whatever state the test scripted.
    return std::set<std::string, std::less<>>{"assets/moving.png"};
  }
  bool fail = false;
};

class StorageInventory : public StorageFixture {
 public:
  // Builds the inventory and keys it by path. The " (absent)" suffix keeps a row without a file
  // from overwriting one on disk at the same path. If the build fails, the check is recorded and
  // an empty map comes back, so callers assert the size before they look at rows.
  std::map<std::string, InventoryRow> rows() {
    auto inv = build_inventory(sources, "v1", vault());
    EXPECT_TRUE(inv) << inv.error().message();
    std::map<std::string, InventoryRow> out;
    if (inv) {
      for (const auto& r : inv->rows) out[r.rel_path + (r.on_disk ? "" : " (absent)")] = r;
    }
    return out;
  }
};

TEST_F(StorageInventory, WithoutASyncStoreEverythingIsSyncOffAndLocal) {
  put("assets/photo.png");
  put("Notes/a.md");
  put("Notes/b.pdf");
  put("assets/sub/README");
  auto inv = build_inventory(sources, "v1", vault());
  ASSERT_TRUE(inv) << inv.error().message();
  // Building an inventory only reads; it must not leave a new sync database behind for a vault
  // that never had one.
  EXPECT_FALSE(fs::exists(data() / "v1/sync.db"));
  const Json json = write_inventory(*inv);
  EXPECT_EQ(json["vault_id"], "v1");
  ASSERT_EQ(json["rows"].size(), 4u);
  // Notes/a.md, Notes/b.pdf, assets/photo.png, assets/sub/README.
  const Json& photo = json["rows"][2];
  // The whole text is compared, so the order of the keys is held too. The time differs from run to
  // run and is therefore spliced in from the row itself; size_bytes is 1 because put writes "x" by
  // default.
  EXPECT_EQ(
      photo.dump(),
      R"({"rel_path":"assets/photo.png","name":"photo.png","kind":"image","size_bytes":1,)"
      R"("modified_ms":)" +
          photo["modified_ms"].dump() +
          R"(,"on_disk":true,"standing":"sync-off","openable":true,"last_synced_from":null,)"
          R"("lifecycle":null,"restorable":false,"deletable":true,"delete_scope":"local-only"})");
  // The splice above would also match a null time, so the type needs a check of its own.
  EXPECT_TRUE(photo["modified_ms"].is_number_unsigned());
  for (const Json& row : json["rows"]) {
    EXPECT_EQ(row["standing"], "sync-off") << row.dump();
    EXPECT_EQ(row["delete_scope"], "local-only") << row.dump();
  }
  EXPECT_EQ(json["rows"][0]["kind"], "note");
  EXPECT_FALSE(json["rows"][0]["deletable"]);
  EXPECT_EQ(json["rows"][1]["kind"], "document");
  EXPECT_FALSE(json["rows"][1]["deletable"]);  // outside assets/
  EXPECT_EQ(json["rows"][3]["kind"], "other");
  // The folder counts here, not the kind: a file of kind "other" in a subfolder of assets/ may be
  // deleted, while the document outside it may not.
  EXPECT_TRUE(json["rows"][3]["deletable"]);
}

TEST_F(StorageInventory, AStoreWithSyncOffStandsSyncOffWithLocalScopes) {
  put("assets/photo.png");
  use_sync();
  ASSERT_TRUE(sync_db->put_asset("v1", registered(1, "assets/photo.png", 1, 7)));
  lane->statuses[1] = status(AssetState::Loaded);
  // Sync is turned off after the row is stored, so the store still knows the asset when the
  // inventory is built.
  ASSERT_TRUE(sync_db->set_enabled("v1", false));
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  const InventoryRow& photo = r["assets/photo.png"];
  EXPECT_EQ(photo.standing, Standing::SyncOff);
  EXPECT_EQ(photo.delete_scope, DeleteScope::LocalOnly);
  EXPECT_TRUE(photo.deletable);
  // The lane's Loaded status is still handed on with sync off, though the standing and the scope
  // no longer follow it.
  ASSERT_TRUE(photo.lifecycle);
  // Actor 7 is the account's own actor from use_sync, and the local hash equals the register's, so
  // the bytes are this device's.
  EXPECT_EQ(photo.last_synced_from, (LastSyncedFrom{LastSyncedFrom::Kind::ThisDevice, {}}));
}

TEST_F(StorageInventory, StandingFollowsTheRegistryTheLaneAndThePathRule) {
  for (const char* rel :
       {"Notes/synced.md", "Notes/syncing.md", "Notes/new.md", "assets/a.md", "assets/owed.ogg",
        "assets/big.ogg", "assets/photo.png", "assets/fresh.png", "Docs/b.pdf", "assets/moving.png",
        "assets/gone.png"}) {
    put(rel);
  }
  use_sync();
  auto sync_state = std::make_shared<FakeSyncState>();
  sources.sync_state = sync_state;
  // 32 hex digits make a 16-byte page id. Three pages are registered; Notes/new.md is left out and
  // so must come out as NotSynced.
  sql("INSERT INTO page_registry (path, page_id) VALUES ('Notes/synced.md', x'" +
      std::string(32, '1') + "'), ('Notes/syncing.md', x'" + std::string(32, '2') +
      "'), ('assets/a.md', x'" + std::string(32, '3') + "')");
  sql("INSERT INTO sync_frames (page, actor, seq, frame) VALUES (x'" + std::string(32, '2') +
      "', 7, 1, x'00')");
  // The number given to registered() is the asset id's byte and the last one the actor. owed.ogg
  // is Loaded but owed up, which must give Syncing rather than Synced; removed.png has no file on
  // disk, since no put names it.
  const std::vector<std::pair<AssetRow, AssetStatus>> plane = {
      {registered(1, "assets/owed.ogg", 1, 7), status(AssetState::Loaded, true, true)},
      {registered(2, "assets/big.ogg", 1, 7), status(AssetState::LocalOnly)},
      {registered(3, "assets/photo.png", 1, 9), status(AssetState::Loaded)},
      {registered(4, "assets/moving.png", 1, 10), status(AssetState::Pending)},
      {registered(5, "assets/gone.png", 1, 11), status(AssetState::Failed, false)},
      {registered(6, "assets/removed.png", 2, 9, true, false), status(AssetState::Removed)},
  };
  for (const auto& [row, s] : plane) {
    ASSERT_TRUE(sync_db->put_asset("v1", row));
    lane->statuses[row.asset[0]] = s;
  }
  // These two follow the loop because it assigns whole statuses and would wipe them out.
  lane->statuses[6].restorable = true;
  lane->statuses[2].cause = sync::db::AssetCause::TooLarge;

  auto r = rows();
  const std::map<std::string, Standing> expected = {
      {"Notes/synced.md", Standing::Synced},
      {"Notes/syncing.md", Standing::Syncing},
      {"Notes/new.md", Standing::NotSynced},
      {"assets/a.md", Standing::Synced},  // follows the registry like any ".md"
      {"assets/owed.ogg", Standing::Syncing},
      {"assets/big.ogg", Standing::StaysHere},
      {"assets/photo.png", Standing::Synced},
      {"assets/fresh.png", Standing::NotSynced},
      {"Docs/b.pdf", Standing::StaysHere},
      {"assets/moving.png", Standing::Syncing},
      {"assets/gone.png", Standing::NeedsAttention},
      {"assets/removed.png (absent)", Standing::NeedsAttention},
  };
  // Eleven files and one absent row make twelve. This has to be asserted before r[path] is used
  // below, as operator[] would add a default row for a missing key and hide the gap.
  ASSERT_EQ(r.size(), expected.size());
  for (const auto& [path, standing] : expected) {
    EXPECT_EQ(standing_text(r[path].standing), standing_text(standing)) << path;
  }
  // Owned paths go everywhere; the lane decides whether they may go.
  EXPECT_EQ(r["assets/photo.png"].delete_scope, DeleteScope::Everywhere);
  EXPECT_TRUE(r["assets/photo.png"].deletable);
  EXPECT_FALSE(r["assets/gone.png"].deletable);
  // No stored row owns this path, so a delete has nothing to reach beyond this device.
  EXPECT_EQ(r["assets/fresh.png"].delete_scope, DeleteScope::LocalOnly);
  EXPECT_TRUE(r["assets/fresh.png"].deletable);
  // The lane was scripted with Pending; the state is Transferring because the sync state lists the
  // path as moving.
  EXPECT_EQ(r["assets/moving.png"].lifecycle->state, AssetState::Transferring);

  // Removed elsewhere and absent here: listed, not on disk, restorable,
  // and not deletable since no live row owns the path.
  const InventoryRow& removed = r["assets/removed.png (absent)"];
  EXPECT_FALSE(removed.on_disk);
  EXPECT_FALSE(removed.openable);
  EXPECT_EQ(removed.modified_ms, std::nullopt);
  EXPECT_TRUE(removed.restorable);
  EXPECT_FALSE(removed.deletable);
  EXPECT_EQ(removed.delete_scope, DeleteScope::LocalOnly);
  EXPECT_EQ(removed.last_synced_from, std::nullopt);  // a tombstone names no writer

  // Who the bytes came from.
  using Kind = LastSyncedFrom::Kind;
  // The actors decide: 7 is this device, 9 has a named entry, 10 a blank one and 11 none, and the
  // last two both give OtherDevice.
  EXPECT_EQ(r["assets/owed.ogg"].last_synced_from, (LastSyncedFrom{Kind::ThisDevice, {}}));
  EXPECT_EQ(r["assets/photo.png"].last_synced_from,
            (LastSyncedFrom{Kind::Device, "Pixel \"7\" – Ånne"}));
  EXPECT_EQ(r["assets/moving.png"].last_synced_from, (LastSyncedFrom{Kind::OtherDevice, {}}));
  EXPECT_EQ(r["assets/gone.png"].last_synced_from, (LastSyncedFrom{Kind::OtherDevice, {}}));
  // Quotes are escaped, while the dash and the accented letter stay as UTF-8.
  EXPECT_EQ(write_last_synced_from(*r["assets/photo.png"].last_synced_from).dump(),
            R"({"kind":"device","name":"Pixel \"7\" – Ånne"})");

  // A sync state that can't be read fails the whole inventory.
  sync_state->fail = true;
  auto failed = build_inventory(sources, "v1", vault());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sync error: sync state lock poisoned");
}

TEST_F(StorageInventory, TheLiveRowOfTheHighestRevisionOwnsAPath) {
  put("assets/a.png");
  use_sync();
  // 1: live at revision 2; 2: live at revision 3 by another actor, bytes
  // different from the register's; 3: a tombstone at revision 9 with no
  // local hash, which claims nothing.
  AssetRow mine = registered(1, "assets/a.png", 2, 7);
  AssetRow theirs = registered(2, "assets/a.png", 3, 8);
  // The register of asset 2 holds filled<32>(2), so these bytes are not the ones actor 8
  // registered.
  theirs.local->hash = filled<32>(0xee);
  AssetRow dead = registered(3, "assets/a.png", 9, 9, true, false);
  for (const AssetRow* row : {&mine, &theirs, &dead}) ASSERT_TRUE(sync_db->put_asset("v1", *row));
  lane->statuses[1] = status(AssetState::Loaded);
  lane->statuses[2] = status(AssetState::Pending);
  lane->statuses[3] = status(AssetState::Removed);
  auto r = rows();
  // Three stored rows name this path, yet the one file gives one inventory row.
  ASSERT_EQ(r.size(), 1u);
  const InventoryRow& row = r["assets/a.png"];
  ASSERT_TRUE(row.lifecycle);
  // Among the live rows revision 3 beats 2. The tombstone's 9 is higher than both but must not
  // take the path.
  EXPECT_EQ(row.lifecycle->asset_id, asset(2));
  EXPECT_EQ(row.standing, Standing::Syncing);
  // Local bytes other than the register's: nobody is named.
  EXPECT_EQ(row.last_synced_from, std::nullopt);

  EXPECT_TRUE(scan::revision_order(theirs, mine) > 0);
  // The order looks at revisions and lets a tombstone win, so is_live_claim has to sort out dead
  // rows separately.
  EXPECT_TRUE(scan::revision_order(dead, theirs) > 0);
  AssetRow bare;
  bare.asset = asset(0xff);
  EXPECT_TRUE(scan::revision_order(bare, mine) < 0);  // a register outranks none
  EXPECT_FALSE(scan::is_live_claim(dead));
  // Bytes held here make even a tombstone a claim, and the hash need not be the register's: this
  // one is filled<32>(1) against filled<32>(3).
  dead.local->hash = filled<32>(1);
  EXPECT_TRUE(scan::is_live_claim(dead));
}

TEST_F(StorageInventory, WithoutAnAccountNothingIsClassifiedAndNotesAreNotSynced) {
  put("Notes/a.md");
  put("assets/p.png");
  use_sync();
  // Only the pointer in `sources` is dropped. The store and the lane stay, so what changes below
  // is due to the missing account.
  sources.account = nullptr;
  sql("INSERT INTO page_registry (path, page_id) VALUES ('Notes/a.md', x'" + std::string(32, '1') +
      "')");
  ASSERT_TRUE(sync_db->put_asset("v1", registered(1, "assets/p.png", 1, 7)));
  lane->statuses[1] = status(AssetState::Loaded);
  auto r = rows();
  // The page is in the registry, but without an account that is not enough to call it synced.
  EXPECT_EQ(r["Notes/a.md"].standing, Standing::NotSynced);
  // FakeLane counts its classify calls, so zero shows that the lane was never asked to classify
  // the row.
  EXPECT_EQ(lane->classified, 0);
  // Without the lane, this build tells nothing of sync.
  sources.lane = nullptr;
  EXPECT_EQ(rows()["assets/p.png"].standing, Standing::SyncOff);
}

TEST(StorageStanding, RulesInOrder) {
  SyncView on;
  on.sync_on = true;
  SyncView off;
  // Copied after sync_on was set on `on`, so this view has sync on as well and differs only by its
  // registry.
  SyncView registered = on;
  // The flag beside a path parts Synced (false) from Syncing (true); a path that is not in the map
  // is NotSynced.
  registered.registry.emplace();
  (*registered.registry)["a.md"] = false;
  (*registered.registry)["b.md"] = true;
  auto with = [](AssetState state, bool owed_up = false, bool held = false) {
    AssetStatus s;
    s.state = state;
    s.owed_up = owed_up;
    s.held = held;
    return s;
  };
  // Earlier rules win. No view, or one with sync off, gives SyncOff even for a Loaded asset. A
  // lower-case ".md" path then goes by the registry and ignores its lifecycle, so a.md with
  // LocalOnly is NotSynced, whereas a.MD is no page and stays here. Next comes the lifecycle,
  // where owed_up or held turns Loaded into Syncing. Without one, the path decides: assets/x.png
  // could still be synced, assets/x.mp4 stays here.
  const struct {
    std::string_view path;
    std::optional<AssetStatus> lifecycle;
    const SyncView* view;
    Standing standing;
  } cases[] = {
      {"x.png", std::nullopt, nullptr, Standing::SyncOff},
      {"x.png", with(AssetState::Loaded), &off, Standing::SyncOff},
      {"a.md", std::nullopt, &registered, Standing::Synced},
      {"b.md", std::nullopt, &registered, Standing::Syncing},
      {"c.md", std::nullopt, &registered, Standing::NotSynced},
      {"a.md", with(AssetState::LocalOnly), &on, Standing::NotSynced},
      {"a.MD", std::nullopt, &on, Standing::StaysHere},
      {"x.png", with(AssetState::Loaded), &on, Standing::Synced},
      {"x.png", with(AssetState::Loaded, true), &on, Standing::Syncing},
      {"x.png", with(AssetState::Loaded, false, true), &on, Standing::Syncing},
      {"x.png", with(AssetState::Pending), &on, Standing::Syncing},
      {"x.png", with(AssetState::Transferring), &on, Standing::Syncing},
      {"x.png", with(AssetState::LocalOnly), &on, Standing::StaysHere},
      {"x.png", with(AssetState::Missing), &on, Standing::NeedsAttention},
      {"x.png", with(AssetState::Failed), &on, Standing::NeedsAttention},
      {"x.png", with(AssetState::Removed), &on, Standing::NeedsAttention},
      {"assets/x.png", std::nullopt, &on, Standing::NotSynced},
      {"assets/x.vtt", std::nullopt, &on, Standing::NotSynced},
      {"assets/x.mp4", std::nullopt, &on, Standing::StaysHere},
  };
  for (const auto& c : cases) {
    // standing_of takes a null pointer for "no lifecycle", so the optional is unwrapped to the
    // address of the value inside the case.
    EXPECT_EQ(standing_text(standing_of(c.path, c.lifecycle ? &*c.lifecycle : nullptr, c.view)),
              standing_text(c.standing))
        << c.path;
  }
}

TEST(StorageScan, AssetPathRefusals) {
  // One bad segment anywhere refuses the path: an empty one, one with a leading or trailing full
  // stop, or a name that Windows reserves, such as "con". The extension must also be of a carried
  // type, in either case. The assets/ folder itself is not required, as x.vtt shows.
  const struct {
    std::string_view path;
    bool carried;
  } cases[] = {
      {"assets/a.png", true},
      {"a/b/c.OGG", true},
      {"x.vtt", true},
      {"", false},
      {"/assets/a.png", false},
      {"assets/", false},
      {"assets//a.png", false},
      {"assets/.hidden.png", false},
      {".assets/a.png", false},
      {"assets/a.png.", false},
      {"assets/con/a.png", false},
      {"assets/.nolvi-paste-1.png", false},
      {"assets/doc.pdf", false},
      {"assets/README", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!scan::asset_path_refusal(c.path).has_value(), c.carried) << c.path;
  }
}

TEST(StorageRecords, JsonForms) {
  AssetStatus s;
  s.path = "assets/a.png";
  s.asset_id = asset(0xab);
  // A last byte unlike the rest shows that the id is written in byte order, first to last.
  s.asset_id[15] = 0x01;
  s.size_bytes = 5;
  // Only the path, id and size were set, so the other values are the defaults of AssetStatus; the
  // cap is 25 × 1024 × 1024 bytes.
  EXPECT_EQ(write_asset_status(s).dump(),
            R"({"path":"assets/a.png","asset_id":"ababababababababababababababab01",)"
            R"("state":"loaded","cause":null,"size_bytes":5,"cap_bytes":26214400,)"
            R"("restorable":false,"deletable":false,"owed_up":false,"bytes_local":false,)"
            R"("held":false})");
  s.state = AssetState::LocalOnly;
  s.cause = sync::db::AssetCause::PathTooLong;
  const Json j = write_asset_status(s);
  EXPECT_EQ(j["state"], "local-only");
  EXPECT_EQ(j["cause"], "path-too-long");

  using Kind = LastSyncedFrom::Kind;
  // These kinds are spelled with underscores, while states, causes and scopes use hyphens. The
  // "name" key is left out altogether when there is no name, not written as null.
  EXPECT_EQ(write_last_synced_from({Kind::ThisDevice, {}}).dump(), R"({"kind":"this_device"})");
  EXPECT_EQ(write_last_synced_from({Kind::OtherDevice, {}}).dump(), R"({"kind":"other_device"})");
  EXPECT_EQ(write_last_synced_from({Kind::External, {}}).dump(), R"({"kind":"external"})");

  EXPECT_EQ(write_delete_scope(DeleteScope::Everywhere), "everywhere");
  EXPECT_EQ(write_delete_scope(DeleteScope::LocalOnly), "local-only");
  EXPECT_EQ(read_delete_scope("everywhere"), DeleteScope::Everywhere);
  EXPECT_EQ(read_delete_scope("local-only"), DeleteScope::LocalOnly);
  // Reading is exact: another case, an underscore or an empty string is refused, and the message
  // quotes the input unchanged.
  for (const char* bad : {"Everywhere", "local_only", "LOCAL-ONLY", ""}) {
    auto read = read_delete_scope(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error(),
              "unknown variant `" + std::string(bad) + "`, expected `everywhere` or `local-only`");
  }

  // The name is written just as the NoteRef holds it, even when it is only ".md".
  const files::NoteRef notes[] = {{"Journal/2024-05-01.md", "2024-05-01"}, {"x/.md", ".md"}};
  EXPECT_EQ(write_note_refs(notes).dump(),
            R"([{"rel_path":"Journal/2024-05-01.md","name":"2024-05-01"},)"
            R"({"rel_path":"x/.md","name":".md"}])");
}

}  // namespace
}  // namespace nolvi::features::storage::test
