#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "client/kernel/cache_db/graph.hpp"
#include "client/kernel/cache_db/queries.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "sqlstore/connection.hpp"

// The rows the link graph is drawn from.
namespace nolvi::kernel::cache_db {

Result<std::vector<GraphLinkRow>> load_graph_link_rows(sqlstore::Connection& conn) {
  auto st = conn.prepare(
      "SELECT sp.rel_path, l.kind, l.target FROM links l JOIN blocks b ON b.id = "
      "l.source_block_id JOIN pages sp ON sp.id = b.page_id ORDER BY sp.rel_path, l.kind, "
      "l.target");
  if (!st) return std::unexpected(to_command_error(st.error()));
  std::vector<GraphLinkRow> rows;
  auto done = each_row(*st, [&](sqlstore::Statement& r) -> Result<void> {
    GraphLinkRow row;
    std::string kind;
    if (auto read = read_text_columns(r, {{0, &row.source}, {1, &kind}, {2, &row.target}}); !read) {
      return read;
    }
    row.is_tag = kind == "tag";
    rows.push_back(std::move(row));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return rows;
}

namespace {

using Link = GraphRows::Link;

// Where a link's page is in the page list, by the page's row id.
class PagePositions {
 public:
  static constexpr std::uint32_t kUnlisted = std::numeric_limits<std::uint32_t>::max();

  // Page ids are mostly dense from 1: a link's page is then found by its
  // id's position, else through a map.
  explicit PagePositions(std::span<const std::int64_t> ids) {
    std::int64_t max_id = -1;
    dense_ = true;
    for (std::int64_t id : ids) {
      if (id < 0) dense_ = false;
      max_id = std::max(max_id, id);
    }
    dense_ = dense_ && max_id < static_cast<std::int64_t>(8 * ids.size() + 4096);
    if (dense_) at_id_.assign(static_cast<std::size_t>(max_id + 1), kUnlisted);
    for (std::uint32_t position = 0; position < ids.size(); ++position) {
      if (dense_) {
        at_id_[static_cast<std::size_t>(ids[position])] = position;
      } else {
        by_id_.emplace(ids[position], position);
      }
    }
  }

  std::uint32_t operator()(std::int64_t id) const {
    if (dense_) {
      return id >= 0 && id < static_cast<std::int64_t>(at_id_.size())
                 ? at_id_[static_cast<std::size_t>(id)]
                 : kUnlisted;
    }
    auto it = by_id_.find(id);
    return it == by_id_.end() ? kUnlisted : it->second;
  }

 private:
  bool dense_ = true;
  std::vector<std::uint32_t> at_id_;
  std::unordered_map<std::int64_t, std::uint32_t> by_id_;
};

// Link rows as one statement hands them over, by target: a target's rows
// come together and its text is kept once. Rows read before the page list
// is known name their page by row id (`page_ids`, one a link) until
// `place_pages` gives each its position.
struct LinkRun {
  std::vector<std::string> targets;
  std::vector<Link> links;
  std::vector<std::int64_t> page_ids;
};

// `page_at` null: the rows keep their pages' row ids.
Result<void> read_links(sqlstore::Statement& st, bool is_tag, const PagePositions* page_at,
                        LinkRun& into) {
  return each_row(st, [&](sqlstore::Statement& r) -> Result<void> {
    const std::optional<std::string_view> target = r.column_view(1);
    if (!target) return std::unexpected(to_command_error(r.invalid_column_type(1)));
    std::uint32_t page = 0;
    if (page_at == nullptr) {
      into.page_ids.push_back(r.column_int64(0));
    } else if (page = (*page_at)(r.column_int64(0)); page == PagePositions::kUnlisted) {
      // Every block belongs to a page of the same snapshot.
      return {};
    }
    if (into.targets.empty() || into.targets.back() != *target) into.targets.emplace_back(*target);
    into.links.push_back({page, is_tag, static_cast<std::uint32_t>(into.targets.size() - 1)});
    return {};
  });
}

// Gives the links of a run read by row id their pages' positions; a link
// whose page isn't listed goes.
void place_pages(LinkRun& run, const PagePositions& page_at) {
  if (run.page_ids.size() != run.links.size()) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < run.links.size(); ++i) {
    const std::uint32_t page = page_at(run.page_ids[i]);
    if (page == PagePositions::kUnlisted) continue;
    run.links[kept] = run.links[i];
    run.links[kept++].source = page;
  }
  run.links.resize(kept);
  run.page_ids.clear();
}

// Appends a run read after what `out` holds, as if one statement had read
// both: a target that ends one and begins the next is kept once.
void append(LinkRun& out, LinkRun&& run) {
  std::vector<std::uint32_t> at(run.targets.size());
  for (std::size_t k = 0; k < run.targets.size(); ++k) {
    if (out.targets.empty() || out.targets.back() != run.targets[k]) {
      out.targets.push_back(std::move(run.targets[k]));
    }
    at[k] = static_cast<std::uint32_t>(out.targets.size() - 1);
  }
  for (const Link& link : run.links) {
    out.links.push_back({link.source, link.is_tag, at[link.target]});
  }
}

// Where to cut the wikilink rows into `parts` ranges of targets of about
// as many rows each: at quantiles of the targets of links picked at even
// steps of row id (the first wikilink at or after each step), a few dozen
// a range, a seek each. A poor guess costs time, never rows. Nothing when
// the links can't be sampled.
std::optional<std::vector<std::string>> cut_points(sqlstore::Connection& conn, std::size_t parts) {
  auto st = conn.prepare_cached(
      "WITH RECURSIVE span(lo, hi) AS (SELECT (SELECT min(rowid) FROM links), (SELECT "
      "max(rowid) FROM links)), "
      "at(id) AS (SELECT lo FROM span WHERE lo IS NOT NULL UNION ALL "
      "SELECT id + (SELECT (hi - lo) / ?1 + 1 FROM span) FROM at "
      "WHERE id + (SELECT (hi - lo) / ?1 + 1 FROM span) <= (SELECT hi FROM span)) "
      "SELECT (SELECT l.target FROM links l NOT INDEXED WHERE l.rowid >= at.id AND "
      "l.kind = 'wikilink' ORDER BY l.rowid LIMIT 1) FROM at");
  if (!st) return std::nullopt;
  if (!(*st)->bind(1, static_cast<std::int64_t>(parts * 64))) return std::nullopt;
  std::vector<std::string> keys;
  auto done = each_row(**st, [&](sqlstore::Statement& r) {
    if (auto target = r.column_view(0)) keys.emplace_back(*target);
  });
  if (!done) return std::nullopt;
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> cuts;
  for (std::size_t j = 1; j < parts && !keys.empty(); ++j) {
    const std::string& key = keys[keys.size() * j / parts];
    if (!cuts.empty() && cuts.back() == key) continue;
    cuts.push_back(key);
  }
  return cuts;
}

// The graph counts links, whatever their order; read by target from the
// index, a target's rows come together and each is kept once. The rows
// are read a kind at a time, tags and every other kind apart, so that no
// row's kind is read: with a vault's links counted in hundreds of
// thousands, each column read per row is a good part of the time.
struct KindRead {
  const char* sql;
  bool is_tag;
};
constexpr KindRead kBelowTags{
    "SELECT page_id, target FROM links INDEXED BY links_kind_target WHERE kind < 'tag' "
    "ORDER BY kind, target",
    false};
constexpr KindRead kTags{
    "SELECT page_id, target FROM links INDEXED BY links_kind_target WHERE kind = 'tag' "
    "ORDER BY target",
    true};
constexpr KindRead kAboveTags{
    "SELECT page_id, target FROM links INDEXED BY links_kind_target WHERE kind > 'tag' "
    "ORDER BY kind, target",
    false};

Result<void> read_kinds(sqlstore::Connection& conn, std::initializer_list<KindRead> kinds,
                        const PagePositions* page_at, LinkRun& into) {
  for (const KindRead& kind : kinds) {
    auto st = conn.prepare_cached(kind.sql);
    if (!st) return std::unexpected(to_command_error(st.error()));
    if (auto done = read_links(**st, kind.is_tag, page_at, into); !done) return done;
  }
  return {};
}

// The page list, every page by rel_path, and the positions of their row
// ids in it.
struct PageList {
  std::vector<PageRef> pages;
  std::optional<PagePositions> at;
};

Result<PageList> read_pages(sqlstore::Connection& conn) {
  // The pages in table order, sorted here: walking the path index would
  // look every row's title up apart. Paths are unique, so the order is the
  // index's.
  struct Listed {
    std::int64_t id;
    PageRef page;
  };
  std::vector<Listed> listed;
  auto st = conn.prepare_cached("SELECT id, rel_path, title FROM pages");
  if (!st) return std::unexpected(to_command_error(st.error()));
  auto done = each_row(**st, [&](sqlstore::Statement& r) {
    listed.push_back(
        {r.column_int64(0), {r.column_text(1).value_or(""), r.column_text(2).value_or("")}});
  });
  if (!done) return std::unexpected(std::move(done.error()));
  const auto by_path = [](const Listed& a, const Listed& b) {
    return a.page.rel_path < b.page.rel_path;
  };
  // A store filled in one pass mostly lists its pages in path order already.
  if (!std::is_sorted(listed.begin(), listed.end(), by_path)) {
    std::sort(listed.begin(), listed.end(), by_path);
  }
  PageList out;
  std::vector<std::int64_t> ids;
  ids.reserve(listed.size());
  out.pages.reserve(listed.size());
  for (Listed& l : listed) {
    ids.push_back(l.id);
    out.pages.push_back(std::move(l.page));
  }
  out.at.emplace(ids);
  return out;
}

// Every link row as one pass reads them, each kind's rows on a helper
// connection at once: the kinds up to "tag" on one, the rows of every kind
// above (the index's order: kind, target) in ranges cut at ("wikilink",
// cut) on the others, by page row id; while this thread reads the page
// list into `pages` and then runs `beside` on it. Nothing when a part
// could not be read or `split` parts can't be cut (`pages` may have been
// read and `beside` run). `conn` holds the store and has read: no commit
// lands while the helpers read.
std::optional<LinkRun> read_in_ranges(sqlstore::Connection& conn, std::size_t split,
                                      std::optional<Result<PageList>>& pages,
                                      const std::function<void()>& beside) {
  const std::optional<std::vector<std::string>> cuts = cut_points(conn, split);
  if (!cuts || cuts->empty()) return std::nullopt;
  const std::size_t ranges_of_wikilinks = cuts->size() + 1;
  const auto helpers = reading_helpers(conn, ranges_of_wikilinks + 1);
  if (!helpers) return std::nullopt;
  struct Range {
    LinkRun run;
    bool done = false;
  };
  // This thread reads part 0, a helper part 1 (the kinds up to tags), the others the wikilinks.
  std::vector<Range> ranges(ranges_of_wikilinks + 2);
  std::exception_ptr failed_beside;
  in_parts(ranges.size(), [&](std::size_t part) noexcept {
    if (part == 0) {
      try {
        pages.emplace(read_pages(conn));
      } catch (...) {
        pages.reset();
      }
      if (!pages || !*pages) return;
      try {
        beside();
      } catch (...) {
        failed_beside = std::current_exception();
      }
      ranges[0].done = true;
      return;
    }
    sqlstore::Connection& helper = (*helpers)[part - 1];
    if (part == 1) {
      try {
        ranges[1].done =
            read_kinds(helper, {kBelowTags, kTags}, nullptr, ranges[1].run).has_value();
      } catch (...) {
        ranges[1].done = false;
      }
      return;
    }
    const std::size_t i = part - 2;
    try {
      const char* sql =
          i == 0 ? "SELECT page_id, target FROM links INDEXED BY links_kind_target WHERE kind > "
                   "'tag' AND (kind, target) < ('wikilink', ?2) ORDER BY kind, target"
          : i + 1 == ranges_of_wikilinks
              ? "SELECT page_id, target FROM links INDEXED BY links_kind_target WHERE (kind, "
                "target) >= ('wikilink', ?1) ORDER BY kind, target"
              : "SELECT page_id, target FROM links INDEXED BY links_kind_target WHERE kind = "
                "'wikilink' AND target >= ?1 AND target < ?2 ORDER BY target";
      auto st = helper.prepare_cached(sql);
      if (!st) return;
      if (i > 0 && !(*st)->bind(1, std::string_view((*cuts)[i - 1]))) return;
      if (i + 1 < ranges_of_wikilinks && !(*st)->bind(2, std::string_view((*cuts)[i]))) return;
      ranges[part].done = read_links(**st, false, nullptr, ranges[part].run).has_value();
    } catch (...) {
      ranges[part].done = false;
    }
  });
  if (failed_beside) std::rethrow_exception(failed_beside);
  if (!std::all_of(ranges.begin(), ranges.end(), [](const Range& r) { return r.done; })) {
    return std::nullopt;
  }
  const PagePositions& page_at = *(**pages).at;
  LinkRun out = std::move(ranges[1].run);
  place_pages(out, page_at);
  std::size_t links = 0;
  for (const Range& r : ranges) links += r.run.links.size();
  out.links.reserve(links);
  for (std::size_t part = 2; part < ranges.size(); ++part) {
    place_pages(ranges[part].run, page_at);
    append(out, std::move(ranges[part].run));
  }
  return out;
}

// The number of pages, from the smallest index; nothing when it can't be
// read.
std::optional<std::int64_t> page_count(sqlstore::Connection& conn) {
  auto st = conn.prepare_cached("SELECT count(*) FROM pages");
  if (!st) return std::nullopt;
  std::optional<std::int64_t> count;
  auto done = each_row(**st, [&](sqlstore::Statement& r) { count = r.column_int64(0); });
  if (!done) return std::nullopt;
  return count;
}

}  // namespace

Result<GraphRows> load_graph_rows(sqlstore::Connection& conn, GraphReadSplit split,
                                  const WithGraphPages& with_pages) {
  // One graph reads one state of the store: a read transaction, in which
  // no commit lands, for the helpers too; begun here when the caller holds
  // none.
  const std::optional<sqlstore::Transaction> held = hold_store(conn);
  GraphRows out;
  std::optional<Result<PageList>> pages;
  bool given = false;
  const std::function<void()> give_pages = [&] {
    if (given) return;
    given = true;
    if (with_pages) with_pages((**pages).pages);
  };
  // The wikilinks, most of a vault's rows, in ranges at once, the page list
  // and the caller's work on it beside them: when this read or its caller
  // holds the store in a read (the count is one), never in a write whose
  // rows the helpers can't see.
  if (split.parts > 1) {
    const std::optional<std::int64_t> count = page_count(conn);
    const bool holds_read = sqlite3_get_autocommit(conn.handle()) == 0 &&
                            sqlite3_txn_state(conn.handle(), "main") == SQLITE_TXN_READ;
    if (holds_read && count && *count >= static_cast<std::int64_t>(split.from_pages)) {
      std::optional<LinkRun> run = read_in_ranges(conn, split.parts, pages, give_pages);
      if (run) {
        out.pages = std::move((**pages).pages);
        out.targets = std::move(run->targets);
        out.links = std::move(run->links);
        out.read_in_parts = true;
        return out;
      }
    }
  }
  if (!pages) pages.emplace(read_pages(conn));
  if (!*pages) return std::unexpected(std::move(pages->error()));
  LinkRun run;
  if (auto done = read_kinds(conn, {kBelowTags, kTags, kAboveTags}, &*(**pages).at, run); !done) {
    return std::unexpected(std::move(done.error()));
  }
  give_pages();
  out.pages = std::move((**pages).pages);
  out.targets = std::move(run.targets);
  out.links = std::move(run.links);
  return out;
}

}  // namespace nolvi::kernel::cache_db
