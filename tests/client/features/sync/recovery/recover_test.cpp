// Listing the account's relay vaults and recovering one onto a second
// device, against a real relay on loopback: device A publishes vaults
// (root, binding and sealed label) and device B lists and recovers them
// into real folders, with its own config.toml, sync stores and account
// store.

#include <gtest/gtest.h>

#include <fstream>

#include "client/base/log_capture.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/clock.hpp"
#include "client/kernel/config/app_state.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/hex.hpp"
#include "tests/client/features/sync/keys/key_fence_fixture.hpp"
#include "tests/client/features/sync/recovery/support.hpp"
#include "tests/client/support/config_file.hpp"
#include "tests/client/support/scoped_env.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::recovery {
namespace {

namespace fs = std::filesystem;
using keys::testing::id_of;
using keys::testing::key_of;
using keys::testing::untraced;
using nlohmann::json;
using testing::files_of;

// Device A, or a scripted index answer, sets what the relay holds, and device B then lists or
// recovers through the same entry points with one set of state. The fixture owns that state: B's
// config file, sync database, session keys, unlocked keys and in-memory sync entries, so a test
// can look at each after a call. A test sets the relay and config first, unlocks the session if
// keys are needed, then calls list() or recover(). The later tests poison one lock to make
// recovery fail at a late step, and check that files, rows, config text and keys are back as they
// were.
std::string hex(const Id& v) { return sync_protocol::session::id_hex(v); }

// Matches on the start of the name because the files that recovery sets aside carry more text
// after a known prefix. Tests compare the count with 0 or 1, so a duplicate left behind fails as
// clearly as a missing file.
std::size_t count_prefix(const fs::path& folder, std::string_view prefix) {
  const auto names = files_of(folder);
  return std::count_if(names.begin(), names.end(),
                       [&](const std::string& n) { return n.starts_with(prefix); });
}

class VaultRecovery : public keys::testing::KeyFenceFixture {
 protected:
  // The order matters: two_devices() must run before b_ is used, and NOLVI_DATA must point at B's
  // folder before code that looks the folder up from the environment runs.
  void SetUp() override {
    KeyFenceFixture::SetUp();
    two_devices();
    env_ = std::make_unique<test::ScopedEnv>(
        std::initializer_list<std::pair<const char*, const char*>>{
            {"NOLVI_DATA", b_->data.path().c_str()}});
    db_ =
        std::make_unique<db::SyncDb>(b_->data.path(), kernel::exhaustion::ExhaustionState(), false);
    session_ = std::make_unique<credential::SessionKeys>(nullptr);
    // Leaves a config with just the [sync] table, so that config_ is never null when list() or
    // recover() reads its state.
    configure("");
  }

  // B's configuration: [sync] with the account's address, then `rest`.
  void configure(const std::string& rest) {
    // Builds a new file each time instead of editing the old one, so text() and path() must be
    // read after the last call. `rest` lands after the [sync] keys and has to open its own table,
    // or its keys would be parsed as part of [sync].
    config_ = std::make_unique<test::ConfigFile>("[sync]\nemail = \"" + email_ + "\"\n\n" + rest);
  }
  // B unlocked: its session holds the account key.
  void unlock() {
    // The email must equal the one configure() writes, since the session caches the keys under it.
    // The wrapping key is the one publish() wraps roots with, which is how B can open what A
    // stored.
    ASSERT_TRUE(
        session_->cache_keys(email_, wrapping_, key_of(0x44), kernel::clock::unix_now_secs()));
  }

