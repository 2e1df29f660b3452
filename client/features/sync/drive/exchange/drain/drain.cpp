// The drain: pending pages asked from their cursors, pass after pass, with
// every answer matched to a page this drain asked about.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "client/base/diagnostics.hpp"
#include "client/base/log.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/exchange/drain/drain.hpp"
#include "client/features/sync/drive/leg/leg.hpp"

namespace nolvi::features::sync::drive::exchange::drain {
namespace {

using PageFailures = std::vector<std::pair<db::PageId, CommandError>>;

CommandError sync_error(std::string text) { return CommandError::sync(std::move(text)); }

replica::drain::PageAnswer answer_of(relay_client::PageResult& result) {
  replica::drain::PageAnswer answer;
  answer.advisory = result.advisory;
  answer.page_cursor = result.page_cursor;
  if (result.compaction_ref)
    answer.compaction_ref = batch::compaction_ref_of(*result.compaction_ref);
  answer.download = std::move(result.download);
  answer.relay_vector = result.server_vv;
  return answer;
}

// One slice's request, sent on a thread of its own so that the relay
// builds the answer, and the answer is read, while the drain works through
// the answer before it. The relay client is the round's, held locked by the
// drain's thread: only one request is ever in flight, and nothing else may
// reach the relay until `take` has returned. Where no thread can be
// started, the request is sent in place.
class AnswerAhead {
 public:
  AnswerAhead(const relay_client::RelayScope& scope, relay_client::BatchRequest request)
      : scope_(scope), request_(std::move(request)) {
    auto started = base::diagnostics::spawn("nolvi-sync-fetch", [this] { send(); });
    if (started) {
      thread_.emplace(std::move(*started));
    } else {
      send();
    }
  }
  AnswerAhead(const AnswerAhead&) = delete;
  AnswerAhead& operator=(const AnswerAhead&) = delete;
  // A drain that ends early still waits for its request: the thread uses
  // the round's relay client, which outlives the drain only so long.
  ~AnswerAhead() { wait(); }

  // The answer, once it has come.
  Result<relay_client::BatchResponse> take() {
    wait();
    if (!answer_) return std::unexpected(sync_error("the relay's answer could not be read"));
    return std::move(*answer_);
  }

 private:
  void send() { answer_.emplace(relay_client::post_sync_batch(scope_, request_)); }
  void wait() {
    if (thread_ && thread_->joinable()) thread_->join();
  }

