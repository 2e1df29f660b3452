// The page-effects call: its steps in their fixed order, and the small
// helpers the effects share.

#include <algorithm>
#include <string>
#include <utility>

#include "client/base/log.hpp"
#include "client/features/sync/drive/page/effects_internal.hpp"
#include "sync-mappings/project.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::features::sync::drive::page {

Result<std::string_view> page_text(std::string_view bytes, std::string_view path) {
  return page_text_utf8(path, bytes);
}

std::optional<std::uint64_t> bytes_hash(std::optional<std::string_view> bytes) {
  if (!bytes) return std::nullopt;
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : *bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

bool mark_differs(std::string_view bytes, const std::array<std::uint8_t, 32>& mark) {
  const auto digest = sync_protocol::sha256(
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return !std::equal(digest.begin(), digest.end(), mark.begin(), mark.end());
}

Result<void> refresh_baseline(db::SyncDb& db, std::string_view vault_id, const db::PageId& page,
                              replica::PageReplica& resident) {
  auto baseline = db.load_decoded_baseline(vault_id, page);
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  if (!*baseline) return {};
  auto projected = sync_mappings::project::project_page(resident.engine, (*baseline)->blocks);
  if (!projected) return std::unexpected(CommandError::sync(projected.error().message));
  return db.store_baseline(vault_id, page, projected->next);
}

bool take_cap(EffectsContext& fx, std::size_t rows, std::string_view sentence) {
  if (rows <= kEffectCap) return false;
  log::error(kLogTarget, sentence, {{"local_id", fx.round.local_id()}});
  fx.failures.push_back(state::PageFailure{std::string(kRegistryNoticePath), std::string(sentence),
                                           std::nullopt, false});
  return true;
}

void add_notice(EffectsContext& fx, std::string path, std::string detail) {
  fx.failures.push_back(
      state::PageFailure{std::move(path), std::move(detail), std::nullopt, false});
}

Result<void> apply_page_effects(EffectsContext& fx) {
  // The displacement effects and the delete effects arrive with the
  // contested-path and tombstone work; until then only the drains run.
  if (auto moved = drain_pending_moves(fx); !moved) return moved;
  if (auto purged = replay_pending_purges(fx); !purged) return purged;
  return {};
}

}  // namespace nolvi::features::sync::drive::page
