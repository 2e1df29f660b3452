// The history leg: the vault's page history shared through the relay in
// one round, and the history pages kept bound to the sync pages of the
// current generation.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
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

// What the history store held of the pass's pages when it was read, one
// read for the whole registry: most paths of a vault are settled, and for
// those the pass would read without writing anything.
struct Snapshot {
  // Sync page to the history pages bound to it in the generation.
  std::map<hl::Id16, std::vector<PageId>> bound;
  // Live path to its page.
  std::map<std::string, PageId, std::less<>> live;
  // Pages that live at a path or were retired from one.
  std::set<PageId> placed;
  // Alias to its canonical id, and canonical id to its aliases.
  std::map<PageId, PageId> canonical;
  std::map<PageId, std::vector<PageId>> aliases;
  // Pages nothing depends on (`page_is_disposable`).
  std::set<PageId> disposable;

  std::vector<PageId> group_of(const PageId& page) const {
    auto c = canonical.find(page);
    const PageId head = c == canonical.end() ? page : c->second;
    std::vector<PageId> group{head};
    if (auto a = aliases.find(head); a != aliases.end())
      group.insert(group.end(), a->second.begin(), a->second.end());
    return group;
  }
  const std::vector<PageId>& bound_to(const hl::Id16& page_id) const {
    static const std::vector<PageId> none;
    auto it = bound.find(page_id);
    return it == bound.end() ? none : it->second;
  }
};

using RegistryIds = std::map<std::string, hl::Id16, std::less<>>;

// Whether the pass can ask the snapshot whether a page is disposable: it
// asks only about the history page living at a registry path that is not
// bound to that path's page. Paths are walked in step (both maps are in
// path order); a path the registry lists without a register counts too,
// which can only make the answer yes.
bool asks_disposable(const Snapshot& snap, const RegistryIds& ids) {
  auto id = ids.begin();
  for (const auto& [path, page] : snap.live) {
    while (id != ids.end() && id->first < path) ++id;
    if (id == ids.end()) return false;
    if (id->first != path) continue;
    if (std::ranges::find(snap.bound_to(id->second), page) == snap.bound_to(id->second).end())
      return true;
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
    auto bytes = st.column_blob(column);
    if (st.column_type(column) != SQLITE_BLOB || !bytes || bytes->size() != id.size()) {
      usable = false;
      return id;
    }
    std::ranges::copy(*bytes, id.begin());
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
      [&](sqlstore::Statement& st) { snap.bound[id_at(st, 0)].push_back(id_at(st, 1)); });
  if (!bindings) return std::unexpected(bindings.error());
  auto pages = each_row("SELECT id, path, retired_path IS NOT NULL FROM history_pages", no_bind,
                        [&](sqlstore::Statement& st) {
                          const PageId id = id_at(st, 0);
                          auto path = st.column_text(1);
                          if (path) snap.live.emplace(std::move(*path), id);
                          if (path || st.column_int64(2) != 0) snap.placed.insert(id);
                        });
  if (!pages) return std::unexpected(pages.error());
  auto aliases = each_row("SELECT alias, canonical FROM history_aliases ORDER BY alias", no_bind,
                          [&](sqlstore::Statement& st) {
                            const PageId alias = id_at(st, 0), head = id_at(st, 1);
                            snap.canonical.emplace(alias, head);
                            snap.aliases[head].push_back(alias);
                          });
  if (!aliases) return std::unexpected(aliases.error());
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
        no_bind, [&](sqlstore::Statement& st) { snap.disposable.insert(id_at(st, 0)); });
    if (!disposable) return std::unexpected(disposable.error());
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
  const std::vector<PageId>& bound = snap.bound_to(page_id);
  const auto is_bound = [&](const PageId& p) { return std::ranges::find(bound, p) != bound.end(); };
  if (tombstone) {
    const bool all_placed =
        std::ranges::all_of(bound, [&](const PageId& p) { return snap.placed.contains(p); });
    return all_placed && !(bound.size() > 1 && outside(bound, snap.group_of(bound.front())));
  }
  auto live = snap.live.find(path);
  if (bound.empty()) {
    if (live == snap.live.end()) return behind;
    return snap.disposable.contains(live->second);
  }
  if (live == snap.live.end() || !is_bound(live->second)) return false;
  return std::ranges::all_of(
      bound, [&](const PageId& p) { return std::ranges::all_of(snap.group_of(p), is_bound); });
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
  auto live = snap.live.find(path);
  if (live == snap.live.end() || snap.disposable.contains(live->second)) return std::nullopt;
  if (snap.canonical.contains(live->second) || snap.aliases.contains(live->second))
    return std::nullopt;
  return live->second;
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
  const std::vector<PageId>& bound = snap.bound_to(page_id);
  if (bound.size() != 1) return std::nullopt;
  const PageId& candidate = bound.front();
  auto live = snap.live.find(path);
  if (live == snap.live.end() || live->second == candidate) return std::nullopt;
  if (!snap.disposable.contains(live->second)) return std::nullopt;
  if (snap.placed.contains(candidate) || snap.canonical.contains(candidate) ||
      snap.aliases.contains(candidate))
    return std::nullopt;
  return candidate;
}

}  // namespace

Result<void> bind_registry_pages(history_lane::HistoryLaneContext& cx, bool behind) {
  IdentityPass pass{cx, behind, std::nullopt};
  auto registry = cx.sync.registry_with_registers(cx.vault_id);
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto ids = cx.sync.registry_page_ids(cx.vault_id);
  if (!ids) return std::unexpected(std::move(ids.error()));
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
    for (std::size_t i = 0; i < plain.size(); ++i) {
      if ((*recorded)[i] && snap) snap->bound[plain[i].first].push_back(plain[i].second);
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
    for (std::size_t i = 0; i < claims.size() && snap; ++i) {
      if ((*outcomes)[i] != hl::bind::ClaimOutcome::Claimed) continue;
      const auto& [path, candidate] = claims[i];
      if (auto live = snap->live.find(path); live != snap->live.end()) {
        snap->disposable.erase(live->second);
        snap->placed.erase(live->second);
        live->second = candidate;
      } else {
        snap->live.emplace(path, candidate);
      }
      snap->placed.insert(candidate);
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
    auto page_id = ids->find(path);
    if (page_id == ids->end()) continue;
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
