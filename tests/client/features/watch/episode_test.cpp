/*
 * Drives the degraded episodes that follow a watch failure and checks when they re-arm the
 * watcher, reconcile the vault or give up. An episode's monitor runs in its own thread but sleeps
 * on a clock moved by hand, so a test enters an episode, waits until the monitor is parked,
 * advances the time and joins the monitor before reading results. These show in the shared watch
 * state and in the recorded change events. The last test asks the active-vault probe directly,
 * with no episode.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "client/base/log_capture.hpp"
#include "client/features/watch/watch.hpp"
#include "client/kernel/active_vault.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"
#include "client/support/scoped_env.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::watch {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using kernel::active_vault::ActiveVaultState;
using platform::shell::Json;

constexpr std::string_view kSpent =
    "the watch re-arm budget is spent; the vault stays degraded with its notice";

// A clock only the test moves. A monitor that sleeps is parked until the
// test advances past its wake time; the test acts only while the monitor
// is parked, so every step is deterministic. Released, sleeps return at
// once with the time moved to their end, so monitors run out.
class HandClock final : public EpisodeClock {
 public:
  TimePoint now() override {
    std::lock_guard<std::mutex> held(mutex_);
    return now_;
  }

  // The wake time is entered under the same lock that read `now_`. With the clock at 400 ms, a
  // sleep of 100 ms enters 500 ms and returns once `advance` has brought the clock there or
  // beyond.
  void sleep_for(std::chrono::milliseconds duration) override {
    std::unique_lock<std::mutex> held(mutex_);
    sleepers_.insert(std::this_thread::get_id());
    const TimePoint until = now_ + duration;
    auto wake = wakes_.insert(until);
    changed_.notify_all();
    changed_.wait(held, [&] { return released_ || now_ >= until; });
    // Only a released sleeper gets here with time left. It moves the clock itself, so a loop that
    // waits for a deadline still reaches it without the test.
    if (now_ < until) now_ = until;
    wakes_.erase(wake);
  }

  // True once a monitor sleeps past the current time; false when `ended`
  // turns true first.
  bool parked(const std::function<bool()>& ended) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::unique_lock<std::mutex> held(mutex_);
        // The earliest wake time must lie past the present. After an advance, a sleeper that is
        // due but hasn't run yet still has its old entry, which is no longer greater than `now_`,
        // so the test can't take it for parked and move on too early.
        if (changed_.wait_for(held, 5ms,
                              [&] { return !wakes_.empty() && *wakes_.begin() > now_; })) {
          return true;
        }
      }
      if (ended()) return false;
    }
    ADD_FAILURE() << "the monitor neither slept nor ended";
    return false;
  }

  void advance(std::chrono::milliseconds by) {
    {
      std::lock_guard<std::mutex> held(mutex_);
      now_ += by;
    }
    changed_.notify_all();
  }

  void release() {
    {
      std::lock_guard<std::mutex> held(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  std::chrono::milliseconds since_start() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now() - TimePoint{});
  }
  // Ids are kept after a sleep ends, so this counts the threads that have ever slept, not those
  // asleep now.
  std::size_t sleeping_threads() {
    std::lock_guard<std::mutex> held(mutex_);
    return sleepers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_{};
  std::multiset<TimePoint> wakes_;
  std::set<std::thread::id> sleepers_;
  bool released_ = false;
};

// An application with a watched vault A, the configuration the re-arm
// reads, the active-vault state and a record of every "vault://changed".
// The log capture is declared first so it outlives every thread.
struct Episodes : ::testing::Test {
  log::CaptureLog capture;
  test::TempDir dir;
  stdfs::path base = stdfs::canonical(dir.path());
  test::ScopedEnv env{{"NOLVI_DATA", (base / "data").c_str()}};
  stdfs::path vault = base / "vault";
  std::shared_ptr<HandClock> clock = std::make_shared<HandClock>();
  platform::shell::App app{{"nolvi", "0.65.0"}};
  std::shared_ptr<WatchState> state = std::make_shared<WatchState>(clock);
  std::shared_ptr<ActiveVaultState> active = std::make_shared<ActiveVaultState>();
  std::mutex events_mutex;
  std::vector<Json> changed;

  static constexpr std::string_view kA = "aaaaaaaaaaaaaaaa";

  void SetUp() override {
    stdfs::create_directories(vault);
    stdfs::create_directories(base / "cfg");
    auto config = kernel::config::AppState::load_from(base / "cfg" / "config.toml");
    ASSERT_TRUE(config.has_value());
    app.states().manage(std::make_shared<kernel::config::AppState>(std::move(*config)));
    app.states().manage(state);
    app.states().manage(active);
    **active->lock() = std::string(kA);
    app.events().listen("vault://changed", [this](const Json& payload) {
      std::lock_guard<std::mutex> held(events_mutex);
      changed.push_back(payload);
    });
    ASSERT_TRUE(start_watcher(app, ArmedVault{std::string(kA), vault}, config_path()));
  }

  void TearDown() override {
    // Release comes first: a monitor parked on the clock would never wake, and `join_monitors`
    // would wait for it forever.
    clock->release();
    state->join_monitors();
    state->watcher.lock()->reset();
  }

  stdfs::path config_path() {
    return app.states().try_get<kernel::config::AppState>()->config_path();
  }
  bool episode_open() { return state->episode.lock()->has_value(); }
  std::vector<Json> events() {
    std::lock_guard<std::mutex> held(events_mutex);
    return changed;
  }

  void enter() { episode::enter(app, std::string(kA), vault); }

  // Moves the clock a poll step at a time until the open episode is over,
  // then waits for its monitor.
  void run_out() {
    while (clock->parked([&] { return !episode_open(); })) clock->advance(episode::kPollStep);
    state->join_monitors();
  }
};

const Json kAllOfA = {{"vault_id", "aaaaaaaaaaaaaaaa"}, {"scope", {{"kind", "all"}}}};

// The four later failures land at 100, 200, 300 and 400 ms, and each moves the quiet time of 600
// ms along with it. The re-arm is therefore due at 1000 ms, not at 600 ms.
TEST_F(Episodes, FailuresInARowJoinOneEpisodeThatReArmsAQuietTimeAfterTheLast) {
  const std::uint64_t armed = state->generation.load();
  enter();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock->parked([] { return false; }));
    clock->advance(100ms);
    ASSERT_TRUE(clock->parked([] { return false; }));
    enter();
  }
  // The last failure came at 400 ms: still waiting at 999 ms.
  while (clock->since_start() < 999ms) {
    ASSERT_TRUE(clock->parked([] { return false; }));
    clock->advance(std::min<std::chrono::milliseconds>(100ms, 999ms - clock->since_start()));
  }
  ASSERT_TRUE(clock->parked([] { return false; }));
  EXPECT_EQ(state->generation.load(), armed);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(state->watch_degraded(kA));

  clock->advance(1ms);
  state->join_monitors();
  // Five calls of `enter`, yet one thread slept: later failures extend the open episode and start
  // no second monitor.
  EXPECT_EQ(clock->sleeping_threads(), 1u);
  EXPECT_EQ(state->generation.load(), armed + 1);
  EXPECT_EQ(state->rearm_count.load(), 1u);
  EXPECT_FALSE(episode_open());
  // The fresh watcher is no longer degraded, and the index is told.
  EXPECT_FALSE(state->watch_degraded(kA));
  EXPECT_EQ(events(), std::vector<Json>{kAllOfA});
  EXPECT_TRUE(state->observed.lock()->has_value());
}

// Re-arms by an episode add to `rearm_count` and don't reset it, so the count goes 1, 2, 3 over
// the rounds and the fourth episode finds nothing left.
TEST_F(Episodes, TheFourthEpisodeFindsTheBudgetSpentAndStillReconciles) {
  for (std::uint32_t round = 1; round <= 3; ++round) {
    enter();
    run_out();
    EXPECT_EQ(state->rearm_count.load(), round);
  }
  const std::uint64_t armed = state->generation.load();
  EXPECT_TRUE(capture.with_message(kSpent).empty());

  enter();
  run_out();
  auto spent = capture.with_message(kSpent);
  ASSERT_EQ(spent.size(), 1u);
  EXPECT_EQ(spent[0].level, log::Level::Warn);
  EXPECT_EQ(spent[0].field("attempts"), "3");
  // `armed` was read after the third re-arm, so an equal value means the fourth episode left the
  // watcher alone. The events still grow to four: three reconciliations after a re-arm and one
  // without.
  EXPECT_EQ(state->generation.load(), armed);
  EXPECT_EQ(events(), std::vector<Json>(4, kAllOfA));
  EXPECT_TRUE(state->watch_degraded(kA));
  EXPECT_FALSE(state->watch_degraded("bbbbbbbbbbbbbbbb"));

  // A watcher start gives the budget back and clears the mark.
  ASSERT_TRUE(start_watcher(app, ArmedVault{std::string(kA), vault}, config_path()));
  EXPECT_EQ(state->rearm_count.load(), 0u);
  EXPECT_FALSE(state->watch_degraded(kA));
}

// The test thread holds the active-vault lock, so the monitor finds it busy at 600, 1200, 1800 and
// 2400 ms. After the fourth probe it closes the episode, with no re-arm counted and the vault
// still marked degraded.
TEST_F(Episodes, AnActiveVaultStateHeldThroughFourProbesEndsTheMonitorEmptyHanded) {
  const std::uint64_t armed = state->generation.load();
  {
    auto held = active->lock();
    ASSERT_TRUE(held);
    enter();
    while (clock->parked([&] { return !episode_open(); })) clock->advance(episode::kPollStep);
    // 600 ms of quiet, then three busy waits of 600 ms.
    EXPECT_EQ(clock->since_start(), 2400ms);
  }
  state->join_monitors();
  EXPECT_EQ(state->generation.load(), armed);
  EXPECT_EQ(state->rearm_count.load(), 0u);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(state->watch_degraded(kA));
}

TEST_F(Episodes, AnotherVaultActivatedMeanwhileEndsTheMonitorWithoutReArmOrReconcile) {
  const std::uint64_t armed = state->generation.load();
  enter();
  **active->lock() = "bbbbbbbbbbbbbbbb";
  run_out();
  EXPECT_EQ(state->generation.load(), armed);
  EXPECT_TRUE(events().empty());
}

TEST_F(Episodes, AnArmWhileTheMonitorWaitsEndsItWithoutReArmOrReconcile) {
  enter();
  ASSERT_TRUE(clock->parked([] { return false; }));
  {
    auto watcher = state->watcher.lock();
    // Arms directly, since `start_watcher` needs the same watcher lock that is already held here
    // and passed in.
    ASSERT_TRUE(observed::arm(app, std::nullopt, config_path(), *state, *watcher));
  }
  const std::uint64_t armed = state->generation.load();
  // One poll step suffices: the monitor gives up on its next wake, so the join needs no further
  // advance.
  clock->advance(episode::kPollStep);
  state->join_monitors();
  EXPECT_EQ(state->generation.load(), armed);
  EXPECT_EQ(state->rearm_count.load(), 0u);
  EXPECT_TRUE(events().empty());
}

TEST_F(Episodes, ShutdownEndsASleepingMonitorAndOpensNoEpisodeAfter) {
  const std::uint64_t armed = state->generation.load();
  enter();
  ASSERT_TRUE(clock->parked([] { return false; }));
  // `shutdown` gets its own thread because it may wait for the monitor, which sleeps until this
  // thread advances the clock. `closing` is awaited before that advance, so the monitor is sure to
  // wake after the flag is set.
  std::thread stopper([&] { state->shutdown(); });
  for (int i = 0; i < 2000 && !state->closing.load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(state->closing.load());
  // Well past the quiet time: a monitor that went on would re-arm and
  // reconcile now.
  clock->advance(episode::kQuietTime * 2);
  stopper.join();
  EXPECT_FALSE(*state->watcher.lock());
  EXPECT_EQ(state->generation.load(), armed);
  EXPECT_EQ(state->rearm_count.load(), 0u);
  EXPECT_TRUE(events().empty());

  state->episode.lock()->reset();
  state->degraded_vault.lock()->reset();
  enter();
  EXPECT_FALSE(episode_open());
  EXPECT_FALSE(state->watch_degraded(kA));
  clock->advance(episode::kQuietTime * 2);
  state->join_monitors();
  EXPECT_EQ(state->generation.load(), armed);
  EXPECT_TRUE(events().empty());
}

// A missing id or root makes the call do nothing, so the three cases can share one fixture. A full
// call opens the episode, marks the vault and also drops the observed-files map.
TEST_F(Episodes, EnteringNeedsBothTheVaultAndItsRoot) {
  struct Case {
    std::optional<std::string> id;
    std::optional<stdfs::path> root;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{std::string(kA), std::nullopt},
                        Case{std::nullopt, vault}}) {
    episode::enter(app, c.id, c.root);
    EXPECT_FALSE(episode_open());
    EXPECT_FALSE(state->watch_degraded(kA));
    EXPECT_TRUE(state->observed.lock()->has_value());
  }
  enter();
  EXPECT_TRUE(episode_open());
  EXPECT_TRUE(state->watch_degraded(kA));
  EXPECT_FALSE(state->observed.lock()->has_value());
}

// With the slot unusable, failures can't be joined to an episode, so the reconciliation happens
// within the call: the event is there when `enter` returns, though the clock hasn't moved and no
// monitor slept.
TEST_F(Episodes, APoisonedEpisodeLockReconcilesAtOnce) {
  state->episode.poison();
  enter();
  EXPECT_EQ(
      capture.with_message("watch episode lock poisoned; recovering without coalescing").size(),
      1u);
  EXPECT_EQ(events(), std::vector<Json>{kAllOfA});
  EXPECT_EQ(clock->sleeping_threads(), 0u);
}

// An episode is written straight into the slot before each arm. For the same id and root it takes
// the new generation, `old + 1`, and the vault stays degraded without a map. Otherwise the slot
// keeps `old`, `kA` is no longer marked and a fresh map is built.
TEST_F(Episodes, ReArmingTheVaultOfAnOpenEpisodeCarriesItOver) {
  struct Case {
    std::string name;
    std::string id;
    stdfs::path root;
    bool carried;
  };
  stdfs::create_directories(base / "other");
  const std::vector<Case> cases = {
      {"same vault and root", std::string(kA), vault, true},
      {"same vault under another root", std::string(kA), base / "other", false},
      {"another vault", "bbbbbbbbbbbbbbbb", vault, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t old = state->generation.load();
    *state->episode.lock() = Episode{std::string(kA), vault, old, clock->now()};
    ASSERT_TRUE(start_watcher(app, ArmedVault{c.id, c.root}, config_path()));
    auto slot = state->episode.lock();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->generation, c.carried ? old + 1 : old);
    EXPECT_EQ(state->watch_degraded(kA), c.carried);
    EXPECT_EQ(state->observed.lock()->has_value(), !c.carried);
    slot->reset();
  }
  // The carried episode's monitor saw its slot emptied; it ends.
  clock->release();
  state->join_monitors();
}

TEST(ActiveProbe, AnswersWithoutWaiting) {
  platform::shell::App app({"nolvi", "0.65.0"});
  const std::optional<std::string> a = "aaaaaaaaaaaaaaaa";
  EXPECT_EQ(probe_active_vault(app, a), ActiveProbe::Active);  // no state kept at all

  auto active = std::make_shared<ActiveVaultState>();
  app.states().manage(active);
  EXPECT_EQ(probe_active_vault(app, std::nullopt), ActiveProbe::Active);
  EXPECT_EQ(probe_active_vault(app, a), ActiveProbe::Superseded);
  **active->lock() = *a;
  EXPECT_EQ(probe_active_vault(app, a), ActiveProbe::Active);
  EXPECT_EQ(probe_active_vault(app, "aaaaaaaaaaaaaaab"), ActiveProbe::Superseded);
  {
    auto held = active->lock();
    // Asked from a second thread, as the first one holds the lock. The join lies inside the block,
    // so a probe that waited for the lock would hang here.
    std::thread other([&] { EXPECT_EQ(probe_active_vault(app, a), ActiveProbe::Busy); });
    other.join();
  }
  try {
    auto held = active->lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // The stored id is still `a`, but the guard destroyed by the exception has left the lock
  // poisoned, and that counts as superseded.
  EXPECT_EQ(probe_active_vault(app, a), ActiveProbe::Superseded);
}

}  // namespace
}  // namespace nolvi::features::watch
