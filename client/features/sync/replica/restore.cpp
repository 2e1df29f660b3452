// Rebuilding a page's replica from what the store holds for it. Its reads
// share one read transaction (the baseline's seed runs inside it), given
// back once the frames are read; opening and integrating them happen
// with no connection held. A first read tells which of the page's tables
// hold a row for it, and only those are read: a page new to sync (most
// pages of a vault's first round) holds none and costs that one read.

#include <sqlite3.h>

#include <atomic>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "client/features/sync/replica/replica.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings-wire/snapshot.hpp"
#include "sync-mappings/kinds.hpp"
#include "sync-mappings/seed.hpp"

namespace nolvi::features::sync::replica {
namespace {

using sqlstore::Connection;

struct Confirmation {
  std::uint64_t through = 0;
  Bytes advisory;
  std::optional<std::uint64_t> reship_from;
};

Result<std::optional<Confirmation>> read_confirmation(SyncDb& db, std::string_view vault_id,
                                                      const PageId& page, ActorId actor) {
  return db.with_conn(vault_id, [&](Connection& conn) -> Result<std::optional<Confirmation>> {
    auto st = db::rows::prepare_bound(conn,
                                      "SELECT through, advisory, reship_from FROM sync_confirmed\n"
                                      "                 WHERE page = ?1 AND actor = ?2",
                                      {page, static_cast<std::int64_t>(actor)});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(db::connection::store_error(row.error()));
    if (!*row) return std::optional<Confirmation>();
    for (int col : {0, 2}) {
      const int type = (*st)->column_type(col);
      if (type != SQLITE_INTEGER && !(col == 2 && type == SQLITE_NULL)) {
        return std::unexpected(db::connection::store_error((*st)->invalid_column_type(col)));
      }
    }
    auto advisory = db::rows::read_required_blob(**st, 1);
    if (!advisory) return std::unexpected(std::move(advisory.error()));
    Confirmation c{static_cast<std::uint64_t>((*st)->column_int64(0)), std::move(*advisory), {}};
    if ((*st)->column_type(2) != SQLITE_NULL) {
      c.reship_from = static_cast<std::uint64_t>((*st)->column_int64(2));
    }
    return std::optional<Confirmation>(std::move(c));
  });
}

// Which of the tables a restore reads hold a row for the page (the
// confirmation: for the restoring actor). A table without one would read
// as none, so its read is left out.
struct StoredRows {
  bool frontier = true;
  bool confirmation = true;
  bool checkpoint = true;
  bool baseline = true;
  bool frames = true;
};

// One statement; when it fails, every table counts as holding a row, so
// that the reads themselves meet and report the failure as they would.
StoredRows stored_rows(SyncDb& db, std::string_view vault_id, const PageId& page, ActorId actor) {
  auto read = db.with_conn(vault_id, [&](Connection& conn) -> Result<std::optional<StoredRows>> {
    auto st = db::rows::prepare_bound(
        conn,
        "SELECT EXISTS (SELECT 1 FROM sync_frontier WHERE page = ?1),\n"
        "       EXISTS (SELECT 1 FROM sync_confirmed WHERE page = ?1 AND actor = ?2),\n"
        "       EXISTS (SELECT 1 FROM sync_gc WHERE page = ?1),\n"
        "       EXISTS (SELECT 1 FROM sync_baselines WHERE page = ?1),\n"
        "       EXISTS (SELECT 1 FROM sync_frames WHERE page = ?1)",
        {page, static_cast<std::int64_t>(actor)});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(db::connection::store_error(row.error()));
    if (!*row) return std::optional<StoredRows>();
    const auto held = [&](int col) { return (*st)->column_int64(col) != 0; };
    return std::optional<StoredRows>(StoredRows{held(0), held(1), held(2), held(3), held(4)});
  });
  if (!read || !*read) return StoredRows{};
  return **read;
}

std::uint64_t plus_one(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// The forest's trees of a compacted page, starting at its checkpoint's
// floor; gives the page's next own seq past the checkpoint.
Result<std::uint64_t> checkpoint_floor(const db::GcCheckpoint& checkpoint, ActorId actor,
                                       sync_protocol::Forest& forest) {
  if (auto aligned = db::GcCheckpoint::check_floor_aligned(checkpoint.floor); !aligned) {
    return std::unexpected(std::move(aligned.error()));
  }
  for (const auto& [who, base] : checkpoint.floor.counts) {
    if (auto set = forest.set_base(who, base); !set) {
      return std::unexpected(CommandError::sync("corrupt gc checkpoint: " + set.error()));
    }
  }
  return plus_one(checkpoint.cut.counter(actor));
}

// The engine of a compacted page: its checkpoint's state.
Result<sync_engine::Engine> engine_from_checkpoint(const db::GcCheckpoint& checkpoint,
                                                   ActorId actor) {
  auto snapshot = db::drive::decode_stored_compaction(checkpoint.state);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto engine = sync_engine::Engine::from_snapshot(actor, *snapshot);
  if (!engine)
    return std::unexpected(CommandError::sync("corrupt gc checkpoint: " + engine.error().message));
  return std::move(*engine);
}

// engine_from_baseline, also giving the seed's layout when there is a seed.
Result<sync_engine::Engine> engine_from_baseline(
    SyncDb& db, std::string_view vault_id, const PageId& page, ActorId actor,
    std::optional<sync_mappings::project::Layout>& layout) {
  auto engine = sync_engine::Engine::create(actor);
  if (!engine) return std::unexpected(CommandError::sync(engine.error().message));
  // Only the baseline's first-contact blocks seed the engine, so the
  // stored bytes are read here rather than decoded whole.
  auto stored = db.load_baseline(vault_id, page);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    auto seeded = sync_mappings::seed::seed_stored(*engine, **stored);
    if (!seeded) {
      return std::unexpected(db::corrupt_page_mapping(page, seeded.error().message));
    }
    layout = *seeded;
  }
  return std::move(*engine);
}

}  // namespace

Result<sync_engine::Engine> engine_from_baseline(SyncDb& db, std::string_view vault_id,
                                                 const PageId& page, ActorId actor) {
  std::optional<sync_mappings::project::Layout> layout;
  return engine_from_baseline(db, vault_id, page, actor, layout);
}

namespace {

// Both restores: with `with_engine` the merge engine is rebuilt and every
// accepted frame opened into it; without, the engine stays empty, and of
// the frames only the own ones still to ship are opened.
Result<PageReplica> restore(SyncDb& db, std::string_view vault_id, const VaultId& vault,
                            const PageId& page, ActorId actor, const Key& key, bool with_engine) {
  // The reads take the store's shared lock, look for a hot journal
  // and read its change counter once rather than once each. A restore
  // writes nothing in between; a write of another thread on the vault's
  // connection ends the transaction first, and one of another connection
  // waits for its end, so no read here or after it misses a commit it
  // would otherwise have seen. One the caller holds is joined and left
  // open.
  std::optional<SyncDb::ReadBatch> reads(db.batch_reads(vault_id));
  const StoredRows stored = stored_rows(db, vault_id, page, actor);
  Result<std::optional<VersionVector>> frontier;
  if (stored.frontier) frontier = db.frontier(vault_id, page);
  if (!frontier) return std::unexpected(std::move(frontier.error()));
  Result<std::optional<Confirmation>> confirmation;
  if (stored.confirmation) confirmation = read_confirmation(db, vault_id, page, actor);
  if (!confirmation) return std::unexpected(std::move(confirmation.error()));
  std::uint64_t through = 0;
  VersionVector advisory;
  std::optional<std::uint64_t> reship_from;
  if (*confirmation) {
    auto decoded = db::codec::decode_labelled_version_vector("corrupt relay advisory",
                                                             (*confirmation)->advisory);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    through = (*confirmation)->through;
    advisory = std::move(*decoded);
    reship_from = (*confirmation)->reship_from;
  }
  // An armed re-ship floor below the confirmed point ships those frames
  // again; one above it changes nothing.
  const std::uint64_t requeue_floor =
      reship_from && *reship_from <= through ? *reship_from : through;

  Result<std::optional<db::GcCheckpoint>> checkpoint;
  if (stored.checkpoint) checkpoint = db.gc_checkpoint(vault_id, page);
  if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
  sync_protocol::Forest forest;
  std::optional<sync_engine::Engine> engine;
  std::optional<sync_mappings::project::Layout> layout;
  std::uint64_t next_seq = 1;
  if (*checkpoint) {
    auto floor = checkpoint_floor(**checkpoint, actor, forest);
    if (!floor) return std::unexpected(std::move(floor.error()));
    next_seq = *floor;
  }
  // With neither a checkpoint nor a baseline the engine starts empty, as
  // the baseline's seed would leave it.
  if (!with_engine || (!*checkpoint && !stored.baseline)) {
    auto empty = sync_engine::Engine::create(actor);
    if (!empty) return std::unexpected(CommandError::sync(empty.error().message));
    engine.emplace(std::move(*empty));
  } else if (*checkpoint) {
    auto built = engine_from_checkpoint(**checkpoint, actor);
    if (!built) return std::unexpected(std::move(built.error()));
    engine.emplace(std::move(*built));
  } else {
    auto built = engine_from_baseline(db, vault_id, page, actor, layout);
    if (!built) return std::unexpected(std::move(built.error()));
    engine.emplace(std::move(*built));
  }

  Result<std::vector<FrameRow>> frames;
  if (stored.frames) frames = db.page_frames(vault_id, page);
  reads.reset();
  if (!frames) return std::unexpected(std::move(frames.error()));
  const VersionVector accepted = frontier->value_or(VersionVector{});
  std::uint64_t tick = 1;
  std::vector<Envelope> outbound;
  for (const FrameRow& row : *frames) {
    const sync_protocol::MerkleTree* tree = forest.tree(row.actor);
    const std::uint64_t base = tree ? tree->base : 0;
    // Another device's frame above the frontier was stored but never
    // accepted; frames at or below the base are inside the checkpoint.
    if ((row.actor != actor && row.seq > accepted.counter(row.actor)) || row.seq <= base) continue;
    const std::uint64_t expected = forest.extent(row.actor) + 1;
    if (row.seq != expected) {
      return std::unexpected(CommandError::sync(
          fmt::format("gap in the stored frames of page {}: actor {} has frame {} but not frame {}",
                      db::page_id_debug(page), row.actor, row.seq, expected)));
    }
    const bool queued = row.actor == actor && row.seq > requeue_floor;
    if (!with_engine && !queued) {
      // Only its place in the forest is needed.
      if (auto leaf = forest.append_leaf(row.actor, row.seq, row.frame); !leaf) {
        return std::unexpected(CommandError::sync("corrupt stored frame: " + leaf.error()));
      }
      if (row.actor == actor) next_seq = std::max(next_seq, plus_one(row.seq));
      continue;
    }
    auto envelope = sync_protocol::decode_envelope(row.frame);
    if (!envelope)
      return std::unexpected(
          CommandError::sync("corrupt stored frame: " + envelope.error().text()));
    // Without the engine an own frame still to ship is opened all the
    // same: one that no longer opens fails here, as in a full restore,
    // rather than being shipped.
    auto op = db::keys::open_stored_frame(key, vault, page, *envelope);
    if (!op)
      return std::unexpected(
          CommandError::sync("stored frame unreadable on restore: " + op.error()));
    ++tick;
    if (with_engine) {
      if (auto applied = sync_mappings_wire::apply_frame_op(*engine, *op, tick); !applied) {
        return std::unexpected(
            CommandError::sync("corrupt stored frame: " + applied.error().message));
      }
    }
    if (auto leaf = forest.append_leaf(row.actor, row.seq, row.frame); !leaf) {
      return std::unexpected(CommandError::sync("corrupt stored frame: " + leaf.error()));
    }
    if (row.actor == actor) {
      next_seq = std::max(next_seq, plus_one(row.seq));
      if (queued) outbound.push_back(std::move(*envelope));
    }
  }

  return PageReplica{
      .engine = std::move(*engine),
      .forest = std::move(forest),
      .frontier = accepted,
      .outbound = std::move(outbound),
      .actor = actor,
      .vault = vault,
      .page = page,
      .next_seq = next_seq,
      .tick = tick,
      .through = through,
      .advisory = std::move(advisory),
      .reship_from = reship_from,
      .through_unsaved = false,
      .compacted = checkpoint->has_value(),
      // A replica without its engine never becomes resident, so it takes
      // no place in the order of loads.
      .residency_stamp = with_engine ? access_tick.fetch_add(1) : 0,
      .held_back = {},
      .applied_actors = {},
      .size_estimate = 0,
      .size_counts = {},
      .layout = layout,
      .seeded_ops = std::nullopt,
      .seed_spans = std::nullopt,
      .seed_mark = std::nullopt,
      .seed_owed = false,
  };
}

}  // namespace

Result<PageReplica> restore_page(SyncDb& db, std::string_view vault_id, const VaultId& vault,
                                 const PageId& page, ActorId actor, const Key& key) {
  return restore(db, vault_id, vault, page, actor, key, true);
}

Result<PageReplica> restore_page_frames(SyncDb& db, std::string_view vault_id, const VaultId& vault,
                                        const PageId& page, ActorId actor, const Key& key) {
  return restore(db, vault_id, vault, page, actor, key, false);
}

Result<std::optional<std::vector<sync_mappings_wire::BaselineBlock>>> load_baseline_blocks(
    SyncDb& db, std::string_view vault_id, const PageId& page) {
  using Blocks = std::vector<sync_mappings_wire::BaselineBlock>;
  auto stored = db.load_baseline(vault_id, page);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<Blocks>();
  auto blocks = sync_mappings_wire::codec::decode_baseline_blocks(**stored);
  if (!blocks) return std::unexpected(db::corrupt_page_mapping(page, blocks.error().text()));
  return std::optional<Blocks>(std::move(*blocks));
}

}  // namespace nolvi::features::sync::replica
