/*
 * Reads pages, links, tasks and outlines from a cache store with plain SQL and builds the
 * unresolved links, references, task groups and graph from them. The loaders run a statement
 * through each() and turn its rows into structs; the view functions then resolve link targets, add
 * context from an outline map and serialise the result. graph() is the exception: it takes rows
 * already loaded, such as those of graph_rows(), and returns a snapshot. A page's references can
 * be computed in two ways, from all links or from the page's own keys. Nothing is kept between
 * calls, so each view reads the store afresh.
 */
#pragma once

// The vault views as they were first written, kept as the reference that
// the views reading only what they show are compared with (in the tests)
// and timed against (in the benchmarks): every wikilink row of the vault,
// the outline of the whole vault with a trail for every task, and a graph
// drawn by node keys. Each answers the reply's JSON from a cache store.
//
//   EXPECT_EQ(to_json(*collect_unresolved_links(conn)).dump(),
//             reference::unresolved(conn).dump());

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/features/derived/derived.hpp"
#include "client/features/files/paths.hpp"
#include "dates/calendar.hpp"

namespace nolvi::features::derived::reference {

namespace cache_db = kernel::cache_db;
using Json = nlohmann::ordered_json;

// Every row of `sql`; a store failure ends the process: the reference is
// only run over stores made for it.
template <class Take>
void each(sqlstore::Connection& conn, const std::string& sql, Take take) {
  auto st = conn.prepare(sql);
  if (!st) std::abort();
  for (;;) {
    // A step has three outcomes: an empty result is a failure, false means that the rows are used
    // up, and true means that the statement stands on a row. The callback gets the statement
    // itself, so it must copy out what it needs before the next step.
    auto row = st->step();
    if (!row) std::abort();
    if (!*row) return;
    take(*st);
  }
}

// Reads NULL as an empty string. Columns where NULL has a meaning of its own, such as a link's
// anchor, are read with column_text directly.
inline std::string text(const sqlstore::Statement& row, int column) {
  return row.column_text(column).value_or("");
}

// Maps each page path to its outline rows in seq order, which the ORDER BY provides. A page with
// no list items or headings gets no entry.
inline OutlineMap outline(sqlstore::Connection& conn) {
  OutlineMap map;
  each(conn,
       "SELECT p.rel_path, b.seq, b.depth, b.block_type, b.heading_level, b.content FROM blocks b "
       "JOIN pages p ON p.id = b.page_id WHERE b.block_type IN ('bullet', 'ordered', 'task') OR "
       "b.heading_level IS NOT NULL ORDER BY p.rel_path, b.seq",
       [&](sqlstore::Statement& r) {
         OutlineRow row;
         row.content = text(r, 5);
         row.depth = r.column_int64(2);
         row.seq = static_cast<std::uint32_t>(r.column_int64(1));
         // The type check keeps NULL apart from a number: a block that is no heading leaves
         // heading_level empty instead of getting level 0.
         if (r.column_type(4) == SQLITE_INTEGER) {
           row.heading_level = static_cast<std::uint8_t>(r.column_int64(4));
         }
         const std::string type = text(r, 3);
         row.is_list_item = type == "bullet" || type == "ordered" || type == "task";
         row.is_task = type == "task";
         map[text(r, 0)].push_back(std::move(row));
       });
  return map;
}

// One wikilink row of the statements below.
inline cache_db::WikilinkRow wikilink_row(const sqlstore::Statement& r) {
  // The columns are read by position, so each statement that feeds this function must select the
  // same nine in the same order. The anchor stays optional because its presence later decides
  // between a block reference and a plain link.
  return {text(r, 0),
          text(r, 1),
          text(r, 2),
          text(r, 3),
          static_cast<std::uint32_t>(r.column_int64(4)),
          text(r, 5),
          text(r, 6),
          r.column_text(7),
          r.column_int64(8)};
}

// Every wikilink row; the links table is scanned in row order, as the
// statement always was, so a block's links keep the order they were
// stored in.
inline std::vector<cache_db::WikilinkRow> wikilinks(sqlstore::Connection& conn) {
  std::vector<cache_db::WikilinkRow> rows;
  each(conn,
       "SELECT l.target, l.display, sp.rel_path, sp.title, b.seq, b.block_type, b.content, "
       "l.anchor, b.depth FROM links l NOT INDEXED JOIN blocks b ON b.id = l.source_block_id "
       "JOIN pages sp ON sp.id = b.page_id WHERE l.kind = 'wikilink' ORDER BY sp.rel_path, b.seq",
       [&](sqlstore::Statement& r) {
         cache_db::WikilinkRow row = wikilink_row(r);
         // Drops links written on template pages. Templates as link targets are a separate matter,
         // left to the target lookup.
         if (!cache_db::is_template_path(row.rel_path)) rows.push_back(std::move(row));
       });
  return rows;
}

inline std::vector<PageRef> pages(sqlstore::Connection& conn) {
  auto pages = cache_db::load_page_names(conn);
  if (!pages) std::abort();
  return std::move(*pages);
}

inline Json unresolved(sqlstore::Connection& conn) {
  const auto listed = pages(conn);
  const cache_db::LinkTargets targets(listed);
  const OutlineMap map = outline(conn);
  std::vector<LinkHit> hits;
  for (const auto& row : wikilinks(conn)) {
    // A target that no page answers to gives a null pick, and those rows are the result, in page
    // and seq order.
    if (!targets.pick(row.target)) hits.push_back(link_hit(row, map));
  }
  return to_json(hits);
}

inline Json references(sqlstore::Connection& conn, std::string_view rel_path) {
  const auto listed = pages(conn);
  const cache_db::LinkTargets targets(listed);
  // The outline covers the whole vault because a link to this page may sit on any other page, and
  // link_hit needs the outline of the page holding the link.
  const OutlineMap map = outline(conn);
  References refs;
  for (const auto& row : wikilinks(conn)) {
    const PageRef* page = targets.pick(row.target);
    // Several spellings of a target can lead to the same page, so the picked page's path is
    // compared and not the target text. A link with an anchor goes to block_refs, one without to
    // linked.
    if (!page || page->rel_path != rel_path) continue;
    (row.anchor ? refs.block_refs : refs.linked).push_back(link_hit(row, map));
  }
  auto tagged = links::tagged_blocks(conn, files::note_title(rel_path));
  if (!tagged) std::abort();
  refs.tagged = std::move(*tagged);
  return to_json(refs);
}

// agenda_tasks reads these columns by number, 0 for the path up to 13 for the estimate, so a
// change in the list must be matched there.
inline constexpr std::string_view kTaskSql =
    "SELECT p.rel_path, p.title, p.content_hash, b.seq, b.task_state, b.content, b.anchor_id, "
    "b.depth, b.task_scheduled, b.task_due, b.task_done, b.task_cancelled, b.task_rule, "
    "b.task_estimate_min FROM blocks b NOT INDEXED JOIN pages p ON p.id = b.page_id WHERE "
    "b.block_type = 'task' AND b.task_state IS NOT NULL ORDER BY p.rel_path, b.seq";

// Climbs from the nearest ancestor to the first one that is a task and returns its seq. Plain list
// items are passed over: for task c under item b under task a, the climb goes from b to a and
// returns a's seq. A heading or the end of the chain means no parent task.
inline std::optional<std::uint32_t> parent_task(const OutlineMap& map, const std::string& rel_path,
                                                std::optional<context::Ancestor> up) {
  for (;;) {
    if (!up || up->kind == ContextKind::Heading) return std::nullopt;
    if (up->row->is_task) return up->row->seq;
    // The next search starts from the ancestor's own seq and depth, which moves the climb outwards
    // by one level each time.
    up = context::find_ancestor(map, rel_path, up->row->seq, up->row->depth, false, 0);
  }
}

inline std::vector<agenda::AgendaTask> agenda_tasks(sqlstore::Connection& conn) {
  const OutlineMap map = outline(conn);
  std::vector<agenda::AgendaTask> tasks;
  auto date = [](const sqlstore::Statement& r, int column) -> std::optional<dates::TaskDate> {
    auto t = r.column_text(column);
    return t ? dates::parse_iso_date(*t) : std::nullopt;
  };
  each(conn, std::string(kTaskSql), [&](sqlstore::Statement& r) {
    agenda::AgendaTask t;
    t.rel_path = text(r, 0);
    if (cache_db::is_template_path(t.rel_path)) return;
    auto state = markdown::task_state_from_token(text(r, 4));
    // A state token that isn't recognised leaves the whole task out, just as a template page does
    // above.
    if (!state) return;
    t.title = text(r, 1);
    t.page_hash = text(r, 2);
    t.seq = static_cast<std::uint32_t>(r.column_int64(3));
    t.state = *state;
    t.content = text(r, 5);
    t.anchor_id = r.column_text(6);
    const auto nearest =
        context::find_ancestor(map, t.rel_path, t.seq, r.column_int64(7), false, 0);
    // The title must have been read by now, since the chain is deduplicated against it.
    t.context = chain_dedupe::dedupe_chain(
        context::ancestor_trail(map, t.rel_path, t.seq, r.column_int64(7)), t.title);
    t.parent_task_seq = parent_task(map, t.rel_path, nearest);
    t.scheduled = date(r, 8);
    t.due = date(r, 9);
    t.done = date(r, 10);
    t.cancelled = date(r, 11);
    t.rule = r.column_text(12);
    if (r.column_type(13) == SQLITE_INTEGER) {
      const std::int64_t m = r.column_int64(13);
      // The range is checked before narrowing, because the cast would wrap: -1 would turn into
      // 4294967295 minutes. A value out of range leaves the estimate empty but keeps the task.
      if (m >= 0 && m <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        t.estimate_min = static_cast<std::uint32_t>(m);
      }
    }
    tasks.push_back(std::move(t));
  });
  return tasks;
}

inline Json task_groups(sqlstore::Connection& conn) {
  std::vector<tasks::TaskRow> rows;
  for (agenda::AgendaTask& t : agenda_tasks(conn)) {
    // The values follow the member order of TaskRow. The false is the starts_section flag, which
    // group_by_state works out once the rows are in their groups.
    rows.push_back(tasks::TaskRow{std::move(t.rel_path), std::move(t.title), t.seq, t.state,
                                  std::move(t.content), std::move(t.anchor_id),
                                  std::move(t.context), false, std::move(t.page_hash)});
  }
  return tasks::to_json(tasks::group_by_state(std::move(rows)));
}

// The graph drawn by node keys, as it was: every link's ends as key
// strings, looked up in a map of keys.
struct Node {
  std::string key;
  GraphNodeKind kind = GraphNodeKind::Page;
  std::string name;
  std::string label;
  // Number of different neighbours in the whole vault, counted before any filter or cap.
  std::uint32_t vault_degree = 0;
};

inline GraphSnapshot graph(const std::vector<PageRef>& pages,
                           const std::vector<cache_db::GraphLinkRow>& rows,
                           const GraphFilters& filters) {
  // Templates get an index of their own, so that a link to one can be told from a link to nothing.
  std::vector<PageRef> kept, templates;
  for (const PageRef& p : pages)
    (cache_db::is_template_path(p.rel_path) ? templates : kept).push_back(p);
  const PageNameIndex names = page_name_index(kept);
  const PageNameIndex template_names = page_name_index(templates);
  // The prefix keeps kinds apart: a page and a tag both named x become page:x and tag:x.
  auto key_of = [](GraphNodeKind kind, std::string_view name) {
    switch (kind) {
      case GraphNodeKind::Page: return "page:" + std::string(name);
      case GraphNodeKind::Tag: return "tag:" + std::string(name);
      case GraphNodeKind::Unresolved: return "unresolved:" + std::string(name);
    }
    return std::string();
  };
  std::unordered_map<std::string, Node> by_key;
  auto add = [&](GraphNodeKind kind, std::string_view name, std::string label) {
    std::string key = key_of(kind, name);
    auto [it, fresh] = by_key.try_emplace(key);
    // The first caller's label stays; adding the same key again changes nothing and just returns
    // the key.
    if (fresh) it->second = Node{key, kind, std::string(name), std::move(label)};
    return key;
  };
  // Pages go in before any link is read, so a page without links still gets a node, and a link to
  // a kept page needs only its key.
  for (const PageRef& p : kept) add(GraphNodeKind::Page, p.rel_path, p.title);
  std::vector<std::pair<std::string, std::string>> links;
  for (const auto& row : rows) {
    if (cache_db::is_template_path(row.source)) continue;
    std::string target;
    if (row.is_tag) {
      target = add(GraphNodeKind::Tag, row.target, "#" + row.target);
    } else if (const PageRef* page = lookup_target_page(names, row.target)) {
      target = key_of(GraphNodeKind::Page, page->rel_path);
    } else if (lookup_target_page(template_names, row.target) != nullptr) {
      // A link that only a template answers to is dropped, not shown as unresolved.
      continue;
    } else {
      target = add(GraphNodeKind::Unresolved, row.target, row.target);
    }
    links.emplace_back(key_of(GraphNodeKind::Page, row.source), std::move(target));
  }
  std::vector<Node> nodes;
  for (auto& [key, node] : by_key) nodes.push_back(std::move(node));
  // The hash map has no dependable order, so sorting by key makes node positions repeatable. It
  // must come before the index below, whose string views point into these keys and whose values
  // are these positions.
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.key < b.key; });
  std::unordered_map<std::string_view, std::uint32_t> index;
  for (std::uint32_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].key, i);
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> pairs;
  for (const auto& [from, to] : links) {
    auto a = index.find(from);
    auto b = index.find(to);
    if (a == index.end() || b == index.end() || a->second == b->second) continue;
    // Direction is ignored by putting the smaller position first, and self-links were skipped
    // above. Two links from a to b and one back make a single pair with count 3, which adds 1 to
    // the degree of each end.
    ++pairs[{std::min(a->second, b->second), std::max(a->second, b->second)}];
  }
  for (const auto& [pair, n] : pairs) {
    ++nodes[pair.first].vault_degree;
    ++nodes[pair.second].vault_degree;
  }
  auto passes = [&](const Node& n) {
    // Asking for orphans only overrides the tag and unresolved switches.
    if (filters.orphans_only) return n.vault_degree == 0;
    if (n.kind == GraphNodeKind::Tag) return filters.include_tags;
    if (n.kind == GraphNodeKind::Unresolved) return filters.include_unresolved;
    return true;
  };
  GraphSnapshot out;
  std::vector<std::uint32_t> shown;
  std::vector<bool> passing(nodes.size());
  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    if (passes(nodes[i])) shown.push_back(i), passing[i] = true;
  }
  // Totals are taken after the filters and before the caps, so they tell how much there was to
  // show.
  out.totals.nodes = static_cast<std::uint32_t>(shown.size());
  for (const auto& [pair, n] : pairs)
    out.totals.edges += passing[pair.first] && passing[pair.second];
  if (shown.size() > kGraphNodeCap) {
    // The best connected nodes survive the cap. The stable sort leaves equal degrees in key order,
    // which makes the cut repeatable. From here on shown is in degree order, but only when the cap
    // was exceeded.
    std::stable_sort(shown.begin(), shown.end(), [&](std::uint32_t a, std::uint32_t b) {
      return nodes[a].vault_degree > nodes[b].vault_degree;
    });
    out.truncation.push_back({GraphTruncation::Cause::Nodes, kGraphNodeCap, out.totals.nodes});
    shown.resize(kGraphNodeCap);
  }
  // Maps a node's position in the sorted list to its place among the shown nodes; a node that was
  // filtered or cut has no entry.
  std::map<std::uint32_t, std::uint32_t> idx;
  for (std::uint32_t i = 0; i < shown.size(); ++i) idx[shown[i]] = i;
  using Kept = std::pair<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t>;
  std::vector<Kept> kept_pairs;
  for (const auto& p : pairs) {
    if (idx.contains(p.first.first) && idx.contains(p.first.second)) kept_pairs.push_back(p);
  }
  auto weight = [](std::uint64_t n) {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(n, 65535));
  };
  if (kept_pairs.size() > kGraphEdgeCap) {
    std::stable_sort(kept_pairs.begin(), kept_pairs.end(), [&](const Kept& a, const Kept& b) {
      // Compares the clamped weights, so counts of 70000 and 65535 tie and stay in pair order.
      return weight(a.second) > weight(b.second);
    });
    // Counts the edges left between shown nodes, which can be fewer than totals.edges once the
    // node cap has cut some ends.
    out.truncation.push_back({GraphTruncation::Cause::Edges, kGraphEdgeCap,
                              static_cast<std::uint32_t>(kept_pairs.size())});
    kept_pairs.resize(kGraphEdgeCap);
    // Puts the surviving edges back in pair order after the sort by weight.
    std::sort(kept_pairs.begin(), kept_pairs.end());
  }
  // Counts only the edges drawn, so it can be lower than vault_degree when a filter or cap hid
  // neighbours.
  std::vector<std::uint32_t> degree(shown.size());
  for (const auto& [pair, n] : kept_pairs) {
    out.edges.push_back({idx[pair.first], idx[pair.second], weight(n)});
    ++degree[idx[pair.first]];
    ++degree[idx[pair.second]];
  }
  out.seed = 2166136261u;
  for (std::uint32_t i = 0; i < shown.size(); ++i) {
    const Node& n = nodes[shown[i]];
    // Mixes the keys of the shown nodes in order, so the same nodes in the same order give the
    // same seed. The zero byte ends each key; without it "ab", "c" and "a", "bc" would mix alike.
    // The unsigned cast keeps bytes above 127 from being sign-extended.
    for (char c : n.key + std::string(1, '\0')) {
      out.seed ^= static_cast<unsigned char>(c);
      out.seed *= 16777619u;
    }
    GraphNode g;
    g.idx = i;
    g.key = n.key;
    g.kind = n.kind;
    if (n.kind == GraphNodeKind::Page) g.rel_path = n.name;
    g.label = n.label;
    g.degree = degree[i];
    g.vault_degree = n.vault_degree;
    g.is_orphan = n.vault_degree == 0;
    g.is_hub = n.vault_degree >= kGraphHubDegree;
    // The root is truncated and capped: degree 0 gives bucket 0, 1 to 3 give 1, 4 to 8 give 2, 9
    // to 15 give 3, and 16 or more give 4.
    g.size_bucket = static_cast<std::uint8_t>(
        std::min<std::uint32_t>(static_cast<std::uint32_t>(std::sqrt(n.vault_degree)), 4));
    out.nodes.push_back(std::move(g));
  }
  return out;
}

