/*
 * Names a picture and puts it into the vault's assets folder, writing nothing when an identical
 * file is already there. A store first compares the picture with the folder's files by size and
 * SHA-256. Failing a match, it writes a temporary file in that same folder, flushes and closes it,
 * and only then moves it to a free name without replacing anything. The folder is worked on
 * through an open descriptor, so the listing, the writing and the move's destination don't depend
 * on looking its path up again.
 */
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "client/base/path_text.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/files/paste/paste.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "markdown/image_type.hpp"
#include "text/text.hpp"

namespace nolvi::features::files::paste {

namespace stdfs = std::filesystem;
using kernel::fs::UniqueFd;

namespace {

constexpr std::string_view kAssets = "assets";
constexpr std::size_t kMaxStemBytes = 96;
constexpr std::uint64_t kLastNumber = 9'999;

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(const std::uint8_t* data, std::size_t size) {
  Digest d{};
  SHA256(data, size, d.data());
  return d;
}

CommandError io_errno(int e) { return CommandError::io(IoError::from_errno(e)); }

// Characters that no device takes in a file name.
bool is_replaced(char32_t c) {
  // Both control ranges count: the ASCII one with DEL, and U+0080 to U+009F.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return std::u32string_view(U"\"#*/:<>?[\\]^|").find(c) != std::u32string_view::npos;
}

// The end is trimmed in either case; the start only when asked, since the pass after the cut needs
// to tidy just the end.
std::string_view trim_dots(std::string_view s, bool start) {
  if (start) {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  }
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The whole content of the regular file `name` in `dir`, when it has
// exactly `size` bytes and can be read; never follows a link or waits on a
// FIFO.
std::optional<Digest> digest_of(int dir, const char* name, std::size_t size) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Type and size are checked again on the open descriptor, because the name may have come to mean
  // another file since the listing looked at it.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> content(size);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd.get(), content.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // An end of file before the expected size means the file shrank meanwhile; it then counts as
    // no match rather than as a shorter content.
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return sha256(content.data(), content.size());
}

// An identical attachment directly in `assets`: regular files of the same
// size only, never links, folders or our own temporary files.
std::optional<std::string> find_identical(int dir, const Bytes& bytes) {
  // closedir closes the descriptor given to fdopendir. The duplicate lets the listing own one
  // while the caller's stays open for the lookups below.
  int listing = ::dup(dir);
  if (listing < 0) return std::nullopt;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    // Failing to list the folder is treated as finding no twin: the cost is a second copy, not a
    // failed paste.
    return std::nullopt;
  }
  std::optional<Digest> wanted;
  std::optional<std::string> found;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The name is returned as text in the relative path, so one that isn't valid UTF-8 can't be
    // offered. Temporary files are passed over because their names don't last.
    if (name == "." || name == ".." || !base::is_valid_utf8(name) ||
        kernel::fs::is_own_temp_file(stdfs::path(std::string(name)))) {
      continue;
    }
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
      continue;
    }
    // The picture is hashed once, and only when a file of the same size turns up; without such a
    // file nothing is hashed.
    if (!wanted) wanted = sha256(bytes.data(), bytes.size());
    // The wanted digest is set by now, so an unreadable file, which gives none, can't compare
    // equal.
    if (digest_of(dir, e->d_name, bytes.size()) == wanted) {
      found = std::string(name);
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::optional<std::string_view> extension_for_mime(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  return std::nullopt;
}

bool bytes_match_mime(std::string_view mime, std::span<const std::uint8_t> bytes) {
  return markdown::files::has_image_signature(
      mime, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string default_asset_stem() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 202501.
  return fmt::format("pasted-{:04}{:02}{:02}-{:02}{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Cleans first, then trims, then cuts, and trims the end again. For example " ..a/b: " becomes "
// ..a-b- ", then "..a-b-", then "a-b-".
std::string asset_stem(const std::optional<std::string>& requested) {
  if (!requested) return default_asset_stem();
  std::string cleaned;
  const std::string_view in = *requested;
  for (std::size_t i = 0; i < in.size();) {
    char32_t c = 0;
    const std::size_t len = text::decode_utf8(in, i, c);
    if (is_replaced(c)) {
      cleaned += '-';
    } else {
      // The source bytes are copied rather than encoded anew, so a character of several bytes
      // passes through whole.
      cleaned.append(in.substr(i, len));
    }
    i += len;
  }
  std::string_view s = text::trim_white_space(cleaned);
  // Removing dots can uncover white space, as in ". name", hence the second trim.
  s = text::trim_white_space(trim_dots(s, true));
  if (s.empty()) return default_asset_stem();
  // The size is above 96 here, so the byte at the cut exists. If a three-byte character fills
  // bytes 94 to 96, the cut steps back from 96 to 94 and drops it whole.
  if (s.size() > kMaxStemBytes) {
    std::size_t cut = kMaxStemBytes;
    // Back to the first byte of the character the cut falls in.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s = s.substr(0, cut);
  }
  // The cut may have left a space or a dot at the end, which the earlier trimming couldn't see.
  s = text::trim_white_space_end(trim_dots(text::trim_white_space_end(s), false));
  if (s.empty()) return default_asset_stem();
  return std::string(s);
}

Result<std::string> drain::place_asset_file(const stdfs::path& vault_root, const stdfs::path& temp,
                                            std::string_view stem, std::string_view extension,
                                            std::uint64_t first) {
  if (temp.empty()) {
    return std::unexpected(CommandError::io(
        IoError(IoErrorKind::InvalidInput, "cannot construct a TempPath from an empty path")));
  }
  std::error_code ec;
  // The source is named by path while the destination goes by descriptor; making it absolute keeps
  // the retries independent of the working directory.
  const stdfs::path from = stdfs::absolute(temp, ec);
  if (ec) return std::unexpected(io_errno(ec.value()));
  // The destination folder is held open, links refused at the open, so no
  // link planted between two tries can send the file elsewhere.
  auto dir = kernel::fs::open_dir_in_vault(vault_root, kAssets, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  for (std::uint64_t n = first; n <= kLastNumber; ++n) {
    const std::string name = kernel::fs::numbered_file_name(stem, n, extension);
    const std::string rel = fmt::format("{}/{}", kAssets, name);
    if (auto checked = kernel::fs::resolve_vault_path(vault_root, rel); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    const int moved = kernel::fs::detail::move_with_retry(
        [&] {
          // Testing for a free name and taking it are one operation. A separate existence check
          // would let two pastes settle on the same name.
          return kernel::fs::detail::move_no_replace(AT_FDCWD, from.c_str(), dir->get(),
                                                     name.c_str());
        },
        [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
    // Only a taken name moves on to the next number; any other error would recur for each of them
    // and ends the search.
    if (moved == EEXIST) continue;
    if (moved != 0) return std::unexpected(io_errno(moved));
    // The file's content was flushed by the caller, but its new name lives in the folder, which
    // needs its own flush before the path is reported.
    if (int e = kernel::fs::sync_folder(dir->get()); e != 0) return std::unexpected(io_errno(e));
    return rel;
  }
  return std::unexpected(CommandError::invalid_path(
      fmt::format("too many name collisions for {}.{}", stem, extension)));
}

Result<StoredAsset> store_asset(const stdfs::path& vault_root, PreparedImage image,
                                std::string_view stem) {
  StoredAsset out;
  out.notices = std::move(image.notices);
  auto assets = kernel::fs::resolve_vault_path(vault_root, kAssets);
  if (!assets) return std::unexpected(std::move(assets.error()));

  // Opened without creating it: a missing folder only means there is nothing to compare with, and
  // the code goes on to create it below.
  if (auto existing = kernel::fs::open_dir_in_vault(vault_root, kAssets, false)) {
    if (auto name = find_identical(existing->get(), image.bytes)) {
      out.asset = {fmt::format("{}/{}", kAssets, *name), true};
      out.notices.push_back(Reused{out.asset.rel});
      return out;
    }
  }

  auto dir = kernel::fs::open_dir_in_vault(vault_root, kAssets, true);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The temporary file lies in the destination folder, so the final step is a rename within one
  // folder and a half-written picture never appears under its final name.
  auto created = kernel::fs::create_temp_file(dir->get(), kernel::fs::kPasteTempPrefix);
  if (!created) return std::unexpected(std::move(created.error()));
  UniqueFd& file = created->first;
  const std::string& temp = created->second;
  // Closes and removes the temporary file before passing the error on. The callers build the error
  // first, so errno is read before this cleanup can change it.
  auto fail = [&](CommandError error) -> Result<StoredAsset> {
    file.reset();
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  const std::string_view content(reinterpret_cast<const char*>(image.bytes.data()),
                                 image.bytes.size());
  if (int e = kernel::fs::write_all(file.get(), content); e != 0) return fail(io_errno(e));
  if (::fsync(file.get()) != 0) return fail(io_errno(errno));
  // Closed before the move, with the result checked, since a close can still report a failed
  // write.
  if (int e = file.close(); e != 0) return fail(io_errno(e));
  auto placed = drain::place_asset_file(vault_root, *assets / temp, stem, image.extension, 0);
  if (!placed) return fail(std::move(placed.error()));
  out.asset = {std::move(*placed), false};
  return out;
}

void post_notices(platform::shell::App& app, const std::vector<PasteNotice>& notices) {
  // The vector's order is kept, so the changes made to the picture are posted ahead of its reuse.
  for (const PasteNotice& notice : notices) {
    activity::begin(activity::ActivitySource::Paste, activity::label::Paste{notice},
                    activity::notifier(app));
  }
}

}  // namespace nolvi::features::files::paste
