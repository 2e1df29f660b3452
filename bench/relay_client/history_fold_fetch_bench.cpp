// The history lane's intake against a real relay on loopback: 10,000 peer
// records (texts of 256 bytes, sealed under the history key) folded into a
// fresh history.db in answers of 256 records each with its cursor (goal:
// under 1 s), and 64 owed texts of 512 KiB fetched from the relay, opened,
// checked and stored. Sealing, uploading and seeding are not timed.
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=history_fold

#include <benchmark/benchmark.h>

#include <sodium.h>

#include <deque>
#include <filesystem>

#include "bench/client/history_store.hpp"
#include "bench/relay_client/bound_vault.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "sync-protocol/seal.hpp"

namespace {

using namespace nolvi::bench;
namespace hl = nolvi::features::sync::drive::history_lane;
namespace hb = nolvi::history_bench;
namespace sync = nolvi::features::sync;
namespace frame = nolvi::sync_protocol::history_frame;

// Two benchmarks run the history lane's intake over throwaway stores. The fold benchmark seals its
// records once, then gives each iteration a new Lane and hands it the same records in slices, in
// sequence order. The fetch benchmark sets up relay, store, blobs and owed rows anew in each
// iteration, as its blob ids repeat, and then makes one fetch call. Both reach the lane through
// Lane::context, so sealing and context have to agree on key and vault root.
constexpr std::uint64_t kActor = 7;
// The seeding INSERT in the fetch benchmark spells this actor as the eight-byte literal
// x'0000000000000003', so a new value here has to be changed there too.
constexpr std::uint64_t kPeer = 3;
constexpr std::size_t kRecords = 10'000;
constexpr std::size_t kAnswer = 256;
constexpr std::size_t kTexts = 64;
constexpr std::size_t kText = 512 * 1024;

sp::Key history_key() {
  sp::Key key;
  key.data()[0] = 5;
  return key;
}

// The lane's stores under a fresh data root, and the context over them.
struct Lane : hb::LaneStores {
  Lane() : LaneStores("intake") {}
  sp::Key key = history_key();

