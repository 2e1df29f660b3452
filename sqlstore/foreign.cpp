/*
 * Reads a store file that came from elsewhere and copies its rows into a store with this program's
 * own schema. Opening sets limits on time, value size and cache before the first query, then
 * refuses views and virtual tables. The copy first matches the file's ledger against the shipped
 * migrations, builds the target to that same level, and moves the rows table by table in one
 * transaction. A progress handler on the foreign connection stops statements that run past the
 * deadline, and explain() turns the resulting interrupt into a timeout message.
 */
#include "sqlstore/foreign.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace nolvi::sqlstore {

// Lives on the heap because the progress handler keeps a raw pointer to it: moving the
// ForeignStore leaves the address unchanged. It must outlive the connection's last statement.
struct ForeignStore::Deadline {
  std::chrono::steady_clock::time_point at;
  std::chrono::milliseconds bound{0};
  bool passed = false;
};

namespace {

// Virtual machine steps between two looks at the clock.
constexpr int kProgressSteps = 1000;

// A nonzero return makes SQLite end the running statement with SQLITE_INTERRUPT; `passed` records
// that the deadline was the cause.
int past_deadline(void* arg) {
  auto* deadline = static_cast<ForeignStore::Deadline*>(arg);
  if (std::chrono::steady_clock::now() < deadline->at) return 0;
  deadline->passed = true;
  return 1;
}

// Quotes an identifier, doubling quotes inside it: a"b becomes "a""b".
std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

struct Column {
  std::string name;
  int hidden = 0;  // 0 ordinary, 1 a virtual table's, 2 and 3 generated
};

StoreResult<std::vector<Column>> columns_of(Connection& conn, std::string_view schema,
                                            std::string_view table) {
  // table_xinfo, unlike table_info, also lists generated columns, which copy_table must recognise.
  // An unknown table gives no rows rather than an error, so an empty result means the table is
  // missing.
  auto st = conn.prepare("SELECT name, hidden FROM pragma_table_xinfo(?1, ?2)");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = st->bind(1, table); !r) return std::unexpected(std::move(r.error()));
  if (auto r = st->bind(2, schema); !r) return std::unexpected(std::move(r.error()));
  std::vector<Column> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    out.push_back({st->column_text(0).value_or(""), static_cast<int>(st->column_int64(1))});
  }
}

// The tables of our own schema whose rows are copied: every plain table
// but the ledger and SQLite's own.
StoreResult<std::vector<std::string>> own_tables(Connection& conn) {
  // The underscore is escaped because a bare one in LIKE matches any character, and a table named
  // "sqlitedata" would be left out.
  auto st = conn.prepare(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
      "ESCAPE '\\' AND name <> 'refinery_schema_history' ORDER BY rowid");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    out.push_back(st->column_text(0).value_or(""));
  }
}

StoreError mismatch(std::string_view store, std::string what) {
  return StoreError::other(fmt::format("{} from outside does not have this program's schema: {}",
                                       store, std::move(what)));
}

// Whether `table` has an implicit rowid (not WITHOUT ROWID).
bool has_rowid(Connection& conn, std::string_view table) {
  // Preparing is enough, as SQLite resolves column names then; no row is read. rowid stays
  // unquoted, since SQLite may take an unknown name in double quotes for a string literal.
  return static_cast<bool>(conn.prepare(fmt::format("SELECT rowid FROM {}", sql_name(table))));
}

