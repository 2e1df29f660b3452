#pragma once

// What a read keeps between calls on a store connection: a value read
// once for a state of the store and handed out again until any connection
// commits to it, kept with the connection and gone when it closes.
//
//   auto names = cache_db::kept_read<PageNames>(conn, [](sqlstore::Connection& c) {
//     return read_names(c);  // Result<std::shared_ptr<const PageNames>>
//   });

#include <cstdint>
#include <memory>
#include <optional>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "client/kernel/cache_db/store.hpp"

namespace nolvi::kernel::cache_db {

// The version of the store's file as `conn`'s read transaction sees it,
// which moves with every commit to the file by any connection, this one's
// included. Nothing outside a read transaction, and inside a write of the
// connection's own, whose rows may yet be rolled back.
std::optional<std::uint32_t> store_version(sqlstore::Connection& conn);

// The value kept with `conn` for `type` at `version`, or null.
std::shared_ptr<const void> kept_value(sqlstore::Connection& conn, std::type_index type,
                                       std::uint32_t version);
// Keeps `value` with `conn` for `type` at `version`; nothing (and what was
// kept for `type` goes) when the version is none.
void keep_value(sqlstore::Connection& conn, std::type_index type,
                std::optional<std::uint32_t> version, std::shared_ptr<const void> value);

// What `read(conn)` (a Result of a shared pointer to a T) gives, read once
// for a state of the store and handed out again while the store's version
// is the one it was read at: one value a type, kept with the connection
// and gone when it closes. The version and what `read` reads are one state:
// they are read in one transaction, begun here when the caller holds none.
// Inside a write of the caller's own nothing is kept or handed out.
template <class T, class Read>
Result<std::shared_ptr<const T>> kept_read(sqlstore::Connection& conn, Read&& read) {
  const std::optional<sqlstore::Transaction> held = hold_store(conn);
  // The first read takes the transaction's snapshot of the file, and with
  // it the version of what the other connections committed.
  if (auto header = conn.query_text("PRAGMA schema_version"); !header) {
    return std::unexpected(to_command_error(header.error()));
  }
  const std::optional<std::uint32_t> version = store_version(conn);
  if (version) {
    if (auto kept = kept_value(conn, typeid(T), *version)) {
      return std::static_pointer_cast<const T>(std::move(kept));
    }
  }
  Result<std::shared_ptr<const T>> value = read(conn);
  if (!value) return value;
  keep_value(conn, typeid(T), version, *value);
  return value;
}

}  // namespace nolvi::kernel::cache_db
