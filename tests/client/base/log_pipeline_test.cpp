/*
 * Pins the exact output of the log pipeline, using scratch folders and descriptors. The first
 * tests call the line formatter and the file-name helpers directly. The middle ones build a
 * Pipeline from options_for, with a Sink behind each descriptor and a clock the test controls, so
 * dates and retention do not depend on the day of the run. Sinks are declared before the pipeline
 * that writes to them and so are closed after it is gone. The last tests install the process-wide
 * logger in child processes, where real time applies and only the text after the timestamp is
 * compared.
 */
#include "client/base/log_pipeline.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "client/kernel/fs/names.hpp"
#include "client/kernel/paths.hpp"
#include "client/support/child_process.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using test::read_file;
using test::TempDir;

// 2025-03-07T12:34:56.123456Z
system_clock::time_point at(int year, unsigned month, unsigned day, long long micros_of_day = 0) {
  // The day is built as midnight UTC and the microseconds are added on top, so 86'399'999'999 is
  // the last microsecond of the day and one more would land on the next date.
  auto d = std::chrono::sys_days{std::chrono::year{year} / month / day};
  return system_clock::time_point(d) + std::chrono::microseconds(micros_of_day);
}
// 12:34:56 is 45,296 seconds, so the offset is 45,296,123,456 microseconds. The LL suffix makes
// the product 64-bit; in a 32-bit int it would overflow.
const system_clock::time_point kMoment =
    at(2025, 3, 7, ((12 * 60 + 34) * 60 + 56) * 1'000'000LL + 123456);

// Splits on newlines and drops them. A closing newline adds no empty entry, so "a\nb\n" gives two
// lines and empty text gives none, which lets the tests compare sizes with the number of events. A
// last line without a newline still counts.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Takes the direct entries only, folders as well as files, so a folder that bears a log file's
// name shows up here too.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// A file descriptor on a scratch file, read back whole.
class Sink {
 public:
  // O_TRUNC starts each Sink empty, which matters where a loop opens the same path again for its
  // next case. O_APPEND puts each write at the current end of the file.
  explicit Sink(fs::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0600);
  }
  // The Sink owns the descriptor; a pipeline receives just the number, so it must not write once
  // the Sink is gone.
  ~Sink() { ::close(fd_); }
  int fd() const { return fd_; }
  // Reads through the path with a separate open, so the position of the descriptor being written
  // to is not disturbed.
  std::string text() const { return read_file(path_); }

 private:
  fs::path path_;
  int fd_;
};

// The level is right-aligned to five characters, which is why WARN and INFO follow two spaces and
// the others one. Fields come after the message as name=value in the order given, and a value with
// a space in it, such as disk full, is not quoted.
TEST(LogLine, ExactFormatForEveryLevel) {
  struct Case {
    Level level;
    const char* expected;
  };
  const Case cases[] = {
      {Level::Error,
       "2025-03-07T12:34:56.123456Z ERROR nolvi_client_lib::kernel::fs: write failed; keeping the "
       "old file err=disk full n=3\n"},
      {Level::Warn,
       "2025-03-07T12:34:56.123456Z  WARN nolvi_client_lib::kernel::fs: write failed; keeping the "
       "old file err=disk full n=3\n"},
      {Level::Info,
       "2025-03-07T12:34:56.123456Z  INFO nolvi_client_lib::kernel::fs: write failed; keeping the "
       "old file err=disk full n=3\n"},
      {Level::Debug,
       "2025-03-07T12:34:56.123456Z DEBUG nolvi_client_lib::kernel::fs: write failed; keeping the "
       "old file err=disk full n=3\n"},
      {Level::Trace,
       "2025-03-07T12:34:56.123456Z TRACE nolvi_client_lib::kernel::fs: write failed; keeping the "
       "old file err=disk full n=3\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        format_line(kMoment, c.level, "nolvi_client_lib::kernel::fs",
                    "write failed; keeping the old file", {{"err", "disk full"}, {"n", 3}}, false),
        c.expected);
  }
  // With no fields the line ends right after the message, without a trailing space.
  EXPECT_EQ(format_line(kMoment, Level::Info, "nolvi_client_lib", "started", {}, false),
            "2025-03-07T12:34:56.123456Z  INFO nolvi_client_lib: started\n");
}

