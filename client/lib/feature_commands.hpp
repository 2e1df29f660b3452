#pragma once

#include <span>
#include <vector>

#include "client/platform/shell/invocation.hpp"

namespace nolvi::lib {

// The command handlers of every feature in this build, each feature's list
// as the feature gives it. The dispatcher binds them to its table once.
std::vector<std::span<const platform::shell::CommandBinding>> feature_commands();

}  // namespace nolvi::lib
