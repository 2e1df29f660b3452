#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>

#include "client/base/json_members.hpp"
#include "client/error/json_text.hpp"
#include "client/features/derived/graph.hpp"
#include "client/features/derived/links.hpp"
#include "client/kernel/cache_db/kept.hpp"

// The vault's link graph for the graph view: pages, tags and unresolved
// targets as nodes, links as undirected weighted edges, drawn from the
// index's rows in memory and capped so that a large vault still answers a
// drawable graph, with totals saying what was left out.
namespace nolvi::features::derived {
namespace {

namespace cache_db = kernel::cache_db;
using Json = nlohmann::ordered_json;

constexpr std::uint32_t kSaturated = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kFnvBasis = 2166136261u;
constexpr std::uint32_t kFnvPrime = 16777619u;

std::uint32_t saturated(std::size_t n) {
  return n > kSaturated ? kSaturated : static_cast<std::uint32_t>(n);
}

// Texts are views into the rows the graph is drawn from; a node's key and
// label are made only when it is shown.
struct Node {
  GraphNodeKind kind = GraphNodeKind::Page;
  std::string_view name;   // the rel_path of a page, else the row's target
  std::string_view title;  // a page's
  std::uint32_t vault_degree = 0;
};

std::string key_of(GraphNodeKind kind, std::string_view name) {
  switch (kind) {
    case GraphNodeKind::Page: return "page:" + std::string(name);
    case GraphNodeKind::Tag: return "tag:" + std::string(name);
    case GraphNodeKind::Unresolved: return "unresolved:" + std::string(name);
  }
  return {};
}

constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

using RowLink = cache_db::GraphRows::Link;

// A pair of vault indexes, the lower first, and its number of rows.
struct Pair {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  std::uint64_t rows = 0;
  std::uint16_t weight() const {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(rows, 65535));
  }
};

std::string_view kind_token(GraphNodeKind kind) {
  switch (kind) {
    case GraphNodeKind::Page: return "page";
    case GraphNodeKind::Tag: return "tag";
    case GraphNodeKind::Unresolved: return "unresolved";
  }
  return "page";
}

std::uint8_t size_bucket(std::uint32_t vault_degree) {
  const auto root = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(vault_degree)));
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(root, 4));
}

bool passes(const Node& node, const GraphFilters& filters) {
  if (filters.orphans_only) return node.vault_degree == 0;
  switch (node.kind) {
    case GraphNodeKind::Page: return true;
    case GraphNodeKind::Tag: return filters.include_tags;
    case GraphNodeKind::Unresolved: return filters.include_unresolved;
  }
  return false;
}

std::uint32_t fnv1a32(std::uint32_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= kFnvPrime;
  }
  return hash;
}

// The nodes, sorted by key and each once, and every kept row between two
// distinct nodes as the pair of their vault indexes, packed as
// (lower << 32 | higher).
struct Drawn {
  std::vector<Node> nodes;
  std::vector<std::uint64_t> pairs;
};

// Distinct names (tag or unresolved targets) met in a pass, numbered in
// order of first sight and ranked in byte order at the end.
struct Names {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  std::vector<std::string_view> list;
  std::uint32_t id(std::string_view name) {
    auto [it, fresh] = ids.try_emplace(name, static_cast<std::uint32_t>(list.size()));
    if (fresh) list.push_back(name);
    return it->second;
  }
  // rank[id] = the name's position in byte order.
  std::vector<std::uint32_t> ranks(std::vector<std::string_view>& sorted) const {
    std::vector<std::uint32_t> order(list.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return list[a] < list[b]; });
    std::vector<std::uint32_t> rank(list.size());
    sorted.clear();
    for (std::uint32_t r = 0; r < order.size(); ++r) {
      rank[order[r]] = r;
      sorted.push_back(list[order[r]]);
    }
    return rank;
  }
};

