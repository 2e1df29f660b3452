#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "client/features/sync/db/sync_db.hpp"
#include "client/kernel/temp_dir.hpp"
#include "sync-mappings-wire/registers.hpp"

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

// Makes the next commit of vault "v1" fail after every statement of its
// transaction succeeded: a deferred foreign key broken by an insert into
// `table`.
inline void break_commit_on(SyncDb& db, std::string_view table) {
  ASSERT_TRUE(
      exec(db,
           "PRAGMA foreign_keys = ON;"
           "CREATE TEMP TABLE parent (id INTEGER PRIMARY KEY);"
           "CREATE TEMP TABLE child (x REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
           "CREATE TEMP TRIGGER break_commit AFTER INSERT ON main." +
               std::string(table) + " BEGIN INSERT INTO child VALUES (1); END;"));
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

inline Hlc clock_of(SyncDb& db) {
  auto r = db.with_conn("v1", [](Connection& c) { return register_clock::read(c); });
  EXPECT_TRUE(r);
  return r.value_or(Hlc{});
}

inline void set_clock(SyncDb& db, Hlc clock) {
  ASSERT_TRUE(
      db.with_conn_write("v1", [&](Connection& c) { return register_clock::write(c, clock); }));
}

// A registry row or a register blob written directly, as an earlier change
// or a damaged store would have left it.
inline void register_row(SyncDb& db, std::string_view path, const PageId& id) {
  ASSERT_TRUE(db.with_conn_write("v1", [&](Connection& c) -> Result<void> {
    auto st = c.prepare("INSERT INTO page_registry (path, page_id) VALUES (?1, ?2)");
    EXPECT_TRUE(st && st->bind(1, path) && st->bind_blob(2, id) && st->run());
    return {};
  }));
}

inline void register_blob(SyncDb& db, std::string_view path, const Bytes& blob) {
  ASSERT_TRUE(db.with_conn_write("v1", [&](Connection& c) -> Result<void> {
    auto st = c.prepare("INSERT INTO sync_page_registers (path, blob) VALUES (?1, ?2)");
    EXPECT_TRUE(st && st->bind(1, path) && st->bind_blob(2, blob) && st->run());
    return {};
  }));
}

// Stands in for the round's registry replica when a fresh identity is
// minted: frames a tombstone unless `held` (the replica's register for its
// page) is as new or newer, with the plain register bytes as the frame, and
// records what it was offered and what was applied after the commit.
struct FakeFraming final : MintFraming {
  std::optional<PageRegister> held;
  std::uint64_t next_seq = 1;
  std::vector<PageRegister> offered;
  std::vector<PageRegister> applied;
  std::optional<PageRegister> made;

  std::optional<JournalFrame> frame(const PageRegister& tombstone) override {
    offered.push_back(tombstone);
    auto order = [](const PageRegister& r) {
      return std::tuple(r.stamp.physical, r.stamp.logical, r.actor);
    };
    if (held && order(tombstone) <= order(*held)) return std::nullopt;
    made = tombstone;
    return JournalFrame{sync_mappings_wire::codec::encode_register(tombstone), tombstone.actor,
                        next_seq};
  }
  std::uint64_t apply() override {
    applied.push_back(*made);
    return next_seq++;
  }
};

}  // namespace nolvi::features::sync::db::test
