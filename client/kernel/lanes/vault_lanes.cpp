#include "client/kernel/lanes/vault_lanes.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "client/base/log.hpp"

namespace nolvi::kernel::lanes {
namespace {

thread_local bool t_on_lane = false;
// The lane whose jobs this thread runs (a VaultLanes::Lane), or none.
thread_local void* t_lane = nullptr;

// A job that fails is logged and the lane goes on: what it derives is
// caught up the next time the vault is reconciled.
void run_job(const VaultLanes::Job& job, std::string_view vault_id) {
  try {
    job();
  } catch (const std::exception& e) {
    log::warn(kLogTarget, kJobFailed, {{"vault_id", vault_id}, {"error", e.what()}});
  } catch (...) {
    log::warn(kLogTarget, kJobFailed, {{"vault_id", vault_id}, {"error", "unknown"}});
  }
}

}  // namespace

VaultLanes::VaultLanes(std::size_t max_pending_bytes, Holding holding)
    : max_pending_bytes_(max_pending_bytes), holding_(holding) {}

VaultLanes::~VaultLanes() { stop(); }

bool VaultLanes::on_lane_thread() { return t_on_lane; }

void VaultLanes::post(std::string_view vault_id, Job job, std::size_t bytes, Hold held) {
  std::unique_lock hold(mutex_);
  if (!stopping_) {
    auto it = lanes_.find(vault_id);
    if (it == lanes_.end()) it = lanes_.emplace(std::string(vault_id), Lane{}).first;
    Lane& lane = it->second;
    {
      if (!lane.thread) {
        const std::string name = it->first;
        auto started =
            base::diagnostics::spawn(std::string(kThreadName), [this, name] { run_lane(name); });
        if (started) {
          lane.thread = std::make_unique<base::diagnostics::JoinHandle>(std::move(*started));
        } else {
          log::warn(kLogTarget, "could not start a vault's save lane; its work runs in place",
                    {{"vault_id", vault_id}, {"error", started.error().message()}});
        }
      }
      if (lane.thread) {
        const auto now = Clock::now();
        const bool was_empty = lane.jobs.empty();
        if (was_empty) lane.queued_since = now;
        if (held == Hold::UntilQuiet) lane.last_held = now;
        lane.jobs.push_back({std::move(job), bytes, held});
        pending_bytes_ += bytes;
        // Only a lane with nothing queued waits for a post, and a lane
        // holding its work back waits for the queued bytes to pass a
        // quarter of the bound. One holding back otherwise looks at the
        // later post when its wait ends, and nobody else waits for a lane
        // to get more work: waking them at every save of a typing session
        // would put their threads on the processor beside the save that is
        // about to answer.
        if (was_empty || hurried(lane)) changed_.notify_all();
        return;
      }
    }
  }
  // No lane to run it: run it here, after what the lane still holds.
  hold.unlock();
  wait_idle(vault_id);
  run_job(job, vault_id);
}

void VaultLanes::run_lane(const std::string& vault_id) {
  t_on_lane = true;
  std::unique_lock hold(mutex_);
  Lane& lane = lanes_.find(vault_id)->second;  // lanes are never erased
  t_lane = &lane;
  for (;;) {
    changed_.wait(hold, [&] { return stopping_ || !lane.jobs.empty(); });
    if (lane.jobs.empty()) return;  // stopping, and nothing left
    hold_back(lane, hold);
    Queued next = std::move(lane.jobs.front());
    lane.jobs.pop_front();
    lane.running = true;
    hold.unlock();
    run_job(next.job, vault_id);
    next.job = nullptr;  // what it held goes before the lane says it is idle
    hold.lock();
    lane.running = false;
    lane.queued_since = Clock::now();  // what came in meanwhile waits afresh
    pending_bytes_ -= next.bytes;
    changed_.notify_all();
  }
}

bool VaultLanes::hurried(const Lane& lane) const {
  return stopping_ || lane.waiters > 0 || waiting_for_all_ > 0 ||
         pending_bytes_ > max_pending_bytes_ / 4;
}

void VaultLanes::hold_back(Lane& lane, std::unique_lock<std::mutex>& hold) {
  if (holding_.quiet.count() <= 0) return;
  while (lane.jobs.front().hold == Hold::UntilQuiet && !hurried(lane)) {
    const auto until =
        std::min(lane.last_held + holding_.quiet, lane.queued_since + holding_.longest);
    if (Clock::now() >= until) return;
    changed_.wait_until(hold, until);
  }
}

VaultLanes::SaveMark::SaveMark(VaultLanes& lanes, std::string_view vault_id) : lanes_(lanes) {
  std::lock_guard hold(lanes_.mutex_);
  auto it = lanes_.lanes_.find(vault_id);
  if (it == lanes_.lanes_.end()) it = lanes_.lanes_.emplace(std::string(vault_id), Lane{}).first;
  ++it->second.saving;
  lane_ = &it->second;
}

VaultLanes::SaveMark::~SaveMark() {
  std::lock_guard hold(lanes_.mutex_);
  // Only a lane giving way waits for the save's end: waking the lane when
  // it holds its work back would put its thread on the processor just
  // before the save's answer goes out.
  if (--lane_->saving == 0 && lane_->giving_way) lanes_.changed_.notify_all();
}

void VaultLanes::give_way(std::chrono::milliseconds longest) {
  if (t_lane == nullptr) return;
  Lane& lane = *static_cast<Lane*>(t_lane);
  std::unique_lock hold(mutex_);
  lane.giving_way = true;
  changed_.wait_for(hold, longest, [&] { return lane.saving == 0 || hurried(lane); });
  lane.giving_way = false;
}

void VaultLanes::wait_idle(std::string_view vault_id) {
  if (t_on_lane) return;
  std::unique_lock hold(mutex_);
  auto it = lanes_.find(vault_id);
  if (it == lanes_.end()) return;
  Lane& lane = it->second;
  if (idle(lane)) return;
  // A lane holding its work back runs it now.
  ++lane.waiters;
  changed_.notify_all();
  changed_.wait(hold, [&] { return idle(lane); });
  --lane.waiters;
}

bool VaultLanes::all_idle_locked() const {
  for (const auto& [id, lane] : lanes_) {
    if (!idle(lane)) return false;
  }
  return true;
}

void VaultLanes::wait_all_idle() {
  if (t_on_lane) return;
  std::unique_lock hold(mutex_);
  if (all_idle_locked()) return;
  ++waiting_for_all_;
  changed_.notify_all();
  changed_.wait(hold, [&] { return all_idle_locked(); });
  --waiting_for_all_;
}

bool VaultLanes::all_idle() {
  if (t_on_lane) return true;
  std::lock_guard hold(mutex_);
  return all_idle_locked();
}

void VaultLanes::wait_for_room(std::size_t bytes) {
  if (t_on_lane) return;
  std::unique_lock hold(mutex_);
  auto room = [&] {
    return stopping_ || pending_bytes_ + bytes <= max_pending_bytes_ || all_idle_locked();
  };
  if (room()) return;
  ++waiting_for_all_;
  changed_.notify_all();
  changed_.wait(hold, room);
  --waiting_for_all_;
}

void VaultLanes::stop() {
  std::vector<std::unique_ptr<base::diagnostics::JoinHandle>> threads;
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
    for (auto& [id, lane] : lanes_) {
      if (lane.thread) threads.push_back(std::move(lane.thread));
    }
    changed_.notify_all();
  }
  for (auto& thread : threads) thread->join();
}

}  // namespace nolvi::kernel::lanes
