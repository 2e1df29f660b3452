#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "client/base/json_members.hpp"
#include "client/features/derived/agenda.hpp"
#include "client/features/derived/tasks.hpp"
#include "dates/calendar.hpp"

// The agenda: the vault's tasks placed into six buckets by the user's day.
namespace nolvi::features::derived::agenda {
namespace {

using Json = nlohmann::ordered_json;
using markdown::TaskState;
using markdown::task_meta::TaskMetaRun;
namespace cache_db = kernel::cache_db;
namespace task_settings = features::tasks;

std::string_view bucket_token(BucketKind kind) {
  static constexpr std::string_view tokens[] = {"overdue", "today", "upcoming",
                                                "undated", "done",  "cancelled"};
  return tokens[static_cast<std::size_t>(kind)];
}

std::optional<dates::TaskDate> date_column(const sqlstore::Statement& row, int column) {
  auto text = row.column_view(column);
  if (!text) return std::nullopt;
  return dates::parse_iso_date(*text);
}

// The nearest enclosing task of a row whose nearest ancestor is `up`,
// climbing through list items only: a heading, or no ancestor, ends the
// climb without one.
std::optional<std::uint32_t> parent_task(const OutlineMap& outline, std::string_view rel_path,
                                         std::optional<context::Ancestor> up) {
  for (;;) {
    if (!up || up->kind == ContextKind::Heading) return std::nullopt;
    if (up->row->is_task) return up->row->seq;
    up = context::find_ancestor(outline, rel_path, up->row->seq, up->row->depth, false, 0);
  }
}

// A task as the plan reads it: its page, state and dates, none of its
// text.
struct TaskFacts {
  std::uint32_t page = 0;  // the page's rank among the tasks' paths
  std::uint32_t seq = 0;
  TaskState state = TaskState::Todo;
  std::optional<dates::TaskDate> scheduled, due, done, cancelled;
  std::optional<std::uint32_t> parent_task_seq;
};

// Whether the task's metadata fields conflict. That takes two done or
// cancelled fields, each opened by its signifier: a text that holds fewer
// is not read (most of a vault's tasks).
bool metadata_conflicts(std::string_view content) {
  using markdown::task_meta::TaskMetaKind;
  const std::string_view done = markdown::task_meta::signifier(TaskMetaKind::Done);
  const std::string_view cancelled = markdown::task_meta::signifier(TaskMetaKind::Cancelled);
  std::size_t marks = 0;
  for (const std::string_view mark : {done, cancelled}) {
    for (std::size_t at = content.find(mark); at != std::string_view::npos && marks < 2;
         at = content.find(mark, at + mark.size())) {
      ++marks;
    }
  }
  return marks == 2 && conflict_badge(markdown::task_meta::read(content)).has_value();
}

// A day number as a date, held to the calendar's years.
dates::TaskDate date_at(std::int64_t day, dates::TaskDate fallback) {
  return dates::date_of_day(day).value_or(fallback);
}

// The placement of a task by its own state and dates.
Placement place_alone(const TaskFacts& task, const task_settings::config::TaskSchedule& schedule,
                      std::int64_t today) {
  Placement p;
  p.sort_seq = task.seq;
  const bool open = task.state == TaskState::Todo || task.state == TaskState::Now;
  if (open && task.due && dates::day_number(*task.due) < today) {
    p.bucket = BucketKind::Overdue;
    p.sort_key = dates::day_number(*task.due);
    return p;
  }
  const std::optional<std::int64_t> due_key =
      task.due ? std::optional(dates::day_number(*task.due)) : std::nullopt;
  switch (task.state) {
    case TaskState::Now:
      p.bucket = BucketKind::Today;
      p.sort_key = due_key;
      return p;
    case TaskState::Todo: {
      std::optional<std::int64_t> start;
      if (task.due) start = *due_key - schedule.warning_days;
      if (task.scheduled) {
        const std::int64_t scheduled = dates::day_number(*task.scheduled);
        start = std::min(start.value_or(scheduled), scheduled);
      }
      if (start && *start <= today) {
        p.bucket = BucketKind::Today;
        p.started = true;
        p.sort_key = due_key;
      } else if (start && *start <= today + schedule.horizon_days) {
        p.bucket = BucketKind::Upcoming;
        // At or before a date the task carries, so always a calendar date.
        p.day = date_at(*start, task.scheduled ? *task.scheduled : *task.due);
        p.sort_key = start;
      } else {
        p.bucket = BucketKind::Undated;
      }
      return p;
    }
    case TaskState::Done:
      p.bucket = BucketKind::Done;
      if (task.done) p.sort_key = -dates::day_number(*task.done);
      return p;
    case TaskState::Cancelled:
      p.bucket = BucketKind::Cancelled;
      if (task.cancelled) p.sort_key = -dates::day_number(*task.cancelled);
      return p;
  }
  return p;
}

}  // namespace

AgendaDay agenda_day(const task_settings::TaskClock& clock) {
  AgendaDay out;
  out.local_date = clock.date;
  const bool before_start = clock.minute_of_day < clock.day_start_minute;
  const auto shifted = [&](std::int64_t days) {
    return dates::add_days(clock.date, days).value_or(clock.date);
  };
  out.today = before_start ? shifted(-1) : clock.date;
  const dates::TaskDate boundary = before_start ? clock.date : shifted(1);
  const std::int32_t offset = std::abs(clock.offset_minutes);
  out.next_boundary = fmt::format("{}T{:02}:{:02}:00{}{:02}:{:02}", dates::format_date(boundary),
                                  clock.day_start_minute / 60, clock.day_start_minute % 60,
                                  clock.offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return out;
}

namespace {

// Which loaded tasks show their trails: all, or those a reply shows.
using ShowPicker = std::function<std::vector<bool>(const std::vector<TaskFacts>&)>;

// Where a loaded task's page and row are, to read its text and trail.
struct Place {
  std::int64_t page_id = 0;
  std::int64_t depth = 0;
  std::int64_t block_id = 0;
};

// What every task of the vault is read for: its facts, whether its
// metadata conflicts, and where it is. By (rel_path, seq).
struct Scan {
  std::vector<TaskFacts> facts;
  std::vector<bool> conflicts;
  std::vector<Place> places;
  std::vector<bool> nested;  // whether a task may sit under another
  std::unordered_set<std::int64_t> nesting_pages;
};

constexpr std::uint32_t kTemplatePage = std::numeric_limits<std::uint32_t>::max();

// Each page's rank among the vault's paths in byte order (kTemplatePage
// for a template page), by page id: read from the path index alone, no
// path kept.
Result<std::vector<std::pair<std::int64_t, std::uint32_t>>> page_ranks(sqlstore::Connection& conn) {
  auto st = conn.prepare_cached("SELECT id, rel_path FROM pages ORDER BY rel_path");
  if (!st) return std::unexpected(cache_db::to_command_error(st.error()));
  std::vector<std::pair<std::int64_t, std::uint32_t>> ranks;
  std::uint32_t rank = 0;
  auto done = cache_db::each_row(**st, [&](sqlstore::Statement& row) {
    const bool is_template = cache_db::is_template_path(row.column_view(1).value_or(""));
    ranks.emplace_back(row.column_int64(0), is_template ? kTemplatePage : rank++);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  std::sort(ranks.begin(), ranks.end());
  return ranks;
}

// Every task block's facts, none of its text: the plan needs no more,
// and a vault's tasks are thousands where a reply shows hundreds.
Result<Scan> scan_tasks(sqlstore::Connection& conn) {
  auto ranks = page_ranks(conn);
  if (!ranks) return std::unexpected(std::move(ranks.error()));
  // Task blocks without a state are read too: one may still enclose a task.
  auto st = conn.prepare_cached(
      "SELECT b.page_id, b.seq, b.depth, b.task_state, b.task_scheduled, b.task_due, "
      "b.task_done, b.task_cancelled, b.content, b.id FROM blocks b WHERE b.block_type = 'task' "
      "ORDER BY b.page_id, b.seq");
  if (!st) return std::unexpected(cache_db::to_command_error(st.error()));
  static tasks::RowCountHint hint;
  Scan scan;
  scan.facts.reserve(hint.rows());
  scan.conflicts.reserve(hint.rows());
  scan.places.reserve(hint.rows());
  scan.nested.reserve(hint.rows());
  std::size_t at = 0;  // the rank of the row's page; rows come by page id
  std::int64_t page = 0;
  std::int64_t shallowest = 0;  // the least depth of the page's task blocks so far
  bool first = true;
  auto done = cache_db::each_row(**st, [&](sqlstore::Statement& row) {
    const std::int64_t page_id = row.column_int64(0);
    while (at < ranks->size() && (*ranks)[at].first < page_id) ++at;
    // A block of no page is no task of the vault.
    if (at == ranks->size() || (*ranks)[at].first != page_id) return;
    // A parent task is a task block above, shallower: without one on the
    // page the climb through enclosing items can't meet a task.
    const std::int64_t depth = row.column_int64(2);
    const bool same_page = !first && page_id == page;
    const bool below_a_task = same_page && shallowest < depth;
    shallowest = same_page ? std::min(shallowest, depth) : depth;
    first = false;
    page = page_id;
    const std::uint32_t rank = (*ranks)[at].second;
    if (rank == kTemplatePage) return;
    const auto state = markdown::task_state_from_token(row.column_view(3).value_or(""));
    if (!state) return;
    TaskFacts f;
    f.page = rank;
    f.seq = static_cast<std::uint32_t>(row.column_int64(1));
    f.state = *state;
    f.scheduled = date_column(row, 4);
    f.due = date_column(row, 5);
    f.done = date_column(row, 6);
    f.cancelled = date_column(row, 7);
    if (below_a_task) scan.nesting_pages.insert(page_id);
    scan.facts.push_back(f);
    scan.conflicts.push_back(metadata_conflicts(row.column_view(8).value_or("")));
    scan.places.push_back({page_id, depth, row.column_int64(9)});
    scan.nested.push_back(below_a_task);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  hint.remember(scan.facts.size());
  // Read page by page; the tasks go on by (rel_path, seq).
  const std::vector<std::size_t> order = tasks::by_path_order(
      scan.facts.size(), [&](std::size_t i) { return scan.places[i].page_id; },
      [&](std::size_t i) { return scan.facts[i].page; });
  tasks::apply_order(scan.facts, order);
  tasks::apply_order(scan.conflicts, order);
  tasks::apply_order(scan.places, order);
  tasks::apply_order(scan.nested, order);
  return scan;
}

// Each row `sql` reads for the ids (bound as ?1, a JSON array of them
// in ascending order, so that a statement reading them by json_each
// seeks its rows in the table's order).
template <class Take>
Result<void> each_row_of(sqlstore::Connection& conn, std::string_view sql,
                         std::vector<std::int64_t> ids, Take&& take) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string list = "[";
  for (const std::int64_t id : ids) {
    if (list.size() > 1) list += ',';
    fmt::format_to(std::back_inserter(list), "{}", id);
  }
  list += ']';
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(cache_db::to_command_error(st.error()));
  if (auto bound = (*st)->bind(1, std::string_view(list)); !bound) {
    return std::unexpected(cache_db::to_command_error(bound.error()));
  }
  return cache_db::each_row(**st, take);
}

// The texts of the pages of loaded tasks, each page read once.
struct PageTexts {
  std::string rel_path, title, page_hash;
};
using PageTextMap = std::unordered_map<std::int64_t, PageTexts>;

// Adds the texts of the pages of `places` not in `pages` yet, in one
// query.
Result<void> read_page_texts(sqlstore::Connection& conn, std::span<const Place* const> places,
                             PageTextMap& pages) {
  std::vector<std::int64_t> ids;
  for (const Place* place : places) {
    if (!pages.contains(place->page_id)) ids.push_back(place->page_id);
  }
  if (ids.empty()) return {};
  const std::string_view sql =
      "SELECT p.id, p.rel_path, p.title, p.content_hash FROM json_each(?1) j CROSS JOIN pages p "
      "ON p.id = j.value";
  return each_row_of(conn, sql, std::move(ids), [&](sqlstore::Statement& row) {
    pages.try_emplace(row.column_int64(0),
                      PageTexts{row.column_text(1).value_or(""), row.column_text(2).value_or(""),
                                row.column_text(3).value_or("")});
  });
}

// The tasks at `picked` (positions into the scan) with their texts, in
// that order, trails not yet set: the pages' from `pages` (read before),
// the blocks' in one query.
Result<std::vector<AgendaTask>> tasks_with_texts(sqlstore::Connection& conn, const Scan& scan,
                                                 std::span<const std::size_t> picked,
                                                 const PageTextMap& pages) {
  std::vector<AgendaTask> out(picked.size());
  std::vector<std::pair<std::int64_t, std::size_t>> by_block;  // (block id, position in out)
  by_block.reserve(picked.size());
  for (std::size_t k = 0; k < picked.size(); ++k) {
    const TaskFacts& facts = scan.facts[picked[k]];
    const Place& place = scan.places[picked[k]];
    AgendaTask& t = out[k];
    if (auto page = pages.find(place.page_id); page != pages.end()) {
      t.rel_path = page->second.rel_path;
      t.title = page->second.title;
      t.page_hash = page->second.page_hash;
    }
    t.seq = facts.seq;
    t.state = facts.state;
    t.parent_task_seq = facts.parent_task_seq;
    t.scheduled = facts.scheduled;
    t.due = facts.due;
    t.done = facts.done;
    t.cancelled = facts.cancelled;
    by_block.emplace_back(place.block_id, k);
  }
  if (out.empty()) return out;
  std::sort(by_block.begin(), by_block.end());
  std::vector<std::int64_t> ids;
  ids.reserve(by_block.size());
  for (const auto& [id, k] : by_block) ids.push_back(id);
  const std::string_view sql =
      "SELECT b.id, b.content, b.anchor_id, b.task_rule, b.task_estimate_min FROM json_each(?1) j "
      "CROSS JOIN blocks b ON b.id = j.value";
  auto done = each_row_of(conn, sql, std::move(ids), [&](sqlstore::Statement& row) {
    const std::int64_t id = row.column_int64(0);
    auto at = std::lower_bound(by_block.begin(), by_block.end(), std::pair{id, std::size_t{0}});
    if (at == by_block.end() || at->first != id) return;
    AgendaTask& t = out[at->second];
    t.content = row.column_text(1).value_or("");
    t.anchor_id = row.column_text(2);
    t.rule = row.column_text(3);
    if (row.column_type(4) == SQLITE_INTEGER) {
      const std::int64_t minutes = row.column_int64(4);
      if (minutes >= 0 && minutes <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        t.estimate_min = static_cast<std::uint32_t>(minutes);
      }
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The loaded tasks: every task's facts and conflict, and the text and
// trail of those asked for.
struct Loaded {
  std::vector<TaskFacts> facts;
  std::vector<bool> conflicts;
  std::vector<AgendaTask> tasks;      // with texts: every task, or those shown
  std::vector<std::uint32_t> row_of;  // each task's position in `tasks`, or kNotShown
};

// Reads the vault's tasks; `pick` says which show their trails, and with
// `all_texts` every task carries its text, else only those.
Result<Loaded> load_tasks(sqlstore::Connection& conn, const ShowPicker& pick, bool all_texts) {
  // The rows read after the scan are those it saw.
  const std::optional<sqlstore::Transaction> held = cache_db::hold_store(conn);
  auto scanned = scan_tasks(conn);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  Scan& scan = *scanned;
  const std::size_t n = scan.facts.size();
  PageTextMap pages;

  // On a page where tasks nest, every task's climb is bounded in: a task
  // shown later finds the page's rows already read.
  std::vector<const Place*> nesting;
  for (std::size_t i = 0; i < n; ++i) {
    if (scan.nesting_pages.contains(scan.places[i].page_id)) nesting.push_back(&scan.places[i]);
  }
  if (auto read = read_page_texts(conn, nesting, pages); !read) {
    return std::unexpected(std::move(read.error()));
  }
  const auto path_of = [&](std::size_t i) -> std::string_view {
    auto page = pages.find(scan.places[i].page_id);
    return page == pages.end() ? std::string_view() : std::string_view(page->second.rel_path);
  };
  std::vector<cache_db::TrailStart> starts;
  for (std::size_t i = 0; i < n; ++i) {
    if (!scan.nesting_pages.contains(scan.places[i].page_id)) continue;
    starts.push_back({scan.places[i].page_id, path_of(i), scan.facts[i].seq, scan.places[i].depth});
  }
  OutlineMap outline;
  if (auto read = context::add_trail_rows(conn, starts, outline); !read) {
    return std::unexpected(std::move(read.error()));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!scan.nested[i]) continue;
    const std::string_view rel_path = path_of(i);
    const auto nearest = context::find_ancestor(outline, rel_path, scan.facts[i].seq,
                                                scan.places[i].depth, false, 0);
    scan.facts[i].parent_task_seq = parent_task(outline, rel_path, nearest);
  }

  const std::vector<bool> shown = pick ? pick(scan.facts) : std::vector<bool>(n, true);
  std::vector<std::size_t> picked;
  std::vector<const Place*> picked_places;
  Loaded out;
  out.row_of.assign(n, kNotShown);
  for (std::size_t i = 0; i < n; ++i) {
    if (!all_texts && !shown[i]) continue;
    out.row_of[i] = static_cast<std::uint32_t>(picked.size());
    picked.push_back(i);
    picked_places.push_back(&scan.places[i]);
  }
  if (auto read = read_page_texts(conn, picked_places, pages); !read) {
    return std::unexpected(std::move(read.error()));
  }
  auto with_texts = tasks_with_texts(conn, scan, picked, pages);
  if (!with_texts) return std::unexpected(std::move(with_texts.error()));
  out.tasks = std::move(*with_texts);
  starts.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (!shown[i] || scan.nesting_pages.contains(scan.places[i].page_id)) continue;
    starts.push_back({scan.places[i].page_id, out.tasks[out.row_of[i]].rel_path, scan.facts[i].seq,
                      scan.places[i].depth});
  }
  if (auto read = context::add_trail_rows(conn, starts, outline); !read) {
    return std::unexpected(std::move(read.error()));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!shown[i]) continue;
    AgendaTask& task = out.tasks[out.row_of[i]];
    task.context =
        tasks::trail_of(outline, task.rel_path, task.seq, scan.places[i].depth, task.title);
  }
  out.facts = std::move(scan.facts);
  out.conflicts = std::move(scan.conflicts);
  return out;
}

// Every task with its text, by (rel_path, seq).
Result<std::vector<AgendaTask>> load_all(sqlstore::Connection& conn, const ShowPicker& pick) {
  auto loaded = load_tasks(conn, pick, true);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->tasks);
}

}  // namespace

Result<std::vector<AgendaTask>> load_rows(sqlstore::Connection& conn) {
  return load_all(conn, nullptr);
}

namespace {

// The facts of tasks given whole, each page's rank among their paths.
// Paths are compared only to tell pages apart, so the plan sorts small
// keys instead of strings. Tasks normally come sorted by path already;
// the distinct paths are sorted only when they don't.
std::vector<TaskFacts> facts_of(const std::vector<AgendaTask>& tasks) {
  const std::size_t n = tasks.size();
  struct Run {
    std::size_t first, end;  // a run of tasks on one path
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0 || tasks[i].rel_path != tasks[i - 1].rel_path) runs.push_back({i, i});
    runs.back().end = i + 1;
  }
  const auto path_less = [&](const Run& a, const Run& b) {
    return tasks[a.first].rel_path < tasks[b.first].rel_path;
  };
  if (!std::is_sorted(runs.begin(), runs.end(), path_less)) {
    std::stable_sort(runs.begin(), runs.end(), path_less);
  }
  std::vector<TaskFacts> facts(n);
  std::uint32_t rank = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (r > 0 && path_less(runs[r - 1], runs[r])) ++rank;
    for (std::size_t i = runs[r].first; i < runs[r].end; ++i) {
      const AgendaTask& t = tasks[i];
      facts[i] = {rank, t.seq, t.state, t.scheduled, t.due, t.done, t.cancelled, t.parent_task_seq};
    }
  }
  return facts;
}

AgendaPlan plan(const std::vector<TaskFacts>& tasks,
                const task_settings::config::TaskSchedule& schedule, const AgendaDay& day) {
  const std::int64_t today = dates::day_number(day.today);
  const std::size_t n = tasks.size();

  // Tasks come by page, then seq: a page's tasks are one run, and a
  // parent's index is found among its page's seqs.
  std::vector<std::optional<std::size_t>> parent(n);
  {
    std::unordered_map<std::uint32_t, std::size_t> page_seqs;
    for (std::size_t i = 0; i < n; ++i) {
      if (i == 0 || tasks[i].page != tasks[i - 1].page) page_seqs.clear();
      page_seqs[tasks[i].seq] = i;
      if (!tasks[i].parent_task_seq) continue;
      auto found = page_seqs.find(*tasks[i].parent_task_seq);
      if (found != page_seqs.end()) parent[i] = found->second;
    }
  }

  AgendaPlan out;
  out.children.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!parent[i]) continue;
    ChildCount& c = out.children[*parent[i]];
    ++c.total;
    if (tasks[i].state == TaskState::Done || tasks[i].state == TaskState::Cancelled) ++c.settled;
  }

  // A parent comes before its subtasks, so it is placed first.
  std::vector<Placement>& placements = out.placements;
  placements.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const TaskFacts& task = tasks[i];
    Placement p;
    if (parent[i] && placements[*parent[i]].open && task.state != TaskState::Now &&
        !task.scheduled && !task.due) {
      p = placements[*parent[i]];
      p.folded_under = task.parent_task_seq;
    } else {
      p = place_alone(task, schedule, today);
    }
    p.open = task.state == TaskState::Todo || task.state == TaskState::Now;
    placements[i] = std::move(p);
  }

  // Not started before started, a key before none, then key, page, the
  // placement's seq and the task's own; the index last keeps equal tasks
  // in their loaded order.
  struct SortKey {
    bool started;
    bool keyless;
    std::int64_t key;
    std::uint32_t page;
    std::uint32_t sort_seq;
    std::uint32_t seq;
    std::size_t index;
    bool operator<(const SortKey& o) const {
      return std::tie(started, keyless, key, page, sort_seq, seq, index) <
             std::tie(o.started, o.keyless, o.key, o.page, o.sort_seq, o.seq, o.index);
    }
  };
  std::vector<SortKey> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Placement& p = placements[i];
    keys.push_back({p.started, !p.sort_key.has_value(), p.sort_key.value_or(0), tasks[i].page,
                    p.sort_seq, tasks[i].seq, i});
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::size_t>& order = out.order;
  order.reserve(n);
  for (const SortKey& k : keys) order.push_back(k.index);
  return out;
}

// The tasks a reply by `p` shows as rows: the first of each bucket's
// order, up to its cap.
std::vector<bool> shown_by(const AgendaPlan& p) {
  std::vector<bool> shown(p.placements.size(), false);
  std::vector<std::size_t> emitted(kBucketCount, 0);
  for (std::size_t i : p.order) {
    std::size_t& n = emitted[static_cast<std::size_t>(p.placements[i].bucket)];
    if (n == kBucketRowLimit) continue;
    ++n;
    shown[i] = true;
  }
  return shown;
}

// The reply of the plan; `conflicts` says whose metadata conflicts, and
// `take(i)` gives up task i with its text (called once a shown task).
using TakeTask = std::function<AgendaTask(std::size_t)>;
AgendaReply assemble_planned(const AgendaPlan& planned, const std::vector<bool>& conflicts,
                             const TakeTask& take, const AgendaDay& day);

}  // namespace

