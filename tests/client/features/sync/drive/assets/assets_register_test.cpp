// The register's two ends on one device: which assets a round tombstones
// (delete intents discharged, dead own entries withdrawn) and how a page of
// other devices' entries lands on the rows and files. Real files, a real
// sync store and the freedesktop trash in a temporary data home.

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/drive/assets/assets.hpp"
#include "sync-protocol/assets.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/drive/asset_vault.hpp"
#include "tests/client/kernel/temp_dir.hpp"
#include "tests/client/support/scoped_env.hpp"

namespace nolvi::features::sync::drive::assets {
namespace {

namespace fsys = std::filesystem;
using db::AssetBlobRef;
using db::AssetLocal;
using db::AssetRegister;
using db::AssetRevision;
using project::TombstoneVerdict;
using sync_protocol::Digest;

using asset_testing::digest_of;
using asset_testing::id_of;
using asset_testing::kVault;
using asset_testing::local_row;
using asset_testing::register_at;

// Passed as the device's own actor. Whether an entry is this device's or a peer's is decided by
// comparing it with the actor in the revision.
constexpr std::uint64_t kMe = 7;
constexpr std::uint64_t kPeer = 9;
constexpr std::string_view kPhoto = "assets/photo.png";

// A vault with an "assets" folder and a trash of its own.
struct Vault : asset_testing::Vault {
  // Points the data home at a folder inside the vault's own temporary directory, so trashed files
  // can be checked and each vault starts with an empty trash. The base class is built first, which
  // is why dir can be used here, and the variable is restored before the base goes.
  test::ScopedEnv env;
  Vault() : env{{"XDG_DATA_HOME", (dir / "xdg").c_str()}} {
    fsys::create_directories(root() / "assets");
  }
  // The freedesktop layout keeps trashed files under Trash/files by their own name. That name is
  // predictable here because these tests trash one file per vault.
  fsys::path trashed(std::string_view name) const {
    return dir / "xdg" / "Trash" / "files" / std::string(name);
  }
  // Two layers come back from the store: the read may fail, and the row may be absent. A failure
  // is reported as a test failure first and then looks like an absent row.
  std::optional<AssetRow> row(const AssetId& asset) {
    auto r = db->asset_row(kVault, asset);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  std::vector<db::AssetIntent> intents() {
    auto r = db->asset_intents(kVault);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<db::AssetIntent>{};
  }
  // Plants a transfer session at the given revision; the other columns are fillers. Counter and
  // actor are cast because the store binds signed 64-bit integers.
  void session(const AssetId& asset, AssetRevision rev) {
    auto put = db->with_conn_write(kVault, [&](sqlstore::Connection& conn) {
      return db::rows::run(
          conn,
          "INSERT INTO sync_asset_sessions (asset, rev_counter, rev_actor, token, nonce, sha256, "
          "total_len, plain_hash, sent, covered) VALUES (?1, ?2, ?3, 't', zeroblob(24), "
          "zeroblob(32), 5, zeroblob(32), 0, 0)",
          {std::span<const std::uint8_t>(asset), static_cast<std::int64_t>(rev.counter),
           static_cast<std::int64_t>(rev.actor)});
    });
    ASSERT_TRUE(put) << put.error().message();
  }
  bool has_session(const AssetId& asset) {
    auto s = db->asset_session(kVault, asset);
    EXPECT_TRUE(s);
    return s && s->has_value();
  }
};

// ---- Delete intents and withdrawal ----

TEST(PlanTombstones, DischargesEachIntentOnce) {
  const std::string bytes = "photo bytes";
  // An empty refused means that the intent is discharged and its tombstone listed; otherwise it
  // names the verdict that has to appear in the log.
  struct Case {
    std::string_view name;
    bool with_row = true;
    std::string_view row_path = kPhoto;  // where the row keeps the asset
    bool file = true;                    // the file at the intent's path
    bool linked = false;                 // a note links the file
    bool trashed = false;                // the intent was discharged before
    std::optional<TombstoneVerdict> refused;
    bool want_in_trash = false;
  };
  // The file at the intent's path decides, not the path the row has now. With the row at
  // assets/moved.png, an empty old path means there is nothing left to discharge, while witnessed
  // bytes still lying there go to the trash.
  const Case cases[] = {
      {"a note still links the file", true, kPhoto, true, true, false,
       TombstoneVerdict::DeclinedReferenced},
      {"the row moved elsewhere and the old path is empty", true, "assets/moved.png", false, false,
       false, TombstoneVerdict::AlreadyGone},
      {"the row moved elsewhere and its bytes are still at the old path", true, "assets/moved.png",
       true, false, false, std::nullopt, true},
      {"the witnessed file", true, kPhoto, true, false, false, std::nullopt, true},
      {"no row and no file", false, kPhoto, false},
      {"a trashed intent is not looked at again", true, kPhoto, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    if (c.file) v.put(kPhoto, bytes);
    // The note names the file without its folder, so the link has to be resolved to
    // assets/photo.png before the discharge can be declined.
    if (c.linked) v.put("note.md", "See ![[photo.png]] here.\n");
    // The device witnessed the bytes, wherever it keeps the asset now.
    AssetRow row = local_row(id_of(1), c.row_path, bytes);
    // A leftover hash that a discharge must clear and a refusal must leave as it was; both are
    // checked below.
    row.held_hash = digest_of("older");
    v.put_row(row);
    ASSERT_TRUE(v.db->put_asset_intent(kVault, kPhoto, id_of(1)));
    if (c.trashed) {
      ASSERT_TRUE(v.db->trash_asset_intent(kVault, kPhoto));
    }
    std::vector<AssetRow> rows;
    // The store has the row in every case. The flag decides whether the list handed to the plan
    // has it too.
    if (c.with_row) rows.push_back(row);

    log::CaptureLog log;
    // No hooks are passed, so the notes in the vault are really read for links.
    auto plan =
        lane::plan_tombstones(rows, *v.db, v.lock, v.exhaustion, kVault, v.root(), kMe, true);
    ASSERT_TRUE(plan) << plan.error().message();
    const auto refusals = log.with_message(
        "a recorded delete-everywhere was refused at its discharge; clearing the intent so no "
        "tombstone publishes");
    // A refusal removes the intent altogether, so the deletion is not tried again in a later
    // round. The file and the row stay as they were.
    if (c.refused) {
      EXPECT_TRUE(plan->tombstones.empty());
      ASSERT_EQ(refusals.size(), 1u);
      EXPECT_EQ(refusals[0].field("outcome"), std::string(project::verdict_name(*c.refused)));
      EXPECT_EQ(refusals[0].field("path"), std::string(kPhoto));
      EXPECT_TRUE(v.intents().empty());
      EXPECT_TRUE(plan->intents.empty());
      EXPECT_EQ(fsys::exists(v.at(kPhoto)), c.file);
      EXPECT_EQ(rows[0].held_hash, row.held_hash);
      continue;
    }
    EXPECT_TRUE(refusals.empty());
    EXPECT_EQ(plan->tombstones, std::vector<AssetId>{id_of(1)});
    ASSERT_EQ(plan->intents.size(), 1u);
    // A discharged intent stays, marked as trashed. That mark lets a later round list the
    // tombstone again without touching the path a second time.
    EXPECT_TRUE(plan->intents[0].trashed);
    EXPECT_EQ(fsys::exists(v.trashed("photo.png")), c.want_in_trash);
    // Here the file is back and a note links it, which would normally decline the intent. As the
    // discharge already happened, neither is looked at and the file stays in place.
    if (c.trashed) {
      EXPECT_TRUE(fsys::exists(v.at(kPhoto)));
    }
    if (c.with_row) {
      EXPECT_FALSE(rows[0].held_hash);
    }
    if (!c.with_row) {
      // Listed, but no row carries it, so the push plans nothing.
      EXPECT_TRUE(
          lane::plan_register_writes(rows, plan->tombstones, kMe, {1, kMe}, kVault).empty());
    }
  }
}

TEST(PlanTombstones, WithdrawsOnlyDeadOwnEntriesOfACompleteRead) {
  const std::string bytes = "never published";
  struct Case {
    std::string_view name;
    bool complete = true;
    std::optional<std::string_view> file_at;  // where a file is back
    std::uint64_t writer = kMe;
    bool want = true;
  };
  // Each case after the first changes one condition, and each alone prevents the withdrawal. An
  // incomplete read matters because a newer entry for the asset may not have been seen yet.
  const Case cases[] = {
      {"a dead own entry", true, std::nullopt, kMe, true},
      {"the register read was not complete", false, std::nullopt, kMe, false},
      {"its file is back at its register path", true, "assets/old.png", kMe, false},
      {"its file is back at its row path", true, kPhoto, kMe, false},
      {"another device's entry", true, std::nullopt, kPeer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    // The row has no local half, and its own path differs from the one in the register entry. A
    // file at either place counts as the asset being back, so the cases can test the two
    // separately.
    AssetRow row;
    row.asset = id_of(3);
    row.path = std::string(kPhoto);
    row.reg = register_at("assets/old.png", bytes, {4, c.writer});
    v.put_row(row);
    if (c.file_at) v.put(*c.file_at, bytes);
    std::vector<AssetRow> rows{row};
    log::CaptureLog log;
    auto plan =
        lane::plan_tombstones(rows, *v.db, v.lock, v.exhaustion, kVault, v.root(), kMe, c.complete);
    ASSERT_TRUE(plan) << plan.error().message();
    const auto lines = log.with_message(
        "withdrawing this device's own register entry: its bytes are published nowhere and its "
        "file is gone, so the entry names no asset");
    EXPECT_EQ(lines.size(), c.want ? 1u : 0u);
    EXPECT_EQ(plan->tombstones, c.want ? std::vector<AssetId>{id_of(3)} : std::vector<AssetId>{});
    if (c.want) {
      // The tombstone names what the register last said.
      auto writes = lane::plan_register_writes(rows, plan->tombstones, kMe, {5, kMe}, kVault);
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_TRUE(writes[0].tombstone);
      EXPECT_EQ(writes[0].hash, digest_of(bytes));
      EXPECT_EQ(writes[0].base, digest_of(bytes));
    }
  }
}

// Not being able to tell whether a note links the file is no permission to delete it. The error
// ends the whole plan, and since the intent is still there and not marked as trashed, a later
// round can try again.
TEST(PlanTombstones, ANoteReadFailureEndsThePlanWithTheIntentKept) {
  Vault v;
  v.put(kPhoto, "bytes");
  v.put_row(local_row(id_of(1), kPhoto, "bytes"));
  ASSERT_TRUE(v.db->put_asset_intent(kVault, kPhoto, id_of(1)));
  std::vector<AssetRow> rows{local_row(id_of(1), kPhoto, "bytes")};
  lane::DischargeHooks hooks;
  // Fails the link search without needing a note that really cannot be read.
  hooks.mentioned = [](const fsys::path&, std::string_view) -> Result<bool> {
    return std::unexpected(CommandError::sync("notes unreadable"));
  };
  auto plan =
      lane::plan_tombstones(rows, *v.db, v.lock, v.exhaustion, kVault, v.root(), kMe, true, hooks);
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().message().find("notes unreadable"), std::string::npos);
  ASSERT_EQ(v.intents().size(), 1u);
  EXPECT_FALSE(v.intents()[0].trashed);
  EXPECT_TRUE(fsys::exists(v.at(kPhoto)));
}

// ---- The register apply ----

constexpr sync_protocol::Id16 kRelayVault = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};

// Fills the whole key with one byte. Pages are opened with the 0x21 key, so a record sealed under
// another fill does not open.
sync_protocol::Key key_of(std::uint8_t fill) {
  sync_protocol::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = fill;
  return key;
}

struct Entry {
  std::string path;
  std::string bytes;  // hashed and sized
  // Given as the parent's bytes; encoded() hashes them. Without a value the entry has no parent.
  std::optional<std::string> parent;
  bool tombstone = false;
  // Lets a test state a size that differs from the length of the bytes, to get two entries that
  // disagree in that field alone.
  std::optional<std::uint64_t> size;  // the bytes' own length unless given
};

// Seals any bytes at all, also ones that are no valid entry, so a test can get a record that opens
// under the key and then fails to decode.
relay_client::AssetRecord sealed_plain(const AssetId& asset, AssetRevision rev,
                                       const std::vector<std::uint8_t>& plain,
                                       const sync_protocol::Key& key = key_of(0x21)) {
  relay_client::AssetRecord r;
  r.asset = asset;
  r.revision = rev;
  // Derived from the counter, so that building the same record twice gives the same nonce.
  r.nonce.fill(static_cast<std::uint8_t>(rev.counter));
  r.ciphertext =
      sync_protocol::seal::seal_asset(key, r.nonce, false, kRelayVault, asset, rev.counter,
                                      rev.actor, sync_protocol::ByteView(plain));
  return r;
}

// The frame starts with its version and ends with the tombstone flag. The framing cases rely on
// this when they change the last byte or add one behind it.
std::vector<std::uint8_t> encoded(const Entry& e) {
  sync_protocol::assets::AssetEntry entry{
      e.path, digest_of(e.bytes), e.parent ? std::optional(digest_of(*e.parent)) : std::nullopt,
      e.size.value_or(e.bytes.size()), static_cast<std::uint8_t>(e.tombstone ? 1 : 0)};
  return sync_protocol::assets::encode_asset_entry(entry);
}

relay_client::AssetRecord record(const AssetId& asset, AssetRevision rev, const Entry& e,
                                 const sync_protocol::Key& key = key_of(0x21)) {
  return sealed_plain(asset, rev, encoded(e), key);
}

struct Applied {
  Result<apply::RegisterApply> result;
  std::vector<std::string> kept;
  std::vector<std::string> restored;
  std::vector<apply::AssetProgress> reports;
};

// Applies one page as kMe and gathers the four outputs together. The fixed clock makes the time in
// a conflict copy's name predictable, which is what lets tests look for such copies by their full
// name.
Applied apply_page(Vault& v, const apply::RegisterPage& page) {
  Applied out{apply::RegisterApply{}, {}, {}, {}};
  out.result = apply::apply_asset_registers(
      *v.db, v.lock, v.exhaustion, kVault, kRelayVault, key_of(0x21), kMe, v.root(), page, out.kept,
      out.restored, [&](const apply::AssetProgress& p) { out.reports.push_back(p); },
      project::Hooks{.clock = asset_testing::fixed_clock});
  return out;
}

constexpr std::string_view kDropped =
    "register record dropped: this device cannot apply it; the cursor passes it rather than "
    "wedging the plane on it";

// These records all open under the vault's key, and it is their content that cannot be used.
// Serving them again would change nothing, so each is logged and dropped, the cursor moves past it
// to 40, and neither a row nor a progress report comes of it.
TEST(ApplyAssetRegisters, DropsRecordsThatDoNotFrameOrCannotBeCarried) {
  const std::string shown = db::asset_id_debug(id_of(1));
  auto with_tail = encoded({std::string(kPhoto), "x"});
  with_tail.push_back(0);
  auto bad_flag = encoded({std::string(kPhoto), "x"});
  // The flag is the last byte and may be 0 or 1; a 2 has to fail the decoding and not pass as
  // "true".
  bad_flag.back() = 2;
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> plain;
    std::string reason;
  };
  // The first four do not decode. The others decode well but name a path the plane refuses: a
  // hidden folder, an extension it does not carry, and a path of 1111 characters.
  const Case cases[] = {
      {"an empty plaintext",
       {},
       "does not frame: unsupported asset entry version None (expected 2)"},
      {"version 3", {3, 0}, "does not frame: unsupported asset entry version Some(3) (expected 2)"},
      {"a byte after the tombstone flag", with_tail,
       "does not frame: asset entry frame does not decode"},
      {"a tombstone byte of 2", bad_flag, "does not frame: asset entry frame does not decode"},
      {"a hidden segment", encoded({"assets/.hidden/photo.png", "x"}),
       "names a path the asset plane may not carry (a hidden path segment)"},
      {"a file no page embeds", encoded({"assets/tool.exe", "x"}),
       "names a path the asset plane may not carry (not an asset extension the asset plane "
       "carries)"},
      {"a path past the register's limit",
       encoded({"assets/" + std::string(1100, 'a') + ".png", "x"}),
       "names a path the asset plane may not carry (not a vault-relative path)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    log::CaptureLog log;
    auto got = apply_page(v, {{sealed_plain(id_of(1), {3, kPeer}, c.plain)}, 40});
    ASSERT_TRUE(got.result) << got.result.error().message();
    const auto dropped = log.with_message(kDropped);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_NE(
        dropped[0].field("error")->find(fmt::format("register entry for {} {}", shown, c.reason)),
        std::string::npos)
        << *dropped[0].field("error");
    EXPECT_FALSE(v.row(id_of(1)));
    // A record that opened is passed for good.
    EXPECT_EQ(*v.db->asset_cursor(kVault), 40);
    EXPECT_FALSE(got.result->cursor_held);
    EXPECT_TRUE(got.reports.empty());
  }
}

TEST(ApplyAssetRegisters, AnEqualRevisionMustCarryTheSameEntry) {
  struct Case {
    std::string_view name;
    Entry entry;
    // The field the log has to name, which is the first one that differs: with both path and size
    // changed it is the path. No value stands for the tombstone case.
    std::optional<std::string> field;
  };
  const Case cases[] = {
      {"another size", {std::string(kPhoto), "held", std::nullopt, false, 99}, "size"},
      {"another path and size", {"assets/other.png", "held", std::nullopt, false, 99}, "path"},
      {"other bytes", {std::string(kPhoto), "other"}, "content_hash"},
      {"another tombstone flag", {std::string(kPhoto), "held"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    AssetRow row;
    row.asset = id_of(1);
    row.path = std::string(kPhoto);
    // Without an expected field the stored entry is a tombstone while the served one is live, so
    // the flag is what differs.
    row.reg = register_at(kPhoto, "held", {3, kPeer}, !c.field);
    v.put_row(row);
    log::CaptureLog log;
    auto got = apply_page(v, {{record(id_of(1), {3, kPeer}, c.entry)}, std::nullopt});
    ASSERT_TRUE(got.result);
    const auto lines = log.with_message(
        "register record dropped: a different entry at a revision this device already holds — an "
        "equivocating relay, or a device whose `account.db` went back in time");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("field"), c.field.value_or("tombstone"));
    // The entry already held wins. Were the row overwritten, its content would depend on which of
    // the two was served last.
    EXPECT_EQ(v.row(id_of(1)), row);
  }
}

// A blob added later does not change the revision, so an equal revision cannot simply be skipped.
// If the file still hashes to the entry's bytes, the row counts as materialized and the session
// ends; if it was edited, the blob is taken but neither of these happens.
TEST(ApplyAssetRegisters, ANewBlobAtAnEqualRevisionIsTakenAndWitnessed) {
  for (bool file_intact : {true, false}) {
    SCOPED_TRACE(file_intact ? "the file still holds the bytes" : "the file was edited");
    Vault v;
    v.put(kPhoto, file_intact ? "mine" : "edited");
    AssetRow row = local_row(id_of(1), kPhoto, "mine");
    row.reg = register_at(kPhoto, "mine", {3, kMe});
    // An older blob kept from revision 2. It is dropped once the entry has a blob of its own.
    row.reg->kept = db::AssetKeptSlot{{2, kMe}, AssetBlobRef{id_of(8), 9, {}}};
    v.put_row(row);
    v.session(id_of(1), {3, kMe});
    relay_client::AssetRecord r = record(id_of(1), {3, kMe}, {std::string(kPhoto), "mine"});
    r.blob = relay_client::AssetBlobRef{id_of(9), 44, {}};
    auto got = apply_page(v, {{r}, std::nullopt});
    ASSERT_TRUE(got.result) << got.result.error().message();
    auto after = v.row(id_of(1));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->reg->blob, (AssetBlobRef{id_of(9), 44, {}}));
    EXPECT_FALSE(after->reg->kept);
    EXPECT_EQ(after->materialized.has_value(), file_intact);
    EXPECT_EQ(v.has_session(id_of(1)), !file_intact);
    EXPECT_EQ(got.reports, std::vector<apply::AssetProgress>{apply::AssetProgress{}});

    // Served again, the same record is passed over.
    log::CaptureLog log;
    // Now revision and blob both match what is held, so the record has to pass without a write or
    // a report. Otherwise each repeated poll would look like progress.
    auto again = apply_page(v, {{r}, std::nullopt});
    ASSERT_TRUE(again.result);
    EXPECT_EQ(log.with_message("register record superseded by the revision already held").size(),
              1u);
    EXPECT_EQ(again.result->rows_written, 0u);
    EXPECT_TRUE(again.reports.empty());
  }
}

TEST(ApplyAssetRegisters, TombstonesTrashOnlyWhatThisDeviceCanName) {
  struct Case {
    std::string_view name;
    // When false, the register entry names "older" while the disk has "local", bytes that exist
    // nowhere else as far as the register shows.
    bool published = true;  // the register already held the local bytes
    bool want_kept;
  };
  const Case cases[] = {
      {"a peer's tombstone over published bytes", true, false},
      {"a tombstone over bytes never published", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    v.put(kPhoto, "local");
    AssetRow row = local_row(id_of(1), kPhoto, "local");
    row.reg = register_at(kPhoto, c.published ? "local" : "older", {3, kPeer});
    row.materialized = AssetRevision{3, kPeer};
    v.put_row(row);
    ASSERT_TRUE(v.db->put_asset_intent(kVault, kPhoto, id_of(1)));
    v.session(id_of(1), {3, kPeer});
    // The tombstone names "older" in both cases, so its own hash does not decide. What counts is
    // whether the register entry held before had the local bytes: if so, the file can go to the
    // trash.
    auto got = apply_page(
        v, {{record(id_of(1), {4, kPeer}, {std::string(kPhoto), "older", std::nullopt, true})},
            std::nullopt});
    ASSERT_TRUE(got.result) << got.result.error().message();
    auto after = v.row(id_of(1));
    ASSERT_TRUE(after && after->reg);
    EXPECT_TRUE(after->reg->tombstone);
    EXPECT_EQ(after->reg->revision, (AssetRevision{4, kPeer}));
    EXPECT_EQ(fsys::exists(v.at(kPhoto)), c.want_kept);
    EXPECT_EQ(fsys::exists(v.trashed("photo.png")), !c.want_kept);
    // Bytes never published keep their local half next to the tombstone, and their path is
    // reported in kept.
    EXPECT_EQ(after->local.has_value(), c.want_kept);
    EXPECT_EQ(got.kept, c.want_kept ? std::vector<std::string>{std::string(kPhoto)}
                                    : std::vector<std::string>{});
    // Both cases drop the intent and the session, as the tombstone settles the deletion and no
    // upload for the old entry makes sense any more.
    EXPECT_TRUE(v.intents().empty());
    EXPECT_FALSE(v.has_session(id_of(1)));
  }
}

// The row follows the newer entry at counter 5 whoever wrote the tombstone, but the path is
// reported as restored only if this device had deleted it.
TEST(ApplyAssetRegisters, ALiveEntryOverThisDevicesOwnTombstoneIsRestored) {
  for (std::uint64_t writer : {kMe, kPeer}) {
    SCOPED_TRACE(writer == kMe ? "own tombstone" : "a peer's tombstone");
    Vault v;
    AssetRow row;
    row.asset = id_of(1);
    row.path = std::string(kPhoto);
    row.reg = register_at(kPhoto, "gone", {3, writer}, true);
    row.materialized = AssetRevision{2, kMe};
    v.put_row(row);
    auto got = apply_page(v, {{record(id_of(1), {5, kPeer}, {"assets/back.png", "back"})}, 9});
    ASSERT_TRUE(got.result);
    EXPECT_EQ(got.restored, writer == kMe ? std::vector<std::string>{"assets/back.png"}
                                          : std::vector<std::string>{});
    auto after = v.row(id_of(1));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->path, "assets/back.png");
    EXPECT_FALSE(after->reg->tombstone);
    // The materialized revision from before the deletion must not survive, or the row would claim
    // bytes that are not on disk.
    EXPECT_FALSE(after->materialized);
  }
}

// The local file already has the bytes of the incoming entry, so the move is a rename and needs no
// transfer. The unrelated file at the target is renamed to a conflict copy first, because the move
// would otherwise overwrite it.
TEST(ApplyAssetRegisters, AMoveCarriesTheNewBytesAndPreservesAnOccupant) {
  Vault v;
  v.put(kPhoto, "new bytes");
  v.put("assets/moved.png", "someone else's file");
  AssetRow row = local_row(id_of(1), kPhoto, "new bytes");
  row.reg = register_at(kPhoto, "old bytes", {3, kPeer});
  v.put_row(row);
  auto got = apply_page(
      v, {{record(id_of(1), {4, kPeer}, {"assets/moved.png", "new bytes", "old bytes"})}, 12});
  ASSERT_TRUE(got.result) << got.result.error().message();
  EXPECT_FALSE(fsys::exists(v.at(kPhoto)));
  EXPECT_EQ(test_support::read_file(v.at("assets/moved.png")), "new bytes");
  EXPECT_EQ(test_support::read_file(v.at("assets/moved.conflict-20250303-140509.png")),
            "someone else's file");
  auto after = v.row(id_of(1));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->path, "assets/moved.png");
  // The bytes did not change, so the local half is carried over whole while both paths change.
  EXPECT_EQ(after->local, row.local);
  EXPECT_EQ(after->reg->path, "assets/moved.png");
  EXPECT_EQ(*v.db->asset_cursor(kVault), 12);
}

TEST(ApplyAssetRegisters, AnEditSettlesTheBytesItDisplaces) {
  constexpr std::string_view kCopy = "assets/photo.conflict-20250303-140509.png";
  struct Case {
    std::string_view name;
    std::optional<std::string> file;  // at the row's path before
    std::string_view to;              // where the entry puts the asset
    bool want_held = false;
    bool want_materialized = false;
    bool want_local = false;
    bool want_copy = false;
  };
  // The entry replaces "mine" with "new", and what lies on disk decides. The parent's bytes stay
  // in place as held until the new ones arrive, the new bytes count as materialized at once, and a
  // missing file clears the local half. Anything else is moved to a conflict copy.
  const Case cases[] = {
      {"the parent's bytes stay held", "mine", kPhoto, true, false, true},
      {"the winner's bytes are already there", "new", kPhoto, false, true, true},
      {"the file is gone", std::nullopt, kPhoto},
      {"bytes off another base are preserved", "other", kPhoto, false, false, false, true},
      {"a move carries the parent's bytes along, held", "mine", "assets/moved.png", true, false,
       true},
      {"a move over bytes off another base preserves them", "other", "assets/moved.png", false,
       false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    if (c.file) v.put(kPhoto, *c.file);
    // The row says "mine" in every case, even where the disk has something else or nothing, so the
    // apply must look at the file and not trust the row.
    AssetRow row = local_row(id_of(1), kPhoto, "mine");
    row.reg = register_at(kPhoto, "mine", {3, kPeer});
    row.materialized = AssetRevision{3, kPeer};
    // The failure belonged to the entry at counter 3. A newer entry has to clear it, or the asset
    // would go on showing an error for bytes nobody wants now.
    row.cause = AssetCause::TransferFailed;
    v.put_row(row);
    auto got = apply_page(
        v, {{record(id_of(1), {4, kPeer}, {std::string(c.to), "new", "mine"})}, std::nullopt});
    ASSERT_TRUE(got.result) << got.result.error().message();
    auto after = v.row(id_of(1));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->path, c.to);
    EXPECT_EQ(after->reg->revision, (AssetRevision{4, kPeer}));
    EXPECT_EQ(after->held_hash.has_value(), c.want_held);
    if (c.want_held) {
      EXPECT_EQ(after->held_hash, digest_of("mine"));
    }
    EXPECT_EQ(after->materialized == AssetRevision({4, kPeer}), c.want_materialized);
    EXPECT_EQ(after->local.has_value(), c.want_local);
    EXPECT_FALSE(after->cause);
    // The copy is named after the path the bytes were found at, also when the entry moves the
    // asset to assets/moved.png.
    EXPECT_EQ(fsys::exists(v.at(kCopy)), c.want_copy);
    if (c.want_held) {
      EXPECT_EQ(test_support::read_file(v.at(c.to)), "mine");
    }
  }
}

// A record that does not open is treated differently from one that opens and cannot be used: it
// may open later, so the cursor stays at 10 for the relay to serve it again. The records around it
// are still applied.
TEST(ApplyAssetRegisters, AnUnopenedRecordHoldsTheCursorWhileTheRestApplies) {
  Vault v;
  ASSERT_TRUE(v.db->set_asset_cursor(kVault, 10));
  log::CaptureLog log;
  auto got = apply_page(v, {{record(id_of(1), {3, kPeer}, {"assets/a.png", "a"}),
                             record(id_of(2), {3, kPeer}, {"assets/b.png", "b"}, key_of(0x55)),
                             record(id_of(3), {3, kPeer}, {"assets/c.png", "c"})},
                            20});
  ASSERT_TRUE(got.result) << got.result.error().message();
  EXPECT_TRUE(got.result->cursor_held);
  EXPECT_EQ(got.result->rows_written, 2u);
  EXPECT_TRUE(v.row(id_of(1)));
  EXPECT_FALSE(v.row(id_of(2)));
  EXPECT_TRUE(v.row(id_of(3)));
  EXPECT_EQ(*v.db->asset_cursor(kVault), 10);
  const auto held = log.with_message(
      "register record did not open under the vault's key; the cursor holds so the relay serves "
      "it again");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].field("count"), "1");
  // The unopened record must not be logged as dropped too, since it has not been given up.
  EXPECT_TRUE(log.with_message(kDropped).empty());

