// The heartbeat against a real relay on loopback: publishing this device's
// attestation for a vault whose store holds 10,000 report rows (each page's
// register in the stored registry frames, so the fold opens 10,000 frames),
// and the heartbeat leg over every one of 20 vaults with 32 sibling devices
// that each attest all 20. Seeding the relay and the store is not timed.
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=Heartbeat

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/client/history_store.hpp"
#include "bench/relay_client/bound_vault.hpp"
#include "client/features/sync/drive/heartbeat/heartbeat.hpp"
#include "sync-protocol/seal.hpp"

namespace {

using namespace nolvi::bench;
namespace sync = nolvi::features::sync;
namespace heartbeat = sync::drive::heartbeat;
namespace hbf = sp::heartbeat;

constexpr std::uint64_t kOwnActor = 7;  // the bench account store's device
constexpr std::uint64_t kWriter = 9;    // the actor whose frames the store took in
constexpr std::uint64_t kFirstSibling = 1000;
constexpr std::uint64_t kAt = 1'800'000'000;

sp::Key key_of(std::uint8_t n) {
  sp::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(n + i);
  return k;
}

sp::Key account_write() {
  sp::Key cap;
  cap.data()[0] = 7;
  return cap;
}

// A relay with one account whose devices are this one and `siblings`
// more, each with a session of its own.
struct AccountRelay {
  rt::Process relay{kRelay};
  std::string own_token;
  std::vector<std::string> sibling_tokens;
  bool ready = false;

  explicit AccountRelay(std::size_t siblings) {
    if (!relay.started()) return;
    nlohmann::json devices = nlohmann::json::array();
    devices.push_back({{"actor_id", kOwnActor}, {"label", "bench"}});
    for (std::size_t i = 0; i < siblings; ++i) {
      devices.push_back(
          {{"actor_id", kFirstSibling + i}, {"label", "device " + std::to_string(i)}});
    }
    const nlohmann::json account = {{"email", "heartbeat@example.com"},
                                    {"auth_hash", std::string(64, 'a')},
                                    {"account_verifier", sp::sha256(account_write().span())},
                                    {"devices", devices}};
    httplib::Client http(relay.url());
    auto made = http.Post("/_test/accounts", account.dump(), "application/json");
    if (!made || made->status != 200) return;
    auto j = nlohmann::json::parse(made->body);
    own_token = j["devices"][0]["access_token"];
    for (std::size_t i = 0; i < siblings; ++i) {
      sibling_tokens.push_back(j["devices"][i + 1]["access_token"]);
    }
    ready = true;
  }

