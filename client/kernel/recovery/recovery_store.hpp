#pragma once

// The store of unsaved-edit recovery slots as the rest of the core sees it:
// whether a note has a slot, and dropping a note's slot. The recovery
// feature provides the store and registers it under this type; note moves
// and deletes ask it through the registry and skip it while none is
// registered.
//
//   if (auto slots = app.states().try_get<kernel::recovery::RecoveryStore>()) {
//     if (slots->has_slot(vault_id, "notes/a.md")) ...
//   }

#include <string_view>

#include "client/error/command_error.hpp"

namespace nolvi::kernel::recovery {

class RecoveryStore {
 public:
  virtual ~RecoveryStore() = default;

  // True when a slot of unsaved edits is kept for the vault and path; a
  // failure of the store answers false.
  virtual bool has_slot(std::string_view vault_id, std::string_view rel_path) = 0;
  // Removes the path's slot file; a slot that does not exist is success,
  // any other failure is returned.
  virtual Result<void> discard_slot(std::string_view vault_id, std::string_view rel_path) = 0;
};

}  // namespace nolvi::kernel::recovery
