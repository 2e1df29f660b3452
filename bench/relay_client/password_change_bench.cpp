// A master-password change over 100 vaults (as many as the relay binds to
// one account), each with its root published and bound on a real relay on
// loopback: the plan, the lease, 100 root writes, the sweep of the relay's
// list, the flip and the write-back into account.db and 100 sync stores. Once: the change leaves
// nothing to do for a second one. The wall time includes the two Argon2 derivations the change
// makes; their own time is reported apart ("argon2_ms", measured on the same passwords just
// before).
//
//   build/bench/bench/nolvi_relay_client_bench --benchmark_filter=password_change

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "bench/relay_client/bound_vault.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/password_change/password_change.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/config/app_state.hpp"
#include "sync-protocol/derive.hpp"

namespace {

using namespace nolvi::features::sync;
using namespace nolvi::bench;

// Times one master-password change over 100 vaults of a single account on a freshly started relay
// process. The setup order matters: the relay comes first because its origin goes into the key
// derivation, then the account, whose verifier comes from the old keys, then the local stores, the
// config and the recovery kit, and last the vault keys, unlocked under the old wrapping key. The
// timed loop then makes a single call, which reaches the client, stores and config through one
// context. A setup step whose result is checked ends the run with its own message when it fails.
constexpr int kVaults = 100;
constexpr const char* kEmail = "bench@example.com";
constexpr std::string_view kOld = "the password before the change";
constexpr std::string_view kNew = "the password after the change";

// The view borrows the password's bytes for the length of the call. A failed derivation comes back
// as nullopt and its error is dropped, because the caller only reports that the keys were not
// derived.
std::optional<sp::derive::PasswordKeys> keys_of(std::string_view password,
                                                const std::string& origin) {
  auto k = sp::derive::password_keys(
      kEmail, sp::ByteView(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()),
      1, origin);
  if (!k) return std::nullopt;
  return std::move(*k);
}

void password_change_100_vaults(benchmark::State& state) {
  rt::Process relay{kRelay};
  auto origin = relay_client::relay_origin(relay.url());
  if (!relay.started() || !origin) {
    state.SkipWithError("relay not ready");
    return;
  }
  // Both derivations are timed together, outside the benchmark loop, so argon2_ms is the cost of
  // the pair and can be set against the wall time of the whole change.
  const auto argon_from = std::chrono::steady_clock::now();
  auto old_keys = keys_of(kOld, *origin);
  auto new_keys = keys_of(kNew, *origin);
  const double argon2_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - argon_from)
          .count();
  if (!old_keys || !new_keys) {
    state.SkipWithError("keys not derived");
    return;
  }
  // The write key depends on the old wrapping key and on the relay's origin. The account below is
  // given only the SHA-256 of this key, as its verifier, and not the key itself.
  const sp::Key write = sp::derive::account_write_key(
      old_keys->wrapping_key,
      sp::ByteView(reinterpret_cast<const std::uint8_t*>(origin->data()), origin->size()));
  httplib::Client http(relay.url());
  const nlohmann::json account = {{"email", kEmail},
                                  {"auth_hash", sp::hex_lower(old_keys->auth_hash.span())},
                                  {"account_verifier", sp::sha256(write.span())}};
  auto made = http.Post("/_test/accounts", account.dump(), "application/json");
  // An httplib result is empty when no answer came back, so it has to be tested before its status
  // is read.
  if (!made || made->status != 200) {
    state.SkipWithError("account not made");
    return;
  }
  const std::string token = nlohmann::json::parse(made->body)["access_token"];

  rt::TempFolder data;
  auto store = account::open_or_degrade(data.path(), nolvi::kernel::exhaustion::ExhaustionState());
  (void)store->device_actor_id();
  {
    // The block ends the hold on the store's connection before the later steps use the same store.
    // UPDATE changes only rows that exist already; it would not create the account row.
    auto conn = store->lock();
    (void)(*conn)->exec(std::string("UPDATE account SET kdf_version = 1, email = '") + kEmail +
                        "'");
  }
  db::SyncDb sync(data.path(), nolvi::kernel::exhaustion::ExhaustionState(), false);
  credential::SessionKeys session(nullptr);
  relay_client::SharedRelayClient shared(relay_client::RelayClient(
      relay.url(), relay_client::new_relay_transport("nolvi-client-vbench")));
  // The token from the account call is put straight into the client, so the bench makes no
  // separate sign-in. The lock lasts for this one statement.
  shared.lock()->access_token = sp::SecretText(token);
  std::string text =
      "version = 1\n\n[sync]\nrelay_url = \"" + relay.url() + "\"\nemail = \"" + kEmail + "\"\n\n";
  // The ids written here must match those passed to unlock_vault_key further down. For i = 7 the
  // entry has id and name "v7" and path "/srv/v7"; the last one is "v99".
  for (int i = 0; i < kVaults; ++i) {
    const std::string id = "v" + std::to_string(i);
    text +=
        "[[vaults]]\nid = \"" + id + "\"\nname = \"" + id + "\"\npath = \"/srv/" + id + "\"\n\n";
  }
  rt::TempFolder config_dir;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // load_from reads the file.
  std::ofstream(config_dir.path() / "config.toml") << text;
  auto config = nolvi::kernel::config::AppState::load_from(config_dir.path() / "config.toml");
  if (!config) {
    state.SkipWithError("config not loaded");
    return;
  }
  sp::Key seed;
  seed.data()[0] = 1;
  // The seed is sealed under the old wrapping key, the one that belongs to the password the change
  // starts from.
  auto wrap = keys::seal_with_random_nonce(old_keys->wrapping_key, 0, seed);
  account::StoredRecoveryKit kit;
  kit.email = kEmail;
  kit.wrapped_seed = wrap ? *wrap : sp::Bytes{};
  // The order of the two tests matters: when sealing failed, kit.wrapped_seed is only an empty
  // placeholder, and the short circuit keeps that kit from being stored.
  if (!wrap || !account::store_recovery_kit(*store, kit)) {
    state.SkipWithError("kit not stored");
    return;
  }
  nolvi::kernel::account::UnlockedKeys unlocked;
  for (int i = 0; i < kVaults; ++i) {
    auto on = keys::unlock_vault_key(shared, sync, *store, unlocked, "v" + std::to_string(i),
                                     old_keys->wrapping_key);
    if (!on) {
      state.SkipWithError(("vault not turned on: " + on.error().message()).c_str());
      return;
    }
  }

  const password_change::Context ctx{shared, sync, session, *store, *config};
  // `now` is the password in force and `then` its replacement; swapping them would present the new
  // password as the current one.
  const sp::SecretText now(kOld), then(kNew);
  for (auto _ : state) {
    auto done = password_change::change_master_password(ctx, {now, then, 1, 1, false, false});
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
  }
  state.counters["vaults"] = kVaults;
  state.counters["argon2_ms"] = argon2_ms;
}
// Wall time is measured because much of the work is spent waiting for another process, which this
// thread's CPU time would not show.
BENCHMARK(password_change_100_vaults)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
