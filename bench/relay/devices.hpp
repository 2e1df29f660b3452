#pragma once
// The load of many devices on the relay: each with its own account and
// vault, pushing 16 frames and polling in turn on a kept-alive connection
// of its own until the time is up, with each request's time kept, pushes
// and polls apart. The relay may be several nodes: device i talks to node
// i modulo their count, as behind a load balancer.
//
//   std::vector<bench::relay::Device> ds = ...;   // each bound to its vault
//   auto load = bench::relay::push_and_poll(ds, {port_a, port_b}, 20.0);
//   load.requests_per_s(); load.p95_ms();

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench/relay/bound_vault.hpp"
#include "relay/json/json.hpp"

namespace bench::relay {

using Steady = std::chrono::steady_clock;

inline double ms_since(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// NOLVI_BENCH_SECONDS, else `fallback`.
inline double bench_seconds(double fallback = 60.0) {
  const char* s = std::getenv("NOLVI_BENCH_SECONDS");
  return s ? std::max(1.0, std::atof(s)) : fallback;
}

inline httplib::Client kept_alive(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  c.set_read_timeout(60);
  return c;
}

struct Device {
  BoundVault bound;
  nolvi::relay::Id16 vault{};
  std::uint64_t seq = 0;
  std::uint64_t cursor = 0;
};

inline nolvi::relay::Id16 numbered(std::uint8_t lead, int n) {
  nolvi::relay::Id16 id{};
  id.fill(lead);
  id[14] = static_cast<std::uint8_t>(n >> 8);
  id[15] = static_cast<std::uint8_t>(n);
  return id;
}

inline std::string push_body(Device& d, int frames, std::size_t bytes) {
  using nolvi::relay::json::Json;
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

inline std::string poll_body(const Device& d) {
  using nolvi::relay::json::Json;
  return Json{{"vault", byte_json(d.vault)},
              {"mode", "poll"},
              {"after", d.cursor},
              {"pages", Json::array()}}
      .dump();
}

// What a load run measured.
struct Load {
  double seconds = 0;
  std::vector<double> push_ms;
  std::vector<double> poll_ms;
  int errors = 0;
  std::vector<double> all() const {
    std::vector<double> out = push_ms;
    out.insert(out.end(), poll_ms.begin(), poll_ms.end());
    return out;
  }
  double requests_per_s() const {
    return static_cast<double>(push_ms.size() + poll_ms.size()) / seconds;
  }
  double p95_ms() const { return quantile(all(), 0.95); }
};

// Every device pushes 16 frames of 200 bytes and polls, in turn, on its
// own connection to node (its index modulo the nodes), for `seconds`.
inline Load push_and_poll(std::vector<Device>& ds, const std::vector<int>& ports, double seconds) {
  const std::size_t n = ds.size();
  std::vector<std::vector<double>> pushes(n), polls(n);
  std::atomic<int> errors{0};
  const auto until = Steady::now() + std::chrono::duration<double>(seconds);
  const auto began = Steady::now();
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < n; ++i) {
    ts.emplace_back([&, i] {
      auto c = kept_alive(ports[i % ports.size()]);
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
  Load out;
  out.seconds = std::chrono::duration<double>(Steady::now() - began).count();
  for (std::size_t i = 0; i < n; ++i) {
    out.push_ms.insert(out.push_ms.end(), pushes[i].begin(), pushes[i].end());
    out.poll_ms.insert(out.poll_ms.end(), polls[i].begin(), polls[i].end());
  }
  out.errors = errors.load();
  return out;
}

}  // namespace bench::relay
