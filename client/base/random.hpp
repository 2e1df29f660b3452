#pragma once
// The operating system's random source, behind a plain function pointer so
// a caller that draws ids can be handed a failing source in tests.
//
//   std::uint8_t draw[8];
//   if (!base::secure_random(draw, sizeof draw)) return failure();

#include <cstddef>
#include <cstdint>

namespace nolvi::base {

// Fills `n` bytes with secure random bytes; false when it cannot.
using RandomFill = bool (*)(std::uint8_t* out, std::size_t n);
bool secure_random(std::uint8_t* out, std::size_t n);

}  // namespace nolvi::base
