#include "client/kernel/cache_db/cache_db.hpp"

// The rows the link graph is drawn from.
namespace nolvi::kernel::cache_db {

Result<std::vector<GraphLinkRow>> load_graph_link_rows(sqlstore::Connection& conn) {
  auto st = conn.prepare(
      "SELECT sp.rel_path, l.kind, l.target FROM links l JOIN blocks b ON b.id = "
      "l.source_block_id JOIN pages sp ON sp.id = b.page_id ORDER BY sp.rel_path, l.kind, "
      "l.target");
  if (!st) return std::unexpected(to_command_error(st.error()));
  std::vector<GraphLinkRow> rows;
  auto done = each_row(*st, [&](sqlstore::Statement& r) -> Result<void> {
    GraphLinkRow row;
    std::string kind;
    if (auto read = read_text_columns(r, {{0, &row.source}, {1, &kind}, {2, &row.target}}); !read) {
      return read;
    }
    row.is_tag = kind == "tag";
    rows.push_back(std::move(row));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return rows;
}

Result<GraphRows> load_graph_rows(sqlstore::Connection& conn) {
  GraphRows out;
  std::unordered_map<std::int64_t, std::uint32_t> by_id;
  {
    auto st = conn.prepare_cached("SELECT id, rel_path, title FROM pages ORDER BY rel_path");
    if (!st) return std::unexpected(to_command_error(st.error()));
    auto done = each_row(**st, [&](sqlstore::Statement& r) {
      by_id.emplace(r.column_int64(0), static_cast<std::uint32_t>(out.pages.size()));
      out.pages.push_back({r.column_text(1).value_or(""), r.column_text(2).value_or("")});
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }
  // The graph counts links, whatever their order; read by target from the
  // index, a target's rows come together and each is kept once.
  auto st = conn.prepare_cached(
      "SELECT page_id, kind, target FROM links INDEXED BY links_kind_target ORDER BY kind, target");
  if (!st) return std::unexpected(to_command_error(st.error()));
  auto done = each_row(**st, [&](sqlstore::Statement& r) -> Result<void> {
    const std::optional<std::string_view> kind = r.column_view(1);
    const std::optional<std::string_view> target = r.column_view(2);
    if (!kind) return std::unexpected(to_command_error(r.invalid_column_type(1)));
    if (!target) return std::unexpected(to_command_error(r.invalid_column_type(2)));
    // Every block belongs to a page of the same snapshot.
    auto page = by_id.find(r.column_int64(0));
    if (page == by_id.end()) return {};
    if (out.targets.empty() || out.targets.back() != *target) out.targets.emplace_back(*target);
    out.links.push_back(
        {page->second, *kind == "tag", static_cast<std::uint32_t>(out.targets.size() - 1)});
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace nolvi::kernel::cache_db
