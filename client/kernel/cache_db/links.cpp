#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/kernel/cache_db/links.hpp"
#include "client/kernel/cache_db/queries.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "markdown/inline.hpp"
#include "markdown/normalize.hpp"
#include "markdown/page.hpp"

// Link resolution against the page list, and the index rows that links,
// references and block references read.
namespace nolvi::kernel::cache_db {
namespace {

constexpr std::string_view kMd = ".md";

// The better of two pages matching one key: the shorter path, then the
// bytewise smaller one. Paths are unique, so the choice is total.
bool preferred(const PageRef& a, const PageRef& b) {
  if (a.rel_path.size() != b.rel_path.size()) return a.rel_path.size() < b.rel_path.size();
  return a.rel_path < b.rel_path;
}

void keep_best(std::unordered_map<std::string, const PageRef*, PathHash, std::equal_to<>>& keyed,
               std::string key, const PageRef& page) {
  auto [it, fresh] = keyed.try_emplace(std::move(key), &page);
  if (!fresh && preferred(page, *it->second)) it->second = &page;
}

std::string path_key(std::string_view rel_path) {
  if (rel_path.ends_with(kMd)) rel_path.remove_suffix(kMd.size());
  return markdown::normalize_page(rel_path);
}

std::string title_key(const PageRef& page) { return markdown::normalize_page(page.title); }

// A target with a "/" names a path, any other a title.
bool names_path(std::string_view normalised_target) {
  return normalised_target.find('/') != std::string_view::npos;
}

// The wikilink rows with their blocks and pages, and each link's row id.
// `walk_table` reads the links table in its own order: when many links are
// wanted that is several times faster than following the (kind, target)
// index. The rows come in no set order: `read_wikilink_rows` orders them.
std::string wikilink_rows_sql(bool walk_table) {
  return std::string(
             "SELECT l.target, l.display, sp.rel_path, sp.title, b.seq, b.block_type, b.content, "
             "l.anchor, b.depth, sp.id, l.rowid FROM links l") +
         (walk_table ? " NOT INDEXED" : "") +
         " JOIN blocks b ON b.id = l.source_block_id JOIN pages sp ON sp.id = b.page_id "
         "WHERE l.kind = 'wikilink'";
}

// Puts `rows` in the order of `wikilink_order`.
void order_wikilink_rows(std::vector<WikilinkRow>& rows) {
  std::vector<const WikilinkRow*> at;
  at.reserve(rows.size());
  for (const WikilinkRow& row : rows) at.push_back(&row);
  const auto order = wikilink_order(at);
  if (!order) return;
  std::vector<WikilinkRow> ordered;
  ordered.reserve(rows.size());
  for (std::size_t i : *order) ordered.push_back(std::move(rows[i]));
  rows = std::move(ordered);
}

// `keep` (when given) sees each row's stored target first: rows it turns
// down are not read further.
Result<std::vector<WikilinkRow>> read_wikilink_rows(
    sqlstore::Statement& st, const std::function<bool(std::string_view)>& keep = {}) {
  std::vector<WikilinkRow> rows;
  auto done = each_row(st, [&](sqlstore::Statement& r) -> Result<void> {
    if (keep) {
      const std::optional<std::string_view> target = r.column_view(0);
      if (!target) return std::unexpected(to_command_error(r.invalid_column_type(0)));
      if (!keep(*target)) return {};
    }
    WikilinkRow row;
    if (auto read = read_text_columns(r, {{0, &row.target},
                                          {2, &row.rel_path},
                                          {3, &row.title},
                                          {5, &row.block_type},
                                          {6, &row.content}});
        !read) {
      return read;
    }
    row.display = r.column_text(1).value_or("");
    row.seq = static_cast<std::uint32_t>(r.column_int64(4));
    row.anchor = r.column_text(7);
    row.depth = r.column_int64(8);
    row.page_id = r.column_int64(9);
    row.link_id = r.column_int64(10);
    if (is_template_path(row.rel_path)) return {};
    rows.push_back(std::move(row));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  order_wikilink_rows(rows);
  return rows;
}

}  // namespace

// Sorting in the store would carry every row's texts through its sorter;
// here each page's path is compared once, by its rank among the pages the
// rows come from, and the rows are sorted by three numbers.
std::optional<std::vector<std::size_t>> wikilink_order(std::span<const WikilinkRow* const> rows) {
  std::unordered_map<std::int64_t, std::size_t> rank;
  std::vector<const WikilinkRow*> pages;
  for (const WikilinkRow* row : rows) {
    if (rank.try_emplace(row->page_id, 0).second) pages.push_back(row);
  }
  std::sort(pages.begin(), pages.end(),
            [](const WikilinkRow* a, const WikilinkRow* b) { return a->rel_path < b->rel_path; });
  for (std::size_t i = 0; i < pages.size(); ++i) rank[pages[i]->page_id] = i;
  struct Key {
    std::size_t page;
    std::uint32_t seq;
    std::int64_t link;
    std::size_t at;
    bool operator<(const Key& o) const {
      if (page != o.page) return page < o.page;
      if (seq != o.seq) return seq < o.seq;
      return link < o.link;
    }
  };
  std::vector<Key> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    keys.push_back({rank.at(rows[i]->page_id), rows[i]->seq, rows[i]->link_id, i});
  }
  if (std::is_sorted(keys.begin(), keys.end())) return std::nullopt;
  std::sort(keys.begin(), keys.end());
  std::vector<std::size_t> order;
  order.reserve(keys.size());
  for (const Key& key : keys) order.push_back(key.at);
  return order;
}

// The same list the page suggestions read: one query serves both.
Result<std::vector<PageRef>> load_page_names(sqlstore::Connection& conn) {
  return list_page_titles(conn);
}

Result<void> read_text_columns(const sqlstore::Statement& row,
                               std::initializer_list<std::pair<int, std::string*>> columns) {
  for (const auto& [column, into] : columns) {
    auto text = row.column_text(column);
    if (!text) return std::unexpected(to_command_error(row.invalid_column_type(column)));
    *into = std::move(*text);
  }
  return {};
}

LinkTargets::LinkTargets(const std::vector<PageRef>& pages) {
  // The two maps are made apart, each key lower-cased and kept: on a large
  // list each on a thread of its own.
  const auto fill = [&](std::size_t map) {
    Keyed& keyed = map == 0 ? by_title_ : by_path_;
    keyed.reserve(pages.size());
    for (const PageRef& page : pages) {
      keep_best(keyed, map == 0 ? title_key(page) : path_key(page.rel_path), page);
    }
  };
  constexpr std::size_t kApartFrom = 2'000;
  if (pages.size() < kApartFrom) {
    fill(0);
    fill(1);
    return;
  }
  std::exception_ptr failed[2];
  in_parts(2, [&](std::size_t map) noexcept {
    try {
      fill(map);
    } catch (...) {
      failed[map] = std::current_exception();
    }
  });
  for (const std::exception_ptr& failure : failed) {
    if (failure) std::rethrow_exception(failure);
  }
}

const PageRef* LinkTargets::pick(std::string_view normalised_target) const {
  const Keyed& keyed = names_path(normalised_target) ? by_path_ : by_title_;
  auto it = keyed.find(normalised_target);
  return it == keyed.end() ? nullptr : it->second;
}

std::optional<PageRef> pick_link_target(std::string_view normalised_target,
                                        const std::vector<PageRef>& pages) {
  const bool by_path = names_path(normalised_target);
  const PageRef* best = nullptr;
  for (const PageRef& page : pages) {
    if ((by_path ? path_key(page.rel_path) : title_key(page)) != normalised_target) continue;
    if (best == nullptr || preferred(page, *best)) best = &page;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::vector<std::string> keys_naming(const PageRef& page, const std::vector<PageRef>& pages) {
  std::vector<std::string> keys;
  for (std::string key : {title_key(page), path_key(page.rel_path)}) {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    auto picked = pick_link_target(key, pages);
    if (picked && picked->rel_path == page.rel_path) keys.push_back(std::move(key));
  }
  return keys;
}

Result<std::vector<WikilinkRow>> load_wikilink_rows(sqlstore::Connection& conn) {
  auto st = conn.prepare(wikilink_rows_sql(true));
  if (!st) return std::unexpected(to_command_error(st.error()));
  return read_wikilink_rows(*st);
}

Result<std::vector<WikilinkRow>> load_wikilink_rows(sqlstore::Connection& conn,
                                                    std::span<const std::string> targets) {
  if (targets.empty()) return std::vector<WikilinkRow>();
  auto st = conn.prepare(wikilink_rows_sql(false) + " AND l.target IN (?1, ?2)");
  if (!st) return std::unexpected(to_command_error(st.error()));
  // One target is bound to both places.
  for (int i = 0; i < 2; ++i) {
    const std::string& target = targets[std::min<std::size_t>(i, targets.size() - 1)];
    if (auto r = st->bind(i + 1, std::string_view(target)); !r) {
      return std::unexpected(to_command_error(r.error()));
    }
  }
  return read_wikilink_rows(*st);
}

Result<UnresolvedLinks> find_unresolved_links(sqlstore::Connection& conn,
                                              const LinkTargets& targets) {
  // The (kind, target) index holds every link's target and row id: each
  // distinct target is resolved once, from the index alone.
  auto ids = conn.prepare_cached("SELECT rowid, target FROM links WHERE kind = 'wikilink'");
  if (!ids) return std::unexpected(to_command_error(ids.error()));
  UnresolvedLinks found;
  std::size_t links = 0;
  std::optional<std::string> last;
  bool last_resolves = true;
  auto read = each_row(**ids, [&](sqlstore::Statement& r) -> Result<void> {
    // By target: each distinct one is resolved once.
    const std::optional<std::string_view> target = r.column_view(1);
    if (!target) return std::unexpected(to_command_error(r.invalid_column_type(1)));
    ++links;
    if (!last || *target != *last) {
      last.emplace(*target);
      last_resolves = targets.pick(*last) != nullptr;
      if (!last_resolves) found.targets.insert(*last);
    }
    if (last_resolves) return {};
    found.ids.push_back(r.column_int64(0));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  std::sort(found.ids.begin(), found.ids.end());
  // Many links stay unresolved: one walk over the links, keeping the
  // unresolved targets' rows, beats a seek for each of them.
  found.walk = found.ids.size() * 4 > links;
  return found;
}

Result<std::vector<WikilinkRow>> load_unresolved_wikilink_rows(sqlstore::Connection& conn,
                                                               const UnresolvedLinks& links,
                                                               std::span<const std::int64_t> ids) {
  if (ids.empty()) return std::vector<WikilinkRow>();
  if (links.walk) {
    // The stretch of the table from the first id to the last: every
    // unresolved link in it is one of `ids`.
    static const std::string sql = wikilink_rows_sql(true) + " AND l.rowid BETWEEN ?1 AND ?2";
    auto st = conn.prepare_cached(sql);
    if (!st) return std::unexpected(to_command_error(st.error()));
    for (int i = 0; i < 2; ++i) {
      if (auto r = (*st)->bind(i + 1, i == 0 ? ids.front() : ids.back()); !r) {
        return std::unexpected(to_command_error(r.error()));
      }
    }
    return read_wikilink_rows(
        **st, [&](std::string_view target) { return links.targets.contains(target); });
  }
  // Few stay unresolved: only their blocks are read.
  std::string unresolved = "[";
  for (std::int64_t id : ids) {
    if (unresolved.size() > 1) unresolved += ',';
    unresolved += std::to_string(id);
  }
  unresolved += ']';
  static const std::string sql =
      wikilink_rows_sql(false) + " AND l.rowid IN (SELECT value FROM json_each(?1))";
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(to_command_error(st.error()));
  if (auto r = (*st)->bind(1, std::string_view(unresolved)); !r) {
    return std::unexpected(to_command_error(r.error()));
  }
  return read_wikilink_rows(**st);
}

Result<std::optional<BlockRefHit>> find_block_ref(sqlstore::Connection& conn,
                                                  std::string_view normalised_page,
                                                  std::string_view anchor) {
  using Found = std::optional<BlockRefHit>;
  auto pages = load_page_names(conn);
  if (!pages) return std::unexpected(std::move(pages.error()));
  auto page = pick_link_target(normalised_page, *pages);
  if (!page) return Found();
  auto st = conn.prepare(
      "SELECT b.seq FROM blocks b JOIN pages p ON p.id = b.page_id "
      "WHERE p.rel_path = ?1 AND b.anchor_id = ?2");
  if (!st) return std::unexpected(to_command_error(st.error()));
  if (auto r = st->bind(1, std::string_view(page->rel_path)); !r) {
    return std::unexpected(to_command_error(r.error()));
  }
  if (auto r = st->bind(2, anchor); !r) return std::unexpected(to_command_error(r.error()));
  auto row = st->step();
  if (!row) return std::unexpected(to_command_error(row.error()));
  if (!*row) return Found(BlockRefHit{std::move(*page), std::nullopt});
  return Found(BlockRefHit{std::move(*page), static_cast<std::uint32_t>(st->column_int64(0))});
}

std::vector<PageBlockRow> page_block_rows(std::span<const markdown::Block> blocks) {
  std::vector<PageBlockRow> rows;
  rows.reserve(blocks.size());
  std::uint32_t seq = 0;
  for (const markdown::Block& block : blocks) {
    PageBlockRow row{seq++, markdown::token(block.kind), block.content, std::nullopt};
    if (auto anchor = markdown::inlines::find_block_anchor(block.content)) {
      row.anchor = std::string(anchor->id);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::ordered_json to_json(const std::vector<PageBlockRow>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const PageBlockRow& r : rows) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["seq"] = r.seq;
    row["block_type"] = r.block_type;
    row["content"] = r.content;
    row["anchor"] = r.anchor ? nlohmann::ordered_json(*r.anchor) : nullptr;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace nolvi::kernel::cache_db
