/*
 * Checks how the agenda is built: a clock gives the agenda day, tasks are placed into six buckets
 * by state and dates, sorted, folded and capped, and the rows get their badges and JSON. The
 * placement tests make tasks by hand and pass them to assemble with a fixed schedule and day, so
 * offsets from kToday decide the result. The load tests go through a real index instead, and one
 * compares the planned load with the full one. BucketKind values double as indexes into the
 * reply's buckets.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/features/derived/derived.hpp"
#include "client/features/derived/index_fixture.hpp"
#include "client/kernel/temp_dir.hpp"
#include "dates/calendar.hpp"

namespace nolvi::features::derived::agenda {
namespace {

using dates::TaskDate;
using markdown::TaskState;
namespace cache_db = kernel::cache_db;

// Tuesday 7 May 2024 is "today" throughout.
constexpr TaskDate kToday{2024, 5, 7};

TaskDate day(int offset) { return *dates::add_days(kToday, offset); }

// The day starts at midnight UTC, so the calendar date and the agenda's today agree. The boundary
// is written out and has to follow kToday if that changes.
AgendaDay today_day() { return AgendaDay{kToday, kToday, "2024-05-08T00:00:00+00:00"}; }

// Seven warning days, a horizon of fourteen days and a day that starts at midnight. A due date
// opens seven days early, so one 21 days out opens right on the horizon.
const features::tasks::config::TaskSchedule kSchedule{7, 14, "00:00"};

struct Dated {
  // Days from today.
  std::optional<int> scheduled = std::nullopt, due = std::nullopt, done = std::nullopt,
                     cancelled = std::nullopt;
};

// Dates go into the fields only and the content holds no metadata, so a test of what is read from
// the text, such as conflicts, has to set content itself.
AgendaTask task(std::string path, std::uint32_t seq, TaskState state, Dated d = {}) {
  AgendaTask t;
  t.rel_path = std::move(path);
  t.title = "t";
  t.page_hash = "0000000000000000";
  t.seq = seq;
  t.state = state;
  t.content = fmt::format("task {}", seq);
  auto at = [](std::optional<int> o) { return o ? std::optional(day(*o)) : std::nullopt; };
  t.scheduled = at(d.scheduled);
  t.due = at(d.due);
  t.done = at(d.done);
  t.cancelled = at(d.cancelled);
  return t;
}

// Relies on the enum's values following the order of the buckets in the reply;
// AnEmptyVaultHasSixEmptyBuckets pins that order by name.
const AgendaBucket& bucket(const AgendaReply& r, BucketKind k) {
  return r.buckets[static_cast<std::size_t>(k)];
}

// "seq" of each row of a bucket, upcoming day groups as "date:seq".
std::vector<std::string> listed(const AgendaBucket& b) {
  std::vector<std::string> out;
  for (const AgendaRow& r : b.rows) out.push_back(std::to_string(r.seq));
  for (const AgendaDayGroup& g : b.days) {
    for (const AgendaRow& r : g.rows) {
      out.push_back(fmt::format("{}:{}", dates::format_date(g.date), r.seq));
    }
  }
  return out;
}

TEST(AgendaDayTest, TodayAndTheNextBoundaryFollowTheDayStart) {
  const std::int64_t midnight = dates::day_number(kToday) * 86'400;
  struct Case {
    std::int64_t at;  // seconds after midnight UTC on 7 May 2024
    std::int32_t offset;
    std::string_view starts;
    std::string today;
    std::string boundary;
  };
  // The day changes at the start time on the local clock. 05:59 with a 06:00 start is still 6 May,
  // one minute later it's the 7th. An offset of 900 minutes is held to +14:00, so noon UTC becomes
  // 02:00 on the 8th. A start that can't be read counts as midnight.
  const std::vector<Case> cases = {
      {5 * 3600 + 59 * 60, 0, "06:00", "2024-05-06", "2024-05-07T06:00:00+00:00"},
      {6 * 3600, 0, "06:00", "2024-05-07", "2024-05-08T06:00:00+00:00"},
      {6 * 3600, 120, "06:00", "2024-05-07", "2024-05-08T06:00:00+02:00"},
      {12 * 3600, -300, "00:00", "2024-05-07", "2024-05-08T00:00:00-05:00"},
      {12 * 3600, 900, "00:00", "2024-05-08", "2024-05-09T00:00:00+14:00"},
      {12 * 3600, -330, "garbage", "2024-05-07", "2024-05-08T00:00:00-05:30"},
  };
  for (const Case& c : cases) {
    const AgendaDay d = agenda_day(features::tasks::clock_at(midnight + c.at, c.offset, c.starts));
    EXPECT_EQ(dates::format_date(d.today), c.today) << c.at << " " << c.offset;
    EXPECT_EQ(d.next_boundary, c.boundary) << c.at << " " << c.offset;
  }
  // Before the day start the calendar date is still the one the user sees.
  const AgendaDay early = agenda_day(features::tasks::clock_at(midnight + 60, 0, "06:00"));
  // One minute past midnight with a 06:00 start: the calendar says 7 May while the agenda is still
  // on the 6th.
  EXPECT_EQ(early.local_date, kToday);
  EXPECT_EQ(early.today, day(-1));
}

TEST(AgendaPlacement, EachTaskByItsStateAndDates) {
  using B = BucketKind;
  struct Case {
    const char* name;
    TaskState state;
    Dated dates;
    BucketKind bucket;
    std::optional<int> day = std::nullopt;
  };
  const auto todo = TaskState::Todo;
  const auto now = TaskState::Now;
  const std::vector<Case> cases = {
      {"due yesterday", todo, {.due = -1}, B::Overdue},
      {"due today", todo, {.due = 0}, B::Today},
      {"due within the warning days", todo, {.due = 7}, B::Today},
      {"warning opens tomorrow", todo, {.due = 8}, B::Upcoming, 1},
      {"warning opens at the horizon", todo, {.due = 21}, B::Upcoming, 14},
      {"past the horizon", todo, {.due = 22}, B::Undated},
      {"scheduled before the warning", todo, {.scheduled = 3, .due = 30}, B::Upcoming, 3},
      {"now is today whatever its start", now, {.scheduled = 3, .due = 30}, B::Today},
      {"now due yesterday", now, {.due = -1}, B::Overdue},
      {"scheduled today", todo, {.scheduled = 0}, B::Today},
      {"no dates", todo, {}, B::Undated},
      {"done, even overdue", TaskState::Done, {.due = -3}, B::Done},
      {"cancelled", TaskState::Cancelled, {}, B::Cancelled},
  };
  for (const Case& c : cases) {
    const AgendaReply r = assemble({task("a.md", 1, c.state, c.dates)}, kSchedule, today_day());
    // All buckets are checked, so a task counted in two places fails as well as one in the wrong
    // place.
    for (std::size_t k = 0; k < kBucketCount; ++k) {
      const bool here = static_cast<BucketKind>(k) == c.bucket;
      EXPECT_EQ(r.buckets[k].total, here ? 1u : 0u) << c.name << " bucket " << k;
    }
    if (c.day) {
      const auto& days = bucket(r, B::Upcoming).days;
      ASSERT_EQ(days.size(), 1u) << c.name;
      EXPECT_EQ(days[0].date, day(*c.day)) << c.name;
    }
  }
}

TEST(AgendaPlacement, BucketsSortTheirTasks) {
  const AgendaReply r = assemble(
      {
          task("a.md", 1, TaskState::Todo, {.scheduled = -1}),
          task("a.md", 2, TaskState::Todo, {.due = 1}),
          task("a.md", 3, TaskState::Now),
          task("a.md", 4, TaskState::Todo, {.due = 0}),
          task("a.md", 5, TaskState::Now, {.due = 2}),
          task("b.md", 0, TaskState::Todo, {.due = 0}),
          task("a.md", 6, TaskState::Done),
          task("a.md", 7, TaskState::Done, {.done = -7}),
          task("a.md", 8, TaskState::Done, {.done = -1}),
          task("a.md", 9, TaskState::Todo, {.due = 10}),
          task("a.md", 10, TaskState::Todo, {.due = 10}),
          task("a.md", 11, TaskState::Todo, {.scheduled = 5}),
      },
      kSchedule, today_day());
  // Now before started todo; dated before undated; earliest due first; then
  // path and seq.
  EXPECT_EQ(listed(bucket(r, BucketKind::Today)),
            (std::vector<std::string>{"5", "3", "4", "0", "2", "1"}));
  // Settled tasks run the other way, latest first: done yesterday, done a week ago, then the one
  // without a done date.
  EXPECT_EQ(listed(bucket(r, BucketKind::Done)), (std::vector<std::string>{"8", "7", "6"}));
  // Two tasks of one day share its group, labelled from today.
  const AgendaBucket& upcoming = bucket(r, BucketKind::Upcoming);
  // Due in 10 days less the seven of warning gives day 3, 10 May, for both 9 and 10; 11 is listed
  // on its scheduled day 5, 12 May.
  EXPECT_EQ(listed(upcoming),
            (std::vector<std::string>{"2024-05-10:9", "2024-05-10:10", "2024-05-12:11"}));
  EXPECT_EQ(upcoming.days[0].label, (LabelSpec{LabelSpec::Kind::Weekday, 0, 5}));
  EXPECT_TRUE(upcoming.days[0].rows[0].starts_section);
  EXPECT_FALSE(upcoming.days[0].rows[1].starts_section);
  // Sections start over with a new day, although the page is the same as in the group before.
  EXPECT_TRUE(upcoming.days[1].rows[0].starts_section);
}

// Tasks tied on their dates list by path, whatever order the paths
// arrive in: one page split into runs, pages in reverse, byte order past
// ASCII.
TEST(AgendaPlacement, TiedTasksListByPathInAnyArrivalOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint32_t>> arrive;  // path, seq
    std::vector<std::string> listed;
  };
  // Paths compare by unsigned byte. In "a b.md" the blank (0x20) comes before the dot (0x2e) of
  // "a.md", and that before the "b" (0x62) of "ab.md". 0xc3 sorts after "z" (0x7a), where signed
  // chars would put it first. Within a path seq decides, so the split b.md lists 1 before 4.
  const std::vector<Case> cases = {
      {"in path order", {{"a.md", 1}, {"a.md", 2}, {"b.md", 3}}, {"1", "2", "3"}},
      {"pages in reverse", {{"c.md", 1}, {"b.md", 2}, {"a.md", 3}}, {"3", "2", "1"}},
      {"a page split in runs",
       {{"b.md", 4}, {"a.md", 2}, {"b.md", 1}, {"a.md", 3}},
       {"2", "3", "1", "4"}},
      {"a prefix before its longer path",
       {{"ab.md", 1}, {"a.md", 2}, {"a b.md", 3}},
       {"3", "2", "1"}},
      {"bytes past ASCII after z", {{"\xc3\xa9.md", 1}, {"z.md", 2}}, {"2", "1"}},
  };
  for (const Case& c : cases) {
    std::vector<AgendaTask> tasks;
    for (const auto& [path, seq] : c.arrive) {
      tasks.push_back(task(path, seq, TaskState::Todo, {.due = 0}));
    }
    const AgendaReply r = assemble(tasks, kSchedule, today_day());
    EXPECT_EQ(listed(bucket(r, BucketKind::Today)), c.listed) << c.name;
  }
}

TEST(AgendaPlacement, FiveHundredRowsABucket) {
  std::vector<AgendaTask> tasks;
  // One more than a bucket shows, so the cap cuts exactly one row while total keeps the full
  // count.
  for (std::uint32_t i = 0; i < 501; ++i) tasks.push_back(task("a.md", i, TaskState::Todo));
  const AgendaReply r = assemble(tasks, kSchedule, today_day());
  const AgendaBucket& undated = bucket(r, BucketKind::Undated);
  EXPECT_EQ(undated.rows.size(), 500u);
  EXPECT_EQ(undated.total, 501u);
  EXPECT_TRUE(undated.truncated);
  EXPECT_FALSE(bucket(r, BucketKind::Today).truncated);
}

TEST(AgendaPlacement, AnEmptyVaultHasSixEmptyBuckets) {
  const AgendaReply r = assemble({}, kSchedule, today_day());
  const std::string empty =
      R"("rows":[],"days":[],"total":0,"truncated":false,"conflict_count":0})";
  std::string buckets;
  for (std::string_view kind : {"overdue", "today", "upcoming", "undated", "done", "cancelled"}) {
    // No bucket is dropped for being empty, and the key order is part of the compared text.
    buckets += fmt::format(R"({}{{"kind":"{}",{})", buckets.empty() ? "" : ",", kind, empty);
  }
  EXPECT_EQ(to_json(r).dump(), R"({"day":{"today":"2024-05-07","next_boundary":)"
                               R"("2024-05-08T00:00:00+00:00"},"buckets":[)" +
                                   buckets + "]}");
}

// Tasks loaded from a real index, so the parent walk is the loader's.
class AgendaLoadTest : public test::IndexedStore {
 protected:
  // A failed load is reported here and gives an empty list, so a caller that indexes the result
  // has to check its size first.
  std::vector<AgendaTask> load() {
    auto r = load_rows(*conn_);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : std::vector<AgendaTask>{};
  }
};

TEST_F(AgendaLoadTest, ColumnsParentsAndLeftOutRows) {
  page("p.md",
       "- [ ] parent \xF0\x9F\x93\x85 2024-05-08 \xE2\x8F\xB1 1h30m\n"
       "  - note\n"
       "    - [x] grandchild through an item\n"
       "## Heading\n"
       "- [ ] after a heading\n");
  page("templates/t.md", "- [ ] template\n");
  page("q.md", "- [ ] odd\n");
  // A state word the loader doesn't know leaves the row out, so q.md adds nothing to the three
  // tasks below; the templates page adds nothing either.
  ASSERT_TRUE(conn_->exec("UPDATE blocks SET task_state = 'waiting' WHERE content = 'odd'"));
  // A damaged date and an estimate no row could hold count as absent.
  ASSERT_TRUE(
      conn_->exec("UPDATE blocks SET task_scheduled = '2024-02-30', task_estimate_min = -1 "
                  "WHERE content = 'after a heading'"));

  const auto tasks = load();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].due, TaskDate(2024, 5, 8));
  EXPECT_EQ(tasks[0].estimate_min, std::optional<std::uint32_t>(90));
  EXPECT_EQ(tasks[0].parent_task_seq, std::nullopt);
  // The walk up passes the plain item "note" to reach the parent task at seq 0.
  EXPECT_EQ(tasks[1].parent_task_seq, std::optional<std::uint32_t>(0));
  const std::string parent_text = "parent \xF0\x9F\x93\x85 2024-05-08 \xE2\x8F\xB1 1h30m";
  // The trail's text is the nearest ancestor, while the chain runs from the outermost in and keeps
  // the parent's metadata text.
  EXPECT_EQ(tasks[1].context, (ContextTrail{ContextKind::Parent, "note", {parent_text, "note"}}));
  EXPECT_EQ(tasks[2].parent_task_seq, std::nullopt);
  EXPECT_EQ(tasks[2].scheduled, std::nullopt);
  EXPECT_EQ(tasks[2].estimate_min, std::nullopt);
}

TEST_F(AgendaLoadTest, ConflictsOfTasksNotShownAreCountedFromTheIndex) {
  // The done bucket shows its 500 latest tasks; the conflicts sit among
  // the earlier ones the planned load reads no text of.
  const std::string done = "\xE2\x9C\x85 ";       // U+2705
  const std::string cancelled = "\xE2\x9D\x8C ";  // U+274C
  std::string text;
  // Dated 6 May, later than the April dates of the hidden tasks, so these 500 fill the shown rows
  // and the hidden ones fall past the cap.
  for (int i = 0; i < 500; ++i) text += "- [x] shown " + done + "2024-05-06\n";
  // A conflict needs two dates that disagree: a done and a cancelled one, or two different done
  // dates. The same date twice, or a second mark without a valid date, is none. Three of the seven
  // cases conflict.
  const std::vector<std::pair<std::string, bool>> cases = {
      {done + "2024-04-01", false},
      {done + "2024-04-01 " + cancelled + "2024-04-02", true},
      {done + "2024-04-01 " + done + "2024-04-02", true},
      {done + "2024-04-01 " + done + "2024-04-01", false},
      {done + "2024-04-01 " + done + "nonsense", false},
      // The second signifier is in the text before the run, not in it.
      {"says " + done + "once " + done + "2024-04-01", false},
      {done + "2024-04-01 " + cancelled + "2024-04-02 ^a1", true},
  };
  std::uint32_t conflicting = 0;
  for (const auto& [meta, conflicts] : cases) {
    text += "- [x] hidden " + meta + "\n";
    conflicting += conflicts ? 1 : 0;
  }
  page("p.md", text);

  auto planned = load_planned_rows(*conn_, kSchedule, today_day());
  ASSERT_TRUE(planned.has_value()) << planned.error().message();
  const AgendaReply r = assemble(std::move(*planned), today_day());
  const AgendaBucket& b = bucket(r, BucketKind::Done);
  EXPECT_EQ(b.total, 500u + cases.size());
  EXPECT_EQ(b.rows.size(), 500u);
  EXPECT_EQ(b.conflict_count, conflicting);
  // The same count as from every task's text.
  EXPECT_EQ(to_json(r).dump(), to_json(assemble(load(), kSchedule, today_day())).dump());
}

TEST_F(AgendaLoadTest, UndatedSubtasksFoldUnderTheirOpenParent) {
  // Seqs count the page's tasks from 0: parent 0, its five subtasks 1 to 5, the settled parent 6
  // and the orphan 7. The parent is in today because its due date is one day off, inside the
  // warning. The dated subtask opens on 13 May and the started one is a now task, so both stand as
  // rows of their own.
  page("p.md",
       "- [ ] parent \xF0\x9F\x93\x85 2024-05-08\n"
       "  - [ ] one\n"
       "  - [x] two\n"
       "  - [ ] three\n"
       "  - [ ] dated \xF0\x9F\x93\x85 2024-05-20\n"
       "  - [/] started\n"
       "- [x] settled parent\n"
       "  - [ ] orphan\n");
  const AgendaReply r = assemble(load(), kSchedule, today_day());

  const AgendaBucket& today = bucket(r, BucketKind::Today);
  std::vector<std::string> rows;
  for (const AgendaRow& row : today.rows) {
    rows.push_back(fmt::format("{} under {} starts {} children {}/{}", row.seq,
                               row.folded_under ? std::to_string(*row.folded_under) : "-",
                               row.starts_section, row.child_settled, row.child_total));
  }
  // The now subtask leads the bucket; the parent's undated subtasks follow
  // it, the done one included, and none starts a section (the parent does:
  // its trail differs from the subtask's above it).
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "5 under - starts true children 0/0",
                      "0 under - starts true children 1/5",
                      "1 under 0 starts false children 0/0",
                      "2 under 0 starts false children 0/0",
                      "3 under 0 starts false children 0/0",
                  }));
  // Folded rows don't count towards the total: five rows are listed, but only the started task and
  // the parent were placed here.
  EXPECT_EQ(today.total, 2u);
  EXPECT_EQ(listed(bucket(r, BucketKind::Upcoming)), std::vector<std::string>{"2024-05-13:4"});
  EXPECT_EQ(listed(bucket(r, BucketKind::Done)), std::vector<std::string>{"6"});
  // Its parent is done, so the orphan isn't folded but listed as undated, though the parent's own
  // row still counts it as a child.
  EXPECT_EQ(listed(bucket(r, BucketKind::Undated)), std::vector<std::string>{"7"});
  EXPECT_EQ(bucket(r, BucketKind::Done).rows[0].child_total, 1u);

  // The reply holds every row, of a bucket or of a day, as the row's own
  // JSON, whether the reply is kept or given up to its JSON.
  const nlohmann::ordered_json kept = to_json(r);
  for (std::size_t k = 0; k < r.buckets.size(); ++k) {
    const AgendaBucket& b = r.buckets[k];
    const auto& written = kept["buckets"][k];
    ASSERT_EQ(written["rows"].size(), b.rows.size());
    for (std::size_t i = 0; i < b.rows.size(); ++i)
      EXPECT_EQ(written["rows"][i], to_json(b.rows[i]));
    ASSERT_EQ(written["days"].size(), b.days.size());
    for (std::size_t d = 0; d < b.days.size(); ++d) {
      ASSERT_EQ(written["days"][d]["rows"].size(), b.days[d].rows.size());
      for (std::size_t i = 0; i < b.days[d].rows.size(); ++i) {
        EXPECT_EQ(written["days"][d]["rows"][i], to_json(b.days[d].rows[i]));
      }
    }
  }
  EXPECT_EQ(to_json(AgendaReply(r)).dump(), kept.dump());
}

// ---- Rows and badges ----

std::string json_of(const std::vector<Badge>& badges) {
  // Ordered JSON keeps keys as they were inserted, so the results can be compared as plain text.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Badge& b : badges) out.push_back(to_json(b));
  return out.dump();
}

TEST(AgendaBadges, FollowTheBucketAndTheHeaderDay) {
  using B = BucketKind;
  struct Case {
    const char* name;
    AgendaTask task;
    BucketKind bucket;
    std::optional<int> header;
    std::string badges;
  };
  auto with = [](AgendaTask t, auto change) {
    change(t);
    return t;
  };
  const auto todo = TaskState::Todo;
  // A task starting tomorrow has no start badge under tomorrow's header but has one under today's;
  // one starting on Friday keeps its badge even under its own day. When start and due fall on the
  // same day, only the due badge is given. In the done bucket a past due date reads as days ago,
  // not as overdue. A daily rule until 2024-05-07 on a task due that day won't repeat, as the next
  // date would be the 8th.
  const std::vector<Case> cases = {
      {"due in three days", task("a", 1, todo, {.due = 3}), B::Today, 0,
       R"([{"kind":"due_in_days","days":3}])"},
      {"due today", task("a", 1, todo, {.due = 0}), B::Today, 0, R"([{"kind":"due_today"}])"},
      {"due tomorrow", task("a", 1, todo, {.due = 1}), B::Today, 0, R"([{"kind":"due_tomorrow"}])"},
      {"overdue", task("a", 1, todo, {.due = -4}), B::Overdue, std::nullopt,
       R"([{"kind":"overdue","days":4}])"},
      {"done late, yesterday", task("a", 1, TaskState::Done, {.due = -10, .done = -1}), B::Done,
       std::nullopt,
       R"([{"kind":"due_days_ago","days":10},{"kind":"done","day":{"kind":"yesterday"}}])"},
      {"cancelled long ago", task("a", 1, TaskState::Cancelled, {.cancelled = -9}), B::Cancelled,
       std::nullopt, R"([{"kind":"cancelled","day":{"kind":"days_ago","days":9}}])"},
      {"a done date outside the done bucket says nothing", task("a", 1, todo, {.done = -1}),
       B::Undated, std::nullopt, "[]"},
      {"starts tomorrow under its own day", task("a", 1, todo, {.scheduled = 1}), B::Upcoming, 1,
       "[]"},
      {"starts tomorrow under today", task("a", 1, todo, {.scheduled = 1}), B::Upcoming, 0,
       R"([{"kind":"starts","day":{"kind":"tomorrow"}}])"},
      {"starts in three days under its own day", task("a", 1, todo, {.scheduled = 3}), B::Upcoming,
       3, R"([{"kind":"starts","day":{"kind":"weekday","weekday":"fri"}}])"},
      {"scheduled and due the same day", task("a", 1, todo, {.scheduled = 9, .due = 9}),
       B::Upcoming, 2, R"([{"kind":"due_in_days","days":9}])"},
      {"a rule that repeats",
       with(task("a", 1, todo, {.due = 2}), [](AgendaTask& t) { t.rule = "every week"; }), B::Today,
       0, R"([{"kind":"due_in_days","days":2},{"kind":"repeats"}])"},
      {"a rule without a date",
       with(task("a", 1, todo), [](AgendaTask& t) { t.rule = "every day"; }), B::Undated,
       std::nullopt, R"([{"kind":"wont_repeat","cause":"no_date"}])"},
      {"a rule past its end",
       with(task("a", 1, todo, {.due = 0}),
            [](AgendaTask& t) { t.rule = "every day until 2024-05-07"; }),
       B::Today, 0, R"([{"kind":"due_today"},{"kind":"wont_repeat","cause":"past_until"}])"},
      {"ninety minutes", with(task("a", 1, todo), [](AgendaTask& t) { t.estimate_min = 90; }),
       B::Undated, std::nullopt, R"([{"kind":"estimate","hours":1,"minutes":30}])"},
      {"forty-five minutes", with(task("a", 1, todo), [](AgendaTask& t) { t.estimate_min = 45; }),
       B::Undated, std::nullopt, R"([{"kind":"estimate","hours":0,"minutes":45}])"},
  };
  for (const Case& c : cases) {
    std::optional<TaskDate> header;
    if (c.header) header = day(*c.header);
    EXPECT_EQ(json_of(badges_for(c.task, c.bucket, header, std::nullopt, kToday)), c.badges)
        << c.name;
  }
}

TEST(AgendaBadges, ConflictsInTheMetadata) {
  const std::string done = "\xE2\x9C\x85 ";       // U+2705
  const std::string cancelled = "\xE2\x9D\x8C ";  // U+274C
  struct Case {
    std::string content;
    std::optional<std::string> badge;
  };
  // A done date and a cancelled date together have a badge of their own; two marks of one kind
  // conflict only if their dates differ.
  const std::vector<Case> cases = {
      {"plain", std::nullopt},
      {"x " + done + "2024-05-01", std::nullopt},
      {"x " + done + "2024-05-01 " + cancelled + "2024-05-02", "completed_and_cancelled"},
      {"x " + done + "2024-05-01 " + done + "2024-05-02", "completion_conflict"},
      {"x " + done + "2024-05-01 " + done + "2024-05-01", std::nullopt},
      {"x " + cancelled + "2024-05-01 " + cancelled + "2024-05-03", "cancellation_conflict"},
  };
  for (const Case& c : cases) {
    auto found = conflict_badge(markdown::task_meta::read(c.content));
    ASSERT_EQ(found.has_value(), c.badge.has_value()) << c.content;
    if (found) {
      EXPECT_EQ(to_json(*found)["kind"], *c.badge) << c.content;
    }
  }
}

TEST(AgendaRows, DayLabelsRelativeToToday) {
  using K = LabelSpec::Kind;
  // Weekday names run up to six days ahead: 7 May is a Tuesday, so day 2 is Thursday (4) and day 6
  // is Monday (1). Day 7 would be Tuesday again, so it's counted in days. Past days get no weekday
  // at all.
  const std::vector<std::pair<int, LabelSpec>> cases = {
      {0, {K::Today}},     {1, {K::Tomorrow}},   {2, {K::Weekday, 0, 4}}, {6, {K::Weekday, 0, 1}},
      {7, {K::InDays, 7}}, {-1, {K::Yesterday}}, {-2, {K::DaysAgo, 2}},   {-30, {K::DaysAgo, 30}},
  };
  for (const auto& [offset, label] : cases) {
    EXPECT_EQ(day_label(day(offset), kToday), label) << offset;
  }
  EXPECT_EQ(to_json(LabelSpec{K::Weekday, 0, 7}).dump(), R"({"kind":"weekday","weekday":"sun"})");
  EXPECT_EQ(to_json(LabelSpec{K::InDays, 7}).dump(), R"({"kind":"in_days","days":7})");
}

TEST(AgendaRows, DisplayContentDropsTheMetadataRun) {
  const std::string due = "\xF0\x9F\x93\x85 2024-05-08";
  // Only the metadata run goes, with the one blank before it; an anchor after the run stays. Text
  // that is nothing but metadata shows as empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"buy milk", "buy milk"},
      {"buy milk " + due, "buy milk"},
      {"buy milk " + due + " ^abc1", "buy milk ^abc1"},
      {"buy milk  " + due, "buy milk "},  // one blank only
      {due, ""},
  };
  for (const auto& [content, shown] : cases) {
    EXPECT_EQ(display_content(content, markdown::task_meta::read(content)), shown) << content;
  }
}

TEST(AgendaRows, StatesActionsAndTheWholeRow) {
  struct Case {
    TaskState state;
    std::string content;
    TaskState next, toggled;
    std::vector<std::string> editable;
  };
  const std::string done = "\xE2\x9C\x85 2024-05-06";
  const std::string cancelled = "\xE2\x9D\x8C 2024-05-06";
  const std::vector<Case> cases = {
      {TaskState::Todo, "a", TaskState::Now, TaskState::Done, {"scheduled", "due"}},
      {TaskState::Now, "a", TaskState::Done, TaskState::Done, {"scheduled", "due"}},
      {TaskState::Done,
       "a " + done,
       TaskState::Todo,
       TaskState::Todo,
       {"scheduled", "due", "done"}},
      {TaskState::Done,
       "a " + done + " " + cancelled,
       TaskState::Todo,
       TaskState::Todo,
       {"scheduled", "due"}},
      {TaskState::Cancelled,
       "a " + cancelled,
       TaskState::Todo,
       TaskState::Todo,
       {"scheduled", "due", "cancelled"}},
  };
  const AgendaDay d = today_day();
  for (const Case& c : cases) {
    AgendaTask t = task("a.md", 2, c.state);
    t.content = c.content;
    const auto meta = markdown::task_meta::read(t.content);
    const AgendaRow row = build_row(t, Placement{}, BucketKind::Done, std::nullopt, d, {}, meta,
                                    conflict_badge(meta));
    EXPECT_EQ(row.next_state, c.next) << c.content;
    EXPECT_EQ(row.toggled_state, c.toggled) << c.content;
    EXPECT_EQ(to_json(row)["editable_dates"], c.editable) << c.content;
  }

  // A recurring task may be skipped on the user's calendar date.
  AgendaTask t = task("p.md", 4, TaskState::Todo, {.scheduled = 3, .due = 3});
  // The text has a due date but no scheduled one, while the fields hold both. The scheduled date
  // in the JSON below therefore comes from the task's field and not from its text.
  t.content = "water \xF0\x9F\x94\x81 every day \xF0\x9F\x93\x85 2024-05-10";
  t.rule = "every day";
  t.anchor_id = "k9";
  t.context = ContextTrail{ContextKind::Heading, "Garden", {"Garden"}};
  t.estimate_min = 5;
  Placement folded;
  folded.folded_under = 1;
  const auto meta = markdown::task_meta::read(t.content);
  const AgendaRow row = build_row(t, folded, BucketKind::Upcoming, day(3), d, ChildCount{2, 1},
                                  meta, conflict_badge(meta));
  EXPECT_EQ(
      to_json(row).dump(),
      R"({"rel_path":"p.md","title":"t","seq":4,"state":"todo","next_state":"now",)"
      R"("content":"water 🔁 every day 📅 2024-05-10","display_content":"water","anchor_id":"k9",)"
      R"("context":{"kind":"heading","text":"Garden","chain":["Garden"]},"starts_section":false,)"
      R"("page_hash":"0000000000000000","scheduled":"2024-05-10","due":"2024-05-10","done":null,)"
      R"("cancelled":null,"rule":"every day","estimate_min":5,)"
      R"("badges_spec":[{"kind":"due_in_days","days":3},{"kind":"repeats"},)"
      R"({"kind":"estimate","hours":0,"minutes":5}],)"
      R"("badges_unheaded_spec":[{"kind":"due_in_days","days":3},{"kind":"repeats"},)"
      R"({"kind":"estimate","hours":0,"minutes":5}],)"
      R"("skippable":true,"toggled_state":"done","editable_dates":["scheduled","due"],)"
      R"("folded_under":1,"child_total":2,"child_settled":1})");

  // The rule field still says "every day", and yet the row can't be skipped: that takes metadata
  // read from the text, and none is passed.
  t.content = "plain";
  EXPECT_FALSE(
      build_row(t, folded, BucketKind::Today, kToday, d, {}, std::nullopt, std::nullopt).skippable);
}

TEST(AgendaRows, ConflictsAreCountedOverTheWholeBucket) {
  std::vector<AgendaTask> tasks;
  for (std::uint32_t i = 0; i < 502; ++i) {
    AgendaTask t = task("a.md", i, TaskState::Done);
    // Odd seqs conflict: 251 of the 502, from 1 to 501. None has a done date in its field, so the
    // rows go by seq and stop at 499, where a count over the shown rows alone would give 250.
    if (i % 2 == 1) t.content = "x \xE2\x9C\x85 2024-05-01 \xE2\x9C\x85 2024-05-02";
    tasks.push_back(std::move(t));
  }
  const AgendaReply r = assemble(tasks, kSchedule, today_day());
  EXPECT_EQ(bucket(r, BucketKind::Done).conflict_count, 251u);
  EXPECT_EQ(bucket(r, BucketKind::Done).rows.size(), 500u);
}

}  // namespace
}  // namespace nolvi::features::derived::agenda
