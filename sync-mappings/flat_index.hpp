#pragma once
// A table from keys (block ids, or a parent group with a block id) to small
// numbers for ingestion's placement pass: one array of slots probed in a
// line. Unlike a node-based map it allocates nothing per entry, and reset for
// the next page it keeps the memory it holds, so a thread that ingests page
// after page stops asking the system for fresh memory.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace nolvi::sync_mappings {

// `Hash` gives a 64-bit hash of a key; the table spreads its bits itself.
template <class Key, class Hash>
class FlatIndex {
 public:
  FlatIndex() { reset(0); }

  // Empties the table and sizes it for about `expected` keys; it grows past
  // that as needed.
  void reset(std::size_t expected) {
    slots_.assign(std::bit_ceil(std::max<std::size_t>(8, expected + expected / 2)), Slot{});
    shift_ = 64 - std::countr_zero(slots_.size());
    count_ = 0;
  }

  // The number kept for `key`, storing `value` first when there is none;
  // true when it was stored now.
  std::pair<std::uint32_t, bool> try_emplace(const Key& key, std::uint32_t value) {
    Slot& s = slot_for(key);
    if (s.used) return {s.value, false};
    return {claim(s, key, value), true};
  }

  void insert_or_assign(const Key& key, std::uint32_t value) {
    Slot& s = slot_for(key);
    if (s.used) {
      s.value = value;
    } else {
      claim(s, key, value);
    }
  }

  // The number kept for `key`, or null.
  const std::uint32_t* find(const Key& key) const {
    const Slot& s = const_cast<FlatIndex*>(this)->probe(key);
    return s.used ? &s.value : nullptr;
  }

  bool contains(const Key& key) const { return find(key) != nullptr; }

  // Starts loading the slot `key` is looked up in, for a caller that knows
  // the keys a few places ahead: on a long page the slots outgrow the cache.
  void prefetch(const Key& key) const {
    __builtin_prefetch(
        &slots_[static_cast<std::size_t>((Hash{}(key)*0x9E3779B97F4A7C15ull) >> shift_)]);
  }

 private:
  struct Slot {
    Key key{};
    std::uint32_t value = 0;
    bool used = false;
  };

  // The slot holding `key`, or the empty one where it would go.
  Slot& probe(const Key& key) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>((Hash{}(key)*0x9E3779B97F4A7C15ull) >> shift_);
    while (slots_[i].used && !(slots_[i].key == key)) i = (i + 1) & mask;
    return slots_[i];
  }

  Slot& slot_for(const Key& key) {
    if (4 * (count_ + 1) > 3 * slots_.size()) grow();
    return probe(key);
  }

  std::uint32_t claim(Slot& s, const Key& key, std::uint32_t value) {
    s = {key, value, true};
    ++count_;
    return value;
  }

  // Twice the slots. The old ones are kept aside for the next growth, so a
  // table grown this way once grows without allocating on later pages.
  void grow() {
    std::swap(slots_, spare_);
    slots_.assign(2 * spare_.size(), Slot{});
    shift_ = 64 - std::countr_zero(slots_.size());
    for (const Slot& s : spare_) {
      if (s.used) probe(s.key) = s;
    }
  }

  std::vector<Slot> slots_, spare_;
  std::size_t count_ = 0;
  int shift_ = 0;
};

}  // namespace nolvi::sync_mappings
