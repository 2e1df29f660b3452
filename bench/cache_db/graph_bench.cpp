#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/features/derived/derived.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"
#include "synthetic_vault.hpp"

// The link graph of the large benchmark vault, where both caps cut: its
// 10,000 pages (named "Page N", so every link resolves) each also list ten
// of 300 hub pages, the dense core of projects and areas a large vault has,
// which keeps well over 12,000 edges among the 2,000 nodes shown. Each run
// is the whole command body once the vault is reconciled: vault lookup,
// guard, the recovering call that reads pages and link rows and takes the
// epoch, the graph in memory and the reply's JSON; p50 and p95 over 30 runs.
namespace {

namespace cache_bench = nolvi::cache_bench;
namespace derived = nolvi::features::derived;
namespace cache_db = nolvi::kernel::cache_db;

constexpr int kHubs = 300;
constexpr int kHubLinksPerPage = 10;

std::string titled_path(int i) {
  return "folder" + std::to_string(i % 50) + "/Page " + std::to_string(i) + ".md";
}

std::string hub_linked_text(int i, std::span<const std::string_view> vocabulary) {
  std::string text = cache_bench::page_text(i, vocabulary) + "- related";
  // 31 is coprime to the hub count: ten distinct hubs a page.
  for (int j = 0; j < kHubLinksPerPage; ++j) {
    text += " [[Page " + std::to_string((i * 7 + j * 31) % kHubs) + "]]";
  }
  return text + "\n";
}

void BM_GraphSnapshotBothCapsCut(benchmark::State& state) {
  const cache_bench::Vault& v =
      cache_bench::vault("graph", cache_bench::kWords, &titled_path, &hub_linked_text);
  const std::filesystem::path config = v.dir / "config.toml";
  std::ofstream(config) << "version = 1\n\n[[vaults]]\nid = \"v1\"\nname = \"Bench\"\npath = \""
                        << v.root().string() << "\"\n";
  auto loaded = nolvi::kernel::config::AppState::load_from(config);
  if (!loaded) return state.SkipWithError("no configuration");
  nolvi::kernel::config::AppState& app_state = *loaded;
  nolvi::platform::shell::App app{{"nolvi", "0.0.0"}};
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  cache_db::CacheDb cache(v.data(), exhaustion, derived::index_writer());
  derived::IndexState index;
  const derived::GraphFilters filters{.include_tags = true, .include_unresolved = true};

  std::size_t bytes = 0;
  auto run = [&]() -> bool {
    auto graph = derived::graph_snapshot(app, app_state, cache, index, "v1", filters);
    if (!graph || graph->truncation.size() != 2) return false;
    bytes = derived::to_json(*graph).dump().size();
    return true;
  };
  // The first run builds the store and reconciles the vault.
  if (!run()) return state.SkipWithError("the snapshot failed or a cap did not cut");
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = run();
    micros.push_back(cache_bench::micros_since(start));
    if (!ok) return state.SkipWithError("the snapshot failed");
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["p50_us"] = cache_bench::percentile(micros, 0.50);
  state.counters["p95_us"] = cache_bench::percentile(micros, 0.95);
}

BENCHMARK(BM_GraphSnapshotBothCapsCut)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->UseRealTime();

}  // namespace
