// Deriving the password's keys: the wrapping keys that open what the
// account sealed, the keys a sign-in sends, and the account verifier.

#include "sync-protocol/derive.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::features::sync::credential {

using sync_protocol::SecretText;
using sync_protocol::derive::PasswordKeys;

Result<WrappingKeys> derive_wrapping_keys(std::string_view email, std::string_view password,
                                          std::uint8_t version) {
  const sync_protocol::ByteView password_bytes(
      reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  auto keys = sync_protocol::derive::password_keys(email, password_bytes, version, {});
  if (!keys) return std::unexpected(CommandError::sync(keys.error().message()));
  // Moving a key out leaves zeros behind it, so the record holds nothing
  // once the two are out and the authentication hash is wiped.
  keys->auth_hash.wipe();
  return WrappingKeys{std::move(keys->wrapping_key), std::move(keys->attest_key)};
}

Result<PasswordKeys> derive_keys(std::string_view email, const SecretText& password,
                                 std::string_view origin) {
  const auto pw = password.view();
  auto keys = sync_protocol::derive::password_keys(
      email, sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()),
      1, origin);
  if (!keys) return std::unexpected(CommandError::sync(keys.error().message()));
  return std::move(*keys);
}

SecretText auth_hex(const sync_protocol::Key& auth_hash) {
  return SecretText::take(sync_protocol::hex_lower(auth_hash.span()));
}

Result<relay_client::AccountVerifier> account_verifier(std::string_view relay_address,
                                                       const sync_protocol::Key& wrapping_key) {
  auto account_write = relay_client::account_write_capability(relay_address, wrapping_key);
  if (!account_write) return std::unexpected(account_write.error());
  return sync_protocol::sha256(
      sync_protocol::ByteView(account_write->data(), account_write->size()));
}

}  // namespace nolvi::features::sync::credential
