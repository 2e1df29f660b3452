// Minting a vault's identity from the secure random source.

#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::onboarding {

// Draws the root id, root key, nonce and first generation id in turn and stops at the first failed
// draw, so the caller gets a whole identity or an error, never a partial one.
Result<MintedRoot> mint_vault_root(const sync_protocol::Key& wrapping_key,
                                   const std::optional<sync_protocol::Id16>& predecessor,
                                   base::RandomFill random) {
  const auto failed = [] { return CommandError::sync("the secure random source failed"); };
  MintedRoot minted;
  minted.predecessor = predecessor;
  sync_protocol::Key root_key;  // wiped when minting ends
  if (!random(minted.root.data(), minted.root.size())) return std::unexpected(failed());
  if (!random(root_key.data(), root_key.size())) return std::unexpected(failed());
  auto nonce = keys::fresh_nonce(random);
  if (!nonce) return std::unexpected(nonce.error());
  // The root id is bound into the seal, so it must be drawn before this step and stored with the
  // blob: opening needs the same id.
  minted.wrapped_root = keys::encode_sealed_key(
      sync_protocol::seal::seal_root_key(wrapping_key, *nonce, minted.root, root_key));
  if (!random(minted.vault.data(), minted.vault.size())) return std::unexpected(failed());
  return minted;
}

}  // namespace nolvi::features::sync::onboarding
