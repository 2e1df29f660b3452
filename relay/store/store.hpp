#pragma once

// The relay's storage, as the request handlers see it: typed operations and
// nothing else. No handler writes SQL; each operation is one transaction,
// and a request uses one operation for what it changes. A backend (SQLite
// through sqlstore/ here; the SQL is kept to what PostgreSQL 15 accepts, so
// a second backend takes the same statements with its own schema files)
// implements every operation, and tests/relay/store_conformance runs the
// same typed suite against each.
//
//   auto store = relay::open_sqlite_store(dir / "relay.db", clock);
//   if (!store) { ... store.error().damaged ... }
//   (*store)->set_meta("k", "v");
//
// The SQLite file is opened with write-ahead logging (readers never wait
// for the writer), 0600 in a 0700 folder. A damaged file (a failed
// quick_check, a migration that differs from the one shipped, a ledger a
// newer relay wrote) is never rebuilt: the operator restores a backup.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relay/clock/clock.hpp"

namespace nolvi::relay {

// A failure of a store operation, with a sentence for the log.
struct StoreFailure {
  std::string text;
};

template <class T>
using StoreResult = std::expected<T, StoreFailure>;

class Store {
 public:
  virtual ~Store() = default;

  // The relay's own settings and marks, one text per key.
  virtual StoreResult<std::optional<std::string>> meta(std::string_view key) = 0;
  virtual StoreResult<void> set_meta(std::string_view key, std::string_view value) = 0;
};

struct OpenFailure {
  // True when the file is damaged (or from a newer relay) and was left as
  // it is; false for trouble that may pass (a lock, a full disk, a refused
  // permission).
  bool damaged = false;
  std::string text;
};

std::expected<std::unique_ptr<Store>, OpenFailure> open_sqlite_store(
    const std::filesystem::path& path, const Clock& clock);

}  // namespace nolvi::relay
