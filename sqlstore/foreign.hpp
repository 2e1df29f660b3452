#pragma once

// Stores that arrive from outside (a transfer package's sync or history
// store) are read, never adopted. A ForeignStore opens such a file for
// reading only, with its schema distrusted, within a time bound (every
// statement on it is interrupted once the bound has passed) and a memory
// bound (a small page cache, no memory map, a cap on any one value). A
// store holding a view or a virtual table is refused: no store of ours has
// one, and either would run the file's own code where a table is read.
//
//   auto from = ForeignStore::open(package_store, foreign_bounds_for(size));
//   auto into = Connection::open(temp, OpenMode::Create);   // a new file
//   copy_into_own_schema(*from, *into, migrations(), now, "history.db");
//
// The copy makes the new file a store of this program's own schema at the
// migration level the foreign store records, then copies the rows of every
// table that schema has; the foreign file's triggers, extra tables and
// indexes never come along, and its rows must pass our constraints.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "sqlstore/connection.hpp"
#include "sqlstore/error.hpp"
#include "sqlstore/migration.hpp"

namespace nolvi::sqlstore {

struct ForeignBounds {
  // For everything read from the store, from its opening on.
  std::chrono::milliseconds time{60'000};
  // SQLite's page cache for the store.
  std::int64_t cache_kib = 8 * 1024;
  // The largest string or blob one value may hold.
  int max_value_bytes = 64 << 20;
};

// A minute, and a second more for every 4 MiB the file holds: what a slow
// disk needs to read and check it, far less than a hostile file asks for.
ForeignBounds foreign_bounds_for(std::uintmax_t file_bytes);

class ForeignStore {
 public:
  // Opens `path` (Connection::open_untrusted), sets the bounds and refuses
  // a schema with a view or a virtual table.
  static StoreResult<ForeignStore> open(const std::filesystem::path& path,
                                        const ForeignBounds& bounds);

  ForeignStore(ForeignStore&&) noexcept = default;
  ForeignStore& operator=(ForeignStore&&) noexcept = default;
  ~ForeignStore();

  Connection& conn() { return conn_; }
  // `error` as the caller should see it: a statement the time bound
  // interrupted reads "the store took longer than <n> s to read".
  StoreError explain(StoreError error) const;
  // Whether the time bound has stopped a statement, and what it says then.
  bool timed_out() const;
  StoreError timeout_error() const;

  struct Deadline;

 private:
  ForeignStore(std::unique_ptr<Deadline> deadline, Connection conn);
  // Declared first, so the connection that points at it closes before it goes.
  std::unique_ptr<Deadline> deadline_;
  Connection conn_;
};

// Applies to `into` (a new, empty store file, its pragmas set) the first
// of `embedded` up to the highest version `from`'s ledger records (every
// recorded migration must be one of `embedded`, none missing below it),
// then copies, with foreign keys off, every row of every table the new
// schema holds (its ledger aside) from the table of the same name in
// `from`, which must be a plain table with every column the new one has.
// Foreign keys are checked once the rows are in. Everything in one
// transaction; a failure leaves `into` without the rows. `store` names
// the store in messages.
StoreResult<void> copy_into_own_schema(ForeignStore& from, Connection& into,
                                       std::span<const Migration> embedded, const Clock& now,
                                       std::string_view store);

}  // namespace nolvi::sqlstore
