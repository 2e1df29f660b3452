#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The image facility: what the program asks of pictures that come from
// outside, over libpng and libjpeg-turbo. A header is read before anything
// is decoded, and the decoders refuse pictures over a pixel limit before
// they allocate a row, so a hostile header can't make us hold gigabytes.
//
//   auto header = image::read_header(bytes);          // no pixels decoded
//   if (header && header->pixels() <= limit) {
//     auto picture = image::decode(bytes, limit);     // RGB or RGBA, 8 bits
//     image::apply_orientation(*picture, picture->orientation.value_or(1));
//     auto smaller = image::resize_lanczos3(*picture, 1920, 1080);
//     auto jpeg = image::encode_jpeg(smaller, 85);
//   }
//
// Nothing here throws; a failure is an empty optional.
namespace nolvi::platform::image {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class Format { Png, Jpeg, Gif, Webp };

// The format named by the first bytes (at most 16 are looked at).
std::optional<Format> guess_format(ByteView bytes);

struct Header {
  Format format;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t pixels() const { return std::uint64_t{width} * height; }
};

// The format and the size the header announces, without decoding pixels.
// PNG (its IHDR) and JPEG (its frame header) only; anything else, and a
// header cut short or naming a zero size, gives none.
std::optional<Header> read_header(ByteView bytes);

// Decoded pixels, 8 bits a channel, rows top to bottom without padding.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // 3 (RGB) or 4 (RGBA); grey and palette pictures are widened to these.
  int channels = 3;
  // True when the source's colour type carries alpha (an alpha channel or
  // a transparency chunk); such pictures decode with 4 channels.
  bool has_alpha = false;
  // The EXIF orientation the decoder found (PNG eXIf, JPEG APP1), 1 to 8.
  std::optional<std::uint16_t> orientation;
  Bytes pixels;
};

// Decodes a PNG or a JPEG. A picture whose header announces more than
// `max_pixels` pixels is refused before any pixel memory is taken.
std::optional<Picture> decode(ByteView bytes, std::uint64_t max_pixels);

// Turns the pixels so that the picture shows upright: the EXIF orientation
// values 2 to 8 mirror and rotate; 1 and anything else leave it. Rotations
// swap width and height.
void apply_orientation(Picture& picture, std::uint16_t orientation);

// The picture scaled to exactly `width` × `height` with the Lanczos filter
// of radius 3 (both at least 1).
Picture resize_lanczos3(const Picture& picture, std::uint32_t width, std::uint32_t height);

// True when some pixel, taken as RGBA, has an alpha below 255.
bool has_translucent_pixel(const Picture& picture);

// The pixels as 8-bit RGBA and as 8-bit RGB (alpha dropped).
Bytes to_rgba(const Picture& picture);
Bytes to_rgb(const Picture& picture);

// PNG with libpng's default settings (RGB or RGBA as the picture is).
std::optional<Bytes> encode_png(const Picture& picture);
// Baseline JPEG from the RGB pixels at `quality` (1 to 100).
std::optional<Bytes> encode_jpeg(const Picture& picture, int quality);

// The Orientation tag (0x0112) of the first image directory of an EXIF
// block: `tiff` starts at the TIFF header ("II" or "MM"), after the
// "Exif\0\0" mark. None when the tag is missing or any offset points
// outside the block.
std::optional<std::uint16_t> read_exif_orientation(ByteView tiff);

}  // namespace nolvi::platform::image
