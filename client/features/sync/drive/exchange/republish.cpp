// Parked republishes: their rows, the probe that un-parks them, and the
// fold of a relay's newer compaction record into this device's checkpoint.

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "sync-engine/join.hpp"
#include "sync-mappings-wire/snapshot.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::drive::exchange::compaction {

// Keeps the parked flag and the refused-against cut of each page in sync_republish, and decides
// when a page may be released. Parking after a refusal records the stored compaction cut, or an
// empty one when there is none. unpark_probe collects the relay's current records through a batch
// exchange, then a slot probe for pages answered without a ref, and compares each cut with the
// recorded one. An empty slot releases the page, a cut with nothing newer leaves it parked, and a
// newer one goes to fold_relay_record, which joins the record into the local checkpoint before the
// page is released.
Result<void> park_after_refusal(db::SyncDb& db, std::string_view vault_id, const db::PageId& page) {
  auto stored = db.gc_cut_floor(vault_id, page);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const relay_client::VersionVector cut =
      *stored ? (*stored)->first : relay_client::VersionVector{};
  return db.park_republish(vault_id, page, cut);
}

// Turns a ref without a cut into an error, since the cut is what a parked page is compared by.
// unpark_probe answers that error by marking the one page failed and carrying on.
Result<relay_client::VersionVector> require_ref_cut(const relay_client::BlobRef& ref,
                                                    const db::PageId& page) {
  if (ref.cut) return *ref.cut;
  return std::unexpected(CommandError::sync(fmt::format(
      "relay named page {} a compaction ref with no cut", sync_protocol::session::id_hex(page))));
}

}  // namespace nolvi::features::sync::drive::exchange::compaction

