// The two walks along successor pointers, with their ring rule.

#include <algorithm>
#include <set>

#include "client/base/log.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/recovery/recovery.hpp"

namespace nolvi::features::sync::recovery {
namespace {

using account::session::with_session_refresh;

// Follows successor pointers from a starting id to the last one they lead to. The vault walk
// fetches the relay's listing once and hops within it, while the root walk requests one record per
// hop. Both keep the certificate and predecessor of the latest hop only, and both pass each new id
// through Seen before looking it up, so a ring ends in an error instead of an endless loop.
RootWalk ended(RootWalk::Kind kind) {
  RootWalk walk;
  walk.kind = kind;
  return walk;
}

// The ids a walk has met, the start included.
class Seen {
 public:
  // The start counts as met, so A to B to A is refused at the second hop.
  explicit Seen(const Id& start) { ids_.insert(start); }
  // Adds the next id; the ring error when it was met before or the set
  // would reach the bound.
  Result<void> add(const Id& next) {
    // The set stays below the bound: with a bound of 4 it holds the start and two hops, and a
    // third hop is refused even if its id is new.
    if (ids_.contains(next) || ids_.size() + 1 >= kRingBound) {
      log::warn(kLogTarget, "this vault's successor pointers form a ring; nothing was adopted",
                {{"hops", static_cast<std::uint64_t>(ids_.size())}});
      return std::unexpected(CommandError::sync(
          "the relay's record of where this vault moved goes round in a circle. Nothing was "
          "rejoined"));
    }
    ids_.insert(next);
    return {};
  }

 private:
  std::set<Id> ids_;
};

}  // namespace

Result<std::optional<VaultFound>> follow_vault_successors(relay_client::SharedRelayClient& relay,
                                                          AccountStore& store, const Id& start) {
  auto index = with_session_refresh<relay_client::VaultsResponse>(
      relay, store, [](relay_client::RelayClient& c) { return relay_client::list_vaults(c); });
  if (!index) return std::unexpected(std::move(index.error()));
  const auto entry_of = [&](const Id& vault) -> const relay_client::VaultIndexEntry* {
    auto it = std::find_if(index->vaults.begin(), index->vaults.end(),
                           [&](const auto& e) { return e.vault == vault; });
    return it == index->vaults.end() ? nullptr : &*it;
  };
  Seen seen(start);
  Id current = start;
  std::optional<Bytes> certificate;
  Id predecessor{};
  for (;;) {
    const relay_client::VaultIndexEntry* entry = entry_of(current);
    if (entry == nullptr || !entry->superseded_by) break;
    // Overwritten on each hop, also with an empty value: for A to B to C with a certificate on A
    // alone, the result has no certificate and B as predecessor.
    certificate = entry->superseded_by_certificate;
    predecessor = entry->vault;
    current = *entry->superseded_by;
    if (auto r = seen.add(current); !r) return std::unexpected(std::move(r.error()));
  }
  // Equality means no hop was taken, because a pointer back to the start has already failed in
  // Seen.
  if (current == start) return std::nullopt;
  const relay_client::VaultIndexEntry* found = entry_of(current);
  if (found == nullptr) return std::nullopt;
  return VaultFound{*found, std::move(certificate), predecessor};
}

Result<RootWalk> follow_root_successors(relay_client::SharedRelayClient& relay, AccountStore& store,
                                        const Id& start) {
  Seen seen(start);
  Id current = start;
  bool hopped = false;
  std::optional<Bytes> certificate;
  std::optional<Id> predecessor;
  for (;;) {
    auto record = with_session_refresh<std::optional<relay_client::RootRecord>>(
        relay, store,
        [&](relay_client::RelayClient& c) { return relay_client::get_root(c, current); });
    if (!record) return std::unexpected(std::move(record.error()));
    // Only a missing start gives NoRecord; a successor that the relay does not have is a DeadEnd.
    if (!*record) return ended(hopped ? RootWalk::Kind::DeadEnd : RootWalk::Kind::NoRecord);
    relay_client::RootRecord& r = **record;
    if (r.retired) {
      if (!r.successor) return ended(RootWalk::Kind::DeadEnd);
      certificate = r.successor_certificate;
      predecessor = current;
      current = *r.successor;
      hopped = true;
      if (auto added = seen.add(current); !added) return std::unexpected(std::move(added.error()));
      continue;
    }
    // A start that is not retired is Found even without a generation, so callers must check for
    // one, as join_successor_root does.
    if (hopped && !r.generation) return ended(RootWalk::Kind::DeadEnd);
    return RootWalk{RootWalk::Kind::Found, std::move(r), std::move(certificate), predecessor};
  }
}

}  // namespace nolvi::features::sync::recovery
