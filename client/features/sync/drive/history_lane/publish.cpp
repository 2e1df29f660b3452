/*
 * Sends this device's pending records and owed deletes to the relay and writes the relay's
 * verdicts back into history.db. Stored rows are read, turned into their wire form, sealed,
 * gathered into batches and pushed; each key then ends up stored, refused, or held for the rest of
 * the run. A PushSummary carries this shared state between the steps: the held keys, the stored
 * records not yet marked, the deletes to send and the first hold met. Stored records must be
 * marked before pending rows are loaded again, or the same rows would be pushed twice. A paused
 * plane first probes with one record.
 */
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <utility>

#include "client/base/log.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "client/features/sync/drive/leg/leg.hpp"
#include "client/features/sync/relay_client/client.hpp"

// What publication of the plane waits for.
namespace nolvi::features::sync::drive::history_lane::publish {

namespace sql = history::db::sql;

// Gives the plane's pause, or an empty value when nothing holds it back. A missing row, an unknown
// reason and a negative start all read as no pause; errors come only from the store.
Result<std::optional<PlanePause>> read_pause(sqlstore::Connection& conn, const Id16& plane) {
  auto st = sql::prepare(conn, "SELECT reason, since_ms FROM history_paused WHERE plane = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = sql::lift(st->bind_blob(1, plane)); !b) return std::unexpected(b.error());
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PlanePause>();
  // A reason written by a newer build, or a start no clock gave, holds
  // nothing back here.
  const std::optional<std::string> reason = st->column_text(0);
  const std::int64_t since = st->column_int64(1);
  if (!reason || since < 0) return std::optional<PlanePause>();
  // A new pause reason has to be added to this list as well, or a plane paused for it would read
  // as not paused.
  for (auto r :
       {HistoryPauseReason::Quota, HistoryPauseReason::Capped, HistoryPauseReason::Update}) {
    if (*reason == history::db::pause_reason_label(r)) {
      return std::optional<PlanePause>(PlanePause{r, since});
    }
  }
  return std::optional<PlanePause>();
}

Result<std::optional<PlanePause>> read_pause(history::db::HistoryDb& history,
                                             std::string_view vault_id, const Id16& plane) {
  // A vault with no history database to hold has no pause either, so that case is an empty value
  // and not an error.
  auto held = sql::hold_existing(history, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::optional<PlanePause>();
  return read_pause((*held)->conn(), plane);
}

}  // namespace nolvi::features::sync::drive::history_lane::publish

// Publication: this device's pending records and owed deletes to the relay.
namespace nolvi::features::sync::drive::history_lane {

namespace sql = history::db::sql;
namespace decode = history::db::decode;
namespace frame = sync_protocol::history_frame;
using history::capture::BlobLocator;

Result<void> mark_history_follow_up(state::SyncState& state, std::string_view vault_id) {
  return state.mark_history_behind(vault_id);
}

namespace publish {
namespace {

// Coordinates bind as the plane, the actor as 8 bytes big-endian and the seq.
Result<void> bind_key(sqlstore::Statement& st, const Id16& plane, const HistoryKey& key) {
  // Fills parameters 1 to 3, so a statement using this must keep them for the plane, actor and seq
  // and number its own from 4. Each bind runs only if the one before succeeded, which leaves the
  // first error to be returned.
  auto b = st.bind_blob(1, plane);
  if (b) b = st.bind_blob(2, history::capture::actor_blob(key.first));
  if (b) b = st.bind(3, static_cast<std::int64_t>(key.second));
  return sql::lift(std::move(b));
}

// Goes from the store's kind to the wire's by way of the label text. The result is empty when the
// stored kind is not one this build knows, or when the wire has no kind of that name.
std::optional<frame::RevisionKind> wire_kind(const decode::StoredRevisionKind& kind) {
  const auto* known = std::get_if<history::capture::RevisionKind>(&kind);
  if (!known) return std::nullopt;
  return frame::revision_kind_from_text(history::capture::revision_kind_label(*known));
}

// A record may be sent when its text is present or when it states that it has none. Any other
// stated content keeps it here.
bool content_travels(decode::StatedContent stated) {
  return stated == decode::StatedContent::Present || stated == decode::StatedContent::None;
}

// The record's content as it travels: its blob reference, its stored bytes,
// or none; no value when a present text is not held here.
Result<std::optional<frame::HistoryContent>> resolve_content(
    sqlstore::Connection& conn, decode::StatedContent stated, const decode::ContentRef& content,
    decode::Utf8 utf8, const std::optional<BlobLocator>& blob) {
  using Out = std::optional<frame::HistoryContent>;
  if (stated == decode::StatedContent::None) return Out(frame::HistoryContent{});
  if (stated != decode::StatedContent::Present) return Out();
  const bool text = utf8 == decode::Utf8::Text;
  // A known blob wins over bytes held here, so the record is rebuilt in the same form it was sent
  // in. is_own_copy depends on that when it compares plaintexts.
  if (blob) {
    if (blob->blob_len < 0) return Out();
    frame::HistoryContent::Blob ref{static_cast<std::uint64_t>(blob->blob_len), blob->blob_sha,
                                    text, blob->blob_nonce};
    return Out(frame::HistoryContent{ref});
  }
  if (content.kind != decode::ContentRef::Kind::Present) return Out();
  auto bytes = history::db::content_bytes(conn, content.hash);
  if (!bytes) return std::unexpected(bytes.error());
  // The row says the text is present but the content table has no bytes for it. The record is left
  // out rather than sent with an empty text.
  if (!*bytes) return Out();
  return Out(frame::HistoryContent{frame::HistoryContent::Inline{std::move(**bytes), text}});
}

// Works for each kind because they all carry a head. The reference points into the record and must
// not outlive it.
const decode::RowHead& head_of(const TypedRecord& record) {
  return std::visit([](const auto& r) -> const decode::RowHead& { return r.head; }, record);
}

}  // namespace

// Turns a raw row into one of the four record kinds. An empty result means the row cannot be read
// as its kind; load_pending passes over such a row and is_own_copy calls it different.
std::optional<TypedRecord> typed_record(history::db::RecordRow row) {
  if (row.kind == "revision") {
    auto rev = decode::decode_revision(std::move(row));
    if (!rev) return std::nullopt;
    return TypedRecord(std::move(*rev));
  }
  if (row.kind == "checkpoint") {
    auto cp = decode::decode_checkpoint(std::move(row));
    if (!cp) return std::nullopt;
    return TypedRecord(std::move(*cp));
  }
  if (row.kind == "forget" || row.kind == "bind") {
    auto head = decode::decode_head(row);
    if (!head) return std::nullopt;
    if (row.kind == "forget") return TypedRecord(TypedForget{*head});
    // A binding needs both ids at exactly 16 bytes; a missing or odd-sized one makes the row
    // undecodable.
    auto generation = sql::fixed<16>(row.generation);
    auto page_id = sql::fixed<16>(row.page_id);
    if (!generation || !page_id) {
      decode::note_undecodable(*head, "binding");
      return std::nullopt;
    }
    return TypedRecord(TypedBind{*head, *generation, *page_id});
  }
  auto head = decode::decode_head(row);
  // The note names the record by its head, so a row whose head is unreadable as well is dropped
  // without one.
  if (head) decode::note_undecodable(*head, "kind");
  return std::nullopt;
}

// Forgets and binds carry no content and pass. The check that a revision's kind has a wire form
// matters to wire_record, which reads that value without testing it again.
bool is_publishable(const TypedRecord& record) {
  if (const auto* rev = std::get_if<decode::HistoryRevision>(&record)) {
    return !rev->degraded && content_travels(rev->stated_content) &&
           wire_kind(rev->revision_kind).has_value();
  }
  if (const auto* cp = std::get_if<decode::HistoryCheckpoint>(&record)) {
    return !cp->degraded && content_travels(cp->stated_content);
  }
  return true;
}

// Has three results: an error when the store fails, an empty value when the row cannot travel, and
// the record otherwise. Signed fields are tested for a negative value before they become unsigned,
// since -1 would travel as a huge number.
Result<std::optional<frame::HistoryRecord>> wire_record(sqlstore::Connection& conn,
                                                        const TypedRecord& record,
                                                        const std::optional<BlobLocator>& blob) {
  using Out = std::optional<frame::HistoryRecord>;
  if (!is_publishable(record)) return Out();
  const decode::RowHead& head = head_of(record);
  // A minting time before 1970 is no time a clock of this device gave.
  if (head.minted_at_ms < 0) return Out();
  frame::HistoryRecord out;
  out.minted_at_ms = static_cast<std::uint64_t>(head.minted_at_ms);
  if (const auto* rev = std::get_if<decode::HistoryRevision>(&record)) {
    auto content = resolve_content(conn, rev->stated_content, rev->content, rev->utf8, blob);
    if (!content) return std::unexpected(content.error());
    // A revision without a path has no wire form, even when its text could be read.
    if (!*content || !rev->path) return Out();
    frame::Revision r;
    r.page = head.page;
    r.path = *rev->path;
    r.revision_kind = *wire_kind(rev->revision_kind);
    r.actors = rev->actors;
    using PK = history::capture::Provenance::Kind;
    switch (rev->provenance.kind) {
      case PK::Observed: r.provenance.kind = frame::Provenance::Kind::Observed; break;
      case PK::Recovery: r.provenance.kind = frame::Provenance::Kind::Recovery; break;
      case PK::Restore:
        // Only a restore names a source, so only here can a negative source seq keep the record
        // from travelling.
        if (rev->provenance.source.seq < 0) return Out();
        r.provenance.kind = frame::Provenance::Kind::Restore;
        r.provenance.source_page = rev->provenance.source.page;
        r.provenance.source_actor = rev->provenance.source.actor;
        r.provenance.source_seq = static_cast<std::uint64_t>(rev->provenance.source.seq);
        break;
    }
    r.content = std::move(**content);
    out.kind = std::move(r);
    return Out(std::move(out));
  }
  if (const auto* cp = std::get_if<decode::HistoryCheckpoint>(&record)) {
    auto content = resolve_content(conn, cp->stated_content, cp->content, cp->utf8, blob);
    if (!content) return std::unexpected(content.error());
    if (!*content || cp->named_at_ms < 0) return Out();
    frame::Checkpoint c;
    c.page = head.page;
    c.checkpoint_id = cp->checkpoint_id;
    c.at_ms = static_cast<std::uint64_t>(cp->named_at_ms);
    c.content = std::move(**content);
    c.label = cp->label;
    out.kind = std::move(c);
    return Out(std::move(out));
  }
  if (const auto* b = std::get_if<TypedBind>(&record)) {
    out.kind = frame::Bind{head.page, b->generation, b->page_id};
    return Out(std::move(out));
  }
  // Revisions, checkpoints and binds have returned above, so what is left is a forget, which needs
  // nothing but its page.
  out.kind = frame::Forget{head.page};
  return Out(std::move(out));
}

Result<std::vector<PendingRecord>> load_pending(sqlstore::Connection& conn, const Id16& plane,
                                                std::uint64_t actor,
                                                std::optional<std::uint64_t> seq,
                                                std::string_view order, std::size_t limit) {
  // Columns 0 to 24 are read by position in read_record_row, 25 is the seal nonce and 26 to 29 are
  // the blob's id, nonce, length and hash. A NULL third parameter switches the seq filter off, so
  // one text serves both a single record and a whole load. Rows whose text is still owed are left
  // out.
  std::string text =
      "SELECT r.plane, r.actor, r.seq, r.kind, r.page, r.minted_at_ms, r.at_ms, r.own, r.shared, "
      "r.path, r.revision_kind, r.actors, r.provenance, r.source_page, r.source_actor, "
      "r.source_seq, r.content, r.content_state, r.checkpoint_id, r.label, r.generation, "
      "r.page_id, c.utf8, c.hash, r.blob_sha, r.nonce, r.blob, r.blob_nonce, r.blob_len, "
      "r.blob_sha FROM history_records r LEFT JOIN history_content c ON c.hash = r.content WHERE "
      "r.plane = ?1 AND r.shared = 0 AND r.actor = ?2 AND r.content_state IS NOT 'owed' AND (?3 IS "
      "NULL OR r.seq = ?3) ORDER BY ";
  // The order is joined into the SQL text and not bound, so it has to be a fixed clause; the
  // callers here pass kOrderBySeq or kProbeOrder.
  text += order;
  auto st = sql::prepare(conn, text);
  if (!st) return std::unexpected(st.error());
  auto b = st->bind_blob(1, plane);
  if (b) b = st->bind_blob(2, history::capture::actor_blob(actor));
  if (b) b = seq ? st->bind(3, static_cast<std::int64_t>(*seq)) : st->bind_null(3);
  if (!b) return std::unexpected(sql::store_error(b.error()));
  std::vector<PendingRecord> out;
  // The limit counts usable records, not rows read. With a limit of 1 and a first row that cannot
  // be decoded, the second row is returned, so a bad row does not block those behind it.
  while (out.size() < limit) {
    auto more = sql::lift(st->step());
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto row = history::db::read_record_row(*st);
    if (!row) return std::unexpected(row.error());
    auto nonce = sql::fixed<24>(st->column_blob(25));
    // The row's own blob columns: no look-up of the record again.
    const std::optional<BlobLocator> blob = history::db::blob_locator_at(*st, 26);
    auto typed = typed_record(std::move(*row));
    // A pending row is sealed with the nonce stored in it, and is_own_copy later recognises the
    // record by that nonce. Without 24 bytes there the row cannot be sent.
    if (!typed || !nonce) continue;
    const decode::RowHead& head = head_of(*typed);
    if (head.seq < 0) continue;
    auto wire = wire_record(conn, *typed, blob);
    if (!wire) return std::unexpected(wire.error());
    if (!*wire) continue;
    out.push_back({std::move(*typed), std::move(**wire), head.actor,
                   static_cast<std::uint64_t>(head.seq), *nonce, blob});
  }
  return out;
}

Result<std::vector<PendingRecord>> load_pending(const HistoryLaneContext& cx,
                                                std::optional<std::uint64_t> seq,
                                                std::string_view order, std::size_t limit) {
  // The hold on the store ends when this returns, so it is not kept through the sealing and the
  // relay calls that follow.
  auto held = hold_writer(cx.history, cx.vault_id);
  if (!held) return std::unexpected(held.error());
  return load_pending(held->conn(), cx.plane, cx.actor, seq, order, limit);
}

Result<std::vector<HistoryKey>> read_coordinates(sqlstore::Statement& st) {
  std::vector<HistoryKey> out;
  for (;;) {
    auto more = sql::lift(st.step());
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    auto actor = sql::fixed<8>(st.column_blob(0));
    const std::int64_t seq = st.column_int64(1);
    // Rows with a misshapen actor or seq are passed over, not reported. The type test matters
    // because SQLite would read a text or NULL seq as a number, often 0.
    if (!actor || seq < 0 || st.column_type(1) != SQLITE_INTEGER) continue;
    std::uint64_t a = 0;
    // Rebuilds the actor from its big-endian bytes: seven bytes of which the last is 1, followed
    // by a 2, give 1 * 256 + 2 = 258.
    for (std::uint8_t byte : *actor) a = (a << 8) | byte;
    out.emplace_back(a, static_cast<std::uint64_t>(seq));
  }
}

// A delete without a gate is due at once. A gated one is due when the forget it names is on the
// relay, shared = 1, so a record is not deleted there before peers can learn why. The limit
// applies after that test, so waiting deletes take up no room in it.
Result<std::vector<HistoryKey>> owed_deletes(sqlstore::Connection& conn, const Id16& plane,
                                             std::size_t limit) {
  auto st = sql::prepare(
      conn,
      "SELECT d.actor, d.seq FROM history_relay_deletes d WHERE d.plane = ?1 AND (d.gate_actor IS "
      "NULL OR EXISTS (SELECT 1 FROM history_records f WHERE f.plane = d.plane AND f.actor = "
      "d.gate_actor AND f.seq = d.gate_seq AND f.shared = 1)) ORDER BY d.actor, d.seq LIMIT ?2");
  if (!st) return std::unexpected(st.error());
  auto b = st->bind_blob(1, plane);
  if (b) b = st->bind(2, static_cast<std::int64_t>(limit));
  if (!b) return std::unexpected(sql::store_error(b.error()));
  return read_coordinates(*st);
}

namespace {

Result<std::vector<HistoryKey>> load_owed_deletes(const HistoryLaneContext& cx) {
  auto held = hold_writer(cx.history, cx.vault_id);
  if (!held) return std::unexpected(held.error());
  // At most kDeletesLoad deletes are taken in one read; the rest stay in their table for a later
  // run.
  auto owed = owed_deletes(held->conn(), cx.plane, kDeletesLoad);
  if (!owed) return std::unexpected(owed.error());
  std::sort(owed->begin(), owed->end());
  return owed;
}

// Called for the holds that pause the plane. Whatever is neither Capped nor Update is treated as a
// quota pause.
HistoryPauseReason pause_reason_of(HistoryHold hold) {
  switch (hold) {
    case HistoryHold::Capped: return HistoryPauseReason::Capped;
    case HistoryHold::Update: return HistoryPauseReason::Update;
    default: return HistoryPauseReason::Quota;
  }
}

// The name goes into the log line about a blob the relay kept. A kind not listed is logged as
// Other.
std::string_view refusal_kind_name(relay_client::HistoryBlobRefusalKind kind) {
  using K = relay_client::HistoryBlobRefusalKind;
  switch (kind) {
    case K::UnboundVault: return "UnboundVault";
    case K::BlobNamed: return "BlobNamed";
    case K::BlobDiffers: return "BlobDiffers";
    case K::PartConflict: return "PartConflict";
    case K::Quota: return "Quota";
    case K::Capped: return "Capped";
    case K::StagedCap: return "StagedCap";
    case K::ResetWindow: return "ResetWindow";
    case K::Other: break;
  }
  return "Other";
}

// The name goes into the error text for a verdict that does not fit a push.
std::string_view verdict_name(relay_client::BatchVerdict verdict) {
  using V = relay_client::BatchVerdict;
  switch (verdict) {
    case V::Ok: return "Ok";
    case V::CursorOverAdvanced: return "CursorOverAdvanced";
    case V::ForeignVault: return "ForeignVault";
    case V::PushWithheld: return "PushWithheld";
    case V::Refused: return "Refused";
    case V::WriteRefused: break;
  }
  return "WriteRefused";
}

std::string_view outcome_name(relay_client::HistoryWriteOutcome outcome) {
  using O = relay_client::HistoryWriteOutcome;
  switch (outcome) {
    case O::Stored: return "stored";
    case O::Refused: return "refused";
    case O::MissingBlob: return "missing_blob";
    case O::Quota: return "quota";
    case O::Capped: return "capped";
    case O::Deferred: return "deferred";
    case O::Other: break;
  }
  return "other";
}

// Runs `text` once for each key, in one transaction.
Result<void> for_each_key(const HistoryLaneContext& cx, std::string_view text,
                          const std::vector<HistoryKey>& keys) {
  // Without keys there is nothing to write, so no transaction is opened.
  if (keys.empty()) return {};
  return void_of(in_transaction<bool>(
      cx.history, cx.vault_id, [&](sqlstore::Connection& conn) -> Result<std::pair<bool, bool>> {
        auto st = sql::prepare(conn, text);
        if (!st) return std::unexpected(st.error());
        for (const auto& key : keys) {
          // SQLite refuses new bindings on a statement that has been stepped and not reset, so
          // each round resets it first. An error on any key ends the loop and the call.
          if (auto r = sql::lift(st->reset()); !r) return std::unexpected(r.error());
          if (auto r = bind_key(*st, cx.plane, key); !r) return std::unexpected(r.error());
          if (auto r = sql::lift(st->run()); !r) return std::unexpected(r.error());
        }
        return std::pair(true, true);
      }));
}

}  // namespace

Result<void> drop_part_session(const HistoryLaneContext& cx, const Id16& blob) {
  return void_of(in_transaction<bool>(
      cx.history, cx.vault_id, [&](sqlstore::Connection& conn) -> Result<std::pair<bool, bool>> {
        // Forgets how far the upload of this blob had come, so a later upload does not rely on
        // parts the relay may no longer have. A session that does not exist is no error.
        auto st =
            sql::prepare(conn, "DELETE FROM history_part_sessions WHERE plane = ?1 AND blob = ?2");
        if (!st) return std::unexpected(st.error());
        auto b = st->bind_blob(1, cx.plane);
        if (b) b = st->bind_blob(2, blob);
        if (!b) return std::unexpected(sql::store_error(b.error()));
        if (auto r = sql::lift(st->run()); !r) return std::unexpected(r.error());
        return std::pair(true, true);
      }));
}

Result<void> apply_hold(const HistoryLaneContext& cx, HistoryHold hold, PushSummary& summary) {
  // The first hold of a run is kept and later ones do not replace it. push_loads and
  // publish_history stop pushing once it is set.
  if (!summary.first_hold) summary.first_hold = hold;
  const auto number = static_cast<std::uint8_t>(hold);
  // Holds numbered below 3 pause the plane in the store, so later runs see them too. The others
  // leave no pause: the records stay pending and the next run tries again.
  if (number < 3) {
    const HistoryPauseReason reason = pause_reason_of(hold);
    log::warn(kLaneTarget, kNoRoom,
              {{"local_id", cx.vault_id}, {"reason", history::db::pause_reason_label(reason)}});
    return history::db::pause_plane(cx.history, cx.vault_id, cx.plane, reason, cx.clock.now_ms());
  }
  if (hold == HistoryHold::NoPlane) {
    log::debug(kLaneTarget, kNoPlaneWaits, {{"local_id", cx.vault_id}});
  } else if (hold == HistoryHold::ResetWindow) {
    log::info(kLaneTarget, kResetWindowWaits, {{"local_id", cx.vault_id}});
  }
  return {};
}

// Marks the given records as refused, settles the deletes that waited on them, then asks the relay
// to drop their blobs. The relay is called only after the transaction has ended, so the store is
// not held while waiting for an answer.
Result<void> apply_refusals(const HistoryLaneContext& cx, const std::vector<HistoryKey>& keys) {
  if (keys.empty()) return {};
  auto blobs = in_transaction<std::vector<Id16>>(
      cx.history, cx.vault_id,
      [&](sqlstore::Connection& conn) -> Result<std::pair<std::vector<Id16>, bool>> {
        std::vector<Id16> found;
        for (const auto& key : keys) {
          // The test for shared = 0 makes this apply once: a row that is gone or already settled
          // returns nothing and is skipped. The nonce is cleared because a refused record is not
          // sealed again.
          auto mark = sql::prepare(conn,
                                   "UPDATE history_records SET shared = 2, nonce = NULL WHERE "
                                   "plane = ?1 AND actor = ?2 AND seq = ?3 AND shared = 0 "
                                   "RETURNING blob");
          if (!mark) return std::unexpected(mark.error());
          if (auto r = bind_key(*mark, cx.plane, key); !r) return std::unexpected(r.error());
          auto row = sql::lift(mark->step());
          if (!row) return std::unexpected(row.error());
          if (!*row) continue;
          // The blob id is copied out before the reset, after which the statement's columns can no
          // longer be read.
          auto blob = sql::fixed<16>(mark->column_blob(0));
          if (auto r = sql::lift(mark->reset()); !r) return std::unexpected(r.error());

          // A refused forget hands its gated deletes to the next forget of
          // the page; one already on the relay frees them.
          auto next = sql::prepare(
              conn,
              "SELECT n.shared, n.actor, n.seq FROM history_records f JOIN history_records n ON "
              "n.plane = f.plane AND n.page = f.page AND n.kind = 'forget' AND n.shared IN (0, 1) "
              "AND (n.minted_at_ms, n.actor, n.seq) > (f.minted_at_ms, f.actor, f.seq) WHERE "
              "f.plane = ?1 AND f.actor = ?2 AND f.seq = ?3 AND f.kind = 'forget' ORDER BY "
              "n.shared DESC, n.minted_at_ms, n.actor, n.seq LIMIT 1");
          if (!next) return std::unexpected(next.error());
          if (auto r = bind_key(*next, cx.plane, key); !r) return std::unexpected(r.error());
          auto successor = sql::lift(next->step());
          if (!successor) return std::unexpected(successor.error());
          if (*successor) {
            const bool pending = next->column_int64(0) == 0;
            auto actor = next->column_blob(1);
            const std::int64_t seq = next->column_int64(2);
            auto move = sql::prepare(conn,
                                     "UPDATE history_relay_deletes SET gate_actor = ?4, gate_seq = "
                                     "?5 WHERE plane = ?1 AND gate_actor = ?2 AND gate_seq = ?3");
            if (!move) return std::unexpected(move.error());
            if (auto r = bind_key(*move, cx.plane, key); !r) return std::unexpected(r.error());
            // The old gate is matched through parameters 2 and 3 and the new one is written
            // through 4 and 5. NULL in both means the delete waits for nothing, and owed_deletes
            // offers it at the next read.
            auto b = pending && actor ? move->bind_blob(4, *actor) : move->bind_null(4);
            if (b) b = pending ? move->bind(5, seq) : move->bind_null(5);
            if (!b) return std::unexpected(sql::store_error(b.error()));
            if (auto r = sql::lift(move->run()); !r) return std::unexpected(r.error());
          }
          if (blob) found.push_back(*blob);
        }
        return std::pair(std::move(found), true);
      });
  if (!blobs) return std::unexpected(blobs.error());

  // One cause is noted for each key given, also for a key whose row was already settled above.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    cx.history.note_cause(cx.vault_id, history::HistoryHealthCause::PublishRefused);
  }
  for (const Id16& blob : *blobs) {
    if (auto r = drop_part_session(cx, blob); !r) return r;
    auto deleted = cx.relay.delete_history_blob(cx.generation, blob);
    if (!deleted) {
      // A round-scoped error ends the work here. Any other failure concerns this blob alone, so it
      // is logged and the next blob is tried; the records are marked as refused either way.
      if (leg::is_round_scoped(deleted.error())) return std::unexpected(deleted.error());
      log::warn(kLaneTarget, kBlobNotDeleted,
                {{"local_id", cx.vault_id},
                 {"error", relay_client::untraced(deleted.error()).message()}});
      continue;
    }
    // The relay answered but kept the blob. That is only logged, since the record's refusal does
    // not depend on it.
    if (const auto* kept = std::get_if<relay_client::HistoryBlobRefusal>(&*deleted)) {
      log::info(kLaneTarget, kBlobKept,
                {{"local_id", cx.vault_id}, {"kind", refusal_kind_name(kept->kind)}});
    }
  }
  return {};
}

// Sends one batch together with the deletes waiting in the summary, then sorts each record by its
// verdict. A batch without records is still sent when deletes are waiting.
Result<void> push_batch(const HistoryLaneContext& cx, PushSummary& summary, PushBatch& batch) {
  if (batch.records.empty() && summary.deletes.empty()) return {};
  // The deletes are taken out of the summary so a later batch of this run does not send them
  // again. Their rows stay in the store until the relay confirms them, so a failed push loses
  // none.
  std::vector<HistoryKey> deletes = std::move(summary.deletes);
  summary.deletes.clear();

  // Maps each key sent to its blob. Verdicts are matched by key and not by position, so the relay
  // may answer in another order.
  std::map<HistoryKey, std::optional<Id16>> sent;
  for (const auto& r : batch.records) sent[{r.actor, r.seq}] = r.blob;

  relay_client::BatchRequest request;
  request.vault = cx.generation;
  request.history.emplace();
  for (const auto& r : batch.records) {
    request.history->writes.push_back({r.actor, r.seq, r.blob, r.nonce, r.ciphertext});
  }
  for (const auto& [actor, seq] : deletes) request.history->deletes.push_back({actor, seq});
  auto answer = exchange_lane(cx, request);
  if (!answer) return std::unexpected(answer.error());

  using V = relay_client::BatchVerdict;
  switch (answer->verdict) {
    case V::Ok:
      // An accepting verdict without a history part says nothing about the records, so none of
      // them may be taken as stored.
      if (!answer->history) return std::unexpected(CommandError::sync(std::string(kNotAnswered)));
      break;
    case V::PushWithheld:
      // The relay judged none of the records. They stay pending in the store but are held for this
      // run, and the vault is marked so its history is taken up again later.
      for (const auto& [key, blob] : sent) summary.held.insert(key);
      summary.withheld = true;
      return mark_history_follow_up(cx.state, cx.vault_id);
    case V::Refused:
      return std::unexpected(relay_client::fault::unrecognised_refusal(answer->sentence));
    case V::WriteRefused: return std::unexpected(CommandError::write_refused());
    default: {
      std::string text(kMisfitPush);
      text += verdict_name(answer->verdict);
      text += ')';
      return std::unexpected(CommandError::sync(std::move(text)));
    }
  }
  const relay_client::HistoryResponse& history = *answer->history;

  if (!deletes.empty() && history.deletes) {
    namespace d = relay_client::history_delete_outcome;
    // Only an applied answer removes the rows of the owed deletes. After any other answer they
    // remain and are sent again in a later run.
    if (std::holds_alternative<d::Applied>(*history.deletes)) {
      auto removed = for_each_key(
          cx, "DELETE FROM history_relay_deletes WHERE plane = ?1 AND actor = ?2 AND seq = ?3",
          deletes);
      if (!removed) return removed;
    } else if (const auto* other = std::get_if<d::Other>(&*history.deletes)) {
      log::warn(kLaneTarget, kDeletesNotApplied,
                {{"local_id", cx.vault_id}, {"sentence", other->sentence}});
    }
  }

  std::map<HistoryKey, const relay_client::HistoryWriteResult*> verdicts;
  // The pointers refer into the answer, which lives until this function returns.
  for (const auto& w : history.writes) verdicts[{w.actor, w.seq}] = &w;
  std::vector<HistoryKey> stored;
  std::vector<HistoryKey> refused;
  std::optional<HistoryHold> hold;
  for (const auto& [key, blob] : sent) {
    auto found = verdicts.find(key);
    if (found == verdicts.end()) {
      log::warn(kLaneTarget, kNoVerdict, {{"local_id", cx.vault_id}, {"seq", key.second}});
      // A record without a verdict may or may not be on the relay. It stays pending and is not
      // pushed again in this run; if the relay did store it, the fold confirms it when a poll
      // shows it.
      summary.held.insert(key);
      continue;
    }
    const relay_client::HistoryWriteResult& w = *found->second;
    using O = relay_client::HistoryWriteOutcome;
    switch (w.outcome) {
      case O::Stored: stored.push_back(key); break;
      case O::MissingBlob:
        // Holds only for a blob that counted as complete when the record was sealed. Dropping its
        // part session makes a later run upload it from the start, and holding the key keeps the
        // record out of the remaining loads.
        if (batch.complete_blobs.contains(key) && blob) {
          // The relay lost a blob this device took as uploaded: upload it again.
          if (auto r = drop_part_session(cx, *blob); !r) return r;
          summary.held.insert(key);
          break;
        }
        // If the record names no blob, or its blob was not taken as complete beforehand, uploading
        // again is not expected to help, so the record is refused like the cases below.
        [[fallthrough]];
      case O::Refused:
      case O::Other:
        log::warn(kLaneTarget, kRecordRefused,
                  {{"local_id", cx.vault_id},
                   {"seq", key.second},
                   {"outcome", outcome_name(w.outcome)},
                   {"sentence", w.sentence.value_or("")}});
        refused.push_back(key);
        break;
      case O::Quota:
      case O::Capped:
      case O::Deferred: {
        summary.held.insert(key);
        const HistoryHold h = w.outcome == O::Quota    ? HistoryHold::Quota
                              : w.outcome == O::Capped ? HistoryHold::Capped
                                                       : HistoryHold::ResetWindow;
        // The map is walked in key order, so the hold of the lowest actor and seq decides when a
        // batch meets several.
        if (!hold) hold = h;
        break;
      }
    }
  }

  for (const auto& key : stored) {
    // Taking the page out of the map keeps it from growing over a long run. A key without an entry
    // gets an all-zero page.
    const auto page = summary.pages.extract(key);
    summary.unmarked.push_back(
        {key.first, static_cast<std::int64_t>(key.second), page ? page.mapped() : Id16{}});
  }
  // A blob's part session goes only once its record is marked, and a
  // refusal or a hold reads and writes beside the marks: those settle the
  // waiting marks first, as a push on its own did.
  const bool names_blob =
      std::ranges::any_of(stored, [&](const HistoryKey& key) { return sent[key].has_value(); });
  // When none of these applies, the marks wait and are written together with those of later
  // batches in one transaction.
  if (names_blob || !refused.empty() || hold) {
    if (auto r = mark_stored(cx, summary); !r) return r;
  }
  for (const auto& key : stored) {
    if (const auto& blob = sent[key]) {
      // Reached only after the mark above succeeded. Were the session dropped first and the mark
      // then lost, the record would still be pending and its blob would have to be uploaded again.
      if (auto r = drop_part_session(cx, *blob); !r) return r;
    }
  }
  summary.stored += stored.size();
  // Refusals come after the marks because a forget stored by this same batch may be the successor
  // that frees the refused forget's deletes.
  if (auto r = apply_refusals(cx, refused); !r) return r;
  if (hold) {
    if (!summary.first_hold) summary.first_hold = hold;
    // Applies the hold the run met first, even when this batch met a different one.
    return apply_hold(cx, *summary.first_hold, summary);
  }
  return {};
}

Result<void> mark_stored(const HistoryLaneContext& cx, PushSummary& summary) {
  // The list is emptied before the write, so a second call finds nothing to do. That lets callers
  // settle the marks at any point without tracking whether it was done.
  const auto records = std::exchange(summary.unmarked, {});
  if (records.empty()) return {};
  // A retention pass or a forget may have removed a record between its
  // push and this commit, taking it for one the relay never had: the
  // relay's copy is owed its delete, which this run sends with the others.
  return void_of(in_transaction<bool>(
      cx.history, cx.vault_id, [&](sqlstore::Connection& conn) -> Result<std::pair<bool, bool>> {
        auto owed = history::db::prune::mark_stored(conn, cx.plane, records);
        if (!owed) return std::unexpected(owed.error());
        return std::pair(true, true);
      }));
}

namespace {

Result<void> push_loads(const HistoryLaneContext& cx, PushSummary& summary,
                        TransferBudget& budget) {
  for (;;) {
    // The next load reads what is still pending: the pushes of this one
    // are marked first.
    if (auto r = mark_stored(cx, summary); !r) return r;
    auto loaded = load_pending(cx, std::nullopt, kOrderBySeq, kPendingLoad);
    if (!loaded) return std::unexpected(loaded.error());
    // The size is taken before held records are removed, because a full load is the sign that more
    // rows may be waiting.
    const std::size_t count = loaded->size();
    // Held records are still pending in the store, so each load returns them again. Without this
    // filter the loop would push the same records for ever.
    std::erase_if(*loaded, [&](const PendingRecord& r) {
      return summary.held.contains({r.actor, r.seq});
    });
    if (loaded->empty()) return {};
    PushBatch batch;
    for (const PendingRecord& record : *loaded) {
      auto prepared = transfer::seal_for_publish(cx, record, budget);
      if (!prepared) return std::unexpected(prepared.error());
      const HistoryKey key{record.actor, record.seq};
      if (auto* sealed = std::get_if<transfer::outcome::Sealed>(&*prepared)) {
        const std::size_t size = sealed->record.ciphertext.size();
        // A batch is sent when it has 256 records or when the next one would pass the byte limit.
        // The test needs a non-empty batch, so a record larger than the limit still goes, alone.
        // With small records, the 257th sends the first 256 and opens a new batch.
        if (!batch.records.empty() &&
            (batch.records.size() >= 256 || batch.bytes + size > transfer::kLargestInlineRecord)) {
          if (auto r = push_batch(cx, summary, batch); !r) return r;
          batch = PushBatch{};
          // The record just sealed is dropped here without being sent; its row is still pending,
          // so a later run takes it up.
          if (summary.first_hold || summary.withheld) return {};
        }
        if (sealed->record.blob_was_complete) batch.complete_blobs.insert(key);
        summary.pages[key] = head_of(record.typed).page;
        batch.bytes += size;
        batch.records.push_back(std::move(sealed->record));
      } else if (std::holds_alternative<transfer::outcome::RefusedForGood>(*prepared)) {
        // Only a record whose text travels as a blob is refused here, never
        // a forget, so the refusal reads none of the waiting marks.
        if (auto r = apply_refusals(cx, {key}); !r) return r;
      } else if (const auto* held = std::get_if<transfer::outcome::Held>(&*prepared)) {
        // The records sealed before this one are sent and marked first, so a hold met while
        // sealing does not throw away their work. Only then is the plane paused.
        if (auto r = push_batch(cx, summary, batch); !r) return r;
        if (auto r = mark_stored(cx, summary); !r) return r;
        return apply_hold(cx, held->hold, summary);
      } else {
        // Sealing gave neither a record nor a refusal nor a hold, so the record is set aside for
        // this run and the loop goes on with the next.
        summary.held.insert(key);
      }
    }
    if (auto r = push_batch(cx, summary, batch); !r) return r;
    // A load shorter than the limit was the last one. After a hold or a withheld push, another
    // load would only be turned away again.
    if (count != kPendingLoad || summary.first_hold || summary.withheld) return {};
  }
}

}  // namespace

Result<void> push_pending(const HistoryLaneContext& cx, PushSummary& summary,
                          TransferBudget& budget) {
  auto pushed = push_loads(cx, summary, budget);
  // What the relay stored before a later push failed is marked all the same.
  auto marked = mark_stored(cx, summary);
  // The push's error is returned before the marking's, as it is the one that ended the run.
  if (!pushed) return pushed;
  return marked;
}

// Runs one publication of the plane. A quota or capped pause lets at most one record through as a
// probe, and only its storing opens the way for the rest; owed deletes are sent even while such a
// pause stands.
Result<PublishResult> publish_history(const HistoryLaneContext& cx, TransferBudget& budget) {
  // Without the vault's history key nothing can be sealed.
  if (cx.history_key == nullptr) return PublishResult{};
  auto pause = read_pause(cx.history, cx.vault_id, cx.plane);
  if (!pause) return std::unexpected(pause.error());
  // An update pause stops everything, deletes included, and is not probed: a record this build
  // cannot decode is no matter of room on the relay.
  if (*pause && (*pause)->reason == HistoryPauseReason::Update) return PublishResult{};

  auto first_deletes = load_owed_deletes(cx);
  if (!first_deletes) return std::unexpected(first_deletes.error());
  // Remembers which deletes this run has already taken up, so the second read at the end sends
  // only new ones.
  const std::set<HistoryKey> remembered(first_deletes->begin(), first_deletes->end());
  PushSummary summary;
  summary.deletes = *first_deletes;

  bool push = true;
  if (*pause) {
    const HistoryPauseReason reason = (*pause)->reason;
    // At most one record is read for the probe, in an order of its own.
    auto probe = load_pending(cx, std::nullopt, kProbeOrder, 1);
    if (!probe) return std::unexpected(probe.error());
    if (probe->empty()) {
      // With nothing pending there is nothing to probe with, so the pause is lifted and the run
      // goes on.
      if (auto r = merge::lift_pause(cx, reason); !r) return std::unexpected(r.error());
    } else if (!cx.entry_flag) {
      // Without the entry flag the pause is not tested in this run, so records wait while the
      // deletes below still go out.
      push = false;
    } else {
      const PendingRecord& record = probe->front();
      auto prepared = transfer::seal_for_publish(cx, record, budget);
      if (!prepared) return std::unexpected(prepared.error());
      // Stays false unless the probe is stored; a refused, held or set-aside probe leaves the
      // pause as it was.
      push = false;
      if (auto* sealed = std::get_if<transfer::outcome::Sealed>(&*prepared)) {
        PushBatch batch;
        if (sealed->record.blob_was_complete)
          batch.complete_blobs.insert({record.actor, record.seq});
        summary.pages[{record.actor, record.seq}] = head_of(record.typed).page;
        batch.bytes = sealed->record.ciphertext.size();
        batch.records.push_back(std::move(sealed->record));
        const std::uint64_t before = summary.stored;
        auto pushed = push_batch(cx, summary, batch);
        auto marked = mark_stored(cx, summary);
        if (!pushed) return std::unexpected(pushed.error());
        if (!marked) return std::unexpected(marked.error());
        // The count rises only by records the relay reported as stored, so a push that merely went
        // through does not lift the pause.
        if (summary.stored > before) {
          log::info(
              kLaneTarget, kProbeStored,
              {{"local_id", cx.vault_id}, {"reason", history::db::pause_reason_label(reason)}});
          if (auto r = merge::lift_pause(cx, reason); !r) return std::unexpected(r.error());
          push = true;
        }
      } else if (std::holds_alternative<transfer::outcome::RefusedForGood>(*prepared)) {
        if (auto r = apply_refusals(cx, {{record.actor, record.seq}}); !r) {
          return std::unexpected(r.error());
        }
      } else if (const auto* held = std::get_if<transfer::outcome::Held>(&*prepared)) {
        if (auto r = apply_hold(cx, held->hold, summary); !r) return std::unexpected(r.error());
      }
    }
  }
  if (push && !summary.first_hold && !summary.withheld) {
    if (auto r = push_pending(cx, summary, budget); !r) return std::unexpected(r.error());
  }

  // A run can make new deletes due: a forget that was just stored opens the gates naming it, and a
  // record removed here while it was being pushed is owed one. If deletes 3 and 5 were read at the
  // start and 5 and 8 are due now, only 8 is sent.
  if (summary.deletes.empty() && !summary.withheld) {
    auto again = load_owed_deletes(cx);
    if (!again) return std::unexpected(again.error());
    std::erase_if(*again, [&](const HistoryKey& k) { return remembered.contains(k); });
    summary.deletes = std::move(*again);
  }
  // Deletes that travelled with no batch, such as when no record was pending, get a push of their
  // own.
  if (!summary.deletes.empty() && !summary.withheld) {
    PushBatch none;
    if (auto r = push_batch(cx, summary, none); !r) return std::unexpected(r.error());
  }
  // Tells the caller only whether the first hold was a missing plane. Other holds show in the
  // stored pause or in the log.
  return PublishResult{summary.first_hold == HistoryHold::NoPlane};
}

}  // namespace publish
}  // namespace nolvi::features::sync::drive::history_lane
