/*
 * Keeps the progress of one offered update in a variant and turns it into the view and JSON that
 * the front end gets. The shared state guards offer, status, waker, flag and thread list with
 * separate mutexes, and changes to offer or status are announced only after the lock is released.
 * Update threads sleep on a wake channel that counts messages. Shutdown raises the exit flag,
 * closes that channel and then joins the kept threads, in this order.
 */
#include "client/base/log.hpp"
#include "client/features/updates/updates.hpp"

namespace nolvi::features::updates {

using platform::shell::Json;

std::string_view kind_text(UpdateFailureKind kind) {
  switch (kind) {
    case UpdateFailureKind::NotOffered: return "notOffered";
    case UpdateFailureKind::Network: return "network";
    case UpdateFailureKind::Damaged: return "damaged";
    case UpdateFailureKind::Signature: return "signature";
    case UpdateFailureKind::NotWritable: return "notWritable";
    case UpdateFailureKind::Failed: break;
  }
  return "failed";
}

// NotOffered, Signature and NotWritable give false, so a signature failure is reported as suspect
// and never as retryable.
bool retryable(UpdateFailureKind kind) {
  return kind == UpdateFailureKind::Network || kind == UpdateFailureKind::Damaged ||
         kind == UpdateFailureKind::Failed;
}

bool suspect(UpdateFailureKind kind) { return kind == UpdateFailureKind::Signature; }

Json UpdateStatusView::to_json() const {
  Json out = Json::object();
  switch (phase) {
    case Phase::Idle: out["phase"] = "idle"; break;
    case Phase::Downloading:
      out["phase"] = "downloading";
      // The member is present even without a percentage: null tells the front end that the
      // download runs with an unknown total.
      out["percent"] = percent ? Json(*percent) : Json(nullptr);
      break;
    case Phase::Ready: out["phase"] = "ready"; break;
    case Phase::Installing: out["phase"] = "installing"; break;
    case Phase::Installed: out["phase"] = "installed"; break;
    case Phase::Failed:
      out["phase"] = "failed";
      out["kind"] = std::string(kind_text(kind));
      out["retryable"] = retryable(kind);
      out["suspect"] = suspect(kind);
      break;
  }
  return out;
}

std::optional<UpdateVersion> UpdateStatus::version() const {
  return std::visit(
      [](const auto& s) -> std::optional<UpdateVersion> {
        // Idle is the one alternative without a version member, so it has to be split off at
        // compile time for the generic branch to build.
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Idle>) {
          return std::nullopt;
        } else {
          return s.version;
        }
      },
      value);
}

UpdateStatusView UpdateStatus::view_for(const UpdateVersion& v) const {
  using Phase = UpdateStatusView::Phase;
  // An idle status has no version and therefore differs from any v, so it leaves here too. Below
  // this line the value is one of the five alternatives that carry a version.
  if (version() != v) return {};
  if (const auto* d = std::get_if<Downloading>(&value)) {
    UpdateStatusView view{Phase::Downloading, std::nullopt, UpdateFailureKind::Failed};
    if (d->total != 0) {
      // Capping received at the total keeps the result within 0 to 100, so the narrowing to eight
      // bits loses nothing. With 2 of 3 bytes received, 200 / 3 gives 66.
      const std::uint64_t received = std::min(d->received, d->total);
      // received <= total, so the product is below 100 × 2^64 only as a
      // wide number: divide first where multiplying would overflow.
      const unsigned __int128 scaled = static_cast<unsigned __int128>(received) * 100 / d->total;
      view.percent = static_cast<std::uint8_t>(scaled);
    }
    return view;
  }
  auto plain = [](Phase phase) {
    return UpdateStatusView{phase, std::nullopt, UpdateFailureKind::Failed};
  };
  if (std::holds_alternative<Ready>(value)) return plain(Phase::Ready);
  if (std::holds_alternative<Installing>(value)) return plain(Phase::Installing);
  if (std::holds_alternative<Installed>(value)) return plain(Phase::Installed);
  // Failed is the only alternative left here, so std::get cannot throw. A new alternative in the
  // variant needs its own test above.
  return UpdateStatusView::failed(std::get<Failed>(value).kind);
}

std::string_view owner_text(UpdateOwner owner) {
  switch (owner) {
    case UpdateOwner::Nolvi: return "nolvi";
    case UpdateOwner::PackageManager: return "packageManager";
    case UpdateOwner::Download: break;
  }
  return "download";
}

// The message is counted under the mutex, so one sent while nobody waits is kept for the next
// wait_for. After close() messages are dropped.
void WakeChannel::send() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ++pending_;
  }
  cv_.notify_one();
}

void WakeChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

