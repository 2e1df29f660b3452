/*
 * Describes files dropped on the window to the page, and later turns one of them into a held
 * picture. deliver_drop describes each path, stores the paths in Drops under a new token and emits
 * the token with the descriptions. hold_dropped_image comes back with that token and a position,
 * finds the path and reads the file from scratch, as it may have changed since it was described.
 * Drops is the state the two halves share, and its lock covers just the list, not the file reads.
 * The command at the end unpacks its arguments and runs the second half on the blocking pool.
 */
#include "client/features/files/dropped/dropped.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/files/capture/capture.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"
#include "text/text.hpp"

namespace nolvi::features::files::dropped {

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::files::dropped";

// How many leading bytes name a picture's type.
constexpr std::uint64_t kSignatureBytes = 12;

// Never waits on a FIFO or takes a terminal; follows links, as the user
// dropped what the link names.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool is_escaped(char32_t cp) {
  if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) return true;
  switch (cp) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '}':
    case '|': return true;
    // Catches the spaces that the control ranges above leave out, such as U+0020 and U+2003.
    default: return text::is_white_space(cp);
  }
}

CommandError io_errno(int code) { return CommandError::io(IoError::from_errno(code)); }

// ENOTDIR counts as gone too: a parent folder replaced by a file means the dropped path no longer
// exists.
bool is_gone(int code) { return code == ENOENT || code == ENOTDIR; }

}  // namespace

// ------------------------------------------------------------------ drops

