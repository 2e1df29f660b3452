#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/registry/registry.hpp"

// The registry replica a round starts from, for a vault of 10,000 pages
// whose every register this device framed once: rebuilt from the stored
// frames (every frame opened, its leaf hashed, its register merged), and
// restored while the stored stream is as the last restore found it (the
// frames and frontier read and compared, the kept replica copied). Reading
// the frames alone runs beside them as the part both share.
namespace {

namespace db = nolvi::features::sync::db;
namespace registry = nolvi::features::sync::drive::registry;
namespace wire = nolvi::sync_mappings_wire;

constexpr int kPages = 10'000;
constexpr db::ActorId kActor = 4;

struct Store {
  std::filesystem::path root;
  std::filesystem::path vault_root;
  nolvi::sync_protocol::Key key;
  db::VaultId vault{};
  std::unique_ptr<db::SyncDb> sync;

  Store() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nolvi-bench-restore-XXXXXX").string();
    root = std::filesystem::path(::mkdtemp(pattern.data()));
    vault_root = root / "vault";
    randombytes_buf(key.data(), key.size());
    randombytes_buf(vault.data(), vault.size());
    sync = std::make_unique<db::SyncDb>(root / "data", nolvi::kernel::exhaustion::ExhaustionState{},
                                        false);
    std::vector<db::FramedRegister> frames;
    for (int i = 0; i < kPages; ++i) {
      wire::PageRegister reg;
      reg.stamp = {1'700'000'000'000ULL + static_cast<std::uint64_t>(i), 0};
      reg.actor = kActor;
      randombytes_buf(reg.page.data(), reg.page.size());
      reg.path = fmt::format("notes/page-{:05}.md", i);
      frames.push_back(db::frames::seal_register_frame(key, vault, kActor,
                                                       static_cast<std::uint64_t>(i) + 1, reg));
    }
    if (!sync->store_registry_frames("v1", kActor, frames)) std::abort();
  }
  ~Store() {
    sync.reset();
    std::filesystem::remove_all(root);
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_RegistryReplicaRebuilt(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto replica =
        registry::rebuild_registry_replica(*s.sync, "v1", s.vault, s.vault_root, kActor, s.key);
    if (!replica || replica->registers.size() != kPages) state.SkipWithError("rebuild failed");
    benchmark::DoNotOptimize(replica);
  }
}

void BM_RegistryReplicaKept(benchmark::State& state) {
  Store& s = store();
  if (!registry::restore_registry_replica(*s.sync, "v1", s.vault, s.vault_root, kActor, s.key))
    state.SkipWithError("restore failed");
  for (auto _ : state) {
    auto replica =
        registry::restore_registry_replica(*s.sync, "v1", s.vault, s.vault_root, kActor, s.key);
    if (!replica || replica->registers.size() != kPages) state.SkipWithError("restore failed");
    benchmark::DoNotOptimize(replica);
  }
}

void BM_RegistryFramesRead(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto rows = s.sync->page_frames("v1", db::kRegistryPage);
    if (!rows || rows->size() != kPages) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(rows);
  }
}

BENCHMARK(BM_RegistryReplicaRebuilt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistryReplicaKept)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistryFramesRead)->Unit(benchmark::kMillisecond);

}  // namespace
