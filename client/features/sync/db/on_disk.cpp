// What this device last knew to be on disk for each page: the path of its
// file, the state the file then held and the folder it was in, with
// whether a round has since found the file gone. The rounds note it whenever the device writes a
// page file from its state or reads one and finds it holding that state,
// so that a file later found gone with neither changed since is told from
// one this device never had, or one whose page moved or changed meanwhile.

#include <sqlite3.h>

#include <array>
#include <utility>

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using rows::Param;
using sqlstore::Connection;

std::span<const std::uint8_t> bytes_of(const PageStateDigest& digest) { return digest; }

// A folder's device, inode and birth time as the store keeps them (the
// bits of each in a signed integer), or NULLs.
std::array<Param, 3> folder_params(const std::optional<kernel::fs::FolderIdentity>& folder) {
  if (!folder) return {std::monostate{}, std::monostate{}, std::monostate{}};
  Param born = std::monostate{};
  if (folder->born_ns) born = static_cast<std::int64_t>(*folder->born_ns);
  return {static_cast<std::int64_t>(folder->device), static_cast<std::int64_t>(folder->inode),
          born};
}

// A note as `on_disk_note` reads it: page, path, state, the sighting (-1
// for none), then the folder's device, inode and birth time.
Result<OnDiskNote> read_note(sqlstore::Statement& st) {
  auto page = rows::read_required_blob(st, 0);
  if (!page) return std::unexpected(std::move(page.error()));
  auto id = connection::page_id_from_blob(*page);
  if (!id) return std::unexpected(std::move(id.error()));
  OnDiskNote note{.page = *id};
  auto path = rows::read_required_text(st, 1);
  if (!path) return std::unexpected(std::move(path.error()));
  note.path = std::move(*path);
  auto state = rows::read_required_blob(st, 2);
  if (!state) return std::unexpected(std::move(state.error()));
  auto digest = rows::exact_bytes<32>(*state, "corrupt on-disk note: state digest");
  if (!digest) return std::unexpected(std::move(digest.error()));
  note.state = *digest;
  auto since = rows::read_required_int(st, 3);
  if (!since) return std::unexpected(std::move(since.error()));
  if (*since >= 0) note.missing_since_ms = static_cast<std::uint64_t>(*since);
  if (st.column_type(4) != SQLITE_NULL) {
    auto device = rows::read_required_int(st, 4);
    if (!device) return std::unexpected(std::move(device.error()));
    auto inode = rows::read_required_int(st, 5);
    if (!inode) return std::unexpected(std::move(inode.error()));
    note.folder = kernel::fs::FolderIdentity{static_cast<std::uint64_t>(*device),
                                             static_cast<std::uint64_t>(*inode)};
    if (st.column_type(6) != SQLITE_NULL) {
      auto born = rows::read_required_int(st, 6);
      if (!born) return std::unexpected(std::move(born.error()));
      note.folder->born_ns = static_cast<std::uint64_t>(*born);
    }
  }
  return note;
}

}  // namespace

Result<std::optional<OnDiskNote>> SyncDb::on_disk_note(std::string_view vault_id,
                                                       const PageId& page) {
  auto notes = with_conn(vault_id, [&](Connection& conn) {
    return rows::collect<OnDiskNote>(
        conn,
        "SELECT page, path, state, COALESCE(missing_since_ms, -1), folder_device, folder_inode,\n"
        "    folder_born_ns\n"
        "  FROM sync_on_disk WHERE page = ?1",
        {std::span<const std::uint8_t>(page)}, read_note);
  });
  if (!notes) return std::unexpected(std::move(notes.error()));
  if (notes->empty()) return std::optional<OnDiskNote>();
  return std::optional<OnDiskNote>(std::move(notes->front()));
}

