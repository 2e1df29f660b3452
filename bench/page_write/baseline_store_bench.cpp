#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/page_write/sync_store.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings/seed.hpp"

// The baseline row a sync page write leaves: one page's baseline stored
// over the one it had, 1,000 pages in one write batch as a projection
// stretch writes them (the journal and synchronous FULL of sync.db, its
// secure_delete), then the batch committed. Each turn stores every page's
// baseline for a text whose one paragraph names the turn, so every store
// replaces the row's bytes, as a pull of changed pages does. Forms:
// `Encode` only encodes the baselines (what the store call does before
// its statement), `Store` stores the baselines already encoded and
// commits (the encoding not timed), `StoreSameSize` the same with texts
// whose encoded baseline keeps the row's size (the turn's mark keeps its
// width), `StoreAgain` is `Store` again, the control for the machine's
// movement. `StoreLoaded` is the shape of a projection stretch: 64 pages
// a batch, each page's stored baseline read just before its new one is
// stored (so the old row's pages are in the store's cache, as after the
// write's projection), the stores and each commit timed, not the reads.
// Run with --benchmark_enable_random_interleaving=true and repetitions to
// alternate them. Figures: processor time a page.
namespace {

namespace sync = nolvi::features::sync;
using namespace nolvi::bench::page_write;

constexpr int kPages = 1'000;
// The pages a projection stretch writes under one commit.
constexpr int kStretch = 64;

// About 5 KB of prose; the first paragraph names `turn`, padded to a
// fixed width when `fixed` so that every turn's text has the same size.
std::string page_text(int i, long turn, bool fixed) {
  std::string mark = std::to_string(turn);
  if (fixed) mark = std::string(12 - std::min<std::size_t>(12, mark.size()), '0') + mark;
  std::string text = "# Page " + std::to_string(i) + "\n\nEdited in turn " + mark + ".\n";
  for (int p = 0; text.size() < 5'000; ++p)
    text += "\nParagraph " + std::to_string(p) + " of page " + std::to_string(i) +
            ": a few words that make a note look like one, with a [[link]] and a #tag.\n";
  return text;
}

std::optional<nolvi::sync_mappings_wire::Baseline> baseline_of(const std::string& text) {
  auto seeded = nolvi::sync_mappings::seed::seed_baseline(text);
  if (!seeded) return std::nullopt;
  return std::move(*seeded);
}

// The store with every page's first baseline.
struct Store : SyncStore {
  std::vector<sync::db::PageId> pages;
  long turn = 0;

  Store() : SyncStore("nolvi-bench-baseline") {
    if (!db) return;
    pages = seed_pages(kPages, [&](int i, const sync::db::PageId& page) {
      auto baseline = baseline_of(page_text(i, 0, false));
      return baseline && db->store_baseline(kLocal, page, *baseline);
    });
  }
  bool ready() const { return pages.size() == kPages; }
};

Store& store() {
  static Store s;
  return s;
}

enum class Form : std::uint8_t { Encode, Store, StoreSameSize, StoreAgain, StoreLoaded };

// Stores `encoded` over each page's baseline in batches of kStretch, each
// old baseline read first; the processor time of the stores and commits,
// or none when a call failed.
std::optional<double> store_loaded(benchmark::State& state, Store& s,
                                   const std::vector<nolvi::sync_protocol::Bytes>& encoded) {
  double timed = 0;
  for (int from = 0; from < kPages; from += kStretch) {
    sync::db::SyncDb::WriteBatch writes = s.db->batch_writes(kLocal);
    for (int i = from; i < std::min(kPages, from + kStretch); ++i) {
      auto old = s.db->load_baseline(kLocal, s.pages[i]);
      const double start = cpu_seconds();
      if (!old || !*old || !s.db->store_encoded_baseline(kLocal, s.pages[i], encoded[i])) {
        state.SkipWithError("a baseline did not load or store");
        return std::nullopt;
      }
      timed += cpu_seconds() - start;
    }
    const double start = cpu_seconds();
    if (!writes.commit()) {
      state.SkipWithError("the batch did not commit");
      return std::nullopt;
    }
    timed += cpu_seconds() - start;
  }
  return timed;
}

void baseline_store(benchmark::State& state, Form form) {
  Store& s = store();
  time_turns(state, s.ready(), kPages, [&]() -> std::optional<double> {
    const long turn = ++s.turn;
    std::vector<nolvi::sync_mappings_wire::Baseline> baselines;
    baselines.reserve(kPages);
    for (int i = 0; i < kPages; ++i) {
      auto baseline = baseline_of(page_text(i, turn, form == Form::StoreSameSize));
      if (!baseline) {
        state.SkipWithError("a page did not seed");
        return std::nullopt;
      }
      baselines.push_back(std::move(*baseline));
    }
    std::vector<nolvi::sync_protocol::Bytes> encoded;
    encoded.reserve(kPages);
    const double start = cpu_seconds();
    for (const auto& baseline : baselines)
      encoded.push_back(nolvi::sync_mappings_wire::codec::encode_baseline(baseline));
    if (form == Form::Encode) return cpu_seconds() - start;
    if (form == Form::StoreLoaded) return store_loaded(state, s, encoded);
    const double stored_from = cpu_seconds();
    sync::db::SyncDb::WriteBatch writes = s.db->batch_writes(kLocal);
    for (int i = 0; i < kPages; ++i) {
      if (!s.db->store_encoded_baseline(kLocal, s.pages[i], encoded[i])) {
        state.SkipWithError("a baseline did not store");
        return std::nullopt;
      }
    }
    if (!writes.commit()) {
      state.SkipWithError("the batch did not commit");
      return std::nullopt;
    }
    return cpu_seconds() - stored_from;
  });
}

void BM_BaselineEncode(benchmark::State& state) { baseline_store(state, Form::Encode); }
void BM_BaselineStore(benchmark::State& state) { baseline_store(state, Form::Store); }
void BM_BaselineStoreSameSize(benchmark::State& state) {
  baseline_store(state, Form::StoreSameSize);
}
void BM_BaselineStoreAgain(benchmark::State& state) { baseline_store(state, Form::StoreAgain); }
void BM_BaselineStoreLoaded(benchmark::State& state) { baseline_store(state, Form::StoreLoaded); }

BENCHMARK(BM_BaselineEncode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselineStore)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselineStoreSameSize)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselineStoreAgain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselineStoreLoaded)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