namespace nolvi::features::sync::drive::exchange::republish {
namespace {

constexpr std::string_view kRefRejected = "un-park probe rejected the relay's compaction ref";
constexpr std::string_view kNotAsked =
    "the relay answered about a page no parked republish asked for; skipping it";
constexpr std::string_view kFoldFailed =
    "a parked republish could not fold in the relay's record; the page stays parked with its "
    "data intact and re-probes when the relay moves again";

std::string page_hex(const db::PageId& page) { return sync_protocol::session::id_hex(page); }

// No actor of `relay` is past `refused` (a missing coordinate counts 0).
bool not_past(const relay_client::VersionVector& relay,
              const relay_client::VersionVector& refused) {
  // Only actors named by the relay matter. With refused {A:128}, a relay cut of {A:128, B:1} is
  // past it because B counts as 0 there, while {A:100} or an empty cut is not.
  for (const auto& [actor, n] : relay.counts)
    if (n > refused.counter(actor)) return false;
  return true;
}

}  // namespace

Result<std::vector<ParkedRepublish>> parked_republishes(db::SyncDb& db, std::string_view vault_id) {
  return db.with_conn(vault_id, [&](sqlstore::Connection& conn) {
    return db::rows::collect<ParkedRepublish>(
        conn, "SELECT page, refused_against FROM sync_republish WHERE parked = 1 ORDER BY page", {},
        [](sqlstore::Statement& st) -> Result<ParkedRepublish> {
          auto page_bytes = db::rows::read_required_blob(st, 0);
          if (!page_bytes) return std::unexpected(std::move(page_bytes.error()));
          auto page =
              db::rows::exact_bytes<16>(*page_bytes, "page_registry.page_id is not 16 bytes");
          if (!page) return std::unexpected(std::move(page.error()));
          auto cut_bytes = db::rows::read_blob_column(st, 1);
          if (!cut_bytes) return std::unexpected(std::move(cut_bytes.error()));
          // A NULL refused_against is handed to the decoder as empty bytes instead of being
          // rejected as a missing column.
          auto refused = db::codec::decode_labelled_version_vector(
              "decode refused-against cut", cut_bytes->value_or(db::Bytes{}));
          if (!refused) return std::unexpected(std::move(refused.error()));
          return ParkedRepublish{*page, std::move(*refused)};
        });
  });
}

// The row itself stays; clearing the flag takes it out of what parked_republishes selects. A page
// with no row is left as it is, without an error.
Result<void> unpark_republish(db::SyncDb& db, std::string_view vault_id, const db::PageId& page) {
  return db.with_conn_write(vault_id, [&](sqlstore::Connection& conn) {
    return db::rows::run(
        conn, "UPDATE sync_republish SET parked = 0, refused_against = NULL WHERE page = ?1",
        {page});
  });
}

// Returns true when the checkpoint was rewritten and false when this device has no checkpoint to
// fold into. The fetch, decoding, opening and join all come before the first store write, so a
// failure in any of them leaves the checkpoint as it was.
Result<bool> fold_relay_record(relay_client::RoundRelay& round, db::SyncDb& db,
                               std::string_view vault_id, const db::VaultId& vault,
                               db::ActorId actor, const sync_protocol::Key& page_key,
                               const db::PageId& page, const RelayRecord& record) {
  auto fetched = relay_client::fetch_blobs(round.scope(), vault, page, record.ref);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (!*fetched) {
    return std::unexpected(CommandError::sync(fmt::format(
        "page {}'s compaction ref names a slot that no longer holds a record", page_hex(page))));
  }
  const relay_client::FetchedBlob blob = std::move(**fetched);
  // A downloaded blob's bytes count as in flight until the fold lets the
  // blob go.
  const relay_client::InFlightHold held(static_cast<std::int64_t>(blob.bytes.size()));
  // The cut and the nonce used below come from the ref returned with the bytes, not from
  // record.ref, so they belong to the blob being opened even if the two refs differ.
  auto relay_cut = replica::require_compaction_cut(blob.ref, page);
  if (!relay_cut) return std::unexpected(std::move(relay_cut.error()));

  auto checkpoint = db.gc_checkpoint(vault_id, page);
  if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
  // Without a local checkpoint there is nothing to join, and the caller releases the page without
  // touching its resident replica.
  if (!*checkpoint) return false;
  auto local = db::drive::decode_stored_compaction((*checkpoint)->state);
  if (!local) return std::unexpected(std::move(local.error()));
  auto payload = sync_protocol::seal::open_compaction(page_key, blob.ref.nonce, vault, page,
                                                      relay_cut->counts, blob.bytes);
  if (!payload) return std::unexpected(CommandError::sync("relay served an unreadable compaction"));
  auto remote = replica::decode_served_compaction(*payload);
  if (!remote) return std::unexpected(std::move(remote.error()));
  // Checked ahead of the join so that two states which don't share a history are reported as such
  // and never merged.
  if (auto joinable = sync_engine::check_joinable(*local, *remote); !joinable) {
    return std::unexpected(CommandError::sync(
        fmt::format("page {}: the relay's compaction record and this device's checkpoint are not "
                    "two views of one op history ({})",
                    page_hex(page), joinable.error().text())));
  }
  auto joined = sync_engine::join(*local, *remote);
  if (!joined) return std::unexpected(CommandError::sync(joined.error().message));
  const sync_protocol::Bytes state = sync_mappings_wire::codec::encode_snapshot(*joined);

  // The new cut takes the higher counter for each actor: local {A:130, B:10} with relay {A:100,
  // B:70} gives {A:130, B:70}.
  relay_client::VersionVector cut = (*checkpoint)->cut;
  for (const auto& [a, n] : relay_cut->counts) cut.counts[a] = std::max(cut.counter(a), n);
  relay_client::VersionVector floor;
  for (const auto& [a, n] : cut.counts) {
    // Rounds down to a multiple of 64, so 130 becomes 128 and 70 becomes 64. A counter under 64
    // rounds to 0, and that actor is left out of the floor.
    const std::uint64_t leaf = n - n % 64;
    if (leaf != 0) floor.counts[a] = leaf;
  }
  auto stored_frontier = db.frontier(vault_id, page);
  if (!stored_frontier) return std::unexpected(std::move(stored_frontier.error()));
  relay_client::VersionVector frontier = stored_frontier->value_or(relay_client::VersionVector{});
  // Other actors' frontier counters are raised to the cut and never lowered: with a cut of 70, a
  // stored 40 becomes 70 and a stored 90 stays. This device's own counter is kept as stored, even
  // where the cut is higher.
  for (const auto& [a, n] : cut.counts) {
    if (a != actor) frontier.counts[a] = std::max(frontier.counter(a), n);
  }

  // The one writer of the checkpoint: its guard holds because the cut only
  // rose and the floor is leaf-aligned under it.
  if (auto r = db.store_gc(vault_id, page, cut, floor, state); !r)
    return std::unexpected(r.error());
  // Pruning follows the checkpoint write, so frames are dropped only once the state that replaces
  // them is stored. It goes by the floor, which can lie below the cut.
  if (auto r = db.prune_frames(vault_id, page, floor); !r) return std::unexpected(r.error());
  if (auto r = db.store_frontier(vault_id, page, frontier); !r) return std::unexpected(r.error());
  return true;
}

// Trouble with one page's record marks that page failed and the loop goes on, but a failed
// exchange, slot probe or store write ends the whole probe. Pages released before such an error
// stay released.
Result<void> unpark_probe(relay_client::RoundRelay& round, db::SyncDb& db,
                          std::string_view vault_id, state::PageMap& pages,
                          const db::VaultId& vault, db::ActorId actor,
                          const sync_protocol::Key& page_key,
                          std::span<const ParkedRepublish> parked) {
  // Keyed by page, so a page listed twice is asked for once, with the last cut given.
  std::map<db::PageId, relay_client::VersionVector> refused;
  for (const ParkedRepublish& p : parked) refused[p.page] = p.refused;
  std::vector<relay_client::PageRequest> requests;
  for (const auto& [page, cut] : refused) {
    relay_client::PageRequest& r = requests.emplace_back();
    r.page = page;
    r.have = relay_client::VersionVector{};
    r.want_compaction = true;
  }
  auto exchanged = drive::batch::exchange_batch(round, db, vault_id, vault, std::move(requests));
  if (!exchanged) return std::unexpected(std::move(exchanged.error()));

  // Per page the relay's record, or none for an empty slot.
  std::map<db::PageId, std::optional<RelayRecord>> records;
  // A rejected ref adds no entry to records, so its page stays parked. The result is then that of
  // mark_page_failed, which means only a store error reaches the caller.
  auto enter = [&](const db::PageId& page, const relay_client::BlobRef& ref) -> Result<void> {
    auto cut = compaction::require_ref_cut(ref, page);
    if (cut) {
      records[page] = RelayRecord{std::move(*cut), ref};
      return {};
    }
    log::error(kLogTarget, kRefRejected,
               {{"page", db::page_id_debug(page)}, {"error", cut.error().message()}});
    return db.mark_page_failed(vault_id, page);
  };
  std::vector<db::PageId> probe;
  for (const relay_client::PageResult& result : exchanged->results) {
    // A truncated page is neither recorded nor probed: its answer is incomplete, so it stays
    // parked for a later round.
    if (!refused.contains(result.page) || exchanged->truncated.contains(result.page)) continue;
    // A missing ref is not taken as proof of an empty slot; the slot is asked directly before the
    // page can be released on that ground.
    if (!result.compaction_ref) {
      probe.push_back(result.page);
      continue;
    }
    if (auto r = enter(result.page, *result.compaction_ref); !r) return r;
  }
  if (!probe.empty()) {
    auto slots = snapshots::probe_blob_slots(round, vault, blobs::BlobKind::Compaction, probe);
    if (!slots) return std::unexpected(std::move(slots.error()));
    // A page the probe gave no slot answer for is absent from this map and stays parked, unlike an
    // empty slot, which is entered as nullopt.
    for (const auto& [page, report] : *slots) {
      if (!report.record) {
        records[page] = std::nullopt;
      } else if (auto r = enter(page, *report.record); !r) {
        return r;
      }
    }
  }

  for (const auto& [page, record] : records) {
    auto at = refused.find(page);
    if (at == refused.end()) {
      log::error(kLogTarget, kNotAsked, {{"page", db::page_id_debug(page)}});
      continue;
    }
    if (!record) {
      if (auto r = unpark_republish(db, vault_id, page); !r) return r;
      continue;
    }
    // Refused against {A:128}, a record still at {A:128} stops here with the row unchanged, while
    // {A:192} goes on to the fold.
    if (not_past(record->cut, at->second)) continue;
    auto folded = fold_relay_record(round, db, vault_id, vault, actor, page_key, page, *record);
    if (!folded) {
      log::error(kLogTarget, kFoldFailed,
                 {{"page", db::page_id_debug(page)}, {"error", folded.error().message()}});
      if (auto r = db.mark_page_failed(vault_id, page); !r) return r;
      // Parks against the cut that failed to fold, so the same record isn't fetched on each probe.
      // After a failure at {A:192}, the next try needs A above 192 or a counter from an actor not
      // in that cut.
      if (auto r = db.park_republish(vault_id, page, record->cut); !r) return r;
      continue;
    }
    if (*folded) {
      // The resident replica predates the new checkpoint: its pending
      // confirmations are written and it is dropped, so the next access
      // restores it from the store.
      if (auto resident = pages.find(page); resident != pages.end()) {
        // Must precede the erase, which would lose the pending confirmations. If it fails, the
        // replica stays resident and the page stays parked.
        if (auto r = flush_page_confirmations(resident->second, db, vault_id); !r) return r;
        pages.erase(resident);
      }
    }
    // Reached whether or not there was a checkpoint to fold into. Releasing comes last, so an
    // error in an earlier step leaves the page parked.
    if (auto r = unpark_republish(db, vault_id, page); !r) return r;
  }
  return {};
}

}  // namespace nolvi::features::sync::drive::exchange::republish
