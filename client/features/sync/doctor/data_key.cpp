/*
 * Decides which KDF versions to try on a vault's sealed data key and tries them one by one.
 * candidate_versions puts the likeliest version first, and find_data_key returns at the first
 * success, so the order decides how many costly derivations run. The shorter overload only fills
 * in the usual derivation.
 */
#include "client/features/sync/doctor/data_key.hpp"

#include "client/features/sync/account/account.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::doctor {

std::vector<std::uint8_t> candidate_versions(std::optional<std::uint8_t> recorded) {
  const std::uint8_t first = account::kdf::effective_version(recorded);
  std::vector<std::uint8_t> out{first};
  for (std::uint8_t v : sync_protocol::derive::kdf_versions()) {
    // The first version is already in the list; skipping it saves a second run of the same
    // derivation. Were the table 1, 2, 3 and the recorded version 2, the order would be 2, 1, 3.
    if (v != first) out.push_back(v);
  }
  return out;
}

std::optional<sync_protocol::Key> find_data_key(std::vector<std::uint8_t> versions,
                                                std::string_view email, std::string_view password,
                                                const sync_protocol::VaultId& vault,
                                                const sync_protocol::seal::SealedKey& wrapped) {
  return find_data_key(std::move(versions), email, password, vault, wrapped,
                       credential::derive_wrapping_keys);
}

std::optional<sync_protocol::Key> find_data_key(std::vector<std::uint8_t> versions,
                                                std::string_view email, std::string_view password,
                                                const sync_protocol::VaultId& vault,
                                                const sync_protocol::seal::SealedKey& wrapped,
                                                const DeriveKeys& derive) {
  for (std::uint8_t version : versions) {
    // A version this build cannot derive is only one failed trial.
    auto keys = derive(email, password, version);
    if (!keys) continue;
    // open_dek refuses another kind than a wrapped data key and any
    // plaintext that is not exactly 32 bytes, wiping what it decrypted.
    auto dek = sync_protocol::seal::open_dek(keys->wrapping_key, vault, wrapped);
    // Both keys are wiped before the result is looked at, so the early return leaves neither
    // behind.
    keys->wrapping_key.wipe();
    keys->attest_key.wipe();
    if (dek) return dek;
  }
  return std::nullopt;
}

}  // namespace nolvi::features::sync::doctor
