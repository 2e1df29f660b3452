#pragma once

// What the round settles before it moves pages. Here: whether a journal
// day page gets its sync identity yet. A journal day whose file still holds
// exactly the bytes it was born with is an unwritten day (the journal makes
// one for every day the user opens); registering it would push an empty
// page that every device then holds a copy of. The inbound leg asks before
// it registers a page file found without an identity, and an unwritten day
// is looked at again in the next round.
//
//   if (prep::defers_journal_identity(ctx.inputs.history, folder, "work", path)) continue;

#include <filesystem>
#include <string_view>

namespace nolvi::features::history::db {
class HistoryDb;
}

namespace nolvi::features::sync::drive::run::prep {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::drive::run::prep";
inline constexpr std::string_view kDefers = "an unwritten journal day defers its sync identity";

// Whether `path` names a journal day: "journal/", then a file name whose
// part before ".md" is a valid "YYYY-MM-DD" date, directly in that folder.
bool is_journal_day(std::string_view path);

// True (with a debug line) when the vault has page history, `path` is a
// journal day, and its file holds exactly its birth bytes. Never fails:
// no history, no birth, an unreadable history or file all answer false.
bool defers_journal_identity(history::db::HistoryDb* history, const std::filesystem::path& folder,
                             std::string_view vault_id, std::string_view path);

}  // namespace nolvi::features::sync::drive::run::prep
