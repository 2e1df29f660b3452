#pragma once

// Finding where a synced vault went on the relay, without trusting the
// relay blindly. A relay vault can be superseded by a newer one (its
// vault-index entry names the successor) and a root by a newer root (the
// retired root's record names it); the walks follow those pointers with a
// bound on the ids they may meet, the certificate check verifies that the
// new root or vault was made by this account, and the relay-copy verdict
// reads a root's record and opens its key consistently. The rejoin,
// transition and recovery paths build on these, and on the refusals that
// record that a vault needs the user's attention.
//
//   auto found = recovery::follow_vault_successors(relay, store, vault);
//   if (!found) return std::unexpected(found.error());
//   if (*found) ... (*found)->entry is where the vault lives now
//   auto material = recovery::fetch_verified_root(relay, store, wrapping_key, entry, index);
//
// Every relay read runs within the session: refreshed first when about to
// expire, refreshed and read once more after a 401. No lock is held
// between reads.
//
// The same module brings a relay vault back onto this device. A closed
// vault's store folder (and its "sync.db") stays under the data root: a
// held copy. The store-base walk finds the held copies and settles what an
// interrupted recovery left; the remote listing shows the account's relay
// vaults against them; the recovery checks the destination, sets the held
// copies aside when a fresh copy is asked for, registers the new vault and
// installs its identity and keys, and undoes all of it when a late step
// fails. Nothing here deletes a store file.
//
//   auto scan = held::scan_store_base(db, store, state);
//   auto list = recovery::list_remote_vaults(relay, db, store, state, session_keys);
//   auto entry = recovery::recover_vault(inputs, request);  // the vault record

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::state {
class SyncState;
}
namespace nolvi::features::sync::db {
class SyncDb;
}
namespace nolvi::features::sync::credential {
class SessionKeys;
}
namespace nolvi::kernel::config {
class AppState;
}

