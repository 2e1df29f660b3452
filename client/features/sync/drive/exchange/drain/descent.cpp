// The Merkle descent: the block digests of the window device and relay
// share, compared actor by actor, and the verdict on what differs.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/exchange/drain/drain.hpp"
#include "client/features/sync/drive/leg/leg.hpp"
#include "sync-protocol/merkle_divergence.hpp"

namespace nolvi::features::sync::drive::exchange::drain {
namespace {

using sync_protocol::ActorId;
using sync_protocol::Digest;
using sync_protocol::Forest;
using sync_protocol::MERKLE_WINDOW;

CommandError sync_error(std::string text) { return CommandError::sync(std::move(text)); }

// An actor without a tree counts as base 0, the same default used for an actor missing from the
// relay's summary, so taking the larger of the two bases simply picks the side that has one.
std::uint64_t base_of(const Forest& forest, ActorId actor) {
  const sync_protocol::MerkleTree* tree = forest.tree(actor);
  return tree ? tree->base : 0;
}

// The pointer leads into the summary's own map and holds only while that summary stays unchanged;
// null means the relay lists nothing for the actor.
const relay_client::SummaryEntry* entry_of(const relay_client::Summary& summary, ActorId actor) {
  auto it = summary.actors.find(actor);
  return it == summary.actors.end() ? nullptr : &it->second;
}

std::vector<ActorId> divergent(const Forest& forest, const relay_client::Summary& relay) {
  return sync_protocol::merkle::divergent_actors(forest.roots(), summary_records(relay));
}

// Both ends are included, unlike the windows elsewhere here, which leave out their lower bound:
// window (4, 9] is range 5..9.
struct Range {
  ActorId actor = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// The device's digests of one actor over the window (w, shared], or the
// window error's text.
Result<std::vector<Digest>> local_digests(const Forest& forest, ActorId actor, std::uint64_t w,
                                          std::uint64_t shared) {
  const sync_protocol::MerkleTree* tree = forest.tree(actor);
  const std::uint64_t base = tree ? tree->base : 0;
  const std::uint64_t start = std::max(w, base);
  const std::uint64_t end = std::min(shared, tree ? tree->extent() : 0);
  std::span<const Digest> leaves;
  // The first leaf stands for sequence base + 1. With base 10, w 12, shared 20 and extent 18,
  // start is 12 and end 18, so the span skips 2 leaves and takes 6, for 13 to 18. The test also
  // keeps the unsigned end - start from wrapping when the window is empty.
  if (tree && end > start) {
    leaves = std::span<const Digest>(tree->leaves).subspan(start - base, end - start);
  }
  auto digests = sync_protocol::merkle::window_digests(start, leaves);
  if (!digests) {
    return std::unexpected(
        sync_error(fmt::format("local descent base for actor {}: {}", actor, digests.error())));
  }
  return std::move(*digests);
}

}  // namespace

std::vector<sync_protocol::RootRecord> summary_records(const relay_client::Summary& summary) {
  std::vector<sync_protocol::RootRecord> out;
  out.reserve(summary.actors.size());
  for (const auto& [actor, entry] : summary.actors) {
    out.push_back({actor, entry.base, entry.end, entry.root});
  }
  return out;
}

// Works in three steps: check that the relay's answer has the shape the window demands while
// computing the device's digests, collect the ranges that differ, then decide which of them are
// errors. Success therefore also covers a device that is merely ahead of the relay.
Result<void> descend_divergent_page(const sync_protocol::Forest& forest,
                                    const relay_client::Summary& relay,
                                    const db::VersionVector& from,
                                    const std::optional<relay_client::DescentResult>& descent) {
  const std::vector<ActorId> actors = divergent(forest, relay);
  if (!descent) {
    return std::unexpected(sync_error("relay omitted the descent leg for a divergent page"));
  }
  std::map<ActorId, std::vector<Digest>> ours;
  for (ActorId actor : actors) {
    const relay_client::SummaryEntry* theirs = entry_of(relay, actor);
    // Only history both sides hold can be compared, so an actor known to one side alone has a
    // shared end of 0. The relay must still list such an actor, with no leaf hashes.
    const std::uint64_t shared =
        (theirs && forest.tree(actor)) ? std::min(theirs->end, forest.extent(actor)) : 0;
    const std::uint64_t w = from.counter(actor);
    const std::uint64_t b = descent->bases.counter(actor);
    if (b != w) {
      // The relay compacted past the leg's window meanwhile and answers its
      // own base: failing the page would fail it every round until the
      // device adopts that compaction.
      log::debug(kLogTarget, "descent degraded: relay truncated mid-exchange",
                 {{"actor", actor}, {"from", w}, {"base", b}});
      // This ends the check for the whole page, not for this actor alone: no ranges have been
      // collected yet, so the other divergent actors get no verdict either.
      return {};
    }
    const std::uint64_t span = shared > w ? shared - w : 0;
    // Rounds up, since a partly filled last block has a digest too: a span one longer than two
    // full blocks gives 3, and an empty span gives 0.
    const std::uint64_t n = span / MERKLE_WINDOW + (span % MERKLE_WINDOW ? 1 : 0);
    auto leaves = descent->leaves.find(actor);
    if (leaves == descent->leaves.end()) {
      return std::unexpected(
          sync_error(fmt::format("relay omitted leaf hashes for divergent actor {}", actor)));
    }
    if (leaves->second.size() != n) {
      return std::unexpected(sync_error(fmt::format(
          "relay returned {} leaf hashes for actor {}, expected {} over the shared window ({}, {}]",
          leaves->second.size(), actor, n, w, shared)));
    }
    auto digests = local_digests(forest, actor, w, shared);
    if (!digests) return std::unexpected(std::move(digests.error()));
    ours.emplace(actor, std::move(*digests));
  }

  std::vector<Range> ranges;
  for (ActorId actor : actors) {
    const relay_client::SummaryEntry* theirs = entry_of(relay, actor);
    const std::uint64_t relay_base = theirs ? theirs->base : 0;
    const std::uint64_t relay_end = theirs ? theirs->end : 0;
    const std::uint64_t local_end = forest.extent(actor);
    // Same rule as the window start in build_descent_request: below the higher base, one side no
    // longer has blocks to compare.
    const std::uint64_t lo = std::max(relay_base, base_of(forest, actor));
    const std::uint64_t hi = std::min(relay_end, local_end);
    // The first loop stored digests for each of these actors and checked that the relay listed
    // them, so this lookup inserts nothing and the one below cannot throw.
    const std::vector<Digest>& mine = ours[actor];
    const std::vector<Digest>& served = descent->leaves.at(actor);
    // Block i starts at lo + MERKLE_WINDOW * i + 1, and the last one is cut off at hi, so a
    // remainder of one entry gives a range whose first and last are equal.
    for (std::uint64_t i = 0; lo + MERKLE_WINDOW * i + 1 <= hi; ++i) {
      // A digest one side lacks counts as a difference.
      const bool differ = i >= mine.size() || i >= served.size() || mine[i] != served[i];
      if (differ) {
        ranges.push_back(
            {actor, lo + MERKLE_WINDOW * i + 1, std::min(lo + MERKLE_WINDOW * (i + 1), hi)});
      }
    }
    // The stretch only one side holds: with ends 7 and 10, hi is 7 and the range is 8..10,
    // whichever side is longer.
    if (relay_end != local_end) ranges.push_back({actor, hi + 1, std::max(relay_end, local_end)});
  }

  for (const Range& range : ranges) {
    const std::uint64_t local = forest.extent(range.actor);
    const relay_client::SummaryEntry* theirs = entry_of(relay, range.actor);
    const std::uint64_t served = theirs ? theirs->end : 0;
    // The one kind of range let through is a tail the relay lacks. With local 10 and served 7,
    // range 8..10 passes; with the two swapped, the relay claims entries the device has not
    // received, and the same range fails. A differing block inside the shared part fails either
    // way.
    if (local < served || range.first <= std::min(local, served)) {
      return std::unexpected(sync_error(
          fmt::format("relay history diverges from its own summary for device {} at {}..={} (a "
                      "fork, corruption or omission)",
                      range.actor, range.first, range.last)));
    }
  }
  return {};
}

// Failures that concern one page are collected in the returned list and the walk goes on; an error
// result ends the descent for all pages.
Result<std::vector<std::pair<db::PageId, CommandError>>> descend_divergent_pages(
    relay_client::RoundRelay& round, db::SyncDb& db, std::string_view vault_id,
    const db::VaultId& relay_vault, const PageContext& context, const ResidencyPair& pair,
    state::PageMap& pages, const std::map<db::PageId, relay_client::Summary>& settled,
    const std::set<db::PageId>& in_step) {
  std::vector<std::pair<db::PageId, CommandError>> failures;
  if (settled.empty()) return failures;

  // Each leg keeps the window of its first request, even when sent again.
  std::map<db::PageId, db::VersionVector> legs;
  std::vector<relay_client::PageRequest> requests;
  // Every settled page is loaded in turn, so the weight of the map and the
  // eviction candidates are kept from page to page.
  WalkResidency residency(pair, pages);
  // The descent reads a page's forest alone: once the map is full, a page
  // not resident is not rebuilt for it, and its forest is kept only while
  // the page is in hand.
  std::optional<replica::PageReplica> view;
  // Resetting the view first means at most one replica is held outside the map, and that a pointer
  // from an earlier load must not be used after the next.
  auto load = [&](const db::PageId& page) {
    view.reset();
    residency.before(page);
    auto loaded = load_page_frames(pages, db, vault_id, context, page, view, residency.has_room());
    residency.after(page);
    return loaded;
  };
  for (const auto& [page, summary] : settled) {
    if (in_step.contains(page)) continue;
    auto loaded = load(page);
    if (!loaded) continue;
    // The leg is built before the eviction below, which spares no page and may drop the one just
    // loaded; the leg holds copies and does not need the forest afterwards.
    std::optional<DescentLeg> leg = build_descent_request(page, (*loaded)->forest, summary);
    if (auto ok = residency.evict(db, vault_id, {}); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (!leg) continue;
    legs.insert_or_assign(page, std::move(leg->from));
    requests.push_back(std::move(leg->request));
  }

  while (!requests.empty()) {
    auto exchanged = batch::exchange_batch(round, db, vault_id, relay_vault, std::move(requests));
    if (!exchanged) return std::unexpected(std::move(exchanged.error()));
    // The pointers lead into exchanged->results, which stays in place until this pass ends.
    std::map<db::PageId, relay_client::PageResult*> index;
    for (relay_client::PageResult& result : exchanged->results) {
      if (!index.emplace(result.page, &result).second) {
        return std::unexpected(
            sync_error(fmt::format("relay answered page {} twice in one descent exchange",
                                   db::page_id_debug(result.page))));
      }
    }
    std::vector<relay_client::PageRequest> next;
    bool progress = false;
    // Walks the open legs rather than the answers, so a page left unanswered is noticed. Each
    // branch either erases the leg or steps past it.
    for (auto it = legs.begin(); it != legs.end();) {
      const db::PageId page = it->first;
      auto found = index.find(page);
      if (found == index.end()) {
        return std::unexpected(sync_error(fmt::format(
            "relay omitted requested page {} from a descent exchange", db::page_id_debug(page))));
      }
      relay_client::PageResult& result = *found->second;
      index.erase(found);
      const auto summary = settled.find(page);
      if (exchanged->truncated.contains(page)) {
        std::optional<DescentLeg> again;
        if (summary != settled.end()) {
          if (auto loaded = load(page); loaded) {
            again = build_descent_request(page, (*loaded)->forest, summary->second);
          }
        }
        if (auto ok = residency.evict(db, vault_id, {}); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
        // Either the page could not be loaded or nothing differs any more, so there is nothing
        // left to ask; this does not count as progress.
        if (!again) {
          it = legs.erase(it);
        } else {
          next.push_back(std::move(again->request));
          ++it;
        }
        continue;
      }
      // Taken out before the erase, which destroys the map entry holding it.
      const db::VersionVector from = std::move(it->second);
      it = legs.erase(it);
      progress = true;
      if (summary == settled.end()) continue;
      auto loaded = load(page);
      if (!loaded) continue;
      auto judged =
          descend_divergent_page((*loaded)->forest, summary->second, from, result.descent);
      if (auto ok = residency.evict(db, vault_id, {}); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      if (!judged) {
        if (leg::is_round_scoped(judged.error())) return std::unexpected(std::move(judged.error()));
        failures.emplace_back(page, std::move(judged.error()));
      }
    }
    // A pass that goes on must have closed at least one leg with a full answer, which bounds the
    // loop: three legs take at most three exchanges.
    if (!next.empty() && !progress) {
      return std::unexpected(sync_error(
          fmt::format("the relay isn't making progress ({} notes waiting)", next.size())));
    }
    requests = std::move(next);
  }
  return failures;
}

void note_settled(DrainState& state, const state::PageMap& pages, const db::PageId& page,
                  relay_client::Summary summary) {
  auto it = pages.find(page);
  // Only a resident page can be marked in step; one outside the map is left for the descent to
  // load and compare. The summary is read here before it is moved into settled below.
  if (it != pages.end() && !build_descent_request(page, it->second.forest, summary)) {
    state.in_step.insert(page);
  } else {
    // A page may settle more than once, so an earlier mark must not outlive a summary that now
    // differs.
    state.in_step.erase(page);
  }
  state.settled.insert_or_assign(page, std::move(summary));
}

std::optional<DescentLeg> build_descent_request(const db::PageId& page,
                                                const sync_protocol::Forest& forest,
                                                const relay_client::Summary& relay) {
  const std::vector<sync_protocol::ActorId> actors = exchange::drain::divergent(forest, relay);
  if (actors.empty()) return std::nullopt;
  relay_client::DescentRequest descent;
  for (sync_protocol::ActorId actor : actors) {
    const relay_client::SummaryEntry* theirs = exchange::drain::entry_of(relay, actor);
    descent.want.counts[actor] = forest.extent(actor);
    // With relay base 5 and device base 8 the window starts after 8, the first point from which
    // both sides can supply digests.
    descent.from.counts[actor] =
        std::max(theirs ? theirs->base : 0, exchange::drain::base_of(forest, actor));
  }
  DescentLeg leg;
  // Copied before descent is moved into the request: the caller keeps this window to check against
  // the bases the relay answers with.
  leg.from = descent.from;
  leg.request.page = page;
  leg.request.descent = std::move(descent);
  return leg;
}

}  // namespace nolvi::features::sync::drive::exchange::drain