inline std::vector<cache_db::GraphLinkRow> graph_rows(sqlstore::Connection& conn) {
  std::vector<cache_db::GraphLinkRow> rows;
  each(conn,
       "SELECT sp.rel_path, l.kind, l.target FROM links l JOIN blocks b ON b.id = "
       "l.source_block_id JOIN pages sp ON sp.id = b.page_id ORDER BY sp.rel_path, l.kind, "
       "l.target",
       [&](sqlstore::Statement& r) {
         // Any kind other than "tag" counts as a link to a page. Rows from template pages are
         // still included here; graph() skips them.
         rows.push_back({text(r, 0), text(r, 1) == "tag", text(r, 2)});
       });
  return rows;
}

// References as they were read before: the rows of the page's own keys
// through the target index, and the outline a page at a time.
inline Json references_by_keys(sqlstore::Connection& conn, std::string_view rel_path) {
  const auto listed = pages(conn);
  References refs;
  auto page = std::find_if(listed.begin(), listed.end(),
                           [&](const PageRef& p) { return p.rel_path == rel_path; });
  // An unknown path gives no link rows, but the blocks tagged with its note title are still looked
  // up below.
  if (page != listed.end()) {
    const std::vector<std::string> keys = cache_db::keys_naming(*page, listed);
    std::vector<cache_db::WikilinkRow> rows;
    if (!keys.empty()) {
      auto st = conn.prepare(
          "SELECT l.target, l.display, sp.rel_path, sp.title, b.seq, b.block_type, b.content, "
          "l.anchor, b.depth FROM links l JOIN blocks b ON b.id = l.source_block_id JOIN pages "
          "sp ON sp.id = b.page_id WHERE l.kind = 'wikilink' AND l.target IN (?1, ?2) ORDER BY "
          "sp.rel_path, b.seq");
      // The statement has two slots for the keys. With a single key, front and back are the same
      // string, and IN still matches each row once.
      if (!st || !st->bind(1, std::string_view(keys.front())) ||
          !st->bind(2, std::string_view(keys.back()))) {
        std::abort();
      }
      for (;;) {
        auto row = st->step();
        if (!row) std::abort();
        if (!*row) break;
        cache_db::WikilinkRow r = wikilink_row(*st);
        if (!cache_db::is_template_path(r.rel_path)) rows.push_back(std::move(r));
      }
    }
    OutlineMap map;
    for (const auto& row : rows) {
      if (map.contains(row.rel_path)) continue;
      // Creates the entry even if the query finds no rows, so a page with several links is read
      // just once.
      auto& page_rows = map[row.rel_path];
      // The parentheses around the OR matter: AND binds tighter, and without them the headings of
      // all pages would land in this one's outline. The path isn't selected, so each column number
      // is one lower than in outline().
      auto st = conn.prepare(
          "SELECT b.seq, b.depth, b.block_type, b.heading_level, b.content FROM blocks b JOIN "
          "pages p ON p.id = b.page_id WHERE p.rel_path = ?1 AND (b.block_type IN ('bullet', "
          "'ordered', 'task') OR b.heading_level IS NOT NULL) ORDER BY b.seq");
      if (!st || !st->bind(1, std::string_view(row.rel_path))) std::abort();
      for (;;) {
        auto step = st->step();
        if (!step) std::abort();
        if (!*step) break;
        OutlineRow o;
        o.content = text(*st, 4);
        o.depth = st->column_int64(1);
        o.seq = static_cast<std::uint32_t>(st->column_int64(0));
        if (st->column_type(3) == SQLITE_INTEGER) {
          o.heading_level = static_cast<std::uint8_t>(st->column_int64(3));
        }
        const std::string type = text(*st, 2);
        o.is_list_item = type == "bullet" || type == "ordered" || type == "task";
        o.is_task = type == "task";
        page_rows.push_back(std::move(o));
      }
    }
    for (const auto& row : rows) {
      (row.anchor ? refs.block_refs : refs.linked).push_back(link_hit(row, map));
    }
  }
  auto tagged = links::tagged_blocks(conn, files::note_title(rel_path));
  if (!tagged) std::abort();
  refs.tagged = std::move(*tagged);
  return to_json(refs);
}

}  // namespace nolvi::features::derived::reference
