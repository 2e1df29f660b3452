#pragma once

// New notes made from what the user or a refused save hands over: the
// conflict copy that keeps a refused save's text beside the page, an
// untitled note in a folder, a note named after what the user typed, and
// the first free name they take.
//
//   auto plan = files::create_named_note(writes, vault_id, "Plan");   // Plan.md
//   auto copy = files::save_conflict_copy(writes, files::system_local_clock(app),
//                                         vault_id, "Notes/Plan.md", text);

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/writes.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::features::files {

// ---- Conflict copies ----

// The wall clock in whole Unix seconds and the device's UTC offset in
// minutes (none: UTC). Tests set both.
struct LocalClock {
  std::function<std::int64_t()> now_seconds;
  std::function<std::optional<std::int32_t>()> offset_minutes;
};
// The system clock in UTC, with the device's offset as the front end last
// reported it to `app`'s kernel::device_offset::DeviceOffset (none without
// an application, or before a report).
LocalClock system_local_clock(platform::shell::App* app = nullptr);

// "{title} (conflict YYYY-MM-DD HHMM)" at the local time of `unix_seconds`.
// A time past the year 9999 counts as 1970-01-01 00:00 UTC.
std::string conflict_copy_stem(std::string_view rel_path, std::int64_t unix_seconds,
                               std::optional<std::int32_t> offset_minutes);

// Keeps the text of a refused save as a new note beside the page, named
// by `conflict_copy_stem` and numbered "-1", "-2", ... while names are
// taken (10,000 tries).
Result<NoteRef> save_conflict_copy(PageWrites& writes, const LocalClock& clock,
                                   std::string_view vault_id, std::string_view rel_path,
                                   std::string_view contents);

// ---- New notes ----

// The text a new note starts with, from the editor's new-file mode: the
// outliner front matter, or nothing. Fails when the editor section can't
// be read.
Result<std::string_view> new_note_text(kernel::config::AppState& state);

// The first name free in `folder` (a page path, empty for the top of the
// vault): "{stem}{extension}", then "{stem} 2{extension}" up to
// "{stem} 200{extension}". A name whose entry can't be examined counts as
// free: the exclusive create that follows still refuses to replace. All
// taken is InvalidPath "no free name for {stem} in this folder".
Result<std::string> free_name(const std::filesystem::path& root, std::string_view folder,
                              std::string_view stem, std::string_view extension);

// An untitled note with the first free name in `parent` (empty for the
// top of the vault), starting as the new-file mode says.
Result<NoteRef> create_note_in_folder(PageWrites& writes, std::string_view vault_id,
                                      std::string_view parent);

// A note at the top of the vault named after what the user typed, with
// its title as a first-level heading. A taken name is NoteNameTaken. Link
// following creates its missing pages through this too.
Result<NoteRef> create_named_note(PageWrites& writes, std::string_view vault_id,
                                  std::string_view name);

}  // namespace nolvi::features::files
