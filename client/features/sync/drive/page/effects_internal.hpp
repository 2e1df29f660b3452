#pragma once

// What the page-effect steps share inside this folder: the drains the
// call runs and the way they report a cap or a notice.

#include <cstddef>
#include <string>
#include <string_view>

#include "client/features/sync/drive/page/page.hpp"

namespace nolvi::features::sync::drive::page {

// With more than the cap's rows read: logs `sentence` at error level and
// appends it as a "(registry)" notice. Whether the cap was taken.
bool take_cap(EffectsContext& fx, std::size_t rows, std::string_view sentence);

// A notice for the user: no trace id, no name flag.
void add_notice(EffectsContext& fx, std::string path, std::string detail);

Result<void> drain_pending_moves(EffectsContext& fx);
Result<void> replay_pending_purges(EffectsContext& fx);

}  // namespace nolvi::features::sync::drive::page
