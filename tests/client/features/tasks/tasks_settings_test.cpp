/*
 * Checks the task settings from three sides: readers that fill in defaults and correct values in
 * memory, setters that validate and then edit the file's text in place, and the named commands
 * that wrap both. Readers tolerate a number out of range but fail on a wrong type, while setters
 * refuse what is out of range and write nothing. The direct tests work on a `ConfigFile`, and the
 * command tests use the fixture's own config.
 */
#include <gtest/gtest.h>

#include "client/features/tasks/tasks.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/config_file.hpp"

namespace nolvi::features::tasks {
namespace {

using config::TaskSchedule;
using test::ConfigFile;
using Json = platform::shell::Json;

// Each key falls back or is corrected by itself, so one bad value does not reset the others.
// Numbers are pulled to the nearest bound: 400 warning days become 365 and 0 horizon days become
// 1. A malformed time has no nearest value, so `7:30` becomes `00:00`. 4294967295 still fits a u32
// and is therefore corrected, not rejected.
TEST(TaskSchedule, ReadsDefaultsPerKeyAndCorrectsStoredValues) {
  struct Case {
    std::string_view text;
    TaskSchedule schedule;
    bool strip;
  };
  const Case cases[] = {
      {"", {7, 14, "00:00"}, true},
      {"[tasks]\nwarning_days = 3\n", {3, 14, "00:00"}, true},
      {"[tasks]\nwarning_days = 400\nhorizon_days = 0\n", {365, 1, "00:00"}, true},
      {"[tasks]\nhorizon_days = 500\nday_starts = \"7:30\"\n", {7, 365, "00:00"}, true},
      {"[tasks]\nday_starts = \"06:15\"\njournal_strip = false\nother = [1]\n",
       {7, 14, "06:15"},
       false},
      {"tasks = { horizon_days = 30 }\n", {7, 30, "00:00"}, true},
      {"[tasks]\nwarning_days = 4294967295\n", {365, 14, "00:00"}, true},
  };
  for (const Case& c : cases) {
    ConfigFile file(c.text);
    auto schedule = config::read_task_schedule(file.state());
    ASSERT_TRUE(schedule) << c.text << schedule.error().message();
    EXPECT_EQ(*schedule, c.schedule) << c.text;
    auto stored = config::read_tasks_config(file.state());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->journal_strip, c.strip) << c.text;
    // Correction is the reader's alone: the file keeps what it says.
    EXPECT_EQ(file.text(), c.text);
  }
  EXPECT_EQ(config::default_task_schedule(), (TaskSchedule{7, 14, "00:00"}));
  EXPECT_EQ(config::to_json(TaskSchedule{1, 2, "03:04"}).dump(),
            R"({"warning_days":1,"horizon_days":2,"day_starts":"03:04"})");
}

// A value that cannot be held in the key's type is an error, unlike one merely out of range. The
// limits are those of u32: -1 lies below it and 4294967296 is one more than its largest value.
TEST(TaskSchedule, ValuesOfTheWrongTypeFailTheReadersWithTheirPlace) {
  struct Case {
    std::string_view text;
    std::string_view fault;
    std::string_view line;  // after the file's two head lines
  };
  const Case cases[] = {
      {"[tasks]\nday_starts = 06:00:00\n", "invalid type: local time, expected a string", "line 4"},
      {"[tasks]\nwarning_days = -1\n", "invalid value: integer `-1`, expected u32", "line 4"},
      {"[tasks]\nhorizon_days = 4294967296\n", "invalid value: integer `4294967296`, expected u32",
       "line 4"},
      {"[tasks]\njournal_strip = 1\n", "invalid type: integer, expected a boolean", "line 4"},
      {"tasks = 5\n", "expected a table", "line 3"},
      {"[[tasks]]\nwarning_days = 1\n", "expected a table", "line 3"},
  };
  for (const Case& c : cases) {
    ConfigFile file(c.text);
    // Both readers must report the same fault, whichever key is wrong. A numeric `journal_strip`
    // therefore stops the schedule from being read, although the schedule does not contain that
    // key.
    for (auto error : {config::read_task_schedule(file.state()).error(),
                       config::read_tasks_config(file.state()).error()}) {
      EXPECT_EQ(error.kind(), CommandError::Kind::Config) << c.text;
      EXPECT_NE(error.message().find(c.fault), std::string::npos) << error.message();
      EXPECT_NE(error.message().find(c.line), std::string::npos) << error.message();
    }
  }
}

// The result is minutes since midnight, so `23:59` gives 23 * 60 + 59 = 1439. The form is strict:
// a missing leading zero, an outer space or a seconds part gives nullopt, and so does `24:00`.
TEST(TaskSchedule, TimesOfDayAreExactlyTwoDigitsColonTwoDigits) {
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {"00:00", 0},
      {"06:00", 360},
      {"23:59", 1439},
      {"24:00", std::nullopt},
      {"6:00", std::nullopt},
      {"06:00 ", std::nullopt},
      {" 06:00", std::nullopt},
      {"06:60", std::nullopt},
      {"06:00:00", std::nullopt},
      {"06-00", std::nullopt},
      {"", std::nullopt},
      {"0a:00", std::nullopt},
  };
  for (const auto& [text, minutes] : cases) {
    EXPECT_EQ(config::parse_time_of_day(text), minutes) << text;
  }
}

