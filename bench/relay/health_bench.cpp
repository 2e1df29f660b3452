// Requests a second and the 99th percentile latency of "GET /health" on the
// relay (journal off and on) beside a bare cpp-httplib handler answering the
// same body: what the relay's per-request work (limits, trace context,
// journal) costs over the HTTP library itself. 8 client threads, each on a
// kept-alive connection.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "bench/relay/clients.hpp"
#include "relay/testing/testing.hpp"

namespace {

using bench::relay::kThreads;
constexpr int kPerThread = 5000;

void drive(benchmark::State& state, int port) {
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(kThreads);
    std::atomic<int> errors{0};
    const double secs = bench::relay::on_threads(port, [&](int t, httplib::Client& c) {
      lat[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) {
        const auto a = std::chrono::steady_clock::now();
        auto res = c.Get("/health");
        if (!res || res->status != 200) ++errors;
        lat[t].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a)
                .count());
      }
    });
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    state.SetIterationTime(secs);
    state.counters["req_per_s"] = static_cast<double>(all.size()) / secs;
    state.counters["p99_us"] = all[all.size() * 99 / 100];
    state.counters["errors"] = errors.load();
  }
}

void BM_BareHttplib(benchmark::State& state) {
  httplib::Server s;
  s.new_task_queue = [] { return new httplib::ThreadPool(64); };
  s.set_tcp_nodelay(true);
  s.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  const int port = s.bind_to_any_port("127.0.0.1");
  std::thread t([&] { s.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  drive(state, port);
  s.stop();
  t.join();
}

void BM_Relay(benchmark::State& state) {
  nolvi::relay::testing::Server relay(/*test_hooks=*/state.range(0) != 0);
  drive(state, relay.port());
}

}  // namespace

BENCHMARK(BM_BareHttplib)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Relay)->Arg(0)->Arg(1)->ArgName("journal")->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);
