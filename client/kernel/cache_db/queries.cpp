#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/error/json_text.hpp"
#include "client/kernel/cache_db/kept.hpp"
#include "client/kernel/cache_db/outline.hpp"
#include "client/kernel/cache_db/queries.hpp"
#include "client/kernel/cache_db/search_rank.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "markdown/normalize.hpp"
#include "markdown/page.hpp"
#include "sqlstore/error.hpp"
#include "text/case.hpp"
#include "text/text.hpp"

// The query bodies of search and the page and tag pickers. They read the
// index rows the page indexer wrote and nothing else.
namespace nolvi::kernel::cache_db {
namespace {

using Json = nlohmann::ordered_json;

constexpr char32_t kMatchStart = 0xE000;
constexpr char32_t kMatchEnd = 0xE001;

constexpr std::string_view kTagRowsSql =
    "SELECT l.target, sp.rel_path FROM links l JOIN blocks b ON b.id = l.source_block_id "
    "JOIN pages sp ON sp.id = b.page_id WHERE l.kind = 'tag' ORDER BY l.target";

// The full lower-case mapping; ASCII text (most paths and titles) takes the
// short way, which gives the same bytes.
std::string lowered(std::string_view s) {
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return text::ascii_lower(s);
  }
  return text::to_lower_full(s);
}

// How a candidate's name meets the typed text: at its start, inside it, or
// not at all.
enum class Fit : std::uint8_t { Prefix, Inner, None };

Fit fit(std::string_view name, std::string_view needle) {
  if (name.starts_with(needle)) return Fit::Prefix;
  if (name.find(needle) != std::string_view::npos) return Fit::Inner;
  return Fit::None;
}

// The full-text part of a search. A store error comes back only for
// corruption, which the recovering call repairs; anything else the engine
// refuses (a user's text can provoke syntax errors) answers no blocks, and
// so does a query past the bounds, whose expression is never built.
Result<std::pair<std::vector<BlockHit>, bool>> full_text(sqlstore::Connection& conn,
                                                         std::string_view query) {
  using Hits = std::pair<std::vector<BlockHit>, bool>;
  auto degrade = [](const sqlstore::StoreError& error) -> Result<Hits> {
    if (sqlstore::is_corruption(error)) return std::unexpected(to_command_error(error));
    return Hits{};
  };
  if (!within_search_bounds(query)) return Hits{};
  auto tokens = search_tokens(conn, query);
  if (!tokens) return degrade(tokens.error());
  if (*tokens > kSearchQueryMaxTokens) return Hits{};
  // One more than the blocks kept, so the reply can tell that more exist.
  auto found = best_blocks(conn, query, kSearchBlockLimit + 1);
  if (!found) return degrade(found.error());
  Hits hits{std::move(*found), false};
  if (hits.first.size() > kSearchBlockLimit) {
    hits.first.resize(kSearchBlockLimit);
    hits.second = true;
  }
  return hits;
}

// The list-item kinds of the outline skeleton, as `block_type` holds them.
constexpr markdown::BlockKind kListItemKinds[] = {
    markdown::BlockKind::Bullet, markdown::BlockKind::Ordered, markdown::BlockKind::Task};

// The condition that keeps a block as an outline row: a list item or a
// heading (the outline index holds exactly these rows).
std::string outline_row_condition() {
  std::string sql = "(b.block_type IN (";
  for (std::size_t i = 0; i < std::size(kListItemKinds); ++i) {
    if (i > 0) sql += ", ";
    sql += '\'';
    sql += markdown::token(kListItemKinds[i]);
    sql += '\'';
  }
  sql += ") OR b.heading_level IS NOT NULL)";
  return sql;
}

// The outline rows of every page, by page row id, then seq.
std::string whole_outline_sql() {
  return "SELECT p.rel_path, b.seq, b.depth, b.block_type, b.heading_level, b.content "
         "FROM blocks b JOIN pages p ON p.id = b.page_id WHERE " +
         outline_row_condition() + " ORDER BY b.page_id, b.seq";
}

// A page's bound as one integer: row id, seq and depth side by side, the
// depth lowest. None when a part doesn't fit its bits.
constexpr int kPackedDepthBits = 8;
constexpr int kPackedSeqBits = 24;
constexpr int kPackedSeqShift = kPackedDepthBits + kPackedSeqBits;
constexpr int kPackedIdBits = 31;

std::optional<std::int64_t> packed_bound(std::int64_t page_id, std::uint32_t below_seq,
                                         std::int64_t max_depth) {
  const auto fits = [](std::int64_t v, int bits) {
    return v >= 0 && v < (std::int64_t{1} << bits);
  };
  if (!fits(page_id, kPackedIdBits) || !fits(below_seq, kPackedSeqBits) ||
      !fits(max_depth, kPackedDepthBits)) {
    return std::nullopt;
  }
  return (page_id << kPackedSeqShift) | (std::int64_t{below_seq} << kPackedDepthBits) | max_depth;
}

// The outline rows of the pages the JSON array bound to ?1 gives bounds
// (row id, seq, depth) for, read from the outline indexes: on each, the rows
// above that seq that a climb from there can land on. A climb from depth d
// stops at a list item shallower than d or a heading no deeper than d, and
// climbs on from there, never deeper: list items at the deepest depth are
// never met. The rows shallower than d come from the outline index; the
// headings at d from the heading index, which does not hold the list
// items at d a climb passes by. The bounds are read out of their JSON
// once, into a table (a term that reads `->>` parses the element again for
// every row it filters). A page's rows come in no set order, and not
// together. Without the texts every column comes from an index, and no
// block row is read.
//
// Each page's bound is one integer when its parts fit (`packed_bound`):
// reading an element as an array costs more than the search it bounds. Any
// other set of bounds goes as [row id, seq, depth] arrays.
std::string bounded_outline_sql(bool with_texts, bool packed) {
  const std::string columns = std::string("b.page_id, b.seq, b.depth, b.block_type, ") +
                              "b.heading_level, b.id" + (with_texts ? ", b.content" : "");
  const std::string parts =
      packed ? fmt::format("value >> {0}, (value >> {1}) & {2}, value & {3}", kPackedSeqShift,
                           kPackedDepthBits, (std::int64_t{1} << kPackedSeqBits) - 1,
                           (std::int64_t{1} << kPackedDepthBits) - 1)
             : std::string("value ->> 0, value ->> 1, value ->> 2");
  return "WITH bound (page_id, below_seq, max_depth) AS MATERIALIZED (SELECT " + parts +
         " FROM json_each(?1)) "
         "SELECT " +
         columns +
         " FROM bound j CROSS JOIN blocks b INDEXED BY blocks_outline "
         "ON b.page_id = j.page_id AND b.depth < j.max_depth AND b.seq < j.below_seq WHERE " +
         outline_row_condition() + " UNION ALL SELECT " + columns +
         " FROM bound j CROSS JOIN blocks b INDEXED BY blocks_heading "
         "ON b.page_id = j.page_id AND b.seq < j.below_seq "
         "WHERE b.depth = j.max_depth AND b.heading_level IS NOT NULL";
}

// Where a statement's outline rows keep what only some reads take: the
// block's row id and its text (-1 for a column the read leaves out).
struct OutlineColumns {
  int id = -1;
  int content = -1;
};

// Adds the outline rows a statement yields (each page's by seq) to `map`;
// `path_of` gives the page's path from column 0.
template <class PathOf>
Result<void> read_outline_rows(sqlstore::Statement& st, OutlineMap& map, OutlineColumns columns,
                               PathOf&& path_of) {
  // Every list item of the vault may pass here: the path and the block
  // type are read in place, only a new page's path is copied, and each row
  // is built where it stays.
  static const std::string_view task = markdown::token(markdown::BlockKind::Task);
  static const std::array<std::string_view, std::size(kListItemKinds)> list_items = [] {
    std::array<std::string_view, std::size(kListItemKinds)> tokens;
    for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = markdown::token(kListItemKinds[i]);
    return tokens;
  }();
  std::vector<OutlineRow>* page = nullptr;
  std::string_view page_path;
  return each_row(st, [&](sqlstore::Statement& row) -> Result<void> {
    std::optional<std::uint8_t> heading_level;
    switch (row.column_type(4)) {
      case SQLITE_NULL: break;
      case SQLITE_INTEGER: heading_level = static_cast<std::uint8_t>(row.column_int64(4)); break;
      default: return std::unexpected(to_command_error(row.invalid_column_type(4)));
    }
    if (row.column_type(0) == SQLITE_NULL) {
      return std::unexpected(to_command_error(row.invalid_column_type(0)));
    }
    const std::string_view rel_path = path_of(row);
    if (page == nullptr || rel_path != page_path) {
      auto [entry, added] = map.try_emplace(std::string(rel_path));
      page = &entry->second;
      page_path = entry->first;  // the map's keys stay where they are
    }
    OutlineRow& out = page->emplace_back();
    out.seq = static_cast<std::uint32_t>(row.column_int64(1));
    out.depth = row.column_int64(2);
    const std::string_view block_type = row.column_view(3).value_or("");
    out.is_list_item =
        std::find(list_items.begin(), list_items.end(), block_type) != list_items.end();
    out.is_task = block_type == task;
    out.heading_level = heading_level;
    if (columns.content >= 0) out.content = row.column_view(columns.content).value_or("");
    if (columns.id >= 0) out.block_id = row.column_int64(columns.id);
    return {};
  });
}

Json page_json(const PageRef& page) {
  return Json{{"rel_path", page.rel_path}, {"title", page.title}};
}

Json tag_json(const TagCount& tag) { return Json{{"name", tag.name}, {"count", tag.count}}; }

}  // namespace

