#pragma once

// A vault's permanent identity on the relay: a root (its id and its key,
// kept only sealed under the account's wrapping key) and the first
// generation that the vault syncs as. Minting draws a fresh identity;
// publishing and binding it is the fenced writes' business.
//
//   auto minted = onboarding::mint_vault_root(wrapping_key, std::nullopt);
//   if (!minted) return std::unexpected(minted.error());
//   // store the intent, then publish minted->root with minted->wrapped_root

#include <filesystem>
#include <optional>
#include <string_view>

#include "client/base/random.hpp"
#include "client/error/command_error.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::onboarding {

// A freshly drawn identity. The root key itself is not kept: it lives only
// in `wrapped_root`, sealed under the wrapping key with `root` bound in.
struct MintedRoot {
  sync_protocol::Bytes wrapped_root;
  sync_protocol::Id16 root{};
  sync_protocol::VaultId vault{};  // the first generation's id
  std::optional<sync_protocol::Id16> predecessor;
};

// Draws a root id, a root key and a nonce, seals the key under
// `wrapping_key`, then draws the first generation's id. Sync "the secure
// random source failed" when `random` does.
Result<MintedRoot> mint_vault_root(const sync_protocol::Key& wrapping_key,
                                   const std::optional<sync_protocol::Id16>& predecessor,
                                   base::RandomFill random = &base::secure_random);

// Resetting a vault onto a fresh lineage identity beside its old one, and
// giving a vault a new permanent identity on the relay. This build has
// neither: each refuses with Sync "resetting a vault is not available in
// this build" and "a new vault identity is not available in this build",
// and changes nothing.
Result<void> reset_vault_key(const sync_protocol::Key& account_key, std::string_view local_vault_id,
                             const std::filesystem::path& folder);
Result<void> new_vault_identity(const sync_protocol::Key& account_key,
                                std::string_view local_vault_id,
                                const std::filesystem::path& folder);

}  // namespace nolvi::features::sync::onboarding
