#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/features/derived/derived.hpp"
#include "client/kernel/cache_db/links.hpp"
#include "markdown/page.hpp"

// What a preflight freezes for one export, and the bounded read of every
// file a page embeds. Reads never fail: a file that can't be read is
// missing, one over its budget is recorded by size and never read whole.
//
//   AssetRead a = snapshot::read_asset(vault, "assets/p.png", snapshot::kImageBudget);
//   if (auto* e = std::get_if<AssetRead::Embedded>(&a.value)) use(e->mime, e->bytes);
namespace nolvi::features::page_export {

struct AssetRead {
  struct Embedded {
    std::string mime;
    std::string bytes;
    friend bool operator==(const Embedded&, const Embedded&) = default;
  };
  struct OverBudget {
    std::uint64_t size = 0;
    friend bool operator==(const OverBudget&, const OverBudget&) = default;
  };
  struct Missing {
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  std::variant<Embedded, OverBudget, Missing> value = Missing{};
  friend bool operator==(const AssetRead&, const AssetRead&) = default;
};

// 4 * ceil(n / 3): the Base64 length of the bytes (embedded), of the size
// found (over budget), or 0 (missing).
std::uint64_t encoded_size(const AssetRead& read);
std::uint64_t base64_length(std::uint64_t bytes);

// The pages and blocks a page embeds, by (target, anchor).
using TransclusionKey = std::pair<std::string, std::optional<std::string>>;

struct ExportSnapshot {
  std::string rel_path;
  std::string title;
  std::string digest;
  std::string exported_at;
  std::string generator = "Nolvi (beta)";
  std::string page_bytes;
  std::vector<markdown::Block> blocks;
  std::vector<std::string> collapsed_keys;
  // The vault's pages, shared with the cache that read them; none reads as
  // an empty vault.
  std::shared_ptr<const kernel::cache_db::PageNames> pages;
  std::map<std::string, AssetRead> images;
  std::map<std::string, AssetRead> audio;
  // The embed resolver's answers at the export's depth.
  std::map<TransclusionKey, derived::embeds::EmbedResolution> transclusions;
};

namespace snapshot {

inline constexpr std::uint64_t kImageBudget = 39'321'600;  // 37.5 MiB
inline constexpr std::uint64_t kAudioBudget = 52'428'800;  // 50 MiB, also transcripts

// Reads `target` inside the vault at `root`, never more than budget + 1
// bytes, without following a link anywhere on the way.
AssetRead read_asset(const std::filesystem::path& root, std::string_view target,
                     std::uint64_t budget);

// By the file name's last extension, ASCII case ignored;
// "application/octet-stream" when it has none or an unknown one.
std::string_view mime_for_path(std::string_view path);

}  // namespace snapshot

}  // namespace nolvi::features::page_export
