/*
 * Advances the hybrid logical clock for local and received ops, tests a write against a delete's
 * frontier, and renders ids for messages. Nothing here keeps state. The clock functions work on
 * copies, so a caller has to store what they return.
 */
#include "sync-engine/ids.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace nolvi::sync_engine {

namespace {
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Stays at the maximum, since wrapping to 0 would sort a newer stamp before older ones.
std::uint64_t plus_one(std::uint64_t v) { return v == U64_MAX ? v : v + 1; }
}  // namespace

bool DeleteFrontier::covers(ActorId actor, Hlc clock) const {
  if (kind == Kind::Unrecorded) return true;
  // The search relies on `seen` ascending by actor; an actor without an entry counts as not
  // covered.
  auto it = std::lower_bound(seen.begin(), seen.end(), actor,
                             [](const auto& entry, ActorId a) { return entry.first < a; });
  return it != seen.end() && it->first == actor && it->second >= clock;
}

BlockId op_block(const Op& op) {
  return std::visit([](const auto& o) { return o.block; }, op);
}

std::string to_text_actor(ActorId a) { return fmt::format("ActorId({})", a); }
std::string to_text_block(BlockId b) { return fmt::format("BlockId({})", b); }

std::string to_text(const Hlc& h) {
  return fmt::format("Hlc {{ physical: {}, logical: {} }}", h.physical, h.logical);
}

std::string to_text(const OpId& id) {
  return fmt::format("OpId {{ clock: {}, actor: {} }}", to_text(id.clock), to_text_actor(id.actor));
}

std::string to_text(const ElemId& e) {
  return fmt::format("ElemId {{ actor: {}, counter: {} }}", to_text_actor(e.actor), e.counter);
}

EngineResult<Hlc> tick(Hlc clock, std::uint64_t now_ms) {
  if (now_ms == 0) return std::unexpected(EngineError{NOW_MS_ZERO_TEXT});
  // Clock {100, 3} becomes {120, 0} at 120, but {100, 4} at 90.
  if (clock.physical < now_ms) return Hlc{now_ms, 0};
  return Hlc{clock.physical, plus_one(clock.logical)};
}

Hlc receive(Hlc c, Hlc r, std::uint64_t now) {
  const std::uint64_t p = std::max({c.physical, r.physical, now});
  std::uint64_t logical = 0;
  // Clocks {5, 2} and {5, 7} give {5, 8} when now is 4, and {9, 0} when it is 9.
  if (p == c.physical && p == r.physical) {
    logical = plus_one(std::max(c.logical, r.logical));
  } else if (p == c.physical) {
    logical = plus_one(c.logical);
  } else if (p == r.physical) {
    logical = plus_one(r.logical);
  }
  return Hlc{p, logical};
}

}  // namespace nolvi::sync_engine
