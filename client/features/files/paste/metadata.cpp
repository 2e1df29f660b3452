/*
 * Rewrites PNG, JPEG and WebP containers without their metadata blocks and copies the compressed
 * picture data unchanged. Each strip function first walks the container, recording where blocks
 * begin and end and which to drop, and builds a new buffer only if something is to be removed. An
 * empty optional means that the walk failed. The small readers do no bounds checks, so the walkers
 * must compare the remaining length before they call them.
 */
#include "client/features/files/paste/metadata.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "client/platform/image/image.hpp"

namespace nolvi::features::files::paste::metadata {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Needs four bytes from at onward. Most significant byte first: 00 00 01 02 reads as 258.
std::uint32_t be32(ByteView b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint16_t be16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t le32(ByteView b, std::size_t at) {
  return std::uint32_t{b[at + 3]} << 24 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 1]} << 8 | b[at];
}
// Least significant byte first: 258 is written as 02 01 00 00.
void put_le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Compares exact bytes, case included; the caller must make sure that the tag's length is
// available at this position.
bool tag_is(ByteView b, std::size_t at, std::string_view tag) {
  return std::memcmp(b.data() + at, tag.data(), tag.size()) == 0;
}
void append(Bytes& out, ByteView b, std::size_t from, std::size_t to) {
  out.insert(out.end(), b.begin() + from, b.begin() + to);
}

// A block of the container: its raw bytes [begin, end).
struct Block {
  std::size_t begin = 0, end = 0;
  // Set during the walk and acted on only when the output is built.
  bool drop = false;
};

// ------------------------------------------------------------------- PNG

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::array<std::string_view, 5> kPngMetadata = {"eXIf", "tEXt", "zTXt", "iTXt", "tIME"};

// --------------------------------------------------------------- JPEG

constexpr std::uint8_t kApp0 = 0xE0, kApp1 = 0xE1, kApp13 = 0xED, kComment = 0xFE;
constexpr std::uint8_t kScan = 0xDA, kEnd = 0xD9;

// Restart markers, TEM and SOI consist of two bytes alone. Reading a length after them would take
// the following data for a size. EOI has no length either, but the walkers handle it themselves.
bool has_no_length(std::uint8_t m) { return (m >= 0xD0 && m <= 0xD7) || m == 0x01 || m == 0xD8; }

// Where the EOI that ends the scans lies (the index after it), walking the
// entropy-coded data from `at` and stepping over the segments between
// scans; none when the data ends first or a segment between them is cut.
std::optional<std::size_t> end_of_scans(ByteView b, std::size_t at) {
  while (at < b.size()) {
    // Within entropy-coded data only an FF byte can start a marker, so the search jumps from one
    // to the next.
    const auto* hit =
        static_cast<const std::uint8_t*>(std::memchr(b.data() + at, 0xFF, b.size() - at));
    if (hit == nullptr) return std::nullopt;
    std::size_t p = static_cast<std::size_t>(hit - b.data());
    if (p + 1 >= b.size()) return std::nullopt;
    const std::uint8_t m = b[p + 1];
    if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) {  // stuffed byte, restart marker
      at = p + 2;
    } else if (m == 0xFF) {  // fill
      // Moves one byte only, because the second FF may itself begin the marker.
      at = p + 1;
    } else if (m == kEnd) {
      return p + 2;
    } else {  // a table, another scan's header, ...
      if (b.size() - p < 4) return std::nullopt;
      // The length counts its own two bytes but not the marker: with p = 100 and length 17, the
      // walk resumes at 119.
      const std::size_t length = be16(b, p + 2);
      if (length < 2 || b.size() - p - 2 < length) return std::nullopt;
      at = p + 2 + length;
    }
  }
  return std::nullopt;
}

}  // namespace

// The parts add up to 6 + 8 + 2 + 12 + 4 = 32 bytes. The directory offset of 8 counts from the
// TIFF header, not from the mark. The value fills the first half of its four-byte field, so
// orientation 6 is stored as 00 06 00 00.
std::vector<std::uint8_t> orientation_exif(std::uint16_t orientation) {
  return {'E',
          'x',
          'i',
          'f',
          0,
          0,  // mark
          'M',
          'M',
          0x00,
          0x2A,
          0,
          0,
          0,
          8,  // TIFF header, first directory at 8
          0x00,
          0x01,  // one entry
          0x01,
          0x12,
          0x00,
          0x03,
          0x00,
          0x00,
          0,
          1,  // Orientation, SHORT, one value
          static_cast<std::uint8_t>(orientation >> 8),
          static_cast<std::uint8_t>(orientation),
          0,
          0,  // the value, padded
          0,
          0,
          0,
          0};  // no next directory
}

