#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "client/features/derived/derived.hpp"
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
  auto text = row.column_text(column);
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

Result<std::vector<AgendaTask>> load_rows(sqlstore::Connection& conn) {
  auto outline = cache_db::load_outline_rows(conn);
  if (!outline) return std::unexpected(std::move(outline.error()));
  static const std::string sql = tasks::task_rows_sql(
      ", b.task_scheduled, b.task_due, b.task_done, b.task_cancelled, b.task_rule, "
      "b.task_estimate_min");
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(cache_db::to_command_error(st.error()));
  std::vector<AgendaTask> tasks;
  auto done = cache_db::each_row(**st, [&](sqlstore::Statement& row) {
    auto head = tasks::read_task_head(*outline, row);
    if (!head) return;
    tasks::TaskRow& r = head->row;
    AgendaTask t;
    t.parent_task_seq = parent_task(*outline, r.rel_path, head->nearest);
    t.rel_path = std::move(r.rel_path);
    t.title = std::move(r.title);
    t.page_hash = std::move(r.page_hash);
    t.seq = r.seq;
    t.state = r.state;
    t.content = std::move(r.content);
    t.anchor_id = std::move(r.anchor_id);
    t.context = std::move(r.context);
    t.scheduled = date_column(row, 8);
    t.due = date_column(row, 9);
    t.done = date_column(row, 10);
    t.cancelled = date_column(row, 11);
    t.rule = row.column_text(12);
    if (row.column_type(13) == SQLITE_INTEGER) {
      const std::int64_t minutes = row.column_int64(13);
      if (minutes >= 0 && minutes <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        t.estimate_min = static_cast<std::uint32_t>(minutes);
      }
    }
    tasks.push_back(std::move(t));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return tasks;
}

AgendaReply assemble(std::vector<AgendaTask> tasks,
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

  std::vector<ChildCount> children(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!parent[i]) continue;
    ChildCount& c = children[*parent[i]];
    ++c.total;
    if (tasks[i].state == TaskState::Done || tasks[i].state == TaskState::Cancelled) ++c.settled;
  }

  // A parent comes before its subtasks, so it is placed first.
  std::vector<Placement> placements(n);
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

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Placement& x = placements[a];
    const Placement& y = placements[b];
    if (x.started != y.started) return !x.started;
    if (x.sort_key.has_value() != y.sort_key.has_value()) return x.sort_key.has_value();
    if (x.sort_key != y.sort_key) return *x.sort_key < *y.sort_key;
    if (int c = tasks[a].rel_path.compare(tasks[b].rel_path); c != 0) return c < 0;
    if (x.sort_seq != y.sort_seq) return x.sort_seq < y.sort_seq;
    return tasks[a].seq < tasks[b].seq;
  });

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
  auto tasks = query_reconciled(app, state, cache, index, vault_id, &load_rows);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  const AgendaDay day =
      agenda_day(task_settings::clock_at(unix_seconds, utc_offset_minutes, schedule->day_starts));
  return assemble(std::move(*tasks), *schedule, day);
}

Json to_json(const AgendaReply& reply) {
  Json buckets = Json::array();
  for (const AgendaBucket& bucket : reply.buckets) {
    Json rows = Json::array();
    for (const AgendaRow& row : bucket.rows) rows.push_back(to_json(row));
    Json days = Json::array();
    for (const AgendaDayGroup& group : bucket.days) {
      Json group_rows = Json::array();
      for (const AgendaRow& row : group.rows) group_rows.push_back(to_json(row));
      days.push_back(Json{{"date", dates::format_date(group.date)},
                          {"label_spec", to_json(group.label)},
                          {"rows", std::move(group_rows)}});
    }
    buckets.push_back(Json{{"kind", bucket_token(bucket.kind)},
                           {"rows", std::move(rows)},
                           {"days", std::move(days)},
                           {"total", bucket.total},
                           {"truncated", bucket.truncated},
                           {"conflict_count", bucket.conflict_count}});
  }
  return Json{{"day", Json{{"today", dates::format_date(reply.day.today)},
                           {"next_boundary", reply.day.next_boundary}}},
              {"buckets", std::move(buckets)}};
}

}  // namespace nolvi::features::derived::agenda
