#include "client/features/history/thin/thin.hpp"

#include <algorithm>
#include <map>

#include "client/features/history/db/prune.hpp"
#include "sync-protocol/history/thin.hpp"

namespace nolvi::features::history::thin {
namespace {

namespace rule = sync_protocol::history;

rule::ThinEntry entry_of(const RecordSummary& s) {
  rule::ThinEntry e;
  e.id = {s.actor, static_cast<std::uint64_t>(s.seq)};
  e.page = s.page;
  e.minted_at_ms = static_cast<std::uint64_t>(s.minted_at_ms);
  e.kind = static_cast<rule::HistoryKind>(s.kind);
  e.checkpoint = s.checkpoint_id;
  return e;
}

// The rule over `records`; the (actor, seq) pairs it drops.
std::set<rule::HistoryCoordinate> rule_drops(const std::vector<const RecordSummary*>& records) {
  std::vector<rule::ThinEntry> entries;
  entries.reserve(records.size());
  for (const RecordSummary* s : records) entries.push_back(entry_of(*s));
  const auto drops = rule::thin(entries);
  return {drops.begin(), drops.end()};
}

bool dropped_by(const std::set<rule::HistoryCoordinate>& drops, const RecordSummary& s) {
  return drops.contains({s.actor, static_cast<std::uint64_t>(s.seq)});
}

Coordinate key(const RecordSummary& s) { return {s.plane, s.actor, s.seq}; }

template <class Keep>
std::vector<const RecordSummary*> only(const std::vector<const RecordSummary*>& records,
                                       Keep keep) {
  std::vector<const RecordSummary*> out;
  for (const RecordSummary* s : records) {
    if (keep(*s)) out.push_back(s);
  }
  return out;
}

void enforce_ceiling(std::span<const RecordSummary> summaries, const PruneScope& scope,
                     DropSet& drops) {
  std::vector<const RecordSummary*> survivors;
  for (const RecordSummary& s : summaries) {
    if (!drops.contains(key(s))) survivors.push_back(&s);
  }
  std::map<std::array<std::uint8_t, 32>, std::uint64_t> refs;
  std::uint64_t total = 0;
  for (const RecordSummary* s : survivors) {
    if (!s->content) continue;
    if (refs[*s->content]++ == 0) total += s->content_len;
  }
  if (total <= kContentCeiling) return;

  // Per page, the oldest and newest surviving own revisions stay.
  std::map<Id16, std::pair<const RecordSummary*, const RecordSummary*>> ends;
  for (const RecordSummary* s : survivors) {
    if (s->kind != KindCode::Revision || !s->own) continue;
    auto [it, fresh] = ends.try_emplace(s->page, s, s);
    if (fresh) continue;
    if (precedes(*s, *it->second.first)) it->second.first = s;
    if (precedes(*it->second.second, *s)) it->second.second = s;
  }
  auto is_protected = [&](const RecordSummary* s) {
    auto it = ends.find(s->page);
    return it != ends.end() && (it->second.first == s || it->second.second == s);
  };
  std::vector<const RecordSummary*> candidates;
  for (const RecordSummary* s : survivors) {
    if (s->kind != KindCode::Revision || !s->content || is_protected(s)) continue;
    // What the relay holds for the current root is every device's, not ours
    // to drop for space.
    if (scope.mode == 1 && s->plane == scope.plane && s->shared == 1) continue;
    candidates.push_back(s);
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const RecordSummary* a, const RecordSummary* b) { return precedes(*a, *b); });
  for (const RecordSummary* s : candidates) {
    if (total <= kContentCeiling) break;
    drops.insert(key(*s));
    auto& count = refs[*s->content];
    if (count > 0 && --count == 0) total -= std::min(total, s->content_len);
  }
}

}  // namespace

