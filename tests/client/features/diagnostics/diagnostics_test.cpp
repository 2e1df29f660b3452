/*
 * Checks the diagnostics log export at three depths: whole exports compared by their bytes, the
 * helpers for dates, timestamps and destination paths on tables of inputs, and the commands as a
 * caller invokes them. The export tests build a throwaway log folder, pass in a fixed moment
 * instead of reading the clock, and compare what lands in the destination or which error comes
 * back. That fixed moment decides which file dates count as current and which lie ahead. The
 * command tests take no moment, so they use today's file name and find the folder through the
 * environment, which they must put back afterwards.
 */
#include "client/features/diagnostics/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "client/base/log_pipeline.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using platform::shell::Json;

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const fs::path& p) {
  // Stream buffer iterators copy raw bytes, whitespace included. A file that can't be opened reads
  // as an empty string, so a comparison with expected text fails instead of throwing.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// 2025-03-04T09:05:07.1234567Z
Moment the_moment() {
  // The fraction is 123456700 ns, whose last two digits are zeros, so the expected text ends in
  // .1234567Z and also pins the trimming of trailing zeros.
  return sys_days(year{2025} / 3 / 4) + 9h + 5min + 7s + nanoseconds(123456700);
}

// Sets access and write time alike, in whole seconds since the epoch. A failed assertion here
// returns from this helper alone; the calling test carries on, marked as failed.
void set_mtime(const fs::path& p, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

struct Export : ::testing::Test {
  // Must stay declared before the two paths below, since members are initialized in declaration
  // order and both are built from it. The log folder is created by the constructor, the
  // destination is not.
  test::TempDir tmp;
  fs::path logs = tmp / "logs";
  fs::path dest = tmp / "out.txt";
  Export() { fs::create_directory(logs); }
  void log(std::string_view day, std::string_view bytes) {
    write_file(logs / fmt::format("nolvi.{}.log", day), bytes);
  }
};

// With the moment on 2025-03-04, three files are current and the older two days are beaten down to
// 03-03 and 03-04, so 03-02 is left out; 03-11 lies ahead and is added after them. The covered
// period starts at the first word of the oldest chosen file, and the sections follow in date
// order.
TEST_F(Export, TwoNewestDaysThenTheNewestFileDatedAhead) {
  log("2025-03-02", "2025-03-02T10:00:00.000001Z  INFO nolvi_client_lib: old\n");
  log("2025-03-03", "2025-03-03T00:00:01.000002Z  INFO nolvi_client_lib: yesterday\n");
  log("2025-03-04", "2025-03-04T08:00:00.5Z  WARN nolvi_client_lib: today\nsecond line\n");
  log("2025-03-11", "ahead\n");
  write_file(logs / "other.txt", "not a log");
  ASSERT_TRUE(export_log(logs, dest, the_moment()).has_value());
  EXPECT_EQ(read_file(dest),
            "Nolvi diagnostics log export\n"
            "Exported 2025-03-04T09:05:07.1234567Z\n"
            "\n"
            "WHAT IS IN THIS FILE\n"
            "This is a copy of Nolvi's local log for 2025-03-03 and 2025-03-04 and 2025-03-11.\n"
            "It covers 2025-03-03T00:00:01.000002Z through the export above; nothing before that "
            "is in here.\n"
            "It contains the names of notes, folders and assets you have opened or synced,\n"
            "along with error messages and file paths. It is not intended to carry the text\n"
            "of your notes, but an error message can occasionally include a fragment of one.\n"
            "\n"
            "Please read this file before sharing it, and delete anything you would rather\n"
            "not send.\n"
            "\n===== BEGIN nolvi.2025-03-03.log =====\n"
            "2025-03-03T00:00:01.000002Z  INFO nolvi_client_lib: yesterday\n"
            "\n===== BEGIN nolvi.2025-03-04.log =====\n"
            "2025-03-04T08:00:00.5Z  WARN nolvi_client_lib: today\nsecond line\n"
            "\n===== BEGIN nolvi.2025-03-11.log =====\n"
            "ahead\n");
}

TEST_F(Export, WhichFilesAreChosen) {
  struct Case {
    std::vector<std::pair<std::string, std::int64_t>> files;  // day, last-write time
    std::vector<std::string> chosen;
  };
  // Today is 2025-03-04 in each case. With 03-20 written at 500 and 03-11 at 900, both are ahead
  // and 03-11 wins because 900 is later, although its date is earlier. A lone file ahead is still
  // chosen, and the last case crosses a year end while dropping 1999 as the third newest.
  const Case cases[] = {
      {{{"2025-03-04", 1}}, {"2025-03-04"}},
      // Tomorrow is still current; the day after is ahead.
      {{{"2025-03-04", 1}, {"2025-03-05", 1}, {"2025-03-03", 1}}, {"2025-03-04", "2025-03-05"}},
      {{{"2025-03-06", 1}}, {"2025-03-06"}},
      // Of two ahead, the one written last; on equal times the later date.
      {{{"2025-03-04", 1}, {"2025-03-20", 500}, {"2025-03-11", 900}}, {"2025-03-04", "2025-03-11"}},
      {{{"2025-03-20", 700}, {"2025-03-11", 700}}, {"2025-03-20"}},
      {{{"2024-12-31", 1}, {"2025-01-01", 1}, {"1999-01-01", 1}}, {"2024-12-31", "2025-01-01"}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    for (const auto& [day, written] : c.files) {
      auto p = dir / fmt::format("nolvi.{}.log", day);
      write_file(p, day);
      // Has to follow the write, which would otherwise replace the time with the current one.
      set_mtime(p, written);
    }
    auto chosen = choose_logs(dir.path(), the_moment());
    ASSERT_TRUE(chosen.has_value());
    std::vector<std::string> days;
    for (const ChosenLog& l : *chosen) days.push_back(l.date_text);
    // The comparison is ordered: the second case lists its files as 04, 05, 03 and still expects
    // 04 before 05.
    EXPECT_EQ(days, c.chosen);
  }
}

TEST_F(Export, NoDailyLogFileMeansNothingToExport) {
  // Each fixture leaves at most a near miss: an empty, impossible or unpadded date, a suffix after
  // the extension, a capital letter, or a correct name on something that isn't a regular file. The
  // FIFO has no writer, so a plain blocking open of it for reading would hang the test instead of
  // failing it.
  const std::function<void(const fs::path&)> fixtures[] = {
      [](const fs::path&) {},
      [](const fs::path& d) { write_file(d / "nolvi..log", "x"); },
      [](const fs::path& d) { write_file(d / "nolvi.2025-02-30.log", "x"); },
      [](const fs::path& d) { write_file(d / "nolvi.2025-3-04.log", "x"); },
      [](const fs::path& d) { write_file(d / "nolvi.2025-03-04.log.1", "x"); },
      [](const fs::path& d) { write_file(d / "Nolvi.2025-03-04.log", "x"); },
      [](const fs::path& d) { fs::create_directory(d / "nolvi.2025-03-04.log"); },
      [](const fs::path& d) {
        write_file(d / "real", "x");
        // The target is an ordinary file with content, so the only thing that can rule this entry
        // out is being a link.
        fs::create_symlink(d / "real", d / "nolvi.2025-03-04.log");
      },
      [](const fs::path& d) { ::mkfifo((d / "nolvi.2025-03-04.log").c_str(), 0600); },
  };
  for (const auto& fixture : fixtures) {
    test::TempDir dir;
    fixture(dir.path());
    auto done = export_log(dir.path(), tmp / "nothing.txt", the_moment());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "no Nolvi log files to export yet");
    // A refused export must not leave an empty destination behind. The path is shared by all
    // rounds, so a file created in one would fail the later ones too.
    EXPECT_FALSE(fs::exists(tmp / "nothing.txt"));
  }
  auto missing = export_log(tmp / "no-such-folder", dest, the_moment());
  ASSERT_FALSE(missing.has_value());
  // A folder that doesn't exist is reported like an empty one, not as an I/O error.
  EXPECT_EQ(missing.error().kind(), CommandError::Kind::NoLogsToExport);
}

TEST_F(Export, ADestinationInsideTheLogFolderIsRefusedBeforeAnythingIsWritten) {
  log("2025-03-04", "today\n");
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(logs, tmp / "link");
  // The same folder is reached directly, through a symlink and through "..", so comparing path
  // text alone would miss some of these. The existing log as destination matters most: emptying it
  // first would destroy the source before it was copied.
  for (const fs::path& inside :
       {logs / "copy.txt", tmp / "link" / "copy.txt", tmp / "elsewhere" / ".." / "logs" / "x.txt",
        logs / "nolvi.2025-03-04.log", logs, tmp / "link"}) {
    auto done = export_log(logs, inside, the_moment());
    ASSERT_FALSE(done.has_value()) << inside;
    EXPECT_EQ(done.error().message(), "the destination is inside Nolvi's log directory");
  }
  EXPECT_EQ(read_file(logs / "nolvi.2025-03-04.log"), "today\n");
  // One entry left in the folder shows that no refused attempt created a file there.
  EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 1);
}

TEST_F(Export, TheDestinationIsEmptiedFirstAndAMissingFolderIsAnIoError) {
  log("2025-03-04", "x\n");
  // Longer than the whole export, so without truncation a tail of this filler would remain after
  // the copied log.
  write_file(dest, std::string(10000, 'o'));
  ASSERT_TRUE(export_log(logs, dest, the_moment()).has_value());
  const std::string out = read_file(dest);
  EXPECT_TRUE(out.ends_with("\n===== BEGIN nolvi.2025-03-04.log =====\nx\n"));
  EXPECT_EQ(out.find('o' + std::string(3, 'o')), std::string::npos);

  auto done = export_log(logs, tmp / "no-folder" / "out.txt", the_moment());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), CommandError::Kind::Io);
  // The error of the system call must survive the trip through the command error, so callers can
  // tell a missing folder from other failures.
  EXPECT_EQ(done.error().io_error()->raw_os_error(), ENOENT);
}