TEST(LogLine, FieldValuesCannotBreakTheLineOrSteerATerminal) {
  // A config error quotes the offending line of the file, whatever it holds.
  std::string line = format_line(
      kMoment, Level::Warn, "t", "m",
      {{"err", "bad line\nx = \"\x1b[2J\"\ttab\r\xc2\x85 \xe2\x80\xa8é"}, {"n", 3}}, false);
  EXPECT_EQ(line,
            "2025-03-07T12:34:56.123456Z  WARN t: m err=bad line\\nx = \"\\u{1b}[2J\"\\ttab\\r"
            "\\u{85} \\u{2028}é n=3\n");
  // A coloured line holds escape characters of its own, so here the check is that the newline in
  // the value was escaped and that the one real newline is the line's end.
  std::string coloured = format_line(kMoment, Level::Warn, "t", "m", {{"err", "a\nb"}}, true);
  EXPECT_NE(coloured.find("a\\nb"), std::string::npos);
  EXPECT_EQ(std::count(coloured.begin(), coloured.end(), '\n'), 1);
}

TEST(LogLine, TimestampKeepsSixDigitsAndDropsFinerOnes) {
  EXPECT_EQ(format_timestamp(at(2025, 1, 2)), "2025-01-02T00:00:00.000000Z");
  // One more nanosecond would be the year 2000. Digits past the sixth are cut off, since rounding
  // up would carry through to the next second, day and year.
  EXPECT_EQ(format_timestamp(at(1999, 12, 31, 86'399'999'999LL) + std::chrono::nanoseconds(999)),
            "1999-12-31T23:59:59.999999Z");
}

TEST(LogLine, ColourOnlyWhenAsked) {
  std::string coloured = format_line(kMoment, Level::Warn, "t", "m", {{"a", "b"}}, true);
  std::string plain = format_line(kMoment, Level::Warn, "t", "m", {{"a", "b"}}, false);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // Stripped of its escape sequences the coloured line is the plain one.
  std::string stripped;
  // An escape sequence is skipped by moving i to the m that ends a colour code; the loop's own
  // increment then steps past it. For ESC[0mX just X is kept.
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      i = coloured.find('m', i);
      continue;
    }
    stripped += coloured[i];
  }
  EXPECT_EQ(stripped, plain);
}

