// Why a vault's sync store did not open: read from the open's error alone.

#include <algorithm>

#include "client/features/sync/db/store.hpp"
#include "client/kernel/sqlite_failure.hpp"

namespace nolvi::features::sync::db {
namespace {

// The values of an error's chain of causes, from `value` on: each one either
// settles the verdict or marks another error (a rebuild demand, a damage
// mark) whose own io error is looked through in turn.
std::optional<StoreOpenVerdict> verdict_in_chain(const ErrorValue* value) {
  while (value != nullptr) {
    if (dynamic_cast<const UnreadableHistory*>(value) != nullptr) {
      return StoreOpenVerdict::Divergent;
    }
    if (const auto* mismatch = dynamic_cast<const MigrationMismatch*>(value)) {
      if (mismatch->issue() == MigrationMismatch::Issue::Divergent) {
        return StoreOpenVerdict::Divergent;
      }
      // A version this build lacks: written by a newer build only when it
      // lies above every version this build ships.
      const auto& shipped = migrations();
      const auto newest =
          std::max_element(shipped.begin(), shipped.end(),
                           [](const sqlstore::Migration& a, const sqlstore::Migration& b) {
                             return a.version < b.version;
                           });
      if (newest == shipped.end() || mismatch->version() <= newest->version) {
        return StoreOpenVerdict::Divergent;
      }
      return StoreOpenVerdict::NewerBuild;
    }
    const ErrorValue* next = nullptr;
    for (const CommandError* link = value->cause(); link != nullptr && next == nullptr;
         link = link->source()) {
      if (const IoError* io = link->io_error()) next = io->inner();
    }
    value = next;
  }
  return std::nullopt;
}

}  // namespace

StoreOpenVerdict store_open_verdict(const IoError& error) {
  if (error.raw_os_error() || error.inner() == nullptr) return StoreOpenVerdict::Other;
  return verdict_in_chain(error.inner()).value_or(StoreOpenVerdict::Other);
}

}  // namespace nolvi::features::sync::db
