/*
 * Saves given contents as a new note in the folder of an existing page, named after that page and
 * the local time. The clock comes in as two functions, one for Unix seconds and one for the
 * device's offset, and the stem is computed from their values alone. Creation itself tests whether
 * a name is free: a taken one leads to the next number.
 */
#include <chrono>

#include <fmt/format.h>

#include "client/features/files/new_notes.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/device_offset.hpp"
#include "client/kernel/fs/names.hpp"

namespace nolvi::features::files {
namespace {

// The first second after the year 9999.
constexpr std::int64_t kEndOf9999 = 253'402'300'800;
constexpr int kMaxTries = 10'000;

}  // namespace

LocalClock system_local_clock(platform::shell::App* app) {
  std::shared_ptr<kernel::device_offset::DeviceOffset> device;
  // Without an app or a DeviceOffset the offset stays empty, and the stem then shows UTC.
  if (app != nullptr) device = app->states().try_get<kernel::device_offset::DeviceOffset>();
  return LocalClock{
      [] {
        using namespace std::chrono;
        return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
      },
      [device] { return device ? device->current() : std::optional<std::int32_t>(); }};
}

// For 1700000000 seconds, 22:13 UTC on 2023-11-14, an offset of 120 minutes gives "(conflict
// 2023-11-15 0013)" after the title.
std::string conflict_copy_stem(std::string_view rel_path, std::int64_t unix_seconds,
                               std::optional<std::int32_t> offset_minutes) {
  using namespace std::chrono;
  // A later time would need a five-digit year, so the name falls back to 1970.
  if (unix_seconds >= kEndOf9999) unix_seconds = 0;
  const std::int64_t local = unix_seconds + std::int64_t{offset_minutes.value_or(0)} * 60;
  const sys_seconds at{seconds(local)};
  // Rounding down keeps the time of day positive before 1970: 0 seconds at offset -60 is
  // 1969-12-31 2300.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{at - day};
  return fmt::format("{} (conflict {:04}-{:02}-{:02} {:02}{:02})", note_title(rel_path),
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count());
}

Result<NoteRef> save_conflict_copy(PageWrites& writes, const LocalClock& clock,
                                   std::string_view vault_id, std::string_view rel_path,
                                   std::string_view contents) {
  auto root = vaults::resolve_vault_root(*writes.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::string stem =
      conflict_copy_stem(rel_path, clock.now_seconds(), clock.offset_minutes());
  // The page itself is not looked at: it may well be gone by now.
  const auto cut = rel_path.rfind('/');
  // The slash is kept: "a/b.md" gives "a/", and a page at the root gives an empty folder.
  const std::string_view folder =
      cut == std::string_view::npos ? std::string_view() : rel_path.substr(0, cut + 1);
  for (int n = 0; n < kMaxTries; ++n) {
    const std::string copy = std::string(folder) + kernel::fs::numbered_file_name(
                                                       stem, static_cast<std::uint64_t>(n), "md");
    auto made = create_copy_indexed(writes, vault_id, *root, copy, contents);
    if (made) return made;
    // Another name would not cure any other error, so it ends the search.
    if (!made.error().is_io(IoErrorKind::AlreadyExists)) return made;
  }
  return std::unexpected(
      CommandError::invalid_path(fmt::format("no free name for a conflict copy of {}", rel_path)));
}

}  // namespace nolvi::features::files
