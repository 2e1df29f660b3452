#pragma once

#include <filesystem>
#include <optional>

// The user's folders that Windows calls known folders, as this platform has
// them. Every call reads the environment afresh.
namespace nolvi::platform {

// Local AppData: `$XDG_DATA_HOME` when it holds an absolute path, else
// `$HOME/.local/share`; absent when neither can be found.
std::optional<std::filesystem::path> local_app_data();

// The user's profile (home) folder: `$HOME` when it holds an absolute path.
std::optional<std::filesystem::path> profile_dir();

// The user's documents folder: `XDG_DOCUMENTS_DIR` of the user-dirs file
// ("$XDG_CONFIG_HOME/user-dirs.dirs", else "$HOME/.config/user-dirs.dirs")
// when it is set there to an absolute path or one under "$HOME"; absent
// otherwise.
std::optional<std::filesystem::path> documents_dir();

// The user's temporary-files folder: `$TMPDIR` when it holds an absolute
// path, else "/tmp".
std::filesystem::path temp_dir();

}  // namespace nolvi::platform
