#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/base/log_capture.hpp"
#include "client/features/files/capture/capture.hpp"
#include "client/features/files/page_fixture.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/support/scoped_env.hpp"
#include "client/support/steady_clock.hpp"

namespace nolvi::features::files::capture {
namespace {

namespace stdfs = std::filesystem;
using features::capture::CaptureRecord;
using namespace std::chrono_literals;

constexpr std::string_view kDropped =
    "a record route waited too long for a vault; it is dropped without asking";
constexpr std::string_view kOpensJournal =
    "a record route waited too long for a vault; it opens the journal instead";
constexpr std::string_view kUnplaced = "a capture route named a record the drain could not place";
constexpr std::string_view kNoDay = "a bare capture route could not ensure its journal day";

// Today, for every route of these tests, and the answer that opens its end.
constexpr std::string_view kToday = "2025-06-10";
const std::string kTodayEnd = R"({"kind":"journal","day":"2025-06-10","target":{"kind":"append"}})";

// The vault "v1" with the inbox under the data root, the active vault
// state, and the pending route on a clock the test moves.
class Route : public files::test::PageFixture {
 public:
  log::CaptureLog log;
  nolvi::test::ScopedEnv env{{"NOLVI_DATA", (tmp() / "data").c_str()}};
  nolvi::test::FakeSteadyClock clock;
  std::shared_ptr<vaults::ActiveVaultState> active = std::make_shared<vaults::ActiveVaultState>();
  std::shared_ptr<PendingRoute> pending = std::make_shared<PendingRoute>(clock.clock());
  drain::DrainSeams seams{.now = [] { return std::chrono::sys_days{2025y / 6 / 10} + 9h; },
                          .before_page_write = {},
                          .after_page_write = {}};

  Route() {
    stdfs::create_directories(inbox());
    app().states().manage(active);
    app().states().manage(pending);
  }

  stdfs::path inbox() const { return data() / "inbox"; }
  void make_active(std::optional<std::string> id) { **active->lock() = std::move(id); }

  // Stages a clip of 2025-03-05 as the clipper host would.
  void stage(const std::string& id) {
    CaptureRecord r;
    r.id = id;
    r.body = "words of " + id;
    r.captured_at = "2025-03-05T10:00:00Z";
    std::string json;
    ASSERT_TRUE(features::capture::write_capture_record(r, json));
    nolvi::test_support::write_file(inbox() / (id + ".json"), json);
  }
  std::string take() { return to_json(take_pending_route(app(), seams)).dump(); }
  std::size_t logged(std::string_view message) const { return log.with_message(message).size(); }
};

TEST_F(Route, WaitsWhileNoVaultIsOpenAndIsTakenOnce) {
  pending->store(route::Bare{});
  make_active(std::nullopt);
  EXPECT_EQ(take(), "null");
  make_active("v1");
  EXPECT_EQ(take(), kTodayEnd);
  EXPECT_EQ(on_disk("journal/2025-06-10.md"), "");  // the day was made
  EXPECT_EQ(take(), "null");
  EXPECT_EQ(take(), "null");
}

TEST_F(Route, AnAwaitingRouteIsHonouredForSixtySecondsInclusive) {
  make_active("v1");
  const struct {
    std::chrono::seconds waited;
    bool confirm;
    std::string answer;
    std::string_view line;
  } cases[] = {
      {0s, false, R"({"kind":"record","confirm":false})", ""},
      {60s, true, R"({"kind":"record","confirm":true})", ""},
      {61s, true, "null", kDropped},
      {61s, false, kTodayEnd, kOpensJournal},
  };
  for (const auto& c : cases) {
    const std::size_t dropped = logged(kDropped), opened = logged(kOpensJournal);
    pending->store(route::AwaitingVault{c.confirm});
    clock.advance(c.waited);
    EXPECT_EQ(take(), c.answer) << c.waited.count() << " " << c.confirm;
    EXPECT_EQ(logged(kDropped) - dropped, c.line == kDropped ? 1u : 0u) << c.waited.count();
    EXPECT_EQ(logged(kOpensJournal) - opened, c.line == kOpensJournal ? 1u : 0u)
        << c.waited.count();
    if (!c.line.empty()) {
      EXPECT_EQ(log.with_message(c.line).back().field("waited_ms"),
                std::to_string(c.waited.count() * 1000));
    }
  }
}

TEST_F(Route, ARecordRouteOpensTheBlockOfItsCapture) {
  make_active("v1");
  put("journal/2025-03-05.md", "- earlier\n");
  // Filed by the route's own drain, beside a record the drain files too.
  stage("aaa1");
  stage("bbb2");
  pending->store(route::Record{"bbb2"});
  EXPECT_EQ(take(), R"({"kind":"journal","day":"2025-03-05","target":{"kind":"seq","seq":2}})");
  EXPECT_TRUE(stdfs::is_empty(inbox()));

  // Filed earlier: found through its witness row.
  pending->store(route::Record{"aaa1"});
  EXPECT_EQ(take(), R"({"kind":"journal","day":"2025-03-05","target":{"kind":"seq","seq":1}})");
  EXPECT_EQ(logged(kUnplaced), 0u);

  // Never seen, or witnessed but gone from its page: today's journal.
  put("journal/2025-03-05.md", "- earlier\n");
  for (std::string id : {"zzz9", "aaa1"}) {
    const std::size_t before = logged(kUnplaced);
    pending->store(route::Record{id});
    EXPECT_EQ(take(), kTodayEnd) << id;
    ASSERT_EQ(logged(kUnplaced), before + 1) << id;
    EXPECT_EQ(log.with_message(kUnplaced).back().field("id"), id);
  }
}

TEST_F(Route, ADayThatCannotBeMadeIsStillTheAnswer) {
  make_active("v1");
  put("journal", "a file where the folder should be");
  pending->store(route::Bare{});
  EXPECT_EQ(take(), kTodayEnd);
  ASSERT_EQ(logged(kNoDay), 1u);
  EXPECT_EQ(log.with_message(kNoDay)[0].field("day"), kToday);
}

TEST_F(Route, TheCommandAnswersNullWithNothingPendingAndTheRouteOtherwise) {
  make_active("v1");
  auto r = call(commands(), "capture_take_pending");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
  pending->store(route::AwaitingVault{true});
  r = call(commands(), "capture_take_pending");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"kind":"record","confirm":true})");
}

}  // namespace
}  // namespace nolvi::features::files::capture
