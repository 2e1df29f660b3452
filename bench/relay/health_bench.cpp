// Requests a second and the 99th percentile latency of "GET /health" on the
// relay (journal off and on) beside a bare Boost.Beast server (the relay's
// front library, with the same loop threads and keep-alive) and a bare
// cpp-httplib handler answering the same body: what the relay's per-request
// work (the hop to the handler pool, limits, trace context, journal) costs
// over the HTTP library itself. 8 client threads, each on a kept-alive
// connection.

// Boost 1.74's Asio uses std::exchange without including its header.
#include <utility>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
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

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// One kept-alive connection of the bare server: read, answer "{}", again.
struct BareConn : std::enable_shared_from_this<BareConn> {
  beast::tcp_stream s;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::response<http::string_body> res;
  explicit BareConn(tcp::socket so) : s(std::move(so)) {}
  void read() {
    req = {};
    s.expires_after(std::chrono::seconds(30));
    http::async_read(s, buf, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->answer();
    });
  }
  void answer() {
    res = {};
    res.result(200);
    res.version(11);
    res.set(http::field::content_type, "application/json");
    res.body() = "{}";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::async_write(s, res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec && self->res.keep_alive()) self->read();
    });
  }
};

void bare_accept(tcp::acceptor& a, net::io_context& io) {
  a.async_accept(net::make_strand(io), [&](beast::error_code ec, tcp::socket so) {
    if (ec) return;
    so.set_option(tcp::no_delay(true));
    std::make_shared<BareConn>(std::move(so))->read();
    bare_accept(a, io);
  });
}

void BM_BareBeast(benchmark::State& state) {
  net::io_context io;
  tcp::acceptor a(io, {net::ip::make_address("127.0.0.1"), 0});
  bare_accept(a, io);
  // As many loop threads as the relay's front runs.
  const unsigned loops = nolvi::relay::FrontLimits{}.loop_threads;
  std::vector<std::thread> ts;
  for (unsigned i = 0; i < loops; ++i) ts.emplace_back([&] { io.run(); });
  drive(state, a.local_endpoint().port());
  io.stop();
  for (auto& t : ts) t.join();
}

void BM_Relay(benchmark::State& state) {
  nolvi::relay::testing::Server relay(/*test_hooks=*/state.range(0) != 0);
  drive(state, relay.port());
}

}  // namespace

BENCHMARK(BM_BareBeast)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareHttplib)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Relay)->Arg(0)->Arg(1)->ArgName("journal")->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);