StoreResult<void> copy_table(Connection& from, Connection& into, std::string_view table,
                             std::string_view store) {
  auto own = columns_of(into, "main", table);
  if (!own) return std::unexpected(std::move(own.error()));
  auto theirs = columns_of(from, "main", table);
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  if (theirs->empty()) return std::unexpected(mismatch(store, fmt::format("no table {}", table)));

  std::vector<std::string> names;
  for (const Column& c : *own) {
    if (c.hidden != 0) continue;  // generated: SQLite computes it again
    // Columns are matched by name, ignoring ASCII case as SQLite does, so their order in the file
    // does not matter. The check must come before the SELECT: a missing column in double quotes
    // could be read as a string and copied as data.
    auto it = std::ranges::find_if(*theirs, [&](const Column& t) {
      return sqlite3_stricmp(t.name.c_str(), c.name.c_str()) == 0;
    });
    if (it == theirs->end() || it->hidden != 0) {
      return std::unexpected(mismatch(store, fmt::format("{}.{} is missing", table, c.name)));
    }
    names.push_back(sql_name(c.name));
  }
  // The row ids come along where the table has them: some readers order
  // by insertion.
  if (has_rowid(into, table)) {
    if (!has_rowid(from, table)) {
      return std::unexpected(mismatch(store, fmt::format("{} has no row ids", table)));
    }
    names.insert(names.begin(), "rowid");
  }
  const std::string list = fmt::format("{}", fmt::join(names, ", "));
  std::string marks;
  for (std::size_t i = 1; i <= names.size(); ++i)
    marks += fmt::format("{}?{}", i > 1 ? ", " : "", i);

  auto read = from.prepare(fmt::format("SELECT {} FROM {}", list, sql_name(table)));
  if (!read) return std::unexpected(std::move(read.error()));
  auto write =
      // A row the new schema seeded (a store's singleton) gives way to the
      // file's row of the same key: the copy holds what the file held.
      into.prepare(
          fmt::format("INSERT OR REPLACE INTO {} ({}) VALUES ({})", sql_name(table), list, marks));
  if (!write) return std::unexpected(std::move(write.error()));
  const int n = static_cast<int>(names.size());
  for (;;) {
    auto row = read->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    for (int i = 0; i < n; ++i) {
      // Hands the value over with its storage type, so integers, blobs and NULL arrive
      // unconverted. Result columns count from 0, parameters from 1.
      const int rc =
          sqlite3_bind_value(write->handle(), i + 1, sqlite3_column_value(read->handle(), i));
      if (rc != SQLITE_OK) return std::unexpected(into.error(rc));
    }
    if (auto r = write->run(); !r) return std::unexpected(std::move(r.error()));
    if (auto r = write->reset(); !r) return std::unexpected(std::move(r.error()));
  }
}

// The foreign ledger's level among `embedded`: the number of them it
// records, in version order.
StoreResult<std::size_t> recorded_level(Connection& from, std::span<const Migration> embedded,
                                        std::string_view store) {
  auto tables = from.query_text("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table'");
  if (!tables) return std::unexpected(std::move(tables.error()));
  // A file without tables counts as an empty store at level 0, not as one whose ledger is missing.
  if (tables->value_or("0") == "0") return std::size_t{0};
  auto exists = ledger_exists(from);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::unexpected(mismatch(store, "no migration ledger"));
  auto applied = read_applied_migrations(from);
  if (!applied) return std::unexpected(std::move(applied.error()));
  std::vector<const Migration*> shipped;
  for (const auto& m : embedded) shipped.push_back(&m);
  std::ranges::sort(shipped, {}, [](const Migration* m) { return m->version; });
  if (applied->size() > shipped.size()) {
    return std::unexpected(mismatch(store, "a migration this build does not know"));
  }
  // Compares position by position, so the ledger must be an unbroken run from the first shipped
  // migration: versions 1 and 3 against shipped 1, 2, 3 fail at the second row. This relies on the
  // rows arriving in version order.
  for (std::size_t i = 0; i < applied->size(); ++i) {
    const AppliedMigration& row = (*applied)[i];
    const Migration& m = *shipped[i];
    if (row.version != m.version || row.name != m.name || row.checksum != m.checksum()) {
      return std::unexpected(mismatch(store, fmt::format("migration {} is not this build's V{}__{}",
                                                         row.version, m.version, m.name)));
    }
  }
  return applied->size();
}

}  // namespace

ForeignBounds foreign_bounds_for(std::uintmax_t file_bytes) {
  ForeignBounds bounds;
  // One minute plus a second for each full 4 MiB: 10 MiB gives 10485760 / 4194304 = 2, so 62,000
  // ms.
  bounds.time = std::chrono::milliseconds(60'000 + (file_bytes / (4u << 20)) * 1'000);
  return bounds;
}

ForeignStore::ForeignStore(std::unique_ptr<Deadline> deadline, Connection conn)
    : deadline_(std::move(deadline)), conn_(std::move(conn)) {}

// Defaulted here, where Deadline is complete, as the unique_ptr needs to delete it.
ForeignStore::~ForeignStore() = default;

