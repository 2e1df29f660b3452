#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "client/error/io_error.hpp"

// Resumable downloads of large files (speech models, update installers):
// byte ranges of at most 8 MiB appended to a ".part" file beside the
// destination, checked against a known SHA-256 digest and size, and only
// then renamed into place.
namespace nolvi::kernel::net::download {

inline constexpr std::uint64_t kRangeBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kReadBytes = 64 * 1024;

// The HTTP agent of downloads: how many redirects it follows and the
// User-Agent it sends, if any. Its time limits: connecting (with name
// resolution) 22 s, a 100-continue answer 1 s, none for a whole call; and
// a stall: while waiting for the answer or its body, fewer than
// `stall_bytes_per_second` a second over `stall_window` (no byte for 30 s,
// or a server that trickles a byte a second) ends the download.
struct DownloadClient {
  std::uint32_t max_redirects = 0;
  std::optional<std::string> user_agent;
  std::chrono::seconds stall_window{30};
  std::uint32_t stall_bytes_per_second = 1024;
};

DownloadClient http_agent(std::uint32_t max_redirects, std::optional<std::string> user_agent);

struct DownloadTarget {
  std::string url;
  // The destination file name: one plain name in the destination folder.
  std::string name;
  // The expected digest, 64 lowercase hexadecimal digits.
  std::string sha256;
  std::uint64_t size = 0;
};

// Why a download failed. `status` is the HTTP status of an answer that
// was not the 206 asked for; none when no answer came or the range was wrong.
struct Request {
  std::string text;
  std::optional<std::uint16_t> status;
  bool operator==(const Request&) const = default;
};
struct Stalled {
  bool operator==(const Stalled&) const = default;
};
struct DigestMismatch {
  std::string found;
  bool operator==(const DigestMismatch&) const = default;
};
struct Io {
  IoError error;
  bool operator==(const Io&) const = default;
};
using DownloadFailure = std::variant<Request, Stalled, DigestMismatch, Io>;

// A failed read of a response body.
struct ReadError {
  std::string text;
  // An interrupted read, which the reader repeats.
  bool interrupted = false;
  // The body stalled (see DownloadClient): the download fails.
  bool stalled = false;
};

// The body of a ranged response, read piece by piece.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `buffer.size()` bytes; 0 at the end of the body.
  virtual std::expected<std::size_t, ReadError> read(std::span<char> buffer) = 0;
};

// A refused ranged request: its text, and the HTTP status of an answer
// other than 206 (none when no answer came, or a 206 of another range).
struct RangeRefusal {
  RangeRefusal(std::string text, std::optional<std::uint16_t> status = std::nullopt)
      : text(std::move(text)), status(status) {}
  std::string text;
  std::optional<std::uint16_t> status;
};

using RangeResult = std::expected<std::unique_ptr<BodyReader>, RangeRefusal>;

// The ranged request: GET `url` with "Range: bytes={first}-{last}". Accepts
// only a 206 answer whose content-range starts at `first`; any other answer
// gives "the server answered a different range" (with the status when it
// was not 206), a failed call the HTTP client's error text.
RangeResult get_range(const DownloadClient& client, const std::string& url, std::uint64_t first,
                      std::uint64_t last);

using GetRange = std::function<RangeResult(const DownloadClient&, const std::string& url,
                                           std::uint64_t first, std::uint64_t last)>;

// The answer of a plain GET of a small document.
struct SmallAnswer {
  std::uint16_t status = 0;
  std::string body;         // at most the limit asked for
  bool over_limit = false;  // more bytes came than the limit; the rest was not read
};

// GET `url` with the agent's limits, reading at most `limit` bytes of the
// body (a longer body ends the transfer there). An answer of any status is
// an answer; the error is the HTTP client's text when no answer came or
// the body broke off. `cancel`, when given and set, ends the transfer.
std::expected<SmallAnswer, std::string> get_small(const DownloadClient& client,
                                                  const std::string& url, std::size_t limit,
                                                  const std::atomic<bool>* cancel = nullptr);

// True when a content-range value is visible ASCII, begins with "bytes "
// and its first position (up to "-", an optional "+" allowed) is `first`.
bool content_range_starts_at(std::string_view value, std::uint64_t first);

// Downloads `target` into `folder` (resuming a ".part" file left there)
// and returns the destination path. A body that stalls fails the download
// (Stalled), keeping what it delivered in the ".part" file. `progress` is told the bytes present
// in the ".part" file after each range.
std::expected<std::filesystem::path, DownloadFailure> fetch_range(
    const DownloadClient& client, const GetRange& get, const DownloadTarget& target,
    const std::filesystem::path& folder, const std::function<void(std::uint64_t)>& progress);

// The SHA-256 of the file's bytes as 64 lowercase hexadecimal digits, read
// in pieces of 1 MiB.
std::expected<std::string, IoError> sha256_file(const std::filesystem::path& path);

}  // namespace nolvi::kernel::net::download
