/*
 * Runs the image code on pictures that the test helpers build in memory, so no sample files are
 * needed. Headers come first: format and size must be readable without decoding, and decode must
 * refuse a picture over its pixel limit. The decode tests then cover damaged input, alpha and the
 * orientation tag, which decode reports and apply_orientation carries out as a separate step.
 * Resizing and encoding are checked on pictures whose right result is known beforehand. The last
 * test feeds read_exif_orientation a small TIFF block with one field spoiled at a time.
 */
#include "client/platform/image/image.hpp"

#include <gtest/gtest.h>

#include "client/support/pictures.hpp"

namespace nolvi::platform::image {
namespace {

namespace pics = test::pictures;
using pics::Bytes;
using namespace std::literals;

TEST(ImageHeader, FormatAndSizeComeFromTheHeaderAlone) {
  const Bytes png = pics::png(pics::gradient(7, 5));
  const Bytes jpeg = pics::jpeg(pics::gradient(9, 4));
  // 8 bytes of signature, then 4 of length, 4 of type, 13 of data and 4 of checksum for IHDR make
  // 33.
  Bytes png_head(png.begin(), png.begin() + 33);  // signature and IHDR only
  Bytes jpeg_head = jpeg;
  jpeg_head.resize(jpeg_head.size() / 2);  // the frame header comes early

  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<Format> format;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  };
  // Format and size are separate answers: a signature alone gives a format, while a size needs a
  // complete PNG or JPEG header. The overlong segment claims 0xFFFF bytes where one follows, so a
  // reader that trusts the length would run off the end.
  const Case cases[] = {
      {"png", png, Format::Png, {{7, 5}}},
      {"png header only", png_head, Format::Png, {{7, 5}}},
      {"jpeg", jpeg, Format::Jpeg, {{9, 4}}},
      {"jpeg cut in half", jpeg_head, Format::Jpeg, {{9, 4}}},
      {"gif", pics::text("GIF89a\x01\x00\x01\x00"sv), Format::Gif, std::nullopt},
      {"webp", pics::text("RIFF\x04\x00\x00\x00WEBPVP8 "sv), Format::Webp, std::nullopt},
      {"png signature only", Bytes(png.begin(), png.begin() + 8), Format::Png, std::nullopt},
      {"jpeg without a frame", {0xFF, 0xD8, 0xFF, 0xD9}, Format::Jpeg, std::nullopt},
      {"jpeg segment longer than the data",
       {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF, 0},
       Format::Jpeg,
       std::nullopt},
      {"nothing", {}, std::nullopt, std::nullopt},
      {"text", pics::text("hello, world"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guess_format(c.bytes), c.format);
    auto header = read_header(c.bytes);
    // This must stop the test on a mismatch, because the block below dereferences the expected
    // size whenever a header came back.
    ASSERT_EQ(header.has_value(), c.size.has_value());
    if (header) {
      EXPECT_EQ(header->format, *c.format);
      EXPECT_EQ(std::pair(header->width, header->height), *c.size);
    }
  }
}

// A PNG whose IHDR announces `w` × `h` but whose data is a few bytes.
Bytes announcing(std::uint32_t w, std::uint32_t h) {
  Bytes ihdr;
  pics::put_be32(ihdr, w);
  pics::put_be32(ihdr, h);
  // With the two sides before them these five bytes fill the 13 that IHDR must have: 8 bits per
  // sample, colour type RGB, and zero for compression, filter and interlace.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Bytes& c :
       {pics::png_chunk("IHDR", ihdr), pics::png_chunk("IDAT", {0x78, 0x9C, 0x03, 0x00}),
        pics::png_chunk("IEND", {})}) {
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

TEST(ImageDecode, AHugeHeaderIsRefusedBeforeAnyPixelMemory) {
  const Bytes png = announcing(100'000, 100'000);
  auto header = read_header(png);
  ASSERT_TRUE(header);
  // The product is above 2^32, so it also shows that pixels() doesn't multiply in 32 bits.
  EXPECT_EQ(header->pixels(), 10'000'000'000u);
  // Decoding 10 G pixels would need 30 GB; the refusal comes first.
  EXPECT_FALSE(decode(png, 100'000'000));

  Bytes jpeg = pics::jpeg(pics::gradient(8, 8));
  const auto at = read_header(jpeg);
  ASSERT_TRUE(at);
  // Rewrite the frame header's sides to 65,000 × 65,000.
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    // The marker is followed by two bytes of length and one of precision, so the height sits at i
    // + 5 and the width at i + 7, high byte first. 0xFDE8 is 65,000. The loop bound keeps i + 8
    // inside the data.
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = jpeg[i + 7] = 0xFD;
      jpeg[i + 6] = jpeg[i + 8] = 0xE8;
      break;
    }
  }
  // Fails if the loop found no frame header to rewrite. The ull suffix matters, since 65,000
  // squared doesn't fit in an int.
  EXPECT_EQ(read_header(jpeg)->pixels(), 65'000ull * 65'000);
  EXPECT_FALSE(decode(jpeg, 100'000'000));
}

TEST(ImageDecode, DamagedFilesFailWithoutACrash) {
  // Noise hardly compresses, which keeps both files well above the 100 bytes that the longest cut
  // below takes from them.
  const Bytes png = pics::png(pics::noise(40, 30));
  const Bytes jpeg = pics::jpeg(pics::noise(40, 30));
  std::vector<Bytes> damaged;
  for (const Bytes& whole : {png, jpeg}) {
    for (std::size_t keep : {2, 3, 8, 20, 40, 100})
      damaged.emplace_back(whole.begin(), whole.begin() + keep);
    Bytes flipped = whole;
    // Starting at byte 30 leaves the PNG signature and the sides in IHDR intact, so the damage
    // begins in the IHDR checksum and goes on into the later chunks. XOR with a nonzero value
    // changes each byte it touches.
    for (std::size_t i = 30; i < flipped.size(); i += 7) flipped[i] ^= 0x5A;
    damaged.push_back(flipped);
  }
  damaged.push_back(pics::text("\x89PNG\r\n\x1A\ngarbage after the signature"));
  damaged.push_back(announcing(3, 3));  // an IDAT too short for its rows
  for (const Bytes& b : damaged) {
    auto picture = decode(b, 100'000'000);
    // libjpeg fills a cut scan with grey and calls that a warning; whatever
    // comes back must be whole.
    if (picture) {
      // Success isn't required, only consistency: a picture that comes back must have a buffer
      // that matches its own sides and channels, or later code would index past its end.
      EXPECT_EQ(picture->pixels.size(),
                std::size_t{picture->width} * picture->height * picture->channels);
    }
  }
}

TEST(ImageDecode, PngRoundTripsAndReportsItsAlpha) {
  // Only the pixel at (2, 1) is transparent, so a single one must be enough to be noticed. The
  // colours reach at most 4 * 40 + 3 * 9 + 2 = 189 and never wrap in a byte.
  const Picture rgba = pics::picture(5, 4, 4, [](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<std::uint8_t>(c == 3 ? (x == 2 && y == 1 ? 0 : 255) : x * 40 + y * 9 + c);
  });
  auto back = decode(pics::png(rgba), 100);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->channels, 4);
  EXPECT_TRUE(back->has_alpha);
  // PNG is lossless, so the bytes must match exactly, including the colour stored under the
  // transparent pixel.
  EXPECT_EQ(back->pixels, rgba.pixels);
  EXPECT_TRUE(has_translucent_pixel(*back));
  EXPECT_EQ(to_rgb(*back).size(), 5u * 4 * 3);

