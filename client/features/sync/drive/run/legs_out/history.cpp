// The history leg: the vault's page history shared through the relay in
// one round, and the history pages kept bound to the sync pages of the
// current generation.

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "client/base/log.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "client/features/sync/drive/run/legs_out/legs_out.hpp"
#include "client/features/sync/drive/run/session/session.hpp"

namespace nolvi::features::sync::drive::run::legs_out {
namespace {

namespace hl = history_lane;
namespace sql = history::db::sql;
using history::capture::PageId;
using leg::RoundContext;
using leg::RoundState;

constexpr std::string_view kSkippedUndecodable =
    "SELECT actor, seq, nonce, blob, ciphertext FROM history_skipped WHERE plane = ?1 AND reason = "
    "'undecodable' ORDER BY actor, seq";

// A history page is retired at a registry path only when it lives nowhere
// and never was retired, no other page lives at that path, and it is not a
// forgotten page whose whole alias group kept no revision or checkpoint.
constexpr std::string_view kRetireHead =
    "UPDATE history_pages SET retired_path = ?2, retired_at_ms = ?3 WHERE id = ?1 AND path IS "
    "NULL AND retired_path IS NULL AND NOT EXISTS (SELECT 1 FROM history_pages WHERE path = ?2) "
    "AND NOT (";
constexpr std::string_view kRetireForgotten =
    "EXISTS (SELECT 1 FROM history_records WHERE page = ?1 AND kind = 'forget') AND NOT EXISTS "
    "(SELECT 1 FROM history_records WHERE kind IN ('revision', 'checkpoint') AND page IN (";
constexpr std::string_view kRetireAliasGroup =
    "SELECT COALESCE((SELECT canonical FROM history_aliases WHERE alias = ?1), ?1) UNION SELECT "
    "alias FROM history_aliases WHERE canonical = COALESCE((SELECT canonical FROM history_aliases "
    "WHERE alias = ?1), ?1)";

std::string retire_statement() {
  std::string text(kRetireHead);
  text += kRetireForgotten;
  text += kRetireAliasGroup;
  text += "))";
  text += ")";
  return text;
}

// An undecodable record set aside earlier, owning its bytes.
struct SkippedRecord {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  sync_protocol::Nonce nonce{};
  std::optional<hl::Id16> blob;
  std::vector<std::uint8_t> ciphertext;
};

// The plane's undecodable skipped records in (actor, seq) order; rows of
// another shape are dropped. None without a store.
Result<std::vector<SkippedRecord>> read_undecodable(history::db::HistoryDb& history,
                                                    std::string_view vault_id,
                                                    const hl::Id16& plane) {
  auto held = sql::hold_existing(history, vault_id, true);
  if (!held) return std::unexpected(held.error());
  std::vector<SkippedRecord> out;
  if (!*held) return out;
  auto st = sql::prepare((*held)->conn(), kSkippedUndecodable);
  if (!st) return std::unexpected(st.error());
  if (auto b = sql::lift(st->bind_blob(1, plane)); !b) return std::unexpected(b.error());
  for (;;) {
    auto row = sql::lift(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // A stored value of another type than a blob is not a record's field.
    const auto blob_of = [&](int column) -> std::optional<std::vector<std::uint8_t>> {
      if (st->column_type(column) != SQLITE_BLOB) return std::nullopt;
      return st->column_blob(column).value_or(std::vector<std::uint8_t>{});
    };
    const auto actor = blob_of(0);
    const std::int64_t seq = st->column_int64(1);
    const auto nonce = blob_of(2);
    const bool blob_null = st->column_type(3) == SQLITE_NULL;
    const auto blob = blob_of(3);
    if (!actor || actor->size() != 8 || st->column_type(1) != SQLITE_INTEGER || seq < 0 || !nonce ||
        nonce->size() != 24 || (!blob_null && (!blob || blob->size() != 16)))
      continue;
    SkippedRecord rec;
    for (std::uint8_t b : *actor) rec.actor = (rec.actor << 8) | b;
    rec.seq = static_cast<std::uint64_t>(seq);
    std::ranges::copy(*nonce, rec.nonce.begin());
    if (!blob_null) std::ranges::copy(*blob, rec.blob.emplace().begin());
    rec.ciphertext = st->column_blob(4).value_or(std::vector<std::uint8_t>{});
    out.push_back(std::move(rec));
  }
  return out;
}

// One leg's working state, kept across its steps.
struct HistoryLeg {
  RoundContext& ctx;
  RoundState& st;
  hl::HistoryLaneContext& cx;
  bool changed = false;
  bool behind = false;
  bool sweep_due = false;
  bool sweep_skipped = false;
  std::set<std::pair<std::uint64_t, std::uint64_t>> shared_keys;
  std::set<std::pair<std::uint64_t, std::uint64_t>> relay_keys;
  std::uint64_t listing_through = 0;
};

// The identity pass's state: whether the relay holds more records, and
// the capture plane, resolved once for the pages that need it.
struct IdentityPass {
  hl::HistoryLaneContext& cx;
  bool behind = false;
  std::optional<history::capture::CapturePlane> capture;
};

// Folds the records this build could not decode before, once per vault
// and process run; a fold that decodes them all lifts the update pause.
Result<void> retry_undecodable(HistoryLeg& leg) {
  auto first = leg.ctx.inputs.state.mark_history_retry(leg.cx.vault_id);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return {};
  auto skipped = read_undecodable(leg.cx.history, leg.cx.vault_id, leg.cx.plane);
  if (!skipped) return std::unexpected(std::move(skipped.error()));
  if (skipped->empty()) return {};
  std::vector<hl::RelayHistoryRecord> records;
  records.reserve(skipped->size());
  for (const SkippedRecord& r : *skipped)
    records.push_back({r.actor, r.seq, r.nonce, r.ciphertext, r.blob});
  auto folded = hl::merge::fold_history_records(leg.cx, records, std::nullopt);
  if (!folded) return std::unexpected(std::move(folded.error()));
  leg.changed = folded->merged;
  if (!folded->paused_for_update) {
    if (auto lifted = hl::merge::lift_pause(leg.cx, hl::HistoryPauseReason::Update); !lifted)
      return std::unexpected(std::move(lifted.error()));
  }
  return {};
}

Result<void> apply_answer(HistoryLeg& leg, const relay_client::HistoryResponse& answer) {
  auto applied = hl::lane::apply_history_answer(leg.cx, answer);
  if (!applied) return std::unexpected(std::move(applied.error()));
  leg.changed = leg.changed || applied->first;
  leg.behind = applied->second;
  return {};
}

// The sweep runs only against a history caught up with the relay: a
// second poll first, and no sweep while more records wait.
Result<void> sweep_when_caught_up(HistoryLeg& leg) {
  if (!leg.sweep_due) return {};
  if (leg.behind) {
    leg.sweep_skipped = true;
    return {};
  }
  auto polled = hl::lane::poll_history(leg.cx);
  if (!polled) return std::unexpected(std::move(polled.error()));
  const auto* answer = std::get_if<relay_client::HistoryResponse>(&*polled);
  if (!answer) {
    leg.sweep_skipped = true;
    leg.behind = false;
    return {};
  }
  if (auto r = apply_answer(leg, *answer); !r) return r;
  if (leg.behind) {
    leg.sweep_skipped = true;
    return {};
  }
  return hl::sweep::sweep_history(leg.cx, {leg.relay_keys, leg.listing_through}, leg.shared_keys);
}

// Retires a deleted page's history page at its last registry path.
Result<void> retire_at(IdentityPass& leg, const PageId& page, std::string_view path) {
  static const std::string text = retire_statement();
  const std::int64_t now = leg.cx.clock.now_ms();
  auto done =
      hl::in_transaction<bool>(leg.cx.history, leg.cx.vault_id,
                               [&](sqlstore::Connection& conn) -> Result<std::pair<bool, bool>> {
                                 auto st = sql::prepare(conn, text);
                                 if (!st) return std::unexpected(st.error());
                                 if (auto b = sql::lift(st->bind_blob(1, page)); !b)
                                   return std::unexpected(b.error());
                                 if (auto b = sql::lift(st->bind(2, path)); !b)
                                   return std::unexpected(b.error());
                                 if (auto b = sql::lift(st->bind(3, now)); !b)
                                   return std::unexpected(b.error());
                                 if (auto r = sql::lift(st->run()); !r)
                                   return std::unexpected(r.error());
                                 return std::pair(true, true);
                               });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Whether some page of `pages` is outside `group`.
bool outside(std::span<const PageId> pages, std::span<const PageId> group) {
  return std::ranges::any_of(
      pages, [&](const PageId& p) { return std::ranges::find(group, p) == group.end(); });
}

Result<void> join_when_split(IdentityPass& leg, const hl::Id16& page_id,
                             std::span<const PageId> bound, std::span<const PageId> group) {
  if (bound.size() > 1 && outside(bound, group)) return hl::bind::bind_note(leg.cx, page_id);
  return {};
}

Result<void> bind_deleted_page(IdentityPass& leg, std::string_view path, const hl::Id16& page_id,
                               const std::vector<PageId>& bound) {
  for (const PageId& page : bound) {
    if (auto r = retire_at(leg, page, path); !r) return r;
  }
  if (bound.size() <= 1) return {};
  auto group = hl::bind::alias_group_of(leg.cx.history, leg.cx.vault_id, bound.front());
  if (!group) return std::unexpected(std::move(group.error()));
  return join_when_split(leg, page_id, bound, *group);
}

Result<void> bind_live_page(IdentityPass& leg, std::string_view path, const hl::Id16& page_id,
                            const std::vector<PageId>& bound) {
  hl::HistoryLaneContext& cx = leg.cx;
  auto live = cx.history.page_id_at_path(cx.vault_id, path);
  if (!live) return std::unexpected(std::move(live.error()));
  const auto is_bound = [&](const PageId& p) { return std::ranges::find(bound, p) != bound.end(); };

  bool claimed = false;
  // The live page joins the binding when it is bound already or cannot be
  // merged away.
  bool live_stays = false;
  if (*live && is_bound(**live)) {
    live_stays = true;
  } else if (*live) {
    auto disposable = hl::bind::page_is_disposable(cx.history, cx.vault_id, **live);
    if (!disposable) return std::unexpected(std::move(disposable.error()));
    if (!*disposable) {
      live_stays = true;
    } else if (!bound.empty()) {
      auto c = hl::bind::claim_path(cx, path, bound);
      if (!c) return std::unexpected(std::move(c.error()));
      claimed = *c;
    }
  } else if (!bound.empty()) {
    auto c = hl::bind::claim_path(cx, path, bound);
    if (!c) return std::unexpected(std::move(c.error()));
    claimed = *c;
  } else if (!leg.behind) {
    // Another device may still deliver this page's history under the
    // identity it gave it while the relay holds more records: only a
    // caught-up history derives one.
    if (!leg.capture)
      leg.capture = history::capture::capture_plane(cx.history, &cx.account, cx.vault_id, false);
    if (leg.capture->plane != history::capture::Plane{}) {
      auto adopted = hl::bind::adopt_derived_page(cx, *leg.capture, path, page_id);
      if (!adopted) return std::unexpected(std::move(adopted.error()));
      claimed = *adopted;
    }
  }

  std::set<PageId> groups;
  const auto add_group = [&](const PageId& page) -> Result<void> {
    auto group = hl::bind::alias_group_of(cx.history, cx.vault_id, page);
    if (!group) return std::unexpected(std::move(group.error()));
    groups.insert(group->begin(), group->end());
    return {};
  };
  for (const PageId& page : bound) {
    if (auto r = add_group(page); !r) return r;
  }
  if (*live && live_stays) {
    if (auto r = add_group(**live); !r) return r;
  }
  bool recorded = false;
  for (const PageId& page : groups) {
    if (is_bound(page)) continue;
    auto r = hl::bind::record_binding(cx.history, &cx.account, cx.vault_id, cx.generation, page_id,
                                      page, cx.clock.now_ms());
    if (!r) return std::unexpected(std::move(r.error()));
    recorded = recorded || *r;
  }
  if (!claimed && !recorded) return {};

  auto again = hl::bind::bound_pages(cx.history, cx.vault_id, cx.generation, page_id);
  if (!again) return std::unexpected(std::move(again.error()));
  if (again->size() <= 1) return {};
  auto group = cx.history.alias_group_at_path(cx.vault_id, path);
  if (!group) return std::unexpected(std::move(group.error()));
  return join_when_split(leg, page_id, *again, *group);
}

// The leg's steps from the answer on; the first error ends them.
Result<void> run_lane(HistoryLeg& leg, std::optional<relay_client::HistoryResponse> taken,
                      bool asked) {
  // The round's poll already asked; without an answer the relay keeps no
  // plane.
  hl::HistoryPoll outcome = hl::NoPlane{};
  if (taken) {
    outcome = std::move(*taken);
  } else if (!asked) {
    auto polled = hl::lane::poll_history(leg.cx);
    if (!polled) return std::unexpected(std::move(polled.error()));
    outcome = std::move(*polled);
  }
  if (std::holds_alternative<hl::NoPlane>(outcome)) {
    log::debug(hl::kLaneTarget, hl::publish::kNoPlaneWaits, {{"local_id", leg.cx.vault_id}});
    return {};
  }
  if (auto r = retry_undecodable(leg); !r) return r;
  if (const auto* answer = std::get_if<relay_client::HistoryResponse>(&outcome)) {
    if (auto r = apply_answer(leg, *answer); !r) return r;
  }
  if (auto r = sweep_when_caught_up(leg); !r) return r;
  if (auto r = bind_registry_pages(leg.cx, leg.behind); !r) return r;
  if (leg.changed) {
    const history::thin::PruneScope scope{1, leg.cx.plane};
    auto pruned = history::capture::apply_retention(leg.cx.history, leg.cx.vault_id, scope);
    if (!pruned) return std::unexpected(std::move(pruned.error()));
  }
  hl::TransferBudget budget{leg.cx.relay};
  auto published = hl::publish::publish_history(leg.cx, budget);
  if (!published) return std::unexpected(std::move(published.error()));
  if (!published->stop) {
    if (auto r = hl::transfer::fetch_owed(leg.cx, budget); !r) return r;
  }
  if (leg.sweep_skipped) return leg.ctx.inputs.state.clear_history_mark(leg.cx.vault_id);
  return {};
}

}  // namespace

namespace {

// The snapshot's tables are flat rows sorted by key: the pass reads one for
// the whole vault every round, and a row costs a slot of one vector instead
// of a tree node of its own; a look-up is a binary search.
template <class Key, class Value>
using SortedRows = std::vector<std::pair<Key, Value>>;

// The rows of `rows` (sorted by key) whose key is `key`.
template <class Row, class Key>
std::span<const Row> rows_with(const std::vector<Row>& rows, const Key& key) {
  const auto before = [](const Row& row, const Key& k) { return row.first < k; };
  const auto after = [](const Key& k, const Row& row) { return k < row.first; };
  auto low = std::lower_bound(rows.begin(), rows.end(), key, before);
  return {low, std::upper_bound(low, rows.end(), key, after)};
}

template <class Row, class Key>
Row* row_of(std::vector<Row>& rows, const Key& key) {
  auto it = std::lower_bound(rows.begin(), rows.end(), key,
                             [](const Row& row, const Key& k) { return row.first < k; });
  return it != rows.end() && !(key < it->first) ? &*it : nullptr;
}

template <class Row, class Key>
const Row* row_of(const std::vector<Row>& rows, const Key& key) {
  return row_of(const_cast<std::vector<Row>&>(rows), key);
}

// Sorts rows read in another order by key; of rows with the same key the
// first read stays, as a map's emplace keeps it.
template <class Row>
void sort_rows(std::vector<Row>& rows) {
  const auto by_key = [](const Row& a, const Row& b) { return a.first < b.first; };
  if (!std::ranges::is_sorted(rows, by_key)) std::ranges::stable_sort(rows, by_key);
  auto [tail, end] = std::ranges::unique(rows, [](const Row& a, const Row& b) {
    return !(a.first < b.first) && !(b.first < a.first);
  });
  rows.erase(tail, end);
}

void sort_ids(std::vector<PageId>& ids) {
  if (!std::ranges::is_sorted(ids)) std::ranges::sort(ids);
  auto [tail, end] = std::ranges::unique(ids);
  ids.erase(tail, end);
}

// `ids` without any of `gone` (both sorted).
void erase_ids(std::vector<PageId>& ids, const std::vector<PageId>& gone) {
  std::erase_if(ids, [&](const PageId& id) { return std::ranges::binary_search(gone, id); });
}

using Binding = std::pair<hl::Id16, PageId>;

// What the history store held of the pass's pages when it was read, one
// read for the whole registry: most paths of a vault are settled, and for
// those the pass would read without writing anything.
struct Snapshot {
  // (sync page, history page bound to it in the generation).
  SortedRows<hl::Id16, PageId> bound;
  // (live path, its page).
  SortedRows<std::string, PageId> live;
  // Pages that live at a path or were retired from one.
  std::vector<PageId> placed;
  // (alias, its canonical id), and (canonical id, one of its aliases).
  SortedRows<PageId, PageId> canonical;
  SortedRows<PageId, PageId> aliases;
  // Pages nothing depends on (`page_is_disposable`).
  std::vector<PageId> disposable;

  std::span<const Binding> bound_to(const hl::Id16& page_id) const {
    return rows_with(bound, page_id);
  }
  const PageId* live_at(std::string_view path) const {
    const auto* row = row_of(live, path);
    return row ? &row->second : nullptr;
  }
  bool is_placed(const PageId& page) const { return std::ranges::binary_search(placed, page); }
  bool is_disposable(const PageId& page) const {
    return std::ranges::binary_search(disposable, page);
  }
  // The page is an alias, or some page is an alias of it.
  bool in_alias_group(const PageId& page) const {
    return row_of(canonical, page) || !rows_with(aliases, page).empty();
  }
  PageId head_of(const PageId& page) const {
    const auto* c = row_of(canonical, page);
    return c ? c->second : page;
  }
  // Whether every member of the page's alias group is one `keep` keeps.
  template <class Keep>
  bool group_all(const PageId& page, const Keep& keep) const {
    const PageId head = head_of(page);
    return keep(head) && std::ranges::all_of(rows_with(aliases, head),
                                             [&](const auto& row) { return keep(row.second); });
  }
  std::vector<PageId> group_of(const PageId& page) const {
    const PageId head = head_of(page);
    std::vector<PageId> group{head};
    for (const auto& row : rows_with(aliases, head)) group.push_back(row.second);
    return group;
  }

  // Bindings the pass recorded.
  void add_bindings(std::vector<Binding> added) {
    std::ranges::sort(added);
    const auto middle = static_cast<std::ptrdiff_t>(bound.size());
    bound.insert(bound.end(), added.begin(), added.end());
    std::inplace_merge(bound.begin(), bound.begin() + middle, bound.end());
  }
  // Claims that landed, in the order they were made: each candidate now
  // lives at its path, and the page that lived there (a disposable one)
  // was merged into it. A candidate lived nowhere before its claim, so no
  // page is both merged away and a candidate, and the order of the set
  // changes below does not matter.
  void take_claims(const std::vector<std::pair<std::string, PageId>>& landed) {
    std::vector<PageId> merged;
    std::vector<std::pair<std::string, PageId>> new_paths;
    for (const auto& [path, candidate] : landed) {
      if (auto* row = row_of(live, std::string_view(path))) {
        merged.push_back(row->second);
        row->second = candidate;
      } else {
        new_paths.emplace_back(path, candidate);
      }
      placed.push_back(candidate);
    }
    sort_ids(merged);
    erase_ids(disposable, merged);
    erase_ids(placed, merged);
    sort_ids(placed);
    live.insert(live.end(), new_paths.begin(), new_paths.end());
    sort_rows(live);
  }
};

bool binds(std::span<const Binding> bound, const PageId& page) {
  return std::ranges::find(bound, page, &Binding::second) != bound.end();
}

using RegistryIds = std::vector<std::pair<std::string, hl::Id16>>;

// Whether the pass can ask the snapshot whether a page is disposable: it
// asks only about the history page living at a registry path that is not
// bound to that path's page. Paths are walked in step (both are in path
// order); a path the registry lists without a register counts too, which
// can only make the answer yes.
bool asks_disposable(const Snapshot& snap, const RegistryIds& ids) {
  auto id = ids.begin();
  for (const auto& [path, page] : snap.live) {
    while (id != ids.end() && id->first < path) ++id;
    if (id == ids.end()) return false;
    if (id->first != path) continue;
    if (!binds(snap.bound_to(id->second), page)) return true;
  }
  return false;
}

// The snapshot, or none when the store holds a row the pass would refuse
// (an id that is not 16 bytes): the pass then reads path by path.
Result<std::optional<Snapshot>> read_snapshot(hl::HistoryLaneContext& cx, const RegistryIds& ids) {
  auto held = sql::hold_existing(cx.history, cx.vault_id, false);
  if (!held) return std::unexpected(held.error());
  Snapshot snap;
  if (!*held) return std::optional<Snapshot>(std::move(snap));
  sqlstore::Connection& conn = (*held)->conn();
  // One read transaction: the three reads see one state of the store.
  auto tx = sql::lift(sqlstore::Transaction::begin(conn));
  if (!tx) return std::unexpected(tx.error());
  bool usable = true;
  const auto id_at = [&](sqlstore::Statement& st, int column) {
    PageId id{};
    // Read in place: the id is copied out of the row, not through a
    // vector of its own.
    if (st.column_type(column) != SQLITE_BLOB ||
        sqlite3_column_bytes(st.handle(), column) != static_cast<int>(id.size())) {
      usable = false;
      return id;
    }
    std::memcpy(id.data(), sqlite3_column_blob(st.handle(), column), id.size());
    return id;
  };
  const auto each_row = [&](std::string_view text, const auto& bind,
                            const auto& take) -> Result<void> {
    auto st = sql::prepare(conn, text);
    if (!st) return std::unexpected(st.error());
    if (auto b = bind(*st); !b) return std::unexpected(b.error());
    for (;;) {
      auto row = sql::lift(st->step());
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
      take(*st);
    }
  };
  const auto no_bind = [](sqlstore::Statement&) -> Result<void> { return {}; };
  auto bindings = each_row(
      "SELECT page_id, page FROM history_bindings WHERE generation = ?1 ORDER BY page_id, page",
      [&](sqlstore::Statement& st) { return sql::lift(st.bind_blob(1, cx.generation)); },
      [&](sqlstore::Statement& st) { snap.bound.emplace_back(id_at(st, 0), id_at(st, 1)); });
  if (!bindings) return std::unexpected(bindings.error());
  auto pages = each_row("SELECT id, path, retired_path IS NOT NULL FROM history_pages", no_bind,
                        [&](sqlstore::Statement& st) {
                          const PageId id = id_at(st, 0);
                          auto path = st.column_text(1);
                          if (path) snap.live.emplace_back(std::move(*path), id);
                          if (path || st.column_int64(2) != 0) snap.placed.push_back(id);
                        });
  if (!pages) return std::unexpected(pages.error());
  auto aliases = each_row("SELECT alias, canonical FROM history_aliases ORDER BY alias", no_bind,
                          [&](sqlstore::Statement& st) {
                            const PageId alias = id_at(st, 0), head = id_at(st, 1);
                            snap.canonical.emplace_back(alias, head);
                            snap.aliases.emplace_back(head, alias);
                          });
  if (!aliases) return std::unexpected(aliases.error());
  if (!std::ranges::is_sorted(snap.bound)) std::ranges::sort(snap.bound);
  sort_rows(snap.live);
  sort_ids(snap.placed);
  sort_rows(snap.canonical);
  std::ranges::sort(snap.aliases);
  // The condition of `page_is_disposable`, for every page at once: each
  // table is read once instead of once a page. On a settled store every
  // registry path's history page is bound to it and nothing asks.
  if (asks_disposable(snap, ids)) {
    auto disposable = each_row(
        "SELECT id FROM history_pages WHERE COALESCE(mark_provenance, 'observed') = 'observed'\n"
        "EXCEPT SELECT page FROM history_records WHERE NOT (kind = 'revision' AND\n"
        "  revision_kind = 'projection' AND own = 1 AND shared = 2)\n"
        "EXCEPT SELECT page FROM history_bindings\n"
        "EXCEPT SELECT alias FROM history_aliases\n"
        "EXCEPT SELECT canonical FROM history_aliases",
        no_bind, [&](sqlstore::Statement& st) { snap.disposable.push_back(id_at(st, 0)); });
    if (!disposable) return std::unexpected(disposable.error());
    sort_ids(snap.disposable);
  }
  if (!usable) return std::optional<Snapshot>();
  return std::optional<Snapshot>(std::move(snap));
}

// Whether the pass would leave the path as it is: a deleted page whose
// bound pages all live somewhere or were retired already, with nothing
// to join; a live page whose history page lives at its path and is bound,
// with every alias bound too; a live page bound to nothing whose history
// page at its path is disposable (nothing would claim it or bind it); a
// page never seen while the relay holds more records.
bool settled(const Snapshot& snap, std::string_view path, const hl::Id16& page_id, bool tombstone,
             bool behind) {
  const std::span<const Binding> bound = snap.bound_to(page_id);
  const auto is_bound = [&](const PageId& p) { return binds(bound, p); };
  if (tombstone) {
    const bool all_placed =
        std::ranges::all_of(bound, [&](const Binding& b) { return snap.is_placed(b.second); });
    if (!all_placed || bound.size() <= 1) return all_placed;
    std::vector<PageId> pages;
    for (const Binding& b : bound) pages.push_back(b.second);
    return !outside(pages, snap.group_of(pages.front()));
  }
  const PageId* live = snap.live_at(path);
  if (bound.empty()) {
    if (!live) return behind;
    return snap.is_disposable(*live);
  }
  if (!live || !is_bound(*live)) return false;
  return std::ranges::all_of(bound,
                             [&](const Binding& b) { return snap.group_all(b.second, is_bound); });
}

// How often a pass reads the store again after it wrote; past that it
// reads path by path.
constexpr int kSnapshotReads = 8;

// The most plain bindings (or plain claims) one commit records. A vault's
// first upload binds every page, and each commit flushes history.db's
// journal and, for the records' coordinates, account.db's: a few thousand
// a commit keep those flushes off the pass's time, while a crash still
// leaves every commit before it whole for the next round's pass.
constexpr std::size_t kBindingsTogether = 2048;

// The history page the pass would bind the live page at `path` to, and
// do nothing else with, when the snapshot shows that plain case: a page
// bound to nothing whose history page at its path cannot be merged away
// and has no aliases. The pass would record that one binding, and a
// page bound to one history page has nothing to join.
std::optional<PageId> plain_binding(const Snapshot& snap, std::string_view path,
                                    const hl::Id16& page_id, bool tombstone) {
  if (tombstone || !snap.bound_to(page_id).empty()) return std::nullopt;
  const PageId* live = snap.live_at(path);
  if (!live || snap.is_disposable(*live) || snap.in_alias_group(*live)) return std::nullopt;
  return *live;
}

// The history page the pass would move to `path`, and do nothing else
// with, when the snapshot shows that plain case: a live page bound to one
// history page that lives nowhere, was never retired and has no aliases,
// while the page at its path is disposable. The pass would claim the path
// for it (merging the disposable page into it), and a page bound to one
// history page has nothing to join.
std::optional<PageId> plain_claim(const Snapshot& snap, std::string_view path,
                                  const hl::Id16& page_id, bool tombstone) {
  if (tombstone) return std::nullopt;
  const std::span<const Binding> bound = snap.bound_to(page_id);
  if (bound.size() != 1) return std::nullopt;
  const PageId& candidate = bound.front().second;
  const PageId* live = snap.live_at(path);
  if (!live || *live == candidate || !snap.is_disposable(*live)) return std::nullopt;
  if (snap.is_placed(candidate) || snap.in_alias_group(candidate)) return std::nullopt;
  return candidate;
}

}  // namespace

Result<void> bind_registry_pages(history_lane::HistoryLaneContext& cx, bool behind) {
  IdentityPass pass{cx, behind, std::nullopt};
  auto registry = cx.sync.registry_with_registers(cx.vault_id);
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto ids = cx.sync.registry_page_ids(cx.vault_id);
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto next_id = ids->begin();
  std::optional<Snapshot> snap;
  int reads = 0;
  bool stale = true;
  // Plain bindings wait here and are recorded together (a vault's first
  // upload binds every page). What they record goes into the snapshot
  // too, so it stays the store's state; any other step of the pass
  // records them first, so it sees the store as the pass left it.
  std::vector<std::pair<hl::Id16, PageId>> plain;
  auto record_plain = [&]() -> Result<void> {
    if (plain.empty()) return {};
    auto recorded = hl::bind::record_bindings(cx.history, &cx.account, cx.vault_id, cx.generation,
                                              plain, cx.clock.now_ms());
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (snap) {
      std::vector<Binding> added;
      for (std::size_t i = 0; i < plain.size(); ++i) {
        if ((*recorded)[i]) added.push_back(plain[i]);
      }
      snap->add_bindings(std::move(added));
    }
    plain.clear();
    return {};
  };
  // Plain claims wait the same way and are made in one transaction; the
  // snapshot takes in what each claim that landed changed.
  std::vector<std::pair<std::string, PageId>> claims;
  auto claim_plain = [&]() -> Result<void> {
    if (claims.empty()) return {};
    auto outcomes = hl::bind::claim_paths_for(cx.history, cx.vault_id, claims);
    if (!outcomes) return std::unexpected(std::move(outcomes.error()));
    if (snap) {
      std::vector<std::pair<std::string, PageId>> landed;
      for (std::size_t i = 0; i < claims.size(); ++i) {
        if ((*outcomes)[i] == hl::bind::ClaimOutcome::Claimed) landed.push_back(claims[i]);
      }
      snap->take_claims(landed);
    }
    claims.clear();
    return {};
  };
  auto record_pending = [&]() -> Result<void> {
    if (auto r = record_plain(); !r) return r;
    return claim_plain();
  };
  for (const auto& [path, tombstone] : *registry) {
    // The pass stops between two paths once the round's time is spent, as
    // every walk over the vault's pages does: each path is reconciled on
    // its own, so what it did stays and the next round's pass takes up the
    // paths it did not reach (the settled ones cost it nothing).
    if (cx.relay.budget_spent()) {
      log::info(kTarget, kBindingBudgetSpent, {{"local_id", cx.vault_id}});
      break;
    }
    // The registry and its ids are both in path order: the id is most
    // often the one after the last.
    auto page_id = next_id != ids->end() && next_id->first == path
                       ? next_id
                       : std::ranges::lower_bound(*ids, path, {}, &RegistryIds::value_type::first);
    if (page_id == ids->end() || page_id->first != path) continue;
    next_id = std::next(page_id);
    if (stale && reads < kSnapshotReads) {
      auto read = read_snapshot(cx, *ids);
      if (!read) return std::unexpected(std::move(read.error()));
      snap = std::move(*read);
      ++reads;
      stale = false;
    }
    if (!stale && snap && settled(*snap, path, page_id->second, tombstone, behind)) continue;
    if (!stale && snap) {
      if (auto page = plain_binding(*snap, path, page_id->second, tombstone)) {
        plain.emplace_back(page_id->second, *page);
        if (plain.size() >= kBindingsTogether) {
          if (auto r = record_plain(); !r) return r;
        }
        continue;
      }
      if (auto candidate = plain_claim(*snap, path, page_id->second, tombstone)) {
        claims.emplace_back(path, *candidate);
        if (claims.size() >= kBindingsTogether) {
          if (auto r = claim_plain(); !r) return r;
        }
        continue;
      }
    }
    if (auto r = record_pending(); !r) return r;
    auto bound = hl::bind::bound_pages(cx.history, cx.vault_id, cx.generation, page_id->second);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto r = tombstone ? bind_deleted_page(pass, path, page_id->second, *bound)
                       : bind_live_page(pass, path, page_id->second, *bound);
    if (!r) return r;
    stale = true;
  }
  return record_pending();
}

Result<void> history_leg(RoundContext& ctx, RoundState& st) {
  leg::RoundInputs& in = ctx.inputs;
  if (!in.history || !ctx.root_key || !ctx.root_id) return {};

  auto guard = session::lock_relay_client(in.relay);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The relay overwrites its write capability when it goes, on every
  // return below.
  hl::RoundHistoryRelay relay(**guard, ctx.budget, ctx.generation_key, ctx.root_id);
  hl::SystemLaneClock clock;
  hl::HistoryLaneContext cx{relay,
                            *in.history,
                            in.account,
                            in.sync_db,
                            in.state,
                            in.local_id,
                            &*ctx.root_key,
                            clock,
                            ctx.vault,
                            *ctx.root_id,
                            ctx.device_actor,
                            in.sweep_due || in.second_flag,
                            hl::merge::fold_history_records};

  HistoryLeg leg{ctx, st, cx};
  std::optional<relay_client::HistoryResponse> taken =
      std::exchange(st.history_answer, std::nullopt);
  const bool asked = std::exchange(st.history_asked, false);
  leg.sweep_due = st.shared_history_keys_filled && st.relay_history_keys_filled;
  leg.shared_keys = std::exchange(st.shared_history_keys, {});
  leg.relay_keys = std::exchange(st.relay_history_keys, {});
  leg.listing_through = std::exchange(st.history_capture, std::nullopt).value_or(0);
  st.shared_history_keys_filled = false;
  st.relay_history_keys_filled = false;

  auto done = run_lane(leg, std::move(taken), asked);
  if (done) return {};
  CommandError error = std::move(done.error());
  if (leg::is_round_scoped(error)) {
    log::warn(kTarget, kHistoryRoundScoped,
              {{"local_id", in.local_id}, {"error", error.message()}});
    return std::unexpected(std::move(error));
  }
  log::warn(kTarget, kHistoryFailed, {{"local_id", in.local_id}, {"error", error.message()}});
  if (leg.sweep_due) {
    if (auto r = in.state.clear_history_mark(in.local_id); !r) return r;
  }
  st.page_failures.push_back(
      state::PageFailure::from_message(std::string(kHistoryPath), error.message(), error));
  return {};
}

Result<leg::LegEnd> run_history_leg(RoundContext& ctx, RoundState& st) {
  if (auto r = history_leg(ctx, st); !r) return std::unexpected(std::move(r.error()));
  return leg::LegEnd::Continue;
}

}  // namespace nolvi::features::sync::drive::run::legs_out