  // The context holds the address of this object's key and is built over its stores, so it must
  // not be used once the Lane is gone. The braces fill members by position, so their order has to
  // follow HistoryLaneContext.
  hl::HistoryLaneContext context(hl::HistoryRelay& relay, const BoundVault& vault) {
    return hl::HistoryLaneContext{relay,
                                  history,
                                  account,
                                  sync_db,
                                  sync_state,
                                  "v1",
                                  &key,
                                  clock,
                                  vault.vault,
                                  vault.root,
                                  kActor,
                                  false,
                                  hl::merge::fold_history_records};
  }
};

void BM_HistoryFold10kRecords(benchmark::State& state) {
  BoundVault vault;
  if (!vault.ready) {
    state.SkipWithError("the relay could not be set up");
    return;
  }
  const sp::Key key = history_key();
  // 10,000 revisions of 100 pages, each under its own nonce.
  std::deque<sp::Bytes> sealed;
  std::vector<hl::RelayHistoryRecord> records;
  records.reserve(kRecords);
  for (std::size_t i = 0; i < kRecords; ++i) {
    frame::Revision rev;
    rev.page = filled(static_cast<std::uint8_t>(i % 100));
    rev.path = "page-" + std::to_string(i % 100) + ".md";
    rev.actors = {kPeer};
    std::string text(256, 'x');
    // The index keeps the texts distinct and adds one to four bytes: 257 in all for record 0, 260
    // for record 9,999.
    text += std::to_string(i);
    rev.content.value = frame::HistoryContent::Inline{sp::Bytes(text.begin(), text.end()), true};
    sp::Nonce nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    // Actor, sequence and nonce go into the seal and again into the record below, and the two must
    // agree. Appending to a deque leaves earlier elements where they are, so a view of
    // sealed.back() stays good as the loop goes on; a vector could move them.
    sealed.push_back(nolvi::sync_protocol::seal::seal_history_record(
        key, nonce, vault.root, kPeer, i + 1, std::nullopt,
        frame::encode_records({1'700'000'000'000 + i, rev})));
    records.push_back({kPeer, i + 1, nonce, sealed.back(), std::nullopt});
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that reset() can tear the stores down inside the pause below, not at the
    // closing brace after timing has resumed.
    auto lane = std::make_unique<Lane>();
    if (!hb::fill(lane->root, {.records = 0})) {
      state.SkipWithError("the store could not be set up");
      break;
    }
    RelayClient client = vault.device(vault.token_a);
    sync::relay_client::RoundBudget budget;
    sync::relay_client::RoundRelay relay{client, budget, vault.write, vault.root};
    const hl::HistoryLaneContext cx = lane->context(relay, vault);
    state.ResumeTiming();

    for (std::size_t at = 0; at < records.size(); at += kAnswer) {
      const std::size_t n = std::min(kAnswer, records.size() - at);
      // The cursor is the sequence of the slice's last record, since record i has sequence i + 1:
      // the first call passes 1 to 256 with cursor 256, the fortieth 9,985 to 10,000 with cursor
      // 10,000.
      auto done = hl::merge::fold_history_records(cx, std::span(records).subspan(at, n),
                                                  static_cast<std::uint64_t>(at + n));
      if (!done) {
        state.SkipWithError(done.error().message().c_str());
        break;
      }
    }

    state.PauseTiming();
    lane.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_HistoryFold10kRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HistoryFetch64TextsOf512KiB(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    BoundVault vault;
    auto lane = std::make_unique<Lane>();
    if (!vault.ready || !hb::fill(lane->root, {.records = 0})) {
      state.SkipWithError("the relay or the store could not be set up");
      break;
    }
    RelayClient client = vault.device(vault.token_a);
    sync::relay_client::RoundBudget budget;
    sync::relay_client::RoundRelay relay{client, budget, vault.write, vault.root};
    const hl::HistoryLaneContext cx = lane->context(relay, vault);
    // Each text sealed and stored on the relay, and a peer's record owing it.
    auto conn = nolvi::sqlstore::Connection::open(lane->root / "v1" / "history.db",
                                                  nolvi::sqlstore::OpenMode::Existing);
    bool seeded = conn && conn->exec("INSERT INTO history_pages (id) VALUES (zeroblob(16))");
    // The first failure ends the seeding, and the check after the loop reports it, a failed open
    // included.
    for (std::size_t i = 0; seeded && i < kTexts; ++i) {
      std::vector<std::uint8_t> text(kText);
      randombytes_buf(text.data(), text.size());
      const Id16 blob = filled(static_cast<std::uint8_t>(i + 1));
      sp::Nonce nonce{};
      randombytes_buf(nonce.data(), nonce.size());
      const sp::Bytes ciphertext =
          nolvi::sync_protocol::seal::seal_history_blob(lane->key, nonce, vault.root, blob, text);
      auto put =
          relay.put_history_blob(vault.vault, blob, frame::encode_sealed_blob(nonce, ciphertext));
      seeded = put && put->index() == 0;
      // Taken over the plain text, as is blob_len below (524,288, without what sealing adds), so
      // that the text can be checked once it is opened.
      const auto sha = nolvi::features::history::capture::content_address(text);
      // A peer's revision whose text is not in the store: own is 0, the state is 'owed', no
      // content hash is set, and the blob columns say what to fetch and which nonce it was sealed
      // with.
      auto st = conn->prepare(
          "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
          "path, revision_kind, actors, provenance, content_state, blob, blob_len, blob_sha, "
          "blob_nonce) VALUES (?1, x'0000000000000003', ?2, 'revision', zeroblob(16), 1000, 0, 1, "
          "'big.md', 'save', x'0103', 'observed', 'owed', ?3, ?4, ?5, ?6)");
      seeded = seeded && st && st->bind_blob(1, vault.root) &&
               st->bind(2, static_cast<std::int64_t>(i + 1)) && st->bind_blob(3, blob) &&
               st->bind(4, static_cast<std::int64_t>(kText)) && st->bind_blob(5, sha) &&
               st->bind_blob(6, nonce) && st->run();
    }
    if (!seeded) {
      state.SkipWithError("the owed texts could not be seeded");
      break;
    }
    hl::TransferBudget transfer{relay};
    state.ResumeTiming();

    auto done = hl::transfer::fetch_owed(cx, transfer);

    state.PauseTiming();
    if (!done) state.SkipWithError(done.error().message().c_str());
    lane.reset();
    state.ResumeTiming();
  }
  // Counts plain text: 64 texts of 512 KiB are 32 MiB an iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTexts * kText));
}
BENCHMARK(BM_HistoryFetch64TextsOf512KiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
