#pragma once

// The bodies of the front end's search and pickers, answered from the page
// index in a vault's cache store. Each runs on the vault's connection
// (inside a recovering call), reads only the index and matches text in
// memory: texts are trimmed of Unicode white space and lower-cased by the
// full mapping, never compared with SQL patterns. The replies' JSON forms
// sit beside them.
//
//   auto hits = cache_db::run_search(conn, query);   // pages, then blocks
//   auto reply = cache_db::to_json(*hits);

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/kernel/cache_db/store.hpp"

namespace nolvi::kernel::cache_db {

// A template page: its path starts with "templates/", byte for byte.
bool is_template_path(std::string_view rel_path);

struct PageRef {
  std::string rel_path;
  std::string title;
  friend bool operator==(const PageRef&, const PageRef&) = default;
};

// One run of a snippet: never empty; `highlight` marks a matched term.
struct SnippetRun {
  std::string text;
  bool highlight = false;
  friend bool operator==(const SnippetRun&, const SnippetRun&) = default;
};

struct BlockHit {
  std::string rel_path;
  std::string title;
  std::uint32_t seq = 0;
  std::string block_type;
  std::vector<SnippetRun> snippet;
  friend bool operator==(const BlockHit&, const BlockHit&) = default;
};

inline constexpr std::size_t kSearchPageLimit = 20;
inline constexpr std::size_t kSearchBlockLimit = 50;
inline constexpr std::size_t kSuggestionLimit = 20;

struct SearchResults {
  std::vector<PageRef> pages;    // path or title holds the query; by rel_path
  std::vector<BlockHit> blocks;  // full-text matches, best first
  bool truncated = false;        // more blocks matched than were kept
};

// The snippet's text split at the engine's markers (U+E000 opens a matched
// term, U+E001 closes it), which never reach the runs.
std::vector<SnippetRun> split_snippet(std::string_view snippet);

// The full-text expression of a query: each white-space separated word as
// one quoted FTS5 string (inner quotes doubled), the last one a prefix,
// joined so that every word must occur. Empty for a blank query.
std::string fts_expression(std::string_view query);

// Pages whose lower-cased path or title holds the whole trimmed query, and
// the blocks the full-text index finds for it. A full-text failure other
// than corruption (a query the engine refuses) answers no blocks.
Result<SearchResults> run_search(sqlstore::Connection& conn, std::string_view query);

// Every page by rel_path, template pages included.
Result<std::vector<PageRef>> list_page_titles(sqlstore::Connection& conn);

struct PageSuggestion {
  std::string rel_path;
  std::string title;
  std::string insert_target;  // the link text naming this page
  friend bool operator==(const PageSuggestion&, const PageSuggestion&) = default;
};

struct PageSuggestions {
  std::vector<PageSuggestion> hits;
  bool truncated = false;
};

// How many pages share each title key (the title trimmed and lower-cased).
using TitleCounts = std::unordered_map<std::string, std::size_t>;
TitleCounts title_counts(const std::vector<PageRef>& pages);
// The page's title when no other page shares its title key; else its path
// form.
std::string insert_target(const TitleCounts& counts, const PageRef& page);
// The path without a final ".md" (case-sensitive); any other path as it is.
std::string path_form(std::string_view rel_path);

// Pages whose lower-cased title starts with the query, then those that hold
// it; each group by path length, then path. A blank query suggests every
// page in path order. At most 20.
Result<PageSuggestions> rank_page_suggestions(sqlstore::Connection& conn, std::string_view query);

struct TagCount {
  std::string name;
  std::uint32_t count = 0;
  friend bool operator==(const TagCount&, const TagCount&) = default;
};

struct TagSuggestions {
  std::vector<TagCount> hits;
  bool truncated = false;
};

// Every tag used outside template pages, with its number of uses, by name.
Result<std::vector<TagCount>> tag_counts(sqlstore::Connection& conn);

// Tags that start with the query, then those that hold it; each group by
// count (most used first), then name. A blank query gives the most used
// tags. At most 20.
Result<TagSuggestions> rank_tag_suggestions(sqlstore::Connection& conn, std::string_view query);

// The replies' JSON forms, members in their fixed order.
nlohmann::ordered_json to_json(const PageRef& page);  // {"rel_path", "title"}
// {"rel_path", "title", "seq", "block_type", "snippet": [{"text", "highlight"}]}.
nlohmann::ordered_json to_json(const BlockHit& hit);
nlohmann::ordered_json to_json(const SearchResults& results);
// The same reply as compact JSON text, byte for byte what to_json(results)
// dumps (bad UTF-8 replaced, as the channel writes it), without building
// the JSON value first.
std::string to_json_text(const SearchResults& results);
// Appends the hit as compact JSON text, what to_json(hit) dumps.
void append_json_text(std::string& out, const BlockHit& hit);
nlohmann::ordered_json to_json(const std::vector<PageRef>& pages);
nlohmann::ordered_json to_json(const PageSuggestions& suggestions);
nlohmann::ordered_json to_json(const std::vector<TagCount>& tags);
nlohmann::ordered_json to_json(const TagSuggestions& suggestions);

}  // namespace nolvi::kernel::cache_db
