// Root and vault routes with 8 client threads: "GET /roots/{r}", fenced
// "PUT /roots/{r}" (a re-wrap that passes the key-epoch and kit fences) and
// "GET /vaults" of an account with 100 vaults. Beside them, in the same
// run, "GET /health" as the relay's per-request floor (BM_HealthFloor of
// keys_bench.cpp, in the same executable).

#include <atomic>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include "bench/relay/clients.hpp"
#include "relay/json/json.hpp"
#include "relay/testing/testing.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"

namespace {

using bench::relay::kThreads;
using nolvi::relay::json::Json;

const std::string kCap(64, 'a');  // every byte 0xaa

Json byte_json(std::span<const std::uint8_t> bytes) {
  Json a = Json::array();
  for (auto b : bytes) a.push_back(b);
  return a;
}

std::array<std::uint8_t, 16> id(std::uint8_t tag, int n) {
  std::array<std::uint8_t, 16> out{};
  out[0] = tag;
  out[1] = static_cast<std::uint8_t>(n);
  return out;
}

struct Account {
  std::string bearer;
  httplib::Headers writes;
};

// An account with `vaults` vaults, each bound to a root of its own.
Account account(int port, int vaults) {
  httplib::Client c("127.0.0.1", port);
  std::vector<std::uint8_t> cap(32, 0xaa);
  auto verifier = nolvi::sync_protocol::sha256(nolvi::sync_protocol::ByteView(cap.data(), 32));
  auto res = c.Post("/_test/accounts",
                    Json{{"email", "v@example.com"},
                         {"auth_hash", std::string(64, 'e')},
                         {"account_verifier", byte_json(verifier)}}
                        .dump(),
                    "application/json");
  Account a;
  a.bearer = "Bearer " + Json::parse(res->body)["access_token"].get<std::string>();
  a.writes = {{"authorization", a.bearer},
              {"nolvi-account-write", kCap},
              {"nolvi-key-epoch", "0"},
              {"nolvi-kit-generation", "0"}};
  const std::string root_body = Json{
      {"blob", byte_json(std::vector<std::uint8_t>(73, 7))},
      {"kit_wrap", Json::array()},
      {"certificate", nullptr},
      {"founding", nullptr}}.dump();
  for (int v = 0; v < vaults; ++v) {
    const auto root = id(0xee, v);
    const std::string root_hex = nolvi::sync_protocol::hex_lower(root);
    c.Put("/roots/" + root_hex, a.writes, root_body, "application/json");
    httplib::Headers h = a.writes;
    h.emplace("nolvi-vault-root", root_hex);
    h.emplace("nolvi-vault-write", std::string(64, 'b'));
    c.Put("/vaults/" + nolvi::sync_protocol::hex_lower(id(0xdd, v)) + "/root", h,
          Json{{"root", byte_json(root)}, {"key_source", "derived"}}.dump(), "application/json");
  }
  return a;
}

template <class F>
void drive(benchmark::State& state, int port, int each, F request) {
  std::atomic<int> errors{0};
  for (auto _ : state) {
    const double secs = bench::relay::on_threads(port, [&](int t, httplib::Client& c) {
      for (int i = 0; i < each; ++i) {
        auto res = request(t, i, c);
        if (!res || res->status != 200) ++errors;
      }
    });
    state.SetIterationTime(secs);
    state.counters["requests_per_s"] = kThreads * each / secs;
  }
  state.counters["errors"] = errors.load();
}

void BM_RootRead(benchmark::State& state) {
  nolvi::relay::testing::Server relay;
  const Account a = account(relay.port(), kThreads);
  httplib::Headers h{{"authorization", a.bearer}};
  drive(state, relay.port(), 2000, [&](int t, int, httplib::Client& c) {
    return c.Get("/roots/" + nolvi::sync_protocol::hex_lower(id(0xee, t)), h);
  });
}

void BM_FencedRootWrite(benchmark::State& state) {
  nolvi::relay::testing::Server relay;
  const Account a = account(relay.port(), kThreads);
  drive(state, relay.port(), 500, [&](int t, int i, httplib::Client& c) {
    const std::string body = Json{
        {"blob", byte_json(std::vector<std::uint8_t>(73, i % 256))},
        {"kit_wrap", Json::array()},
        {"certificate", nullptr},
        {"founding", nullptr}}.dump();
    return c.Put("/roots/" + nolvi::sync_protocol::hex_lower(id(0xee, t)), a.writes, body,
                 "application/json");
  });
}

void BM_VaultIndex(benchmark::State& state) {
  nolvi::relay::testing::Server relay;
  const Account a = account(relay.port(), 100);
  httplib::Headers h{{"authorization", a.bearer}};
  drive(state, relay.port(), 500,
        [&](int, int, httplib::Client& c) { return c.Get("/vaults", h); });
}

}  // namespace

BENCHMARK(BM_RootRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FencedRootWrite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VaultIndex)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
