/*
 * Opens a poll answer's sealed records in memory, checks their numbers, then folds them into
 * history.db in one transaction that also moves the plane's cursor. Each decoded record is matched
 * against the local row at the same plane, actor and seq: a free coordinate takes the record, a
 * shared row stands, and an unshared row is either confirmed as the same record or moved aside.
 * The seq floor is raised before that transaction, because the fold may draw a fresh seq inside
 * it. Logs, health causes and the update pause come after the commit, so they report only what was
 * really kept.
 */
#include <limits>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "sync-protocol/overloaded.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/sha256.hpp"

// Landing the relay's history records in history.db, and the merge's side
// of a plane's pause.
namespace nolvi::features::sync::drive::history_lane::merge {

namespace capture = history::capture;
namespace frame = sync_protocol::history_frame;
namespace sql = history::db::sql;
using history::db::Blob;
using history::db::Param;

namespace {

// The largest number a signed column can hold, 2^63 - 1. The wire's numbers are unsigned, so one
// above this would turn negative when cast for storage.
constexpr std::uint64_t kStoredMax =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// history.db holds an actor as a blob, while the seq floor's table in the account store binds the
// same actor as a signed integer. The two forms are not interchangeable in a query.
Param actor_param(std::uint64_t actor) { return sql::blob_of(capture::actor_blob(actor)); }
// The cast keeps the value only up to kStoredMax. The fold passes seqs here, and
// fold_history_records has checked each of them before the first statement runs.
Param int_param(std::uint64_t value) { return static_cast<std::int64_t>(value); }
Param blob_param(std::span<const std::uint8_t> bytes) { return sql::blob_of(bytes); }

// Kept prepared on the connection: a fold runs the same few statements for
// every record of an answer.
Result<sqlstore::CachedStatement> prepared(sqlstore::Connection& conn, std::string_view text,
                                           const std::vector<Param>& params) {
  auto st = sql::lift(conn.prepare_cached(text));
  if (!st) return std::unexpected(st.error());
  if (auto b = history::db::bind_all(**st, params); !b) return std::unexpected(b.error());
  return st;
}

Result<void> run(sqlstore::Connection& conn, std::string_view text,
                 const std::vector<Param>& params) {
  auto st = prepared(conn, text, params);
  if (!st) return std::unexpected(st.error());
  return sql::lift((*st)->run());
}

// How one relay record opened.
enum class Opened : std::uint8_t { Decoded, Undecodable, Unreadable };

// One relay record on its way through the fold. The pointer refers to the caller's span, so the
// span must outlive this; the plaintext is kept because is_own_copy compares it byte for byte, and
// the decoded form means something only in the Decoded state.
struct OpenRecord {
  const RelayHistoryRecord* relay = nullptr;
  // Starts at the worst state, so the early return in open_record after a failed opening needs no
  // assignment.
  Opened state = Opened::Unreadable;
  sync_protocol::Bytes plaintext;
  frame::HistoryRecord decoded;
};

bool fits(std::uint64_t n) { return n <= kStoredMax; }

// Null for binds and forgets, which carry no text. The pointer refers into the record passed in.
const frame::HistoryContent* content_of(const frame::HistoryRecord& record) {
  if (const auto* rev = std::get_if<frame::Revision>(&record.kind)) return &rev->content;
  if (const auto* cp = std::get_if<frame::Checkpoint>(&record.kind)) return &cp->content;
  return nullptr;
}

// Every number the record's row would hold fits the store's signed 64-bit
// columns.
bool numbers_fit(const frame::HistoryRecord& record) {
  if (!fits(record.minted_at_ms)) return false;
  if (const auto* rev = std::get_if<frame::Revision>(&record.kind)) {
    // The source seq is stored only for a restore, so a large number left there under another
    // provenance does not reject the record.
    if (rev->provenance.kind == frame::Provenance::Kind::Restore &&
        !fits(rev->provenance.source_seq)) {
      return false;
    }
  }
  if (const auto* cp = std::get_if<frame::Checkpoint>(&record.kind)) {
    if (!fits(cp->at_ms)) return false;
  }
  if (const auto* content = content_of(record)) {
    if (const auto* blob = std::get_if<frame::HistoryContent::Blob>(&content->value)) {
      if (!fits(blob->blob_len)) return false;
    }
  }
  return true;
}

// Neither a failed opening nor a failed decoding is an error here: each becomes a state, so one
// bad record does not keep the rest of the answer from landing.
OpenRecord open_record(const HistoryLaneContext& cx, const RelayHistoryRecord& record) {
  OpenRecord out;
  out.relay = &record;
  auto plain = sync_protocol::seal::open_history_record(
      *cx.history_key, record.nonce, cx.plane, record.actor, record.seq, record.blob,
      sync_protocol::ByteView(record.ciphertext.data(), record.ciphertext.size()));
  if (!plain) return out;
  out.plaintext = std::move(*plain);
  auto decoded = frame::decode_whole_record(out.plaintext);
  if (!decoded) {
    // The key fitted but the layout did not. This is kept apart from Unreadable because such a
    // record keeps its ciphertext in the skipped row and pauses the plane for an update.
    out.state = Opened::Undecodable;
    return out;
  }
  out.decoded = std::move(*decoded);
  out.state = Opened::Decoded;
  return out;
}

// Raises this device's seq floor to the highest of its own seqs the relay
// showed, never lowering it.
Result<void> raise_seq_floor(const HistoryLaneContext& cx, std::uint64_t highest) {
  // The floor lives in the account store, not in history.db, so it cannot share the fold's
  // transaction. If the fold fails afterwards, the floor stays raised.
  auto conn = cx.account.lock();
  if (!conn) return std::unexpected(conn.error());
  const std::int64_t before = (*conn)->total_changes();
  auto written = [&]() -> sqlstore::StoreResult<void> {
    // With a stored floor of 40, a highest of 37 leaves 40 and a highest of 52 makes it 52. An
    // actor without a row gets one holding the highest.
    auto st = (*conn)->prepare(
        "INSERT INTO history_seq_floor (actor, floor) VALUES (?1, ?2)\n"
        "                 ON CONFLICT(actor) DO UPDATE SET floor = MAX(floor, excluded.floor)");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind(1, static_cast<std::int64_t>(cx.actor)); !b) {
      return std::unexpected(std::move(b.error()));
    }
    if (auto b = st->bind(2, static_cast<std::int64_t>(highest)); !b) {
      return std::unexpected(std::move(b.error()));
    }
    return st->run();
  }();
  Result<void> result = sql::lift(std::move(written));
  if (!result || (*conn)->total_changes() != before) {
    cx.account.exhaustion().observe_data_root_result(result);
  }
  // Told only after the write succeeded, so the noted floor does not run ahead of the stored one.
  if (result) {
    capture::note_floor_raised(cx.account, cx.actor, static_cast<std::int64_t>(highest));
  }
  return result;
}

// The few columns that settle the easy cases. The full row is read only in is_own_copy, when the
// coordinate is taken by a row that is not yet shared.
struct LocalHead {
  // 0 is pending, 1 is on the relay, 2 was refused by it.
  std::int64_t shared = 0;
  std::optional<Blob> nonce;
  std::optional<Blob> blob;
};

Result<std::optional<LocalHead>> local_head(sqlstore::Connection& conn, const Id16& plane,
                                            std::uint64_t actor, std::uint64_t seq) {
  auto st = prepared(conn,
                     "SELECT shared, nonce, blob FROM history_records WHERE plane = ?1 AND actor "
                     "= ?2 AND seq = ?3",
                     {blob_param(plane), actor_param(actor), int_param(seq)});
  if (!st) return std::unexpected(st.error());
  auto row = sql::lift((*st)->step());
  if (!row) return std::unexpected(row.error());
  // A free coordinate is an empty value, not an error; fold_one lands the record there.
  if (!*row) return std::optional<LocalHead>();
  return std::optional<LocalHead>(
      LocalHead{(*st)->column_int64(0), (*st)->column_blob(1), (*st)->column_blob(2)});
}

// The forget gate: the page's latest forget in the plane, when it is newer
// than the record. (actor, seq, shared) of that forget.
struct Forget {
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  std::int64_t shared = 0;
};
// Forgets and records are ordered by minting time, then actor, then seq, and the query sorts by
// the same three. Blobs compare bytewise, so big-endian actors sort as their numbers do. A forget
// at (100, 7, 3) is newer than a record at (100, 7, 2) but not than one at (101, 1, 1).
Result<std::optional<Forget>> newer_forget(sqlstore::Connection& conn, const Id16& plane,
                                           const Id16& page, const RelayHistoryRecord& record,
                                           std::uint64_t minted_at_ms) {
  auto st = prepared(conn,
                     "SELECT actor, seq, minted_at_ms, shared FROM history_records WHERE plane = "
                     "?1 AND page = ?2 AND kind = 'forget' ORDER BY minted_at_ms DESC, actor "
                     "DESC, seq DESC LIMIT 1",
                     {blob_param(plane), blob_param(page)});
  if (!st) return std::unexpected(st.error());
  auto row = sql::lift((*st)->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Forget>();
  const auto actor = (*st)->column_blob(0);
  const std::int64_t seq = (*st)->column_int64(1);
  const std::int64_t minted = (*st)->column_int64(2);
  const std::int64_t shared = (*st)->column_int64(3);
  // A forget row the store should never have let in gates nothing.
  if (!actor || actor->size() != 8 || seq < 0 || minted < 0 || shared < 0 || shared > 2) {
    return std::optional<Forget>();
  }
  const std::uint64_t forget_actor =
      capture::actor_from_blob(std::span<const std::uint8_t, 8>(actor->data(), 8));
  const auto theirs =
      std::tuple(static_cast<std::uint64_t>(minted), forget_actor, static_cast<std::uint64_t>(seq));
  const auto ours = std::tuple(minted_at_ms, record.actor, record.seq);
  // Strictly newer: on a tie of all three parts the record is let through.
  if (!(theirs > ours)) return std::optional<Forget>();
  return std::optional<Forget>(Forget{forget_actor, seq, shared});
}

// An undecodable record keeps its nonce, blob id and ciphertext, which with the coordinate are the
// inputs open_record needs to open it again. An unreadable one keeps only its coordinate and the
// reason. Replacing lets a coordinate that was skipped before be written again when the relay
// shows it once more.
Result<void> write_skipped(sqlstore::Connection& conn, const Id16& plane,
                           const RelayHistoryRecord& record, bool undecodable) {
  std::vector<Param> params{blob_param(plane), actor_param(record.actor), int_param(record.seq),
                            std::string(undecodable ? "undecodable" : "unreadable")};
  if (undecodable) {
    params.push_back(blob_param(record.nonce));
    params.push_back(record.blob ? blob_param(*record.blob) : Param(std::monostate{}));
    params.push_back(blob_param(record.ciphertext));
  } else {
    // The statement has seven parameters, so the three that do not apply are bound as NULL.
    params.insert(params.end(), 3, std::monostate{});
  }
  return run(conn,
             "INSERT OR REPLACE INTO history_skipped (plane, actor, seq, reason, nonce, blob, "
             "ciphertext) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
             params);
}

// Sets the row's content from the record's: the text stored inline, a blob
// reference (present when its text is already held, owed otherwise), or
// none. False when a blob reference came without a blob id.
Result<bool> land_content(sqlstore::Connection& conn, const frame::HistoryContent& content,
                          const std::optional<Id16>& blob, capture::NewRecord& row) {
  if (const auto* text = std::get_if<frame::HistoryContent::Inline>(&content.value)) {
    // The sender's UTF-8 flag is not trusted: the store's says what the bytes are.
    const capture::ContentHash hash = capture::content_address(text->bytes);
    const bool utf8 = base::is_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(text->bytes.data()), text->bytes.size()));
    if (auto r = run(
            conn, "INSERT OR IGNORE INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, ?3)",
            {blob_param(hash), blob_param(text->bytes), std::int64_t{utf8 ? 1 : 0}});
        !r) {
      return std::unexpected(r.error());
    }
    row.content = hash;
    row.content_state = "present";
    return true;
  }
  if (const auto* ref = std::get_if<frame::HistoryContent::Blob>(&content.value)) {
    // The blob's id travels beside the sealed record, not inside its content, so a decoded
    // reference can still lack it. Nothing has been written for the content at this point.
    if (!blob) return false;
    auto st = prepared(conn, "SELECT 1 FROM history_content WHERE hash = ?1",
                       {blob_param(ref->blob_sha)});
    if (!st) return std::unexpected(st.error());
    auto held = sql::lift((*st)->step());
    if (!held) return std::unexpected(held.error());
    if (*held) {
      row.content = ref->blob_sha;
      row.content_state = "present";
    } else {
      // The content hash stays unset while the text is owed; the locator set below holds the
      // expected hash and the blob's id, nonce and length.
      row.content_state = "owed";
    }
    row.blob = capture::BlobLocator{*blob, ref->blob_nonce,
                                    static_cast<std::int64_t>(ref->blob_len), ref->blob_sha};
    return true;
  }
  row.content_state = "none";
  return true;
}

