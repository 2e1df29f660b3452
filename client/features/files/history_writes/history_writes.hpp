#pragma once

// The page writers as history's restore and copy commands use them.
// History records every page write, so it can't call the writers itself;
// it finds them through the writer source registered at start-up:
//
//   app.states().manage(std::make_shared<history::restore::PageWriterSource>(
//       files::history_writes::history_page_writers()));
//
// Each call builds its writer over the application's registered states,
// as the page commands borrow them.

#include "client/features/history/commands/restore.hpp"

namespace nolvi::features::files::history_writes {

// Restores over a note with the guarded save and its capture, new notes
// with the exclusive write, copies with the indexed create.
history::restore::PageWriterSource history_page_writers();

}  // namespace nolvi::features::files::history_writes
