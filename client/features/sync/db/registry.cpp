// The page registry (path <-> page id), each path's last-writer-wins
// register and the register clock every register this device writes is
// stamped from.

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "client/base/debug_quote.hpp"
#include "client/base/log.hpp"
#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

// Clock parts are unsigned, while SQLite integers are signed 64-bit, so the bits are kept and only
// the sign reading changes. register_clock::read casts back the same way, which returns the value
// that was written even when it is above the signed range.
std::int64_t as_stored(std::uint64_t v) { return static_cast<std::int64_t>(v); }

CommandError store_failure(const sqlstore::StoreError& e) { return connection::store_error(e); }

// The left join keeps a path that has no register, with a null blob. A register whose path has no
// registry row is not listed.
constexpr std::string_view kRegistryRows =
    "SELECT r.path, s.blob FROM page_registry r\n"
    "                     LEFT JOIN sync_page_registers s ON s.path = r.path\n"
    "                     ORDER BY r.path";

// The new blob replaces the stored one whatever stamp either carries. No comparison happens here,
// so the choice of which register wins has to be made before this statement runs.
constexpr std::string_view kUpsertRegister =
    "INSERT INTO sync_page_registers (path, blob) VALUES (?1, ?2)\n"
    "                 ON CONFLICT(path) DO UPDATE SET blob = excluded.blob";

// Runs `sql` with the path bound to ?1.
Result<void> run_for_path(Connection& conn, std::string_view sql, std::string_view path) {
  // For statements that return no rows to the caller. A delete that matches nothing still
  // succeeds, so callers need not know whether the path had a row.
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(store_failure(st.error()));
  if (auto r = (*st)->bind(1, path); !r) return std::unexpected(store_failure(r.error()));
  if (auto r = (*st)->run(); !r) return std::unexpected(store_failure(r.error()));
  return {};
}

}  // namespace

