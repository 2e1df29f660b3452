#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/client/percentiles.hpp"
#include "client/features/files/read.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/kernel/fs/walk.hpp"

// The note and folder listings of a vault of 10,000 notes in 500 folders
// (one of them a journal of day pages, one "assets"), for the whole vault
// and for the file tree, which also reads the appearance section and looks
// into the journal folder. Every call walks the folder afresh. The baseline
// is the bare walk of the same tree with nothing collected, the floor both
// listings stand on. Beside them, the path checks of one pass over every
// note, as the sync round's preparation makes them each round (one set of
// checks for the pass, each note's path checked and joined to the root),
// with one lstat of each note's joined path made ready beforehand as its
// floor. Each reports the median and 99th percentile of single calls (of
// whole passes for the checks).
namespace {

namespace files = nolvi::features::files;
namespace fs = nolvi::kernel::fs;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 500;
constexpr int kNotesPerFolder = 20;

// The vault and its configuration, removed at exit.
struct Vault {
  stdfs::path base;
  stdfs::path root;
  std::shared_ptr<nolvi::kernel::config::AppState> state;
  std::vector<std::string> notes;  // in the order the folders were made
  ~Vault() {
    std::error_code ec;
    stdfs::remove_all(base, ec);
  }
};

std::string folder_name(int n) {
  if (n == 0) return "journal";
  if (n == 1) return "assets";
  char name[16];
  std::snprintf(name, sizeof name, "folder %03d", n);
  return name;
}

std::string note_name(int folder, int n) {
  char name[32];
  if (folder == 0) {
    std::snprintf(name, sizeof name, "2025-01-%02d.md", n + 1);
  } else {
    std::snprintf(name, sizeof name, "Note %02d.md", n);
  }
  return name;
}

// Made once for the whole run.
const Vault& vault() {
  static const Vault made = [] {
    std::string pattern = (stdfs::temp_directory_path() / "nolvi-bench-listing-XXXXXX").string();
    const stdfs::path base(::mkdtemp(pattern.data()));
    const stdfs::path root = base / "vault";
    std::vector<std::string> notes;
    for (int f = 0; f < kFolders; ++f) {
      const stdfs::path folder = root / folder_name(f);
      stdfs::create_directories(folder);
      for (int n = 0; n < kNotesPerFolder; ++n) {
        std::ofstream(folder / note_name(f, n)) << "- a line of note " << n << "\n";
        notes.push_back(folder_name(f) + "/" + note_name(f, n));
      }
    }
    const stdfs::path config = base / "config.toml";
    std::ofstream(config) << "version = 1\n\n[[vaults]]\nid = \"v1\"\nname = \"Bench\"\npath = \""
                          << root.string() << "\"\n";
    auto loaded = nolvi::kernel::config::AppState::load_from(config);
    return Vault{base, root, std::make_shared<nolvi::kernel::config::AppState>(std::move(*loaded)),
                 std::move(notes)};
  }();
  return made;
}

template <class F>
void timed(benchmark::State& state, F call) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = call();
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("the listing failed");
      break;
    }
    ms.push_back(took);
    state.SetIterationTime(took / 1000);
  }
  nolvi::bench::report_percentiles(state, std::move(ms), "ms");
}

void BM_ListMarkdown(benchmark::State& state) {
  const Vault& v = vault();
  const bool tree_only = state.range(0) != 0;
  std::size_t count = 0;
  timed(state, [&] {
    auto notes = files::list_markdown(*v.state, "v1", tree_only);
    if (notes) count = notes->size();
    return notes.has_value();
  });
  state.counters["rows"] = static_cast<double>(count);
}

void BM_ListFolders(benchmark::State& state) {
  const Vault& v = vault();
  const bool tree_only = state.range(0) != 0;
  std::size_t count = 0;
  timed(state, [&] {
    auto rows = files::list_folders(*v.state, "v1", tree_only);
    if (rows) count = rows->size();
    return rows.has_value();
  });
  state.counters["rows"] = static_cast<double>(count);
}

void BM_BareWalkBaseline(benchmark::State& state) {
  const Vault& v = vault();
  timed(state, [&] {
    std::size_t entries = 0;
    auto walked = fs::walk_tree(v.root, [&](const fs::WalkEntry&) {
      ++entries;
      return fs::Descend::Into;
    });
    benchmark::DoNotOptimize(entries);
    return walked.has_value();
  });
}

void BM_VaultPathChecksPass(benchmark::State& state) {
  const Vault& v = vault();
  timed(state, [&] {
    fs::VaultPathChecks checks(v.root);
    for (const std::string& note : v.notes) {
      auto resolved = checks.resolve(note);
      if (!resolved) return false;
      benchmark::DoNotOptimize(resolved->native().data());
    }
    return true;
  });
}

void BM_LstatEachNoteBaseline(benchmark::State& state) {
  const Vault& v = vault();
  std::vector<stdfs::path> joined;
  for (const std::string& note : v.notes) joined.push_back(v.root / note);
  timed(state, [&] {
    for (const stdfs::path& note : joined) {
      struct stat st {};
      if (::lstat(note.c_str(), &st) != 0) return false;
    }
    return true;
  });
}

}  // namespace

BENCHMARK(BM_ListMarkdown)
    ->ArgName("tree_only")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFolders)
    ->ArgName("tree_only")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWalkBaseline)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VaultPathChecksPass)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LstatEachNoteBaseline)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