// Lands one decoded record as a peer's row, inside the fold's transaction.
Result<MergeOutcome> land(const HistoryLaneContext& cx, sqlstore::Connection& conn,
                          const RelayHistoryRecord& record, const frame::HistoryRecord& decoded) {
  const Param plane = blob_param(cx.plane);
  // A record that was skipped earlier and can be decoded now must not stay in both tables. This
  // runs first because the missing blob id case below writes the skipped row anew.
  if (auto r = run(conn, "DELETE FROM history_skipped WHERE plane = ?1 AND actor = ?2 AND seq = ?3",
                   {plane, actor_param(record.actor), int_param(record.seq)});
      !r) {
    return std::unexpected(r.error());
  }

  capture::NewRecord row;
  row.plane = cx.plane;
  row.actor = record.actor;
  row.seq = static_cast<std::int64_t>(record.seq);
  row.minted_at_ms = static_cast<std::int64_t>(decoded.minted_at_ms);
  // The relay has this record, so it is marked shared at once: load_pending picks rows with shared
  // = 0 and will not send it back.
  row.own = false;
  row.shared = 1;
  // Points into the decoded record, and stays null for a bind or a forget. It also decides below
  // whether the forget gate and the content step apply.
  const frame::HistoryContent* content = nullptr;
  std::optional<std::string> display_path;
  std::visit(sync_protocol::overloaded{
                 [&](const frame::Revision& rev) {
                   row.kind = "revision";
                   row.page = rev.page;
                   row.path = rev.path;
                   row.revision_kind = std::string(frame::revision_kind_text(rev.revision_kind));
                   row.actors = capture::encode_actors(rev.actors);
                   using K = frame::Provenance::Kind;
                   switch (rev.provenance.kind) {
                     case K::Observed: row.provenance = capture::Provenance::observed(); break;
                     case K::Recovery: row.provenance = capture::Provenance::recovery(); break;
                     // The source seq was range checked by numbers_fit for exactly this kind, so
                     // the cast keeps its value.
                     case K::Restore:
                       row.provenance = capture::Provenance::restore(
                           {rev.provenance.source_page, rev.provenance.source_actor,
                            static_cast<std::int64_t>(rev.provenance.source_seq)});
                       break;
                   }
                   content = &rev.content;
                   display_path = rev.path;
                 },
                 [&](const frame::Checkpoint& cp) {
                   row.kind = "checkpoint";
                   row.page = cp.page;
                   row.at_ms = static_cast<std::int64_t>(cp.at_ms);
                   row.checkpoint_id = cp.checkpoint_id;
                   row.label = cp.label;
                   content = &cp.content;
                 },
                 [&](const frame::Bind& b) {
                   row.kind = "bind";
                   row.page = b.page;
                   row.generation = b.generation;
                   row.page_id = b.page_id;
                 },
                 [&](const frame::Forget& f) {
                   row.kind = "forget";
                   row.page = f.page;
                 },
             },
             decoded.kind);

  // Only records that carry text are turned away by a forget. Binds and forgets land whatever the
  // page's latest forget says.
  if (content != nullptr) {
    auto forget = newer_forget(conn, cx.plane, row.page, record, decoded.minted_at_ms);
    if (!forget) return std::unexpected(forget.error());
    if (*forget) {
      // A forget still waiting for the relay must land there first, or a
      // peer could fetch the record again before it learns of the forget.
      std::optional<history::thin::Gate> gate;
      // A forget at shared = 1 needs no gate. Otherwise the delete names the forget's coordinate,
      // and owed_deletes holds it back until that row reads shared = 1.
      if ((*forget)->shared != 1) gate = history::thin::Gate{(*forget)->actor, (*forget)->seq};
      if (auto r =
              history::db::prune::queue_relay_delete(conn, cx.plane, record.actor, row.seq, gate);
          !r) {
        return std::unexpected(r.error());
      }
      // Returning here means no page row, text or record row is written for the forgotten record;
      // what remains of it is the queued relay delete.
      return MergeOutcome::Forgotten;
    }
  }

  if (auto r = run(
          conn, "INSERT OR IGNORE INTO history_pages (id, display_path) VALUES (?1, ?2)",
          {blob_param(row.page), display_path ? Param(*display_path) : Param(std::monostate{})});
      !r) {
    return std::unexpected(r.error());
  }
  if (display_path) {
    // A page this device never bound shows the path a peer's revision
    // named; a live or retired page, or one already showing a path, keeps
    // what it has.
    if (auto r = run(conn,
                     "UPDATE history_pages SET display_path = ?2 WHERE id = ?1 AND display_path IS "
                     "NULL AND path IS NULL AND retired_path IS NULL",
                     {blob_param(row.page), *display_path});
        !r) {
      return std::unexpected(r.error());
    }
  }

  // The text is stored only after the forget gate let the record pass, so a text the page's forget
  // covers does not come back through the content table.
  if (content != nullptr) {
    auto landed = land_content(conn, *content, record.blob, row);
    if (!landed) return std::unexpected(landed.error());
    if (!*landed) {
      // The record decoded, yet it is filed as unreadable because its text could never be fetched.
      // This is not an error, so the fold goes on and the cursor still moves past it.
      if (auto r = write_skipped(conn, cx.plane, record, false); !r) {
        return std::unexpected(r.error());
      }
      return MergeOutcome::Skipped;
    }
  }

  if (auto r = capture::insert_record(conn, row); !r) return std::unexpected(r.error());
  // Both fields are set together, and only for a bind. A binding that is already there is kept.
  if (row.generation && row.page_id) {
    if (auto r = run(conn,
                     "INSERT OR IGNORE INTO history_bindings (generation, page_id, page) VALUES "
                     "(?1, ?2, ?3)",
                     {blob_param(*row.generation), blob_param(*row.page_id), blob_param(row.page)});
        !r) {
      return std::unexpected(r.error());
    }
  }
  return MergeOutcome::Landed;
}