namespace registry {

// Accepts only relative paths with forward slashes whose segments are all real names. Only whole
// segments of one or two dots are refused, so "a/..b" and "a/.../b" pass while "a/../b" does not.
// The refused path is quoted into the error.
Result<void> check_path(std::string_view path) {
  auto refuse = [&] {
    return std::unexpected(
        CommandError::sync("unsafe page path in the registry: " + base::debug_quote(path)));
  };
  if (path.empty() || path.front() == '/') return refuse();
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return refuse();
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty segment comes from a doubled or a trailing slash. For "a//b" the second round
    // starts at 2 and finds the slash at 2, so the segment is empty. For "a/" the start is 2, the
    // length of the path, where substr still yields an empty view.
    if (segment.empty() || segment == "." || segment == "..") return refuse();
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

namespace {

// A path maps to one page id: registering a known path again points it at the new page.
constexpr std::string_view kUpsertRegistryRow =
    "INSERT INTO page_registry (path, page_id) VALUES (?1, ?2)\n"
    "             ON CONFLICT(path) DO UPDATE SET page_id = excluded.page_id";

// Serves both tables, since a page id is bound as a blob just as an encoded register is. The
// statement must take the path as ?1 and the blob as ?2.
Result<void> upsert(Connection& conn, std::string_view sql, std::string_view path,
                    std::span<const std::uint8_t> blob) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(store_failure(st.error()));
  for (auto r : {(*st)->bind(1, path), (*st)->bind_blob(2, blob)}) {
    if (!r) return std::unexpected(store_failure(r.error()));
  }
  if (auto r = (*st)->run(); !r) return std::unexpected(store_failure(r.error()));
  return {};
}

// Notes where a page was moved from. A page has one pending row and the first one stays: if it
// moves from a to b and then from b to c while the row is there, the row still says a.
Result<void> record_pending_move(Connection& conn, const PageId& page, const Relocation& r) {
  auto st = conn.prepare_cached(
      "INSERT INTO sync_pending_moves (page, from_path, mark) VALUES (?1, ?2, ?3)\n"
      "         ON CONFLICT(page) DO NOTHING");
  if (!st) return std::unexpected(store_failure(st.error()));
  // SQLite keeps bindings when a statement is reset, so a move without a mark binds null outright
  // and does not rely on the parameter being unset.
  for (auto b : {(*st)->bind_blob(1, page), (*st)->bind(2, std::string_view(r.from_path)),
                 r.move == Relocation::Move::PendingMarked ? (*st)->bind_blob(3, r.mark)
                                                           : (*st)->bind_null(3)}) {
    if (!b) return std::unexpected(store_failure(b.error()));
  }
  if (auto b = (*st)->run(); !b) return std::unexpected(store_failure(b.error()));
  return {};
}

// Every path a change names, checked before any statement runs.
Result<void> check_change_paths(std::string_view path, const std::optional<Relocation>& relocation,
                                const std::optional<RegisterChange>& companion) {
  if (auto r = check_path(path); !r) return r;
  if (relocation) {
    if (auto r = check_path(relocation->from_path); !r) return r;
  }
  if (companion) return check_path(companion->path);
  return {};
}

}  // namespace

// Puts a page under a path, with its register, in one run of statements. It opens no transaction
// of its own: write_registry_entry and apply_registry_entry hold one around it, and without that a
// failure part way would leave the earlier statements in the store. The blob must already be
// encoded; only the companion's register is stamped here.
Result<void> apply_registry_change(Connection& conn, std::string_view path, const PageId& page,
                                   std::span<const std::uint8_t> blob,
                                   const std::optional<Relocation>& relocation,
                                   const std::optional<JournalFrame>& journal,
                                   const std::optional<RegisterChange>& companion) {
  if (auto r = check_change_paths(path, relocation, companion); !r) return r;
  // The journal frame goes in ahead of the row changes, and a failure there returns before any
  // registry or register row is touched.
  if (auto r = frame_log::journal(conn, journal); !r) return r;
  // The old path is cleared before the new one is written. If from_path equals path, the order
  // matters: deleting afterwards would remove the rows just stored.
  if (relocation) {
    for (std::string_view sql : {"DELETE FROM sync_page_registers WHERE path = ?1",
                                 "DELETE FROM page_registry WHERE path = ?1"}) {
      if (auto r = run_for_path(conn, sql, relocation->from_path); !r) return r;
    }
    // With Move::Nothing the old path's rows still go, but no pending move is left behind for the
    // page.
    if (relocation->move != Relocation::Move::Nothing) {
      if (auto r = record_pending_move(conn, page, *relocation); !r) return r;
    }
  }
  if (auto r = upsert(conn, kUpsertRegister, path, blob); !r) return r;
  if (auto r = upsert(conn, kUpsertRegistryRow, path, page); !r) return r;
  // The companion is a second path changed along with the first. Its stamp reads the clock through
  // the same connection, so it follows any stamp made earlier in the transaction, and its rows
  // commit or fail with the main ones.
  if (companion) {
    auto reg = register_clock::stamp(conn, *companion);
    if (!reg) return std::unexpected(std::move(reg.error()));
    const Bytes companion_blob = sync_mappings_wire::codec::encode_register(*reg);
    if (auto r = upsert(conn, kUpsertRegister, companion->path, companion_blob); !r) return r;
    if (auto r = upsert(conn, kUpsertRegistryRow, companion->path, companion->page); !r) return r;
  }
  return {};
}

}  // namespace registry

