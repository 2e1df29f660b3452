#pragma once

#include <optional>
#include <string>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"

// Which vault the front end works in: one shared state object, registered
// at start-up. Activation and closing write it under its lock; the vault
// commands and the capture routes read it; the file watcher only ever tries
// the lock, so that it never waits behind an activation that waits for it.
//
//   auto active = state.lock();               // waits
//   if (!active) return std::unexpected(active.error());
//   auto now = state.try_lock();              // never waits
//   if (now && *now) use(***now);             // none while someone holds it
namespace nolvi::kernel::active_vault {

class ActiveVaultState {
 public:
  using Guard = base::PoisonMutex<std::optional<std::string>>::Guard;

  // Fails with Io (kind other) "active vault state lock poisoned".
  Result<Guard> lock();
  // None while another thread holds the lock; the same error as `lock`
  // when it is broken.
  Result<std::optional<Guard>> try_lock();

 private:
  base::PoisonMutex<std::optional<std::string>> active_;
};

}  // namespace nolvi::kernel::active_vault
