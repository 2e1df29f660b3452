#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace nolvi::lib {

// Where the command channel listens: "nolvi-<16 hex digits>.sock", the
// digits being the FNV-1a 64 hash of the data root's path bytes, so two
// instances on different data roots never share a socket. The folder is
// "nolvi" in $XDG_RUNTIME_DIR when the runtime directory is set, else in the
// state directory: a folder of its own, so the mode of a state directory
// that others may share is never touched. scripts/nolvi-call finds it the
// same way.
std::filesystem::path command_socket_path(const std::filesystem::path& data_root,
                                          const std::filesystem::path& state_dir,
                                          const std::optional<std::filesystem::path>& runtime_dir);

// The runtime directory from XDG_RUNTIME_DIR (unset or empty: none).
std::optional<std::filesystem::path> runtime_dir();

}  // namespace nolvi::lib