namespace register_clock {

// The clock is the single row with id 0. A missing row is an error and not a clock of zero,
// because starting over from zero could hand out stamps below ones already used.
Result<Hlc> read(Connection& conn) {
  auto st = conn.prepare_cached("SELECT physical, logical FROM sync_register_clock WHERE id = 0");
  if (!st) return std::unexpected(store_failure(st.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(store_failure(row.error()));
  if (!*row) {
    return std::unexpected(store_failure(sqlstore::StoreError::other("Query returned no rows")));
  }
  for (int col : {0, 1}) {
    // SQLite would convert silently, turning a null or a text into 0, so the type is checked
    // before the value is read.
    if ((*st)->column_type(col) != SQLITE_INTEGER) {
      return std::unexpected(store_failure((*st)->invalid_column_type(col)));
    }
  }
  return Hlc{static_cast<std::uint64_t>((*st)->column_int64(0)),
             static_cast<std::uint64_t>((*st)->column_int64(1))};
}

// An update with no matching row changes nothing and still succeeds. stamp reads the clock first,
// and that read fails when the row is missing.
Result<void> write(Connection& conn, Hlc clock) {
  auto st = conn.prepare_cached(
      "UPDATE sync_register_clock SET physical = ?1, logical = ?2 WHERE id = 0");
  if (!st) return std::unexpected(store_failure(st.error()));
  for (auto r :
       {(*st)->bind(1, as_stored(clock.physical)), (*st)->bind(2, as_stored(clock.logical))}) {
    if (!r) return std::unexpected(store_failure(r.error()));
  }
  if (auto r = (*st)->run(); !r) return std::unexpected(store_failure(r.error()));
  return {};
}

// Gives the stamp that follows both the stored clock and the floor, even when the wall clock lags.
// With m at {100, 7}, a time of 101 gives {101, 0}, while 100 or 90 gives {100, 8}.
Hlc next(Hlc clock, Hlc floor, std::uint64_t now_ms) {
  const Hlc m = std::max(clock, floor);
  if (now_ms > m.physical) return {now_ms, 0};
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // The logical part stays at its largest value, since adding one would wrap it to 0 and step the
  // stamp backwards.
  return {m.physical, m.logical == top ? top : m.logical + 1};
}

// Advances the stored clock and builds the register from the new value. Run it in the transaction
// that stores the register: the clock and the register then commit together, and two stamps cannot
// start from the same reading.
Result<PageRegister> stamp(Connection& conn, const RegisterChange& change) {
  auto clock = read(conn);
  if (!clock) return std::unexpected(std::move(clock.error()));
  const Hlc stamped = next(*clock, change.floor, change.now_ms);
  if (auto r = write(conn, stamped); !r) return std::unexpected(std::move(r.error()));
  return PageRegister{stamped, change.actor, change.removed, change.page, change.path};
}

}  // namespace register_clock

// Answers from the rows read ahead when they cover the path, and otherwise asks the store. An
// empty optional means the path is not registered; a row with a malformed id is an error.
Result<std::optional<PageId>> SyncDb::page_id_for_path(std::string_view vault_id,
                                                       std::string_view path, Sees sees) {
  auto read = [&](Connection& conn) -> Result<std::optional<PageId>> {
    if (const ReadAhead* ahead = read_ahead_on(vault_id, conn)) {
      // A null row means the path is outside the range or its row was damaged, so the statement
      // below decides and reports the error. A path inside the range with no row comes back as an
      // empty row, whose missing page is a final answer that saves the query.
      if (const ReadAhead::PathRow* row = ahead->path(path)) return row->page;
    }
    auto st = conn.prepare_cached("SELECT page_id FROM page_registry WHERE path = ?1");
    if (!st) return std::unexpected(store_failure(st.error()));
    if (auto r = (*st)->bind(1, path); !r) return std::unexpected(store_failure(r.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(store_failure(row.error()));
    if (!*row) return std::optional<PageId>();
    if ((*st)->column_type(0) != SQLITE_BLOB) {
      return std::unexpected(store_failure((*st)->invalid_column_type(0)));
    }
    auto id = connection::page_id_from_blob((*st)->column_blob(0).value_or(Bytes()));
    if (!id) return std::unexpected(std::move(id.error()));
    return std::optional<PageId>(*id);
  };
  return with_conn(vault_id, read, sees);
}

// The reverse lookup, which goes to the store each time because the rows read ahead are found by
// path. It reads one row and sets no order, so it counts on a page id standing under a single
// path.
Result<std::optional<std::string>> SyncDb::path_for_page(std::string_view vault_id,
                                                         const PageId& page) {
  return with_conn(vault_id, [&](Connection& conn) -> Result<std::optional<std::string>> {
    auto st = conn.prepare_cached("SELECT path FROM page_registry WHERE page_id = ?1");
    if (!st) return std::unexpected(store_failure(st.error()));
    if (auto r = (*st)->bind_blob(1, page); !r) return std::unexpected(store_failure(r.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(store_failure(row.error()));
    if (!*row) return std::optional<std::string>();
    if ((*st)->column_type(0) != SQLITE_TEXT) {
      return std::unexpected(store_failure((*st)->invalid_column_type(0)));
    }
    return (*st)->column_text(0);
  });
}

// Lists each registered path in path order with whether its register marks it removed. A path
// without a register counts as live. The rows are copied out first, and decoding and logging
// happen after the connection call has returned.
Result<std::vector<std::pair<std::string, bool>>> SyncDb::registry_with_registers(
    std::string_view vault_id, Sees sees) {
  struct Row {
    std::string path;
    std::optional<Bytes> blob;
  };
  auto read = [&](Connection& conn) -> Result<std::vector<Row>> {
    auto st = conn.prepare_cached(kRegistryRows);
    if (!st) return std::unexpected(store_failure(st.error()));
    std::vector<Row> out;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(store_failure(row.error()));
      if (!*row) return out;
      if ((*st)->column_type(0) != SQLITE_TEXT) {
        return std::unexpected(store_failure((*st)->invalid_column_type(0)));
      }
      const int blob_type = (*st)->column_type(1);
      // Null is expected here, from a path the join found no register for. Another type fails the
      // whole listing, unlike a blob that merely does not decode, which is handled below.
      if (blob_type != SQLITE_BLOB && blob_type != SQLITE_NULL) {
        return std::unexpected(store_failure((*st)->invalid_column_type(1)));
      }
      out.push_back({(*st)->column_text(0).value_or(""), (*st)->column_blob(1)});
    }
  };
  auto rows = with_existing_conn(vault_id, read, sees);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::pair<std::string, bool>> listed;
  // The outer result succeeded but holds no rows at all, which gives an empty list and not an
  // error.
  if (!*rows) return listed;
  for (auto& row : **rows) {
    bool removed = false;
    if (row.blob) {
      auto reg = sync_mappings_wire::codec::decode_register(*row.blob);
      if (reg) {
        removed = reg->removed;
      } else {
        // A damaged register must not hide the page: it stays listed as
        // live, and the warning says which one to look at.
        log::warn(kLogTarget, "a stored page register does not decode; treating the page as live",
                  {{"path", row.path}});
      }
    }
    listed.emplace_back(std::move(row.path), removed);
  }
  return listed;
}

Result<std::unordered_map<PageId, SyncDb::RegisteredPage, PageIdHash>>
SyncDb::registered_pages_by_id(std::string_view vault_id) {
  using Pages = std::unordered_map<PageId, RegisteredPage, PageIdHash>;
  // The registers are handed back still encoded, so a caller decodes just those it needs.
  auto pages = with_existing_conn(vault_id, [&](Connection& conn) -> Result<Pages> {
    auto st = conn.prepare_cached(
        "SELECT r.page_id, r.path, s.blob FROM page_registry r\n"
        "  LEFT JOIN sync_page_registers s ON s.path = r.path");
    if (!st) return std::unexpected(store_failure(st.error()));
    Pages out;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(store_failure(row.error()));
      if (!*row) return out;
      const int blob_type = (*st)->column_type(2);
      // A malformed row is skipped here, where registry_page_ids fails on one. A page missing from
      // this map is therefore not proof that the registry has no row for it.
      if ((*st)->column_type(0) != SQLITE_BLOB || (*st)->column_type(1) != SQLITE_TEXT ||
          (blob_type != SQLITE_BLOB && blob_type != SQLITE_NULL))
        continue;
      auto id = connection::page_id_from_blob((*st)->column_blob(0).value_or(Bytes()));
      if (!id) continue;
      // emplace leaves an existing entry alone, so if two rows carry one page id, the first one
      // read is kept.
      out.emplace(*id,
                  RegisteredPage{(*st)->column_text(1).value_or(""),
                                 blob_type == SQLITE_BLOB
                                     ? std::optional<Bytes>((*st)->column_blob(2).value_or(Bytes()))
                                     : std::nullopt});
    }
  });
  if (!pages) return std::unexpected(std::move(pages.error()));
  if (!*pages) return Pages{};
  return std::move(**pages);
}

Result<std::vector<std::pair<std::string, PageId>>> SyncDb::registry_page_ids(
    std::string_view vault_id) {
  // Flat rows, not a tree: a pass over every page of a large vault reads
  // them each round.
  using Ids = std::vector<std::pair<std::string, PageId>>;
  auto ids = with_existing_conn(vault_id, [&](Connection& conn) -> Result<Ids> {
    auto st = conn.prepare_cached("SELECT path, page_id FROM page_registry");
    if (!st) return std::unexpected(store_failure(st.error()));
    Ids out;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(store_failure(row.error()));
      if (!*row) return out;
      for (int column : {0, 1}) {
        // One bad row fails the whole call, so a caller never takes a partial list for the full
        // registry.
        if ((*st)->column_type(column) != (column == 0 ? SQLITE_TEXT : SQLITE_BLOB))
          return std::unexpected(store_failure((*st)->invalid_column_type(column)));
      }
      auto id = connection::page_id_from_blob((*st)->column_blob(1).value_or(Bytes()));
      if (!id) return std::unexpected(std::move(id.error()));
      out.emplace_back((*st)->column_text(0).value_or(""), *id);
    }
  });
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (!*ids) return Ids{};
  // In path order; of two rows of one path (the table's key forbids them)
  // the first read stays.
  const auto by_path = [](const auto& a, const auto& b) { return a.first < b.first; };
  Ids& out = **ids;
  // The statement asks for no order, so the rows are checked and sorted only when needed. The sort
  // must be stable for the first row read to come first among equal paths, and unique compares
  // only neighbours, so it needs sorted input.
  if (!std::ranges::is_sorted(out, by_path)) std::ranges::stable_sort(out, by_path);
  auto [tail, end] = std::ranges::unique(out, {}, &Ids::value_type::first);
  out.erase(tail, end);
  // out is a reference into ids, so a plain return would copy the whole list.
  return std::move(out);
}

namespace {

// One transaction that stamps `change`, encodes it and hands both to
// `store`; the register as stamped when everything committed.
template <class Store>
Result<PageRegister> stamp_and_store(Connection& conn, const RegisterChange& change,
                                     Store&& store) {
  // The transaction starts before the clock is read, so that reading, advancing and storing are
  // one unit. An early return leaves without a commit, and the clock does not advance for a
  // register that was never stored.
  auto tx = sqlstore::Transaction::begin(conn);
  if (!tx) return std::unexpected(store_failure(tx.error()));
  auto reg = register_clock::stamp(conn, change);
  if (!reg) return reg;
  const Bytes blob = sync_mappings_wire::codec::encode_register(*reg);
  if (auto r = store(blob); !r) return std::unexpected(std::move(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(store_failure(r.error()));
  return reg;
}

}  // namespace

// Stores the register alone and leaves the path's page_registry row as it is. write_registry_entry
// is the one that changes both.
Result<PageRegister> SyncDb::put_page_registers(std::string_view vault_id,
                                                const RegisterChange& change) {
  if (auto r = registry::check_path(change.path); !r) return std::unexpected(std::move(r.error()));
  return with_conn_write(vault_id, [&](Connection& conn) {
    return stamp_and_store(conn, change, [&](const Bytes& blob) {
      return registry::upsert(conn, kUpsertRegister, change.path, blob);
    });
  });
}

// Forgets a path entirely, its register and its registry row, along with the journal frame in one
// transaction. A path with no rows succeeds too. No register marked removed is left in its place.
Result<void> SyncDb::delete_page_register(std::string_view vault_id, std::string_view path,
                                          const std::optional<JournalFrame>& frame) {
  if (auto r = registry::check_path(path); !r) return r;
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(store_failure(tx.error()));
    if (auto r = frame_log::journal(conn, frame); !r) return r;
    if (auto r = run_for_path(conn, "DELETE FROM sync_page_registers WHERE path = ?1", path); !r) {
      return r;
    }
    if (auto r = run_for_path(conn, "DELETE FROM page_registry WHERE path = ?1", path); !r) {
      return r;
    }
    if (auto r = tx->commit(); !r) return std::unexpected(store_failure(r.error()));
    return {};
  });
}

// For a change made on this device: the register is stamped from the local clock here and returned
// as stored, so the caller can pass on exactly what was committed.
Result<PageRegister> SyncDb::write_registry_entry(std::string_view vault_id,
                                                  const RegisterChange& change,
                                                  const std::optional<Relocation>& relocation,
                                                  const std::optional<JournalFrame>& journal) {
  // Paths are checked before the write connection is asked for, so a refused path costs no
  // transaction and moves no clock. apply_registry_change repeats the check for its own sake.
  if (auto r = registry::check_change_paths(change.path, relocation, std::nullopt); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return with_conn_write(vault_id, [&](Connection& conn) {
    return stamp_and_store(conn, change, [&](const Bytes& blob) {
      return registry::apply_registry_change(conn, change.path, change.page, blob, relocation,
                                             journal, std::nullopt);
    });
  });
}

// For a register that is already encoded. The blob is stored byte for byte and is neither decoded
// nor restamped, so the local clock moves only when a companion is given, and that companion's
// register is the one stamped.
Result<void> SyncDb::apply_registry_entry(std::string_view vault_id, std::string_view path,
                                          const PageId& page, std::span<const std::uint8_t> blob,
                                          const std::optional<Relocation>& relocation,
                                          const std::optional<JournalFrame>& journal,
                                          const std::optional<RegisterChange>& companion) {
  if (auto r = registry::check_change_paths(path, relocation, companion); !r) return r;
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(store_failure(tx.error()));
    if (auto r =
            registry::apply_registry_change(conn, path, page, blob, relocation, journal, companion);
        !r) {
      return r;
    }
    if (auto r = tx->commit(); !r) return std::unexpected(store_failure(r.error()));
    return {};
  });
}

}  // namespace nolvi::features::sync::db