TEST_F(Export, AFileGrowingDuringTheCopyIsCutAtItsOpenedLength) {
  // Longer than one buffer, so the copy takes several reads.
  const std::string first(20000, 'a');
  log("2025-03-04", first);
  auto grow = [&] {
    std::ofstream(logs / "nolvi.2025-03-04.log", std::ios::binary | std::ios::app)
        << std::string(30000, 'b');
  };
  // The callback appends while the export is running. If the length were taken after it, or the
  // copy ran to end of file, the output would end in b's; the final size of 20000 + 30000 = 50000
  // bytes proves the callback really ran.
  ASSERT_TRUE(export_log(logs, dest, the_moment(), grow).has_value());
  const std::string out = read_file(dest);
  EXPECT_TRUE(out.ends_with("\n===== BEGIN nolvi.2025-03-04.log =====\n" + first)) << out.size();
  EXPECT_EQ(fs::file_size(logs / "nolvi.2025-03-04.log"), 50000u);
}

TEST(ExportHeader, MomentText) {
  const sys_days day = sys_days(year{2025} / 3 / 4);
  EXPECT_EQ(moment_text(day), "2025-03-04T00:00:00Z");
  EXPECT_EQ(moment_text(day + 9h + 5min + 7s + milliseconds(100)), "2025-03-04T09:05:07.1Z");
  EXPECT_EQ(moment_text(day + 23h + 59min + 59s + nanoseconds(999999999)),
            "2025-03-04T23:59:59.999999999Z");
  EXPECT_EQ(moment_text(sys_days(year{1970} / 1 / 1)), "1970-01-01T00:00:00Z");
}