  auto opaque = decode(pics::png(pics::gradient(5, 4)), 100);
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->has_alpha);
  EXPECT_FALSE(has_translucent_pixel(*opaque));
  // Index 3 is the alpha of the first pixel, which the source doesn't have and to_rgba must fill
  // in as opaque.
  EXPECT_EQ(to_rgba(*opaque)[3], 255);
  // The pixel limit counts pixels, not bytes.
  EXPECT_FALSE(decode(pics::png(pics::gradient(5, 4)), 19));
}

TEST(ImageDecode, JpegOrientationComesFromItsFirstExifBlock) {
  const Bytes plain = pics::jpeg(pics::gradient(16, 8));
  EXPECT_EQ(decode(plain, 1000)->orientation, std::nullopt);
  auto turned =
      decode(pics::jpeg_after_app0(plain, {pics::exif_app1(6), pics::exif_app1(3)}), 1000);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->orientation, 6);
  // Orientation 6 is a quarter turn, yet the sides are still the stored 16 × 8: decode only
  // reports the tag. A caller that wants the picture upright must call apply_orientation.
  EXPECT_EQ(std::pair(turned->width, turned->height), std::pair(16u, 8u));

  // A PNG carries the bare TIFF block in an eXIf chunk, without the prefix that a JPEG's APP1
  // segment puts before it.
  Bytes png = pics::png(pics::gradient(4, 4));
  png = pics::png_after_ihdr(png, pics::png_chunk("eXIf", pics::exif_tiff(8, false)));
  EXPECT_EQ(decode(png, 1000)->orientation, 8);
}

