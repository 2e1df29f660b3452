// The relay holding many devices, each figure beside its baseline in the
// same run:
//
// - BM_IdleConnections: 5,000 kept-alive connections left idle after one
//   request each; the process's RSS they add, and a fresh client's
//   "GET /health" while they are held (beside the same request with none).
//   BM_IdleConnectionsAfterABody: 2,000 held after each pushed a body of
//   about 150 KB; the RSS they add a connection.
// - BM_FiftyDevices: 50 devices, each with its own account and vault,
//   pushing 16 frames and polling in turn on kept-alive connections for
//   NOLVI_BENCH_SECONDS (default 60); requests a second and the p95 of a
//   request (and of pushes and polls apart), beside one device alone doing
//   the same. BM_FiftyDevicesPostgres: the same fifty with the store in a
//   PostgreSQL database of a throwaway cluster (one node, its pool of 16),
//   beside SQLite's BM_FiftyDevices in the same run.
// - BM_ReadsBesidePush: a device's reads ("GET /vaults", a read connection
//   beside the writer) alone, and while another device pushes 5 MB
//   requests; the ratio of their medians.

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "bench/relay/bound_vault.hpp"
#include "bench/relay/devices.hpp"
#include "relay/json/json.hpp"
#include "relay/testing/postgres.hpp"
#include "relay/testing/testing.hpp"
#include "sync-protocol/hex.hpp"

namespace {

namespace relay = nolvi::relay;
using bench::relay::bench_seconds;
using bench::relay::byte_json;
using bench::relay::Device;
using bench::relay::Load;
using bench::relay::ms_since;
using bench::relay::numbered;
using bench::relay::push_and_poll;
using bench::relay::push_body;
using bench::relay::quantile;
using bench::relay::Steady;
using relay::json::Json;

double rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      f >> kib;
      return kib / 1024;
    }
    f.ignore(4096, '\n');
  }
  return 0;
}

relay::FrontLimits roomy() {
  relay::FrontLimits f;
  f.per_address = 100'000;
  f.idle_s = 600;
  return f;
}

double health_ms(int port) {
  std::vector<double> t;
  for (int i = 0; i < 20; ++i) {
    httplib::Client c("127.0.0.1", port);
    const auto a = Steady::now();
    auto r = c.Get("/health");
    if (r && r->status == 200) t.push_back(ms_since(a));
  }
  return quantile(t, 0.5);
}

// Thousands of held connections need as many descriptors as the hard limit
// allows.
void raise_open_files() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

void BM_IdleConnections(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  raise_open_files();
  for (auto _ : state) {
    relay::testing::Server server(false, roomy());
    const double alone = health_ms(server.port());
    const double before = rss_mib();
    std::vector<std::unique_ptr<httplib::Client>> held;
    held.reserve(static_cast<std::size_t>(n));
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<httplib::Client>("127.0.0.1", server.port());
      c->set_keep_alive(true);
      if (auto r = c->Get("/health"); r && r->status == 200) ++ok;
      held.push_back(std::move(c));
    }
    const double after = rss_mib();
    const double beside = health_ms(server.port());
    state.counters["held"] = ok;
    state.counters["rss_added_mib"] = after - before;
    state.counters["health_ms_alone"] = alone;
    state.counters["health_ms_held"] = beside;
    state.counters["ratio"] = beside / std::max(alone, 1e-6);
  }
}

// The same held connections, each having pushed one body of about 150 KB
// before it idles: what a connection keeps of its last body shows here, as
// the room a connection adds beside the bodiless one's.
void BM_IdleConnectionsAfterABody(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  raise_open_files();
  for (auto _ : state) {
    relay::testing::Server server(true, roomy());
    Device pusher;
    pusher.vault = numbered(0x53, 3);
    pusher.bound =
        bench::relay::bind_vault(server.port(), pusher.vault, "i@example.com", numbered(0x13, 3));
    // The bodies are made one at a time and the freed heap handed back
    // before each reading, so that the figure is what the server holds.
    malloc_trim(0);
    const double before = rss_mib();
    std::vector<std::unique_ptr<httplib::Client>> held;
    held.reserve(static_cast<std::size_t>(n));
    int ok = 0;
    std::size_t posted = 0;
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<httplib::Client>("127.0.0.1", server.port());
      c->set_keep_alive(true);
      c->set_read_timeout(60);
      const std::string body = push_body(pusher, 64, 600);
      posted += body.size();
      if (auto r = c->Post("/sync", pusher.bound.headers, body, "application/json");
          r && r->status == 200)
        ++ok;
      held.push_back(std::move(c));
    }
    malloc_trim(0);
    const double after = rss_mib();
    state.counters["held"] = ok;
    state.counters["body_kib"] = static_cast<double>(posted) / 1024.0 / std::max(n, 1);
    state.counters["rss_added_kib_a_connection"] = (after - before) * 1024.0 / std::max(n, 1);
  }
}

