/*
 * Advises parts of a fresh mapping, then reads /proc/self/smaps back to see which address ranges
 * the kernel marked. Expected ranges are offsets from a start aligned to 2 MiB, so the rows hold
 * wherever the mapping lands. Each case also writes and rereads the buffer.
 */
#include "text/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace nolvi::text {
namespace {

constexpr std::uintptr_t kMiB = std::uintptr_t{1} << 20;

// The parts of [lo, hi) that the system marks as advised for huge pages.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> advised_within(std::uintptr_t lo,
                                                                      std::uintptr_t hi) {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> found;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  // The range of the latest header line; the VmFlags line further down describes that same
  // mapping.
  std::uintptr_t begin = 0, end = 0;
  while (std::getline(smaps, line)) {
    std::uintptr_t a = 0, b = 0;
    char dash = 0;
    std::istringstream head(line);
    // A header such as "7f00-7f10 rw-p" reads as two hex numbers around a dash; field lines fail
    // one of the two tests.
    if (head >> std::hex >> a >> dash >> b && dash == '-') {
      begin = a;
      end = b;
      continue;
    }
    if (!line.starts_with("VmFlags:") || line.find(" hg") == std::string::npos) continue;
    // Mappings can reach past the window, so overlaps are clipped to it.
    if (end > lo && begin < hi)
      found.emplace_back(std::max(begin, lo) - lo, std::min(end, hi) - lo);
  }
  return found;
}

TEST(HugePages, OnlyTheWholeHugePagesInsideABufferAreAdvised) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) {
    GTEST_SKIP() << "this system has no transparent huge pages";
  }
  struct Case {
    std::uintptr_t offset, size;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> advised;  // from the mapping's start
  };
  // In the second row the buffer runs from 4 KiB to 6 MiB + 4 KiB, and the whole 2 MiB pages
  // inside it span 2 to 6 MiB.
  const Case cases[] = {
      {0, 8 * kMiB, {{0, 8 * kMiB}}},
      {4096, 6 * kMiB, {{2 * kMiB, 6 * kMiB}}},
      {kMiB, 4 * kMiB, {{2 * kMiB, 4 * kMiB}}},
      // No whole huge page inside: nothing.
      {kMiB, 2 * kMiB, {}},
      {0, kMiB, {}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    // A mapping with room to start it on a huge page.
    const std::size_t room = 12 * kMiB;
    void* raw = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(raw, MAP_FAILED);
    // Rounding up skips less than 2 MiB, which leaves over 10 of the 12 MiB: enough for the 8 MiB
    // window checked below.
    const auto start = (reinterpret_cast<std::uintptr_t>(raw) + 2 * kMiB - 1) & ~(2 * kMiB - 1);
    advise_huge_pages(reinterpret_cast<void*>(start + c.offset), c.size);
    EXPECT_EQ(advised_within(start, start + 8 * kMiB), c.advised) << c.offset << " " << c.size;
    // The bytes are the buffer's as ever.
    auto* bytes = reinterpret_cast<unsigned char*>(start + c.offset);
    for (std::uintptr_t i = 0; i < c.size; i += 4096)
      bytes[i] = static_cast<unsigned char>(i >> 12);
    for (std::uintptr_t i = 0; i < c.size; i += 4096) {
      ASSERT_EQ(bytes[i], static_cast<unsigned char>(i >> 12));
    }
    ::munmap(raw, room);
  }
}

}  // namespace
}  // namespace nolvi::text
