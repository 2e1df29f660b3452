// A page verb's page state, handed between the verb and the vault's resident
// pages.

#include "client/features/sync/onboarding/onboarding.hpp"

namespace nolvi::features::sync::onboarding {

drive::state::PageMap single_page_map(replica::PageReplica page) {
  drive::state::PageMap map;
  const db::PageId id = page.page;
  map.emplace(id, std::move(page));
  return map;
}

Result<void> seat_page_state(drive::state::SyncState& state, std::string_view local_vault_id,
                             replica::PageReplica page) {
  auto resident = state.residency.lock();
  if (resident.poisoned()) return std::unexpected(drive::state::lock_poisoned_error());
  auto vault = resident->find(local_vault_id);
  if (vault == resident->end())
    vault = resident->emplace(std::string(local_vault_id), drive::state::PageMap{}).first;
  const db::PageId id = page.page;
  // The page's state is replaced, with the actors a resident replica held
  // or its eviction left.
  vault->second.evicted_actors.erase(id);
  vault->second.insert_or_assign(id, std::move(page));
  return {};
}

Result<void> evict_page_state(drive::state::SyncState& state, std::string_view local_vault_id,
                              const db::PageId& page) {
  auto resident = state.residency.lock();
  if (resident.poisoned()) return std::unexpected(drive::state::lock_poisoned_error());
  if (auto vault = resident->find(local_vault_id); vault != resident->end()) {
    vault->second.erase(page);
    vault->second.evicted_actors.erase(page);
  }
  return {};
}

}  // namespace nolvi::features::sync::onboarding