// What the graph takes from the page list alone: which pages are
// templates, the name indexes links resolve against, and the page nodes
// (each path once with the first title listed, by rel_path). Made while
// the link rows are read. It keeps views of the list's elements and of its
// own, so it stays where it is made; the list's elements stay too.
struct PageSide {
  explicit PageSide(const std::vector<PageRef>& pages)
      : is_template(pages.size(), false),
        names(page_name_index(split(pages))),
        template_names(page_name_index(template_pages)) {
    const std::vector<PageRef>& kept_pages = template_pages.empty() ? pages : copied;
    kept_data = kept_pages.data();
    std::vector<std::uint32_t> by_path(kept_pages.size());
    for (std::uint32_t k = 0; k < by_path.size(); ++k) by_path[k] = k;
    const auto path_order = [&](std::uint32_t a, std::uint32_t b) {
      return kept_pages[a].rel_path < kept_pages[b].rel_path;
    };
    // The pages mostly come sorted already.
    if (!std::is_sorted(by_path.begin(), by_path.end(), path_order)) {
      std::stable_sort(by_path.begin(), by_path.end(), path_order);
    }
    node_of_kept.resize(kept_pages.size());
    for (std::uint32_t k : by_path) {
      // The caller's list, whose elements outlive the nodes' views.
      const PageRef& page = pages[kept_at[k]];
      if (page_nodes.empty() || page_nodes.back().name != page.rel_path) {
        page_nodes.push_back(Node{GraphNodeKind::Page, page.rel_path, page.title});
      }
      node_of_kept[k] = static_cast<std::uint32_t>(page_nodes.size() - 1);
    }
    node_of_page.assign(pages.size(), kNoNode);
    for (std::uint32_t k = 0; k < kept_at.size(); ++k) node_of_page[kept_at[k]] = node_of_kept[k];
  }
  PageSide(const PageSide&) = delete;
  PageSide& operator=(const PageSide&) = delete;

  // The node of the page a wikilink target names, or kNoNode.
  std::uint32_t page_node(std::string_view target) const {
    const PageRef* page = lookup_target_page(names, target);
    return page == nullptr ? kNoNode : node_of_kept[static_cast<std::size_t>(page - kept_data)];
  }
  // Whether a template page answers the target (asked when no kept page
  // does).
  bool template_answers(std::string_view target) const {
    return lookup_target_page(template_names, target) != nullptr;
  }

  std::vector<PageRef> copied, template_pages;  // kept pages, when some are templates
  std::vector<std::uint32_t> kept_at;           // the list position of each kept page
  std::vector<bool> is_template;
  const PageNameIndex names;
  // A link that only a template page answers takes no part.
  const PageNameIndex template_names;
  const PageRef* kept_data = nullptr;
  std::vector<Node> page_nodes;
  std::vector<std::uint32_t> node_of_kept;
  std::vector<std::uint32_t> node_of_page;  // kNoNode for a template page

 private:
  // Sorts the list into kept and template pages; the kept ones, which the
  // name index is made of.
  const std::vector<PageRef>& split(const std::vector<PageRef>& pages) {
    for (std::uint32_t i = 0; i < pages.size(); ++i) {
      if (cache_db::is_template_path(pages[i].rel_path)) {
        template_pages.push_back(pages[i]);
        is_template[i] = true;
      } else {
        kept_at.push_back(i);
      }
    }
    // Without template pages every page is kept, in the caller's list.
    if (template_pages.empty()) return pages;
    copied.reserve(kept_at.size());
    for (std::uint32_t i : kept_at) copied.push_back(pages[i]);
    return copied;
  }
};

