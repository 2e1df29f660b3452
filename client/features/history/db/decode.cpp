/*
 * Turns one row of a history query into typed values in two stages. The first reads the columns by
 * position into a RecordRow and fails on a wrong SQLite type or text that is not UTF-8. The second
 * builds a revision or a checkpoint from that row and checks lengths, ranges and labels. Its
 * functions share a RowHead: decode_head has to succeed first, and later steps record trouble in
 * the head's degraded flag, which is copied into the result at the end.
 */
#include "client/features/history/db/decode.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/history/db/open.hpp"
#include "client/features/history/db/sql.hpp"

namespace nolvi::features::history::db {
namespace {

// Indexed by result column, so the order has to match both kRecordSelect and the indexes in
// read_record_row. A mismatch would still compile but put the wrong name in an error message.
constexpr std::array<std::string_view, 25> kColumnNames = {
    "plane",         "actor",   "seq",           "kind",          "page",
    "minted_at_ms",  "at_ms",   "own",           "shared",        "path",
    "revision_kind", "actors",  "provenance",    "source_page",   "source_actor",
    "source_seq",    "content", "content_state", "checkpoint_id", "label",
    "generation",    "page_id", "utf8",          "hash",          "blob_sha"};

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Keeps the first failure and lets later reads run on, so a caller can read a whole row and check
// error() once. It holds the statement by reference and must not outlive it.
class ColumnReader {
 public:
  explicit ColumnReader(const sqlstore::Statement& st) : st_(st) {}

  // Reads through a temporary optional, so after a failure `out` keeps the value it had. NULL
  // counts as a failure here and is reported as type "Null".
  template <class T>
  void required(int column, T& out) {
    std::optional<T> v;
    read(column, v, false);
    if (v) out = std::move(*v);
  }
  template <class T>
  void optional(int column, std::optional<T>& out) {
    read(column, out, true);
  }
  std::optional<CommandError>& error() { return error_; }

 private:
  void fail(int column, int type) {
    if (error_) return;
    error_ =
        sql::io_other(fmt::format("invalid column type {} at index: {}, name: {}", type_name(type),
                                  column, kColumnNames[static_cast<std::size_t>(column)]));
  }
  // T picks the accepted SQLite type: std::int64_t takes INTEGER, std::string takes TEXT, and the
  // remaining branch takes BLOB. Nothing is converted, so a number stored as the text "5" fails an
  // integer read.
  template <class T>
  void read(int column, std::optional<T>& out, bool nullable) {
    const int type = st_.column_type(column);
    // A permitted NULL leaves `out` untouched, which for a fresh RecordRow means an empty
    // optional.
    if (type == SQLITE_NULL && nullable) return;
    if constexpr (std::is_same_v<T, std::int64_t>) {
      if (type != SQLITE_INTEGER) return fail(column, type);
      out = st_.column_int64(column);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (type != SQLITE_TEXT) return fail(column, type);
      auto text = st_.column_text(column);
      if (!text || !base::is_valid_utf8(*text)) {
        if (!error_) {
          error_ = sql::io_other(fmt::format("invalid UTF-8 text at index: {}, name: {}", column,
                                             kColumnNames[static_cast<std::size_t>(column)]));
        }
        return;
      }
      out = std::move(*text);
    } else {
      if (type != SQLITE_BLOB) return fail(column, type);
      // The column is known to be a BLOB by now, so a missing value becomes an empty blob and
      // stays distinct from NULL.
      out = st_.column_blob(column).value_or(Blob{});
    }
  }