void devices_run(benchmark::State& state, int devices, bool postgres = false) {
  for (auto _ : state) {
    std::string db;
    if (postgres) {
      auto url = relay::testing::PostgresCluster::shared().fresh_database();
      if (!url) {
        state.SkipWithError(url.error().c_str());
        return;
      }
      db = *url;
    }
    relay::testing::Server server(true, roomy(), db);
    std::vector<Device> ds(static_cast<std::size_t>(devices));
    for (int i = 0; i < devices; ++i) {
      ds[i].vault = numbered(0x50, i);
      ds[i].bound = bench::relay::bind_vault(
          server.port(), ds[i].vault, "d" + std::to_string(i) + "@example.com", numbered(0x10, i));
    }
    const Load load = push_and_poll(ds, {server.port()}, bench_seconds());
    const double secs = load.seconds;
    const std::vector<double>& push_ms = load.push_ms;
    const std::vector<double>& poll_ms = load.poll_ms;
    const std::vector<double> all = load.all();
    state.SetIterationTime(secs);
    state.counters["req_per_s"] = static_cast<double>(all.size()) / secs;
    state.counters["p50_ms"] = quantile(all, 0.5);
    state.counters["p95_ms"] = quantile(all, 0.95);
    state.counters["p99_ms"] = quantile(all, 0.99);
    state.counters["push_p95_ms"] = quantile(push_ms, 0.95);
    state.counters["poll_p95_ms"] = quantile(poll_ms, 0.95);
    state.counters["errors"] = load.errors;
  }
}

void BM_FiftyDevices(benchmark::State& state) { devices_run(state, 50); }
void BM_FiftyDevicesPostgres(benchmark::State& state) { devices_run(state, 50, true); }
void BM_OneDevice(benchmark::State& state) { devices_run(state, 1); }

void BM_ReadsBesidePush(benchmark::State& state) {
  for (auto _ : state) {
    relay::testing::Server server(true, roomy());
    Device reader, pusher;
    reader.vault = numbered(0x51, 1);
    pusher.vault = numbered(0x52, 2);
    reader.bound =
        bench::relay::bind_vault(server.port(), reader.vault, "r@example.com", numbered(0x11, 1));
    pusher.bound =
        bench::relay::bind_vault(server.port(), pusher.vault, "p@example.com", numbered(0x12, 2));
    auto reads = [&](double seconds) {
      auto c = bench::relay::kept_alive(server.port());
      std::vector<double> t;
      const auto until = Steady::now() + std::chrono::duration<double>(seconds);
      while (Steady::now() < until) {
        const auto a = Steady::now();
        auto r = c.Get("/vaults", reader.bound.headers);
        if (r && r->status == 200) t.push_back(ms_since(a));
      }
      return t;
    };
    const auto alone = reads(3);
    std::atomic<bool> stop{false};
    std::atomic<int> pushes{0};
    std::thread p([&] {
      auto c = bench::relay::kept_alive(server.port());
      while (!stop) {
        // 2,048 frames of 600 bytes: a request of about 5 MB (a byte is
        // written as a number in the JSON).
        auto r =
            c.Post("/sync", pusher.bound.headers, push_body(pusher, 2048, 600), "application/json");
        if (r && r->status == 200) ++pushes;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto beside = reads(6);
    stop = true;
    p.join();
    state.counters["read_ms_alone"] = quantile(alone, 0.5);
    state.counters["read_ms_beside_push"] = quantile(beside, 0.5);
    state.counters["ratio"] = quantile(beside, 0.5) / std::max(quantile(alone, 0.5), 1e-6);
    state.counters["pushes"] = pushes.load();
  }
}

}  // namespace

BENCHMARK(BM_IdleConnections)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleConnectionsAfterABody)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneDevice)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FiftyDevices)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FiftyDevicesPostgres)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadsBesidePush)->Iterations(1)->Unit(benchmark::kMillisecond);
