#include <chrono>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/history/capture/batch.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/sql.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/history_frame.hpp"
#include "sync-protocol/nonces.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::features::history::capture {
namespace {

namespace sql = db::sql;

// Local only on the zero plane, with nothing to draw seqs from.
CapturePlane local_plane(db::HistoryDb& db, std::string_view vault_id) {
  db.set_no_coordinate(vault_id, true);
  return CapturePlane{};
}

constexpr std::string_view kProjection = "projection";

SealNonce fresh_nonce() { return sync_protocol::nonces::fresh(); }

}  // namespace

std::string_view revision_kind_label(RevisionKind kind) {
  using Frame = sync_protocol::history_frame::RevisionKind;
  switch (kind) {
    case RevisionKind::Projection: return kProjection;
    case RevisionKind::Save: return sync_protocol::history_frame::revision_kind_text(Frame::Save);
    case RevisionKind::External:
      return sync_protocol::history_frame::revision_kind_text(Frame::External);
    case RevisionKind::Restore:
      return sync_protocol::history_frame::revision_kind_text(Frame::Restore);
    case RevisionKind::ModeChange:
      return sync_protocol::history_frame::revision_kind_text(Frame::ModeChange);
    case RevisionKind::Adopted:
      return sync_protocol::history_frame::revision_kind_text(Frame::Adopted);
    case RevisionKind::Created:
      return sync_protocol::history_frame::revision_kind_text(Frame::Created);
    case RevisionKind::Recovery: break;
  }
  return sync_protocol::history_frame::revision_kind_text(Frame::Recovery);
}

std::optional<RevisionKind> revision_kind_from_label(std::string_view label) {
  if (label == kProjection) return RevisionKind::Projection;
  for (auto kind :
       {RevisionKind::Save, RevisionKind::External, RevisionKind::Restore, RevisionKind::ModeChange,
        RevisionKind::Adopted, RevisionKind::Created, RevisionKind::Recovery}) {
    if (revision_kind_label(kind) == label) return kind;
  }
  return std::nullopt;
}

CapturePlane capture_plane(db::HistoryDb& db, kernel::account::AccountStore* store,
                           std::string_view vault_id, bool projection) {
  if (store == nullptr) return local_plane(db, vault_id);
  auto actor = store->device_actor_id();
  if (!actor) {
    log::warn(kLogTarget, kActorUnreadable,
              {{"vault_id", vault_id}, {"error", actor.error().message()}});
    return local_plane(db, vault_id);
  }
  auto root = store->load_vault_root(vault_id);
  if (!root) {
    log::warn(kLogTarget, kRootUnreadable,
              {{"vault_id", vault_id}, {"error", root.error().message()}});
    return local_plane(db, vault_id);
  }
  db.set_no_coordinate(vault_id, false);
  CapturePlane plane;
  plane.account_store = store;
  plane.actor = *actor;
  if (!*root) return plane;
  plane.plane = (*root)->root;
  // A zero root and other devices' writes stay on this device.
  if (plane.plane == Plane{} || projection) return plane;
  plane.nonce = fresh_nonce();
  plane.shared = 0;
  return plane;
}

CapturePlane next_on_plane(CapturePlane plane) {
  if (plane.nonce) plane.nonce = fresh_nonce();
  return plane;
}

Result<std::int64_t> draw_floor_seq(kernel::account::AccountStore& store, std::uint64_t actor) {
  return draw_floor_seqs(store, actor, 1);
}

