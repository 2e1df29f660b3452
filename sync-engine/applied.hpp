#pragma once
// The ids of the ops a replica has applied, read in ascending order: what
// makes receiving an op twice change nothing.
//
// A page rebuilt from its baseline first applies one seed op a block, the
// baseline actor's ids {0, 0}, {0, 1}, ... in turn, and on most pages those
// are most of the set. They are held as a count, the rest in an ordered
// set, so a seed costs no tree node an op; the set reads the same either
// way.
//
//   AppliedOps applied;
//   applied.insert(OpId{{0, 0}, BASELINE_ACTOR});  // counted
//   applied.insert(OpId{{7, 0}, 3});               // a node
//   for (const OpId& id : applied) ...             // {0,0}/0, then {7,0}/3

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <set>

#include "sync-engine/ids.hpp"

namespace nolvi::sync_engine {

class AppliedOps {
 public:
  // Walks the counted band and the set together, in OpId order. It hands
  // ids out by value: the counted ones are not stored anywhere.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;
    using value_type = OpId;
    using difference_type = std::ptrdiff_t;
    using reference = OpId;
    using pointer = void;

    const_iterator() = default;
    OpId operator*() const { return from_band() ? band_id(next_) : *rest_; }
    const_iterator& operator++() {
      if (from_band()) {
        ++next_;
      } else {
        ++rest_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.next_ == b.next_ && a.rest_ == b.rest_;
    }

   private:
    friend class AppliedOps;
    const_iterator(const AppliedOps* owner, std::uint64_t next, std::set<OpId>::const_iterator rest)
        : owner_(owner), next_(next), rest_(rest) {}
    // Whether the next id is the band's: the band is not spent and the set
    // has nothing smaller.
    bool from_band() const {
      return next_ < owner_->seeded_ && (rest_ == owner_->rest_.end() || band_id(next_) < *rest_);
    }

    const AppliedOps* owner_ = nullptr;
    std::uint64_t next_ = 0;
    std::set<OpId>::const_iterator rest_;
  };
  using iterator = const_iterator;
  using value_type = OpId;
  using size_type = std::size_t;

  bool contains(const OpId& id) const {
    if (in_band(id) && id.clock.logical < seeded_) return true;
    return !rest_.empty() && rest_.contains(id);
  }
  // True when the id is new. The set looks at its end first, where the
  // ids of local ops and of a seed go.
  bool insert(const OpId& id);
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  std::size_t size() const { return static_cast<std::size_t>(seeded_) + rest_.size(); }
  bool empty() const { return seeded_ == 0 && rest_.empty(); }
  const_iterator begin() const { return {this, 0, rest_.begin()}; }
  const_iterator end() const { return {this, seeded_, rest_.end()}; }

 private:
  static bool in_band(const OpId& id) {
    return id.actor == BASELINE_ACTOR && id.clock.physical == 0;
  }
  static OpId band_id(std::uint64_t k) { return OpId{Hlc{0, k}, BASELINE_ACTOR}; }

  // The band's ids {0, k} of the baseline actor for every k below this.
  std::uint64_t seeded_ = 0;
  // Every other id; none of the counted ones.
  std::set<OpId> rest_;
};

inline bool AppliedOps::insert(const OpId& id) {
  if (in_band(id)) {
    if (id.clock.logical < seeded_) return false;
    if (id.clock.logical == seeded_) {
      ++seeded_;
      // Ids of the band that came early, ahead of the count, join it.
      for (auto it = rest_.find(band_id(seeded_)); it != rest_.end();
           it = rest_.find(band_id(seeded_))) {
        rest_.erase(it);
        ++seeded_;
      }
      return true;
    }
  }
  const std::size_t before = rest_.size();
  rest_.emplace_hint(rest_.end(), id);
  return rest_.size() != before;
}

}  // namespace nolvi::sync_engine
