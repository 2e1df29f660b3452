/*
 * Hands attachments out of the vault, as pixels on the clipboard or as a copy at a chosen
 * destination. resolve_asset_file turns a vault id and a relative path into the absolute path of
 * an ordinary file, which share_asset and save_asset_as use as their first check. Content is read
 * through open_regular, which checks the opened descriptor, so the type and size it sees belong to
 * the very file that is read. save_asset_as settles the destination and whether it is the source
 * itself before it opens anything for copying.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "client/kernel/paths.hpp"

namespace nolvi::features::assets {

namespace {

namespace stdfs = std::filesystem;

CommandError io_errno(int e) { return CommandError::io(IoError::from_errno(e)); }

CommandError not_a_file(std::string_view rel) {
  return CommandError::invalid_path(std::string(rel) + " is not a file on this device");
}

// What a command reads of a vault file before handing it out: opened below
// the root without following a link, never waiting on a FIFO.
struct OpenFile {
  kernel::fs::UniqueFd fd;
  // The size at the time of opening. The file can change afterwards, so a reader must not take it
  // as the number of bytes it will get.
  std::uint64_t size = 0;
};

Result<OpenFile> open_regular(const stdfs::path& root, std::string_view rel) {
  // O_NONBLOCK lets the open return so that the type check below can refuse a FIFO; it makes no
  // difference to reading an ordinary file. O_NOCTTY keeps a terminal device from becoming the
  // controlling terminal.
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

Result<stdfs::path> resolve_asset_file(kernel::config::AppState& state, std::string_view vault_id,
                                       std::string_view rel_path) {
  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = kernel::fs::resolve_vault_path(*root, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  struct stat st {};
  // lstat looks at the last component itself, so a link is refused even when it points to an
  // ordinary file. A missing file and a folder get the same message.
  if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(not_a_file(rel_path));
  }
  return std::move(*path);
}

Result<void> copy_asset_image(kernel::config::AppState& state, platform::clipboard::Board& board,
                              std::string_view vault_id, std::string_view rel_path) {
  auto root = vaults::lookup_vault_path(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // Only the error is of use here; the file is opened by root and relative path.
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
  // The read asks for one byte more than the limit so that the two cases can be told apart:
  // 26,214,400 bytes are accepted, while 26,214,401 mean that the file is too large.
  if (bytes->size() > kClipboardImageLimit) {
    return std::unexpected(CommandError::image_too_large(kClipboardImageLimit));
  }
  // A header that announces a huge picture is refused before a decoder
  // allocates anything for it.
  if (auto header = platform::image::read_header(*bytes);
      header && header->pixels() > kMaxImagePixels) {
    return std::unexpected(CommandError::image_too_many_pixels());
  }
  // An image whose header cannot be read gets this far, so decode is given the pixel limit as
  // well, and its failure is reported as an unsupported image.
  auto picture = platform::image::decode(*bytes, kMaxImagePixels);
  if (!picture) return std::unexpected(CommandError::image_unsupported());
  platform::clipboard::RgbaImage image{picture->width, picture->height,
                                       platform::image::to_rgba(*picture)};
  // Releases the decoded picture before the clipboard write, as the RGBA pixels are all that is
  // needed now. At four bytes a pixel, 100,000,000 pixels already take 400,000,000 bytes.
  picture.reset();
  Result<void> written;
  if (auto ok = board.write_image(image); !ok) {
    written = std::unexpected(clipboard::clipboard_error(ok.error()));
  }
  // Failed writes pass through here as well as successful ones. The size given is that of the RGBA
  // pixels, not of the file.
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
  // Absolute texts end up here, and so does any text with a NUL byte, relative or not, since a
  // system call would take the path to end at that byte.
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
  // A destination that does not exist yet is the usual case and may be reported as an error code,
  // so that one code is let through.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(io_errno(ec.value()));
  }
  // symlink_status does not follow links, so a link whose target is missing counts as existing.
  // canonical then fails with no_such_file_or_directory, and the copy goes ahead.
  if (stdfs::exists(status)) {
    const stdfs::path a = stdfs::canonical(*target, ec);
    if (!ec) {
      const stdfs::path b = stdfs::canonical(*source, ec);
      if (ec) return std::unexpected(io_errno(ec.value()));
      // Both paths have their links resolved, so a destination that reaches the source through a
      // link is recognised. The file is already there, and the call succeeds without writing.
      if (a == b) return {};
    } else if (ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(io_errno(ec.value()));
    }
  }

  // The root is needed again because resolve_asset_file returns only the full path. open_regular
  // repeats the type check on the opened file, which may have been replaced since the first look.
  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto file = open_regular(*root, rel_path);
  if (!file) return std::unexpected(std::move(file.error()));
  return kernel::fs::write_destination(*target, [&](int out) -> Result<void> {
    // A buffer of 1,048,576 bytes, kept on the heap because it is large for a thread's stack. The
    // loop reads until the end of the file and ignores the size seen at opening, so files of any
    // length are copied in pieces.
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t n = ::read(file->fd.get(), buffer.data(), buffer.size());
      // A signal that arrives before any data was read is no failure; the read is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(io_errno(errno));
      if (n == 0) return {};
      // write_all returns 0 or an errno value, so its result is used directly and errno is not
      // consulted.
      if (int e = kernel::fs::write_all(out, std::string_view(buffer.data(), n)); e != 0) {
        return std::unexpected(io_errno(e));
      }
    }
  });
}

}  // namespace nolvi::features::assets
