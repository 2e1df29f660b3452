#include "sync-protocol/nonces.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

namespace nolvi::sync_protocol::nonces {
namespace {

// `n` nonces drawn in turn on the calling thread.
std::vector<Nonce> draw(std::size_t n) {
  std::vector<Nonce> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(fresh());
  return out;
}

// Adds `drawn` to `seen`, failing on a nonce seen before or one of zeros
// (a spent slot handed out again).
void expect_new(std::set<Nonce>& seen, const std::vector<Nonce>& drawn) {
  for (const Nonce& n : drawn) {
    EXPECT_NE(n, Nonce{});
    EXPECT_TRUE(seen.insert(n).second) << "a nonce came out twice";
  }
}

TEST(Nonces, NeverRepeatAcrossBatches) {
  std::set<Nonce> seen;
  expect_new(seen, draw(3 * BATCH + 1));
}

TEST(Nonces, ThreadsDrawApart) {
  std::vector<std::vector<Nonce>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& d : drawn) threads.emplace_back([&d] { d = draw(2 * BATCH); });
  for (auto& t : threads) t.join();
  std::set<Nonce> seen;
  for (const auto& d : drawn) expect_new(seen, d);
}

// A forked child inherits the parent's batch half spent; were it to go on
// from there, the two would seal the rest of the batch under the same
// nonces.
TEST(Nonces, AForkedChildDoesNotReuseItsParentsBatch) {
  std::set<Nonce> seen;
  expect_new(seen, draw(1));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    for (const Nonce& n : draw(BATCH)) {
      if (::write(pipe_fds[1], n.data(), n.size()) != static_cast<ssize_t>(n.size())) ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::vector<Nonce> from_child;
  Nonce n;
  while (::read(pipe_fds[0], n.data(), n.size()) == static_cast<ssize_t>(n.size()))
    from_child.push_back(n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(from_child.size(), BATCH);
  expect_new(seen, draw(BATCH));
  expect_new(seen, from_child);
}

}  // namespace
}  // namespace nolvi::sync_protocol::nonces
