#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/features/derived/guard.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::history::db {
class HistoryDb;
}  // namespace nolvi::features::history::db

// Tag notes: tagged blocks dated by how recently their notes changed: by page history
// where it knows when the note's current content came into being, else by
// the file's modification time.
//
//   auto notes = derived::tag_notes::tag_notes(app, state, cache, index, "v1", "idea");
namespace nolvi::features::derived {

using kernel::cache_db::BlockHit;

namespace tag_notes {

inline constexpr std::string_view kHistoryUnavailable =
    "history could not date the tagged notes; the files date them";
inline constexpr std::string_view kNoteUndated = "history could not date a note; its file dates it";
// A note larger than this is dated by its file whatever history says.
inline constexpr std::uint64_t kHistoryDatedBytes = 4'194'304;

struct TagNote {
  BlockHit hit;
  std::optional<std::uint64_t> changed_at_ms;
  friend bool operator==(const TagNote&, const TagNote&) = default;
};
// [{"hit": {...}, "changed_at_ms": number | null}, ...].
nlohmann::ordered_json to_json(const std::vector<TagNote>& notes);
// The same reply as compact JSON text, byte for byte what to_json(notes)
// dumps (bad UTF-8 replaced, as the channel writes it), without building
// the JSON value of every tagged block first.
std::string to_json_text(const std::vector<TagNote>& notes);

// What history says of one note path. Bounded: the content is known from
// that time on but may have been on disk earlier (an outside edit, an
// adoption), so the file's earlier time may win.
struct HistoryVerdict {
  enum class Kind : std::uint8_t { Undated, Exact, Bounded };
  Kind kind = Kind::Undated;
  std::uint64_t at_ms = 0;
  friend bool operator==(const HistoryVerdict&, const HistoryVerdict&) = default;
};

// The verdict for one path, read inside the caller's transaction.
Result<HistoryVerdict> date_note(sqlstore::Connection& conn, std::string_view rel_path,
                                 std::span<const std::uint64_t> machine_actors);

// The notes of a store holding no alias, all dated by one read inside the
// caller's transaction. Each note it settles has the verdict date_note
// gives it (Undated ones left out of `verdicts`); `alone` holds the places
// in `paths` of the notes it leaves to date_note: a path that is not valid
// UTF-8, a page id or mark of an odd type or width, a newest revision that
// is not plain, a trace that failed.
struct DatedTogether {
  std::unordered_map<std::string, HistoryVerdict> verdicts;
  std::vector<std::size_t> alone;
};
Result<DatedTogether> date_together(sqlstore::Connection& conn,
                                    const std::vector<std::string>& paths,
                                    std::span<const std::uint64_t> machine_actors);

// The verdicts of the distinct paths (Undated ones left out), all read in
// one rolled-back transaction on the vault's history connection. Failures
// are logged and leave paths undated; without a history store nothing is.
std::unordered_map<std::string, HistoryVerdict> date_by_history(history::db::HistoryDb* history,
                                                                std::string_view vault_id,
                                                                std::vector<std::string> paths);

// A file's modification time and size, read without following links;
// none when it can't be read or lies before 1970.
struct FileStamp {
  std::uint64_t modified_ms = 0;
  std::uint64_t size = 0;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& root, std::string_view rel_path);

// The note's date from its file and history's verdict.
std::optional<std::uint64_t> changed_at(const std::optional<FileStamp>& file,
                                        const HistoryVerdict& verdict);

// Dated first, newest first; then path bytewise and block position.
void sort_newest_first(std::vector<TagNote>& notes);

Result<std::vector<TagNote>> tag_notes(platform::shell::App& app, kernel::config::AppState& state,
                                       kernel::cache_db::CacheDb& cache, IndexState& index,
                                       std::string_view vault_id, std::string_view tag);

}  // namespace tag_notes

}  // namespace nolvi::features::derived
