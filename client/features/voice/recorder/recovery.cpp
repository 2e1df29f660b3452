/*
 * Finishes what interrupted recordings left behind in a vault's assets folder.
 * recover_vault_recordings lists the folder, removes raw capture files, then takes the staged Ogg
 * files one at a time. finish_ogg_file cuts a file after its last usable page and marks that page
 * as the end; the file is then embedded in a note, unless one mentions it already, and moved to a
 * free name. A file that fails is logged and does not hold up the others.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/asset_files/asset_files.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/features/voice/player/player.hpp"
#include "client/features/voice/recorder/recorder.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/platform/trash/trash.hpp"

namespace nolvi::features::voice::recorder::recovery {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::voice::recorder::recovery";
// Bit in an Ogg page's header type, byte 5 of the page, that marks the last page of a stream.
constexpr std::uint8_t kEndOfStream = 0x04;
constexpr std::uint32_t kMaxCollisions = 9'999;

CommandError io_error(int err, std::string_view what) {
  return CommandError::io(IoError::from_errno(err, what));
}

// Gives the page back its checksum over the header with the field zeroed.
void seal_page(std::vector<std::uint8_t>& page) {
  for (int i = 0; i < 4; ++i) page[22 + i] = 0;
  // The sum runs over the whole vector, so the caller must pass the complete page, body included.
  // It is stored low byte first: 0x11223344 becomes 44 33 22 11 in bytes 22 to 25.
  const std::uint32_t crc = ogg_crc(page);
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

// A name from which audio_id_of_name can read an id is left out, even though its prefix and ending
// match.
bool is_staged_recording(std::string_view name) {
  return name.starts_with(inbox::kAudioPrefix) && name.ends_with(".ogg") &&
         !inbox::audio_id_of_name(name);
}

// The first free "stem.ogg" / "stem-k.ogg" in `assets` from `first` up.
Result<std::string> free_recording_name(const stdfs::path& assets, const std::string& stem,
                                        std::uint32_t first) {
  for (std::uint32_t k = first; k <= kMaxCollisions; ++k) {
    const std::string name = kernel::fs::numbered_file_name(stem, k, "ogg");
    struct stat st {};
    // lstat does not follow links, so a dangling symlink counts as taken, and so does any name
    // whose lookup fails with something other than ENOENT. Nothing reserves the returned name; the
    // caller keeps the file write lock until the move is done.
    if (::lstat((assets / name).c_str(), &st) != 0 && errno == ENOENT) return name;
  }
  return std::unexpected(
      CommandError::invalid_path(fmt::format("too many name collisions for {}.ogg", stem)));
}

}  // namespace

std::string RecoveryOutcome::describe() const {
  switch (kind) {
    case Kind::RawCaptureRemoved: return fmt::format("a raw capture file was removed: {}", path);
    case Kind::Discarded:
      return fmt::format("a recording without audio went to the trash: {}", path);
    case Kind::Recovered:
      if (filed_in) return fmt::format("placed as {}, embedded in {}", path, *filed_in);
      return fmt::format("placed as {}", path);
  }
  return path;
}

// Returns false, with the file unchanged, when the scan meets no page with a body. Returns true
// once the file ends in a marked page and is synced.
Result<bool> finish_ogg_file(const stdfs::path& root, std::string_view rel) {
  auto file = player::open_recording_file(root, rel, O_RDWR);
  if (!file) return std::unexpected(std::move(file.error()));
  const int fd = file->get();
  // Does not wait: a file locked elsewhere comes back as WouldBlock, which the caller treats as
  // "leave it for now" and not as a failure. The lock lasts as long as the descriptor is open.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(CommandError::io(
          IoError(IoErrorKind::WouldBlock, fmt::format("{} is being written", rel))));
    }
    return std::unexpected(io_error(errno, rel));
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return std::unexpected(io_error(errno, rel));
  const auto length = static_cast<std::uint64_t>(end);

  std::optional<std::uint32_t> serial;
  std::optional<player::OggPage> last;
  std::uint64_t at = 0;
  while (true) {
    auto page = player::read_page_at(fd, at, length);
    if (!page) return std::unexpected(std::move(page.error()));
    if (!*page) break;
    at = (*page)->end();
    if (!serial) serial = (*page)->serial;
    // Only pages with the first page's serial and a body can become the end. The page is moved
    // from here, so its end and serial are read beforehand.
    if ((*page)->serial == *serial && !(*page)->body.empty()) last = std::move(**page);
  }
  if (!last) return false;

  // Drops whatever follows the chosen page, such as a half-written one: with pages ending at 100,
  // 4,177 and 8,254 in a file of 9,000 bytes, 8,254 remain. This comes before the end mark, so no
  // bytes follow a marked page.
  if (::ftruncate(fd, static_cast<off_t>(last->end())) != 0) {
    return std::unexpected(io_error(errno, rel));
  }
  if ((last->header_type & kEndOfStream) == 0) {
    std::vector<std::uint8_t> page(static_cast<std::size_t>(last->length));
    std::size_t done = 0;
    while (done < page.size()) {
      const ssize_t got = ::pread(fd, page.data() + done, page.size() - done,
                                  static_cast<off_t>(last->offset + done));
      if (got < 0 && errno == EINTR) continue;
      // A read of zero bytes sets no errno, so it is reported as EIO; retrying it would loop
      // forever.
      if (got <= 0) return std::unexpected(io_error(got < 0 ? errno : EIO, rel));
      done += static_cast<std::size_t>(got);
    }
    page[5] |= kEndOfStream;
    seal_page(page);
    std::size_t written = 0;
    // Only the flag in byte 5 and the checksum in bytes 22 to 25 have changed, so the 27 fixed
    // header bytes are enough and the body on disk stays untouched.
    while (written < 27) {
      const ssize_t put = ::pwrite(fd, page.data() + written, 27 - written,
                                   static_cast<off_t>(last->offset + written));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return std::unexpected(io_error(put < 0 ? errno : EIO, rel));
      written += static_cast<std::size_t>(put);
    }
  }
  // Also needed when the end mark was already there, since the truncation may have changed the
  // file.
  if (::fsync(fd) != 0) return std::unexpected(io_error(errno, rel));
  return true;
}

// Reports no errors to the caller: an empty result can mean that nothing was left behind or that
// recovery could not start, which the log tells apart in most cases.
std::vector<RecoveryOutcome> recover_vault_recordings(platform::shell::App& app,
                                                      std::string_view vault_id) {
  std::vector<RecoveryOutcome> outcomes;
  auto writes = files::page_writes(app);
  if (!writes) {
    log::warn(kTarget, "recording recovery did not run", {{"error", writes.error()}});
    return outcomes;
  }
  auto root = vaults::resolve_vault_root(*writes->state, vault_id);
  auto assets = root ? kernel::fs::resolve_vault_path(*root, "assets")
                     : Result<stdfs::path>(std::unexpected(root.error()));
  if (!assets) {
    log::warn(kTarget, "recording recovery did not run", {{"error", assets.error().message()}});
    return outcomes;
  }
  auto recorder = app.states().try_get<VoiceRecorder>();
  auto in_progress = [&]() -> std::optional<stdfs::path> {
    return recorder ? current_recording_path(*recorder) : std::nullopt;
  };

  std::vector<std::string> raw;
  std::vector<std::string> staged;
  {
    DIR* dir = ::opendir(assets->c_str());
    if (dir == nullptr) return outcomes;
    const std::optional<stdfs::path> current = in_progress();
    std::optional<stdfs::path> twin;
    // The raw capture beside a running recording has the same name with the ending pcm, so both
    // are kept out of the lists.
    if (current) twin = stdfs::path(*current).replace_extension("pcm");
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || !base::is_valid_utf8(name)) continue;
      const stdfs::path full = *assets / name;
      if ((current && full == *current) || (twin && full == *twin)) continue;
      if (inbox::is_raw_capture_name(name)) {
        raw.push_back(name);
      } else if (is_staged_recording(name)) {
        staged.push_back(name);
      }
    }
    ::closedir(dir);
  }
  // readdir gives no fixed order. Sorting makes the order of work, and so the numbers given to
  // colliding names, repeatable.
  std::sort(raw.begin(), raw.end());
  std::sort(staged.begin(), staged.end());

  for (const std::string& name : raw) {
    auto path = kernel::fs::resolve_vault_path(*root, "assets/" + name);
    auto removed =
        path ? inbox::remove_if_present(*path) : Result<void>(std::unexpected(path.error()));
    if (!removed) {
      log::warn(kTarget, "a raw capture file stays",
                {{"error", removed.error().message()}, {"staging", name}});
      continue;
    }
    outcomes.push_back({RecoveryOutcome::Kind::RawCaptureRemoved, "assets/" + name, std::nullopt});
  }

  for (const std::string& name : staged) {
    const std::string rel = "assets/" + name;
    // An error is logged below, an empty optional means the file is in use and is passed over
    // silently, and a value is added to the outcomes.
    auto step = [&]() -> Result<std::optional<RecoveryOutcome>> {
      auto path = kernel::fs::resolve_vault_path(*root, rel);
      if (!path) return std::unexpected(std::move(path.error()));
      // The recording may have begun since the listing: asked afresh for
      // each file, before the file write lock (the recorder takes its own
      // lock, then this one).
      if (in_progress() == *path) return std::optional<RecoveryOutcome>();
      // Held until this step returns, so the choice of name, the embed and the move happen under
      // one lock. It is released between files.
      auto held = writes->lock->lock();
      if (!held) return std::unexpected(std::move(held.error()));
      auto finished = finish_ogg_file(*root, rel);
      if (!finished) {
        if (finished.error().is_io(IoErrorKind::WouldBlock))
          return std::optional<RecoveryOutcome>();
        return std::unexpected(std::move(finished.error()));
      }
      if (!*finished) {
        if (auto trashed = platform::trash::move_to_trash(*path); !trashed) {
          return std::unexpected(std::move(trashed.error()));
        }
        return std::optional<RecoveryOutcome>(
            {RecoveryOutcome::Kind::Discarded, rel, std::nullopt});
      }
      const std::string final_name = name.substr(std::string_view(".nolvi-").size());
      auto [stem, number] = parse_recording_name(final_name);
      auto dir = ensure_assets_dir(*root);
      if (!dir) return std::unexpected(std::move(dir.error()));
      auto chosen = free_recording_name(*dir, stem, number);
      if (!chosen) return std::unexpected(std::move(chosen.error()));
      const std::string asset_path = "assets/" + *chosen;
      // The embed is written before the move. If a run stops between the two, the staged file is
      // still there; the next run picks the same name while it is free, finds it mentioned and
      // adds no second embed.
      auto mentioned = asset_files::asset_mentioned_in_notes(*root, *chosen);
      if (!mentioned) return std::unexpected(std::move(mentioned.error()));
      std::optional<std::string> filed_in;
      if (!*mentioned) {
        // The day on which recovery runs, not the day of the recording.
        const std::string day = today_date(&app, std::chrono::system_clock::now());
        auto placed = place_recording_embed(*writes, vault_id, day, asset_path, held->second);
        if (!placed) return std::unexpected(std::move(placed.error()));
        filed_in = placed->first;
      }
      auto moved = inbox::place_audio(*root, *path, asset_path);
      if (!moved) return std::unexpected(std::move(moved.error()));
      return std::optional<RecoveryOutcome>(
          {RecoveryOutcome::Kind::Recovered, std::move(*moved), std::move(filed_in)});
    }();
    if (!step) {
      log::warn(kTarget, "a recording was not recovered",
                {{"error", step.error().message()}, {"staging", name}});
    } else if (*step) {
      outcomes.push_back(std::move(**step));
    }
  }

  for (const RecoveryOutcome& outcome : outcomes) {
    log::info(kTarget, "recovered an interrupted recording", {{"outcome", outcome.describe()}});
  }
  return outcomes;
}

}  // namespace nolvi::features::voice::recorder::recovery