Result<std::optional<OnDiskNote>> SyncDb::on_disk_note_off_device(std::string_view vault_id,
                                                                  std::string_view folder,
                                                                  std::uint64_t device,
                                                                  std::uint64_t inode) {
  // The paths below `folder` are those from "folder/" up to "folder0", '0'
  // coming right after '/': the registry's path index reads them alone.
  const std::string low = std::string(folder) + '/';
  const std::string high = std::string(folder) + '0';
  // Two reads rather than one sorted by the preference, which would make
  // SQLite read and sort every note below the folder before the first:
  // the note right in the folder of the inode asked about, where one is,
  // then any note, the first the path index gives.
  const std::string below =
      "SELECT d.page, d.path, d.state, COALESCE(d.missing_since_ms, -1), d.folder_device,\n"
      "    d.folder_inode, d.folder_born_ns\n"
      "  FROM page_registry r JOIN sync_on_disk d ON d.page = r.page_id\n"
      "  WHERE r.path > ?1 AND r.path < ?2 AND d.path > ?1 AND d.path < ?2\n"
      "    AND d.folder_device IS NOT NULL AND d.folder_device != ?3\n";
  const std::string right_there =
      below + "    AND d.folder_inode = ?4 AND instr(substr(d.path, ?5), '/') = 0\n  LIMIT 1";
  const std::string any = below + "  LIMIT 1";
  auto notes = with_conn(vault_id, [&](Connection& conn) -> Result<std::vector<OnDiskNote>> {
    auto first = rows::collect<OnDiskNote>(
        conn, right_there,
        {std::string_view(low), std::string_view(high), static_cast<std::int64_t>(device),
         static_cast<std::int64_t>(inode), static_cast<std::int64_t>(low.size() + 1)},
        read_note);
    if (!first || !first->empty()) return first;
    return rows::collect<OnDiskNote>(
        conn, any,
        {std::string_view(low), std::string_view(high), static_cast<std::int64_t>(device)},
        read_note);
  });
  if (!notes) return std::unexpected(std::move(notes.error()));
  if (notes->empty()) return std::optional<OnDiskNote>();
  return std::optional<OnDiskNote>(std::move(notes->front()));
}

Result<void> SyncDb::note_on_disk(std::string_view vault_id, std::span<const OnDiskNote> notes) {
  if (notes.empty()) return {};
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(connection::store_error(tx.error()));
    for (const OnDiskNote& note : notes) {
      const auto [device, inode, born] = folder_params(note.folder);
      if (auto r = rows::run(
              conn,
              "INSERT INTO sync_on_disk\n"
              "    (page, path, state, folder_device, folder_inode, folder_born_ns)\n"
              "  VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
              "  ON CONFLICT(page) DO UPDATE SET path = excluded.path, state = excluded.state,\n"
              "    folder_device = excluded.folder_device, folder_inode = excluded.folder_inode,\n"
              "    folder_born_ns = excluded.folder_born_ns, missing_since_ms = NULL\n"
              "  WHERE path IS NOT excluded.path OR state IS NOT excluded.state\n"
              "    OR folder_device IS NOT excluded.folder_device\n"
              "    OR folder_inode IS NOT excluded.folder_inode\n"
              "    OR folder_born_ns IS NOT excluded.folder_born_ns OR missing_since_ms IS NOT "
              "NULL",
              {std::span<const std::uint8_t>(note.page), std::string_view(note.path),
               bytes_of(note.state), device, inode, born});
          !r) {
        return r;
      }
    }
    if (auto r = tx->commit(); !r) return std::unexpected(connection::store_error(r.error()));
    return {};
  });
}

Result<bool> SyncDb::mark_on_disk_missing(std::string_view vault_id, const PageId& page,
                                          std::string_view path, const PageStateDigest& state,
                                          std::uint64_t now_ms) {
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<bool> {
    const std::int64_t before = conn.total_changes();
    if (auto r = rows::run(conn,
                           "UPDATE sync_on_disk SET missing_since_ms = ?4\n"
                           "  WHERE page = ?1 AND path = ?2 AND state = ?3\n"
                           "    AND (missing_since_ms IS NULL OR missing_since_ms > ?4)",
                           {std::span<const std::uint8_t>(page), path, bytes_of(state),
                            static_cast<std::int64_t>(now_ms)});
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    return conn.total_changes() != before;
  });
}

Result<std::vector<PageId>> SyncDb::pages_missing_on_disk(std::string_view vault_id) {
  auto blobs = with_conn(vault_id, [](Connection& conn) {
    return rows::collect<Bytes>(
        conn, "SELECT page FROM sync_on_disk WHERE missing_since_ms IS NOT NULL ORDER BY page", {},
        [](sqlstore::Statement& st) { return rows::read_required_blob(st, 0); });
  });
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  return collect_page_ids(*blobs);
}

Result<void> SyncDb::clear_on_disk_missing(std::string_view vault_id, const PageId& page) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn,
                     "UPDATE sync_on_disk SET missing_since_ms = NULL\n"
                     "  WHERE page = ?1 AND missing_since_ms IS NOT NULL",
                     {std::span<const std::uint8_t>(page)});
  });
}

Result<bool> SyncDb::page_move_pending(std::string_view vault_id, const PageId& page) {
  return with_conn(vault_id, [&](Connection& conn) {
    return rows::any_row(conn, "SELECT 1 FROM sync_pending_moves WHERE page = ?1",
                         {std::span<const std::uint8_t>(page)});
  });
}

}  // namespace nolvi::features::sync::db
