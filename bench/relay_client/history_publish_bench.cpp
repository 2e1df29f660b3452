// The history lane's publication against a real relay on loopback: 10,000
// pending records of this device (texts of 256 bytes, sealed and pushed in
// batches of 256) settled as stored, and 32 MiB of history texts (eight of
// 4 MiB) moved to blobs and uploaded in 1008 KiB parts before their records
// go. Each run starts from a fresh relay and store; seeding them is not
// timed.
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=history_publish

#include <benchmark/benchmark.h>

#include <sodium.h>

#include <filesystem>

#include "bench/client/history_store.hpp"
#include "bench/relay_client/bound_vault.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"

namespace {

using namespace nolvi::bench;
namespace hl = nolvi::features::sync::drive::history_lane;
namespace hb = nolvi::history_bench;
namespace sync = nolvi::features::sync;

// Both benchmarks go through publish_run, which takes the number of small records and of big texts
// to seed. Each iteration fills a store, rewrites its rows as this device's pending records, adds
// the big texts, builds a context over store and relay, and times one publish_history call. The
// seeding helpers open history.db on connections of their own and are done before HistoryDb is
// built over the same root.
constexpr std::uint64_t kActor = 7;
constexpr std::size_t kBigTexts = 8;
// Sealing adds 16 bytes, so 4,194,288 plain bytes become exactly 4,194,304.
constexpr std::size_t kBigText = 4 * 1024 * 1024 - 16;  // sealed: 4 MiB

class BenchClock final : public hl::LaneClock {
 public:
  // A fixed time keeps runs alike, and it lies after the 1,700,000,000,000 that the big texts'
  // records carry as minted_at_ms.
  std::int64_t now_ms() const override { return 1'750'000'000'000; }
};

// Makes every seeded record this device's, pending on the vault's root.
bool make_pending(const std::filesystem::path& root) {
  auto conn = nolvi::sqlstore::Connection::open(root / "v1" / "history.db",
                                                nolvi::sqlstore::OpenMode::Existing);
  // Without a WHERE clause the statement takes in all rows. The actor literal is kActor in eight
  // bytes, and the plane has to equal the root the context is given. SQLite evaluates
  // randomblob(24) for each row, so each record gets its own nonce.
  return conn && conn->exec(
                         "UPDATE history_records SET plane = "
                         "x'ABABABABABABABABABABABABABABABAB', actor = x'0000000000000007', "
                         "shared = 0, nonce = randomblob(24)")
                     .has_value();
}

// Adds `count` revisions holding distinct texts of `size` bytes.
bool add_big_texts(const std::filesystem::path& root, std::size_t count, std::size_t size) {
  auto conn = nolvi::sqlstore::Connection::open(root / "v1" / "history.db",
                                                nolvi::sqlstore::OpenMode::Existing);
  if (!conn) return false;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t> text(size);
    randombytes_buf(text.data(), text.size());
    // The hash is stored with the content row and is also what the record's content column names,
    // so both inserts use this one value.
    const auto hash = nolvi::features::history::capture::content_address(text);
    auto st = conn->prepare("INSERT INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, 0)");
    if (!st || !st->bind_blob(1, hash) || !st->bind_blob(2, text) || !st->run()) return false;
    // The page comes from the SELECT, so with no pages in the store this would insert nothing and
    // still succeed; the store has to be filled first.
    auto rec = conn->prepare(
        "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
        "nonce, path, revision_kind, actors, provenance, content, content_state) SELECT "
        "x'ABABABABABABABABABABABABABABABAB', x'0000000000000007', ?1, 'revision', id, "
        "1700000000000, 1, 0, randomblob(24), 'big.md', 'save', x'0101', 'observed', ?2, "
        "'present' FROM history_pages LIMIT 1");
    // Numbering starts at 1,000,000, far above the at most 10,000 records asked of fill; eight
    // texts take 1,000,000 to 1,000,007.
    if (!rec || !rec->bind(1, static_cast<std::int64_t>(1'000'000 + i)) ||
        !rec->bind_blob(2, hash) || !rec->run()) {
      return false;
    }
  }
  return true;
}

void publish_run(benchmark::State& state, long records, std::size_t big_texts) {
  for (auto _ : state) {
    state.PauseTiming();
    BoundVault vault;
    const auto root = hb::make_root("publish");
    if (!vault.ready || !hb::fill(root, {.records = records, .pages = 100, .content_bytes = 256}) ||
        !make_pending(root) || !add_big_texts(root, big_texts, kBigText)) {
      state.SkipWithError("the relay or the store could not be set up");
      break;
    }
    nolvi::kernel::exhaustion::ExhaustionState exhaustion;
    nolvi::features::history::db::HistoryDb history(root, exhaustion);
    hb::BenchAccountStore account(root / "account.db");
    sync::db::SyncDb sync_db(root, exhaustion, false);
    sync::drive::state::SyncState sync_state;
    BenchClock clock;
    RelayClient client = vault.device(vault.token_a);
    sync::relay_client::RoundBudget budget;
    sync::relay_client::RoundRelay relay{client, budget, vault.write, vault.root};
    sp::Key history_key;
    history_key.data()[0] = 5;
    // Members are filled by position. The last stays empty, as this run publishes and folds
    // nothing itself.
    const hl::HistoryLaneContext cx{relay,  history,      account, sync_db,     sync_state,
                                    "v1",   &history_key, clock,   vault.vault, vault.root,
                                    kActor, false,        {}};
    hl::TransferBudget transfer{relay};
    state.ResumeTiming();

    auto done = hl::publish::publish_history(cx, transfer);

    state.PauseTiming();
    if (!done) state.SkipWithError(done.error().message().c_str());
    std::filesystem::remove_all(root);
    state.ResumeTiming();
  }
}

void BM_HistoryPublish10kRecords(benchmark::State& state) { publish_run(state, 10'000, 0); }
BENCHMARK(BM_HistoryPublish10kRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HistoryPublish32MiBInParts(benchmark::State& state) {
  // One small record is seeded beside the eight big ones and is left out of the byte count, which
  // is 8 x 4 MiB = 32 MiB of sealed text an iteration.
  publish_run(state, 1, kBigTexts);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kBigTexts * (kBigText + 16)));
}
BENCHMARK(BM_HistoryPublish32MiBInParts)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
