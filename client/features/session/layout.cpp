/*
 * Rebuilds a pane layout tree from loosely checked JSON and keeps it within its limits.
 * repair_node walks the value top down and turns tab lists into groups, while one Taken travels
 * through the whole recursion, so an id or singleton view used in an earlier group is refused in a
 * later one. The remaining functions work on a finished tree: they rewrite, merge or measure it,
 * or write it out under the key names the reader looks up.
 */
#include <algorithm>
#include <cmath>

#include "client/features/session/session.hpp"

namespace nolvi::features::session::layout {

namespace js = base::json_strict;

namespace {

// Slack for comparing a sum of ratios with the number of children, since sums of doubles need not
// come out exact.
constexpr double kTolerance = 1e-6;

// The last member named `key`: the layout's objects are read leniently.
const js::Value* member(const js::Value& object, std::string_view key) {
  const js::Object* members = object.as_object();
  if (members == nullptr) return nullptr;
  const js::Value* found = nullptr;
  for (const js::Member& m : *members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

std::optional<double> number(const js::Value& v) {
  if (const auto* u = v.as_unsigned()) return static_cast<double>(*u);
  if (const auto* s = v.as_signed()) return static_cast<double>(*s);
  if (const auto* f = v.as_float()) return *f;
  return std::nullopt;
}

std::optional<std::string_view> singleton_name(TabView view) {
  switch (view) {
    case TabView::Journal: return "journal";
    case TabView::Tasks: return "tasks";
    case TabView::Editor: break;
  }
  return std::nullopt;
}

// Indexed by TabView: read_tab casts a position in this list to the enum and the writers index it
// by the enum's value, so the order must stay Editor, Journal, Tasks.
constexpr std::string_view kViews[] = {"editor", "journal", "tasks"};

// An absent or null view, note_path or scroll leaves the field at its default, while a wrong type
// or an unknown view word costs the whole tab. {"id": "a"} is an editor tab at scroll 0; {"id":
// "a", "view": 3} is dropped.
std::optional<LayoutTab> read_tab(const js::Value& v) {
  if (v.as_object() == nullptr) return std::nullopt;
  LayoutTab tab;
  const js::Value* id = member(v, "id");
  if (id == nullptr || id->as_string() == nullptr || id->as_string()->empty()) return std::nullopt;
  tab.id = *id->as_string();
  if (const js::Value* view = member(v, "view"); view != nullptr && !view->is_null()) {
    const std::string* word = view->as_string();
    if (word == nullptr) return std::nullopt;
    auto it = std::ranges::find(kViews, *word);
    if (it == std::end(kViews)) return std::nullopt;
    tab.view = static_cast<TabView>(it - std::begin(kViews));
  }
  if (const js::Value* path = member(v, "note_path"); path != nullptr && !path->is_null()) {
    const std::string* text = path->as_string();
    if (text == nullptr) return std::nullopt;
    if (!text->empty()) tab.note_path = *text;
  }
  if (const js::Value* scroll = member(v, "scroll"); scroll != nullptr && !scroll->is_null()) {
    auto x = number(*scroll);
    if (!x) return std::nullopt;
    tab.scroll = std::isfinite(*x) && *x >= 0 ? *x : 0;
  }
  return tab;
}

// Restores the rule that a group with tabs has an active tab naming one of them and an empty group
// has none. It must run after cap_tabs, or the active id could name a tab that was cut.
void set_active(LayoutGroup& group, const std::optional<std::string>& candidate) {
  if (group.tabs.empty()) {
    group.active_tab.reset();
  } else if (candidate && std::ranges::any_of(
                              group.tabs, [&](const LayoutTab& t) { return t.id == *candidate; })) {
    group.active_tab = candidate;
  } else {
    group.active_tab = group.tabs.front().id;
  }
}

std::optional<LayoutNode> build_group(const std::vector<const js::Value*>& tab_values,
                                      const js::Value* active, Taken& taken) {
  std::vector<LayoutTab> tabs;
  std::set<std::string> local;
  for (const js::Value* value : tab_values) {
    auto tab = read_tab(*value);
    if (!tab) continue;
    const auto single = singleton_name(tab->view);
    if (taken.ids.contains(tab->id) || local.contains(tab->id)) continue;
    if (single &&
        (taken.singletons.contains(std::string(*single)) || local.contains(std::string(*single)))) {
      continue;
    }
    local.insert(tab->id);
    if (single) local.insert(std::string(*single));
    tabs.push_back(std::move(*tab));
  }
  std::optional<std::string> candidate;
  if (active != nullptr && active->as_string() != nullptr) candidate = *active->as_string();
  LayoutGroup group;
  group.tabs = cap_tabs(std::move(tabs), candidate);
  // Only tabs that outlast the cap are recorded. The ones cut leave their ids and singleton views
  // free, so a later group may still bring them; recording them in the loop above would shut them
  // out of the whole layout.
  for (const LayoutTab& tab : group.tabs) {
    taken.ids.insert(tab.id);
    if (auto single = singleton_name(tab.view)) taken.singletons.insert(std::string(*single));
  }
  if (group.tabs.empty()) return std::nullopt;
  set_active(group, candidate);
  return LayoutNode{std::move(group)};
}

// The tab values of `v` and its descendants in pre-order, and the first
// present active value beside a tab list.
void gather(const js::Value& v, std::vector<const js::Value*>& tabs, const js::Value*& active) {
  if (v.as_object() == nullptr) return;
  if (const js::Value* list = member(v, "tabs"); list != nullptr && list->as_array() != nullptr) {
    for (const js::Value& t : *list->as_array()) tabs.push_back(&t);
    const js::Value* a = member(v, "active_tab");
    if (active == nullptr && a != nullptr && !a->is_null()) active = a;
  }
  if (const js::Value* children = member(v, "children");
      children != nullptr && children->as_array() != nullptr) {
    for (const js::Value& c : *children->as_array()) gather(c, tabs, active);
  }
}

// Ratios for the surviving children, scaled to sum to their count. `stored` belongs to all n
// original children and `kept` holds the survivors' original indexes. Stored {0.5, 1, 1.5} with
// kept {0, 1} gives 0.5 and 1, sum 1.5, k 2, so each is multiplied by 2 / 1.5: about 0.667 and
// 1.333.
std::vector<double> ratios_for(const js::Value* stored, std::size_t n,
                               const std::vector<std::size_t>& kept) {
  std::vector<double> all(n, 1.0);
  if (stored != nullptr && stored->as_array() != nullptr && stored->as_array()->size() == n) {
    std::vector<double> read;
    double sum = 0;
    for (const js::Value& r : *stored->as_array()) {
      auto x = number(r);
      // Stopping early leaves `read` shorter than n, so one bad ratio discards the whole stored
      // list.
      if (!x || !std::isfinite(*x) || *x <= 0) break;
      read.push_back(*x);
      sum += *x;
    }
    if (read.size() == n && std::abs(sum - static_cast<double>(n)) <= kTolerance) all = read;
  }
  std::vector<double> out;
  double sum = 0;
  for (std::size_t index : kept) {
    out.push_back(index < all.size() ? all[index] : 1.0);
    sum += out.back();
  }
  const double k = static_cast<double>(out.size());
  if (std::abs(sum - k) > kTolerance) {
    if (!std::isfinite(sum) || sum <= 0) {
      std::ranges::fill(out, 1.0);
    } else {
      for (double& r : out) r = r * k / sum;
    }
  }
  return out;
}

void groups_in(const LayoutNode& node, std::vector<const LayoutGroup*>& out) {
  if (const auto* g = std::get_if<LayoutGroup>(&node.node)) return out.push_back(g);
  for (const LayoutNode& c : std::get<LayoutSplit>(node.node).children) groups_in(c, out);
}

Json tab_json(const LayoutTab& tab) {
  Json out = Json::object();
  out["id"] = tab.id;
  out["view"] = kViews[static_cast<std::size_t>(tab.view)];
  out["note_path"] = tab.note_path ? Json(*tab.note_path) : Json();
  out["scroll"] = std::isfinite(tab.scroll) ? Json(tab.scroll) : Json();
  return out;
}

}  // namespace

// Defaulted here and not in the class, because comparing the children needs LayoutNode, which is
// still incomplete where LayoutSplit is declared.
bool LayoutSplit::operator==(const LayoutSplit&) const = default;

// Children are read left to right with the same `taken`, so the earlier pane keeps a contested id.
// None tells the parent split to leave this node out.
std::optional<LayoutNode> repair_node(const js::Value& value, std::size_t depth, Taken& taken) {
  const js::Value* kind = member(value, "kind");
  if (kind == nullptr || kind->as_string() == nullptr) return std::nullopt;
  const std::string& word = *kind->as_string();
  if (word == "group") {
    std::vector<const js::Value*> tabs;
    if (const js::Value* list = member(value, "tabs"); list && list->as_array()) {
      for (const js::Value& t : *list->as_array()) tabs.push_back(&t);
    }
    return build_group(tabs, member(value, "active_tab"), taken);
  }
  if (word != "split") return std::nullopt;
  const js::Value* axis = member(value, "axis");
  const std::string* axis_word = axis != nullptr ? axis->as_string() : nullptr;
  // With the root at depth 1, splits at depths 1 to 4 stay splits. One at depth 5, or one with an
  // unknown axis, becomes a single group of the tabs found under it.
  if (axis_word == nullptr || (*axis_word != "row" && *axis_word != "col") ||
      depth > kMaxSplitDepth) {
    std::vector<const js::Value*> tabs;
    const js::Value* active = nullptr;
    gather(value, tabs, active);
    return build_group(tabs, active, taken);
  }
  const js::Value* children = member(value, "children");
  if (children == nullptr || children->as_array() == nullptr) return std::nullopt;
  const js::Array& elements = *children->as_array();
  LayoutSplit split;
  split.axis = *axis_word == "row" ? SplitAxis::Row : SplitAxis::Col;
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (auto child = repair_node(elements[i], depth + 1, taken)) {
      split.children.push_back(std::move(*child));
      kept.push_back(i);
    }
  }
  if (split.children.empty()) return std::nullopt;
  // A split left with one child is replaced by that child, so a split returned from here has at
  // least two children, and merging one always lowers the group count.
  if (split.children.size() == 1) return std::move(split.children.front());
  split.ratios = ratios_for(member(value, "ratios"), elements.size(), kept);
  return LayoutNode{std::move(split)};
}

// Keys and words must match what repair_node and read_tab look up, because the session code feeds
// this value back through the reader. Non-finite numbers are passed on as they are, for the reader
// to repair.
js::Value to_value(const LayoutNode& node) {
  js::Object out;
  if (const auto* g = std::get_if<LayoutGroup>(&node.node)) {
    out.push_back({"kind", js::Value(std::string("group"))});
    js::Array tabs;
    for (const LayoutTab& t : g->tabs) {
      js::Object tab;
      tab.push_back({"id", js::Value(t.id)});
      tab.push_back({"view", js::Value(std::string(kViews[static_cast<std::size_t>(t.view)]))});
      tab.push_back({"note_path", t.note_path ? js::Value(*t.note_path) : js::Value()});
      tab.push_back({"scroll", js::Value(t.scroll)});
      tabs.emplace_back(std::move(tab));
    }
    out.push_back({"tabs", js::Value(std::move(tabs))});
    out.push_back({"active_tab", g->active_tab ? js::Value(*g->active_tab) : js::Value()});
    return js::Value(std::move(out));
  }
  const auto& s = std::get<LayoutSplit>(node.node);
  out.push_back({"kind", js::Value(std::string("split"))});
  out.push_back({"axis", js::Value(std::string(s.axis == SplitAxis::Row ? "row" : "col"))});
  js::Array ratios;
  for (double r : s.ratios) ratios.emplace_back(r);
  out.push_back({"ratios", js::Value(std::move(ratios))});
  js::Array children;
  for (const LayoutNode& c : s.children) children.push_back(to_value(c));
  out.push_back({"children", js::Value(std::move(children))});
  return js::Value(std::move(out));
}

// The tab keeps its id, so an active_tab that names it stays valid; the note path and scroll go
// with the old view.
void apply_modules(LayoutNode& node, const ModuleFlags& flags) {
  if (auto* g = std::get_if<LayoutGroup>(&node.node)) {
    for (LayoutTab& t : g->tabs) {
      if ((t.view == TabView::Journal && !flags.journal) ||
          (t.view == TabView::Tasks && !flags.tasks)) {
        t.view = TabView::Editor;
        t.note_path.reset();
        t.scroll = 0;
      }
    }
    return;
  }
  for (LayoutNode& c : std::get<LayoutSplit>(node.node).children) apply_modules(c, flags);
}

std::size_t group_count(const LayoutNode& node) {
  if (node.is_group()) return 1;
  std::size_t n = 0;
  for (const LayoutNode& c : std::get<LayoutSplit>(node.node).children) n += group_count(c);
  return n;
}

std::size_t depth(const LayoutNode& node) {
  if (node.is_group()) return 1;
  std::size_t deepest = 0;
  for (const LayoutNode& c : std::get<LayoutSplit>(node.node).children) {
    deepest = std::max(deepest, depth(c));
  }
  return deepest == 0 ? 1 : 1 + deepest;
}

// Joins the tabs of all groups from left to right, preferring the first group's active tab. Tabs
// past kMaxTabs are lost.
LayoutGroup flatten_to_group(const LayoutNode& node) {
  std::vector<const LayoutGroup*> groups;
  groups_in(node, groups);
  LayoutGroup out;
  std::vector<LayoutTab> tabs;
  for (const LayoutGroup* g : groups) tabs.insert(tabs.end(), g->tabs.begin(), g->tabs.end());
  const std::optional<std::string> candidate =
      groups.empty() ? std::nullopt : groups.front()->active_tab;
  out.tabs = cap_tabs(std::move(tabs), candidate);
  set_active(out, candidate);
  return out;
}

// Replaces one split, whose children all have depth 1, by a group. In a row of one group and a
// column of two groups the child depths are 1 and 2, so the column is merged and the row keeps two
// children and its ratios. The flag is true only when there was no split to merge.
std::pair<bool, LayoutNode> collapse_deepest(LayoutNode node) {
  if (node.is_group()) return {true, std::move(node)};
  auto& split = std::get<LayoutSplit>(node.node);
  std::size_t deepest = 0, at = 0;
  for (std::size_t i = 0; i < split.children.size(); ++i) {
    const std::size_t d = depth(split.children[i]);
    if (d > deepest) deepest = d, at = i;
  }
  if (deepest > 1) {
    split.children[at] = collapse_deepest(std::move(split.children[at])).second;
    return {false, std::move(node)};
  }
  return {false, LayoutNode{flatten_to_group(node)}};
}

// With 25 tabs and the active one at index 22, indexes 0 to 18 stay, the active tab replaces the
// one at index 19, and the rest are dropped. An active id found nowhere changes nothing.
std::vector<LayoutTab> cap_tabs(std::vector<LayoutTab> tabs,
                                const std::optional<std::string>& active) {
  if (tabs.size() <= kMaxTabs) return tabs;
  const auto first = tabs.begin() + static_cast<std::ptrdiff_t>(kMaxTabs);
  if (active &&
      std::none_of(tabs.begin(), first, [&](const LayoutTab& t) { return t.id == *active; })) {
    auto later =
        std::find_if(first, tabs.end(), [&](const LayoutTab& t) { return t.id == *active; });
    if (later != tabs.end()) tabs[kMaxTabs - 1] = *later;
  }
  tabs.resize(kMaxTabs);
  return tabs;
}

// Child indexes from the root to the leftmost group: empty when the root is itself a group, {0}
// for a split of groups.
std::vector<std::uint64_t> first_group_path(const LayoutNode& node) {
  std::vector<std::uint64_t> path;
  const LayoutNode* at = &node;
  while (const auto* s = std::get_if<LayoutSplit>(&at->node)) {
    if (s->children.empty()) break;
    path.push_back(0);
    at = &s->children.front();
  }
  return path;
}

Json to_json(const LayoutNode& node) {
  Json out = Json::object();
  if (const auto* g = std::get_if<LayoutGroup>(&node.node)) {
    out["kind"] = "group";
    Json tabs = Json::array();
    for (const LayoutTab& t : g->tabs) tabs.push_back(tab_json(t));
    out["tabs"] = std::move(tabs);
    out["active_tab"] = g->active_tab ? Json(*g->active_tab) : Json();
    return out;
  }
  const auto& s = std::get<LayoutSplit>(node.node);
  out["kind"] = "split";
  out["axis"] = s.axis == SplitAxis::Row ? "row" : "col";
  Json ratios = Json::array();
  // JSON has no form for a non-finite number. On reading, the null makes ratios_for fall back to
  // equal shares.
  for (double r : s.ratios) ratios.push_back(std::isfinite(r) ? Json(r) : Json());
  out["ratios"] = std::move(ratios);
  Json children = Json::array();
  for (const LayoutNode& c : s.children) children.push_back(to_json(c));
  out["children"] = std::move(children);
  return out;
}

}  // namespace nolvi::features::session::layout
