#pragma once

// Large history stores for the history benchmarks, seeded in one
// transaction by set-wise inserts rather than through captures (a million
// captures would take hours).
//
//   auto root = history_bench::make_root("pass");
//   history_bench::fill(root, {.records = 1'000'000, .pages = 10'000});
//   db::HistoryDb history(root, {});   // <root>/v1/history.db is ready
//   history_bench::BenchAccountStore account(root / "account.db");
//
// The history lane's benchmarks take every store of a lane at once:
//
//   history_bench::LaneStores stores("identity");   // removed with it
//   history_bench::UnreachedRelay unreached;         // its `relay` for a context

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/features/history/db/conns.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/lib/build_info.hpp"

namespace nolvi::history_bench {

// The actor every bench store writes as (BenchAccountStore's device), and
// the plane the history lane's benchmarks share on.
inline constexpr std::uint64_t kActor = 7;
inline constexpr features::sync::drive::history_lane::Id16 kPlane = {
    0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab};

// A store of revision records on the zero plane by actor 1, spread round
// robin over `pages` live pages ("page-<k>.md") and `contents` distinct
// contents of `content_bytes` bytes each.
struct StoreShape {
  long records = 0;
  long pages = 1'000;
  long contents = 10'000;
  int content_bytes = 1'024;
  // Record i is minted at the base plus i steps: the spacing decides how
  // much the thinning rule finds to drop.
  long minted_step_ms = 1;
  // When set, the revision kind turns from save to external and back every
  // this many records, so no group of the listing outgrows it.
  long kind_run = 0;
};

inline std::filesystem::path make_root(std::string_view tag) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("nolvi-bench-" + std::string(tag) + "-XXXXXX"))
          .string();
  return std::filesystem::path(::mkdtemp(pattern.data()));
}

// Creates <root>/v1/history.db holding the shape's records.
inline bool fill(const std::filesystem::path& root, const StoreShape& shape) {
  features::history::db::HistoryDb history(root, {});
  auto slot = history.slot("v1");
  if (!slot) return false;
  auto conn = features::history::db::open_history_connection(history, **slot);
  if (!conn) return false;
  if (shape.records == 0) return true;
  const auto upto = [](long n) {
    return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(n - 1) + ") ";
  };
  const std::string sql =
      "BEGIN;"
      "CREATE TEMP TABLE p (k INTEGER PRIMARY KEY, id BLOB NOT NULL);"
      "CREATE TEMP TABLE c (k INTEGER PRIMARY KEY, hash BLOB NOT NULL);" +
      upto(shape.pages) + "INSERT INTO p SELECT i, randomblob(16) FROM n;" +
      "INSERT INTO history_pages (id, path) SELECT id, 'page-' || k || '.md' FROM p;" +
      upto(shape.contents) + "INSERT INTO c SELECT i, randomblob(32) FROM n;" +
      "INSERT INTO history_content (hash, bytes, utf8) SELECT hash, CAST(printf('%." +
      std::to_string(shape.content_bytes) + "c', 'x') || k AS BLOB), 1 FROM c;" +
      upto(shape.records) +
      "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
      "path, revision_kind, actors, provenance, content, content_state) "
      "SELECT zeroblob(16), x'0000000000000001', i + 1, 'revision', "
      "(SELECT id FROM p WHERE k = i % " +
      std::to_string(shape.pages) + "), 1700000000000 + i * " +
      std::to_string(shape.minted_step_ms) + ", 1, 2, 'page-' || (i % " +
      std::to_string(shape.pages) + ") || '.md', " +
      (shape.kind_run > 0 ? "CASE (i / " + std::to_string(shape.kind_run) +
                                ") % 2 WHEN 0 THEN 'save' ELSE 'external' END"
                          : std::string("'save'")) +
      ", x'0101', 'observed', (SELECT hash FROM c WHERE k = i % " + std::to_string(shape.contents) +
      "), 'present' FROM n;" +
      "DROP TABLE p; DROP TABLE c;"
      "COMMIT;";
  return conn->exec(sql).has_value();
}

// This device's account as history reads it: actor 7, no vault root (sync
// off), and the seq floor new coordinates are drawn from.
class BenchAccountStore final : public kernel::account::AccountStore {
 public:
  explicit BenchAccountStore(const std::filesystem::path& file)
      : AccountStore({}),
        conn_(std::move(*sqlstore::Connection::open(file, sqlstore::OpenMode::Create))) {
    (void)conn_.exec(
        "CREATE TABLE IF NOT EXISTS history_seq_floor (actor INTEGER NOT NULL PRIMARY KEY, "
        "floor INTEGER NOT NULL)");
  }
  Result<kernel::account::AccountLock> lock() override {
    return kernel::account::AccountLock(conn_,
                                        std::make_shared<std::unique_lock<std::mutex>>(mutex_));
  }
  Result<std::uint64_t> device_actor_id() override { return kActor; }
  Result<std::optional<kernel::account::StoredVaultRoot>> load_vault_root(
      std::string_view) override {
    return root;
  }

  // The vault's root, none unless a benchmark sets one.
  std::optional<kernel::account::StoredVaultRoot> root;

 private:
  std::mutex mutex_;
  sqlstore::Connection conn_;
};

// The history lane's clock, fixed on one time.
class FixedLaneClock final : public features::sync::drive::history_lane::LaneClock {
 public:
  std::int64_t now_ms() const override { return 1'750'000'000'000; }
};

// A history lane's stores for vault "v1" under a fresh data root, removed
// with them: the history store, an account store (actor 7), a sync store
// and the sync state.
struct LaneStores {
  explicit LaneStores(std::string_view tag) : root(make_root(tag)) {}
  ~LaneStores() { std::filesystem::remove_all(root); }

  std::filesystem::path root;
  kernel::exhaustion::ExhaustionState exhaustion;
  features::history::db::HistoryDb history{root, exhaustion};
  BenchAccountStore account{root / "account.db"};
  features::sync::db::SyncDb sync_db{root, exhaustion, false};
  features::sync::drive::state::SyncState sync_state;
  FixedLaneClock clock;
};

// A history lane's relay for the lane's benchmarks that time only store
// work: nothing listens at its address, so a request that went out would
// fail rather than reach a relay.
struct UnreachedRelay {
  features::sync::relay_client::RelayClient client{
      "http://127.0.0.1:9",
      features::sync::relay_client::new_relay_transport(lib::kBuildIdentity, std::nullopt)};
  features::sync::relay_client::RoundBudget budget;
  sync_protocol::Key generation_key;
  sync_protocol::Key history_key;
  features::sync::drive::history_lane::RoundHistoryRelay relay{client, budget, generation_key,
                                                               kPlane};
};

}  // namespace nolvi::history_bench
