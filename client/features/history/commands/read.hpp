#pragma once

// Reading one stored version named by a revision id: resolving the id
// against the page bound to a path (any page of that page's alias group
// names the same record), the record's stored bytes with the refusals the
// user sees when they are not held, and the newest shown revision before
// a position, which a comparison takes as the previous version.
//
//   auto bytes = read::read_revision_bytes(db, vault_id, "notes/a.md", id_text);
//   auto text = read::revision_text(*bytes);   // RevisionNotText unless UTF-8
//
// Reading a version never contacts the relay: bytes owed by a peer answer
// as gone.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "client/error/command_error.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/commands/commands.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/history/db/decode.hpp"
#include "client/features/history/diff/diff.hpp"
#include "client/features/history/timeline/timeline.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::history::read {

using FoundRecord = timeline::ListEntry;

const db::decode::ContentRef& content_of(const FoundRecord& record);

// The revision or checkpoint at (actor, seq) in the alias group of `page`;
// none when there is none (or a checkpoint row does not decode).
Result<std::optional<FoundRecord>> record_at(sqlstore::Connection& conn,
                                             const capture::PageId& page, std::uint64_t actor,
                                             std::uint64_t seq);

struct Resolution {
  enum class Outcome : std::uint8_t { NoPage, NotThisPage, NoRecord, Found };
  Outcome outcome = Outcome::NoPage;
  std::optional<FoundRecord> record;  // Found only
};

// Resolves the id against the page bound to `path`, in one read
// transaction on the vault's read connection.
Result<Resolution> resolve_revision(db::HistoryDb& db, std::string_view vault_id,
                                    std::string_view path, const commands::RevisionId& id);

// The stored bytes of a Present content; none for every other content.
Result<std::optional<db::Blob>> record_bytes(sqlstore::Connection& conn,
                                             const db::decode::ContentRef& content);

// The bytes stored under `hash`, or "revision <id> is recorded but its
// stored text is gone".
Result<db::Blob> stored_bytes_or_gone(db::HistoryDb& db, std::string_view vault_id,
                                      const capture::ContentHash& hash, std::string_view id_text);

// Parses, resolves and reads in one call.
Result<db::Blob> read_revision_bytes(db::HistoryDb& db, std::string_view vault_id,
                                     std::string_view path, std::string_view id_text);

// The bytes as text, or RevisionNotText.
Result<std::string> revision_text(db::Blob bytes);

using timeline::Position;

// The newest revision of the alias group of `page` strictly before the
// position that the listing shows; none when there is none.
Result<std::optional<db::decode::HistoryRevision>> previous_revision(
    sqlstore::Connection& conn, const capture::PageId& page, Position before,
    std::span<const std::uint64_t> machine_actors);

using diff::compare_texts;

}  // namespace nolvi::features::history::read