TEST(ExportHeader, CoveredPeriodStartsAtTheFirstWordWhenItIsATimestamp) {
  struct Case {
    std::string head;
    const char* start;
  };
  const std::string fallback = "the start of the 2025-03-04 log";
  const std::string timestamp = "2025-03-04T00:00:01.123456Z";
  // 64 bytes whose last character is cut after its first byte.
  std::string cut = timestamp + "  INFO x: " + std::string(26, 'y') + "\xc3\xa9";
  // The timestamp takes 27 bytes, the level and target 10 and the filler 26, 63 in all, so byte 64
  // is a lone 0xC3. The head is then invalid UTF-8 and the fallback is expected, even though its
  // first word is a good timestamp.
  cut.resize(64);
  // A null start means the fallback. Accepted forms include a lower-case t, an offset with a
  // colon, leading whitespace and second 60, and the text is returned as written, not converted to
  // UTC. Refused are hour 24, a missing offset or seconds, a dot without digits, and a space in
  // place of the T.
  const Case cases[] = {
      {timestamp + "  INFO nolvi_client_lib: started\n", "2025-03-04T00:00:01.123456Z"},
      {"\n\t " + timestamp + "\n", "2025-03-04T00:00:01.123456Z"},
      {"2025-03-04t10:00:00+01:00 x", "2025-03-04t10:00:00+01:00"},
      {"2025-03-04T10:00:00-23:59", "2025-03-04T10:00:00-23:59"},
      {"2024-02-29T23:59:60Z", "2024-02-29T23:59:60Z"},
      {cut, nullptr},
      {"hello " + timestamp, nullptr},
      {"", nullptr},
      {"2025-02-30T00:00:00Z", nullptr},
      {"2025-03-04T24:00:00Z", nullptr},
      {"2025-03-04T10:00:00", nullptr},
      {"2025-03-04T10:00:00.Z", nullptr},
      {"2025-03-04 10:00:00Z", nullptr},
      {"2025-03-04T10:00:00+0100", nullptr},
      {"2025-03-04T10:00Z", nullptr},
      {"\xff" + timestamp, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(covered_start(c.head, "2025-03-04"), c.start ? c.start : fallback) << c.head;
  }
}

TEST(ExportHeader, LogDates) {
  EXPECT_EQ(log_date("2025-03-04"), year{2025} / 3 / 4);
  EXPECT_EQ(log_date("2024-02-29"), year{2024} / 2 / 29);
  // "+025-03-04" has the right length and dashes, so it fails only if the year is checked digit by
  // digit; a signed number parser could take it.
  for (std::string_view bad : {"2025-02-29", "2025-02-30", "2025-13-01", "2025-00-10", "2025-3-04",
                               "20250304", "2025-03-04 ", "+025-03-04", "2025/03/04", ""}) {
    EXPECT_EQ(log_date(bad), std::nullopt) << bad;
  }
}

TEST(DestinationPath, FileUrlsAndPlainPaths) {
  struct Case {
    const char* dest;
    const char* path;  // null: refused
  };
  const Case cases[] = {
      {"/home/me/log.txt", "/home/me/log.txt"},
      {"file:///tmp/a%20b.txt", "/tmp/a b.txt"},
      {"file://localhost/tmp/x.txt", "/tmp/x.txt"},
      {"FILE://LocalHost/tmp/x.txt", "/tmp/x.txt"},
      {"file:/tmp/x.txt", "/tmp/x.txt"},
      {"file:///tmp/%C3%A9.txt", "/tmp/\xc3\xa9.txt"},
      {"https://example.org/x", nullptr},
      {"ftp://example.org/x", nullptr},
      {"mailto:me@example.org", nullptr},
      {"notes:today.txt", nullptr},
      {"file://example.org/x", nullptr},
      {"file://127.0.0.1/x", nullptr},
      {"file:///tmp/%00x", nullptr},
  };
  for (const Case& c : cases) {
    auto path = paths::destination_path(c.dest);
    if (c.path == nullptr) {
      ASSERT_FALSE(path.has_value()) << c.dest;
      EXPECT_EQ(path.error().kind(), CommandError::Kind::InvalidPath);
      // The message echoes the destination as given, so %00 appears still escaped.
      EXPECT_EQ(path.error().message(),
                std::string("invalid path: not a file path or file URL: ") + c.dest);
    } else {
      ASSERT_TRUE(path.has_value()) << c.dest;
      EXPECT_EQ(path->string(), c.path);
    }
  }
}

// A path the system would read differently from the text: cut at a NUL,
// taken from the working folder, or too long to name anything.
TEST(DestinationPath, RefusesWhatIsNotAnAbsolutePath) {
  struct Case {
    // A std::string built with an explicit length, because a C string would end at the embedded
    // NUL and hide the part after it.
    std::string dest;
    std::string message;
  };
  // The messages below rely on PATH_MAX being 4096: the slash makes 4097 bytes. The echo keeps the
  // first 256 bytes, here the slash and 255 letters. For the file URL the count is also 4097, so
  // the limit applies to the path taken out of the URL, not to the URL text.
  const std::string longest(PATH_MAX, 'a');
  const Case cases[] = {
      {std::string("/tmp/log.txt\0.bashrc", 21),
       "invalid path: a path can't contain a NUL character"},
      // A URL reader would stop at the NUL too.
      {std::string("file:///tmp/x.txt\0y", 20),
       "invalid path: a path can't contain a NUL character"},
      {"relative/log.txt", "invalid path: not an absolute path: relative/log.txt"},
      {"C:\\Users\\me\\log.txt", "invalid path: not an absolute path: C:\\Users\\me\\log.txt"},
      {"c:/x", "invalid path: not an absolute path: c:/x"},
      {"", "invalid path: not an absolute path: "},
      {"/" + longest,
       "invalid path: path too long: /" + longest.substr(0, 255) + "\u2026 (4097 bytes)"},
      {"file:///" + longest,
       "invalid path: path too long: /" + longest.substr(0, 255) + "\u2026 (4097 bytes)"},
  };
  for (const Case& c : cases) {
    auto path = paths::destination_path(c.dest);
    ASSERT_FALSE(path.has_value()) << c.dest;
    EXPECT_EQ(path.error().kind(), CommandError::Kind::InvalidPath);
    EXPECT_EQ(path.error().message(), c.message);
  }
  // A web address is still named as such, cut like any echoed text.
  auto web = paths::destination_path("https://" + longest);
  ASSERT_FALSE(web.has_value());
  EXPECT_EQ(web.error().message(), "invalid path: not a file path or file URL: https://" +
                                       longest.substr(0, 248) + "\u2026 (4104 bytes)");
}

struct Commands : test::CommandFixture {
  Reply run(std::string_view name, Json args = Json::object()) {
    return call(commands(), name, std::move(args));
  }
};

TEST_F(Commands, AWebAddressFailsBeforeTheLogsAreLookedAtAndTheTraceIsInert) {
  Reply r = run("export_diagnostics_log", {{"dest", "https://example.org/x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "InvalidPath");
  EXPECT_EQ(r.message(), "invalid path: not a file path or file URL: https://example.org/x");
  // An argument of the wrong type comes back as a bare string, not as an object with a kind, so
  // the whole value is compared.
  r = run("export_diagnostics_log", {{"dest", 5}});
  EXPECT_EQ(r.value,
            "invalid args `dest` for command `export_diagnostics_log`: invalid type: integer `5`, "
            "expected a string");
  r = run("arm_scroll_trace");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
}

TEST_F(Commands, ExportsFromTheLogFolderOfTheEnvironment) {
  const char* old = std::getenv("NOLVI_STATE");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  const fs::path logs = tmp() / "state";
  fs::create_directory(logs);
  ::setenv("NOLVI_STATE", logs.c_str(), 1);
  // Runs while the folder is still empty; the log is written only afterwards, so the two replies
  // show both outcomes from one setting. Neither is asserted until the variable is restored, since
  // a failed ASSERT returns early and would leak the setting into later tests.
  Reply empty = run("export_diagnostics_log", {{"dest", (tmp() / "a.txt").string()}});
  write_file(logs / log::daily_file_name(system_clock::now()), "line\n");
  Reply done = run("export_diagnostics_log", {{"dest", "file://" + (tmp() / "b.txt").string()}});
  if (saved) {
    ::setenv("NOLVI_STATE", saved->c_str(), 1);
  } else {
    ::unsetenv("NOLVI_STATE");
  }
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.value["kind"], "NoLogsToExport");
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value, nullptr);
  // The export time and today's date change from run to run, so only the text before the one and
  // after the other is compared.
  EXPECT_TRUE(read_file(tmp() / "b.txt").starts_with("Nolvi diagnostics log export\nExported "));
  EXPECT_TRUE(read_file(tmp() / "b.txt").ends_with("=====\nline\n"));
}

}  // namespace
}  // namespace nolvi::features::diagnostics