bool is_template_path(std::string_view rel_path) { return rel_path.starts_with("templates/"); }

std::vector<SnippetRun> split_snippet(std::string_view snippet) {
  std::vector<SnippetRun> runs;
  std::string buffer;
  bool inside = false;
  auto emit = [&] {
    if (!buffer.empty()) runs.push_back({std::exchange(buffer, {}), inside});
  };
  for (std::size_t i = 0; i < snippet.size();) {
    char32_t cp = 0;
    const std::size_t len = text::decode_utf8(snippet, i, cp);
    if (cp == kMatchStart || cp == kMatchEnd) {
      emit();
      inside = cp == kMatchStart;
    } else {
      buffer.append(snippet.substr(i, len));
    }
    i += len;
  }
  emit();
  return runs;
}

namespace {

// Calls `take` with each white-space separated word of the text, in order,
// until it answers false.
template <class Take>
void each_word(std::string_view text, Take&& take) {
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = text::decode_utf8(text, i, cp);
    if (text::is_white_space(cp)) {
      if (start != std::string_view::npos && !take(text.substr(start, i - start))) return;
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) take(text.substr(start));
}

}  // namespace

bool within_search_bounds(std::string_view query) {
  if (text::trim_white_space(query).size() > kSearchQueryMaxBytes) return false;
  std::size_t words = 0;
  each_word(query, [&](std::string_view) { return ++words <= kSearchQueryMaxWords; });
  return words <= kSearchQueryMaxWords;
}

