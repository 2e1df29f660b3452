// A relay snapshot made a page's baseline.

#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/kernel/config/utf8_check.hpp"
#include "sync-mappings/seed.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::onboarding {

Result<void> seat_relay_baseline(std::optional<replica::PageReplica>& slot,
                                 const sync_protocol::Key& vault_key, db::SyncDb& db,
                                 std::string_view vault_id,
                                 std::span<const std::uint8_t> ciphertext,
                                 const sync_protocol::Nonce& nonce, SeatEngine engine) {
  if (!slot) return std::unexpected(CommandError::sync("the page's replica is not loaded"));
  auto plain = sync_protocol::seal::open_frame(vault_key, nonce, sync_protocol::FrameKind::Snapshot,
                                               slot->vault, slot->page, 0, 0, ciphertext);
  if (!plain)
    return std::unexpected(CommandError::sync("relay served an unreadable page snapshot"));
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  if (auto bad = kernel::config::utf8_error(text)) {
    return std::unexpected(CommandError::sync("page snapshot is not utf-8: " + *bad));
  }
  const db::PageId page = slot->page;
  if (engine == SeatEngine::Owed && replica::holds_only_stored(*slot) && !slot->compacted) {
    // A replica given up just after its seat, as an eviction may give it
    // up, is restored from the stored baseline when something needs its
    // merge state: the engine is left to that restore. A text whose seed
    // would not come back takes the built seat, which refuses what it
    // refuses.
    auto seeded = sync_mappings::seed::seed_baseline(text);
    if (seeded && sync_mappings::seed::seed_comes_back(*seeded, text)) {
      auto stored = db.store_baseline_marked(vault_id, page, *seeded);
      if (!stored) {
        slot.reset();
        return std::unexpected(std::move(stored.error()));
      }
      replica::note_owed_seed(*slot, *seeded, *stored);
      return {};
    }
  }
  const bool from_nothing = slot->engine.applied().empty() && slot->engine.buffered().empty();
  auto seeded = sync_mappings::seed::seed_page(slot->engine, text, slot->layout);
  if (!seeded) {
    slot.reset();
    return std::unexpected(CommandError::sync(seeded.error().message));
  }
  auto stored = db.store_baseline_marked(vault_id, page, *seeded);
  if (!stored) {
    slot.reset();
    return std::unexpected(std::move(stored.error()));
  }
  replica::note_seed(*slot, from_nothing, *seeded, text, *stored);
  return {};
}

}  // namespace nolvi::features::sync::onboarding
