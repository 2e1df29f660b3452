#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "client/features/sync/drive/registry/registry.hpp"

// A first sync's window of the registry stream: 10,000 registry frames of
// four actors (2,500 each, every one a new page at its own path), served
// shuffled, so most frames wait in the stash for the gap before them. The
// intake opens every frame, releases each writer's frames in order, logs
// each one (raising the register clock), applies its register to an empty
// registry and stores the frontier at the end. Sealing the frames is not
// measured. The store sits on disk (/tmp) or on tmpfs (/dev/shm). Figure:
// wall-clock of one whole intake.
namespace {

namespace db = nolvi::features::sync::db;
namespace drive = nolvi::features::sync::drive;
namespace protocol = nolvi::sync_protocol;

constexpr int kActors = 4;
constexpr int kPerActor = 2'500;

std::vector<protocol::Envelope> served_window(const protocol::Key& key, const db::VaultId& vault) {
  std::vector<protocol::Envelope> frames;
  frames.reserve(kActors * kPerActor);
  for (int a = 0; a < kActors; ++a) {
    for (int s = 1; s <= kPerActor; ++s) {
      db::PageId page{};
      const int n = a * kPerActor + s;
      for (std::size_t b = 0; b < 4; ++b) page[b] = static_cast<std::uint8_t>(n >> (8 * b));
      page[15] = 0xA5;
      const db::PageRegister reg{
          {1'700'000'000'000ULL + static_cast<std::uint64_t>(n), 0},
          static_cast<db::ActorId>(10 + a),
          false,
          page,
          "notes/actor-" + std::to_string(a) + "/page-" + std::to_string(s) + ".md"};
      frames.push_back(
          db::frames::seal_register_frame(key, vault, reg.actor, static_cast<std::uint64_t>(s), reg)
              .envelope);
    }
  }
  std::mt19937 rng(20261216);
  std::ranges::shuffle(frames, rng);
  return frames;
}

void intake(benchmark::State& state, const std::filesystem::path& parent) {
  protocol::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i * 5);
  db::VaultId vault{};
  vault.fill(7);
  const std::vector<protocol::Envelope> frames = served_window(key, vault);
  for (auto _ : state) {
    state.PauseTiming();
    std::string pattern = (parent / "nolvi-bench-intake-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      state.SkipWithError("no temporary folder");
      return;
    }
    const std::filesystem::path root(pattern);
    bool ok = false;
    {
      db::SyncDb sync(root / "data", {}, false);
      db::RegistryReplica replica;
      replica.actor = 1;
      replica.vault = vault;
      replica.vault_root = root / "vault";
      std::filesystem::create_directories(replica.vault_root);
      // Open the store before the clock starts: a round finds it open.
      (void)sync.vault_id("v1");
      state.ResumeTiming();
      auto report =
          drive::registry::accept_served_registry_frames(replica, sync, "v1", key, frames);
      state.PauseTiming();
      ok = report && report->refusals.empty() && replica.stash.empty() &&
           replica.version_vector.counter(10) == kPerActor;
    }
    std::filesystem::remove_all(root);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the intake failed or left frames behind");
      break;
    }
  }
  state.counters["frames"] = kActors * kPerActor;
}

void BM_RegistryIntake10kShuffledOnDisk(benchmark::State& state) {
  intake(state, std::filesystem::temp_directory_path());
}
void BM_RegistryIntake10kShuffledOnTmpfs(benchmark::State& state) { intake(state, "/dev/shm"); }

BENCHMARK(BM_RegistryIntake10kShuffledOnDisk)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_RegistryIntake10kShuffledOnTmpfs)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
