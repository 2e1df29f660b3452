#include "client/base/heap_memory.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "client/base/diagnostics.hpp"

// mimalloc's collection of the calling thread's heap, where the program
// links mimalloc (the nolvi executable); null where it does not (the test
// programs, the sanitizer build).
extern "C" void mi_collect(bool force) noexcept __attribute__((weak));

namespace nolvi::base {

namespace {

// Free memory each heap keeps at its top while the program works.
constexpr int kKeptFree = 64 << 20;
// What a heap keeps while its free memory is given back.
constexpr int kKeptWhileGivingBack = 128 << 10;
// A free this large makes the heap it lands in look at its top (smaller
// ones only go to a list); it stays below the size the system gives
// blocks directly, so it is taken from a heap.
constexpr std::size_t kProbe = 128 << 10;
// Heaps of ended threads reached at once. Work split across threads runs
// on up to this many at a time; a heap more is made when fewer wait, and
// waits empty for the next thread.
constexpr unsigned kSweptHeaps = 16;
// How long work must have paused before its memory is given back.
constexpr std::chrono::seconds kQuiet{1};

// A thread takes the heap a thread that ended left behind, if there is
// one, on its first allocation, and gives it up when it ends. Short
// threads that all hold a block at once take a heap each, and their frees
// let each heap give back its free top.
void sweep_left_heaps() {
  std::latch all_hold(kSweptHeaps);
  std::vector<std::jthread> sweepers;
  sweepers.reserve(kSweptHeaps);
  for (unsigned i = 0; i < kSweptHeaps; ++i) {
    try {
      sweepers.emplace_back([&all_hold] {
        void* block = std::malloc(kProbe);
        // Keeps the pair from being folded away: the block must come from
        // this thread's heap and go back to it.
        asm volatile("" : : "r"(block) : "memory");
        all_hold.arrive_and_wait();
        std::free(block);
      });
    } catch (...) {
      // No thread or no memory for one: those started must not wait for
      // it, and the heaps reached so far are enough.
      all_hold.count_down(kSweptHeaps - i);
      break;
    }
  }
}

}  // namespace

void keep_freed_memory() {
  // Setting the trim threshold fixes the mmap threshold too, which glibc
  // would otherwise raise after large blocks are freed.
  ::mallopt(M_TRIM_THRESHOLD, kKeptFree);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

void give_back_this_threads_freed_memory() {
  ::malloc_trim(0);
  if (mi_collect != nullptr) mi_collect(true);
}

void give_back_freed_memory() {
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  ::mallopt(M_TRIM_THRESHOLD, kKeptWhileGivingBack);
  // Gives back the free blocks inside every heap and the main heap's top;
  // it also merges each heap's small free blocks into its top, where only
  // a free in that heap can reach them.
  ::malloc_trim(0);
  sweep_left_heaps();
  ::mallopt(M_TRIM_THRESHOLD, kKeptFree);
}

void give_back_freed_memory_when_quiet() {
  // One thread gives back for all who ask. It lives as long as the program
  // and is never destroyed, so that it never waits on a lock torn down at
  // exit.
  struct Giver {
    std::mutex mutex;
    std::condition_variable asked;
    bool pending = false;
  };
  static Giver* const giver = [] {
    auto* made = new Giver;
    try {
      std::thread([made] {
        diagnostics::name_current_thread("nolvi-heaps");
        std::unique_lock lock(made->mutex);
        for (;;) {
          made->asked.wait(lock, [made] { return made->pending; });
          // Each ask while it waits starts the quiet second again.
          do {
            made->pending = false;
          } while (made->asked.wait_for(lock, kQuiet, [made] { return made->pending; }));
          lock.unlock();
          give_back_freed_memory();
          lock.lock();
        }
      }).detach();
    } catch (...) {
      delete made;
      return static_cast<Giver*>(nullptr);
    }
    return made;
  }();
  if (giver == nullptr) return;
  {
    std::lock_guard lock(giver->mutex);
    giver->pending = true;
  }
  giver->asked.notify_one();
}

}  // namespace nolvi::base
