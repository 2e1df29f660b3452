#include "client/features/sync/scheduler/scheduler.hpp"

namespace nolvi::features::sync::scheduler {

void release_waiting(SchedulerQueue& queue, std::string_view vault_id) {
  if (auto it = queue.waiting.find(vault_id); it != queue.waiting.end()) queue.waiting.erase(it);
  if (auto it = queue.waiting_due.find(vault_id); it != queue.waiting_due.end()) {
    queue.waiting_due.erase(it);
    queue.due.emplace(vault_id);
  }
}

void enqueue_vault(SchedulerQueue& queue, std::string_view vault_id) {
  release_waiting(queue, vault_id);
  queue.requested.emplace(vault_id);
  queue.due.emplace(vault_id);
}

void Scheduler::set_active_vault(const std::optional<std::string>& vault_id) {
  auto locked = queue.lock_unbroken();
  if (!locked) return;
  SchedulerQueue& q = **locked;
  if (vault_id) {
    q.active_vault = *vault_id;
    enqueue_vault(q, *vault_id);
  } else {
    q.active_vault.reset();
  }
  wake();
}

void Scheduler::request_round(std::string_view vault_id) {
  auto locked = queue.lock_unbroken();
  if (!locked) return;
  enqueue_vault(**locked, vault_id);
  wake();
}

Result<std::string> relay_client(client::SharedRelayClient& relay) {
  auto guard = relay.lock();
  if (guard.poisoned()) return std::unexpected(client::lock_poisoned_error());
  return guard->relay;
}

void Scheduler::wake() {
  wakes_.fetch_add(1, std::memory_order_acq_rel);
  wake_.notify_one();
}

}  // namespace nolvi::features::sync::scheduler