TEST(ImageOrientation, EachValueTurnsOrMirrorsThePixels) {
  // Stored:  0 1 2
  //          3 4 5
  const Picture stored = pics::picture(3, 2, 3, [](std::uint32_t x, std::uint32_t y, int) {
    // All three channels hold the pixel's stored index, so the result shows where each pixel went.
    return static_cast<std::uint8_t>(y * 3 + x);
  });
  struct Case {
    std::uint16_t orientation;
    std::uint32_t width;
    std::vector<std::uint8_t> upright;
  };
  // Values 5 to 8 swap the sides. For 6, a clockwise quarter turn, the left column read upwards
  // becomes the top row: 3 0, then 4 1, then 5 2. Values outside 1 to 8 leave the picture alone.
  const Case cases[] = {
      {0, 3, {0, 1, 2, 3, 4, 5}}, {1, 3, {0, 1, 2, 3, 4, 5}}, {2, 3, {2, 1, 0, 5, 4, 3}},
      {3, 3, {5, 4, 3, 2, 1, 0}}, {4, 3, {3, 4, 5, 0, 1, 2}}, {5, 2, {0, 3, 1, 4, 2, 5}},
      {6, 2, {3, 0, 4, 1, 5, 2}}, {7, 2, {5, 2, 4, 1, 3, 0}}, {8, 2, {2, 5, 1, 4, 0, 3}},
      {9, 3, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    // apply_orientation changes its argument in place, so each case needs a fresh copy.
    Picture p = stored;
    apply_orientation(p, c.orientation);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, 6 / c.width);
    std::vector<std::uint8_t> firsts;
    for (std::size_t i = 0; i < p.pixels.size(); i += 3) firsts.push_back(p.pixels[i]);
    EXPECT_EQ(firsts, c.upright);
  }
}

