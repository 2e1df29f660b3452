/*
 * Checks how a thrown payload becomes a message and a place, how the crash hook logs it and then
 * hands it on, and how started threads end. Crashes that a thread survives run in this process,
 * with the log captured and a recorder as the replaced hook. Crashes that end the process run in a
 * child, judged by its exit status and standard error. The hook is process-wide state, and a hook
 * meant to be replaced must be set before install_crash_hook.
 */
#include "client/base/diagnostics.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "client/base/log_capture.hpp"
#include "client/base/poison_mutex.hpp"
#include "client/support/child_process.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::base::diagnostics {
namespace {

// Neither an exception nor a string, so no text can be drawn from it.
struct NotText {
  int code;
};

// An exception that counts how often its text is asked for.
struct CountingError : std::exception {
  // A pointer, because make_exception_ptr copies the exception: every copy then counts into the
  // test's own counter.
  std::atomic<int>* reads;
  explicit CountingError(std::atomic<int>* r) : reads(r) {}
  const char* what() const noexcept override {
    ++*reads;
    return "counted";
  }
};

TEST(PanicMessage, TextPayloadsAndTheRest) {
  struct Case {
    std::exception_ptr payload;
    const char* expected;
  };
  // The literal decays to const char*, so it and the std::string arrive as two different thrown
  // types. The null pointer holds no exception at all, yet must give the same fixed text as 42.
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("boom")), "boom"},
      {std::make_exception_ptr("fixed text"), "fixed text"},
      {std::make_exception_ptr(std::string("owned text")), "owned text"},
      {std::make_exception_ptr(Panic("checked", std::source_location::current())), "checked"},
      {std::make_exception_ptr(42), "non-string panic payload"},
      {std::make_exception_ptr(NotText{7}), "non-string panic payload"},
      {nullptr, "non-string panic payload"},
  };
  for (const Case& c : cases) EXPECT_EQ(panic_message(c.payload), c.expected);
}

TEST(PanicLocation, OurChecksCarryTheirPlace) {
  std::exception_ptr payload;
  std::source_location here;
  try {
    // Both calls must sit on one line: the test compares their lines.
    // clang-format off
    here = std::source_location::current(); panic("invariant broken");
    // clang-format on
  } catch (...) {
    // Keeps the exception alive beyond the handler, so its place can be read below.
    payload = std::current_exception();
  }
  auto location = location_of(payload);
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(location->file, here.file_name());
  EXPECT_EQ(location->line, here.line());
  // panic( stands further right on the shared line. Its exact column is left open, which is why
  // the expected text below reuses location->column.
  EXPECT_GT(location->column, here.column());
  EXPECT_EQ(location_text(location),
            fmt::format("{}:{}:{}", here.file_name(), here.line(), location->column));
  EXPECT_EQ(location_text(CrashLocation{"src/lib.cpp", 10, 5}), "src/lib.cpp:10:5");
  EXPECT_EQ(location_text(location_of(std::make_exception_ptr(std::runtime_error("x")))),
            "unknown");
}

// Keeps the process's hook as it was around each test.
class CrashHookTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = take_hook(); }
  // Also runs after a failed ASSERT. A recorder points at this fixture and at the test's log, so
  // it must not stay set once they are gone.
  void TearDown() override { set_hook(saved_); }

  // A hook standing in for the one the crash hook replaces; it notes how
  // many log events existed when it ran.
  CrashHook recorder(const log::CaptureLog& capture) {
    return [this, &capture](const CrashInfo& info) {
      // The hook may run on the crashing thread. The tests read the list without the lock, but
      // only after joining that thread.
      std::lock_guard lock(mutex_);
      replaced_calls_.push_back({panic_message(info.payload), capture.events().size()});
    };
  }

  std::mutex mutex_;
  std::vector<std::pair<std::string, std::size_t>> replaced_calls_;
  CrashHook saved_;
};