WakeChannel::Wait WakeChannel::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before sleeping and after each wakeup, so an earlier message returns
  // at once and a spurious wakeup does not end the wait.
  const bool ended = cv_.wait_for(lock, timeout, [&] { return pending_ > 0 || closed_; });
  if (!ended) return Wait::TimedOut;
  // Messages come before closing: one sent before close() is still reported as Woken, and the next
  // wait gives Closed. Three sends in a row make a single Woken.
  if (pending_ > 0) {
    pending_ = 0;
    return Wait::Woken;
  }
  return Wait::Closed;
}

// The owner is read from the settings_ member, since the parameter has been moved from by then.
// This relies on settings_ being declared before owner_ in the class.
UpdatesState::UpdatesState(std::filesystem::path record_path, UpdaterSettings settings)
    : record_path_(std::move(record_path)),
      settings_(std::move(settings)),
      owner_(settings_.self_update ? UpdateOwner::Nolvi : UpdateOwner::Download) {}

std::optional<UpdateVersion> UpdatesState::offer() const {
  std::lock_guard lock(offer_mutex_);
  return offer_;
}

// The comparison and the replacement share one lock, so two callers setting the same new offer
// cause one announcement.
void UpdatesState::set_offer(platform::shell::App& app, std::optional<UpdateVersion> offer) {
  bool changed = false;
  {
    std::lock_guard lock(offer_mutex_);
    changed = offer_ != offer;
    offer_ = offer;
  }
  if (changed) announce_changed(app);
}

void UpdatesState::clear_offer() {
  std::lock_guard lock(offer_mutex_);
  offer_.reset();
}

void UpdatesState::set_waker(std::shared_ptr<WakeChannel> channel) {
  std::lock_guard lock(waker_mutex_);
  waker_ = std::move(channel);
}

bool UpdatesState::wake() {
  std::shared_ptr<WakeChannel> channel;
  {
    // The pointer is copied so that the channel stays alive and is signalled without waker_mutex_
    // held, even if set_waker replaces it meanwhile.
    std::lock_guard lock(waker_mutex_);
    channel = waker_;
  }
  if (!channel) return false;
  channel->send();
  return true;
}

UpdateStatus UpdatesState::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// Unlike set_offer, this announces every call, even when the new status equals the old one.
void UpdatesState::set_status(platform::shell::App& app, UpdateStatus status) {
  {
    std::lock_guard lock(status_mutex_);
    status_ = std::move(status);
  }
  announce_changed(app);
}

bool UpdatesState::settle_download(platform::shell::App& app, const UpdateVersion& v,
                                   UpdateStatus status, bool emit) {
  {
    std::lock_guard lock(status_mutex_);
    const auto* d = std::get_if<UpdateStatus::Downloading>(&status_.value);
    // Test and replacement happen under one lock, so the late result of a download cannot
    // overwrite a status that has moved on to another version or phase. The pointer d is dead
    // after the assignment.
    if (d == nullptr || d->version != v) return false;
    status_ = std::move(status);
  }
  if (emit) announce_changed(app);
  return true;
}

bool UpdatesState::is_downloading(const UpdateVersion& v) const {
  std::lock_guard lock(status_mutex_);
  const auto* d = std::get_if<UpdateStatus::Downloading>(&status_.value);
  return d != nullptr && d->version == v;
}

bool UpdatesState::unconfirmed() const {
  std::lock_guard lock(unconfirmed_mutex_);
  return unconfirmed_;
}

bool UpdatesState::set_unconfirmed(bool value) {
  std::lock_guard lock(unconfirmed_mutex_);
  // Returning the old value lets a caller see whether its call made the change; nothing is
  // announced here.
  return std::exchange(unconfirmed_, value);
}

void UpdatesState::announce_changed(platform::shell::App& app) {
  if (auto sent = app.emit(kChangedEvent, nullptr); !sent) {
    log::debug(kTarget, fmt::format("failed to emit {}", kChangedEvent), {{"error", sent.error()}});
  }
}

void UpdatesState::keep_thread(base::diagnostics::JoinHandle thread) {
  std::lock_guard lock(threads_mutex_);
  threads_.push_back(std::move(thread));
}

void UpdatesState::end_threads() {
  // The flag goes up before the channel closes, so a thread woken by the closing already sees it.
  exiting_.store(true);
  std::shared_ptr<WakeChannel> channel;
  {
    std::lock_guard lock(waker_mutex_);
    channel = waker_;
  }
  // Must come before the joins; a thread sleeping in wait_for would otherwise hold up the exit
  // until its timeout.
  if (channel) channel->close();
  std::vector<base::diagnostics::JoinHandle> threads;
  {
    std::lock_guard lock(threads_mutex_);
    // The handles are moved out so that the joins run without threads_mutex_, which an ending
    // thread may still need in keep_thread. A second call does not join the same threads again.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace nolvi::features::updates
