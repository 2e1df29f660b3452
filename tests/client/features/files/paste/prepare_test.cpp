/*
 * Runs prepare_image on generated pictures under different PastePolicy settings and checks the
 * bytes, extension, notices or error that come back. With both switches off the picture passes
 * through; optimising turns and scales large pictures and may make a JPEG of an opaque PNG;
 * stripping edits the container without encoding again. The policy sets the ceiling on the input,
 * and under optimisation the result must also fit kPlainCeiling. File sizes are reached by padding
 * PNGs, and limits that depend on the encoder are computed from its real output. Notices are a
 * variant, so std::get also fails a test when the kind is wrong.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "client/features/files/paste/metadata.hpp"
#include "client/features/files/paste/paste.hpp"
#include "client/platform/image/image.hpp"
#include "client/support/pictures.hpp"

namespace nolvi::features::files::paste {
namespace {

namespace pics = test::pictures;
namespace image = platform::image;
using namespace std::literals;

const PastePolicy kOff = PastePolicy::with(false, false);
const PastePolicy kOptimise = PastePolicy::with(true, false);
const PastePolicy kStrip = PastePolicy::with(false, true);

// The PNG padded with a private ancillary chunk to exactly `size` bytes.
Bytes png_of_size(const Bytes& png, std::size_t size) {
  // The 12 is the length, type and CRC of the added chunk, so `size` must be at least png.size() +
  // 12 or the subtraction wraps around. A PNG of 1,000 bytes brought to 5,000 gets 3,988 bytes of
  // padding.
  return pics::png_with(png, pics::png_chunk("prVt", Bytes(size - png.size() - 12, 0x42)));
}

// Searches the whole file, scan included, and not just the segments.
bool has_exif(const Bytes& jpeg) {
  const auto exif = "Exif\0\0"sv;
  return std::search(jpeg.begin(), jpeg.end(), exif.begin(), exif.end()) != jpeg.end();
}

TEST(PrepareImage, BothSwitchesOffLeaveTheBytes) {
  const Bytes gif = pics::text("GIF89a\x01\0\x01\0\0\0\0;"sv);
  const Bytes webp = pics::text("RIFF\x0c\0\0\0WEBPVP8 \0\0\0\0"sv);
  for (auto [bytes, ext] : {std::pair(pics::png(pics::noise(30, 20)), "png"),
                            std::pair(pics::jpeg(pics::noise(30, 20)), "jpg"),
                            std::pair(gif, "gif"), std::pair(webp, "webp")}) {
    auto out = prepare_image(bytes, ext, kOff);
    ASSERT_TRUE(out) << ext;
    EXPECT_EQ(out->bytes, bytes);
    EXPECT_EQ(out->extension, ext);
    EXPECT_TRUE(out->notices.empty());
  }
}

TEST(PrepareImage, TheInputCeilingFollowsOptimisation) {
  // 40,000,000 bytes of an opaque PNG: taken with optimisation on (it comes
  // out as a small JPEG), refused with it off.
  const Bytes big = png_of_size(pics::png(pics::gradient(64, 64)), 40'000'000);
  ASSERT_EQ(big.size(), 40'000'000u);
  auto taken = prepare_image(big, "png", kOptimise);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->extension, "jpg");
  EXPECT_LE(taken->bytes.size(), kPlainCeiling);

  auto refused = prepare_image(big, "png", PastePolicy::with(false, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the image is over the 26214400-byte limit");
  // Zeros are no GIF, yet the error is about the size, one byte over the ceiling.
  auto too_big = prepare_image(Bytes(kOptimizedCeiling + 1, 0), "gif", kOptimise);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "the image is over the 67108864-byte limit");

  // What can't be made smaller meets the output ceiling.
  Bytes gif = pics::text("GIF89a");
  // One byte over the plain ceiling is still well under the optimised one, so the input check lets
  // it in and the check on the result refuses it.
  gif.resize(kPlainCeiling + 1);
  auto out = prepare_image(gif, "gif", kOptimise);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), CommandError::image_too_large(kPlainCeiling));
}

// The budget is 3840 × 2160 = 8,294,400 pixels. For 24,000,000 pixels the scale is √0.3456 ≈
// 0.58788, giving 3527.3 × 2351.5, and both sides are rounded down. Rounding 2351.5 up to 2352
// would give 8,295,504 pixels, over the budget.
TEST(PrepareImage, ALargeJpegIsScaledToThePixelBudget) {
  const Bytes jpeg = pics::jpeg(pics::gradient(6000, 4000), 90);
  auto out = prepare_image(jpeg, "jpg", kOptimise);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->notices.size(), 1u);
  const auto& resized = std::get<Resized>(out->notices[0]);
  EXPECT_EQ(notice_json(resized).dump(),
            fmt::format(R"({{"kind":"resized","from_width":6000,"from_height":4000,)"
                        R"("to_width":3527,"to_height":2351,"saved_bytes":{}}})",
                        jpeg.size() - out->bytes.size()));
  EXPECT_EQ(out->extension, "jpg");
  // The size is read back from the new file, so the notice can't report one that the bytes don't
  // have.
  const auto header = image::read_header(out->bytes);
  ASSERT_TRUE(header);
  EXPECT_EQ(std::pair(header->width, header->height), std::pair(3527u, 2351u));

  // At the budget exactly nothing happens.
  const Bytes fits = pics::jpeg(pics::gradient(3840, 2160));
  auto same = prepare_image(fits, "jpg", kOptimise);
  ASSERT_TRUE(same);
  // Identical bytes show that the picture was not encoded again, which would lose quality for
  // nothing.
  EXPECT_EQ(same->bytes, fits);
  EXPECT_TRUE(same->notices.empty());
}

TEST(PrepareImage, TheOrientationIsTurnedIntoThePixelsBeforeScaling) {
  // Stored 4032 × 3024, top half red and bottom half blue, to be turned a
  // quarter clockwise: upright, the left half is blue and the right red.
  const image::Picture stored =
      pics::picture(4032, 3024, 3, [](std::uint32_t, std::uint32_t y, int c) {
        const bool top = y < 1512;
        return static_cast<std::uint8_t>(c == 0 ? (top ? 250 : 5) : c == 2 ? (top ? 5 : 250) : 5);
      });
  const Bytes jpeg = pics::jpeg_after_app0(pics::jpeg(stored), {pics::exif_app1(6)});
  auto out = prepare_image(jpeg, "jpg", kOptimise);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->notices.size(), 1u);
  const auto& resized = std::get<Resized>(out->notices[0]);
  // The notice gives the original size as seen upright, 3024 × 4032, and not as stored. Its
  // 12,192,768 pixels need a scale of about 0.8248, which gives 2494 × 3325 after rounding down.
  EXPECT_EQ(
      std::tuple(resized.from_width, resized.from_height, resized.to_width, resized.to_height),
      std::tuple(3024u, 4032u, 2494u, 3325u));
  // The pixels are already turned, so an orientation left in the file would make a viewer turn
  // them a second time.
  EXPECT_FALSE(has_exif(out->bytes));
  auto upright = image::decode(out->bytes, 100'000'000);
  ASSERT_TRUE(upright);
  ASSERT_EQ(std::pair(upright->width, upright->height), std::pair(2494u, 3325u));
  EXPECT_EQ(upright->orientation, std::nullopt);
  auto red = [&](std::uint32_t x, std::uint32_t y) {
    // Three bytes per pixel with red first. Widening y to size_t keeps the product out of 32-bit
    // arithmetic.
    return upright->pixels[(std::size_t{y} * upright->width + x) * 3];
  };
  // Both samples lie far from the colour edge near x = 1247, and the limits of 60 and 200 leave
  // room around the drawn 5 and 250 for JPEG loss.
  EXPECT_LT(red(200, 1600), 60);    // left: blue
  EXPECT_GT(red(2300, 1600), 200);  // right: red
}

TEST(PrepareImage, AnOpaquePngBecomesAJpegOnlyWhenThatSavesEnough) {
  // Noise costs much as a JPEG, so the 30% rule binds; a tiny gradient
  // costs little, so the 76,800-byte rule binds. Padding puts the PNG's
  // size on each side of the limit.
  struct Case {
    const char* name;
    image::Picture picture;
    bool share_binds;
  };
  const Case cases[] = {{"30% rule", pics::noise(256, 256, 7, 16), true},
                        {"76,800-byte rule", pics::gradient(16, 16), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes png = pics::png(c.picture);
    // The quality has to equal the one prepare_image uses, because the size computed here is
    // compared with its output below.
    const std::size_t jpeg = image::encode_jpeg(c.picture, 85)->size();
    // Each limit is the smallest PNG size that converts. The first is jpeg / 0.3 rounded up: a
    // JPEG of 1,000 bytes gives 3,334, since 30% of 3,333 is just under 1,000. The second is the
    // JPEG plus the saving required.
    const std::size_t limit = c.share_binds ? (jpeg * 100 + 29) / 30 : jpeg + 76'800;
    // Strictly greater, so that even limit - 1 leaves room for the 12 bytes of an empty padding
    // chunk.
    ASSERT_GT(limit, png.size() + 12);
    // Both rules must hold, so the larger limit decides; the share rule is the larger once the
    // JPEG passes about 32,914 bytes. If encoder output changed enough to swap them, the case
    // would test the wrong rule, and this stops it.
    ASSERT_EQ(c.share_binds, (jpeg * 100 + 29) / 30 > jpeg + 76'800);

    auto converted = prepare_image(png_of_size(png, limit), "png", kOptimise);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->extension, "jpg");
    ASSERT_EQ(converted->notices.size(), 1u);
    // The saving is counted from the padded file as it was passed in, not from the picture's own
    // PNG.
    EXPECT_EQ(std::get<Converted>(converted->notices[0]).saved_bytes, limit - jpeg);
    EXPECT_EQ(converted->bytes.size(), jpeg);

    auto kept = prepare_image(png_of_size(png, limit - 1), "png", kOptimise);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->extension, "png");
    EXPECT_TRUE(kept->notices.empty());
    EXPECT_EQ(kept->bytes.size(), limit - 1);
  }
}

TEST(PrepareImage, TransparencyIsNeverConverted) {
  auto with_alpha = [](std::uint8_t corner) {
    return pics::picture(200, 200, 4, [=](std::uint32_t x, std::uint32_t y, int c) {
      // A single pixel carries the alpha under test. The typed 255 keeps this return a uint8_t
      // like the one below; with a plain int the lambda would have two return types and not
      // compile.
      if (c == 3) return x == 0 && y == 0 ? corner : std::uint8_t{255};
      return static_cast<std::uint8_t>((x * 7919 + y * 104729 + c * 31) >> 3);
    });
  };
  // 254 is the smallest step away from opaque. The opaque twin below has the same dimensions and
  // file size and does convert, so alpha alone explains why this one is kept.
  const Bytes translucent = png_of_size(pics::png(with_alpha(254)), 2'000'000);
  auto kept = prepare_image(translucent, "png", kOptimise);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->bytes, translucent);
  EXPECT_TRUE(kept->notices.empty());

  // An alpha channel whose pixels are all opaque converts.
  auto opaque = prepare_image(png_of_size(pics::png(with_alpha(255)), 2'000'000), "png", kOptimise);
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->extension, "jpg");
}

TEST(PrepareImage, StripKeepsTheOrientationAndNamesWhatItCouldNotRead) {
  const Bytes base = pics::jpeg(pics::gradient(40, 30));
  const Bytes icc = pics::jpeg_segment(0xE2, pics::text("ICC_PROFILE\0\x01\x01"sv));
  const Bytes jpeg = pics::jpeg_after_app0(
      base, {pics::exif_app1(6), icc, pics::jpeg_segment(0xFE, pics::text("comment"))});
  auto out = prepare_image(jpeg, "jpg", kStrip);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->bytes, pics::jpeg_after_app0(
                            base, {pics::jpeg_segment(0xE1, metadata::orientation_exif(6)), icc}));
  // Two segments were removed, the Exif and the comment, but there is a single notice for the
  // picture.
  EXPECT_EQ(out->notices, std::vector<PasteNotice>{MetadataRemoved{}});

  const Bytes png = pics::png(pics::gradient(8, 8));
  Bytes bad_crc = png;
  bad_crc[32] ^= 1;
  struct Case {
    Bytes bytes;
    const char* ext;
    const char* notice;  // none: no notice and the bytes unchanged
  };
  // A picture that can't be stripped is not an error: it comes back unchanged with a notice giving
  // the cause. GIF and BMP have causes of their own, separate from those for damaged JPEG, PNG and
  // WebP files.
  const Case cases[] = {
      {png, "png", nullptr},
      {pics::png_with(png, pics::png_chunk("tEXt", pics::text("k\0v"sv))), "png",
       R"({"kind":"metadata_removed"})"},
      {pics::text("GIF89a"), "gif", R"({"kind":"metadata_kept","cause":"gif"})"},
      {bad_crc, "png", R"({"kind":"metadata_kept","cause":"unreadable_png"})"},
      {Bytes(base.begin(), base.begin() + 5), "jpg",
       R"({"kind":"metadata_kept","cause":"unreadable_jpeg"})"},
      {pics::text("RIFF\xff\0\0\0WEBP"sv), "webp",
       R"({"kind":"metadata_kept","cause":"unreadable_webp"})"},
      {pics::text("BM"), "bmp", R"({"kind":"metadata_kept","cause":"unsupported_type"})"},
  };
  for (const Case& c : cases) {
    auto r = prepare_image(c.bytes, c.ext, kStrip);
    ASSERT_TRUE(r) << c.ext;
    if (c.notice == nullptr) {
      EXPECT_EQ(r->bytes, c.bytes);
      EXPECT_TRUE(r->notices.empty());
    } else {
      ASSERT_EQ(r->notices.size(), 1u) << c.notice;
      EXPECT_EQ(notice_json(r->notices[0]).dump(), c.notice);
      if (r->notices[0] != PasteNotice{MetadataRemoved{}}) {
        EXPECT_EQ(r->bytes, c.bytes);
      }
    }
  }
  // The loop compares bytes just for unchanged pictures, so the stripped PNG is checked here:
  // without its tEXt chunk it must equal the original.
  EXPECT_EQ(prepare_image(cases[1].bytes, "png", kStrip)->bytes, png);
}

TEST(PrepareImage, HostileInputIsLeftAloneNeverDecodedOrCrashedOn) {
  // Width and height come first, 100,000 each, then five bytes of format fields. png_chunk adds
  // the framing, so the file is well formed as a container and just the announced size is absurd.
  Bytes ihdr;
  pics::put_be32(ihdr, 100'000);
  pics::put_be32(ihdr, 100'000);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  Bytes huge = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Bytes& c :
       {pics::png_chunk("IHDR", ihdr), pics::png_chunk("IDAT", {0x78, 0x9C, 0x03, 0x00}),
        pics::png_chunk("IEND", {})}) {
    huge.insert(huge.end(), c.begin(), c.end());
  }
  const Bytes jpeg = pics::jpeg(pics::noise(64, 48));
  const Bytes png = pics::png(pics::noise(64, 48));
  std::vector<std::pair<Bytes, const char*>> cases = {
      {huge, "png"},
      {pics::text("\x89PNG\r\n\x1A\n and then nothing of a PNG"sv), "png"},
      {pics::text("\xFF\xD8\xFF garbage"sv), "jpg"},
  };
  // Cuts at several depths, from inside the first header to well into the data. Both files must be
  // longer than 600 bytes for begin() + keep to stay in range, which noise, being hard to
  // compress, provides.
  for (std::size_t keep : {10, 40, 200, 600}) {
    cases.emplace_back(Bytes(jpeg.begin(), jpeg.begin() + keep), "jpg");
    cases.emplace_back(Bytes(png.begin(), png.begin() + keep), "png");
  }
  for (const auto& [bytes, ext] : cases) {
    auto out = prepare_image(bytes, ext, PastePolicy::with(true, true));
    ASSERT_TRUE(out) << ext << " " << bytes.size();
    EXPECT_EQ(out->extension, ext);
    // Comparing two booleans checks both directions: unchanged bytes need an empty list or a final
    // MetadataKept, and changed bytes need some other last notice. back() is reached only when the
    // list has an entry.
    EXPECT_EQ(out->bytes == bytes,
              out->notices.empty() || std::holds_alternative<MetadataKept>(out->notices.back()));
  }
  // The announced 10,000,000,000 pixels were never decoded: the picture
  // came back as it was.
  EXPECT_EQ(prepare_image(huge, "png", kOptimise)->bytes, huge);
}

}  // namespace
}  // namespace nolvi::features::files::paste
