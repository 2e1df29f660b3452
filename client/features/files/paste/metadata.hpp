#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Removing metadata from a picture's container without touching its pixels:
// PNG chunks, JPEG segments and WebP RIFF chunks. Each walker reads the
// container, drops the blocks that carry EXIF, XMP, text, comments or times,
// and writes the rest back in order. A container the walker can't follow is
// reported as unreadable and left to the caller.
//
//   auto out = paste::metadata::strip_jpeg(bytes);
//   if (!out) ...                        // unreadable: keep the bytes
//   else if (out->removed == 0) ...      // nothing to remove: keep the bytes
//   else bytes = std::move(out->bytes);
//
// Used by the picture preparation of this folder; no other dependency than
// zlib's CRC and the image facility's EXIF reader.
namespace nolvi::features::files::paste::metadata {

struct Stripped {
  std::size_t removed = 0;  // blocks left out
  // The rewritten container; empty when nothing was removed, since the
  // bytes then stay exactly as they were.
  std::vector<std::uint8_t> bytes;
};

using ByteView = std::span<const std::uint8_t>;

// Drops eXIf, tEXt, zTXt, iTXt and tIME. Unreadable: no signature, a chunk
// cut short, a CRC that doesn't match, or no IEND.
std::optional<Stripped> strip_png(ByteView bytes);

// Drops APP1 (EXIF, XMP), APP13 and comments before the first scan, and
// whatever follows the EOI that ends the scans (an MPF or motion-photo
// trailer, counted as one block). An orientation of 2 to 8 read from the
// first EXIF block is kept in a new minimal APP1 after the leading APP0s.
// Unreadable: no SOI, or a segment cut short before the first scan.
std::optional<Stripped> strip_jpeg(ByteView bytes);

// Drops the EXIF and "XMP " chunks and clears their flags in VP8X.
// Unreadable: not a RIFF "WEBP" form, or a chunk cut short.
std::optional<Stripped> strip_webp(ByteView bytes);

// The 32-byte APP1 content that records only an orientation: the EXIF mark,
// a big-endian TIFF header and one directory with the Orientation tag.
std::vector<std::uint8_t> orientation_exif(std::uint16_t orientation);

}  // namespace nolvi::features::files::paste::metadata
