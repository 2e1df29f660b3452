#pragma once

#include <cstdint>

namespace nolvi::sync_protocol {

// Every clock component and element counter received from another device
// must stay below this (2^61), which leaves room for local ticks.
inline constexpr std::uint64_t NUMERIC_BOUND = 1ull << 61;

}  // namespace nolvi::sync_protocol
