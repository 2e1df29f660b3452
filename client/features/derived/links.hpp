#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/features/derived/context.hpp"
#include "client/features/derived/guard.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/cache_db/outline.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::files {
struct PageWrites;
}  // namespace nolvi::features::files

// Links: resolution, following and references.
//
// Links name pages by text and are resolved at read time by the page-name
// match rule (`cache_db::LinkTargets`). Following a link that names no page
// opens or creates the journal day it names, or creates the note at the
// top of the vault:
//
//   auto page = derived::resolve_link(app, state, cache, index, "v1", "Plan");
//   auto open = derived::follow_link(app, state, cache, index, *writes, "v1", "2024-05-01");
//   auto refs = derived::references(app, state, cache, index, "v1", "notes/Plan.md");
namespace nolvi::features::derived {

using kernel::cache_db::BlockHit;
using kernel::cache_db::PageRef;

// The place the front end opens: a page, and in it a block or none.
struct FollowTarget {
  std::string rel_path;
  std::optional<std::uint32_t> seq;
  friend bool operator==(const FollowTarget&, const FollowTarget&) = default;
};
// {"rel_path", "seq"}.
nlohmann::ordered_json to_json(const FollowTarget& target);
// null, or {"rel_path", "title"}.
nlohmann::ordered_json to_json(const std::optional<PageRef>& page);

// One wikilink occurrence: the block that carries it, a snippet of the
// block, its trail (used as computed) and the link's display text.
struct LinkHit {
  std::string rel_path;
  std::string title;
  std::uint32_t seq = 0;
  std::string block_type;
  std::string snippet;
  std::optional<ContextTrail> context;
  std::string target;
  friend bool operator==(const LinkHit&, const LinkHit&) = default;
};
LinkHit link_hit(const kernel::cache_db::WikilinkRow& row, const OutlineMap& outline);
nlohmann::ordered_json to_json(const LinkHit& hit);
nlohmann::ordered_json to_json(const std::vector<LinkHit>& hits);
// The same list as compact JSON text, the text `to_json(hits)` writes, in
// pieces that follow one another; each hit is let go of once written, and
// no JSON value of the whole list is made.
std::vector<std::string> to_json_text(std::vector<LinkHit> hits);

// Who points at one page: links to it, blocks tagged with its title, and
// block references into it.
struct References {
  std::vector<LinkHit> linked;
  std::vector<BlockHit> tagged;
  std::vector<LinkHit> block_refs;
};
// {"linked", "tagged", "block_refs"}.
nlohmann::ordered_json to_json(const References& refs);

namespace links {

// The blocks (outside template pages) carrying the tag, lower-cased by the
// full mapping, each once, by (rel_path, seq); the snippet is the whole
// content as one plain run.
Result<std::vector<BlockHit>> tagged_blocks(sqlstore::Connection& conn, std::string_view tag);

}  // namespace links

// Every wikilink of a non-template page that no page answers, by (path,
// block position), one entry per occurrence. When many links stay
// unresolved, their rows, trails and entries are made in `parts` stretches
// of the links at once, each on a read-only connection of its own beside
// the store's (cache_db::reading_helpers), and put in order after; the
// reply is the same as one pass's, which answers whenever a stretch can't
// run. The program takes as many parts as the machine has cores, up to
// kListingSplitMaxParts; tests split every listing to compare.
inline constexpr std::size_t kListingSplitMaxParts = 8;
inline constexpr std::size_t kListingSplitFromLinks = 4'096;
struct ListingSplit {
  std::size_t parts = 1;
  std::size_t from_links = kListingSplitFromLinks;
};
ListingSplit listing_split();
void set_listing_split(ListingSplit split);
// How many listings the stretches have answered in this process.
std::uint64_t split_listings_answered();
Result<std::vector<LinkHit>> collect_unresolved_links(sqlstore::Connection& conn);
// The references of the page stored at `rel_path` (compared bytewise).
Result<References> collect_references(sqlstore::Connection& conn, std::string_view rel_path);

// The command bodies: vault lookup, reconcile guard, then the query as a
// recovering call on the vault's store.
Result<std::optional<PageRef>> resolve_link(platform::shell::App& app,
                                            kernel::config::AppState& state,
                                            kernel::cache_db::CacheDb& cache, IndexState& index,
                                            std::string_view vault_id, std::string_view target);
// The page the target resolves to; with none, the journal day the target
// as sent names (opened or made), else a new note at the top of the vault
// named after it.
Result<FollowTarget> follow_link(platform::shell::App& app, kernel::config::AppState& state,
                                 kernel::cache_db::CacheDb& cache, IndexState& index,
                                 files::PageWrites& writes, std::string_view vault_id,
                                 std::string_view target);
// The block carrying `anchor` (exactly) on the page `page` names; when
// either is missing, `follow_link` of `page`.
Result<FollowTarget> follow_block_ref(platform::shell::App& app, kernel::config::AppState& state,
                                      kernel::cache_db::CacheDb& cache, IndexState& index,
                                      files::PageWrites& writes, std::string_view vault_id,
                                      std::string_view page, std::string_view anchor);
Result<References> references(platform::shell::App& app, kernel::config::AppState& state,
                              kernel::cache_db::CacheDb& cache, IndexState& index,
                              std::string_view vault_id, std::string_view rel_path);
Result<std::vector<LinkHit>> unresolved_links(platform::shell::App& app,
                                              kernel::config::AppState& state,
                                              kernel::cache_db::CacheDb& cache, IndexState& index,
                                              std::string_view vault_id);

}  // namespace nolvi::features::derived
