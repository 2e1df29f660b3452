/*
 * Looks up the witness identity recorded for a vault under the cache's data root, and wraps that
 * lookup as a callable bound to one app.
 */
#include "client/features/sync/drive/assets/scan.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::features::sync::drive::assets::scan {

std::optional<kernel::witness::RecordedIdentity> recorded_vault_witness(platform::shell::App& app,
                                                                        std::string_view vault_id) {
  // The cache state is the one that knows the data root.
  auto cache = app.states().try_get<kernel::cache_db::CacheDb>();
  if (!cache) return std::nullopt;
  return kernel::witness::recorded_identity_for(cache->data_root(), vault_id);
}

WitnessLookup witness_lookup(platform::shell::App& app) {
  // The callable keeps a reference to `app`, so it must not be called after the app is gone.
  return [&app](std::string_view vault_id) { return recorded_vault_witness(app, vault_id); };
}

}  // namespace nolvi::features::sync::drive::assets::scan
