#pragma once

// The small reads and writes of a vault's history store that many callers
// share: stepping record queries, content bytes, relay blob locators, the
// draw of a new record's coordinate, pausing a plane's publication, and
// the page identity of a live path.
//
//   auto coord = db::draw_coordinate(conn, source ? &*source : nullptr, plane.shared,
//                                    plane.nonce);
//   auto id = reads::page_identity(db, vault_id, "notes/a.md");   // 32 hex digits or none

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/history/db/decode.hpp"
#include "client/platform/shell/app.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::history::db {

// One statement parameter.
using Param = std::variant<std::int64_t, std::string, Blob, std::monostate>;

// Binds `params` to ?1, ?2, ... in order (monostate binds NULL).
Result<void> bind_all(sqlstore::Statement& st, const std::vector<Param>& params);
// The next row of a record query, or none at its end.
Result<std::optional<RecordRow>> next_record_row(sqlstore::Statement& st);
// Binds `params` and reads every row in query order.
Result<std::vector<RecordRow>> collect_record_rows(sqlstore::Statement& st,
                                                   const std::vector<Param>& params);
// The integer of a single-value query over one blob parameter.
Result<std::int64_t> query_count(sqlstore::Connection& conn, std::string_view sql,
                                 std::span<const std::uint8_t> param);

// The text of `hash`, or none. A row stored as a difference is rebuilt
// from its bases and must hash to `hash`; a chain that is broken or does
// not rebuild is an error.
Result<std::optional<Blob>> content_bytes(sqlstore::Connection& conn,
                                          const capture::ContentHash& hash);

// A content row's text length in SQL, over the row aliased `c` (rows
// stored whole before differences were stored have no `size`).
inline constexpr std::string_view kContentLength = "COALESCE(c.size, length(c.bytes))";

// The earlier text a new content row may be stored against: its hash and,
// when the caller holds them, its bytes (else they are read).
struct ContentBase {
  capture::ContentHash hash{};
  std::span<const std::uint8_t> bytes;
  bool bytes_known = false;
};

// Stores `bytes` under `hash` unless a row holds it already: as its
// difference from `base` when one is given, the base is stored, the text
// is not small, the chain stays short enough to rebuild cheaply and the
// difference is worth it; whole otherwise.
Result<void> store_content(sqlstore::Connection& conn, const capture::ContentHash& hash,
                           std::span<const std::uint8_t> bytes, bool utf8,
                           const std::optional<ContentBase>& base);

// Stores whole every row that does not match `doomed` (an SQL condition
// over the columns of `history_content`) but is stored against a row that
// does, so that deleting the matching rows leaves every other text
// readable and no deleted text behind in another row.
Result<void> detach_dependents(sqlstore::Connection& conn, std::string_view doomed);
// The relay locator of one record, or none when it has none (or a value of
// the wrong width, or a negative length).
Result<std::optional<capture::BlobLocator>> blob_locator(sqlstore::Connection& conn,
                                                         const capture::Plane& plane,
                                                         std::uint64_t actor, std::int64_t seq);
// The same locator read from a row that selected a record's `blob,
// blob_nonce, blob_len, blob_sha` in that order from column `first` on, so
// a statement that reads many records needs no look-up for each.
std::optional<capture::BlobLocator> blob_locator_at(const sqlstore::Statement& st, int first);
// The relay deletes queued for a plane, clamped to 32 bits.
Result<std::uint32_t> relay_delete_count(sqlstore::Connection& conn, const capture::Plane& plane);

// A new record's coordinate.
struct DrawnCoordinate {
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  std::uint8_t shared = 2;
  std::optional<capture::SealNonce> nonce;
  bool degraded = false;  // a floor draw was tried and failed
  friend bool operator==(const DrawnCoordinate&, const DrawnCoordinate&) = default;
};

inline constexpr std::string_view kDrawFailed =
    "history could not draw a coordinate; recording local only";

// From the account store's floor when a source is given and answers; else
// actor 0, one past actor 0's highest seq in this store, local only.
Result<DrawnCoordinate> draw_coordinate(sqlstore::Connection& conn,
                                        const capture::FloorSeqSource* source, std::uint8_t shared,
                                        const std::optional<capture::SealNonce>& nonce);

enum class PauseReason : std::uint8_t { Quota, Capped, Update };
// "quota", "capped", "update".
std::string_view pause_reason_label(PauseReason reason);

// Records that publication of `plane` is paused; a pause for "update" is
// never replaced, a repeated reason keeps its first time.
Result<void> pause_plane(HistoryDb& db, std::string_view vault_id, const capture::Plane& plane,
                         PauseReason reason, std::int64_t since_ms);

}  // namespace nolvi::features::history::db

namespace nolvi::features::history::db::reads {

inline constexpr std::string_view kIdentityUnreadable =
    "the history page identity could not be read; the recovery stamp question degrades to no "
    "evidence";

// A page id as 32 lowercase hexadecimal digits.
std::string page_identity_text(const capture::PageId& page);

// The identity text of the page live at `path`, or none (also, with a
// warning, when the store could not be read).
std::optional<std::string> page_identity(HistoryDb& db, std::string_view vault_id,
                                         std::string_view path);
// The same through the application's registered HistoryDb; none without one.
std::optional<std::string> page_identity_if_managed(platform::shell::App& app,
                                                    std::string_view vault_id,
                                                    std::string_view path);

}  // namespace nolvi::features::history::db::reads
