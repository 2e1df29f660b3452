#pragma once

// The lifecycle of notes as sync sees it: the register entries of deleted
// notes, and the nudge that hands a path whose lifecycle the register
// recorded to whatever registered to hear of it (the sync scheduler).
//
//   files::nudge_changed_path(app.states(), files::LifecycleRecord{rel_path, recorded});

#include <string>
#include <string_view>
#include <vector>

#include "client/features/lifecycle/lifecycle.hpp"
#include "client/platform/shell/state_registry.hpp"

namespace nolvi::features::files {

// One entry of the vault's file lifecycle register: a path that was
// deleted (no destination) or moved (to `dest`).
using lifecycle::TransitionEntry;

// The entries of deleted notes, in list order.
std::vector<TransitionEntry> delete_transition_entries(const std::vector<std::string>& deleted);

// What wants to hear of a path whose lifecycle the register recorded: the
// sync scheduler registers itself in the application's states under this
// type, so the next round takes the path up.
class ChangedPathSink {
 public:
  virtual ~ChangedPathSink() = default;
  virtual void note_changed_path(std::string_view rel_path) = 0;
};

// A mutation as the register saw it.
struct LifecycleRecord {
  std::string rel_path;
  // Whether the register recorded a change for it.
  bool recorded = false;
};

// Hands the path to the registered sink when the register recorded a
// change; with nothing recorded, or no sink registered, does nothing.
void nudge_changed_path(const platform::shell::StateRegistry& states,
                        const LifecycleRecord& record);

}  // namespace nolvi::features::files
