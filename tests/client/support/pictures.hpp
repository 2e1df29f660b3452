#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "client/platform/image/image.hpp"

// Small pictures made in the test: real PNG and JPEG files from the image
// facility's encoders, with chunks and segments spliced in where a case
// needs them.
namespace nolvi::test::pictures {

using Bytes = std::vector<std::uint8_t>;
namespace image = platform::image;

// A picture whose pixel (x, y) channel c is `shade(x, y, c)`.
inline image::Picture picture(
    std::uint32_t w, std::uint32_t h, int channels,
    const std::function<std::uint8_t(std::uint32_t, std::uint32_t, int)>& shade) {
  image::Picture p;
  p.width = w;
  p.height = h;
  p.channels = channels;
  p.has_alpha = channels == 4;
  p.pixels.resize(std::size_t{w} * h * channels);
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) p.pixels[i++] = shade(x, y, c);
  return p;
}

// A smooth opaque gradient: compresses well as JPEG.
inline image::Picture gradient(std::uint32_t w, std::uint32_t h, int channels = 3) {
  image::Picture p;
  p.width = w;
  p.height = h;
  p.channels = channels;
  p.has_alpha = channels == 4;
  p.pixels.resize(std::size_t{w} * h * channels);
  std::uint8_t* out = p.pixels.data();
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto g = static_cast<std::uint8_t>(std::uint64_t{y} * 255 / h);
    for (std::uint32_t x = 0; x < w; ++x) {
      *out++ = static_cast<std::uint8_t>(std::uint64_t{x} * 255 / w);
      *out++ = g;
      *out++ = 128;
      if (channels == 4) *out++ = 255;
    }
  }
  return p;
}

// Pseudo-random pixels: large as JPEG and as PNG. With `tile`, the noise
// repeats every `tile` pixels both ways, which PNG compresses well and JPEG
// does not.
inline image::Picture noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1,
                            std::uint32_t tile = 0) {
  auto hash = [seed](std::uint32_t x, std::uint32_t y, int c) {
    std::uint32_t v =
        (x * 73856093u) ^ (y * 19349663u) ^ (static_cast<std::uint32_t>(c) * 83492791u) ^ seed;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    v ^= v >> 15;
    return static_cast<std::uint8_t>(v);
  };
  return picture(w, h, 3, [&](std::uint32_t x, std::uint32_t y, int c) {
    return tile ? hash(x % tile, y % tile, c) : hash(x, y, c);
  });
}

inline void put_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One PNG chunk with its length and CRC.
inline Bytes png_chunk(std::string_view type, const Bytes& data) {
  Bytes out;
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + 4, static_cast<uInt>(out.size() - 4));
  put_be32(out, static_cast<std::uint32_t>(crc));
  return out;
}

// The PNG with `chunk` inserted before its IEND (the last 12 bytes).
inline Bytes png_with(Bytes png, const Bytes& chunk) {
  png.insert(png.end() - 12, chunk.begin(), chunk.end());
  return png;
}

// The PNG with `chunk` inserted right after its IHDR.
inline Bytes png_after_ihdr(Bytes png, const Bytes& chunk) {
  png.insert(png.begin() + 8 + 25, chunk.begin(), chunk.end());
  return png;
}

inline Bytes png(const image::Picture& p) { return *image::encode_png(p); }
inline Bytes jpeg(const image::Picture& p, int quality = 90) {
  return *image::encode_jpeg(p, quality);
}

// One JPEG segment: FF, marker, length, content.
inline Bytes jpeg_segment(std::uint8_t marker, const Bytes& content) {
  const std::size_t length = content.size() + 2;
  Bytes out = {0xFF, marker, static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length)};
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The JPEG with `segments` inserted after its leading APP0 (the encoder
// writes one JFIF APP0 first).
inline Bytes jpeg_after_app0(Bytes jpeg, const std::vector<Bytes>& segments) {
  std::size_t at = 2;
  if (jpeg[2] == 0xFF && jpeg[3] == 0xE0) at = 4 + (jpeg[4] << 8 | jpeg[5]);
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), it->begin(), it->end());
  }
  return jpeg;
}

// An EXIF block (after "Exif\0\0") in either byte order holding one
// Orientation entry, with some other entry first.
inline Bytes exif_tiff(std::uint16_t orientation, bool big_endian = true) {
  auto u16 = [&](Bytes& o, std::uint16_t v) {
    if (big_endian) {
      o.push_back(v >> 8), o.push_back(v & 0xFF);
    } else {
      o.push_back(v & 0xFF), o.push_back(v >> 8);
    }
  };
  auto u32 = [&](Bytes& o, std::uint32_t v) {
    if (big_endian) {
      u16(o, v >> 16), u16(o, v & 0xFFFF);
    } else {
      u16(o, v & 0xFFFF), u16(o, v >> 16);
    }
  };
  Bytes t = big_endian ? text("MM") : text("II");
  u16(t, 42);
  u32(t, 8);
  u16(t, 2);
  // ImageWidth (LONG) first, then Orientation (SHORT).
  u16(t, 0x0100), u16(t, 4), u32(t, 1), u32(t, 640);
  u16(t, 0x0112), u16(t, 3), u32(t, 1), u16(t, orientation), u16(t, 0);
  u32(t, 0);
  return t;
}

inline Bytes exif_app1(std::uint16_t orientation) {
  Bytes content = text(std::string_view("Exif\0\0", 6));
  Bytes tiff = exif_tiff(orientation);
  content.insert(content.end(), tiff.begin(), tiff.end());
  return jpeg_segment(0xE1, content);
}

}  // namespace nolvi::test::pictures
