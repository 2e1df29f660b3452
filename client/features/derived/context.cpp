/*
 * Works out where a row sits in its note: the text of its nearest list parent or heading, and the
 * chain of such rows from the outermost down. `add_trail_rows` has to run first, as it loads the
 * outline and then the texts of the rows that trails pass through; `ancestor_trail` then climbs
 * the same map. An ancestor points into the map's rows, so these must not move between finding and
 * using it. `dedupe_chain` and `trail_section_break` work on finished trails.
 */
#include <algorithm>
#include <iterator>

#include "client/base/json_members.hpp"
#include "client/features/derived/context.hpp"
#include "markdown/parse.hpp"
#include "text/text.hpp"

// Context trails: pure functions of the outline map a request loaded.
namespace nolvi::features::derived {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kEllipsis = "\u2026";
// A longer chain keeps its ends around an ellipsis.
constexpr std::size_t kLongestChain = 4;

// Calls `visit` with each row a trail climbs through above `nearest`,
// nearest first (`nearest` itself not included).
template <class Visit>
void each_outer(const OutlineMap& outline, std::string_view rel_path,
                const context::Ancestor& nearest, Visit&& visit) {
  // Every step lands on a smaller seq.
  for (const OutlineRow* current = nearest.row;;) {
    auto next = context::find_ancestor(outline, rel_path, current->seq, current->depth,
                                       current->heading_level.has_value(),
                                       current->heading_level.value_or(0));
    if (!next) return;
    visit(*next->row);
    current = next->row;
  }
}

}  // namespace

Json to_json(const std::optional<ContextTrail>& trail) {
  if (!trail) return nullptr;
  return base::JsonMembers(3)
      .add("kind", trail->kind == ContextKind::Parent ? "parent" : "heading")
      .add("text", trail->text)
      .add("chain", trail->chain)
      .take();
}

bool trail_section_break(std::string_view previous_path,
                         const std::optional<ContextTrail>& previous_trail,
                         std::string_view rel_path, const std::optional<ContextTrail>& trail) {
  // Two rows of one page that both have no trail compare equal, so no break falls between them.
  return previous_path != rel_path || previous_trail != trail;
}

