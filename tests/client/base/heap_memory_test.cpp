#include "client/base/heap_memory.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define NOLVI_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NOLVI_OWN_ALLOCATOR 1
#endif
#endif

namespace nolvi::base {
namespace {

constexpr long kMiB = 1 << 20;

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// The small blocks of a listing's entries, made and let go of on a thread
// of its own that then ends, as work split across threads leaves them.
void build_and_drop_on_a_thread(std::size_t blocks, std::size_t size) {
  std::thread([blocks, size] {
    std::vector<char*> made;
    made.reserve(blocks);
    for (std::size_t i = 0; i < blocks; ++i) {
      auto* block = static_cast<char*>(std::malloc(size));
      ASSERT_NE(block, nullptr);
      block[0] = static_cast<char>(i);
      made.push_back(block);
    }
    for (char* block : made) std::free(block);
  }).join();
}

TEST(HeapMemory, WhatAThreadThatEndedLetGoOfGoesBackOnceWorkIsOver) {
#if defined(NOLVI_OWN_ALLOCATOR)
  GTEST_SKIP() << "the sanitizer's allocator keeps and returns memory its own way";
#endif
  keep_freed_memory();
  give_back_freed_memory();
  const long before = resident_bytes();
  // About 36 MiB in 96-byte blocks: less than the heaps keep while work
  // goes on, so nothing goes back by itself.
  build_and_drop_on_a_thread(320'000, 96);
  const long kept = resident_bytes() - before;
  ASSERT_GT(kept, 24 * kMiB) << "the heap gave the memory back on its own: nothing is shown";
  give_back_freed_memory();
  EXPECT_LT(resident_bytes() - before, 4 * kMiB) << "kept " << kept / kMiB << " MiB before";
  // Given back more than once, or with nothing to give, it stays so.
  give_back_freed_memory();
  EXPECT_LT(resident_bytes() - before, 4 * kMiB);
}

}  // namespace
}  // namespace nolvi::base
