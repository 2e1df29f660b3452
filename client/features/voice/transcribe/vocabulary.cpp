/*
 * Builds the list of names from a vault that a voice engine is given before it listens. Under the
 * connection, the link and page rows are read into one struct; ranking and filtering then work on
 * that copy after the connection callback has returned. Names come from a lazy sequence that
 * offers the current note's links first and the most linked page titles after them. Both sources
 * pass through one filter with a shared set of seen names, so a title already given by a link
 * isn't repeated. The caller pulls names until the cap is reached or the sequence runs dry.
 */
#include <algorithm>
#include <map>

#include "client/base/log.hpp"
#include "client/features/derived/derived.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "markdown/normalize.hpp"
#include "markdown/page.hpp"
#include "text/case.hpp"
#include "text/text.hpp"

namespace nolvi::features::voice::transcribe::vocabulary {
namespace {

namespace cache_db = kernel::cache_db;

constexpr std::string_view kTarget = "nolvi_client_lib::features::voice::transcribe::vocabulary";

// What the three queries read, under the store's lock.
struct Rows {
  // The display is empty when the link has none; the list stays empty when no note path is given.
  std::vector<LinkRowPair> note_links;  // (target, display)
  std::vector<LinkRowPair> all_links;   // (target, linking rel_path)
  std::vector<cache_db::PageRef> pages;
};

Result<sqlstore::Statement> prepare(sqlstore::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(cache_db::to_command_error(st.error()));
  return std::move(*st);
}

// Stops at the first failure, which can leave `rows` partly filled, so a caller must not use it
// after an error.
Result<void> read_rows(sqlstore::Connection& conn, std::optional<std::string_view> note_path,
                       Rows& rows) {
  if (note_path) {
    // The order matters: links are offered as they stand in the note, and the cap on names cuts
    // off the tail.
    auto st = prepare(conn,
                      "SELECT l.target, l.display FROM links l JOIN blocks b ON b.id = "
                      "l.source_block_id JOIN pages p ON p.id = b.page_id WHERE p.rel_path = ?1 "
                      "AND l.kind = 'wikilink' ORDER BY b.seq, l.rowid");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto bound = st->bind(1, *note_path); !bound)
      return std::unexpected(cache_db::to_command_error(bound.error()));
    for (;;) {
      auto link = read_page_link(*st);
      if (!link) return std::unexpected(std::move(link.error()));
      // An empty optional marks the end of the rows, unlike the error handled above.
      if (!*link) break;
      rows.note_links.push_back(std::move(**link));
    }
  }
  // Needs no order, since these links are only counted.
  auto all = prepare(conn,
                     "SELECT l.target, sp.rel_path FROM links l JOIN blocks b ON b.id = "
                     "l.source_block_id JOIN pages sp ON sp.id = b.page_id WHERE l.kind = "
                     "'wikilink'");
  if (!all) return std::unexpected(std::move(all.error()));
  auto links = read_link_rows(*all);
  if (!links) return std::unexpected(std::move(links.error()));
  rows.all_links = std::move(*links);
  auto pages = cache_db::load_page_names(conn);
  if (!pages) return std::unexpected(std::move(pages.error()));
  rows.pages = std::move(*pages);
  return {};
}

// The titles of the linked pages, most linked first; links written in
// templates do not count.
std::vector<std::string> ranked_titles(const Rows& rows, const cache_db::LinkTargets& index) {
  // Keyed by page rather than by target text, so targets that resolve to the same page add to one
  // count. The map runs in address order, which means nothing until `popularity_order` sorts the
  // result.
  std::map<const cache_db::PageRef*, std::uint64_t> counts;
  for (const auto& [target, source] : rows.all_links) {
    if (cache_db::is_template_path(source)) continue;
    if (const auto* page = derived::lookup_target_page(index, target)) ++counts[page];
  }
  std::vector<PopularPage> popular;
  // Pages without a counted link never enter the map, so they are not offered as popular titles.
  for (const auto& [page, count] : counts)
    if (is_name_page(*page)) popular.push_back({*page, count});
  popularity_order(popular);
  std::vector<std::string> titles;
  titles.reserve(popular.size());
  for (auto& p : popular) titles.push_back(std::move(p.page.title));
  return titles;
}

// Journal days are dates, which the engine spells well without help.
bool is_journal_day(std::string_view text) {
  return markdown::journal_day_of_path(text).has_value();
}

// The candidate one page link offers, before the name filter.
std::optional<std::string> candidate(const LinkRowPair& link, const cache_db::LinkTargets& index) {
  const auto& [target, display] = link;
  if (is_journal_day(target)) return std::nullopt;
  // A link without display text is spoken as the title of the page it leads to; if no page is
  // found, there is nothing to offer.
  if (text::trim_white_space(display).empty()) {
    const cache_db::PageRef* page = derived::lookup_target_page(index, target);
    if (page == nullptr) return std::nullopt;
    return page->title;
  }
  // Without a '#', `find` gives `npos` and the whole display is kept.
  std::string_view part = std::string_view(display).substr(0, display.find('#'));
  // Display text that doesn't normalise to the target is an alias and is offered whole, including
  // anything after a '#'. Otherwise "People/Anna#Work" is cut to "People/Anna" and then to "Anna".
  if (markdown::normalize_page(part) != target) return display;
  // The link as written: its page name is what a speaker says.
  if (auto slash = part.rfind('/'); slash != std::string_view::npos) part.remove_prefix(slash + 1);
  return std::string(part);
}

}  // namespace