  const relay_client::RelayScope& scope_;
  relay_client::BatchRequest request_;
  std::optional<Result<relay_client::BatchResponse>> answer_;
  std::optional<base::diagnostics::JoinHandle> thread_;
};

// The round's elapsed budget, checked once at the start of every pass.
Result<void> check_budget(const relay_client::RoundRelay& round, std::string_view what,
                          std::size_t draining) {
  const relay_client::RoundTally& tally = round.scope().tally;
  const auto elapsed = tally.elapsed();
  if (elapsed < tally.budget) return {};
  log::warn(kLogTarget, "drain exceeded the round's elapsed budget",
            {{"what", what},
             {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
             {"relay_calls", tally.relay_calls},
             {"draining", draining}});
  return std::unexpected(
      sync_error("this sync round ran out of time and will resume on the next one"));
}

}  // namespace

replica::drain::AnswerWrites* HeldAnswer::writes_of(const db::PageId& page) {
  held_.insert(page);
  return &writes_;
}

void HeldAnswer::take(HeldAnswer& other) {
  for (auto& w : other.writes_.pages) {
    for (const db::FrameRow& row : w.rows) bytes_ += row.frame.size();
    writes_.pages.push_back(std::move(w));
  }
  held_.merge(other.held_);
  other.writes_.pages.clear();
  other.held_.clear();
  other.bytes_ = 0;
}

Result<void> HeldAnswer::commit() {
  // The store empties the writes either way; on a failure the pages they
  // were for still have to leave the map.
  auto stored = replica::drain::store_answer_writes(db_, vault_id_, writes_);
  if (!stored) drop();
  held_.clear();
  bytes_ = 0;
  return stored;
}

void HeldAnswer::drop() {
  for (const auto& w : writes_.pages) pages_.erase(w.page);
  for (const db::PageId& page : held_) pages_.erase(page);
  writes_.pages.clear();
  held_.clear();
  bytes_ = 0;
}

// The replica travels through a slot: an apply that fails empties it, and
// the page then leaves the map, since what is in memory may no longer
// match the store.
Result<std::optional<replica::drain::CompletionMap>> apply_page_result(
    relay_client::RoundRelay& round, db::SyncDb& db, std::string_view vault_id,
    state::PageMap& pages, const PageContext& context, const db::PageId& page,
    replica::PageReplica& resident, DrainEntry& entry, relay_client::PageResult& result,
    std::string_view what, HeldAnswer* held) {
  std::optional<replica::PageReplica> slot(std::move(resident));
  pages.erase(page);
  const replica::drain::RelayAccess access = replica::drain::relay_access(round.scope());
  auto applied = replica::drain::apply_page_answer(access, db, slot, context.key, vault_id, entry,
                                                   answer_of(result), what,
                                                   held ? held->writes_of(page) : nullptr);
  if (slot) pages.insert_or_assign(page, std::move(*slot));
  return applied;
}

namespace {

// The frame bytes the drain holds across answers before it commits them:
// enough that a drain of a thousand pages commits a few times, not once an
// answer, and little beside the resident replicas.
constexpr std::size_t kHeldBytes = std::size_t{8} << 20;

// The fewest pages a pass asks about once answers have left pages out.
constexpr std::size_t kLeastWindow = 32;

// The passes of drain_pages, with the writes of the answers worked through
// left in `held`, which the caller commits.
Result<DrainState> drain_passes(relay_client::RoundRelay& round, db::SyncDb& db,
                                std::string_view vault_id, state::PageMap& pages,
                                const ResidencyPair& pair, const PageContext& context,
                                const db::VaultId& relay_vault, std::vector<db::PageId> pending,
                                DrainEntries entries, DrainState state, std::string_view what,
                                HeldAnswer& held) {
  // A page whose writes are held is read from the store again only once
  // they are stored, or its replica would start behind its cursor.
  auto before_load = [&](const db::PageId& page) -> Result<void> {
    if (!pages.contains(page) && held.holds(page)) return held.commit();
    return {};
  };
  // What the map weighs and the eviction candidates, kept as pages are
  // loaded, changed and evicted one at a time.
  WalkResidency residency(pair, pages);
  std::size_t window = pending.size();
  while (!pending.empty()) {
    if (auto ok = check_budget(round, what, pending.size()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }

    // Only as many pages as the last answers could hold are asked about;
    // the rest wait for a later pass, behind those asked.
    std::vector<db::PageId> deferred;
    if (pending.size() > window) {
      deferred.assign(pending.begin() + static_cast<std::ptrdiff_t>(window), pending.end());
      pending.resize(window);
    }
    std::vector<relay_client::PageRequest> requests;
    std::vector<db::PageId> requested;
    PageFailures unloadable;
    for (const db::PageId& page : pending) {
      if (auto ok = before_load(page); !ok) return std::unexpected(std::move(ok.error()));
      // A request needs only what the page holds: once the map is full, a
      // page not resident is not rebuilt for it, which would evict the
      // pages whose answers come first. Its answer restores it in full.
      std::optional<replica::PageReplica> view;
      residency.before(page);
      auto loaded =
          load_page_frames(pages, db, vault_id, context, page, view, residency.has_room());
      residency.after(page);
      if (!loaded) {
        if (leg::is_round_scoped(loaded.error())) return std::unexpected(std::move(loaded.error()));
        unloadable.emplace_back(page, std::move(loaded.error()));
        continue;
      }
      relay_client::PageRequest request;
      request.page = page;
      request.have = replica::replica_have(**loaded);
      const DrainEntry& entry = entries[page];
      if (entry.last_cursor) {
        request.continue_from =
            relay_client::FrameCoordinate{entry.last_cursor->actor, entry.last_cursor->seq};
      }
      requests.push_back(std::move(request));
      requested.push_back(page);
      const db::PageId in_use[] = {page};
      if (auto ok = residency.evict(db, vault_id, in_use); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    for (auto& failure : unloadable) state.failures.push_back(std::move(failure));

    std::vector<db::PageId> next;
    std::set<db::PageId> answered;
    bool progress = false;
    std::size_t served = 0;
    bool cut_short = false;
    auto slices = chunking::split_into_slices(db, vault_id, std::move(requests));
    if (!slices) return std::unexpected(std::move(slices.error()));
    // The slices are built before the first is sent, so the next one's
    // request never depends on the answer being worked through.
    std::optional<AnswerAhead> ahead;
    auto send_next = [&] {
      if (auto slice = slices->next()) {
        ahead.emplace(round.scope(),
                      relay_client::BatchRequest{relay_vault, relay_client::batch_mode::Targeted{},
                                                 std::move(*slice), std::nullopt, std::nullopt});
      }
    };
    send_next();
    while (ahead) {
      auto answer = ahead->take();
      ahead.reset();
      if (!answer) return std::unexpected(std::move(answer.error()));
      if (auto ok = relay_client::check_batch_answer(*answer); !ok)
        return std::unexpected(std::move(ok.error()));
      // An adoption fetches its compaction from the relay while the answer
      // is worked through, so an answer that may adopt one goes first.
      const bool may_adopt = std::ranges::any_of(
          answer->pages,
          [](const relay_client::PageResult& result) { return result.compaction_ref.has_value(); });
      if (!may_adopt) send_next();
      const std::set<db::PageId> truncated(answer->truncated.begin(), answer->truncated.end());
      HeldAnswer this_answer(db, vault_id, pages);
      for (relay_client::PageResult& result : answer->pages) {
        const db::PageId page = result.page;
        const std::string shown = db::page_id_debug(page);
        if (!answered.insert(page).second) {
          return std::unexpected(
              sync_error(fmt::format("relay answered page {} twice in one drain exchange", shown)));
        }
        auto entry = entries.find(page);
        if (entry == entries.end()) {
          return std::unexpected(sync_error(
              fmt::format("relay answered page {}, which this drain never asked about", shown)));
        }
        if (truncated.contains(page)) {
          cut_short = true;
          next.push_back(page);
          continue;
        }
        ++served;
        if (auto ok =
                db.note_compaction_republish(vault_id, page, result.prune_floor, result.server_vv);
            !ok) {
          return std::unexpected(std::move(ok.error()));
        }
        progress = true;
        // An adoption rebuilds the page from the frames the store holds, so
        // what is held, of it and of the pages earlier answers and this one
        // have brought, is stored first, in the order it came (a page in
        // both keeps the newer frontier). Stored through the hold, a
        // failure takes those pages out of the map: their replicas would
        // otherwise stay resident ahead of the store.
        if (result.compaction_ref) {
          held.take(this_answer);
          if (auto ok = held.commit(); !ok) return std::unexpected(std::move(ok.error()));
        }
        if (auto ok = before_load(page); !ok) return std::unexpected(std::move(ok.error()));
        residency.before(page);
        auto loaded = load_resident_page(pages, db, vault_id, context, page);
        if (!loaded) {
          if (leg::is_round_scoped(loaded.error()))
            return std::unexpected(std::move(loaded.error()));
          state.failures.emplace_back(page, std::move(loaded.error()));
          continue;
        }
        auto applied = apply_page_result(round, db, vault_id, pages, context, page, **loaded,
                                         entry->second, result, what, &this_answer);
        residency.after(page);
        const db::PageId in_use[] = {page};
        if (auto ok = residency.evict(db, vault_id, in_use); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
        if (!applied) {
          if (leg::is_round_scoped(applied.error()))
            return std::unexpected(std::move(applied.error()));
          state.failures.emplace_back(page, std::move(applied.error()));
        } else if (!*applied) {
          next.push_back(page);
        } else {
          note_settled(state, pages, page, std::move(result.summary));
        }
      }
      held.take(this_answer);
      if (held.bytes() >= kHeldBytes) {
        if (auto ok = held.commit(); !ok) return std::unexpected(std::move(ok.error()));
      }
      if (may_adopt) send_next();
    }

    for (const db::PageId& page : requested) {
      if (!answered.contains(page)) {
        return std::unexpected(sync_error(fmt::format(
            "relay omitted requested page {} from a drain exchange", db::page_id_debug(page))));
      }
    }
    if (!next.empty() && !progress) {
      return std::unexpected(sync_error(
          fmt::format("the relay isn't making progress ({} notes still waiting)", next.size())));
    }
    std::ranges::move(deferred, std::back_inserter(next));
    pending = std::move(next);
    // Answers that left pages out say how many they hold: twice that is
    // asked next, so an answer is still filled when the relay serves more.
    if (cut_short) window = std::max(kLeastWindow, 2 * served);
  }
  return state;
}

}  // namespace

Result<DrainState> drain_pages(relay_client::RoundRelay& round, db::SyncDb& db,
                               std::string_view vault_id, state::PageMap& pages,
                               const ResidencyPair& pair, const PageContext& context,
                               const db::VaultId& relay_vault, std::vector<db::PageId> pending,
                               DrainEntries entries, DrainState state, std::string_view what) {
  HeldAnswer held(db, vault_id, pages);
  auto drained = drain_passes(round, db, vault_id, pages, pair, context, relay_vault,
                              std::move(pending), std::move(entries), std::move(state), what, held);
  // What the answers worked through brought is kept however the passes
  // ended: the next drain asks from there.
  auto stored = held.commit();
  if (!drained) return drained;
  if (!stored) return std::unexpected(std::move(stored.error()));
  return drained;
}

}  // namespace nolvi::features::sync::drive::exchange::drain
