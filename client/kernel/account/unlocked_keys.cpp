// The unlocked keys: a map of wiping key copies under one poisoning lock.

#include "client/kernel/account/unlocked_keys.hpp"

#include <string>
#include <utility>

namespace nolvi::kernel::account {
namespace {

CommandError poisoned() {
  return CommandError::io(IoError(IoErrorKind::Other, std::string(kKeysPoisoned)));
}

}  // namespace

Result<void> UnlockedKeys::insert_key(const KeyId& id, sync_protocol::Key key) {
  auto guard = keys_.lock();
  // `key` is wiped when it goes out of scope, also on this refusal.
  if (guard.poisoned()) return std::unexpected(poisoned());
  (*guard)[id] = std::move(key);
  return {};
}

Result<void> UnlockedKeys::remove_key(const KeyId& id) {
  auto guard = keys_.lock();
  if (guard.poisoned()) return std::unexpected(poisoned());
  guard->erase(id);
  return {};
}

Result<std::optional<sync_protocol::Key>> UnlockedKeys::vault_key(const KeyId& id) {
  auto guard = keys_.lock();
  if (guard.poisoned()) return std::unexpected(poisoned());
  auto it = guard->find(id);
  if (it == guard->end()) return std::optional<sync_protocol::Key>();
  return std::optional<sync_protocol::Key>(it->second);
}

}  // namespace nolvi::kernel::account
