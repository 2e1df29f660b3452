/*
 * Times a large folder going back and forth inside one temporary vault. The setup writes the
 * configuration, registers the stores with an App, creates each note with its history and then
 * indexes the vault, all before the timed loop starts. The loop gets its write access from that
 * App and flips a flag after each whole move, so an iteration starts where the last one left the
 * folder and nothing is restored in between.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "client/features/derived/derived.hpp"
#include "client/features/files/folders.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/platform/shell/app.hpp"

// A folder of 5,000 notes (50 subfolders of 100) moved with `move_folder`
// into another folder and back, every note indexed and with a history
// timeline: the one rename, then every note's history follow, the read of
// its text and its re-index. Reported: milliseconds per move and notes
// carried per second.
namespace {

namespace stdfs = std::filesystem;
namespace files = nolvi::features::files;

constexpr int kFolders = 50;
constexpr int kNotesPerFolder = 100;

// Nothing here deletes the folder on disk, so whoever takes a Setup has to destroy `app` and then
// remove `base`.
struct Setup {
  stdfs::path base;
  std::unique_ptr<nolvi::platform::shell::App> app;
};

Setup make_setup() {
  std::string pattern = (stdfs::temp_directory_path() / "nolvi-bench-move-XXXXXX").string();
  Setup s;
  s.base = stdfs::path(::mkdtemp(pattern.data()));
  const stdfs::path vault = s.base / "vault";
  stdfs::create_directories(vault / "Archive");
  // The unnamed stream closes at the end of this statement, so the file is complete when load_from
  // reads it below.
  std::ofstream(s.base / "config.toml")
      << "version = 1\n\n[[vaults]]\nid = \"v1\"\nname = \"Bench\"\npath = \"" << vault.string()
      << "\"\n";
  s.app = std::make_unique<nolvi::platform::shell::App>(
      nolvi::platform::shell::PackageInfo{"nolvi", "bench"});
  auto states = [&](auto state) { s.app->states().manage(std::move(state)); };
  auto loaded = nolvi::kernel::config::AppState::load_from(s.base / "config.toml");
  states(std::make_shared<nolvi::kernel::config::AppState>(std::move(*loaded)));
  states(std::make_shared<nolvi::kernel::fs::FileWriteLock>());
  auto exhaustion = std::make_shared<nolvi::kernel::exhaustion::ExhaustionState>();
  states(exhaustion);
  auto cache = std::make_shared<nolvi::kernel::cache_db::CacheDb>(
      s.base / "data", *exhaustion, nolvi::features::derived::index_writer());
  states(cache);
  auto history =
      std::make_shared<nolvi::features::history::db::HistoryDb>(s.base / "data", *exhaustion);
  states(history);

  for (int f = 0; f < kFolders; ++f) {
    for (int n = 0; n < kNotesPerFolder; ++n) {
      const std::string rel = fmt::format("Work/f{:02}/note {:03}.md", f, n);
      // Each note links to the next number, and the remainder wraps the last one: note 99 gives
      // (99 + 1) % 100 = 0 and links to note 000. The same bare names occur in all 50 subfolders.
      const std::string text =
          fmt::format("# Note {} of {}\n\n- a task [[note {:03}]] #tag\n- another line\n", n, f,
                      (n + 1) % kNotesPerFolder);
      stdfs::create_directories((vault / rel).parent_path());
      std::ofstream(vault / rel, std::ios::binary) << text;
      nolvi::features::history::capture::capture_written_page(
          *s.app, "v1", rel, nolvi::features::history::capture::RevisionKind::Created,
          nolvi::features::history::capture::Provenance::observed(), {},
          {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
  }
  (void)cache->reconcile_paths("v1", vault, nolvi::kernel::cache_db::ReconcileScope::all());
  return s;
}

void BM_MoveFolderOfFiveThousandNotes(benchmark::State& state) {
  Setup s = make_setup();
  auto writes = files::page_writes(*s.app);
  if (!writes) {
    state.SkipWithError("the page writes are not registered");
    return;
  }
  std::uint64_t carried = 0;
  bool archived = false;
  for (auto _ : state) {
    // Work moved into Archive becomes Archive/Work, which is the source path of the way back.
    auto moved = archived ? files::folders::move_folder(*writes, "v1", "Archive/Work", "")
                          : files::folders::move_folder(*writes, "v1", "Work", "Archive");
    // A move counts only if it carried 50 * 100 = 5,000 notes. Otherwise the run stops, since the
    // next source path relies on a whole move.
    if (!moved || moved->notes.size() != kFolders * kNotesPerFolder) {
      state.SkipWithError("the folder did not move whole");
      break;
    }
    carried += moved->notes.size();
    archived = !archived;
  }
  state.counters["notes_per_s"] =
      benchmark::Counter(static_cast<double>(carried), benchmark::Counter::kIsRate);
  s.app.reset();
  stdfs::remove_all(s.base);
}
// Wall time includes waits that processor time leaves out, and the rate counter is divided by it
// too. Four moves make two round trips.
BENCHMARK(BM_MoveFolderOfFiveThousandNotes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4);

}  // namespace