std::optional<Stripped> strip_png(ByteView b) {
  if (b.size() < 8 || !std::equal(kPngSignature.begin(), kPngSignature.end(), b.begin()))
    return std::nullopt;
  std::vector<Block> chunks;
  std::size_t at = 8;
  std::size_t removed = 0;
  for (;;) {
    // A chunk has 12 bytes besides its data: length, type and CRC. An IHDR with 13 data bytes at
    // offset 8 therefore ends at 33.
    if (b.size() - at < 12) return std::nullopt;
    const std::size_t length = be32(b, at);
    // Compared with what remains instead of adding to at, so a huge length can't overflow the sum.
    if (length > b.size() - at - 12) return std::nullopt;
    const std::size_t end = at + 12 + length;
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // The CRC covers the type and the data but not the length field, hence the start at at + 4 and
    // the 4 extra bytes.
    crc = ::crc32_z(crc, b.data() + at + 4, 4 + length);
    if (crc != be32(b, end - 4)) return std::nullopt;
    Block chunk{at, end};
    chunk.drop = std::ranges::any_of(kPngMetadata, [&](auto t) { return tag_is(b, at + 4, t); });
    removed += chunk.drop;
    chunks.push_back(chunk);
    // The walk ends here, so a rewritten file ends with IEND.
    const bool last = tag_is(b, at + 4, "IEND");
    at = end;
    if (last) break;
  }
  Stripped out{removed, {}};
  if (removed == 0) return out;
  append(out.bytes, b, 0, 8);
  // Kept chunks are copied with their CRCs, which cover nothing outside the chunk and so stay
  // correct.
  for (const Block& c : chunks) {
    if (!c.drop) append(out.bytes, b, c.begin, c.end);
  }
  return out;
}

