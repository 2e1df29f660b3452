// How the round entry reads a failed round's error: a store to rebuild, or
// the relay's refusal of this device's key.

#include "client/features/sync/drive/state/faults.hpp"
#include "client/features/sync/db/store.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/sqlite_failure.hpp"

namespace nolvi::features::sync::drive::state {
namespace {

constexpr std::string_view kPoisoned = "lock poisoned";

// A lock another holder left broken, or a store another connection held:
// the store itself is sound.
bool is_contention(const CommandError& error) {
  const CommandError& inner = relay_client::untraced(error);
  if (inner.kind() == CommandError::Kind::Sync) {
    const std::string* text = inner.text();
    return text != nullptr && text->find(kPoisoned) != std::string::npos;
  }
  if (inner.kind() == CommandError::Kind::Io) {
    if (inner.message().find(kPoisoned) != std::string::npos) return true;
  }
  return holds_sqlite_contention(error);
}

}  // namespace

bool is_store_fault(const CommandError& error) {
  if (kernel::exhaustion::is_disk_full(error)) return false;
  if (is_contention(error)) return false;
  return StoreDamage::find(error) != nullptr || db::ReseedRequired::find(error) != nullptr;
}

Result<bool> on_key_refusal(SyncState& state, std::string_view local_vault,
                            const CommandError& error) {
  if (relay_client::untraced(error).kind() != CommandError::Kind::WriteRefused) return false;
  if (auto r = state.record_relay_verdict(local_vault, RelayVerdict::KeyRefused); !r)
    return std::unexpected(std::move(r.error()));
  return true;
}

}  // namespace nolvi::features::sync::drive::state
