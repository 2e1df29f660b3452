// Contest losers and conflict copies: whether a loser only duplicates its
// winner, and reading a conflict-copy path back to the winner's path.

#include <cctype>
#include <cstddef>

#include "client/features/sync/drive/run/prep/prep.hpp"
#include "sync-mappings/kinds.hpp"

namespace nolvi::features::sync::drive::run::prep {
namespace {

bool is_hex_group(std::string_view group) {
  if (group.size() != 12 && group.size() != 32) return false;
  for (const char c : group) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// One or more "-"-separated groups of 12 or 32 hexadecimal digits: a copy
// displaced again carries one group for every page it made way for.
bool is_marker(std::string_view marker) {
  while (true) {
    const auto dash = marker.find('-');
    if (!is_hex_group(marker.substr(0, dash))) return false;
    if (dash == std::string_view::npos) return true;
    marker.remove_prefix(dash + 1);
  }
}

}  // namespace

std::optional<std::string> conflict_copy_winner_path(std::string_view path) {
  constexpr std::string_view kMarker = ".conflict-";
  const auto slash = path.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);

  const auto at = name.find(kMarker);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view stem = name.substr(0, at);
  std::string_view rest = name.substr(at + kMarker.size());
  const auto dot = rest.rfind('.');
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  const std::string_view marker = dot == std::string_view::npos ? rest : rest.substr(0, dot);
  if (!is_marker(marker)) return std::nullopt;

  std::string winner;
  if (slash != std::string_view::npos) {
    winner.append(folder);
    winner.push_back('/');
  }
  winner.append(stem);
  if (dot != std::string_view::npos) {
    winner.push_back('.');
    winner.append(extension);
  }
  return winner;
}

Result<bool> proves_duplicate(db::SyncDb& store, std::string_view vault_id, const db::PageId& loser,
                              const db::PageId& winner) {
  // Frames or a frontier of its own mean the loser was edited or heard
  // from on its own: dissolving it would drop that work.
  auto frames = store.page_frames(vault_id, loser);
  if (!frames) return std::unexpected(std::move(frames.error()));
  if (!frames->empty()) return false;
  auto frontier = store.frontier(vault_id, loser);
  if (!frontier) return std::unexpected(std::move(frontier.error()));
  if (*frontier && !(*frontier)->empty()) return false;

  auto mine = store.load_decoded_baseline(vault_id, loser);
  if (!mine) return std::unexpected(std::move(mine.error()));
  if (!*mine) return false;
  auto theirs = store.load_decoded_baseline(vault_id, winner);
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  if (!*theirs) return false;
  return sync_mappings::project::render_blocks_text((*mine)->blocks) ==
         sync_mappings::project::render_blocks_text((*theirs)->blocks);
}

}  // namespace nolvi::features::sync::drive::run::prep
