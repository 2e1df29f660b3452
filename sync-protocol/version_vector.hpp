#pragma once
// Version vectors: per actor, the highest seq of that actor's frames of a
// page that has been recorded. Entries grow contiguously: an actor's next
// seq is always its counter + 1 (a missing actor counts 0).

#include <cstdint>
#include <map>

#include "sync-engine/ids.hpp"

namespace nolvi::sync_protocol {

struct VersionVector {
  std::map<sync_engine::ActorId, std::uint64_t> counts;

  std::uint64_t counter(sync_engine::ActorId actor) const {
    auto it = counts.find(actor);
    return it == counts.end() ? 0 : it->second;
  }
  // Records `seq` for `actor`; callers record each actor's seqs in order
  // (seq = counter + 1).
  void record(sync_engine::ActorId actor, std::uint64_t seq) { counts[actor] = seq; }
  bool empty() const { return counts.empty(); }

  // Whether every counter of `other` is at most this one's (an absent
  // actor counts 0).
  bool covers(const VersionVector& other) const {
    for (const auto& [actor, counter] : other.counts) {
      if (counter > this->counter(actor)) return false;
    }
    return true;
  }
  // Whether some counter here is above `other`'s: exactly when `other`
  // does not cover this.
  bool exceeds(const VersionVector& other) const { return !other.covers(*this); }
  // Raises each counter to `other`'s where that is greater; an actor whose
  // counter in `other` is 0 stays absent.
  void join(const VersionVector& other) {
    for (const auto& [actor, counter] : other.counts) {
      if (counter > this->counter(actor)) counts[actor] = counter;
    }
  }
  friend bool operator==(const VersionVector&, const VersionVector&) = default;
};

namespace session {
// An estimate in bytes of shipping the given frames: 64 + 32 x count per
// entry (saturating).
std::uint64_t estimated_wire_size(const std::map<sync_engine::ActorId, std::uint64_t>& counts);
}  // namespace session

}  // namespace nolvi::sync_protocol
