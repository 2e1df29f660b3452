#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "client/features/derived/derived.hpp"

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

struct Node {
  std::string key;
  GraphNodeKind kind = GraphNodeKind::Page;
  std::string name;  // the rel_path of a page, else the row's target
  std::string label;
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

// One kept link row's ends, by key.
struct Link {
  std::string source;
  std::string target;
};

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

// The nodes, sorted by key and each once, and the kept rows as links.
struct Drawn {
  std::vector<Node> nodes;
  std::vector<Link> links;
};

Drawn draw(const std::vector<PageRef>& pages, const std::vector<cache_db::GraphLinkRow>& rows) {
  std::vector<PageRef> kept_pages, template_pages;
  for (const PageRef& page : pages) {
    (cache_db::is_template_path(page.rel_path) ? template_pages : kept_pages).push_back(page);
  }
  const PageNameIndex names = page_name_index(kept_pages);
  // A link that only a template page answers takes no part.
  const PageNameIndex template_names = page_name_index(template_pages);

  std::unordered_map<std::string, Node> by_key;
  auto add = [&](GraphNodeKind kind, std::string_view name, std::string label) -> std::string {
    std::string key = key_of(kind, name);
    auto [it, fresh] = by_key.try_emplace(key);
    if (fresh) it->second = Node{key, kind, std::string(name), std::move(label)};
    return key;
  };
  for (const PageRef& page : kept_pages) add(GraphNodeKind::Page, page.rel_path, page.title);

  Drawn drawn;
  drawn.links.reserve(rows.size());
  for (const cache_db::GraphLinkRow& row : rows) {
    if (cache_db::is_template_path(row.source)) continue;
    std::string target;
    if (row.is_tag) {
      target = add(GraphNodeKind::Tag, row.target, "#" + row.target);
    } else if (const PageRef* page = lookup_target_page(names, row.target)) {
      target = key_of(GraphNodeKind::Page, page->rel_path);
    } else if (lookup_target_page(template_names, row.target) != nullptr) {
      continue;
    } else {
      target = add(GraphNodeKind::Unresolved, row.target, row.target);
    }
    drawn.links.push_back({key_of(GraphNodeKind::Page, row.source), std::move(target)});
  }

  drawn.nodes.reserve(by_key.size());
  for (auto& [key, node] : by_key) drawn.nodes.push_back(std::move(node));
  std::sort(drawn.nodes.begin(), drawn.nodes.end(),
            [](const Node& a, const Node& b) { return a.key < b.key; });
  return drawn;
}

// The distinct pairs of the links, in ascending (lower, higher) order, and
// each node's number of neighbours.
std::vector<Pair> pair_up(std::vector<Node>& nodes, const std::vector<Link>& links) {
  std::unordered_map<std::string_view, std::uint32_t> index;
  index.reserve(nodes.size());
  for (std::uint32_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].key, i);

  std::vector<std::uint64_t> packed;
  packed.reserve(links.size());
  for (const Link& link : links) {
    auto a = index.find(link.source);
    auto b = index.find(link.target);
    // A source page left out of the page list has no node.
    if (a == index.end() || b == index.end() || a->second == b->second) continue;
    const std::uint64_t lo = std::min(a->second, b->second);
    const std::uint64_t hi = std::max(a->second, b->second);
    packed.push_back(lo << 32 | hi);
  }
  std::sort(packed.begin(), packed.end());

  std::vector<Pair> pairs;
  for (std::uint64_t p : packed) {
    if (!pairs.empty() && (std::uint64_t{pairs.back().lo} << 32 | pairs.back().hi) == p) {
      ++pairs.back().rows;
      continue;
    }
    pairs.push_back({static_cast<std::uint32_t>(p >> 32), static_cast<std::uint32_t>(p), 1});
  }
  for (const Pair& pair : pairs) {
    for (std::uint32_t end : {pair.lo, pair.hi}) {
      if (nodes[end].vault_degree != kSaturated) ++nodes[end].vault_degree;
    }
  }
  return pairs;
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
  Drawn drawn = draw(pages, rows);
  std::vector<Node>& nodes = drawn.nodes;
  const std::vector<Pair> pairs = pair_up(nodes, drawn.links);

  GraphSnapshot out;
  out.epoch = epoch;

