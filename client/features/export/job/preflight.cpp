/*
 * Gathers what an export needs from a page into one snapshot and estimates how large the finished
 * document will be. prepare hashes and parses the page bytes, then goes over the blocks three
 * times, for images, for audio and for transclusions, and reads the files through one
 * BoundedReader so that they share a single byte budget. The images then feed estimate and the
 * list of large assets, and reply_json puts the result and the choices on offer into JSON. A
 * failed embed lookup or page list ends the preparation, while a failed read of the fold state is
 * logged and passed over.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "client/base/log.hpp"
#include "client/features/asset_files/asset_files.hpp"
#include "client/features/export/html/css/css.hpp"
#include "client/features/export/html/document/document.hpp"
#include "client/features/export/job/job.hpp"
#include "markdown/embed.hpp"
#include "markdown/parse.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::features::page_export::preflight {

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::export::snapshot";

// The test compares with max - b, which can't wrap, where a + b could. Without it an enormous size
// could come out as a small sum and get a mild verdict.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The style sheet and the fold script, measured once.
std::uint64_t fixed_length() {
  static const std::uint64_t kLength =
      css::export_style_sheet().size() + document::fold_script().size();
  return kLength;
}

// Reads assets against the snapshot's total: a file is read with whatever
// is left when that is below its own budget, so one that would pass the
// total comes back over budget with its size and is never held.
class BoundedReader {
 public:
  BoundedReader(Sources& s) : s_(s), left_(s.asset_budget) {}
  AssetRead read(std::string_view target, std::uint64_t budget) {
    AssetRead r = s_.read_asset(s_.root, target, std::min(budget, left_));
    // Only bytes held in memory use up the total; a file known by its size alone leaves it
    // unchanged. left_ is unsigned, so this relies on read_asset returning no more bytes than the
    // budget it was given.
    if (const auto* e = std::get_if<AssetRead::Embedded>(&r.value)) left_ -= e->bytes.size();
    return r;
  }

 private:
  Sources& s_;
  std::uint64_t left_;
};

}  // namespace

// Both limits are inclusive: a size of exactly kWarnBytes still warns, and one byte more is
// refused.
Verdict verdict_of(std::uint64_t bytes) {
  if (bytes <= kOkBytes) return Verdict::Ok;
  if (bytes <= kWarnBytes) return Verdict::Warn;
  return Verdict::Refuse;
}

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok: return "ok";
    case Verdict::Warn: return "warn";
    case Verdict::Refuse: break;
  }
  return "refuse";
}

// An image kept only by its size is listed as large and never counted,
// whatever its size: the export can't embed it.
static bool is_large(const AssetRead& read) {
  return std::holds_alternative<AssetRead::OverBudget>(read.value) ||
         encoded_size(read) > kAlwaysEmbedded;
}

// The page is weighed at four times its length, and each step stops at the maximum instead of
// wrapping. A page of 1,000 bytes with one image of 400 encoded bytes gives 4,000 + 400 +
// fixed_length(). Audio isn't part of the sum.
Estimate estimate(std::uint64_t page_length, const std::map<std::string, AssetRead>& images) {
  const std::uint64_t page4 = page_length > std::numeric_limits<std::uint64_t>::max() / 4
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : 4 * page_length;
  std::uint64_t bytes = add_saturating(page4, fixed_length());
  for (const auto& [path, read] : images) {
    if (!is_large(read)) bytes = add_saturating(bytes, encoded_size(read));
  }
  return {bytes, verdict_of(bytes)};
}

// Accepts either kind of slash, so "notes/plan.md" and "notes\plan.md" both give "plan". Another
// extension stays in the title.
std::string title_of(std::string_view rel_path) {
  const std::size_t slash = rel_path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  if (name.size() > 2 && name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

// Rounds down to the second and then to the day, so that secs - day is not negative even before
// the epoch. 90,061 seconds after the epoch gives 1970-01-02T01:01:01+00:00.
std::string exported_at_text(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Sixteen random bytes become 32 hex digits. When the fill fails the buffer is not used, and the
// caller gets an error instead of an id.
Result<std::string> new_job_id(base::RandomFill fill) {
  std::uint8_t draw[16];
  if (!fill(draw, sizeof draw)) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, "the random source gave no export job id")));
  }
  return sync_protocol::hex_lower(sync_protocol::ByteView(draw, sizeof draw));
}

Result<Prepared> prepare(Sources& s) {
  Prepared out;
  ExportSnapshot& snap = out.snapshot;
  snap.rel_path = s.rel_path;
  const auto digest = sync_protocol::sha256(sync_protocol::ByteView(
      reinterpret_cast<const std::uint8_t*>(s.page_bytes.data()), s.page_bytes.size()));
  snap.digest = sync_protocol::hex_lower(sync_protocol::ByteView(digest.data(), digest.size()));
  snap.blocks = markdown::parse::parse_page(s.page_bytes).blocks;

  if (auto keys = s.collapsed_keys(); keys) {
    snap.collapsed_keys = std::move(*keys);
  } else {
    log::warn(kTarget, "the fold state was not read; the export shows every block open",
              {{"error", keys.error().message()}});
  }

  // One reader serves both loops below, so images have first claim on the total and audio gets
  // what they leave.
  BoundedReader reader(s);
  for (const markdown::Block& b : snap.blocks) {
    if (auto image = markdown::embed::image_row(b.content)) {
      // An image shown several times is read once and charged to the budget once.
      if (!snap.images.contains(image->target)) {
        snap.images.emplace(image->target, reader.read(image->target, snapshot::kImageBudget));
      }
    }
  }
  for (const markdown::Block& b : snap.blocks) {
    auto target = markdown::embed::audio_embed(b.content);
    if (!target || snap.audio.contains(*target)) continue;
    // The transcript is read ahead of its audio file and draws on the budget first. It is kept
    // only when read whole, while the audio's own entry is stored whatever the read gave.
    if (auto sidecar = asset_files::transcript_sidecar_path(*target)) {
      AssetRead vtt = reader.read(*sidecar, snapshot::kAudioBudget);
      if (std::holds_alternative<AssetRead::Embedded>(vtt.value)) {
        snap.audio.emplace(*sidecar, std::move(vtt));
      }
    }
    snap.audio.emplace(*target, reader.read(*target, snapshot::kAudioBudget));
  }
  for (const markdown::Block& b : snap.blocks) {
    auto embed = markdown::embed::parse_embed(b.content);
    if (!embed) continue;
    // The anchor is part of the key, so two embeds of one page with different anchors are resolved
    // separately.
    TransclusionKey key{embed->target, embed->anchor};
    if (snap.transclusions.contains(key)) continue;
    auto resolved = s.resolve_embed(key.first, key.second);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    snap.transclusions.emplace(std::move(key), std::move(*resolved));
  }

  auto pages = s.page_list();
  if (!pages) return std::unexpected(std::move(pages.error()));
  snap.pages = std::move(*pages);

  snap.title = title_of(s.rel_path);
  snap.exported_at = exported_at_text(s.now);
  snap.generator = "Nolvi (beta)";
  // The bytes leave the sources here, so the digest and the parse above have to come first, and
  // the estimate below takes its length from the snapshot.
  snap.page_bytes = std::move(s.page_bytes);

  out.estimate = estimate(snap.page_bytes.size(), snap.images);
  for (const auto& [path, read] : snap.images) {
    if (!is_large(read)) continue;
    // std::get throws on any other alternative, so this depends on is_large letting through only
    // reads that are over budget or embedded.
    const std::uint64_t size = std::holds_alternative<AssetRead::OverBudget>(read.value)
                                   ? std::get<AssetRead::OverBudget>(read.value).size
                                   : std::get<AssetRead::Embedded>(read.value).bytes.size();
    out.large_assets.push_back({path, size, base64_length(size)});
  }
  return out;
}

Json reply_json(std::string_view job, const Prepared& prepared) {
  Json reply = Json::object();
  reply["job"] = job;
  reply["estimate"] = Json{{"bytes", prepared.estimate.bytes},
                           {"verdict", verdict_name(prepared.estimate.verdict)}};
  Json large = Json::array();
  for (const LargeAsset& a : prepared.large_assets) {
    large.push_back(Json{{"path", a.path},
                         {"size_bytes", a.size_bytes},
                         {"encoded_bytes", a.encoded_bytes},
                         {"included_by_default", false}});
  }
  reply["large_assets"] = std::move(large);
  Json offers = Json::array();
  for (std::string_view id : kCapabilityNames) {
    Json options = Json::array();
    // The fold state is the one capability that carries an option; the others are sent with an
    // empty list.
    if (id == capability_name(Capability::FoldState)) {
      options.push_back(Json{{"id", kOptionNames[0]}, {"selected_by_default", false}});
    }
    offers.push_back(
        Json{{"id", id}, {"enabled_by_default", true}, {"options", std::move(options)}});
  }
  reply["capabilities"] = std::move(offers);
  return reply;
}

}  // namespace nolvi::features::page_export::preflight