Drops::Drops(paste::SteadyClock clock) : clock_(std::move(clock)) {
  // An empty clock, the constructor's default, is replaced here so that the other methods can call
  // it without checking.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// Gives back the guard with the lock still held, so the caller works on the very list that was
// just cleared of old drops, with no gap between the two steps.
base::PoisonMutex<Drops::Entries>::Guard Drops::locked_fresh() {
  auto entries = entries_.lock();
  const auto now = clock_();
  std::erase_if(*entries, [&](const DropEntry& e) { return now - e.created > kDropLifetime; });
  return entries;
}

void Drops::remember(std::string token, std::vector<std::filesystem::path> paths) {
  auto entries = locked_fresh();
  // Adding at the back while the lock is held keeps the oldest drop in front, which is what lets
  // pop_front push out the right one: a ninth drop removes the first.
  entries->push_back({std::move(token), std::move(paths), clock_()});
  while (entries->size() > kMaxDrops) entries->pop_front();
}

// The path is copied out, so the lock is released before the caller touches the file.
std::optional<std::filesystem::path> Drops::path_at(std::string_view token, std::uint64_t index) {
  auto entries = locked_fresh();
  for (const DropEntry& e : *entries) {
    if (e.token != token) continue;
    if (index >= e.paths.size()) return std::nullopt;
    return e.paths[index];
  }
  return std::nullopt;
}

// ------------------------------------------------------------ description

std::string escape_link(std::string_view raw) {
  // Repairing the text first means the loop decodes only well-formed sequences and the result can
  // go into JSON.
  const std::string text = base::utf8_lossy(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = text::decode_utf8(text, i, cp);
    if (!is_escaped(cp)) {
      out.append(text, i, len);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      // Works on the bytes of the character, not on its code point: U+00A0 is C2 A0 in UTF-8 and
      // comes out as "%C2%A0".
      for (std::size_t k = i; k < i + len; ++k) {
        const auto b = static_cast<unsigned char>(text[k]);
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
      }
    }
    i += len;
  }
  return out;
}

DroppedFile describe(const std::filesystem::path& path) {
  using Kind = DroppedFile::Kind;
  // Decided on the text alone, before any file call, so a relative entry is never looked up
  // against the working directory.
  if (!path.is_absolute()) return {Kind::Link, {}, 0, escape_link(path.native())};
  struct stat st {};
  // Only a regular file can be a picture; a FIFO or a device is never opened.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  kernel::fs::UniqueFd fd(::open(path.c_str(), kOpenFlags));
  // Checked again on the open descriptor, because the path may name something else by now. The
  // size reported then belongs to the same file as the bytes read below.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto head = kernel::fs::read_at_most(fd, kSignatureBytes);
  if (!head) return {};
  const auto mime = capture::accepted_image_mime(*head);
  if (!mime) return {};
  return {Kind::Image, std::string(*mime), static_cast<std::uint64_t>(st.st_size), {}};
}

platform::shell::Json dropped_file_json(const DroppedFile& file) {
  using platform::shell::Json;
  switch (file.kind) {
    case DroppedFile::Kind::Image:
      return Json{{"kind", "image"}, {"mime", file.mime}, {"size", file.size}};
    case DroppedFile::Kind::Link: return Json{{"kind", "link"}, {"url", file.url}};
    case DroppedFile::Kind::Other: break;
  }
  return Json{{"kind", "other"}};
}

std::string deliver_drop(platform::shell::App& app, Drops& drops, FileDrop drop) {
  using platform::shell::Json;
  Json files = Json::array();
  std::size_t images = 0;
  // Each path gets one entry, "other" included, so a position in the page's list is also the index
  // into the remembered paths.
  for (const auto& path : drop.paths) {
    const DroppedFile file = describe(path);
    images += file.kind == DroppedFile::Kind::Image;
    files.push_back(dropped_file_json(file));
  }
  log::info(kTarget, "the OS dropped files on the window",
            {{"files", drop.paths.size()}, {"images", images}});
  std::string token = paste::new_token();
  // Remembered before the event goes out, since the page may answer with the token at once. The
  // paths are moved away here, so this must follow the loop and the log line that read them.
  drops.remember(token, std::move(drop.paths));

  // JSON has no NaN or infinity, so a coordinate that is not finite is sent as null.
  const auto position = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  // The headless shell reaches every connected page; a windowed one would
  // address `drop.window_label` alone.
  auto sent = app.emit("editor-file-drop", Json{{"token", token},
                                                {"x", position(drop.x)},
                                                {"y", position(drop.y)},
                                                {"files", std::move(files)}});
  if (!sent) {
    log::warn(kTarget, "the file drop could not be sent to the page", {{"error", sent.error()}});
  }
  return token;
}

// ---------------------------------------------------------------- holding

Result<std::string> hold_dropped_image(kernel::config::AppState& state, Drops& drops,
                                       paste::PasteHold& holds, const std::string& vault_id,
                                       std::string_view token, std::uint64_t index, bool invert) {
  const auto path = drops.path_at(token, index);
  if (!path) return std::unexpected(CommandError::dropped_file_gone());
  // Only the check counts: the root itself goes unused, and a vault that doesn't resolve stops the
  // call before the file is read.
  if (auto root = vaults::resolve_vault_root(state, vault_id); !root) {
    return std::unexpected(std::move(root.error()));
  }
  auto policy = paste::PastePolicy::load(state, invert);
  if (!policy) return std::unexpected(std::move(policy.error()));

  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (is_gone(errno)) return std::unexpected(CommandError::dropped_file_gone());
    return std::unexpected(io_errno(errno));
  }
  // A folder now standing at the path is answered like a missing file, not like an unsupported
  // picture.
  if (S_ISDIR(st.st_mode)) return std::unexpected(CommandError::dropped_file_gone());
  // A FIFO, socket or device holds no picture; it is not read.
  if (!S_ISREG(st.st_mode)) return std::unexpected(CommandError::image_unsupported());
  kernel::fs::UniqueFd fd(::open(path->c_str(), kOpenFlags));
  if (!fd) {
    // The file can still vanish between stat and open, so the same mapping is needed here.
    if (is_gone(errno)) return std::unexpected(CommandError::dropped_file_gone());
    return std::unexpected(io_errno(errno));
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(CommandError::image_unsupported());
  // Asks for one byte more than the ceiling, so a file that is too long can be told from one that
  // just fits: with a ceiling of 100, a file of 100 bytes gives 100 and a longer one 101.
  auto bytes = kernel::fs::read_at_most(fd, policy->input_ceiling + 1);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  const auto mime = capture::accepted_image_mime(*bytes);
  // The type comes from the content, never from the file's name.
  const auto extension = mime ? paste::extension_for_mime(*mime) : std::nullopt;
  if (!extension) return std::unexpected(CommandError::image_unsupported());
  auto prepared = paste::prepare_image(std::move(*bytes), *extension, *policy);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return holds.hold(vault_id, std::move(*prepared));
}

namespace {

namespace args = platform::shell::args;
using platform::shell::Invocation;
using platform::shell::Json;

void hold_dropped_image_command(Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto token = args::required<std::string>(call, "token");
  if (!token) return void(call.reply.reject(token.error()));
  auto index = args::required<std::uint64_t>(call, "index");
  if (!index) return void(call.reply.reject(index.error()));
  auto invert = args::optional<bool>(call, "invertOptimize");
  if (!invert) return void(call.reply.reject(invert.error()));
  auto state = args::state<kernel::config::AppState>(call, "state");
  if (!state) return void(call.reply.reject(state.error()));
  auto drops = args::state<Drops>(call, "drops");
  if (!drops) return void(call.reply.reject(drops.error()));
  auto holds = args::state<paste::PasteHold>(call, "hold");
  if (!holds) return void(call.reply.reject(holds.error()));
  // The strings are moved into the closure and the states captured by value as args::state gave
  // them, so the work refers to none of this function's locals. A missing "invertOptimize" counts
  // as false.
  auto held = platform::shell::run_blocking(
      call, [state = *state, drops = *drops, holds = *holds, vault_id = std::move(*vault_id),
             token = std::move(*token), index = *index, invert = invert->value_or(false)] {
        return hold_dropped_image(*state, *drops, *holds, vault_id, token, index, invert);
      });
  if (!held) return platform::shell::answer(call.reply, held.error());
  call.reply.resolve(Json(std::move(*held)));
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"hold_dropped_image", &hold_dropped_image_command},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::files::dropped