  sync::relay_client::SharedRelayClient client(const std::string& token) {
    RelayClient c(relay.url(), sync::relay_client::new_relay_transport("nolvi-client-hbench"));
    c.access_token = sp::SecretText(token);
    return sync::relay_client::SharedRelayClient(std::move(c));
  }
};

sp::PageId page_of(std::size_t i) {
  sp::PageId p{};
  for (int b = 0; b < 4; ++b) p[b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
  p[15] = 1;  // never the all-zero registry page
  return p;
}

// The vault `local` with `pages` pages, each with a receive frontier and a
// register in the stored registry frames, as one poll would land them.
bool seed_vault(sync::db::SyncDb& db, nolvi::kernel::account::UnlockedKeys& keys,
                const std::string& local, const Id16& vault, const sp::Key& key,
                std::size_t pages) {
  std::filesystem::create_directories(db.data_root() / local);
  if (!db.store_vault_id(local, vault) || !keys.insert_key(vault, key)) return false;
  sync::db::IngestBatch batch;
  batch.through = 1;
  sync::db::ReceivedPage registry;
  registry.page = sync::db::kRegistryPage;
  registry.frontier.counts[kWriter] = pages;
  for (std::size_t i = 0; i < pages; ++i) {
    nolvi::sync_mappings_wire::PageRegister reg;
    reg.stamp = {1'700'000'000'000 + i, 0};
    reg.actor = kWriter;
    reg.page = page_of(i);
    reg.path = "page-" + std::to_string(i) + ".md";
    auto framed = sync::db::frames::seal_register_frame(key, vault, kWriter, i + 1, reg);
    registry.frames.push_back({kWriter, i + 1, std::move(framed.frame)});
    sync::db::ReceivedPage page;
    page.page = reg.page;
    page.frontier.counts[kWriter] = 1 + i % 5;
    batch.received.push_back(std::move(page));
  }
  batch.received.push_back(std::move(registry));
  return db.commit_ingest(local, batch).has_value();
}

// One device's store, keys and sync state on a temporary data root.
struct Device {
  std::filesystem::path root = nolvi::history_bench::make_root("heartbeat");
  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  sync::db::SyncDb db{root, exhaustion, false};
  nolvi::kernel::account::UnlockedKeys keys;
  nolvi::history_bench::BenchAccountStore store{root / "account.db"};
  sync::drive::state::SyncState state;
  sp::Key attest_key = key_of(40);

  ~Device() { std::filesystem::remove_all(root); }

  nolvi::Result<void> publish(sync::relay_client::SharedRelayClient& relay,
                              const std::string& local, std::uint64_t now) {
    return heartbeat::publish_attestation(relay, db, keys, store, state, attest_key,
                                          account_write(), local, true, now);
  }
};

void BM_HeartbeatPublish10kReportRows(benchmark::State& state) {
  AccountRelay relay(0);
  Device device;
  if (!relay.ready || !seed_vault(device.db, device.keys, "notes", filled(1), key_of(1), 10'000)) {
    state.SkipWithError("the relay or the store could not be set up");
    return;
  }
  auto client = relay.client(relay.own_token);
  std::uint64_t now = kAt;
  for (auto _ : state) {
    // Past the republish age, so every run seals and sends.
    now += heartbeat::kRepublishAfter;
    if (auto done = device.publish(client, "notes", now); !done) {
      state.SkipWithError(done.error().message().c_str());
      break;
    }
  }
  auto beat = device.state.heartbeat.lock();
  // Sent on the last run, and attesting the vault's pages.
  if (!beat->published_attestation || beat->published_attestation->issued_at != now ||
      beat->vaults.at("notes").totals.empty()) {
    state.SkipWithError("the attestation was not sent");
  }
}
BENCHMARK(BM_HeartbeatPublish10kReportRows)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_HeartbeatLeg32SiblingsBy20Vaults(benchmark::State& state) {
  constexpr std::size_t kSiblings = 32;
  constexpr std::size_t kVaults = 20;
  AccountRelay relay(kSiblings);
  Device device;
  if (!relay.ready) {
    state.SkipWithError("the relay could not be set up");
    return;
  }
  auto client = relay.client(relay.own_token);
  std::vector<std::string> locals;
  for (std::size_t v = 0; v < kVaults; ++v) {
    locals.push_back("vault-" + std::to_string(v));
    const auto n = static_cast<std::uint8_t>(v + 1);
    if (!seed_vault(device.db, device.keys, locals.back(), filled(n), key_of(n), 100) ||
        !device.publish(client, locals.back(), kAt)) {
      state.SkipWithError("the store could not be set up");
      return;
    }
  }
  // Every sibling attests the same 20 vaults and has heard this device.
  hbf::HeartbeatFrame frame;
  frame.issued_s = kAt - 5;
  {
    auto beat = device.state.heartbeat.lock();
    for (const auto& [local, entry] : beat->vaults) frame.vaults.push_back(entry);
    frame.pairs.emplace_back(kOwnActor, beat->published_attestation->issued_at);
  }
  std::sort(frame.vaults.begin(), frame.vaults.end(),
            [](const auto& a, const auto& b) { return a.vault < b.vault; });
  const auto plain = hbf::encode_heartbeat(frame);
  for (std::size_t i = 0; i < kSiblings; ++i) {
    const std::uint64_t actor = kFirstSibling + i;
    sp::Nonce nonce{};
    nonce.fill(static_cast<std::uint8_t>(i));
    sp::Bytes bytes(nonce.begin(), nonce.end());
    auto sealed = sp::seal::seal_attestation(device.attest_key, nonce, actor, plain);
    bytes.insert(bytes.end(), sealed.begin(), sealed.end());
    auto sibling = relay.client(relay.sibling_tokens[i]);
    if (!sync::relay_client::put_device_attestation(sibling, bytes, account_write())) {
      state.SkipWithError("a sibling could not attest");
      return;
    }
  }

  for (auto _ : state) {
    for (const auto& local : locals) {
      auto done = heartbeat::classify_siblings(client, device.db, device.store, device.state,
                                               device.attest_key, local, true, true, kAt);
      if (!done) {
        state.SkipWithError(done.error().message().c_str());
        return;
      }
    }
  }
  auto beat = device.state.heartbeat.lock();
  if (!beat->heard_siblings || beat->heard_siblings->heard.size() != kSiblings) {
    state.SkipWithError("the siblings were not all heard");
  }
}
BENCHMARK(BM_HeartbeatLeg32SiblingsBy20Vaults)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
