#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/client/bench_round.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/run/prep/prep.hpp"
#include "client/kernel/fs/vault_path.hpp"

// The preparation leg of an idle round over a vault of 10,000 registered
// pages, each with its live register and its file, laid out as the idle
// round program lays them out (7 areas of 23 topics, about 62 pages a
// folder), stores on the disk's temporary folder: the page pass reads the
// registry, each page's rows and looks at each page's file, and changes
// nothing. The control looks at each page file with the vault path checks
// alone, one look a page, which is what the pass did for each file.
namespace {

namespace sync = nolvi::features::sync;
namespace leg = nolvi::features::sync::drive::leg;

constexpr int kPages = 10'000;
constexpr std::string_view kLocal = "v1";

std::string page_path(int i) {
  return "area" + std::to_string(i % 7) + "/topic" + std::to_string(i % 23) + "/Page " +
         std::to_string(i) + ".md";
}

struct Vault {
  std::filesystem::path root;
  std::filesystem::path folder;
  std::vector<std::string> paths;

  Vault() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nolvi-bench-prep-XXXXXX");
    root = ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
    folder = root / "vault";
  }
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;
  ~Vault() {
    if (!root.empty()) std::filesystem::remove_all(root);
  }
};

void prepare_pass(benchmark::State& state) {
  const bool control = state.range(0) != 0;
  Vault v;
  if (v.root.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  auto account = sync::account::open_or_degrade(v.root, {});
  auto actor = account->device_actor_id();
  sync::db::SyncDb db(v.root / "data", {}, false);
  sync::db::VaultId vault{};
  vault.fill(1);
  if (!actor || !db.store_vault_id(kLocal, vault)) {
    state.SkipWithError("the stores could not be made");
    return;
  }
  {
    auto batch = db.batch_writes(kLocal);
    for (int i = 0; i < kPages; ++i) {
      const std::string path = page_path(i);
      std::filesystem::create_directories((v.folder / path).parent_path());
      std::ofstream(v.folder / path, std::ios::binary) << "- page " << i << "\n";
      auto page = db.ensure_page_id(kLocal, path);
      if (!page || !db.put_page_registers(kLocal, {path, {}, 10, *actor, *page, false})) {
        state.SkipWithError("a page could not be registered");
        return;
      }
      v.paths.push_back(path);
    }
    if (!batch.commit()) {
      state.SkipWithError("the pages could not be stored");
      return;
    }
  }
  nolvi::bench::BenchRound round(db, *account, v.folder, vault, *actor, kLocal);
  // The root gate has passed, as in every round after a process's first.
  if (!round.state.mark_root_republished(nolvi::bench::BenchRound::kRelay, vault)) {
    state.SkipWithError("the root gate could not be passed");
    return;
  }
  for (auto _ : state) {
    if (control) {
      nolvi::kernel::fs::VaultPathChecks checks(v.folder);
      for (const std::string& path : v.paths) {
        if (!checks.check(path)) {
          state.SkipWithError("a page file was refused");
          return;
        }
      }
      continue;
    }
    leg::RoundState st;
    round.budget = leg::open_budget(round.inputs.clock());
    auto done = sync::drive::run::prep::prepare_round(round.ctx, st);
    if (!done || *done || !st.page_failures.empty() || !st.registered_pages.empty()) {
      state.SkipWithError("the pass did not run idle");
      return;
    }
  }
  state.counters["pages"] = kPages;
}
BENCHMARK(prepare_pass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
