#pragma once

// The journal: its template ("templates/journal.md") and the day pages
// made from it, opened or made by date, and the journal view's list of the
// days that have a page and the deleted ones history can bring back.
//
//   auto day = files::journal::open_or_create_day(writes, vault_id, "2025-03-05",
//                                                 files::journal::Deletions::Honour);
//   auto days = files::journal::list_journal_days(state, history, vault_id);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/read.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/atomic_write.hpp"

namespace nolvi::features::files {

// ---- The journal template ----

namespace templates {

inline constexpr std::string_view kJournalTemplatePath = "templates/journal.md";

// The template's text; none when it is missing, unreadable or not UTF-8
// (the last two logged).
std::optional<std::string> read_journal_template(const std::filesystem::path& root);

// Makes the template (declaring the outliner mode) unless it exists; the
// reply is its NoteRef either way and an existing template keeps its text.
Result<NoteRef> create_journal_template(PageWrites& writes, std::string_view vault_id);

}  // namespace templates

namespace journal {

// The text a new day starts as: the template with the trailing block
// anchors of its blocks dropped (not in code blocks or tables), so no day
// repeats the template's block ids.
std::string render_template(std::string_view text);

// The mode a day page opens in from the vault's template.
DefaultMode template_mode(const std::filesystem::path& root);

// Whether a day that was once there may be made again.
enum class Deletions : std::uint8_t {
  // A day the user deleted stays deleted: the path is answered and nothing
  // is created (opening a day, following a date link).
  Honour = 0,
  // The day is made again (filing content into it).
  Recreate = 1,
};

// True when history lists a deleted page last seen at `rel_path`; false
// without a history store or when its list can't be read.
bool is_deleted_day(history::db::HistoryDb* history, std::string_view vault_id,
                    std::string_view rel_path);

// The page of the day `date` ("YYYY-MM-DD", a real date), made when it is
// missing: an exclusive create in "journal/" seeded from the journal
// template, else from the new-file mode (empty, with a warning, when the
// editor section can't be read), recorded in history as created, indexed.
// Answers "journal/{date}.md" whether it was made or found. Holds
// `FileWriteLock` from before its look at the disk to the history capture;
// a caller that already holds it passes its guard as `held`.
Result<std::string> open_or_create_day(PageWrites& writes, std::string_view vault_id,
                                       std::string_view date, Deletions deletions,
                                       const kernel::fs::FileWriteLock::Guard* held = nullptr);

// A deleted day page that history can bring back.
struct DeletedJournalDay {
  std::string date;
  std::string page_id;  // 32 lowercase hexadecimal digits
  std::uint64_t revisions = 0;
  bool operator==(const DeletedJournalDay&) const = default;
};

// The journal view: the dates that have a page, and the dates that have
// none now but whose deleted page history keeps, both in date order.
struct JournalDays {
  std::vector<std::string> days;
  std::vector<DeletedJournalDay> deleted;
};
// {"days": [...], "deleted": [{"date", "page_id", "revisions"}, ...]}.
nlohmann::ordered_json to_json(const JournalDays& days);

// Reads the vault folder for the days and history (none: no deleted days)
// for the deleted ones; of several pages deleted from one day, the latest
// deleted. A history that can't be read is logged and leaves `deleted`
// empty.
Result<JournalDays> list_journal_days(kernel::config::AppState& state,
                                      history::db::HistoryDb* history, std::string_view vault_id);

}  // namespace journal

}  // namespace nolvi::features::files
