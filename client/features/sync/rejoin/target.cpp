// The answers of RejoinTarget: the target a vault would rejoin, or why it
// would not.

#include <limits>

#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/rejoin/rejoin.hpp"
#include "sync-protocol/hex.hpp"

namespace nolvi::features::sync::rejoin {
namespace {

using platform::shell::Json;
using Kind = lineage::LineageVerdict::Kind;

// Saturates instead of wrapping, so an absurdly large creation time stays large. The bound is
// tested before the multiplication: 18446744073709551 seconds still become 18446744073709551000
// milliseconds, while one second more yields kMax.
std::uint64_t created_ms(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

}  // namespace

platform::shell::Json to_json(const TargetAnswer& answer) {
  switch (answer.kind) {
    case TargetAnswer::Kind::Ready: {
      // The vault is wrapped in a one-element list and taken back out at index 0, so a target has
      // the same JSON shape as a vault in a RemoteVaultList. A Ready answer must carry a target,
      // since it is dereferenced here.
      recovery::RemoteVaultList one;
      one.vaults.push_back(*answer.target);
      return Json{{"kind", "ready"}, {"target", recovery::to_json(one)["vaults"][0]}};
    }
    case TargetAnswer::Kind::Waiting: return Json{{"kind", "waiting"}};
    case TargetAnswer::Kind::Nothing: return Json{{"kind", "nothing"}};
    case TargetAnswer::Kind::Refused: break;
  }
  return Json{{"kind", "refused"},
              {"reason_spec", answer.reason ? Json(answer.reason->plain_json()) : Json(nullptr)}};
}

// A failed check and a negative verdict both refuse, but the last flag tells them apart: false
// with the check's own error passed on, true for Refused and Uncertified. A CertifiedSuccessor is
// accepted just like Accepted.
TargetVerdict target_verdict(Result<lineage::LineageVerdict> verdict) {
  if (!verdict) return TargetVerdict{false, std::move(verdict.error()), false};
  switch (verdict->kind) {
    case Kind::Accepted:
    case Kind::CertifiedSuccessor: return TargetVerdict{true, std::nullopt, false};
    case Kind::Refused:
      return TargetVerdict{false, CommandError::sync(std::string(kRefusedCopy)), true};
    case Kind::Uncertified: break;
  }
  return TargetVerdict{false, CommandError::lineage_uncertified(), true};
}

Result<TargetAnswer> answer_refusal(drive::state::SyncState& state, std::string_view local_vault_id,
                                    const CommandError& reason, bool needs_action) {
  // The outcome is stored before the answer is built: if storing fails, the caller gets that error
  // and no refusal answer. Without needs_action the state is not written.
  if (needs_action) {
    if (auto r = state.set_rejoin_outcome(local_vault_id, drive::state::RejoinOutcome::NeedsAction);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  TargetAnswer answer;
  answer.kind = TargetAnswer::Kind::Refused;
  answer.reason = reason.spec();
  return answer;
}

TargetAnswer ready_target(relay_client::SharedRelayClient& relay, AccountStore& account,
                          const relay_client::VaultIndexEntry& entry, const Key* account_key) {
  recovery::RemoteVault target;
  target.vault = entry.vault;
  target.created_ms = created_ms(entry.created_at);
  target.bytes = entry.bytes;
  // The label needs both the account key and a root in the entry; lacking either, the target is
  // still Ready, just unnamed.
  if (account_key && entry.root) {
    // A name that cannot be read is only left out.
    if (auto label = verify_target_root(relay, account, *account_key, entry); label) {
      target.label = std::move(*label);
    }
  }
  TargetAnswer answer;
  answer.kind = TargetAnswer::Kind::Ready;
  answer.target = std::move(target);
  return answer;
}

Result<std::optional<std::string>> verify_target_root(relay_client::SharedRelayClient& relay,
                                                      AccountStore& account, const Key& account_key,
                                                      const relay_client::VaultIndexEntry& entry) {
  return recovery::read_relay_label(relay, account, account_key, entry);
}

CommandError no_root_verdict(bool expected_given, drive::state::SyncState& state,
                             std::string_view local_vault_id) {
  // With expected_given the answer is the moved error and the state is left alone; otherwise the
  // state goes to fail_needs_action with the refusal.
  if (expected_given) return recovery::moved_error();
  return fail_needs_action(state, local_vault_id,
                           CommandError::sync(std::string(kNothingToRejoin)));
}

}  // namespace nolvi::features::sync::rejoin
