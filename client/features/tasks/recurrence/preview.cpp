/*
 * Shows what a typed rule means before it is saved: its parts as JSON and the date it would lead
 * to. task_rule_preview finds the task day, asks for the next occurrence and parses the rule
 * separately, so the parts can be shown even when there is no next date. The helpers turn the
 * parsed variants into objects tagged by "kind", and to_json puts them together.
 */
#include "client/features/tasks/tasks.hpp"

namespace nolvi::features::tasks {

namespace {

namespace rec = dates::recurrence;
using Json = nlohmann::ordered_json;

Json kind(std::string_view name) {
  Json out = Json::object();
  out["kind"] = name;
  return out;
}

// Weekdays are numbered from 0 for monday to 6 for sunday.
Json month_day(const rec::MonthDay& on) {
  if (const auto* day = std::get_if<rec::DayOfMonth>(&on)) {
    Json out = kind("day");
    out["day"] = day->day;
    return out;
  }
  if (std::holds_alternative<rec::LastDay>(on)) return kind("last_day");
  Json out = kind("last_weekday");
  // The stored weekday starts at 1 for monday, the JSON at 0, so a friday stored as 5 is written
  // as 4.
  out["weekday"] = std::get<rec::LastWeekday>(on).weekday - 1;
  return out;
}

// The "spec" of a pattern.
Json spec_of(const rec::RecurrencePattern& pattern) {
  if (std::holds_alternative<rec::Bare>(pattern)) return kind("bare");
  if (const auto* week = std::get_if<rec::Weekdays>(&pattern)) {
    Json days = Json::array();
    // Bit 0 is monday, so no shift by one is needed here. A mask of 21 (bits 0, 2 and 4) gives [0,
    // 2, 4]: monday, wednesday, friday.
    for (int d = 0; d < 7; ++d) {
      if ((week->days & (1u << d)) != 0) days.push_back(d);
    }
    Json spec = kind("weekdays");
    spec["days"] = std::move(days);
    return spec;
  }
  if (const auto* month = std::get_if<rec::Monthly>(&pattern)) {
    Json spec = kind("monthday");
    spec["day"] = month_day(month->on);
    return spec;
  }
  // std::get throws when the variant holds something else, so a new pattern type needs its own
  // branch above this line.
  const auto& year = std::get<rec::YearDay>(pattern);
  Json spec = kind("yearday");
  spec["month"] = year.month;
  spec["day"] = year.day;
  return spec;
}

// A rule with neither a count nor an until date has no bound and gives null.
Json bound(const rec::RecurrenceEnd& end) {
  if (const auto* count = std::get_if<rec::Count>(&end)) {
    Json out = kind("times");
    out["times"] = count->remaining;
    return out;
  }
  if (const auto* until = std::get_if<rec::Until>(&end)) {
    Json out = kind("until");
    out["date"] = dates::format_date(until->date);
    return out;
  }
  return nullptr;
}

// Interval and unit are worked out from the pattern, while when_done and the bound are stored
// beside it in the rule.
Json parts(const rec::RecurrenceRule& rule) {
  Json out = Json::object();
  out["count"] = rec::interval_of(rule.pattern);
  out["unit"] = rec::unit_word(rec::unit_of(rule.pattern), false);
  out["spec"] = spec_of(rule.pattern);
  out["when_done"] = rule.when_done;
  out["bound"] = bound(rule.end);
  return out;
}

std::optional<dates::TaskDate> date_or_none(const std::optional<std::string>& text) {
  return text ? dates::parse_iso_date(*text) : std::nullopt;
}

}  // namespace

Json to_json(NoNextOccurrence cause) { return rec::error_name(cause); }

// Missing values are written as null rather than left out, so the four keys are there in any case.
// when_done is false when the rule did not parse.
Json to_json(const RulePreview& preview) {
  Json out = Json::object();
  out["parts"] = preview.parts ? parts(*preview.parts) : Json(nullptr);
  out["next"] = preview.next ? Json(dates::format_date(*preview.next)) : Json(nullptr);
  out["cause"] = preview.cause ? to_json(*preview.cause) : Json(nullptr);
  out["when_done"] = preview.parts && preview.parts->when_done;
  return out;
}

// An unusable rule is not an error of the call: its cause goes into the preview and the call
// succeeds. For a when-done rule that can advance, next and cause both stay none, and when_done
// tells the reader why.
Result<RulePreview> task_rule_preview(kernel::config::AppState& state,
                                      const RulePreviewRequest& request,
                                      std::int64_t unix_seconds) {
  auto today = task_day_at(state, unix_seconds, request.utc_offset_minutes);
  if (!today) return std::unexpected(std::move(today.error()));
  // What completing the task today would do, so a times bound is spent.
  auto next = rec::next_occurrence(request.rule, date_or_none(request.scheduled),
                                   date_or_none(request.due), *today, false);
  RulePreview preview;
  preview.parts = rec::parse_rule(request.rule);
  // Tested before the date is filled in below, where the scheduled date goes ahead of the due date
  // if the next occurrence has both.
  const bool when_done = preview.parts && preview.parts->when_done;
  if (!next) {
    preview.cause = next.error();
  } else if (!when_done) {
    // A when-done rule's next date depends on the day the task is done.
    preview.next = next->scheduled ? next->scheduled : next->due;
  }
  return preview;
}

}  // namespace nolvi::features::tasks
