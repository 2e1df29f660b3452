/*
 * Hands out the active vault id under two mutexes taken in a fixed order, gate then value; the
 * waiting and the trying call differ only in how they take the gate.
 */
#include "client/kernel/active_vault.hpp"

namespace nolvi::kernel::active_vault {
namespace {

CommandError poisoned() {
  return CommandError::io(IoError(IoErrorKind::Other, "active vault state lock poisoned"));
}

}  // namespace

Result<ActiveVaultState::Guard> ActiveVaultState::lock() {
  std::unique_lock<std::mutex> gate(gate_);
  auto value = active_.lock();
  // The early return still unlocks the gate, so later callers get this error too instead of
  // blocking.
  if (value.poisoned()) return std::unexpected(poisoned());
  return Guard(std::move(gate), std::move(value));
}

Result<std::optional<ActiveVaultState::Guard>> ActiveVaultState::try_lock() {
  std::unique_lock<std::mutex> gate(gate_, std::try_to_lock);
  if (!gate.owns_lock()) return std::optional<Guard>();
  // Destroying a Guard frees the value before the gate, so with the gate owned there is no holder
  // left to wait for here.
  auto value = active_.lock();
  if (value.poisoned()) return std::unexpected(poisoned());
  return std::optional<Guard>(Guard(std::move(gate), std::move(value)));
}

}  // namespace nolvi::kernel::active_vault
