#pragma once

#include "client/platform/shell/task_pool.hpp"

// Fair turns for the tasks of many clients on one task pool. The pool runs
// its jobs first come, first served; a client that queues a hundred calls
// would make every other client's call wait behind all of them. Jobs queued
// here wait in one line per client instead, and each time the pool starts
// one of them it takes the next client's in turn, so another client's job
// waits for one job of each busy client at most.
//
//   ClientScope scope(connection);        // on the client's reader thread
//   spawn_in_turn(pool, [..] { ... });    // anywhere below it
namespace nolvi::platform::shell {

// Names the client whose calls this thread handles until the scope ends.
class ClientScope {
 public:
  explicit ClientScope(const void* client);
  ~ClientScope();
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;

  // The client of the innermost scope on this thread, or none.
  static const void* current();

 private:
  const void* outer_;
};

// Queues `job` on `pool` in the line of the current client (jobs of no
// client share one line). False when the pool is stopping: a job is then
// dropped, and with it whatever it owned.
bool spawn_in_turn(TaskPool& pool, TaskPool::Job job);

}  // namespace nolvi::platform::shell
