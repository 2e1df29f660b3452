#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "client/features/derived/derived.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/watch/watch.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/watcher/watcher.hpp"

// Arming the watcher: placing one watch per folder and walking the vault for
// the observed-files map, on a vault of 10,000 notes in 500 folders; the
// baseline is an arm with no vault (the configuration folder and the inbox
// only). And the delay from a write to the batch that reports it, whose
// floor is the 200 ms a path must stay quiet. And one batch of pages the
// sync projection just wrote, as a pull delivers them: the own-file check
// and the index taking them in, 40 pages of 5 KB a batch in a vault of
// 1,000 indexed pages (the handler thread's processor).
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

double thread_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Page `i` of about 5 KB; `edit` changes one paragraph of it.
std::string page_text(int i, int edit) {
  std::string text = fmt::format("# Page {}\n", i);
  for (int p = 0; text.size() < 5000; ++p) {
    text += fmt::format(
        "\nParagraph {} of page {}{}: a few words that make a note look like one, with a "
        "[[link]], a #tag and a sentence or two more.\n",
        p, i, p == edit % 8 ? fmt::format(" (edit {})", edit) : "");
  }
  return text;
}

void BM_ProjectedPagesBatch(benchmark::State& state) {
  constexpr int kPages = 1000;
  constexpr int kBatch = 40;
  constexpr std::string_view kVault = "0123456789abcdef";
  const stdfs::path root = make_root("projected");
  const stdfs::path data = root / "data";
  const stdfs::path vault = root / "vault";
  ::setenv("NOLVI_DATA", data.c_str(), 1);
  stdfs::create_directories(vault);
  for (int i = 0; i < kPages; ++i) {
    std::ofstream(vault / fmt::format("page-{:04}.md", i)) << page_text(i, 0);
  }
  nolvi::platform::shell::App app({"nolvi", "bench"});
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  auto cache = std::make_shared<nolvi::kernel::cache_db::CacheDb>(
      data, exhaustion, nolvi::features::derived::index_writer());
  auto sync = std::make_shared<nolvi::features::sync::drive::state::SyncState>();
  auto ws = std::make_shared<watch::WatchState>();
  app.states().manage(cache);
  app.states().manage(sync);
  app.states().manage(ws);
  if (!nolvi::features::derived::reconcile_vault(*cache, std::string(kVault), vault)) {
    state.SkipWithError("the vault could not be indexed");
    return;
  }
  watch::ObservedFiles map(std::string(kVault), 1);
  for (auto& [path, id] : watch::observed::scan_files(vault, vault)) {
    map.insert(std::move(path), id);
  }
  *ws->observed.lock() = std::move(map);
  ws->generation = 1;

  int edit = 0;
  int first = 0;
  for (auto _ : state) {
    ++edit;
    std::vector<watcher::Event> events;
    for (int i = first; i < first + kBatch; ++i) {
      const std::string rel = fmt::format("page-{:04}.md", i % kPages);
      const std::string text = page_text(i % kPages, edit);
      if (!nolvi::kernel::fs::write_atomic_in_vault(vault, rel, text, false) ||
          !nolvi::features::sync::drive::state::note_projected_file(*sync, kVault, rel, text)) {
        state.SkipWithError("a page could not be written");
        return;
      }
      events.push_back({watcher::EventKind::create(watcher::Target::File), {vault / rel}});
    }
    first = (first + kBatch) % kPages;
    // The handler's processor, which the machine's other work moves less
    // than its wall time.
    const double start = thread_seconds();
    watch::batch::handle_batch(app, 1, std::string(kVault), vault, root / "cfg" / "config.toml",
                               std::nullopt, std::move(events));
    state.SetIterationTime(thread_seconds() - start);
  }
  state.counters["pages"] = kBatch;
  stdfs::remove_all(root);
}

BENCHMARK(BM_ArmVaultOf10000NotesIn500Folders)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ArmWithoutVault)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_WriteToBatchDelay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ProjectedPagesBatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
