#pragma once

// What the page write benches that time sync.db share: a sync store for
// one vault made in a fresh folder below $TMPDIR (on the ordinary disk
// there, never tmpfs) and removed with it, the vault's page paths laid out
// as the changed-pages program lays them (7 x 23 folders), and the
// process's processor time. A bench fills the store in its own way once,
// then times calls against it.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::bench::page_write {

inline constexpr std::string_view kLocal = "v1";

inline std::string page_path(int i) {
  return "area" + std::to_string(i % 7) + "/topic" + std::to_string(i % 23) + "/Page " +
         std::to_string(i) + ".md";
}

inline double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs `turn` once a timed iteration, after a store that is not `ready`
// skips the bench: it gives the processor seconds it timed for `pages`
// pages, or none when a call failed (it then set the error). The figure is
// the processor time a page.
template <class Turn>
void time_turns(benchmark::State& state, bool ready, std::size_t pages, Turn turn) {
  if (!ready) {
    state.SkipWithError("the store could not be made");
    return;
  }
  double seconds = 0;
  std::size_t timed = 0;
  for (auto _ : state) {
    const std::optional<double> took = turn();
    if (!took) return;
    seconds += *took;
    timed += pages;
  }
  state.counters["cpu_us_a_page"] = timed == 0 ? 0 : seconds * 1e6 / static_cast<double>(timed);
}

// The store, or none when its folder or vault id could not be made.
struct SyncStore {
  std::filesystem::path root;
  std::optional<features::sync::db::SyncDb> db;

  explicit SyncStore(std::string_view name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        (std::filesystem::path(tmp ? tmp : "/tmp") / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root = pattern;
    db.emplace(root / "data", kernel::exhaustion::ExhaustionState{}, false);
    features::sync::db::VaultId vault{};
    vault.fill(1);
    if (!db->store_vault_id(kLocal, vault)) db.reset();
  }
  ~SyncStore() {
    db.reset();
    if (!root.empty()) std::filesystem::remove_all(root);
  }
  SyncStore(const SyncStore&) = delete;
  SyncStore& operator=(const SyncStore&) = delete;

  // Registers pages 0 to count - 1 by their paths and stores each one's
  // first baseline through `seed(i, page)` (false when it failed), all in
  // one write batch: the pages' ids in order, or none when a call failed.
  template <class Seed>
  std::vector<features::sync::db::PageId> seed_pages(int count, Seed seed) {
    std::vector<features::sync::db::PageId> pages;
    features::sync::db::SyncDb::WriteBatch writes = db->batch_writes(kLocal);
    for (int i = 0; i < count; ++i) {
      auto page = db->ensure_page_id(kLocal, page_path(i));
      if (!page || !seed(i, *page)) return {};
      pages.push_back(*page);
    }
    if (!writes.commit()) return {};
    return pages;
  }
};

}  // namespace nolvi::bench::page_write
