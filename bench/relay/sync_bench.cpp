// The batch exchange on a vault of 500,000 frames (500 pages of 1,000
// frames of 100 ciphertext bytes, filled through the store): an empty
// poll, a push of 2,048 frames to a fresh page, a drain of one page's
// frames following its cursors, in frames/s, and one targeted answer of
// 64 pages' last 100 frames each (a device's catch-up of pending pages),
// in ms an answer. Beside them the floor SQLite
// sets for the same rows: inserting 2,048 frame rows (kind, nonce,
// ciphertext, leaf digest, change number) in one transaction into a table
// of 500,000, and selecting a page's rows in order.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "bench/relay/bound_vault.hpp"
#include "bench/relay/ids.hpp"
#include "relay/json/json.hpp"
#include "relay/testing/testing.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"

namespace {

using nolvi::relay::json::Json;
namespace relay = nolvi::relay;
namespace sp = nolvi::sync_protocol;

constexpr int kPagesFilled = 500;
constexpr int kFramesPerPage = 1'000;
// Both fill loops run to p + kFillBatch without checking against kPagesFilled, so a total that is
// no multiple would fill pages past the last one counted.
constexpr int kFillBatch = 5;  // pages a batch; kPagesFilled is a multiple
constexpr int kPushFrames = 2'048;
constexpr std::size_t kCiphertext = 100;

using bench::relay::byte_json;
using bench::relay::vault_id;

// The page number lies big-endian in the last two bytes: 500 is 0x01f4, so p[14] is 0x01 and p[15]
// is 0xf4. Numbers that differ by 65,536 would share an id.
relay::Id16 page(int n) {
  relay::Id16 p{};
  p[0] = 0xa0;
  p[14] = static_cast<std::uint8_t>(n >> 8);
  p[15] = static_cast<std::uint8_t>(n);
  return p;
}

// Everything but the page follows from seq, so the relay and the bare table get the same bytes.
// The fill values are cut to a byte: seq 9 gives a nonce of nines and a ciphertext of 279 - 256 =
// 23.
relay::Envelope frame(int page_no, std::uint64_t seq) {
  relay::Envelope e;
  e.vault = vault_id();
  e.page = page(page_no);
  e.actor = 7;
  e.seq = seq;
  e.nonce.fill(static_cast<std::uint8_t>(seq));
  e.ciphertext.assign(kCiphertext, static_cast<std::uint8_t>(seq * 31));
  return e;
}

// One relay in this process, its vault filled, and the device's headers.
struct Filled {
  // Declared first because the constructor's body needs the running server's port.
  relay::testing::Server server;
  httplib::Headers headers;
  // The change number an up-to-date device would send, one per filled frame: 500 * 1,000 =
  // 500,000. Later pushes don't move it.
  std::uint64_t through = 0;
  // Pushes take page numbers from here upward, so the filled pages keep exactly 1,000 frames for
  // the drain and the targeted answer.
  int next_page = kPagesFilled;

  Filled() {
    auto bound = bench::relay::bind_vault(server.port(), vault_id(), "s@example.com");
    headers = bound.headers;
    // The store takes the fill directly: 5 pages of 1,000 frames a batch.
    const relay::VaultAccess access = bound.access;
    for (int p = 0; p < kPagesFilled; p += kFillBatch) {
      relay::SyncBatch b;
      b.access = access;
      b.mode = relay::SyncMode::Push;
      b.registry_at = UINT64_MAX;
      for (int q = p; q < p + kFillBatch; ++q) {
        relay::PageAsk ask;
        ask.page = page(q);
        for (int s = 1; s <= kFramesPerPage; ++s) ask.upload.push_back(frame(q, s));
        b.pages.push_back(std::move(ask));
      }
      // An empty result is tested before its kind is read. A throw here leaves the static in
      // filled() uninitialized, and the next benchmark to call it starts the fill again.
      auto r = server.relay().store().sync_batch(b);
      if (!r || r->kind != relay::SyncResult::Kind::Ok) throw std::runtime_error("fill failed");
    }
    through = static_cast<std::uint64_t>(kPagesFilled) * kFramesPerPage;
  }

  // The answer's text; the client reads no more of it than it needs, so
  // that the time is the relay's.
  std::string sync_text(httplib::Client& c, const std::string& body) {
    auto r = c.Post("/sync", headers, body, "application/json");
    if (!r || r->status != 200) throw std::runtime_error("a sync request failed");
    return std::move(r->body);
  }