  // A publishes the relay vault `vault` of the root `root` with `label`.
  void publish(const Id& vault, const Id& root, const sync_protocol::Key& root_key,
               const std::string& label) {
    // One lock spans the root, the binding and the label, so they go out as a single sequence. The
    // steps depend on each other: the binding names a root that must be stored already, and the
    // label is written for the bound vault. An ASSERT that fails here leaves this helper but not
    // the calling test.
    auto guard = a_->relay->lock();
    auto put =
        relay_client::put_root(*guard, root, keys::testing::wrapped_root(wrapping_, root, root_key),
                               {}, std::nullopt, capability_);
    ASSERT_TRUE(put) << put.error().message();
    // A successful reply can still hold another alternative of the variant, so success alone does
    // not show that the root was stored; index 0 does.
    ASSERT_EQ(put->index(), 0u) << "the relay did not store the root";
    // The generation key comes from the root key and the vault id alone. B needs no more than the
    // wrapped root and the id to derive the same key, and the label is sealed under it too.
    const sync_protocol::Key generation = sync_protocol::derive::generation_key(root_key, vault);
    auto bound = relay_client::bind_root(
        *guard, vault, root, sync_protocol::derive::write_capability(generation), capability_);
    ASSERT_TRUE(bound) << bound.error().message();
    // A key set of its own, apart from unlocked_. If publishing put its key into unlocked_, the
    // tests that ask whether recovery seated or released a key would pass or fail for the wrong
    // reason.
    kernel::account::UnlockedKeys keys;
    ASSERT_TRUE(keys.insert_key(vault, generation));
    const std::vector<std::uint8_t> bytes(label.begin(), label.end());
    auto meta = relay_client::put_vault_meta(*guard, keys, vault, root, bytes);
    ASSERT_TRUE(meta) << meta.error().message();
  }

  // A held (closed) copy of `vault` in B's store folder `folder`.
  void held_copy(const std::string& folder, const Id& vault) {
    // The folder name serves as the local vault id: a test ties the copy to a [[vaults]] or
    // [[closed_vaults]] entry by giving that entry the same string as its id.
    ASSERT_TRUE(db_->store_vault_id(folder, vault));
    ASSERT_TRUE(db_->close_vault(folder));
  }

  // Takes the config state at the time of the call, so a configure() made after it has no effect
  // on the returned list.
  Result<RemoteVaultList> list() {
    return list_remote_vaults(*b_->relay, *db_, *b_->store, config_->state(), *session_);
  }
  Result<platform::shell::Json> recover(const RecoverRequest& request) {
    // The inputs are put together anew on each call, but around the same unlocked_ and
    // sync_state_. Keys and entries left by one recovery are therefore seen by the next, and by
    // the assertions that follow.
    RecoverInputs in{registry_, *b_->relay,       *db_,       *b_->store, unlocked_,
                     *session_, config_->state(), sync_state_};
    return recover_vault(in, request);
  }

  // Members are destroyed in reverse order, so the database goes before the environment override,
  // and both go before the base fixture that holds B's data folder.
  std::unique_ptr<test::ScopedEnv> env_;
  std::unique_ptr<db::SyncDb> db_;
  std::unique_ptr<credential::SessionKeys> session_;
  std::unique_ptr<test::ConfigFile> config_;
  kernel::account::UnlockedKeys unlocked_;
  drive::state::SyncState sync_state_;
  const VaultRegistry registry_ = testing::vault_registry();
  // Parent of the destination folders that the tests ask recovery to create. It is separate from
  // B's data folder, where the stores live.
  test::TempDir picked_;
};

TEST_F(VaultRecovery, TheListingShowsLabelsUntilAReadFails) {
  publish(id_of(0x11), id_of(0xa1), key_of(0x61), "Work");
  publish(id_of(0x12), id_of(0xa2), key_of(0x62), "Home");
  publish(id_of(0x13), id_of(0xa3), key_of(0x63), "Lab");
  unlock();
  auto first = list();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->vaults.size(), 3u);
  // Keyed by vault id so that the check does not depend on the order in which the relay lists the
  // three vaults.
  std::map<Id, std::string> labels{
      {id_of(0x11), "Work"}, {id_of(0x12), "Home"}, {id_of(0x13), "Lab"}};
  for (const auto& v : first->vaults) EXPECT_EQ(v.label, labels[v.vault]);
  EXPECT_FALSE(first->near_limit);

