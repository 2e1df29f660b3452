/*
 * Feeds layout JSON to the repair code and compares the tree or the JSON that comes out. Small
 * builders produce tab, group and split text; repaired() parses it, repairs it, applies the module
 * flags and cuts it down to the group limit, and ids() shortens that result to a string of tab ids
 * for the table test. Builder arguments are pasted in as raw JSON, so a test can plant broken
 * values in place of good ones. Every repair starts with its own Taken, because tab ids and the
 * journal view are used up across a whole tree.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/features/session/session.hpp"

namespace nolvi::features::session::layout {
namespace {

namespace js = base::json_strict;

std::string tab(std::string_view id, std::string_view view = "editor") {
  return fmt::format(R"({{"id":"{}","view":"{}","note_path":"{}.md","scroll":1}})", id, view, id);
}
// active is raw JSON, not a name: a string needs its own quotes, while "2" plants a number and the
// default plants null. A text from tabs_of() may stand as a single element, since elements are
// only joined with commas.
std::string group(std::vector<std::string> tabs, std::string active = "null") {
  std::string list;
  for (const auto& t : tabs) list += (list.empty() ? "" : ",") + t;
  return fmt::format(R"({{"kind":"group","tabs":[{}],"active_tab":{}}})", list, active);
}
std::string tabs_of(std::string_view prefix, int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += (i > 1 ? "," : "") + tab(fmt::format("{}{}", prefix, i));
  return out;
}

// The layout a vault entry ends with: repaired at depth 1 with fresh taken
// sets, the modules applied and the group limit kept, written compactly.
std::string repaired(std::string_view text, ModuleFlags flags = {}) {
  auto value = js::parse(text);
  EXPECT_TRUE(value) << text;
  Taken taken;
  auto node = repair_node(*value, 1, taken);
  // A root that can't be repaired gives no node and becomes an empty group, which ids() shows as
  // "*-".
  LayoutNode out = node ? *node : LayoutNode{LayoutGroup{}};
  apply_modules(out, flags);
  // Each pass merges one split and counts again: 13 groups become 12 and the loop ends. was_group
  // ends it whatever the count.
  while (group_count(out) > kMaxGroups) {
    auto [was_group, next] = collapse_deepest(std::move(out));
    out = std::move(next);
    if (was_group) break;
  }
  return to_json(out).dump();
}

// Only the tab ids of every group, in pre-order, "|" between groups.
std::string ids(std::string_view text, ModuleFlags flags = {}) {
  const auto json = platform::shell::Json::parse(repaired(text, flags));
  std::string out;
  // A std::function, because the lambda calls itself by name, which a plain auto lambda can't do.
  std::function<void(const platform::shell::Json&)> walk = [&](const platform::shell::Json& n) {
    if (n["kind"] == "group") {
      if (!out.empty()) out += "|";
      for (const auto& t : n["tabs"]) out += t["id"].get<std::string>() + ",";
      // Each id has a comma behind it and the active tab follows a star: tabs a and b with a
      // active read "a,b,*a".
      out +=
          "*" + (n["active_tab"].is_null() ? std::string("-") : n["active_tab"].get<std::string>());
      return;
    }
    for (const auto& c : n["children"]) walk(c);
  };
  walk(json);
  return out;
}

std::string split(std::string_view axis, std::vector<std::string> children,
                  std::string_view ratios = "[]") {
  std::string list;
  for (const auto& c : children) list += (list.empty() ? "" : ",") + c;
  return fmt::format(R"({{"kind":"split","axis":"{}","ratios":{},"children":[{}]}})", axis, ratios,
                     list);
}

TEST(LayoutTree, RepairsAndNormalisesAsOneTable) {
  const std::string a = group({tab("a")});
  // Five nested splits: the fifth stands at depth 5 and is merged.
  std::string deep = group({tab("d5")});
  // Built from the inside out: d4 wraps d5 first and d1 comes last. With the col split below as
  // depth 1, the d4 split lands at depth 5, so its two groups become one, "d4,d5,*d4".
  for (int d = 4; d >= 1; --d) {
    deep = split("row", {group({tab(fmt::format("d{}", d))}), deep});
  }
  deep = split("col", {group({tab("top")}), deep});
  std::string thirteen;
  {
    std::vector<std::string> groups;
    for (int i = 1; i <= 13; ++i) groups.push_back(group({tab(fmt::format("g{}", i))}));
    // The first column holds 2 groups and the second 11. The parentheses around the iterator pair
    // matter: braces would deduce a vector of two iterators instead of copying the range.
    thirteen = split("row", {split("col", {groups[0], groups[1]}),
                             split("col", std::vector(groups.begin() + 2, groups.end()))});
  }
  struct Case {
    std::string name, input, ids;
  };
  // Ids are used up in pre-order, so the earlier tab wins: in the diagonal case the second a and
  // the second journal tab j2 fall out, leaving j1, a and t. A group holds 20 tabs: 15 + 10 merged
  // keep m1 to m15 and n1 to n5, while an active tab beyond the limit takes the last place, as t23
  // does after t1 to t19.
  const Case cases[] = {
      {"empty root group", group({}), "*-"},
      {"not an object", "[1]", "*-"},
      {"unknown kind", R"({"kind":"Group","tabs":[)" + tab("a") + "]}", "*-"},
      {"unknown axis merged with ids and singletons",
       split("diagonal", {group({tab("j1", "journal"), tab("a")}, "\"a\""),
                          group({tab("a"), tab("j2", "journal"), tab("t", "tasks")})}),
       "j1,a,t,*a"},
      {"depth 5 merged", deep, "top,*top|d1,*d1|d2,*d2|d3,*d3|d4,d5,*d4"},
      {"merged split keeps 20 tabs",
       split("x", {group({tabs_of("m", 15)}), group({tabs_of("n", 10)})}),
       "m1,m2,m3,m4,m5,m6,m7,m8,m9,m10,m11,m12,m13,m14,m15,n1,n2,n3,n4,n5,*m1"},
      {"single-child splits collapse", split("row", {split("col", {a, "5"}), "null"}), "a,*a"},
      {"a second journal tab and a reused id dropped",
       split("row", {group({tab("j", "journal"), tab("x")}),
                     group({tab("x"), tab("k", "journal"), tab("y")})}),
       "j,x,*j|y,*y"},
      {"25 tabs, the 23rd active", group({tabs_of("t", 25)}, "\"t23\""),
       "t1,t2,t3,t4,t5,t6,t7,t8,t9,t10,t11,t12,t13,t14,t15,t16,t17,t18,t19,t23,*t23"},
      {"a numeric active tab", group({tab("a"), tab("b")}, "2"), "a,b,*a"},
      {"an active tab naming no tab", group({tab("a"), tab("b")}, "\"z\""), "a,b,*a"},
      // The first deepest split is the first column: its two groups merge.
      {"13 groups merged once", thirteen,
       "g1,g2,*g1|g3,*g3|g4,*g4|g5,*g5|g6,*g6|g7,*g7|g8,*g8|g9,*g9|g10,*g10|g11,*g11|g12,*g12|"
       "g13,*g13"},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.input), c.ids) << c.name;
}

TEST(LayoutTree, TabValuesAreReadLeniently) {
  // An empty json means that the tab is dropped and its group left without tabs.
  struct Case {
    std::string tab, json;
  };
  // Missing or null values and a negative scroll fall back to defaults, and an unknown key is
  // ignored; a wrong type, an empty id or a view in the wrong case loses the whole tab.
  const Case cases[] = {
      {R"({"id":"a"})", R"({"id":"a","view":"editor","note_path":null,"scroll":0.0})"},
      {R"({"id":"a","view":null,"note_path":"","scroll":null,"x":1})",
       R"({"id":"a","view":"editor","note_path":null,"scroll":0.0})"},
      {R"({"id":"a","scroll":-3})", R"({"id":"a","view":"editor","note_path":null,"scroll":0.0})"},
      {R"({"id":"a","view":"tasks","scroll":2.5})",
       R"({"id":"a","view":"tasks","note_path":null,"scroll":2.5})"},
      {R"({"id":"a","scroll":"1"})", ""},
      {R"({"id":"a","view":"Journal"})", ""},
      {R"({"id":"","view":"editor"})", ""},
      {R"({"id":"a","note_path":3})", ""},
      {R"({"id":7})", ""},
  };
  for (const Case& c : cases) {
    const std::string out = repaired(R"({"kind":"group","tabs":[)" + c.tab + "]}");
    if (c.json.empty()) {
      EXPECT_EQ(out, R"({"kind":"group","tabs":[],"active_tab":null})") << c.tab;
    } else {
      // The input names no active tab, so the first kept one becomes active.
      EXPECT_EQ(out, R"({"kind":"group","tabs":[)" + c.json + R"(],"active_tab":"a"})") << c.tab;
    }
  }
}

TEST(LayoutTree, RatiosFollowTheKeptChildren) {
  const std::string a = group({tab("a")}), c = group({tab("c")});
  auto ratios = [&](std::string_view stored, int children = 3) {
    // The middle child {} is no valid node and is dropped, so its share has to go with it.
    std::vector<std::string> kids = {a, "{}", c};
    if (children == 2) kids = {a, c};
    const auto json = platform::shell::Json::parse(repaired(split("row", kids, stored)));
    return json["ratios"].dump();
  };
  // The shares 0.5 and 1.0 survive with a sum of 1.5 and are scaled to the child count: 0.5 * 2 /
  // 1.5 = 0.666... and 1.0 * 2 / 1.5 = 1.333...
  EXPECT_EQ(ratios("[0.5,1.5,1.0]"), "[0.6666666666666666,1.3333333333333333]");
  // One flaw discards the whole list for equal shares: a wrong length, a zero, a negative, a
  // string, a sum of 2.5 where 3 children need 3, or no array at all.
  for (std::string_view bad :
       {"[1,1]", "[0,1.5,1.5]", "[-1,2,2]", R"([1,"1",1])", "[1,1,0.5]", "null"}) {
    EXPECT_EQ(ratios(bad), "[1.0,1.0]") << bad;
  }
  EXPECT_EQ(ratios("[0.5,1.5]", 2), "[0.5,1.5]");
  EXPECT_EQ(ratios("[2,0]", 2), "[1.0,1.0]");
}

TEST(LayoutTree, SwitchedOffModulesTurnTheirTabsIntoEditorTabs) {
  const std::string text = group({tab("t", "tasks"), tab("j", "journal")}, "\"t\"");
  ModuleFlags flags;
  flags.tasks = false;
  // The tasks tab keeps its id and stays active but loses its note path and scroll; the journal
  // tab passes through, its scroll of 1 written as 1.0.
  EXPECT_EQ(repaired(text, flags),
            R"({"kind":"group","tabs":[{"id":"t","view":"editor","note_path":null,"scroll":0.0},)"
            R"({"id":"j","view":"journal","note_path":"j.md","scroll":1.0}],"active_tab":"t"})");
}

TEST(LayoutTree, PathsDepthsAndCounts) {
  auto node = [](std::string_view text) {
    Taken taken;
    return *repair_node(*js::parse(text), 1, taken);
  };
  const LayoutNode n =
      node(split("row", {split("col", {group({tab("a")}), group({tab("b")})}), group({tab("c")})}));
  // A path lists child indexes from the root, so a lone root group has the empty path. Depth
  // counts the root as 1: split, split, group gives 3.
  EXPECT_EQ(first_group_path(n), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(depth(n), 3u);
  EXPECT_EQ(group_count(n), 3u);
  EXPECT_EQ(first_group_path(node(group({tab("a")}))), std::vector<std::uint64_t>{});
  // Run through the reader again, a tree comes back the same.
  Taken taken;
  EXPECT_EQ(repair_node(to_value(n), 1, taken), n);
}

}  // namespace
}  // namespace nolvi::features::session::layout
