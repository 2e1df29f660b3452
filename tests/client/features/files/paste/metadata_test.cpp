/*
 * Builds JPEG, PNG and WebP containers piece by piece, strips them, and compares the result byte
 * for byte with a container assembled without the metadata. A strip has three outcomes to keep
 * apart: no result for a container it can't read, a `removed` count of 0 when there was nothing to
 * take out, and otherwise a count with the new bytes. For JPEG the orientation is saved from the
 * dropped Exif and put back as the small block that orientation_exif makes, so those tests rely on
 * that function's layout, which is checked first.
 */
#include "client/features/files/paste/metadata.hpp"

#include <gtest/gtest.h>

#include "client/support/pictures.hpp"

namespace nolvi::features::files::paste::metadata {
namespace {

namespace pics = test::pictures;
using pics::Bytes;
using namespace std::literals;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Six bytes of Exif header are followed by a 26-byte big-endian TIFF: the 8-byte header, an entry
// count of 1, one 12-byte entry (tag 0x0112, type 3, count 1, value 6) and a zero offset for the
// next directory. The value sits in the first two bytes of its four-byte field.
TEST(OrientationExif, IsTheThirtyTwoByteBlock) {
  const Bytes expected = {'E', 'x',  'i', 'f', 0, 0, 'M', 'M', 0, 0x2A, 0, 0, 0, 8, 0, 1,
                          1,   0x12, 0,   3,   0, 0, 0,   1,   0, 6,    0, 0, 0, 0, 0, 0};
  EXPECT_EQ(orientation_exif(6), expected);
  // Offsets inside the TIFF count from `MM`, so the six header bytes have to be skipped before
  // reading.
  EXPECT_EQ(platform::image::read_exif_orientation(ByteView(expected).subspan(6)), 6);
}

struct JpegStrip : ::testing::Test {
  const Bytes base = pics::jpeg(pics::noise(48, 32));  // SOI, APP0, tables, scan, EOI
  // XMP uses the same marker as Exif, 0xE1. The sv suffix keeps the zero byte inside the literal,
  // which would otherwise end the text early.
  const Bytes xmp = pics::jpeg_segment(0xE1, pics::text("http://ns.adobe.com/xap/1.0/\0<x/>"sv));
  const Bytes icc = pics::jpeg_segment(0xE2, pics::text("ICC_PROFILE\0\x01\x01profile"sv));
  const Bytes app13 = pics::jpeg_segment(0xED, pics::text("Photoshop 3.0\0"sv));
  const Bytes comment = pics::jpeg_segment(0xFE, pics::text("a comment"));
  const Bytes kept_orientation = pics::jpeg_segment(0xE1, orientation_exif(6));
};

TEST_F(JpegStrip, DropsExifXmpAndCommentsAndKeepsTheOrientationAfterApp0) {
  const Bytes in = pics::jpeg_after_app0(base, {pics::exif_app1(6), xmp, icc, app13, comment});
  auto out = strip_jpeg(in);
  ASSERT_TRUE(out);
  // The four are Exif, XMP, APP13 and the comment. The orientation block that goes back in is not
  // set off against the count, and the ICC profile stays because the colours depend on it.
  EXPECT_EQ(out->removed, 4u);
  EXPECT_EQ(out->bytes, pics::jpeg_after_app0(base, {kept_orientation, icc}));
}

TEST_F(JpegStrip, OrientationPlacementAndWhenNothingIsInserted) {
  // Without APP0 the new block comes first.
  Bytes no_app0 = base;
  // SOI takes bytes 0 and 1 and the APP0 marker 2 and 3, so its big-endian length is at 4 and 5.
  // That length counts itself but not the marker, hence the 2: a length of 16 means 18 bytes to
  // erase.
  const std::size_t app0_len = 2 + (base[4] << 8 | base[5]);
  no_app0.erase(no_app0.begin() + 2, no_app0.begin() + 2 + static_cast<long>(app0_len));
  Bytes in = no_app0;
  const Bytes exif = pics::exif_app1(8);
  in.insert(in.begin() + 2, exif.begin(), exif.end());
  auto out = strip_jpeg(in);
  ASSERT_TRUE(out);
  Bytes expected = no_app0;
  const Bytes eight = pics::jpeg_segment(0xE1, orientation_exif(8));
  expected.insert(expected.begin() + 2, eight.begin(), eight.end());
  EXPECT_EQ(out->bytes, expected);

  // Orientation 1, or a value outside 1..8: removed, nothing inserted.
  for (std::uint16_t o : {1, 9, 0}) {
    auto plain = strip_jpeg(pics::jpeg_after_app0(base, {pics::exif_app1(o), comment}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->bytes, base) << o;
  }
  // Nothing to remove: untouched, nothing inserted.
  auto same = strip_jpeg(pics::jpeg_after_app0(base, {icc}));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->removed, 0u);
  // With nothing removed, `bytes` is empty and is no copy of the input, so a caller must look at
  // `removed` before using it.
  EXPECT_TRUE(same->bytes.empty());
}

TEST_F(JpegStrip, BytesAfterTheEndOfTheScanAreATrailerAndGo) {
  // A motion-photo or MPF trailer: a whole second picture with its EXIF.
  const Bytes trailer =
      pics::jpeg_after_app0(pics::jpeg(pics::gradient(8, 8)), {pics::exif_app1(3)});
  auto out = strip_jpeg(concat({base, trailer}));
  ASSERT_TRUE(out);
  // The whole trailer counts as one removal, whatever it contains. Its orientation of 3 belongs to
  // the second picture and must not be carried over to the first.
  EXPECT_EQ(out->removed, 1u);
  EXPECT_EQ(out->bytes, base);

  // No EOI: the scan is kept as it stands, to the last byte.
  const Bytes no_eoi(base.begin(), base.end() - 2);
  // A missing end marker does not make the file unreadable: segments ahead of the scan are still
  // removed.
  auto cut = strip_jpeg(pics::jpeg_after_app0(no_eoi, {comment}));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->bytes, no_eoi);
  auto untouched = strip_jpeg(no_eoi);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->removed, 0u);
}

