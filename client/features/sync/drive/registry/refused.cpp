// Registers the intake could not apply yet, tried once more.

#include <utility>

#include "client/features/sync/drive/registry/registry.hpp"

namespace nolvi::features::sync::drive::registry {

// Each register takes the same application step as a freshly served one, against the replica as
// the registers before it left it. An error drops the report gathered so far, but not what those
// earlier registers changed.
Result<IntakeReport> reapply_refused(db::RegistryReplica& replica, db::SyncDb& store,
                                     std::string_view vault_id, const sync_protocol::Key& key,
                                     const std::vector<PageRegister>& refused) {
  IntakeReport report;
  for (const PageRegister& reg : refused) {
    if (auto applied = apply_served_register(replica, store, vault_id, key, reg, report);
        !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return report;
}

}  // namespace nolvi::features::sync::drive::registry
