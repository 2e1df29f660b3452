#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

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
  // The pages in table order, sorted here: walking the path index would
  // look every row's title up apart. Paths are unique, so the order is the
  // index's.
  struct Listed {
    std::int64_t id;
    PageRef page;
  };
  std::vector<Listed> listed;
  {
    auto st = conn.prepare_cached("SELECT id, rel_path, title FROM pages");
    if (!st) return std::unexpected(to_command_error(st.error()));
    auto done = each_row(**st, [&](sqlstore::Statement& r) {
      listed.push_back(
          {r.column_int64(0), {r.column_text(1).value_or(""), r.column_text(2).value_or("")}});
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }
  const auto by_path = [](const Listed& a, const Listed& b) {
    return a.page.rel_path < b.page.rel_path;
  };
  // A store filled in one pass mostly lists its pages in path order already.
  if (!std::is_sorted(listed.begin(), listed.end(), by_path)) {
    std::sort(listed.begin(), listed.end(), by_path);
  }
  // Page ids are mostly dense from 1: a link's page is then found by its
  // id's position, else through a map.
  constexpr std::uint32_t kUnlisted = std::numeric_limits<std::uint32_t>::max();
  std::int64_t max_id = -1;
  bool dense = true;
  for (const Listed& l : listed) {
    if (l.id < 0) dense = false;
    max_id = std::max(max_id, l.id);
  }
  dense = dense && max_id < static_cast<std::int64_t>(8 * listed.size() + 4096);
  std::vector<std::uint32_t> at_id(dense ? static_cast<std::size_t>(max_id + 1) : 0, kUnlisted);
  std::unordered_map<std::int64_t, std::uint32_t> by_id;
  out.pages.reserve(listed.size());
  for (Listed& l : listed) {
    const auto position = static_cast<std::uint32_t>(out.pages.size());
    if (dense) {
      at_id[static_cast<std::size_t>(l.id)] = position;
    } else {
      by_id.emplace(l.id, position);
    }
    out.pages.push_back(std::move(l.page));
  }
  auto page_at = [&](std::int64_t id) -> std::uint32_t {
    if (dense) {
      return id >= 0 && id < static_cast<std::int64_t>(at_id.size())
                 ? at_id[static_cast<std::size_t>(id)]
                 : kUnlisted;
    }
    auto it = by_id.find(id);
    return it == by_id.end() ? kUnlisted : it->second;
  };
  // The graph counts links, whatever their order; read by target from the
  // index, a target's rows come together and each is kept once. The rows
  // are read a kind at a time, tags and every other kind apart, so that no
  // row's kind is read: with a vault's links counted in hundreds of
  // thousands, each column read per row is a good part of the time.
  static constexpr std::pair<std::string_view, bool> kByKind[] = {
      {"SELECT page_id, target FROM links INDEXED BY links_kind_target WHERE kind < 'tag' "
       "ORDER BY kind, target",
       false},
      {"SELECT page_id, target FROM links INDEXED BY links_kind_target WHERE kind = 'tag' "
       "ORDER BY target",
       true},
      {"SELECT page_id, target FROM links INDEXED BY links_kind_target WHERE kind > 'tag' "
       "ORDER BY kind, target",
       false}};
  for (const auto& [sql, is_tag] : kByKind) {
    auto st = conn.prepare_cached(sql);
    if (!st) return std::unexpected(to_command_error(st.error()));
    auto done = each_row(**st, [&, is_tag = is_tag](sqlstore::Statement& r) -> Result<void> {
      const std::optional<std::string_view> target = r.column_view(1);
      if (!target) return std::unexpected(to_command_error(r.invalid_column_type(1)));
      // Every block belongs to a page of the same snapshot.
      const std::uint32_t page = page_at(r.column_int64(0));
      if (page == kUnlisted) return {};
      if (out.targets.empty() || out.targets.back() != *target) out.targets.emplace_back(*target);
      out.links.push_back({page, is_tag, static_cast<std::uint32_t>(out.targets.size() - 1)});
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return out;
}

}  // namespace nolvi::kernel::cache_db
