#include "client/features/derived/derived.hpp"

// Who points at a page, and which links point nowhere. Both walk every
// wikilink row of the vault once, resolving each against the page list
// loaded once per request; trails come from the outline map.
namespace nolvi::features::derived {
namespace {

namespace cache_db = kernel::cache_db;
using Json = nlohmann::ordered_json;

// What both listings load before walking the rows.
struct LinkWalk {
  std::vector<PageRef> pages;
  std::vector<cache_db::WikilinkRow> rows;
  OutlineMap outline;
};

Result<LinkWalk> load_link_walk(sqlstore::Connection& conn) {
  auto pages = cache_db::load_page_names(conn);
  if (!pages) return std::unexpected(std::move(pages.error()));
  auto rows = cache_db::load_wikilink_rows(conn);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto outline = cache_db::load_outline_rows(conn);
  if (!outline) return std::unexpected(std::move(outline.error()));
  return LinkWalk{std::move(*pages), std::move(*rows), std::move(*outline)};
}

}  // namespace

LinkHit link_hit(const cache_db::WikilinkRow& row, const OutlineMap& outline) {
  return LinkHit{row.rel_path,
                 row.title,
                 row.seq,
                 row.block_type,
                 context::shorten(row.content),
                 context::ancestor_trail(outline, row.rel_path, row.seq, row.depth),
                 row.display};
}

Json to_json(const LinkHit& hit) {
  Json out = Json::object();
  out["rel_path"] = hit.rel_path;
  out["title"] = hit.title;
  out["seq"] = hit.seq;
  out["block_type"] = hit.block_type;
  out["snippet"] = hit.snippet;
  out["context"] = to_json(hit.context);
  out["target"] = hit.target;
  return out;
}

Json to_json(const std::vector<LinkHit>& hits) {
  Json out = Json::array();
  for (const LinkHit& hit : hits) out.push_back(to_json(hit));
  return out;
}

Json to_json(const References& refs) {
  Json tagged = Json::array();
  for (const BlockHit& hit : refs.tagged) tagged.push_back(cache_db::to_json(hit));
  Json out = Json::object();
  out["linked"] = to_json(refs.linked);
  out["tagged"] = std::move(tagged);
  out["block_refs"] = to_json(refs.block_refs);
  return out;
}

Result<std::vector<LinkHit>> collect_unresolved_links(sqlstore::Connection& conn) {
  auto walk = load_link_walk(conn);
  if (!walk) return std::unexpected(std::move(walk.error()));
  const cache_db::LinkTargets targets(walk->pages);
  std::vector<LinkHit> hits;
  for (const cache_db::WikilinkRow& row : walk->rows) {
    if (!targets.pick(row.target)) hits.push_back(link_hit(row, walk->outline));
  }
  return hits;
}

Result<References> collect_references(sqlstore::Connection& conn, std::string_view rel_path) {
  auto walk = load_link_walk(conn);
  if (!walk) return std::unexpected(std::move(walk.error()));
  const cache_db::LinkTargets targets(walk->pages);
  References refs;
  for (const cache_db::WikilinkRow& row : walk->rows) {
    const PageRef* page = targets.pick(row.target);
    if (!page || page->rel_path != rel_path) continue;
    (row.anchor ? refs.block_refs : refs.linked).push_back(link_hit(row, walk->outline));
  }
  // The page's own tag is its file-name stem as written, lower-cased by
  // `tagged_blocks` (and not trimmed).
  auto tagged = links::tagged_blocks(conn, files::note_title(rel_path));
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  refs.tagged = std::move(*tagged);
  return refs;
}

Result<References> references(platform::shell::App& app, kernel::config::AppState& state,
                              cache_db::CacheDb& cache, IndexState& index,
                              std::string_view vault_id, std::string_view rel_path) {
  return query_reconciled(app, state, cache, index, vault_id, [&](sqlstore::Connection& conn) {
    return collect_references(conn, rel_path);
  });
}

Result<std::vector<LinkHit>> unresolved_links(platform::shell::App& app,
                                              kernel::config::AppState& state,
                                              cache_db::CacheDb& cache, IndexState& index,
                                              std::string_view vault_id) {
  return query_reconciled(app, state, cache, index, vault_id, &collect_unresolved_links);
}

}  // namespace nolvi::features::derived
