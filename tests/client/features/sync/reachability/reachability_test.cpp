// The reachability's rules, every transition from every value, and the
// compare-and-swap writers racing each other.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "client/features/sync/reachability/reachability.hpp"

namespace nolvi::features::sync::reachability {
namespace {

constexpr std::uint8_t kOnline = 0, kOff = 1, kUnreachable = 2, kUnknown = 3, kUnconfigured = 4;

TEST(Reachability, ValuesReadAsTheirTextsAndAnythingElseAsUnknown) {
  const std::vector<std::pair<std::uint8_t, std::string_view>> cases = {
      {0, "online"},       {1, "offline"}, {2, "relay-unreachable"}, {3, "unknown"},
      {4, "unconfigured"}, {5, "unknown"}, {255, "unknown"}};
  for (const auto& [value, want] : cases) EXPECT_EQ(text(value), want) << int(value);
  EXPECT_EQ(ReachabilityState().value.load(), kUnknown);
}

// One row per source value, one column per event.
TEST(Reachability, TheTransitionTable) {
  struct Row {
    std::uint8_t from;
    std::uint8_t signal_off, signal_on;
    std::uint8_t relay_answered, other_answered, no_answer;
    std::uint8_t succeeded, unreachable, refused;
  };
  const std::vector<Row> rows = {
      {kOnline, kOff, kOnline, kOnline, kUnreachable, kUnreachable, kOnline, kUnreachable, kOnline},
      {kOff, kOff, kUnknown, kOnline, kUnreachable, kOff, kOnline, kOff, kOff},
      {kUnreachable, kOff, kUnknown, kOnline, kUnreachable, kUnreachable, kOnline, kUnreachable,
       kUnreachable},
      {kUnknown, kOff, kUnknown, kOnline, kUnreachable, kUnreachable, kOnline, kUnreachable,
       kUnknown},
      {kUnconfigured, kOff, kUnconfigured, kOnline, kUnreachable, kUnreachable, kOnline,
       kUnreachable, kUnconfigured},
      // A byte out of range counts as unknown for the signal.
      {9, kOff, kUnknown, kOnline, kUnreachable, kUnreachable, kOnline, kUnreachable, 9},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.from));
    EXPECT_EQ(after_signal(r.from, false), r.signal_off);
    EXPECT_EQ(after_signal(r.from, true), r.signal_on);
    EXPECT_EQ(after_probe(r.from, Probe::RelayAnswered), r.relay_answered);
    EXPECT_EQ(after_probe(r.from, Probe::OtherAnswered), r.other_answered);
    EXPECT_EQ(after_probe(r.from, Probe::NoAnswer), r.no_answer);
    EXPECT_EQ(after_request(r.from, Verdict::Answered), r.succeeded);
    EXPECT_EQ(after_request(r.from, Verdict::Unreachable), r.unreachable);
    EXPECT_EQ(after_request(r.from, Verdict::None), r.refused);
  }
}

TEST(Reachability, TheVerdictLooksThroughTraceWrappers) {
  const CommandError unreachable = CommandError::relay_unreachable("http://127.0.0.1:1");
  EXPECT_EQ(verdict_of(Result<void>()), Verdict::Answered);
  EXPECT_EQ(verdict_of(Result<void>(std::unexpected(unreachable))), Verdict::Unreachable);
  EXPECT_EQ(verdict_of(Result<int>(std::unexpected(
                CommandError::traced("0123456789abcdef0123456789abcdef", unreachable)))),
            Verdict::Unreachable);
  EXPECT_EQ(verdict_of(Result<void>(std::unexpected(CommandError::sign_in_refused()))),
            Verdict::None);
}

TEST(Reachability, TheWorkerUpdatesOnlyAfterTheKindsThatTalkToTheRelay) {
  const std::set<int> still = {0, 12, 13, 15, 21, 22, 33, 34, 35, 39};
  for (int kind = 0; kind <= 41; ++kind) {
    SCOPED_TRACE(kind);
    ReachabilityState state;
    state.value.store(kUnreachable);
    worker_update(&state, static_cast<std::uint8_t>(kind), Verdict::Answered);
    const bool moves = kind <= 40 && !still.contains(kind);
    EXPECT_EQ(kind_updates(static_cast<std::uint8_t>(kind)), moves);
    EXPECT_EQ(state.value.load(), moves ? kOnline : kUnreachable);
  }
  // No state, nothing to update.
  worker_update(nullptr, 11, Verdict::Answered);
}

TEST(Reachability, RelayHealthWithoutTheStateSaysSo) {
  relay_client::SharedRelayClient relay(relay_client::RelayClient(
      "http://127.0.0.1:1", relay_client::new_relay_transport("nolvi-client-v0+test")));
  auto r = relay_health(relay, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sync error: sync state is not initialised");
}

// The front end flips its signal while the worker records outcomes: every
// value seen and the value left are ones the rules can produce, and an
// offline that nothing but a later "online" undoes stays.
TEST(Reachability, RacingWritersEndInAnAllowedValue) {
  for (int round = 0; round < 20; ++round) {
    ReachabilityState state;
    std::atomic<bool> bad{false};
    std::thread signal([&] {
      for (int i = 0; i < 2000; ++i) {
        const std::uint8_t v = set_from_signal(state.value, i % 2 == 1);
        if (v != kOff && v != kUnknown && v != kOnline) bad = true;
      }
      set_from_signal(state.value, false);
    });
    std::thread worker([&] {
      for (int i = 0; i < 2000; ++i) {
        worker_update(&state, 11, i % 3 == 0 ? Verdict::Unreachable : Verdict::Answered);
        if (state.value.load() > kUnknown) bad = true;
      }
    });
    signal.join();
    worker.join();
    EXPECT_FALSE(bad);
    const std::uint8_t end = state.value.load();
    EXPECT_TRUE(end == kOff || end == kOnline || end == kUnreachable) << int(end);
    // After both are done, the last signal's offline can only have been
    // replaced by a worker update that ran after it.
    worker_update(&state, 11, Verdict::Unreachable);
    if (end == kOff) {
      EXPECT_EQ(state.value.load(), kOff);
    }
  }
}

}  // namespace
}  // namespace nolvi::features::sync::reachability
