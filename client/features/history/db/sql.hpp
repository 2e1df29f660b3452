#pragma once

// Small helpers the history store's own statements share: SQLite failures
// as the store's error (Io of kind other wrapping the SQLite error, so the
// disk-full test finds it), and binding and reading of the fixed-width
// blobs the schema keys on.
//
//   auto st = sql::prepare(conn, "SELECT id FROM history_pages WHERE path = ?1");
//   if (!st) return std::unexpected(st.error());

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/history/db/decode.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::history::db::sql {

inline CommandError store_error(const sqlstore::StoreError& error) {
  return kernel::cache_db::to_command_error(error);
}

template <class T>
Result<T> lift(sqlstore::StoreResult<T> r) {
  if (!r) return std::unexpected(store_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

inline Result<sqlstore::Statement> prepare(sqlstore::Connection& conn, std::string_view text) {
  return lift(conn.prepare(text));
}

// Fixed-width bytes (ids, hashes, encoded actors) as a blob parameter.
inline Blob blob_of(std::span<const std::uint8_t> bytes) {
  return Blob(bytes.begin(), bytes.end());
}

// A read blob as its fixed width: none when it is absent or of another
// length.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed(const std::optional<Blob>& bytes) {
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Stored bytes seen as text, without copying or checking them.
inline std::string_view text_view(const Blob& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A plain Io error of kind other with `message`.
inline CommandError io_other(std::string message) {
  return CommandError::io(IoError(IoErrorKind::Other, std::move(message)));
}

// One of a slot's connections, locked, for as long as this lives.
struct Held {
  std::shared_ptr<HistorySlot> slot;  // outlives the guard
  ConnectionCell::Guard guard;
  sqlstore::Connection& conn() { return **guard; }
};

// The vault's reader (or writer) connection over an existing store,
// opened when the slot holds none; none when the vault has no history.db.
inline Result<std::optional<Held>> hold_existing(HistoryDb& db, std::string_view vault_id,
                                                 bool writer) {
  auto slot = db.slot(vault_id);
  if (!slot) return std::unexpected(slot.error());
  std::shared_ptr<HistorySlot> s = std::move(*slot);
  Held held{s, HistoryDb::lock_slot(*s, writer ? s->writer : s->reader)};
  if (!held.guard->has_value()) {
    auto opened = db.open_slot(*s);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::optional<Held>();
    *held.guard = std::move(*opened);
  }
  return std::optional<Held>(std::move(held));
}

}  // namespace nolvi::features::history::db::sql
