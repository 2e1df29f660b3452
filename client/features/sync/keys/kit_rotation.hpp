#pragma once

// Replacing the account's recovery kit and covering every root of the
// account under the kit in force; the cover sweep's progress is the rows'
// stamps, so a sweep cut short is taken up again by the next.
//
//   keys::kit_rotation::Context ctx{account, relay, sync, config};
//   auto answer = keys::kit_rotation::rotate_recovery_kit(wrapping_key, ctx);

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/random.hpp"
#include "client/error/command_error.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::db {
class SyncDb;
}  // namespace nolvi::features::sync::db

namespace nolvi::kernel::config {
class AppState;
}  // namespace nolvi::kernel::config

namespace nolvi::features::sync::keys::kit_rotation {

using kernel::account::AccountStore;
using kernel::account::StoredVaultRoot;
using sync_protocol::Bytes;
using sync_protocol::ByteView;
using sync_protocol::Id16;
using sync_protocol::Key;

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::keys::kit_rotation";

// What a rotation and its cover sweep reach: the account store, the relay
// client behind its lock, the vaults' sync stores (for their cached roots)
// and the configuration with its list of vaults.
struct Context {
  AccountStore& account;
  relay_client::SharedRelayClient& relay;
  db::SyncDb& sync;
  kernel::config::AppState& config;
};

// Roots whose kit wrap was recomputed and published; roots whose key does
// not open under the wrapping key and that no other step covered; roots
// whose published kit wrap already belongs to the kit in force.
struct CoverCounts {
  std::uint32_t rewrapped = 0;
  std::uint32_t skipped = 0;
  std::uint32_t already_covered = 0;
  friend bool operator==(const CoverCounts&, const CoverCounts&) = default;
};

// Whether the kit now in force was minted by another device.
struct RotationAnswer {
  bool adopted = false;
  friend bool operator==(const RotationAnswer&, const RotationAnswer&) = default;
};

// Covers every root of the account under the kit in force: first the
// configured vaults' rows (a row stamped with the current rotation counts
// as covered unseen; others are published again with a fresh kit wrap and
// written back with the rotation in force after the publish), then every
// other root the relay lists (published again unless its kit wrap already
// opens under the kit). No row is written for a root only the relay
// lists. The first failing read, capability or fenced write ends the
// sweep; its progress is the rows' stamps, so running it again resumes.
Result<CoverCounts> cover_roots(const Key& wrapping_key, const Context& ctx);

// Replaces the account's recovery kit: a fresh seed published under the
// next kit generation, or, where another device already replaced the kit,
// that kit adopted instead. Either way the new kit waits for the user to
// save it, and the cover sweep runs (its failure is only logged).
Result<RotationAnswer> rotate_recovery_kit(const Key& wrapping_key, const Context& ctx);
// Brings this device's kit in step with the relay and runs the cover sweep
// again; zero counts, with no relay call, for an account without a kit.
Result<CoverCounts> resume_kit_rotation(const Key& wrapping_key, const Context& ctx);
// `resume_kit_rotation`, whose failure is logged and dropped.
void sweep_after_kit_change(const Key& wrapping_key, const Context& ctx);
// Stores the kit row again with its pending flag set; Sync "this account
// has no recovery kit" without one.
Result<void> mark_kit_pending(AccountStore& store);
// Publishes a newly wrapped seed for `generation` + 1 under the caller's
// hold of the relay-client lock, declaring the stored key epoch: whether
// the relay took it (false when it holds a newer kit generation).
// KeyEpochChanging while a password change is under way elsewhere,
// KeyEpochStale once it moved the key epoch.
Result<bool> put_rotated_seed(relay_client::RelayClient& relay, AccountStore& store,
                              const Key& wrapping_key, ByteView wrapped_seed,
                              std::uint64_t generation);

}  // namespace nolvi::features::sync::keys::kit_rotation
