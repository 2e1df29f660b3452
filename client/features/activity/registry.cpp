/*
 * Keeps running tasks in a live list, and ended tasks and one-off messages in a bounded log, both
 * behind one content lock. start_task returns a handle that carries the sequence number of its
 * entry; later updates find the live entry by that number, and finish moves it to the log. A
 * handle that is dropped before finish logs its task as an unexpected failure. Beside this, a
 * generation counter with a condition variable lets wait_generation sleep until bump_generation
 * reports a change.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "client/base/log.hpp"
#include "client/features/activity/activity.hpp"

namespace nolvi::features::activity {

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::activity";
constexpr auto kProgressPace = std::chrono::milliseconds(100);

struct Generation {
  std::atomic<std::uint64_t> word{0};
  // Waiters sleep here; a bump takes the mutex before it wakes them, so a
  // waiter that has just found the old generation is already asleep.
  std::mutex wait_lock;
  std::condition_variable woken;
};

Generation& generation_state() {
  static Generation g;
  return g;
}

}  // namespace

struct ActivityHandle::State {
  // Not owned. The handle's destructor calls into the registry, so the registry must outlive its
  // handles.
  Registry* registry = nullptr;
  Notifier notifier;
  // Guards last_notified, so that two threads reporting progress cannot both take the same pace
  // slot.
  std::mutex notify_lock;
  Instant last_notified{};
  std::uint32_t seq = 0;
  // Set once by the first finish; later ones see it and do nothing.
  std::atomic<bool> finished{false};

  void notify() const {
    if (notifier) notifier();
  }
};

ActivityHandle::ActivityHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}

ActivityHandle::ActivityHandle(ActivityHandle&& other) noexcept = default;

// The task being overwritten is ended first, since its live entry would otherwise stay with no
// handle left to end it. The self check keeps a handle from ending its own task.
ActivityHandle& ActivityHandle::operator=(ActivityHandle&& other) noexcept {
  if (this != &other) {
    if (state_) fail_ended_unexpectedly(*this);
    state_ = std::move(other.state_);
  }
  return *this;
}

ActivityHandle::~ActivityHandle() {
  // A moved-from handle has no state and ends nothing. After a regular finish this call is stopped
  // by the finished flag.
  if (state_) fail_ended_unexpectedly(*this);
}

std::uint32_t ActivityHandle::seq() const { return state_ ? state_->seq : 0; }

Registry* ActivityHandle::registry() const { return state_ ? state_->registry : nullptr; }

// True as soon as finish has claimed the handle, which can be a moment before the entry reaches
// the log. A moved-from handle counts as finished.
bool ActivityHandle::finished() const {
  return !state_ || state_->finished.load(std::memory_order_acquire);
}

Registry::Registry(Clock clock) : clock_(std::move(clock)) {}

Registry& Registry::global() {
  static Registry registry;
  return registry;
}

// Appends and drops the oldest entries from the front once the log is over capacity. The caller
// must hold the content lock.
void Registry::push_log(Content& content, ActivityEntry entry) {
  content.log.push_back(std::move(entry));
  if (content.log.size() > kLogCapacity) {
    content.log.erase(
        content.log.begin(),
        content.log.begin() + static_cast<std::ptrdiff_t>(content.log.size() - kLogCapacity));
  }
}

ActivityHandle Registry::start_task(ActivitySource source, ActivityLabel label, bool determinate,
                                    Notifier notifier) {
  auto state = std::make_unique<ActivityHandle::State>();
  {
    auto content = content_.lock();
    ActivityEntry entry;
    entry.label = std::move(label);
    entry.started_at = clock_();
    // Number and list position are taken under one lock, so the live list stays in the order of
    // its numbers.
    entry.seq = ++content->last_seq;
    entry.kind = ActivityKind::task_of(determinate);
    entry.source = source;
    state->seq = entry.seq;
    // The start counts as an announcement, so an ordinary progress report in the first 100 ms is
    // held back.
    state->last_notified = entry.started_at;
    content->live.push_back(std::move(entry));
  }
  state->registry = this;
  state->notifier = std::move(notifier);
  ActivityHandle handle(std::move(state));
  // Runs after the content lock is released: a notifier made by notifier() ends in
  // bump_generation, which takes that lock on the global registry.
  handle.state_->notify();
  return handle;
}

// A message goes straight to the log with equal start and end times and has no handle. It draws
// its number from the same series as the tasks.
void Registry::begin(ActivitySource source, ActivityLabel label, const Notifier& notifier) {
  {
    auto content = content_.lock();
    ActivityEntry entry;
    entry.label = std::move(label);
    entry.started_at = entry.ended_at = clock_();
    entry.seq = ++content->last_seq;
    entry.kind = ActivityKind::message();
    entry.source = source;
    push_log(*content, std::move(entry));
  }
  if (notifier) notifier();
}

// Applies `change` to the running entry of the handle; false when there is
// none.
template <class F>
bool Registry::update_running(const ActivityHandle& handle, F&& change) {
  if (!handle.state_) return false;
  auto content = content_.lock();
  auto it = std::ranges::find(content->live, handle.state_->seq, &ActivityEntry::seq);
  // finish takes an ended entry out of the live list, so a late update ends here and changes
  // nothing.
  if (it == content->live.end()) return false;
  // Runs under the content lock, so `change` must not call back into the registry.
  change(*it);
  return true;
}

// The numbers are stored on each call while the task runs; only the announcement is paced. A
// snapshot taken in between already has the latest values.
void Registry::set_progress(const ActivityHandle& handle, std::uint32_t done, std::uint32_t total) {
  if (!handle.state_) return;
  update_running(handle, [&](ActivityEntry& e) { e.progress = Progress{done, total}; });
  ActivityHandle::State& state = *handle.state_;
  {
    std::lock_guard guard(state.notify_lock);
    const Instant now = clock_();
    // A report of nothing done or of everything always goes out; the rest
    // at most once a pace. A clock behind the last announcement says no.
    const bool edge = done == 0 || done >= total;
    // With the last announcement at 1000 ms, 30 of 100 is held back at 1050 and goes out at 1100,
    // while 100 of 100 goes out at any time. A total of 0 makes each report an edge, so such
    // reports are not paced.
    if (!edge && (now < state.last_notified || now - state.last_notified < kProgressPace)) return;
    state.last_notified = now;
  }
  state.notify();
}

// Stores the text without announcing it, unlike set_label; it is seen when the next snapshot is
// taken.
void Registry::set_detail(const ActivityHandle& handle, std::string text) {
  update_running(handle, [&](ActivityEntry& e) { e.detail = std::move(text); });
}

void Registry::set_cancellable(const ActivityHandle& handle, std::string token) {
  update_running(handle, [&](ActivityEntry& e) { e.cancellable = std::move(token); });
}

// Gives nullopt when no entry is running, false when it had no token and true when this call
// removed one. Test and reset share one lock, so of two callers at most one gets true for the same
// token.
std::optional<bool> Registry::clear_cancellable(const ActivityHandle& handle) {
  bool was_set = false;
  if (!update_running(handle, [&](ActivityEntry& e) {
        was_set = e.cancellable.has_value();
        e.cancellable.reset();
      })) {
    return std::nullopt;
  }
  return was_set;
}

void Registry::set_label(const ActivityHandle& handle, ActivityLabel label) {
  if (update_running(handle, [&](ActivityEntry& e) { e.label = std::move(label); })) {
    handle.state_->notify();
  }
}

void Registry::set_determinate(const ActivityHandle& handle) {
  if (update_running(handle, [](ActivityEntry& e) { e.kind.determinate = true; })) {
    handle.state_->notify();
  }
}

void Registry::finish(const ActivityHandle& handle, Outcome outcome, bool unexpected,
                      std::optional<FinishReason> reason) {
  // The exchange picks one winner among concurrent calls, so a task is logged at most once and its
  // first outcome stands.
  if (!handle.state_ || handle.state_->finished.exchange(true, std::memory_order_acq_rel)) return;
  EndReason end;
  if (reason) {
    // A reason with a spec is a reported error; one with text alone means the task ended
    // unexpectedly.
    end.kind = reason->spec ? EndReason::Kind::Error : EndReason::Kind::EndedUnexpectedly;
    // Only the spec is moved out; the text is still needed for the warning below.
    end.error = std::move(reason->spec);
  }
  // Read before the lock, so a wait for the lock does not lengthen the task.
  const Instant now = clock_();
  {
    auto content = content_.lock();
    auto it = std::ranges::find(content->live, handle.state_->seq, &ActivityEntry::seq);
    if (it == content->live.end()) return;
    ActivityEntry entry = std::move(*it);
    content->live.erase(it);
    // An ended task has nothing to cancel, and line_json would otherwise send the token along with
    // the log line.
    entry.cancellable.reset();
    entry.reason = std::move(end);
    entry.ended_at = now;
    entry.unexpected = unexpected;
    entry.outcome = outcome;
    push_log(*content, std::move(entry));
  }
  if (outcome == Outcome::Failed) {
    log::warn(kTarget, "background activity failed",
              {{"seq", handle.state_->seq},
               {"unexpected", unexpected},
               {"reason", reason ? reason->text : std::string("unstated")}});
  }
  handle.state_->notify();
}

// The mark never moves back, so reports that arrive out of order cannot turn seen failures into
// unseen ones.
bool Registry::mark_seen(std::uint32_t seen_through) {
  auto content = content_.lock();
  if (seen_through <= content->seen_through) return false;
  content->seen_through = seen_through;
  return true;
}

// The temporary guard lives until the returned copy is built, so the list cannot change while it
// is copied.
std::vector<ActivityEntry> Registry::live_entries() { return content_.lock()->live; }

std::vector<ActivityEntry> Registry::log_entries() { return content_.lock()->log; }

// ------------------------------------------------------------ the global registry

ActivityHandle start_task(ActivitySource source, ActivityLabel label, bool determinate,
                          Notifier notifier) {
  return Registry::global().start_task(source, std::move(label), determinate, std::move(notifier));
}

void begin(ActivitySource source, ActivityLabel label, const Notifier& notifier) {
  Registry::global().begin(source, std::move(label), notifier);
}

// This and the wrappers below go to the registry that made the handle, which need not be the
// global one. A handle without state has no registry, and the call does nothing.
void set_progress(const ActivityHandle& handle, std::uint32_t done, std::uint32_t total) {
  if (Registry* r = handle.registry()) r->set_progress(handle, done, total);
}

void set_detail(const ActivityHandle& handle, std::string text) {
  if (Registry* r = handle.registry()) r->set_detail(handle, std::move(text));
}

void set_cancellable(const ActivityHandle& handle, std::string token) {
  if (Registry* r = handle.registry()) r->set_cancellable(handle, std::move(token));
}

std::optional<bool> clear_cancellable(const ActivityHandle& handle) {
  Registry* r = handle.registry();
  return r ? r->clear_cancellable(handle) : std::nullopt;
}

void set_label(const ActivityHandle& handle, ActivityLabel label) {
  if (Registry* r = handle.registry()) r->set_label(handle, std::move(label));
}

void set_determinate(const ActivityHandle& handle) {
  if (Registry* r = handle.registry()) r->set_determinate(handle);
}

void finish(const ActivityHandle& handle, Outcome outcome, bool unexpected,
            std::optional<FinishReason> reason) {
  if (Registry* r = handle.registry()) r->finish(handle, outcome, unexpected, std::move(reason));
}

void fail_with_error(const ActivityHandle& handle, const CommandError& error) {
  // Not marked unexpected, so the snapshot does not count this failure as unseen.
  finish(handle, Outcome::Failed, false, FinishReason{error.message(), error.spec()});
}

void fail_ended_unexpectedly(const ActivityHandle& handle) {
  // Without a spec the reason becomes EndedUnexpectedly, and the unexpected flag lets the failure
  // raise the badge.
  finish(handle, Outcome::Failed, true, FinishReason{"ended unexpectedly", std::nullopt});
}

// The closure holds the app by reference and is also run when a handle is destroyed, so the app
// must outlive each handle that carries it.
Notifier notifier(platform::shell::App& app) {
  return [&app] { emit_changed(app); };
}

void emit_changed(platform::shell::App& app) {
  // Comes before the event, so a listener that reacts to it already finds the new generation. A
  // failed emit is only logged; the bump stands.
  bump_generation();
  if (auto sent = app.emit("activity://changed", nullptr); !sent) {
    log::debug(kTarget, "failed to emit activity://changed", {{"error", sent.error()}});
  }
}

std::vector<ActivityEntry> log_entries() { return Registry::global().log_entries(); }

void bump_generation() {
  // Counted before the word goes up, so a waiter woken by the new word reads a change_count that
  // includes this bump. Callers must not hold the content lock.
  ++Registry::global().content_.lock()->changes;
  Generation& g = generation_state();
  g.word.fetch_add(1, std::memory_order_acq_rel);
  { std::lock_guard guard(g.wait_lock); }
  g.woken.notify_all();
}

std::uint64_t generation() { return generation_state().word.load(std::memory_order_acquire); }

std::uint64_t change_count() { return Registry::global().content_.lock()->changes; }

// Returns at once when the word already differs: with seen 4 and the word at 6 it gives 6 without
// sleeping. After a timeout it returns the unchanged value, so the caller compares it with seen to
// tell the two apart.
std::uint64_t wait_generation(std::uint64_t seen, std::chrono::milliseconds timeout) {
  Generation& g = generation_state();
  std::unique_lock guard(g.wait_lock);
  g.woken.wait_for(guard, timeout, [&] { return generation() != seen; });
  return generation();
}

}  // namespace nolvi::features::activity