namespace nolvi::features::sync::recovery {

using Id = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;
using kernel::account::AccountStore;

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::recovery";

// A walk's set of seen ids, the starting one included, may not reach this.
inline constexpr std::size_t kRingBound = 65;

// ---- The walks ----

// Where a superseded relay vault went: the final entry, the certificate of
// the hop that reached it and the vault that pointed to it.
struct VaultFound {
  relay_client::VaultIndexEntry entry;
  std::optional<Bytes> certificate;
  Id predecessor{};
};
// Follows `superseded_by` from `start` through the account's vault index,
// read once. None when the start is not superseded, or when the relay
// lists no entry for the last successor. A ring, or a chain that would
// see 65 ids, fails (warn "this vault's successor pointers form a ring;
// nothing was adopted").
Result<std::optional<VaultFound>> follow_vault_successors(relay_client::SharedRelayClient& relay,
                                                          AccountStore& store, const Id& start);

// Where a retired root went.
struct RootWalk {
  enum class Kind : std::uint8_t { Found, DeadEnd, NoRecord };
  Kind kind = Kind::NoRecord;
  // Found only: the final record, the certificate of the last hop and the
  // root that pointed to it (none when no hop was made).
  std::optional<relay_client::RootRecord> record;
  std::optional<Bytes> certificate;
  std::optional<Id> predecessor;
};
// Follows `successor` from `start` through the root records, one read a
// hop. A root that is not retired is found when no hop was made yet or it
// names a generation; a retired root without successor, or a successor
// without generation, is a dead end; no record at the start is NoRecord,
// later a dead end. The ring rule is the vault walk's.
Result<RootWalk> follow_root_successors(relay_client::SharedRelayClient& relay, AccountStore& store,
                                        const Id& start);

// ---- Certificates ----

// (Lineage certificates are checked by `keys::lineage::certified_chain`.)

// ---- The relay's copy of a root ----

struct RootCopy {
  relay_client::RootRecord record;
  sync_protocol::Key root_key;
};
// Reads the record of `root` and opens its key under the wrapping key.
// No record: "the relay pointed to a synced copy it doesn't have. Nothing
// was changed"; a record whose current generation is not `expected`:
// "this vault's synced copy changed while it was being read. Try again";
// a key that does not open: "wrong password".
Result<RootCopy> relay_copy_verdict(relay_client::SharedRelayClient& relay, AccountStore& store,
                                    const sync_protocol::Key& wrapping_key, const Id& expected,
                                    const Id& root);

// What installing a recovered vault takes: its ids, the identity its sync
// store gets (the generation key sealed under the account key, and the
// root's row), the lineage chain when there is one, and the generation
// and history keys, which wipe themselves.
struct RecoveryMaterial {
  Id vault{};
  Id root{};
  kernel::account::StoredVaultRoot identity;
  Bytes wrapped_dek;
  std::optional<std::vector<Id>> chain;
  sync_protocol::Key data_key;
  sync_protocol::Key history_key;
};
Result<RecoveryMaterial> build_material(const relay_client::VaultIndexEntry& entry,
                                        const relay_client::RootRecord& record,
                                        const sync_protocol::Key& root_key,
                                        std::optional<std::vector<Id>> chain,
                                        const sync_protocol::Key& wrapping_key);

// The verified material of the relay vault `entry`: its root's record read
// and opened, its certificates checked against `index`. An entry without
// a root is the relay's refusal "(404 rejected)".
Result<RecoveryMaterial> fetch_verified_root(relay_client::SharedRelayClient& relay,
                                             AccountStore& store,
                                             const sync_protocol::Key& wrapping_key,
                                             const relay_client::VaultIndexEntry& entry,
                                             std::span<const relay_client::VaultIndexEntry> index);

// ---- Refusals ----

// The relay served back a lineage this device lost a race to: the vault's
// rejoin outcome becomes NeedsAction and the refusal is the error (or the
// state's own failure).
CommandError refuse_lost_race(drive::state::SyncState& state, std::string_view local_vault_id);
// The relay names a new identity with no certificate this device can
// check: NeedsAction, and LineageUncertified.
CommandError refuse_uncertified_identity(drive::state::SyncState& state,
                                         std::string_view local_vault_id);
// The target the user confirmed moved before it was joined.
CommandError moved_error();

// ---- Configured vaults ----

// The configured vaults in configuration order, each path made absolute
// against the configuration file's folder.
Result<std::vector<kernel::config::Vault>> configured_vaults(kernel::config::AppState& state);

// ---- Held sync stores ----

namespace held {

// The names a store takes beside "sync.db" in its folder while a recovery
// installs a fresh copy, and once the fresh copy replaced it.
inline constexpr std::string_view kStagingPrefix = "sync.db.staging-";
inline constexpr std::string_view kClosedPrefix = "sync.db.closed-";
inline constexpr std::string_view kStaging = "staging";
inline constexpr std::string_view kClosed = "closed";

// What the store-base walk found.
struct HeldScan {
  // Every store, root or staged set that failed to read or to resolve, by
  // store folder, in the order met.
  std::vector<std::pair<std::string, CommandError>> failures;
  // The root each readable store folder holds.
  std::vector<std::pair<std::string, Id>> roots;
  // The synced vault each store folder's sync store names.
  std::map<std::string, Id, std::less<>> identities;
  // The ids of the vaults configured here.
  std::set<std::string, std::less<>> configured;
};

// A store folder that is not a configured vault's, and the synced vault
// its store names.
struct HeldStore {
  std::string folder;
  Id vault{};
  friend bool operator==(const HeldStore&, const HeldStore&) = default;
};
// A lookup among the held stores: a configured vault holds it (open here),
// a held store does, or neither.
struct Lookup {
  bool open_here = false;
  std::optional<HeldStore> store;
};

// Walks the store folders under the data root. First the leftovers of
// interrupted recoveries: in a folder that is no configured vault's, with
// no live store the newest staged store becomes live again (and is set
// aside as closed when another configured vault now holds its vault or
// root); with a live store the staged ones become closed when another
// configured vault holds the same, and are a failure otherwise. Then every
// folder's synced vault and root are read. A folder that fails is logged
// and listed; only an unreadable vault list or store base fails the walk.
Result<HeldScan> scan_store_base(db::SyncDb& db, AccountStore& store,
                                 kernel::config::AppState& state);

// Moves the folder's "sync.db" aside to "sync.db.<reason>-<unix seconds>"
// under the store's locks, its cached connection closed first: the new
// path, or none when the folder holds no live store.
Result<std::optional<std::filesystem::path>> set_aside_live_store(db::SyncDb& db,
                                                                  std::string_view folder,
                                                                  std::string_view reason);

// Renames a staged store "sync.db.staging-S" to "sync.db.closed-S" in its
// folder, never over another file (a taken name gets "-2", "-3", ...):
// the folder. Any other name is Io "not a staged sync store".
Result<std::filesystem::path> close_staged_store(const std::filesystem::path& staged);

// The folder's root: its account-store row's, else its sync store's
// cached one; read failures count as none.
std::optional<Id> local_root_of(db::SyncDb& db, AccountStore& store, std::string_view folder);

// Whether another configured vault's readable store names the same synced
// vault as the folder's store, or that vault's root is the folder's.
bool held_by_another_vault(db::SyncDb& db, AccountStore& store,
                           const std::set<std::string, std::less<>>& configured,
                           std::string_view folder);

// The store folder holding the synced vault `vault` (or the root `root`):
// open here when a configured vault's does, else the held folder with the
// smallest id.
Lookup held_store_by_vault(const HeldScan& scan, const Id& vault);
Lookup held_store_by_root(const HeldScan& scan, const Id& root);

// Every held folder of the vault, or of the root when given: sorted, once
// each.
std::vector<std::string> held_stores_of(const HeldScan& scan, const Id& vault,
                                        const std::optional<Id>& root);

}  // namespace held

// ---- The remote vault listing ----

// Where a closed vault lived: its path, and the path as shown.
struct LastFolder {
  std::string path;
  std::string display_path;
};
// A relay vault whose sync data a closed vault of this device still holds.
struct ClosedHere {
  std::string store_id;
  Id held_vault{};
  std::optional<LastFolder> last_folder;
};
struct RemoteVault {
  Id vault{};
  std::optional<std::string> label;
  std::uint64_t created_ms = 0;
  std::uint64_t bytes = 0;
  // None: the vault is only on the relay.
  std::optional<ClosedHere> closed_here;
  std::optional<CommandErrorSpec> recover_refused;
};
struct RemoteVaultList {
  std::vector<RemoteVault> vaults;
  std::uint64_t used_bytes = 0;
  std::uint64_t allowance_bytes = 0;
  bool near_limit = false;
};
// {vaults: [{vault, label, created_ms, bytes, state, recover_refused}],
//  usage: {used_bytes, allowance_bytes, near_limit}}.
platform::shell::Json to_json(const RemoteVaultList& list);

// The account's relay vaults that no configured vault holds, in the
// relay's order (the first entry of a root only), each with its label
// when the account is signed in and unlocked, and whether a closed copy
// is held here. A store the walk could not read refuses recovery on every
// entry instead of failing the listing.
Result<RemoteVaultList> list_remote_vaults(relay_client::SharedRelayClient& relay, db::SyncDb& db,
                                           AccountStore& store, kernel::config::AppState& state,
                                           credential::SessionKeys& session_keys);

// Refuses recovery while the walk met a store it could not read:
// RecoverOtherVaultUnreadable with that vault's configured name, else its
// folder id.
Result<void> refuse_if_store_unreadable(const held::HeldScan& scan,
                                        kernel::config::AppState& state);

// A path as shown: relative to `base`, its components joined with "/",
// when it lies inside it; else the path itself.
std::string display_path(const std::filesystem::path& path, const std::filesystem::path& base);

// The vault's label: read from the relay and opened with the generation
// key of its root, whose key opens under the wrapping key. None when the
// entry names no root, or the relay holds no label.
Result<std::optional<std::string>> read_relay_label(relay_client::SharedRelayClient& relay,
                                                    AccountStore& store,
                                                    const sync_protocol::Key& wrapping_key,
                                                    const relay_client::VaultIndexEntry& entry);

// ---- Recovering a vault ----

// What recovery asks of the vault registry, which builds on this module
// and so is handed in: registered once at start-up as a shared state.
struct VaultRegistry {
  // The canonical path of a folder that need not exist yet.
  std::function<Result<std::filesystem::path>(const std::filesystem::path&)> canonicalize;
  // The vault id the folder has or would get.
  std::function<Result<std::string>(const std::filesystem::path&)> folder_key;
  // Refuses a folder (its canonical text, and as shown) that is, holds or
  // lies inside the data root.
  std::function<Result<void>(std::string_view, std::string_view, const std::filesystem::path&)>
      refuse_data_root;
  // The folder of a vault created by name.
  std::function<Result<std::filesystem::path>(std::string_view)> default_path;
  // The folder where vaults created by name go.
  std::function<Result<std::filesystem::path>()> default_location;
  // A free folder name near the name under the parent folder.
  std::function<Result<std::string>(const std::filesystem::path&, std::string_view,
                                    const std::set<std::string>&,
                                    const std::vector<kernel::config::Vault>&)>
      place;
  // Lists a folder as a vault, with a name or the folder's own.
  std::function<Result<kernel::config::Vault>(kernel::config::AppState&, std::string_view,
                                              const std::optional<std::string>&)>
      register_vault;
  // Takes the vault's entry off the list again.
  std::function<Result<void>(kernel::config::AppState&, std::string_view)> unregister;
  // A relay vault id from its 32 hexadecimal digits.
  std::function<Result<VaultId>(std::string_view)> parse_vault_id;
};

// Where a vault is recovered to; with a name, errors speak of the name.
struct Destination {
  std::filesystem::path path;
  std::optional<std::string> name;
};

enum class ProbeKind : std::uint8_t { Absent, Empty, HasEntries, NotFolder, Unreadable };
struct Probe {
  ProbeKind kind = ProbeKind::Absent;
  std::optional<IoError> error;  // Unreadable
};
// What is at `path`: a failed metadata read counts as absent.
Probe probe_folder(const std::filesystem::path& path);
// The path as text, or "the folder you picked" when it is not UTF-8.
std::string display_folder(const std::filesystem::path& path);

// Refuses a destination that is, holds or lies inside a configured vault's
// folder or the data root, then one that is a file, has entries or cannot
// be read.
Result<void> check_recovery_folder(const Destination& dest, kernel::config::AppState& state,
                                   const VaultRegistry& vaults);
// Refuses a destination whose folder id names a store folder that still
// holds a closed vault's sync history.
Result<void> check_closed_vault_folder(const Destination& dest, std::string_view folder_key,
                                       kernel::config::AppState& state, const held::HeldScan& scan,
                                       const VaultRegistry& vaults);
// A free vault name near the requested one under the destination's parent.
std::optional<std::string> suggest_vault_name(const Destination& dest,
                                              kernel::config::AppState& state,
                                              const VaultRegistry& vaults);

Result<relay_client::VaultsResponse> list_relay_vaults(relay_client::SharedRelayClient& relay,
                                                       AccountStore& store);
Result<relay_client::VaultIndexEntry> find_relay_entry(const relay_client::VaultsResponse& list,
                                                       const Id& vault);

// The live stores a recovery set aside ("sync.db.staging-..."), by folder,
// in the order staged. Consumed once: closed or put back.
struct StagedStores {
  db::SyncDb* db = nullptr;
  std::vector<std::pair<std::string, std::filesystem::path>> staged;
};
// Stages each folder's live store; on a failure puts back what was staged
// and fails.
Result<StagedStores> stage_held_stores(db::SyncDb& db, const std::vector<std::string>& folders);

namespace set_aside {
// Turns every staged store into a closed one; a failure is logged.
void close_staged(StagedStores staged);
// Moves every staged store back over its folder's "sync.db", the last
// staged first; a failure is logged.
void put_back_staged(StagedStores staged);
}  // namespace set_aside

struct RecoveryContext {
  Destination dest;
  const VaultRegistry& vaults;
  kernel::config::AppState& state;
  db::SyncDb& db;
  AccountStore& store;
  kernel::account::UnlockedKeys& unlocked;
  drive::state::SyncState& sync_state;
  RecoveryMaterial& material;
};
// Creates the destination folder, registers the vault, files the lineage,
// installs the sync identity and the root row, seats the keys and creates
// the vault's sync-state entry. A failure after the registration undoes
// what was done: the entry, the new store (set aside), the root row, the
// seated data key, and the folders it created while they are empty.
Result<kernel::config::Vault> install_recovered_vault(RecoveryContext& ctx);

// Io of the same kind: "could not create the recovery folder: {text}".
CommandError recovery_folder_error(const IoError& error);
// The vault record the front end receives for a recovered vault.
platform::shell::Json clone_vault_entry(const kernel::config::Vault& vault);
// Wipes the material's keys.
void wipe_recovery_material(RecoveryMaterial& material);

struct RecoverRequest {
  std::string vault_hex;
  std::optional<std::string> dest_path;
  std::optional<std::string> name;
  bool fresh_copy = false;
};
struct RecoverInputs {
  const VaultRegistry& vaults;
  relay_client::SharedRelayClient& relay;
  db::SyncDb& db;
  AccountStore& store;
  kernel::account::UnlockedKeys& unlocked;
  credential::SessionKeys& session_keys;
  kernel::config::AppState& state;
  drive::state::SyncState& sync_state;
};
// Brings the relay vault `vault_hex` onto this device as a new vault in
// the destination: the vault record, or the first check's refusal.
Result<platform::shell::Json> recover_vault(RecoverInputs& in, const RecoverRequest& request);

}  // namespace nolvi::features::sync::recovery
