#pragma once

// One row shape and one decoder for every reader of history records, so a
// row written by a newer build, or damaged, reads the same way everywhere:
// a row without a usable coordinate or page is skipped with a warning, a
// field that does not decode degrades the row (with a warning naming the
// field) instead of failing the read.
//
//   auto st = conn.prepare(fmt::format("SELECT {} WHERE r.page = ?1", db::kRecordSelect));
//   auto rows = db::collect_record_rows(*st, {...});            // reads.hpp
//   for (auto& row : *rows)
//     if (auto rev = decode::decode_revision(std::move(row))) ...
//
// Only a value of an unexpected SQLite type (or text that is not UTF-8)
// fails the read of a row, and with it the query.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/history/capture/capture.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::history::db {

// The 25 expressions every whole-record query selects, with its FROM.
inline constexpr std::string_view kRecordSelect =
    "r.plane, r.actor, r.seq, r.kind, r.page, r.minted_at_ms, r.at_ms, r.own, r.shared, r.path, "
    "r.revision_kind, r.actors, r.provenance, r.source_page, r.source_actor, r.source_seq, "
    "r.content, r.content_state, r.checkpoint_id, r.label, r.generation, r.page_id, c.utf8, "
    "c.hash, r.blob_sha FROM history_records r LEFT JOIN history_content c ON c.hash = r.content";

using Blob = std::vector<std::uint8_t>;

// A record row as read, undecoded.
struct RecordRow {
  Blob plane;
  Blob actor;
  std::int64_t seq = 0;
  std::string kind;
  Blob page;
  std::int64_t minted_at_ms = 0;
  std::optional<std::int64_t> at_ms;
  std::int64_t own = 0;
  std::int64_t shared = 0;
  std::optional<std::string> path;
  std::optional<std::string> revision_kind;
  std::optional<Blob> actors;
  std::optional<std::string> provenance;
  std::optional<Blob> source_page;
  std::optional<Blob> source_actor;
  std::optional<std::int64_t> source_seq;
  std::optional<Blob> content;
  std::optional<std::string> content_state;
  std::optional<Blob> checkpoint_id;
  std::optional<std::string> label;
  std::optional<Blob> generation;
  std::optional<Blob> page_id;
  std::optional<std::int64_t> utf8;  // of the joined content row
  std::optional<Blob> hash;          // of the joined content row
  std::optional<Blob> blob_sha;
};

// The current row of a query built on kRecordSelect; a column of another
// type, or text that is not UTF-8, is an Io error.
Result<RecordRow> read_record_row(const sqlstore::Statement& st);

}  // namespace nolvi::features::history::db

namespace nolvi::features::history::db::decode {

inline constexpr std::string_view kUnaddressable =
    "history row names no addressable coordinate or page; skipping the row";
inline constexpr std::string_view kUndecodable =
    "history row field would not decode; degrading the row";

// The head every record kind shares.
struct RowHead {
  capture::Plane plane{};
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  capture::PageId page{};
  std::int64_t minted_at_ms = 0;
  std::uint8_t shared = 2;
  bool own = false;
  bool degraded = false;
};

// What a record says of its bytes.
struct ContentRef {
  enum class Kind : std::uint8_t { Present, Owed, NoBytes, Damaged, Gone };
  Kind kind = Kind::NoBytes;
  capture::ContentHash hash{};  // Present: the content; Owed: the blob's SHA-256
  friend bool operator==(const ContentRef&, const ContentRef&) = default;
};

// The content state the row itself states.
enum class StatedContent : std::uint8_t { Present, None, Owed };
// The joined content row's text flag.
enum class Utf8 : std::uint8_t { NotText = 0, Text = 1, Unknown = 2 };

// A revision kind this build knows, or the stored label it does not.
using StoredRevisionKind = std::variant<capture::RevisionKind, std::string>;

struct HistoryRevision {
  RowHead head;
  std::optional<std::string> path;  // none only in a damaged row
  StoredRevisionKind revision_kind;
  std::vector<std::uint64_t> actors;
  capture::Provenance provenance;
  ContentRef content;
  StatedContent stated_content = StatedContent::None;
  Utf8 utf8 = Utf8::Unknown;
  bool degraded = false;
};

struct HistoryCheckpoint {
  RowHead head;
  capture::PageId checkpoint_id{};
  std::int64_t named_at_ms = 0;
  std::optional<std::string> label;
  ContentRef content;
  StatedContent stated_content = StatedContent::None;
  Utf8 utf8 = Utf8::Unknown;
  bool degraded = false;
};

// The head, or none (with the warning) when the row has no 16-byte plane,
// 8-byte actor or 16-byte page.
std::optional<RowHead> decode_head(const RecordRow& row);
// Marks the row degraded and logs the field.
void note_undecodable(RowHead& head, std::string_view field);
// The row's content reference and stated state; may degrade the row.
std::pair<ContentRef, StatedContent> decode_content(const RecordRow& row, RowHead& head);
// The kind, or the label kept as text (NULL reads as ""); unknown degrades.
StoredRevisionKind parse_revision_kind(const std::optional<std::string>& label, RowHead& head);

// None when the kind is not "revision" or the head is not addressable.
std::optional<HistoryRevision> decode_revision(RecordRow row);
// None when the kind is not "checkpoint", the head is not addressable or
// the checkpoint id is missing or not 16 bytes.
std::optional<HistoryCheckpoint> decode_checkpoint(RecordRow row);

}  // namespace nolvi::features::history::db::decode
