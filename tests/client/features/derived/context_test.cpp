/*
 * Checks how the headings and list items above a block become a short context trail.
 * ancestor_trail climbs the outline rows of a page, and the tests also call two of its parts
 * directly: the search for the next ancestor and the shortening of long text. dedupe_chain then
 * tidies a finished trail against a page title, and to_json gives its output form. The helpers
 * build rows and expected trails so that each table entry reads as an outline and its result.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/features/derived/derived.hpp"

namespace nolvi::features::derived {
namespace {

const std::string kEllipsis = "\u2026";

// The seq of 0 is only a placeholder, since page() numbers the rows by position.
OutlineRow heading(std::string content, std::uint8_t level, std::int64_t depth = 0) {
  return OutlineRow{std::move(content), depth, 0, level, false, false};
}
// Items carry no heading level by default; a test that needs one sets it afterwards.
OutlineRow item(std::string content, std::int64_t depth) {
  return OutlineRow{std::move(content), depth, 0, std::nullopt, true, false};
}

// Outline rows of one page, seq counted from 0 in the order given.
OutlineMap page(std::vector<OutlineRow> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].seq = static_cast<std::uint32_t>(i);
  OutlineMap map;
  map["p.md"] = std::move(rows);
  return map;
}

// Returns an optional so that a table can hold either a trail or std::nullopt in the same column.
std::optional<ContextTrail> trail(ContextKind kind, std::string text,
                                  std::vector<std::string> chain) {
  return ContextTrail{kind, std::move(text), std::move(chain)};
}

TEST(ContextTrail, WalksTheOutlineAboveABlock) {
  const auto P = ContextKind::Parent;
  const auto H = ContextKind::Heading;
  struct Case {
    const char* name;
    std::vector<OutlineRow> rows;  // the block asked about follows them
    std::int64_t depth;
    std::optional<ContextTrail> expected;
  };
  const std::string long_text(200, 'x');
  const std::string exactly_160(160, 'y');
  // A trail's text is its nearest ancestor, which is also the last chain entry. For a block at
  // depth 2 below House, Home and Kitchen, the climb takes Kitchen at depth 1, Home at depth 0,
  // then the heading House, and the chain lists them outermost first. Up to four entries stay
  // whole; five become the first, an ellipsis and the last.
  const std::vector<Case> cases = {
      {"nothing above", {}, 0, std::nullopt},
      {"a deeper item does not enclose", {item("sibling", 1)}, 0, std::nullopt},
      {"same-level headings are skipped on the way up",
       {heading("Plans", 1), heading("Week", 2), heading("Later", 2)},
       0,
       trail(H, "Later", {"Plans", "Later"})},
      {"items first, then the heading above the outermost",
       {heading("House", 1), item("Home", 0), item("Kitchen", 1)},
       2,
       trail(P, "Kitchen", {"House", "Home", "Kitchen"})},
      {"four ancestors stay whole",
       {item("a", 0), item("b", 1), item("c", 2), item("d", 3)},
       4,
       trail(P, "d", {"a", "b", "c", "d"})},
      {"five collapse around an ellipsis",
       {item("a", 0), item("b", 1), item("c", 2), item("d", 3), item("e", 4)},
       5,
       trail(P, "e", {"a", kEllipsis, "e"})},
      {"a list item's heading marker is dropped",
       {item("## Goals", 0)},
       1,
       trail(P, "Goals", {"Goals"})},
      {"a hash without a blank is text", {item("#x", 0)}, 1, trail(P, "#x", {"#x"})},
      {"seven hashes are text",
       {item("####### deep", 0)},
       1,
       trail(P, "####### deep", {"####### deep"})},
      {"a real heading keeps its content",
       {heading("## odd", 1)},
       0,
       trail(H, "## odd", {"## odd"})},
      {"long ancestors are cut",
       {item(long_text, 0)},
       1,
       trail(P, std::string(160, 'x') + kEllipsis, {std::string(160, 'x') + kEllipsis})},
      {"160 characters stay", {item(exactly_160, 0)}, 1, trail(P, exactly_160, {exactly_160})},
  };
  for (const Case& c : cases) {
    const OutlineMap map = page(c.rows);
    // One past the last row, so every row of the case lies above the block.
    const auto seq = static_cast<std::uint32_t>(c.rows.size());
    EXPECT_EQ(context::ancestor_trail(map, "p.md", seq, c.depth), c.expected) << c.name;
  }
  // A page missing from the map has no trail; it is not an error.
  EXPECT_EQ(context::ancestor_trail(OutlineMap{}, "p.md", 3, 0), std::nullopt);
}

TEST(ContextTrail, AncestorSearchComparesDepthAndLevel) {
  // A list item with a heading level is found by either pass.
  OutlineRow titled = item("# Intro", 0);
  // As an item it can be the parent of a deeper block, and as a level 1 row it can be the heading
  // above a level 2 one.
  titled.heading_level = 1;
  const OutlineMap map = page({heading("Top", 1, 0), titled, heading("Sub", 2, 0), item("x", 2)});
  struct Case {
    const char* name;
    std::uint32_t seq;
    std::int64_t depth;
    bool is_heading;
    std::uint8_t level;
    std::optional<std::uint32_t> found;
    ContextKind kind = ContextKind::Heading;
  };
  // The rows are Top 0, Intro 1, Sub 2 and x 3. From seq 4 at depth 3, x at depth 2 is shallower
  // and wins; at depth 0 no item can be shallower, so the nearest heading, Sub, is found. A
  // heading of level 2 at seq 3 passes Sub, which has the same level, and reaches Intro at level
  // 1.
  const std::vector<Case> cases = {
      {"nearest heading at the same depth", 4, 0, false, 0, 2u},
      {"an item with a heading level as a parent", 2, 1, false, 0, 1u, ContextKind::Parent},
      {"a shallower item before headings", 4, 3, false, 0, 3u, ContextKind::Parent},
      {"a heading climbs to a smaller level", 2, 0, true, 2, 1u},
      {"and past same-level ones", 3, 0, true, 2, 1u},
      {"nothing smaller than level 1", 1, 0, true, 1, std::nullopt},
      {"the position itself is never its ancestor", 0, 5, false, 0, std::nullopt},
  };
  // seq 3 is "x" at depth 2; seq 4 lies past the last row.
  for (const Case& c : cases) {
    auto found = context::find_ancestor(map, "p.md", c.seq, c.depth, c.is_heading, c.level);
    // Stops the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(found.has_value(), c.found.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->row->seq, *c.found) << c.name;
    EXPECT_EQ(found->kind, c.kind) << c.name;
  }
}

TEST(ContextTrail, ShortenCountsCharactersNotBytes) {
  const std::string accented(160, 'a');
  std::string wide;
  // 161 characters take 322 bytes, and the cut keeps 160 of them, or 320 bytes. Counting bytes
  // would also shorten wide_cut, which has to come back unchanged.
  for (int i = 0; i < 161; ++i) wide += "\u00e9";  // two bytes each
  std::string wide_cut;
  for (int i = 0; i < 160; ++i) wide_cut += "\u00e9";
  EXPECT_EQ(context::shorten(accented), accented);
  EXPECT_EQ(context::shorten(wide), wide_cut + kEllipsis);
  EXPECT_EQ(context::shorten(wide_cut), wide_cut);
  EXPECT_EQ(context::shorten(""), "");
}

TEST(ChainDedupe, DropsRepeatsAndALeadingTitle) {
  const auto P = ContextKind::Parent;
  const auto H = ContextKind::Heading;
  struct Case {
    std::optional<ContextTrail> in;
    std::optional<ContextTrail> out;
  };
  // The title is dropped only from the front and only on an exact match, so "plans" stays. When
  // the chain ends up empty the whole trail goes; otherwise kind and text are kept as they were.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {trail(H, "Plans", {"Plans"}), std::nullopt},
      {trail(H, "Later", {"Plans", "Later"}), trail(H, "Later", {"Later"})},
      {trail(P, "B", {"A", "A", "B"}), trail(P, "B", {"A", "B"})},
      {trail(P, "Kitchen", {"Plans", kEllipsis, "Kitchen"}),
       trail(P, "Kitchen", {kEllipsis, "Kitchen"})},
      // Repeats go first, so a title repeated at the front leaves nothing.
      {trail(H, "Plans", {"Plans", "Plans"}), std::nullopt},
      {trail(P, "x", {"plans", "x"}), trail(P, "x", {"plans", "x"})},
  };
  for (const Case& c : cases) {
    // Labels a failure with the input trail, or "none" when the case starts without one.
    EXPECT_EQ(chain_dedupe::dedupe_chain(c.in, "Plans"), c.out)
        << (c.in ? to_json(c.in).dump() : "none");
  }
}

TEST(ContextTrail, JsonForm) {
  // The dumps are compared as strings, so the order of the keys counts as well as their values.
  EXPECT_EQ(to_json(std::optional<ContextTrail>()).dump(), "null");
  EXPECT_EQ(to_json(trail(ContextKind::Heading, "b", {"a", "b"})).dump(),
            R"({"kind":"heading","text":"b","chain":["a","b"]})");
}

}  // namespace
}  // namespace nolvi::features::derived