// Node keys sort pages (by rel_path) before tags before unresolved targets
// (each by name), so vault indexes are given in that order without
// building a key per link.
// A link's source is a page of the side's list by position, or kNoNode for
// a page the list lacks.
Drawn draw(const PageSide& side, std::span<const std::string> targets,
           std::span<const RowLink> links) {
  Drawn drawn;
  drawn.nodes = side.page_nodes;
  const std::vector<bool>& is_template = side.is_template;
  const std::vector<std::uint32_t>& node_of_page = side.node_of_page;

  // Targets first by kind and first sight; made vault indexes below. Each
  // distinct target is resolved once, as a tag and as a wikilink apart.
  enum class End : std::uint8_t { Page, Tag, Unresolved, None };
  struct Pending {
    std::uint32_t source;
    End end;
    std::uint32_t id;  // a node for a page, else a name id
  };
  struct Resolved {
    End end = End::None;
    std::uint32_t id = 0;
    bool known = false;
  };
  std::vector<Resolved> as_tag(targets.size()), as_link(targets.size());
  Names tags, unresolved;
  std::vector<Pending> pending;
  pending.reserve(links.size());
  for (const RowLink& link : links) {
    if (link.source != kNoNode && is_template[link.source]) continue;
    const std::uint32_t source = link.source == kNoNode ? kNoNode : node_of_page[link.source];
    Resolved& to = (link.is_tag ? as_tag : as_link)[link.target];
    if (!to.known) {
      const std::string_view target = targets[link.target];
      to.known = true;
      if (link.is_tag) {
        to = {End::Tag, tags.id(target), true};
      } else if (const std::uint32_t page = side.page_node(target); page != kNoNode) {
        to = {End::Page, page, true};
      } else if (!side.template_answers(target)) {
        to = {End::Unresolved, unresolved.id(target), true};
      }
    }
    if (to.end != End::None) pending.push_back({source, to.end, to.id});
  }

  std::vector<std::string_view> sorted;
  const auto first_tag = static_cast<std::uint32_t>(drawn.nodes.size());
  const std::vector<std::uint32_t> tag_rank = tags.ranks(sorted);
  for (std::string_view name : sorted) {
    drawn.nodes.push_back(Node{GraphNodeKind::Tag, name, {}});
  }
  const auto first_unresolved = static_cast<std::uint32_t>(drawn.nodes.size());
  const std::vector<std::uint32_t> unresolved_rank = unresolved.ranks(sorted);
  for (std::string_view name : sorted) {
    drawn.nodes.push_back(Node{GraphNodeKind::Unresolved, name, {}});
  }

  drawn.pairs.reserve(pending.size());
  for (const Pending& p : pending) {
    // A source page left out of the page list has no node.
    if (p.source == kNoNode) continue;
    std::uint32_t target = p.id;
    if (p.end == End::Tag) target = first_tag + tag_rank[p.id];
    if (p.end == End::Unresolved) target = first_unresolved + unresolved_rank[p.id];
    if (p.source == target) continue;
    const std::uint64_t lo = std::min(p.source, target), hi = std::max(p.source, target);
    drawn.pairs.push_back(lo << 32 | hi);
  }
  return drawn;
}

// Sorts pairs packed as (lower << 32 | higher), both below `bound`: by
// counting, the higher end then the lower (two stable passes), which for a
// vault's hundred thousand links is several times quicker than comparing.
void sort_packed(std::vector<std::uint64_t>& packed, std::size_t bound) {
  if (packed.size() < 1024 || bound > (std::size_t{1} << 24)) {
    std::sort(packed.begin(), packed.end());
    return;
  }
  std::vector<std::uint64_t> scratch(packed.size());
  std::vector<std::uint32_t> count(bound + 1);
  for (const int shift : {0, 32}) {
    std::fill(count.begin(), count.end(), 0);
    for (std::uint64_t p : packed) ++count[((p >> shift) & 0xffffffffu) + 1];
    for (std::size_t i = 1; i <= bound; ++i) count[i] += count[i - 1];
    for (std::uint64_t p : packed) scratch[count[(p >> shift) & 0xffffffffu]++] = p;
    packed.swap(scratch);
  }
}

// The distinct pairs, in ascending (lower, higher) order, and each node's
// number of neighbours.
std::vector<Pair> pair_up(std::vector<Node>& nodes, std::vector<std::uint64_t>& packed) {
  sort_packed(packed, nodes.size());
  std::vector<Pair> pairs;
  pairs.reserve(packed.size());
  std::uint64_t last = 0;
  for (std::uint64_t p : packed) {
    // No pair joins a node to itself, so 0 is never one.
    if (p == last) {
      ++pairs.back().rows;
      continue;
    }
    last = p;
    pairs.push_back({static_cast<std::uint32_t>(p >> 32), static_cast<std::uint32_t>(p), 1});
    for (std::uint32_t end : {pairs.back().lo, pairs.back().hi}) {
      if (nodes[end].vault_degree != kSaturated) ++nodes[end].vault_degree;
    }
  }
  return pairs;
}

// The whole graph, before any filter or cap: every node with its number of
// neighbours, and the distinct pairs of neighbours with their rows. It
// keeps views of the texts it was drawn from.
struct Whole {
  std::vector<Node> nodes;
  std::vector<Pair> pairs;
};

Whole draw_whole(const PageSide& side, std::span<const std::string> targets,
                 std::span<const RowLink> links) {
  Drawn drawn = draw(side, targets, links);
  Whole whole;
  whole.pairs = pair_up(drawn.nodes, drawn.pairs);
  whole.nodes = std::move(drawn.nodes);
  return whole;
}

// What the filters and caps leave of the whole graph, as the reply shows it.
GraphSnapshot show(const Whole& whole, const GraphFilters& filters, std::uint64_t epoch);

GraphSnapshot assemble(const PageSide& side, std::span<const std::string> targets,
                       std::span<const RowLink> links, const GraphFilters& filters,
                       std::uint64_t epoch) {
  return show(draw_whole(side, targets, links), filters, epoch);
}

}  // namespace

