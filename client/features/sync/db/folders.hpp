#pragma once

// The data root's folders as the worker's bodies look at them: every entry
// a folder holds, and the sub-folders that can hold a vault's store. Reads
// only; nothing is created.
//
//   auto folders = db::list_vault_folders(sync_db.data_root());

#include <filesystem>
#include <string>
#include <vector>

#include "client/error/command_error.hpp"

namespace nolvi::features::sync::db {

// The names of the folder's entries, in directory order; none for a
// missing folder; any other failure Io.
Result<std::vector<std::string>> list_dir_names(const std::filesystem::path& folder);
// The names of the folder's sub-folders: directories only, symbolic links
// skipped; none for a missing folder; a read failure Io.
Result<std::vector<std::string>> list_vault_folders(const std::filesystem::path& folder);

}  // namespace nolvi::features::sync::db
