#include "client/features/history/timeline/timeline.hpp"

#include "client/features/history/commands/list.hpp"

namespace nolvi::features::history::timeline {

std::optional<db::decode::HistoryCheckpoint> named_checkpoint_at(
    std::span<const db::decode::HistoryCheckpoint> states, std::int64_t stamp,
    const std::optional<capture::ContentHash>& hash) {
  for (const auto& state : states) {
    if (state.label && state.named_at_ms == stamp &&
        list::contents_match(list::content_hash(state.content), hash)) {
      return state;
    }
  }
  return std::nullopt;
}

std::optional<db::decode::HistoryCheckpoint> named_checkpoint_at(
    std::span<const db::decode::HistoryCheckpoint> states, std::int64_t stamp,
    const db::decode::ContentRef& content) {
  return named_checkpoint_at(states, stamp, list::content_hash(content));
}

}  // namespace nolvi::features::history::timeline
