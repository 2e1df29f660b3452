#include "sync-protocol/nonces.hpp"

#include <pthread.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstring>

namespace nolvi::sync_protocol::nonces {
namespace {

// Counts the forks this process came through, bumped in the child: a batch
// filled under another count was inherited from the parent, which may hand
// out the same nonces, so it is dropped.
std::atomic<std::uint64_t> g_forks{0};

void count_fork_in_child() { g_forks.fetch_add(1, std::memory_order_relaxed); }

// Registers the fork hook once, before any batch is filled: a fork before
// that has nothing to drop. False when it could not be registered: then no
// batch may be kept, since a child could not tell it inherited one.
bool watch_forks() {
  static const bool registered = [] {
    return ::pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
  }();
  return registered;
}

struct Batch {
  std::array<std::uint8_t, BATCH * sizeof(Nonce)> bytes{};
  std::size_t left = 0;
  std::uint64_t forks = 0;
};

thread_local Batch t_batch;

}  // namespace

Nonce fresh() {
  if (!watch_forks()) {
    Nonce out;
    randombytes_buf(out.data(), out.size());
    return out;
  }
  Batch& batch = t_batch;
  const std::uint64_t forks = g_forks.load(std::memory_order_relaxed);
  if (batch.left == 0 || batch.forks != forks) {
    randombytes_buf(batch.bytes.data(), batch.bytes.size());
    batch.left = BATCH;
    batch.forks = forks;
  }
  Nonce out;
  std::uint8_t* at = batch.bytes.data() + (BATCH - batch.left) * out.size();
  std::memcpy(out.data(), at, out.size());
  // What was handed out is not kept: no later read of the batch can see it.
  sodium_memzero(at, out.size());
  --batch.left;
  return out;
}

}  // namespace nolvi::sync_protocol::nonces
