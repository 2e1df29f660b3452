#pragma once

// The sync scheduler's shared state: which vaults wait for a sync round and
// which vault the front end has open. Vault activation hands it the active
// vault, the configuration's reconciliation takes it away, and the sync
// commands mark a vault due; each of these wakes the sync worker, which
// serves the due vaults one at a time.
//
//   scheduler.set_active_vault("0123456789abcdef");  // active, due, worker woken
//   scheduler.request_round(vault_id);                // due, worker woken
//
// Everything is changed under the one queue lock. A hand-off or a round
// request that finds the lock poisoned does nothing and reports nothing:
// the caller's own work has already succeeded and a round is only ever a
// wish.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/features/sync/client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::scheduler {

// What the queue lock guards. Each set holds a vault id at most once and
// keeps the ids in byte order.
struct SchedulerQueue {
  // The vault open in the window.
  std::optional<std::string> active_vault;
  // Vaults due for a scheduled round.
  std::set<std::string, std::less<>> due;
  // Vaults held back after a round.
  std::set<std::string, std::less<>> waiting;
  // Held-back vaults that became due again while held.
  std::set<std::string, std::less<>> waiting_due;
  // Vaults whose round was explicitly asked for since their last round.
  std::set<std::string, std::less<>> requested;
};

class Scheduler {
 public:
  base::PoisonMutex<SchedulerQueue> queue;

  // Records the active vault and queues it as due, or with none clears it;
  // either way wakes the worker once.
  void set_active_vault(const std::optional<std::string>& vault_id);
  // Marks the vault due and wakes the worker.
  void request_round(std::string_view vault_id);

  // How often the worker was woken; the worker waits for it to move.
  std::uint32_t wakes() const { return wakes_.load(std::memory_order_acquire); }
  std::condition_variable& wake_condition() { return wake_; }

 private:
  // Called with the queue lock held, after the work was added.
  void wake();

  std::atomic<std::uint32_t> wakes_{0};
  std::condition_variable wake_;
};

// Takes the vault out of both waiting sets; one that had become due again
// while held goes to `due`. The caller holds the queue lock.
void release_waiting(SchedulerQueue& queue, std::string_view vault_id);

// Releases the vault from waiting, then marks it requested and due. The
// caller holds the queue lock and wakes the worker afterwards.
void enqueue_vault(SchedulerQueue& queue, std::string_view vault_id);

// A copy of the relay client's address, taken under the relay-client lock;
// Sync "relay client lock poisoned" when a holder failed.
Result<std::string> relay_client(client::SharedRelayClient& relay);

// Holds `key` (the root's history key) under `root` in the history-key
// map. When `bound_root` is given and is another root, the vault is moved
// onto it (its history key opened from the account's stored root with
// `account_key`, commands::reseat_vault_root) and that is the result.
Result<void> seat_vault_key(kernel::account::AccountStore& store,
                            kernel::account::UnlockedKeys& unlocked,
                            const sync_protocol::Key& account_key, std::string_view vault_id,
                            const std::optional<sync_protocol::Id16>& bound_root,
                            const sync_protocol::Id16& root, sync_protocol::Key key);

}  // namespace nolvi::features::sync::scheduler