namespace {

using SeqReserve = kernel::account::AccountStore::SeqReserve;

// A span draws ahead only once it has handed out this many seqs: a round
// that records a few pages makes exactly the draws it made one by one,
// and only a long one pays the commit that gives back what was left.
constexpr std::int64_t kAheadAfter = 128;
// The most a draw takes ahead of need. A crash loses what was drawn ahead
// and not recorded; bounded so, no run of crashes comes near the end of
// the seqs.
constexpr std::int64_t kMostAhead = 4096;

// Adds `count` to the actor's floor, in a statement of its own that
// commits at once, and answers the new floor: the last seq drawn.
Result<std::int64_t> add_to_floor(kernel::account::AccountStore& store, sqlstore::Connection& conn,
                                  std::uint64_t actor, std::int64_t count) {
  auto drawn = [&]() -> sqlstore::StoreResult<std::int64_t> {
    auto st = conn.prepare(
        "INSERT INTO history_seq_floor (actor, floor) VALUES (?1, ?2) ON CONFLICT(actor) DO "
        "UPDATE SET floor = floor + ?2 RETURNING floor");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind(1, static_cast<std::int64_t>(actor)); !b) {
      return std::unexpected(std::move(b.error()));
    }
    if (auto b = st->bind(2, count); !b) return std::unexpected(std::move(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(sqlstore::StoreError::other("the seq floor returned no row"));
    const std::int64_t floor = st->column_int64(0);
    if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
    return floor;
  }();
  Result<std::int64_t> result = sql::lift(std::move(drawn));
  store.exhaustion().observe_data_root_result(result);
  if (result && *result < 0) {
    return std::unexpected(
        sql::io_other(fmt::format("out of range integral type conversion attempted: {}", *result)));
  }
  return result;
}

// `count` seqs for the reserve's actor while a span is open: from the
// block already drawn when it holds them, else from a new draw that takes
// the rest and, in a long span, more ahead. The numbers are those exact
// draws would give: a new block continues the one before, whose end is
// the stored floor.
Result<std::int64_t> draw_into_reserve(kernel::account::AccountStore& store,
                                       sqlstore::Connection& conn, SeqReserve& r,
                                       std::uint64_t actor, std::int64_t count) {
  const bool live = r.held && r.actor == actor && r.next <= r.end + 1;
  const std::int64_t left = live ? r.end - r.next + 1 : 0;
  auto hand_out = [&](std::int64_t first, std::int64_t end) {
    r.held = true;
    r.actor = actor;
    r.next = first + count;
    r.end = end;
    r.handed += count;
    return first + count - 1;
  };
  if (left >= count) return hand_out(r.next, r.end);
  const std::int64_t ahead = r.handed >= kAheadAfter ? std::min(r.handed + count, kMostAhead) : 0;
  const std::int64_t want = count - left + ahead;
  auto floor = add_to_floor(store, conn, actor, want);
  if (!floor) return floor;
  if (live && *floor - want == r.end) return hand_out(r.next, *floor);
  // The floor moved beside the reserve (a store written from outside): its
  // block is given up, and the seqs come from what this draw took.
  if (want >= count) return hand_out(*floor - want + 1, *floor);
  auto exact = add_to_floor(store, conn, actor, count);
  if (!exact) return exact;
  return hand_out(*exact - count + 1, *exact);
}

// Gives back to the floor the seqs a closed span drew ahead and never
// handed out, when nothing moved the floor since; the floor then reads as
// the exact draws would have left it. A failure leaves it ahead, which
// only skips those seqs.
void give_back(kernel::account::AccountStore& store, sqlstore::Connection& conn, SeqReserve& r) {
  const bool held = r.held;
  const std::uint64_t actor = r.actor;
  const std::int64_t next = r.next;
  const std::int64_t end = r.end;
  r.held = false;
  r.handed = 0;
  if (!held || next > end) return;
  const std::int64_t before = conn.total_changes();
  auto lowered = [&]() -> sqlstore::StoreResult<void> {
    auto st =
        conn.prepare("UPDATE history_seq_floor SET floor = ?2 WHERE actor = ?1 AND floor = ?3");
    if (!st) return std::unexpected(std::move(st.error()));
    for (auto b :
         {st->bind(1, static_cast<std::int64_t>(actor)), st->bind(2, next - 1), st->bind(3, end)}) {
      if (!b) return b;
    }
    return st->run();
  }();
  Result<void> result = sql::lift(std::move(lowered));
  if (!result || conn.total_changes() != before)
    store.exhaustion().observe_data_root_result(result);
  if (!result) {
    log::debug(kLogTarget, "the seqs drawn ahead could not be given back to the floor",
               {{"error", result.error().message()}});
  }
}

}  // namespace

Result<std::int64_t> draw_floor_seqs(kernel::account::AccountStore& store, std::uint64_t actor,
                                     std::int64_t count) {
  auto conn = store.lock();
  if (!conn) return std::unexpected(conn.error());
  SeqReserve& r = store.seq_reserve();
  if (r.scopes.load() > 0 && count > 0 && (!r.held || r.actor == actor)) {
    return draw_into_reserve(store, **conn, r, actor, count);
  }
  // A block a closed span could not give back is left as it is: the floor
  // stays above it.
  if (r.scopes.load() == 0) r.held = false;
  return add_to_floor(store, **conn, actor, count);
}

void note_floor_raised(kernel::account::AccountStore& store, std::uint64_t actor,
                       std::int64_t highest) {
  SeqReserve& r = store.seq_reserve();
  if (r.held && r.actor == actor && highest >= r.next) r.next = highest + 1;
}

SeqReserveSpan::SeqReserveSpan(kernel::account::AccountStore* store) : store_(store) {
  if (store_ != nullptr) store_->seq_reserve().scopes.fetch_add(1);
}

SeqReserveSpan::~SeqReserveSpan() {
  if (store_ == nullptr) return;
  SeqReserve& r = store_->seq_reserve();
  if (r.scopes.fetch_sub(1) != 1) return;
  auto conn = store_->lock();
  // Without the store nothing was drawn ahead, or it stays ahead.
  if (!conn) return;
  if (r.scopes.load() == 0) give_back(*store_, **conn, r);
}

std::optional<FloorSeqSource> floor_seq_source(const CapturePlane& plane) {
  if (plane.account_store == nullptr) return std::nullopt;
  return FloorSeqSource{plane.account_store, plane.actor};
}

Result<void> insert_record(sqlstore::Connection& conn, const NewRecord& r) {
  // Kept prepared on the connection: a bulk edit records thousands of rows
  // in one transaction.
  auto cached = sql::lift(conn.prepare_cached(
      "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, at_ms, own, "
      "shared, nonce, path, revision_kind, actors, provenance, source_page, source_actor, "
      "source_seq, content, content_state, checkpoint_id, label, generation, page_id, blob, "
      "blob_len, blob_sha, blob_nonce) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
      "?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27)"));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement* st = &**cached;
  auto bind = [&]() -> sqlstore::StoreResult<void> {
    auto blob = [&](int i, const auto& v) -> sqlstore::StoreResult<void> {
      if (!v) return st->bind_null(i);
      return st->bind_blob(i, std::span<const std::uint8_t>(v->data(), v->size()));
    };
    auto text = [&](int i, const std::optional<std::string>& v) -> sqlstore::StoreResult<void> {
      if (!v) return st->bind_null(i);
      return st->bind(i, std::string_view(*v));
    };
    auto integer = [&](int i, const std::optional<std::int64_t>& v) -> sqlstore::StoreResult<void> {
      if (!v) return st->bind_null(i);
      return st->bind(i, *v);
    };
    const bool restore = r.provenance && r.provenance->kind == Provenance::Kind::Restore;
    const std::optional<PageId> source_page =
        restore ? std::optional<PageId>(r.provenance->source.page) : std::nullopt;
    const std::optional<std::array<std::uint8_t, 8>> source_actor =
        restore ? std::optional(actor_blob(r.provenance->source.actor)) : std::nullopt;
    const std::optional<std::array<std::uint8_t, 8>> actor = actor_blob(r.actor);
    const std::optional<Plane> plane = r.plane;
    const std::optional<PageId> page = r.page;
    const std::optional<std::string> provenance =
        r.provenance ? std::optional<std::string>(r.provenance->label()) : std::nullopt;
    const auto loc = r.blob;
    using Arr16 = std::optional<std::array<std::uint8_t, 16>>;
    using Arr24 = std::optional<std::array<std::uint8_t, 24>>;
    using Arr32 = std::optional<std::array<std::uint8_t, 32>>;
    for (auto step : std::initializer_list<sqlstore::StoreResult<void>>{
             blob(1, plane),
             blob(2, actor),
             st->bind(3, r.seq),
             st->bind(4, std::string_view(r.kind)),
             blob(5, page),
             st->bind(6, r.minted_at_ms),
             integer(7, r.at_ms),
             st->bind(8, std::int64_t{r.own ? 1 : 0}),
             st->bind(9, std::int64_t{r.shared}),
             blob(10, r.nonce),
             text(11, r.path),
             text(12, r.revision_kind),
             blob(13, r.actors),
             text(14, provenance),
             blob(15, source_page),
             blob(16, source_actor),
             integer(17, restore ? std::optional(r.provenance->source.seq) : std::nullopt),
             blob(18, r.content),
             text(19, r.content_state),
             blob(20, r.checkpoint_id),
             text(21, r.label),
             blob(22, r.generation),
             blob(23, r.page_id),
             blob(24, loc ? Arr16(loc->blob) : Arr16()),
             integer(25, loc ? std::optional(loc->blob_len) : std::nullopt),
             blob(26, loc ? Arr32(loc->blob_sha) : Arr32()),
             blob(27, loc ? Arr24(loc->blob_nonce) : Arr24()),
         }) {
      if (!step) return step;
    }
    return {};
  };
  if (auto b = sql::lift(bind()); !b) return b;
  return sql::lift(st->run());
}

std::vector<std::uint8_t> encode_actors(std::span<const std::uint64_t> actors) {
  std::vector<std::uint8_t> out;
  sync_protocol::compact::put_varint(out, actors.size());
  for (std::uint64_t a : actors) sync_protocol::compact::put_varint(out, a);
  return out;
}

std::optional<std::vector<std::uint64_t>> decode_actors(std::span<const std::uint8_t> bytes) {
  sync_protocol::compact::Reader reader(bytes);
  auto list = reader.list<std::uint64_t>([](auto& r) { return r.u64(); });
  if (!list || !reader.at_end()) return std::nullopt;
  return std::move(*list);
}

ContentHash content_address(std::span<const std::uint8_t> bytes) {
  return sync_protocol::sha256(bytes);
}

std::array<std::uint8_t, 8> actor_blob(std::uint64_t actor) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(actor & 0xff);
    actor >>= 8;
  }
  return out;
}

std::uint64_t actor_from_blob(std::span<const std::uint8_t, 8> bytes) {
  std::uint64_t actor = 0;
  for (std::uint8_t b : bytes) actor = (actor << 8) | b;
  return actor;
}

}  // namespace nolvi::features::history::capture
