#pragma once

// The lifecycle of notes as sync sees it: the register entries of deleted
// notes. The nudge that wakes the sync worker once the register recorded a
// change is the transition's own (`request_round_if_changed`, in
// features/lifecycle).
//
//   transition->fold_intents(files::delete_transition_entries(deleted));

#include <string>
#include <vector>

#include "client/features/lifecycle/lifecycle.hpp"

namespace nolvi::features::files {

// One entry of the vault's file lifecycle register: a path that was
// deleted (no destination) or moved (to `dest`).
using lifecycle::TransitionEntry;

// The entries of deleted notes, in list order.
std::vector<TransitionEntry> delete_transition_entries(const std::vector<std::string>& deleted);

}  // namespace nolvi::features::files
