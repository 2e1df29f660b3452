#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/features/derived/context.hpp"
#include "client/features/derived/guard.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/cache_db/outline.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"
#include "markdown/page.hpp"
#include "sqlstore/connection.hpp"

// Task lists.
//
// Every task of a vault from its index, in four groups by state, each row
// with its context trail (de-duplicated against the page title).
//
//   auto groups = tasks::vault_tasks(app, state, cache, index, "v1");
namespace nolvi::features::derived {

namespace tasks {

inline constexpr std::size_t kGroupRowLimit = 500;

struct TaskRow {
  std::string rel_path;
  std::string title;
  std::uint32_t seq = 0;
  markdown::TaskState state = markdown::TaskState::Todo;
  std::string content;
  std::optional<std::string> anchor_id;
  std::optional<ContextTrail> context;
  bool starts_section = false;
  std::string page_hash;
  friend bool operator==(const TaskRow&, const TaskRow&) = default;
};

struct TaskGroup {
  markdown::TaskState state = markdown::TaskState::Todo;
  std::vector<TaskRow> rows;  // at most 500
  std::uint32_t total = 0;    // the rows of this state, those left out included
  bool truncated = false;
};

// Every task block of the vault that has a state (with `stateless`, every
// one) in the task index's order, (page id, seq): each page's rows
// together, in seq order (`by_path_order` then gives the order by
// (rel_path, seq); sorting whole rows in the statement cost more than the
// rest of a task view). The columns read_task_head reads come first, then
// `extra_columns` (", b.x, b.y" or "") from column 9 on.
std::string task_rows_sql(std::string_view extra_columns, bool stateless = false);

// A task row read from the head columns, trail not yet set; none for a
// template page or an unknown state (or none at all).
struct TaskHead {
  TaskRow row;
  std::int64_t depth = 0;
  std::int64_t page_id = 0;
};
std::optional<TaskHead> read_task_head(sqlstore::Statement& row);

// The positions of `n` rows read by task_rows_sql in (rel_path, seq)
// order, `page_of(i)` and `path_of(i)` giving row i's page id and path:
// the runs of one page ordered by path, each run kept as it came. Paths
// are unique, so this is the order of ORDER BY rel_path, seq.
template <class PageOf, class PathOf>
std::vector<std::size_t> by_path_order(std::size_t n, PageOf page_of, PathOf path_of) {
  // Each page's run: its first position and its length.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0 || page_of(i) != page_of(i - 1)) runs.emplace_back(i, 0);
    ++runs.back().second;
  }
  const auto by_path = [&](const auto& a, const auto& b) {
    return path_of(a.first) < path_of(b.first);
  };
  if (!std::is_sorted(runs.begin(), runs.end(), by_path)) {
    std::stable_sort(runs.begin(), runs.end(), by_path);
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  for (const auto& [first, length] : runs) {
    for (std::size_t i = first; i < first + length; ++i) order.push_back(i);
  }
  return order;
}
std::vector<std::size_t> by_path_order(const std::vector<TaskHead>& heads);

// How many task rows a read of them gave last in this process: the room
// the next read's lists take at once. Grown by doubling instead, each step
// of a list of a large vault's rows is a block fresh from the system
// (blocks this large are given back when freed), every page of it faulted
// in again at every call. Vaults of other sizes only grow or leave room.
class RowCountHint {
 public:
  std::size_t rows() const { return last_.load(std::memory_order_relaxed); }
  void remember(std::size_t rows) { last_.store(rows, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> last_{0};
};

// `items` rearranged so that item i is the one at `order[i]` (a
// permutation of the positions). Done in place, a cycle of the permutation
// at a time: a vault's rows are megabytes, and a second copy of them would
// be memory fresh from the system, every page of it faulted in, at every
// call.
template <class T>
void apply_order(std::vector<T>& items, const std::vector<std::size_t>& order) {
  std::vector<bool> placed(items.size(), false);
  for (std::size_t start = 0; start < items.size(); ++start) {
    if (placed[start]) continue;
    T first = std::move(items[start]);
    std::size_t at = start;
    for (;;) {
      placed[at] = true;
      const std::size_t from = order[at];
      if (from == start) {
        items[at] = std::move(first);
        break;
      }
      items[at] = std::move(items[from]);
      at = from;
    }
  }
}
// The trail of the task at (rel_path, seq, depth) from the outline of its
// page, de-duplicated against the page's title.
std::optional<ContextTrail> trail_of(const OutlineMap& outline, std::string_view rel_path,
                                     std::uint32_t seq, std::int64_t depth, std::string_view title);
// Sets the row's trail that way.
void set_trail(const OutlineMap& outline, TaskHead& head);

// The vault's task rows by (rel_path, seq), starts_section unset; template
// pages and unknown states left out. The rows a group keeps (the first 500
// of each state) carry their trails, read from the outlines of their pages
// only; the others, which only count, carry none. Runs inside the
// recovering call.
Result<std::vector<TaskRow>> load_task_rows(sqlstore::Connection& conn);
// Groups now, todo, done, cancelled, in that order, each capped at 500 rows.
std::vector<TaskGroup> group_by_state(std::vector<TaskRow> rows);
// {"groups": [{"state", "rows", "total", "truncated"}, ...]}.
nlohmann::ordered_json to_json(const std::vector<TaskGroup>& groups);

// The command's body: vault lookup, reconcile guard, the load as a
// recovering call, then the grouping once the store's lock is released.
Result<std::vector<TaskGroup>> vault_tasks(platform::shell::App& app,
                                           kernel::config::AppState& state,
                                           kernel::cache_db::CacheDb& cache, IndexState& index,
                                           std::string_view vault_id);

}  // namespace tasks

}  // namespace nolvi::features::derived
