#pragma once

#include <chrono>
#include <filesystem>

// The inboxes set aside records they cannot read under names ending in
// ".unreadable"; such entries are kept for 30 days and then removed.
namespace nolvi::kernel::quarantine {

inline constexpr std::chrono::seconds kQuarantineKeep{30LL * 86'400};

// Removes the quarantined entries of `folder` older than the keep time at
// `now`. Never fails: an unlistable folder ends the sweep quietly, and a
// removal failure is logged for that entry.
void expire_quarantined(const std::filesystem::path& folder,
                        std::chrono::system_clock::time_point now);

}  // namespace nolvi::kernel::quarantine
