/*
 * Finds the orientation in an EXIF block by walking the first TIFF directory entry by entry. The
 * byte order comes from the first two bytes, and the number reads check nothing themselves, so a
 * bounds check has to come before them. The first entry with the tag settles the answer, even when
 * its value can't be used.
 */
#include "client/platform/image/image.hpp"

namespace nolvi::platform::image {

namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;

// Reads in the byte order the TIFF header declares; every read is checked
// against the block's end by the caller's `fits`.
struct Reader {
  ByteView data;
  bool big_endian = false;

  bool fits(std::uint64_t offset, std::uint64_t size) const {
    // Subtracts instead of adding, so a huge offset can't wrap the sum: with 20 bytes, offset 10
    // and size 12 fail because 12 > 10.
    return offset <= data.size() && size <= data.size() - offset;
  }
  std::uint16_t u16(std::size_t at) const {
    return big_endian ? static_cast<std::uint16_t>(data[at] << 8 | data[at + 1])
                      : static_cast<std::uint16_t>(data[at + 1] << 8 | data[at]);
  }
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t hi = u16(at), lo = u16(at + 2);
    return big_endian ? (hi << 16 | lo) : (lo << 16 | hi);
  }
};

}  // namespace

std::optional<std::uint16_t> read_exif_orientation(ByteView tiff) {
  Reader r{tiff};
  if (!r.fits(0, 8)) return std::nullopt;
  if (tiff[0] == 'M' && tiff[1] == 'M') {
    r.big_endian = true;
  } else if (!(tiff[0] == 'I' && tiff[1] == 'I')) {
    return std::nullopt;
  }
  if (r.u16(2) != 42) return std::nullopt;
  const std::uint64_t ifd = r.u32(4);
  if (!r.fits(ifd, 2)) return std::nullopt;
  const std::uint64_t count = r.u16(ifd);
  for (std::uint64_t i = 0; i < count; ++i) {
    // With the directory at 8, entry 1 starts at 8 + 2 + 12 = 22.
    const std::uint64_t entry = ifd + 2 + 12 * i;
    if (!r.fits(entry, 12)) return std::nullopt;
    if (r.u16(entry) != kOrientationTag) continue;
    const std::uint16_t type = r.u16(entry + 2);
    if (r.u32(entry + 4) < 1) return std::nullopt;
    // One value always fits the entry's own four bytes.
    if (type == kTypeShort) return r.u16(entry + 8);
    if (type == kTypeLong) {
      std::uint32_t v = r.u32(entry + 8);
      // Refused rather than cut to 16 bits. Values outside 1 to 8 do pass, and apply_orientation
      // ignores them.
      if (v > 0xFFFF) return std::nullopt;
      return static_cast<std::uint16_t>(v);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace nolvi::platform::image