// Folds one decoded record against what the store holds under its
// coordinate.
Result<MergeOutcome> fold_one(const HistoryLaneContext& cx, sqlstore::Connection& conn,
                              const OpenRecord& open) {
  const RelayHistoryRecord& record = *open.relay;
  auto head = local_head(conn, cx.plane, record.actor, record.seq);
  if (!head) return std::unexpected(head.error());
  if (!*head) return land(cx, conn, record, open.decoded);
  // A shared row is settled, so it is not compared again. This is what makes folding the same
  // answer twice harmless.
  if ((*head)->shared == 1) return MergeOutcome::AlreadyShared;

  auto same = is_own_copy(conn, cx.plane, record, open.plaintext,
                          LocalCopy{(*head)->shared, (*head)->nonce, (*head)->blob});
  if (!same) return std::unexpected(same.error());
  if (*same) {
    // The usual way here is a push the relay stored whose answer never arrived: the row is still
    // pending, and the next poll shows the record. The nonce goes because it is compared only
    // while a row is pending.
    if (auto r = run(conn,
                     "UPDATE history_records SET shared = 1, nonce = NULL WHERE plane = ?1 AND "
                     "actor = ?2 AND seq = ?3",
                     {blob_param(cx.plane), actor_param(record.actor), int_param(record.seq)});
        !r) {
      return std::unexpected(r.error());
    }
    return MergeOutcome::Confirmed;
  }
  const sweep::SeqDraw draw = [&cx] { return sweep::draw_seq(cx); };
  // The local row differs from what the relay holds under its coordinate, and the relay's record
  // wins the place. The local row must move to a fresh seq under this device's actor first, or the
  // record would be inserted onto a taken coordinate.
  auto moved = sweep::rekey_own_record(conn, cx.plane, record.actor, record.seq, cx.actor, draw);
  if (!moved) return std::unexpected(moved.error());
  auto landed = land(cx, conn, record, open.decoded);
  if (!landed) return std::unexpected(landed.error());
  // If the record was then forgotten or skipped, that outcome is passed on, although the local row
  // has moved all the same.
  return *landed == MergeOutcome::Landed ? MergeOutcome::Rekeyed : *landed;
}

