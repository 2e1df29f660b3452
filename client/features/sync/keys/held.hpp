#pragma once

// A vault's root as account.db holds it and the sync store caches it:
// which copy stands for the relay vault a round expects, and bringing the
// copy that lags in line.
//
//   auto held = keys::held::reseed_vault_root(sync, account, "v1", expected_vault);
//   if (held && *held) ... (*held)->row.wrapped_root

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/random.hpp"
#include "client/error/command_error.hpp"
#include "client/kernel/account/account_store.hpp"
#include "sync-protocol/bytes.hpp"

namespace nolvi::features::sync::db {
class SyncDb;
}  // namespace nolvi::features::sync::db

namespace nolvi::features::sync::keys::held {

using kernel::account::AccountStore;
using kernel::account::StoredVaultRoot;
using sync_protocol::Bytes;
using sync_protocol::Id16;

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::keys::held";

// Which copy of a vault's root stands: the account store's row; the sync
// cache, because the vault's open transition moves it to the expected
// relay vault; the sync cache, because the account store holds no row.
enum class RootSource : std::uint8_t { AccountStore = 0, PendingTransition = 1, SyncCache = 2 };

// A vault's root with the copy it was read from. Read from the cache it
// carries the expected relay vault as its generation and no kit rotation.
struct HeldRoot {
  std::string local_vault_id;
  StoredVaultRoot row;
  RootSource source = RootSource::AccountStore;
};

// Decides which copy of the vault's root is authoritative for the relay
// vault `expected`. An account row of another generation with no open
// transition toward `expected` is Sync "this vault's sync data is
// inconsistent. Rebuild sync state"; a row that cannot be read counts as
// none. None when neither copy holds a root.
Result<std::optional<HeldRoot>> verify_root_consistency(db::SyncDb& sync, AccountStore& account,
                                                        std::string_view local_vault_id,
                                                        const Id16& expected);

// The same, then the copy that lags follows: the sync cache follows the
// account row; the account store takes the cached root, unclaimed, only
// where it holds nothing. A failed re-seed is logged, never the caller's
// failure.
Result<std::optional<HeldRoot>> reseed_vault_root(db::SyncDb& sync, AccountStore& account,
                                                  std::string_view local_vault_id,
                                                  const Id16& expected);

// Rewrites the sync store's cached root from `row` unless it already holds
// the same root, wraps and epoch; a failure is logged.
void reseed_sync_cache(db::SyncDb& sync, std::string_view local_vault_id,
                       const StoredVaultRoot& row);

}  // namespace nolvi::features::sync::keys::held
