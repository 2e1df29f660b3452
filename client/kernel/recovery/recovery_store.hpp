#pragma once

// The store of unsaved-edit recovery slots as the rest of the core sees it:
// whether a note has a slot, dropping a note's slot, and carrying a slot
// along when its note moves. The recovery feature provides the store and
// registers it under this type at start-up; note moves and deletes ask it
// through the registry and skip it while none is registered.
//
//   if (auto slots = app.states().try_get<kernel::recovery::RecoveryStore>()) {
//     if (slots->has_slot(vault_id, "notes/a.md")) ...
//     slots->follow_rename(vault_id, "notes/a.md", "notes/b.md");
//   }

#include <cstdint>
#include <string_view>

#include "client/error/command_error.hpp"

namespace nolvi::kernel::recovery {

// What became of the source's slot when its note moved.
enum class SlotFollow : std::uint8_t {
  // Moved to the destination, or there was nothing to move, or the move
  // failed (logged).
  Done = 0,
  // The destination holds another document's unsaved work: both stay.
  KeptBoth = 1,
  // The destination holds unsaved work whose document can't be told: both
  // stay, and the source's slot, whose page is gone, needs telling the user.
  LeftBehind = 2,
};

class RecoveryStore {
 public:
  virtual ~RecoveryStore() = default;

  // True when a slot of unsaved edits is kept for the vault and path; a
  // failure of the store answers false.
  virtual bool has_slot(std::string_view vault_id, std::string_view rel_path) = 0;
  // Removes the path's slot file; a slot that does not exist is success,
  // any other failure is returned.
  virtual Result<void> discard_slot(std::string_view vault_id, std::string_view rel_path) = 0;
  // After the note at `from` moved to `to`: moves its slot there, unless
  // the destination holds unsaved work of its own. Takes no lock (the
  // caller holds `FileWriteLock`); never fails, failures are logged.
  virtual SlotFollow follow_rename(std::string_view vault_id, std::string_view from,
                                   std::string_view to) = 0;
};

}  // namespace nolvi::kernel::recovery
