#pragma once
// Numbering a page's values (lines, kinds with texts) for ingestion: equal
// values get equal small numbers, so the matching passes compare numbers
// instead of strings. One array of slots probed in a line, sized up front,
// so numbering a long page costs two allocations instead of one per value,
// and touches little memory; a numbering reset for the next page keeps them.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace nolvi::sync_mappings {

// Numbers values in the order they are first seen, equal values alike. Only
// numbers and hash bits are kept, eight bytes a slot; the values stay with
// the caller, who says whether the value being numbered equals the one a
// number was first given to (by that first value's place, as the caller
// counted them).
class Numbering {
 public:
  Numbering() : Numbering(0) {}
  explicit Numbering(std::size_t expected) { reset(expected); }

  // Forgets every number and sizes the slots for `expected` values, keeping
  // the memory already held where it is enough.
  void reset(std::size_t expected) {
    slots_.assign(std::bit_ceil(std::max<std::size_t>(8, expected + expected / 2)), 0);
    shift_ = 64 - std::countr_zero(slots_.size());
    first_.clear();
    first_.reserve(expected);
  }

  // The number of the value at place `at`, whose hash is `hash`;
  // `same(first)` tells whether that value equals the one at place `first`.
  template <class Same>
  std::uint32_t number(std::uint64_t hash, std::uint32_t at, Same&& same) {
    if (4 * (first_.size() + 1) > 3 * slots_.size()) grow();
    const std::uint64_t spread = hash * 0x9E3779B97F4A7C15ull;
    const std::uint64_t tag = spread >> 32;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(spread >> shift_);; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) {
        const auto k = static_cast<std::uint32_t>(first_.size());
        first_.push_back(at);
        slots_[i] = tag << 32 | (std::uint64_t{k} + 1);
        return k;
      }
      const auto k = static_cast<std::uint32_t>((slot & 0xFFFFFFFFu) - 1);
      if (slot >> 32 == tag && same(first_[k])) return k;
    }
  }

  // Starts loading the slot a value of hash `hash` is looked up in: on a
  // long page the slots outgrow the cache, and a caller that knows the
  // hashes of values a few places ahead hides the wait for them.
  void prefetch(std::uint64_t hash) const {
    __builtin_prefetch(&slots_[static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_)]);
  }

  std::uint32_t count() const { return static_cast<std::uint32_t>(first_.size()); }

 private:
  // Twice the slots; each number goes where its hash bits now send it.
  void grow() {
    std::vector<std::uint64_t> old =
        std::exchange(slots_, std::vector<std::uint64_t>(2 * slots_.size()));
    shift_ = 64 - std::countr_zero(slots_.size());
    const std::size_t mask = slots_.size() - 1;
    for (std::uint64_t slot : old) {
      if (slot == 0) continue;
      // The tag is the upper half of the spread hash; its top bits place it.
      std::size_t i = static_cast<std::size_t>((slot >> 32 << 32) >> shift_);
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<std::uint64_t> slots_;
  std::vector<std::uint32_t> first_;  // per number, the place first given it
  int shift_ = 0;
};

}  // namespace nolvi::sync_mappings
