#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// What a file system is, as `statfs` tells it: its magic number and, for
// a FUSE mount, the subtype its mount entry names ("sshfs" of
// "fuse.sshfs"), empty when there is none.
struct FsKind {
  std::int64_t magic = 0;
  std::string fuse_subtype;
};

// Whether file systems of that kind live on another machine: NFS, SMB and
// CIFS, AFS, Coda, Ceph, 9P, and FUSE file systems that reach the network
// (sshfs, rclone, s3fs and their kin). A local FUSE file system (ntfs-3g,
// say) is not.
bool on_network(const FsKind& kind);

// How the kind of the file system holding a path is found: `statfs`, then
// the mount table for a FUSE mount's subtype. None when it can't be told.
using FsKindProbe = std::function<std::optional<FsKind>(const std::filesystem::path&)>;
std::optional<FsKind> probe_fs_kind(const std::filesystem::path& path);

// Whether `path` lies on a network file system; a path whose file system
// can't be told counts as local.
bool path_on_network(const std::filesystem::path& path, const FsKindProbe& probe = probe_fs_kind);

// Records the folder in `dismissed_network_roots` of `[warnings]`: the
// folder of the configured vault `vault_id` when given (an unknown id fails
// with "unknown vault: {id}"), else the data root.
Result<void> dismiss_network_warning(config::AppState& state,
                                     const std::optional<std::string>& vault_id);

}  // namespace nolvi::kernel::network_fs