  // Parses the whole answer inside the caller's timing, which suits the short answer of a poll;
  // the benchmarks with large answers search the text of sync_text instead.
  Json sync(httplib::Client& c, const Json& body) { return Json::parse(sync_text(c, body.dump())); }
};

// The first caller pays for the fill, before its timed loop starts. The later ones share the same
// relay, with the pages that earlier pushes added.
Filled& filled() {
  static Filled f;
  return f;
}

Json envelope_json(const relay::Envelope& e) {
  return Json{{"vault", byte_json(e.vault)},
              {"page", byte_json(e.page)},
              {"actor", e.actor},
              {"seq", e.seq},
              {"kind", "Op"},
              {"nonce", byte_json(e.nonce)},
              {"ciphertext", byte_json(e.ciphertext)}};
}

void BM_EmptyPoll(benchmark::State& state) {
  Filled& f = filled();
  httplib::Client c("127.0.0.1", f.server.port());
  c.set_keep_alive(true);
  // Without this, Nagle's algorithm could hold back small writes on the kept connection and its
  // delay would be measured as the relay's.
  c.set_tcp_nodelay(true);
  const Json body{{"vault", byte_json(vault_id())},
                  {"mode", "poll"},
                  {"after", f.through},
                  {"pages", Json::array()}};
  for (auto _ : state) {
    Json a = f.sync(c, body);
    if (a["verdict"] != "ok") state.SkipWithError("not ok");
  }
  state.counters["polls_per_s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Push2048(benchmark::State& state) {
  Filled& f = filled();
  httplib::Client c("127.0.0.1", f.server.port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  for (auto _ : state) {
    // Building 2,048 envelopes and dumping them to text is the client's work, so it is kept out of
    // the time. Each iteration takes a new page number, since its seqs start again at 1.
    state.PauseTiming();
    const int p = f.next_page++;
    Json up = Json::array();
    for (int s = 1; s <= kPushFrames; ++s) up.push_back(envelope_json(frame(p, s)));
    const std::string body =
        Json{{"vault", byte_json(vault_id())},
             {"mode", "push"},
             {"registry_at", 0},
             {"pages", Json::array({{{"page", byte_json(page(p))}, {"upload", up}}})}}
            .dump();
    state.ResumeTiming();
    const std::string a = f.sync_text(c, body);
    // A substring search avoids parsing the answer within the timed part. It relies on the relay's
    // JSON having no space after the colon.
    if (a.find(R"("upload":"ok")") == std::string::npos) state.SkipWithError("refused");
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(state.iterations() * kPushFrames, benchmark::Counter::kIsRate);
}

void BM_Drain(benchmark::State& state) {
  Filled& f = filled();
  httplib::Client c("127.0.0.1", f.server.port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  std::int64_t frames = 0;
  int p = 0;
  for (auto _ : state) {
    // A null cursor asks for the page from its start. Each answer's cursor goes into the next
    // request until it comes back null, so one iteration is one whole page.
    Json from = nullptr;
    do {
      const Json body{
          {"vault", byte_json(vault_id())},
          {"mode", "targeted"},
          {"pages",
           Json::array(
               {{{"page", byte_json(page(p))}, {"have", Json::object()}, {"continue", from}}})}};
      const std::string a = f.sync_text(c, body.dump());
      // Each frame in the answer has one "kind" with a string value, so counting that text counts
      // frames without a parse.
      for (auto at = a.find(R"("kind":")"); at != std::string::npos;
           at = a.find(R"("kind":")", at + 1)) {
        ++frames;
      }
      const auto cursor =
          a.find(R"("page_cursor":)") + std::string_view(R"("page_cursor":)").size();
      // The cursor is either null or a flat object, cut out up to its first closing brace; a
      // nested object would be cut short. With the cursor at 14 and the brace at 20, substr(14, 7)
      // takes both braces. One page is asked, so the first cursor found is its own.
      from = a.compare(cursor, 4, "null") == 0
                 ? Json(nullptr)
                 : Json::parse(a.substr(cursor, a.find('}', cursor) + 1 - cursor));
    } while (!from.is_null());
    p = (p + 1) % kPagesFilled;
  }
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}

// The relay's time to serve one catch-up answer: 64 pages, each asked
// from its 900th frame, 6,400 frames in all.
void BM_TargetedAnswer64x100(benchmark::State& state) {
  Filled& f = filled();
  httplib::Client c("127.0.0.1", f.server.port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  constexpr int kAsked = 64;
  constexpr int kHave = kFramesPerPage - 100;
  // 500 / 64 gives 7 bodies, which cover pages 0 to 447; the last 52 pages are not asked. They are
  // built ahead so that the loop times only the request and its answer.
  std::string bodies[kPagesFilled / kAsked];
  for (int b = 0; b < kPagesFilled / kAsked; ++b) {
    Json pages = Json::array();
    for (int q = b * kAsked; q < (b + 1) * kAsked; ++q) {
      pages.push_back({{"page", byte_json(page(q))}, {"have", {{"7", kHave}}}});
    }
    bodies[b] =
        Json{{"vault", byte_json(vault_id())}, {"mode", "targeted"}, {"pages", pages}}.dump();
  }
  std::int64_t frames = 0;
  std::size_t bytes = 0;
  int b = 0;
  for (auto _ : state) {
    const std::string a = f.sync_text(c, bodies[b]);
    // Counting the frames in the text is left out of the time.
    state.PauseTiming();
    std::int64_t n = 0;
    for (auto at = a.find(R"("kind":")"); at != std::string::npos;
         at = a.find(R"("kind":")", at + 1)) {
      ++n;
    }
    // Having 900 of 1,000 frames leaves 100 a page, so 64 pages must bring 6,400. An answer cut
    // short by a size limit would look fast, and this check rejects it.
    if (n != kAsked * 100) state.SkipWithError("the answer did not carry every frame asked");
    frames += n;
    bytes += a.size();
    b = (b + 1) % (kPagesFilled / kAsked);
    state.ResumeTiming();
  }
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["answer_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

// ---- SQLite alone, the same rows ----

struct Bare {
  sqlite3* db = nullptr;
  int next_page = kPagesFilled;

  void exec(const char* sql) { bench::relay::exec_or_throw(db, sql); }

  // Inserts seqs first to last, both included, and leaves the transaction to the caller; outside
  // one, each row would be a commit of its own. Building the frame and hashing it happen here too,
  // so they count in the insert benchmark's time.
  void insert(int p, int first, int last) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO f (page, actor, seq, kind, nonce, ciphertext, leaf, change_no) "
                       "VALUES (?1, 7, ?2, 0, ?3, ?4, ?5, ?6)",
                       -1, &st, nullptr);
    const relay::Id16 id = page(p);
    for (int s = first; s <= last; ++s) {
      const relay::Envelope e = frame(p, s);
      const auto leaf = sp::sha256(e.ciphertext);
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the bindings don't depend on buffers that
      // end with each pass of the loop.
      sqlite3_bind_blob(st, 1, id.data(), 16, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, s);
      sqlite3_bind_blob(st, 3, e.nonce.data(), 24, SQLITE_TRANSIENT);
      sqlite3_bind_blob(st, 4, e.ciphertext.data(), static_cast<int>(e.ciphertext.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_blob(st, 5, leaf.data(), 32, SQLITE_TRANSIENT);
      // Gives each page a range of 10,000 numbers, wider than the 2,048 seqs used at most: page 3,
      // seq 7 becomes 30,007.
      sqlite3_bind_int64(st, 6, p * 10'000 + s);
      if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      // A statement that has been stepped must be reset before it takes new bindings.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }

  Bare(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    // In WAL mode, FULL syncs the log at every commit, so the insert benchmark includes the cost
    // of a durable commit.
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    // The UNIQUE constraint brings an index on (page, actor, seq), which each insert must maintain
    // and which lets the select read a page in seq order without sorting.
    exec(
        "CREATE TABLE f (id INTEGER PRIMARY KEY, page BLOB NOT NULL, actor BIGINT NOT NULL, seq "
        "BIGINT NOT NULL, kind INTEGER NOT NULL, nonce BLOB NOT NULL, ciphertext BLOB NOT NULL, "
        "leaf BLOB NOT NULL, change_no BIGINT NOT NULL, UNIQUE (page, actor, seq))");
    for (int p = 0; p < kPagesFilled; p += kFillBatch) {
      exec("BEGIN");
      for (int q = p; q < p + kFillBatch; ++q) insert(q, 1, kFramesPerPage);
      exec("COMMIT");
    }
  }
  ~Bare() { sqlite3_close(db); }
};

Bare& bare() {
  // Declared before the database, because statics are destroyed in reverse: the connection closes
  // before the folder goes.
  static nolvi::relay::testing::TempFolder dir;
  static Bare b((dir.path() / "bare.db").string());
  return b;
}

void BM_SqliteInsert2048(benchmark::State& state) {
  Bare& b = bare();
  for (auto _ : state) {
    b.exec("BEGIN");
    // A fresh page each time, as repeating one would break the UNIQUE constraint.
    b.insert(b.next_page++, 1, kPushFrames);
    b.exec("COMMIT");
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(state.iterations() * kPushFrames, benchmark::Counter::kIsRate);
}

void BM_SqliteSelectPage(benchmark::State& state) {
  Bare& b = bare();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(b.db,
                     "SELECT actor, seq, kind, nonce, ciphertext FROM f WHERE page = ?1 AND "
                     "actor = 7 AND seq > 0 ORDER BY seq",
                     -1, &st, nullptr);
  std::int64_t frames = 0;
  int p = 0;
  for (auto _ : state) {
    const relay::Id16 id = page(p);
    sqlite3_bind_blob(st, 1, id.data(), 16, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_blob(st, 4));
      ++frames;
    }
    sqlite3_reset(st);
    p = (p + 1) % kPagesFilled;
  }
  sqlite3_finalize(st);
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}

}  // namespace

// Rates are of wall time: the relay's work is on its own threads.
BENCHMARK(BM_EmptyPoll)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
// A fixed count bounds the growth: 20 pushes add 40,960 frames, about 8% of the filled vault, so
// the later benchmarks still meet nearly the same size.
BENCHMARK(BM_Push2048)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_Drain)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TargetedAnswer64x100)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SqliteInsert2048)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_SqliteSelectPage)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
