/*
 * Adds up one cost per actor in checked 64-bit arithmetic, so a huge count cannot wrap into a
 * small estimate.
 */
#include "sync-protocol/version_vector.hpp"

#include <limits>

namespace nolvi::sync_protocol::session {

std::uint64_t estimated_wire_size(const std::map<sync_engine::ActorId, std::uint64_t>& counts) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  for (const auto& [actor, count] : counts) {
    std::uint64_t entry = 0;
    // Counts {5, 0} give (160 + 64) + (0 + 64) = 288.
    if (__builtin_mul_overflow(count, std::uint64_t{32}, &entry) ||
        __builtin_add_overflow(entry, 64, &entry) || __builtin_add_overflow(total, entry, &total)) {
      return max;
    }
  }
  return total;
}

}  // namespace nolvi::sync_protocol::session