  // The relay turns down the third label read.
  const Id third = first->vaults[2].vault;
  // The rule targets the vault listed last, so the entries at 0 and 1 can show that labels already
  // read are kept. A failed label read must not fail the listing: the call still succeeds with
  // three entries.
  faults({{"rules",
           {{{"method", "GET"},
             {"path", "/vaults/" + hex(third) + "/meta"},
             {"count", 10},
             {"status", 400}}}}});
  log::CaptureLog logs;
  auto second = list();
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->vaults.size(), 3u);
  EXPECT_TRUE(second->vaults[0].label && second->vaults[1].label);
  EXPECT_EQ(second->vaults[2].label, std::nullopt);
  EXPECT_EQ(logs.with_message("a label read failed; the picker shows the rest by id").size(), 1u);
  const auto j = to_json(*second);
  // An unread label is written as null, and so is recover_refused when nothing stands in the way
  // of recovery.
  EXPECT_EQ(j["vaults"][2]["label"], nullptr);
  EXPECT_EQ(j["vaults"][0]["state"], platform::shell::Json({{"kind", "OnRelay"}}));
  EXPECT_EQ(j["vaults"][0]["recover_refused"], nullptr);
}

class ScriptedListing : public VaultRecovery {
 protected:
  // The relay's vault index answers with `entries` and `allowance`.
  void index(const json& entries, std::uint64_t allowance) {
    // Scripting the index gives a test control over creation times, sizes and the allowance, which
    // publishing to the relay would not. The body is sent as text, hence the dump().
    faults({{"rules",
             {{{"method", "GET"},
               {"path", "/vaults"},
               {"count", 100},
               {"status", 200},
               {"body", json{{"vaults", entries}, {"allowance_bytes", allowance}}.dump()}}}}});
  }
  static json entry(const Id& vault, std::optional<Id> root, std::uint64_t created,
                    std::uint64_t bytes) {
    // A vault without a root carries an explicit null, not a missing key.
    return {{"vault", vault},
            {"created_at", created},
            {"bytes", bytes},
            {"root", root ? json(*root) : json(nullptr)}};
  }
};

