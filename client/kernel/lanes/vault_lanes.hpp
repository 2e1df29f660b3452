#pragma once

// One ordered lane of work per vault: what a save derives from the page it
// wrote (its history revision, its index rows, the retention pass and the
// task notifications) runs here after the save has answered, so that the
// reply waits only for the page itself. Each vault's jobs run one at a time
// in the order they were posted, on a thread of the vault's own.
//
// Anyone who reads or writes what a vault derives from its pages waits for
// the vault's lane first, so every later call sees the work as done: the
// dispatcher before each call, the holders of the file write lock (other
// than a save), the watcher and the sync worker.
//
//   lanes.post("v1", [page = std::move(bytes)] { ... }, page_size);  // after the write
//   lanes.wait_idle("v1");       // a reader of v1's index, history or sync state
//   lanes.wait_all_idle();       // a reader that names no vault
//
// A crash between a save's reply and the end of its job loses nothing of
// the page: the next start finds it newer than its index and history and
// catches them up as it does for a change made outside.
//
// Saves that come back to back (an editor saving as the user types) would
// have each one's derived work compete with the next save for the
// processor and the disk. Work posted with `Hold::UntilQuiet` waits until
// no such work has been posted to the vault for a while, and then runs
// with whatever came in the meantime; anyone who waits for the lane (or
// for room, or for every lane) ends the wait at once, so nobody ever
// sees the work undone. Once it runs, the work gives way between its steps
// to a save of the vault that is under way (`mark_save`, `give_way`), so
// that the save's answer does not wait behind a step begun just before it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/base/diagnostics.hpp"

namespace nolvi::kernel::lanes {

inline constexpr std::string_view kThreadName = "nolvi-save-lane";
inline constexpr std::string_view kLogTarget = "nolvi_client_lib::kernel::lanes";
inline constexpr std::string_view kJobFailed = "derived work after a save failed; it is skipped";

// How long work posted with VaultLanes::Hold::UntilQuiet waits: until
// nothing more has been posted to its lane for `quiet`, and never longer
// than `longest` after its lane last ran a job or had nothing queued. It
// also runs once the queued jobs of all lanes hold more than a quarter of
// their bound. Zero durations hold nothing back.
struct LaneHolding {
  std::chrono::milliseconds quiet{0};
  std::chrono::milliseconds longest{0};
};

class VaultLanes {
  struct Lane;

 public:
  using Job = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  // Whether a job runs as soon as the lane reaches it, or waits for the
  // vault's saves to pause first.
  enum class Hold : std::uint8_t { No, UntilQuiet };

  using Holding = LaneHolding;

  // `max_pending_bytes`: how many bytes the queued jobs of all lanes may
  // hold (as their posters count them) before `wait_for_room` waits.
  explicit VaultLanes(std::size_t max_pending_bytes = std::size_t{256} << 20, Holding holding = {});
  // Stops: runs what is queued and joins the threads.
  ~VaultLanes();
  VaultLanes(const VaultLanes&) = delete;
  VaultLanes& operator=(const VaultLanes&) = delete;

  // Queues `job`, which holds `bytes`, on the vault's lane, making the lane
  // when it has none; never waits. After stop, or when no thread can be
  // started, the job runs at once on the calling thread.
  void post(std::string_view vault_id, Job job, std::size_t bytes = 0, Hold hold = Hold::No);
  // Waits until a job of `bytes` fits under the bound, or every lane is
  // idle; a poster calls it before it takes any lock a job may need.
  void wait_for_room(std::size_t bytes);

  // Returns once every job posted to the vault's lane before the call has
  // run. At once on a lane's own thread (a job never waits for a lane).
  void wait_idle(std::string_view vault_id);
  // The same for every lane.
  void wait_all_idle();
  // Whether every lane is idle now (always, on a lane's own thread).
  bool all_idle();

  // A save of a vault is under way while its mark lives: the vault's lane
  // starts no further step of its work (see give_way) until it ends.
  class SaveMark {
   public:
    SaveMark(VaultLanes& lanes, std::string_view vault_id);
    ~SaveMark();
    SaveMark(const SaveMark&) = delete;
    SaveMark& operator=(const SaveMark&) = delete;

   private:
    VaultLanes& lanes_;
    Lane* lane_;
  };

  // On a lane's thread, between two steps of a job (holding no lock the
  // save may need): waits while a save of the lane's vault is under way,
  // `longest` at most, and not at all while anyone waits for the lane, for
  // every lane or for room, nor while the queued jobs hold more than a
  // quarter of their bound (the lanes then catch up before saves have to
  // wait for room). Elsewhere it returns at once.
  void give_way(std::chrono::milliseconds longest = std::chrono::milliseconds(50));

  // Runs what is queued, then joins the lanes' threads; later posts run
  // on their caller.
  void stop();

  // Whether the calling thread is one of the lanes'.
  static bool on_lane_thread();

 private:
  struct Queued {
    Job job;
    std::size_t bytes = 0;
    Hold hold = Hold::No;
  };
  struct Lane {
    std::deque<Queued> jobs;
    bool running = false;  // a job taken off the queue is still running
    std::unique_ptr<base::diagnostics::JoinHandle> thread;
    Clock::time_point queued_since{};  // since the lane last ran or was empty
    Clock::time_point last_held{};     // the last post of held work
    int waiters = 0;                   // callers waiting for this lane
    int saving = 0;                    // saves of the vault under way
    bool giving_way = false;           // its job waits for them to end
  };

  void run_lane(const std::string& vault_id);
  // Returns once the lane's front job may run (the lock held throughout).
  void hold_back(Lane& lane, std::unique_lock<std::mutex>& hold);
  bool hurried(const Lane& lane) const;
  bool idle(const Lane& lane) const { return lane.jobs.empty() && !lane.running; }
  bool all_idle_locked() const;

  const std::size_t max_pending_bytes_;
  const Holding holding_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Lane, std::less<>> lanes_;
  std::size_t pending_bytes_ = 0;
  int waiting_for_all_ = 0;  // callers waiting for every lane, or for room
  bool stopping_ = false;
};

}  // namespace nolvi::kernel::lanes
