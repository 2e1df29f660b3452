/*
 * Turns an arriving picture into the bytes, extension and notices that will be stored, without
 * touching the disk. The bytes pass through one PreparedImage that each step changes in place: the
 * input ceiling, then scaling and conversion, then metadata removal, then the output ceiling.
 * Removal has to follow conversion, because it picks its parser by the extension that conversion
 * may have changed. A picture that a step can't read isn't an error; only the two ceilings fail a
 * preparation.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "client/features/files/paste/metadata.hpp"
#include "client/features/files/paste/paste.hpp"
#include "client/platform/image/image.hpp"

namespace nolvi::features::files::paste {

namespace image = platform::image;

namespace {

// A PNG becomes a JPEG only when that saves this much and leaves at most
// this share of its size.
constexpr std::uint64_t kMinConvertSaving = 76'800;
// Both conditions must hold. A PNG of 1,000,000 bytes needs a JPEG of at most 300,000; one of
// 100,000 bytes stays a PNG even at 30,000, since that saves only 70,000.
constexpr std::uint64_t kMaxConvertedPercent = 30;

// None when the result isn't smaller, which also keeps the unsigned subtraction from wrapping.
std::optional<std::uint64_t> saved(std::uint64_t before, std::uint64_t after) {
  if (after >= before) return std::nullopt;
  return before - after;
}

// The lower bound of 1 keeps a very thin picture from being scaled to a side of zero; the upper
// bound keeps the cast in range.
std::uint32_t to_u32(double v) {
  return static_cast<std::uint32_t>(
      std::clamp(v, 1.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

// The size a W × H picture is scaled to under `budget` pixels: the box of
// the area ratio's square root, then the aspect ratio kept inside it.
std::pair<std::uint32_t, std::uint32_t> fit(std::uint32_t w, std::uint32_t h,
                                            std::uint64_t budget) {
  // With 4000 × 3000 and a budget of 8,294,400, f is about 0.8314 and the box 3325 × 2494. The
  // width is the tighter side, so r is 0.83125 and the result 3325 × 2494, or 8,292,550 pixels.
  const double f = std::sqrt(static_cast<double>(budget) / (static_cast<double>(w) * h));
  const std::uint32_t box_w = to_u32(std::floor(w * f));
  const std::uint32_t box_h = to_u32(std::floor(h * f));
  const double r = std::min(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
  return {to_u32(std::round(w * r)), to_u32(std::round(h * r))};
}

// Step 2: scaling down and PNG to JPEG. Any failure of the image facility
// skips the rest and keeps what was done so far.
void optimise(PreparedImage& out, const PastePolicy& policy) {
  const bool png = out.extension == "png";
  // The header alone settles format and pixel count, so a picture above the decode limit is turned
  // away before its pixels are unpacked.
  const auto header = image::read_header(out.bytes);
  if (!header || header->format != (png ? image::Format::Png : image::Format::Jpeg) ||
      header->pixels() > policy.decode_limit) {
    return;
  }
  auto picture = image::decode(out.bytes, policy.decode_limit);
  if (!picture) return;
  // The orientation is applied before the sides are read, because a quarter turn swaps them; the
  // scaling and the notice then use the picture as it is seen.
  image::apply_orientation(*picture, picture->orientation.value_or(1));
  const std::uint32_t w = picture->width, h = picture->height;

  if (std::uint64_t{w} * h > policy.pixel_budget) {
    const auto [to_w, to_h] = fit(w, h, policy.pixel_budget);
    image::Picture scaled = image::resize_lanczos3(*picture, to_w, to_h);
    auto encoded = png ? image::encode_png(scaled) : image::encode_jpeg(scaled, 75);
    if (encoded) {
      // The scaled version is kept even when its encoding is no smaller, as the aim here is the
      // pixel budget; the notice then carries no saving.
      out.notices.push_back(Resized{w, h, to_w, to_h, saved(out.bytes.size(), encoded->size())});
      out.bytes = std::move(*encoded);
      *picture = std::move(scaled);
    }
  }

  if (!png) return;
  // JPEG has no transparency, so one translucent pixel keeps the PNG. An alpha channel that is
  // opaque throughout doesn't stand in the way.
  if (picture->has_alpha && image::has_translucent_pixel(*picture)) return;
  auto jpeg = image::encode_jpeg(*picture, 85);
  if (!jpeg) return;
  // The size compared is that of the current PNG, already scaled if that happened, so the notice
  // doesn't count the scaling's saving twice.
  const std::uint64_t before = out.bytes.size(), after = jpeg->size();
  if (after < before && before - after >= kMinConvertSaving &&
      after * 100 <= before * kMaxConvertedPercent) {
    out.bytes = std::move(*jpeg);
    // The extension must change together with the bytes: it selects the metadata parser next and
    // names the stored file later.
    out.extension = "jpg";
    out.notices.push_back(Converted{before - after});
  }
}

// Step 3: metadata removal on the current bytes.
void strip(PreparedImage& out) {
  using Walker = std::optional<metadata::Stripped> (*)(metadata::ByteView);
  // The parser and the cause to report are chosen together, so a failed parse names the right
  // format.
  Walker walker = nullptr;
  KeptCause unreadable{};
  if (out.extension == "png") {
    walker = metadata::strip_png;
    unreadable = KeptCause::UnreadablePng;
  } else if (out.extension == "jpg") {
    walker = metadata::strip_jpeg;
    unreadable = KeptCause::UnreadableJpeg;
  } else if (out.extension == "webp") {
    walker = metadata::strip_webp;
    unreadable = KeptCause::UnreadableWebp;
  } else {
    out.notices.push_back(
        MetadataKept{out.extension == "gif" ? KeptCause::Gif : KeptCause::UnsupportedType});
    return;
  }
  // There are three outcomes: unreadable keeps the bytes and says so, something removed replaces
  // them, and nothing to remove leaves them alone without a notice.
  auto stripped = walker(out.bytes);
  if (!stripped) {
    out.notices.push_back(MetadataKept{unreadable});
  } else if (stripped->removed > 0) {
    out.bytes = std::move(stripped->bytes);
    out.notices.push_back(MetadataRemoved{});
  }
}

}  // namespace

PastePolicy PastePolicy::with(bool optimize, bool strip) {
  PastePolicy p;
  p.optimize = optimize;
  p.strip = strip;
  p.input_ceiling = derived_ceiling(optimize);
  return p;
}

Result<PastePolicy> PastePolicy::load(kernel::config::AppState& state, bool invert) {
  auto settings = config::load(state);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // The inequality works as an exclusive or: with the setting on, invert turns optimising off, and
  // with it off, on. The input ceiling follows the outcome, not the stored setting.
  return with(settings->paste_optimize != invert, settings->strip_metadata);
}

Result<PreparedImage> prepare_image(Bytes bytes, std::string_view extension,
                                    const PastePolicy& policy) {
  if (bytes.size() > policy.input_ceiling) {
    return std::unexpected(CommandError::image_too_large(policy.input_ceiling));
  }
  PreparedImage out{std::move(bytes), {}, std::string(extension)};
  if (policy.optimize && (extension == "png" || extension == "jpg")) optimise(out, policy);
  if (policy.strip) strip(out);
  // The output ceiling stays at 25 MiB even when optimising raises the input ceiling to 64 MiB. A
  // 40 MiB picture is thus accepted at first and refused here if it hasn't shrunk enough.
  if (out.bytes.size() > policy.output_ceiling) {
    return std::unexpected(CommandError::image_too_large(policy.output_ceiling));
  }
  return out;
}

}  // namespace nolvi::features::files::paste