bool precedes(const RecordSummary& a, const RecordSummary& b) {
  return std::tuple(static_cast<std::uint64_t>(a.minted_at_ms), a.actor,
                    static_cast<std::uint64_t>(a.seq)) <
         std::tuple(static_cast<std::uint64_t>(b.minted_at_ms), b.actor,
                    static_cast<std::uint64_t>(b.seq));
}

DropSet plan_drops(std::span<const RecordSummary> summaries, const PruneScope& scope) {
  std::map<Id16, std::vector<const RecordSummary*>> planes;
  for (const RecordSummary& s : summaries) planes[s.plane].push_back(&s);

  DropSet drops;
  for (const auto& [plane, records] : planes) {
    if (scope.mode != 1 || plane != scope.plane) {
      const auto d = rule_drops(records);
      for (const RecordSummary* s : records) {
        if (dropped_by(d, *s)) drops.insert(key(*s));
      }
      continue;
    }
    // The current root: each publication state is judged by the rule over
    // the records every device that can see them sees. The three sets nest:
    // one that holds every record of the next is judged once (in most
    // stores every record is on the relay).
    const auto relay_records = only(records, [](const auto& s) { return s.shared == 1; });
    const auto published_records = only(records, [](const auto& s) { return s.shared <= 1; });
    const auto relay = rule_drops(relay_records);
    const auto published =
        published_records.size() == relay_records.size() ? relay : rule_drops(published_records);
    const auto all = records.size() == published_records.size() ? published : rule_drops(records);
    for (const RecordSummary* s : records) {
      const bool drop = (s->shared == 1 && dropped_by(relay, *s)) ||
                        (s->shared == 0 && dropped_by(published, *s)) ||
                        (s->shared == 2 && dropped_by(all, *s));
      if (drop) drops.insert(key(*s));
    }
  }

  if (scope.mode == 1) {
    // A page forgotten anywhere loses what older planes hold of it too.
    std::map<Id16, const RecordSummary*> latest_forget;
    for (const RecordSummary& s : summaries) {
      if (s.kind != KindCode::Forget) continue;
      auto [it, fresh] = latest_forget.try_emplace(s.page, &s);
      if (!fresh && precedes(*it->second, s)) it->second = &s;
    }
    for (const RecordSummary& s : summaries) {
      if (s.plane == scope.plane) continue;
      if (s.kind != KindCode::Revision && s.kind != KindCode::Checkpoint) continue;
      auto it = latest_forget.find(s.page);
      if (it != latest_forget.end() && precedes(s, *it->second)) drops.insert(key(s));
    }
  }

  enforce_ceiling(summaries, scope, drops);
  return drops;
}

Result<std::uint64_t> apply_forgets(sqlstore::Connection& conn, std::span<const Id16> pages,
                                    const PruneScope& scope) {
  auto summaries = db::prune::load_record_summaries(conn);
  if (!summaries) return std::unexpected(summaries.error());
  std::uint64_t queued = 0;
  for (const Id16& page : pages) {
    std::map<Id16, std::vector<const RecordSummary*>> planes;
    for (const RecordSummary& s : *summaries) {
      if (s.page == page) planes[s.plane].push_back(&s);
    }
    DropSet drops;
    std::optional<Gate> gate;
    for (const auto& [plane, records] : planes) {
      const RecordSummary* forget = nullptr;
      for (const RecordSummary* s : records) {
        if (s->kind == KindCode::Forget && (forget == nullptr || precedes(*forget, *s))) {
          forget = s;
        }
      }
      if (forget == nullptr) continue;
      const auto d = rule_drops(records);
      for (const RecordSummary* s : records) {
        if (dropped_by(d, *s) && precedes(*s, *forget)) drops.insert(key(*s));
      }
      if (scope.mode == 1 && plane == scope.plane) gate = Gate{forget->actor, forget->seq};
    }
    auto report = db::prune::delete_records(conn, drops, scope, gate);
    if (!report) return std::unexpected(report.error());
    queued += report->relay_deletes;
  }
  return queued;
}

}  // namespace nolvi::features::history::thin
