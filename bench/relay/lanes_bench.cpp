// The lanes of the batch exchange on a vault of 10,000 register entries
// and 100,000 history records (filled through the store): a push of 256
// history records, a push of 128 asset writes, and a poll of all three
// planes (pages, assets, history) both at the head of the sequences and
// 512 entries and 256 records behind them, in requests/s. Beside them the
// floor SQLite sets: inserting 256 history rows (coordinate, nonce,
// ciphertext, number) in one transaction into a table of 100,000.

#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "bench/relay/bound_vault.hpp"
#include "bench/relay/ids.hpp"
#include "relay/json/json.hpp"
#include "relay/testing/testing.hpp"

namespace {

using nolvi::relay::json::Json;
namespace relay = nolvi::relay;

// Must stay a multiple of 500, and kRecords a multiple of 1,000: the fill loops write whole
// batches and would otherwise run past the count.
constexpr int kAssets = 10'000;
constexpr int kRecords = 100'000;
// Sets the rows of a push to the relay and of a bare SQLite transaction alike, so that the two
// rates compare like with like.
constexpr int kHistoryPush = 256;
constexpr int kAssetPush = 128;
constexpr std::size_t kEntryBytes = 200;
constexpr std::size_t kRecordBytes = 300;

using bench::relay::byte_json;
using bench::relay::vault_id;

// The number lies in the last three bytes: asset(300) starts with a5 and ends in 00 01 2c.
relay::Id16 asset(int n) { return bench::relay::numbered_id(0xa5, n); }

// `counter` is the revision's counter, under actor 7; writing an asset again takes a higher one
// than the store holds. The ciphertext repeats the low byte of n, so asset 300 is filled with 44.
relay::AssetWrite asset_write(int n, std::uint64_t counter) {
  return relay::AssetWrite{asset(n),
                           {counter, 7},
                           relay::Bytes(24, 1),
                           relay::Bytes(kEntryBytes, static_cast<std::uint8_t>(n)),
                           true};
}

// The fill, the pushes and the SQLite floor all build their rows here, which keeps their sizes
// equal. The ciphertext repeats the low byte of seq: record 257 is filled with 1.
relay::HistoryRecord record(std::uint64_t seq) {
  return relay::HistoryRecord{7, seq, std::nullopt, relay::Bytes(24, 2),
                              relay::Bytes(kRecordBytes, static_cast<std::uint8_t>(seq))};
}

Json asset_json(const relay::AssetWrite& w) {
  return Json{{"asset", byte_json(w.asset)},
              {"revision", {{"counter", w.revision.counter}, {"actor", w.revision.actor}}},
              {"nonce", byte_json(w.nonce)},
              {"ciphertext", byte_json(w.ciphertext)},
              {"bytes_follow", w.bytes_follow}};
}

// The blob is written as null whatever the record holds, which fits record(), as it sets none.
Json record_json(const relay::HistoryRecord& r) {
  return Json{{"actor", r.actor},
              {"seq", r.seq},
              {"blob", nullptr},
              {"nonce", byte_json(r.nonce)},
              {"ciphertext", byte_json(r.ciphertext)}};
}

// One relay in this process with the vault filled, and the device's
// headers.
struct Filled {
  relay::testing::Server server;
  httplib::Headers headers;
  // The fill uses up 1 to 100,000. The count belongs to the shared vault, not to a benchmark call,
  // so no sequence number is sent twice.
  std::uint64_t next_seq = kRecords + 1;
  // The fill writes each asset at counter 1, so the first round of pushes goes one above it.
  std::uint64_t next_counter = 2;
  int next_asset = 0;

