#pragma once

// What a failed round's error means for the vault: a sync store that only
// rebuilding cures, or the relay's refusal of this device's key, which is
// recorded on the vault's state.
//
//   if (drive::state::is_store_fault(error)) ...   // offer the rebuild
//   auto refused = drive::state::on_key_refusal(state, vault_id, error);

#include <string_view>

#include "client/error/command_error.hpp"

namespace nolvi::features::sync::drive::state {

class SyncState;

// Whether the error shows a sync store that only rebuilding cures: its
// chain of causes holds the store's damage mark or a rebuild demand. A
// full disk never counts, nor does contention: a Sync text holding "lock
// poisoned", an Io error whose text holds it or whose SQLite failure is
// busy or locked (through Traced wrappers). Those pass; the store stays.
bool is_store_fault(const CommandError& error);

// When the innermost error (inside every Traced wrapper) is the relay's
// refusal of this device's write capability (WriteRefused), records the
// key-refused verdict on the vault and answers true; else false. Only the
// verdict's own write fails it ("sync-state lock poisoned").
Result<bool> on_key_refusal(SyncState& state, std::string_view local_vault,
                            const CommandError& error);

}  // namespace nolvi::features::sync::drive::state
