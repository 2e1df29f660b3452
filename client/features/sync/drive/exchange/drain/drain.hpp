#pragma once

// The targeted catch-up of a set of pages, and the check of each caught-up
// page against the relay's own summary of it. The drain asks the relay for
// every pending page from its cursor, pass after pass, until each page has
// settled (with the relay's summary), failed on its own, or the drain as a
// whole must stop. The descent then compares each settled page's Merkle
// forest with that summary and, where they differ, asks for the digests of
// 64-leaf blocks over the window both sides share, to tell a device that
// is merely ahead from a relay whose history diverges from its summary.
//
//   auto map = state.residency.lock();
//   auto& pages = drive::exchange::vault_page_map(*map, vault_id);
//   auto pair = drive::exchange::residency_elsewhere(state, vault_id, *map, own_held);
//   drain::DrainEntries entries;
//   for (const auto& page : pending) entries[page];
//   auto drained = drain::drain_pages(round, db, vault_id, pages, pair, context, vault,
//                                     pending, std::move(entries), {}, "the repair drain cursor");
//   auto failed = drain::descend_divergent_pages(round, db, vault_id, vault, context, pair,
//                                                pages, drained->settled);
//
// Runs on the sync worker thread inside one vault's round (or a verb that
// holds the resident map), one relay request at a time.

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/relay_client/batch.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "client/features/sync/replica/replica.hpp"
#include "sync-protocol/merkle.hpp"

namespace nolvi::features::sync::drive::exchange::drain {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::batch_round::drain";

// One page's state across the answers of one drain: its cursor, the relay
// vector it must reach, the compaction it adopted.
using DrainEntry = replica::drain::PageDrainState;
using DrainEntries = std::map<db::PageId, DrainEntry>;

// What the repair or onboarding lane collects over a drain: the pages that
// failed on their own, in order, and the relay's summary of each page a
// drain answer settled (a later settle replaces an earlier one).
struct DrainState {
  std::vector<std::pair<db::PageId, CommandError>> failures;
  std::map<db::PageId, relay_client::Summary> settled;
  // The settled pages whose forest agreed with the relay's summary as they
  // settled: the descent has nothing to ask about them, and need not load
  // them again to find that out.
  std::set<db::PageId> in_step;
};

// Records `page` as settled with the relay's `summary`, and whether its
// resident replica (the one the answer was just applied to) agrees with it.
void note_settled(DrainState& state, const state::PageMap& pages, const db::PageId& page,
                  relay_client::Summary summary);

// The frame-log writes of the pages of targeted answers, held until they
// are committed in one transaction. The pages of writes never committed
// leave the map when the hold ends, since their replicas are ahead of the
// store. A page the hold has writes of must not be read from the store
// again before they are committed.
class HeldAnswer {
 public:
  HeldAnswer(db::SyncDb& db, std::string_view vault_id, state::PageMap& pages)
      : db_(db), vault_id_(vault_id), pages_(pages) {}
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;
  ~HeldAnswer() { drop(); }

  // Where an apply puts its writes of `page`.
  replica::drain::AnswerWrites* writes_of(const db::PageId& page);
  // Whether writes of the page may wait in the hold.
  bool holds(const db::PageId& page) const { return held_.contains(page); }
  // The frame bytes of the writes taken from other holds.
  std::size_t bytes() const { return bytes_; }
  // Moves another hold's writes behind this one's; the other is left empty
  // and its pages stay in the map.
  void take(HeldAnswer& other);
  // Stores what is held; on a failure its pages leave the map.
  Result<void> commit();

 private:
  void drop();

  db::SyncDb& db_;
  std::string_view vault_id_;
  state::PageMap& pages_;
  replica::drain::AnswerWrites writes_;
  // Every page an apply was given the hold for since it was last emptied:
  // the pages of `writes_`, and perhaps some whose apply wrote nothing.
  std::set<db::PageId> held_;
  std::size_t bytes_ = 0;
};

// Applies one page result of a targeted answer to the page's resident
// replica and the store (through `held` when given), moving `entry` on:
// the completion map when the page settled, none when frames remain. A
// replica whose apply failed leaves the map, to be restored from the
// store when next needed.
Result<std::optional<replica::drain::CompletionMap>> apply_page_result(
    relay_client::RoundRelay& round, db::SyncDb& db, std::string_view vault_id,
    state::PageMap& pages, const PageContext& context, const db::PageId& page,
    replica::PageReplica& resident, DrainEntry& entry, relay_client::PageResult& result,
    std::string_view what, HeldAnswer* held = nullptr);

// Drains `pending` from each page's entry until no page is pending. Each
// pass checks the round's elapsed budget, loads every pending page (one
// that won't load fails on its own and is not asked about), sends the
// requests in slices, and applies each page's answer: a truncated page and
// one with frames left stay pending, a settled one joins `settled`, one
// whose answer can't be applied fails on its own. An answer that names a
// page twice or one never asked about, an omitted page, a pass without
// progress and a spent budget end the call; so do round-scoped errors.
// `what` names the drain's cursor in its messages. The frames and
// frontiers of the answers worked through are held across answers and
// commit together: once they pass a bound, before a page they hold is read
// from the store again, and when the call ends, on an error as well. An
// answer left half worked through by an error is never stored.
Result<DrainState> drain_pages(relay_client::RoundRelay& round, db::SyncDb& db,
                               std::string_view vault_id, state::PageMap& pages,
                               const ResidencyPair& pair, const PageContext& context,
                               const db::VaultId& relay_vault, std::vector<db::PageId> pending,
                               DrainEntries entries, DrainState state, std::string_view what);

// The relay's summary as root records in actor order, the form a forest's
// own summary takes.
std::vector<sync_protocol::RootRecord> summary_records(const relay_client::Summary& summary);

// Judges one answered leg: the relay's digests over the shared window are
// checked and compared with the device's own, and a difference inside the
// shared history, or a relay that reaches past the device, fails the page
// naming the actor and the leaf range. A relay that started its digests
// elsewhere than asked (it compacted meanwhile) passes unchecked.
Result<void> descend_divergent_page(const sync_protocol::Forest& forest,
                                    const relay_client::Summary& relay,
                                    const db::VersionVector& from,
                                    const std::optional<relay_client::DescentResult>& descent);

// Runs the descent over every settled page whose forest disagrees with
// the relay's summary, pass after pass while answers come back truncated.
// The pages of `in_step` are known to agree and are not loaded.
// Gives the pages whose descent failed, in order; an exchange error, a
// page answered twice or omitted, a round-scoped failure or a pass without
// progress ends the call.
Result<std::vector<std::pair<db::PageId, CommandError>>> descend_divergent_pages(
    relay_client::RoundRelay& round, db::SyncDb& db, std::string_view vault_id,
    const db::VaultId& relay_vault, const PageContext& context, const ResidencyPair& pair,
    state::PageMap& pages, const std::map<db::PageId, relay_client::Summary>& settled,
    const std::set<db::PageId>& in_step = {});

// One page's descent leg and the window start it asked for, per actor.
struct DescentLeg {
  relay_client::PageRequest request;
  db::VersionVector from;
};

// The leg that asks the relay for block digests of every actor on which
// the page's forest and the relay's summary disagree: `want` is the
// device's extent, `from` the larger of the two bases. None when they
// agree on every actor.
std::optional<DescentLeg> build_descent_request(const db::PageId& page,
                                                const sync_protocol::Forest& forest,
                                                const relay_client::Summary& relay);

}  // namespace nolvi::features::sync::drive::exchange::drain