TEST_F(ScriptedListing, UsageRootsHeldCopiesAndTheirFolders) {
  // Five vaults use 10 + 20 + 30 + 1 + 1 = 62 bytes. Vault 3's creation time in seconds is picked
  // so that multiplying by 1000 gives 18446744073709552000, which is 385 more than 64 bits can
  // hold.
  index(json::array({entry(id_of(1), id_of(0xa1), 5, 10), entry(id_of(2), id_of(0xa1), 6, 20),
                     entry(id_of(3), std::nullopt, 18'446'744'073'709'552ull, 30),
                     entry(id_of(4), std::nullopt, 1, 1), entry(id_of(5), std::nullopt, 1, 1)}),
        0);
  // A closed vault that held vault 3; vault 4 is open in a configured vault.
  held_copy("closed1", id_of(3));
  held_copy("closed2", id_of(5));
  held_copy("open", id_of(4));
  configure(
      "[[vaults]]\nid = \"open\"\nname = \"Open\"\npath = \"/tmp/open\"\n\n"
      "[[closed_vaults]]\nid = \"closed1\"\npath = \"a/b\"\n\n"
      "[[closed_vaults]]\nid = \"closed2\"\npath = \"x\\\\y\"\n");
  auto got = list();
  ASSERT_TRUE(got) << got.error().message();
  // With an allowance of 0, 62 used bytes count as near the limit. The usage covers the five
  // vaults of the index, including the two that the listing leaves out.
  EXPECT_TRUE(got->near_limit);
  EXPECT_EQ(got->used_bytes, 62u);
  EXPECT_EQ(got->allowance_bytes, 0u);
  // Vault 2 shares vault 1's root; vault 4 is open here.
  ASSERT_EQ(got->vaults.size(), 3u);
  EXPECT_EQ(got->vaults[0].vault, id_of(1));
  // Seconds become milliseconds: 5 gives 5000. The next entry would overflow and is held at the
  // largest value instead of wrapping round to a small one.
  EXPECT_EQ(got->vaults[0].created_ms, 5000u);
  EXPECT_EQ(got->vaults[1].created_ms, std::numeric_limits<std::uint64_t>::max());
  const auto j = to_json(*got);
  const fs::path cfg = config_->path().parent_path();
  // The relative path "a/b" is resolved against the folder of the config file for `path`, while
  // `display_path` keeps the text as the config has it.
  EXPECT_EQ(j["vaults"][1]["state"],
            platform::shell::Json(
                {{"kind", "ClosedHere"},
                 {"store_id", "closed1"},
                 {"held_vault", hex(id_of(3))},
                 {"last_folder", {{"path", (cfg / "a/b").string()}, {"display_path", "a/b"}}}}));
  // After C++ and TOML escaping the configured path is x\y. The backslash must reach display_path
  // unchanged, not turned into a slash.
  EXPECT_EQ(j["vaults"][2]["state"]["last_folder"]["display_path"], "x\\y");
}

TEST_F(ScriptedListing, AnUnreadableHeldStoreRefusesRecoveryOnEveryEntry) {
  index(json::array({entry(id_of(1), std::nullopt, 1, 1), entry(id_of(2), std::nullopt, 1, 1)}),
        100);
  fs::create_directories(b_->data.path() / "broken");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // list() looks at the file. The config does not mention this folder; its presence in the data
  // folder is enough for it to count.
  std::ofstream(b_->data.path() / "broken" / "sync.db") << "not a database, not at all, no.....";
  auto got = list();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->vaults.size(), 2u);
  // The vault id inside the broken store cannot be read, so neither entry can be shown to be free
  // of a local copy. The refusal is attached to each entry, and the listing itself still succeeds.
  for (const auto& v : got->vaults) {
    ASSERT_TRUE(v.recover_refused);
    EXPECT_EQ(v.recover_refused->name(), "RecoverOtherVaultUnreadable");
  }
  EXPECT_EQ(to_json(*got)["vaults"][1]["recover_refused"]["kind"], "RecoverOtherVaultUnreadable");
}

TEST_F(VaultRecovery, BRecoversAVaultThatAPublished) {
  publish(id_of(0x11), id_of(0xa1), key_of(0x61), "Work");
  unlock();
  configure("# my vaults\n[[vaults]]\nid = \"keep\"\nname = \"Recovered\"\npath = \"/tmp/keep\"\n");
  // Taken after configure(), which replaces the file, so it is the exact text that recovery has to
  // preserve.
  const std::string before = config_->text();
  const fs::path dest = picked_.path() / "Recovered";
  auto reply = recover({hex(id_of(0x11)), dest.string(), std::nullopt, false});
  ASSERT_TRUE(reply) << reply.error().message();

  // The new vault's local id is derived from its destination folder. The same key then names the
  // config entry, the store and the in-memory entry checked below.
  auto key = vaults::canonical_root_with_key(dest);
  ASSERT_TRUE(key);
  // The folder is called "Recovered", but the config already has a vault of that name, so the
  // reply carries "Recovered 2". The path keeps the name that was asked for.
  EXPECT_EQ(*reply, (platform::shell::Json{{"id", *key},
                                           {"name", "Recovered 2"},
                                           {"path", dest.string()},
                                           {"display_path", dest.string()},
                                           {"exists", true},
                                           {"unavailable", false},
                                           {"root_on_network", false}}));
  const std::string after = config_->text();
  // Recovery appends: the user's comment and the existing entry must survive byte for byte.
  ASSERT_TRUE(after.starts_with(before)) << after;
  const std::string added = after.substr(before.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), '['), 2) << added;  // one [[vaults]]
  EXPECT_NE(added.find("id = \"" + *key + "\""), std::string::npos) << added;

  auto vault = db_->vault_id(*key);
  // Two checks in one: the read worked, and it found a value. An absent id would otherwise be
  // dereferenced on the next line.
  ASSERT_TRUE(vault && *vault);
  EXPECT_EQ(**vault, id_of(0x11));
  auto root = db_->identity_root(*key);
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->root, id_of(0xa1));
  // Comparing the whole output, final newline included, also shows that no second row was written.
  EXPECT_EQ(b_->rows("SELECT local_vault_id, email, lower(hex(root)) FROM vault_roots"),
            *key + "|" + email_ + "|" + hex(id_of(0xa1)) + "\n");
  // The two keys sit in different maps under different ids: the data key under the vault, the
  // history key under the root.
  EXPECT_TRUE(*unlocked_.contains(id_of(0x11)));
  EXPECT_TRUE(*unlocked_.contains(id_of(0xa1), kernel::account::UnlockedKeys::Map::History));
  EXPECT_TRUE(sync_state_.entries.lock()->contains(*key));
}