TEST_F(CrashHookTest, LogsPanicThenCallsTheReplacedHook) {
  log::CaptureLog capture;
  // Called directly, without installing anything, so the place and the thread name are exactly
  // those given here.
  crash_hook(CrashInfo{std::make_exception_ptr(std::runtime_error("boom")),
                       CrashLocation{"src/a.cpp", 10, 5}, "worker"},
             recorder(capture));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].target, "nolvi_client_lib::kernel::diagnostics");
  EXPECT_EQ(events[0].message, "panic");
  using F = std::pair<std::string, std::string>;
  // Vectors compare in order, so the order of the fields is fixed too, not just their values.
  EXPECT_EQ(
      events[0].fields,
      (std::vector<F>{{"location", "src/a.cpp:10:5"}, {"payload", "boom"}, {"thread", "worker"}}));
  ASSERT_EQ(replaced_calls_.size(), 1u);
  // The 1 is the number of events at the time of the call: the line was already written when the
  // replaced hook ran.
  EXPECT_EQ(replaced_calls_[0], (std::pair<std::string, std::size_t>{"boom", 1}));
}

TEST_F(CrashHookTest, ErrorLevelOffSkipsTheLineButNotTheReplacedHook) {
  // Everything else passes from trace up, so an empty log can only come from the directive for
  // this one target.
  log::CaptureLog capture(*log::Filter::parse("trace,nolvi_client_lib::kernel::diagnostics=off"));
  std::atomic<int> reads{0};
  crash_hook(CrashInfo{std::make_exception_ptr(CountingError(&reads)), std::nullopt, "unknown"},
             [&](const CrashInfo&) {
               replaced_calls_.push_back({"called", 0});
             });
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(reads.load(), 0);  // the payload text is made only for a written line
  EXPECT_EQ(replaced_calls_.size(), 1u);
}

TEST_F(CrashHookTest, AThreadThatThrowsLogsItsNameAndTheProcessGoesOn) {
  log::CaptureLog capture;
  // Set before the install, so that the installed hook finds the recorder as the one to call
  // afterwards.
  set_hook(recorder(capture));
  install_crash_hook();
  base::PoisonMutex<int> shared;
  std::string os_name;
  std::optional<std::string> full_name;
  auto handle = spawn("nolvi-update-check", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os_name = buf;
    full_name = current_thread_name();
    // Still held when the throw unwinds this frame; the poisoned() check below depends on it.
    auto guard = shared.lock();
    throw std::runtime_error("update server went away");
  });
  ASSERT_TRUE(handle.has_value());
  // False reports that the thread's function threw; the exception itself does not reach this
  // thread.
  EXPECT_FALSE(handle->join());

  // Linux keeps at most 15 bytes of a thread name, so the 18 of the full name are cut;
  // current_thread_name and the log line still give all of it.
  EXPECT_EQ(os_name, "nolvi-update-ch");
  EXPECT_EQ(full_name, "nolvi-update-check");
  auto panics = capture.with_message("panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].field("thread"), "nolvi-update-check");
  EXPECT_EQ(panics[0].field("payload"), "update server went away");
  // A standard exception carries no place, unlike one thrown by panic.
  EXPECT_EQ(panics[0].field("location"), "unknown");
  ASSERT_EQ(replaced_calls_.size(), 1u);
  // The lock the thread held while it crashed stays broken.
  EXPECT_TRUE(shared.poisoned());

  // The process goes on, and so do other threads.
  auto ok = spawn(std::nullopt, [&] { EXPECT_EQ(current_thread_name(), std::nullopt); });
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->join());
}

