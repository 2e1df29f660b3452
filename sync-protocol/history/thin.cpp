/*
 * Gathers removable ids in several passes over the same entries and returns them from one sorted
 * set. The protected revisions are consulted only in the last pass, over day and week buckets, so
 * a forget can still remove one of them. Age is measured from the newest entry and not from a
 * clock, which keeps the result a function of the input. The groups hold pointers into entries and
 * copy nothing.
 */
#include "sync-protocol/history/thin.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace nolvi::sync_protocol::history {
namespace {

using PageKey = std::array<std::uint8_t, 16>;

constexpr std::uint64_t day_ms = 86'400'000;
constexpr std::uint64_t week_ms = 604'800'000;

// Entries are ordered by minting time, then actor, then seq.
auto order_key(const ThinEntry& e) { return std::tuple(e.minted_at_ms, e.id.actor, e.id.seq); }
bool earlier(const ThinEntry& a, const ThinEntry& b) { return order_key(a) < order_key(b); }

// The weekly flag is part of the key so that a day and a week with the same index never share a
// bucket.
struct BucketKey {
  PageKey page;
  bool weekly;
  std::uint64_t index;
  friend auto operator<=>(const BucketKey&, const BucketKey&) = default;
};

// Earliest to latest; stable, so equal keys (duplicate coordinates) keep
// their input order.
void sort_bucket(std::vector<const ThinEntry*>& bucket) {
  auto less = [](const ThinEntry* a, const ThinEntry* b) { return earlier(*a, *b); };
  // Short buckets use an insertion sort. It swaps only on strictly earlier, so ties stay in input
  // order, as with std::stable_sort in the other branch.
  if (bucket.size() <= 20) {
    for (std::size_t i = 1; i < bucket.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(bucket[j], bucket[j - 1]); --j)
        std::swap(bucket[j], bucket[j - 1]);
    }
  } else {
    std::stable_sort(bucket.begin(), bucket.end(), less);
  }
}

}  // namespace

std::vector<HistoryCoordinate> thin(std::span<const ThinEntry> entries) {
  if (entries.empty()) return {};

  std::uint64_t newest_ms = 0;
  for (const auto& e : entries) newest_ms = std::max(newest_ms, e.minted_at_ms);
  const std::uint64_t newest_day = newest_ms / day_ms;

  std::set<HistoryCoordinate> removed;

  // A page's latest forget removes its earlier revisions and checkpoints.
  std::map<PageKey, const ThinEntry*> latest_forget;
  for (const auto& e : entries) {
    if (e.kind != HistoryKind::Forget) continue;
    auto [it, fresh] = latest_forget.try_emplace(e.page, &e);
    if (!fresh && earlier(*it->second, e)) it->second = &e;
  }
  for (const auto& e : entries) {
    if (e.kind != HistoryKind::Revision && e.kind != HistoryKind::Checkpoint) continue;
    auto it = latest_forget.find(e.page);
    // Ties in time fall to actor, then seq. With a forget at time 100 by actor 2, a revision at
    // 100 by actor 1 goes and one by actor 3 stays.
    if (it != latest_forget.end() && earlier(e, *it->second)) removed.insert(e.id);
  }

  // Only the latest copy of each checkpoint stays.
  std::map<std::pair<PageKey, PageKey>, std::vector<const ThinEntry*>> checkpoints;
  for (const auto& e : entries) {
    if (e.kind == HistoryKind::Checkpoint) checkpoints[{e.page, e.checkpoint}].push_back(&e);
  }
  for (auto& [key, group] : checkpoints) {
    // A group exists only once an entry has been pushed into it, so front() is valid.
    const ThinEntry* latest = group.front();
    for (const auto* e : group) {
      if (earlier(*latest, *e)) latest = e;
    }
    for (const auto* e : group) {
      if (e != latest) removed.insert(e->id);
    }
  }

  // Each device's latest revision of a page is never thinned away.
  std::map<std::pair<PageKey, std::uint64_t>, const ThinEntry*> latest_revision;
  for (const auto& e : entries) {
    if (e.kind != HistoryKind::Revision) continue;
    auto [it, fresh] = latest_revision.try_emplace({e.page, e.id.actor}, &e);
    if (!fresh && earlier(*it->second, e)) it->second = &e;
  }
  std::vector<HistoryCoordinate> protected_list;
  protected_list.reserve(latest_revision.size());
  for (const auto& [key, e] : latest_revision) protected_list.push_back(e->id);
  std::sort(protected_list.begin(), protected_list.end());
  const std::set<HistoryCoordinate> protected_ids(protected_list.begin(), protected_list.end());

  // Buckets per page and day (2 to 30 days old) or week (31 and more).
  std::map<BucketKey, std::vector<const ThinEntry*>> buckets;
  for (const auto& e : entries) {
    // Forgets are never removed here, but they do take a place: a forget that is earliest in its
    // bucket leaves every unprotected revision after it removable.
    if (e.kind != HistoryKind::Revision && e.kind != HistoryKind::Forget) continue;
    std::uint64_t day = e.minted_at_ms / day_ms;
    // Cannot wrap, because newest_day comes from the maximum over all entries. Age counts day
    // borders and not spans of 24 hours: one minute before midnight is already age 1 a minute
    // after it.
    std::uint64_t age = newest_day - day;
    if (age < 2) continue;
    // With newest_day 100, day 70 has age 30 and gets its own bucket, while day 69 has age 31 and
    // falls into week 9.
    BucketKey key = age <= 30 ? BucketKey{e.page, false, day}
                              : BucketKey{e.page, true, e.minted_at_ms / week_ms};
    buckets[key].push_back(&e);
  }
  for (auto& [key, bucket] : buckets) {
    if (bucket.size() < 2) continue;
    sort_bucket(bucket);
    // Starts at 1 because the entry at 0 is the earliest, the one that stands for the bucket.
    for (std::size_t i = 1; i < bucket.size(); ++i) {
      const ThinEntry* e = bucket[i];
      if (e->kind == HistoryKind::Revision && !protected_ids.contains(e->id)) removed.insert(e->id);
    }
  }

  return {removed.begin(), removed.end()};
}

}  // namespace nolvi::sync_protocol::history
