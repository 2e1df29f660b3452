#include "client/features/sync/db/store.hpp"
#include "client/features/vaults/vaults.hpp"

namespace nolvi::features::vaults {

// The sync store's own module reads its open failures; the vault listing
// only names the verdict in its own terms.
StoreOpenVerdict classify_store_open_failure(const IoError& error) {
  switch (sync::db::store_open_verdict(error)) {
    case sync::db::StoreOpenVerdict::NewerBuild: return StoreOpenVerdict::NewerBuild;
    case sync::db::StoreOpenVerdict::Divergent: return StoreOpenVerdict::Divergent;
    case sync::db::StoreOpenVerdict::Other: break;
  }
  return StoreOpenVerdict::Other;
}

}  // namespace nolvi::features::vaults
