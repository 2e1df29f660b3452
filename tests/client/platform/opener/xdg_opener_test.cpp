#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/platform/opener/opener.hpp"
#include "client/support/child_process.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::platform::opener {
namespace {

namespace fs = std::filesystem;

// A stand-in "xdg-open" that appends its argument count and arguments
// (each ended by NUL) to "calls" beside it, then runs `tail`.
class StubOpener {
 public:
  explicit StubOpener(std::string_view tail = "exit 0") {
    fs::create_directories(program().parent_path());
    std::ofstream(program(), std::ios::binary)
        << "#!/bin/sh\nprintf '%s\\0' \"$#\" \"$@\" >> \"$(dirname \"$0\")/calls\"\n"
        << tail << "\n";
    fs::permissions(program(), fs::perms::owner_all);
  }
  fs::path program() const { return dir_ / "bin" / "xdg-open"; }
  const fs::path& scratch() const { return dir_.path(); }
  XdgOpener opener() const { return XdgOpener(program().string()); }

  // Each call's arguments.
  std::vector<std::vector<std::string>> calls() const {
    const std::string log = nolvi::test::read_file(dir_ / "bin" / "calls");
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t end; (end = log.find('\0', start)) != std::string::npos; start = end + 1) {
      fields.push_back(log.substr(start, end - start));
    }
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < fields.size();) {
      const std::size_t n = std::stoul(fields[i++]);
      out.emplace_back(fields.begin() + i, fields.begin() + i + n);
      i += n;
    }
    return out;
  }

 private:
  nolvi::test::TempDir dir_;
};

using Calls = std::vector<std::vector<std::string>>;

TEST(XdgOpener, HandsThePathOverAsItsOneArgumentWithoutAShell) {
  StubOpener stub;
  XdgOpener opener = stub.opener();
  const fs::path odd = stub.scratch() / "a b;$(touch pwned)`touch pwned` 'x\" *.pdf";
  ASSERT_TRUE(opener.open(odd));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(stub.scratch() / "bin" / "pwned"));
  // A relative path can't pass for an option: it goes over made absolute.
  ASSERT_TRUE(opener.open("-n"));
  EXPECT_EQ(stub.calls(), (Calls{{odd.string()}, {(fs::current_path() / "-n").string()}}));
}

TEST(XdgOpener, RevealOpensTheFolderHoldingTheItem) {
  StubOpener stub;
  XdgOpener opener = stub.opener();
  const fs::path v = stub.scratch() / "v";
  fs::create_directories(v / "Docs");
  // A vault (or the browser's folder) may be a link to the real folder.
  fs::create_directory_symlink(v / "Docs", v / "linked");
  ASSERT_TRUE(opener.reveal(v / "Docs/plan.pdf"));
  ASSERT_TRUE(opener.reveal(v / "Docs/"));
  ASSERT_TRUE(opener.reveal(v / "Docs/./"));
  ASSERT_TRUE(opener.reveal(v / "linked/plan.pdf"));
  EXPECT_EQ(
      stub.calls(),
      (Calls{{(v / "Docs").string()}, {v.string()}, {v.string()}, {(v / "linked").string()}}));
}

// Below a file the "folder" is that file, which the opener would open (or
// run) in its default app; it is never handed over, nor through a link.
TEST(XdgOpener, RevealShowsOnlyAFolder) {
  StubOpener stub;
  XdgOpener opener = stub.opener();
  const fs::path v = stub.scratch() / "v";
  fs::create_directories(v / "Docs");
  for (std::string_view name : {"plan.pdf", "x.desktop", "script.sh"}) {
    std::ofstream(v / "Docs" / name) << "#!/bin/sh\n";
  }
  fs::create_symlink(v / "Docs/script.sh", v / "Docs/link.sh");
  const std::string_view cases[] = {
      "Docs/plan.pdf/x",  "Docs/x.desktop/x", "Docs/script.sh/x",
      "Docs/plan.pdf/x/", "Docs/link.sh/x",   "gone/never.pdf",
  };
  for (std::string_view rel : cases) {
    auto revealed = opener.reveal(v / rel);
    ASSERT_FALSE(revealed) << rel;
    EXPECT_EQ(revealed.error(), folder_of(v / rel).string() + " is not a folder") << rel;
  }
  EXPECT_EQ(stub.calls(), Calls{});
}

// An opener that keeps the viewer in the foreground returns only when it is
// closed; by then the command has long been answered as started, and the
// ended program is still waited for, so no zombie is left.
TEST(XdgOpener, AnOpenerStillRunningCountsAsStartedAndIsReapedWhenItEnds) {
  StubOpener stub("cd \"$(dirname \"$0\")\"; echo $$ > pid.new; mv pid.new pid; exec sleep 30");
  XdgOpener opener(stub.program().string(), std::chrono::milliseconds(200));
  ASSERT_TRUE(opener.open("/v/plan.pdf"));
  const fs::path pid_file = stub.scratch() / "bin" / "pid";
  for (int i = 0; i < 2000 && !fs::exists(pid_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string pid_text = nolvi::test::read_file(pid_file);
  ASSERT_FALSE(pid_text.empty());
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Waited for by someone else, it leaves no entry; a zombie would stay.
  const fs::path entry = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 2000 && fs::exists(entry); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(entry));
}

TEST(XdgOpener, AnythingButExitStatusZeroIsAFailureInItsOwnWords) {
  const struct {
    std::string_view tail;
    std::string message;
  } cases[] = {
      {"exit 4", "xdg-open exited with status 4"},
      {"kill -KILL $$", "xdg-open was ended by signal 9"},
  };
  for (const auto& c : cases) {
    StubOpener stub(c.tail);
    auto opened = stub.opener().open("/v/plan.pdf");
    ASSERT_FALSE(opened) << c.tail;
    EXPECT_EQ(opened.error(), c.message);
  }
  nolvi::test::TempDir empty;
  auto missing = XdgOpener((empty / "xdg-open").string()).open("/v/plan.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "xdg-open could not be started: No such file or directory");
}

// The application blocks its exit signals in every thread and holds stores
// and sockets open; what the opener starts (a viewer that outlives it) must
// get neither.
TEST(XdgOpener, TheProgramGetsDefaultSignalsAndNoneOfOurDescriptors) {
  StubOpener stub(
      "if [ -e /proc/$$/fd/$OURS ]; then echo leaked > \"$(dirname \"$0\")/fd\"; fi\n"
      "kill -TERM $$\nexit 0");
  auto result = nolvi::test::run_child(stub.scratch(), [&] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    const int ours = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 100);
    ::setenv("OURS", std::to_string(ours).c_str(), 1);
    auto opened = stub.opener().open("/v/plan.pdf");
    if (opened) return 1;
    return opened.error() == "xdg-open was ended by signal 15" ? 0 : 2;
  });
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(fs::exists(stub.scratch() / "bin" / "fd"));
}

TEST(RecordingOpener, RecordsEveryCallAndFailsWhenAsked) {
  RecordingOpener opener;
  ASSERT_TRUE(opener.open("/v/a.pdf"));
  opener.fail_with("no file manager");
  auto revealed = opener.reveal("/v/a.pdf");
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error(), "no file manager");
  using Op = RecordingOpener::Op;
  EXPECT_EQ(opener.calls(),
            (std::vector<RecordingOpener::Call>{{Op::Open, "/v/a.pdf"}, {Op::Reveal, "/v/a.pdf"}}));
}

}  // namespace
}  // namespace nolvi::platform::opener