PageNameIndex page_name_index(const std::vector<PageRef>& pages) { return PageNameIndex(pages); }

const PageRef* lookup_target_page(const PageNameIndex& index, std::string_view target) {
  return index.pick(target);
}

Result<std::uint64_t> IndexState::next_graph_epoch(std::string_view vault_id) {
  auto guard = graph_epochs_.lock();
  if (guard.poisoned()) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, std::string(kIndexStatePoisoned))));
  }
  auto it = guard->try_emplace(std::string(vault_id), 0).first;
  return ++it->second;
}

GraphSnapshot assemble_graph(const std::vector<PageRef>& pages,
                             const std::vector<cache_db::GraphLinkRow>& rows,
                             const GraphFilters& filters, std::uint64_t epoch) {
  std::unordered_map<std::string_view, std::uint32_t> listed;
  for (std::uint32_t i = 0; i < pages.size(); ++i) listed.try_emplace(pages[i].rel_path, i);
  std::unordered_map<std::string_view, std::uint32_t> target_ids;
  std::vector<std::string> targets;
  std::vector<RowLink> links;
  links.reserve(rows.size());
  for (const cache_db::GraphLinkRow& row : rows) {
    auto source = listed.find(row.source);
    // A row of a template page takes no part, listed or not.
    if (source == listed.end() && cache_db::is_template_path(row.source)) continue;
    auto [target, fresh] =
        target_ids.try_emplace(row.target, static_cast<std::uint32_t>(targets.size()));
    if (fresh) targets.push_back(row.target);
    links.push_back(
        {source == listed.end() ? kNoNode : source->second, row.is_tag, target->second});
  }
  const PageSide side(pages);
  return assemble(side, targets, links, filters, epoch);
}

GraphSnapshot assemble_graph(const cache_db::GraphRows& rows, const GraphFilters& filters,
                             std::uint64_t epoch) {
  const PageSide side(rows.pages);
  return assemble(side, rows.targets, rows.links, filters, epoch);
}

namespace {

GraphSnapshot show(const Whole& whole, const GraphFilters& filters, std::uint64_t epoch) {
  const std::vector<Node>& nodes = whole.nodes;
  const std::vector<Pair>& pairs = whole.pairs;

  GraphSnapshot out;
  out.epoch = epoch;

  std::vector<std::uint32_t> shown;  // vault indexes in shown order
  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    if (passes(nodes[i], filters)) shown.push_back(i);
  }
  // Each node's place: its idx when shown, else whether it passes the
  // filters (counted in the totals) or not.
  constexpr std::uint32_t kFiltered = kSaturated, kCut = kSaturated - 1;
  std::vector<std::uint32_t> shown_idx(nodes.size(), kFiltered);
  for (std::uint32_t i : shown) shown_idx[i] = kCut;
  out.totals.nodes = saturated(shown.size());

  if (shown.size() > kGraphNodeCap) {
    // The best connected nodes stay; the vault index order is the key order.
    // The order is total, so choosing the kept ones first and sorting only
    // them gives the same list as sorting all.
    const auto better = [&](std::uint32_t a, std::uint32_t b) {
      if (nodes[a].vault_degree != nodes[b].vault_degree) {
        return nodes[a].vault_degree > nodes[b].vault_degree;
      }
      return a < b;
    };
    std::nth_element(shown.begin(), shown.begin() + kGraphNodeCap, shown.end(), better);
    shown.resize(kGraphNodeCap);
    std::sort(shown.begin(), shown.end(), better);
    out.truncation.push_back({GraphTruncation::Cause::Nodes, kGraphNodeCap, out.totals.nodes});
  }
  for (std::uint32_t i = 0; i < shown.size(); ++i) shown_idx[shown[i]] = i;

