#pragma once

#include <filesystem>

#include "client/error/command_error.hpp"
#include "client/kernel/paths.hpp"

// Where the configuration file lies.
namespace nolvi::kernel::config {

// `NOLVI_CONFIG` (the file itself) and Local AppData.
paths::LocationSources config_file_sources();

// The override, else Local AppData/nolvi/config.toml; with neither, the
// Config error "no config directory". There is no temporary-folder fallback.
Result<std::filesystem::path> resolve_config_file(const paths::LocationSources& sources);

}  // namespace nolvi::kernel::config