std::vector<std::string_view> search_words(std::string_view query) {
  std::vector<std::string_view> words;
  each_word(query, [&](std::string_view word) {
    words.push_back(word);
    return true;
  });
  return words;
}

std::string quoted_phrases(std::span<const std::string_view> words) {
  std::string out;
  for (std::string_view word : words) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : word) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string fts_expression(std::string_view query) {
  std::string out = quoted_phrases(search_words(query));
  if (!out.empty()) out += '*';
  return out;
}

Result<OutlineMap> load_outline_rows(sqlstore::Connection& conn) {
  static const std::string sql = whole_outline_sql();
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(to_command_error(st.error()));
  OutlineMap map;
  auto done = read_outline_rows(
      **st, map, OutlineColumns{.content = 5},
      [](const sqlstore::Statement& row) { return row.column_view(0).value_or(""); });
  if (!done) return std::unexpected(done.error());
  return map;
}

namespace {

Result<void> add_bounded_rows(sqlstore::Connection& conn, std::span<const TrailStart> starts,
                              OutlineMap& map, bool with_texts) {
  if (starts.empty()) return {};
  // A climb only lands above where it starts and never deeper, so a page's
  // rows below its last start, or deeper than its deepest, are never met.
  struct Bound {
    std::string_view rel_path;
    std::uint32_t below_seq = 0;
    std::int64_t max_depth = 0;
  };
  std::unordered_map<std::int64_t, Bound> pages;
  for (const TrailStart& start : starts) {
    auto [it, added] =
        pages.try_emplace(start.page_id, Bound{start.rel_path, start.seq, start.depth});
    if (added) continue;
    it->second.below_seq = std::max(it->second.below_seq, start.seq);
    it->second.max_depth = std::max(it->second.max_depth, start.depth);
  }
  std::string bounds = "[";
  bool packed = true;
  for (const auto& [id, bound] : pages) {
    const auto one = packed_bound(id, bound.below_seq, bound.max_depth);
    if (!one) {
      packed = false;
      break;
    }
    if (bounds.size() > 1) bounds += ',';
    fmt::format_to(std::back_inserter(bounds), "{}", *one);
  }
  if (!packed) {
    bounds = "[";
    for (const auto& [id, bound] : pages) {
      if (bounds.size() > 1) bounds += ',';
      fmt::format_to(std::back_inserter(bounds), "[{},{},{}]", id, bound.below_seq,
                     bound.max_depth);
    }
  }
  bounds += ']';
  static const std::string sqls[2][2] = {
      {bounded_outline_sql(false, false), bounded_outline_sql(false, true)},
      {bounded_outline_sql(true, false), bounded_outline_sql(true, true)}};
  auto st = conn.prepare_cached(sqls[with_texts][packed]);
  if (!st) return std::unexpected(to_command_error(st.error()));
  if (auto bound = (*st)->bind(1, std::string_view(bounds)); !bound) {
    return std::unexpected(to_command_error(bound.error()));
  }
  const OutlineColumns columns{.id = 5, .content = with_texts ? 6 : -1};
  // A page's rows mostly come together: its path is looked up once a run.
  std::int64_t last_id = 0;
  std::string_view last_path;
  auto read = read_outline_rows(**st, map, columns, [&](const sqlstore::Statement& row) {
    const std::int64_t id = row.column_int64(0);
    if (last_path.data() == nullptr || id != last_id) {
      last_id = id;
      last_path = pages.at(id).rel_path;
    }
    return last_path;
  });
  if (!read) return read;
  // The index gives a page's rows by depth; a climb needs them by seq.
  for (const auto& [id, bound] : pages) {
    auto page = map.find(bound.rel_path);
    if (page == map.end()) continue;
    std::sort(page->second.begin(), page->second.end(),
              [](const OutlineRow& a, const OutlineRow& b) { return a.seq < b.seq; });
  }
  return {};
}

}  // namespace

