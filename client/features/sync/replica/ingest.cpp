// A page file's text turned into own frames. The merge work, sealing and
// encoding happen before the vault's connection is taken; the frames and
// the baseline that describes the page after them go into the store in one
// transaction, so the stored baseline always matches the stored frames;
// the forest and outbound list take the frames only after the commit.

#include "sync-mappings/ingest.hpp"
#include "client/features/sync/replica/replica.hpp"
#include "sync-mappings/project.hpp"
#include "sync-mappings/seed.hpp"

namespace nolvi::features::sync::replica {
namespace {

using sqlstore::Connection;

// Own frames ready to store: their envelopes and encoded bytes.
struct Sealed {
  std::vector<Envelope> envelopes;
  std::vector<Bytes> frames;
};

Result<void> store_edit(SyncDb& db, std::string_view vault_id, const PageReplica& replica,
                        const Sealed& sealed, const Bytes& baseline,
                        const std::function<void()>& before_commit) {
  return db.with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(db::connection::store_error(tx.error()));
    if (auto r = db::frame_log::insert_own_edit(conn, replica.page, sealed.envelopes, sealed.frames,
                                                baseline);
        !r) {
      return r;
    }
    if (before_commit) before_commit();
    if (auto r = tx->commit(); !r) return std::unexpected(db::connection::store_error(r.error()));
    return {};
  });
}

// The replica already holds what failed to reach the store: it is given up
// so that the next restore builds one that matches the store.
Result<void> drop_on_failure(std::optional<PageReplica>& slot, Result<void> r) {
  if (r) return {};
  slot.reset();
  return std::unexpected(std::move(r.error()));
}

// The same, answering `outcome` when the write succeeded.
Result<IngestOutcome> drop_on_failure(std::optional<PageReplica>& slot, Result<void> r,
                                      IngestOutcome outcome) {
  if (auto kept = drop_on_failure(slot, std::move(r)); !kept)
    return std::unexpected(std::move(kept.error()));
  return outcome;
}

}  // namespace

bool holds_only_stored(const PageReplica& replica) {
  return replica.engine.applied().empty() && replica.engine.buffered().empty() &&
         replica.outbound.empty() && replica.held_back.empty() && replica.applied_actors.empty() &&
         !replica.through_unsaved;
}

bool seed_projects_back(const PageReplica& replica) {
  // An engine's applied ops only grow, so the count seeding left says
  // that no op was integrated since; one held back waits in `buffered`.
  return replica.seeded_ops && !replica.compacted &&
         replica.engine.applied().size() == *replica.seeded_ops &&
         replica.engine.buffered().empty();
}

void note_seed(PageReplica& replica, bool from_nothing, const sync_mappings_wire::Baseline& seeded,
               std::string_view text, std::optional<std::int64_t> mark) {
  replica.seeded_ops.reset();
  replica.seed_spans.reset();
  replica.seed_mark.reset();
  replica.seed_owed = false;
  if (from_nothing && !replica.compacted && sync_mappings::seed::seed_comes_back(seeded, text)) {
    replica.seeded_ops = replica.engine.applied().size();
    replica.seed_spans = sync_mappings_wire::spans_over(seeded.blocks, seeded.spans);
    replica.seed_mark = mark;
  }
}

void note_owed_seed(PageReplica& replica, const sync_mappings_wire::Baseline& seeded,
                    std::optional<std::int64_t> mark) {
  // The engine stays empty: no op was applied since the seed, which is the
  // count `seed_projects_back` asks after.
  replica.seeded_ops = replica.engine.applied().size();
  replica.seed_spans = sync_mappings_wire::spans_over(seeded.blocks, seeded.spans);
  replica.seed_mark = mark;
  replica.layout.reset();
  replica.seed_owed = true;
}

Envelope seal_op_frame(const Key& key, const VaultId& vault, const PageId& page, ActorId actor,
                       std::uint64_t seq, const sync_engine::OpRecord& op) {
  return db::frames::seal_envelope(key, sync_protocol::FrameKind::Op, vault, page, actor, seq,
                                   sync_mappings_wire::codec::encode_op_payload(op));
}

