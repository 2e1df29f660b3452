#pragma once

// The voice recorder's handling of its staging files: the file a recording
// is written into before it becomes a file of the vault. A staging file the
// recorder does not keep goes to the trash rather than being deleted, so a
// recording is never lost to a failed encode.
//
//   recorder::discard_unopened_staging(staging);  // trashed, or left for recovery

#include <filesystem>

namespace nolvi::features::voice::recorder {

// Moves the staging file to the trash. When it can't be moved it stays
// where it is, for the recovery of interrupted recordings to find, and a
// warning says so. Never fails.
void discard_unopened_staging(const std::filesystem::path& staging);

}  // namespace nolvi::features::voice::recorder