Result<void> add_outline_rows(sqlstore::Connection& conn, std::span<const TrailStart> starts,
                              OutlineMap& map) {
  return add_bounded_rows(conn, starts, map, true);
}

Result<void> add_outline_skeleton(sqlstore::Connection& conn, std::span<const TrailStart> starts,
                                  OutlineMap& map) {
  return add_bounded_rows(conn, starts, map, false);
}

Result<void> fill_outline_texts(sqlstore::Connection& conn, std::span<OutlineRow* const> rows) {
  if (rows.empty()) return {};
  std::vector<OutlineRow*> by_id(rows.begin(), rows.end());
  std::sort(by_id.begin(), by_id.end(),
            [](const OutlineRow* a, const OutlineRow* b) { return a->block_id < b->block_id; });
  std::string ids = "[";
  for (const OutlineRow* row : by_id) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(row->block_id);
  }
  ids += ']';
  // The ids go in ascending, so the blocks are sought in the table's order;
  // each text finds its rows by id, whatever order the rows come back in.
  auto st = conn.prepare_cached(
      "SELECT b.id, b.content FROM json_each(?1) j CROSS JOIN blocks b ON b.id = j.value");
  if (!st) return std::unexpected(to_command_error(st.error()));
  if (auto bound = (*st)->bind(1, std::string_view(ids)); !bound) {
    return std::unexpected(to_command_error(bound.error()));
  }
  return each_row(**st, [&](sqlstore::Statement& row) -> Result<void> {
    const std::int64_t id = row.column_int64(0);
    const std::string_view content = row.column_view(1).value_or("");
    auto at = std::lower_bound(by_id.begin(), by_id.end(), id,
                               [](const OutlineRow* r, std::int64_t v) { return r->block_id < v; });
    for (; at != by_id.end() && (*at)->block_id == id; ++at) (*at)->content = content;
    return {};
  });
}

