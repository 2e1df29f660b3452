#pragma once

// Page files: the small rules every command that names a page or a folder
// of a vault shares (page paths, note titles, typed names, the folders Nolvi
// keeps at the top of a vault, journal day paths), the listings of a
// vault's notes, folders and journal days, reading a page by vault id,
// every write of a page file (the guarded save against the hash the editor
// last saw, new notes, conflict copies, journal days and the journal
// template), and the moves, renames and deletions of notes and folders.
//
//   files::note_title("notes/Plan.md")              // "Plan"
//   files::note_file_name("  Plan  ")               // "Plan.md"
//   files::journal::note_day("journal/2025-03-05.md")
//   auto notes = files::collect_note_paths(root);   // byte order of rel_path
//   auto page = files::read_note(state, vault_id, "Notes/Plan.md");
//
//   auto writes = files::page_writes(app);          // the registered states
//   auto hash = files::write_page_locked(*writes, vault_id, "Notes/Plan.md", bytes,
//                                        page->hash, RevisionKind::Save,
//                                        Provenance::observed(), WriteMode::Replace);
//   auto note = files::create_copy_indexed(*writes, vault_id, root, "Notes/New.md", text);
//   auto plan = files::create_named_note(*writes, vault_id, "Plan");   // Plan.md
//   auto day = files::journal::open_or_create_day(*writes, vault_id, "2025-03-05",
//                                                 files::journal::Deletions::Honour);
//   auto moved = files::move_note(*writes, vault_id, "Inbox/Plan.md", "Projects");
//   auto gone = files::delete_notes(*writes, vault_id, {"a.md", "b.md"});  // failures
//   auto folder = files::folders::move_folder(*writes, vault_id, "Work", "Archive");
//
// Every write holds `FileWriteLock` from its look at the disk to its
// history capture, then re-indexes the page and thins history outside it;
// those follow-up steps log their failures and never fail the write. A
// page path is vault-relative with "/" separators. Vaults (the id to
// folder lookups) sit below this module.
//
// This header holds the two command tables; every family above has a
// header of its own beside it, included here: paths.hpp (the shared
// rules, below all the others), read.hpp, writes.hpp (`PageWrites`, below
// every family that writes), new_notes.hpp, journal.hpp, moves.hpp,
// deletes.hpp, folders.hpp and lifecycle.hpp. Code that uses one family
// includes that header, not this one.

#include <span>

#include "client/features/files/deletes.hpp"
#include "client/features/files/folders.hpp"
#include "client/features/files/journal.hpp"
#include "client/features/files/lifecycle.hpp"
#include "client/features/files/moves.hpp"
#include "client/features/files/new_notes.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/read.hpp"
#include "client/features/files/writes.hpp"
#include "client/platform/shell/invocation.hpp"

namespace nolvi::features::files {

// read_file, file_hash, save_document, save_conflict_copy,
// create_journal_template, list_page_blocks, list_markdown, list_folders,
// create_note_in_folder, create_file, open_journal_day and
// list_journal_days.
std::span<const platform::shell::CommandBinding> commands();

// move_file, rename_file, undo_move, delete_file, delete_files,
// create_folder, delete_folder, folder_contents, move_folder and
// rename_folder.
std::span<const platform::shell::CommandBinding> operation_commands();

}  // namespace nolvi::features::files
