#include <algorithm>

#include "client/base/json_members.hpp"
#include "client/features/derived/derived.hpp"
#include "client/features/files/files.hpp"

// Who points at a page, and which links point nowhere. Links are resolved
// against the page list loaded once per request, and only the blocks of the
// links listed are read; trails come from the outline of the pages the
// hits lie on.
namespace nolvi::features::derived {
namespace {

namespace cache_db = kernel::cache_db;
using Json = nlohmann::ordered_json;

// The hits of `rows` (which come by path), their trails from the outline
// of the pages they lie on, read in one query.
Result<std::vector<LinkHit>> link_hits(sqlstore::Connection& conn,
                                       const std::vector<const cache_db::WikilinkRow*>& rows) {
  std::vector<LinkHit> hits;
  if (rows.empty()) return hits;
  std::vector<cache_db::TrailStart> starts;
  starts.reserve(rows.size());
  for (const cache_db::WikilinkRow* row : rows) {
    starts.push_back({row->page_id, row->rel_path, row->seq, row->depth});
  }
  OutlineMap outline;
  if (auto read = context::add_trail_rows(conn, starts, outline); !read) {
    return std::unexpected(std::move(read.error()));
  }
  hits.reserve(rows.size());
  for (const cache_db::WikilinkRow* row : rows) hits.push_back(link_hit(*row, outline));
  return hits;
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
  return base::JsonMembers(7)
      .add("rel_path", hit.rel_path)
      .add("title", hit.title)
      .add("seq", hit.seq)
      .add("block_type", hit.block_type)
      .add("snippet", hit.snippet)
      .add("context", to_json(hit.context))
      .add("target", hit.target)
      .take();
}

Json to_json(const std::vector<LinkHit>& hits) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(hits.size());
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
  auto pages = cache_db::load_page_names(conn);
  if (!pages) return std::unexpected(std::move(pages.error()));
  const cache_db::LinkTargets targets(*pages);
  auto rows = cache_db::load_unresolved_wikilink_rows(conn, targets);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<const cache_db::WikilinkRow*> unresolved;
  unresolved.reserve(rows->size());
  for (const cache_db::WikilinkRow& row : *rows) unresolved.push_back(&row);
  return link_hits(conn, unresolved);
}

Result<References> collect_references(sqlstore::Connection& conn, std::string_view rel_path) {
  auto pages = cache_db::load_page_names(conn);
  if (!pages) return std::unexpected(std::move(pages.error()));
  References refs;
  auto page = std::find_if(pages->begin(), pages->end(),
                           [&](const PageRef& p) { return p.rel_path == rel_path; });
  if (page != pages->end()) {
    // Only the page's own keys can resolve to it, and only where the rule
    // picks it for them.
    auto rows = cache_db::load_wikilink_rows(conn, cache_db::keys_naming(*page, *pages));
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<const cache_db::WikilinkRow*> linking;
    linking.reserve(rows->size());
    for (const cache_db::WikilinkRow& row : *rows) linking.push_back(&row);
    auto hits = link_hits(conn, linking);
    if (!hits) return std::unexpected(std::move(hits.error()));
    for (std::size_t i = 0; i < hits->size(); ++i) {
      ((*rows)[i].anchor ? refs.block_refs : refs.linked).push_back(std::move((*hits)[i]));
    }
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
