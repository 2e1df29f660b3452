#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <tuple>
#include <unordered_set>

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

// A day number as a date, held to the calendar's years.
dates::TaskDate date_at(std::int64_t day, dates::TaskDate fallback) {
  return dates::date_of_day(day).value_or(fallback);
}

// The placement of a task by its own state and dates.
Placement place_alone(const AgendaTask& task, const task_settings::config::TaskSchedule& schedule,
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
using ShowPicker = std::function<std::vector<bool>(const std::vector<AgendaTask>&)>;

Result<std::vector<AgendaTask>> load_tasks(sqlstore::Connection& conn, const ShowPicker& pick) {
  // Task blocks without a state are read too: one may still enclose a task.
  static const std::string sql = tasks::task_rows_sql(
      ", b.task_scheduled, b.task_due, b.task_done, b.task_cancelled, b.task_rule, "
      "b.task_estimate_min",
      true);
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(cache_db::to_command_error(st.error()));
  static tasks::RowCountHint hint;
  // Each task's page and depth, beside it: the task takes the row's strings.
  struct Place {
    std::int64_t page_id = 0;
    std::int64_t depth = 0;
  };
  std::vector<AgendaTask> loaded;
  std::vector<Place> places;
  std::vector<bool> nested;  // whether a task may sit under another
  loaded.reserve(hint.rows());
  places.reserve(hint.rows());
  nested.reserve(hint.rows());
  std::unordered_set<std::int64_t> nesting_pages;
  std::int64_t page = 0;
  std::int64_t shallowest = 0;  // the least depth of the page's task blocks so far
  bool first = true;
  auto done = cache_db::each_row(**st, [&](sqlstore::Statement& row) {
    // A parent task is a task block above, shallower: without one on the
    // page the climb through enclosing items can't meet a task.
    const std::int64_t page_id = row.column_int64(8);
    const std::int64_t depth = row.column_int64(7);
    const bool same_page = !first && page_id == page;
    const bool below_a_task = same_page && shallowest < depth;
    shallowest = same_page ? std::min(shallowest, depth) : depth;
    first = false;
    page = page_id;
    auto head = tasks::read_task_head(row);
    if (!head) return;
    tasks::TaskRow& r = head->row;
    AgendaTask t;
    t.rel_path = std::move(r.rel_path);
    t.title = std::move(r.title);
    t.page_hash = std::move(r.page_hash);
    t.seq = r.seq;
    t.state = r.state;
    t.content = std::move(r.content);
    t.anchor_id = std::move(r.anchor_id);
    t.scheduled = date_column(row, 9);
    t.due = date_column(row, 10);
    t.done = date_column(row, 11);
    t.cancelled = date_column(row, 12);
    t.rule = row.column_text(13);
    if (row.column_type(14) == SQLITE_INTEGER) {
      const std::int64_t minutes = row.column_int64(14);
      if (minutes >= 0 && minutes <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        t.estimate_min = static_cast<std::uint32_t>(minutes);
      }
    }
    if (below_a_task) nesting_pages.insert(page_id);
    nested.push_back(below_a_task);
    loaded.push_back(std::move(t));
    places.push_back({head->page_id, head->depth});
  });
  if (!done) return std::unexpected(std::move(done.error()));
  hint.remember(loaded.size());
  // Read page by page; the tasks go on by (rel_path, seq).
  {
    const std::vector<std::size_t> order = tasks::by_path_order(
        loaded.size(), [&](std::size_t i) { return places[i].page_id; },
        [&](std::size_t i) -> const std::string& { return loaded[i].rel_path; });
    tasks::apply_order(loaded, order);
    tasks::apply_order(nested, order);
    tasks::apply_order(places, order);
  }

  // On a page where tasks nest, every task's climb is bounded in: a task
  // shown later finds the page's rows already read.
  std::vector<cache_db::TrailStart> starts;
  if (!nesting_pages.empty()) {
    for (std::size_t i = 0; i < loaded.size(); ++i) {
      if (!nesting_pages.contains(places[i].page_id)) continue;
      starts.push_back({places[i].page_id, loaded[i].rel_path, loaded[i].seq, places[i].depth});
    }
  }
  OutlineMap outline;
  if (auto read = context::add_trail_rows(conn, starts, outline); !read) {
    return std::unexpected(std::move(read.error()));
  }
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    if (!nested[i]) continue;
    const auto nearest = context::find_ancestor(outline, loaded[i].rel_path, loaded[i].seq,
                                                places[i].depth, false, 0);
    loaded[i].parent_task_seq = parent_task(outline, loaded[i].rel_path, nearest);
  }

  const std::vector<bool> shown = pick ? pick(loaded) : std::vector<bool>(loaded.size(), true);
  starts.clear();
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    if (!shown[i] || nesting_pages.contains(places[i].page_id)) continue;
    starts.push_back({places[i].page_id, loaded[i].rel_path, loaded[i].seq, places[i].depth});
  }
  if (auto read = context::add_trail_rows(conn, starts, outline); !read) {
    return std::unexpected(std::move(read.error()));
  }
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    if (!shown[i]) continue;
    loaded[i].context = tasks::trail_of(outline, loaded[i].rel_path, loaded[i].seq, places[i].depth,
                                        loaded[i].title);
  }
  return loaded;
}

}  // namespace

