// Sign-in throughput of the relay with 8 client threads: logins a second at
// the default Argon2id cost, and refresh rotations a second, beside the rate
// at which the store itself (SQLite, the same statements, no HTTP) opens a
// session (the login's insert) and rotates a token (the refresh's update).

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include "bench/relay/clients.hpp"
#include "relay/accounts/secrets.hpp"
#include "relay/json/json.hpp"
#include "relay/testing/testing.hpp"

namespace {

using bench::relay::kThreads;
using bench::relay::on_threads;
using nolvi::relay::json::Json;

// Sent both when an account is made and when it signs in, so the two match and a login passes its
// check.
const std::string kHash(64, 'a');

std::string body(const std::string& email) {
  return Json{{"email", email}, {"auth_hash", kHash}}.dump();
}

// Accounts are made before the timed loop, so their cost stays out of the rate. One iteration is 8
// threads x 10 accounts x 10 rounds = 800 logins.
void BM_Logins(benchmark::State& state) {
  // Ten logins a minute per address: each thread signs in as ten accounts.
  constexpr int kAccounts = 10, kRounds = 10;
  nolvi::relay::testing::Server relay;
  httplib::Client setup("127.0.0.1", relay.port());
  for (int t = 0; t < kThreads; ++t) {
    for (int a = 0; a < kAccounts; ++a) {
      setup.Post("/_test/accounts", body(fmt::format("u{}-{}@example.com", t, a)),
                 "application/json");
    }
  }
  // Atomic because the client threads add to it together. The rate divides the planned number of
  // logins by the time, so it is read beside this count.
  std::atomic<int> errors{0};
  for (auto _ : state) {
    const double secs = on_threads(relay.port(), [&](int t, httplib::Client& c) {
      // Rounds go outside the accounts, so two logins of one account have the thread's nine other
      // accounts between them.
      for (int r = 0; r < kRounds; ++r) {
        for (int a = 0; a < kAccounts; ++a) {
          auto res = c.Post("/auth/login", body(fmt::format("u{}-{}@example.com", t, a)),
                            "application/json");
          if (!res || res->status != 200) ++errors;
        }
      }
    });
    state.SetIterationTime(secs);
    state.counters["logins_per_s"] = kThreads * kAccounts * kRounds / secs;
  }
  state.counters["errors"] = errors.load();
}

void BM_Rotations(benchmark::State& state) {
  constexpr int kEach = 100;
  nolvi::relay::testing::Server relay;
  httplib::Client setup("127.0.0.1", relay.port());
  // One slot a thread: thread t alone reads and replaces refresh[t] during the run, so the slots
  // need no lock.
  std::vector<std::string> refresh(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    auto res =
        setup.Post("/_test/accounts", body(fmt::format("r{}@example.com", t)), "application/json");
    refresh[t] = Json::parse(res->body)["refresh_token"].get<std::string>();
  }
  std::atomic<int> errors{0};
  for (auto _ : state) {
    const double secs = on_threads(relay.port(), [&](int t, httplib::Client& c) {
      for (int i = 0; i < kEach; ++i) {
        auto res =
            c.Post("/auth/refresh", Json{{"refresh_token", refresh[t]}}.dump(), "application/json");
        if (!res || res->status != 200) {
          // A thread stops at its first failure, since it got no new token to present next; the
          // label shows the status, or -1 when no answer came.
          ++errors;
          state.SetLabel(fmt::format("status {}", res ? res->status : -1));
          return;
        }
        // The next request must present the token this answer gave, so the requests of one thread
        // form a chain and cannot be reordered.
        refresh[t] = Json::parse(res->body)["refresh_token"].get<std::string>();
      }
    });
    state.SetIterationTime(secs);
    state.counters["rotations_per_s"] = kThreads * kEach / secs;
  }
  state.counters["errors"] = errors.load();
}

// The store alone: the login's session insert and the refresh's rotation.
void BM_StoreOnly(benchmark::State& state) {
  constexpr int kEach = 100;
  nolvi::relay::testing::Server relay(false);
  auto& store = relay.relay().store();
  std::vector<std::int64_t> ids;
  for (int t = 0; t < kThreads; ++t) {
    ids.push_back(*store.create_verified(fmt::format("s{}@x", t), "$argon2id$stand-in",
                                         nolvi::relay::Instance{}, 0));
  }
  // Builds both digests from one number, so different numbers give different tokens without any
  // random source.
  auto pair = [](std::uint64_t n) {
    nolvi::relay::TokenPair p;
    p.access = nolvi::relay::secrets::digest(fmt::format("a{}", n));
    p.refresh = nolvi::relay::secrets::digest(fmt::format("r{}", n));
    p.access_expires_at = 1'000'000;
    p.refresh_expires_at = 1'000'000;
    return p;
  };
  // Shared by the threads and kept outside the loop, so no two sessions or rotations draw the same
  // number.
  std::atomic<std::uint64_t> next{1};
  const bool rotate = state.range(0) != 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        std::uint64_t n = next++;
        // Gives the first rotation a stored token to replace. A thread drawing 1, 2, 3 opens with
        // pair 1, then rotates 1 to 2 and 2 to 3.
        auto current = pair(n);
        (void)store.open_session(ids[t], std::nullopt, current, 0);
        for (int i = 0; i < kEach; ++i) {
          const std::uint64_t m = next++;
          auto fresh = pair(m);
          if (rotate) {
            (void)store.rotate(current.refresh, fresh, 0);
          } else {
            (void)store.open_session(ids[t], std::nullopt, fresh, 0);
          }
          current = fresh;
        }
      });
    }
    // The threads hold references to this frame's locals, so they must end before the time is read
    // and the iteration closes.
    for (auto& t : ts) t.join();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    state.counters["ops_per_s"] = kThreads * kEach / secs;
  }
}

}  // namespace

// A single iteration already uses each account's ten logins, so a second one within the minute
// would meet the limit.
BENCHMARK(BM_Logins)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rotations)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// Argument 0 times session inserts, 1 times rotations.
BENCHMARK(BM_StoreOnly)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("rotate")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
