// The two credential records a relay move rewrites, and the move itself,
// which this build does not have yet.

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/rows.hpp"

namespace nolvi::features::sync::account {

Result<void> set_kdf_version(AccountStore& store, std::uint8_t version) {
  // The row check takes and releases the lock on its own.
  if (auto actor = store.device_actor_id(); !actor) return std::unexpected(actor.error());
  return rows::write(store, "UPDATE account SET kdf_version = ?1 WHERE id = 0",
                     [&](sqlstore::Statement& st) { return st.bind(1, std::int64_t{version}); });
}

Result<void> set_bound_origin(AccountStore& store, std::string_view origin) {
  return rows::write(store, "UPDATE account SET bound_origin = ?1 WHERE id = 0",
                     [&](sqlstore::Statement& st) { return st.bind(1, origin); });
}

Result<std::uint8_t> rebind_to_relay(std::string_view, const sync_protocol::SecretText&,
                                     std::string_view, std::string_view, client::SharedRelayClient&,
                                     AccountStore&) {
  return std::unexpected(CommandError::sync("moving an account is not available in this build"));
}

}  // namespace nolvi::features::sync::account
