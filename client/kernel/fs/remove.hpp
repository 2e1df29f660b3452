#pragma once

namespace nolvi::kernel::fs {

// Removes the entry `name` of the open directory `dir_fd` without following
// links: a directory (not a link to one) with everything in it, anything
// else as a single entry. Returns 0, or the errno value of the first
// failure; a failure inside a directory does not stop the removal of its
// other entries.
int remove_entry_nofollow_at(int dir_fd, const char* name);

}  // namespace nolvi::kernel::fs