TEST_F(JpegStrip, UnreadableContainers) {
  const Bytes cut_in_app1 = [&] {
    Bytes in = pics::jpeg_after_app0(base, {pics::exif_app1(6)});
    // The inserted APP1 starts at base[5] + 4, after SOI, the APP0 marker and the APP0 length
    // (whose high byte is taken as 0). Ten more bytes end the data inside its payload: with a
    // length of 16 the file is cut to 30 bytes.
    in.resize(base[5] + 4 + 10);
    return in;
  }();
  const std::vector<Bytes> cases = {
      {},
      {0xFF},
      {0xFF, 0xD8},
      {0xFF, 0xD8, 0xFF},
      {0xFF, 0xD8, 0x00, 0xE1},
      {0xFF, 0xD8, 0xFF, 0xE1, 0x00},
      {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01},           // a length below 2
      {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF, 1, 2, 3},  // longer than the data
      {0xFF, 0xD8, 0xFF, 0xD9},                       // no scan
      pics::text("GIF89a"),
      cut_in_app1,
  };
  for (const Bytes& b : cases) EXPECT_FALSE(strip_jpeg(b)) << b.size();
}

struct PngStrip : ::testing::Test {
  const Bytes base = pics::png(pics::gradient(6, 6));  // IHDR, IDAT, IEND
};

TEST_F(PngStrip, RemovesTheFiveMetadataChunksAndNothingElse) {
  auto plain = strip_png(base);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->removed, 0u);

  // gAMA and tRNS are optional chunks too, but they change how the pixels look, so they must
  // survive.
  const Bytes gamma = pics::png_chunk("gAMA", {0, 0, 0xB1, 0x8F});
  const Bytes trns = pics::png_chunk("tRNS", {0, 1, 0, 2, 0, 3});
  for (std::string_view type : {"tEXt", "zTXt", "iTXt", "tIME", "eXIf"}) {
    SCOPED_TRACE(type);
    // The same text goes into each type, even tIME, which normally holds a 7-byte date: the chunk
    // is dropped for its type and not for what it contains.
    const Bytes meta = pics::png_chunk(type, pics::text("Comment\0hello"sv));
    // The chunk goes in twice, once between the two kept chunks and once more through png_with, so
    // stopping after the first match would fail.
    Bytes in = pics::png_after_ihdr(base, concat({gamma, meta, trns}));
    in = pics::png_with(in, meta);
    auto out = strip_png(in);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->removed, 2u);
    EXPECT_EQ(out->bytes, pics::png_after_ihdr(base, concat({gamma, trns})));
  }
  // Once something is removed, bytes after IEND are not carried over.
  auto trailing = strip_png(concat(
      {pics::png_with(base, pics::png_chunk("tEXt", {'a', 0, 'b'})), pics::text("trailing")}));
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->bytes, base);
}