TEST_F(CrashHookTest, UnnamedThreadsAreUnknown) {
  log::CaptureLog capture;
  set_hook(recorder(capture));
  install_crash_hook();
  auto handle = spawn(std::nullopt, [] { panic("no name"); });
  ASSERT_TRUE(handle.has_value());
  EXPECT_FALSE(handle->join());
  auto panics = capture.with_message("panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].field("thread"), "unknown");
  // The place travels in the payload, so it is known even though the thread has no name.
  EXPECT_NE(panics[0].field("location"), "unknown");
}

TEST(ThreadStarter, StackSizeAndNames) {
  std::size_t stack = 0;
  auto handle = spawn(
      "nolvi-context",
      [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
      },
      8 * 1024 * 1024);
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(handle->join());
  // At least, not exactly: the system may round a requested stack size up.
  EXPECT_GE(stack, 8u * 1024 * 1024);

  struct Case {
    const char* full;
    const char* os;
  };
  // In the last case the prefix takes 6 bytes and each "ü" 2, so the fifth would fill bytes 15 and
  // 16. It is dropped whole, which leaves 14 bytes.
  for (const Case& c : {Case{"short", "short"}, Case{"exactly-15-byte", "exactly-15-byte"},
                        Case{"nolvi-update-check", "nolvi-update-ch"},
                        // "ü" is two bytes and would straddle the 15th.
                        Case{"nolvi-\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbcx",
                             "nolvi-\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc"}}) {
    EXPECT_EQ(os_thread_name(c.full), c.os) << c.full;
  }
}

void throw_where_nothing_catches() noexcept;
// Being volatile, the pointer is read at each call, so the compiler cannot assume which function
// runs or that it throws.
void (*volatile g_thrower)() = [] { panic("fatal check failed"); };
// noexcept turns the escaping exception into std::terminate here, before any handler further out
// could catch it.
void throw_where_nothing_catches() noexcept { g_thrower(); }

TEST(FatalCrash, EndsTheProcessWithStatus101AfterTheHook) {
  test::TempDir tmp;
  auto result = test::run_child(tmp.path(), [] {
    install_crash_hook();
    throw_where_nothing_catches();
    // Reached only if the crash came back; the status would then be 0 instead of 101.
    return 0;
  });
  EXPECT_EQ(result.status, 101);
  // The log line (on standard error before the pipeline exists), then the
  // replaced default report.
  auto line = result.err.find("ERROR nolvi_client_lib::kernel::diagnostics: panic location=");
  auto report = result.err.find("thread 'main' panicked at ");
  ASSERT_NE(line, std::string::npos) << result.err;
  ASSERT_NE(report, std::string::npos) << result.err;
  EXPECT_LT(line, report);
  EXPECT_NE(result.err.find("diagnostics_test.cpp:"), std::string::npos);
  EXPECT_NE(result.err.find(" payload=fatal check failed thread=main\n"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(":\nfatal check failed\n"), std::string::npos) << result.err;
}

TEST(FatalCrash, AThreadNotStartedByUsEndsTheProcessToo) {
  test::TempDir tmp;
  auto result = test::run_child(tmp.path(), [] {
    install_crash_hook();
    // A plain std::thread has no handler around its function, so the throw goes straight to
    // std::terminate. An int has neither text nor place, and the thread was never given a name,
    // hence the three fallback words below.
    std::thread t([] { throw 7; });
    t.join();
    return 0;
  });
  EXPECT_EQ(result.status, 101);
  EXPECT_NE(
      result.err.find("panic location=unknown payload=non-string panic payload thread=unknown"),
      std::string::npos)
      << result.err;
}

TEST(FatalCrash, ACrashInsideTheHookStillEnds101) {
  test::TempDir tmp;
  auto result = test::run_child(tmp.path(), [] {
    // Becomes the replaced hook, so the second crash starts while the first is still being
    // reported, after its log line.
    set_hook([](const CrashInfo&) { throw_where_nothing_catches(); });
    install_crash_hook();
    throw_where_nothing_catches();
    return 0;
  });
  EXPECT_EQ(result.status, 101);
  EXPECT_NE(result.err.find("panic location="), std::string::npos) << result.err;
}

TEST(FatalCrash, CrashesOnTwoThreadsAtOnceEndTheProcessOnce) {
  test::TempDir tmp;
  auto result = test::run_child(tmp.path(), [] {
    install_crash_hook();
    // Either thread may crash first; both throw the same text, so the checks hold whichever report
    // is written.
    std::thread a([] { throw_where_nothing_catches(); });
    std::thread b([] { throw_where_nothing_catches(); });
    a.join();
    b.join();
    return 0;
  });
  EXPECT_EQ(result.status, 101);
  // The first report is whole.
  EXPECT_NE(result.err.find("panicked at "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(":\nfatal check failed\n"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace nolvi::base::diagnostics
