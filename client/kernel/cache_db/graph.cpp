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

}  // namespace nolvi::kernel::cache_db
