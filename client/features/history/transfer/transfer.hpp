#pragma once

// What the history lane of sync offers the rest of history: the stored
// bytes of one content hash, read from this device's store only (an owed
// blob is never fetched from the relay here).
//
//   auto bytes = transfer::stored_content(db, vault_id, hash);  // none: not held

#include <optional>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/history/db/decode.hpp"

namespace nolvi::features::history::transfer {

// The bytes stored under `hash` on the vault's read connection; none when
// no row holds them or the vault has no history.db; store errors returned.
Result<std::optional<db::Blob>> stored_content(db::HistoryDb& db, std::string_view vault_id,
                                               const capture::ContentHash& hash);

}  // namespace nolvi::features::history::transfer
