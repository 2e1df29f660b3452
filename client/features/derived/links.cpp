/*
 * Turns the wikilinks and tags in a block's text into rows of the `links` table, and reads the
 * blocks that carry a tag back out of it. On the write side the text is scanned into `LinkRow`
 * values first, then one cached INSERT runs for each of them on the caller's connection. The read
 * side joins those rows to their blocks and pages and leaves template pages out.
 */
#include "client/features/derived/links.hpp"
#include "client/features/derived/indexer.hpp"
#include "markdown/embed.hpp"
#include "markdown/inline.hpp"
#include "markdown/normalize.hpp"
#include "text/case.hpp"

namespace nolvi::features::derived::links {
namespace {

using kernel::cache_db::to_command_error;
using markdown::inlines::MarkKind;

// `kind` is a view because it is set from string literals; the other fields own their text. An
// empty `anchor` is stored as NULL.
struct LinkRow {
  std::string target;
  std::string_view kind;
  std::string display;
  std::optional<std::string> anchor;
};

// The link and tag rows of a block's text, in run order and within a run
// in mark order. Nothing is deduplicated.
std::vector<LinkRow> block_refs(std::string_view content) {
  std::vector<LinkRow> rows;
  for (const markdown::inlines::InlineRun& run : markdown::inlines::scan_inlines(content)) {
    for (const markdown::inlines::Mark& mark : run.marks) {
      if (mark.kind == MarkKind::Wikilink) {
        // [[#^id]] and [[#Section]] point into the page itself.
        if (mark.text.empty()) continue;
        // Normalized before the embed test, so the test sees the same text that would be stored as
        // the target.
        std::string target = markdown::normalize_page(mark.text);
        // An embedded picture, recording or transcript is a file, not a page.
        if (mark.embed && markdown::embed::is_embeddable(target)) continue;
        rows.push_back(LinkRow{std::move(target), "wikilink", run.text, mark.anchor});
      } else if (mark.kind == MarkKind::Tag) {
        // `target` holds the normalized form that lookups compare with, while `display` keeps the
        // tag as scanned.
        rows.push_back(LinkRow{markdown::normalize_page(mark.text), "tag", mark.text, {}});
      }
    }
  }
  return rows;
}

}  // namespace

// A block without links or tags returns before a statement is prepared. The first failing row ends
// the call, leaving rows already inserted to the caller's transaction.
Result<void> index_block_refs(sqlstore::Connection& conn, std::int64_t page_id,
                              std::int64_t block_id, std::string_view content) {
  const std::vector<LinkRow> rows = block_refs(content);
  if (rows.empty()) return {};
  auto cached = conn.prepare_cached(
      "INSERT INTO links (source_block_id, target, kind, display, anchor, page_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!cached) return std::unexpected(to_command_error(cached.error()));
  sqlstore::Statement& st = **cached;
  for (const LinkRow& row : rows) {
    // Gathers the failures of one row into a single result, converted once below. Parameter 5 is
    // bound on every pass, so a row without an anchor after one with an anchor gets NULL, not the
    // earlier value.
    auto done = [&]() -> sqlstore::StoreResult<void> {
      if (auto r = st.bind(1, block_id); !r) return r;
      if (auto r = st.bind(6, page_id); !r) return r;
      if (auto r = st.bind(2, std::string_view(row.target)); !r) return r;
      if (auto r = st.bind(3, row.kind); !r) return r;
      if (auto r = st.bind(4, std::string_view(row.display)); !r) return r;
      if (auto r = row.anchor ? st.bind(5, std::string_view(*row.anchor)) : st.bind_null(5); !r)
        return r;
      if (auto r = st.run(); !r) return r;
      return st.reset();
    }();
    if (!done) return std::unexpected(to_command_error(done.error()));
  }
  return {};
}

// DISTINCT matters because repeated tags are stored as repeated rows: a block tagged twice still
// gives one hit.
Result<std::vector<BlockHit>> tagged_blocks(sqlstore::Connection& conn, std::string_view tag) {
  auto st = conn.prepare(
      "SELECT DISTINCT sp.rel_path, sp.title, b.seq, b.block_type, b.content FROM links l "
      "JOIN blocks b ON b.id = l.source_block_id JOIN pages sp ON sp.id = b.page_id "
      "WHERE l.kind = 'tag' AND l.target = ?1 ORDER BY sp.rel_path, b.seq");
  if (!st) return std::unexpected(to_command_error(st.error()));
  if (auto r = st->bind(1, std::string_view(text::to_lower_full(tag))); !r) {
    return std::unexpected(to_command_error(r.error()));
  }
  std::vector<BlockHit> hits;
  auto done = kernel::cache_db::each_row(*st, [&](sqlstore::Statement& row) -> Result<void> {
    BlockHit hit;
    std::string content;
    // Column 2, `seq`, is missing from this list because it is an integer, read separately below.
    if (auto r = kernel::cache_db::read_text_columns(
            row, {{0, &hit.rel_path}, {1, &hit.title}, {3, &hit.block_type}, {4, &content}});
        !r) {
      return r;
    }
    if (kernel::cache_db::is_template_path(hit.rel_path)) return {};
    hit.seq = static_cast<std::uint32_t>(row.column_int64(2));
    hit.snippet.push_back(kernel::cache_db::SnippetRun{std::move(content), false});
    hits.push_back(std::move(hit));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return hits;
}

}  // namespace nolvi::features::derived::links
