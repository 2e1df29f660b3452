// The lineage of a new root: the chain of roots it succeeds, filed per
// account, and the certificate that only holders of the new root key can
// seal.

#include "client/features/sync/keys/keys.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::lineage {

Result<std::optional<sync_protocol::Bytes>> ensure_root_lineage(
    const sync_protocol::Key& wrapping_key, kernel::account::AccountStore& store,
    sync_protocol::ByteView wrapped_root, const sync_protocol::Id16& root,
    const sync_protocol::seal::LineageSubject& subject,
    const std::optional<sync_protocol::Id16>& predecessor, base::RandomFill random) {
  namespace seal = sync_protocol::seal;
  using Certificate = std::optional<sync_protocol::Bytes>;
  auto sealed = keys::decode_sealed_key_blob(wrapped_root);
  if (!sealed) return std::unexpected(sealed.error());
  auto root_key = seal::open_root_key(wrapping_key, root, *sealed);
  // The caller says "wrong password"; nothing is written for a root this
  // device cannot open.
  if (!root_key) return Certificate();

  std::vector<sync_protocol::Id16> chain;
  if (predecessor) {
    auto stored = account::stored_root_lineage(store, *predecessor);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
      auto decoded = account::decode_lineage_chain(**stored);
      if (!decoded) return std::unexpected(decoded.error());
      chain = std::move(*decoded);
    } else {
      chain.push_back(*predecessor);
    }
  }
  chain.push_back(root);
  if (chain.size() > kChainLimit) {
    chain.erase(chain.begin(), chain.end() - static_cast<std::ptrdiff_t>(kChainLimit));
  }
  auto nonce = keys::fresh_nonce(random);
  if (!nonce) return std::unexpected(nonce.error());
  if (auto filed = account::set_root_lineage(store, root, chain); !filed) {
    return std::unexpected(filed.error());
  }

  // Both keys wipe themselves as they go out of scope.
  const sync_protocol::Key lineage_key = sync_protocol::derive::lineage_key(*root_key);
  return Certificate(
      seal::seal_lineage_entry(lineage_key, *nonce, seal::LineageRecord{subject, root, chain}));
}

}  // namespace nolvi::features::sync::lineage