TEST(LogFiles, DailyNames) {
  EXPECT_EQ(daily_file_name(kMoment), "nolvi.2025-03-07.log");
  // The last microsecond of 31 December still belongs to that day's file, as the name follows the
  // UTC date.
  EXPECT_EQ(daily_file_name(at(2026, 12, 31, 86'399'999'999LL)), "nolvi.2026-12-31.log");
  struct Case {
    const char* name;
    bool daily;
  };
  // The match covers the whole name and is case-sensitive: a month without its leading zero, a
  // letter among the digits, another separator, or text before or after the pattern each make it
  // fail. Retention must not touch files whose names fail, so a looser match would put a user's
  // own files at risk.
  for (const Case& c :
       {Case{"nolvi.2025-03-07.log", true}, Case{"nolvi.1999-12-31.log", true},
        Case{"nolvi-notes.log", false}, Case{"notes.log", false}, Case{"nolvi.log", false},
        Case{"nolvi.2025-3-07.log", false}, Case{"nolvi.2025-03-07.log.bak", false},
        Case{"nolvi.2025-03-07.LOG", false}, Case{"nolvi.20x5-03-07.log", false},
        Case{"nolvi.2025_03_07.log", false}, Case{"xnolvi.2025-03-07.log", false},
        Case{"session.json", false}}) {
    EXPECT_EQ(is_daily_file_name(c.name), c.daily) << c.name;
  }
}

// Options for a pipeline that writes uncoloured lines to the two sinks and to log_dir. Without
// colour, the bytes on stdout can be compared directly with those in the file.
Pipeline::Options options_for(const fs::path& log_dir, const Sink& out, const Sink& err,
                              system_clock::time_point now) {
  Pipeline::Options o;
  o.filter = Filter::default_filter();
  o.colour = false;
  o.log_dir = log_dir;
  o.stdout_fd = out.fd();
  o.stderr_fd = err.fd();
  // The clock is frozen at the moment passed in. Tests that need time to move replace this member
  // before set_up.
  o.clock = [now] { return now; };
  return o;
}

// Creates a file with the given content whose creation (and change) time lies
// after every file made before it.
void make_older_to_newer(const fs::path& folder, const std::vector<std::string>& names) {
  // Starting an hour back keeps the stamps in the past: the i-th file gets base plus i seconds, so
  // fifteen files span fifteen seconds.
  auto base = system_clock::now() - std::chrono::hours(1);
  int i = 0;
  for (const auto& name : names) {
    std::ofstream(folder / name) << name << "\n";
    // Creation times tick coarsely; a pause keeps them apart. The change time
    // carries the same order where creation time is not recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
    auto t = base + std::chrono::seconds(++i);
    struct timespec times[2];
    // Entry 0 is the access time and entry 1 the modification time. Both are whole seconds, so
    // steps of one second are enough to keep the files distinct. The call that sets them also
    // moves each file's change time to the present, in the order of the loop.
    times[0].tv_sec = times[1].tv_sec = system_clock::to_time_t(t);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, (folder / name).c_str(), times, 0);
  }
}

// Fifteen daily files come down to thirteen. Today's file is already among those kept, so opening
// it adds no fourteenth.
TEST(LogFiles, RetentionDeletesOnlyTheOldestDailyFiles) {
  TempDir tmp;
  fs::path logs = tmp / "state";
  fs::create_directories(logs);
  // Creation order differs from name order: the two oldest by creation are
  // neither the first nor the last names.
  std::vector<std::string> daily = {"nolvi.2025-02-20.log", "nolvi.2025-03-05.log"};
  // These thirteen are made after the two above although their names sort before them. Deleting by
  // name would remove 02-01 and 02-02, while deleting by age removes 02-20 and 03-05.
  for (int d = 1; d <= 13; ++d) daily.push_back(fmt::format("nolvi.2025-02-{:02}.log", d));
  make_older_to_newer(logs, daily);
  // What a user or the rest of the program keeps beside the logs.
  for (const char* other : {"nolvi-notes.log", "notes.log", "session.json", "nolvi.log"}) {
    std::ofstream(logs / other) << "mine\n";
  }
  // The name fits the daily pattern but it is a folder, so it must be neither deleted nor counted.
  // If it were counted there would be sixteen entries, and 02-01 would have to go as well.
  fs::create_directory(logs / "nolvi.2020-01-01.log");

  // The sinks lie beside the log folder, not in it, so they do not add to the number of names
  // checked below.
  Sink out(tmp / "out"), err(tmp / "err");
  // Today is one of the kept files: it is appended to.
  auto pipeline = Pipeline::set_up(options_for(logs, out, err, at(2025, 2, 13, 1000)));
  ASSERT_TRUE(pipeline->file_logging());
  pipeline->emit(Level::Info, "nolvi_client_lib", "hello", {});

  std::set<std::string> left = names_in(logs);
  EXPECT_FALSE(left.contains("nolvi.2025-02-20.log"));
  EXPECT_FALSE(left.contains("nolvi.2025-03-05.log"));
  for (int d = 1; d <= 13; ++d)
    EXPECT_TRUE(left.contains(fmt::format("nolvi.2025-02-{:02}.log", d))) << d;
  for (const char* other :
       {"nolvi-notes.log", "notes.log", "session.json", "nolvi.log", "nolvi.2020-01-01.log"}) {
    EXPECT_TRUE(left.contains(other)) << other;
  }
  // Thirteen daily files and the five other entries, so nothing unexpected was created or removed.
  EXPECT_EQ(left.size(), 13u + 5u);
  // Each prepared file holds its own name as its first line. Finding that line above the new one
  // shows that the file was appended to and not truncated.
  EXPECT_EQ(read_file(logs / "nolvi.2025-02-13.log"),
            "nolvi.2025-02-13.log\n2025-02-13T00:00:00.001000Z  INFO nolvi_client_lib: hello\n");
  EXPECT_EQ(err.text(), "");
}

TEST(LogFiles, RetentionLeavesFewerThanFourteenAlone) {
  TempDir tmp;
  std::vector<std::string> daily;
  for (int d = 1; d <= 13; ++d) daily.push_back(fmt::format("nolvi.2025-01-{:02}.log", d));
  for (const auto& n : daily) std::ofstream(tmp / n) << "x\n";
  Sink out(tmp / "out"), err(tmp / "err");
  // The log folder is the temporary folder itself, which also holds the sinks' files out and err.
  // That is why the count below goes through is_daily_file_name and not through the size of the
  // listing.
  auto pipeline = Pipeline::set_up(options_for(tmp.path(), out, err, at(2025, 1, 14)));
  ASSERT_TRUE(pipeline->file_logging());
  std::size_t daily_count = 0;
  for (const auto& n : names_in(tmp.path())) daily_count += is_daily_file_name(n) ? 1 : 0;
  EXPECT_EQ(daily_count, 14u);  // the 13 and today's new one
}

TEST(LogFiles, TwoStartsOnOneDayAppendToOneFile) {
  TempDir tmp;
  Sink out(tmp / "out"), err(tmp / "err");
  // Each pass destroys its pipeline at the end of the body, so the second one has to open a file
  // that already exists. The sinks outlive both passes and gather the output of the two.
  for (const char* msg : {"first start", "second start"}) {
    auto pipeline = Pipeline::set_up(options_for(tmp / "logs", out, err, kMoment));
    pipeline->emit(Level::Info, "nolvi_client_lib", msg, {});
  }
  EXPECT_EQ(read_file(tmp / "logs" / "nolvi.2025-03-07.log"),
            "2025-03-07T12:34:56.123456Z  INFO nolvi_client_lib: first start\n"
            "2025-03-07T12:34:56.123456Z  INFO nolvi_client_lib: second start\n");
  // With colour off, stdout and the log file receive the same bytes.
  EXPECT_EQ(out.text(), read_file(tmp / "logs" / "nolvi.2025-03-07.log"));
  // The folder is created private.
  EXPECT_EQ(fs::status(tmp / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(LogFiles, UnusableLogFolderWarnsFirstAndKeepsStdout) {
  TempDir tmp;
  std::ofstream(tmp / "plain-file") << "x";
  struct Case {
    const char* name;
    fs::path log_dir;
    // Runs just before set_up, so that the obstacle is in place when the pipeline tries to open
    // its file.
    std::function<void()> prepare;
  };
  // The two cases fail at different steps. In the first the folder cannot be created because its
  // parent is a plain file; in the second the folder is there, but a folder already has the name
  // of the day's file, so it cannot be opened for writing.
  const Case cases[] = {
      {"folder under a file", tmp / "plain-file" / "logs", [] {}},
      {"day file is a folder", tmp / "logs2",
       [&] { fs::create_directories(tmp / "logs2" / "nolvi.2025-03-07.log"); }},
  };
  for (const Case& c : cases) {
    c.prepare();
    // Opening the sinks afresh empties out and err, so the line count below belongs to this case
    // alone.
    Sink out(tmp / "out"), err(tmp / "err");
    auto pipeline = Pipeline::set_up(options_for(c.log_dir, out, err, kMoment));
    EXPECT_FALSE(pipeline->file_logging()) << c.name;
    pipeline->emit(Level::Info, "nolvi_client_lib", "resolved nolvi paths", {});
    auto lines = lines_of(out.text());
    // One line is the warning and one is the event. The warning must come first, which means that
    // set_up writes it before the caller can emit anything.
    ASSERT_EQ(lines.size(), 2u) << c.name;
    // The text after err= comes from the failure at hand and differs between the cases, so only
    // the part before it is compared.
    EXPECT_TRUE(
        lines[0].starts_with("2025-03-07T12:34:56.123456Z  WARN nolvi_client_lib: file logging "
                             "unavailable; continuing with stdout only err="))
        << lines[0];
    EXPECT_EQ(lines[1], "2025-03-07T12:34:56.123456Z  INFO nolvi_client_lib: resolved nolvi paths");
  }
}

TEST(LogFiles, RolloverAtTheFirstLineOfANewDay) {
  TempDir tmp;
  Sink out(tmp / "out"), err(tmp / "err");
  // Holds the clock's tick count in an atomic shared with the clock function, so the test can move
  // time while the pipeline holds the function. The starting value is 23:59:59 on 7 March.
  auto now = std::make_shared<std::atomic<long long>>(
      at(2025, 3, 7, 86'399'000'000LL).time_since_epoch().count());
  auto options = options_for(tmp.path(), out, err, kMoment);
  options.clock = [now] { return system_clock::time_point(system_clock::duration(now->load())); };
  auto pipeline = Pipeline::set_up(std::move(options));
  pipeline->emit(Level::Info, "t", "before midnight", {});
  *now = at(2025, 3, 8, 5).time_since_epoch().count();
  // The pipeline has had no call since midnight; it notices the new date from the clock while
  // handling this event, five microseconds into 8 March.
  pipeline->emit(Level::Info, "t", "after midnight", {});
  EXPECT_EQ(read_file(tmp / "nolvi.2025-03-07.log"),
            "2025-03-07T23:59:59.000000Z  INFO t: before midnight\n");
  EXPECT_EQ(read_file(tmp / "nolvi.2025-03-08.log"),
            "2025-03-08T00:00:00.000005Z  INFO t: after midnight\n");

  // The next day's file cannot be opened: one line on standard error, and
  // logging goes on into the previous file.
  fs::create_directory(tmp / "nolvi.2025-03-09.log");
  *now = at(2025, 3, 9).time_since_epoch().count();
  // Both events belong to 9 March, whose file name is taken by a folder, so both go into the file
  // of the 8th.
  pipeline->emit(Level::Info, "t", "first", {});
  pipeline->emit(Level::Info, "t", "second", {});
  // The line after midnight plus the two from the 9th.
  EXPECT_EQ(lines_of(read_file(tmp / "nolvi.2025-03-08.log")).size(), 3u);
  auto err_lines = lines_of(err.text());
  // Two events fell on the day that could not be opened, yet there is one line: the failure is
  // reported once and not again for each event.
  ASSERT_EQ(err_lines.size(), 1u);
  EXPECT_NE(err_lines[0].find("2025-03-09"), std::string::npos) << err_lines[0];
  // Stdout gets the four events and nothing about the failed rollover, which goes to standard
  // error alone.
  EXPECT_EQ(lines_of(out.text()).size(), 4u);
}

TEST(LogFiles, RolloverAppliesRetention) {
  TempDir tmp;
  Sink out(tmp / "out"), err(tmp / "err");
  // Just the day of the month moves; the clock turns it into midnight of that day in May 2025.
  auto day = std::make_shared<std::atomic<unsigned>>(1);
  auto options = options_for(tmp.path(), out, err, kMoment);
  options.clock = [day] { return at(2025, 5, day->load()); };
  auto pipeline = Pipeline::set_up(std::move(options));
  // Day 1 is also the day of set_up, so the first event stays in the file opened there. The later
  // days each start a new file, and once the limit is reached each new file must push out an old
  // one.
  for (unsigned d = 1; d <= 20; ++d) {
    *day = d;
    pipeline->emit(Level::Info, "t", "tick", {});
  }
  auto left = names_in(tmp.path());
  // The sinks share this folder, so their files have to be dropped before counting.
  std::erase_if(left, [](const std::string& n) { return !is_daily_file_name(n); });
  // The files are made in quick succession with no pause between them, so the test checks how many
  // stay and that the newest is one of them, but not which older ones do.
  EXPECT_EQ(left.size(), kMaxLogFiles);
  EXPECT_TRUE(left.contains("nolvi.2025-05-20.log"));
}

TEST(LogFiles, FilterRejectedEventsWriteNothing) {
  TempDir tmp;
  Sink out(tmp / "out"), err(tmp / "err");
  auto options = options_for(tmp.path(), out, err, kMoment);
  // A bare level sets the threshold for targets that have no rule of their own: Warn passes and
  // Info is dropped.
  options.filter = *Filter::parse("warn");
  auto pipeline = Pipeline::set_up(std::move(options));
  pipeline->emit(Level::Info, "t", "quiet", {});
  pipeline->emit(Level::Warn, "t", "loud", {});
  EXPECT_EQ(out.text(), "2025-03-07T12:34:56.123456Z  WARN t: loud\n");
}

TEST(LogFiles, LinesFromManyThreadsNeverInterleave) {
  TempDir tmp;
  Sink out(tmp / "out"), err(tmp / "err");
  auto pipeline = Pipeline::set_up(options_for(tmp.path(), out, err, kMoment));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop variable changes while the threads
    // run. The pipeline is shared without a lock around it, so emit has to keep each line whole by
    // itself.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        pipeline->emit(Level::Info, "t", "line",
                       {{"thread", t}, {"i", i}, {"pad", std::string(200, 'x')}});
      }
    });
  }
  // Joining first makes sure that the last lines are written before either output is read.
  for (auto& th : threads) th.join();
  for (const std::string& text : {out.text(), read_file(tmp / "nolvi.2025-03-07.log")}) {
    auto lines = lines_of(text);
    // Four threads with 200 events each. A lost or merged line would change this count, and the
    // checks on start and end find lines that were cut into one another.
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& line : lines) {
      ASSERT_TRUE(line.starts_with("2025-03-07T12:34:56.123456Z  INFO t: line thread=")) << line;
      ASSERT_TRUE(line.ends_with(std::string(200, 'x'))) << line;
    }
  }
}

TEST(SqliteLog, FilePathsAreRedacted) {
  const std::string path = "/home/ana/.local/share/nolvi/vaults/0f3a/cache.db";
  // Computed once and reused in the cases, which works because the same path gives the same
  // redacted text.
  const std::string hashed = base::redacted_path(path);
  ASSERT_TRUE(hashed.starts_with("path#"));
  struct Case {
    std::string message;
    std::string expected;
  };
  // The path is replaced as a whole while the brackets, quotes and text around it stay. The -wal
  // file is hashed with its suffix, so its result differs from the database's own. Quotation marks
  // alone do not make a path, as the SQL in the syntax error shows.
  const Case cases[] = {
      {"os_unix.c:43456: (2) open(" + path + ") - No such file or directory",
       "os_unix.c:43456: (2) open(" + hashed + ") - No such file or directory"},
      {"recovered 12 frames from WAL file " + path + "-wal",
       "recovered 12 frames from WAL file " + base::redacted_path(path + "-wal")},
      {"recovered 3 pages from " + path, "recovered 3 pages from " + hashed},
      {"file renamed while open: " + path, "file renamed while open: " + hashed},
      {"file unlinked while open: " + path, "file unlinked while open: " + hashed},
      {"multiple links to file: " + path, "multiple links to file: " + hashed},
      {"cannot fstat db file " + path, "cannot fstat db file " + hashed},
      {"attempt to open \"" + path + "\" as file descriptor 2",
       "attempt to open \"" + hashed + "\" as file descriptor 2"},
      // Lines without a path stay as they are.
      {"near \"SELEC\": syntax error in \"SELEC 1\"",
       "near \"SELEC\": syntax error in \"SELEC 1\""},
      {"cannot open file at line 43911 of [a29f994989]",
       "cannot open file at line 43911 of [a29f994989]"},
      {"automatic index on pages(title)", "automatic index on pages(title)"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_sqlite_paths(c.message), c.expected);
}

// The process-wide set-up reads the environment; each case runs in a helper
// process so the installed pipeline and the environment stay its own.
TEST(ProcessLogging, NoColorAndFilterFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* no_color;  // nullptr: unset
    bool colour;
  };
  for (const Case& c :
       {Case{"unset", nullptr, true}, Case{"one", "1", false}, Case{"empty", "", true}}) {
    TempDir tmp;
    // The lambda runs in the child, and its return value arrives as result.status. Codes 2 and 3
    // tell which of the two set-up calls gave the wrong answer.
    auto result = test::run_child(tmp.path(), [&] {
      if (c.no_color)
        ::setenv("NO_COLOR", c.no_color, 1);
      else
        ::unsetenv("NO_COLOR");
      ::setenv("NOLVI_LOG", "warn,nolvi_client_lib::features::navigation=debug", 1);
      if (!set_up_process_logging(tmp / "logs")) return 2;
      if (set_up_process_logging(tmp / "other")) return 3;  // installed once only
      // The plain warn rule covers this target, so Info is dropped. The next event passes at Debug
      // because its target has a rule of its own.
      log::info("nolvi_client_lib", "not shown");
      log::debug("nolvi_client_lib::features::navigation", "navigation allowed", {{"to", "index"}});
      log::warn("nolvi_client_lib", "shown");
      return 0;
    });
    ASSERT_EQ(result.status, 0) << c.name << result.err;
    EXPECT_EQ(result.out.find('\x1b') != std::string::npos, c.colour) << c.name;
    EXPECT_EQ(result.out.find("not shown"), std::string::npos);
    std::string file = read_file(tmp / "logs" / daily_file_name(system_clock::now()));
    // The file stays free of colour codes whatever was chosen for stdout.
    EXPECT_EQ(file.find('\x1b'), std::string::npos);
    auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 2u) << file;
    // The child uses the real clock, so the timestamp is unknown here and only the rest of the
    // line is compared.
    EXPECT_TRUE(lines[0].ends_with(
        " DEBUG nolvi_client_lib::features::navigation: navigation allowed to=index"));
    EXPECT_TRUE(lines[1].ends_with("  WARN nolvi_client_lib: shown"));
    // The refused second call must not leave its folder behind either.
    EXPECT_FALSE(fs::exists(tmp / "other"));
  }
}