std::optional<Stripped> strip_jpeg(ByteView b) {
  if (b.size() < 2 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  struct Segment : Block {
    std::uint8_t marker = 0;
  };
  std::vector<Segment> segments;
  std::size_t at = 2;
  // Start of the first scan header and of the data behind it. Zero can stand for "not found"
  // because the walk begins at 2.
  std::size_t scan = 0, scan_data = 0;
  std::optional<std::uint16_t> orientation;
  bool exif_seen = false;
  while (scan == 0) {
    if (at >= b.size() || b[at] != 0xFF) return std::nullopt;
    // Taken before the fill bytes, so they are copied or dropped together with their segment.
    const std::size_t begin = at;
    while (at < b.size() && b[at] == 0xFF) ++at;
    if (at >= b.size()) return std::nullopt;
    const std::uint8_t m = b[at++];
    Segment s;
    s.begin = begin;
    s.marker = m;
    if (has_no_length(m)) {
      s.end = at;
      segments.push_back(s);
      continue;
    }
    // An EOI before any scan means that there is no picture to keep.
    if (m == kEnd || b.size() - at < 2) return std::nullopt;
    const std::size_t length = be16(b, at);
    if (length < 2 || b.size() - at < length) return std::nullopt;
    if (m == kScan) {
      scan = begin;
      scan_data = at + length;
      break;
    }
    s.end = at + length;
    // These go whatever they contain. Other application segments, such as an ICC profile in APP2,
    // are copied since they can affect how the picture looks.
    s.drop = m == kApp1 || m == kApp13 || m == kComment;
    const ByteView content = b.subspan(at + 2, length - 2);
    // Only the first EXIF block counts: a later one isn't consulted even if the first had no
    // orientation.
    if (m == kApp1 && !exif_seen && content.size() >= 6 &&
        std::memcmp(content.data(), "Exif\0\0", 6) == 0) {
      exif_seen = true;
      orientation = platform::image::read_exif_orientation(content.subspan(6));
    }
    segments.push_back(s);
    at = s.end;
  }

  std::size_t removed = std::ranges::count_if(segments, [](const Segment& s) { return s.drop; });
  // What follows the EOI belongs to no picture a viewer shows, and phones
  // put whole second pictures there, with their own EXIF and GPS blocks.
  std::size_t end = b.size();
  // Without a readable EOI the data is kept to its end; this isn't treated as a failure.
  if (auto eoi = end_of_scans(b, scan_data); eoi && *eoi < b.size()) {
    end = *eoi;
    ++removed;
  }
  Stripped out{removed, {}};
  if (removed == 0) return out;

  append(out.bytes, b, 0, 2);
  // Orientation 1 is the normal position and needs no record; values outside 1 to 8 mean nothing.
  const bool keep_orientation = orientation && *orientation >= 2 && *orientation <= 8;
  bool inserted = !keep_orientation;
  auto insert_orientation = [&] {
    const Bytes content = orientation_exif(*orientation);
    // The length field counts itself: 32 + 2 = 34, so the segment begins FF E1 00 22.
    const std::size_t length = content.size() + 2;
    out.bytes.insert(out.bytes.end(), {0xFF, kApp1, static_cast<std::uint8_t>(length >> 8),
                                       static_cast<std::uint8_t>(length)});
    out.bytes.insert(out.bytes.end(), content.begin(), content.end());
    inserted = true;
  };
  for (const Segment& s : segments) {
    // Goes in before the first segment that isn't APP0, even if that one is dropped, so a JFIF
    // header stays first.
    if (!inserted && s.marker != kApp0) insert_orientation();
    if (!s.drop) append(out.bytes, b, s.begin, s.end);
  }
  // Reached when there were only APP0 segments, or none, before the scan.
  if (!inserted) insert_orientation();
  append(out.bytes, b, scan, end);
  return out;
}

std::optional<Stripped> strip_webp(ByteView b) {
  if (b.size() < 12 || !tag_is(b, 0, "RIFF") || !tag_is(b, 8, "WEBP")) return std::nullopt;
  // The RIFF size counts from offset 8 and includes the four bytes of "WEBP", hence the minimum of
  // 4 and the end at 8 + size.
  const std::size_t riff_size = le32(b, 4);
  if (riff_size < 4 || riff_size > b.size() - 8) return std::nullopt;
  const std::size_t end = 8 + riff_size;
  struct Chunk : Block {
    std::size_t size = 0;
  };
  std::vector<Chunk> chunks;
  std::size_t removed = 0;
  for (std::size_t at = 12; at < end;) {
    if (end - at < 8) return std::nullopt;
    Chunk c;
    c.begin = at;
    c.size = le32(b, at + 4);
    if (c.size > end - at - 8) return std::nullopt;
    c.end = at + 8 + c.size;
    c.drop = tag_is(b, at, "EXIF") || tag_is(b, at, "XMP ");
    removed += c.drop;
    chunks.push_back(c);
    // Data is padded to an even length; a last pad byte that is missing
    // loses nothing.
    at = std::min(end, c.end + (c.size & 1));
  }
  Stripped out{removed, {}};
  if (removed == 0) return out;
  // The size stays zero until the chunks are in place and is filled in at the end.
  out.bytes = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  bool flags_cleared = false;
  for (const Chunk& c : chunks) {
    if (c.drop) continue;
    // Where this chunk's data will start in the output, behind its 8-byte header; noted before the
    // append changes the size.
    const std::size_t data = out.bytes.size() + 8;
    append(out.bytes, b, c.begin, c.end);
    // The recorded end leaves out the pad byte, so it is added anew: 5 data bytes take 8 + 5 + 1 =
    // 14.
    if (c.size & 1) out.bytes.push_back(0);
    // The size test makes sure that the flags byte exists before it is changed.
    if (!flags_cleared && tag_is(b, c.begin, "VP8X") && c.size > 0) {
      out.bytes[data] &= 0xF3;  // the EXIF and XMP flags
      flags_cleared = true;
    }
  }
  const auto size = static_cast<std::uint32_t>(out.bytes.size() - 8);
  Bytes le;
  put_le32(le, size);
  std::copy(le.begin(), le.end(), out.bytes.begin() + 4);
  return out;
}

}  // namespace nolvi::features::files::paste::metadata