std::vector<bool> shown_tasks(const std::vector<AgendaTask>& tasks,
                              const task_settings::config::TaskSchedule& schedule,
                              const AgendaDay& day) {
  return shown_by(plan(facts_of(tasks), schedule, day));
}

Result<std::vector<AgendaTask>> load_shown_rows(sqlstore::Connection& conn,
                                                const task_settings::config::TaskSchedule& schedule,
                                                const AgendaDay& day) {
  return load_all(conn, [&](const std::vector<TaskFacts>& facts) {
    return shown_by(plan(facts, schedule, day));
  });
}

Result<PlannedTasks> load_planned_rows(sqlstore::Connection& conn,
                                       const task_settings::config::TaskSchedule& schedule,
                                       const AgendaDay& day) {
  PlannedTasks out;
  auto loaded = load_tasks(
      conn,
      [&](const std::vector<TaskFacts>& facts) {
        out.plan = plan(facts, schedule, day);
        return shown_by(out.plan);
      },
      false);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  out.conflicts = std::move(loaded->conflicts);
  out.shown = std::move(loaded->tasks);
  out.row_of = std::move(loaded->row_of);
  return out;
}

AgendaReply assemble(std::vector<AgendaTask> tasks,
                     const task_settings::config::TaskSchedule& schedule, const AgendaDay& day) {
  const AgendaPlan planned = plan(facts_of(tasks), schedule, day);
  std::vector<bool> conflicts(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    conflicts[i] = metadata_conflicts(tasks[i].content);
  }
  return assemble_planned(
      planned, conflicts, [&](std::size_t i) { return std::move(tasks[i]); }, day);
}

