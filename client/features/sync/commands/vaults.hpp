#pragma once

// The vault commands and the vault requests behind them: finding a
// configured vault and its folder, the worker's EnableVault and RebuildVault,
// publishing a vault's sealed label, and the identity rulings. EnableVault
// and RebuildVault both check, in order: the user's choice to be offline, an
// account store that opened, the access token kept fresh, the account's
// recovery kit on the relay (adopted, or minted and published), a kit the
// user has not yet acknowledged, and the signed-in account's key. Both end by
// publishing the vault's sealed label:
//
//   const commands::VaultStates st{relay, sync_db, store, unlocked, session_keys,
//                                  sync_state, app_state, reachability, handlers};
//   auto target = commands::enable_scan_target(app_state, lookup, "v1");
//   auto on = commands::enable_vault(st, "v1", target);
//   auto new_lineage = commands::rebuild_vault(st, "v1");  // true: joined as a new lineage

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/kernel/witness/witness.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::state {
class SyncState;
}
namespace nolvi::features::sync::db {
class SyncDb;
enum class IdentityRuling;
}  // namespace nolvi::features::sync::db
namespace nolvi::features::sync::transition {
struct Handlers;
}
namespace nolvi::kernel::fs {
class FileWriteLock;
}

namespace nolvi::features::sync::commands {

// The configured vault of the id; Vault "unknown vault: <id>" otherwise.
Result<kernel::config::Vault> find_vault(kernel::config::AppState& state,
                                         std::string_view vault_id);
// Its folder, a relative one made absolute against the configuration's
// folder.
Result<std::filesystem::path> find_vault_path(kernel::config::AppState& state,
                                              std::string_view vault_id);

struct VaultStates {
  relay_client::SharedRelayClient& relay;
  db::SyncDb& sync_db;
  kernel::account::AccountStore& store;
  kernel::account::UnlockedKeys& unlocked;
  credential::SessionKeys& session_keys;
  drive::state::SyncState& sync_state;
  kernel::config::AppState& state;
  const relay_client::Reachability& reachability;
  // The lineage driver's steps.
  const transition::Handlers& handlers;
  // For the asset scan of enable; none, no scan.
  kernel::fs::FileWriteLock* write_lock = nullptr;
};

// The account's recovery kit made sure of at the relay: without a local kit
// row, for an account with an e-mail, the relay's kit is taken on or a kit
// is minted (pending) and published; a local kit whose seed the relay does
// not hold yet, and with no re-wrap staged, is published. The signed-in
// check runs only when something is to be done.
Result<void> ensure_account_kit(const VaultStates& st);
// RecoveryKitPending while the local kit waits for the user's
// acknowledgement.
Result<void> refuse_pending_kit(kernel::account::AccountStore& store);

// PUT /vaults/{vault}/meta with the vault's label (its folder's name),
// sealed under the vault key, with the held root's headers when this
// device holds one. Vault "unknown vault: <id>" for a vault not
// configured; Sync "this vault has no synced copy" without an identity.
// The caller holds the relay client locked.
Result<void> publish_vault_label(relay_client::RelayClient& relay, db::SyncDb& sync_db,
                                 kernel::account::AccountStore& store,
                                 kernel::account::UnlockedKeys& unlocked,
                                 kernel::config::AppState& state, std::string_view vault_id);
// The same under the relay-client lock, for a vault that restarted on a new
// relay vault: a failure is only warned about with `warning`.
void republish_vault_label(const VaultStates& st, std::string_view vault_id,
                           std::string_view warning);

// Where enable records the vault's assets: its configured folder, and the
// folder identity its cache database holds on record.
struct ScanTarget {
  std::filesystem::path folder;
  kernel::witness::RecordedIdentity witness;
};
using WitnessLookup =
    std::function<std::optional<kernel::witness::RecordedIdentity>(std::string_view)>;
// Vault "unknown vault: <id>" for a vault not configured.
Result<ScanTarget> enable_scan_target(kernel::config::AppState& state, const WitnessLookup& lookup,
                                      std::string_view vault_id);

// EnableVault: the preconditions; the vault's store opened (its refusal
// classified); for a store without an identity the open lineage
// transition driven (TransitionPending when it stays open); the vault's key
// opened, or for a vault new to sync its identity made and published; the
// label published (the relay's key refusal fails the request, any other
// failure is warned about); then, given a target, the vault's assets
// recorded (a failure warned about).
Result<void> enable_vault(const VaultStates& st, std::string_view vault_id,
                          const Result<ScanTarget>& scan);

// How a rebuild reads the store it is asked to rebuild (tests put their
// own); unset, a private open of the vault's sync.db.
using IdentityRead = std::function<Result<std::optional<sync_protocol::Id16>>(std::string_view)>;

// RebuildVault: the preconditions, the vault configured, then
// `rebuild_unreadable_store` and the label published (the relay's key
// refusal fails the request). True when the vault joined the relay as a
// new lineage.
Result<bool> rebuild_vault(const VaultStates& st, std::string_view vault_id,
                           const IdentityRead& read = nullptr);
// A readable store is Sync "this vault's sync data can be read, so there's
// nothing to rebuild"; a read that failed for another reason than the
// store's damage (a full disk, a busy store) is that error. Otherwise the
// store is set aside ("sync.db.corrupt-<secs>", never deleted): an open
// first publish is finished first; then the vault is handed over to a
// fresh generation of the root this device holds (false), or, holding
// none, joins the relay as a new lineage (true).
Result<bool> rebuild_unreadable_store(const VaultStates& st, std::string_view vault_id,
                                      const sync_protocol::Key& account_key,
                                      const IdentityRead& read = nullptr);

// The vault commands: `sync_enable_vault`, `sync_rebuild_vault`
// ("KeptIdentity" or "NewIdentity"), `sync_reestablish_vault`,
// `sync_new_vault_identity`, `sync_reset_vault`, `sync_supersede_vault`,
// the identity rulings (`sync_identity_same_document`,
// `sync_identity_new_document`, `sync_identity_delete_file`,
// `sync_identity_rule_all`) and `sync_dismiss_notice`.
std::span<const platform::shell::CommandBinding> vault_commands();

// The rulings of `sync_identity_rule_all`, each path by a statement of its
// own: the questions ruled, and the paths whose ruling failed (logged).
struct RuledCount {
  std::uint64_t ruled = 0;
  std::uint64_t failed = 0;
};
RuledCount rule_all_identities(db::SyncDb& sync_db, std::string_view vault_id,
                               std::span<const std::string> paths, db::IdentityRuling ruling);

}  // namespace nolvi::features::sync::commands
