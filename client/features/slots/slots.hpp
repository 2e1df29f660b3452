#pragma once

#include <span>
#include <string_view>

#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/kernel/recovery/recovery_store.hpp"

// What is keyed by a note's path besides its file, carried along when the
// note is renamed: its page-history timeline, and its recovery slot of
// unsaved edits.
//
//   slots::follow_rename(history.get(), recovery.get(), vault_id, "a.md", "b.md");
//   slots::follow_rename(history.get(), recovery.get(), vault_id, moved_notes);
//
// Recovery slots stay where they are for now: the store of unsaved edits
// only answers whether a note has a slot, and moves none.
namespace nolvi::features::slots {

// Lets history follow the rename from `from` to `to` (a destination with
// its own timeline keeps it). Either store may be absent. Never fails the
// caller: failures are logged.
void follow_rename(history::db::HistoryDb* history, kernel::recovery::RecoveryStore* recovery,
                   std::string_view vault_id, std::string_view from, std::string_view to);
// The same for many notes at once (a moved folder), in order, with one
// commit to history.
void follow_rename(history::db::HistoryDb* history, kernel::recovery::RecoveryStore* recovery,
                   std::string_view vault_id,
                   std::span<const history::capture::RenamedPath> renames);

}  // namespace nolvi::features::slots