  Filled() {
    auto bound = bench::relay::bind_vault(server.port(), vault_id(), "l@example.com");
    headers = bound.headers;
    // Completes a batch with what all fill batches share and runs it on the store. Either a failed
    // call or a result other than Ok throws, since rates on a half-filled vault would not be those
    // of the stated size.
    auto run = [&](relay::SyncBatch b) {
      b.access = bound.access;
      b.mode = relay::SyncMode::Push;
      b.registry_at = UINT64_MAX;
      auto r = server.relay().store().sync_batch(b);
      if (!r || r->kind != relay::SyncResult::Kind::Ok) throw std::runtime_error("fill failed");
    };
    for (int a = 0; a < kAssets; a += 500) {
      relay::SyncBatch b;
      b.assets = relay::AssetLaneAsk{};
      for (int n = a; n < a + 500; ++n) b.assets->writes.push_back(asset_write(n, 1));
      run(std::move(b));
    }
    // Sequence numbers start at 1, so the 100 batches run 1 to 1,000, 1,001 to 2,000 and so on up
    // to 100,000.
    for (int s = 1; s <= kRecords; s += 1'000) {
      relay::SyncBatch b;
      b.history = relay::HistoryLaneAsk{};
      for (int q = s; q < s + 1'000; ++q) b.history->writes.push_back(record(q));
      run(std::move(b));
    }
  }

  std::string sync_text(httplib::Client& c, const std::string& body) {
    auto r = c.Post("/sync", headers, body, "application/json");
    if (!r || r->status != 200) throw std::runtime_error("a sync request failed");
    // The body is a member of the result, not a local variable, so without the move it would be
    // copied, and within the timed part.
    return std::move(r->body);
  }
};

// The first call fills the vault and later ones share it. The benchmarks call this before their
// loops, which keeps the fill out of the timing. Records pushed by one benchmark are still there
// for the next: 100 pushes of 256 add 25,600.
Filled& filled() {
  static Filled f;
  return f;
}

httplib::Client client(const Filled& f) {
  httplib::Client c("127.0.0.1", f.server.port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  return c;
}

// A lane passed as null is left out of the body altogether, so each push benchmark exercises just
// one lane; the list of pages is there but empty.
Json push(Json assets, Json history) {
  Json b{{"vault", byte_json(vault_id())},
         {"mode", "push"},
         {"registry_at", 0},
         {"pages", Json::array()}};
  if (!assets.is_null()) b["assets"] = std::move(assets);
  if (!history.is_null()) b["history"] = std::move(history);
  return b;
}

void BM_HistoryPush256(benchmark::State& state) {
  Filled& f = filled();
  auto c = client(f);
  for (auto _ : state) {
    // Building the records and turning them into text is the client's work and stays out of the
    // timing.
    state.PauseTiming();
    Json writes = Json::array();
    for (int i = 0; i < kHistoryPush; ++i) writes.push_back(record_json(record(f.next_seq++)));
    const std::string body = push(nullptr, Json{{"after", nullptr},
                                                {"capture", nullptr},
                                                {"from", nullptr},
                                                {"writes", writes},
                                                {"deletes", Json::array()},
                                                {"keys_only", false}})
                                 .dump();
    state.ResumeTiming();
    const std::string a = f.sync_text(c, body);
    // A text search spares parsing the answer within the timed part; one stored outcome satisfies
    // it.
    if (a.find(R"("outcome":"stored")") == std::string::npos) state.SkipWithError("not stored");
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_AssetPush128(benchmark::State& state) {
  Filled& f = filled();
  auto c = client(f);
  for (auto _ : state) {
    state.PauseTiming();
    Json writes = Json::array();
    for (int i = 0; i < kAssetPush; ++i) {
      writes.push_back(asset_json(asset_write(f.next_asset, f.next_counter)));
      // Past asset 9,999 the round starts again at 0 with the next counter, so every write
      // outranks the stored revision. 100 pushes make 12,800 writes: 10,000 at counter 2, then
      // 2,800 at 3. The 79th push holds both, 16 and 112, but never one asset twice.
      if (++f.next_asset == kAssets) {
        f.next_asset = 0;
        ++f.next_counter;
      }
    }
    const std::string body =
        push(Json{{"after", nullptr}, {"capture", nullptr}, {"from", nullptr}, {"writes", writes}},
             nullptr)
            .dump();
    state.ResumeTiming();
    const std::string a = f.sync_text(c, body);
    if (a.find(R"("outcome":"stored")") == std::string::npos) state.SkipWithError("not stored");
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

// Polls pages, assets and history; `behind` 0 asks from the head, else
// from 512 entries and 256 records behind it (a full answer of each lane).
void BM_ThreePlanePoll(benchmark::State& state) {
  Filled& f = filled();
  auto c = client(f);
  // Asks from the greatest possible position just to learn where each lane's sequence ends now, as
  // the pushes may have moved it since the fill.
  const Json head = Json::parse(f.sync_text(
      c,
      Json{{"vault", byte_json(vault_id())},
           {"mode", "poll"},
           {"after", 0},
           {"pages", Json::array()},
           {"assets", {{"after", UINT64_MAX}, {"capture", nullptr}, {"from", nullptr}}},
           {"history",
            {{"after", UINT64_MAX}, {"capture", nullptr}, {"from", nullptr}, {"keys_only", false}}}}
          .dump()));
  const bool behind = state.range(0) != 0;
  // The numbers are unsigned, so `through` must be at least 512 here and 256 below, or the
  // position would wrap round; the fill has written far more than that. A head of 10,000 gives
  // 9,488.
  const std::uint64_t assets = head["assets"]["through"].get<std::uint64_t>() - (behind ? 512 : 0);
  const std::uint64_t history =
      head["history"]["through"].get<std::uint64_t>() - (behind ? 256 : 0);
  // The pages start from their head in both cases; only the assets and history fall behind.
  const std::string body =
      Json{{"vault", byte_json(vault_id())},
           {"mode", "poll"},
           {"after", head["through"]},
           {"pages", Json::array()},
           {"assets", {{"after", assets}, {"capture", nullptr}, {"from", nullptr}}},
           {"history",
            {{"after", history}, {"capture", nullptr}, {"from", nullptr}, {"keys_only", false}}}}
          .dump();
  std::size_t served = 0;
  for (auto _ : state) {
    const std::string a = f.sync_text(c, body);
    if (a.find(R"("history":)") == std::string::npos) state.SkipWithError("no history plane");
    served = a.size();
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  state.counters["answer_bytes"] = static_cast<double>(served);
}

// ---- SQLite alone, the same rows ----

struct Bare {
  sqlite3* db = nullptr;
  std::int64_t next_seq = 1;

  void exec(const char* sql) { bench::relay::exec_or_throw(db, sql); }

  // Inserts the next `count` records with one prepared statement. The caller opens and commits the
  // transaction; without one, SQLite would commit each row by itself. ?1 serves as both seq and
  // number.
  void insert(int count) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO h (vault_id, actor, seq, nonce, ciphertext, number) VALUES "
                       "(1, 7, ?1, ?2, ?3, ?1)",
                       -1, &st, nullptr);
    for (int i = 0; i < count; ++i) {
      const relay::HistoryRecord r = record(static_cast<std::uint64_t>(next_seq));
      sqlite3_bind_int64(st, 1, next_seq++);
      // SQLITE_TRANSIENT has SQLite copy the bytes: the statement keeps its bindings after the
      // reset, while `r` ends with each pass.
      sqlite3_bind_blob(st, 2, r.nonce.data(), 24, SQLITE_TRANSIENT);
      sqlite3_bind_blob(st, 3, r.ciphertext.data(), static_cast<int>(r.ciphertext.size()),
                        SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }

  explicit Bare(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    // With the write-ahead log and synchronous=FULL each commit syncs the log, so every timed
    // transaction pays for durable storage once.
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    // Each insert also keeps up two indexes, the unique coordinate and h_number, besides the table
    // itself.
    exec(
        "CREATE TABLE h (id INTEGER PRIMARY KEY, vault_id INTEGER NOT NULL, actor BIGINT NOT "
        "NULL, seq BIGINT NOT NULL, blob BLOB, nonce BLOB, ciphertext BLOB, number BIGINT, "
        "UNIQUE (vault_id, actor, seq)); CREATE INDEX h_number ON h (vault_id, number)");
    for (int s = 0; s < kRecords; s += 1'000) {
      exec("BEGIN");
      insert(1'000);
      exec("COMMIT");
    }
  }
  ~Bare() { sqlite3_close(db); }
};

void BM_SqliteHistoryInsert256(benchmark::State& state) {
  // Statics are destroyed in reverse order, so `b` closes its database before `dir` goes. Both are
  // made on the first call, ahead of the timed loop.
  static relay::testing::TempFolder dir;
  static Bare b((dir.path() / "bare.db").string());
  for (auto _ : state) {
    b.exec("BEGIN");
    b.insert(kHistoryPush);
    b.exec("COMMIT");
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

// Rates are of wall time: the relay's work is on its own threads.
BENCHMARK(BM_HistoryPush256)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();
BENCHMARK(BM_AssetPush128)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();
// Polls add nothing to the vault, so they may repeat until two seconds are filled; the pushes have
// a fixed count, which bounds how far they grow it.
BENCHMARK(BM_ThreePlanePoll)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_SqliteHistoryInsert256)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();