TEST_F(VaultRecovery, HeldCopiesAreRefusedOrReplacedByAFreshCopy) {
  publish(id_of(0x11), id_of(0xa1), key_of(0x61), "Work");
  unlock();
  held_copy("h1", id_of(0x11));
  held_copy("h2", id_of(0x11));
  const fs::path dest = picked_.path() / "Fresh";

  auto refused = recover({hex(id_of(0x11)), dest.string(), std::nullopt, false});
  ASSERT_FALSE(refused);
  // The argument is true while the copy is merely held in a closed store, where asking for a fresh
  // copy, as the next call does, gets past the refusal. Once a configured vault holds it, the last
  // check expects false.
  EXPECT_EQ(refused.error(), CommandError::vault_already_synced_here(true));

  auto done = recover({hex(id_of(0x11)), dest.string(), std::nullopt, true});
  ASSERT_TRUE(done) << done.error().message();
  // Both held copies have to be set aside, not just the first one found: each folder loses its
  // sync.db and gains one file with the closed prefix.
  for (const char* f : {"h1", "h2"}) {
    EXPECT_EQ(count_prefix(b_->data.path() / f, held::kClosedPrefix), 1u) << f;
    EXPECT_FALSE(fs::exists(b_->data.path() / f / "sync.db")) << f;
  }
  // Now a configured vault holds it: refused even with a fresh copy.
  auto again = recover({hex(id_of(0x11)), (picked_.path() / "Other").string(), std::nullopt, true});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), CommandError::vault_already_synced_here(false));
}

