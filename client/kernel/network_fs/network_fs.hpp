#pragma once

#include <optional>
#include <string>

#include "client/error/command_error.hpp"
#include "client/kernel/config/app_state.hpp"

// Warnings about a data root or vault that lies on a network folder.
namespace nolvi::kernel::network_fs {

// Whether the data root lies on a network file system, as start-up found it
// (a shared state). Until one is registered, readers take the data root as
// local.
struct DataRootMount {
  bool on_network = false;
};

// Records the folder in `dismissed_network_roots` of `[warnings]`: the
// folder of the configured vault `vault_id` when given (an unknown id fails
// with "unknown vault: {id}"), else the data root.
Result<void> dismiss_network_warning(config::AppState& state,
                                     const std::optional<std::string>& vault_id);

}  // namespace nolvi::kernel::network_fs
