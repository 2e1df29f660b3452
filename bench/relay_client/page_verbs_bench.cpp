// Superseding every open decision of a vault that holds 200 of them,
// against a real relay on loopback: each page gets a new identity shipped
// as a registry frame, the old page is purged on the relay and forgotten,
// the file's text becomes the new page's starting point and its snapshot,
// each with its own 120-second budget. Once: a run leaves no decision for
// the next. Reports pages/s and the relay requests of the run.
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=supersede_all

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>

#include <fstream>

#include "bench/relay_client/bound_vault.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "sync-protocol/derive.hpp"

namespace {

using namespace nolvi::features::sync;
using namespace nolvi::bench;

constexpr std::uint32_t kPages = 200;
constexpr std::string_view kLocal = "v1";

// How many requests the relay has answered, read from its journal a page
// at a time.
std::size_t journal_size(rt::Process& relay) {
  httplib::Client hooks(relay.url());
  std::size_t n = 0;
  std::uint64_t after = 0;
  for (;;) {
    auto res = hooks.Get(fmt::format("/_test/journal?after={}&limit=2000", after));
    if (!res || res->status != 200) return n;
    const auto entries = nlohmann::json::parse(res->body)["entries"];
    if (entries.empty()) return n;
    n += entries.size();
    after = entries.back()["seq"].get<std::uint64_t>();
  }
}

void supersede_all_200_decisions(benchmark::State& state) {
  sp::Key key;
  randombytes_buf(key.data(), key.size());
  BoundVault bound(sp::derive::write_capability(key));
  if (!bound.ready) {
    state.SkipWithError("relay not ready");
    return;
  }
  rt::TempFolder data;
  const auto folder = data.path() / "vault";
  auto account =
      account::open_or_degrade(data.path(), nolvi::kernel::exhaustion::ExhaustionState{});
  // The relay knows this device as actor 7.
  bool actor_set = false;
  if (account->device_actor_id()) {
    auto conn = account->lock();
    actor_set = conn && (*conn)->exec("UPDATE account SET device_actor_id = 7 WHERE id = 0");
  }
  if (!actor_set) {
    state.SkipWithError("account not ready");
    return;
  }
  db::SyncDb store(data.path() / "data", nolvi::kernel::exhaustion::ExhaustionState{}, false);
  const std::vector<std::uint8_t> wrapped{9};
  nolvi::kernel::account::UnlockedKeys unlocked;
  drive::state::SyncState sync_state;
  if (!store.store_vault_id(kLocal, bound.vault) ||
      !store.store_identity_root(kLocal, bound.root, wrapped, std::nullopt, 0) ||
      !unlocked.insert_key(bound.vault, key)) {
    state.SkipWithError("store not ready");
    return;
  }
  for (std::uint32_t n = 0; n < kPages; ++n) {
    const std::string path = fmt::format("p/{}.md", n);
    std::filesystem::create_directories(folder / "p");
    std::ofstream(folder / path, std::ios::binary) << fmt::format("- page {}\n- mine\n", n);
    auto page = store.ensure_page_id(kLocal, path);
    if (!page || !sync_state.note_page_decision(kLocal, path, *page)) {
      state.SkipWithError("decisions not ready");
      return;
    }
  }
  relay_client::SharedRelayClient shared(bound.device(bound.token_a));
  nolvi::kernel::fs::FileWriteLock write_lock;
  const onboarding::VerbContext verb{.relay = shared,
                                     .sync_db = store,
                                     .unlocked = unlocked,
                                     .account = *account,
                                     .state = sync_state,
                                     .write_lock = write_lock,
                                     .local_id = std::string(kLocal),
                                     .folder = folder};

  const auto before = journal_size(bound.relay);
  for (auto _ : state) {
    auto done = onboarding::supersede_all_pages(verb);
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
  }
  state.counters["pages/s"] = benchmark::Counter(kPages, benchmark::Counter::kIsRate);
  state.counters["requests"] = static_cast<double>(journal_size(bound.relay) - before);
  if (!sync_state.page_decisions(kLocal)->empty()) state.SkipWithError("decisions left");
}

}  // namespace

BENCHMARK(supersede_all_200_decisions)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
