#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/features/capture/capture.hpp"
#include "client/features/clipper/clipper.hpp"
#include "text/text.hpp"

// The browser clipper's native-messaging host: a short-lived process the
// browser starts, which files one clip into the capture inbox and answers
// with one length-prefixed JSON frame on standard output.
namespace nolvi::lib::clipper_host {

// The clipper extension's id and the host's native-messaging name.
using features::clipper::kExtensionId;
using features::clipper::kHostName;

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

using features::capture::BodyFormat;

// The request, as the extension sends it.
struct ClipRequest {
  std::string kind;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> body;
  BodyFormat body_format = BodyFormat::Text;
  std::optional<std::string> captured_at;
};

// Reads the payload; none when it is not such an object, when a field is
// given twice or has the wrong type, or when anything follows the object.
std::optional<ClipRequest> read_clip_request(std::string_view payload);

// "none", "lower", "upper", "digit", "punct" or "non-ascii": the class of
// the kind's first character, the only thing logged about a refused kind.
std::string_view first_char_class(std::string_view kind);
using text::scalar_count;

// Runs the host: reads the request frame from `in_fd`, writes the reply
// frame to `out_fd` and its diagnostic lines to `err_fd`; returns the exit
// status.
int run(const std::filesystem::path& manifest_path, int in_fd, int out_fd, int err_fd);

}  // namespace nolvi::lib::clipper_host
