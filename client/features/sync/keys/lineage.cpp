// The lineage of a new root: the chain of roots it succeeds, filed per
// account, the certificate that only holders of the new root key can seal,
// and the check of the certificates a root taken from the relay carries.

#include "client/features/sync/keys/keys.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::keys::lineage {
namespace {

namespace seal = sync_protocol::seal;
using sync_protocol::Id16;
using Chain = std::vector<Id16>;

struct Candidate {
  seal::LineageSubject subject;
  const sync_protocol::Bytes* certificate = nullptr;
  // The entry the chain must name just before the new root.
  std::optional<Id16> expected_previous;
};

// One candidate's chain: none when it does not open or speaks for
// another root; LineageUncertified when it contradicts itself.
Result<std::optional<Chain>> open_candidate(const sync_protocol::Key& lineage_key,
                                            const Candidate& c, const Id16& root) {
  auto opened = seal::open_lineage_entry_unchecked(lineage_key, c.subject, *c.certificate);
  if (!opened || opened->head != root) return std::nullopt;
  if (opened->chain.empty()) return std::unexpected(CommandError::lineage_uncertified());
  // Beyond emptiness, a chain the shared opener would not take is passed
  // over like a certificate that does not open.
  if (!seal::open_lineage_entry(lineage_key, c.subject, *c.certificate)) return std::nullopt;
  const auto& chain = opened->chain;
  if (chain.size() >= 2 && c.expected_previous && chain[chain.size() - 2] != *c.expected_previous)
    return std::unexpected(CommandError::lineage_uncertified());
  return chain;
}

}  // namespace

Result<std::optional<Chain>> certified_chain(const relay_client::RootRecord& record,
                                             const sync_protocol::Key& root_key,
                                             std::span<const relay_client::VaultIndexEntry> index,
                                             const Id16& relay_vault) {
  std::vector<Candidate> candidates;
  if (record.predecessor && record.predecessor_certificate) {
    candidates.push_back(
        {seal::LineageSubject{seal::LineageSubject::Kind::Root, *record.predecessor},
         &*record.predecessor_certificate, *record.predecessor});
  }
  for (const auto& entry : index) {
    if (entry.superseded_by == relay_vault && entry.superseded_by_certificate) {
      candidates.push_back({seal::LineageSubject{seal::LineageSubject::Kind::Vault, entry.vault},
                            &*entry.superseded_by_certificate, entry.root});
    }
  }
  // Wipes itself on every path.
  const sync_protocol::Key lineage_key = sync_protocol::derive::lineage_key(root_key);
  std::optional<Chain> agreed;
  for (const Candidate& c : candidates) {
    auto chain = open_candidate(lineage_key, c, record.root);
    if (!chain) return std::unexpected(std::move(chain.error()));
    if (!*chain) continue;
    if (!agreed) {
      agreed = std::move(**chain);
    } else if (*agreed != **chain) {
      return std::unexpected(CommandError::lineage_uncertified());
    }
  }
  if (!agreed || agreed->size() < 2) return std::nullopt;
  return agreed;
}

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

}  // namespace nolvi::features::sync::keys::lineage
