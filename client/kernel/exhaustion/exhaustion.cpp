/*
 * Recognises errors caused by a full disk and latches that state for the data root and for single
 * vaults. `is_disk_full` follows the causes of an error and, through the helpers, the values held
 * inside io errors, which may lead back into another chain. The data root's mark is an atomic
 * flag; a vault is marked by having its id in a set under a mutex.
 */
#include "client/kernel/exhaustion/exhaustion.hpp"

#include <sqlite3.h>

#include "client/base/log.hpp"
#include "client/kernel/sqlite_failure.hpp"

namespace nolvi::kernel::exhaustion {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::kernel::exhaustion";

bool io_is_disk_full(const IoError& io);

// One link of the chain held inside an io error.
bool value_is_disk_full(const ErrorValue& value) {
  if (const auto* sqlite = dynamic_cast<const SqliteFailure*>(&value)) {
    return sqlite->primary_code() == SQLITE_FULL;
  }
  // Marks that wrap another error (store damage, a rebuild demand) are
  // looked through.
  if (const CommandError* cause = value.cause()) return is_disk_full(*cause);
  return false;
}

bool io_is_disk_full(const IoError& io) {
  if (io.kind() == IoErrorKind::StorageFull || io.kind() == IoErrorKind::QuotaExceeded) return true;
  if (const ErrorValue* inner = io.inner()) return value_is_disk_full(*inner);
  return false;
}

}  // namespace

bool is_disk_full(const CommandError& error) {
  for (const CommandError* link = &error; link != nullptr; link = link->source()) {
    if (const IoError* io = link->io_error()) return io_is_disk_full(*io);
  }
  return false;
}

ExhaustionState::ExhaustionState() : record_(std::make_shared<Record>()) {}

bool ExhaustionState::set_disk_full(const std::optional<std::string_view>& vault_id,
                                    bool full) const {
  if (!vault_id) {
    // Storing and fetching the old value in one step means that of two threads reporting the same
    // change, one sees a difference and logs it.
    bool old = record_->data_root_full.exchange(full, std::memory_order_acq_rel);
    if (old == full) return false;
    log::warn(kTarget, "the data root's disk-full state changed", {{"full", full}});
    return true;
  }
  auto guard = record_->vaults.lock_unbroken();
  if (!guard) return false;
  auto& vaults = **guard;
  bool changed;
  if (full) {
    // `second` is false when the id was already in the set, so a repeated failure counts as no
    // change and logs nothing.
    changed = vaults.emplace(*vault_id).second;
  } else {
    auto it = vaults.find(*vault_id);
    changed = it != vaults.end();
    if (changed) vaults.erase(it);
  }
  // Logged under the lock, so the lines follow the order of the changes.
  if (changed) {
    log::warn(kTarget, "a vault root's disk-full state changed",
              {{"vault_id", *vault_id}, {"full", full}});
  }
  return changed;
}

bool ExhaustionState::is_vault_full(std::string_view vault_id) const {
  auto guard = record_->vaults.lock_unbroken();
  if (!guard) return false;
  // The set's transparent comparison finds the id without building a `std::string`.
  return (*guard)->contains(vault_id);
}

bool ExhaustionState::is_data_root_full() const {
  return record_->data_root_full.load(std::memory_order_acquire);
}

}  // namespace nolvi::kernel::exhaustion
