// Page blobs on one relay in this process: blob containers of 8
// snapshots of 120,000 bytes each (containers/s), reads of 512 refs to
// 4 KiB snapshots (reads/s), a compaction pruning 10,000 frames (ms), and
// a 16 MiB compaction fetched part by part (MB/s). Beside them the nearest
// floor: the same bytes stored as one history blob, SQLite selecting the
// same 512 chunk rows and deleting the same 10,000 frame rows, and a
// history blob read in frames.

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "bench/relay/bound_vault.hpp"
#include "bench/relay/ids.hpp"
#include "relay/json/json.hpp"
#include "relay/testing/testing.hpp"
#include "sync-protocol/blobs.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"

namespace {

using nolvi::relay::json::Json;
namespace relay = nolvi::relay;
namespace sp = nolvi::sync_protocol;

constexpr int kContainerBlobs = 8;
// Eight of these make 960,000 bytes a container, the size BM_HistoryBlobPut sends in its one blob.
constexpr std::size_t kContainerBlob = 120'000;
constexpr int kReadRefs = 512;
constexpr std::size_t kReadBlob = 4'096;
// Both the frames laid down and the cut that prunes them take this number, so a compaction covers
// its page's frames exactly.
constexpr int kPruned = 10'000;
// Must stay a multiple of the 1,048,576-byte step in BM_BlobPart, which counts every part as
// whole.
constexpr std::int64_t kPartBlob = 16 * 1024 * 1024;
// Not a multiple of the 1,032,192-byte step: four full frames make 4,128,768 bytes and a fifth
// brings the last 65,536.
constexpr std::int64_t kHistoryBlob = 4 * 1024 * 1024;

using bench::relay::byte_json;

using bench::relay::numbered_id;

// The tags keep the benchmarks' ids apart, as they share one vault: two uses of the same number
// meet only if their tags are equal.
relay::Id16 id(std::uint8_t tag, int n) { return numbered_id(tag, n); }

const relay::Id16 kVault = id(0x51, 0);

// Bytes that depend on place and seed: seed 3 gives 3, 34, 65, and at i = 9 the sum 282 wraps to
// 26. The pattern repeats every 256 bytes.
relay::Bytes filler(std::size_t n, int seed) {
  relay::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

// One relay with vault kVault bound for a device, its headers and the
// store's access.
struct Bound {
  relay::testing::Server server;
  httplib::Headers headers;
  relay::VaultAccess access;
  // Counts on across benchmarks and calls, so that neither containers nor compactions meet a page
  // they have used before.
  int next_page = 0;

  Bound() {
    auto v = bench::relay::bind_vault(server.port(), kVault, "b@example.com");
    headers = v.headers;
    access = v.access;
  }

  relay::Store& store() { return server.relay().store(); }

  // Fills a page's slot directly in the store, past the HTTP routes. A failed call and a slot left
  // unfilled both throw, because the reads that follow need the blob there.
  void force(const relay::Id16& page, relay::SlotKind kind, relay::Bytes bytes,
             std::optional<relay::VersionVector> cut, const relay::Id16& seal) {
    relay::SlotBlob b{std::move(cut), {}, std::move(bytes), seal};
    auto r = store().force_slot(kVault, page, kind, b, 0);
    if (!r || !*r) throw std::runtime_error("a slot was not filled");
  }

  // Frames 1..n of actor 7 on the page, through the store.
  void frames(const relay::Id16& page, int n) {
    // Batches of at most 4,000 frames: 10,000 go in as 1 to 4,000, 4,001 to 8,000 and 8,001 to
    // 10,000, where the test against n cuts the last one short.
    for (int first = 1; first <= n; first += 4'000) {
      relay::SyncBatch b;
      b.access = access;
      b.mode = relay::SyncMode::Push;
      b.registry_at = UINT64_MAX;
      relay::PageAsk ask;
      ask.page = page;
      for (int s = first; s < first + 4'000 && s <= n; ++s) {
        relay::Envelope e;
        e.vault = kVault;
        e.page = page;
        e.actor = 7;
        e.seq = static_cast<std::uint64_t>(s);
        e.ciphertext.assign(100, static_cast<std::uint8_t>(s));
        ask.upload.push_back(std::move(e));
      }
      b.pages.push_back(std::move(ask));
      auto r = store().sync_batch(b);
      // Each batch asks for one page, so the first page result is the whole outcome.
      if (!r || r->pages.at(0).refused) throw std::runtime_error("frames were refused");
    }
  }

  std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server.port());
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    return c;
  }
};