Result<std::vector<AgendaTask>> load_rows(sqlstore::Connection& conn) {
  return load_tasks(conn, nullptr);
}

namespace {

AgendaPlan plan(const std::vector<AgendaTask>& tasks,
                const task_settings::config::TaskSchedule& schedule, const AgendaDay& day) {
  const std::int64_t today = dates::day_number(day.today);
  const std::size_t n = tasks.size();

  // Tasks come by page, then seq: a page's tasks are one run, and a
  // parent's index is found among its page's seqs.
  std::vector<std::optional<std::size_t>> parent(n);
  {
    std::unordered_map<std::uint32_t, std::size_t> page_seqs;
    for (std::size_t i = 0; i < n; ++i) {
      if (i == 0 || tasks[i].rel_path != tasks[i - 1].rel_path) page_seqs.clear();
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
    const AgendaTask& task = tasks[i];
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

  // The order compares paths only to tell pages apart, so each task gets
  // its page's rank among the paths, and the sort compares small keys
  // instead of strings. Tasks normally come sorted by path already; the
  // distinct paths are sorted only when they don't.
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
  std::vector<std::uint32_t> page_rank(n, 0);
  std::uint32_t rank = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (r > 0 && path_less(runs[r - 1], runs[r])) ++rank;
    for (std::size_t i = runs[r].first; i < runs[r].end; ++i) page_rank[i] = rank;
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
    keys.push_back({p.started, !p.sort_key.has_value(), p.sort_key.value_or(0), page_rank[i],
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

AgendaReply assemble_planned(std::vector<AgendaTask> tasks, const AgendaPlan& planned,
                             const AgendaDay& day);

}  // namespace

std::vector<bool> shown_tasks(const std::vector<AgendaTask>& tasks,
                              const task_settings::config::TaskSchedule& schedule,
                              const AgendaDay& day) {
  return shown_by(plan(tasks, schedule, day));
}

Result<std::vector<AgendaTask>> load_shown_rows(sqlstore::Connection& conn,
                                                const task_settings::config::TaskSchedule& schedule,
                                                const AgendaDay& day) {
  return load_tasks(conn, [&](const std::vector<AgendaTask>& tasks) {
    return shown_tasks(tasks, schedule, day);
  });
}

Result<PlannedTasks> load_planned_rows(sqlstore::Connection& conn,
                                       const task_settings::config::TaskSchedule& schedule,
                                       const AgendaDay& day) {
  PlannedTasks out;
  auto tasks = load_tasks(conn, [&](const std::vector<AgendaTask>& loaded) {
    out.plan = plan(loaded, schedule, day);
    return shown_by(out.plan);
  });
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  out.tasks = std::move(*tasks);
  return out;
}

AgendaReply assemble(std::vector<AgendaTask> tasks,
                     const task_settings::config::TaskSchedule& schedule, const AgendaDay& day) {
  const AgendaPlan planned = plan(tasks, schedule, day);
  return assemble_planned(std::move(tasks), planned, day);
}

AgendaReply assemble(PlannedTasks planned, const AgendaDay& day) {
  return assemble_planned(std::move(planned.tasks), planned.plan, day);
}

namespace {

AgendaReply assemble_planned(std::vector<AgendaTask> tasks, const AgendaPlan& planned,
                             const AgendaDay& day) {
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
    const std::optional<TaskMetaRun> meta = markdown::task_meta::read(tasks[i].content);
    const std::optional<Badge> conflict = conflict_badge(meta);
    if (conflict) ++bucket.conflict_count;
    if (emitted[k] == kBucketRowLimit) continue;
    ++emitted[k];

    std::optional<dates::TaskDate> header;
    if (p.bucket == BucketKind::Today) header = day.today;
    if (p.bucket == BucketKind::Upcoming) header = p.day;
    // Each task is emitted once, after every read of the others.
    AgendaRow row =
        build_row(std::move(tasks[i]), p, p.bucket, header, day, children[i], meta, conflict);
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
