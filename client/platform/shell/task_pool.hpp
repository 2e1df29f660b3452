#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace nolvi::platform::shell {

// A fixed set of worker threads taking jobs from one queue. The threads
// start with the first job, so a pool that is never used costs nothing.
// Jobs run in no particular order relative to each other. A job that
// throws is a crash of that job alone: the crash hook reports it and the
// worker takes the next job (a command task's dropped reply answers).
class TaskPool {
 public:
  using Job = std::move_only_function<void()>;

  // `name` is the thread name given to each worker.
  TaskPool(std::string name, std::size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a job. Returns false once the pool is stopping (the job is
  // dropped, and with it whatever it owned).
  bool spawn(Job job);

  // Runs `f` on a worker and waits for its result. For the file and database
  // work of a command task; call it only from outside this pool.
  template <class F>
  auto run(F f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::move(f));
    std::future<R> result = task.get_future();
    // A refused job destroys the task unrun; `get` then reports a broken
    // promise to the caller.
    spawn([t = std::move(task)]() mutable { t(); });
    return result.get();
  }

  // Stops taking jobs, lets the queued ones run, and joins the workers.
  void stop();

  std::size_t thread_count() const { return threads_; }

 private:
  void start_locked();
  void work();

  std::string name_;
  std::size_t threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

// The command runtime: a small pool for the tasks of asynchronous commands
// and a larger one for the blocking file and database work they hand off.
struct Runtime {
  TaskPool tasks;
  TaskPool blocking;
  Runtime();
  void stop();
};

}  // namespace nolvi::platform::shell