// One relay serves all the benchmarks here that need one, so each runs on a store that holds what
// the earlier ones left behind.
Bound& bound() {
  static Bound b;
  return b;
}

std::string vault_path() { return "/vaults/" + sp::hex_lower(kVault); }

void BM_Container(benchmark::State& state) {
  Bound& b = bound();
  auto c = b.client();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<sp::blobs::ContainerEntry> entries;
    for (int i = 0; i < kContainerBlobs; ++i) {
      // Every entry goes to a new page, so no snapshot replaces another: 60 containers fill 480
      // pages.
      entries.push_back({id(0xc0, b.next_page++),
                         sp::blobs::BlobKind::Snapshot,
                         {},
                         std::nullopt,
                         filler(kContainerBlob, i)});
    }
    const relay::Bytes body = sp::blobs::encode_container(entries);
    state.ResumeTiming();
    auto r = c->Post(vault_path() + "/blobs", b.headers, std::string(body.begin(), body.end()),
                     "application/octet-stream");
    // A container can be answered with status 200 and still name refused entries, so the body is
    // searched as well.
    if (!r || r->status != 200 || r->body.find("refused") != std::string::npos) {
      state.SkipWithError("a container was refused");
    }
  }
  state.counters["containers_per_s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  // MB means a million bytes: one container counts as 0.96.
  state.counters["MB_per_s"] = benchmark::Counter(
      state.iterations() * kContainerBlobs * kContainerBlob / 1e6, benchmark::Counter::kIsRate);
}

