/*
 * Checks task_rule_preview, which tells what a recurrence rule means and when it would next fall.
 * The result holds the parsed parts, then a next date, or a cause why there is none, or neither
 * when the rule counts from completion. A rule that can't be read is a normal result with a cause;
 * unreadable settings and arguments of the wrong type are errors. The function takes the current
 * instant as an argument, so the tests can fix the task day.
 */
#include <gtest/gtest.h>

#include "client/features/tasks/task_fixture.hpp"

namespace nolvi::features::tasks {
namespace {

using test::instant;
using test::TaskFixture;
using Date = std::optional<std::string>;

class Preview : public TaskFixture {
 protected:
  // Noon UTC with no offset makes 2024-02-10 the task day, and a next date in the table has to lie
  // after it.
  const std::int64_t feb10 = instant({2024, 2, 10}, 12, 0);

  // Folds success and failure into one string, so a case that ends in an error shows its text in
  // the comparison. The dumped text is matched, not a parsed value, so the order of the keys
  // counts too.
  std::string preview(std::string_view rule, Date scheduled, Date due, std::int64_t at,
                      std::int32_t offset = 0) {
    auto out = task_rule_preview(
        state(),
        RulePreviewRequest{std::string(rule), std::move(scheduled), std::move(due), offset}, at);
    if (!out) return "error: " + out.error().message();
    return to_json(*out).dump();
  }
};

TEST_F(Preview, EachRuleIsShownWithItsPartsAndItsNextDateOrCause) {
  struct Case {
    std::string_view rule;
    // Scheduled leads when both dates are given: on the 3rd of each month, 2024-02-03 with
    // 2024-02-05 gives 2024-03-03. Due alone works as well, and an impossible date such as
    // 2024-02-30 counts as none.
    Date scheduled, due;
    std::string_view json;
  };
  // The next date is the first step of the rule that lies after the task day. Every 2 days from
  // 2024-02-08 gives 02-10, which is the task day itself, then 02-12, which is beyond the bound of
  // 02-11, hence past_until. A rule with "when done" has neither date nor cause, since its date
  // hangs on the day the task is finished. Weekdays count from Monday as 0 and come out sorted, so
  // friday, monday gives [0,4].
  const Case cases[] = {
      {"sometimes",
       "2024-02-01",
       {},
       R"({"parts":null,"next":null,"cause":"unparseable","when_done":false})"},
      {"every day",
       {},
       {},
       R"({"parts":{"count":1,"unit":"days","spec":{"kind":"bare"},"when_done":false,)"
       R"("bound":null},"next":null,"cause":"no_date","when_done":false})"},
      {"every day",
       "2024-02-30",
       {},
       R"({"parts":{"count":1,"unit":"days","spec":{"kind":"bare"},"when_done":false,)"
       R"("bound":null},"next":null,"cause":"no_date","when_done":false})"},
      {"every week for 1 time",
       "2024-02-05",
       {},
       R"({"parts":{"count":1,"unit":"weeks","spec":{"kind":"bare"},"when_done":false,)"
       R"("bound":{"kind":"times","times":1}},"next":null,"cause":"bound_spent",)"
       R"("when_done":false})"},
      {"every week for 2 times",
       "2024-02-05",
       {},
       R"({"parts":{"count":1,"unit":"weeks","spec":{"kind":"bare"},"when_done":false,)"
       R"("bound":{"kind":"times","times":2}},"next":"2024-02-12","cause":null,)"
       R"("when_done":false})"},
      {"every 2 days until 2024-02-11",
       "2024-02-08",
       {},
       R"({"parts":{"count":2,"unit":"days","spec":{"kind":"bare"},"when_done":false,)"
       R"("bound":{"kind":"until","date":"2024-02-11"}},"next":null,"cause":"past_until",)"
       R"("when_done":false})"},
      {"every 3 days when done",
       "2024-02-01",
       {},
       R"({"parts":{"count":3,"unit":"days","spec":{"kind":"bare"},"when_done":true,)"
       R"("bound":null},"next":null,"cause":null,"when_done":true})"},
      // Anchored to the 15th for the date only; the parts stay bare.
      {"every month",
       "2024-01-15",
       {},
       R"({"parts":{"count":1,"unit":"months","spec":{"kind":"bare"},"when_done":false,)"
       R"("bound":null},"next":"2024-02-15","cause":null,"when_done":false})"},
      {"every week on friday, monday",
       {},
       "2024-02-05",
       R"({"parts":{"count":1,"unit":"weeks","spec":{"kind":"weekdays","days":[0,4]},)"
       R"("when_done":false,"bound":null},"next":"2024-02-12","cause":null,"when_done":false})"},
      {"every month on the last sunday",
       "2024-01-28",
       {},
       R"({"parts":{"count":1,"unit":"months","spec":{"kind":"monthday","day":{"kind":)"
       R"("last_weekday","weekday":6}},"when_done":false,"bound":null},"next":"2024-02-25",)"
       R"("cause":null,"when_done":false})"},
      {"every 2 months on the last day",
       "2024-01-31",
       {},
       R"({"parts":{"count":2,"unit":"months","spec":{"kind":"monthday","day":{"kind":)"
       R"("last_day"}},"when_done":false,"bound":null},"next":"2024-03-31","cause":null,)"
       R"("when_done":false})"},
      {"every month on the 3rd", "2024-02-03", "2024-02-05",
       R"({"parts":{"count":1,"unit":"months","spec":{"kind":"monthday","day":{"kind":"day",)"
       R"("day":3}},"when_done":false,"bound":null},"next":"2024-03-03","cause":null,)"
       R"("when_done":false})"},
      {"every year on march 5",
       "2024-03-05",
       {},
       R"({"parts":{"count":1,"unit":"years","spec":{"kind":"yearday","month":3,"day":5},)"
       R"("when_done":false,"bound":null},"next":"2025-03-05","cause":null,"when_done":false})"},
      {"every day",
       {},
       "9999-12-31",
       R"({"parts":{"count":1,"unit":"days","spec":{"kind":"bare"},"when_done":false,)"
       R"("bound":null},"next":null,"cause":"domain_edge","when_done":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(preview(c.rule, c.scheduled, c.due, feb10), c.json);
  }
}

TEST_F(Preview, TheTaskDayFollowsTheClampedOffset) {
  // At 09:30 UTC fourteen hours east is still the 10th, fifteen would not be.
  const std::int64_t at = instant({2024, 2, 10}, 9, 30);
  // A daily rule that began on the 1st next falls on the day after the task day, so next reveals
  // which day was used. 09:30 plus 14 hours is 23:30 on the 10th; 15 hours would give 00:30 on the
  // 11th and a next date of the 12th.
  for (std::int32_t offset : {840, 900, 100000}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(nlohmann::json::parse(preview("every day", "2024-02-01", {}, at, offset))["next"],
              "2024-02-11");
  }
  // At 10:30 UTC fourteen hours west is the 9th, fifteen would be too.
  const std::int64_t late = instant({2024, 2, 10}, 10, 30);
  // 10:30 less 14 hours is 20:30 on the 9th, so the daily rule next falls on the 10th.
  for (std::int32_t offset : {-840, -900}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(nlohmann::json::parse(preview("every day", "2024-02-01", {}, late, offset))["next"],
              "2024-02-10");
  }
}

TEST_F(Preview, UnreadableSettingsAreTheOneError) {
  // The rule and its date are good, so the boolean in the settings is the only reason for the
  // error.
  use_config("version = 1\n\n[tasks]\nwarning_days = true\n");
  EXPECT_TRUE(preview("every day", "2024-02-01", {}, feb10).starts_with("error: config error"));
}

TEST_F(Preview, TheCausesAreNamedInTheirNumericOrder) {
  // The array index is the enum's numeric value, so an enumerator that is added or moved must be
  // matched here. no_effective_date is checked only in this list, not in the table above.
  const std::string_view names[] = {"unparseable", "no_date",    "no_effective_date",
                                    "bound_spent", "past_until", "domain_edge"};
  for (std::uint8_t n = 0; n < 6; ++n) {
    EXPECT_EQ(to_json(static_cast<NoNextOccurrence>(n)), names[n]);
  }
}

TEST_F(Preview, TheCommandTakesNullDates) {
  // due is left out and scheduled is null, and both mean no date. The test can't set the instant
  // through the command, but this cause does not depend on the day.
  Reply reply = call(commands(), "task_rule_preview",
                     {{"rule", "every day"}, {"scheduled", nullptr}, {"utcOffsetMinutes", 0}});
  ASSERT_TRUE(reply.ok) << reply.message();
  EXPECT_EQ(reply.value["cause"], "no_date");
  // A number is not taken as a date, and the message names the argument, the command and the type
  // found.
  Reply refused = call(commands(), "task_rule_preview", {{"rule", "every day"}, {"due", 5}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message(),
            "invalid args `due` for command `task_rule_preview`: invalid type: integer `5`, "
            "expected a string");
}

}  // namespace
}  // namespace nolvi::features::tasks
