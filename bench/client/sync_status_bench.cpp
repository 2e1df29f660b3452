#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/status/status.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/clock.hpp"
#include "history_store.hpp"
#include "percentiles.hpp"
#include "sync-protocol/seal.hpp"

// `sync_status` of a signed-in, unlocked vault whose sync store holds
// 500,000 frames of this device that the relay has not confirmed (spread
// over 1,000 pages) and whose history store holds 100,000 of this device's
// unshared records on the vault's plane. Every read of the gathering runs:
// the frame count, the failures, the page agreement, the asset rows, the
// history summary (each record row read), the reset offer (one root
// opened) and the pending transition. Figures: p50 and p99 of one status,
// wall-clock, over 30 calls.
namespace {

namespace sync = nolvi::features::sync;
namespace hb = nolvi::history_bench;

constexpr std::string_view kLocal = "v1";
constexpr std::string_view kEmail = "ada@example.com";
constexpr long kFrames = 500'000;
constexpr long kRecords = 100'000;

nolvi::sync_protocol::Key key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return nolvi::sync_protocol::Key(std::span<const std::uint8_t, 32>(bytes));
}

nolvi::sync_protocol::Id16 id_of(std::uint8_t b) {
  nolvi::sync_protocol::Id16 out{};
  out.fill(b);
  return out;
}

bool exec(sync::db::SyncDb& db, const std::string& sql) {
  return db
      .with_conn_write(kLocal,
                       [&](nolvi::sqlstore::Connection& c) -> nolvi::Result<void> {
                         auto r = c.exec(sql);
                         if (!r) return std::unexpected(nolvi::CommandError::sync("exec"));
                         return {};
                       })
      .has_value();
}

void BM_SyncStatusLargeVault(benchmark::State& state) {
  const auto root = hb::make_root("status");
  {
    std::ofstream(root / "config.toml")
        << "version = 1\n[sync]\nemail = \"" << kEmail
        << "\"\nrelay_url = \"http://127.0.0.1:9\"\n[[vaults]]\nid = \"v1\"\nname = \"V\"\n"
           "path = \""
        << (root / "vault").string() << "\"\n";
  }
  std::filesystem::create_directories(root / "vault");
  // The history records, moved onto the vault's plane as this device's
  // unshared ones.
  if (!hb::fill(root,
                {.records = kRecords, .pages = 1'000, .contents = 1'000, .content_bytes = 64})) {
    state.SkipWithError("the history store could not be filled");
    return;
  }
  {
    auto conn = nolvi::sqlstore::Connection::open(root / "v1" / "history.db",
                                                  nolvi::sqlstore::OpenMode::Existing);
    if (!conn ||
        !conn->exec("UPDATE history_records SET plane = x'70707070707070707070707070707070', "
                    "actor = x'0000000000000007', shared = 0, nonce = zeroblob(24)")) {
      state.SkipWithError("the history records could not be moved");
      return;
    }
  }

  nolvi::kernel::exhaustion::ExhaustionState exhaustion;
  auto account = sync::account::open_or_degrade(root, exhaustion);
  auto loaded = nolvi::kernel::config::AppState::load_from(root / "config.toml");
  if (!loaded) {
    state.SkipWithError("the configuration did not load");
    return;
  }
  nolvi::kernel::config::AppState app_state = std::move(*loaded);
  sync::db::SyncDb sync_db(root, exhaustion, false);
  sync::drive::state::SyncState sync_state;
  nolvi::kernel::account::UnlockedKeys unlocked;
  sync::credential::SessionKeys session(nullptr);
  nolvi::features::history::db::HistoryDb history(root, exhaustion);

  sync::account::session::NewSession fresh;
  fresh.email = std::string(kEmail);
  fresh.origin = "http://127.0.0.1:9";
  fresh.bound_origin = "http://127.0.0.1:9";
  fresh.refresh_token = nolvi::sync_protocol::SecretText("r");
  auto actor = account->device_actor_id();
  nolvi::kernel::account::StoredVaultRoot row;
  row.root = id_of(0x70);
  row.generation = id_of(1);
  auto wrapped = sync::keys::seal_root_for_account(key_of(0x11), row.root, key_of(0x22));
  if (!actor || !wrapped || !sync::account::session::install_session(*account, fresh)) {
    state.SkipWithError("the account could not be set up");
    return;
  }
  row.wrapped_root = *wrapped;
  const auto dek = sync::keys::encode_sealed_key(nolvi::sync_protocol::seal::seal_dek(
      key_of(0x11), nolvi::sync_protocol::Nonce{}, row.generation, key_of(0x33)));
  if (!account->set_vault_root(kLocal, row) || !sync_db.install_identity(kLocal, row, dek) ||
      !unlocked.insert_key(row.generation, key_of(0x33)) ||
      !session.cache_keys(kEmail, key_of(0x11), key_of(0x44),
                          nolvi::kernel::clock::unix_now_secs())) {
    state.SkipWithError("the vault could not be enabled");
    return;
  }
  // The frames: this device's, 500 a page, none confirmed.
  if (!exec(sync_db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                         std::to_string(kFrames - 1) +
                         ") INSERT INTO sync_frames (page, actor, seq, frame) "
                         "SELECT CAST(printf('%016d', i % 1000) AS BLOB), " +
                         std::to_string(static_cast<std::int64_t>(*actor)) +
                         ", i / 1000 + 1, x'00' FROM n")) {
    state.SkipWithError("the frames could not be written");
    return;
  }

  sync::status::Sources src;
  src.app_state = &app_state;
  src.account = account.get();
  src.sync_db = &sync_db;
  src.sync_state = &sync_state;
  src.unlocked = &unlocked;
  src.session_keys = &session;
  src.history = &history;
  src.exhaustion = &exhaustion;
  src.now_ms = [] { return std::int64_t{1'750'000'000'000}; };

  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto record = sync::status::gather(kLocal, src);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    // Every record is counted skipped until the lane's publish test is
    // part of the build, so pending is the frames alone.
    if (!record) {
      state.SkipWithError(record.error().message().c_str());
      break;
    }
    if (record->pending != kFrames || !record->history || record->history->skipped != kRecords) {
      state.SkipWithError("the status counted wrong");
      break;
    }
  }
  nolvi::bench::report_percentiles(state, std::move(ms), "ms");
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_SyncStatusLargeVault)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace
