/*
 * Runs tables of cases through the recurrence rules: text is parsed, printed back in one canonical
 * form, pinned to a date and advanced to the next occurrence. The advance tests compare the rule
 * written back as text, so they also depend on the canonical form that the first test fixes. The
 * table loops name the current rule through SCOPED_TRACE, so a failure shows its row. The last
 * test covers the date arithmetic by itself.
 */
#include "dates/recurrence.hpp"
#include "dates/calendar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolvi::dates::recurrence {
namespace {

// Parsing ignores case and runs of white space. Printing takes the plural from the number, lists
// weekdays from Monday on and works out the ordinal ending from the day: "2st" is read as 2 and
// printed "2nd", while 11 takes "th" although it ends in 1.
TEST(RecurrenceRule, CanonicalTextOfValidRules) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {"Every Day", "every day"},
      {"every   day", "every day"},
      {"every\t1 days", "every day"},
      {"every 2 day", "every 2 days"},
      {"every week on monday, friday", "every week on monday, friday"},
      {"every week on monday,friday", "every week on monday, friday"},
      {"every week on friday, monday", "every week on monday, friday"},
      {"every 2 weeks on sunday,", "<invalid>"},
      {"every month on the 31", "every month on the 31st"},
      {"every month on the 31th", "every month on the 31st"},
      {"every month on the 2st", "every month on the 2nd"},
      {"every month on the 11", "every month on the 11th"},
      {"every month on the 22", "every month on the 22nd"},
      {"every 3 months on the last day", "every 3 months on the last day"},
      {"every month on the last friday", "every month on the last friday"},
      {"every year on february 29", "every year on february 29"},
      {"every year on March 15th", "every year on march 15"},
      {"every 3 days when done", "every 3 days when done"},
      {"every day for 1 times", "every day for 1 time"},
      {"every day for 3 time", "every day for 3 times"},
      {"every day until 2025-12-31", "every day until 2025-12-31"},
      {"every 2 weeks on monday, thursday when done until 2025-12-31",
       "every 2 weeks on monday, thursday when done until 2025-12-31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto rule = parse_rule(c.text);
    // A rule that doesn't parse is compared as "<invalid>", so one table holds both outcomes.
    EXPECT_EQ(rule ? rule_text(*rule) : "<invalid>", c.canonical);
    if (rule) {
      // Printing must lose nothing: the canonical text has to parse to an equal rule.
      EXPECT_EQ(parse_rule(rule_text(*rule)), rule);
    }
  }
}

// Several cases sit just past an accepted one: day 31 parses and 32 doesn't, february 29 does and
// february 30 doesn't. Clauses have a fixed order, "when done" before "until", and words left over
// after a complete rule reject the whole text.
TEST(RecurrenceRule, InvalidRulesParseToNothing) {
  for (std::string_view t : {"",
                             "every",
                             "each day",
                             "every 0 days",
                             "every 10000 days",
                             "every 99999999999 days",
                             "every day on monday",
                             "every weekday",
                             "every 2nd week",
                             "every week on mon",
                             "every week on monday,,friday",
                             "every week on monday friday",
                             "every week on",
                             "every month on the 32nd",
                             "every month on the last",
                             "every month on the 0th",
                             "every month on 5",
                             "every year on february 30",
                             "every year on april 31",
                             "every year on june",
                             "every day for 0 times",
                             "every day for 3",
                             "every day for 3 times now",
                             "every day until 2025-13-01",
                             "every day until",
                             "every day when",
                             "every day when finished",
                             "every day until 2025-12-31 when done",
                             "every month on the 1st x"}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(parse_rule(t));
  }
}

// One advance and its expected result. An empty want_scheduled or want_due demands that the result
// has no such date; it doesn't skip the comparison.
struct Step {
  std::string rule;
  std::optional<TaskDate> scheduled, due, reference;
  bool keep_count = false;
  std::optional<TaskDate> want_scheduled, want_due;
  std::string want_rule;
};

// ASSERT_TRUE leaves only this function, so the loop in the Grid test goes on to the next step
// after a failed advance.
void check(const Step& s) {
  SCOPED_TRACE(s.rule);
  auto adv = next_occurrence(s.rule, s.scheduled, s.due, s.reference, s.keep_count);
  ASSERT_TRUE(adv) << error_name(adv.error());
  EXPECT_EQ(adv->scheduled, s.want_scheduled);
  EXPECT_EQ(adv->due, s.want_due);
  EXPECT_EQ(adv->rule_text, s.want_rule);
}

