/*
 * Turns the relay's address and a password into the keys a password change works with. The origin
 * is needed first, since both derivations are bound to it: derive_keys takes it with the password,
 * and account_write_key takes the resulting wrapping key with the same origin.
 */
#include "client/features/sync/password_change/steps.hpp"

#include "client/features/sync/credential/credential.hpp"

namespace nolvi::features::sync::password_change::steps {

Result<std::string> relay_origin_of(relay_client::SharedRelayClient& relay) {
  std::string address;
  {
    // The address is copied out inside this block so the lock is released before the origin is
    // worked out.
    auto guard = relay.lock();
    if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
    address = guard->relay;
  }
  return relay_client::relay_origin(address);
}

Result<sync_protocol::derive::PasswordKeys> derive_keys(std::string_view email,
                                                        const sync_protocol::SecretText& password,
                                                        std::uint8_t version,
                                                        std::string_view origin) {
  const auto pw = password.view();
  // The password's bytes are viewed in place, so no second plain copy is made here that would need
  // wiping.
  auto keys = sync_protocol::derive::password_keys(
      email, sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()),
      version, origin);
  if (!keys) return std::unexpected(CommandError::sync(keys.error().message()));
  return std::move(*keys);
}

sync_protocol::Key account_write_key(const sync_protocol::Key& account_key,
                                     std::string_view origin) {
  return sync_protocol::derive::account_write_key(
      account_key,
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(origin.data()), origin.size()));
}

}  // namespace nolvi::features::sync::password_change::steps
