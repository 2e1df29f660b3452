/*
 * Sets a displaced file or link aside under a free name in its own folder, so its bytes survive
 * when another device's entry takes the path. Names are built from the original path, a UTC stamp
 * and a growing attempt number, and each is tried in turn. A candidate must be absent from the
 * caller's reserved names and from the live rows; the disk is settled last, by a move that fails
 * instead of replacing.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/scan.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/rename.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::sync::drive::assets {

namespace {

// Attempts run from 0 to 999, so the last suffix tried is -999; after that the call fails with an
// invalid-path error and the file stays where it was.
constexpr unsigned kAttempts = 1000;

// "YYYYMMDD-HHMMSS" in UTC.
std::string stamp(std::int64_t unix_secs) {
  using namespace std::chrono;
  // Times before 1970 are clamped to 0 and give 19700101-000000. Otherwise the whole days become
  // the date and the rest the time: 90,061 seconds is one day plus 3,661 seconds, so
  // 19700102-010101.
  const sys_seconds at{seconds{std::max<std::int64_t>(unix_secs, 0)}};
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

// Keeps the folder and the extension: "img/a.png" stamped 19700102-010101 becomes
// "img/a.conflict-19700102-010101.png" on attempt 0 and "img/a.conflict-19700102-010101-2.png" on
// attempt 2.
std::string name_with(std::string_view rel, std::string_view stamp_text, unsigned attempt) {
  const auto slash = rel.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : rel.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A dot in first place starts a hidden name, not an extension, so ".env" gets the whole suffix
  // at its end. Only the last dot counts: "a.tar.gz" keeps ".gz" at the end and has "a.tar" as its
  // stem.
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  std::string out = fmt::format("{}{}.conflict-{}", folder, stem, stamp_text);
  if (attempt > 0) out += fmt::format("-{}", attempt);
  if (has_ext) {
    out += '.';
    out += name.substr(dot + 1);
  }
  return out;
}

// A path without a slash gives an empty folder: "a.png" becomes "" and "a.png".
std::pair<std::string, std::string> split_last(std::string_view rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(rel)};
  return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}

// Moves the entry at `from` to `to` without replacing anything. A link
// moves as a link: the rename takes the entry itself, never its target.
Result<void> move_aside(const std::filesystem::path& root, std::string_view from,
                        std::string_view to) {
  struct stat st {};
  // A failed lstat takes this branch too, so the move itself reports what is wrong with the
  // source.
  if (::lstat((root / std::string(from)).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return kernel::fs::move_in_vault(root, from, to, kernel::fs::MoveKind::File);
  }
  const auto [from_folder, from_name] = split_last(from);
  const auto [to_folder, to_name] = split_last(to);
  // Neither folder is created: name_with keeps the source's folder, so the destination's already
  // exists.
  auto from_dir = kernel::fs::open_dir_in_vault(root, from_folder, false);
  if (!from_dir) return std::unexpected(std::move(from_dir.error()));
  auto to_dir = kernel::fs::open_dir_in_vault(root, to_folder, false);
  if (!to_dir) return std::unexpected(std::move(to_dir.error()));
  const int e = kernel::fs::detail::move_no_replace(from_dir->get(), from_name.c_str(),
                                                    to_dir->get(), to_name.c_str());
  // The errno is kept in the error because preserve_conflict_copy tells a taken name from a real
  // failure by the error's kind.
  if (e != 0) return std::unexpected(CommandError::io(IoError::from_errno(e)));
  // The new name's folder is synced before the old one's, so the arrival is recorded ahead of the
  // removal.
  kernel::fs::sync_folder(to_dir->get());
  kernel::fs::sync_folder(from_dir->get());
  return {};
}

}  // namespace

// A system clock set before 1970 reads as 0. stamp clamps again, since it also receives times from
// clocks passed in by callers.
std::int64_t system_unix_secs() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return std::max<std::int64_t>(secs, 0);
}

// Only builds the text; whether the name is free is not looked at here.
std::string conflict_copy_name(std::string_view rel, std::int64_t unix_secs, unsigned attempt) {
  return name_with(rel, stamp(unix_secs), attempt);
}

Result<std::string> preserve_conflict_copy(db::SyncDb& db, std::string_view vault_id,
                                           const std::filesystem::path& root, std::string_view rel,
                                           std::span<const std::string> reserved,
                                           const UnixClock& clock) {
  // The occupant may be a link: it moves as a link, its target untouched.
  if (auto occupant = resolve_asset_entry(root, rel); !occupant) {
    return std::unexpected(std::move(occupant.error()));
  }
  // Read once, so all attempts share one stamp and differ only in their number.
  const std::string stamp_text = stamp(clock());
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    std::string candidate = name_with(rel, stamp_text, attempt);
    // Reserved names are passed over even if nothing exists there yet.
    if (std::ranges::find(reserved, candidate) != reserved.end()) continue;
    auto row = db.live_asset_at_path(vault_id, candidate);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) continue;  // a row claims the name even while its file is gone
    if (auto at = kernel::fs::resolve_vault_path(root, candidate); !at) {
      return std::unexpected(std::move(at.error()));
    }
    // The move never replaces and keeps the occupant when it fails; a name
    // another program took meanwhile reads as taken.
    auto moved = move_aside(root, rel, candidate);
    if (moved) return candidate;
    // Only a taken name leads to another attempt. Any other failure would likely repeat for each
    // name, so it is returned at once.
    if (moved.error().is_io(IoErrorKind::AlreadyExists)) continue;
    return std::unexpected(std::move(moved.error()));
  }
  return std::unexpected(CommandError::invalid_path(
      fmt::format("too many conflict-copy name collisions for {}", rel)));
}

}  // namespace nolvi::features::sync::drive::assets
