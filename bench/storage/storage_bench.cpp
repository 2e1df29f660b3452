/*
 * Builds one vault in the temporary directory on first use and runs the storage calls against it,
 * with `setup()` holding the vault and its loaded configuration for all three benchmarks. The
 * summary and the inventory go through `beside_du`, which times the call and then `du` in the same
 * iteration and checks that the call gave the expected counts. The clean-up refills the vault
 * before each iteration and leaves its attachments deleted at the end. The inventory expects the
 * full vault, so it has to run before the clean-up, as the order of registration has it.
 */
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/quiet_run.hpp"
#include "client/features/storage/storage.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/atomic_write.hpp"

// The storage view over a vault of 10,000 notes and 5,000 attachments in
// 500 folders (250 of notes, 250 below "assets"): the summary and the
// inventory, each timed beside `du -sb` over the same folder; and a
// clean-up of 1,000 unmentioned attachments to the Trash, with the
// longest time one path held `FileWriteLock`.
namespace {

namespace storage = nolvi::features::storage;
namespace stdfs = std::filesystem;

constexpr int kNotes = 10'000;
constexpr int kAttachments = 5'000;
constexpr int kFolders = 250;  // of each kind
constexpr int kCleaned = 1'000;

// The number alone decides the path, so the set-up, the refill and the clean-up requests all agree
// on it: 1,003 gives group 1,003 % 250 = 3, hence "assets/group-3/file-1003.png".
std::string attachment(int i) {
  return "assets/group-" + std::to_string(i % kFolders) + "/file-" + std::to_string(i) + ".png";
}

struct Setup {
  stdfs::path root;
  stdfs::path vault;
  std::unique_ptr<nolvi::kernel::config::AppState> state;
};

Setup& setup() {
  // Built once in a process, at the first call; the benchmarks call it before their loops, so the
  // building is not timed. What an earlier run left is removed first, since stray files would
  // upset the counts checked later.
  static Setup s = [] {
    const stdfs::path root = stdfs::temp_directory_path() / "nolvi-storage-bench";
    stdfs::remove_all(root);
    const stdfs::path vault = root / "vault";
    for (int f = 0; f < kFolders; ++f) {
      stdfs::create_directories(vault / ("folder-" + std::to_string(f)));
      stdfs::create_directories(vault / ("assets/group-" + std::to_string(f)));
    }
    // Attachments below kCleaned stay unmentioned; half the others are
    // named by a note.
    for (int i = 0; i < kAttachments; ++i) {
      std::ofstream(vault / attachment(i)) << std::string(2048, 'a');
    }
    for (int n = 0; n < kNotes; ++n) {
      std::string text = "# Note " + std::to_string(n) + "\n\n";
      for (int line = 0; line < 20; ++line) text += "Some words of a line of the note.\n";
      // Skips the first 1,000 attachments and wraps round the other 4,000: note 0 names file
      // 1,000, note 3,998 names file 4,998 and note 4,000 names file 1,000 again. Odd notes name
      // nothing, so the odd files stay unmentioned too.
      const int named = kCleaned + n % (kAttachments - kCleaned);
      if (n % 2 == 0) text += "![[file-" + std::to_string(named) + ".png]]\n";
      std::ofstream(vault / ("folder-" + std::to_string(n % kFolders)) /
                    ("note-" + std::to_string(n) + ".md"))
          << text;
    }
    // The id "v1" is the one the benchmarks pass to the storage calls.
    std::ofstream(root / "config.toml") << "version = 1\n\n[[vaults]]\nid = \"v1\"\nname = \"B\"\n"
                                           "path = \""
                                        << vault.string() << "\"\n";
    ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    auto loaded = nolvi::kernel::config::AppState::load_from(root / "config.toml");
    return Setup{root, vault,
                 std::make_unique<nolvi::kernel::config::AppState>(std::move(*loaded))};
  }();
  return s;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// `body` returns false when its call failed or gave a wrong result, which ends the benchmark. The
// framework's own time covers both the call and `du`, so the separate figures are in the counters.
template <class Body>
void beside_du(benchmark::State& state, Body body) {
  Setup& s = setup();
  double ours_ms = 0, du_ms = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!body(s)) {
      state.SkipWithError("the storage call failed");
      return;
    }
    ours_ms += ms_since(start);
    start = std::chrono::steady_clock::now();
    if (!bench_support::quiet_run({"du", "-sb", s.vault.string()})) {
      state.SkipWithError("du could not be run");
      return;
    }
    du_ms += ms_since(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_ms / n;
  state.counters["du_ms"] = du_ms / n;
  state.counters["ours_over_du"] = du_ms > 0 ? ours_ms / du_ms : 0;
}

void BM_Summary(benchmark::State& state) {
  beside_du(state, [](Setup& s) {
    auto sums = storage::storage_summary(*s.state, s.root / "data", "v1");
    benchmark::DoNotOptimize(sums);
    return sums.has_value() && sums->notes_count == kNotes;
  });
}
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_Inventory(benchmark::State& state) {
  beside_du(state, [](Setup& s) {
    storage::Sources sources;
    sources.data_root = s.root / "data";
    auto inv = storage::build_inventory(sources, "v1", s.vault);
    benchmark::DoNotOptimize(inv);
    // One row a file: 10,000 notes and 5,000 attachments make 15,000.
    return inv.has_value() && inv->rows.size() == kNotes + kAttachments;
  });
}
BENCHMARK(BM_Inventory)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Each iteration puts the 1,000 unmentioned attachments back and cleans
// them up again; the counters give the mean run and the longest hold.
void BM_CleanUp1000(benchmark::State& state) {
  Setup& s = setup();
  nolvi::kernel::fs::FileWriteLock lock;
  storage::Sources sources;
  sources.data_root = s.root / "data";
  std::vector<storage::UnusedAsset> requests;
  for (int i = 0; i < kCleaned; ++i) {
    requests.push_back({attachment(i), storage::DeleteScope::LocalOnly});
  }
  double longest_ms = 0;
  std::uint32_t scans = 0;
  for (auto _ : state) {
    // Untimed: the Trash is emptied so that files of the same names do not pile up from one
    // iteration to the next, and the attachments are written again for the same requests to find.
    state.PauseTiming();
    stdfs::remove_all(s.root / "xdg");
    for (int i = 0; i < kCleaned; ++i) {
      std::ofstream(s.vault / attachment(i)) << std::string(2048, 'a');
    }
    state.ResumeTiming();
    storage::CleanupProbe probe;
    auto report = storage::clean_unused(*s.state, lock, sources, "v1", requests, &probe);
    // A partial clean-up counts as a failure, since its time would stand for less work.
    if (!report || report->deleted != static_cast<std::uint32_t>(kCleaned)) {
      state.SkipWithError(report ? "not everything was deleted" : report.error().message().c_str());
      return;
    }
    // The maximum over all iterations, from nanoseconds to milliseconds (2,500,000 gives 2.5),
    // while `scans` keeps the last iteration's count.
    longest_ms = std::max(longest_ms, static_cast<double>(probe.longest_hold_ns) / 1e6);
    scans = probe.scans;
  }
  state.counters["longest_hold_ms"] = longest_ms;
  state.counters["scans"] = scans;
}
BENCHMARK(BM_CleanUp1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