AgendaReply assemble(PlannedTasks planned, const AgendaDay& day) {
  return assemble_planned(
      planned.plan, planned.conflicts,
      [&](std::size_t i) { return std::move(planned.shown[planned.row_of[i]]); }, day);
}

namespace {

AgendaReply assemble_planned(const AgendaPlan& planned, const std::vector<bool>& conflicts,
                             const TakeTask& take, const AgendaDay& day) {
  const std::vector<Placement>& placements = planned.placements;
  const std::vector<ChildCount>& children = planned.children;
  const std::vector<std::size_t>& order = planned.order;

  AgendaReply reply;
  reply.day = day;
  for (std::size_t k = 0; k < kBucketCount; ++k) {
    reply.buckets.emplace_back().kind = static_cast<BucketKind>(k);
  }
  std::vector<std::size_t> tasks_in(kBucketCount, 0);
  std::vector<std::size_t> emitted(kBucketCount, 0);
  for (std::size_t i : order) {
    const Placement& p = placements[i];
    const auto k = static_cast<std::size_t>(p.bucket);
    AgendaBucket& bucket = reply.buckets[k];
    ++tasks_in[k];
    if (!p.folded_under) ++bucket.total;
    if (conflicts[i]) ++bucket.conflict_count;
    if (emitted[k] == kBucketRowLimit) continue;
    ++emitted[k];

    std::optional<dates::TaskDate> header;
    if (p.bucket == BucketKind::Today) header = day.today;
    if (p.bucket == BucketKind::Upcoming) header = p.day;
    // Each task is emitted once, after every read of the others.
    AgendaTask task = take(i);
    const std::optional<TaskMetaRun> meta = markdown::task_meta::read(task.content);
    const std::optional<Badge> conflict = conflict_badge(meta);
    AgendaRow row =
        build_row(std::move(task), p, p.bucket, header, day, children[i], meta, conflict);
    std::vector<AgendaRow>* list = &bucket.rows;
    if (p.bucket == BucketKind::Upcoming && p.day) {
      if (bucket.days.empty() || bucket.days.back().date != *p.day) {
        bucket.days.push_back({*p.day, day_label(*p.day, day.today), {}});
      }
      list = &bucket.days.back().rows;
    }
    row.starts_section = starts_section(*list, row);
    list->push_back(std::move(row));
  }
  for (std::size_t k = 0; k < kBucketCount; ++k) {
    reply.buckets[k].truncated = emitted[k] < tasks_in[k];
  }
  return reply;
}

}  // namespace

