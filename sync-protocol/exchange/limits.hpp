#pragma once
// The limits of the batch exchange that the relay answers by and a device
// reads its answers by: a list cut at its limit is told from a whole one
// by its length.
//
//   if (answer.changed.size() >= exchange::kChangedLimit) poll_again();

#include <cstddef>

namespace nolvi::sync_protocol::exchange {

// A poll's answer lists at most this many changed pages; a list as long
// may be cut, the rest left for the next poll.
inline constexpr std::size_t kChangedLimit = 4'096;

}  // namespace nolvi::sync_protocol::exchange
