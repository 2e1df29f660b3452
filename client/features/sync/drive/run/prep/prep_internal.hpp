#pragma once

// What the preparation's steps share among themselves; the rest of the
// round goes through prep.hpp.

#include <cstdint>
#include <string_view>

#include "client/features/sync/drive/leg/leg.hpp"

namespace nolvi::features::sync::drive::run::prep {

// The round's wall clock in milliseconds since 1970.
std::uint64_t wall_ms(const leg::RoundContext& ctx);

// A live register for `path` under `page`, stamped by this device now; a
// path that leaves the vault is refused ("the local path ... wasn't synced
// (it leaves the vault)").
Result<db::RegisterChange> live_register(leg::RoundContext& ctx, std::string_view path,
                                         const db::PageId& page);

// Whether nothing is at `path` (not even a link). A check that fails reads
// as something being there.
bool file_absent(const std::filesystem::path& path);

}  // namespace nolvi::features::sync::drive::run::prep
