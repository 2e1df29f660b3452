#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "client/features/watch/watch.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/watcher/watcher.hpp"

// Arming the watcher: placing one watch per folder and walking the vault for
// the observed-files map, on a vault of 10,000 notes in 500 folders; the
// baseline is an arm with no vault (the configuration folder and the inbox
// only). And the delay from a write to the batch that reports it, whose
// floor is the 200 ms a path must stay quiet.
namespace {

namespace stdfs = std::filesystem;
namespace watch = nolvi::features::watch;
namespace watcher = nolvi::platform::watcher;

stdfs::path make_root(std::string_view tag) {
  std::string pattern =
      (stdfs::temp_directory_path() / ("nolvi-bench-" + std::string(tag) + "-XXXXXX")).string();
  return stdfs::path(::mkdtemp(pattern.data()));
}

void fill_vault(const stdfs::path& vault, int folders, int notes_per_folder) {
  for (int f = 0; f < folders; ++f) {
    stdfs::path folder = vault / fmt::format("folder-{:03}", f);
    stdfs::create_directories(folder);
    for (int n = 0; n < notes_per_folder; ++n) {
      std::ofstream(folder / fmt::format("note-{:02}.md", n)) << "# Note\n\nSome text.\n";
    }
  }
}

void arm(benchmark::State& state, bool with_vault) {
  const stdfs::path root = make_root("arm");
  ::setenv("NOLVI_DATA", (root / "data").c_str(), 1);
  const stdfs::path vault = root / "vault";
  stdfs::create_directories(vault);
  if (with_vault) fill_vault(vault, 500, 20);
  std::optional<watch::ArmedVault> armed;
  if (with_vault) armed = watch::ArmedVault{"0123456789abcdef", vault};

  nolvi::platform::shell::App app({"nolvi", "bench"});
  auto ws = std::make_shared<watch::WatchState>();
  app.states().manage(ws);
  for (auto _ : state) {
    if (auto ok = watch::start_watcher(app, armed, root / "cfg" / "config.toml"); !ok) {
      state.SkipWithError(ok.error().message().c_str());
      break;
    }
  }
  if (with_vault) {
    state.counters["files"] = static_cast<double>((*ws->observed.lock())->by_path().size());
  }
  ws->watcher.lock()->reset();
  stdfs::remove_all(root);
}

void BM_ArmVaultOf10000NotesIn500Folders(benchmark::State& state) { arm(state, true); }
void BM_ArmWithoutVault(benchmark::State& state) { arm(state, false); }

// Time from a file written in a watched folder to its batch on the
// delivery thread.
void BM_WriteToBatchDelay(benchmark::State& state) {
  const stdfs::path root = make_root("delay");
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t delivered = 0;
  auto w = watcher::Watcher::create([&](watcher::Batch) {
    std::lock_guard lock(m);
    ++delivered;
    cv.notify_all();
  });
  if (!w || !(*w)->watch(root, watcher::Recursive::Yes)) {
    state.SkipWithError("the watch could not be set up");
    return;
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::ofstream(root / fmt::format("note-{}.md", n++)) << "text\n";
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return delivered >= n; });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  w->reset();
  stdfs::remove_all(root);
}

BENCHMARK(BM_ArmVaultOf10000NotesIn500Folders)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ArmWithoutVault)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_WriteToBatchDelay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
