// The drain: pending pages asked from their cursors, pass after pass, with
// every answer matched to a page this drain asked about.

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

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

bool HeldAnswer::holds(const db::PageId& page) const {
  return std::ranges::any_of(writes_.pages, [&](const auto& w) { return w.page == page; });
}

Result<void> HeldAnswer::commit() {
  auto stored = replica::drain::store_answer_writes(db_, vault_id_, writes_);
  if (!stored) drop();
  return stored;
}

void HeldAnswer::drop() {
  for (const auto& w : writes_.pages) pages_.erase(w.page);
  writes_.pages.clear();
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
  auto applied =
      replica::drain::apply_page_answer(access, db, slot, context.key, vault_id, entry,
                                        answer_of(result), what, held ? held->writes() : nullptr);
  if (slot) pages.insert_or_assign(page, std::move(*slot));
  return applied;
}

Result<DrainState> drain_pages(relay_client::RoundRelay& round, db::SyncDb& db,
                               std::string_view vault_id, state::PageMap& pages,
                               const ResidencyPair& pair, const PageContext& context,
                               const db::VaultId& relay_vault, std::vector<db::PageId> pending,
                               DrainEntries entries, DrainState state, std::string_view what) {
  while (!pending.empty()) {
    if (auto ok = check_budget(round, what, pending.size()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }

    std::vector<relay_client::PageRequest> requests;
    std::vector<db::PageId> requested;
    PageFailures unloadable;
    for (const db::PageId& page : pending) {
      auto loaded = load_resident_page(pages, db, vault_id, context, page);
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
      if (auto ok = evict_resident_pages(pair, db, vault_id, pages, in_use); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    for (auto& failure : unloadable) state.failures.push_back(std::move(failure));

    std::vector<db::PageId> next;
    std::set<db::PageId> answered;
    bool progress = false;
    auto slices = chunking::split_into_slices(db, vault_id, std::move(requests));
    if (!slices) return std::unexpected(std::move(slices.error()));
    while (auto slice = slices->next()) {
      const relay_client::BatchRequest request{relay_vault, relay_client::batch_mode::Targeted{},
                                               std::move(*slice), std::nullopt, std::nullopt};
      auto answer = relay_client::post_sync_batch(round.scope(), request);
      if (!answer) return std::unexpected(std::move(answer.error()));
      if (auto ok = relay_client::check_batch_answer(*answer); !ok)
        return std::unexpected(std::move(ok.error()));
      const std::set<db::PageId> truncated(answer->truncated.begin(), answer->truncated.end());
      HeldAnswer held(db, vault_id, pages);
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
          next.push_back(page);
          continue;
        }
        if (auto ok =
                db.note_compaction_republish(vault_id, page, result.prune_floor, result.server_vv);
            !ok) {
          return std::unexpected(std::move(ok.error()));
        }
        progress = true;
        auto loaded = load_resident_page(pages, db, vault_id, context, page);
        if (!loaded) {
          if (leg::is_round_scoped(loaded.error()))
            return std::unexpected(std::move(loaded.error()));
          state.failures.emplace_back(page, std::move(loaded.error()));
          continue;
        }
        auto applied = apply_page_result(round, db, vault_id, pages, context, page, **loaded,
                                         entry->second, result, what, &held);
        const db::PageId in_use[] = {page};
        if (auto ok = evict_resident_pages(pair, db, vault_id, pages, in_use); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
        if (!applied) {
          if (leg::is_round_scoped(applied.error()))
            return std::unexpected(std::move(applied.error()));
          state.failures.emplace_back(page, std::move(applied.error()));
        } else if (!*applied) {
          next.push_back(page);
        } else {
          state.settled.insert_or_assign(page, std::move(result.summary));
        }
      }
      if (auto ok = held.commit(); !ok) return std::unexpected(std::move(ok.error()));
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
    pending = std::move(next);
  }
  return state;
}

}  // namespace nolvi::features::sync::drive::exchange::drain
