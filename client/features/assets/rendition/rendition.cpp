/*
 * Answers a vault picture as a base64 data URL, scaled down to a width limit, and keeps the
 * encoded results in a cache folder. image_rendition checks size, format and header before it
 * decodes, and returns the cached file when there is one. Otherwise it resizes, encodes, writes
 * the file and then prunes the folder. The name built by rendition_name and the pattern in
 * is_cache_file_name must agree, because pruning deletes files that do not fit the pattern.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "client/base/base64.hpp"
#include "client/base/path_text.hpp"
#include "client/base/private_dirs.hpp"
#include "client/features/assets/assets.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::features::assets::rendition {

namespace {

namespace stdfs = std::filesystem;
namespace image = platform::image;

// The quality is not part of the cache file name, so a new value here does not replace renditions
// already stored.
constexpr int kJpegQuality = 85;

std::string_view extension(Format format) { return format == Format::Png ? "png" : "jpg"; }

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// "{one or more of A-Z a-z 0-9 - _}-{digits}.png" or "....jpg", the digits
// after the name's last "-".
bool is_cache_file_name(std::string_view name) {
  if (!(name.ends_with(".png") || name.ends_with(".jpg"))) return false;
  const std::string_view stem = name.substr(0, name.size() - 4);
  // The URL-safe base64 digest may itself contain "-", so only the last one separates it from the
  // width. The stem of "ab-c-640.png" splits into "ab-c" and "640"; "-640.png" and "ab-.png" are
  // refused.
  const std::size_t dash = stem.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == stem.size()) return false;
  for (std::size_t i = 0; i < dash; ++i) {
    if (!is_name_char(stem[i])) return false;
  }
  for (std::size_t i = dash + 1; i < stem.size(); ++i) {
    if (stem[i] < '0' || stem[i] > '9') return false;
  }
  return true;
}

struct Candidate {
  struct timespec modified;
  std::uint64_t size;
  stdfs::path path;
};

bool older(const Candidate& a, const Candidate& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
  return a.modified.tv_nsec < b.modified.tv_nsec;
}

// Reads up to one byte past the limit, so that a file of exactly `limit` bytes is told apart from
// a longer one, which is refused rather than cut.
std::optional<Bytes> read_whole(const stdfs::path& path, std::uint64_t limit) {
  auto bytes = kernel::fs::read_regular_at_most(path, limit + 1);
  if (!bytes || bytes->size() > limit) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// The name depends on the source bytes, not on the path: an edited picture gets a new name, and
// equal pictures share one file. Padding is left out because is_cache_file_name refuses "=".
std::string rendition_name(ByteView source, std::uint32_t ceiling, Format format) {
  const sync_protocol::Digest digest = sync_protocol::sha256(source);
  return base::base64(ByteView(digest.data(), digest.size()), base::kBase64UrlSafe, false) + "-" +
         std::to_string(ceiling) + "." + std::string(extension(format));
}

std::optional<Bytes> encode_rendition(const image::Picture& picture, Format format) {
  if (format == Format::Png) return image::encode_png(picture);
  if (format == Format::Jpeg) return image::encode_jpeg(picture, kJpegQuality);
  return std::nullopt;
}

std::string data_url(Format format, ByteView bytes) {
  const std::string_view mime = format == Format::Png ? "image/png" : "image/jpeg";
  return "data:" + std::string(mime) + ";base64," + base::base64(bytes);
}

// Deletes stray files first, then the oldest renditions until the total fits kCacheBudget.
// Failures are not reported to the caller.
void prune_rendition_cache(const stdfs::path& folder, const stdfs::path& written) {
  kernel::fs::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  std::vector<Candidate> candidates;
  std::uint64_t total = 0;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return;
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    // A file with the temporary prefix may belong to an atomic write still under way; deleting it
    // would break that write.
    if (!base::is_valid_utf8(name) || name.starts_with(kernel::fs::kWriteTempPrefix)) continue;
    if (is_cache_file_name(name)) {
      candidates.push_back(
          Candidate{st.st_mtim, static_cast<std::uint64_t>(st.st_size), it->path()});
      total += static_cast<std::uint64_t>(st.st_size);
    } else if (it->path() != written) {
      ::unlinkat(dir.get(), name.c_str(), 0);
    }
  }
  if (total <= kCacheBudget) return;
  std::stable_sort(candidates.begin(), candidates.end(), older);
  for (const Candidate& c : candidates) {
    if (total <= kCacheBudget) break;
    // The file just written stays even when it alone exceeds the budget, and its size still
    // counts.
    if (c.path == written) continue;
    // Only a delete that worked lowers the total, so after a failure the loop goes on to the next
    // oldest file.
    if (::unlinkat(dir.get(), c.path.filename().c_str(), 0) == 0) total -= c.size;
  }
}

// An error means the vault, its store or the path could not be resolved, or the cache could not be
// written. An empty optional means no rendition: the source is unreadable, too large, neither PNG
// nor JPEG, already narrow enough, or fails to decode or encode.
Result<std::optional<std::string>> image_rendition(kernel::config::AppState& state,
                                                   const stdfs::path& data_root,
                                                   std::string_view vault_id,
                                                   std::string_view rel_path,
                                                   std::uint32_t ceiling) {
  auto root = vaults::lookup_vault_path(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto store = kernel::cache_db::vault_store_dir(data_root, vault_id);
  if (!store) return std::unexpected(std::move(store.error()));
  const stdfs::path cache = *store / "renditions";
  auto source_path = kernel::fs::resolve_vault_path(*root, rel_path);
  if (!source_path) return std::unexpected(std::move(source_path.error()));
  const std::uint32_t width = std::clamp(ceiling, kMinCeiling, kMaxCeiling);

  // The size from the metadata and the pixels from the header, before
  // anything is read whole or decoded.
  struct stat st {};
  if (::stat(source_path->c_str(), &st) != 0) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kSourceLimit) return std::nullopt;
  auto fd = kernel::fs::open_in_vault(*root, rel_path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  // The file may grow between the stat and this read, so the limit is enforced again on what was
  // read.
  auto source = kernel::fs::read_at_most(*fd, kSourceLimit + 1);
  if (!source || source->size() > kSourceLimit) return std::nullopt;
  const auto format = image::guess_format(*source);
  if (format != Format::Png && format != Format::Jpeg) return std::nullopt;
  const auto header = image::read_header(*source);
  if (!header || header->pixels() > kMaxImagePixels || header->width <= width) return std::nullopt;

  const stdfs::path target = cache / rendition_name(*source, width, *format);
  // A hit does not change the file's modification time, so pruning goes by when a rendition was
  // written, not by when it was last used.
  if (auto cached = read_whole(target, kSourceLimit)) return data_url(*format, *cached);

  auto picture = image::decode(*source, kMaxImagePixels);
  if (!picture || picture->width == 0) return std::nullopt;
  source->clear();
  source->shrink_to_fit();
  const double scaled = std::round(static_cast<double>(picture->height) * width / picture->width);
  // A 4000x3000 picture at width 800 gets height 600. A 5000x1 strip would round from 0.16 to 0,
  // hence the lower bound of 1.
  const auto height = static_cast<std::uint32_t>(std::max(1.0, scaled));
  auto encoded = encode_rendition(image::resize_lanczos3(*picture, width, height), *format);
  if (!encoded) return std::nullopt;
  picture.reset();

  // The cache holds what the user's pictures show: for this user only.
  if (std::error_code ec = base::create_private_dirs(cache); ec) {
    return std::unexpected(CommandError::io(IoError::from_errno(ec.value())));
  }
  const std::string_view bytes(reinterpret_cast<const char*>(encoded->data()), encoded->size());
  if (auto written = kernel::fs::write_atomic(target, bytes, false); !written) {
    return std::unexpected(std::move(written.error()));
  }
  prune_rendition_cache(cache, target);
  return data_url(*format, *encoded);
}

}  // namespace nolvi::features::assets::rendition