StoreResult<ForeignStore> ForeignStore::open(const std::filesystem::path& path,
                                             const ForeignBounds& bounds) {
  auto deadline = std::make_unique<Deadline>();
  deadline->bound = bounds.time;
  // The clock starts before the file is opened, so the time spent opening counts against the
  // bound.
  deadline->at = std::chrono::steady_clock::now() + bounds.time;
  auto conn = Connection::open_untrusted(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  sqlite3* db = conn->handle();
  sqlite3_progress_handler(db, kProgressSteps, past_deadline, deadline.get());
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, bounds.max_value_bytes);
  ForeignStore store(std::move(deadline), std::move(*conn));
  auto fail = [&](StoreError e) -> StoreResult<ForeignStore> {
    return std::unexpected(store.explain(std::move(e)));
  };
  // Without memory mapping, a file cut short during reading yields an error code instead of a
  // SIGBUS. A negative cache_size counts KiB, not pages.
  if (auto r = store.conn_.exec(
          fmt::format("PRAGMA mmap_size = 0; PRAGMA cache_size = -{}", bounds.cache_kib));
      !r) {
    return fail(std::move(r.error()));
  }
  auto code = store.conn_.query_text(
      "SELECT name FROM sqlite_schema WHERE type = 'view' OR "
      "(type = 'table' AND sql LIKE 'CREATE VIRTUAL%') LIMIT 1");
  if (!code) return fail(std::move(code.error()));
  if (*code) {
    return fail(StoreError::other(fmt::format(
        "a store from outside holds a view or virtual table ({}), which no store of ours has",
        **code)));
  }
  return store;
}

bool ForeignStore::timed_out() const { return deadline_ && deadline_->passed; }

StoreError ForeignStore::timeout_error() const {
  const auto bound = deadline_ ? deadline_->bound : std::chrono::milliseconds(0);
  return StoreError::other(
      fmt::format("the store took longer than {} s to read",
                  std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
}

StoreError ForeignStore::explain(StoreError error) const {
  // Both conditions are needed: an error of another kind keeps its own text even after the
  // deadline has passed.
  if (timed_out() && error.primary_code() == SQLITE_INTERRUPT) return timeout_error();
  return error;
}

StoreResult<void> copy_into_own_schema(ForeignStore& from, Connection& into,
                                       std::span<const Migration> embedded, const Clock& now,
                                       std::string_view store) {
  auto level = recorded_level(from.conn(), embedded, store);
  if (!level) return std::unexpected(from.explain(std::move(level.error())));
  std::vector<Migration> prefix(embedded.begin(), embedded.end());
  std::ranges::sort(prefix, {}, [](const Migration& m) { return m.version; });
  // Keeps the migrations the file has recorded: with five shipped and level 3, the target gets the
  // first three, so its tables match the file's.
  prefix.resize(*level);

  // Migrations may drop tables in an order enforced references refuse.
  if (auto r = into.exec("PRAGMA foreign_keys = OFF"); !r) return r;
  auto body = [&]() -> StoreResult<void> {
    if (auto r = migrate(into, prefix, now); !r) return r;
    auto tables = own_tables(into);
    if (!tables) return std::unexpected(std::move(tables.error()));
    auto tx = Transaction::begin(into);
    if (!tx) return std::unexpected(std::move(tx.error()));
    for (const std::string& table : *tables) {
      if (auto r = copy_table(from.conn(), into, table, store); !r) {
        return std::unexpected(from.explain(std::move(r.error())));
      }
    }
    // Tables are copied without regard to which refers to which, so references are checked once
    // all rows are in. Returning before the commit rolls the rows back, but not the schema
    // migrate() built earlier.
    auto dangling = into.query_text("SELECT COUNT(*) FROM pragma_foreign_key_check");
    if (!dangling) return std::unexpected(std::move(dangling.error()));
    if (dangling->value_or("0") != "0") {
      return std::unexpected(
          mismatch(store, fmt::format("{} rows refer to rows it does not hold", **dangling)));
    }
    return tx->commit();
  };
  auto done = body();
  auto on = into.exec("PRAGMA foreign_keys = ON");
  // The copy's own error takes precedence over a failure to turn foreign keys on.
  if (!done) return done;
  return on;
}

}  // namespace nolvi::sqlstore