  // In one pass: the pairs between passing nodes are counted, those
  // between shown nodes kept.
  std::size_t passing_pairs = 0;
  std::vector<const Pair*> kept;
  for (const Pair& p : pairs) {
    const std::uint32_t lo = shown_idx[p.lo], hi = shown_idx[p.hi];
    if (lo == kFiltered || hi == kFiltered) continue;
    ++passing_pairs;
    if (lo != kCut && hi != kCut) kept.push_back(&p);
  }
  out.totals.edges = saturated(passing_pairs);
  if (kept.size() > kGraphEdgeCap) {
    // The heaviest edges stay; between equal weights the lower ends' keys,
    // then the higher ends', decide. The kept pairs are in (lower, higher)
    // vault index order, which is that key order: so every pair heavier
    // than the lightest weight that stays is kept, and of that weight the
    // first ones met. Weights are counted rather than sorted.
    std::vector<std::uint32_t> of_weight(std::size_t{65536}, 0);
    for (const Pair* p : kept) ++of_weight[p->weight()];
    // Every weight is at least 1 and there are more pairs than the cap, so
    // the walk stops above 0.
    std::uint32_t least = 65535;
    std::size_t heavier = 0;
    while (heavier + of_weight[least] < kGraphEdgeCap) heavier += of_weight[least--];
    std::size_t of_least = kGraphEdgeCap - heavier;
    out.truncation.push_back(
        {GraphTruncation::Cause::Edges, kGraphEdgeCap, saturated(kept.size())});
    std::size_t n = 0;
    for (const Pair* p : kept) {
      const std::uint16_t weight = p->weight();
      if (weight > least || (weight == least && of_least > 0)) {
        if (weight == least) --of_least;
        kept[n++] = p;
      }
    }
    kept.resize(n);
  }

  std::vector<std::uint32_t> degree(shown.size(), 0);
  out.edges.reserve(kept.size());
  for (const Pair* p : kept) {
    const std::uint32_t source = shown_idx[p->lo], target = shown_idx[p->hi];
    out.edges.push_back({source, target, p->weight()});
    ++degree[source];
    ++degree[target];
  }

  out.seed = kFnvBasis;
  out.nodes.reserve(shown.size());
  for (std::uint32_t i = 0; i < shown.size(); ++i) {
    const Node& node = nodes[shown[i]];
    GraphNode shown_node;
    shown_node.idx = i;
    shown_node.key = key_of(node.kind, node.name);
    out.seed = fnv1a32(fnv1a32(out.seed, shown_node.key), std::string_view("\0", 1));
    shown_node.kind = node.kind;
    switch (node.kind) {
      case GraphNodeKind::Page:
        shown_node.rel_path = std::string(node.name);
        shown_node.label = std::string(node.title);
        break;
      case GraphNodeKind::Tag: shown_node.label = "#" + std::string(node.name); break;
      case GraphNodeKind::Unresolved: shown_node.label = std::string(node.name); break;
    }
    shown_node.degree = degree[i];
    shown_node.vault_degree = node.vault_degree;
    shown_node.is_orphan = node.vault_degree == 0;
    shown_node.is_hub = node.vault_degree >= kGraphHubDegree;
    shown_node.size_bucket = size_bucket(node.vault_degree);
    out.nodes.push_back(std::move(shown_node));
  }
  return out;
}

}  // namespace

namespace {

// What a snapshot reads from the store, drawn into the whole graph. Kept
// with the store's connection until the store changes (kept_read), so that
// snapshots of an unchanged vault only apply their filters and caps.
struct GraphRead {
  // The pages' and targets' texts the graph's nodes are views of; they
  // stay where they are while this lives. The link rows are dropped once
  // drawn.
  cache_db::GraphRows rows;
  Whole whole;
};

}  // namespace

