/*
 * Loads the index's task blocks with one query, attaches ancestor trails to the rows that will be
 * shown, splits the rows by state and renders the groups as JSON. vault_tasks drives it:
 * query_reconciled is handed load_task_rows, and group_by_state takes the rows that come back. The
 * loader and the grouping each apply kGroupRowLimit on their own and must count alike, because a
 * row past the limit carries no trail. Order matters too: rows are sorted by path before either
 * count, so both keep the same ones.
 */
#include <algorithm>
#include <array>

#include "client/base/json_members.hpp"
#include "client/features/derived/tasks.hpp"

// The task lists: every task of the vault's index in four groups by state.
namespace nolvi::features::derived::tasks {
namespace {

using Json = nlohmann::ordered_json;
namespace cache_db = kernel::cache_db;

// The groups in the order the front end lists them, not the states' codes.
constexpr std::array<markdown::TaskState, 4> kGroupOrder = {
    markdown::TaskState::Now, markdown::TaskState::Todo, markdown::TaskState::Done,
    markdown::TaskState::Cancelled};

// Built member by member: an initializer list copies every key and value
// on the way, and a reply holds up to 500 rows a group.
Json row_json(const TaskRow& row) {
  // The 9 matches the members added below. A task without an anchor keeps its key, with null as
  // the value.
  return base::JsonMembers(9)
      .add("rel_path", row.rel_path)
      .add("title", row.title)
      .add("seq", row.seq)
      .add("state", markdown::token(row.state))
      .add("content", row.content)
      .add("anchor_id", row.anchor_id ? Json(*row.anchor_id) : Json(nullptr))
      .add("context", to_json(row.context))
      .add("starts_section", row.starts_section)
      .add("page_hash", row.page_hash)
      .take();
}

}  // namespace

// read_task_head reads these columns by position, 0 to 8, so their order is fixed. Extra columns
// are appended as raw SQL after p.id: the text must bring its own leading comma, and its first
// column is number 9. With `stateless` set, tasks whose state is NULL are returned as well.
std::string task_rows_sql(std::string_view extra_columns, bool stateless) {
  std::string sql =
      "SELECT p.rel_path, p.title, p.content_hash, b.seq, b.task_state, b.content, b.anchor_id, "
      "b.depth, p.id";
  sql += extra_columns;
  sql += " FROM blocks b JOIN pages p ON p.id = b.page_id WHERE b.block_type = 'task'";
  if (!stateless) sql += " AND b.task_state IS NOT NULL";
  sql += " ORDER BY b.page_id, b.seq";
  return sql;
}

// Yields positions into `heads` and moves nothing; the caller passes them to apply_order.
std::vector<std::size_t> by_path_order(const std::vector<TaskHead>& heads) {
  return by_path_order(
      heads.size(), [&](std::size_t i) { return heads[i].page_id; },
      [&](std::size_t i) -> const std::string& { return heads[i].row.rel_path; });
}

// An empty result means "skip this row", not a failure: the page is a template or the state token
// is unknown. NULL text reads as an empty string, except for the anchor, which stays absent.
std::optional<TaskHead> read_task_head(sqlstore::Statement& row) {
  std::string rel_path = row.column_text(0).value_or("");
  if (cache_db::is_template_path(rel_path)) return std::nullopt;
  auto state = markdown::task_state_from_token(row.column_text(4).value_or(""));
  if (!state) return std::nullopt;
  TaskHead head;
  TaskRow& out = head.row;
  out.seq = static_cast<std::uint32_t>(row.column_int64(3));
  out.title = row.column_text(1).value_or("");
  out.rel_path = std::move(rel_path);
  out.page_hash = row.column_text(2).value_or("");
  out.state = *state;
  out.content = row.column_text(5).value_or("");
  out.anchor_id = row.column_text(6);
  head.depth = row.column_int64(7);
  head.page_id = row.column_int64(8);
  return head;
}

// No trail when the block has no ancestor in the outline.
std::optional<ContextTrail> trail_of(const OutlineMap& outline, std::string_view rel_path,
                                     std::uint32_t seq, std::int64_t depth,
                                     std::string_view title) {
  auto nearest = context::find_ancestor(outline, rel_path, seq, depth, false, 0);
  if (!nearest) return std::nullopt;
  return chain_dedupe::dedupe_chain(context::trail_from(outline, rel_path, *nearest), title);
}

// The outline must already hold the rows of this task's page, which add_trail_rows loads.
void set_trail(const OutlineMap& outline, TaskHead& head) {
  TaskRow& row = head.row;
  row.context = trail_of(outline, row.rel_path, row.seq, head.depth, row.title);
}

Result<std::vector<TaskRow>> load_task_rows(sqlstore::Connection& conn) {
  static const std::string sql = task_rows_sql("");
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(cache_db::to_command_error(st.error()));
  static RowCountHint hint;
  std::vector<TaskHead> heads;
  heads.reserve(hint.rows());
  auto done = cache_db::each_row(**st, [&](sqlstore::Statement& row) {
    if (auto head = read_task_head(row)) heads.push_back(std::move(*head));
  });
  // A read that breaks off midway fails as a whole; the heads gathered so far are dropped.
  if (!done) return std::unexpected(std::move(done.error()));
  hint.remember(heads.size());
  // Must come before the count below, which keeps the first rows of each state in this order.
  apply_order(heads, by_path_order(heads));

  // The rows the groups keep, as group_by_state counts them, and their
  // pages.
  std::array<std::size_t, kGroupOrder.size()> kept{};
  std::vector<bool> shown(heads.size(), false);
  std::vector<cache_db::TrailStart> starts;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    // Indexed by the state's numeric value, not by its place in kGroupOrder. At a limit of 500,
    // 620 done tasks give the first 500 a trail; the other 120 get none.
    std::size_t& n = kept[static_cast<std::size_t>(heads[i].row.state)];
    if (n == kGroupRowLimit) continue;
    ++n;
    shown[i] = true;
    starts.push_back({heads[i].page_id, heads[i].row.rel_path, heads[i].row.seq, heads[i].depth});
  }
  OutlineMap outline;
  if (auto read = context::add_trail_rows(conn, starts, outline); !read) {
    return std::unexpected(std::move(read.error()));
  }
  std::vector<TaskRow> rows;
  rows.reserve(heads.size());
  // Rows past the limit are returned too, since group_by_state needs them for its totals.
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (shown[i]) set_trail(outline, heads[i]);
    rows.push_back(std::move(heads[i].row));
  }
  return rows;
}