TEST(TaskSchedule, SettersCheckTheirRangesBeforeWriting) {
  ConfigFile file("");
  struct Case {
    Result<void> outcome;
    std::optional<std::string> refused;
  };
  const std::string stale = file.text();
  // The setters run while this array is being built, so all six calls have finished before the
  // loop looks at their outcomes. The text comparison after the loop then covers every one of
  // them.
  const Case refusals[] = {
      {config::set_warning_days(file.state(), 366),
       "config error: `warning_days` is more than 365"},
      {config::set_horizon_days(file.state(), 0),
       "config error: `horizon_days` is not between 1 and 365"},
      {config::set_horizon_days(file.state(), 366),
       "config error: `horizon_days` is not between 1 and 365"},
      {config::set_day_starts(file.state(), "24:00"), "Enter a time as HH:MM, for example 06:00."},
      {config::set_day_starts(file.state(), "6:00"), "Enter a time as HH:MM, for example 06:00."},
      {config::set_day_starts(file.state(), "06:00 "), "Enter a time as HH:MM, for example 06:00."},
  };
  for (const Case& c : refusals) {
    ASSERT_FALSE(c.outcome);
    EXPECT_EQ(c.outcome.error().message(), *c.refused);
  }
  EXPECT_EQ(file.text(), stale);

  // Both ends of each range are accepted, and zero is allowed for warning days but not for the
  // horizon. A second call on the same key replaces the value, so the file ends with 0 and 365 and
  // each key appears once, in the order the keys were first set.
  ASSERT_TRUE(config::set_warning_days(file.state(), 365));
  ASSERT_TRUE(config::set_warning_days(file.state(), 0));
  ASSERT_TRUE(config::set_horizon_days(file.state(), 1));
  ASSERT_TRUE(config::set_horizon_days(file.state(), 365));
  ASSERT_TRUE(config::set_day_starts(file.state(), "23:59"));
  ASSERT_TRUE(config::set_journal_strip_shown(file.state(), false));
  EXPECT_EQ(file.text(),
            "[tasks]\nwarning_days = 0\nhorizon_days = 365\nday_starts = \"23:59\"\n"
            "journal_strip = false\n");
  EXPECT_EQ(config::read_task_schedule(file.state()), (TaskSchedule{0, 365, "23:59"}));
}

// An existing key is changed where it stands and keeps its trailing comment, even when the comment
// no longer fits the number. A missing key is added at the end of `[tasks]`, before the blank line
// that leads to `[modules]`. The unknown key `foreign` is left alone.
TEST(TaskSchedule, ASetterKeepsTheRestOfTheFileByteForByte) {
  const std::string text =
      "# my settings\n[editor]\nformatting_bar = false # off\n\n"
      "[tasks]\n# how far ahead\nhorizon_days = 20 # three weeks\nday_starts = 06:00:00\n"
      "foreign = \"x\"\n\n[modules]\nvoice = false\n";
  ConfigFile file(text);
  // A wrongly typed key does not stop a setter of another key.
  ASSERT_TRUE(config::set_warning_days(file.state(), 3));
  ASSERT_TRUE(config::set_horizon_days(file.state(), 21));
  EXPECT_EQ(file.text(),
            "# my settings\n[editor]\nformatting_bar = false # off\n\n"
            "[tasks]\n# how far ahead\nhorizon_days = 21 # three weeks\nday_starts = 06:00:00\n"
            "foreign = \"x\"\nwarning_days = 3\n\n[modules]\nvoice = false\n");
  // The reader fails while `day_starts` is a local time rather than a string. Setting it replaces
  // the faulty value, after which the whole schedule can be read again.
  ASSERT_TRUE(config::set_day_starts(file.state(), "05:30"));
  EXPECT_EQ(config::read_task_schedule(file.state()), (TaskSchedule{3, 21, "05:30"}));
}

