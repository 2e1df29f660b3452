/*
 * Times one call of drain_share_sheet_inbox on an inbox that make_setup has just filled, keeping
 * the building and removal of the temporary vault off the clock. Each iteration gets its own
 * folder, App and stores, so no run meets records or pages left by an earlier one. The drain is
 * handed the App, the vault id and the inbox path; the stores are registered with the App
 * beforehand. The id "v1" and the capture day tie the setup to the drain call and to the page
 * measured after it.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "client/features/derived/derived.hpp"
#include "client/features/files/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/platform/shell/app.hpp"

// The capture inbox drain: 1,000 clips staged for one day, drained by one
// watcher drain into that day's journal page. Each record is read, judged,
// appended through the guarded page write (a whole-page rewrite with its
// history revision and re-index) and witnessed. Reported: records filed per
// second and the size of the page they make.
namespace {

namespace stdfs = std::filesystem;
namespace capture = nolvi::features::capture;
namespace drain = nolvi::features::files::capture::drain;

// Serves as both the number of files staged and the count the drain must report. Since each append
// rewrites the page so far, the rate depends on this number, and figures taken at different values
// do not compare.
constexpr int kRecords = 1000;

// Has no destructor that deletes base: whoever calls make_setup removes the folder, after letting
// go of app.
struct Setup {
  stdfs::path base;
  std::unique_ptr<nolvi::platform::shell::App> app;
};

Setup make_setup() {
  // mkdtemp overwrites the six X's in place, so the pattern has to be a mutable string.
  std::string pattern = (stdfs::temp_directory_path() / "nolvi-bench-drain-XXXXXX").string();
  Setup s;
  s.base = stdfs::path(::mkdtemp(pattern.data()));
  stdfs::create_directories(s.base / "vault");
  std::ofstream(s.base / "config.toml")
      << "version = 1\n\n[[vaults]]\nid = \"v1\"\nname = \"Bench\"\npath = \""
      << (s.base / "vault").string() << "\"\n";
  s.app = std::make_unique<nolvi::platform::shell::App>(
      nolvi::platform::shell::PackageInfo{"nolvi", "bench"});
  auto states = [&](auto state) { s.app->states().manage(std::move(state)); };
  auto loaded = nolvi::kernel::config::AppState::load_from(s.base / "config.toml");
  states(std::make_shared<nolvi::kernel::config::AppState>(std::move(*loaded)));
  states(std::make_shared<nolvi::kernel::fs::FileWriteLock>());
  // Registered by copying the pointer, so this local one still holds the object that the two
  // stores below take by reference.
  auto exhaustion = std::make_shared<nolvi::kernel::exhaustion::ExhaustionState>();
  states(exhaustion);
  states(std::make_shared<nolvi::kernel::cache_db::CacheDb>(
      s.base / "data", *exhaustion, nolvi::features::derived::index_writer()));
  states(std::make_shared<nolvi::features::history::db::HistoryDb>(s.base / "data", *exhaustion));

  const stdfs::path inbox = s.base / "data" / "inbox";
  stdfs::create_directories(inbox);
  for (int i = 0; i < kRecords; ++i) {
    capture::CaptureRecord r;
    // Zero padding makes 7 into r000007, so file names sort in the order of i.
    r.id = fmt::format("r{:06}", i);
    r.url = fmt::format("https://example.org/articles/{}", i);
    r.title = fmt::format("Article number {}", i);
    r.body = "A paragraph worth keeping from the page.\nAnd a second line of it.";
    // One shared time puts all the records on the page whose size is read as 2025-03-05.md.
    r.captured_at = "2025-03-05T09:00:00Z";
    std::string json;
    (void)capture::write_capture_record(r, json);
    std::ofstream(inbox / (r.id + ".json"), std::ios::binary) << json;
  }
  return s;
}

void BM_DrainThousandRecordsIntoOneDay(benchmark::State& state) {
  std::uint64_t filed = 0;
  std::uintmax_t page_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Setup s = make_setup();
    state.ResumeTiming();
    const drain::DrainOutcome out = drain::drain_share_sheet_inbox(
        *s.app, "v1", s.base / "data" / "inbox", std::nullopt, drain::DrainMode::Watcher);
    state.PauseTiming();
    filed += out.filed;
    if (out.filed != kRecords) state.SkipWithError("not every record was filed");
    page_bytes = stdfs::file_size(s.base / "vault" / "journal" / "2025-03-05.md");
    // The app lets go of its stores before the folder holding their files is deleted.
    s.app.reset();
    stdfs::remove_all(s.base);
    state.ResumeTiming();
  }
  // filed sums over the iterations, 2,000 for two full runs, and kIsRate divides that by the
  // elapsed time.
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(filed), benchmark::Counter::kIsRate);
  state.counters["page_KiB"] = static_cast<double>(page_bytes) / 1024;
}
BENCHMARK(BM_DrainThousandRecordsIntoOneDay)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
