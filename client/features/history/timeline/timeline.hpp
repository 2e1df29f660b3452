#pragma once

// How the history view places names on its rows: the current checkpoint
// state that names a moment and a content.
//
//   auto states = label::current_checkpoints(db, vault_id, page);
//   if (auto named = timeline::named_checkpoint_at(*states, stamp, rev.content)) ...

#include <cstdint>
#include <optional>
#include <span>

#include "client/features/history/db/decode.hpp"

namespace nolvi::features::history::timeline {

// The first labelled state (in the list's order) whose named_at_ms is
// `stamp` and whose content matches `content`; none otherwise.
std::optional<db::decode::HistoryCheckpoint> named_checkpoint_at(
    std::span<const db::decode::HistoryCheckpoint> states, std::int64_t stamp,
    const db::decode::ContentRef& content);

// The same, matched by the content's hash (none for content that has none).
std::optional<db::decode::HistoryCheckpoint> named_checkpoint_at(
    std::span<const db::decode::HistoryCheckpoint> states, std::int64_t stamp,
    const std::optional<capture::ContentHash>& hash);

}  // namespace nolvi::features::history::timeline
