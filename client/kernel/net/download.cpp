/*
 * fetch_range completes a partial file range by range through the `get` function it is given, so
 * it does not depend on how the request is made. The length of the ".part" file is the only record
 * of progress: each call resumes from it, and a failed range leaves it for the next call. The
 * digest is taken over the whole partial file at the end, which also covers bytes kept from
 * earlier calls. Only a file that passes is renamed to the destination name.
 */
#include "client/kernel/net/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "text/hex.hpp"

namespace nolvi::kernel::net::download {
namespace {

namespace stdfs = std::filesystem;
using Failure = std::unexpected<DownloadFailure>;

constexpr std::string_view kTarget = "nolvi_client_lib::kernel::net::download";
constexpr std::size_t kDigestPiece = 1024 * 1024;

Failure io_failure(int e) { return Failure(Io{IoError::from_errno(e)}); }

// A missing path, a folder or another special file counts as a different size.
bool same_size(const stdfs::path& p, std::uint64_t size) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == size;
}

}  // namespace

DownloadClient http_agent(std::uint32_t max_redirects, std::optional<std::string> user_agent) {
  DownloadClient client;
  client.max_redirects = max_redirects;
  client.user_agent = std::move(user_agent);
  return client;
}

bool content_range_starts_at(std::string_view value, std::uint64_t first) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b < 0x7f) || b == '\t')) return false;
  }
  if (!value.starts_with("bytes ")) return false;
  value.remove_prefix(6);
  value = value.substr(0, value.find('-'));
  // std::from_chars accepts no plus sign, so it is taken off first.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return false;
  std::uint64_t start = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
  // The number must fill the whole text before the dash: "100x" stops the parse early and is
  // refused.
  return ec == std::errc() && end == value.data() + value.size() && start == first;
}

// Reads the file piece by piece, so memory use does not grow with its size. A read broken by a
// signal is repeated; any other read error ends the digest.
std::expected<std::string, IoError> sha256_file(const stdfs::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(
        IoError(IoErrorKind::Other, "io error: " + IoError::from_errno(errno).text()));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(IoError(IoErrorKind::Other, "the digest could not be started"));
  }
  std::vector<char> piece(kDigestPiece);
  while (true) {
    ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return nolvi::text::hex_lower(std::span<const std::uint8_t>(digest, length));
}

std::expected<stdfs::path, DownloadFailure> fetch_range(
    const DownloadClient& client, const GetRange& get, const DownloadTarget& target,
    const stdfs::path& folder, const std::function<void(std::uint64_t)>& progress) {
  // The destination name must stay one file in the destination folder, even
  // when it came from a manifest fetched over the network.
  if (!fs::is_storable_name(target.name)) {
    return Failure(Io{IoError(IoErrorKind::InvalidFilename,
                              fmt::format("this device can't store the name {}", target.name))});
  }
  const stdfs::path destination = folder / target.name;
  const stdfs::path part = folder / (target.name + ".part");

  // 1. Already there and whole: nothing to download.
  if (same_size(destination, target.size)) {
    auto digest = sha256_file(destination);
    // A file of the right size with another digest, or one that can't be read, falls through to a
    // download, whose rename then replaces it.
    if (digest && *digest == target.sha256) return destination;
  }

  // 2. and 3. The folder, and the partial file with what it holds so far.
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return io_failure(ec.value());
  // O_APPEND puts new bytes after those already there, which is what makes resuming work.
  // O_NOFOLLOW makes the open fail if the ".part" name is a symbolic link, so nothing is written
  // to the file it points at.
  fs::UniqueFd file(
      ::open(part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return io_failure(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return io_failure(errno);
  std::uint64_t offset = static_cast<std::uint64_t>(st.st_size);
  if (offset > target.size) {
    // Longer than the file can be: start over.
    if (::ftruncate(file.get(), 0) != 0) return io_failure(errno);
    offset = 0;
  }

  // 4. One range after another until the file is complete.
  std::vector<char> piece(kReadBytes);
  while (offset < target.size) {
    // `last` is inclusive. For a 20 MiB file at offset 16777216 it is 20971519, giving a length of
    // 4194304. The loop condition keeps the size above 0 here, so the subtraction can't wrap.
    const std::uint64_t last = std::min(target.size, offset + kRangeBytes) - 1;
    const std::uint64_t length = last - offset + 1;
    auto body = get(client, target.url, offset, last);
    if (!body) return Failure(Request{std::move(body.error().text), body.error().status});

    std::uint64_t delivered = 0;
    bool stalled = false;
    while (delivered < length) {
      // Never asks for more than the range still lacks, so a body longer than the range can't push
      // the file past its size.
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - delivered));
      auto got = (*body)->read(std::span<char>(piece.data(), want));
      if (!got) {
        if (got.error().interrupted) continue;
        log::info(kTarget, "a download chunk ended early",
                  {{"error", got.error().text}, {"delivered", delivered}});
        // A stalled server would be asked again and again for ever.
        stalled = got.error().stalled;
        break;
      }
      // A body that ends early is no failure in itself: the next round asks for a range from the
      // new offset.
      if (*got == 0) break;
      if (int e = fs::write_all(file.get(), std::string_view(piece.data(), *got)); e != 0)
        return io_failure(e);
      delivered += *got;
    }
    // A range that brought nothing would be asked for again from the same offset without end.
    if (delivered == 0) return Failure(Stalled{});
    offset += delivered;
    if (progress) progress(offset);
    // Checked after the offset and progress are updated, so the caller hears of the bytes that
    // were kept.
    if (stalled) return Failure(Stalled{});
  }

  // 5. to 7. Flush, check, and only then put the file in place.
  if (::fsync(file.get()) != 0) return io_failure(errno);
  // Bytes are flushed and the file closed before the rename, so a crash can't leave the final name
  // on contents that never reached the disk.
  if (int e = file.close(); e != 0) return io_failure(e);
  auto digest = sha256_file(part);
  if (!digest) return Failure(Io{std::move(digest.error())});
  if (*digest != target.sha256) {
    // A full-size file with wrong contents would skip the download loop on the next call and fail
    // again each time, so it is removed.
    if (::unlink(part.c_str()) != 0) return io_failure(errno);
    return Failure(DigestMismatch{std::move(*digest)});
  }
  // Both names are in one folder, so the rename replaces the destination in a single step and no
  // reader sees half a file.
  if (::rename(part.c_str(), destination.c_str()) != 0) return io_failure(errno);
  // Makes the rename itself durable. The file is already in place, so a failure here does not fail
  // the download.
  fs::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) fs::sync_folder(dir.get());
  return destination;
}

}  // namespace nolvi::kernel::net::download
