#pragma once

// The ways out when a vault's synced copy and this device's keys no longer
// fit together, as the sync worker serves them, and the front end's
// commands that ask for them. Each handler settles the vault's open
// lineage transition first, so that it never acts on a vault whose identity
// is about to move, then checks in a fixed order and refuses before it
// changes anything:
//
//   recovery::requests::RequestInputs in{relay, db, store, unlocked, session_keys, state,
//                                        sync_state, handlers};
//   auto outcome = recovery::requests::rejoin_vault(in, "v1", expected);  // Rejoined or Waiting
//   auto target = recovery::requests::rejoin_target(in, "v1");  // what a rejoin would join
//   auto done = recovery::requests::supersede_vault(in, account_key, "v1", folder);
//
// The commands (`sync_list_remote_vaults`, `sync_recover_vault`,
// `sync_rejoin_vault`, `sync_rejoin_target`) check their arguments, send one
// request to the sync worker and wait for its reply on the blocking pool;
// `sync_recovery_name_for` answers on the calling thread.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/features/sync/rejoin/rejoin.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::credential {
class SessionKeys;
}

namespace nolvi::features::sync::recovery::requests {

inline constexpr std::string_view kKeyStillWorks =
    "this vault's key works with the current password, so there's nothing to reset";
inline constexpr std::string_view kNoSavedKey =
    "this vault has no saved key to reset. Turn sync off and on again instead";
inline constexpr std::string_view kNotReplaced =
    "this vault's synced copy hasn't been replaced, so there's nothing to rejoin";
inline constexpr std::string_view kNoRecordOfCopy =
    "this device has no record of this vault's synced copy, so there's nothing to rejoin. Your "
    "notes on this device haven't changed";
inline constexpr std::string_view kNothingToReplace =
    "this vault's synced copy hasn't been replaced and works with this device's key, so there's "
    "nothing to replace";

// What the request handlers work with. `handlers` are the lineage driver's
// steps (the built-in ones in the worker).
struct RequestInputs {
  relay_client::SharedRelayClient& relay;
  db::SyncDb& db;
  AccountStore& store;
  kernel::account::UnlockedKeys& unlocked;
  credential::SessionKeys& session_keys;
  kernel::config::AppState& state;
  drive::state::SyncState& sync_state;
  const transition::Handlers& handlers;
};

// Drives the vault's open lineage transition under `account_key`: nothing
// when none is open or it settled; TransitionPending when it stays open.
Result<void> settle_open_transition(RequestInputs& in, std::string_view local_vault_id,
                                    const sync_protocol::Key& account_key,
                                    const std::optional<Id>& expected = std::nullopt);

// ResetVault: the vault's saved key no longer opens under the current
// password; it is reset onto a fresh identity beside the old one. Refuses
// a vault whose key still opens (kKeyStillWorks) and one with neither a
// saved key nor a root (kNoSavedKey); a vault the transition moved needs
// nothing.
Result<void> reset_vault(RequestInputs& in, std::string_view local_vault_id,
                         const std::filesystem::path& folder,
                         std::optional<sync_protocol::Bytes> label = std::nullopt);

// RejoinVault: joins what replaced the vault's synced copy on the relay.
// `expected` is the target the user confirmed; one that moved fails with
// the moved-target error and joins nothing. Replies Rejoined, or Waiting
// (recorded) while the successor is not ready.
Result<drive::state::RejoinOutcome> rejoin_vault(RequestInputs& in, std::string_view local_vault_id,
                                                 const std::optional<Id>& expected);

// RejoinTarget: what a rejoin would join, changing nothing but the
// NeedsAction its refusals record.
Result<rejoin::TargetAnswer> rejoin_target(RequestInputs& in, std::string_view local_vault_id);

// SupersedeVault: replaces the vault's synced copy on the relay from this
// device, when its status shows the key mismatched, the copy replaced or
// the root mismatched (else kNothingToReplace): a hand-over to a fresh
// generation when this device holds a root that opens, else a new
// identity.
Result<void> supersede_vault(RequestInputs& in, const sync_protocol::Key& account_key,
                             std::string_view local_vault_id, const std::filesystem::path& folder,
                             std::optional<sync_protocol::Bytes> label = std::nullopt);

// The identity verbs' context for the vault, under `account_key`.
onboarding::IdentityContext identity_context(RequestInputs& in,
                                             const sync_protocol::Key& account_key,
                                             std::string_view local_vault_id,
                                             std::optional<sync_protocol::Bytes> label);

// The folder name proposed for recovering the relay vault `vault_hex`
// under the default vault location: the trimmed `stem` when it is one
// folder name, else "Vault " and the id's first 8 hexadecimal digits; then
// the first of it, "{base} 2", ... "{base} 1000" that no file, configured
// vault or sync store folder holds.
Result<std::string> name_for(db::SyncDb& db, kernel::config::AppState& state,
                             const VaultRegistry& vaults, std::string_view vault_hex,
                             std::string_view stem);

// The remote-vault commands.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::sync::recovery::requests
