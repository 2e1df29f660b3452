// The store's side of a device's push, as a round of many changed pages
// sends it: batches of 32 pages, each page taking the next frame (1 KiB of
// ciphertext) of an actor it already holds frames of, into a vault of
// 4,000 pages of 8 frames each. The batches go straight to the store's
// sync_batch (no front, no wire reading, no answer text), so the figure is
// the store's: its statements, the commit, and the log's sync and
// checkpoint on threads of their own. The measure is the process's
// processor time a batch of 32 frames.
//
// Beside it, untouched by changes to the relay, the same rows inserted into
// a bare SQLite table with the relay's unique key, in one transaction a
// batch: the control that shows how the machine's speed moved between
// runs, and the floor.
//
// BM_PushBatchesPostgres: the same pushes with the store in a PostgreSQL
// database of a throwaway cluster (relay/testing/postgres.hpp). The store's
// work is then mostly the database server's, in processes of its own, so
// the measure is the wall time a batch.

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/relay/bound_vault.hpp"
#include "bench/relay/ids.hpp"
#include "relay/testing/postgres.hpp"
#include "relay/testing/testing.hpp"
#include "sync-protocol/sha256.hpp"

namespace {

namespace relay = nolvi::relay;
namespace sp = nolvi::sync_protocol;

constexpr int kPages = 4'000;
constexpr int kFramesFilled = 8;
constexpr int kPagesABatch = 32;
constexpr std::size_t kCiphertext = 1'024;
constexpr std::uint64_t kActor = 7;

relay::Id16 page(int n) { return bench::relay::numbered_id(0xb0, n); }

relay::Envelope frame(int page_no, std::uint64_t seq) {
  relay::Envelope e;
  e.vault = bench::relay::vault_id();
  e.page = page(page_no);
  e.actor = kActor;
  e.seq = seq;
  e.nonce.fill(static_cast<std::uint8_t>(seq + static_cast<std::uint64_t>(page_no)));
  e.ciphertext.assign(kCiphertext, static_cast<std::uint8_t>(seq * 31 + page_no));
  return e;
}

// One relay in this process, its vault filled, and each page's next seq.
struct Filled {
  relay::testing::Server server;
  relay::VaultAccess access;
  std::vector<std::uint64_t> next = std::vector<std::uint64_t>(kPages, 1);
  int cursor = 0;

  // The store in the folder, or in the PostgreSQL database at `db`.
  explicit Filled(const std::string& db = "") : server(true, {}, db) {
    access =
        bench::relay::bind_vault(server.port(), bench::relay::vault_id(), "f@example.com").access;
    for (int round = 0; round < kFramesFilled; ++round) {
      for (int p = 0; p < kPages; p += kPagesABatch) push(p);
    }
  }

  relay::SyncBatch batch_from(int first) {
    relay::SyncBatch b;
    b.access = access;
    b.device = kActor;
    b.mode = relay::SyncMode::Push;
    b.registry_at = UINT64_MAX;
    for (int q = first; q < first + kPagesABatch; ++q) {
      relay::PageAsk ask;
      ask.page = page(q);
      ask.upload.push_back(frame(q, next[static_cast<std::size_t>(q)]++));
      b.pages.push_back(std::move(ask));
    }
    return b;
  }

  void push(int first) {
    const relay::SyncBatch b = batch_from(first);
    auto r = server.relay().store().sync_batch(b);
    if (!r || r->kind != relay::SyncResult::Kind::Ok) throw std::runtime_error("a push failed");
    for (const auto& po : r->pages) {
      if (po.refused) throw std::runtime_error("a frame was refused");
    }
  }
};

Filled& filled() {
  static Filled f;
  return f;
}

Filled& filled_postgres() {
  static Filled f([] {
    auto url = relay::testing::PostgresCluster::shared().fresh_database();
    if (!url) throw std::runtime_error(url.error());
    return *url;
  }());
  return f;
}

void push_batches(benchmark::State& state, Filled& f) {
  for (auto _ : state) {
    state.PauseTiming();
    const relay::SyncBatch b = f.batch_from(f.cursor);
    f.cursor = (f.cursor + kPagesABatch) % kPages;
    state.ResumeTiming();
    auto r = f.server.relay().store().sync_batch(b);
    if (!r || r->kind != relay::SyncResult::Kind::Ok) state.SkipWithError("a push failed");
  }
  state.counters["frames_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kPagesABatch), benchmark::Counter::kIsRate);
}

void BM_PushBatches(benchmark::State& state) { push_batches(state, filled()); }

void BM_PushBatchesPostgres(benchmark::State& state) { push_batches(state, filled_postgres()); }

// ---- SQLite alone, the same rows (the control) ----

struct Bare {
  relay::testing::TempFolder dir;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  std::vector<std::uint64_t> next = std::vector<std::uint64_t>(kPages, 1);
  int cursor = 0;

  void exec(const char* sql) { bench::relay::exec_or_throw(db, sql); }

  void batch() {
    exec("BEGIN");
    for (int q = cursor; q < cursor + kPagesABatch; ++q) {
      const relay::Envelope e = frame(q, next[static_cast<std::size_t>(q)]++);
      const auto leaf = sp::sha256(e.ciphertext);
      sqlite3_bind_blob(insert, 1, e.page.data(), 16, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 2, static_cast<std::int64_t>(e.seq));
      sqlite3_bind_blob(insert, 3, e.nonce.data(), 24, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 4, e.ciphertext.data(), static_cast<int>(e.ciphertext.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 5, leaf.data(), 32, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    exec("COMMIT");
    cursor = (cursor + kPagesABatch) % kPages;
  }

  Bare() {
    sqlite3_open((dir.path() / "bare.db").string().c_str(), &db);
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    exec(
        "CREATE TABLE f (id INTEGER PRIMARY KEY, page BLOB NOT NULL, actor BIGINT NOT NULL, seq "
        "BIGINT NOT NULL, kind INTEGER NOT NULL, nonce BLOB NOT NULL, ciphertext BLOB NOT NULL, "
        "leaf BLOB NOT NULL, UNIQUE (page, actor, seq))");
    sqlite3_prepare_v2(db,
                       "INSERT INTO f (page, actor, seq, kind, nonce, ciphertext, leaf) VALUES "
                       "(?1, 7, ?2, 0, ?3, ?4, ?5)",
                       -1, &insert, nullptr);
    for (int round = 0; round < kFramesFilled; ++round) {
      for (int p = 0; p < kPages; p += kPagesABatch) batch();
    }
  }
  ~Bare() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
};

void BM_SqliteBatches(benchmark::State& state) {
  static Bare b;
  for (auto _ : state) b.batch();
  state.counters["frames_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kPagesABatch), benchmark::Counter::kIsRate);
}

}  // namespace

// Processor time of the whole process: the store's log sync and checkpoint
// run on threads of its own. The pushes are a fixed count, so that two
// builds compared push onto pages of the same lengths.
BENCHMARK(BM_PushBatches)->Unit(benchmark::kMicrosecond)->Iterations(1500)->MeasureProcessCPUTime();
BENCHMARK(BM_PushBatchesPostgres)->Unit(benchmark::kMicrosecond)->Iterations(1500)->UseRealTime();
BENCHMARK(BM_SqliteBatches)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->MeasureProcessCPUTime();
