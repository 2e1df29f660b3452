#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/base/ascii.hpp"
#include "client/base/path_text.hpp"
#include "client/features/assets/assets.hpp"
#include "client/features/clipboard/clipboard.hpp"
#include "client/features/diagnostics/diagnostics.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/caller_path.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/kernel/fs/walk.hpp"
#include "client/kernel/paths.hpp"
#include "client/platform/trash/trash.hpp"
#include "markdown/embed.hpp"

namespace nolvi::features::assets {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kAssetsPrefix = "assets/";

CommandError io_errno(int e) { return CommandError::io(IoError::from_errno(e)); }

CommandError not_under_assets(std::string_view rel) {
  return CommandError::invalid_path("not an asset path: " + std::string(rel) +
                                    " (only files under assets/ can be deleted here)");
}

CommandError not_an_asset_path(std::string_view rel) {
  return CommandError::invalid_path("not an asset path: " + std::string(rel));
}

CommandError not_a_file(std::string_view rel) {
  return CommandError::invalid_path(std::string(rel) + " is not a file on this device");
}

// The first file below the folder `dir` that keeps it out of the Trash: one
// whose name a note mentions, or one the unused-asset scan would keep (a
// name that is not UTF-8 or holds "%"). Names are asked about once each, in
// path order.
Result<std::optional<std::string>> first_file_in_use(const stdfs::path& root,
                                                     const stdfs::path& dir,
                                                     const mentions::MentionTest& mentioned) {
  std::vector<std::pair<std::string, std::string>> files;  // (path below dir, name)
  auto walked = kernel::fs::walk_tree(dir, [&](const kernel::fs::WalkEntry& e) {
    if (e.type == kernel::fs::EntryType::File) {
      files.emplace_back(e.path.lexically_relative(dir).string(), e.name);
    }
    return kernel::fs::Descend::Into;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::sort(files.begin(), files.end());
  std::set<std::string> asked;
  for (const auto& [path, name] : files) {
    if (!base::is_valid_utf8(name)) return base::utf8_lossy(name);
    if (name.find('%') != std::string::npos) return name;
    if (!asked.insert(name).second) continue;
    auto used = mentioned(root, name);
    if (!used) return std::unexpected(std::move(used.error()));
    if (*used) return name;
  }
  return std::nullopt;
}

// What a command reads of a vault file before handing it out: opened below
// the root without following a link, never waiting on a FIFO.
struct OpenFile {
  kernel::fs::UniqueFd fd;
  std::uint64_t size = 0;
};

Result<OpenFile> open_regular(const stdfs::path& root, std::string_view rel) {
  auto fd = kernel::fs::open_in_vault(root, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(io_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(CommandError::io(IoError(IoErrorKind::InvalidInput, "not a file")));
  }
  return OpenFile{std::move(*fd), static_cast<std::uint64_t>(st.st_size)};
}

bool has_url_scheme(std::string_view text) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text[0])) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    // A one-letter scheme is a drive ("C:"), not a URL.
    if (c == ':') return i >= 2;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> transcript_sidecar_path(std::string_view rel_path) {
  if (!markdown::embed::extension_in(rel_path, markdown::embed::AUDIO_EXTENSIONS)) {
    return std::nullopt;
  }
  return std::string(rel_path.substr(0, rel_path.rfind('.'))) + ".vtt";
}

std::optional<std::string> file_name_text(const stdfs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

Result<std::optional<std::string>> delete_asset_at(const stdfs::path& root,
                                                   std::string_view rel_path,
                                                   const mentions::MentionTest& mentioned,
                                                   bool with_sidecar) {
  if (!rel_path.starts_with(kAssetsPrefix) || rel_path.size() == kAssetsPrefix.size()) {
    return std::unexpected(not_under_assets(rel_path));
  }
  auto path = kernel::fs::resolve_vault_path(root, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto name = file_name_text(stdfs::path(rel_path.substr(kAssetsPrefix.size())));
  if (!name) return std::unexpected(not_an_asset_path(rel_path));
  auto used = mentioned(root, *name);
  if (!used) return std::unexpected(std::move(used.error()));
  if (*used) return std::unexpected(CommandError::attachment_in_use(*name));

  // A folder holds attachments of its own: it goes only when none of them
  // would be kept on its own.
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    auto in_use = first_file_in_use(root, *path, mentioned);
    if (!in_use) return std::unexpected(std::move(in_use.error()));
    if (*in_use) return std::unexpected(CommandError::attachment_in_use(**in_use));
  }

  if (auto trashed = platform::trash::move_to_trash(*path); !trashed) {
    return std::unexpected(std::move(trashed.error()));
  }

  auto sidecar = transcript_sidecar_path(rel_path);
  if (!sidecar || !with_sidecar) return std::nullopt;
  auto sidecar_path = kernel::fs::resolve_vault_path(root, *sidecar);
  if (!sidecar_path) return std::unexpected(std::move(sidecar_path.error()));
  auto sidecar_name = file_name_text(*sidecar_path);
  if (!sidecar_name) return std::unexpected(not_an_asset_path(rel_path));
  if (::lstat(sidecar_path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto sidecar_used = mentioned(root, *sidecar_name);
  if (!sidecar_used) return std::unexpected(std::move(sidecar_used.error()));
  if (*sidecar_used) return std::nullopt;
  if (auto trashed = platform::trash::move_to_trash(*sidecar_path); !trashed) {
    return std::unexpected(std::move(trashed.error()));
  }
  return *sidecar;
}

Result<stdfs::path> resolve_asset_file(kernel::config::AppState& state, std::string_view vault_id,
                                       std::string_view rel_path) {
  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = kernel::fs::resolve_vault_path(*root, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(not_a_file(rel_path));
  }
  return std::move(*path);
}

Result<void> copy_asset_image(kernel::config::AppState& state, platform::clipboard::Board& board,
                              std::string_view vault_id, std::string_view rel_path) {
  auto root = vaults::lookup_vault_path(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = kernel::fs::resolve_vault_path(*root, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto file = open_regular(*root, rel_path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (file->size > kClipboardImageLimit) {
    return std::unexpected(CommandError::image_too_large(kClipboardImageLimit));
  }
  // The file may have grown since: never read past the limit.
  auto bytes = kernel::fs::read_at_most(file->fd, kClipboardImageLimit + 1);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() > kClipboardImageLimit) {
    return std::unexpected(CommandError::image_too_large(kClipboardImageLimit));
  }
  // A header that announces a huge picture is refused before a decoder
  // allocates anything for it.
  if (auto header = platform::image::read_header(*bytes);
      header && header->pixels() > kMaxImagePixels) {
    return std::unexpected(CommandError::image_too_many_pixels());
  }
  auto picture = platform::image::decode(*bytes, kMaxImagePixels);
  if (!picture) return std::unexpected(CommandError::image_unsupported());
  platform::clipboard::RgbaImage image{picture->width, picture->height,
                                       platform::image::to_rgba(*picture)};
  picture.reset();
  Result<void> written;
  if (auto ok = board.write_image(image); !ok) {
    written = std::unexpected(clipboard::clipboard_error(ok.error()));
  }
  return clipboard::trace_clipboard_write("image", image.rgba.size(), std::move(written));
}

Result<void> share_asset(kernel::config::AppState& state, std::string_view vault_id,
                         std::string_view rel_path) {
  auto file = resolve_asset_file(state, vault_id, rel_path);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::unexpected(
      CommandError::share_sheet("the share sheet is an iPhone's; this platform has none"));
}

Result<stdfs::path> destination_of(std::string_view dest) {
  if (has_url_scheme(dest)) {
    const std::string_view scheme = dest.substr(0, dest.find(':'));
    if (base::ascii_iequals(scheme, "file")) {
      return diagnostics::paths::destination_path(dest);
    }
    return std::unexpected(CommandError::io(
        IoError(IoErrorKind::Unsupported, "cannot use a URL to load files on desktop and iOS")));
  }
  // A relative text stays relative, for the destination check to name.
  if (!dest.starts_with('/') && dest.find('\0') == std::string_view::npos) return stdfs::path(dest);
  return kernel::fs::absolute_caller_path(dest);
}

Result<void> save_asset_as(kernel::config::AppState& state, std::string_view vault_id,
                           std::string_view rel_path, std::string_view dest) {
  auto source = resolve_asset_file(state, vault_id, rel_path);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = destination_of(dest);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto allowed = kernel::paths::check_destination(*target); !allowed) return allowed;

  std::error_code ec;
  const stdfs::file_status status = stdfs::symlink_status(*target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(io_errno(ec.value()));
  }
  if (stdfs::exists(status)) {
    const stdfs::path a = stdfs::canonical(*target, ec);
    if (!ec) {
      const stdfs::path b = stdfs::canonical(*source, ec);
      if (ec) return std::unexpected(io_errno(ec.value()));
      if (a == b) return {};
    } else if (ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(io_errno(ec.value()));
    }
  }

  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto file = open_regular(*root, rel_path);
  if (!file) return std::unexpected(std::move(file.error()));
  return kernel::fs::write_destination(*target, [&](int out) -> Result<void> {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t n = ::read(file->fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(io_errno(errno));
      if (n == 0) return {};
      if (int e = kernel::fs::write_all(out, std::string_view(buffer.data(), n)); e != 0) {
        return std::unexpected(io_errno(e));
      }
    }
  });
}

}  // namespace nolvi::features::assets
