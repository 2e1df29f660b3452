// The scheduler's queue, its operations and the order in which the worker
// takes work from it.

#include "client/features/sync/scheduler/scheduler.hpp"

#include "client/features/sync/asset_status/asset_status.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/seat/seat.hpp"

namespace nolvi::features::sync::scheduler {

// Takes no lock itself, like the other functions on a bare queue, so the caller must hold the
// queue lock. The two lookups are independent: a vault found only in `waiting` leaves it without
// becoming due, while one in `waiting_due` gets its held-back due mark returned to `due`.
void release_waiting(SchedulerQueue& queue, std::string_view vault_id) {
  if (auto it = queue.waiting.find(vault_id); it != queue.waiting.end()) queue.waiting.erase(it);
  if (auto it = queue.waiting_due.find(vault_id); it != queue.waiting_due.end()) {
    queue.waiting_due.erase(it);
    queue.due.emplace(vault_id);
  }
}

// Ends any wait first, so an explicit ask isn't held back. The `requested` mark is what later lets
// `take_work` tell this round from a periodic one.
void enqueue_vault(SchedulerQueue& queue, std::string_view vault_id) {
  release_waiting(queue, vault_id);
  queue.requested.emplace(vault_id);
  queue.due.emplace(vault_id);
}

void enqueue_active_vault(SchedulerQueue& queue) {
  if (!queue.active_vault) return;
  const std::string id = *queue.active_vault;
  enqueue_vault(queue, id);
}

void push_request(SchedulerQueue& queue, SchedulerRequest request) {
  queue.requests.push_back(std::move(request));
}

// `tick` is in and out: the caller keeps it between calls. Stopping is checked before everything
// else, so requests still queued are not handed out after a stop.
Work take_work(SchedulerQueue& queue, Monotonic& tick, Monotonic now) {
  Work work;
  if (queue.stopping) {
    work.kind = Work::Kind::Stop;
    return work;
  }
  // Twice at most: the second look follows the active vault's scheduling.
  for (int look = 0; look < 2; ++look) {
    if (!queue.requests.empty()) {
      work.kind = Work::Kind::Request;
      work.request.emplace(std::move(queue.requests.front()));
      queue.requests.pop_front();
      return work;
    }
    if (!queue.due.empty()) {
      auto first = queue.due.begin();
      work.kind = Work::Kind::Round;
      // The id is copied before the erase, which destroys the element `first` points to.
      work.vault = *first;
      queue.due.erase(first);
      if (auto it = queue.requested.find(work.vault); it != queue.requested.end()) {
        queue.requested.erase(it);
        work.requested = true;
      }
      queue.running_vault = work.vault;
      return work;
    }
    // Whole seconds: 29.9 s since the tick is not yet 30.
    const auto since = now - tick;
    if (std::chrono::duration_cast<std::chrono::seconds>(since) < kActiveVaultPeriod) {
      work.kind = Work::Kind::Wait;
      // The wait covers only the rest of the period: with a tick 12 s old, 30 - 12 = 18 s remain.
      work.wait = kActiveVaultPeriod - since;
      return work;
    }
    // Only `due` is marked, so a periodic round comes out with `requested` false unless someone
    // also asked for it. The tick moves even with no active vault; the second look then sees 0 s
    // elapsed and returns a full wait.
    if (queue.active_vault) queue.due.insert(*queue.active_vault);
    tick = now;
  }
  work.kind = Work::Kind::Wait;
  work.wait = kActiveVaultPeriod;
  return work;
}

Scheduler::Scheduler(relay_client::RelayClient relay_client)
    : relay(std::move(relay_client)),
      asset_totals_memory(std::make_shared<asset_status::TotalsMemory>()) {
  handlers = built_in_handlers();
  run_round = run_scheduled_round;
}

Scheduler::Scheduler()
    : Scheduler(relay_client::RelayClient(std::string(config::kDefaultRelayUrl),
                                          relay_client::new_relay_transport(""))) {}

void Scheduler::submit(SchedulerRequest request) {
  auto guard = queue.lock();
  // Nobody serves the queue any more: dropping the request closes its
  // channel, so the waiting command answers instead of hanging.
  if (guard->stopping) return;
  push_request(*guard, std::move(request));
  wake();
}

// Blocks without a time limit, so it must not run on the worker's thread, which would wait for
// itself. The sender travels inside the request: wherever the request is destroyed unanswered, the
// channel closes and `recv` returns empty.
Reply Scheduler::ask(RequestKind kind, Payload payload) {
  auto [sender, receiver] = SchedulerReply::channel();
  submit(SchedulerRequest{kind, std::move(sender), std::move(payload)});
  auto reply = receiver.recv();
  if (!reply) return std::unexpected(CommandError::sync(std::string(kNoAnswer)));
  return std::move(*reply);
}

void Scheduler::set_active_vault(const std::optional<std::string>& vault_id) {
  auto locked = queue.lock_unbroken();
  if (!locked) return;
  SchedulerQueue& q = **locked;
  if (vault_id) {
    q.active_vault = *vault_id;
    enqueue_vault(q, *vault_id);
  } else {
    // Vaults already marked due stay due; only the periodic rounds end.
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

void Scheduler::stop() {
  auto guard = queue.lock();
  guard->stopping = true;
  wake();
}

void Scheduler::wake() {
  wakes_.fetch_add(1, std::memory_order_acq_rel);
  wake_.notify_one();
}

Result<std::string> relay_origin(Scheduler& scheduler) {
  auto address = seat::relay_client(scheduler.relay);
  if (!address) return address;
  return relay_client::relay_origin(*address);
}

// ---- The reply channel ----

namespace detail {

// One slot shared by both ends, guarded by `mutex`. `sent` stays true after the value is taken, so
// an emptied slot can't be filled a second time.
struct ReplyChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Reply> value;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

std::pair<ReplySender, ReplyReceiver> SchedulerReply::channel() {
  auto channel = std::make_shared<detail::ReplyChannel>();
  return {ReplySender(channel), ReplyReceiver(channel)};
}

ReplySender::ReplySender(std::shared_ptr<detail::ReplyChannel> channel)
    : channel_(std::move(channel)) {}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    // Closing the old channel first wakes a receiver still waiting on it. Without the self check
    // this would drop the sender's own channel.
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ReplySender::~ReplySender() { close(); }

void ReplySender::close() {
  if (!channel_) return;
  {
    std::lock_guard hold(channel_->mutex);
    // Set under the mutex, so a receiver between its check and its sleep can't miss it. A value
    // already sent stays in the slot.
    channel_->sender_gone = true;
  }
  channel_->changed.notify_all();
  channel_.reset();
}

// True means the value was stored, not that it was read: the receiver may still go away without
// taking it.
bool ReplySender::send(Reply value) {
  if (!channel_) return false;
  bool taken = false;
  {
    std::lock_guard hold(channel_->mutex);
    if (!channel_->receiver_gone && !channel_->sent) {
      channel_->value.emplace(std::move(value));
      channel_->sent = true;
      taken = true;
    }
  }
  channel_->changed.notify_all();
  // A value nobody takes is released here, on the sender's thread.
  return taken;
}

ReplyReceiver::ReplyReceiver(std::shared_ptr<detail::ReplyChannel> channel)
    : channel_(std::move(channel)) {}

ReplyReceiver::~ReplyReceiver() {
  if (!channel_) return;
  // Declared outside the locked block, so an unread reply is destroyed after the mutex is
  // released.
  std::optional<Reply> left;
  {
    std::lock_guard hold(channel_->mutex);
    channel_->receiver_gone = true;
    left = std::move(channel_->value);
    channel_->value.reset();
  }
}

std::optional<Reply> ReplyReceiver::recv() {
  if (!channel_) return std::nullopt;
  std::unique_lock hold(channel_->mutex);
  // The value is tested before the sender's absence counts, so a reply sent just before the sender
  // closed is still delivered.
  channel_->changed.wait(hold, [&] { return channel_->value || channel_->sender_gone; });
  if (!channel_->value) return std::nullopt;
  std::optional<Reply> out = std::move(channel_->value);
  channel_->value.reset();
  return out;
}

}  // namespace nolvi::features::sync::scheduler
