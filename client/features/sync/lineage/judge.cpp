// Judging a lineage the relay offers against the vault's own root row.

#include <algorithm>
#include <string>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/lineage/lineage.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::lineage {
namespace {

using Kind = LineageVerdict::Kind;
using transition::RefusedArtifact;

// For the verdicts that carry no chain; only CertifiedSuccessor, built in `certify`, has one.
LineageVerdict verdict(Kind kind) { return LineageVerdict{kind, {}}; }

// Another root is certified by a certificate that opens, speaks for the
// candidate and lists the row's root anywhere but last.
LineageVerdict certify(const RootId& own_root, const Candidate& candidate,
                       const sync_protocol::Key& root_key) {
  if (!candidate.certificate) return verdict(Kind::Uncertified);
  // Wipes itself on every path.
  const sync_protocol::Key lineage_key = sync_protocol::derive::lineage_key(root_key);
  auto opened = sync_protocol::seal::open_lineage_entry(lineage_key, candidate.certificate->subject,
                                                        candidate.certificate->sealed);
  // The head must be the candidate's own root, or a certificate made for another root would vouch
  // for this one. The test for an empty chain also guards the `end() - 1` below, which needs at
  // least one element.
  if (!opened || opened->head != candidate.root || opened->chain.empty()) {
    return verdict(Kind::Uncertified);
  }
  const auto& chain = opened->chain;
  // The search stops before the last element, and its end stands for not found. With the chain A,
  // B, C, a row root of A or B is certified, while C is not; a chain of one root certifies
  // nothing.
  if (std::find(chain.begin(), chain.end() - 1, own_root) == chain.end() - 1) {
    return verdict(Kind::Uncertified);
  }
  return LineageVerdict{Kind::CertifiedSuccessor, chain};
}

}  // namespace

Result<bool> is_refused(kernel::account::AccountStore& account,
                        const kernel::account::StoredVaultRoot& row,
                        const RefusedArtifact& artifact) {
  auto stored = account::refused_lineage_artifacts(account, row.root);
  if (!stored) return std::unexpected(std::move(stored.error()));
  bool found = false;
  for (const auto& bytes : *stored) {
    auto decoded = transition::decode_refused_artifact(bytes);
    if (!decoded) {
      return std::unexpected(
          CommandError::sync("a stored refused lineage does not decode: " +
                             std::string(sync_protocol::compact::to_text(decoded.error()))));
    }
    // The loop goes on after a match, so each stored artifact is decoded and one that fails makes
    // the whole answer an error, even if the refusal was already found.
    found = found || *decoded == artifact;
  }
  return found;
}

Result<LineageVerdict> judge_candidate(kernel::account::AccountStore& account,
                                       const std::optional<kernel::account::StoredVaultRoot>& row,
                                       const Candidate& candidate,
                                       const sync_protocol::Key& root_key) {
  // Without a row there is no root a certificate could be checked against.
  if (!row) return verdict(Kind::Uncertified);
  if (candidate.root == row->root) {
    auto refused = is_refused(
        account, *row, RefusedArtifact::lost_handover(candidate.epoch, candidate.generation));
    if (!refused) return std::unexpected(std::move(refused.error()));
    // Refusal is settled before the epochs are compared, so a refused handover comes back as a
    // verdict even where its epoch would give an error.
    if (*refused) return verdict(Kind::Refused);
    // A stored epoch is never negative; one that is reads as the oldest.
    const auto own_epoch = static_cast<std::uint64_t>(std::max<std::int64_t>(row->epoch, 0));
    // With an own epoch of 4, a candidate at 3 is an error as the older copy; at 4 it is accepted
    // only with the row's generation; at 5 it is accepted whatever its generation.
    if (candidate.epoch < own_epoch) {
      return std::unexpected(CommandError::sync(std::string(kCopyIsOlder)));
    }
    if (candidate.epoch == own_epoch && candidate.generation != row->generation) {
      return std::unexpected(CommandError::sync(std::string(kCopyContradicts)));
    }
    return verdict(Kind::Accepted);
  }
  auto refused = is_refused(account, *row, RefusedArtifact::other_root(candidate.root));
  if (!refused) return std::unexpected(std::move(refused.error()));
  // A refused root stays refused even if it brings a valid certificate, which is not opened in
  // that case.
  if (*refused) return verdict(Kind::Refused);
  return certify(row->root, candidate, root_key);
}

}  // namespace nolvi::features::sync::lineage
