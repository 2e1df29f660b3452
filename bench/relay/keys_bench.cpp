// Account key routes with 8 client threads: "GET /devices" of an account
// with 10 devices whose attestations are 32 KiB each (a 1.3 MB answer), and
// fenced kit-seed writes that each pass the key-epoch fence and replace the
// seed with its next generation. Beside them, in the same run, "GET /health"
// (the relay's per-request floor) and "GET /devices" of the same account
// with no attestations, so that the cost of the attestation bytes shows.

#include <atomic>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include "bench/relay/clients.hpp"
#include "relay/json/json.hpp"
#include "relay/testing/testing.hpp"
#include "sync-protocol/sha256.hpp"

namespace {

using bench::relay::kThreads;
using nolvi::relay::json::Json;

// The hex text of the same 32 bytes that verifier() hashes, two digits a byte. The two must change
// together, or the header no longer matches the verifier the account was made with.
const std::string kCap(64, 'a');  // every byte 0xaa

// The SHA-256 of those 32 bytes as a JSON array of 32 numbers, the form in which both account
// set-ups send it; the write header carries the value before hashing.
Json verifier() {
  std::vector<std::uint8_t> cap(32, 0xaa);
  auto d = nolvi::sync_protocol::sha256(nolvi::sync_protocol::ByteView(cap.data(), cap.size()));
  Json a = Json::array();
  for (auto b : d) a.push_back(b);
  return a;
}

// An account with 10 devices, each with an attestation of `attest` bytes;
// the first device's bearer value.
std::string account_with_devices(int port, std::size_t attest) {
  httplib::Client c("127.0.0.1", port);
  Json devices = Json::array();
  for (int a = 1; a <= 10; ++a) devices.push_back(Json{{"actor_id", a}, {"label", "device"}});
  auto res = c.Post("/_test/accounts",
                    Json{{"email", fmt::format("d{}@example.com", attest)},
                         {"auth_hash", std::string(64, 'e')},
                         {"account_verifier", verifier()},
                         {"devices", devices}}
                        .dump(),
                    "application/json");
  // An empty string stands for an account that could not be made; the parse below needs the body
  // of a good answer.
  if (!res || res->status != 200) return {};
  const Json t = Json::parse(res->body);
  for (const auto& d : t["devices"]) {
    // Each device sends its attestation under its own access token, so the headers are built anew
    // for each; at size 0 the request still goes out, with an empty body.
    httplib::Headers h{{"authorization", "Bearer " + d["access_token"].get<std::string>()},
                       {"nolvi-account-write", kCap}};
    c.Put("/devices/attest", h, std::string(attest, '\x5a'), "application/octet-stream");
  }
  return "Bearer " + t["devices"][0]["access_token"].get<std::string>();
}

void BM_DeviceList(benchmark::State& state) {
  // 50 requests on each of 8 threads make 400 listings, which at 1.3 MB each move about 520 MB.
  constexpr int kEach = 50;
  nolvi::relay::testing::Server relay;
  const std::string bearer = account_with_devices(relay.port(), state.range(0));
  std::atomic<int> errors{0};
  // Summed over the whole run and never set back, while answer_bytes divides by the requests of
  // one iteration; the average holds because the benchmark is registered with a single iteration.
  std::atomic<std::size_t> bytes{0};
  for (auto _ : state) {
    const double secs = bench::relay::on_threads(relay.port(), [&](int, httplib::Client& c) {
      httplib::Headers h{{"authorization", bearer}};
      for (int i = 0; i < kEach; ++i) {
        auto res = c.Get("/devices", h);
        if (!res || res->status != 200) {
          ++errors;
          // A failed request adds no bytes but still counts in the divisor, so errors pull
          // answer_bytes down.
          continue;
        }
        bytes += res->body.size();
      }
    });
    state.SetIterationTime(secs);
    state.counters["requests_per_s"] = kThreads * kEach / secs;
    state.counters["answer_bytes"] = static_cast<double>(bytes.load()) / (kThreads * kEach);
  }
  state.counters["errors"] = errors.load();
}

void BM_FencedKitWrites(benchmark::State& state) {
  constexpr int kEach = 500;
  nolvi::relay::testing::Server relay;
  httplib::Client setup("127.0.0.1", relay.port());
  // One account per thread, so that no two threads write the same seed and each follows its own
  // run of generations.
  std::vector<std::string> bearer(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    auto res = setup.Post("/_test/accounts",
                          Json{{"email", fmt::format("k{}@example.com", t)},
                               {"auth_hash", std::string(64, 'e')},
                               {"account_verifier", verifier()}}
                              .dump(),
                          "application/json");
    bearer[t] = "Bearer " + Json::parse(res->body)["access_token"].get<std::string>();
  }
  // Each thread changes only its own element, so plain ints do. The counts live outside the loop
  // so that a further iteration would go on at 500 instead of starting again at 0.
  std::vector<int> generation(kThreads, 0);
  std::atomic<int> errors{0};
  for (auto _ : state) {
    const double secs = bench::relay::on_threads(relay.port(), [&](int t, httplib::Client& c) {
      httplib::Headers h{
          {"authorization", bearer[t]}, {"nolvi-account-write", kCap}, {"nolvi-key-epoch", "0"}};
      Json blob = Json::array();
      for (int i = 0; i < 72; ++i) blob.push_back(i);
      for (int i = 0; i < kEach; ++i) {
        // Thread t sends generations 0 to 499 in order, one for each request.
        auto res = c.Put("/account/kit-seed", h,
                         Json{{"blob", blob}, {"kit_generation", generation[t]++}}.dump(),
                         "application/json; charset=utf-8");
        if (!res || res->status != 200) ++errors;
      }
    });
    state.SetIterationTime(secs);
    state.counters["requests_per_s"] = kThreads * kEach / secs;
  }
  state.counters["errors"] = errors.load();
}

void BM_HealthFloor(benchmark::State& state) {
  constexpr int kEach = 2000;
  nolvi::relay::testing::Server relay;
  for (auto _ : state) {
    const double secs = bench::relay::on_threads(relay.port(), [&](int, httplib::Client& c) {
      for (int i = 0; i < kEach; ++i) c.Get("/health");
    });
    state.SetIterationTime(secs);
    state.counters["requests_per_s"] = kThreads * kEach / secs;
  }
}

}  // namespace

BENCHMARK(BM_HealthFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceList)
    ->Arg(0)
    ->Arg(32768)
    ->ArgName("attest_bytes")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FencedKitWrites)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
