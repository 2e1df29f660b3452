#include "client/features/sync/commands/commands.hpp"

#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::commands {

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

}  // namespace nolvi::features::sync::commands