TEST_F(PngStrip, BadCrcsAndCutChunksAreUnreadable) {
  Bytes bad_crc = base;
  // The signature is 8 bytes and IHDR 25 (length, type, 13 of data, CRC), so this is index 32, the
  // last byte of the CRC.
  bad_crc[8 + 25 - 1] ^= 1;  // IHDR's CRC
  Bytes bad_data = pics::png_with(base, pics::png_chunk("tEXt", {'a', 0, 'b'}));
  // IEND takes the last 12 bytes and the tEXt CRC the 4 before it, so 5 further back is the final
  // data byte, `b`.
  bad_data[bad_data.size() - 12 - 5] ^= 0x20;  // inside the tEXt data
  Bytes huge_length = base;
  // This is the high byte of IHDR's big-endian length, which now runs far past the data.
  huge_length[8] = 0xFF;
  const std::vector<Bytes> cases = {
      bad_crc,
      bad_data,
      huge_length,
      Bytes(base.begin(), base.end() - 12),  // no IEND
      Bytes(base.begin(), base.end() - 3),   // IEND cut
      Bytes(base.begin(), base.begin() + 8),
      {},
      pics::text("\x89PNX\r\n\x1A\n"),
  };
  for (const Bytes& b : cases) EXPECT_FALSE(strip_png(b)) << b.size();
}

// The little-endian size counts the data without the pad byte that keeps chunks at even offsets:
// `profile` is written with size 7 but takes 8 bytes after the header.
Bytes riff_chunk(std::string_view code, const Bytes& data) {
  Bytes out(code.begin(), code.end());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() % 2) out.push_back(0);
  return out;
}

// The RIFF size covers the form name and the chunks but not the 8 bytes ahead of them: one chunk
// with 5 bytes of data gives 4 + 8 + 5 + 1 = 18.
Bytes webp(std::initializer_list<Bytes> chunks) {
  Bytes body = pics::text("WEBP");
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes out = pics::text("RIFF");
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(WebpStrip, DropsExifAndXmpAndClearsTheirFlags) {
  const Bytes vp8x =
      riff_chunk("VP8X", {0x3C, 0, 0, 0, 9, 0, 0, 9, 0, 0});    // ICC, alpha, EXIF, XMP
  const Bytes icc = riff_chunk("ICCP", pics::text("profile"));  // odd: padded
  const Bytes frame = riff_chunk("VP8L", {0x2F, 1, 2, 3, 4});
  const Bytes exif = riff_chunk("EXIF", pics::exif_tiff(6));
  const Bytes xmp = riff_chunk("XMP ", pics::text("<x:xmpmeta/>"));
  auto out = strip_webp(webp({vp8x, icc, frame, exif, xmp}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->removed, 2u);
  // 0x3C less the EXIF bit 0x08 and the XMP bit 0x04 is 0x30. Flags left set would announce chunks
  // that are gone. The RIFF size has to shrink as well, which the comparison with a freshly built
  // file checks.
  const Bytes cleared = riff_chunk("VP8X", {0x30, 0, 0, 0, 9, 0, 0, 9, 0, 0});
  EXPECT_EQ(out->bytes, webp({cleared, icc, frame}));

  auto plain = strip_webp(webp({riff_chunk("VP8 ", {1, 2, 3})}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->removed, 0u);

  Bytes too_long = webp({frame});
  too_long[4] += 2;  // the RIFF size past the data
  Bytes chunk_over = webp({riff_chunk("VP8L", {1, 2})});
  // The chunk starts at 12 and its size follows the four-letter code, so 16 is the low byte; it
  // now claims 9 bytes where 2 exist.
  chunk_over[16] = 9;  // the chunk's size past the form
  // The last entry leaves three bytes after the form name, too few for a chunk's 8-byte header.
  const std::vector<Bytes> unreadable = {
      too_long,
      chunk_over,
      pics::text("RIFF\x04\0\0\0WEBX"sv),
      pics::text("RIFF"),
      webp({pics::text("VP8")}),
  };
  for (const Bytes& b : unreadable) EXPECT_FALSE(strip_webp(b)) << b.size();
}

}  // namespace
}  // namespace nolvi::features::files::paste::metadata
