// The checks every out-of-round page verb passes before it starts.

#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"

namespace nolvi::features::sync::onboarding {

Result<VerbGates> check_verb_gates(db::SyncDb& db, kernel::account::UnlockedKeys& unlocked,
                                   kernel::account::AccountStore& account,
                                   std::string_view local_vault_id) {
  auto vault = db.vault_id(local_vault_id);
  if (!vault) return std::unexpected(std::move(vault.error()));
  if (!*vault) return std::unexpected(CommandError::sync("vault is not enabled for sync"));

  auto key = unlocked.vault_key(**vault);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(CommandError::sync("vault is locked; unlock it first"));
  // Taken into the result at once, so an account-store failure below still
  // drops (and wipes) the only copy.
  VerbGates gates{.vault = **vault, .key = std::move(**key), .actor = 0};

  auto actor = account.device_actor_id();
  if (!actor) return std::unexpected(std::move(actor.error()));
  gates.actor = *actor;
  return gates;
}

}  // namespace nolvi::features::sync::onboarding
