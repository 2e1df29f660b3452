/*
 * Seals pending history records for the push and carries the texts too large to travel inside
 * them, in both directions. On the way out a record is sealed inline if it fits; otherwise its
 * text moves into a blob, the blob is uploaded in one request or in parts, and the record is
 * sealed naming it. On the way in, owed blobs are fetched, opened, hashed and stored. The rows of
 * history_part_sessions tie the rounds together: they hold the progress of an upload and, once it
 * is done, the marker that lets a later round skip it.
 */
#include <sodium.h>

#include <algorithm>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "sync-protocol/nonces.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/sha256.hpp"

// Sealing a pending record for the push, and moving a text too large to
// travel inline to the relay as a blob, whole or in resumable parts.
namespace nolvi::features::sync::drive::history_lane::transfer {

namespace sql = history::db::sql;
namespace frame = sync_protocol::history_frame;
using history::capture::BlobLocator;
using publish::PendingRecord;

namespace {

// A write of the upload's own, in one transaction on the writer connection.
Result<void> write(history::db::HistoryDb& history, std::string_view vault_id,
                   std::string_view text,
                   const std::function<sqlstore::StoreResult<void>(sqlstore::Statement&)>& bind) {
  // The flag paired with the value tells in_transaction whether to keep the writes. A failed
  // prepare, bind or run returns an error instead, so no caller takes the write for done.
  return void_of(in_transaction<bool>(
      history, vault_id, [&](sqlstore::Connection& conn) -> Result<std::pair<bool, bool>> {
        auto st = sql::prepare(conn, text);
        if (!st) return std::unexpected(st.error());
        if (auto b = sql::lift(bind(*st)); !b) {
          return std::unexpected(b.error());
        }
        if (auto r = sql::lift(st->run()); !r) {
          return std::unexpected(r.error());
        }
        return std::pair(true, true);
      }));
}

// Any other record type, and a text in any other state, counts as not held; seal_for_publish then
// refuses the record for good.
bool text_held(const publish::TypedRecord& record) {
  using K = history::db::decode::ContentRef::Kind;
  if (const auto* rev = std::get_if<history::db::decode::HistoryRevision>(&record)) {
    return rev->content.kind == K::Present;
  }
  if (const auto* cp = std::get_if<history::db::decode::HistoryCheckpoint>(&record)) {
    return cp->content.kind == K::Present;
  }
  return false;
}

// Moves the record's text out into a fresh blob, guarded so that a record a
// capture or a fold changed meanwhile is left alone: the blob the record
// names afterwards, or none.
Result<std::optional<BlobLocator>> move_into_blob(const HistoryLaneContext& cx,
                                                  const PendingRecord& record) {
  // The id is drawn again in the unlikely case that all sixteen bytes are zero, so a stored blob
  // id always has a nonzero byte.
  Id16 blob{};
  do {
    randombytes_buf(blob.data(), blob.size());
  } while (std::all_of(blob.begin(), blob.end(), [](std::uint8_t b) { return b == 0; }));
  const sync_protocol::Nonce nonce = sync_protocol::nonces::fresh();
  const auto actor = history::capture::actor_blob(record.actor);
  const auto seq = static_cast<std::int64_t>(record.seq);
  return in_transaction<std::optional<BlobLocator>>(
      cx.history, cx.vault_id,
      [&](sqlstore::Connection& conn) -> Result<std::pair<std::optional<BlobLocator>, bool>> {
        // The WHERE clause is the guard: the row must still be pending, hold its text and name no
        // blob. blob_sha takes the hash of the plain text, and blob_len its stored size or,
        // without one, the length of the stored bytes. Neither describes the ciphertext.
        auto st = sql::prepare(
            conn,
            "UPDATE history_records SET blob = ?4, blob_nonce = ?5, blob_sha = content, blob_len = "
            "(SELECT COALESCE(c.size, length(c.bytes)) FROM history_content c WHERE c.hash = "
            "history_records.content) "
            "WHERE plane = ?1 AND actor = ?2 AND seq = ?3 AND shared = 0 AND content_state = "
            "'present' AND blob IS NULL");
        if (!st) return std::unexpected(st.error());
        auto b = st->bind_blob(1, cx.plane);
        if (b) b = st->bind_blob(2, actor);
        if (b) b = st->bind(3, seq);
        if (b) b = st->bind_blob(4, blob);
        if (b) b = st->bind_blob(5, nonce);
        if (!b) return std::unexpected(sql::store_error(b.error()));
        if (auto r = sql::lift(st->run()); !r) return std::unexpected(r.error());
        // The locator is read back instead of returning the id drawn above, because the update may
        // have matched nothing. A row that already named a blob then answers with that one, and
        // the fresh id is dropped.
        auto back = history::db::blob_locator(conn, cx.plane, record.actor, seq);
        if (!back) return std::unexpected(back.error());
        return std::pair(*back, true);
      });
}

// A refusal with a hold verdict holds the upload; one without gives up on this record for good.
HistoryUploadOutcome refused(const HistoryLaneContext& cx,
                             const relay_client::HistoryBlobRefusal& refusal) {
  if (auto hold = refusal_verdict(cx, refusal)) return outcome::Held{*hold};
  return outcome::RefusedForGood{};
}

HistoryUploadOutcome sealed(const HistoryLaneContext& cx, const PendingRecord& record,
                            bool complete_before) {
  // `complete_before` is true only when the stored marker already showed the blob as uploaded when
  // the call began, and false when this call did the upload.
  SealedRecord out = seal_record(cx, record);
  out.blob_was_complete = complete_before;
  return outcome::Sealed{std::move(out)};
}

// Uploads a ciphertext larger than one request in parts, resuming a stored
// session of the same bytes: true once the relay holds the whole blob.
Result<std::variant<bool, HistoryUploadOutcome>> upload_in_parts(
    const HistoryLaneContext& cx, TransferBudget& budget, const Id16& blob,
    const sync_protocol::Nonce& nonce, std::span<const std::uint8_t> ciphertext) {
  using Out = std::variant<bool, HistoryUploadOutcome>;
  // The digest covers the ciphertext, not the text. It is what the session is opened with and what
  // a stored session is checked against.
  const sync_protocol::Digest digest = sync_protocol::sha256(ciphertext);
  const std::uint64_t total = ciphertext.size();

  auto stored = read_part_session(cx.history, cx.vault_id, cx.plane, blob);
  if (!stored) return std::unexpected(stored.error());
  std::optional<PartSession> session;
  // An empty token is the completed marker and not a session to resume. Length, digest and nonce
  // must all match too, since parts of two different ciphertexts must not be joined under one
  // token.
  if (*stored && !(*stored)->token.empty() && (*stored)->total_len == total &&
      (*stored)->sha256 == digest && (*stored)->nonce == nonce) {
    session = **stored;
  }
  // On success this replaces `session` with a new one that has nothing sent and returns none. A
  // value means the relay refused and the upload ends with that outcome.
  auto open = [&]() -> Result<std::optional<HistoryUploadOutcome>> {
    auto opened = open_part_session(cx, blob, nonce, ciphertext);
    if (!opened) return std::unexpected(opened.error());
    if (auto* s = std::get_if<PartSession>(&*opened)) {
      session = std::move(*s);
      return std::optional<HistoryUploadOutcome>();
    }
    return std::optional<HistoryUploadOutcome>(std::get<HistoryUploadOutcome>(std::move(*opened)));
  };
  if (!session) {
    auto o = open();
    if (!o) return std::unexpected(o.error());
    if (*o) return Out(std::move(**o));
  }

  // Both flags live outside the loop, so a call recovers from one expired session and one hash
  // mismatch at most, however often it starts over.
  bool expired_once = false;
  bool mismatch_once = false;
  for (;;) {
    bool restart = false;
    // With a part size of P and a total of 2.5 P, the parts run from 0 to P, P to 2 P and 2 P to
    // 2.5 P; the last one is cut short by the min.
    for (std::uint64_t offset = 0; offset < total; offset += kPartSize) {
      const std::uint64_t end = std::min<std::uint64_t>(offset + kPartSize, total);
      // Parts that end at or before the stored progress are skipped. A session sent through P
      // resumes at offset P, and one sent through the total skips every part and goes straight to
      // the commit.
      if (end <= session->sent_through) continue;
      auto put = cx.relay.put_history_part(cx.generation, blob, session->token, offset,
                                           ciphertext.subspan(offset, end - offset));
      if (!put) {
        // Only an expired session is recovered here. Any other error goes to the caller, and the
        // stored row keeps its progress for a later round.
        if (!batch::is_upload_expired(put.error())) return std::unexpected(put.error());
        if (expired_once) return Out(HistoryUploadOutcome(outcome::Yielded{}));
        expired_once = true;
        auto o = open();
        if (!o) return std::unexpected(o.error());
        if (*o) return Out(std::move(**o));
        // The break leaves only the loop over the parts. The flag then keeps the commit from
        // running and sends the outer loop back to offset 0, as the new session holds no parts
        // yet.
        restart = true;
        break;
      }
      if (const auto* refusal = std::get_if<relay_client::HistoryBlobRefusal>(&*put)) {
        return Out(refused(cx, *refusal));
      }
      // Progress is stored only after the relay took the part. Stopping between the two sends that
      // part once more; storing it first could skip a part the relay never got.
      if (auto r = advance_part_session(cx.history, cx.vault_id, cx.plane, blob, end); !r) {
        return std::unexpected(r.error());
      }
      session->sent_through = end;
      budget.bytes_moved += end - offset;
      // The budget is not asked after the last part, so an upload that has sent everything goes on
      // to its commit in the same round.
      if (end < total && budget.spent()) {
        log::info(kLaneTarget, kYieldedBetweenParts,
                  {{"local_id", cx.vault_id}, {"sent", end}, {"total", total}});
        return Out(HistoryUploadOutcome(outcome::Yielded{}));
      }
    }
    if (restart) continue;

    auto committed = cx.relay.commit_history_blob(cx.generation, blob, session->token);
    if (!committed) return std::unexpected(committed.error());
    if (const auto* refusal = std::get_if<relay_client::HistoryBlobRefusal>(&*committed)) {
      return Out(refused(cx, *refusal));
    }
    namespace c = relay_client::history_commit_outcome;
    const auto& verdict = std::get<relay_client::HistoryCommitOutcome>(*committed);
    // Both verdicts mean the relay has the whole blob. The marker written here overwrites the
    // session's row and empties its token, so the row can no longer be resumed as an open session.
    if (std::holds_alternative<c::Committed>(verdict) ||
        std::holds_alternative<c::Replayed>(verdict)) {
      if (auto r = mark_upload_complete(cx, blob, nonce, digest, total); !r) {
        return std::unexpected(r.error());
      }
      return Out(true);
    }
    if (std::holds_alternative<c::MissingParts>(verdict)) {
      // The next round sends every part again under the same token.
      if (auto r = advance_part_session(cx.history, cx.vault_id, cx.plane, blob, 0); !r) {
        return std::unexpected(r.error());
      }
      return Out(HistoryUploadOutcome(outcome::Yielded{}));
    }
    // The first mismatch opens a new session and sends all parts again. A second one, or a verdict
    // not handled above, drops the stored session and refuses the record for good.
    if (std::holds_alternative<c::HashMismatch>(verdict) && !mismatch_once) {
      mismatch_once = true;
      auto o = open();
      if (!o) return std::unexpected(o.error());
      if (*o) return Out(std::move(**o));
      continue;
    }
    if (auto r = publish::drop_part_session(cx, blob); !r) return std::unexpected(r.error());
    return Out(HistoryUploadOutcome(outcome::RefusedForGood{}));
  }
}

}  // namespace

// Needs a history key, which is dereferenced here. The record's nonce, plane, actor, seq and blob
// id all go into the seal, so a row that changes its coordinate or gains a blob has to be sealed
// again.
SealedRecord seal_record(const HistoryLaneContext& cx, const PendingRecord& record) {
  const sync_protocol::Bytes plain = frame::encode_records(record.wire);
  std::optional<Id16> blob;
  // Stays empty for an inline record; otherwise only the blob's id is passed on, not the rest of
  // its locator.
  if (record.blob) blob = record.blob->blob;
  SealedRecord out;
  out.ciphertext = sync_protocol::seal::seal_history_record(*cx.history_key, record.nonce, cx.plane,
                                                            record.actor, record.seq, blob, plain);
  out.actor = record.actor;
  out.seq = record.seq;
  out.nonce = record.nonce;
  out.blob = blob;
  return out;
}

// Looks a text up by the hash of its plain bytes. None is an answer and not an error;
// seal_for_publish then refuses the record for good.
Result<std::optional<std::vector<std::uint8_t>>> content_text(history::db::HistoryDb& history,
                                                              std::string_view vault_id,
                                                              const sync_protocol::Digest& hash) {
  return history::transfer::stored_content(history, vault_id, hash);
}

// Returns none both for a missing row and for one with a NULL or badly sized column. The row may
// also be a completed marker, so callers must look at the token before they use it as a session.
Result<std::optional<PartSession>> read_part_session(history::db::HistoryDb& history,
                                                     std::string_view vault_id, const Id16& plane,
                                                     const Id16& blob) {
  auto held = hold_writer(history, vault_id);
  if (!held) return std::unexpected(held.error());
  auto st = sql::prepare(held->conn(),
                         "SELECT blob, token, total_len, sha256, nonce, sent_through FROM "
                         "history_part_sessions WHERE plane = ?1 AND blob = ?2 AND token IS NOT "
                         "NULL AND total_len IS NOT NULL AND sha256 IS NOT NULL AND nonce IS NOT "
                         "NULL AND sent_through IS NOT NULL");
  if (!st) return std::unexpected(st.error());
  auto b = st->bind_blob(1, plane);
  if (b) b = st->bind_blob(2, blob);
  if (!b) return std::unexpected(sql::store_error(b.error()));
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PartSession>();
  // A row this build cannot read whole is no session: the upload starts over.
  auto id = sql::fixed<16>(st->column_blob(0));
  auto token = st->column_blob(1);
  auto sha = sql::fixed<32>(st->column_blob(3));
  auto nonce = sql::fixed<24>(st->column_blob(4));
  const std::int64_t total = st->column_int64(2);
  const std::int64_t sent = st->column_int64(5);
  // The sign is checked before the casts below: a stored -1 would become 2^64 - 1, and as
  // sent_through that would make every part look sent.
  if (!id || !token || !sha || !nonce || total < 0 || sent < 0 ||
      !base::is_valid_utf8(sql::text_view(*token))) {
    return std::optional<PartSession>();
  }
  return std::optional<PartSession>(PartSession{*id, std::string(token->begin(), token->end()),
                                                static_cast<std::uint64_t>(total), *sha, *nonce,
                                                static_cast<std::uint64_t>(sent)});
}

// A blob has one row per plane. Writing again replaces token, length, digest, nonce and progress
// together, so the progress of an old session never stands beside a new token.
Result<void> write_part_session(history::db::HistoryDb& history, std::string_view vault_id,
                                const Id16& plane, const PartSession& row) {
  return write(history, vault_id,
               "INSERT INTO history_part_sessions (plane, blob, token, total_len, sha256, nonce, "
               "sent_through) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(plane, blob) DO "
               "UPDATE SET token = excluded.token, total_len = excluded.total_len, sha256 = "
               "excluded.sha256, nonce = excluded.nonce, sent_through = excluded.sent_through",
               [&](sqlstore::Statement& st) {
                 auto b = st.bind_blob(1, plane);
                 if (b) b = st.bind_blob(2, row.blob);
                 if (b) b = st.bind(3, std::string_view(row.token));
                 if (b) b = st.bind(4, static_cast<std::int64_t>(row.total_len));
                 if (b) b = st.bind_blob(5, row.sha256);
                 if (b) b = st.bind_blob(6, row.nonce);
                 if (b) b = st.bind(7, static_cast<std::int64_t>(row.sent_through));
                 return b;
               });
}

// Sets the value as given and does not keep the larger one, which is how the missing-parts verdict
// rewinds a session to 0. It creates no row: without a stored session it changes nothing and still
// succeeds.
Result<void> advance_part_session(history::db::HistoryDb& history, std::string_view vault_id,
                                  const Id16& plane, const Id16& blob, std::uint64_t sent_through) {
  return write(history, vault_id,
               "UPDATE history_part_sessions SET sent_through = ?3 WHERE plane = ?1 AND blob = ?2",
               [&](sqlstore::Statement& st) {
                 auto b = st.bind_blob(1, plane);
                 if (b) b = st.bind_blob(2, blob);
                 if (b) b = st.bind(3, static_cast<std::int64_t>(sent_through));
                 return b;
               });
}

// `sha256` and `total_len` describe the ciphertext. A blob of 900 sealed bytes is stored with an
// empty token, a length of 900 and 900 sent, the form seal_for_publish looks for.
Result<void> mark_upload_complete(const HistoryLaneContext& cx, const Id16& blob,
                                  const sync_protocol::Nonce& nonce,
                                  const sync_protocol::Digest& sha256, std::uint64_t total_len) {
  return write_part_session(cx.history, cx.vault_id, cx.plane,
                            PartSession{blob, "", total_len, sha256, nonce, total_len});
}

// Announces the digest, length and nonce of the whole ciphertext, and the relay answers with a
// token or a refusal. A refusal writes no row, so whatever was stored for the blob before stays.
Result<std::variant<PartSession, HistoryUploadOutcome>> open_part_session(
    const HistoryLaneContext& cx, const Id16& blob, const sync_protocol::Nonce& nonce,
    std::span<const std::uint8_t> ciphertext) {
  using Out = std::variant<PartSession, HistoryUploadOutcome>;
  relay_client::HistorySessionOpen open{sync_protocol::sha256(ciphertext), ciphertext.size(),
                                        nonce};
  auto answer = cx.relay.open_history_session(cx.generation, blob, open);
  if (!answer) return std::unexpected(answer.error());
  if (const auto* refusal = std::get_if<relay_client::HistoryBlobRefusal>(&*answer)) {
    return Out(refused(cx, *refusal));
  }
  PartSession session{
      blob, std::get<std::string>(std::move(*answer)), open.total_len, open.sha256, nonce, 0};
  // The row must exist before the first part goes out: advance_part_session only updates, and
  // without a row the progress would be lost.
  if (auto r = write_part_session(cx.history, cx.vault_id, cx.plane, session); !r) {
    return std::unexpected(r.error());
  }
  return Out(std::move(session));
}

// Turns a refusal into the hold it calls for. None means there is nothing to wait for, and the
// caller then gives up on the record.
std::optional<HistoryHold> refusal_verdict(const HistoryLaneContext& cx,
                                           const relay_client::HistoryBlobRefusal& refusal) {
  using K = relay_client::HistoryBlobRefusalKind;
  switch (refusal.kind) {
    case K::Quota: return HistoryHold::Quota;
    case K::Capped: return HistoryHold::Capped;
    case K::UnboundVault: return HistoryHold::NoPlane;
    case K::ResetWindow: return HistoryHold::ResetWindow;
    default: break;
  }
  std::string_view kind = "other";
  // This second switch only picks a name for the log. The kinds that lead to a hold have already
  // returned above and are not logged here.
  switch (refusal.kind) {
    case K::BlobNamed: kind = "blob_named"; break;
    case K::BlobDiffers: kind = "blob_differs"; break;
    case K::PartConflict: kind = "part_conflict"; break;
    case K::StagedCap: kind = "staged_cap"; break;
    default: break;
  }
  log::warn(
      kLaneTarget, kTextRefused,
      {{"local_id", cx.vault_id}, {"kind", kind}, {"sentence", refusal.sentence.value_or("")}});
  return std::nullopt;
}

Result<HistoryUploadOutcome> seal_for_publish(const HistoryLaneContext& cx,
                                              const PendingRecord& pending,
                                              TransferBudget& budget) {
  // A working copy, because the record is replaced below by a fresh read once its text has moved
  // into a blob.
  PendingRecord record = pending;
  if (!record.blob) {
    // The limit applies to sealed bytes, so the record is sealed first and then measured. A form
    // that is too large is dropped here and never returned.
    SealedRecord inline_form = seal_record(cx, record);
    if (inline_form.ciphertext.size() <= kLargestInlineRecord) {
      return HistoryUploadOutcome(outcome::Sealed{std::move(inline_form)});
    }
    auto moved = move_into_blob(cx, record);
    if (!moved) return std::unexpected(moved.error());
    // No blob after the move means the row changed or went away in the meantime, so the record is
    // skipped and not refused.
    if (!*moved) return HistoryUploadOutcome(outcome::Skipped{});
    // The copy in hand was read before the move and names no blob. The row is loaded again so that
    // what gets sealed below carries the locator.
    auto again = publish::load_pending(cx, record.seq, publish::kOrderBySeq, 1);
    if (!again) return std::unexpected(again.error());
    if (again->empty() || !again->front().blob) return HistoryUploadOutcome(outcome::Skipped{});
    record = std::move(again->front());
  }
  if (!text_held(record.typed)) return HistoryUploadOutcome(outcome::RefusedForGood{});

  // Inline records have returned by now, so a spent budget does not hold them back. A record with
  // a blob yields here even if its upload was finished earlier.
  if (budget.spent()) return HistoryUploadOutcome(outcome::Yielded{});
  const BlobLocator& ref = *record.blob;
  // The nonce check below ties the marker to this sealing of the blob; a marker left from another
  // nonce does not count, and the upload runs.
  auto session = read_part_session(cx.history, cx.vault_id, cx.plane, ref.blob);
  if (!session) return std::unexpected(session.error());
  // Only the completed marker (its empty token) says the relay holds the
  // whole blob; an open session with every part sent still owes its commit.
  if (*session && (*session)->token.empty() && (*session)->nonce == ref.blob_nonce &&
      (*session)->sent_through == (*session)->total_len) {
    return sealed(cx, record, true);
  }

  auto text = content_text(cx.history, cx.vault_id, ref.blob_sha);
  if (!text) return std::unexpected(text.error());
  if (!*text) return HistoryUploadOutcome(outcome::RefusedForGood{});
  // Sealed under the nonce stored with the record, not a new one. That lets a later round arrive
  // at the same ciphertext and resume a session whose digest has to match.
  const sync_protocol::Bytes ciphertext = sync_protocol::seal::seal_history_blob(
      *cx.history_key, ref.blob_nonce, cx.plane, ref.blob, **text);

  if (ciphertext.size() <= kLargestOneRequestBlob) {
    const sync_protocol::Bytes body = frame::encode_sealed_blob(ref.blob_nonce, ciphertext);
    // Counted before the request, so a failed attempt uses up budget too. Uploads in parts count a
    // part only once the relay has taken it.
    budget.bytes_moved += body.size();
    auto put = cx.relay.put_history_blob(cx.generation, ref.blob, body);
    if (!put) return std::unexpected(put.error());
    if (const auto* refusal = std::get_if<relay_client::HistoryBlobRefusal>(&*put)) {
      return refused(cx, *refusal);
    }
    // The marker is stored before the record is returned. If the record is not published this
    // round, the next one finds the marker and seals it without uploading again.
    if (auto r = mark_upload_complete(cx, ref.blob, ref.blob_nonce,
                                      sync_protocol::sha256(ciphertext), ciphertext.size());
        !r) {
      return std::unexpected(r.error());
    }
    return sealed(cx, record, false);
  }

  auto parts = upload_in_parts(cx, budget, ref.blob, ref.blob_nonce, ciphertext);
  if (!parts) return std::unexpected(parts.error());
  // An outcome here means the upload yielded, was held or was refused, and the record must not be
  // sealed. Otherwise the relay holds the whole blob.
  if (auto* done = std::get_if<HistoryUploadOutcome>(&*parts)) return std::move(*done);
  return sealed(cx, record, false);
}

namespace {

// What receiving one blob came to.
enum class Received : std::uint8_t { Complete, Malformed, Gone, Stop };

// Parks what is held of a blob for a later round; nothing when nothing is.
Result<void> park(const HistoryLaneContext& cx, const OwedBlob& owed,
                  state::PartialHistoryFetch& held) {
  if (held.bytes.empty()) return {};
  // Moves the bytes out of `held`, so callers return right after parking and do not read on.
  return cx.state.park_partial_fetch(cx.vault_id, owed.blob, std::move(held));
}

// Reads the blob's ciphertext from where `held` ends, part by part.
Result<Received> receive(const HistoryLaneContext& cx, TransferBudget& budget, const OwedBlob& owed,
                         state::PartialHistoryFetch& held) {
  // Each turn asks for the frame at the number of bytes already held, so a carried-over blob goes
  // on where it stopped and a new one starts at 0.
  for (;;) {
    auto answer = cx.relay.get_history_frame(cx.generation, owed.blob, held.bytes.size());
    if (!answer) {
      // What was received is parked before the error goes up, so a dropped connection does not
      // cost the earlier parts. If parking fails as well, its error is the one returned.
      if (auto r = park(cx, owed, held); !r) return std::unexpected(r.error());
      return std::unexpected(answer.error());
    }
    if (const auto* refusal = std::get_if<relay_client::HistoryBlobRefusal>(&*answer)) {
      // A vault the relay no longer binds starts over once it is bound again.
      if (refusal->kind != relay_client::HistoryBlobRefusalKind::UnboundVault) {
        if (auto r = park(cx, owed, held); !r) return std::unexpected(r.error());
      }
      return Received::Stop;
    }
    const auto& frame = std::get<relay_client::HistoryBlobFrame>(*answer);
    if (std::holds_alternative<relay_client::history_blob_frame::Gone>(frame))
      return Received::Gone;
    const auto& part = std::get<relay_client::history_blob_frame::Part>(frame);
    // A part must start exactly where the held bytes end and carry the nonce the record names. An
    // empty part would leave the offset unchanged and repeat the same request forever. The total
    // is compared with the earlier one only when bytes are held, since before that there is none.
    const bool fits = part.offset == held.bytes.size() && part.nonce == owed.blob_nonce &&
                      !part.bytes.empty() && part.total <= kLargestCiphertext &&
                      (held.bytes.empty() || part.total == held.total);
    if (!fits) return Received::Malformed;
    held.bytes.insert(held.bytes.end(), part.bytes.begin(), part.bytes.end());
    held.nonce = part.nonce;
    held.total = part.total;
    budget.bytes_moved += part.bytes.size();
    // With a total of 100 and 60 bytes held, a part of 40 completes the blob, while a part of 50
    // makes 110 and is malformed.
    if (held.bytes.size() >= held.total) {
      return held.bytes.size() == held.total ? Received::Complete : Received::Malformed;
    }
    // Only the round's time stops a blob between its parts: a large text
    // started within the byte budget may finish in this round.
    if (cx.relay.budget_spent()) {
      if (auto r = park(cx, owed, held); !r) return std::unexpected(r.error());
      return Received::Stop;
    }
  }
}

// Stores the text and makes every owed record naming the blob with its hash
// present; false (nothing kept) when no such record is left.
Result<bool> store_text(const HistoryLaneContext& cx, const OwedBlob& owed,
                        std::span<const std::uint8_t> text) {
  // The hash is taken from the text that was opened, not from the record. The update below asks
  // for a matching blob_sha, so a text with another hash reaches no record.
  const sync_protocol::Digest hash = sync_protocol::sha256(text);
  const bool utf8 = base::is_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  return in_transaction<bool>(
      cx.history, cx.vault_id, [&](sqlstore::Connection& conn) -> Result<std::pair<bool, bool>> {
        // A text already stored under this hash is left as it is, so several records can share one
        // content row.
        auto insert = sql::prepare(
            conn, "INSERT OR IGNORE INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, ?3)");
        if (!insert) return std::unexpected(insert.error());
        auto b = insert->bind_blob(1, hash);
        if (b) b = insert->bind_blob(2, text);
        if (b) b = insert->bind(3, std::int64_t{utf8 ? 1 : 0});
        if (!b) return std::unexpected(sql::store_error(b.error()));
        if (auto r = sql::lift(insert->run()); !r) return std::unexpected(r.error());
        // Rows still pending publication drop their blob columns: this
        // device seals its own copy of the text when it publishes them.
        auto update = sql::prepare(
            conn,
            "UPDATE history_records SET content = ?3, content_state = 'present', blob_missing = 0, "
            "blob = CASE WHEN shared = 0 THEN NULL ELSE blob END, blob_len = CASE WHEN shared = 0 "
            "THEN NULL ELSE blob_len END, blob_sha = CASE WHEN shared = 0 THEN NULL ELSE blob_sha "
            "END, blob_nonce = CASE WHEN shared = 0 THEN NULL ELSE blob_nonce END WHERE plane = ?1 "
            "AND blob = ?2 AND content_state = 'owed' AND blob_sha = ?3");
        if (!update) return std::unexpected(update.error());
        b = update->bind_blob(1, cx.plane);
        if (b) b = update->bind_blob(2, owed.blob);
        if (b) b = update->bind_blob(3, hash);
        if (!b) return std::unexpected(sql::store_error(b.error()));
        // Read after the insert, so the difference counts only the records updated and not a new
        // content row.
        const std::int64_t before = conn.total_changes();
        if (auto r = sql::lift(update->run()); !r) return std::unexpected(r.error());
        const bool changed = conn.total_changes() != before;
        // The second flag decides whether the transaction is kept. With no record changed it is
        // false, and the content row inserted above goes too.
        return std::pair(changed, changed);
      });
}

}  // namespace

// Records that name the same blob are grouped so it is fetched once, and the blob with the oldest
// record comes first. Blobs marked missing are left out, which keeps a text set aside from being
// tried every round.
Result<std::vector<OwedBlob>> owed_blobs(history::db::HistoryDb& history, std::string_view vault_id,
                                         const Id16& plane) {
  auto held = hold_writer(history, vault_id);
  if (!held) return std::unexpected(held.error());
  auto st = sql::prepare(held->conn(),
                         "SELECT blob, blob_nonce, blob_len, blob_sha FROM history_records WHERE "
                         "plane = ?1 AND content_state = 'owed' AND blob_missing = 0 GROUP BY blob "
                         "ORDER BY MIN(minted_at_ms), blob LIMIT ?2");
  if (!st) return std::unexpected(st.error());
  auto b = st->bind_blob(1, plane);
  if (b) b = st->bind(2, static_cast<std::int64_t>(kOwedBatch));
  if (!b) return std::unexpected(sql::store_error(b.error()));
  std::vector<OwedBlob> out;
  for (;;) {
    auto row = sql::lift(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto blob = sql::fixed<16>(st->column_blob(0));
    auto nonce = sql::fixed<24>(st->column_blob(1));
    const std::int64_t len = st->column_int64(2);
    auto sha = sql::fixed<32>(st->column_blob(3));
    // A row the schema should never have let in is passed over.
    if (!blob || !nonce || !sha || len < 0) continue;
    out.push_back({*blob, *nonce, static_cast<std::uint64_t>(len), *sha});
  }
  return out;
}

// Touches only records that still owe their text; one whose text has arrived keeps its state. The
// row stays owed but drops out of owed_blobs.
Result<void> mark_blob_missing(history::db::HistoryDb& history, std::string_view vault_id,
                               const Id16& plane, const Id16& blob) {
  auto held = hold_writer(history, vault_id);
  if (!held) {
    // Failing to get the writer is reported to the exhaustion tracker as well, since this return
    // never reaches the report at the end.
    history.exhaustion().observe_data_root_result(held);
    return std::unexpected(held.error());
  }
  // The lambda gathers every way the write can end into one result, so the tracker sees success
  // and failure alike at a single place.
  auto result = [&]() -> Result<void> {
    auto st = sql::prepare(held->conn(),
                           "UPDATE history_records SET blob_missing = 1 WHERE plane = ?1 AND blob "
                           "= ?2 AND content_state = 'owed'");
    if (!st) return std::unexpected(st.error());
    auto b = st->bind_blob(1, plane);
    if (b) b = st->bind_blob(2, blob);
    if (!b) return std::unexpected(sql::store_error(b.error()));
    return sql::lift(st->run());
  }();
  history.exhaustion().observe_data_root_result(result);
  return result;
}

// Lets the batch go on past a text that cannot be used. It returns nothing: if the mark cannot be
// stored, that is only logged, and the blob stays owed for a later round.
void set_aside_unreadable(const HistoryLaneContext& cx, const OwedBlob& owed,
                          std::string_view why) {
  log::warn(kLaneTarget, kTextUnreadable, {{"local_id", cx.vault_id}, {"why", std::string(why)}});
  cx.history.note_cause(cx.vault_id, history::HistoryHealthCause::UnreadableRecord);
  if (auto r = mark_blob_missing(cx.history, cx.vault_id, cx.plane, owed.blob); !r) {
    log::warn(kLaneTarget, kNotSetAside,
              {{"local_id", cx.vault_id}, {"error", r.error().message()}});
  }
}

Result<void> fetch_owed(const HistoryLaneContext& cx, TransferBudget& budget) {
  // Checked once up front, because the key is dereferenced below for each blob that arrives whole.
  if (cx.history_key == nullptr) {
    return std::unexpected(CommandError::sync(std::string(merge::kNoHistoryKey)));
  }
  auto batch = owed_blobs(cx.history, cx.vault_id, cx.plane);
  if (!batch) return std::unexpected(batch.error());
  for (const OwedBlob& owed : *batch) {
    // Asked before each blob, so a spent byte budget stops the next blob from starting but does
    // not cut one short.
    if (budget.spent()) {
      log::info(kLaneTarget, kFetchBudgetSpent, {{"local_id", cx.vault_id}});
      return {};
    }
    auto carried = cx.state.take_partial_fetch(cx.vault_id, owed.blob);
    if (!carried) return std::unexpected(carried.error());
    // Stays empty unless the parked bytes carry the nonce the record names now; an empty one makes
    // receive start at offset 0.
    state::PartialHistoryFetch held;
    // A text sealed afresh since it was parked starts over.
    if (*carried && (*carried)->nonce == owed.blob_nonce) held = std::move(**carried);
    // The length the record claims is checked before the relay is asked, so an oversized text
    // costs no download.
    if (owed.blob_len > kLargestText) {
      set_aside_unreadable(cx, owed, kDidNotOpen);
      continue;
    }
    auto received = receive(cx, budget, owed, held);
    if (!received) return std::unexpected(received.error());
    // Stop ends the whole batch, while Gone and Malformed give up only this blob, and `continue`
    // moves on to the next. The break after Complete leaves just the switch and goes on to open
    // the text.
    switch (*received) {
      case Received::Stop: return {};
      case Received::Gone:
        log::info(kLaneTarget, kTextGone, {{"local_id", cx.vault_id}});
        // Unlike an unreadable text, a failed mark is returned here and ends the batch.
        if (auto r = mark_blob_missing(cx.history, cx.vault_id, cx.plane, owed.blob); !r) {
          return std::unexpected(r.error());
        }
        continue;
      case Received::Malformed: set_aside_unreadable(cx, owed, kDidNotOpen); continue;
      case Received::Complete: break;
    }
    // Opening takes the same nonce, plane and blob id that went into the seal. A failure sets this
    // blob aside and the batch goes on.
    auto text = sync_protocol::seal::open_history_blob(*cx.history_key, owed.blob_nonce, cx.plane,
                                                       owed.blob, held.bytes);
    if (!text) {
      set_aside_unreadable(cx, owed, kDidNotOpen);
      continue;
    }
    auto stored = store_text(cx, owed, *text);
    if (!stored) return std::unexpected(stored.error());
    // False means no owed record names this blob with the hash of the opened text. If the records
    // stopped owing it in the meantime, the mark matches no row and changes nothing.
    if (!*stored) set_aside_unreadable(cx, owed, kHashDiffers);
  }
  return {};
}

}  // namespace nolvi::features::sync::drive::history_lane::transfer
