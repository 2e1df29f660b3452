#pragma once

// Named versions. A name is a checkpoint record that names a moment (the
// named record's stamp) and a content (its hash), never a coordinate; every
// change of the name appends another record of the same checkpoint id, and
// the newest record of an id is that checkpoint's current state (a state
// without a label: the name was cleared).
//
//   auto states = label::current_checkpoints(db, vault_id, page);
//   bool named = label::labelled_at(*states, stamp, hash);
//   auto done = label::write_checkpoint(db, vault_id, path, id, "Draft", context);

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/commands/commands.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/history/db/decode.hpp"

namespace nolvi::features::history::label {

// The most Unicode scalar values a version name may hold.
inline constexpr std::uint64_t kMaxNameChars = 64;

// The name as stored: trimmed of Unicode white space, not empty
// (VersionNameEmpty), at most 64 scalar values (VersionNameTooLong).
Result<std::string> checked_name(std::string_view name);

// The current state of every checkpoint of the alias group of `page`,
// newest first; empty without a history.db.
Result<std::vector<db::decode::HistoryCheckpoint>> current_checkpoints(db::HistoryDb& db,
                                                                       std::string_view vault_id,
                                                                       const capture::PageId& page);

// Whether a labelled state names `stamp` with matching content.
bool labelled_at(std::span<const db::decode::HistoryCheckpoint> states, std::int64_t stamp,
                 const std::optional<capture::ContentHash>& hash);

// Where this device writes a checkpoint, and when.
struct CaptureContext {
  capture::CapturePlane plane;
  std::int64_t now_ms = 0;
};

enum class WriteOutcome : std::uint8_t { Done, NoPage, NotThisPage, NoRecord };

// Appends one checkpoint record naming the record at `id` (`name`) or
// clearing its name (none), continuing the labelled checkpoint of that
// moment and content when there is one, in one transaction on the vault's
// write connection.
Result<WriteOutcome> write_checkpoint(db::HistoryDb& db, std::string_view vault_id,
                                      std::string_view path, const commands::RevisionId& id,
                                      const std::optional<std::string>& name,
                                      const CaptureContext& context);

}  // namespace nolvi::features::history::label