TEST(ProcessLogging, LogFilesLieDirectlyInNolviState) {
  TempDir tmp;
  std::ofstream(tmp / "session.json") << "{}";
  // Fourteen files are as many as may remain once today's is counted, so opening today's file
  // makes retention run in a folder that also holds session.json.
  for (int d = 1; d <= 14; ++d)
    std::ofstream(tmp / fmt::format("nolvi.2020-01-{:02}.log", d)) << "";
  auto result = test::run_child(tmp.path(), [&] {
    ::setenv("NOLVI_STATE", tmp.path().c_str(), 1);
    ::unsetenv("NOLVI_LOG");
    // The resolved state folder is passed on as it is, and the log file is then looked for
    // directly inside it, with no subfolder between.
    if (!set_up_process_logging(kernel::paths::resolve_state_dir())) return 1;
    log::info("nolvi_client_lib", "resolved nolvi paths");
    return 0;
  });
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test::read_file(tmp / "session.json"), "{}");
  std::string today = read_file(tmp / daily_file_name(system_clock::now()));
  EXPECT_TRUE(today.ends_with("  INFO nolvi_client_lib: resolved nolvi paths\n")) << today;
}

TEST(ProcessLogging, EmptyNolviLogWritesNothingAtAll) {
  TempDir tmp;
  auto result = test::run_child(tmp.path(), [&] {
    ::setenv("NOLVI_LOG", "", 1);
    // Even the fallback warning is filtered out.
    set_up_process_logging(tmp / "plain-file-below" / "x");
    // Error is the most severe level, so if this is dropped the less severe ones would be too.
    log::error("nolvi_client_lib", "nothing passes");
    return 0;
  });
  EXPECT_EQ(result.out, "");
}

