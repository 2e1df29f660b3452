#include <sodium.h>

#include <chrono>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/history/capture/batch.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/sql.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/history_frame.hpp"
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

SealNonce fresh_nonce() {
  SealNonce nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  return nonce;
}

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

Result<std::int64_t> draw_floor_seqs(kernel::account::AccountStore& store, std::uint64_t actor,
                                     std::int64_t count) {
  auto conn = store.lock();
  if (!conn) return std::unexpected(conn.error());
  auto drawn = [&]() -> sqlstore::StoreResult<std::int64_t> {
    auto st = (*conn)->prepare(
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
