#include "client/kernel/active_vault.hpp"

namespace nolvi::kernel::active_vault {
namespace {

CommandError poisoned() {
  return CommandError::io(IoError(IoErrorKind::Other, "active vault state lock poisoned"));
}

}  // namespace

Result<ActiveVaultState::Guard> ActiveVaultState::lock() {
  auto guard = active_.lock();
  if (guard.poisoned()) return std::unexpected(poisoned());
  return guard;
}

Result<std::optional<ActiveVaultState::Guard>> ActiveVaultState::try_lock() {
  auto guard = active_.try_lock();
  if (guard && guard->poisoned()) return std::unexpected(poisoned());
  return guard;
}

}  // namespace nolvi::kernel::active_vault