std::vector<TaskGroup> group_by_state(std::vector<TaskRow> rows) {
  std::vector<TaskGroup> groups;
  for (markdown::TaskState state : kGroupOrder) groups.push_back(TaskGroup{state, {}, 0, false});
  for (TaskRow& row : rows) {
    // The result is dereferenced without a test for end(), so kGroupOrder must list every state a
    // row can have.
    TaskGroup& group = *std::find_if(groups.begin(), groups.end(),
                                     [&](const TaskGroup& g) { return g.state == row.state; });
    // Counted before the limit is tested, so 620 tasks give a total of 620 with 500 rows kept.
    ++group.total;
    if (group.rows.size() == kGroupRowLimit) continue;
    // Compared with the last row kept in the same group, not the previous row of the input, which
    // may belong to another state.
    row.starts_section = group.rows.empty() ||
                         trail_section_break(group.rows.back().rel_path, group.rows.back().context,
                                             row.rel_path, row.context);
    group.rows.push_back(std::move(row));
  }
  // A group of exactly 500 is not truncated; one of 501 is.
  for (TaskGroup& group : groups) group.truncated = group.rows.size() < group.total;
  return groups;
}

// Groups without tasks are still written, with an empty row list and a total of 0.
Json to_json(const std::vector<TaskGroup>& groups) {
  Json list = Json::array();
  for (const TaskGroup& group : groups) {
    Json rows = Json::array();
    rows.get_ref<Json::array_t&>().reserve(group.rows.size());
    for (const TaskRow& row : group.rows) rows.push_back(row_json(row));
    list.push_back(base::JsonMembers(4)
                       .add("state", markdown::token(group.state))
                       .add("rows", std::move(rows))
                       .add("total", group.total)
                       .add("truncated", group.truncated)
                       .take());
  }
  return base::JsonMembers(1).add("groups", std::move(list)).take();
}

Result<std::vector<TaskGroup>> vault_tasks(platform::shell::App& app,
                                           kernel::config::AppState& state,
                                           cache_db::CacheDb& cache, IndexState& index,
                                           std::string_view vault_id) {
  auto rows = query_reconciled(app, state, cache, index, vault_id, &load_task_rows);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return group_by_state(std::move(*rows));
}

}  // namespace nolvi::features::derived::tasks
