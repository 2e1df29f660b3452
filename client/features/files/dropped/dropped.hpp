#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/features/files/paste/paste.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"

// Files dropped on a window. The page never sees a dropped path: each drop
// is described to it in the event "editor-file-drop" (an image with its
// type and size, a link with its escaped text, or "other") under a random
// drop token, and the paths are remembered for a few minutes. When the page
// inserts one as a picture it calls `hold_dropped_image` with the token and
// the file's position; the file is read, prepared like a pasted picture and
// held as a paste hold until the page commits it.
//
//   dropped::deliver_drop(app, drops, {"main", paths, x, y});   // on the blocking pool
//   auto token = dropped::hold_dropped_image(state, drops, holds, "v1", drop_token, 0, false);
//
// Describing a drop reads at most 12 bytes of each file; only regular files
// are images, and nothing is ever waited on (a FIFO is "other").
namespace nolvi::features::files::dropped {

// A drop older than this is forgotten the next time the drops are used;
// exactly this old is still remembered.
inline constexpr std::chrono::seconds kDropLifetime{300};
// At most this many drops are remembered; a newer one pushes out the oldest.
inline constexpr std::size_t kMaxDrops = 8;

struct DropEntry {
  std::string token;
  std::vector<std::filesystem::path> paths;  // as delivered, whatever their kind
  std::chrono::steady_clock::time_point created;
};

// The remembered drops, oldest first. Not persisted; an earlier holder of
// the lock that ended abnormally does not stop the next.
class Drops {
 public:
  explicit Drops(paste::SteadyClock clock = {});

  void remember(std::string token, std::vector<std::filesystem::path> paths);
  // The path at `index` of the drop with this token (compared byte for
  // byte); none when no such drop is remembered or the index is past its
  // end. The drop stays remembered.
  std::optional<std::filesystem::path> path_at(std::string_view token, std::uint64_t index);

 private:
  using Entries = std::deque<DropEntry>;
  base::PoisonMutex<Entries>::Guard locked_fresh();

  paste::SteadyClock clock_;
  base::PoisonMutex<Entries> entries_;
};

// How one dropped path is described to the page.
struct DroppedFile {
  enum class Kind { Image, Link, Other };
  Kind kind = Kind::Other;
  std::string mime;        // Image: "image/png", "image/jpeg", "image/gif" or "image/webp"
  std::uint64_t size = 0;  // Image: the file's length
  std::string url;         // Link: the entry's text, escaped
};

// Image only for a regular file whose first bytes carry one of the four
// picture signatures; a path that is not absolute is a link; the rest
// (folders, unreadable files, FIFOs, devices, other content) is other.
DroppedFile describe(const std::filesystem::path& path);

// {"kind": "image", "mime", "size"}, {"kind": "link", "url"} or {"kind": "other"}.
platform::shell::Json dropped_file_json(const DroppedFile& file);

// The text with every white-space character, every control character and
// each of `"<>\^`{|}` written as "%" and two uppercase hexadecimal digits
// per UTF-8 byte; ill-formed UTF-8 becomes U+FFFD first. "%", "#", "?" and
// other letters stay as they are.
std::string escape_link(std::string_view text);

// One drop as the window system reports it.
struct FileDrop {
  std::string window_label;
  std::vector<std::filesystem::path> paths;
  double x = 0;
  double y = 0;
};

// Describes every path, logs the drop, remembers it under a new token and
// emits "editor-file-drop" ({"token", "x", "y", "files"}); a failure to emit
// is logged and the drop stays remembered. Gives the token. Runs on the
// blocking pool: it touches files.
std::string deliver_drop(platform::shell::App& app, Drops& drops, FileDrop drop);

// Reads the dropped file at `index` of the drop `token`, prepares it like a
// pasted picture and holds it; gives the hold's token. The drop is looked
// up before the vault is resolved, and nothing changes when it fails.
Result<std::string> hold_dropped_image(kernel::config::AppState& state, Drops& drops,
                                       paste::PasteHold& holds, const std::string& vault_id,
                                       std::string_view token, std::uint64_t index, bool invert);

// `hold_dropped_image`, for the dispatcher.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::files::dropped
