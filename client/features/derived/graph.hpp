#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/features/derived/guard.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/cache_db/graph.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"

// Link targets and the link graph.
//
// What the front end writes inside a wikilink to a note, and the vault's
// link graph (pages, tags and unresolved targets, template pages left out),
// both read from the index:
//
//   auto target = derived::link_target(app, state, cache, index, "v1", "notes/Plan.md");
//   auto graph = derived::graph_snapshot(app, state, cache, index, "v1", {.include_tags = true});
namespace nolvi::features::derived {

using kernel::cache_db::PageRef;

struct LinkTarget {
  std::string insert_target;
};
// {"insert_target"}.
nlohmann::ordered_json to_json(const LinkTarget& target);

// The insert target of the note at `rel_path`, which must be a regular
// file (no folder, no link) whose extension is "md" in lower case, else
// InvalidPath "not a note: {rel_path}". A note the index doesn't hold gets
// its path form.
Result<LinkTarget> link_target(platform::shell::App& app, kernel::config::AppState& state,
                               kernel::cache_db::CacheDb& cache, IndexState& index,
                               std::string_view vault_id, std::string_view rel_path);

// The page-name match rule over a page list, built once for many lookups;
// the list must outlive it.
using PageNameIndex = kernel::cache_db::LinkTargets;
PageNameIndex page_name_index(const std::vector<PageRef>& pages);
// The page a stored (already normalised) link target names, or null.
const PageRef* lookup_target_page(const PageNameIndex& index, std::string_view target);

inline constexpr std::uint32_t kGraphNodeCap = 2000;
inline constexpr std::uint32_t kGraphEdgeCap = 12000;
// From this many distinct neighbours on, a node is a hub.
inline constexpr std::uint32_t kGraphHubDegree = 16;

struct GraphFilters {
  bool include_tags = false;
  bool include_unresolved = false;
  // Only the nodes without any neighbour, whatever the other two say.
  bool orphans_only = false;
};

enum class GraphNodeKind : std::uint8_t { Page, Tag, Unresolved };

struct GraphNode {
  std::uint32_t idx = 0;  // the position in the shown nodes
  std::string key;        // "page:", "tag:" or "unresolved:" and the name
  GraphNodeKind kind = GraphNodeKind::Page;
  std::optional<std::string> rel_path;  // pages only
  std::string label;
  std::uint32_t degree = 0;        // shown edges touching it
  std::uint32_t vault_degree = 0;  // distinct neighbours in the whole graph
  bool is_orphan = false;
  bool is_hub = false;
  std::uint8_t size_bucket = 0;  // the root of vault_degree, at most 4
  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

// Undirected: `source` is the end whose key sorts first.
struct GraphEdge {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::uint16_t weight = 0;  // link rows between the two, either way
  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

// A cap that cut something: what it kept and what there was.
struct GraphTruncation {
  enum class Cause : std::uint8_t { Nodes, Edges };
  Cause cause = Cause::Nodes;
  std::uint32_t shown = 0;
  std::uint32_t total = 0;
  friend bool operator==(const GraphTruncation&, const GraphTruncation&) = default;
};

// Sizes after the filters, before the caps.
struct GraphTotals {
  std::uint32_t nodes = 0;
  std::uint32_t edges = 0;
  friend bool operator==(const GraphTotals&, const GraphTotals&) = default;
};

struct GraphSnapshot {
  std::uint64_t epoch = 0;
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::vector<GraphTruncation> truncation;
  GraphTotals totals;
  std::uint32_t seed = 0;  // FNV-1a 32 of the shown keys, each ended by a zero byte
};
// {"epoch", "nodes", "edges", "truncation", "totals", "seed"}.
nlohmann::ordered_json to_json(const GraphSnapshot& graph);
// The same value as compact JSON text, written straight from the snapshot:
// a large graph's thousands of nodes and edges make no JSON values.
std::string to_json_text(const GraphSnapshot& graph);

// The graph of every page (templates are left out here) and link row, in
// memory; `epoch` is reported as given.
GraphSnapshot assemble_graph(const std::vector<PageRef>& pages,
                             const std::vector<kernel::cache_db::GraphLinkRow>& rows,
                             const GraphFilters& filters, std::uint64_t epoch);
// The same from the rows as the snapshot reads them.
GraphSnapshot assemble_graph(const kernel::cache_db::GraphRows& rows, const GraphFilters& filters,
                             std::uint64_t epoch);

// Vault lookup, reconcile guard, both reads and the next epoch as one
// recovering call, then `assemble_graph` with no lock held.
Result<GraphSnapshot> graph_snapshot(platform::shell::App& app, kernel::config::AppState& state,
                                     kernel::cache_db::CacheDb& cache, IndexState& index,
                                     std::string_view vault_id, const GraphFilters& filters);

}  // namespace nolvi::features::derived
