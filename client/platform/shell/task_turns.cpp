#include "client/platform/shell/task_turns.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace nolvi::platform::shell {

namespace {

thread_local const void* t_client = nullptr;

// The lines of one pool: the clients with jobs waiting, in turn order.
class Lines {
 public:
  void push(const void* client, TaskPool::Job job) {
    std::lock_guard lock(mutex_);
    auto line = std::ranges::find(lines_, client, &Line::first);
    if (line == lines_.end())
      line = lines_.emplace(lines_.end(), client, std::deque<TaskPool::Job>{});
    line->second.push_back(std::move(job));
  }

  // The front client's next job; the client goes to the back while it has
  // more.
  TaskPool::Job take() {
    std::lock_guard lock(mutex_);
    if (lines_.empty()) return {};
    Line line = std::move(lines_.front());
    lines_.pop_front();
    TaskPool::Job job = std::move(line.second.front());
    line.second.pop_front();
    if (!line.second.empty()) lines_.push_back(std::move(line));
    return job;
  }

 private:
  using Line = std::pair<const void*, std::deque<TaskPool::Job>>;
  std::mutex mutex_;
  std::deque<Line> lines_;
};

// One pool job per queued job: when the pool runs it, it runs whichever job
// has its turn. One the pool drops unrun drops one queued job, so the
// counts stay equal and every dropped job's owner still learns of it.
class Turn {
 public:
  explicit Turn(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
  Turn(Turn&&) noexcept = default;
  Turn& operator=(Turn&&) noexcept = default;
  ~Turn() {
    if (lines_) {
      TaskPool::Job dropped = lines_->take();
    }
  }
  void operator()() {
    TaskPool::Job job = std::exchange(lines_, nullptr)->take();
    if (job) job();
  }

 private:
  std::shared_ptr<Lines> lines_;
};

std::shared_ptr<Lines> lines_of(const TaskPool& pool) {
  static std::mutex mutex;
  static std::map<const TaskPool*, std::shared_ptr<Lines>> by_pool;
  std::lock_guard lock(mutex);
  std::shared_ptr<Lines>& lines = by_pool[&pool];
  if (!lines) lines = std::make_shared<Lines>();
  return lines;
}

}  // namespace

ClientScope::ClientScope(const void* client) : outer_(t_client) { t_client = client; }
ClientScope::~ClientScope() { t_client = outer_; }
const void* ClientScope::current() { return t_client; }

bool spawn_in_turn(TaskPool& pool, TaskPool::Job job) {
  std::shared_ptr<Lines> lines = lines_of(pool);
  lines->push(t_client, std::move(job));
  return pool.spawn(Turn(std::move(lines)));
}

}  // namespace nolvi::platform::shell
