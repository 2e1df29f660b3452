// The page-effects call: its steps in their fixed order, and the small
// helpers the effects share.

#include <algorithm>
#include <string>
#include <utility>

#include "client/base/log.hpp"
#include "client/features/sync/drive/page/effects_internal.hpp"
#include "client/features/sync/drive/resolution/resolution.hpp"
#include "sync-mappings/project.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::features::sync::drive::page {

// Runs the page effects in sequence and gives them their shared text, hash and publishing helpers.
// Publishing brings the stored baseline up to the resident replica, ingests the new text into that
// replica and pushes the page to the relay, while registry news served along the way is gathered
// in the context's report for a later pass. Two kinds of comparison serve the file checks: a quick
// hash for bytes read twice within one effect, and a SHA-256 mark for bytes recorded with a
// pending move.
Result<std::string_view> page_text(std::string_view bytes, std::string_view path) {
  return page_text_utf8(path, bytes);
}

std::optional<std::uint64_t> bytes_hash(std::optional<std::string_view> bytes) {
  // No bytes give no hash, while an empty string gives the starting value, so an absent file and
  // an empty one do not compare equal.
  if (!bytes) return std::nullopt;
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The bytes are read as unsigned, so 0xE9 enters as 233 and is not sign-extended into the high
  // bits of the hash.
  for (unsigned char c : *bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// A true result holds a file back: a pending move is abandoned as changed, and a dissolved page's
// file is not trashed.
bool mark_differs(std::string_view bytes, const std::array<std::uint8_t, 32>& mark) {
  const auto digest = sync_protocol::sha256(
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return !std::equal(digest.begin(), digest.end(), mark.begin(), mark.end());
}

Result<void> refresh_baseline(db::SyncDb& db, std::string_view vault_id, const db::PageId& page,
                              replica::PageReplica& resident) {
  auto blocks = replica::load_baseline_blocks(db, vault_id, page);
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  // A page with no baseline blocks is left without one, and that counts as success.
  if (!*blocks) return {};
  auto projected =
      sync_mappings::project::project_page(resident.engine, std::move(**blocks), resident.layout);
  if (!projected) return std::unexpected(CommandError::sync(projected.error().message));
  return db.store_baseline(vault_id, page, projected->next);
}

Result<void> publish_page_text(EffectsContext& fx, state::PageMap& pages,
                               exchange::ResidencyPair pair, const db::PageId& page,
                               std::string_view text) {
  leg::RoundContext& ctx = fx.round;
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  const exchange::PageContext context{ctx.vault, ctx.device_actor, ctx.generation_key};
  auto resident = exchange::load_resident_page(pages, db, local, context, page);
  if (!resident) return std::unexpected(std::move(resident.error()));
  // Done before the ingest, so that the stored baseline and the resident replica describe the same
  // page state when the new text is taken in.
  if (auto refreshed = refresh_baseline(db, local, page, **resident); !refreshed) return refreshed;
  // The replica leaves the map for the ingest and goes back unless a
  // failed store write gave it up.
  std::optional<replica::PageReplica> slot(std::move(pages.at(page)));
  pages.erase(page);
  auto ingested = replica::ingest_page_edit(db, slot, ctx.generation_key, local, text);
  // The replica goes back before the ingest error is looked at; returning first would drop a still
  // usable page from the map.
  if (slot) pages.insert_or_assign(page, std::move(*slot));
  if (!ingested) return ingested;

  auto armed = db.cursor(local);
  if (!armed) return std::unexpected(std::move(armed.error()));
  // The push hands served registry frames to the first callback and the resulting news to the
  // second. Both capture locals by reference, so the intake must not be kept beyond this call.
  const exchange::push::RegistryIntake intake{
      [&](std::span<const sync_protocol::Envelope> frames) {
        return registry::accept_served_registry_frames(fx.replica, db, local, ctx.generation_key,
                                                       frames);
      },
      [&](registry::IntakeReport news) { fx.report.absorb(std::move(news)); }};
  const resolution::ResolutionPush push{fx.relay, db,   local,  ctx.vault,
                                        context,  pair, *armed, intake};
  return resolution::push_page_resolution(push, pages, page);
}

bool take_cap(EffectsContext& fx, std::size_t rows, std::string_view sentence) {
  // Exactly the cap is still within it. The moves drain asks for one row more than the cap, and
  // that extra row is what shows there is more than one call will handle.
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
  // Displacements run first because they rebind paths that the later steps look up. Deletes run
  // last and read the registers afresh, so they see what the earlier steps stored. An error
  // returned by one step keeps the following ones from running.
  if (auto displaced = apply_displacements(fx); !displaced) return displaced;
  if (auto moved = drain_pending_moves(fx); !moved) return moved;
  if (auto purged = replay_pending_purges(fx); !purged) return purged;
  return apply_delete_effects(fx);
}

}  // namespace nolvi::features::sync::drive::page