// The same bytes in one request: a history blob.
void BM_HistoryBlobPut(benchmark::State& state) {
  Bound& b = bound();
  auto c = b.client();
  const relay::Bytes data = filler(kContainerBlobs * kContainerBlob, 3);
  // The request body is one byte 1, 24 bytes of 5, the data's length and then the data. It is
  // built once, ahead of the loop, so the timing covers the requests alone.
  std::string frame(1, '\x01');
  frame.append(24, '\x05');
  // Writes the length seven bits at a time, lowest first, with the top bit set on every byte but
  // the last. 960,000 becomes 80 cc 3a: remainder 0, then 7,500 leaves 76, then 58 ends it.
  for (std::uint64_t v = data.size();; v >>= 7) {
    frame.push_back(static_cast<char>(v >= 0x80 ? (v & 0x7f) | 0x80 : v));
    if (v < 0x80) break;
  }
  frame.append(data.begin(), data.end());
  int n = 0;
  for (auto _ : state) {
    // A new id for each request, so every PUT stores another blob though the bytes are the same.
    auto r = c->Put(vault_path() + "/history-blobs/" + sp::hex_lower(id(0xd0, n++)), b.headers,
                    frame, "application/octet-stream");
    if (!r || r->status != 200) state.SkipWithError("a history blob was refused");
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Read512(benchmark::State& state) {
  Bound& b = bound();
  Json refs = Json::array();
  // MinTime may have the library call this function more than once; the same 512 slots are then
  // forced again with equal bytes and seals, and the refs stay right.
  for (int i = 0; i < kReadRefs; ++i) {
    const relay::Id16 page = id(0xe0, i);
    b.force(page, relay::SlotKind::Snapshot, filler(kReadBlob, i), std::nullopt, id(0xe1, i));
    refs.push_back(
        Json{{"page", byte_json(page)}, {"kind", "snapshot"}, {"seal", byte_json(id(0xe1, i))}});
  }
  const std::string body = Json{{"refs", refs}}.dump();
  auto c = b.client();
  for (auto _ : state) {
    auto r = c->Post(vault_path() + "/blobs/read", b.headers, body, "application/json");
    // 512 blobs of 4,096 bytes make 2,097,152, so a shorter body cannot hold them all; the size
    // shows this without parsing.
    if (!r || r->status != 200 || r->body.size() < kReadRefs * kReadBlob) {
      state.SkipWithError("a read failed");
    }
  }
  state.counters["reads_per_s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  state.counters["refs_per_s"] =
      benchmark::Counter(state.iterations() * kReadRefs, benchmark::Counter::kIsRate);
}

void BM_CompactionPrune10000(benchmark::State& state) {
  Bound& b = bound();
  auto c = b.client();
  for (auto _ : state) {
    state.PauseTiming();
    // Pruning uses the frames up, so each iteration lays 10,000 new ones on a fresh page while the
    // clock is paused.
    const relay::Id16 page = id(0xf0, b.next_page++);
    b.frames(page, kPruned);
    // The cut names actor 7 up to 10,000, which takes in every frame just written. The
    // compaction's own ciphertext is only 64 bytes, so storing it adds little to the time of
    // pruning.
    const std::string body =
        Json{{"vault", byte_json(kVault)},
             {"mode", "push"},
             {"registry_at", 0},
             {"pages", Json::array({{{"page", byte_json(page)},
                                     {"compaction",
                                      {{"cut", {{"7", kPruned}}},
                                       {"nonce", byte_json(relay::Bytes(24, 1))},
                                       {"ciphertext", byte_json(filler(64, 1))}}}}})}}
            .dump();
    state.ResumeTiming();
    auto r = c->Post("/sync", b.headers, body, "application/json");
    if (!r || r->body.find(R"("compaction":"stored")") == std::string::npos) {
      state.SkipWithError("a compaction was not stored");
    }
  }
  // Counts frames, not requests: one compaction a second shows as 10,000.
  state.counters["frames_pruned_per_s"] =
      benchmark::Counter(state.iterations() * kPruned, benchmark::Counter::kIsRate);
}

void BM_BlobPart(benchmark::State& state) {
  Bound& b = bound();
  const relay::Id16 page = id(0xa5, 0), seal = id(0xa6, 0);
  // The compaction is given a cut that is present but empty, where the snapshots of BM_Read512
  // pass none at all.
  b.force(page, relay::SlotKind::Compaction, filler(kPartBlob, 9), relay::VersionVector{}, seal);
  auto c = b.client();
  const std::string path = vault_path() + "/pages/" + sp::hex_lower(page) +
                           "/blob-part?kind=compaction&seal=" + sp::hex_lower(seal) + "&offset=";
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // Sixteen requests a pass, at offsets 0 to 15,728,640, one after the other on the same
    // connection.
    for (std::int64_t at = 0; at < kPartBlob; at += 1'048'576) {
      auto r = c->Get(path + std::to_string(at), b.headers);
      if (!r || r->status != 200) state.SkipWithError("a part failed");
      bytes += 1'048'576;
    }
  }
  state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

// A history blob read in frames: the relay's other blob download.
void BM_HistoryFrames(benchmark::State& state) {
  Bound& b = bound();
  auto c = b.client();
  const relay::Bytes data = filler(kHistoryBlob, 4);
  // Goes into the store directly and before the loop, so only the reading is timed.
  relay::HistoryBlobWrite w{b.access, {id(0xd9, 0), relay::Bytes(24, 2), data}, INT64_MAX / 2, 0};
  if (auto r = b.store().put_history_blob(w); !r) throw std::runtime_error("no history blob");
  const std::string path =
      vault_path() + "/history-blobs/" + sp::hex_lower(id(0xd9, 0)) + "?offset=";
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (std::int64_t at = 0; at < kHistoryBlob; at += 1'032'192) {
      auto r = c->Get(path + std::to_string(at), b.headers);
      if (!r || r->status != 200) state.SkipWithError("a frame failed");
      // The last frame is shorter: at offset 4,128,768 just 65,536 bytes remain, and counting a
      // full step would overstate the rate.
      bytes += std::min<std::int64_t>(1'032'192, kHistoryBlob - at);
    }
  }
  state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

// ---- SQLite alone, the same rows ----

struct Bare {
  sqlite3* db = nullptr;
  // Members are destroyed after the destructor's body has run, so the database is closed before
  // its folder goes.
  relay::testing::TempFolder dir;

  void exec(const char* sql) { bench::relay::exec_or_throw(db, sql); }

  Bare() {
    sqlite3_open((dir.path() / "bare.db").string().c_str(), &db);
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    // `c` holds one row per blob, keyed by seal and offset. `f` starts empty, and
    // BM_SqliteDelete10000 fills it; its unique key leads with page and actor, as the delete's
    // condition does.
    exec(
        "CREATE TABLE c (seal BLOB NOT NULL, chunk_offset BIGINT NOT NULL, bytes BLOB NOT NULL, "
        "PRIMARY KEY (seal, chunk_offset));"
        "CREATE TABLE f (id INTEGER PRIMARY KEY, page BLOB NOT NULL, actor BIGINT NOT NULL, seq "
        "BIGINT NOT NULL, nonce BLOB NOT NULL, ciphertext BLOB NOT NULL, UNIQUE (page, actor, "
        "seq))");
    // One transaction for all 512 rows, so that the set-up syncs once instead of at every row.
    exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO c VALUES (?1, 0, ?2)", -1, &st, nullptr);
    for (int i = 0; i < kReadRefs; ++i) {
      // The same seals and bytes as BM_Read512 puts into the relay.
      const auto seal = id(0xe1, i);
      const auto blob = filler(kReadBlob, i);
      sqlite3_bind_blob(st, 1, seal.data(), 16, SQLITE_TRANSIENT);
      sqlite3_bind_blob(st, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec("COMMIT");
  }
  ~Bare() { sqlite3_close(db); }
};

Bare& bare() {
  static Bare b;
  return b;
}

void BM_SqliteSelect512(benchmark::State& state) {
  Bare& b = bare();
  sqlite3_stmt* st = nullptr;
  // Prepared once for the whole run; each lookup then only binds a seal, steps and resets.
  sqlite3_prepare_v2(b.db, "SELECT bytes FROM c WHERE seal = ?1 AND chunk_offset = 0", -1, &st,
                     nullptr);
  for (auto _ : state) {
    for (int i = 0; i < kReadRefs; ++i) {
      const auto seal = id(0xe1, i);
      sqlite3_bind_blob(st, 1, seal.data(), 16, SQLITE_TRANSIENT);
      // Keeps the compiler from dropping the fetch. The pointer is good only until the reset that
      // follows.
      if (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_blob(st, 0));
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  // A pass over all 512 rows counts as one read, to match one request of BM_Read512.
  state.counters["reads_per_s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_SqliteDelete10000(benchmark::State& state) {
  Bare& b = bare();
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(
      b.db, "INSERT INTO f (page, actor, seq, nonce, ciphertext) VALUES (?1, 7, ?2, ?3, ?4)", -1,
      &ins, nullptr);
  int page = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto p = id(0xf0, page++);
    const relay::Bytes nonce(24, 0), ct(100, 1);
    // Filling the page has its own transaction, committed while the clock is paused, so its sync
    // is not charged to the delete.
    b.exec("BEGIN");
    for (int s = 1; s <= kPruned; ++s) {
      sqlite3_bind_blob(ins, 1, p.data(), 16, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 2, s);
      sqlite3_bind_blob(ins, 3, nonce.data(), 24, SQLITE_TRANSIENT);
      sqlite3_bind_blob(ins, 4, ct.data(), 100, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    b.exec("COMMIT");
    state.ResumeTiming();
    // The clock already runs here: preparing the delete, running it and committing it are all
    // timed.
    sqlite3_stmt* del = nullptr;
    sqlite3_prepare_v2(b.db, "DELETE FROM f WHERE page = ?1 AND actor = 7 AND seq <= ?2", -1, &del,
                       nullptr);
    sqlite3_bind_blob(del, 1, p.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_int64(del, 2, kPruned);
    b.exec("BEGIN");
    sqlite3_step(del);
    sqlite3_finalize(del);
    // With synchronous=FULL the commit waits for the log to be synced, so the floor includes
    // making the deletion durable.
    b.exec("COMMIT");
  }
  sqlite3_finalize(ins);
  state.counters["frames_pruned_per_s"] =
      benchmark::Counter(state.iterations() * kPruned, benchmark::Counter::kIsRate);
}

}  // namespace

// Rates are of wall time: the relay's work is on its own threads.
BENCHMARK(BM_Container)->Unit(benchmark::kMillisecond)->Iterations(60)->UseRealTime();
BENCHMARK(BM_HistoryBlobPut)->Unit(benchmark::kMillisecond)->Iterations(60)->UseRealTime();
BENCHMARK(BM_Read512)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SqliteSelect512)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
// Ten iterations are few because each first needs 10,000 frames written, 100,000 in all; the
// SQLite delete below takes the same count.
BENCHMARK(BM_CompactionPrune10000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_SqliteDelete10000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_BlobPart)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_HistoryFrames)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
