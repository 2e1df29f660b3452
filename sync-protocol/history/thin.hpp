#pragma once
// The retention rule of page history: which records may be removed so that
// history stays bounded without losing its shape. A pure function of the
// records, so every device holding the same records decides the same.

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <vector>

namespace nolvi::sync_protocol::history {

struct HistoryCoordinate {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  friend auto operator<=>(const HistoryCoordinate&, const HistoryCoordinate&) = default;
};

enum class HistoryKind : std::uint8_t { Revision = 0, Bind = 1, Checkpoint = 2, Forget = 3 };

struct ThinEntry {
  HistoryCoordinate id;
  std::array<std::uint8_t, 16> page{};
  std::uint64_t minted_at_ms = 0;
  HistoryKind kind = HistoryKind::Revision;
  std::array<std::uint8_t, 16> checkpoint{};  // Checkpoint records only
};

// The coordinates to remove, ascending by (actor, seq), each once. Revisions
// of the newest entry's day and the day before stay; older ones are thinned
// to the earliest of each page's day (or week, past 30 days), keeping each
// device's latest revision of a page; a page's forget removes its earlier
// revisions and checkpoints; only the latest copy of a checkpoint stays.
std::vector<HistoryCoordinate> thin(std::span<const ThinEntry> entries);

}  // namespace nolvi::sync_protocol::history