TEST_F(VaultRecovery, AFailureAfterRegisteringUndoesTheRecovery) {
  publish(id_of(0x11), id_of(0xa1), key_of(0x61), "Work");
  unlock();
  held_copy("h1", id_of(0x11));
  held_copy("h2", id_of(0x11));
  const std::string before = config_->text();
  // Two levels that do not exist yet, so that undoing has to remove the parent folder it created
  // as well as the destination.
  const fs::path dest = picked_.path() / "nested" / "Fresh";
  // Poisoning the history map makes recovery fail late, after the held copies were moved and the
  // config and database were written, so there is something to undo at each of those places.
  unlocked_.poison(kernel::account::UnlockedKeys::Map::History);

  auto failed = recover({hex(id_of(0x11)), dest.string(), std::nullopt, true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sync error: unlocked-keys lock poisoned");
  EXPECT_EQ(config_->text(), before);
  EXPECT_EQ(b_->rows("SELECT count(*) FROM vault_roots"), "0\n");
  EXPECT_FALSE(fs::exists(picked_.path() / "nested"));
  auto key = vaults::canonical_root_with_key(dest);
  ASSERT_TRUE(key);
  // The store made for the failed recovery is renamed, not left under the live name, so a later
  // attempt at the same folder, which has the same key, does not find it as sync.db.
  EXPECT_FALSE(fs::exists(b_->data.path() / *key / "sync.db"));
  EXPECT_EQ(count_prefix(b_->data.path() / *key, "sync.db.replaced-"), 1u);
  EXPECT_FALSE(*unlocked_.contains(id_of(0x11)));
  for (const char* f : {"h1", "h2"}) {
    // No staged file may remain. Opening each store again then shows that the copy is back under
    // its usual name, readable, and still holds the same vault.
    EXPECT_EQ(count_prefix(b_->data.path() / f, held::kStagingPrefix), 0u) << f;
    auto v = db_->open_vault_store(f);
    ASSERT_TRUE(v && *v) << f;
    EXPECT_EQ(**v, id_of(0x11));
  }
}

TEST_F(VaultRecovery, AFailureAfterSeatingTheKeysReleasesThoseItSeated) {
  publish(id_of(0x11), id_of(0xa1), key_of(0x61), "Work");
  publish(id_of(0x12), id_of(0xa2), key_of(0x62), "Home");
  unlock();
  // The second vault's history key was held before its recovery: it stays.
  ASSERT_TRUE(unlocked_.insert_history_key(id_of(0xa2), key_of(0x09)));
  // The sync entries are reached after the keys are seated, so this failure comes one step later
  // than a poisoned history map. The lock stays poisoned for both passes of the loop.
  sync_state_.entries.poison();
  // `held` says whether the history key was there beforehand, and so whether it must still be
  // there afterwards. Undoing may release just what this recovery inserted. The folders come out
  // as v17 and v18, since the ids print in decimal.
  for (const auto& [vault, root, held] :
       {std::tuple{0x11, 0xa1, false}, std::tuple{0x12, 0xa2, true}}) {
    SCOPED_TRACE(vault);
    const fs::path dest = picked_.path() / ("v" + std::to_string(vault));
    auto failed = recover({hex(id_of(vault)), dest.string(), std::nullopt, false});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "sync error: sync state lock poisoned");
    EXPECT_FALSE(*unlocked_.contains(id_of(vault)));
    EXPECT_EQ(*unlocked_.contains(id_of(root), kernel::account::UnlockedKeys::Map::History), held);
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST_F(VaultRecovery, RequestRefusalsComeBeforeAnythingChanges) {
  unlock();
  struct Case {
    const char* what;
    RecoverRequest request;
    std::string message;
  };
  // The first two requests name a vault that was never published, yet the error is about the
  // destination, which shows that the shape of the request is checked before the relay is asked
  // about the vault.
  const Case cases[] = {
      {"both a folder and a name",
       {std::string(32, 'a'), "/tmp/x", "x", false},
       "sync error: recovery requires exactly one of a destination folder or a name"},
      {"neither",
       {std::string(32, 'a'), std::nullopt, std::nullopt, false},
       "sync error: recovery requires exactly one of a destination folder or a name"},
      {"a vault not on the relay",
       {hex(id_of(0x77)), (picked_.path() / "n").string(), std::nullopt, false},
       "sync error: this vault is no longer on the relay, so there's nothing to recover"},
  };
  for (const Case& c : cases) {
    auto r = recover(c.request);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  EXPECT_FALSE(fs::exists(picked_.path() / "n"));
  // Has to come after the table, whose cases need an unlocked session. The same missing vault 0x77
  // now gives the unlock error instead of the relay one, so the session is checked first.
  ASSERT_TRUE(session_->empty_slot());
  auto signed_out = recover({hex(id_of(0x77)), "/tmp/y", std::nullopt, false});
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().kind(), CommandError::Kind::AccountWriteNeedsUnlock);
}

}  // namespace
}  // namespace nolvi::features::sync::recovery