TEST(ImageResize, LanczosKeepsFlatAreasFlatAndEdgesInPlace) {
  const Picture flat = pics::picture(300, 200, 4, [](std::uint32_t, std::uint32_t, int c) {
    return static_cast<std::uint8_t>(c == 3 ? 255 : 90 + c);
  });
  // Shrinking by an uneven factor, collapsing to one pixel and enlarging each use different filter
  // weights. If any set didn't add up to one, the flat colour would drift.
  for (auto [w, h] : {std::pair(97u, 61u), std::pair(1u, 1u), std::pair(600u, 401u)}) {
    const Picture out = resize_lanczos3(flat, w, h);
    ASSERT_EQ(std::pair(out.width, out.height), std::pair(w, h));
    ASSERT_EQ(out.pixels.size(), std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
      ASSERT_EQ(out.pixels[i], flat.pixels[i % 4]) << w << "x" << h << " at " << i;
    }
  }
  // Left half black, right half white: scaled down, the halves stay put.
  const Picture halves = pics::picture(400, 100, 3, [](std::uint32_t x, std::uint32_t, int) {
    return static_cast<std::uint8_t>(x < 200 ? 0 : 255);
  });
  // The scale is ten to one, so the edge at 200 falls exactly between columns 19 and 20.
  const Picture small = resize_lanczos3(halves, 40, 10);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return small.pixels[(y * 40 + x) * 3]; };
  // Lanczos3 reaches three output pixels to each side when shrinking. Columns 5 and 34 are more
  // than 14 from the edge, so no ringing can reach them and exact values hold. Next to the edge
  // only the order is checked.
  EXPECT_EQ(at(5, 5), 0);
  EXPECT_EQ(at(34, 5), 255);
  EXPECT_LT(at(19, 5), at(20, 5));
}

TEST(ImageEncode, JpegAndPngDecodeToTheirSize) {
  const Picture p = pics::gradient(33, 17, 4);
  auto png = encode_png(p);
  ASSERT_TRUE(png);
  EXPECT_EQ(read_header(*png)->pixels(), 33u * 17);
  for (int quality : {75, 85}) {
    auto jpeg = encode_jpeg(p, quality);  // the alpha is dropped
    ASSERT_TRUE(jpeg);
    auto back = decode(*jpeg, 1000);
    ASSERT_TRUE(back);
    // JPEG is lossy, so only the sides and the channel count can be compared, not the pixels.
    EXPECT_EQ(std::tuple(back->width, back->height, back->channels), std::tuple(33u, 17u, 3));
  }
  EXPECT_LT(encode_jpeg(pics::noise(64, 64), 75)->size(),
            encode_jpeg(pics::noise(64, 64), 85)->size());
  EXPECT_FALSE(encode_png(Picture{}));
}

TEST(ExifOrientation, EveryOffsetIsCheckedInBothByteOrders) {
  const Bytes big = pics::exif_tiff(6, true);
  const Bytes little = pics::exif_tiff(3, false);
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  // Overwrites bytes in a copy and never lengthens it, so the patch must fit inside the block.
  auto with = [](Bytes b, std::size_t at, std::initializer_list<std::uint8_t> v) {
    std::copy(v.begin(), v.end(), b.begin() + at);
    return b;
  };
  struct Case {
    const char* name;
    Bytes tiff;
    std::optional<std::uint16_t> orientation;
  };
  // The directory starts at 8 with a two-byte count, followed by 12-byte entries. The orientation
  // entry is the second, at 8 + 2 + 12 = 22, with its type at 24. The offset near 4 GiB would wrap
  // round in 32-bit sums. The case with a huge entry count also renames the orientation tag, since
  // the search would otherwise stop there before it ran past the end.
  const Case cases[] = {
      {"big-endian", big, 6},
      {"little-endian", little, 3},
      {"no byte order mark", with(big, 0, {'X', 'X'}), std::nullopt},
      {"not 42", with(big, 2, {0, 43}), std::nullopt},
      {"directory past the end", with(big, 4, {0, 0, 1, 0}), std::nullopt},
      {"directory offset near 4 GiB", with(big, 4, {0xFF, 0xFF, 0xFF, 0xFE}), std::nullopt},
      {"entry count past the end", with(with(big, 8, {0xFF, 0xFF}), 22, {0x01, 0x13}),
       std::nullopt},
      {"cut inside the orientation entry", cut(big, 8 + 2 + 12 + 6), std::nullopt},
      {"cut before the directory", cut(big, 9), std::nullopt},
      {"orientation as ASCII", with(big, 8 + 2 + 12 + 2, {0, 2}), std::nullopt},
      {"no orientation entry", with(big, 8 + 2 + 12, {0x01, 0x13}), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_exif_orientation(c.tiff), c.orientation);
  }
}

}  // namespace
}  // namespace nolvi::platform::image
