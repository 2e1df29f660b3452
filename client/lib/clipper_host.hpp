#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The browser clipper's native-messaging host: a short-lived process the
// browser starts, which files one clip into the capture inbox and answers
// with one length-prefixed JSON frame on standard output.
namespace nolvi::lib::clipper_host {

// The clipper extension's id, which the browser passes as the second
// argument, and the host's native-messaging name (its manifest's "name").
inline constexpr std::string_view kExtensionId = "clipper@nolvi.app";
inline constexpr std::string_view kHostName = "app.nolvi.clipper";

// Longest request payload read; a longer frame is refused unread.
inline constexpr std::uint32_t kMaxFrame = 1u << 20;
// Longest serialised capture record staged.
inline constexpr std::size_t kMaxRecord = 65536;

enum class ClipRefusal {
  FrameTooLarge,
  Malformed,
  UnknownKind,
  BodyTooLarge,
  NothingToFile,
  NotStaged
};

std::string_view refusal_name(ClipRefusal r);
std::string_view refusal_code(ClipRefusal r);
std::string_view refusal_reason(ClipRefusal r);

enum class BodyFormat { Text, Markdown };

// The request, as the extension sends it.
struct ClipRequest {
  std::string kind;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> body;
  BodyFormat body_format = BodyFormat::Text;
  std::optional<std::string> captured_at;
};

// Reads the payload; none when it is not such an object.
std::optional<ClipRequest> read_clip_request(std::string_view payload);

// "none", "lower", "upper", "digit", "punct" or "non-ascii": the class of
// the kind's first character, the only thing logged about a refused kind.
std::string_view first_char_class(std::string_view kind);
std::size_t scalar_count(std::string_view text);

// The day of a clip: the first ten characters of `captured_at` when they
// are a real calendar date "YYYY-MM-DD", else today's local date.
std::string capture_day(const std::optional<std::string>& captured_at);

// A 12-character id over "0123456789abcdefghijklmnopqrstuvwxyz" from the
// OS's secure random source; `fill` draws the random bytes (24 at a time)
// and returns false when it cannot.
std::optional<std::string> mint_clip_id(bool (*fill)(std::uint8_t* out, std::size_t n));
bool secure_random(std::uint8_t* out, std::size_t n);

// Where the inbox is: "<data root from the pointer file>/inbox" when the
// manifest's folder holds the pointer file, else the default inbox.
std::optional<std::filesystem::path> inbox_folder(const std::filesystem::path& manifest_path);

// Runs the host: reads the request frame from `in_fd`, writes the reply
// frame to `out_fd` and its diagnostic lines to `err_fd`; returns the exit
// status.
int run(const std::filesystem::path& manifest_path, int in_fd, int out_fd, int err_fd);

}  // namespace nolvi::lib::clipper_host
