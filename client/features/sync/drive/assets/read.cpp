#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "client/base/log.hpp"
#include "client/features/sync/drive/assets/scan.hpp"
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
  auto streamed = hash_stream(fd->get(), file.path, kAssetSizeCap);
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  if (streamed->over_limit) {
    log::info(kLogTarget,
              "asset grew past the cap between the walk's stat and the read; it stays "
              "local-only",
              {{"path", file.path}, {"stat_size", file.size}, {"cap", kAssetSizeCap}});
    return Excluded{AssetCause::TooLarge};
  }
  return Hashed{streamed->digest};
}

}  // namespace nolvi::features::sync::drive::assets::scan

namespace nolvi::features::sync::drive::assets {

Result<StreamedHash> hash_stream(int fd, std::string_view shown, std::uint64_t limit) {
  sync_protocol::Sha256 hash;
  std::vector<std::uint8_t> chunk(kReadChunk);
  StreamedHash out;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          CommandError::io(IoError::from_errno(errno, fmt::format("read {}", shown))));
    }
    if (n == 0) break;
    out.size += static_cast<std::uint64_t>(n);
    if (out.size > limit) {
      out.over_limit = true;
      return out;
    }
    hash.update(sync_protocol::ByteView(chunk.data(), static_cast<std::size_t>(n)));
  }
  out.digest = hash.finish();
  return out;
}

Result<std::filesystem::path> resolve_asset_entry(const std::filesystem::path& root,
                                                  std::string_view rel) {
  if (auto checked = kernel::fs::check_page_path(rel); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (const auto slash = rel.rfind('/'); slash != std::string_view::npos) {
    if (auto folder = kernel::fs::resolve_vault_path(root, rel.substr(0, slash)); !folder) {
      return std::unexpected(std::move(folder.error()));
    }
  }
  return root / std::string(rel);
}

Result<FileAtPath> hash_file_at(const std::filesystem::path& root, std::string_view rel) {
  auto entry = resolve_asset_entry(root, rel);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Non-blocking, so a FIFO planted at the path never stalls the open.
  auto fd = kernel::fs::open_in_vault(root, rel, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) {
    if (fd.error().is_io(IoErrorKind::NotFound)) return FileAtPath{};
    // The folders were checked above, so a refused link is the entry's own.
    struct stat st {};
    if (::lstat(entry->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return FileAtPath{FileAtPath::Kind::Link, {}};
    }
    return std::unexpected(std::move(fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(
        CommandError::io(IoError::from_errno(errno, fmt::format("stat {}", rel))));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(CommandError::io(
        IoError(IoErrorKind::InvalidInput, fmt::format("not a regular file: {}", rel))));
  }
  auto streamed = hash_stream(fd->get(), rel);
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  return FileAtPath{FileAtPath::Kind::File, *streamed};
}

}  // namespace nolvi::features::sync::drive::assets