TEST(ProcessLogging, SqliteErrorLogIsRouted) {
  TempDir tmp;
  auto result = test::run_child(tmp.path(), [&] {
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("NOLVI_LOG");
    // SQLite accepts a global log callback only before it is initialised, and the first open
    // initialises it, so the set-up has to come before any other SQLite call.
    set_up_process_logging(tmp / "logs");
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    // The misspelt keyword fails while the statement is being prepared, which SQLite reports to
    // its log with result code 1, SQLITE_ERROR.
    sqlite3_exec(db, "SELEC 1", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // A file SQLite cannot open is named only in its redacted form.
    sqlite3_open_v2((tmp / "missing" / "x.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // SQLite normally hands back a handle even when opening fails, and that handle still has to be
    // closed.
    sqlite3_close(db);
    return 0;
  });
  ASSERT_EQ(result.status, 0) << result.err;
  auto lines = lines_of(result.out);
  // A failed open may be logged in more than one line, so this is a lower bound.
  ASSERT_GE(lines.size(), 2u) << result.out;
  EXPECT_NE(lines[0].find("  WARN sqlite: near \"SELEC\": syntax error"), std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" code=1")) << lines[0];
  EXPECT_EQ(result.out.find(tmp.path().string()), std::string::npos) << result.out;
  // The hash is computed here in the parent and must equal the one made in the child, so a path's
  // redacted form does not change between the two processes.
  EXPECT_NE(result.out.find("(" + base::redacted_path(tmp / "missing" / "x.db") + ")"),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace nolvi::log
