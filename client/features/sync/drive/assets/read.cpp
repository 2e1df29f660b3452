#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "client/base/log.hpp"
#include "client/features/sync/drive/assets/assets.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "markdown/embed.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::features::sync::drive::assets::scan {

namespace {

// The cause's name as log fields write it.
std::string_view cause_name(AssetCause cause) {
  switch (cause) {
    case AssetCause::TooLarge: return "TooLarge";
    case AssetCause::PathTooLong: return "PathTooLong";
    case AssetCause::Quota: return "Quota";
    case AssetCause::TransferFailed: return "TransferFailed";
  }
  return "";
}

AssetPathVerdict classify_name(std::string_view name) {
  if (name.empty()) return AssetPathVerdict::Malformed;
  if (kernel::fs::is_own_temp_file(std::filesystem::path(std::string(name)))) {
    return AssetPathVerdict::OwnTempFile;
  }
  if (name.find('\\') != std::string_view::npos) return AssetPathVerdict::Malformed;
  if (name.starts_with('.')) return AssetPathVerdict::Hidden;
  if (!markdown::embed::is_embeddable(name)) return AssetPathVerdict::NotEmbeddable;
  return AssetPathVerdict::Counts;
}

}  // namespace

AssetPathVerdict classify_asset_path(std::string_view rel) {
  if (rel.empty() || rel.starts_with('/') || rel.ends_with('/')) return AssetPathVerdict::Malformed;
  std::size_t start = 0;
  for (;;) {
    const auto slash = rel.find('/', start);
    if (slash == std::string_view::npos) return classify_name(rel.substr(start));
    const std::string_view folder = rel.substr(start, slash - start);
    if (folder.empty() || folder.find('\\') != std::string_view::npos) {
      return AssetPathVerdict::Malformed;
    }
    if (folder.starts_with('.')) return AssetPathVerdict::Hidden;
    start = slash + 1;
  }
}

std::int64_t mtime_to_unix_ms(const struct timespec& mtime) {
  if (mtime.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(mtime.tv_sec) * 1000 + mtime.tv_nsec / 1'000'000;
}

Result<kernel::fs::UniqueFd> open_for_read(const std::filesystem::path& root,
                                           std::string_view rel) {
  return kernel::fs::open_in_vault(root, rel, O_RDONLY | O_CLOEXEC);
}

Result<AssetReadOutcome> read_and_hash(const std::filesystem::path& root, const WalkedFile& file,
                                       const Opener& open) {
  std::optional<AssetCause> excluded;
  if (file.size > kAssetSizeCap) {
    excluded = AssetCause::TooLarge;
  } else if (!db::assets::path_within_register_limit(file.path, file.size)) {
    excluded = AssetCause::PathTooLong;
  }
  if (excluded) {
    log::info(kLogTarget, "asset stays local-only: its own properties exclude it from sync",
              {{"path", file.path},
               {"size", file.size},
               {"cap", kAssetSizeCap},
               {"cause", cause_name(*excluded)}});
    return Excluded{*excluded};
  }
  if (auto resolved = kernel::fs::resolve_vault_path(root, file.path); !resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  auto fd = open(root, file.path);
  if (!fd) {
    if (fd.error().is_io(IoErrorKind::NotFound)) return Vanished{};
    return std::unexpected(std::move(fd.error()));
  }
  sync_protocol::Sha256 hash;
  std::vector<std::uint8_t> chunk(kReadChunk);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd->get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          CommandError::io(IoError::from_errno(errno, fmt::format("read {}", file.path))));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kAssetSizeCap) {
      log::info(kLogTarget,
                "asset grew past the cap between the walk's stat and the read; it stays "
                "local-only",
                {{"path", file.path}, {"stat_size", file.size}, {"cap", kAssetSizeCap}});
      return Excluded{AssetCause::TooLarge};
    }
    hash.update(sync_protocol::ByteView(chunk.data(), static_cast<std::size_t>(n)));
  }
  return Hashed{hash.finish()};
}

}  // namespace nolvi::features::sync::drive::assets::scan
