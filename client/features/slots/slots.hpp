#pragma once

#include <span>
#include <string_view>

#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/kernel/recovery/recovery_store.hpp"
#include "client/platform/shell/app.hpp"

// What is keyed by a note's path besides its file, carried along when the
// note is renamed: its page-history timeline, and its recovery slot of
// unsaved edits.
//
//   slots::follow_rename(app, history.get(), recovery.get(), vault_id, "a.md", "b.md");
//   slots::follow_rename(app, history.get(), recovery.get(), vault_id, moved_notes);
//
// History goes first. When the destination already holds another
// document's timeline, the slot stays at the source; so it does when the
// destination holds unsaved work of its own. A slot left behind whose page
// is gone is told to the user as an "unsaved_changes_found" activity
// message, and `list_orphaned_drafts` offers it. The caller holds
// `FileWriteLock`.
namespace nolvi::features::slots {

inline constexpr std::string_view kStaysAtSource =
    "the recovery slot stays at the source: another document's timeline holds the destination";

// Lets history follow the rename from `from` to `to` (a destination with
// its own timeline keeps it), then the recovery slot. Either store may be
// absent. Never fails the caller: failures are logged.
void follow_rename(platform::shell::App& app, history::db::HistoryDb* history,
                   kernel::recovery::RecoveryStore* recovery, std::string_view vault_id,
                   std::string_view from, std::string_view to);
// The same for many notes at once (a moved folder), in order, with one
// commit to history.
void follow_rename(platform::shell::App& app, history::db::HistoryDb* history,
                   kernel::recovery::RecoveryStore* recovery, std::string_view vault_id,
                   std::span<const history::capture::RenamedPath> renames);

// The slot's part alone, for a caller that let history follow the rename
// itself and got `history_said`.
void follow_slot(platform::shell::App& app, kernel::recovery::RecoveryStore* recovery,
                 std::string_view vault_id, std::string_view from, std::string_view to,
                 history::capture::RenameOutcome history_said);

}  // namespace nolvi::features::slots
