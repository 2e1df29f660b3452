// Sequential "/health" requests through the relay transport against a real
// relay on loopback: over pooled connections and over fresh ones, plain
// http and TLS. Run 1,000 requests each:
//
//   build/bench/bench/nolvi_relay_client_bench

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "build_dirs.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "relay/testing/testing.hpp"

namespace {

using namespace nolvi::features::sync::relay_client;
namespace rt = nolvi::relay::testing;

// Compares the cost of a small request over pooled and fresh connections, with and without TLS.
// One pair of relay processes is started on first use and shared by all four variants; each
// variant builds its own client and sends its requests one after another through run_attempts.
constexpr const char* kRelay = NOLVI_BINARY_DIR "/relay/nolvi-relay";

// The folder is declared first and so destroyed last, after both processes. If the test authority
// cannot be made, `tls` stays null and the plain variants can still run.
struct Relays {
  rt::TempFolder keys;
  std::unique_ptr<rt::Process> plain;
  std::unique_ptr<rt::Process> tls;
  std::string ca_pem;

  Relays() {
    plain = std::make_unique<rt::Process>(kRelay);
    if (rt::make_test_authority(keys.path())) {
      tls = std::make_unique<rt::Process>(
          kRelay, std::vector<std::string>{"--cert", (keys.path() / "leaf.pem").string(), "--key",
                                           (keys.path() / "leaf.key").string()});
      std::ifstream in(keys.path() / "ca.pem");
      std::stringstream s;
      s << in.rdbuf();
      ca_pem = s.str();
    }
  }
};

// The static is built on the first call, which health makes before its loop, so starting the
// relays is not part of any timing.
Relays& relays() {
  static Relays r;
  return r;
}

void health(benchmark::State& state, bool tls, bool fresh) {
  Relays& r = relays();
  rt::Process* relay = tls ? r.tls.get() : r.plain.get();
  if (relay == nullptr || !relay->started()) {
    state.SkipWithError("the relay did not start");
    return;
  }
  const std::string url =
      std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(relay->port());
  // The client is built once, outside the loop, so that connections can be reused from one request
  // to the next. The test authority's certificate is handed over only for TLS.
  RelayClient client(url, new_relay_transport("nolvi-client-vbench",
                                              tls ? std::optional(r.ca_pem) : std::nullopt));
  // A re-issuable read, so that only `fresh` decides the connection.
  const RelayOp op{"authed_get_json", 0, true, false, fresh};
  for (auto _ : state) {
    // The first callback starts the request and the second turns the answer's status into success
    // or failure, so an error status ends the benchmark just as a lost connection does.
    auto answer = run_attempts(
        client, op, ProtocolCheck::Presence,
        [&](const RelayClient& c) { return begin_get(c, op, join_relay_url(c.relay, "/health")); },
        [](RelayClient& c, Answer& a) { return status_failure(c, a.status); });
    if (!answer) {
      state.SkipWithError("a request failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(health, plain_pooled, false, false)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(health, plain_fresh, false, true)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(health, tls_pooled, true, false)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(health, tls_fresh, true, true)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
