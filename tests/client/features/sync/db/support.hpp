#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "client/features/sync/db/sync_db.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::features::sync::db::test {

using sqlstore::Connection;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A data root in a fresh folder with one read-write handle over it.
struct Fixture {
  TempDir dir;
  kernel::exhaustion::ExhaustionState exhaustion;
  std::unique_ptr<SyncDb> db;

  explicit Fixture(bool read_only = false, SyncDbOptions options = {}) {
    db = std::make_unique<SyncDb>(root(), exhaustion, read_only, options);
  }
  std::filesystem::path root() const { return dir.path() / "data"; }
  std::filesystem::path store(std::string_view vault = "v1") const {
    return root() / std::string(vault) / "sync.db";
  }
  // A second handle over the same root, as a restart would make.
  std::unique_ptr<SyncDb> reopen(SyncDbOptions options = {}) {
    return std::make_unique<SyncDb>(root(), exhaustion, false, options);
  }
};

// A plain connection to a store file, without the sync store's checks.
inline Connection raw(const std::filesystem::path& path) {
  auto conn = Connection::open(path, sqlstore::OpenMode::Create);
  EXPECT_TRUE(conn.has_value());
  return std::move(*conn);
}

inline std::string query(Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return "<prepare failed>";
  std::string out;
  for (;;) {
    auto row = st->step();
    if (!row) return "<" + row.error().text() + ">";
    if (!*row) return out;
    for (int i = 0; i < sqlite3_column_count(st->handle()); ++i) {
      out += i == 0 ? "" : "|";
      out += st->column_text(i).value_or("NULL");
    }
    out += "\n";
  }
}

// Runs `sql` on the vault's own connection and gives its rows as text.
inline std::string query(SyncDb& db, std::string_view vault, std::string_view sql) {
  auto r = db.with_conn(vault, [&](Connection& c) -> Result<std::string> { return query(c, sql); });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : "<call failed>";
}

// Runs `sql` on vault "v1" through the write form.
inline Result<void> exec(SyncDb& db, std::string_view sql) {
  return db.with_conn_write("v1", [&](Connection& c) -> Result<void> {
    if (auto r = c.exec(sql); !r) return std::unexpected(connection::store_error(r.error()));
    return {};
  });
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

inline PageId page(std::uint8_t b) {
  PageId id{};
  id.fill(b);
  return id;
}

}  // namespace nolvi::features::sync::db::test