Result<void> ingest_page_edit(SyncDb& db, std::optional<PageReplica>& slot, const Key& key,
                              std::string_view vault_id, std::string_view text,
                              const std::function<void()>& before_commit) {
  auto done = ingest_page_text(db, slot, key, vault_id, text, before_commit);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Result<IngestOutcome> ingest_page_text(SyncDb& db, std::optional<PageReplica>& slot, const Key& key,
                                       std::string_view vault_id, std::string_view text,
                                       const std::function<void()>& before_commit,
                                       bool known_changed, bool project_after) {
  if (!slot) return std::unexpected(CommandError::sync("the page's replica is not loaded"));
  PageReplica& replica = *slot;
  auto baseline = db.load_decoded_baseline(vault_id, replica.page);
  if (!baseline) return std::unexpected(std::move(baseline.error()));

  if (!*baseline) {
    // A seed that comes back as the text is the baseline the projection
    // leg would store on finding the file current, and that leg need not
    // build the engine to learn it; nor does the rest of the round, so it
    // is not built now. The replica is given up instead, as an eviction
    // would give it up, and a later load restores it from the store.
    if (project_after && holds_only_stored(replica)) {
      auto seeded = sync_mappings::seed::seed_baseline(text);
      if (seeded && sync_mappings::seed::seed_comes_back(*seeded, text)) {
        auto stored = db.store_baseline(vault_id, replica.page, *seeded);
        slot.reset();
        if (!stored) return std::unexpected(std::move(stored.error()));
        return IngestOutcome::SeededAgreeing;
      }
    }
    auto seeded = sync_mappings::seed::seed_page(replica.engine, text, replica.layout);
    if (!seeded) {
      return drop_on_failure(slot, std::unexpected(CommandError::sync(seeded.error().message)),
                             IngestOutcome::Seeded);
    }
    return drop_on_failure(slot, db.store_baseline(vault_id, replica.page, *seeded),
                           IngestOutcome::Seeded);
  }

  if (!known_changed) {
    auto projected =
        sync_mappings::project::project_page(replica.engine, (*baseline)->blocks, replica.layout);
    if (!projected) return std::unexpected(CommandError::sync(projected.error().message));
    if (projected->text == text) {
      return drop_on_failure(slot, db.store_baseline(vault_id, replica.page, projected->next),
                             IngestOutcome::Unchanged);
    }
  }

  ++replica.tick;
  auto ingested =
      sync_mappings::ingest::ingest_page(replica.engine, std::move(**baseline), text, replica.tick);
  if (!ingested) {
    return drop_on_failure(slot, std::unexpected(CommandError::sync(ingested.error().message)),
                           IngestOutcome::Framed);
  }
  Sealed sealed;
  sealed.envelopes.reserve(ingested->ops.size());
  sealed.frames.reserve(ingested->ops.size());
  for (const sync_engine::OpRecord& op : ingested->ops) {
    const std::uint64_t seq = replica.next_seq++;
    sealed.envelopes.push_back(
        seal_op_frame(key, replica.vault, replica.page, replica.actor, seq, op));
    sealed.frames.push_back(sync_protocol::encode_envelope(sealed.envelopes.back()));
  }
  // The state the frames leave is projected before they are stored: when
  // it shows the text itself, the baseline that projection makes is the
  // one stored with the frames, as a projection that finds the file
  // current would store it, in the same one write. One that fails, or
  // shows other text (another device's edit the text never saw), is left
  // to the projection leg, which meets it with the ingest's own baseline.
  std::optional<sync_mappings::project::Projected> shown;
  if (project_after) {
    auto projected =
        sync_mappings::project::project_page(replica.engine, ingested->next.blocks, replica.layout);
    if (projected && projected->text == text) shown = std::move(*projected);
  }
  const Bytes encoded =
      sync_mappings_wire::codec::encode_baseline(shown ? shown->next : ingested->next);
  if (auto stored = store_edit(db, vault_id, replica, sealed, encoded, before_commit); !stored) {
    return drop_on_failure(slot, std::move(stored), IngestOutcome::Framed);
  }

  for (std::size_t i = 0; i < sealed.frames.size(); ++i) {
    Envelope& e = sealed.envelopes[i];
    if (auto leaf = replica.forest.append_leaf(e.actor, e.seq, sealed.frames[i]); !leaf) {
      // The frames are stored, but this forest was not built past the own
      // frames the store holds; a restore rebuilds it from the log.
      return drop_on_failure(
          slot, std::unexpected(CommandError::sync("own frame out of order: " + leaf.error())),
          IngestOutcome::Framed);
    }
    replica.outbound.push_back(std::move(e));
  }
  return shown ? IngestOutcome::FramedAgreeing : IngestOutcome::Framed;
}

}  // namespace nolvi::features::sync::replica
