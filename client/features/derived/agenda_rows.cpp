/*
 * Turns one placed task into the row a front end shows, then into JSON. The caller works out the
 * conflict badge from the task's metadata run first and passes both to build_row, which derives
 * the display text, state changes, two badge lists and editable dates before it moves the task's
 * strings into the row. Day distances are counted from the user's task day, and day_label words
 * them for badges. The JSON overloads then spell enums through constant name tables and write
 * absent values as null. No mutable state is shared between calls.
 */
#include <algorithm>
#include <limits>

#include "client/base/json_members.hpp"
#include "client/features/derived/agenda.hpp"
#include "dates/calendar.hpp"
#include "markdown/task.hpp"

// One agenda row: its badges, day labels, display text and actions.
namespace nolvi::features::derived::agenda {
namespace {

using Json = nlohmann::ordered_json;
using markdown::TaskState;
using markdown::task_meta::TaskMetaKind;
using markdown::task_meta::TaskMetaRun;

// Indexed by ISO weekday minus one, so Monday must stay first.
constexpr std::string_view kWeekdays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
// Indexed by the numeric value of LabelSpec::Kind, so entries must keep the enum's order; a kind
// added in the middle of one needs its name at the same place in the other.
constexpr std::string_view kLabelKinds[] = {"today",   "tomorrow",  "weekday",
                                            "in_days", "yesterday", "days_ago"};
// Parallel to Badge::Kind in the same way: these strings are the "kind" values in the JSON, and a
// shifted entry would mislabel badges without a compile error.
constexpr std::string_view kBadgeKinds[] = {"overdue",
                                            "due_today",
                                            "due_tomorrow",
                                            "due_days_ago",
                                            "due_in_days",
                                            "starts",
                                            "repeats",
                                            "wont_repeat",
                                            "done",
                                            "cancelled",
                                            "estimate",
                                            "completed_and_cancelled",
                                            "completion_conflict",
                                            "cancellation_conflict"};
constexpr std::string_view kEditableDates[] = {"scheduled", "due", "done", "cancelled"};

// Days between two dates, held to what a signed 32-bit count can say.
std::int32_t saturated(std::int64_t days) {
  // Clamping in 64 bits before the cast keeps a huge distance at the nearest limit instead of
  // wrapping to a wrong, possibly opposite, sign.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      days, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Signed: positive when `to` is later, so from the 10th to the 8th of a month gives -2.
std::int64_t days_between(dates::TaskDate from, dates::TaskDate to) {
  return dates::day_number(to) - dates::day_number(from);
}

// The dates of the run's fields of `kind` that hold one, in text order.
std::vector<dates::TaskDate> dates_of(const TaskMetaRun& run, TaskMetaKind kind) {
  std::vector<dates::TaskDate> out;
  for (const auto& field : run.fields) {
    if (field.kind != kind) continue;
    // A field of the right kind whose value holds something other than a date is passed over, so
    // it can't cause a conflict by itself.
    if (const auto* date = std::get_if<dates::TaskDate>(&field.value)) out.push_back(*date);
  }
  return out;
}

bool all_same(const std::vector<dates::TaskDate>& list) {
  // Looks for the first neighbouring pair that differs. Empty and one-element lists have no pair
  // and count as the same, so a single date never conflicts, nor does one date written twice.
  return std::adjacent_find(list.begin(), list.end(), std::not_equal_to<>()) == list.end();
}

// Fields the kind doesn't use keep their defaults. Badge equality compares every field, so a stray
// value there would make two like badges differ.
Badge badge(Badge::Kind kind) {
  Badge b;
  b.kind = kind;
  return b;
}
Badge days_badge(Badge::Kind kind, std::int64_t days) {
  Badge b = badge(kind);
  b.days = saturated(days);
  return b;
}
Badge day_badge(Badge::Kind kind, LabelSpec day) {
  Badge b = badge(kind);
  b.day = day;
  return b;
}

Json date_json(const std::optional<dates::TaskDate>& date) {
  return date ? Json(dates::format_date(*date)) : Json(nullptr);
}

Json badges_json(const std::vector<Badge>& badges) {
  // Starting from an explicit array makes a row without badges serialize as [] rather than null.
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(badges.size());
  for (const Badge& b : badges) out.push_back(to_json(b));
  return out;
}

}  // namespace

// With today a Wednesday, Friday is d = 2 and gives the weekday 5, next Wednesday is d = 7 and
// gives InDays 7, and the Monday before is d = -2 and gives DaysAgo 2.
LabelSpec day_label(dates::TaskDate date, dates::TaskDate today) {
  const std::int64_t d = days_between(today, date);
  using K = LabelSpec::Kind;
  if (d == 0) return {K::Today};
  if (d == 1) return {K::Tomorrow};
  // Stops at six days because the seventh has today's weekday name again and would be ambiguous.
  if (d >= 2 && d <= 6) return {K::Weekday, 0, static_cast<std::uint8_t>(dates::iso_weekday(date))};
  if (d >= 7) return {K::InDays, saturated(d)};
  if (d == -1) return {K::Yesterday};
  return {K::DaysAgo, saturated(-d)};
}

std::optional<Badge> conflict_badge(const std::optional<TaskMetaRun>& meta) {
  if (!meta) return std::nullopt;
  const auto done = dates_of(*meta, TaskMetaKind::Done);
  const auto cancelled = dates_of(*meta, TaskMetaKind::Cancelled);
  // Tested first, so a run with both kinds of date reports this even when its done dates also
  // differ among themselves.
  if (!cancelled.empty() && !done.empty()) return badge(Badge::Kind::CompletedAndCancelled);
  if (!all_same(done)) return badge(Badge::Kind::CompletionConflict);
  if (!all_same(cancelled)) return badge(Badge::Kind::CancellationConflict);
  return std::nullopt;
}

std::string display_content(std::string_view content, const std::optional<TaskMetaRun>& meta) {
  // The run's offsets must fit this very content. If they don't, the text is returned whole, which
  // also keeps substr below from throwing on a start past the end.
  if (!meta || meta->start > meta->end || meta->end > content.size()) return std::string(content);
  std::size_t prefix = meta->start;
  // Drops one blank only. For a run at bytes 9 to 14 of a 14-byte content with a blank at byte 8,
  // the first 8 bytes remain; text after the run is kept with its own spacing.
  if (prefix > 0 && content[prefix - 1] == ' ') --prefix;
  return std::string(content.substr(0, prefix)).append(content.substr(meta->end));
}

std::vector<Badge> badges_for(const AgendaTask& task, BucketKind bucket,
                              std::optional<dates::TaskDate> header_day,
                              const std::optional<Badge>& conflict, dates::TaskDate today) {
  using K = Badge::Kind;
  std::vector<Badge> out;
  if (task.due) {
    const std::int64_t d = days_between(today, *task.due);
    // The bucket is checked before the distance: a task due three days ago has d = -3 and reads
    // Overdue 3 here, but DueDaysAgo 3 in another bucket, such as Done.
    if (bucket == BucketKind::Overdue) {
      out.push_back(days_badge(K::Overdue, -d));
    } else if (d == 0) {
      out.push_back(badge(K::DueToday));
    } else if (d == 1) {
      out.push_back(badge(K::DueTomorrow));
    } else if (d < 0) {
      out.push_back(days_badge(K::DueDaysAgo, -d));
    } else {
      out.push_back(days_badge(K::DueInDays, d));
    }
  }
  if (task.scheduled) {
    const std::int64_t d = days_between(today, *task.scheduled);
    // A header for today or tomorrow already tells the start day. Under a header five days ahead
    // the badge stays, and without a header day the comparison is false, so it stays too.
    const bool under_its_day = header_day == task.scheduled && (d == 0 || d == 1);
    // When due and scheduled are the same date, the due badge above already gives it.
    if (!under_its_day && task.due != task.scheduled) {
      out.push_back(day_badge(K::Starts, day_label(*task.scheduled, today)));
    }
  }
  if (task.rule) {
    // Run only to learn whether the rule yields a next date; the date itself is dropped, while a
    // failure's reason travels in the badge.
    auto next =
        dates::recurrence::next_occurrence(*task.rule, task.scheduled, task.due, today, false);
    if (next) {
      out.push_back(badge(K::Repeats));
    } else {
      Badge b = badge(K::WontRepeat);
      b.cause = next.error();
      out.push_back(b);
    }
  }
  if (bucket == BucketKind::Done && task.done) {
    out.push_back(day_badge(K::Done, day_label(*task.done, today)));
  } else if (bucket == BucketKind::Cancelled && task.cancelled) {
    out.push_back(day_badge(K::Cancelled, day_label(*task.cancelled, today)));
  }
  if (task.estimate_min) {
    Badge b = badge(K::Estimate);
    // Whole hours and the remainder: 135 minutes become 2 hours and 15 minutes, 45 become 0 and
    // 45.
    b.hours = *task.estimate_min / 60;
    b.minutes = *task.estimate_min % 60;
    out.push_back(b);
  }
  if (conflict) out.push_back(*conflict);
  return out;
}

AgendaRow build_row(AgendaTask task, const Placement& placement, BucketKind bucket,
                    std::optional<dates::TaskDate> header_day, const AgendaDay& day,
                    ChildCount children, const std::optional<TaskMetaRun>& meta,
                    const std::optional<Badge>& conflict) {
  AgendaRow row;
  row.seq = task.seq;
  row.state = task.state;
  // Must run before task.content is moved into the row below, as the run's offsets point into that
  // text.
  row.display_content = display_content(task.content, meta);
  switch (task.state) {
    case TaskState::Todo:
      row.next_state = TaskState::Now;
      row.toggled_state = TaskState::Done;
      break;
    case TaskState::Now:
      row.next_state = TaskState::Done;
      row.toggled_state = TaskState::Done;
      break;
    case TaskState::Done:
    case TaskState::Cancelled:
      row.next_state = TaskState::Todo;
      row.toggled_state = TaskState::Todo;
      break;
  }
  row.badges = badges_for(task, bucket, header_day, conflict, day.today);
  // Passing today as the header hides the start badge of a task scheduled today, but one scheduled
  // tomorrow keeps it, unlike under tomorrow's header.
  row.badges_unheaded = badges_for(task, bucket, day.today, conflict, day.today);
  // Whether the occurrence may be skipped is asked of the calendar date the
  // user sees, not of the shifted task day.
  row.skippable = markdown::task::advance_line(task.content, day.local_date, true).has_value();
  row.editable_dates = {EditableDate::Scheduled, EditableDate::Due};
  // With conflicting dates there is no single done or cancelled date to edit, so neither is
  // offered; scheduled and due remain.
  if (!conflict) {
    if (task.state == TaskState::Done) row.editable_dates.push_back(EditableDate::Done);
    if (task.state == TaskState::Cancelled) row.editable_dates.push_back(EditableDate::Cancelled);
  }
  row.folded_under = placement.folded_under;
  row.child_total = children.total;
  row.child_settled = children.settled;
  // Last: the row takes the task's own strings and trail.
  row.rel_path = std::move(task.rel_path);
  row.title = std::move(task.title);
  row.content = std::move(task.content);
  row.anchor_id = std::move(task.anchor_id);
  row.context = std::move(task.context);
  row.page_hash = std::move(task.page_hash);
  row.scheduled = task.scheduled;
  row.due = task.due;
  row.done = task.done;
  row.cancelled = task.cancelled;
  row.rule = std::move(task.rule);
  row.estimate_min = task.estimate_min;
  return row;
}

Json to_json(const LabelSpec& label) {
  base::JsonMembers out(2);
  out.add("kind", kLabelKinds[static_cast<std::size_t>(label.kind)]);
  switch (label.kind) {
    // Needs a weekday from 1 to 7, as day_label sets it; 0 would index before the table.
    case LabelSpec::Kind::Weekday: out.add("weekday", kWeekdays[label.weekday - 1]); break;
    case LabelSpec::Kind::InDays:
    case LabelSpec::Kind::DaysAgo: out.add("days", label.days); break;
    // Today, Tomorrow and Yesterday say everything in their kind and get no second member.
    default: break;
  }
  return out.take();
}

Json to_json(const Badge& b) {
  using K = Badge::Kind;
  base::JsonMembers out(3);
  out.add("kind", kBadgeKinds[static_cast<std::size_t>(b.kind)]);
  switch (b.kind) {
    case K::Overdue:
    case K::DueDaysAgo:
    case K::DueInDays: out.add("days", b.days); break;
    case K::Starts:
    case K::Done:
    case K::Cancelled: out.add("day", to_json(b.day)); break;
    case K::WontRepeat: out.add("cause", dates::recurrence::error_name(b.cause)); break;
    case K::Estimate: out.add("hours", b.hours).add("minutes", b.minutes); break;
    // The remaining kinds, such as DueToday, Repeats and the three conflicts, carry no data.
    default: break;
  }
  return out.take();
}

// Copies the row so that the moving overload can empty the copy and leave the caller's row intact.
Json to_json(const AgendaRow& row) { return to_json(AgendaRow(row)); }

Json to_json(AgendaRow&& row) {
  Json editable = Json::array();
  for (EditableDate d : row.editable_dates) editable.push_back(kEditableDates[static_cast<int>(d)]);
  // Moves the held value out, so each optional may be passed through it once; an empty one becomes
  // null and its key stays present.
  auto optional_json = [](auto& value) { return value ? Json(std::move(*value)) : Json(nullptr); };
  base::JsonMembers out(25);
  out.add("rel_path", std::move(row.rel_path))
      .add("title", std::move(row.title))
      .add("seq", row.seq)
      .add("state", markdown::token(row.state))
      .add("next_state", markdown::token(row.next_state))
      .add("content", std::move(row.content))
      .add("display_content", std::move(row.display_content))
      .add("anchor_id", optional_json(row.anchor_id))
      .add("context", to_json(row.context))
      .add("starts_section", row.starts_section)
      .add("page_hash", std::move(row.page_hash))
      .add("scheduled", date_json(row.scheduled))
      .add("due", date_json(row.due))
      .add("done", date_json(row.done))
      .add("cancelled", date_json(row.cancelled))
      .add("rule", optional_json(row.rule))
      .add("estimate_min", optional_json(row.estimate_min))
      .add("badges_spec", badges_json(row.badges))
      .add("badges_unheaded_spec", badges_json(row.badges_unheaded))
      .add("skippable", row.skippable)
      .add("toggled_state", markdown::token(row.toggled_state))
      .add("editable_dates", std::move(editable))
      .add("folded_under", optional_json(row.folded_under))
      .add("child_total", row.child_total)
      .add("child_settled", row.child_settled);
  return out.take();
}

}  // namespace nolvi::features::derived::agenda
