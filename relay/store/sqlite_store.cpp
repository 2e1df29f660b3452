#include <mutex>

#include <fmt/format.h>

#include "relay/store/sqlite_schema.hpp"
#include "relay/store/store.hpp"
#include "sqlstore/store.hpp"

namespace nolvi::relay {
namespace {

StoreFailure failure(const sqlstore::StoreError& e) { return StoreFailure{e.text()}; }

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(sqlstore::Connection conn) : conn_(std::move(conn)) {}

  StoreResult<std::optional<std::string>> meta(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto st = conn_.prepare_cached("SELECT value FROM relay_meta WHERE key = ?1");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto r = (*st)->bind(1, key); !r) return std::unexpected(failure(r.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return std::optional<std::string>();
    return (*st)->column_text(0);
  }

  StoreResult<void> set_meta(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    auto st = conn_.prepare_cached(
        "INSERT INTO relay_meta (key, value) VALUES (?1, ?2) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto r = (*st)->bind(1, key); !r) return std::unexpected(failure(r.error()));
    if (auto r = (*st)->bind(2, value); !r) return std::unexpected(failure(r.error()));
    if (auto r = (*st)->run(); !r) return std::unexpected(failure(r.error()));
    return {};
  }

 private:
  // The connection has no mutex of its own.
  std::mutex mu_;
  sqlstore::Connection conn_;
};

bool is_damage(const sqlstore::StoreError& e) {
  using K = sqlstore::StoreError::Kind;
  if (sqlstore::is_corruption(e)) return true;
  if (e.kind() == K::UnreadableHistory) return true;
  return e.kind() == K::Migration &&
         e.migration_issue() != sqlstore::StoreError::MigrationIssue::Failed;
}

}  // namespace

std::expected<std::unique_ptr<Store>, OpenFailure> open_sqlite_store(
    const std::filesystem::path& path, const Clock& clock) {
  sqlstore::StoreSpec spec;
  spec.file_name = "relay.db";
  spec.migrations = sqlite_schema::migrations();
  spec.journal_mode = "WAL";
  spec.policy.action = sqlstore::FaultPolicy::Action::Refuse;
  sqlstore::Env env;
  env.now = [&clock] { return clock.now(); };
  // The file exists owner-only before SQLite first opens it, so that the
  // "-wal" and "-shm" files it makes beside it take the same mode.
  if (std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    if (auto r = sqlstore::prepare_store_dir(parent, "dir", env); !r) {
      return std::unexpected(OpenFailure{false, r.error().text()});
    }
  }
  if (auto r = sqlstore::create_private_file(path); !r) {
    return std::unexpected(OpenFailure{false, r.error().text()});
  }
  auto conn = sqlstore::open_or_create(path, spec, env);
  if (!conn) return std::unexpected(OpenFailure{is_damage(conn.error()), conn.error().text()});
  return std::make_unique<SqliteStore>(std::move(*conn));
}

}  // namespace nolvi::relay
