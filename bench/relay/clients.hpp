#pragma once
// The relay benchmarks' load: 8 client threads, each on its own kept-alive
// connection to a relay on loopback, all started together.
//
//   double secs = bench::relay::on_threads(port, [&](int t, httplib::Client& c) { … });

#include <chrono>
#include <thread>
#include <vector>

#include <httplib.h>

namespace bench::relay {

inline constexpr int kThreads = 8;

// Runs `each(thread, client)` on kThreads threads; the seconds it took.
template <class F>
double on_threads(int port, F each) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      each(t, c);
    });
  }
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench::relay
