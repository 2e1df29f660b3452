// The step after a recovery's inbound leg: every registered page waits
// for onboarding (its register taken in from the relay's registry, no
// baseline, no file yet), and the new-and-declined pass settles each:
// not tombstoned, no baseline, no file, so left for the onboarding lane.
// 10,000 pages in a sync store on the machine's disk (the temporary
// folder), as a second device recovering the synthetic vault holds them
// before its onboarding lane runs. Each timed run settles every page
// from a fresh round state; it writes nothing, so runs repeat.
// Beside it, a control of code it does not run: the same pages' registry
// rows, registers and baselines read by the store's own one-page calls.
// Figures: the calling thread's processor time a page (microseconds).
//
//   nolvi_client_bench --benchmark_filter=SettleOnboard
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/client/bench_round.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "note_store.hpp"

namespace {

namespace sync = nolvi::features::sync;
namespace leg = nolvi::features::sync::drive::leg;

constexpr int kPages = 10'000;
constexpr std::string_view kLocal = "v1";

std::string page_path(int i) { return fmt::format("folder{}/page-{}.md", i % 50, i); }

// The store, its account and the registered pages, made once.
struct OnboardStore {
  std::filesystem::path root;
  std::shared_ptr<sync::account::Store> account;
  std::optional<sync::db::SyncDb> db;
  std::optional<std::uint64_t> actor;
  sync::db::VaultId vault{};
  std::vector<sync::db::PageId> pages;
  bool filled = false;

  OnboardStore() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nolvi-bench-settle-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root = pattern;
    std::filesystem::create_directories(root / "vault");
    account = sync::account::open_or_degrade(root, {});
    if (!account) return;
    auto own = account->device_actor_id();
    if (!own) return;
    actor = *own;
    db.emplace(root / "data", nolvi::kernel::exhaustion::ExhaustionState{}, false);
    vault.fill(1);
    if (!db->store_vault_id(kLocal, vault)) return;
    sync::db::SyncDb::WriteBatch writes = db->batch_writes(kLocal);
    for (int i = 0; i < kPages; ++i) {
      auto page = db->ensure_page_id(kLocal, page_path(i));
      if (!page) return;
      const sync::db::RegisterChange change{page_path(i), {}, 1'000, 8, *page, false};
      if (!db->put_page_registers(kLocal, change)) return;
      pages.push_back(*page);
    }
    filled = static_cast<bool>(writes.commit());
  }
  ~OnboardStore() {
    db.reset();
    account.reset();
    if (!root.empty()) std::filesystem::remove_all(root);
  }
};

OnboardStore& store() {
  static OnboardStore s;
  return s;
}

template <class Run>
void each_run(benchmark::State& state, Run run) {
  OnboardStore& s = store();
  if (!s.filled) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  nolvi::bench::time_runs(state, kPages, "a run failed", [&] { return run(s); });
}

void BM_SettleOnboard10k(benchmark::State& state) {
  each_run(state, [](OnboardStore& s) {
    nolvi::bench::BenchRound round(*s.db, *s.account, s.root / "vault", s.vault, *s.actor, kLocal);
    leg::RoundState st;
    const sync::db::RegistryReplica replica;
    auto stop = sync::drive::run::legs_in::run_new_and_declined_pages(round.ctx, st, replica);
    return stop && !*stop && st.onboard_set.size() == s.pages.size() && st.page_failures.empty();
  });
}

void BM_SettleOnboardControl(benchmark::State& state) {
  each_run(state, [](OnboardStore& s) {
    for (const sync::db::PageId& page : s.pages) {
      auto path = s.db->path_for_page(kLocal, page);
      if (!path || !*path) return false;
      auto reg = s.db->load_page_register_blob(kLocal, sync::db::kPageRegisterSql, **path);
      auto baseline = s.db->load_baseline(kLocal, page);
      if (!reg || !*reg || !baseline || *baseline) return false;
    }
    return true;
  });
}

BENCHMARK(BM_SettleOnboardControl)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettleOnboard10k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
