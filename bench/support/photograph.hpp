#pragma once

// A 6000 × 4000 JPEG (quality 90) to time picture work on: a gradient with
// a little noise, closer to a photograph than either. Made once a process.
//
//   const auto& jpeg = bench_support::photograph();

#include <cstddef>
#include <cstdint>

#include "client/platform/image/image.hpp"

namespace bench_support {

inline const nolvi::platform::image::Bytes& photograph() {
  static const nolvi::platform::image::Bytes bytes = [] {
    nolvi::platform::image::Picture p;
    p.width = 6000;
    p.height = 4000;
    p.pixels.resize(std::size_t{p.width} * p.height * 3);
    std::uint32_t state = 1;
    for (std::size_t i = 0; i < p.pixels.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      const std::size_t px = i / 3;
      p.pixels[i] = static_cast<std::uint8_t>((px % p.width) * 200 / p.width + (state >> 28));
    }
    return *nolvi::platform::image::encode_jpeg(p, 90);
  }();
  return bytes;
}

}  // namespace bench_support
