/*
 * Checks command line parsing, password reading and report printing for the doctor command.
 * Options and reports are compared with literal values and texts, while passwords go through real
 * file descriptors because the reader takes one. The tests share no state, and the pipe helper
 * serves just the tests with short input.
 */
#include "client/lib/doctor_cli.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace nolvi::lib::doctor_cli {
namespace {

using namespace features::sync::doctor;

TEST(DoctorOptions, ReadLeftToRight) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> vault;
    bool help;
    // Empty when the arguments should parse. Otherwise it is the whole message, and the row's
    // vault and help aren't compared.
    std::string error;
  };
  // A repeated --vault takes the last value, so "a" then "b" gives "b", and "--vault=" gives an
  // empty path, not a missing one. Help doesn't end the parse: "--nope" after "-h" still fails it.
  const std::vector<Case> cases = {
      {{}, std::nullopt, false, ""},
      {{"--vault", "a", "--vault=b"}, "b", false, ""},
      {{"--vault="}, "", false, ""},
      {{"-h"}, std::nullopt, true, ""},
      {{"--help", "--vault", "x"}, "x", true, ""},
      {{"--vault"}, std::nullopt, false, "--vault requires a path"},
      {{"-h", "--nope"}, std::nullopt, false, "unexpected argument: --nope"},
      {{"vault"}, std::nullopt, false, "unexpected argument: vault"},
  };
  for (const Case& c : cases) {
    auto o = parse_options(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error(), c.error);
    } else {
      ASSERT_TRUE(o);
      EXPECT_EQ(o->vault, c.vault);
      EXPECT_EQ(o->help, c.help);
    }
  }
}

// Writes all the text before anything reads it, so the text must fit in the pipe's buffer or the
// write would block. The write end is closed first, so that the reader meets the end of input. A
// failed read also returns nullopt; the EXPECT_TRUE tells it from "no password".
std::optional<std::string> password_from(std::string_view text) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  auto p = read_password(fds[0]);
  ::close(fds[0]);
  EXPECT_TRUE(p);
  return p.value_or(std::nullopt);
}

TEST(DoctorPassword, PipedTextWithoutItsLineEnds) {
  EXPECT_EQ(password_from("secret\r\n"), "secret");
  EXPECT_EQ(password_from("a b\n\n"), "a b");
  // A lone line end strips down to nothing, which counts as no password, not as an empty one.
  EXPECT_EQ(password_from("\n"), std::nullopt);
  EXPECT_EQ(password_from(""), std::nullopt);
}

TEST(DoctorPassword, EndlessInputIsRefusedNotReadToItsEnd) {
  // /dev/zero never ends: the read must stop at the bound.
  int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto p = read_password(fd);
  ::close(fd);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "the password on standard input is longer than 65536 bytes");
}

TEST(DoctorReportText, PrintsEveryOutcome) {
  // The heading's name is the last path component, "notes", despite the trailing slash. The count
  // at the end adds up details, not checks: one finding with "a" and "b" gives 2.
  DoctorReport r{"v-1", "/home/u/notes/", true, {}};
  r.checks.push_back({"schema", Ok{}, {"note one"}});
  r.checks.push_back({"coherence", Finding{{"a", "b"}}, {}});
  r.checks.push_back({"checkpoint", Skipped{"no password"}, {}});
  EXPECT_EQ(format_report(r),
            "nolvi doctor: vault notes (v-1)\n  /home/u/notes/\n\n"
            "  [ok]       schema\n"
            "               · note one\n"
            "  [FINDING]  coherence\n"
            "               - a\n"
            "               - b\n"
            "  [skipped]  checkpoint: no password\n"
            "\nThis check is read-only: sync.db was opened read-only, and nothing (no file, "
            "database row or relay "
            "state) was changed.\n\n2 finding(s). See above.\n");
  EXPECT_TRUE(has_findings(r));
}

TEST(DoctorReportText, CleanAndSyncOffAndAFindingWithoutDetails) {
  DoctorReport clean{"v", "/", false, {{"presence", Ok{}, {}}}};
  EXPECT_EQ(
      format_report(clean),
      "nolvi doctor: vault / (v)\n  /\n\n"
      "  sync isn't turned on for this vault, so the sync.db checks don't apply.\n\n"
      "  [ok]       presence\n"
      "\nThis check is read-only: nothing (no file, database row or relay state) was changed.\n\n"
      "No problems found.\n");
  // With no details the count is 0, yet the ending is still the one for findings, not "No problems
  // found."
  DoctorReport bare{"v", "/n", false, {{"x", Finding{}, {}}}};
  EXPECT_TRUE(format_report(bare).ends_with("0 finding(s). See above.\n"));
}

}  // namespace
}  // namespace nolvi::lib::doctor_cli
