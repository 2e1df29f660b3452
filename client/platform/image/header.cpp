/*
 * Recognises a picture by its leading bytes and, for PNG and JPEG, reads its size without
 * decoding. read_header lets guess_format pick the parser, and the parsers rely on that choice:
 * neither checks the signature again. GIF and WebP are recognised but yield no header.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "client/platform/image/image.hpp"

namespace nolvi::platform::image {

namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t be32(ByteView b, std::size_t at) {
  // Widened before shifting, since a byte of 0x80 or more promoted to int would reach the sign
  // bit.
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint16_t be16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

bool starts_with(ByteView b, std::string_view s) {
  return b.size() >= s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0;
}

std::optional<Header> png_header(ByteView b) {
  // The signature, then IHDR: length 13, type, width, height.
  if (b.size() < 8 + 8 + 8) return std::nullopt;
  if (be32(b, 8) != 13 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  // The signature (8), length (4) and type (4) come first, hence offset 16.
  Header h{Format::Png, be32(b, 16), be32(b, 20)};
  if (h.width == 0 || h.height == 0) return std::nullopt;
  return h;
}

bool is_frame_marker(std::uint8_t m) {
  // SOF0..SOF15, less DHT (C4), JPG (C8) and DAC (CC).
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

std::optional<Header> jpeg_header(ByteView b) {
  // Skips the two-byte start mark guess_format has matched.
  std::size_t at = 2;
  while (at < b.size()) {
    if (b[at] != 0xFF) return std::nullopt;
    while (at < b.size() && b[at] == 0xFF) ++at;  // fill bytes
    if (at >= b.size()) return std::nullopt;
    const std::uint8_t marker = b[at++];
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // no frame before the scan
    if (b.size() - at < 2) return std::nullopt;
    const std::size_t length = be16(b, at);
    // The length counts its own two bytes, so a smaller one is malformed. With `at` 4 and length
    // 16, the next marker is at 20.
    if (length < 2 || b.size() - at < length) return std::nullopt;
    if (is_frame_marker(marker)) {
      // Length (2), precision (1), height (2) and width (2) make 7; height comes before width.
      if (length < 7) return std::nullopt;
      Header h{Format::Jpeg, be16(b, at + 5), be16(b, at + 3)};
      if (h.width == 0 || h.height == 0) return std::nullopt;
      return h;
    }
    at += length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Format> guess_format(ByteView bytes) {
  // `first` must not be asked for more bytes than the span holds.
  ByteView head = bytes.first(std::min<std::size_t>(bytes.size(), 16));
  if (head.size() >= 8 && std::equal(kPngSignature.begin(), kPngSignature.end(), head.begin()))
    return Format::Png;
  if (head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF)
    return Format::Jpeg;
  if (starts_with(head, "GIF87a") || starts_with(head, "GIF89a")) return Format::Gif;
  if (head.size() >= 12 && starts_with(head, "RIFF") &&
      std::memcmp(head.data() + 8, "WEBP", 4) == 0)
    return Format::Webp;
  return std::nullopt;
}

std::optional<Header> read_header(ByteView bytes) {
  auto format = guess_format(bytes);
  // An empty format equals neither value, so unknown bytes fall through to none.
  if (format == Format::Png) return png_header(bytes);
  if (format == Format::Jpeg) return jpeg_header(bytes);
  return std::nullopt;
}

}  // namespace nolvi::platform::image
