#pragma once

// One sync round of one vault, leg after leg: the driver checks that the
// vault is enabled for sync and that its generation key is held, builds the
// round's read-only context and its working state, and calls the legs in
// their fixed order (drive/leg holds what they share).
//
//   RoundBudget budget = leg::open_budget(inputs.clock());
//   auto done = round::run_round(inputs, budget);

#include "client/error/command_error.hpp"
#include "client/features/sync/drive/leg/leg.hpp"

namespace nolvi::features::sync::drive::run::round {

// The rounds's legs over `budget`; success, or the error that ended it.
Result<void> run_round(leg::RoundInputs& inputs, leg::RoundBudget& budget);

}  // namespace nolvi::features::sync::drive::run::round
