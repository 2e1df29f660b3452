// The front reading request bodies: one kept-alive connection posting
// bodies of 1 MiB (a device's push of many pages is of that order) and of
// 4 KiB to a raw route that answers their length, one request at a time.
// The server's processor a body (the process's, less the client thread's
// own) and the client thread's processor a body beside it, which no change
// to the front touches: a control of the machine's speed. Each figure is
// in µs a body.
//
//   nolvi_relay_bench --benchmark_filter=BM_BodyRead

#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "relay/clock/clock.hpp"
#include "relay/server/raw_http.hpp"
#include "relay/server/server.hpp"

namespace {

namespace relay = nolvi::relay;

double process_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

void BM_BodyRead(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int bodies = size >= (1 << 20) ? 200 : 5'000;
  relay::Clock clock;
  relay::ServerOptions options;
  options.port = 0;
  options.log = [](const std::string&) {};
  relay::Server server(options, clock);
  relay::Route echo{
      "POST", "/echo", [](const relay::Call& c) {
        return relay::Answer{200, std::to_string(c.raw_body().size()), {}, "text/plain"};
      }};
  echo.raw = true;
  echo.body_limit = 16 << 20;
  server.add_route(std::move(echo));
  const auto port = server.bind();
  if (!port) {
    state.SkipWithError(port.error().c_str());
    return;
  }
  std::thread serving([&] { server.run(); });
  const std::string request =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
      std::string(size, 'x');
  double server_us = 0;
  double client_us = 0;
  for (auto _ : state) {
    const int fd = relay::raw_http::connect_loopback(*port);
    std::string pending;
    if (fd < 0) {
      state.SkipWithError("no connection");
      break;
    }
    const double process0 = process_cpu_us();
    const double client0 = thread_cpu_us();
    for (int i = 0; i < bodies; ++i) {
      if (!relay::raw_http::send_all(fd, request) ||
          !relay::raw_http::read_message_body(fd, pending)) {
        state.SkipWithError("the exchange failed");
        break;
      }
    }
    const double client = thread_cpu_us() - client0;
    server_us = (process_cpu_us() - process0 - client) / bodies;
    client_us = client / bodies;
    ::close(fd);
  }
  state.counters["server_us_a_body"] = server_us;
  state.counters["client_us_a_body"] = client_us;
  server.stop();
  serving.join();
}
BENCHMARK(BM_BodyRead)->Arg(1 << 20)->Arg(4 << 10)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
