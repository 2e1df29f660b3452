/*
 * Looks up content bytes by hash in a vault's existing store, keeping the hold on that store until
 * the read is done.
 */
#include "client/features/history/transfer/transfer.hpp"

#include "client/features/history/db/reads.hpp"
#include "client/features/history/db/sql.hpp"

namespace nolvi::features::history::transfer {

Result<std::optional<db::Blob>> stored_content(db::HistoryDb& db, std::string_view vault_id,
                                               const capture::ContentHash& hash) {
  auto held = db::sql::hold_existing(db, vault_id, false);
  if (!held) return std::unexpected(held.error());
  // No store is an ordinary empty answer, kept apart from the error above.
  if (!*held) return std::optional<db::Blob>();
  return db::content_bytes((*held)->conn(), hash);
}

}  // namespace nolvi::features::history::transfer