Result<std::vector<LinkRowPair>> read_link_rows(sqlstore::Statement& st) {
  std::vector<LinkRowPair> rows;
  auto done = cache_db::each_row(st, [&](sqlstore::Statement& r) -> Result<void> {
    LinkRowPair row;
    if (auto read = cache_db::read_text_columns(r, {{0, &row.first}, {1, &row.second}}); !read) {
      return read;
    }
    rows.push_back(std::move(row));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return rows;
}

// Has three outcomes: an error, an empty optional once the rows are used up, or one link.
Result<std::optional<LinkRowPair>> read_page_link(sqlstore::Statement& st) {
  auto row = st.step();
  if (!row) return std::unexpected(cache_db::to_command_error(row.error()));
  if (!*row) return std::optional<LinkRowPair>();
  LinkRowPair link;
  if (auto read = cache_db::read_text_columns(st, {{0, &link.first}}); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // A NULL display is left as an empty string, which `candidate` treats the same as a blank one.
  if (st.column_type(1) != SQLITE_NULL) {
    if (auto read = cache_db::read_text_columns(st, {{1, &link.second}}); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  return std::optional<LinkRowPair>(std::move(link));
}

std::optional<std::string> accept_name(std::string_view candidate, SeenSet& seen) {
  const std::string_view name = text::trim_white_space(candidate);
  // Length is counted in Unicode scalars after trimming, so a two-byte "é" counts as one.
  const std::size_t chars = text::scalar_count(name);
  if (chars < kMinNameChars || chars > kMaxNameChars) return std::nullopt;
  // Compares in lower case but returns the spelling that came first: after "Anna", a later "anna"
  // is dropped. Names refused for their length never reach the set.
  if (!seen.insert(text::to_lower_full(name)).second) return std::nullopt;
  return std::string(name);
}

bool is_name_page(const cache_db::PageRef& page) {
  return !cache_db::is_template_path(page.rel_path) && !is_journal_day(page.title);
}

// Ties fall back to title and then path, which makes the order repeatable: B with 3 links, C with
// 5 and A with 3 become C, A, B.
void popularity_order(std::vector<PopularPage>& pages) {
  std::stable_sort(pages.begin(), pages.end(), [](const PopularPage& a, const PopularPage& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.page.title != b.page.title) return a.page.title < b.page.title;
    return a.page.rel_path < b.page.rel_path;
  });
}

LinkNames::LinkNames(std::span<const LinkRowPair> page_links, const cache_db::LinkTargets& index,
                     std::span<const std::string> popular_titles, SeenSet& seen)
    : page_links_(page_links), index_(index), popular_titles_(popular_titles), seen_(seen) {}

// Both positions move on before the filter decides, so a refused entry is not tried again and the
// next call resumes after it. Once both lists are used up, further calls keep returning nothing.
std::optional<std::string> LinkNames::next() {
  while (next_link_ < page_links_.size()) {
    auto offered = candidate(page_links_[next_link_++], index_);
    if (!offered) continue;
    if (auto name = accept_name(*offered, seen_)) return name;
  }
  while (next_title_ < popular_titles_.size()) {
    if (auto name = accept_name(popular_titles_[next_title_++], seen_)) return name;
  }
  return std::nullopt;
}

LinkNames link_names(std::span<const LinkRowPair> page_links, const cache_db::LinkTargets& index,
                     std::span<const std::string> popular_titles, SeenSet& seen) {
  return LinkNames(page_links, index, popular_titles, seen);
}

std::vector<std::string> vault_names(const VoiceEngine& engine, cache_db::CacheDb& cache,
                                     std::string_view vault_id,
                                     std::optional<std::string_view> note_path) {
  // Checked first, so an engine that takes no vocabulary costs no database read.
  if (!engine.accepts_vocabulary()) return {};
  Rows rows;
  auto read = cache.with_conn(vault_id, [&](sqlstore::Connection& conn) -> Result<void> {
    return read_rows(conn, note_path, rows);
  });
  if (!read) {
    // A failed read costs only the names: the caller gets an empty list instead of an error, and
    // partly read rows are dropped.
    log::warn(kTarget, kNamesNotRead, {{"error", read.error().message()}});
    return {};
  }
  const auto index = derived::page_name_index(rows.pages);
  const std::vector<std::string> titles = ranked_titles(rows, index);
  SeenSet seen;
  auto names = link_names(rows.note_links, index, titles, seen);
  std::vector<std::string> out;
  // The cap counts accepted names only, so refused candidates don't use up places.
  while (out.size() < kMaxNames) {
    auto name = names.next();
    if (!name) break;
    out.push_back(std::move(*name));
  }
  return out;
}

}  // namespace nolvi::features::voice::transcribe::vocabulary
