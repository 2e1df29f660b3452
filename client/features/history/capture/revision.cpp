/*
 * Turns file contents into revision records in a vault's history store. capture_pages_with_stores
 * adds plane, actor and derived id to each page and collects batches; record_revisions then claims
 * the pages, writes their marks and stores new content and records in one transaction. Byte counts
 * and health causes are updated only after that transaction has ended. A failed batch is tried
 * again page by page, and an adopted file over the size ceiling is recorded without its content.
 * The capture functions log failures where the record functions return them.
 */
#include <array>
#include <limits>
#include <map>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/history/capture/batch.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/history/db/sql.hpp"
#include "sync-protocol/history_frame.hpp"

namespace nolvi::features::history::capture {
namespace {

namespace sql = db::sql;

constexpr std::string_view kSyncPageUnreadable =
    "history capture could not read the note's sync page";
constexpr std::string_view kTooLarge =
    "history capture refused: the payload is over the per-capture ceiling";
constexpr std::string_view kAdoptionKept =
    "history recorded an adoption whose contents were not retained";
constexpr std::string_view kTombstoneFailed = "history tombstone origin failed";
constexpr std::string_view kCaptureFailed = "history capture after a file write failed";

// The vault's writer connection, opened (and the store created) when the
// slot holds none.
Result<sql::Held> hold_writer(db::HistoryDb& db, std::string_view vault_id) {
  auto slot = db.slot(vault_id);
  if (!slot) return std::unexpected(slot.error());
  std::shared_ptr<db::HistorySlot> s = std::move(*slot);
  // Held keeps the shared slot together with the lock on its writer, so the slot stays alive for
  // as long as the lock is held.
  sql::Held held{s, db::HistoryDb::lock_slot(*s, s->writer)};
  // Looked at under the lock, so two captures cannot both open a connection. The one opened stays
  // in the slot for later captures; a failed open leaves the slot empty and the next call tries
  // again.
  if (!held.guard->has_value()) {
    auto opened = db::open_history_connection(db, *s);
    if (!opened) return std::unexpected(opened.error());
    *held.guard = std::move(*opened);
  }
  return held;
}

// The content of the page's latest revision on the plane; none when it
// has none (or one of another width).
Result<std::optional<ContentHash>> latest_content(sqlstore::Connection& conn, const PageId& page,
                                                  const Plane& plane) {
  // Actor and seq settle equal shown times, so the same record is picked each time. Records of
  // other kinds are passed over.
  auto cached = sql::lift(
      conn.prepare_cached("SELECT r.content FROM history_records r WHERE r.page = ?1 AND "
                          "r.plane = ?2 AND r.kind = 'revision' ORDER BY r.shown_at_ms DESC, "
                          "r.actor DESC, r.seq DESC LIMIT 1"));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement* st = &**cached;
  if (auto b = sql::lift(st->bind_blob(1, page)); !b) return std::unexpected(b.error());
  if (auto b = sql::lift(st->bind_blob(2, plane)); !b) return std::unexpected(b.error());
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ContentHash>();
  return sql::fixed<32>(st->column_blob(0));
}

// Fills the fields that both kinds of record share. The caller still has to set the revision kind,
// provenance and content state, and the content if there is any. The actor is the one of the drawn
// coordinate, not the one in the request.
NewRecord record_row(const CaptureRequest& request, const Claim& claim,
                     const db::DrawnCoordinate& coord) {
  NewRecord r;
  r.plane = request.plane;
  r.actor = coord.actor;
  r.seq = coord.seq;
  r.kind = "revision";
  r.page = claim.page;
  r.minted_at_ms = request.minted_at_ms;
  r.own = true;
  r.shared = coord.shared;
  r.nonce = coord.nonce;
  r.path = request.path;
  r.actors = encode_actors(request.actors);
  return r;
}

// After a capture's transaction: the data root's disk-full state follows
// a failure or a change of the store.
template <class T>
void report_exhaustion(db::HistoryDb& db, const Result<T>& outcome, bool changed) {
  if (!outcome || changed) db.exhaustion().observe_data_root_result(outcome);
}

// Runs `body` in one transaction on the vault's writer connection, rolled
// back whole when the body or the commit fails, and reports the data root's
// disk-full state from the outcome.
template <class Body>
Result<void> in_capture_transaction(db::HistoryDb& db, std::string_view vault_id, Body&& body) {
  bool changed = false;
  auto outcome = [&]() -> Result<void> {
    auto held = hold_writer(db, vault_id);
    if (!held) return std::unexpected(held.error());
    sqlstore::Connection& conn = held->conn();
    const std::int64_t before = conn.total_changes();
    auto done = [&]() -> Result<void> {
      auto tx = sql::lift(sqlstore::Transaction::begin(conn));
      if (!tx) return std::unexpected(tx.error());
      // An error from the body returns before the commit, and the transaction is dropped
      // uncommitted.
      if (auto r = body(conn, *held->slot); !r) return std::unexpected(r.error());
      return sql::lift(tx->commit());
    }();
    changed = conn.total_changes() != before;
    return done;
  }();
  // Reported outside the lambda, when the hold on the writer has already ended.
  report_exhaustion(db, outcome, changed);
  return outcome;
}

// The derived id of the page's synced twin; none when the sync store has
// no page at the path or could not be read (logged).
std::optional<PageId> derived_page(const SyncPageRegistry& sync_pages, std::string_view vault_id,
                                   std::string_view path, const Plane& plane) {
  // The caller has to make sure that the callback is set. A failed read counts as no synced page,
  // so the capture goes ahead without a derived id instead of being lost.
  auto found = sync_pages.sync_page_at_path(vault_id, path);
  if (!found) {
    log::warn(kLogTarget, kSyncPageUnreadable,
              {{"vault_id", vault_id}, {"error", found.error().message()}});
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  return sync_protocol::history::history_page_id(plane, **found);
}

}  // namespace

// `derived` needs an entry for each request, as both are read by the same index. Result i belongs
// to request i, and its coordinate is empty when the content equals the page's latest. The batch
// is recorded whole or not at all.
Result<std::vector<RecordedRevision>> record_revisions(
    db::HistoryDb& db, std::string_view vault_id, std::span<const CaptureRequest> requests,
    std::span<const std::optional<PageId>> derived) {
  // What is known of one request, carried from the claim pass to the store pass and then out of
  // the transaction.
  struct Step {
    ContentHash address{};
    bool utf8 = false;
    std::optional<Claim> claim;
    bool record = false;
    std::optional<db::DrawnCoordinate> coord;
    // The page's text before this one, which the bytes are stored against.
    std::optional<db::ContentBase> base;
  };
  std::vector<Step> steps(requests.size());
  // Hashing and the UTF-8 check need no database, so they are done before the writer is locked.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto bytes = requests[i].bytes;
    steps[i].address = content_address(bytes);
    steps[i].utf8 = base::is_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  bool degraded = false;
  auto outcome = in_capture_transaction(
      db, vault_id, [&](sqlstore::Connection& conn, db::HistorySlot& slot) -> Result<void> {
        // The latest content of each page this batch records, by page and
        // plane: a later request of the same page compares against it.
        std::map<std::pair<PageId, Plane>, db::ContentBase> latest;
        std::int64_t wanted = 0;
        for (std::size_t i = 0; i < requests.size(); ++i) {
          const CaptureRequest& request = requests[i];
          Step& step = steps[i];
          ClaimedRow row;
          auto claim = claim_page_for_path(conn, request.path, {request.provenance, request.bytes},
                                           derived[i], mint_page_id, &row);
          if (!claim) return std::unexpected(claim.error());
          step.claim = *claim;
          // Comes before the check for unchanged content, because the same bytes may arrive with
          // another provenance. `row` saves reading the mark again.
          if (auto m = write_page_mark(conn, claim->page, step.address, request.provenance, &row);
              !m) {
            return std::unexpected(m.error());
          }
          // The page's latest text: one this batch recorded, else the
          // store's (none for a row the claim has just inserted).
          const auto key = std::pair(claim->page, request.plane);
          if (auto pending = latest.find(key); pending != latest.end()) {
            step.base = pending->second;
          } else if (!row.inserted) {
            auto stored = latest_content(conn, claim->page, request.plane);
            if (!stored) return std::unexpected(stored.error());
            // The store gives only the hash. The bytes are filled in when the slot still holds the
            // text of the last capture and its hash is the same; otherwise the base is marked as
            // having no known bytes.
            if (*stored) step.base = db::ContentBase{**stored, {}, false};
            if (step.base && slot.last_text && slot.last_text->hash == step.base->hash) {
              step.base->bytes = slot.last_text->bytes;
              step.base->bytes_known = true;
            }
          }
          // Compares with the latest content only, not with older ones. On a new page the contents
          // A, A, B, A make three records: the second A is dropped and the last one is kept.
          if (step.base && step.base->hash == step.address) continue;
          // Set only for a request that will be recorded, so the next request for this page and
          // plane is compared with this content and not with the store's.
          latest[key] = db::ContentBase{step.address, request.bytes, true};
          step.record = true;
          ++wanted;
        }
        // Every seq the batch needs in one draw when the records all draw
        // from one floor; the seqs are the ones single draws would give.
        const CaptureRequest* first = nullptr;
        // Holds while the requests to be recorded agree on having a floor and, if they have one,
        // on its store and actor. Requests dropped as unchanged are not looked at.
        bool one_floor = true;
        for (std::size_t i = 0; i < requests.size(); ++i) {
          if (!steps[i].record) continue;
          const auto& floor = requests[i].floor;
          if (first == nullptr) {
            first = &requests[i];
          } else if (floor.has_value() != first->floor.has_value() ||
                     (floor && (floor->store != first->floor->store ||
                                floor->actor != first->floor->actor))) {
            one_floor = false;
          }
        }
        std::optional<std::int64_t> next_seq;
        bool block_failed = false;
        // A single record gains nothing from a block and takes the ordinary draw below.
        if (first != nullptr && first->floor && one_floor && wanted > 1) {
          auto last = draw_floor_seqs(*first->floor->store, first->floor->actor, wanted);
          if (last) {
            // The draw answers the last seq of the block. With 42 as the last and 3 wanted,
            // next_seq starts at 40 and the records get 40, 41 and 42 in request order.
            next_seq = *last - wanted + 1;
          } else {
            log::warn(db::kLogTarget, db::kDrawFailed, {{"error", last.error().message()}});
            // The records are still made: each is drawn without the floor below and marked
            // degraded, so the floor that has just failed is not asked once per record.
            block_failed = true;
          }
        }
        // A second pass, because the number of seqs wanted is known only when all requests have
        // been claimed and compared.
        for (std::size_t i = 0; i < requests.size(); ++i) {
          const CaptureRequest& request = requests[i];
          Step& step = steps[i];
          if (!step.record) continue;
          // With a block, request.floor can be read without a check: one_floor held and the first
          // recorded request had a floor, so each recorded one has.
          Result<db::DrawnCoordinate> coord =
              next_seq ? Result<db::DrawnCoordinate>(db::DrawnCoordinate{
                             request.floor->actor, (*next_seq)++, request.shared, request.nonce})
                       : db::draw_coordinate(
                             conn, request.floor && !block_failed ? &*request.floor : nullptr,
                             request.shared, request.nonce);
          if (!coord) return std::unexpected(coord.error());
          if (block_failed) coord->degraded = true;
          // The content is stored before the record that names its address, and both are undone
          // together if a later step fails.
          if (auto r = db::store_content(conn, step.address, request.bytes, step.utf8, step.base);
              !r) {
            return std::unexpected(r.error());
          }
          NewRecord row = record_row(request, *step.claim, *coord);
          row.revision_kind = std::string(revision_kind_label(request.kind));
          row.provenance = request.provenance;
          row.content = step.address;
          row.content_state = "present";
          if (auto r = insert_record(conn, row); !r) return std::unexpected(r.error());
          step.coord = *coord;
          degraded = degraded || coord->degraded;
        }
        // The batch's last text, for the capture after it.
        for (std::size_t i = requests.size(); i-- > 0;) {
          if (!steps[i].record) continue;
          slot.last_text.reset();
          slot.last_text.emplace();
          slot.last_text->hash = steps[i].address;
          slot.last_text->bytes.assign(requests[i].bytes.begin(), requests[i].bytes.end());
          break;
        }
        return {};
      });
  std::vector<RecordedRevision> recorded(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Step& step = steps[i];
    // A claim may have been ambiguous even though the batch failed, and the cause is noted in that
    // case too. Coordinates and byte counts wait for the commit.
    recorded[i].ambiguous = step.claim && step.claim->ambiguous;
    if (outcome && step.coord) {
      recorded[i].coordinate = RecordedCoordinate{step.coord->actor, step.coord->seq};
      db.add_captured_bytes(vault_id, requests[i].bytes.size());
    }
    if (recorded[i].ambiguous) db.note_cause(vault_id, HistoryHealthCause::AmbiguousIdentity);
  }
  // This only raises the flag; a batch with good coordinates does not lower it here.
  if (outcome && degraded) db.set_no_coordinate(vault_id, true);
  if (!outcome) return std::unexpected(outcome.error());
  return recorded;
}

Result<RecordedRevision> record_revision(db::HistoryDb& db, std::string_view vault_id,
                                         const CaptureRequest& request,
                                         const std::optional<PageId>& derived) {
  auto recorded = record_revisions(db, vault_id, std::span(&request, 1), std::span(&derived, 1));
  if (!recorded) return std::unexpected(recorded.error());
  return recorded->front();
}

// Gives a page whose bytes are not kept a first record, so that its timeline has a beginning.
// Answers true only if a record was made; a page that already has a revision is left as it is.
Result<bool> record_tombstone_origin(db::HistoryDb& db, std::string_view vault_id,
                                     const CaptureRequest& request,
                                     const std::optional<PageId>& derived) {
  bool degraded = false;
  bool ambiguous = false;
  bool made = false;
  auto outcome = in_capture_transaction(
      db, vault_id, [&](sqlstore::Connection& conn, db::HistorySlot&) -> Result<void> {
        // An observation that kept no bytes states nothing, so no mark.
        auto claim = claim_page_for_path(conn, request.path, {Provenance::observed(), {}}, derived,
                                         mint_page_id);
        if (!claim) return std::unexpected(claim.error());
        ambiguous = claim->ambiguous;
        // The inner LIMIT 1 stops at the first revision, so the count is 0 or 1 however long the
        // timeline is.
        auto has = db::query_count(conn,
                                   "SELECT count(*) FROM (SELECT 1 FROM history_records WHERE "
                                   "page = ?1 AND kind = 'revision' LIMIT 1)",
                                   claim->page);
        if (!has) return std::unexpected(has.error());
        if (*has == 0) {
          auto coord = db::draw_coordinate(conn, request.floor ? &*request.floor : nullptr,
                                           request.shared, request.nonce);
          if (!coord) return std::unexpected(coord.error());
          NewRecord row = record_row(request, *claim, *coord);
          row.revision_kind = std::string(revision_kind_label(RevisionKind::Adopted));
          row.provenance = Provenance::observed();
          // `content` stays unset and the state says so, unlike the "present" that
          // record_revisions writes.
          row.content_state = "none";
          if (auto r = insert_record(conn, row); !r) return std::unexpected(r.error());
          degraded = coord->degraded;
          made = true;
        }
        return {};
      });
  if (!outcome) made = false;
  if (outcome && degraded) db.set_no_coordinate(vault_id, true);
  if (ambiguous) db.note_cause(vault_id, HistoryHealthCause::AmbiguousIdentity);
  if (!outcome) return std::unexpected(outcome.error());
  return made;
}

// `account` and `sync_pages` may be null. Pages are recorded in the order given, and a page that
// fails does not stop those after it.
void capture_pages_with_stores(db::HistoryDb& db, kernel::account::AccountStore* account,
                               const SyncPageRegistry* sync_pages, std::string_view vault_id,
                               std::span<const PageCapture> pages) {
  std::vector<CaptureRequest> batch;
  std::vector<std::optional<PageId>> batch_derived;
  batch.reserve(pages.size());
  batch_derived.reserve(pages.size());
  auto flush = [&] {
    if (batch.empty()) return;
    auto recorded = record_revisions(db, vault_id, batch, batch_derived);
    // A batch of one is not tried again, as the second try would be the same call.
    if (!recorded && batch.size() == 1) {
      log::warn(kLogTarget, kCaptureFailed,
                {{"vault_id", vault_id}, {"error", recorded.error().message()}});
    } else if (!recorded) {
      // One page's failure must not cost the others their revisions.
      for (std::size_t i = 0; i < batch.size(); ++i) {
        // The failed batch was rolled back whole, so nothing is recorded twice. Each page now has
        // a transaction of its own.
        auto one = record_revision(db, vault_id, batch[i], batch_derived[i]);
        if (!one) {
          log::warn(kLogTarget, kCaptureFailed,
                    {{"vault_id", vault_id}, {"error", one.error().message()}});
        }
      }
    }
    batch.clear();
    batch_derived.clear();
  };
  // This device's actor and the vault's root are fixed for the vault: read
  // once for the pages, projections and writes made here apart.
  std::array<std::optional<CapturePlane>, 2> planes;
  auto plane_of = [&](bool projection) {
    std::optional<CapturePlane>& read = planes[projection ? 1 : 0];
    // Later pages get their plane from next_on_plane and not as a plain copy of the stored one.
    if (read) return next_on_plane(*read);
    CapturePlane plane = capture_plane(db, account, vault_id, projection);
    // A read that failed is tried again for the next page.
    if (plane.account_store != nullptr || account == nullptr) read = plane;
    return plane;
  };
  for (const PageCapture& page : pages) {
    const CapturePlane plane = plane_of(page.kind == RevisionKind::Projection);
    std::optional<PageId> derived;
    // A default plane gives no derived id, so such a page is claimed by its path alone.
    if (sync_pages != nullptr && sync_pages->sync_page_at_path && plane.plane != Plane{}) {
      derived = derived_page(*sync_pages, vault_id, page.path, plane.plane);
    }
    CaptureRequest request{page.kind,
                           page.provenance,
                           page.path,
                           page.actors,
                           page.bytes,
                           plane.plane,
                           plane.actor,
                           plane.shared,
                           plane.nonce,
                           floor_seq_source(plane),
                           page.at_ms != 0 ? page.at_ms : now_ms()};
    // A page of exactly kMaxCaptureBytes is still captured with its content.
    if (page.bytes.size() <= kMaxCaptureBytes) {
      batch.push_back(std::move(request));
      batch_derived.push_back(derived);
      continue;
    }
    // What came before is recorded first, so the order stays the pages'.
    flush();
    log::warn(kLogTarget, kTooLarge,
              {{"vault_id", vault_id},
               {"path", page.path},
               {"bytes", static_cast<std::uint64_t>(page.bytes.size())},
               {"limit", kMaxCaptureBytes}});
    db.note_cause(vault_id, HistoryHealthCause::CaptureTooLarge);
    // Only an adoption gets a record without content. Other kinds over the ceiling leave just the
    // warning and the health cause.
    if (page.kind != RevisionKind::Adopted) continue;
    request.bytes = {};
    auto made = record_tombstone_origin(db, vault_id, request, derived);
    if (!made) {
      log::warn(kLogTarget, kTombstoneFailed,
                {{"vault_id", vault_id}, {"error", made.error().message()}});
    } else if (*made) {
      log::debug(kLogTarget, kAdoptionKept, {{"vault_id", vault_id}, {"path", page.path}});
    }
  }
  // Records the pages collected since the last flush; without it a run with no oversized page
  // would record nothing.
  flush();
}

void capture_with_stores(db::HistoryDb& db, kernel::account::AccountStore* account,
                         const SyncPageRegistry* sync_pages, std::string_view vault_id,
                         std::string_view path, RevisionKind kind, Provenance provenance,
                         std::span<const std::uint64_t> actors,
                         std::span<const std::uint8_t> bytes) {
  const PageCapture page{
      std::string(path), kind, provenance, {actors.begin(), actors.end()}, bytes};
  capture_pages_with_stores(db, account, sync_pages, vault_id, std::span(&page, 1));
}

void capture_written_pages(platform::shell::App& app, std::string_view vault_id,
                           std::span<const PageCapture> pages) {
  auto db = app.states().try_get<db::HistoryDb>();
  if (!db) return;
  // Either store may be missing, and the null is passed on. The handles stay in these locals while
  // the raw pointers are in use.
  auto account = app.states().try_get<kernel::account::AccountStore>();
  auto sync_pages = app.states().try_get<SyncPageRegistry>();
  capture_pages_with_stores(*db, account.get(), sync_pages.get(), vault_id, pages);
}

void capture_written_page(platform::shell::App& app, std::string_view vault_id,
                          std::string_view path, RevisionKind kind, Provenance provenance,
                          std::span<const std::uint64_t> actors,
                          std::span<const std::uint8_t> bytes) {
  const PageCapture page{
      std::string(path), kind, provenance, {actors.begin(), actors.end()}, bytes};
  capture_written_pages(app, vault_id, std::span(&page, 1));
}

// Works out how a file found on disk is to be captured: External if its path has a page or
// `bound_before` says it had one, Adopted otherwise. It records nothing itself.
std::optional<PageCapture> found_page_capture(platform::shell::App& app, std::string_view vault_id,
                                              std::string_view path,
                                              std::span<const std::uint8_t> bytes,
                                              bool bound_before) {
  auto db = app.states().try_get<db::HistoryDb>();
  if (!db) return std::nullopt;
  auto bound = db->page_id_at_path(vault_id, path);
  if (!bound) {
    log::warn(kLogTarget, kCaptureFailed,
              {{"vault_id", vault_id}, {"error", bound.error().message()}});
    // Without an answer the kind cannot be told, so no capture is made rather than a wrong
    // adoption.
    return std::nullopt;
  }
  const bool is_bound = *bound || bound_before;
  // An oversized file on a bound path is dropped here, without the warning or health cause. An
  // unbound one is passed on, because capture_pages_with_stores can still record its adoption
  // without the content.
  if (is_bound && bytes.size() > kMaxCaptureBytes) return std::nullopt;
  return PageCapture{std::string(path),
                     is_bound ? RevisionKind::External : RevisionKind::Adopted,
                     Provenance::observed(),
                     {},
                     bytes};
}

// Holds one actor or none. A missing account store gives none silently, while an actor that cannot
// be read is logged first.
std::vector<std::uint64_t> local_actors(platform::shell::App& app) {
  auto account = app.states().try_get<kernel::account::AccountStore>();
  if (!account) return {};
  auto actor = account->device_actor_id();
  if (!actor) {
    log::warn(kLogTarget, kActorUnreadable, {{"error", actor.error().message()}});
    return {};
  }
  return {*actor};
}

}  // namespace nolvi::features::history::capture