namespace context {

std::optional<Ancestor> find_ancestor(const OutlineMap& outline, std::string_view rel_path,
                                      std::uint32_t seq, std::int64_t depth, bool is_heading,
                                      std::uint8_t level) {
  auto page = outline.find(rel_path);
  if (page == outline.end()) return std::nullopt;
  const std::vector<OutlineRow>& rows = page->second;
  // Rows ascend by seq, so both passes start just above the position.
  const auto above = std::make_reverse_iterator(
      std::lower_bound(rows.begin(), rows.end(), seq,
                       [](const OutlineRow& row, std::uint32_t s) { return row.seq < s; }));
  // `lower_bound` finds the first row at or after `seq`, and the reverse walk begins one before
  // it, so a row isn't its own ancestor: with rows 1, 3, 5 and `seq` 5 it visits 3, then 1. List
  // items are all tried before headings, so a parent wins even over a nearer heading.
  for (auto it = above; it != rows.rend(); ++it) {
    if (it->is_list_item && it->depth < depth) return Ancestor{ContextKind::Parent, &*it};
  }
  for (auto it = above; it != rows.rend(); ++it) {
    // A heading sits only under a lower level: from level 3, a 3 or 4 is passed over and a 2 is
    // taken. Other rows accept any level.
    if (it->heading_level && it->depth <= depth && (!is_heading || *it->heading_level < level)) {
      return Ancestor{ContextKind::Heading, &*it};
    }
  }
  return std::nullopt;
}

std::optional<ContextTrail> ancestor_trail(const OutlineMap& outline, std::string_view rel_path,
                                           std::uint32_t seq, std::int64_t depth) {
  // `add_trail_rows` searches with the same `false, 0`; the two must agree, or a trail could climb
  // through rows whose texts were not read.
  auto first = find_ancestor(outline, rel_path, seq, depth, false, 0);
  if (!first) return std::nullopt;
  return trail_from(outline, rel_path, *first);
}

ContextTrail trail_from(const OutlineMap& outline, std::string_view rel_path,
                        const Ancestor& nearest) {
  ContextTrail trail{nearest.kind, trail_text(*nearest.row), {}};
  // Nearest first while walking up.
  std::vector<std::string> outer;
  each_outer(outline, rel_path, nearest,
             [&](const OutlineRow& row) { outer.push_back(trail_text(row)); });
  trail.chain.assign(std::make_move_iterator(outer.rbegin()),
                     std::make_move_iterator(outer.rend()));
  trail.chain.push_back(trail.text);
  // Four entries stay whole; five, A B C D E, become A, the ellipsis and E. The new list is built
  // before the old one is replaced, so its ends can be moved out.
  if (trail.chain.size() > kLongestChain) {
    trail.chain = {std::move(trail.chain.front()), std::string(kEllipsis),
                   std::move(trail.chain.back())};
  }
  return trail;
}

Result<void> add_trail_rows(sqlstore::Connection& conn,
                            std::span<const kernel::cache_db::TrailStart> starts,
                            OutlineMap& outline) {
  if (auto read = kernel::cache_db::add_outline_skeleton(conn, starts, outline); !read) {
    return read;
  }
  // The rows the map holds are not moved from here on; each trail's rows
  // are marked (the map is the request's own) and their texts read once.
  std::vector<OutlineRow*> shown;
  for (const kernel::cache_db::TrailStart& start : starts) {
    auto first = find_ancestor(outline, start.rel_path, start.seq, start.depth, false, 0);
    if (!first) continue;
    shown.push_back(const_cast<OutlineRow*>(first->row));
    each_outer(outline, start.rel_path, *first,
               [&](const OutlineRow& row) { shown.push_back(const_cast<OutlineRow*>(&row)); });
  }
  // Starts under one heading share ancestors: two starts below the same two headings give four
  // pointers, of which two remain. Sorting only brings equal pointers together for `unique`.
  std::sort(shown.begin(), shown.end());
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  return kernel::cache_db::fill_outline_texts(conn, shown);
}

std::string trail_text(const OutlineRow& row) {
  std::string_view text = row.content;
  if (row.is_list_item) {
    // "## Plan" has level 2, so three bytes go, the marks and the space after them, leaving
    // "Plan".
    if (auto level = markdown::parse::heading_marker(text)) text.remove_prefix(*level + 1u);
  }
  return shorten(text);
}

std::string shorten(std::string_view text) {
  // Fewer bytes than the limit can't hold more characters than it.
  if (text.size() <= kShortenChars) return std::string(text);
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size(); ++chars) {
    // `at` rests on the start of a character, so the cut doesn't split one. The test runs only
    // while bytes remain: a text of exactly `kShortenChars` characters leaves the loop and is
    // returned whole, and one character more brings the ellipsis.
    if (chars == kShortenChars) return std::string(text.substr(0, at)).append(kEllipsis);
    char32_t cp = 0;
    at += text::decode_utf8(text, at, cp);
  }
  return std::string(text);
}

}  // namespace context

namespace chain_dedupe {

std::optional<ContextTrail> dedupe_chain(std::optional<ContextTrail> trail,
                                         std::string_view title) {
  if (!trail) return std::nullopt;
  std::vector<std::string>& chain = trail->chain;
  // Only neighbours that match collapse: A, A, B, A becomes A, B, A. Doing this before the title
  // test lets a chain that is just the title twice count as one entry and yield no trail.
  chain.erase(std::unique(chain.begin(), chain.end()), chain.end());
  if (!chain.empty() && chain.front() == title) {
    if (chain.size() == 1) return std::nullopt;
    chain.erase(chain.begin());
  }
  return trail;
}

}  // namespace chain_dedupe

}  // namespace nolvi::features::derived
