// One page's drain answer applied to its replica and the store, with the
// checks that the relay is making progress: a cursor must move forward,
// and a compaction may not be attached again at a cut that never moves.

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "client/features/sync/replica/replica.hpp"

namespace nolvi::features::sync::replica {
namespace {

// True when a is ahead of b for at least one actor, whatever the others show: {A:5, B:3} is above
// {A:7, B:2} because of B. Actors found only in b are not looked at, and equal vectors give false.
bool above_for_some_actor(const VersionVector& a, const VersionVector& b) {
  for (const auto& [actor, count] : a.counts) {
    if (count > b.counter(actor)) return true;
  }
  return false;
}

// An answer's frames and, with `frontier`, the frontier they raise: held
// for the caller's commit, or stored at once in one transaction.
Result<void> store_answer(SyncDb& db, std::string_view vault_id, const PageReplica& replica,
                          std::vector<FrameRow> rows, bool frontier, drain::AnswerWrites* held) {
  if (rows.empty() && !frontier) return {};
  drain::AnswerWrites own;
  drain::AnswerWrites& writes = held ? *held : own;
  // The frontier is copied as it stands now, so a held page keeps this answer's frontier even if
  // the replica moves on before the caller commits.
  writes.pages.push_back(
      {replica.page, std::move(rows),
       frontier ? std::optional<VersionVector>(replica.frontier) : std::nullopt});
  if (held) return {};
  return drain::store_answer_writes(db, vault_id, own);
}

// Success has two forms: an empty optional means the page needs another answer, and a completion
// map means this drain is done.
Result<std::optional<drain::CompletionMap>> apply_frames(SyncDb& db, PageReplica& replica,
                                                         const Key& key, std::string_view vault_id,
                                                         drain::PageDrainState& state,
                                                         drain::PageAnswer& answer,
                                                         std::string_view cursor_label,
                                                         drain::AnswerWrites* held) {
  std::vector<FrameRow> rows;
  for (const Envelope& envelope : answer.download) {
    // Each envelope fills its own list, which joins the rows only after it succeeded, so whatever
    // a failing envelope left in it is never stored.
    std::vector<FrameRow> applied;
    if (auto r = apply_relay_frames(replica, key, envelope, applied); !r) {
      // The frames of the envelopes before this one are stored as they
      // would have been one by one; the frontier stays where it was.
      if (auto stored = store_answer(db, vault_id, replica, std::move(rows), false, held); !stored)
        return std::unexpected(std::move(stored.error()));
      return std::unexpected(std::move(r.error()));
    }
    std::ranges::move(applied, std::back_inserter(rows));
  }
  if (auto r = store_answer(db, vault_id, replica, std::move(rows), true, held); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // The first answer's vector stays the goal for later answers, so frames that reach the relay
  // meanwhile do not keep the drain running.
  if (!state.first_relay_vector) state.first_relay_vector = answer.relay_vector;
  // This runs after the frames were stored or held, so a stalled cursor ends the drain without
  // losing them. An equal cursor counts as stalled; the first answer has nothing to compare with.
  if (answer.page_cursor && state.last_cursor && *answer.page_cursor <= *state.last_cursor) {
    return std::unexpected(CommandError::sync(
        fmt::format("{} did not advance: the relay returned {} at or behind {}", cursor_label,
                    answer.page_cursor->text(), state.last_cursor->text())));
  }
  state.last_cursor = answer.page_cursor;
  const bool behind = above_for_some_actor(*state.first_relay_vector, replica_have(replica));
  // Both conditions are needed to go on. With a goal of {A:10} and A held up to 8, a cursor asks
  // for more; once A reaches 10, or no cursor comes, the drain completes.
  if (answer.page_cursor && behind) return std::optional<drain::CompletionMap>();
  return std::optional(std::move(answer.completion));
}

// The checks come before the fetch, and the cursor, goal and last adoption change only after it
// succeeded.
Result<void> adopt(const drain::RelayAccess& relay, SyncDb& db, PageReplica& replica,
                   const Key& key, std::string_view vault_id, drain::PageDrainState& state,
                   const drain::CompactionRef& ref) {
  const std::string page = db::page_id_debug(replica.page);
  if (!ref.cut) {
    return std::unexpected(
        CommandError::sync("relay auto-attached page " + page + " a compaction ref with no cut"));
  }
  if (state.last_adoption) {
    const drain::Adoption& last = *state.last_adoption;
    const std::string readopted = "page " + page +
                                  " re-reported a compaction cut this device has already "
                                  "adopted: the relay's prune floor is not advancing past our have";
    if (above_for_some_actor(last.cut, *ref.cut))
      return std::unexpected(CommandError::sync(readopted));
    if (last.cut == *ref.cut) {
      if (last.blob_id == ref.blob.id) return std::unexpected(CommandError::sync(readopted));
      // The same cut under a new blob is let through once. Counting from zero, the second blob at
      // that cut makes 1 and is adopted, and the third makes 2 and is refused.
      ++state.repeat_count;
      if (state.repeat_count >= 2) {
        return std::unexpected(CommandError::sync(fmt::format(
            "page {} was auto-attached {} compactions at a cut that never advanced: the relay "
            "is re-sealing the slot rather than pruning past our have",
            page, state.repeat_count)));
      }
    }
  }
  if (!relay.adopt_compaction) {
    return std::unexpected(CommandError::sync(
        "page " + page + " was attached a compaction with no relay to fetch it"));
  }
  auto adopted = relay.adopt_compaction(db, replica, key, vault_id, ref);
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  state.last_adoption = std::move(*adopted);
  // The adoption replaced the state that the cursor and goal were measured against. Keeping the
  // old cursor would make a restart from an earlier position fail as not advancing.
  state.last_cursor.reset();
  state.first_relay_vector.reset();
  return {};
}

}  // namespace

// Own frames are counted from next_seq, not the frontier: with next_seq at 8, the own actor is
// recorded at 7. This includes own seqs that an adopted cut has spent.
VersionVector replica_have(const PageReplica& replica) {
  VersionVector have = replica.frontier;
  if (replica.next_seq > 1) have.record(replica.actor, replica.next_seq - 1);
  return have;
}

// An unchanged advisory leaves the flag alone. A new one sets it, which makes holds_only_stored
// false until it is cleared.
void note_relay_advisory(PageReplica& replica, const VersionVector& advisory) {
  if (replica.advisory == advisory) return;
  replica.advisory = advisory;
  replica.through_unsaved = true;
}

namespace drain {

// All held pages share one transaction, so a failure on one page commits none of them, and a
// frontier never reaches the store without the rows held with it.
Result<void> store_answer_writes(SyncDb& db, std::string_view vault_id, AnswerWrites& writes) {
  if (writes.pages.empty()) return {};
  auto stored = db.with_conn_write(vault_id, [&](sqlstore::Connection& conn) -> Result<void> {
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(db::connection::store_error(tx.error()));
    for (const AnswerWrites::Page& page : writes.pages) {
      for (const FrameRow& row : page.rows) {
        if (auto r = db::frame_log::insert(conn, page.page, row.actor, row.seq, row.frame); !r)
          return r;
      }
      if (page.frontier) {
        const Bytes encoded = db::codec::encode_version_vector(*page.frontier);
        if (auto r = db::rows::run(conn, db::statements::kUpsertFrontier, {page.page, encoded}); !r)
          return r;
      }
    }
    if (auto r = tx->commit(); !r) return std::unexpected(db::connection::store_error(r.error()));
    return {};
  });
  // The list is emptied on failure too, so calling again with the same object writes nothing and
  // reports success.
  writes.pages.clear();
  return stored;
}

// The callback keeps a reference to the relay scope, which must outlive the returned access.
RelayAccess relay_access(const relay_client::RelayScope& relay) {
  return {[&relay](SyncDb& db, PageReplica& replica, const Key& key, std::string_view vault_id,
                   const CompactionRef& ref) -> Result<Adoption> {
    auto cut = adopt_relay_compaction(relay, db, replica, key, vault_id, ref);
    if (!cut) return std::unexpected(std::move(cut.error()));
    return Adoption{std::move(*cut), ref.blob.id};
  }};
}

Result<std::optional<CompletionMap>> apply_page_answer(const RelayAccess& relay, SyncDb& db,
                                                       std::optional<PageReplica>& slot,
                                                       const Key& key, std::string_view vault_id,
                                                       PageDrainState& state, PageAnswer answer,
                                                       std::string_view cursor_label,
                                                       AnswerWrites* held) {
  if (!slot) return std::unexpected(CommandError::sync("the page's replica is not loaded"));
  note_relay_advisory(*slot, answer.advisory);
  // This empty success is what an adoption returns: the answer's own frames are not applied, and
  // the caller has to ask for the page again.
  Result<std::optional<CompletionMap>> result = std::optional<CompletionMap>();
  if (answer.compaction_ref) {
    // An adoption rebuilds the page from the frames the store holds: the
    // caller has stored what it held first.
    if (auto adopted = adopt(relay, db, *slot, key, vault_id, state, *answer.compaction_ref);
        !adopted) {
      result = std::unexpected(std::move(adopted.error()));
    }
  } else {
    result = apply_frames(db, *slot, key, vault_id, state, answer, cursor_label, held);
  }
  // Frames or a frontier may be applied in memory and not stored: the
  // replica no longer matches the store, and a restore rebuilds one that
  // does.
  if (!result) slot.reset();
  return result;
}

}  // namespace drain

}  // namespace nolvi::features::sync::replica
