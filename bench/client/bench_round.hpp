#pragma once

// A round's inputs and context over a vault's sync store, for the
// benchmarks that run one leg or one page of a round without a relay: the
// relay address is never reached, the generation key is fixed and the
// budget is opened by the benchmark. Declare it after the stores it names:
//
//   nolvi::bench::BenchRound round(db, *account, folder, vault, *actor, "v1");
//   auto done = prep::prepare_round(round.ctx, st);

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/features/sync/drive/leg/leg.hpp"
#include "client/lib/build_info.hpp"

namespace nolvi::bench {

struct BenchRound {
  static constexpr std::string_view kRelay = "http://127.0.0.1:9";

  BenchRound(features::sync::db::SyncDb& db, kernel::account::AccountStore& account,
             std::filesystem::path folder, const features::sync::db::VaultId& vault,
             std::uint64_t actor, std::string_view local)
      : relay(features::sync::relay_client::RelayClient(
            std::string(kRelay),
            features::sync::relay_client::new_relay_transport(lib::kBuildIdentity))),
        inputs{.relay = relay,
               .sync_db = db,
               .unlocked = unlocked,
               .account = account,
               .state = state,
               .write_lock = write_lock,
               .local_id = std::string(local),
               .folder = std::move(folder)},
        ctx{.vault = vault,
            .inputs = inputs,
            .budget = budget,
            .generation_key = sync_protocol::Key(std::span<const std::uint8_t, 32>(key_bytes())),
            .device_actor = actor} {}
  BenchRound(const BenchRound&) = delete;
  BenchRound& operator=(const BenchRound&) = delete;

  static const std::array<std::uint8_t, 32>& key_bytes() {
    static const std::array<std::uint8_t, 32> bytes = [] {
      std::array<std::uint8_t, 32> b{};
      b.fill(7);
      return b;
    }();
    return bytes;
  }

  features::sync::relay_client::SharedRelayClient relay;
  kernel::account::UnlockedKeys unlocked;
  features::sync::drive::state::SyncState state;
  kernel::fs::FileWriteLock write_lock;
  features::sync::drive::leg::RoundBudget budget;
  features::sync::drive::leg::RoundInputs inputs;
  features::sync::drive::leg::RoundContext ctx;
};

}  // namespace nolvi::bench
