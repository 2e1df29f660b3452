/*
 * Checks the run of date, rule and estimate fields at the end of a task line, and the step that
 * moves a repeating task to its next dates. Setting or clearing a field gives an optional edit
 * that rewrite_line applies; no edit means there was nothing to change or the value was refused.
 * Advancing works the same way in two steps: advance_line works out the change and apply_advance
 * writes it into the line it was computed from.
 */
#include "markdown/task_meta.hpp"
#include "markdown/task.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolvi::markdown::task_meta {
namespace {

using K = TaskMetaKind;

// With no edit the line comes back unchanged, so a refusal where a change was expected shows up as
// a plain text mismatch.
std::string edited(std::string_view line, const std::optional<LineEdit>& e) {
  return e ? rewrite_line(line, *e) : std::string(line);
}

// A run must reach the end of the line, apart from an anchor such as "^k3x9", so a trailing
// "today" leaves none. Start is a byte offset: in the line with two spaces between its fields, the
// gap cuts off the first field and the run starts at 19, after 2 + 4 + 1 + 10 + 2 bytes. Dates
// must exist in the calendar, so 2024-02-29 passes while 2100-02-29 and 2025-02-30 do not.
TEST(TaskMeta, ReadsRuns) {
  struct Case {
    std::string line;
    std::vector<K> kinds;  // empty: no run
    std::size_t start = 0;
  };
  const std::vector<Case> cases = {
      {"Buy milk 📅 2025-01-01", {K::Due}, 9},
      {"Buy milk 📅 2025-01-01 today", {}},
      {"Buy milk 📅 2025-02-30", {}},
      {"📅 2025-01-01", {K::Due}, 0},
      {"Task 📅  2025-01-01", {}},
      {"Task 🛫 2025-01-01", {K::Scheduled}, 5},
      {"Task ⏳\xEF\xB8\x8F 2025-01-01", {K::Scheduled}, 5},
      {"Task [due:: 2025-01-01]", {K::Due}, 5},
      {"Task [due::2025-01-01]", {K::Due}, 5},
      {"Task [scheduled:: 2025-01-01] ⏱ 1h", {K::Scheduled, K::Estimate}, 5},
      {"Task [due ::2025-01-01]", {}},
      {"Task [Due:: 2025-01-01]", {}},
      {"Task [start:: 2025-01-01]", {}},
      {"Task ⏱ 1h 15m", {}},
      {"Pay rent 🔁 every month ⏳ 2025-03-01 📅 2025-03-05 ^k3x9",
       {K::Rule, K::Scheduled, K::Due},
       9},
      {"x 📅 2025-01-01  ✅ 2025-01-02", {K::Done}, 19},
      {"Task 📅 2025-01-01 📅 2025-01-02", {K::Due, K::Due}, 5},
      {"Task 📅 0000-01-01 ✅ 9999-12-31", {K::Due, K::Done}, 5},
      {"Task 📅 10000-01-01", {}},
      {"Task 📅 2025-1-01", {}},
      {"Task 📅 2024-02-29", {K::Due}, 5},
      {"Task 📅 2100-02-29", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto run = read(c.line);
    // An empty list of kinds means that read must find no run at all, not a run without fields.
    if (c.kinds.empty()) {
      EXPECT_FALSE(run);
      continue;
    }
    ASSERT_TRUE(run);
    std::vector<K> kinds;
    for (const auto& f : run->fields) kinds.push_back(f.kind);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(run->start, c.start);
  }
}

// Minutes must fit in 32 bits. 71582788h is 4294967280 minutes, so 15 more reaches the maximum of
// 4294967295 and 16 more is refused rather than wrapping. Every number needs its unit, which rules
// out "1h30".
TEST(TaskMeta, Estimates) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> minutes;
  };
  for (const Case& c : std::vector<Case>{{"45m", 45},
                                         {"2h", 120},
                                         {"1h15m", 75},
                                         {"90m", 90},
                                         {"1h30", std::nullopt},
                                         {"h", std::nullopt},
                                         {"1.5h", std::nullopt},
                                         {"1H", std::nullopt},
                                         {"71582788h", 71582788u * 60},
                                         {"71582789h", std::nullopt},
                                         {"71582788h15m", 4294967295u},
                                         {"71582788h16m", std::nullopt},
                                         {"4294967295m", 4294967295u},
                                         {"4294967296m", std::nullopt},
                                         {"m", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_estimate(c.text), c.minutes);
  }
  auto run = read("Task ⏱ 1h15m");
  ASSERT_TRUE(run);
  EXPECT_EQ(std::get<Minutes>(run->fields[0].value).value, 75u);
}

// A field that is already there keeps its own spelling, such as "🛫" or "[due:: ]", and only its
// value changes. A new field goes to its place in the order, so a due date lands between the
// scheduled and done dates, and ahead of a trailing anchor. Where "✨" follows the date there is no
// run at the end, so the old date counts as text and a new field is appended.
TEST(TaskMeta, EditsKeepEveryByteTheyDoNotOwn) {
  struct Case {
    std::string line;
    K kind;
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Plan trip ⏳ 2025-03-01 ✅ 2025-03-02", K::Due, "2025-04-01",
       "Plan trip ⏳ 2025-03-01 📅 2025-04-01 ✅ 2025-03-02"},
      {"Plan trip", K::Scheduled, "2025-03-01", "Plan trip ⏳ 2025-03-01"},
      {"", K::Scheduled, "2025-03-01", "⏳ 2025-03-01"},
      {"Plan trip ^ab12", K::Scheduled, "2025-03-01", "Plan trip ⏳ 2025-03-01 ^ab12"},
      {"📅 2025-01-01", K::Due, "2025-02-02", "📅 2025-02-02"},
      {"Go 🛫 2025-01-01", K::Scheduled, "2025-01-05", "Go 🛫 2025-01-05"},
      {"Go ⏳\xEF\xB8\x8F 2025-01-01 ✨", K::Scheduled, "2025-01-05",
       "Go ⏳\xEF\xB8\x8F 2025-01-01 ✨ ⏳ 2025-01-05"},
      {"Go ⏳\xEF\xB8\x8F 2025-01-01", K::Scheduled, "2025-01-05", "Go ⏳\xEF\xB8\x8F 2025-01-05"},
      {"Go [due:: 2025-01-01]", K::Due, "2025-01-09", "Go [due:: 2025-01-09]"},
      {"Go 🎉 party 📅 2025-01-01", K::Rule, "every day", "Go 🎉 party 🔁 every day 📅 2025-01-01"},
      {"Go 📅 2025-01-01", K::Estimate, "1h", "Go 📅 2025-01-01 ⏱ 1h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(edited(c.line, set_field(c.line, c.kind, c.value)), c.want);
  }
  // Writing the value a field already has yields no edit.
  EXPECT_FALSE(set_field("Go 📅 2025-01-01", K::Due, "2025-01-01"));
  // An estimate does not hold a date, so set_date refuses that kind.
  EXPECT_FALSE(set_date("Go", K::Estimate, TaskDate{2025, 1, 1}));
  EXPECT_EQ(edited("Go", set_date("Go", K::Done, TaskDate{2025, 1, 1})), "Go ✅ 2025-01-01");
}

// One neighbouring space goes with the field, so no stray space is left at either end: the space
// before it at the end of a line, the one after it at the start. Clearing a field that is not
// there gives no edit.
TEST(TaskMeta, ClearField) {
  EXPECT_EQ(edited("Plan trip 📅 2025-03-05", clear_field("Plan trip 📅 2025-03-05", K::Due)),
            "Plan trip");
  EXPECT_EQ(edited("📅 2025-03-05 ✅ 2025-03-06", clear_field("📅 2025-03-05 ✅ 2025-03-06", K::Due)),
            "✅ 2025-03-06");
  EXPECT_EQ(edited("📅 2025-03-05", clear_field("📅 2025-03-05", K::Due)), "");
  EXPECT_FALSE(clear_field("Plan 📅 2025-03-05", K::Done));
  EXPECT_FALSE(clear_field("Plan", K::Due));
}

// A rule is free text that runs up to the next field. A new value is therefore refused if it holds
// a field of its own, which would read back as a separate one, and also if it is empty or starts
// with a space or a bracket.
TEST(TaskMeta, RuleValues) {
  auto run = read("Task 🔁 every 2 weeks on monday 📅 2025-01-01");
  ASSERT_TRUE(run);
  EXPECT_EQ(std::get<RuleText>(run->fields[0].value).text, "every 2 weeks on monday");
  EXPECT_FALSE(set_rule("Task", "every day 📅 2025-01-01"));
  EXPECT_FALSE(set_rule("Task", " every day"));
  EXPECT_FALSE(set_rule("Task", "[x] every day"));
  EXPECT_FALSE(set_rule("Task", ""));
  EXPECT_EQ(edited("Task ⏳ 2025-01-01", set_rule("Task ⏳ 2025-01-01", "every day")),
            "Task 🔁 every day ⏳ 2025-01-01");
}

}  // namespace
}  // namespace nolvi::markdown::task_meta

