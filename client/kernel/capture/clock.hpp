#pragma once

// The wall clock as capture filings record it: milliseconds since the Unix
// epoch, 0 when the clock reads before 1970 (a filing time is never
// negative, so "latest filing" comparisons stay meaningful).
//
//   const std::int64_t filed = capture::now_ms();

#include <cstdint>

namespace nolvi::kernel::capture {

std::int64_t now_ms();

}  // namespace nolvi::kernel::capture