  std::vector<std::uint32_t> shown;  // vault indexes in shown order
  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    if (passes(nodes[i], filters)) shown.push_back(i);
  }
  std::vector<bool> passing(nodes.size(), false);
  for (std::uint32_t i : shown) passing[i] = true;
  out.totals.nodes = saturated(shown.size());
  out.totals.edges = saturated(static_cast<std::size_t>(std::count_if(
      pairs.begin(), pairs.end(), [&](const Pair& p) { return passing[p.lo] && passing[p.hi]; })));

  if (shown.size() > kGraphNodeCap) {
    // The best connected nodes stay; the vault index order is the key order.
    std::sort(shown.begin(), shown.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (nodes[a].vault_degree != nodes[b].vault_degree) {
        return nodes[a].vault_degree > nodes[b].vault_degree;
      }
      return a < b;
    });
    out.truncation.push_back({GraphTruncation::Cause::Nodes, kGraphNodeCap, out.totals.nodes});
    shown.resize(kGraphNodeCap);
  }
  constexpr std::uint32_t kHidden = kSaturated;
  std::vector<std::uint32_t> shown_idx(nodes.size(), kHidden);
  for (std::uint32_t i = 0; i < shown.size(); ++i) shown_idx[shown[i]] = i;

  std::vector<const Pair*> kept;
  for (const Pair& p : pairs) {
    if (shown_idx[p.lo] != kHidden && shown_idx[p.hi] != kHidden) kept.push_back(&p);
  }
  if (kept.size() > kGraphEdgeCap) {
    // The heaviest edges stay; between equal weights the lower ends' keys,
    // then the higher ends', decide, and the vault index order is the key
    // order.
    std::sort(kept.begin(), kept.end(), [](const Pair* a, const Pair* b) {
      if (a->weight() != b->weight()) return a->weight() > b->weight();
      if (a->lo != b->lo) return a->lo < b->lo;
      return a->hi < b->hi;
    });
    out.truncation.push_back(
        {GraphTruncation::Cause::Edges, kGraphEdgeCap, saturated(kept.size())});
    kept.resize(kGraphEdgeCap);
    std::sort(kept.begin(), kept.end(), [](const Pair* a, const Pair* b) {
      return a->lo != b->lo ? a->lo < b->lo : a->hi < b->hi;
    });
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
    Node& node = nodes[shown[i]];
    out.seed = fnv1a32(fnv1a32(out.seed, node.key), std::string_view("\0", 1));
    GraphNode shown_node;
    shown_node.idx = i;
    shown_node.key = std::move(node.key);
    shown_node.kind = node.kind;
    if (node.kind == GraphNodeKind::Page) shown_node.rel_path = std::move(node.name);
    shown_node.label = std::move(node.label);
    shown_node.degree = degree[i];
    shown_node.vault_degree = node.vault_degree;
    shown_node.is_orphan = node.vault_degree == 0;
    shown_node.is_hub = node.vault_degree >= kGraphHubDegree;
    shown_node.size_bucket = size_bucket(node.vault_degree);
    out.nodes.push_back(std::move(shown_node));
  }
  return out;
}

Result<GraphSnapshot> graph_snapshot(platform::shell::App& app, kernel::config::AppState& state,
                                     cache_db::CacheDb& cache, IndexState& index,
                                     std::string_view vault_id, const GraphFilters& filters) {
  struct Read {
    std::vector<PageRef> pages;
    std::vector<cache_db::GraphLinkRow> rows;
    std::uint64_t epoch = 0;
  };
  auto read = query_reconciled(app, state, cache, index, vault_id,
                               [&](sqlstore::Connection& conn) -> Result<Read> {
                                 auto pages = cache_db::load_page_names(conn);
                                 if (!pages) return std::unexpected(std::move(pages.error()));
                                 auto rows = cache_db::load_graph_link_rows(conn);
                                 if (!rows) return std::unexpected(std::move(rows.error()));
                                 // Only a snapshot whose reads succeeded takes an epoch.
                                 auto epoch = index.next_graph_epoch(vault_id);
                                 if (!epoch) return std::unexpected(std::move(epoch.error()));
                                 return Read{std::move(*pages), std::move(*rows), *epoch};
                               });
  if (!read) return std::unexpected(std::move(read.error()));
  return assemble_graph(read->pages, read->rows, filters, read->epoch);
}

Json to_json(const GraphSnapshot& graph) {
  Json nodes = Json::array();
  for (const GraphNode& n : graph.nodes) {
    Json node = Json::object();
    node["idx"] = n.idx;
    node["key"] = n.key;
    node["kind"] = kind_token(n.kind);
    node["rel_path"] = n.rel_path ? Json(*n.rel_path) : Json(nullptr);
    node["label"] = n.label;
    node["degree"] = n.degree;
    node["vault_degree"] = n.vault_degree;
    node["is_orphan"] = n.is_orphan;
    node["is_hub"] = n.is_hub;
    node["size_bucket"] = n.size_bucket;
    nodes.push_back(std::move(node));
  }
  Json edges = Json::array();
  for (const GraphEdge& e : graph.edges) {
    Json edge = Json::object();
    edge["source"] = e.source;
    edge["target"] = e.target;
    edge["weight"] = e.weight;
    edges.push_back(std::move(edge));
  }
  Json truncation = Json::array();
  for (const GraphTruncation& t : graph.truncation) {
    Json entry = Json::object();
    entry["cause"] = t.cause == GraphTruncation::Cause::Nodes ? "nodes" : "edges";
    entry["shown"] = t.shown;
    entry["total"] = t.total;
    truncation.push_back(std::move(entry));
  }
  Json totals = Json::object();
  totals["nodes"] = graph.totals.nodes;
  totals["edges"] = graph.totals.edges;
  Json out = Json::object();
  out["epoch"] = graph.epoch;
  out["nodes"] = std::move(nodes);
  out["edges"] = std::move(edges);
  out["truncation"] = std::move(truncation);
  out["totals"] = std::move(totals);
  out["seed"] = graph.seed;
  return out;
}

}  // namespace nolvi::features::derived