// Whether an outcome counts as a merge in the fold's result. Forgotten counts although no row
// lands, since it leaves a relay delete queued; one counting record is enough for the whole
// answer.
bool merges(MergeOutcome outcome) {
  switch (outcome) {
    case MergeOutcome::Landed:
    case MergeOutcome::Confirmed:
    case MergeOutcome::Rekeyed:
    case MergeOutcome::Forgotten: return true;
    case MergeOutcome::AlreadyShared:
    case MergeOutcome::Skipped: return false;
  }
  return false;
}

}  // namespace

Result<bool> is_own_copy(sqlstore::Connection& conn, const Id16& plane,
                         const RelayHistoryRecord& record, std::span<const std::uint8_t> plaintext,
                         const LocalCopy& local) {
  // Only a pending row is held to its nonce: marking a row shared or refused sets the column to
  // NULL, so a refused row is judged by its blob and plaintext alone.
  if (local.shared == 0) {
    if (!local.nonce || local.nonce->size() != record.nonce.size() ||
        !std::equal(record.nonce.begin(), record.nonce.end(), local.nonce->begin())) {
      return false;
    }
  }
  // Both must have a blob or both must lack one, which also lets the next check read the record's
  // blob unguarded.
  if (local.blob.has_value() != record.blob.has_value()) return false;
  if (local.blob && (local.blob->size() != record.blob->size() ||
                     !std::equal(record.blob->begin(), record.blob->end(), local.blob->begin()))) {
    return false;
  }

  // The column order is what read_record_row reads by position, and load_pending begins with the
  // same 25 columns. A change to one list has to be made in the other. The left join keeps rows
  // whose text is not held; their c columns are NULL.
  auto st = prepared(
      conn,
      "SELECT r.plane, r.actor, r.seq, r.kind, r.page, r.minted_at_ms, r.at_ms, r.own, r.shared, "
      "r.path, r.revision_kind, r.actors, r.provenance, r.source_page, r.source_actor, "
      "r.source_seq, r.content, r.content_state, r.checkpoint_id, r.label, r.generation, "
      "r.page_id, c.utf8, c.hash, r.blob_sha FROM history_records r LEFT JOIN history_content c "
      "ON c.hash = r.content WHERE r.plane = ?1 AND r.actor = ?2 AND r.seq = ?3",
      {blob_param(plane), actor_param(record.actor), int_param(record.seq)});
  if (!st) return std::unexpected(st.error());
  auto found = sql::lift((*st)->step());
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  auto row = history::db::read_record_row(**st);
  if (!row) return std::unexpected(row.error());
  // From here the row takes the same path as a publication: typed, then turned into its wire form.
  // A row that path would not publish counts as different, while a store failure is still an
  // error.
  auto typed = publish::typed_record(std::move(*row));
  if (!typed) return false;
  auto locator =
      history::db::blob_locator(conn, plane, record.actor, static_cast<std::int64_t>(record.seq));
  if (!locator) return std::unexpected(locator.error());
  auto wire = publish::wire_record(conn, *typed, *locator);
  if (!wire) return std::unexpected(wire.error());
  if (!*wire) return false;
  // The comparison relies on equal rows encoding to equal bytes. A change in how wire_record fills
  // a field would make rows already sent look foreign, and the fold would move them to new seqs.
  const sync_protocol::Bytes mine = frame::encode_records(**wire);
  return std::equal(mine.begin(), mine.end(), plaintext.begin(), plaintext.end());
}

