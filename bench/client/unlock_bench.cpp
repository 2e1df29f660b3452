/*
 * Times a full unlock of a device with many synced vaults, then the password derivation by itself.
 * Device does the set-up outside the timed loop: it derives the keys once, seals a data key and a
 * root key for each vault, writes a configuration naming the same vaults and sets the account's
 * email, and only then marks itself ready. Each timed round calls unlock on that same device
 * through the bundle states() makes, so whatever one round leaves in the device is there when the
 * next begins.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/commands/commands.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/lib/build_info.hpp"

// Unlock over 200 configured, enabled, synced vaults, each with a saved data
// key and a held root under the account's password: one Argon2id
// derivation, then every vault's key opened and seated and every root's
// history key seated. The baseline is the derivation alone, which the
// unlock cannot do without; the rest is what 200 vaults add to it.
namespace {

namespace fs = std::filesystem;
namespace sp = nolvi::sync_protocol;
namespace sync = nolvi::features::sync;

// The derivation takes the address as an input, so the keys sealed in the set-up, the
// configuration and the account row all use this one constant.
constexpr std::string_view kEmail = "alice@example.com";
constexpr std::string_view kPassword = "correct horse battery staple";

struct Device {
  fs::path dir;
  std::shared_ptr<sync::account::Store> store;
  std::unique_ptr<sync::db::SyncDb> db;
  std::optional<nolvi::kernel::config::AppState> state;
  std::unique_ptr<sync::relay_client::SharedRelayClient> relay;
  nolvi::kernel::account::UnlockedKeys unlocked;
  sync::credential::SessionKeys session{nullptr};
  sync::drive::state::SyncState sync_state;
  // Stays false after any early return from the constructor. The object still exists then, and its
  // destructor clears the folder, but callers must check this before states().
  bool ready = false;

  explicit Device(int vaults) {
    std::string pattern = (fs::temp_directory_path() / "nolvi-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    fs::create_directories(dir / "data");
    store =
        sync::account::open_or_degrade(dir / "data", nolvi::kernel::exhaustion::ExhaustionState());
    db = std::make_unique<sync::db::SyncDb>(dir / "data",
                                            nolvi::kernel::exhaustion::ExhaustionState(), false);
    // Nothing listens here: an unlock that needed the relay would show.
    relay = std::make_unique<sync::relay_client::SharedRelayClient>(sync::relay_client::RelayClient(
        "http://127.0.0.1:9", sync::relay_client::new_relay_transport(nolvi::lib::kBuildIdentity)));
    // Used here only to seal the vaults' keys; the timed unlock is handed the password and derives
    // again.
    auto keys = sync::credential::derive_wrapping_keys(kEmail, kPassword, 1);
    if (!keys) return;
    std::string config = "version = 1\n[sync]\nemail = \"" + std::string(kEmail) + "\"\n";
    for (int i = 0; i < vaults; ++i) {
      char id[17];
      // Sixteen hex digits and the terminator fill the 17 bytes: vault 199 becomes
      // 00000000000010c7.
      std::snprintf(id, sizeof id, "%016x", 0x1000 + i);
      config += "[[vaults]]\nid = \"" + std::string(id) + "\"\nname = \"V" + std::to_string(i) +
                "\"\npath = \"/srv/v" + std::to_string(i) + "\"\n";
      sp::VaultId vault{};
      // The index goes in high byte first, so vault 199 starts 00 c7 and ids stay distinct up to
      // 65,536 vaults.
      vault[0] = static_cast<std::uint8_t>(i >> 8);
      vault[1] = static_cast<std::uint8_t>(i);
      sp::Id16 root = vault;
      // The last byte sets the root's id apart from the id of its vault.
      root[15] = 0xee;
      sp::Key dek;
      dek.data()[0] = static_cast<std::uint8_t>(i);
      sp::Key root_key;
      root_key.data()[1] = static_cast<std::uint8_t>(i);
      auto wrapped = sync::keys::fenced::seal_with_fresh_nonce(keys->wrapping_key, vault, dek);
      auto sealed_root = sync::keys::seal_root_for_account(keys->wrapping_key, root, root_key);
      if (!wrapped || !sealed_root) return;
      // The chain stops at the first failure and leaves ready false. Closing comes last, after the
      // three writes to that vault.
      if (!db->store_vault_id(id, vault) || !db->store_wrapped_dek(id, *wrapped) ||
          !db->store_identity_root(id, root, *sealed_root, std::nullopt, 1) ||
          !db->close_vault(id)) {
        return;
      }
    }
    // The unnamed stream is closed at the end of this statement, so the text is on disk before
    // load_from reads it.
    std::ofstream(dir / "config.toml") << config;
    auto loaded = nolvi::kernel::config::AppState::load_from(dir / "config.toml");
    if (!loaded) return;
    state.emplace(std::move(*loaded));
    // The locked connection lives only as long as this if statement, so the account store is free
    // again before unlock needs it.
    if (auto conn = store->lock();
        !conn || !(*conn)->exec("UPDATE account SET email = '" + std::string(kEmail) + "'")) {
      return;
    }
    ready = true;
  }
  ~Device() {
    // Both stores go before their folder is removed. The error_code form keeps a failed removal
    // from throwing out of the destructor.
    db.reset();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Dereferences the optional configuration, so it may be called only once ready is true.
  sync::commands::UnlockStates states() {
    return {*relay, *db, unlocked, session, *store, sync_state, *state};
  }
};

void BM_UnlockSyncedVaults(benchmark::State& state) {
  Device device(static_cast<int>(state.range(0)));
  if (!device.ready) {
    state.SkipWithError("the vaults could not be set up");
    return;
  }
  const sp::SecretText password(kPassword);
  for (auto _ : state) {
    auto outcome = sync::commands::unlock(device.states(), password);
    // An outcome can come back and still say the password was not verified, so both are checked;
    // otherwise a refused unlock would be timed as a real one.
    if (!outcome || !outcome->verified) {
      state.SkipWithError("the unlock did not verify the password");
      return;
    }
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_UnlockSyncedVaults)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_DeriveOnly(benchmark::State& state) {
  for (auto _ : state) {
    // The same address, password and last argument as the set-up's derivation, so this is the cost
    // of making those same keys.
    auto keys = sync::credential::derive_wrapping_keys(kEmail, kPassword, 1);
    if (!keys) state.SkipWithError("the derivation failed");
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_DeriveOnly)->Unit(benchmark::kMillisecond);

}  // namespace
