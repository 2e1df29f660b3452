// Asset delete intents: the user's delete of a synced attachment, written
// down before its file goes to the trash so a stop in between cannot lose
// it. The foreign key on `sync_assets` keeps an intent from outliving its
// asset's row. Each operation is one autocommit statement.

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

}  // namespace

// Works in two steps: the rows are copied out as stored inside `with_conn`, and the asset ids are
// decoded after it returns.
Result<std::vector<AssetIntent>> SyncDb::asset_intents(std::string_view vault_id) {
  // The row as stored, with the id still a blob of unchecked length.
  struct Raw {
    std::string path;
    Bytes asset;
    std::int64_t trashed = 0;
  };
  auto raw = with_conn(vault_id, [&](Connection& conn) {
    return rows::collect<Raw>(conn,
                              "SELECT path, asset, trashed FROM sync_asset_intents ORDER BY path",
                              {}, [](sqlstore::Statement& st) -> Result<Raw> {
                                auto path = rows::read_required_text(st, 0);
                                if (!path) return std::unexpected(std::move(path.error()));
                                auto asset = rows::read_required_blob(st, 1);
                                if (!asset) return std::unexpected(std::move(asset.error()));
                                auto trashed = rows::read_required_int(st, 2);
                                if (!trashed) return std::unexpected(std::move(trashed.error()));
                                return Raw{std::move(*path), std::move(*asset), *trashed};
                              });
  });
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::vector<AssetIntent> intents;
  intents.reserve(raw->size());
  for (Raw& r : *raw) {
    // One id that is not 16 bytes long fails the whole list, so no caller acts on a partial set of
    // intents.
    auto asset = asset_id_from_blob(r.asset);
    if (!asset) return std::unexpected(std::move(asset.error()));
    intents.push_back({std::move(r.path), *asset, r.trashed != 0});
  }
  return intents;
}

// Starts an intent with `trashed` at 0. A row it conflicts with is replaced whole, so repeating
// the delete of a path that was already marked trashed sets the mark back to 0. The foreign key
// means the asset's row has to exist first.
Result<void> SyncDb::put_asset_intent(std::string_view vault_id, std::string_view path,
                                      const AssetId& asset) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn,
                     "INSERT OR REPLACE INTO sync_asset_intents (path, asset, trashed)\n"
                     "             VALUES (?1, ?2, 0)",
                     {path, asset});
  });
}

// The second step, once the file is in the trash. A path without an intent matches no row, and
// none is created.
Result<void> SyncDb::trash_asset_intent(std::string_view vault_id, std::string_view path) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn, "UPDATE sync_asset_intents SET trashed = 1 WHERE path = ?1", {path});
  });
}

// Drops the intent for one path, whichever asset it names and whether or not it is marked trashed.
Result<void> SyncDb::delete_asset_intent(std::string_view vault_id, std::string_view path) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn, "DELETE FROM sync_asset_intents WHERE path = ?1", {path});
  });
}

// Matches on the asset, so intents recorded for it under several paths go together.
Result<void> SyncDb::delete_asset_intents_of(std::string_view vault_id, const AssetId& asset) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn, "DELETE FROM sync_asset_intents WHERE asset = ?1", {asset});
  });
}

}  // namespace nolvi::features::sync::db