  const sqlstore::Statement& st_;
  std::optional<CommandError> error_;
};

}  // namespace

// The indexes follow the order of kRecordSelect; a column added or moved there has to change here
// and in kColumnNames too. After an error the partly filled row is dropped.
Result<RecordRow> read_record_row(const sqlstore::Statement& st) {
  RecordRow row;
  ColumnReader c(st);
  c.required(0, row.plane);
  c.required(1, row.actor);
  c.required(2, row.seq);
  c.required(3, row.kind);
  c.required(4, row.page);
  c.required(5, row.minted_at_ms);
  c.optional(6, row.at_ms);
  c.required(7, row.own);
  c.required(8, row.shared);
  c.optional(9, row.path);
  c.optional(10, row.revision_kind);
  c.optional(11, row.actors);
  c.optional(12, row.provenance);
  c.optional(13, row.source_page);
  c.optional(14, row.source_actor);
  c.optional(15, row.source_seq);
  c.optional(16, row.content);
  c.optional(17, row.content_state);
  c.optional(18, row.checkpoint_id);
  c.optional(19, row.label);
  c.optional(20, row.generation);
  c.optional(21, row.page_id);
  c.optional(22, row.utf8);
  c.optional(23, row.hash);
  c.optional(24, row.blob_sha);
  if (c.error()) return std::unexpected(std::move(*c.error()));
  return row;
}

}  // namespace nolvi::features::history::db

