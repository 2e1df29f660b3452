#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

// The inboxes set aside records they cannot read under names ending in
// ".unreadable"; such entries are kept for 30 days and then removed.
namespace nolvi::kernel::quarantine {

inline constexpr std::chrono::seconds kQuarantineKeep{30LL * 86'400};

// The entry's modification time. The clock counts nanoseconds in 64 bits,
// which ends in 2262 (and begins in 1677): a time stamp beyond either end
// is held at that end instead of wrapping round, so `mtime_of(st) < now -
// age` tells an entry older than `age` without subtracting from its time.
std::chrono::system_clock::time_point mtime_of(const struct stat& st);

// Removes the quarantined entries of `folder` older than the keep time at
// `now`. Never fails: an unlistable folder ends the sweep quietly, and a
// removal failure is logged for that entry.
void expire_quarantined(const std::filesystem::path& folder,
                        std::chrono::system_clock::time_point now);

}  // namespace nolvi::kernel::quarantine
