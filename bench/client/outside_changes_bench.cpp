/*
 * Measures two steps of the watcher's work directly, with hand-made input in place of real file
 * events. Both benchmarks build a temporary vault whose App and fixture share one watch state and
 * one cache. The first rewrites the notes with the timer paused and then delivers the same event
 * list again. The second records the files, renames their folder, times the pass that has to
 * recognise them, and renames the folder back so that the next iteration meets the same tree.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/features/derived/derived.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/watch/watch.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/platform/shell/app.hpp"

// What other programs' changes cost once the watcher has delivered them:
// a batch of 1,000 notes edited elsewhere in an indexed vault with history
// (index reconcile, one history revision a note under the file write lock,
// the chunked events), and the presence-and-identity pass over a folder of
// 5,000 notes (50 subfolders of 100) that arrived from a vanished folder
// without a rename event (one walk, one identity match and one map update
// a note).
namespace {

namespace stdfs = std::filesystem;
namespace watch = nolvi::features::watch;
namespace watcher = nolvi::platform::watcher;

constexpr std::string_view kVault = "v1";

stdfs::path make_root(std::string_view tag) {
  // mkdtemp writes the final name over the X's in place, so the pattern has to be a string of its
  // own that can be changed.
  std::string pattern =
      (stdfs::temp_directory_path() / ("nolvi-bench-" + std::string(tag) + "-XXXXXX")).string();
  return stdfs::path(::mkdtemp(pattern.data()));
}

void write_note(const stdfs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The order of the members matters: `root` is built from `base`, so `base` has to stay declared
// before it.
struct Vault {
  stdfs::path base = make_root("outside");
  stdfs::path root = base / "vault";
  std::unique_ptr<nolvi::platform::shell::App> app = std::make_unique<nolvi::platform::shell::App>(
      nolvi::platform::shell::PackageInfo{"nolvi", "bench"});
  std::shared_ptr<watch::WatchState> state = std::make_shared<watch::WatchState>();
  std::shared_ptr<nolvi::kernel::cache_db::CacheDb> cache;

  Vault() {
    stdfs::create_directories(root);
    nolvi::kernel::exhaustion::ExhaustionState exhaustion;
    cache = std::make_shared<nolvi::kernel::cache_db::CacheDb>(
        base / "data", exhaustion, nolvi::features::derived::index_writer());
    app->states().manage(state);
    app->states().manage(std::make_shared<nolvi::kernel::fs::FileWriteLock>());
    app->states().manage(cache);
    app->states().manage(
        std::make_shared<nolvi::features::history::db::HistoryDb>(base / "data", exhaustion));
  }
  ~Vault() {
    app.reset();
    stdfs::remove_all(base);
  }
  // The observed-files map as an arm at generation 1 builds it.
  void observe() {
    // Filled as a local and moved in at the end, so the lock is held for the assignment alone. The
    // generation is the same 1 that the folder pass is given.
    watch::ObservedFiles map(std::string(kVault), 1);
    for (auto& [path, id] : watch::observed::scan_files(root, root)) {
      map.insert(std::move(path), id);
    }
    *state->observed.lock() = std::move(map);
  }
};

void BM_BatchOf1000OutsideEditedNotes(benchmark::State& state) {
  Vault v;
  std::vector<watcher::Event> events;
  for (int i = 0; i < 1000; ++i) {
    const stdfs::path file = v.root / fmt::format("note-{:04}.md", i);
    write_note(file, fmt::format("# Note {}\n\n- first text\n", i));
    events.push_back({watcher::EventKind::modify(watcher::Change::Data), {file}});
  }
  (void)nolvi::features::derived::reconcile_vault(*v.cache, kVault, v.root);
  // Goes into every note's text, so each delivery finds content that differs from the last. Rounds
  // 1 to 5 have one digit each, so between them a note changes its text but not its length.
  int round = 0;
  auto deliver = [&] {
    watch::batch::handle_batch(*v.app, 1, std::string(kVault), v.root, v.base / "config.toml",
                               std::nullopt, events);
  };
  deliver();  // every note adopted by history once
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int i = 0; i < 1000; ++i) {
      write_note(v.root / fmt::format("note-{:04}.md", i),
                 fmt::format("# Note {}\n\n- edited elsewhere, round {}\n", i, round));
    }
    state.ResumeTiming();
    deliver();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_PassOverAFolderOf5000MovedNotes(benchmark::State& state) {
  Vault v;
  // Vault-relative paths under the old folder name, such as "A/sub-00/note-00.md". They are
  // collected once and fit every iteration, because the folder is back at A before the next one
  // starts.
  nolvi::features::lifecycle::PathSet known;
  for (int f = 0; f < 50; ++f) {
    const stdfs::path folder = v.root / "A" / fmt::format("sub-{:02}", f);
    stdfs::create_directories(folder);
    for (int n = 0; n < 100; ++n) {
      // All 5,000 notes hold the same text, so their content could not tell one from another.
      write_note(folder / fmt::format("note-{:02}.md", n), "# Note\n\nSome text.\n");
      known.insert(fmt::format("A/sub-{:02}/note-{:02}.md", f, n));
    }
  }
  std::size_t changes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Has to run before the rename, so that the map holds the paths under A. The rename keeps each
    // file's inode, so the files found under B are still the ones recorded here.
    v.observe();
    stdfs::rename(v.root / "A", v.root / "B");
    // A new list for each iteration, so the count read from it below belongs to one pass and does
    // not add up over the run.
    watch::ChangeList list;
    state.ResumeTiming();
    auto found = watch::observed::presence_and_identity_pass(*v.state, 1, kVault, v.root,
                                                             {v.root / "B"}, known, list);
    benchmark::DoNotOptimize(found);
    state.PauseTiming();
    changes = list.changes.size();
    stdfs::rename(v.root / "B", v.root / "A");
    // Pause and resume have to pair up within the iteration, as the next one begins with a pause
    // of its own.
    state.ResumeTiming();
  }
  state.counters["renames"] = static_cast<double>(changes);
  state.SetItemsProcessed(state.iterations() * 5000);
}

BENCHMARK(BM_BatchOf1000OutsideEditedNotes)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PassOverAFolderOf5000MovedNotes)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