namespace nolvi::markdown::task {
namespace {

std::string advanced(std::string line, dates::TaskDate day, bool keep_count = false) {
  auto adv = advance_line(line, day, keep_count);
  if (!adv) return "<none>";
  apply_advance(line, *adv);
  return line;
}

// The monthly rule gains "on the 31st" because the date drops to February 28, after which the date
// alone would no longer show the intended day. With two dates both move by the same seven days, so
// the due date stays three days after the scheduled one. A limited rule counts down, from 2 times
// to 1.
TEST(AdvanceLine, WritesTheNextOccurrenceIntoTheLine) {
  EXPECT_EQ(advanced("Water plants 🔁 every 3 days ⏳ 2025-05-01", {2025, 5, 1}),
            "Water plants 🔁 every 3 days ⏳ 2025-05-04");
  EXPECT_EQ(advanced("Report 🔁 every month 📅 2025-01-31", {2025, 1, 31}),
            "Report 🔁 every month on the 31st 📅 2025-02-28");
  EXPECT_EQ(advanced("Bills 🔁 every week [due:: 2025-05-01]", {2025, 5, 1}),
            "Bills 🔁 every week [due:: 2025-05-08]");
  EXPECT_EQ(advanced("Trip 🔁 every week ⏳ 2025-06-02 📅 2025-06-05 ^t1", {2025, 6, 2}),
            "Trip 🔁 every week ⏳ 2025-06-09 📅 2025-06-12 ^t1");
  EXPECT_EQ(advanced("Twice 🔁 every day for 2 times ⏳ 2025-01-01", {2025, 1, 1}),
            "Twice 🔁 every day for 1 time ⏳ 2025-01-02");
}

// "for 1 time" means the current occurrence is the last, so nothing follows it. With keep_count
// set, the date still moves on and the count stays at 1.
TEST(AdvanceLine, NoAdvance) {
  EXPECT_EQ(advanced("Plain 📅 2025-01-01", {2025, 1, 1}), "<none>");
  EXPECT_EQ(advanced("Bad 🔁 every weekday 📅 2025-01-01", {2025, 1, 1}), "<none>");
  EXPECT_EQ(advanced("Last 🔁 every day for 1 time 📅 2025-01-01", {2025, 1, 1}), "<none>");
  EXPECT_EQ(advanced("Last 🔁 every day for 1 time 📅 2025-01-01", {2025, 1, 1}, true),
            "Last 🔁 every day for 1 time 📅 2025-01-02");
  // A rule alone is not enough: the line needs a date to move, even though a day is passed in.
  EXPECT_FALSE(advance_line("Undated 🔁 every day", dates::TaskDate{2025, 1, 1}, false));
}

}  // namespace
}  // namespace nolvi::markdown::task
