#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include <sqlite3.h>

#include "client/base/json_members.hpp"
#include "client/features/derived/links.hpp"
#include "client/features/files/paths.hpp"
#include "sqlstore/connection.hpp"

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

std::atomic<std::size_t> g_listing_parts{
    std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kListingSplitMaxParts)};
std::atomic<std::size_t> g_listing_from_links{kListingSplitFromLinks};
std::atomic<std::uint64_t> split_listings{0};

// A list this long has its entries written in parts at once.
constexpr std::size_t kJsonPartFrom = 4'096;

// One stretch of the unresolved links: its rows, then their entries, each
// stretch's trails from the outline rows of its own pages (a trail
// depends only on its page's rows, however many starts share the page).
struct Stretch {
  std::span<const std::int64_t> ids;
  std::vector<cache_db::WikilinkRow> rows;
  std::vector<LinkHit> hits;
  bool done = false;
};

Result<void> run_stretch(sqlstore::Connection& conn, const cache_db::UnresolvedLinks& links,
                         Stretch& stretch) {
  auto rows = cache_db::load_unresolved_wikilink_rows(conn, links, stretch.ids);
  if (!rows) return std::unexpected(std::move(rows.error()));
  stretch.rows = std::move(*rows);
  std::vector<const cache_db::WikilinkRow*> at;
  at.reserve(stretch.rows.size());
  for (const cache_db::WikilinkRow& row : stretch.rows) at.push_back(&row);
  auto hits = link_hits(conn, at);
  if (!hits) return std::unexpected(std::move(hits.error()));
  stretch.hits = std::move(*hits);
  return {};
}

// The entries from `parts` stretches at once, in the one pass's order, or
// nothing when a stretch could not run (the caller then reads them in one
// pass). `conn` is in a read transaction of its own, which holds the
// store unchanged for the helpers too: no commit lands while they read.
std::optional<std::vector<LinkHit>> split_listing(sqlstore::Connection& conn,
                                                  const cache_db::UnresolvedLinks& links,
                                                  std::size_t parts) {
  const auto helpers = cache_db::reading_helpers(conn, parts - 1);
  if (!helpers) return std::nullopt;
  std::vector<Stretch> stretches(parts);
  const std::span<const std::int64_t> ids(links.ids);
  for (std::size_t i = 0; i < parts; ++i) {
    const std::size_t from = ids.size() * i / parts;
    const std::size_t to = ids.size() * (i + 1) / parts;
    stretches[i].ids = ids.subspan(from, to - from);
  }
  // Every stretch runs whatever happens to the others: a failure (of
  // memory too) leaves it undone, and the one pass answers.
  cache_db::in_parts(parts, [&](std::size_t i) noexcept {
    try {
      stretches[i].done =
          run_stretch(i == 0 ? conn : (*helpers)[i - 1], links, stretches[i]).has_value();
    } catch (...) {
      stretches[i].done = false;
    }
  });
  // The helpers read their share of every unresolved link's block and
  // trail: pages their caches would keep long after the answer, while the
  // program idles. They give that memory back.
  for (sqlstore::Connection& helper : *helpers) sqlite3_db_release_memory(helper.handle());
  if (!std::all_of(stretches.begin(), stretches.end(), [](const Stretch& s) { return s.done; })) {
    return std::nullopt;
  }
  std::vector<const cache_db::WikilinkRow*> rows;
  std::vector<LinkHit*> hits;
  for (Stretch& stretch : stretches) {
    for (std::size_t i = 0; i < stretch.rows.size(); ++i) {
      rows.push_back(&stretch.rows[i]);
      hits.push_back(&stretch.hits[i]);
    }
  }
  const auto order = cache_db::wikilink_order(rows);
  std::vector<LinkHit> out;
  out.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    out.push_back(std::move(*hits[order ? (*order)[i] : i]));
  }
  split_listings.fetch_add(1, std::memory_order_relaxed);
  return out;
}

}  // namespace

ListingSplit listing_split() { return {g_listing_parts.load(), g_listing_from_links.load()}; }

void set_listing_split(ListingSplit split) {
  g_listing_parts.store(std::clamp<std::size_t>(split.parts, 1, kListingSplitMaxParts));
  g_listing_from_links.store(split.from_links);
}

std::uint64_t split_listings_answered() { return split_listings.load(); }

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
  Json::array_t& entries = out.get_ref<Json::array_t&>();
  const std::size_t parts =
      std::clamp<std::size_t>(hits.size() / kJsonPartFrom, 1, listing_split().parts);
  if (parts == 1) {
    entries.reserve(hits.size());
    for (const LinkHit& hit : hits) entries.push_back(to_json(hit));
    return out;
  }
  entries.resize(hits.size());
  std::vector<std::exception_ptr> failed(parts);
  cache_db::in_parts(parts, [&](std::size_t i) noexcept {
    try {
      for (std::size_t at = hits.size() * i / parts; at < hits.size() * (i + 1) / parts; ++at) {
        entries[at] = to_json(hits[at]);
      }
    } catch (...) {
      failed[i] = std::current_exception();
    }
  });
  for (const std::exception_ptr& failure : failed) {
    if (failure) std::rethrow_exception(failure);
  }
  return out;
}

std::vector<std::string> to_json_text(std::vector<LinkHit> hits) {
  const std::size_t parts =
      std::clamp<std::size_t>(hits.size() / kJsonPartFrom, 1, listing_split().parts);
  std::vector<std::string> texts(parts);
  auto write = [&](std::size_t i) {
    std::string& out = texts[i];
    for (std::size_t at = hits.size() * i / parts; at < hits.size() * (i + 1) / parts; ++at) {
      if (at > 0) out += ',';
      out += to_json(hits[at]).dump(-1, ' ', false, Json::error_handler_t::replace);
      hits[at] = LinkHit{};
    }
  };
  if (parts == 1) {
    write(0);
  } else {
    std::vector<std::exception_ptr> failed(parts);
    cache_db::in_parts(parts, [&](std::size_t i) noexcept {
      try {
        write(i);
      } catch (...) {
        failed[i] = std::current_exception();
      }
    });
    for (const std::exception_ptr& failure : failed) {
      if (failure) std::rethrow_exception(failure);
    }
  }
  std::vector<std::string> pieces;
  pieces.reserve(parts + 2);
  pieces.emplace_back("[");
  for (std::string& text : texts) pieces.push_back(std::move(text));
  pieces.emplace_back("]");
  return pieces;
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
  // One listing reads one state of the store, when its caller holds none:
  // a read transaction, in which no commit lands, for the helpers of a
  // split listing too.
  const std::optional<sqlstore::Transaction> held = cache_db::hold_store(conn);
  auto pages = cache_db::load_page_names(conn);
  if (!pages) return std::unexpected(std::move(pages.error()));
  const cache_db::LinkTargets targets(*pages);
  auto found = cache_db::find_unresolved_links(conn, targets);
  if (!found) return std::unexpected(std::move(found.error()));
  const ListingSplit split = listing_split();
  const std::size_t parts = std::min(split.parts, found->ids.size());
  if (held && parts > 1 && found->ids.size() >= split.from_links) {
    if (auto hits = split_listing(conn, *found, parts)) return std::move(*hits);
  }
  // One pass: a single stretch of every unresolved link, on this connection.
  Stretch all;
  all.ids = found->ids;
  if (auto done = run_stretch(conn, *found, all); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return std::move(all.hits);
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
