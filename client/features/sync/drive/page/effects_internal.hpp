#pragma once

// What the page-effect steps share inside this folder: the drains the
// call runs and the way they report a cap or a notice.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/features/sync/drive/page/page.hpp"

namespace nolvi::features::sync::drive::page {

// With more than the cap's rows read: logs `sentence` at error level and
// appends it as a "(registry)" notice. Whether the cap was taken.
bool take_cap(EffectsContext& fx, std::size_t rows, std::string_view sentence);

// A notice for the user: no trace id, no name flag.
void add_notice(EffectsContext& fx, std::string path, std::string detail);

Result<void> apply_displacements(EffectsContext& fx);
Result<void> drain_pending_moves(EffectsContext& fx);
Result<void> replay_pending_purges(EffectsContext& fx);
Result<void> apply_delete_effects(EffectsContext& fx);

// The whole file, none when it is absent.
Result<std::optional<std::string>> read_if_there(const std::filesystem::path& root,
                                                 std::string_view rel);

// Publishes the text to the page through the resident map the caller
// handed in, or through the state's map, locked for the call.
Result<void> publish_text(EffectsContext& fx, const db::PageId& page, std::string_view text);

}  // namespace nolvi::features::sync::drive::page
