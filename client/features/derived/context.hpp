#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/kernel/cache_db/outline.hpp"
#include "sqlstore/connection.hpp"

// Context trails.
//
// Where a block sits in its page's outline: the text of its nearest
// enclosing list item (or, with none, of the nearest heading above it) and
// the chain of such ancestors, outermost first. Derived in memory from the
// outline map a request loads once (`cache_db::load_outline_rows`).
//
//   auto outline = cache_db::load_outline_rows(conn);
//   auto trail = context::ancestor_trail(*outline, "Plans.md", seq, depth);
//   trail = chain_dedupe::dedupe_chain(std::move(trail), "Plans");   // task lists, agenda
namespace nolvi::features::derived {

using kernel::cache_db::OutlineMap;
using kernel::cache_db::OutlineRow;

enum class ContextKind : std::uint8_t { Parent = 0, Heading = 1 };

struct ContextTrail {
  ContextKind kind = ContextKind::Parent;
  std::string text;                // the nearest ancestor's trail text
  std::vector<std::string> chain;  // outermost first, the nearest last
  friend bool operator==(const ContextTrail&, const ContextTrail&) = default;
};

// null, or {"kind": "parent" | "heading", "text", "chain"}.
nlohmann::ordered_json to_json(const std::optional<ContextTrail>& trail);

namespace context {

inline constexpr std::size_t kShortenChars = 160;

struct Ancestor {
  ContextKind kind = ContextKind::Parent;
  const OutlineRow* row = nullptr;  // points into the outline map
};

// The nearest row above position (seq, depth) of the page that encloses
// it: a shallower list item first, else a heading at the same depth or
// shallower (and, for a heading position, of a smaller level than `level`).
std::optional<Ancestor> find_ancestor(const OutlineMap& outline, std::string_view rel_path,
                                      std::uint32_t seq, std::int64_t depth, bool is_heading,
                                      std::uint8_t level);
// The trail of the block at (rel_path, seq) of depth `depth`; none when no
// ancestor encloses it. A chain of five or more collapses to the first,
// "…" and the last.
std::optional<ContextTrail> ancestor_trail(const OutlineMap& outline, std::string_view rel_path,
                                           std::uint32_t seq, std::int64_t depth);
// The same trail when its nearest ancestor is already found.
ContextTrail trail_from(const OutlineMap& outline, std::string_view rel_path,
                        const Ancestor& nearest);
// Adds to `outline` (as `cache_db::add_outline_rows` does) the rows the
// trails of the given blocks climb through, with the texts of only the
// rows those trails land on: the others are read from the outline index
// alone and keep an empty text. Kinds, levels and positions are those of
// every row read, so other climbs from the starts (a nearest parent task)
// see what they would see; a trail from elsewhere may not.
Result<void> add_trail_rows(sqlstore::Connection& conn,
                            std::span<const kernel::cache_db::TrailStart> starts,
                            OutlineMap& outline);
// The row's text, a list item's leading heading marker dropped, shortened.
std::string trail_text(const OutlineRow& row);
// The first 160 characters (Unicode scalar values), "…" appended when
// anything was cut.
std::string shorten(std::string_view text);

}  // namespace context

namespace chain_dedupe {

// Runs of equal chain entries keep their first; a leading entry equal to
// the page title is dropped, and a chain of only the title leaves no trail.
std::optional<ContextTrail> dedupe_chain(std::optional<ContextTrail> trail, std::string_view title);

}  // namespace chain_dedupe

// Whether a row starts a new section after `previous`, the last row of its
// list: another page, or another trail on the same page.
bool trail_section_break(std::string_view previous_path,
                         const std::optional<ContextTrail>& previous_trail,
                         std::string_view rel_path, const std::optional<ContextTrail>& trail);

}  // namespace nolvi::features::derived
