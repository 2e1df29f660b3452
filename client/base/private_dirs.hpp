#pragma once

#include <filesystem>
#include <system_error>

namespace nolvi::base {

// Creates a folder and any missing parents, each new one with mode 0700.
// An existing folder is fine; an existing non-folder fails with ENOTDIR.
std::error_code create_private_dirs(const std::filesystem::path& folder);

}  // namespace nolvi::base
