/*
 * Copies a relay's SQLite store into an empty PostgreSQL database, all or nothing. migrate opens
 * the file, holds one read transaction on it, and builds the schema, copies the tables and
 * compares the counts inside one database transaction that commits last. kTables drives both the
 * copying and the counting, so its order and its completeness matter. Failures travel up as a
 * Failed, which run_migrate_command prints and turns into the exit status.
 */
#include "relay/migrate/migrate.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "relay/store/postgres_schema.hpp"
#include "relay/store/sql/postgres.hpp"
#include "relay/store/sql/sqlite.hpp"
#include "relay/store/store.hpp"

namespace nolvi::relay {
namespace {

constexpr const char* kUsage = "usage: nolvi-relay migrate --from PATH --to postgresql://...\n";

int usage(std::FILE* err, std::string_view why) {
  fmt::print(err, "nolvi-relay: {}\n{}", why, kUsage);
  return 2;
}

// Every table of the store, parents before the rows that name them, with
// its key.
struct Table {
  const char* name;
  // Goes into ORDER BY as it stands, so a key of several columns is a comma-separated list. A key
  // of exactly "id" also makes migrate set the table's id sequence.
  const char* key;
};
// A table must stand after those its rows refer to, since rows are inserted table by table in this
// order. A table of the store missing here makes every_table_known refuse the file.
constexpr Table kTables[] = {
    {"relay_meta", "key"},
    {"accounts", "id"},
    {"auth_codes", "id"},
    {"sessions", "id"},
    {"tokens", "token_hash"},
    {"invitations", "code_hash"},
    {"resets", "id"},
    {"devices", "id"},
    {"roots", "id"},
    {"vaults", "id"},
    {"history_blobs", "id"},
    {"upload_sessions", "id"},
    {"upload_parts", "session_id, part_offset"},
    {"history_records", "id"},
    {"page_frames", "id"},
    {"page_heads", "vault_id, page, actor"},
    {"page_windows", "vault_id, page, actor, window_no"},
    {"page_changes", "vault_id, page"},
    {"page_reports", "vault_id, page, device, actor"},
    {"asset_register", "id"},
    {"asset_blobs", "vault_id, seal, chunk_offset"},
    {"page_slots", "vault_id, page, kind"},
    {"page_blob_chunks", "vault_id, seal, chunk_offset"},
    {"page_floors", "vault_id, page, actor"},
};

// What the nodes keep in the store of their own working beside the data:
// rate buckets, which refill, and the test hooks' changes. The new store
// starts them afresh.
constexpr const char* kNodeMemory[] = {"rate_buckets", "test_changes"};

// What ends a migration: the process's exit status and the full line for the error stream, program
// name included.
struct Failed {
  int code;
  std::string sentence;
};

template <class T>
using Step = std::expected<T, Failed>;

Failed trouble(std::string_view what, const StoreFailure& f) {
  return Failed{1, fmt::format("nolvi-relay: {}: {}", what, f.text)};
}

// The tables the file holds beside the ledger, each named in kTables.
Step<void> every_table_known(sqlstore::Connection& from) {
  // Leaves out SQLite's own tables and the schema ledger, which the database gets from
  // postgres_schema instead.
  auto st = from.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND "
      "name <> 'refinery_schema_history' ORDER BY name");
  if (!st) return std::unexpected(trouble("can't read the relay store", sql::failure(st.error())));
  std::set<std::string> known;
  for (const Table& t : kTables) known.insert(t.name);
  known.insert(std::begin(kNodeMemory), std::end(kNodeMemory));
  for (;;) {
    auto row = st->step();
    if (!row)
      return std::unexpected(trouble("can't read the relay store", sql::failure(row.error())));
    if (!*row) return {};
    const auto name = st->column_text(0).value_or("");
    // Refusing here keeps rows from being left behind unnoticed: copy goes by kTables alone and
    // would pass over a table not listed there.
    if (!known.contains(name)) {
      return std::unexpected(Failed{1,
                                    "nolvi-relay: the relay store holds a table this relay "
                                    "does not know: " +
                                        name});
    }
  }
}

// The columns in the order the file declares them. A table the file lacks gives no rows here, and
// copy takes the empty list as a missing table.
std::vector<std::string> columns_of(sqlstore::Connection& from, const Table& t) {
  std::vector<std::string> out;
  auto st =
      from.prepare(fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", t.name));
  if (!st) return out;
  while (auto row = st->step()) {
    if (!*row) break;
    out.push_back(st->column_text(0).value_or(""));
  }
  return out;
}

Step<std::int64_t> count_in(sql::Connection& c, const Table& t) {
  auto st = c.prepare_cached(fmt::format("SELECT COUNT(*) FROM {}", t.name));
  if (!st) return std::unexpected(trouble("can't count the rows", st.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(trouble("can't count the rows", row.error()));
  return (*st)->column_int64(0);
}

// Copies one table's rows, in key order; the count copied.
Step<std::int64_t> copy(sqlstore::Connection& from, sql::Connection& to, const Table& t) {
  const auto cols = columns_of(from, t);
  if (cols.empty())
    return std::unexpected(
        Failed{1, fmt::format("nolvi-relay: the relay store has no table {}", t.name)});
  // For columns id and email, names becomes "id, email" and places "?1, ?2". Naming the columns on
  // both sides pairs them by name, so the two schemas may declare them in different orders.
  std::string names;
  std::string places;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    names += (i ? ", " : "") + cols[i];
    places += fmt::format("{}?{}", i ? ", " : "", i + 1);
  }
  auto rows = from.prepare(fmt::format("SELECT {} FROM {} ORDER BY {}", names, t.name, t.key));
  if (!rows)
    return std::unexpected(trouble("can't read the relay store", sql::failure(rows.error())));
  const std::string insert = fmt::format("INSERT INTO {} ({}) VALUES ({})", t.name, names, places);
  std::int64_t n = 0;
  for (;;) {
    auto row = rows->step();
    if (!row)
      return std::unexpected(trouble("can't read the relay store", sql::failure(row.error())));
    if (!*row) return n;
    auto st = to.prepare_cached(insert);
    if (!st) return std::unexpected(trouble("can't write the database", st.error()));
    // Columns are read from 0 but parameters are bound from 1, hence i + 1.
    for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
      StoreResult<void> b;
      // The type is that of the value in this row, not the column's declared one, since SQLite
      // lets it differ from row to row.
      switch (rows->column_type(i)) {
        case SQLITE_NULL: b = (*st)->bind_null(i + 1); break;
        case SQLITE_INTEGER: b = (*st)->bind(i + 1, rows->column_int64(i)); break;
        case SQLITE_BLOB: {
          // An empty blob must arrive as an empty blob, not as NULL, which has its own case above.
          auto v = rows->column_blob(i).value_or(std::vector<std::uint8_t>{});
          b = (*st)->bind_blob(i + 1, v);
          break;
        }
        // Text, and a floating-point value as well, which is read in its text form.
        default: {
          auto v = rows->column_text(i).value_or("");
          b = (*st)->bind(i + 1, std::string_view(v));
        }
      }
      if (!b) return std::unexpected(trouble("can't write the database", b.error()));
    }
    if (auto r = (*st)->run(); !r) {
      return std::unexpected(trouble(fmt::format("can't copy a row of {}", t.name), r.error()));
    }
    ++n;
  }
}

Step<std::int64_t> migrate(const std::string& from_path, const std::string& url) {
  // The file opens as the relay opens it: checked, and brought to this
  // relay's schema, so that its tables are the ones the database gets.
  if (!std::filesystem::is_regular_file(from_path)) {
    return std::unexpected(Failed{1, "nolvi-relay: no relay store at " + from_path});
  }
  Clock clock;
  {
    // Opened just for its checks and schema changes, which need a writable store. The inner scope
    // closes it before the file is opened again read-only.
    auto checked = open_sqlite_store(from_path, clock, StoreOpening{.readers = 0});
    if (!checked) {
      return std::unexpected(Failed{checked.error().exit_code(), checked.error().sentence()});
    }
  }
  auto from = sqlstore::Connection::open(from_path, sqlstore::OpenMode::ReadOnly);
  if (!from)
    return std::unexpected(trouble("can't open the relay store", sql::failure(from.error())));
  // One snapshot of the file for every table.
  if (auto r = from->exec("BEGIN"); !r) {
    return std::unexpected(trouble("can't read the relay store", sql::failure(r.error())));
  }
  // Runs before the database is even opened, so an unknown table is refused without touching it.
  // BEGIN alone reads nothing in SQLite; this first query is what starts the snapshot.
  if (auto k = every_table_known(*from); !k) return std::unexpected(k.error());

  auto to = sql::PgConnection::open(url);
  if (!to) return std::unexpected(trouble("can't open the database", to.error()));
  sql::Connection& c = **to;
  // Begun before the check for emptiness, so that check, the schema, the rows and the counts share
  // one transaction. Every return before the commit leaves it uncommitted.
  auto tx = sql::Transaction::begin(c);
  if (!tx) return std::unexpected(trouble("can't write the database", tx.error()));
  // Nothing of its own in the database, not even the schema's first table.
  {
    // Counts tables, partitioned tables, sequences, views and materialized views, in the current
    // schema alone; what other schemas hold doesn't matter.
    auto st = c.prepare_cached(
        "SELECT COUNT(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
        "n.nspname = current_schema() AND c.relkind IN ('r', 'p', 'S', 'v', 'm')");
    if (!st) return std::unexpected(trouble("can't read the database", st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(trouble("can't read the database", row.error()));
    if ((*st)->column_int64(0) != 0) {
      return std::unexpected(
          Failed{1,
                 "nolvi-relay: the database is not empty; migrate writes only into an empty "
                 "one, and wrote nothing"});
    }
  }
  // The ledger comes first, ahead of the migrations applied below.
  if (auto r = c.exec(postgres_schema::kLedger); !r) {
    return std::unexpected(trouble("can't write the schema", r.error()));
  }
  for (const auto& m : postgres_schema::migrations()) {
    if (auto r = postgres_schema::apply(c, m, clock); !r) {
      return std::unexpected(trouble("can't write the schema", r.error()));
    }
  }
  std::int64_t total = 0;
  for (const Table& t : kTables) {
    auto n = copy(*from, c, t);
    if (!n) return std::unexpected(n.error());
    // The next id a relay gives follows the copied ones.
    if (std::string_view(t.key) == "id") {
      // With false as its last argument, setval makes the next id the given number itself. A
      // highest copied id of 41 gives 42; an empty table gives 0 + 1 = 1. Without this the
      // sequence would not know of the copied ids, and new rows could collide with them.
      if (auto r = c.exec(fmt::format("SELECT setval(pg_get_serial_sequence('{0}', 'id'), "
                                      "COALESCE(MAX(id), 0) + 1, false) FROM {0}",
                                      t.name));
          !r) {
        return std::unexpected(trouble("can't set the next id", r.error()));
      }
    }
    total += *n;
  }
  // Each table's count in the file's snapshot, against what was copied.
  for (const Table& t : kTables) {
    // Still inside the transaction begun on the file, so rows a running relay has added since
    // don't show up as a difference.
    auto st = from->prepare(fmt::format("SELECT COUNT(*) FROM {}", t.name));
    if (!st) return std::unexpected(trouble("can't count the rows", sql::failure(st.error())));
    auto row = st->step();
    if (!row) return std::unexpected(trouble("can't count the rows", sql::failure(row.error())));
    auto there = count_in(c, t);
    if (!there) return std::unexpected(there.error());
    if (st->column_int64(0) != *there) {
      return std::unexpected(
          Failed{1, fmt::format("nolvi-relay: {} holds {} rows in the file and {} in the database; "
                                "nothing was written",
                                t.name, st->column_int64(0), *there)});
    }
  }
  // The one point at which the database keeps anything; each count has matched by now.
  if (auto r = tx->commit(); !r)
    return std::unexpected(trouble("can't write the database", r.error()));
  return total;
}

}  // namespace

int run_migrate_command(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  std::string from;
  std::string to;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option given last, without a value, falls through to the usage error. Given twice, the
    // later value wins.
    if (args[i] == "--from" && i + 1 < args.size()) {
      from = args[++i];
    } else if (args[i] == "--to" && i + 1 < args.size()) {
      to = args[++i];
    } else {
      return usage(err, "unknown or incomplete option " + args[i]);
    }
  }
  if (from.empty()) return usage(err, "--from names the relay's SQLite store");
  if (!is_database_url(to))
    return usage(err, "--to names a PostgreSQL database (postgresql://...)");
  auto n = migrate(from, to);
  // Usage errors return 2 from above; here the status is the one the failed step chose.
  if (!n) {
    fmt::print(err, "{}\n", n.error().sentence);
    return n.error().code;
  }
  fmt::print(out, "migrate: {} tables, {} rows copied\n", std::size(kTables), *n);
  return 0;
}

}  // namespace nolvi::relay