Result<std::vector<PageRef>> list_page_titles(sqlstore::Connection& conn) {
  auto st = conn.prepare_cached("SELECT rel_path, title FROM pages ORDER BY rel_path");
  if (!st) return std::unexpected(to_command_error(st.error()));
  std::vector<PageRef> pages;
  auto done = each_row(**st, [&](sqlstore::Statement& row) {
    pages.push_back({row.column_text(0).value_or(""), row.column_text(1).value_or("")});
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return pages;
}

namespace {

// The pages' paths and titles as the page part of a search reads them,
// each lower-cased (the full mapping) once for a state of the store, and
// laid one after another in one text, so that a search looks for its
// needle in all of them at once.
struct FoldedPageNames {
  struct Name {
    std::string rel_path;
    std::string title;
    std::size_t start = 0;       // of its lowered path in `folded`
    std::size_t path_bytes = 0;  // of the lowered path
    std::size_t end = 0;         // of its lowered title in `folded`
  };
  std::vector<Name> names;
  // Each name's lowered path, a line break, its lowered title, a line
  // break, by rel_path.
  std::string folded;
};

Result<std::shared_ptr<const FoldedPageNames>> read_folded_page_names(sqlstore::Connection& conn) {
  auto st = conn.prepare_cached("SELECT rel_path, title FROM pages ORDER BY rel_path");
  if (!st) return std::unexpected(to_command_error(st.error()));
  auto out = std::make_shared<FoldedPageNames>();
  auto done = each_row(**st, [&](sqlstore::Statement& row) {
    FoldedPageNames::Name name;
    name.rel_path = row.column_text(0).value_or("");
    name.title = row.column_text(1).value_or("");
    name.start = out->folded.size();
    out->folded += text::to_lower_full(name.rel_path);
    name.path_bytes = out->folded.size() - name.start;
    out->folded += '\n';
    out->folded += text::to_lower_full(name.title);
    name.end = out->folded.size();
    out->folded += '\n';
    out->names.push_back(std::move(name));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return std::shared_ptr<const FoldedPageNames>(std::move(out));
}

// The first `limit` pages by path whose path or title, lower-cased, holds
// `needle`, lower-cased already. The names are kept with the connection
// from search to search and read again once the store has changed; inside
// a write of its own they are read and not kept.
Result<std::vector<PageRef>> pages_holding(sqlstore::Connection& conn, std::string_view needle,
                                           std::size_t limit) {
  auto names = kept_read<FoldedPageNames>(conn, read_folded_page_names);
  if (!names) return std::unexpected(std::move(names.error()));
  const FoldedPageNames& all = **names;
  std::vector<PageRef> out;
  auto name_at = [&](std::size_t at) {
    return std::upper_bound(
               all.names.begin(), all.names.end(), at,
               [](std::size_t a, const FoldedPageNames::Name& n) { return a < n.start; }) -
           1;
  };
  // Each place the needle occurs, in order: it counts when it lies within
  // one name's path or within its title (a path may hold a line break),
  // and the search goes on past that name.
  std::size_t from = 0;
  while (out.size() < limit && !needle.empty() && from < all.folded.size()) {
    const void* found =
        ::memmem(all.folded.data() + from, all.folded.size() - from, needle.data(), needle.size());
    if (found == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - all.folded.data());
    const FoldedPageNames::Name& name = *name_at(at);
    const std::size_t path_end = name.start + name.path_bytes;
    const std::size_t last = at + needle.size();
    if ((at >= name.start && last <= path_end) || (at > path_end && last <= name.end)) {
      out.push_back({name.rel_path, name.title});
      from = name.end + 1;
    } else {
      from = at + 1;
    }
  }
  // An empty needle is in every path.
  for (std::size_t i = 0; needle.empty() && out.size() < limit && i < all.names.size(); ++i) {
    out.push_back({all.names[i].rel_path, all.names[i].title});
  }
  return out;
}

}  // namespace

Result<SearchResults> run_search(sqlstore::Connection& conn, std::string_view query) {
  const std::string_view trimmed = text::trim_white_space(query);
  SearchResults out;
  if (trimmed.empty()) return out;

  // The needle is the whole text: several words match only a path or title
  // that holds all of them as typed, spaces included.
  auto pages = pages_holding(conn, lowered(trimmed), kSearchPageLimit);
  if (!pages) return std::unexpected(std::move(pages.error()));
  out.pages = std::move(*pages);

  auto hits = full_text(conn, query);
  if (!hits) return std::unexpected(std::move(hits.error()));
  out.blocks = std::move(hits->first);
  out.truncated = hits->second;
  return out;
}

TitleCounts title_counts(const std::vector<PageRef>& pages) {
  TitleCounts counts;
  counts.reserve(pages.size());
  for (const PageRef& page : pages) ++counts[markdown::normalize_page(page.title)];
  return counts;
}

std::string insert_target(const TitleCounts& counts, const PageRef& page) {
  auto it = counts.find(markdown::normalize_page(page.title));
  if (it != counts.end() && it->second == 1) return page.title;
  return path_form(page.rel_path);
}

std::string path_form(std::string_view rel_path) {
  if (rel_path.ends_with(".md")) rel_path.remove_suffix(3);
  return std::string(rel_path);
}

Result<PageSuggestions> rank_page_suggestions(sqlstore::Connection& conn, std::string_view query) {
  auto pages = list_page_titles(conn);
  if (!pages) return std::unexpected(std::move(pages.error()));
  const TitleCounts counts = title_counts(*pages);
  const std::string needle = markdown::normalize_page(query);

  std::vector<const PageRef*> picked;
  if (needle.empty()) {
    for (const PageRef& page : *pages) picked.push_back(&page);
  } else {
    std::vector<std::pair<Fit, const PageRef*>> fits;
    for (const PageRef& page : *pages) {
      // The title only, lower-cased but not trimmed: folders play no part.
      const Fit f = fit(lowered(page.title), needle);
      if (f != Fit::None) fits.emplace_back(f, &page);
    }
    std::stable_sort(fits.begin(), fits.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      const std::string& x = a.second->rel_path;
      const std::string& y = b.second->rel_path;
      if (x.size() != y.size()) return x.size() < y.size();
      return x < y;
    });
    for (const auto& [f, page] : fits) picked.push_back(page);
  }

  PageSuggestions out;
  out.truncated = picked.size() > kSuggestionLimit;
  if (out.truncated) picked.resize(kSuggestionLimit);
  for (const PageRef* page : picked) {
    out.hits.push_back({page->rel_path, page->title, insert_target(counts, *page)});
  }
  return out;
}

Result<std::vector<TagCount>> tag_counts(sqlstore::Connection& conn) {
  auto st = conn.prepare_cached(kTagRowsSql);
  if (!st) return std::unexpected(to_command_error(st.error()));
  std::map<std::string, std::uint32_t> counts;
  auto done = each_row(**st, [&](sqlstore::Statement& row) {
    if (is_template_path(row.column_text(1).value_or(""))) return;
    ++counts[row.column_text(0).value_or("")];
  });
  if (!done) return std::unexpected(std::move(done.error()));
  std::vector<TagCount> out;
  out.reserve(counts.size());
  for (auto& [name, count] : counts) out.push_back({name, count});
  return out;
}

Result<TagSuggestions> rank_tag_suggestions(sqlstore::Connection& conn, std::string_view query) {
  auto tags = tag_counts(conn);
  if (!tags) return std::unexpected(std::move(tags.error()));
  const std::string needle = markdown::normalize_page(query);

  // Names are stored lower-cased already. A blank query makes every tag a
  // prefix match, so the order is by use alone.
  std::vector<std::pair<Fit, TagCount>> fits;
  for (TagCount& tag : *tags) {
    const Fit f = fit(tag.name, needle);
    if (f != Fit::None) fits.emplace_back(f, std::move(tag));
  }
  std::stable_sort(fits.begin(), fits.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second.count != b.second.count) return a.second.count > b.second.count;
    return a.second.name < b.second.name;
  });

  TagSuggestions out;
  out.truncated = fits.size() > kSuggestionLimit;
  if (out.truncated) fits.resize(kSuggestionLimit);
  for (auto& [f, tag] : fits) out.hits.push_back(std::move(tag));
  return out;
}

Json to_json(const PageRef& page) { return page_json(page); }

Json to_json(const BlockHit& hit) {
  Json runs = Json::array();
  for (const SnippetRun& run : hit.snippet) {
    runs.push_back(Json{{"text", run.text}, {"highlight", run.highlight}});
  }
  return Json{{"rel_path", hit.rel_path},
              {"title", hit.title},
              {"seq", hit.seq},
              {"block_type", hit.block_type},
              {"snippet", std::move(runs)}};
}

Json to_json(const SearchResults& results) {
  Json pages = Json::array();
  for (const PageRef& page : results.pages) pages.push_back(page_json(page));
  Json blocks = Json::array();
  for (const BlockHit& hit : results.blocks) blocks.push_back(to_json(hit));
  return Json{
      {"pages", std::move(pages)}, {"blocks", std::move(blocks)}, {"truncated", results.truncated}};
}

namespace {

void append_page(std::string& out, const PageRef& page) {
  out += "{\"rel_path\":";
  append_json_string(out, page.rel_path);
  out += ",\"title\":";
  append_json_string(out, page.title);
  out += '}';
}

}  // namespace

void append_json_text(std::string& out, const BlockHit& hit) {
  out += "{\"rel_path\":";
  append_json_string(out, hit.rel_path);
  out += ",\"title\":";
  append_json_string(out, hit.title);
  out += ",\"seq\":";
  out += std::to_string(hit.seq);
  out += ",\"block_type\":";
  append_json_string(out, hit.block_type);
  out += ",\"snippet\":[";
  for (std::size_t r = 0; r < hit.snippet.size(); ++r) {
    if (r > 0) out += ',';
    out += "{\"text\":";
    append_json_string(out, hit.snippet[r].text);
    out += hit.snippet[r].highlight ? ",\"highlight\":true}" : ",\"highlight\":false}";
  }
  out += "]}";
}

std::string to_json_text(const SearchResults& results) {
  std::string out = "{\"pages\":[";
  for (std::size_t i = 0; i < results.pages.size(); ++i) {
    if (i > 0) out += ',';
    append_page(out, results.pages[i]);
  }
  out += "],\"blocks\":[";
  for (std::size_t i = 0; i < results.blocks.size(); ++i) {
    if (i > 0) out += ',';
    append_json_text(out, results.blocks[i]);
  }
  out += results.truncated ? "],\"truncated\":true}" : "],\"truncated\":false}";
  return out;
}

Json to_json(const std::vector<PageRef>& pages) {
  Json out = Json::array();
  for (const PageRef& page : pages) out.push_back(page_json(page));
  return out;
}

Json to_json(const PageSuggestions& suggestions) {
  Json hits = Json::array();
  for (const PageSuggestion& s : suggestions.hits) {
    hits.push_back(
        Json{{"rel_path", s.rel_path}, {"title", s.title}, {"insert_target", s.insert_target}});
  }
  return Json{{"hits", std::move(hits)}, {"truncated", suggestions.truncated}};
}

Json to_json(const std::vector<TagCount>& tags) {
  Json out = Json::array();
  for (const TagCount& tag : tags) out.push_back(tag_json(tag));
  return out;
}

Json to_json(const TagSuggestions& suggestions) {
  Json hits = Json::array();
  for (const TagCount& tag : suggestions.hits) hits.push_back(tag_json(tag));
  return Json{{"hits", std::move(hits)}, {"truncated", suggestions.truncated}};
}

}  // namespace nolvi::kernel::cache_db