  // Served again with all records open, the applied ones meet their own
  // revisions and the cursor moves; it never goes back.
  auto again = apply_page(v, {{record(id_of(1), {3, kPeer}, {"assets/a.png", "a"}),
                               record(id_of(2), {3, kPeer}, {"assets/b.png", "b"})},
                              20});
  ASSERT_TRUE(again.result);
  EXPECT_FALSE(again.result->cursor_held);
  // Asset 1 is already held at this revision, so asset 2 is the one row written.
  EXPECT_EQ(again.result->rows_written, 1u);
  EXPECT_EQ(*v.db->asset_cursor(kVault), 20);
  // An empty page that ends at 15 succeeds and leaves the cursor at 20.
  ASSERT_TRUE(apply_page(v, {{}, 15}).result);
  EXPECT_EQ(*v.db->asset_cursor(kVault), 20);
}

TEST(ApplyAssetRegisters, AStoreErrorMidPageKeepsEarlierRowsAndTheCursor) {
  Vault v;
  ASSERT_TRUE(v.db->set_asset_cursor(kVault, 10));
  // Makes the store itself refuse the second of three rows, which gives a real write error in the
  // middle of the page.
  auto trigger = v.db->with_conn_write(kVault, [](sqlstore::Connection& conn) {
    return db::rows::run(
        conn,
        "CREATE TRIGGER refuse_b BEFORE INSERT ON sync_assets "
        "WHEN NEW.path = 'assets/b.png' BEGIN SELECT RAISE(ABORT, 'disk says no'); "
        "END",
        {});
  });
  ASSERT_TRUE(trigger) << trigger.error().message();
  auto got = apply_page(v, {{record(id_of(1), {3, kPeer}, {"assets/a.png", "a"}),
                             record(id_of(2), {3, kPeer}, {"assets/b.png", "b"}),
                             record(id_of(3), {3, kPeer}, {"assets/c.png", "c"})},
                            20});
  ASSERT_FALSE(got.result);
  EXPECT_NE(got.result.error().message().find("disk says no"), std::string::npos);
  // Rows are stored one by one, so the first survives the error and the third is never reached.
  // With the cursor still at 10 the page will be served again, and the first record then meets its
  // own revision.
  EXPECT_TRUE(v.row(id_of(1)));
  EXPECT_FALSE(v.row(id_of(2)));
  EXPECT_FALSE(v.row(id_of(3)));
  EXPECT_EQ(*v.db->asset_cursor(kVault), 10);
  // One report, for the row that was stored before the error.
  EXPECT_EQ(got.reports, std::vector<apply::AssetProgress>{apply::AssetProgress{}});
}

}  // namespace
}  // namespace nolvi::features::sync::drive::assets