namespace nolvi::features::history::db::decode {
namespace {

constexpr std::string_view kTarget = kLogTarget;

// Copies exactly N bytes with no length check of its own, so callers must first make sure that
// `bytes` holds at least N.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const Blob& bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

// NULL, as when the left join finds no content row, and numbers other than 0 and 1 all give
// Unknown. None of these degrades the row.
Utf8 utf8_of(const RecordRow& row) {
  if (!row.utf8) return Utf8::Unknown;
  if (*row.utf8 == 1) return Utf8::Text;
  if (*row.utf8 == 0) return Utf8::NotText;
  return Utf8::Unknown;
}

}  // namespace

std::optional<RowHead> decode_head(const RecordRow& row) {
  // The fixed-size copies and the 8-byte span below rely on these lengths.
  if (row.plane.size() != 16 || row.actor.size() != 8 || row.page.size() != 16) {
    log::warn(kTarget, kUnaddressable, {{"seq", row.seq}});
    return std::nullopt;
  }
  RowHead head;
  head.plane = fixed<16>(row.plane);
  head.actor = capture::actor_from_blob(std::span<const std::uint8_t, 8>(row.actor.data(), 8));
  head.seq = row.seq;
  head.page = fixed<16>(row.page);
  head.minted_at_ms = row.minted_at_ms;
  if (row.own == 0 || row.own == 1) {
    head.own = row.own == 1;
  } else {
    note_undecodable(head, "own");
    head.own = false;
  }
  // The range is tested before narrowing to eight bits: 256 would otherwise wrap to 0 and pass for
  // a known value. Here it gives 2 and a degraded row.
  if (row.shared >= 0 && row.shared <= 2) {
    head.shared = static_cast<std::uint8_t>(row.shared);
  } else {
    // Anything unknown is kept on this device.
    note_undecodable(head, "shared");
    head.shared = 2;
  }
  return head;
}

void note_undecodable(RowHead& head, std::string_view field) {
  head.degraded = true;
  log::warn(kTarget, kUndecodable, {{"seq", head.seq}, {"field", field}});
}

// Returns two separate answers: what the row says of its content, and what its columns and the
// join can back up. They may differ, as when "present" comes with a NULL content and gives NoBytes
// beside Present.
std::pair<ContentRef, StatedContent> decode_content(const RecordRow& row, RowHead& head) {
  StatedContent stated = row.content ? StatedContent::Present : StatedContent::None;
  const std::string_view state = row.content_state ? std::string_view(*row.content_state) : "";
  if (state == "present") {
    stated = StatedContent::Present;
  } else if (state == "none") {
    stated = StatedContent::None;
  } else if (state == "owed") {
    stated = StatedContent::Owed;
    // An owed row that does have a content value goes on to the ordinary checks below, so it can
    // come out as Present while its stated state stays Owed.
    if (!row.content) {
      if (row.blob_sha && row.blob_sha->size() == 32) {
        return {ContentRef{ContentRef::Kind::Owed, fixed<32>(*row.blob_sha)}, stated};
      }
      note_undecodable(head, "blob_sha");
      return {ContentRef{ContentRef::Kind::Damaged, {}}, stated};
    }
  } else {
    // A label that matches none of the three keeps the state derived from whether content is set.
    note_undecodable(head, "content_state");
  }
  if (!row.content) return {ContentRef{ContentRef::Kind::NoBytes, {}}, stated};
  if (row.content->size() != 32) {
    note_undecodable(head, "content");
    return {ContentRef{ContentRef::Kind::Damaged, {}}, stated};
  }
  // The hash comes from the left join on content, so NULL means that no content row matches this
  // reference.
  if (!row.hash) return {ContentRef{ContentRef::Kind::Gone, {}}, stated};
  return {ContentRef{ContentRef::Kind::Present, fixed<32>(*row.content)}, stated};
}

StoredRevisionKind parse_revision_kind(const std::optional<std::string>& label, RowHead& head) {
  const std::string text = label.value_or("");
  if (auto kind = capture::revision_kind_from_label(text)) return *kind;
  note_undecodable(head, "revision_kind");
  return text;
}

std::optional<HistoryRevision> decode_revision(RecordRow row) {
  if (row.kind != "revision") return std::nullopt;
  auto head = decode_head(row);
  if (!head) return std::nullopt;
  HistoryRevision rev;
  rev.revision_kind = parse_revision_kind(row.revision_kind, *head);

  std::optional<std::vector<std::uint64_t>> actors;
  // A NULL column and a list that fails to decode end alike: no actors and a degraded row.
  if (row.actors) actors = capture::decode_actors(*row.actors);
  if (actors) {
    rev.actors = std::move(*actors);
  } else {
    note_undecodable(*head, "actors");
  }

  std::optional<capture::RestoreSource> source;
  // If even one of the three columns is NULL there is simply no source and no warning. Only a
  // complete set with a wrong length or a sequence below 1 degrades the row.
  if (row.source_page && row.source_actor && row.source_seq) {
    if (row.source_page->size() == 16 && row.source_actor->size() == 8 && *row.source_seq >= 1) {
      source = capture::RestoreSource{
          fixed<16>(*row.source_page),
          capture::actor_from_blob(std::span<const std::uint8_t, 8>(row.source_actor->data(), 8)),
          *row.source_seq};
    } else {
      note_undecodable(*head, "source");
    }
  }
  rev.provenance = capture::Provenance::from_label(
      row.provenance ? std::optional<std::string_view>(*row.provenance) : std::nullopt, source);

  // May still degrade the head, so it has to run before the flag and the head are copied into the
  // result below.
  auto [content, stated] = decode_content(row, *head);
  rev.content = content;
  rev.stated_content = stated;
  rev.path = std::move(row.path);
  rev.utf8 = utf8_of(row);
  rev.degraded = head->degraded;
  rev.head = *head;
  return rev;
}

std::optional<HistoryCheckpoint> decode_checkpoint(RecordRow row) {
  if (row.kind != "checkpoint") return std::nullopt;
  auto head = decode_head(row);
  if (!head) return std::nullopt;
  // Unlike other fields, a bad id drops the checkpoint instead of degrading it.
  if (!row.checkpoint_id || row.checkpoint_id->size() != 16) {
    note_undecodable(*head, "checkpoint_id");
    return std::nullopt;
  }
  HistoryCheckpoint cp;
  cp.checkpoint_id = fixed<16>(*row.checkpoint_id);
  auto [content, stated] = decode_content(row, *head);
  cp.content = content;
  cp.stated_content = stated;
  cp.label = std::move(row.label);
  // With at_ms NULL and minted_at_ms 1000, the checkpoint counts as named at 1000.
  cp.named_at_ms = row.at_ms.value_or(row.minted_at_ms);
  cp.utf8 = utf8_of(row);
  cp.degraded = head->degraded;
  cp.head = *head;
  return cp;
}

}  // namespace nolvi::features::history::db::decode
