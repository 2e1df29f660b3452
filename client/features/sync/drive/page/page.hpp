#pragma once

// A page's heritage: how its first local bytes become sync state. Two
// devices that each hold a copy of the same first version of a file must
// build the same ingestion baseline, or the second to sync meets an
// adopt-over decision instead of a merge. The page's birth bytes (the
// content of its first own revision in page history) give that common
// start; a snapshot the relay serves gives it for a page another device
// brought.
//
//   auto birth = page::read_birth_bytes(history, "work", "notes/a.md");
//   if (page::birth_bytes_match(&history, "work", "notes/a.md", file_bytes)) ...
//   page::seed_from_birth_bytes(&history, db, slot, "work", "notes/a.md", text);
//   auto mapping = drive::open_served_snapshot(replica, generation_key, fetched);
//   auto text = drive::page_text_utf8("notes/a.md", file_bytes);
//
// Everything here runs on the sync worker thread inside page ingest, which
// holds the resident page map. The seeding and matching steps never fail
// on page history: a read problem falls back to the current bytes with one
// warning that says what follows from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/client/batch.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/replica/replica.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::history::db {
class HistoryDb;
}

namespace nolvi::features::sync::drive::page {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::drive::page";

inline constexpr std::string_view kMatchUnreadable =
    "the revision store could not be read for this page's birth bytes; the adopted heritage "
    "raises the usual decision";
inline constexpr std::string_view kNoStore =
    "no revision store on this round: the page seeds from its current bytes, so a peer holding "
    "the same file will surface an adopt decision";
inline constexpr std::string_view kSeedUnreadable =
    "the revision store could not be read for this page's birth bytes; seeding from its current "
    "bytes";
inline constexpr std::string_view kNoBirth =
    "the revision store holds no birth for this page: it seeds from its current bytes, so a peer "
    "holding the same file will surface an adopt decision";
inline constexpr std::string_view kBirthNotUtf8 =
    "this page's birth bytes are not utf-8; seeding from its current bytes";

// What page history says of a page's birth: its bytes; no birth (the first
// own revision is of another kind, has no stored content, or there is no
// revision or no history page at the path); or a quiet no-birth (the page
// began as an adoption, whose heritage is the relay's, not this file's).
struct Birth {
  enum class Kind : std::uint8_t { Bytes, None, Quiet };
  Kind kind = Kind::None;
  std::vector<std::uint8_t> bytes;
};

// The content of the first own revision of the page live at `path` (first
// by shown time, then actor, then seq) when it is a "created" revision with
// its content present. A vault without a history store has no birth. Store
// failures are returned.
Result<Birth> read_birth_bytes(history::db::HistoryDb& history, std::string_view vault_id,
                               std::string_view path);

// True only when the page has birth bytes and `file` is exactly them.
// Without a history store, false; a read failure is logged and false.
bool birth_bytes_match(history::db::HistoryDb* history, std::string_view vault_id,
                       std::string_view path, std::string_view file);

// For a page without a baseline, just before its first ingest: when its
// birth text differs from `text`, seeds the replica's engine from the birth
// text and stores that mapping as the page's baseline, so the ingest that
// follows turns the edits since birth into ordinary frames. Every other
// case stores nothing and lets ingest seed from `text` (with the warning
// the case calls for). Only the store write can fail; the slot is emptied
// then, as its engine no longer matches the store.
Result<void> seed_from_birth_bytes(history::db::HistoryDb* history, db::SyncDb& db,
                                   std::optional<replica::PageReplica>& slot,
                                   std::string_view vault_id, std::string_view path,
                                   std::string_view text);

}  // namespace nolvi::features::sync::drive::page

namespace nolvi::features::sync::drive {

inline constexpr std::string_view kUnreadableSnapshot = "relay served an unreadable page snapshot";

// Opens a snapshot the relay served for the replica's page (sealed as a
// snapshot of that vault and page at actor 0, seq 0) and seeds a page
// mapping from its text on a fresh engine; the replica is not changed.
// Fails with "relay served an unreadable page snapshot" when the seal does
// not open, "page snapshot is not utf-8: ..." when the text is not UTF-8.
Result<db::Baseline> open_served_snapshot(const replica::PageReplica& resident,
                                          const sync_protocol::Key& generation_key,
                                          const client::FetchedBlob& snapshot);

// The file's bytes as text; bytes that are not UTF-8 fail with "page file
// {path} is not utf-8: {the decoder's words}".
Result<std::string_view> page_text_utf8(std::string_view path, std::string_view bytes);

}  // namespace nolvi::features::sync::drive
