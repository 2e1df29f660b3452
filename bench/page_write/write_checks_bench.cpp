#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/page_write/sync_store.hpp"
#include "client/features/sync/db/registry.hpp"
#include "client/features/sync/drive/registry/registry.hpp"

// The store reads a sync page write makes of its path under the file
// write lock, outside any transaction (as at the staging): whether its
// register is a tombstone and whether a stated move names the path. Two
// forms of the same answers: `TwoReads` asks the register and the moves
// in a statement each (each takes the store's lock and looks for a hot
// journal), `OneRead` asks both in one statement; `TwoReadsAgain` is the
// first form again, the control for the machine's movement. Run with
// --benchmark_enable_random_interleaving=true and repetitions to alternate
// them. The store (on disk below $TMPDIR) holds 1,000 registered pages;
// every call asks about one of them. Figures: processor time a page.
namespace {

namespace sync = nolvi::features::sync;
using namespace nolvi::bench::page_write;

constexpr int kPages = 1'000;

// The store with every page registered, its register live.
struct Store : SyncStore {
  std::vector<std::string> paths;

  Store() : SyncStore("nolvi-bench-write-checks") {
    if (!db) return;
    sync::db::SyncDb::WriteBatch writes = db->batch_writes(kLocal);
    for (int i = 0; i < kPages; ++i) {
      auto page = db->ensure_page_id(kLocal, page_path(i));
      if (!page || !db->put_page_registers(kLocal, {page_path(i), {}, 10, 5, *page, false})) return;
      paths.push_back(page_path(i));
    }
    if (!writes.commit()) paths.clear();
  }
  bool ready() const { return paths.size() == kPages; }
};

Store& store() {
  static Store s;
  return s;
}

enum class Form : std::uint8_t { TwoReads, OneRead, TwoReadsAgain };

// Whether the write goes ahead: no tombstone, no move.
bool may_write(sync::db::SyncDb& db, const std::string& path, Form form) {
  if (form == Form::OneRead) {
    auto facts = db.path_write_facts(kLocal, path);
    if (!facts) return false;
    if (facts->reg) {
      auto reg = sync::drive::registry::decode_local_register(path, *facts->reg);
      if (!reg || reg->removed) return false;
    }
    return !facts->moving;
  }
  auto reg = sync::drive::registry::load_page_register(db, kLocal, path);
  if (!reg || (*reg && (*reg)->removed)) return false;
  auto moving = db.path_in_transition(kLocal, path);
  return moving && !*moving;
}

void write_checks(benchmark::State& state, Form form) {
  Store& s = store();
  time_turns(state, s.ready(), s.paths.size(), [&]() -> std::optional<double> {
    const double start = cpu_seconds();
    for (const std::string& path : s.paths) {
      if (!may_write(*s.db, path, form)) {
        state.SkipWithError("a page's checks refused it");
        return std::nullopt;
      }
    }
    return cpu_seconds() - start;
  });
}

void BM_WriteChecksTwoReads(benchmark::State& state) { write_checks(state, Form::TwoReads); }
void BM_WriteChecksOneRead(benchmark::State& state) { write_checks(state, Form::OneRead); }
void BM_WriteChecksTwoReadsAgain(benchmark::State& state) {
  write_checks(state, Form::TwoReadsAgain);
}

BENCHMARK(BM_WriteChecksTwoReads)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriteChecksOneRead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriteChecksTwoReadsAgain)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
