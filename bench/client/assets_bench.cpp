#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/photograph.hpp"
#include "bench/support/quiet_run.hpp"
#include "client/features/asset_files/asset_files.hpp"
#include "client/features/assets/assets.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/image/image.hpp"

// Attachments: the unused-asset scan over 10,000 notes and 2,000 attachment
// names (half of them named by some note, half by none, so every note is
// read), timed beside `rg -F -l -f` listing the notes that hold any of the
// names; and a rendition of a 6000 × 4000 photograph at 800 pixels, made
// (a cache miss: decode, Lanczos 3, encode) and read back (a hit).
namespace {

namespace assets = nolvi::features::assets;
namespace image = nolvi::platform::image;
namespace stdfs = std::filesystem;

constexpr int kNotes = 10'000;
constexpr int kNames = 2'000;

const char* const kWords[] = {"meeting", "notes",  "project", "draft",  "review", "alpha",
                              "beta",    "gamma",  "plan",    "budget", "travel", "photo",
                              "summary", "agenda", "follow",  "up",     "ideas",  "later"};

std::string name_of(int i) { return "image-" + std::to_string(i) + ".png"; }

struct Vault {
  stdfs::path root;
  stdfs::path patterns;  // one name a line, for rg
};

const Vault& vault() {
  static const Vault v = [] {
    const stdfs::path root = stdfs::temp_directory_path() / "nolvi-assets-bench";
    stdfs::remove_all(root);
    stdfs::create_directories(root / "assets");
    std::ofstream patterns(root / "patterns.txt");
    for (int i = 0; i < kNames; ++i) {
      std::ofstream(root / "assets" / name_of(i)) << "x";
      patterns << name_of(i) << "\n";
    }
    std::uint32_t state = 7;
    for (int n = 0; n < kNotes; ++n) {
      const stdfs::path folder = root / ("folder-" + std::to_string(n % 50));
      stdfs::create_directories(folder);
      std::string text = "# Note " + std::to_string(n) + "\n\n";
      for (int w = 0; w < 200; ++w) {
        state = state * 1664525u + 1013904223u;
        text += kWords[(state >> 16) % std::size(kWords)];
        text += (w % 12 == 11) ? "\n" : " ";
      }
      // Even names are embedded once each, spread over the notes.
      const int named = (n * 2) % kNames;
      if (n < kNames / 2) text += "\n![[" + name_of(named) + "]]\n";
      std::ofstream(folder / ("note-" + std::to_string(n) + ".md")) << text;
    }
    return Vault{root, root / "patterns.txt"};
  }();
  return v;
}

bool run_ripgrep(const Vault& v) {
  return bench_support::quiet_run(
      {"rg", "--no-config", "-F", "-l", "-f", v.patterns.string(), "-g", "*.md", v.root.string()});
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Each iteration: one scan, then one rg run over the same files; the
// counters give the means of both and rg's time as a share of the scan's.
void BM_UnusedAssetScan(benchmark::State& state) {
  const Vault& v = vault();
  double scan_ms = 0, rg_ms = 0;
  std::size_t unused = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto scan = nolvi::features::asset_files::scan_asset_mentions(v.root);
    scan_ms += ms_since(start);
    if (!scan) {
      state.SkipWithError(scan.error().message().c_str());
      return;
    }
    unused = 0;
    for (const auto& m : *scan) unused += m.mentioned ? 0 : 1;
    start = std::chrono::steady_clock::now();
    if (!run_ripgrep(v)) {
      state.SkipWithError("rg could not be run (scripts/bootstrap bench installs it)");
      return;
    }
    rg_ms += ms_since(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["unused"] = static_cast<double>(unused);
  state.counters["scan_ms"] = scan_ms / n;
  state.counters["rg_ms"] = rg_ms / n;
  state.counters["scan_over_rg"] = rg_ms > 0 ? scan_ms / rg_ms : 0;
}
BENCHMARK(BM_UnusedAssetScan)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

struct RenditionSetup {
  stdfs::path root;
  std::unique_ptr<nolvi::kernel::config::AppState> state;
};

RenditionSetup& rendition_setup() {
  static RenditionSetup s = [] {
    const stdfs::path root = stdfs::temp_directory_path() / "nolvi-rendition-bench";
    stdfs::remove_all(root);
    stdfs::create_directories(root / "vault/assets");
    const image::Bytes& jpeg = bench_support::photograph();
    std::ofstream(root / "vault/assets/photo.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()),
               static_cast<std::streamsize>(jpeg.size()));
    std::ofstream(root / "config.toml") << "version = 1\n\n[[vaults]]\nid = \"v1\"\nname = \"B\"\n"
                                           "path = \""
                                        << (root / "vault").string() << "\"\n";
    auto loaded = nolvi::kernel::config::AppState::load_from(root / "config.toml");
    return RenditionSetup{root,
                          std::make_unique<nolvi::kernel::config::AppState>(std::move(*loaded))};
  }();
  return s;
}

// Arg 0: a miss each time (the cache is emptied first); 1: a hit.
void BM_Rendition6000x4000(benchmark::State& state) {
  RenditionSetup& s = rendition_setup();
  const stdfs::path data = s.root / "data";
  stdfs::remove_all(data);
  if (state.range(0) == 1)
    (void)assets::rendition::image_rendition(*s.state, data, "v1", "assets/photo.jpg", 800);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      state.PauseTiming();
      stdfs::remove_all(data);
      state.ResumeTiming();
    }
    auto url = assets::rendition::image_rendition(*s.state, data, "v1", "assets/photo.jpg", 800);
    if (!url || !*url) {
      state.SkipWithError("no rendition");
      return;
    }
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_Rendition6000x4000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