bool starts_section(const std::vector<AgendaRow>& rows, const AgendaRow& next) {
  if (next.folded_under) return false;
  auto previous =
      std::find_if(rows.rbegin(), rows.rend(), [](const AgendaRow& r) { return !r.folded_under; });
  if (previous == rows.rend()) return true;
  return trail_section_break(previous->rel_path, previous->context, next.rel_path, next.context);
}

Result<AgendaReply> build_agenda(platform::shell::App& app, kernel::config::AppState& state,
                                 cache_db::CacheDb& cache, IndexState& index,
                                 std::string_view vault_id, std::int32_t utc_offset_minutes,
                                 std::int64_t unix_seconds) {
  auto schedule = task_settings::config::read_task_schedule(state);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  const AgendaDay day =
      agenda_day(task_settings::clock_at(unix_seconds, utc_offset_minutes, schedule->day_starts));
  auto tasks = query_reconciled(
      app, state, cache, index, vault_id,
      [&](sqlstore::Connection& conn) { return load_planned_rows(conn, *schedule, day); });
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  return assemble(std::move(*tasks), day);
}

Json to_json(const AgendaReply& reply) { return to_json(AgendaReply(reply)); }

Json to_json(AgendaReply&& reply) {
  const auto rows_json = [](std::vector<AgendaRow>& rows) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(rows.size());
    for (AgendaRow& row : rows) out.push_back(to_json(std::move(row)));
    return out;
  };
  Json buckets = Json::array();
  for (AgendaBucket& bucket : reply.buckets) {
    Json days = Json::array();
    for (AgendaDayGroup& group : bucket.days) {
      days.push_back(base::JsonMembers(3)
                         .add("date", dates::format_date(group.date))
                         .add("label_spec", to_json(group.label))
                         .add("rows", rows_json(group.rows))
                         .take());
    }
    buckets.push_back(base::JsonMembers(6)
                          .add("kind", bucket_token(bucket.kind))
                          .add("rows", rows_json(bucket.rows))
                          .add("days", std::move(days))
                          .add("total", bucket.total)
                          .add("truncated", bucket.truncated)
                          .add("conflict_count", bucket.conflict_count)
                          .take());
  }
  return base::JsonMembers(2)
      .add("day", base::JsonMembers(2)
                      .add("today", dates::format_date(reply.day.today))
                      .add("next_boundary", reply.day.next_boundary)
                      .take())
      .add("buckets", std::move(buckets))
      .take();
}

}  // namespace nolvi::features::derived::agenda
