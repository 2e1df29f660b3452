#pragma once

#include <mutex>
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
  // The held lock; `*guard` is the active vault's id, or none.
  class Guard {
   public:
    std::optional<std::string>& operator*() { return *value_; }
    std::optional<std::string>* operator->() { return &*value_; }

   private:
    friend class ActiveVaultState;
    Guard(std::unique_lock<std::mutex> gate,
          base::PoisonMutex<std::optional<std::string>>::Guard value)
        : gate_(std::move(gate)), value_(std::move(value)) {}
    // Released after the value, which marks a holder that left by an
    // exception.
    std::unique_lock<std::mutex> gate_;
    base::PoisonMutex<std::optional<std::string>>::Guard value_;
  };

  // Fails with Io (kind other) "active vault state lock poisoned".
  Result<Guard> lock();
  // None while another thread holds the lock; the same error as `lock`
  // when it is broken.
  Result<std::optional<Guard>> try_lock();

 private:
  // Every holder passes this gate first, so trying it tells whether the
  // lock is free; the poison mutex behind it only ever waits.
  std::mutex gate_;
  base::PoisonMutex<std::optional<std::string>> active_;
};

}  // namespace nolvi::kernel::active_vault
