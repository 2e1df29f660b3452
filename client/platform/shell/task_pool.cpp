/*
 * Runs queued jobs on a fixed number of worker threads, and pairs two such pools for the command
 * runtime. `spawn` appends under the mutex and wakes a worker; a worker takes from the front and
 * runs the job with the mutex released. After `stop`, the workers empty the queue before they
 * return.
 */
#include "client/platform/shell/task_pool.hpp"

#include <algorithm>

#include "client/base/diagnostics.hpp"

namespace nolvi::platform::shell {

TaskPool::TaskPool(std::string name, std::size_t threads)
    : name_(std::move(name)), threads_(std::max<std::size_t>(threads, 1)) {}

TaskPool::~TaskPool() { stop(); }

bool TaskPool::spawn(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (workers_.empty()) start_locked();
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void TaskPool::start_locked() {
  workers_.reserve(threads_);
  for (std::size_t i = 0; i < threads_; ++i) {
    workers_.emplace_back([this] {
      base::diagnostics::name_current_thread(name_);
      work();
    });
  }
}

void TaskPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue here means stopping; while jobs remain, a stopping pool still runs them.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job that throws has crashed: the crash hook reports it, and the
      // worker goes on with the next job.
      base::diagnostics::report_crash(std::current_exception());
    }
  }
}

void TaskPool::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taken out under the lock, so a second `stop` finds no threads to join.
    workers.swap(workers_);
  }
  ready_.notify_all();
  for (std::thread& t : workers) {
    // Reached when a job stops its own pool: a thread can't join itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

namespace {
std::size_t task_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n == 0 ? 2 : n, 2, 8);
}
}  // namespace

Runtime::Runtime() : tasks("nolvi-task", task_threads()), blocking("nolvi-blocking", 16) {}

// `tasks` goes first: its last queued jobs can still hand work to `blocking`, which refuses jobs
// once stopped.
void Runtime::stop() {
  tasks.stop();
  blocking.stop();
}

}  // namespace nolvi::platform::shell
