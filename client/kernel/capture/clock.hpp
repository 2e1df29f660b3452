#pragma once

// The wall clock as captures and revisions record it: milliseconds since the
// Unix epoch, 0 when the clock reads before 1970 (a recorded time is never
// negative, so "latest" comparisons stay meaningful).
//
//   const std::int64_t filed = capture::now_ms();

#include <chrono>
#include <cstdint>

namespace nolvi::kernel::capture {

// The wall clock now, in Unix milliseconds.
std::int64_t now_ms();
// A moment in Unix milliseconds; 0 for one before 1970.
std::int64_t unix_ms(std::chrono::system_clock::time_point at);

}  // namespace nolvi::kernel::capture
