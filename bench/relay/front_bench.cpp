// The relay holding many devices, each figure beside its baseline in the
// same run:
//
// - BM_IdleConnections: 5,000 kept-alive connections left idle after one
//   request each; the process's RSS they add, and a fresh client's
//   "GET /health" while they are held (beside the same request with none).
// - BM_FiftyDevices: 50 devices, each with its own account and vault,
//   pushing 16 frames and polling in turn on kept-alive connections for
//   NOLVI_BENCH_SECONDS (default 60); requests a second and the p95 of a
//   request (and of pushes and polls apart), beside one device alone doing
//   the same.
// - BM_ReadsBesidePush: a device's reads ("GET /vaults", a read connection
//   beside the writer) alone, and while another device pushes 5 MB
//   requests; the ratio of their medians.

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
#include "relay/json/json.hpp"
#include "relay/testing/testing.hpp"
#include "sync-protocol/hex.hpp"

namespace {

namespace relay = nolvi::relay;
using bench::relay::byte_json;
using relay::json::Json;
using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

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

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

relay::FrontLimits roomy() {
  relay::FrontLimits f;
  f.per_address = 100'000;
  f.idle_s = 600;
  return f;
}

httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  c.set_read_timeout(60);
  return c;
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

void BM_IdleConnections(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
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

struct Device {
  bench::relay::BoundVault bound;
  relay::Id16 vault{};
  std::uint64_t seq = 0;
  std::uint64_t cursor = 0;
};

relay::Id16 numbered(std::uint8_t lead, int n) {
  relay::Id16 id{};
  id.fill(lead);
  id[14] = static_cast<std::uint8_t>(n >> 8);
  id[15] = static_cast<std::uint8_t>(n);
  return id;
}

std::string push_body(Device& d, int frames, std::size_t bytes) {
  Json up = Json::array();
  for (int i = 0; i < frames; ++i) {
    ++d.seq;
    std::vector<std::uint8_t> nonce(24, static_cast<std::uint8_t>(d.seq));
    std::vector<std::uint8_t> text(bytes, static_cast<std::uint8_t>(d.seq * 31));
    up.push_back(Json{{"vault", byte_json(d.vault)},
                      {"page", byte_json(numbered(0xa0, 1))},
                      {"actor", 7},
                      {"seq", d.seq},
                      {"kind", "Op"},
                      {"nonce", byte_json(nonce)},
                      {"ciphertext", byte_json(text)}});
  }
  return Json{{"vault", byte_json(d.vault)},
              {"mode", "push"},
              {"registry_at", 0},
              {"pages", Json::array({{{"page", byte_json(numbered(0xa0, 1))}, {"upload", up}}})}}
      .dump();
}

std::string poll_body(const Device& d) {
  return Json{{"vault", byte_json(d.vault)},
              {"mode", "poll"},
              {"after", d.cursor},
              {"pages", Json::array()}}
      .dump();
}

double bench_seconds() {
  const char* s = std::getenv("NOLVI_BENCH_SECONDS");
  return s ? std::max(1.0, std::atof(s)) : 60.0;
}

void devices_run(benchmark::State& state, int devices) {
  for (auto _ : state) {
    relay::testing::Server server(true, roomy());
    std::vector<Device> ds(static_cast<std::size_t>(devices));
    for (int i = 0; i < devices; ++i) {
      ds[i].vault = numbered(0x50, i);
      ds[i].bound = bench::relay::bind_vault(
          server.port(), ds[i].vault, "d" + std::to_string(i) + "@example.com", numbered(0x10, i));
    }
    // Each device's request times, pushes and polls apart.
    std::vector<std::vector<double>> pushes(static_cast<std::size_t>(devices));
    std::vector<std::vector<double>> polls(static_cast<std::size_t>(devices));
    std::atomic<int> errors{0};
    const auto until = Steady::now() + std::chrono::duration<double>(bench_seconds());
    const auto began = Steady::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < devices; ++i) {
      ts.emplace_back([&, i] {
        auto c = client(server.port());
        Device& d = ds[i];
        while (Steady::now() < until) {
          for (bool push : {true, false}) {
            const std::string body = push ? push_body(d, 16, 200) : poll_body(d);
            const auto a = Steady::now();
            auto r = c.Post("/sync", d.bound.headers, body, "application/json");
            (push ? pushes : polls)[i].push_back(ms_since(a));
            if (!r || r->status != 200) ++errors;
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    const double secs = std::chrono::duration<double>(Steady::now() - began).count();
    auto joined = [](const std::vector<std::vector<double>>& by_device) {
      std::vector<double> out;
      for (const auto& l : by_device) out.insert(out.end(), l.begin(), l.end());
      return out;
    };
    const std::vector<double> push_ms = joined(pushes);
    const std::vector<double> poll_ms = joined(polls);
    std::vector<double> all = push_ms;
    all.insert(all.end(), poll_ms.begin(), poll_ms.end());
    state.SetIterationTime(secs);
    state.counters["req_per_s"] = static_cast<double>(all.size()) / secs;
    state.counters["p50_ms"] = quantile(all, 0.5);
    state.counters["p95_ms"] = quantile(all, 0.95);
    state.counters["p99_ms"] = quantile(all, 0.99);
    state.counters["push_p95_ms"] = quantile(push_ms, 0.95);
    state.counters["poll_p95_ms"] = quantile(poll_ms, 0.95);
    state.counters["errors"] = errors.load();
  }
}

void BM_FiftyDevices(benchmark::State& state) { devices_run(state, 50); }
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
      auto c = client(server.port());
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
      auto c = client(server.port());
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
BENCHMARK(BM_OneDevice)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FiftyDevices)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadsBesidePush)->Iterations(1)->Unit(benchmark::kMillisecond);