Result<FoldResult> fold_history_records(const HistoryLaneContext& cx,
                                        std::span<const RelayHistoryRecord> records,
                                        std::optional<std::uint64_t> cursor) {
  // Without the key the whole fold fails before the cursor moves, so the same records can be asked
  // for again.
  if (cx.history_key == nullptr) {
    return std::unexpected(CommandError::sync(std::string(kNoHistoryKey)));
  }
  std::vector<OpenRecord> opened;
  opened.reserve(records.size());
  std::optional<std::uint64_t> own_highest;
  for (const RelayHistoryRecord& record : records) {
    // Rows and skipped rows alike keep the seq in a signed column: a number
    // past it stops the fold before anything is written.
    if (!fits(record.seq)) return std::unexpected(CommandError::sync(std::string(kBeyondRange)));
    // All opening and checking happens in this pass, outside the transaction. One number out of
    // range therefore rejects the answer while both stores are untouched.
    opened.push_back(open_record(cx, record));
    const OpenRecord& o = opened.back();
    if (o.state == Opened::Decoded && !numbers_fit(o.decoded)) {
      return std::unexpected(CommandError::sync(std::string(kBeyondRange)));
    }
    // A record that did not open proves nothing about which seqs this device used, so it does not
    // raise the floor; one that opened but did not decode does. Own seqs of 12, 9 and 15 give 15.
    if (o.state != Opened::Unreadable && record.actor == cx.actor) {
      own_highest = std::max(own_highest.value_or(0), record.seq);
    }
  }
  if (own_highest) {
    if (auto r = raise_seq_floor(cx, *own_highest); !r) return std::unexpected(r.error());
  }

  FoldResult result;
  bool undecodable = false;
  auto committed = in_transaction<bool>(
      cx.history, cx.vault_id, [&](sqlstore::Connection& conn) -> Result<std::pair<bool, bool>> {
        bool merged = false;
        for (const OpenRecord& o : opened) {
          if (o.state != Opened::Decoded) continue;
          auto outcome = fold_one(cx, conn, o);
          if (!outcome) return std::unexpected(outcome.error());
          merged = merged || merges(*outcome);
        }
        // The skipped rows go into the same transaction as the landed ones, so moving the cursor
        // past them does not lose track of them.
        for (const OpenRecord& o : opened) {
          if (o.state == Opened::Decoded) continue;
          if (auto r = write_skipped(conn, cx.plane, *o.relay, o.state == Opened::Undecodable);
              !r) {
            return std::unexpected(r.error());
          }
        }
        // The cursor moves together with the rows or not at all. Without a cursor the records are
        // folded and the plane's position stays where it was.
        if (cursor) {
          if (auto r = sweep::write_cursor(conn, cx.plane, *cursor); !r) {
            return std::unexpected(r.error());
          }
        }
        return std::pair(merged, true);
      });
  if (!committed) return std::unexpected(committed.error());
  result.merged = *committed;

  // Runs after the commit, so a fold that failed reports nothing. Decoded records skipped for a
  // missing blob id are not reported here, since their state is still Decoded.
  for (const OpenRecord& o : opened) {
    if (o.state == Opened::Undecodable) undecodable = true;
    if (o.state != Opened::Unreadable) continue;
    log::warn(kLaneTarget, kRecordUnreadable,
              {{"local_id", cx.vault_id}, {"actor", o.relay->actor}, {"seq", o.relay->seq}});
    cx.history.note_cause(cx.vault_id, history::HistoryHealthCause::UnreadableRecord);
  }
  // One warning and one pause cover however many records could not be decoded. While the pause
  // stands, publish_history returns before it sends anything.
  if (undecodable) {
    log::warn(kLaneTarget, kNewerBuild, {{"local_id", cx.vault_id}});
    if (auto r = history::db::pause_plane(cx.history, cx.vault_id, cx.plane,
                                          history::db::PauseReason::Update, cx.clock.now_ms());
        !r) {
      return std::unexpected(r.error());
    }
    result.paused_for_update = true;
  }
  return result;
}

Result<bool> lift_pause(const HistoryLaneContext& cx, HistoryPauseReason reason) {
  // Only the reason named goes: lifting a quota pause must never let a
  // plane waiting for an update publish.
  return in_transaction<bool>(
      cx.history, cx.vault_id, [&](sqlstore::Connection& conn) -> Result<std::pair<bool, bool>> {
        auto st = sql::prepare(conn, "DELETE FROM history_paused WHERE plane = ?1 AND reason = ?2");
        if (!st) return std::unexpected(st.error());
        if (auto b = sql::lift(st->bind_blob(1, cx.plane)); !b) return std::unexpected(b.error());
        if (auto b = sql::lift(st->bind(2, history::db::pause_reason_label(reason))); !b) {
          return std::unexpected(b.error());
        }
        // The change counter is read around the delete to learn whether a row went: no pause, or a
        // pause for another reason, leaves it equal and the result is false.
        const std::int64_t before = conn.total_changes();
        if (auto r = sql::lift(st->run()); !r) return std::unexpected(r.error());
        return std::pair(conn.total_changes() != before, true);
      });
}

}  // namespace nolvi::features::sync::drive::history_lane::merge
