// The relay's view of a whole vault of 10,000 pages (four frames each)
// beside one page of 100,000 frames: a full sweep (pages/s) against the
// same pages asked by id in targeted requests, a descent over the big
// page's actor (digests/s), and the big page's summary from the cached
// window digests against the same summary from its 100,000 raw leaves
// (read from the store's file, folded by the Merkle forest).

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "bench/relay/bound_vault.hpp"
#include "bench/relay/ids.hpp"
#include "relay/json/json.hpp"
#include "relay/testing/testing.hpp"
#include "sync-protocol/merkle.hpp"

namespace {

using nolvi::relay::json::Json;
namespace relay = nolvi::relay;
namespace sp = nolvi::sync_protocol;
using bench::relay::byte_json;
using bench::relay::vault_id;

constexpr int kPages = 10'000;
constexpr int kFramesPerPage = 4;
constexpr std::uint64_t kBigFrames = 100'000;

relay::Id16 page(int n) { return bench::relay::numbered_id(0xb0, n); }

const relay::Id16 kBig = page(kPages);

relay::Envelope frame(const relay::Id16& p, std::uint64_t seq) {
  relay::Envelope e;
  e.vault = vault_id();
  e.page = p;
  e.actor = 7;
  e.seq = seq;
  e.nonce.fill(static_cast<std::uint8_t>(seq));
  e.ciphertext.assign(64, static_cast<std::uint8_t>(seq * 31));
  return e;
}

struct Vault {
  relay::testing::Server server;
  bench::relay::BoundVault bound =
      bench::relay::bind_vault(server.port(), vault_id(), "s@example.com");

  Vault() {
    auto fill = [&](std::vector<relay::PageAsk> asks) {
      relay::SyncBatch b;
      b.access = bound.access;
      b.mode = relay::SyncMode::Push;
      b.registry_at = UINT64_MAX;
      b.pages = std::move(asks);
      auto r = server.relay().store().sync_batch(b);
      if (!r || r->kind != relay::SyncResult::Kind::Ok) throw std::runtime_error("fill failed");
    };
    for (int p = 0; p < kPages; p += 64) {
      std::vector<relay::PageAsk> asks;
      for (int q = p; q < std::min(kPages, p + 64); ++q) {
        relay::PageAsk a;
        a.page = page(q);
        for (std::uint64_t s = 1; s <= kFramesPerPage; ++s) a.upload.push_back(frame(a.page, s));
        asks.push_back(std::move(a));
      }
      fill(std::move(asks));
    }
    for (std::uint64_t s = 1; s <= kBigFrames; s += 5'000) {
      relay::PageAsk a;
      a.page = kBig;
      for (std::uint64_t q = s; q < s + 5'000; ++q) a.upload.push_back(frame(kBig, q));
      fill({std::move(a)});
    }
  }

  Json sync(httplib::Client& c, const Json& body) {
    auto r = c.Post("/sync", bound.headers, body.dump(), "application/json");
    if (!r || r->status != 200) throw std::runtime_error("a sync request failed");
    return Json::parse(r->body);
  }
};

Vault& vault() {
  static Vault v;
  return v;
}

httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  c.set_read_timeout(120);
  return c;
}

void BM_FullSweep(benchmark::State& state) {
  Vault& v = vault();
  auto c = client(v.server.port());
  std::int64_t pages = 0;
  for (auto _ : state) {
    Json body{{"vault", byte_json(vault_id())}, {"mode", "sweep_start"}, {"pages", Json::array()}};
    for (;;) {
      Json a = v.sync(c, body);
      pages += static_cast<std::int64_t>(a["pages"].size());
      if (!a.contains("next")) break;
      body = Json{{"vault", byte_json(vault_id())},
                  {"mode", "sweep_continue"},
                  {"capture", a["capture"]},
                  {"from", a["next"]},
                  {"pages", Json::array()}};
    }
  }
  if (pages != state.iterations() * (kPages + 1)) state.SkipWithError("pages missed");
  state.counters["pages_per_s"] =
      benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
}

// The baseline of the sweep: the same pages' states asked by id, 64
// targeted pages a request.
void BM_TargetedSummaries(benchmark::State& state) {
  Vault& v = vault();
  auto c = client(v.server.port());
  std::int64_t pages = 0;
  for (auto _ : state) {
    for (int p = 0; p <= kPages; p += 64) {
      Json asks = Json::array();
      for (int q = p; q < std::min(kPages + 1, p + 64); ++q) {
        asks.push_back(Json{{"page", byte_json(page(q))}});
      }
      Json a =
          v.sync(c, Json{{"vault", byte_json(vault_id())}, {"mode", "targeted"}, {"pages", asks}});
      pages += static_cast<std::int64_t>(a["pages"].size());
    }
  }
  state.counters["pages_per_s"] =
      benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
}

void BM_Descent100k(benchmark::State& state) {
  Vault& v = vault();
  auto c = client(v.server.port());
  const Json body{
      {"vault", byte_json(vault_id())},
      {"mode", "targeted"},
      {"pages",
       Json::array({{{"page", byte_json(kBig)},
                     {"descent", {{"want", {{"7", kBigFrames}}}, {"from", Json::object()}}}}})}};
  std::int64_t digests = 0;
  for (auto _ : state) {
    Json a = v.sync(c, body);
    digests += static_cast<std::int64_t>(a["pages"][0]["descent"]["leaves"]["7"].size());
  }
  state.counters["digests_per_s"] =
      benchmark::Counter(static_cast<double>(digests), benchmark::Counter::kIsRate);
}

// The summary as the store answers it: the guard, the head and the root
// folded from the 1,563 cached window digests.
void BM_SummaryFromWindows(benchmark::State& state) {
  Vault& v = vault();
  relay::SyncBatch b;
  b.access = v.bound.access;
  b.mode = relay::SyncMode::Targeted;
  relay::PageAsk a;
  a.page = kBig;
  b.pages = {a};
  for (auto _ : state) {
    auto r = v.server.relay().store().sync_batch(b);
    if (!r || r->pages.at(0).summary.at(0).end != kBigFrames) state.SkipWithError("no summary");
    benchmark::DoNotOptimize(r);
  }
}

// The baseline: the page's 100,000 leaves read in seq order from the same
// file and folded into the actor's root.
void BM_SummaryFromLeaves(benchmark::State& state) {
  Vault& v = vault();
  sqlite3* db = nullptr;
  const std::string path = (v.server.folder() / "db" / "relay.db").string();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    state.SkipWithError("can't open the store");
    return;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT leaf FROM page_frames WHERE page = ?1 AND actor = 7 ORDER BY seq",
                     -1, &st, nullptr);
  for (auto _ : state) {
    sp::MerkleTree tree;
    tree.leaves.reserve(kBigFrames);
    sqlite3_bind_blob(st, 1, kBig.data(), 16, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      sp::Digest d{};
      std::memcpy(d.data(), sqlite3_column_blob(st, 0), d.size());
      tree.leaves.push_back(d);
    }
    sqlite3_reset(st);
    if (tree.extent() != kBigFrames) state.SkipWithError("leaves missed");
    benchmark::DoNotOptimize(tree.root());
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace

// Rates are of wall time: the relay's work is on its own threads.
BENCHMARK(BM_FullSweep)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TargetedSummaries)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Descent100k)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SummaryFromWindows)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SummaryFromLeaves)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