// A bare monthly or yearly rule doesn't name its day, so the date supplies it: 2024-02-29 gives
// "on the 29th" or "on february 29". Daily and weekly rules stay bare, and a pattern that names
// its day keeps it even when the date differs.
TEST(RecurrenceRule, AnchoringPinsOnlyBareMonthlyAndYearlyPatterns) {
  const TaskDate date{2024, 2, 29};
  struct Case {
    std::string rule;
    std::string anchored;
  };
  const std::vector<Case> cases = {
      {"every month", "every month on the 29th"},
      {"every 3 months", "every 3 months on the 29th"},
      {"every year", "every year on february 29"},
      {"every 2 years", "every 2 years on february 29"},
      {"every day", "every day"},
      {"every 2 weeks", "every 2 weeks"},
      {"every month on the 3rd", "every month on the 3rd"},
      {"every month on the last day", "every month on the last day"},
      {"every year on march 5", "every year on march 5"},
      {"every week on tuesday", "every week on tuesday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto rule = parse_rule(c.rule);
    ASSERT_TRUE(rule);
    rule->pattern = anchor_spec(rule->pattern, date);
    EXPECT_EQ(rule_text(*rule), c.anchored);
  }
}

// The rule an advance writes back is the anchored one, so a rule set by hand
// with the same anchor lands on the same day.
TEST(RecurrenceRule, TheAdvanceWritesTheAnchoredRule) {
  const TaskDate scheduled{2024, 3, 15};
  auto rule = parse_rule("every month for 3 times");
  ASSERT_TRUE(rule);
  rule->pattern = anchor_spec(rule->pattern, scheduled);
  // keep_count is true so that "for 3 times" stays as it is; otherwise the count would drop and
  // the two texts would differ.
  auto adv = next_occurrence("every month for 3 times", scheduled, {}, scheduled, true);
  ASSERT_TRUE(adv);
  EXPECT_EQ(adv->rule_text, rule_text(*rule));
  EXPECT_EQ(adv->scheduled, (TaskDate{2024, 4, 15}));
}

// Without keep_count an advance takes one off the count; with it, even "for 1 time" still advances
// and keeps its text. The until date itself may still be reached.
TEST(NextOccurrence, Grid) {
  using D = TaskDate;
  // Without "when done" the result is the first grid day after the reference: weekly from
  // 2025-03-01 passes the 8th and 15th and, with reference the 20th, lands on the 22nd. "When
  // done" counts from the reference instead: 10 May plus 3 days. With both dates set, due moves as
  // far as scheduled, here 7 days. Two-week rules count from the week of the task's date: from
  // Monday 3 March the next active week starts on the 17th, so a reference of the 12th gives
  // Friday the 21st.
  const std::vector<Step> steps = {
      // Month-end anchoring: the 31st stays the target after a short month.
      {"every month",
       D{2025, 1, 31},
       {},
       D{2025, 1, 31},
       false,
       D{2025, 2, 28},
       {},
       "every month on the 31st"},
      {"every month on the 31st",
       D{2025, 2, 28},
       {},
       D{2025, 2, 28},
       false,
       D{2025, 3, 31},
       {},
       "every month on the 31st"},
      // Late completion follows the grid from the anchor.
      {"every week", {}, D{2025, 3, 1}, D{2025, 3, 20}, false, {}, D{2025, 3, 22}, "every week"},
      {"every 3 days when done",
       D{2025, 1, 1},
       {},
       D{2025, 5, 10},
       false,
       D{2025, 5, 13},
       {},
       "every 3 days when done"},
      {"every week", D{2025, 6, 2}, D{2025, 6, 5}, D{2025, 6, 2}, false, D{2025, 6, 9},
       D{2025, 6, 12}, "every week"},
      {"every month on the last friday",
       D{2025, 5, 30},
       {},
       D{2025, 5, 30},
       false,
       D{2025, 6, 27},
       {},
       "every month on the last friday"},
      {"every month on the last day",
       D{2024, 1, 31},
       {},
       D{2024, 1, 31},
       false,
       D{2024, 2, 29},
       {},
       "every month on the last day"},
      {"every year",
       D{2024, 2, 29},
       {},
       D{2024, 2, 29},
       false,
       D{2025, 2, 28},
       {},
       "every year on february 29"},
      {"every 2 months",
       D{2025, 1, 15},
       {},
       D{2025, 4, 1},
       false,
       D{2025, 5, 15},
       {},
       "every 2 months on the 15th"},
      // Weekday sets: the rest of an active week, else the next active week.
      {"every week on monday, thursday",
       D{2025, 3, 3},
       {},
       D{2025, 3, 3},
       false,
       D{2025, 3, 6},
       {},
       "every week on monday, thursday"},
      {"every 2 weeks on monday",
       D{2025, 3, 3},
       {},
       D{2025, 3, 3},
       false,
       D{2025, 3, 17},
       {},
       "every 2 weeks on monday"},
      {"every 2 weeks on friday",
       D{2025, 3, 3},
       {},
       D{2025, 3, 12},
       false,
       D{2025, 3, 21},
       {},
       "every 2 weeks on friday"},
      // Counting down to the end.
      {"every day for 2 times",
       D{2025, 1, 1},
       {},
       D{2025, 1, 1},
       false,
       D{2025, 1, 2},
       {},
       "every day for 1 time"},
      {"every day for 1 time",
       D{2025, 1, 2},
       {},
       D{2025, 1, 2},
       true,
       D{2025, 1, 3},
       {},
       "every day for 1 time"},
      {"every day until 2025-01-02",
       D{2025, 1, 1},
       {},
       D{2025, 1, 1},
       false,
       D{2025, 1, 2},
       {},
       "every day until 2025-01-02"},
  };
  for (const Step& s : steps) check(s);
}

TEST(NextOccurrence, Errors) {
  using D = TaskDate;
  struct Case {
    std::string rule;
    std::optional<TaskDate> scheduled, due, reference;
    bool keep_count;
    AdvanceError error;
  };
  // NoDate means neither scheduled nor due is set; NoEffectiveDate means the reference is missing.
  // In the last case scheduled could move to 9999-12-21, but due would pass 9999-12-31, so the
  // whole advance fails.
  const std::vector<Case> cases = {
      {"every fortnight", D{2025, 1, 1}, {}, D{2025, 1, 1}, false, AdvanceError::Unparseable},
      {"every day", {}, {}, D{2025, 1, 1}, false, AdvanceError::NoDate},
      {"every day", D{2025, 1, 1}, {}, {}, false, AdvanceError::NoEffectiveDate},
      {"every day for 1 time", D{2025, 1, 1}, {}, D{2025, 1, 1}, false, AdvanceError::BoundSpent},
      {"every day until 2025-01-02",
       D{2025, 1, 2},
       {},
       D{2025, 1, 2},
       false,
       AdvanceError::PastUntil},
      {"every day", D{9999, 12, 31}, {}, D{9999, 12, 31}, false, AdvanceError::DomainEdge},
      {"every year", D{9999, 3, 1}, {}, D{9999, 3, 1}, false, AdvanceError::DomainEdge},
      {"every day", D{9999, 12, 20}, D{9999, 12, 31}, D{9999, 12, 20}, false,
       AdvanceError::DomainEdge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto adv = next_occurrence(c.rule, c.scheduled, c.due, c.reference, c.keep_count);
    // error() may be read only on a failure, so an advance that succeeds ends the test here.
    ASSERT_FALSE(adv);
    EXPECT_EQ(adv.error(), c.error);
  }
  EXPECT_EQ(error_name(AdvanceError::NoEffectiveDate), "no_effective_date");
}

TEST(Calendar, DaysAndWeekdays) {
  // Weekdays run from 1 for Monday to 7 for Sunday.
  EXPECT_EQ(iso_weekday(TaskDate{2025, 3, 3}), 1);
  EXPECT_EQ(iso_weekday(TaskDate{2025, 3, 9}), 7);
  EXPECT_EQ(add_days(TaskDate{2024, 2, 28}, 1), (TaskDate{2024, 2, 29}));
  // Year 0 is the first year dates can have, so a step back from its first day gives no date.
  EXPECT_EQ(add_days(TaskDate{0, 1, 1}, -1), std::nullopt);
  // Day numbers count from 1970-01-01 as 0.
  EXPECT_EQ(day_number(TaskDate{1970, 1, 1}), 0);
  EXPECT_EQ(parse_iso_date("0000-01-01"), (TaskDate{0, 1, 1}));
  EXPECT_EQ(format_date(TaskDate{5, 1, 2}), "0005-01-02");
}

}  // namespace
}  // namespace nolvi::dates::recurrence
