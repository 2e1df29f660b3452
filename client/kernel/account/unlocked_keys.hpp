#pragma once

// The keys this process holds unlocked, by the 16-byte id they belong to
// (a vault's data key under its vault id). Every key is a copy owned here
// and wiped when it is removed or replaced; readers get their own copy.
//
//   UnlockedKeys keys;
//   keys.insert_key(vault, std::move(dek));   // the caller's key is wiped
//   auto key = keys.vault_key(vault);         // a copy, or none
//   keys.remove_key(retired);
//
// A holder that failed mid-use leaves the map poisoned: every later call
// answers "unlocked-keys lock poisoned".

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::kernel::account {

inline constexpr std::string_view kKeysPoisoned = "unlocked-keys lock poisoned";

class UnlockedKeys {
 public:
  using KeyId = std::array<std::uint8_t, 16>;

  // Holds `key` under `id`, replacing (and wiping) any key held there. The
  // given key is wiped on every path, the refused one included.
  Result<void> insert_key(const KeyId& id, sync_protocol::Key key);
  // Removes and wipes the key held for `id`; nothing held is no error.
  Result<void> remove_key(const KeyId& id);
  // A copy of the key held for `id`, or none.
  Result<std::optional<sync_protocol::Key>> vault_key(const KeyId& id);

  // Marks the map broken, as a holder that failed mid-use does.
  void poison() { keys_.poison(); }

 private:
  base::PoisonMutex<std::map<KeyId, sync_protocol::Key>> keys_;
};

}  // namespace nolvi::kernel::account
