#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/page_write/sync_store.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings/seed.hpp"

// What a pull and a recovery ask of the baseline rows they do not change:
// 1,000 pages of about 5 KB, each with its baseline stored (a store far
// larger than sync.db's page cache, so a pass over the pages reads their
// rows from the file, as a round's passes do). Forms: `LookupDecoded`
// asks whether each page has a baseline by loading and decoding it,
// `LookupExists` by the inbound leg's lookup; `StoreSame` stores each
// page's baseline bytes over themselves, 64 pages a commit as a projection
// stretch does, `StoreSameByMark` the same telling the store the mark the
// bytes were read under. `LookupDecodedAgain` is `LookupDecoded` again,
// the control for the machine's movement. Run with
// --benchmark_enable_random_interleaving=true and repetitions to alternate
// them. Figures: processor time a page.
namespace {

namespace sync = nolvi::features::sync;
using namespace nolvi::bench::page_write;

constexpr int kPages = 1'000;
constexpr int kStretch = 64;

std::string page_text(int i) {
  std::string text = "# Page " + std::to_string(i) + "\n";
  for (int p = 0; text.size() < 5'000; ++p)
    text += "\n- Item " + std::to_string(p) + " of page " + std::to_string(i) +
            ": a few words that make a note look like one, with a [[link]] and a #tag.\n";
  return text;
}

struct Store : SyncStore {
  std::vector<sync::db::PageId> pages;
  std::vector<sync::db::SyncDb::MarkedBaseline> stored;

  Store() : SyncStore("nolvi-bench-baseline-reads") {
    if (!db) return;
    {
      sync::db::SyncDb::WriteBatch writes = db->batch_writes(kLocal);
      for (int i = 0; i < kPages; ++i) {
        auto page = db->ensure_page_id(kLocal, page_path(i));
        auto baseline = nolvi::sync_mappings::seed::seed_baseline(page_text(i));
        if (!page || !baseline || !db->store_baseline(kLocal, *page, *baseline)) return;
        pages.push_back(*page);
      }
      if (!writes.commit()) return;
    }
    for (const sync::db::PageId& page : pages) {
      auto read = db->load_marked_baseline(kLocal, page);
      if (!read || !*read || !(*read)->mark) break;
      stored.push_back(std::move(**read));
    }
    if (stored.size() != pages.size()) pages.clear();
  }
  bool ready() const { return pages.size() == kPages; }
};

Store& store() {
  static Store s;
  return s;
}

enum class Form : std::uint8_t { LookupDecoded, LookupExists, StoreSame, StoreSameByMark };

std::optional<double> lookups(benchmark::State& state, Store& s, Form form) {
  const double start = cpu_seconds();
  for (const sync::db::PageId& page : s.pages) {
    bool found = false;
    if (form == Form::LookupDecoded) {
      auto baseline = s.db->load_decoded_baseline(kLocal, page);
      found = baseline && baseline->has_value();
    } else {
      auto based = sync::drive::run::legs_in::has_baseline(*s.db, kLocal, page);
      found = based && *based;
    }
    if (!found) {
      state.SkipWithError("a baseline was not found");
      return std::nullopt;
    }
  }
  return cpu_seconds() - start;
}

std::optional<double> stores(benchmark::State& state, Store& s, Form form) {
  const double start = cpu_seconds();
  for (int from = 0; from < kPages; from += kStretch) {
    sync::db::SyncDb::WriteBatch writes = s.db->batch_writes(kLocal);
    for (int i = from; i < std::min(kPages, from + kStretch); ++i) {
      const auto& held = s.stored[static_cast<std::size_t>(i)];
      const std::optional<std::int64_t> mark =
          form == Form::StoreSameByMark ? held.mark : std::nullopt;
      if (!s.db->store_encoded_baseline(kLocal, s.pages[static_cast<std::size_t>(i)], held.bytes,
                                        mark)) {
        state.SkipWithError("a baseline did not store");
        return std::nullopt;
      }
    }
    if (!writes.commit()) {
      state.SkipWithError("the batch did not commit");
      return std::nullopt;
    }
  }
  return cpu_seconds() - start;
}

void baseline_reads(benchmark::State& state, Form form) {
  Store& s = store();
  time_turns(state, s.ready(), kPages, [&]() -> std::optional<double> {
    if (form == Form::LookupDecoded || form == Form::LookupExists) return lookups(state, s, form);
    return stores(state, s, form);
  });
}

void BM_BaselineLookupDecoded(benchmark::State& state) {
  baseline_reads(state, Form::LookupDecoded);
}
void BM_BaselineLookupExists(benchmark::State& state) { baseline_reads(state, Form::LookupExists); }
void BM_BaselineStoreSame(benchmark::State& state) { baseline_reads(state, Form::StoreSame); }
void BM_BaselineStoreSameByMark(benchmark::State& state) {
  baseline_reads(state, Form::StoreSameByMark);
}
void BM_BaselineLookupDecodedAgain(benchmark::State& state) {
  baseline_reads(state, Form::LookupDecoded);
}

BENCHMARK(BM_BaselineLookupDecoded)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BaselineLookupExists)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BaselineStoreSame)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BaselineStoreSameByMark)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BaselineLookupDecodedAgain)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