Result<GraphSnapshot> graph_snapshot(platform::shell::App& app, kernel::config::AppState& state,
                                     cache_db::CacheDb& cache, IndexState& index,
                                     std::string_view vault_id, const GraphFilters& filters) {
  struct Read {
    std::shared_ptr<const GraphRead> graph;
    std::uint64_t epoch = 0;
  };
  auto read = query_reconciled(
      app, state, cache, index, vault_id, [&](sqlstore::Connection& conn) -> Result<Read> {
        using Kept = std::shared_ptr<const GraphRead>;
        auto graph =
            cache_db::kept_read<GraphRead>(conn, [](sqlstore::Connection& c) -> Result<Kept> {
              // Made from the rows' pages while their links are read; it
              // keeps views of the pages, which stay where they are in the
              // rows however these are moved.
              std::unique_ptr<const PageSide> side;
              // As many ranges at once as a long listing.
              auto rows = cache_db::load_graph_rows(c, {.parts = listing_split().parts},
                                                    [&](const std::vector<PageRef>& pages) {
                                                      side = std::make_unique<PageSide>(pages);
                                                    });
              if (!rows) return std::unexpected(std::move(rows.error()));
              auto fresh = std::make_shared<GraphRead>();
              fresh->rows = std::move(*rows);
              fresh->whole = draw_whole(*side, fresh->rows.targets, fresh->rows.links);
              std::vector<RowLink>().swap(fresh->rows.links);
              return fresh;
            });
        if (!graph) return std::unexpected(std::move(graph.error()));
        // Only a snapshot whose reads succeeded takes an epoch.
        auto epoch = index.next_graph_epoch(vault_id);
        if (!epoch) return std::unexpected(std::move(epoch.error()));
        return Read{std::move(*graph), *epoch};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return show(read->graph->whole, filters, read->epoch);
}

Json to_json(const GraphSnapshot& graph) {
  Json nodes = Json::array();
  nodes.get_ref<Json::array_t&>().reserve(graph.nodes.size());
  for (const GraphNode& n : graph.nodes) {
    nodes.push_back(base::JsonMembers(10)
                        .add("idx", n.idx)
                        .add("key", n.key)
                        .add("kind", kind_token(n.kind))
                        .add("rel_path", n.rel_path ? Json(*n.rel_path) : Json(nullptr))
                        .add("label", n.label)
                        .add("degree", n.degree)
                        .add("vault_degree", n.vault_degree)
                        .add("is_orphan", n.is_orphan)
                        .add("is_hub", n.is_hub)
                        .add("size_bucket", n.size_bucket)
                        .take());
  }
  Json edges = Json::array();
  edges.get_ref<Json::array_t&>().reserve(graph.edges.size());
  for (const GraphEdge& e : graph.edges) {
    edges.push_back(base::JsonMembers(3)
                        .add("source", e.source)
                        .add("target", e.target)
                        .add("weight", e.weight)
                        .take());
  }
  Json truncation = Json::array();
  for (const GraphTruncation& t : graph.truncation) {
    truncation.push_back(
        base::JsonMembers(3)
            .add("cause", t.cause == GraphTruncation::Cause::Nodes ? "nodes" : "edges")
            .add("shown", t.shown)
            .add("total", t.total)
            .take());
  }
  return base::JsonMembers(6)
      .add("epoch", graph.epoch)
      .add("nodes", std::move(nodes))
      .add("edges", std::move(edges))
      .add("truncation", std::move(truncation))
      .add("totals", base::JsonMembers(2)
                         .add("nodes", graph.totals.nodes)
                         .add("edges", graph.totals.edges)
                         .take())
      .add("seed", graph.seed)
      .take();
}

std::string to_json_text(const GraphSnapshot& graph) {
  std::string out;
  // About what a node and an edge take, so the text grows once or twice.
  out.reserve(256 + graph.nodes.size() * 192 + graph.edges.size() * 40);
  // Each member is written with what comes before its value.
  const auto number = [&](std::string_view head, std::uint64_t n) {
    out += head;
    out += std::to_string(n);
  };
  const auto flag = [&](std::string_view head, bool b) {
    out += head;
    out += b ? "true" : "false";
  };
  const auto text = [&](std::string_view head, std::string_view t) {
    out += head;
    append_json_string(out, t);
  };
  const auto list = [&](std::string_view head, const auto& items, const auto& write) {
    out += head;
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      write(items[i]);
    }
    out += ']';
  };
  number("{\"epoch\":", graph.epoch);
  list(",\"nodes\":", graph.nodes, [&](const GraphNode& n) {
    number("{\"idx\":", n.idx);
    text(",\"key\":", n.key);
    text(",\"kind\":", kind_token(n.kind));
    if (n.rel_path) {
      text(",\"rel_path\":", *n.rel_path);
    } else {
      out += ",\"rel_path\":null";
    }
    text(",\"label\":", n.label);
    number(",\"degree\":", n.degree);
    number(",\"vault_degree\":", n.vault_degree);
    flag(",\"is_orphan\":", n.is_orphan);
    flag(",\"is_hub\":", n.is_hub);
    number(",\"size_bucket\":", n.size_bucket);
    out += '}';
  });
  list(",\"edges\":", graph.edges, [&](const GraphEdge& e) {
    number("{\"source\":", e.source);
    number(",\"target\":", e.target);
    number(",\"weight\":", e.weight);
    out += '}';
  });
  list(",\"truncation\":", graph.truncation, [&](const GraphTruncation& t) {
    text("{\"cause\":", t.cause == GraphTruncation::Cause::Nodes ? "nodes" : "edges");
    number(",\"shown\":", t.shown);
    number(",\"total\":", t.total);
    out += '}';
  });
  number(",\"totals\":{\"nodes\":", graph.totals.nodes);
  number(",\"edges\":", graph.totals.edges);
  number("},\"seed\":", graph.seed);
  out += '}';
  return out;
}

}  // namespace nolvi::features::derived