// The inline form is refused here although the readers accept it, so a config can be readable and
// still not be editable through the setters. All four setters run on the same file, and the final
// text check would show a write by any of them.
TEST(TaskSchedule, EverySetterRefusesATasksKeyThatIsNoTable) {
  for (std::string_view text :
       {"tasks = 5\n", "tasks = { warning_days = 1 }\n", "[[tasks]]\nwarning_days = 1\n"}) {
    ConfigFile file(text);
    for (auto outcome :
         {config::set_warning_days(file.state(), 1), config::set_horizon_days(file.state(), 1),
          config::set_day_starts(file.state(), "01:00"),
          config::set_journal_strip_shown(file.state(), true)}) {
      ASSERT_FALSE(outcome) << text;
      EXPECT_EQ(outcome.error().message(), "config error: `tasks` is not a table");
    }
    EXPECT_EQ(file.text(), text);
  }
}

// Only a real boolean false turns the module off. A string such as `"no"` is not an error and
// leaves it on.
TEST(TaskSchedule, TheTasksModuleIsOnUnlessModulesSaysOtherwise) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"[modules]\ntasks = false\n", false},
      {"[modules]\ntasks = \"no\"\n", true},
  };
  for (const auto& [text, on] : cases) {
    ConfigFile file(text);
    EXPECT_EQ(config::tasks_module_enabled(file.state()), on) << text;
  }
}

class ScheduleCommands : public nolvi::test::CommandFixture {
 protected:
  Reply run(std::string_view name, Json args = Json::object()) {
    return call(commands(), name, std::move(args));
  }
};

// The read returns the corrected 365 while the file still says 400. After the writes, keys that
// were present keep their place, and `horizon_days` and `day_starts` follow in the order they were
// set.
TEST_F(ScheduleCommands, ReadAndWriteThroughTheChannel) {
  use_config("version = 1\n\n[tasks]\nwarning_days = 400\njournal_strip = false\n");
  EXPECT_EQ(run("get_task_schedule").value.dump(),
            R"({"warning_days":365,"horizon_days":14,"day_starts":"00:00"})");
  EXPECT_EQ(run("get_journal_strip_shown").value, Json(false));

  EXPECT_TRUE(run("set_warning_days", {{"warningDays", 5}}).ok);
  EXPECT_TRUE(run("set_horizon_days", {{"horizonDays", 9}}).ok);
  EXPECT_TRUE(run("set_journal_strip_shown", {{"shown", true}}).ok);
  Reply set = run("set_day_starts", {{"dayStarts", "04:00"}});
  EXPECT_TRUE(set.ok);
  EXPECT_TRUE(set.value.is_null());
  EXPECT_EQ(read_config(),
            "version = 1\n\n[tasks]\nwarning_days = 5\njournal_strip = true\nhorizon_days = 9\n"
            "day_starts = \"04:00\"\n");

  // A badly formed time reaches the setter and returns its own error kind. The -1 below already
  // fails as an argument, so that message names the camel-case `warningDays` and the command.
  Reply bad = run("set_day_starts", {{"dayStarts", "4:00"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value["kind"], "InvalidTimeOfDay");
  Reply wrong_type = run("set_warning_days", {{"warningDays", -1}});
  EXPECT_FALSE(wrong_type.ok);
  EXPECT_EQ(wrong_type.message(),
            "invalid args `warningDays` for command `set_warning_days`: invalid value: integer "
            "`-1`, expected u32");
}

}  // namespace
}  // namespace nolvi::features::tasks
