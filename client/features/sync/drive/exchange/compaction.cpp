// Compaction: the trigger on a resident page's confirmed frames, the
// checkpoint built and sealed from the stored frames, its upload and
// commit, and the local turnover once the relay holds it.

#include <algorithm>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "sync-mappings-wire/snapshot.hpp"
#include "sync-mappings/kinds.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/nonces.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::drive::exchange::compaction {
namespace {

// Block size that floors and tree drops are rounded down to.
constexpr std::uint64_t kBlock = sync_protocol::MERKLE_WINDOW;

// Rounds down to a whole block. If the block were 4, then 10 would give 8 and 3 would give 0.
std::uint64_t block_floor(std::uint64_t n) { return n - n % kBlock; }

std::string page_hex(const db::PageId& page) { return sync_protocol::session::id_hex(page); }

// The pages owed a republish and not parked, ascending.
Result<std::set<db::PageId>> owed_republishes(db::SyncDb& db, std::string_view vault_id) {
  auto rows = db.with_conn(vault_id, [&](sqlstore::Connection& conn) {
    return db::rows::collect<db::PageId>(
        conn, "SELECT page FROM sync_republish WHERE parked = 0 ORDER BY page", {},
        [](sqlstore::Statement& st) -> Result<db::PageId> {
          auto bytes = db::rows::read_required_blob(st, 0);
          if (!bytes) return std::unexpected(std::move(bytes.error()));
          return db::rows::exact_bytes<16>(*bytes, "page_registry.page_id is not 16 bytes");
        });
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::set<db::PageId>(rows->begin(), rows->end());
}

// The engine the compaction starts from: the stored checkpoint's state, or
// an empty engine seeded from the page's baseline.
Result<sync_engine::Engine> starting_engine(db::SyncDb& db, std::string_view vault_id,
                                            const db::PageId& page, db::ActorId actor,
                                            const std::optional<db::GcCheckpoint>& checkpoint) {
  // Frames at or below an earlier floor have been pruned, so their effect survives only in the
  // checkpoint's state. Starting from the baseline while a checkpoint exists would lose them.
  if (checkpoint) {
    auto snapshot = db::drive::decode_stored_compaction(checkpoint->state);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    auto engine = sync_engine::Engine::from_snapshot(actor, *snapshot);
    if (!engine) {
      return std::unexpected(
          CommandError::sync("corrupt gc checkpoint: " + engine.error().message));
    }
    return std::move(*engine);
  }
  return replica::engine_from_baseline(db, vault_id, page, actor);
}

// Turns a page over from a committed session when the page is not
// resident: the checkpoint and the prune only.
Result<void> turn_over_stored(db::SyncDb& db, std::string_view vault_id, const db::PageId& page,
                              const db::CompactionCheckpoint& row) {
  // The checkpoint is stored before the frames are pruned. In the other order, a failure between
  // the two steps would lose changes that no local row holds any more.
  if (auto r = db.store_gc(vault_id, page, row.cut, row.floor, row.state); !r) return r;
  return db.prune_frames(vault_id, page, row.floor);
}

}  // namespace

// Looks only at the replica's own actor, and only as far as both the forest and through reach. It
// fires when at least one whole block lies above the tree's base. With a block of 4, extent 10 and
// through 9 give 9, whose floor is 8: base 4 yields a cut at 9, base 8 yields none.
std::optional<relay_client::VersionVector> compaction_trigger(const PageReplica& replica) {
  const std::uint64_t c = std::min(replica.forest.extent(replica.actor), replica.through);
  if (c == 0) return std::nullopt;
  const sync_protocol::MerkleTree* tree = replica.forest.tree(replica.actor);
  const std::uint64_t base = tree ? tree->base : 0;
  if (block_floor(c) <= base) return std::nullopt;
  relay_client::VersionVector cut;
  cut.counts[replica.actor] = c;
  return cut;
}

// An actor with less than one full block is left out rather than entered as zero. With a block of
// 4, the cut {A: 9, B: 3} has the floor {A: 8}.
relay_client::VersionVector floor_of(const relay_client::VersionVector& cut) {
  relay_client::VersionVector floor;
  for (const auto& [actor, n] : cut.counts) {
    if (n >= kBlock) floor.counts[actor] = block_floor(n);
  }
  return floor;
}

// Replays stored frames over the starting engine and seals the result. It only reads the store and
// leaves the replica as it is; the checkpoint, the frames and the tree change later, in
// turn_over_page, once the relay has the blob.
Result<blobs::BlobUpload> build_compaction(db::SyncDb& db, std::string_view vault_id,
                                           const PageReplica& replica,
                                           const sync_protocol::Key& key,
                                           const relay_client::VersionVector& trigger) {
  const db::PageId& page = replica.page;
  auto checkpoint = db.gc_checkpoint(vault_id, page);
  if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
  // A state built from the checkpoint covers the checkpoint's cut as well:
  // the new cut takes both, so it never falls below the stored one for an
  // actor the trigger does not name (the store refuses such a cut).
  relay_client::VersionVector cut = trigger;
  if (*checkpoint) {
    // For example, the trigger {A: 9} with a checkpoint cut of {A: 6, B: 5} gives {A: 9, B: 5}.
    for (const auto& [a, n] : (*checkpoint)->cut.counts)
      cut.counts[a] = std::max(cut.counter(a), n);
  }
  auto engine = starting_engine(db, vault_id, page, replica.actor, *checkpoint);
  if (!engine) return std::unexpected(std::move(engine.error()));

  auto frames = db.page_frames(vault_id, page);
  if (!frames) return std::unexpected(std::move(frames.error()));
  // Advances once for each frame applied, starting at 1; rows skipped as past the cut do not use
  // up a number.
  std::uint64_t count = 1;
  for (const db::FrameRow& row : *frames) {
    // The sealed state must not hold changes its cut does not declare. Frames past the cut stay in
    // the store for a later compaction.
    if (row.seq > cut.counter(row.actor)) continue;
    auto envelope = sync_protocol::decode_envelope(row.frame);
    if (!envelope) {
      return std::unexpected(
          CommandError::sync("corrupt stored frame: " + envelope.error().text()));
    }
    auto op = db::keys::open_stored_frame(key, replica.vault, page, *envelope);
    // One unreadable frame fails the whole build. Skipping it would seal a state that lacks a
    // change the cut claims to cover, and the prune could then delete that frame.
    if (!op) {
      return std::unexpected(CommandError::sync("stored frame unreadable at seal: " + op.error()));
    }
    if (auto applied = sync_mappings_wire::apply_frame_op(*engine, *op, count++); !applied) {
      return std::unexpected(
          CommandError::sync("corrupt stored frame: " + applied.error().message));
    }
  }

  blobs::BlobUpload out;
  out.page = page;
  out.state = sync_mappings_wire::codec::encode_snapshot(engine->snapshot());
  // The floor and the seal both read cut, and the seal also reads out.state, so the state is
  // encoded first and cut is moved into the upload last.
  out.floor = floor_of(cut);
  out.nonce = sync_protocol::nonces::fresh();
  out.ciphertext = sync_protocol::seal::seal_compaction(key, out.nonce, replica.vault, page,
                                                        cut.counts, *out.state);
  out.cut = std::move(cut);
  return out;
}

// Makes a compaction the local truth: checkpoint first, then the prune, then the in-memory trees.
// Both store writes come before the forest changes, so an error in either leaves the trees as they
// were.
Result<void> turn_over_page(PageReplica& replica, db::SyncDb& db, std::string_view vault_id,
                            const relay_client::VersionVector& cut,
                            const relay_client::VersionVector& floor,
                            std::span<const std::uint8_t> state) {
  if (auto r = db.store_gc(vault_id, replica.page, cut, floor, state); !r) return r;
  if (auto r = db.prune_frames(vault_id, replica.page, floor); !r) return r;
  for (const auto& [actor, f] : floor.counts) {
    const sync_protocol::MerkleTree* tree = replica.forest.tree(actor);
    // The floor can name actors taken over from an older checkpoint for which this replica holds
    // no tree.
    if (!tree) continue;
    // A tree may end short of the floor, so the drop point is clamped to its extent and rounded
    // again. With a block of 4, extent 6 and floor 8 give 4; a base already at 4 means there is
    // nothing to drop.
    const std::uint64_t t = block_floor(std::min(tree->extent(), f));
    if (t <= tree->base) continue;
    if (auto dropped = replica.forest.drop_through(actor, t); !dropped) {
      return std::unexpected(CommandError::sync(dropped.error()));
    }
  }
  replica.compacted = true;
  return {};
}

// Uploads the pending batch and settles each answered page. A failure of the upload itself goes
// into batch.stop and the call still succeeds; the errors returned here come from the local
// settling.
Result<void> flush_compaction_uploads(relay_client::RoundRelay& round, db::SyncDb& db,
                                      std::string_view vault_id, const db::VaultId& vault,
                                      state::PageMap& pages, snapshots::UploadBatch& batch,
                                      StagedCompactions& staged,
                                      const std::set<db::PageId>& republish_in_flight) {
  batch.bytes = 0;
  if (batch.pending.empty()) return {};
  std::vector<blobs::BlobUpload> pending = std::move(batch.pending);
  // A moved-from vector has no guaranteed contents, so it is cleared before the batch is filled
  // again.
  batch.pending.clear();
  // After a recorded stop, later batches are dropped unsent. run_compaction returns the stop after
  // its final flush.
  if (batch.stop) return {};
  auto done = blobs::upload_blob_container(round, db, vault_id, vault, blobs::BlobKind::Compaction,
                                           std::move(pending));
  using K = blobs::BlobOutcome::Kind;
  for (auto& [page, outcome] : done.outcomes) {
    const bool in_flight = republish_in_flight.contains(page);
    switch (outcome.kind) {
      case K::Stored: {
        if (auto r = db.delete_part_session(vault_id, page, db::PartKind::Compaction); !r) return r;
        // Only a page built in this run has an entry here. A republished checkpoint is already the
        // stored one, so it finds none and needs no turnover.
        auto built = staged.extract(page);
        if (built) {
          if (auto resident = pages.find(page); resident != pages.end()) {
            const StagedCompaction& c = built.mapped();
            if (auto r = turn_over_page(resident->second, db, vault_id, c.cut, c.floor, c.state);
                !r) {
              return r;
            }
          }
        }
        // The owed row goes only after the steps above succeeded, so an error before this leaves
        // the republish owed.
        if (in_flight) {
          if (auto r = db.drop_compaction_republish(vault_id, false, page); !r) return r;
        }
        break;
      }
      case K::Superseded:
        if (auto r = db.delete_part_session(vault_id, page, db::PartKind::Compaction); !r) return r;
        // Outside a republish nothing more is recorded, and the local checkpoint and frames stay
        // as they are. A refused republish is also noted as a failure and handed to
        // park_after_refusal.
        if (in_flight) {
          if (auto r = db.record_page_failure(vault_id, page, db::FailureReason::CompactionRefused,
                                              std::nullopt);
              !r) {
            return r;
          }
          if (auto r = park_after_refusal(db, vault_id, page); !r) return r;
        }
        break;
      case K::Refused:
        if (auto r = db.mark_page_failed(vault_id, page); !r) return r;
        break;
      case K::Staged:
        // The in-memory copy is no longer needed: after the commit, the cut, floor and state are
        // read back from the stored session row.
        staged.erase(page);
        batch.staged_commits.emplace_back(page, std::move(outcome.token));
        break;
    }
  }
  // Recorded after the loop, so pages settled before the failure keep their outcome.
  if (done.error) batch.stop = std::move(done.error);
  return {};
}

// Gathers the candidate pages, takes each blob from a staged session, the stored checkpoint or a
// fresh build, uploads them in batches, and commits the staged sessions at the end. A page is
// turned over only after the relay has stored or committed its compaction.
Result<void> run_compaction(relay_client::RoundRelay& round, db::SyncDb& db,
                            std::string_view vault_id, state::PageMap& pages,
                            const db::VaultId& vault, db::ActorId actor,
                            const sync_protocol::Key& page_key, std::uint64_t& armed,
                            const push::RegistryIntake& intake) {
  auto parked = republish::parked_republishes(db, vault_id);
  if (!parked) return std::unexpected(std::move(parked.error()));
  if (!parked->empty()) {
    if (auto r =
            republish::unpark_probe(round, db, vault_id, pages, vault, actor, page_key, *parked);
        !r) {
      return r;
    }
  }
  // Read after the probe, so a page it un-parked is owed in this call.
  auto owed = owed_republishes(db, vault_id);
  if (!owed) return std::unexpected(std::move(owed.error()));
  auto keys = db.part_session_keys(vault_id);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // A set, so a page that is owed, resident and in a session at once is still handled once.
  std::set<db::PageId> candidates = *owed;
  for (const auto& [page, replica] : pages) candidates.insert(page);
  // The pages that hold a staged compaction session. Only the loop's own
  // uploads write sessions, and only for pages it has passed, so a page
  // not among these still has none when its turn comes: its session is
  // not read row by row (one read transaction each).
  std::set<db::PageId> in_session;
  for (const auto& [page, kind] : *keys)
    if (kind == db::PartKind::Compaction) in_session.insert(page);
  candidates.insert(in_session.begin(), in_session.end());

  snapshots::UploadBatch batch;
  StagedCompactions staged;
  std::set<db::PageId> republish_in_flight;
  for (const db::PageId& page : candidates) {
    if (page == db::kRegistryPage) continue;
    Result<std::optional<db::PartSession>> session = std::optional<db::PartSession>();
    if (in_session.contains(page))
      session = db.part_session(vault_id, page, db::PartKind::Compaction);
    if (!session) return std::unexpected(std::move(session.error()));
    const bool is_owed = owed->contains(page);
    // An owed page may hold a session staged before its checkpoint moved on. The session is kept
    // only if beyond_gc_cut accepts its cut; a session without a cut counts as stale. Resetting it
    // sends the page to the branch that reseals the stored checkpoint.
    if (is_owed && *session) {
      bool covers = false;
      if ((*session)->cut) {
        auto beyond = replica::beyond_gc_cut(db, vault_id, page, *(*session)->cut);
        if (!beyond) return std::unexpected(std::move(beyond.error()));
        covers = *beyond;
      }
      if (!covers) {
        log::warn(kLogTarget, kStaleSession,
                  {{"local_id", vault_id}, {"page", db::page_id_debug(page)}});
        if (auto r = db.delete_part_session(vault_id, page, db::PartKind::Compaction); !r) return r;
        session->reset();
      }
    }
    if (*session) {
      auto parts = db.compaction_session_checkpoint(vault_id, page);
      if (!parts) return std::unexpected(std::move(parts.error()));
      // The session and its checkpoint come from two separate reads, so a row missing from the
      // second stops the run rather than uploading a blob without its cut.
      if (!*parts) {
        return std::unexpected(CommandError::sync(
            fmt::format("page {} has a staged compaction session that vanished between reads",
                        page_hex(page))));
      }
      // Resumed over the stored bytes: a fresh seal would orphan every part
      // the relay already holds.
      db::PartSession& s = **session;
      blobs::BlobUpload& b = batch.pending.emplace_back();
      b.page = page;
      b.nonce = s.nonce;
      b.ciphertext = std::move(s.ciphertext);
      b.session = blobs::StoredSession{std::move(s.token), s.covered};
      b.cut = std::move((*parts)->cut);
      b.floor = std::move((*parts)->floor);
      b.state = std::move((*parts)->state);
      // Marks that this page's answer also settles its owed republish, both in the flush and in
      // the commit callback.
      if (is_owed) republish_in_flight.insert(page);
    } else if (is_owed) {
      auto checkpoint = db.gc_checkpoint(vault_id, page);
      if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
      // With no checkpoint stored there is nothing to send again, so the debt is dropped.
      if (!*checkpoint) {
        if (auto r = db.drop_compaction_republish(vault_id, false, page); !r) return r;
        continue;
      }
      db::GcCheckpoint& c = **checkpoint;
      blobs::BlobUpload& b = batch.pending.emplace_back();
      b.page = page;
      b.nonce = sync_protocol::nonces::fresh();
      // Seals the stored state as it is, without replaying frames, so cut and state stay the pair
      // the store already holds. No staged entry is made because nothing local has to change
      // afterwards.
      b.ciphertext = sync_protocol::seal::seal_compaction(page_key, b.nonce, vault, page,
                                                          c.cut.counts, c.state);
      b.cut = std::move(c.cut);
      b.floor = std::move(c.floor);
      b.state = std::move(c.state);
      republish_in_flight.insert(page);
    } else {
      auto resident = pages.find(page);
      if (resident == pages.end()) continue;
      auto cut = compaction_trigger(resident->second);
      if (!cut) continue;
      auto built = build_compaction(db, vault_id, resident->second, page_key, *cut);
      if (!built) return std::unexpected(std::move(built.error()));
      // Copied before built is moved into the batch. The flush needs these values for the turnover
      // if the blob goes up in a container.
      staged[page] = StagedCompaction{*built->cut, *built->floor, *built->state};
      batch.pending.push_back(std::move(*built));
    }
    batch.bytes += batch.pending.back().ciphertext.size();
    // Counts raw ciphertext and includes the blob that crosses the line: 1,000,000 bytes pending
    // plus 60,000 makes 1,060,000, which passes 1,044,480 and sends both. This keeps the sealed
    // blobs held in memory bounded by the budget plus one blob.
    if (batch.bytes >= blobs::kPackingBudget) {
      if (auto r = flush_compaction_uploads(round, db, vault_id, vault, pages, batch, staged,
                                            republish_in_flight);
          !r) {
        return r;
      }
    }
  }
  // Sends what is left below the budget; an empty batch returns at once.
  if (auto r = flush_compaction_uploads(round, db, vault_id, vault, pages, batch, staged,
                                        republish_in_flight);
      !r) {
    return r;
  }
  // A stopped upload ends the run before any commit, so sessions staged by earlier batches are not
  // committed in this run.
  if (batch.stop) return std::unexpected(std::move(*batch.stop));
  return push_staged_commits(
      round, db, vault_id, vault, batch.staged_commits, armed, intake,
      [&](const relay_client::PageResult& result) -> Result<void> {
        const db::PageId& page = result.page;
        // Read before the commit is filed, which deletes the row.
        auto row = db.compaction_session_checkpoint(vault_id, page);
        if (!row) return std::unexpected(std::move(row.error()));
        bool covers = false;
        if (*row) {
          // Checked before the commit is filed, against the checkpoint as it stands now, which may
          // differ from the one the session was built over.
          auto beyond = replica::beyond_gc_cut(db, vault_id, page, (*row)->cut);
          if (!beyond) return std::unexpected(std::move(beyond.error()));
          covers = *beyond;
        }
        auto committed = settle_part_commit(db, vault_id, result, blobs::BlobKind::Compaction);
        if (!committed) return std::unexpected(std::move(committed.error()));
        const bool in_flight = republish_in_flight.contains(page);
        // The turnover needs both the relay's commit and the row read beforehand, since the row is
        // the only source of cut, floor and state here.
        if (*committed && *row) {
          if (covers) {
            Result<void> turned;
            // A resident page also has its trees trimmed and is flagged compacted; for any other
            // page only the store is updated.
            if (auto resident = pages.find(page); resident != pages.end()) {
              turned = turn_over_page(resident->second, db, vault_id, (*row)->cut, (*row)->floor,
                                      (*row)->state);
            } else {
              turned = turn_over_stored(db, vault_id, page, **row);
            }
            if (!turned) return turned;
            if (in_flight) {
              if (auto r = db.drop_compaction_republish(vault_id, false, page); !r) return r;
            }
          } else {
            // Turning over here would set the checkpoint back behind the stored cut, so the page
            // is marked failed and its checkpoint and frames are left alone.
            log::error(kLogTarget, kCommitBelowCheckpoint,
                       {{"local_id", vault_id}, {"page", db::page_id_debug(page)}});
            if (auto r = db.mark_page_failed(vault_id, page); !r) return r;
          }
        }
        // A superseded commit of a republish is handed to park_after_refusal, as in the flush. A
        // page that was not being republished needs nothing further here.
        if (result.part_commit == relay_client::PartCommitOutcome::Superseded && in_flight) {
          if (auto r = park_after_refusal(db, vault_id, page); !r) return r;
        }
        return {};
      });
}

}  // namespace nolvi::features::sync::drive::exchange::compaction
