/*
 * Checks what the secret text type leaves in memory, how it compares and what its debug output
 * shows. The first test plugs in an allocator that copies every buffer into a shared record at
 * release, so the bytes can be examined after the objects are gone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secret/secret.hpp"

namespace nolvi::secret {
namespace {

// Every buffer handed back, with the bytes it held at that moment.
struct Returned {
  std::vector<std::string> buffers;
};

// An allocator that records what each buffer held when it was released.
template <class T>
struct ObservingAllocator {
  using value_type = T;
  // Copies of the allocator, also those for another element type, share this pointer and so write
  // to one record, which must outlive them.
  Returned* seen;
  explicit ObservingAllocator(Returned* r) : seen(r) {}
  template <class U>
  ObservingAllocator(const ObservingAllocator<U>& o) : seen(o.seen) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    // The bytes are copied before the memory is freed, since they may not be read afterwards.
    seen->buffers.emplace_back(reinterpret_cast<const char*>(p), n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const ObservingAllocator& a, const ObservingAllocator& b) {
    return a.seen == b.seen;
  }
};

using Observed = BasicSecretText<ObservingAllocator<char>>;

bool all_zero(const std::string& s) { return s.find_first_not_of('\0') == std::string::npos; }

TEST(SecretText, EveryReleasedBufferIsZeroed) {
  Returned seen;
  ObservingAllocator<char> alloc(&seen);
  {
    Observed dropped("refresh-token-one", alloc);
    Observed moved_over("access-token-two", alloc);
    Observed source("access-token-three", alloc);
    moved_over = std::move(source);  // the old "two" buffer goes back here
    EXPECT_EQ(moved_over.view(), "access-token-three");
    EXPECT_TRUE(source.empty());
    // This move must hand over the buffer: a fresh allocation would add a fifth entry to the
    // record and break the count below.
    Observed carried(std::move(moved_over));
    EXPECT_TRUE(moved_over.empty());
    Observed copy = carried.clone();
    EXPECT_TRUE(copy == carried);
  }
  // one, two, three and its clone: four buffers, each zeroed before release.
  ASSERT_EQ(seen.buffers.size(), 4u);
  for (const auto& b : seen.buffers) EXPECT_TRUE(all_zero(b)) << b;
}

TEST(SecretText, TakingAPlainStringWipesIt) {
  std::string plain = "a-session-token-long-enough-to-leave-the-small-buffer";
  // Kept apart because take empties the string it is given.
  const std::string expected = plain;
  SecretText s = SecretText::take(plain);
  EXPECT_EQ(s.view(), expected);
  EXPECT_TRUE(plain.empty());
  plain.resize(plain.capacity());
  EXPECT_TRUE(all_zero(plain));
}

TEST(SecretText, ComparesByContentAndShowsNoContent) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The third pair shares a prefix and differs only in length, so comparing just the first three
  // characters would wrongly pass it as equal.
  for (const Case& c : {Case{"abc", "abc", true}, Case{"abc", "abd", false},
                        Case{"abc", "abcd", false}, Case{"", "", true}}) {
    EXPECT_EQ(SecretText(c.a) == SecretText(c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(SecretText("hunter2").debug(), "<secret>");
}

}  // namespace
}  // namespace nolvi::secret
