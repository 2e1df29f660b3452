/*
 * Lets the front end play Ogg Opus recordings by handle: open checks the path, builds a decoder
 * and stores it in VoicePlayers, window decodes a stretch of samples, and close drops the entry.
 * Calls share the handle map, guarded by lock_, and each player's reader, guarded by that player's
 * own lock. lock_ is released before a player's lock is taken, so a long decode doesn't keep calls
 * for other handles from the map.
 */
#include <fcntl.h>

#include <fmt/format.h>

#include "client/base/diagnostics.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/features/voice/player/player.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::voice::player {

namespace args = platform::shell::args;
using platform::shell::Invocation;
using platform::shell::Json;

Result<std::uint32_t> VoicePlayers::insert(OggOpusReader reader) {
  std::lock_guard hold(lock_);
  if (players_.size() >= kMaxOpenPlayers) {
    return std::unexpected(CommandError::io(
        IoError(IoErrorKind::Other, "too many recordings are open for playback; close one first")));
  }
  // 0 is kept free because open replies with it for an unsupported container. When last_handle_ is
  // 4294967295 the sum wraps to 0 and 1 is taken instead.
  std::uint32_t handle = last_handle_ + 1;
  if (handle == 0) handle = 1;
  last_handle_ = handle;
  players_[handle] = std::make_shared<Player>(std::move(reader));
  return handle;
}

// Returns a share, not a reference into the map, so a player closed during a decode lives on until
// that decode is done. Null means no such handle.
std::shared_ptr<VoicePlayers::Player> VoicePlayers::find(std::uint32_t handle) {
  std::lock_guard hold(lock_);
  auto it = players_.find(handle);
  return it == players_.end() ? nullptr : it->second;
}

// Locals are destroyed in reverse order, so gone must be declared before hold for the reader to be
// torn down with lock_ already free. A handle that isn't in the map is ignored, so closing twice
// gives the same reply.
void VoicePlayers::remove(std::uint32_t handle) {
  std::shared_ptr<Player> gone;  // released after the lock, when it is the last share
  std::lock_guard hold(lock_);
  auto it = players_.find(handle);
  if (it == players_.end()) return;
  gone = std::move(it->second);
  players_.erase(it);
}

namespace {

Json open_reply(std::uint32_t handle, bool supported, std::uint64_t duration_ms) {
  Json out = Json::object();
  out["handle"] = handle;
  out["container"] = supported ? "supported" : "unsupported";
  out["duration_ms"] = duration_ms;
  out["sample_rate"] = kSampleRate;
  out["channels"] = 1;
  return out;
}

std::shared_ptr<VoicePlayers> players_of(platform::shell::App& app) {
  auto players = app.states().try_get<VoicePlayers>();
  if (!players) base::diagnostics::panic("the voice players are not registered");
  return players;
}

void voice_audio_open(Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto rel_path = args::required<std::string>(call, "relPath");
  if (!rel_path) return void(call.reply.reject(rel_path.error()));
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  platform::shell::App& app = *call.app;
  auto done = platform::shell::run_blocking(call, [&]() -> Result<Json> {
    auto root = vaults::lookup_vault_path(*state, *vault_id);
    if (!root) return std::unexpected(std::move(root.error()));
    // Only the check counts here; the resolved path is dropped, and open_recording_file gets the
    // root and the relative path.
    if (auto resolved = kernel::fs::resolve_vault_path(*root, *rel_path); !resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
    auto file = open_recording_file(*root, *rel_path, O_RDONLY);
    if (!file) return std::unexpected(std::move(file.error()));
    auto reader = open_decoder(std::move(*file));
    if (!reader) return std::unexpected(std::move(reader.error()));
    // An empty reader isn't an error: the call succeeds with container "unsupported", handle 0 and
    // duration 0, and no player is stored.
    if (!*reader) return open_reply(0, false, 0);
    // Taken before insert, since the reader is moved from on the next line.
    const std::uint64_t duration = (*reader)->duration_ms();
    auto handle = players_of(app)->insert(std::move(**reader));
    if (!handle) return std::unexpected(std::move(handle.error()));
    return open_reply(*handle, true, duration);
  });
  platform::shell::answer(call.reply, done);
}

void voice_audio_window(Invocation&& call) {
  auto handle = args::required<std::uint32_t>(call, "handle");
  if (!handle) return void(call.reply.reject(handle.error()));
  auto from_ms = args::required<std::uint64_t>(call, "fromMs");
  if (!from_ms) return void(call.reply.reject(from_ms.error()));
  auto window_ms = args::required<std::uint32_t>(call, "windowMs");
  if (!window_ms) return void(call.reply.reject(window_ms.error()));
  if (call.app == nullptr) return void(call.reply.reject("no application"));
  platform::shell::App& app = *call.app;
  auto done = platform::shell::run_blocking(call, [&]() -> Result<std::vector<std::int16_t>> {
    if (*window_ms > kMaxWindowMs) {
      return std::unexpected(CommandError::io(
          IoError(IoErrorKind::InvalidInput,
                  fmt::format("a playback window is at most {} ms long", kMaxWindowMs))));
    }
    auto player = players_of(app)->find(*handle);
    if (!player) {
      return std::unexpected(CommandError::io(
          IoError(IoErrorKind::NotFound, fmt::format("no open audio handle {}", *handle))));
    }
    // The reader is shared by every call on this handle, so two windows for it decode one after
    // the other.
    std::lock_guard hold(player->lock);
    return decode_ogg_opus(player->reader, *from_ms, *window_ms);
  });
  if (!done) return platform::shell::answer(call.reply, done.error());
  std::vector<std::uint8_t> bytes;
  bytes.reserve(done->size() * 2);
  // Samples go out as two bytes each, low byte first, whatever the machine's own byte order: -2 is
  // 0xfffe as unsigned and becomes fe ff.
  for (std::int16_t s : *done) {
    const auto u = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  call.reply.resolve_bytes(std::move(bytes));
}

void voice_audio_close(Invocation&& call) {
  auto handle = args::required<std::uint32_t>(call, "handle");
  if (!handle) return void(call.reply.reject(handle.error()));
  if (call.app == nullptr) return void(call.reply.reject("no application"));
  platform::shell::App& app = *call.app;
  auto done = platform::shell::run_blocking(call, [&]() -> Result<Json> {
    players_of(app)->remove(*handle);
    return Json(nullptr);
  });
  platform::shell::answer(call.reply, done);
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"voice_audio_open", &voice_audio_open},
    {"voice_audio_window", &voice_audio_window},
    {"voice_audio_close", &voice_audio_close},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::voice::player
