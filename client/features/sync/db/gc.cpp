// A page's garbage-collection checkpoint: the cut its snapshot covers, the
// leaf-aligned floor at or below which frames may be reclaimed, and the
// snapshot bytes, kept as stored.
//
// Storing is the one write of a checkpoint, and it guards the frame log:
// the prune that follows deletes every frame at or below the floor, so a
// checkpoint whose cut falls behind the stored one, whose floor is not
// leaf-aligned or whose floor lies above its own cut would drop frames the
// kept state does not hold. Such a checkpoint is refused and the row stays.

#include <fmt/format.h>

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

constexpr std::string_view kUpsertGc =
    "INSERT INTO sync_gc (page, cut, floor, state) VALUES (?1, ?2, ?3, ?4)\n"
    "                 ON CONFLICT(page) DO UPDATE SET\n"
    "                     cut = excluded.cut, floor = excluded.floor, state = excluded.state";

// The first actor whose counter in `lower` exceeds the one in `upper`.
std::optional<std::pair<ActorId, std::uint64_t>> first_above(const VersionVector& lower,
                                                             const VersionVector& upper) {
  for (const auto& [actor, counter] : lower.counts) {
    if (counter > upper.counter(actor)) return std::pair{actor, counter};
  }
  return std::nullopt;
}

// Why a new checkpoint may not replace `stored_cut`, if it may not.
Result<void> check_replacement(const std::optional<VersionVector>& stored_cut,
                               const VersionVector& cut, const VersionVector& floor) {
  if (stored_cut) {
    if (auto above = first_above(*stored_cut, cut)) {
      return std::unexpected(CommandError::sync(fmt::format(
          "gc checkpoint refused: cut coordinate ({},{}) is below the stored cut's ({},{})",
          above->first, cut.counter(above->first), above->first, above->second)));
    }
  }
  if (auto r = GcCheckpoint::check_floor_aligned(floor); !r) return r;
  if (auto above = first_above(floor, cut)) {
    return std::unexpected(CommandError::sync(
        fmt::format("gc checkpoint refused: floor coordinate ({},{}) is above its cut's ({},{})",
                    above->first, above->second, above->first, cut.counter(above->first))));
  }
  return {};
}

// The page's row columns, undecoded; none without a row.
Result<std::optional<std::vector<Bytes>>> read_gc_row(Connection& conn, std::string_view sql,
                                                      const PageId& page, int columns) {
  auto st = rows::prepare_bound(conn, sql, {page});
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(connection::store_error(row.error()));
  if (!*row) return std::optional<std::vector<Bytes>>();
  std::vector<Bytes> out;
  for (int i = 0; i < columns; ++i) {
    auto blob = rows::read_required_blob(**st, i);
    if (!blob) return std::unexpected(std::move(blob.error()));
    out.push_back(std::move(*blob));
  }
  return std::optional<std::vector<Bytes>>(std::move(out));
}

// Cut first, so a row with both damaged reports the cut.
Result<std::pair<VersionVector, VersionVector>> decode_cut_floor(const std::vector<Bytes>& row) {
  auto cut = codec::decode_labelled_version_vector("corrupt gc cut", row[0]);
  if (!cut) return std::unexpected(std::move(cut.error()));
  auto floor = codec::decode_labelled_version_vector("corrupt gc floor", row[1]);
  if (!floor) return std::unexpected(std::move(floor.error()));
  return std::pair{std::move(*cut), std::move(*floor)};
}

}  // namespace

Result<void> GcCheckpoint::check_floor_aligned(const VersionVector& floor) {
  for (const auto& [actor, counter] : floor.counts) {
    if ((counter & 63U) != 0) {
      return std::unexpected(CommandError::sync(fmt::format(
          "corrupt gc checkpoint: floor coordinate ({},{}) is not leaf-aligned", actor, counter)));
    }
  }
  return {};
}

Result<void> SyncDb::store_gc(std::string_view vault_id, const PageId& page,
                              const VersionVector& cut, const VersionVector& floor,
                              std::span<const std::uint8_t> state) {
  const Bytes encoded_cut = codec::encode_version_vector(cut);
  const Bytes encoded_floor = codec::encode_version_vector(floor);
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(connection::store_error(tx.error()));
    auto stored = read_gc_row(conn, "SELECT cut FROM sync_gc WHERE page = ?1", page, 1);
    if (!stored) return std::unexpected(std::move(stored.error()));
    std::optional<VersionVector> stored_cut;
    if (*stored) {
      // A stored cut that no longer decodes can't vouch for the frames
      // already pruned, so nothing replaces it here.
      auto decoded = codec::decode_labelled_version_vector("corrupt gc cut", (**stored)[0]);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      stored_cut = std::move(*decoded);
    }
    if (auto r = check_replacement(stored_cut, cut, floor); !r) return r;
    if (auto r = rows::run(conn, kUpsertGc, {page, encoded_cut, encoded_floor, state}); !r) {
      return r;
    }
    if (auto r = tx->commit(); !r) return std::unexpected(connection::store_error(r.error()));
    return {};
  });
}

Result<std::optional<std::pair<VersionVector, VersionVector>>> SyncDb::gc_cut_floor(
    std::string_view vault_id, const PageId& page) {
  auto row =
      with_conn(vault_id, [&](Connection& conn) -> Result<std::optional<std::vector<Bytes>>> {
        // A sweep asks this of every page the relay lists, most of which have
        // no checkpoint: the rows were read for its pages' range at once.
        if (const PagesAhead* ahead = pages_ahead_on(vault_id, conn, page)) {
          auto held = ahead->gc.find(page);
          if (held == ahead->gc.end()) return std::optional<std::vector<Bytes>>();
          if (held->second.whole) return std::optional(held->second.cut_floor);
        }
        return read_gc_row(conn, "SELECT cut, floor FROM sync_gc WHERE page = ?1", page, 2);
      });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::pair<VersionVector, VersionVector>>();
  auto decoded = decode_cut_floor(**row);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional(std::move(*decoded));
}

Result<std::optional<GcCheckpoint>> SyncDb::gc_checkpoint(std::string_view vault_id,
                                                          const PageId& page) {
  auto row = with_conn(vault_id, [&](Connection& conn) {
    return read_gc_row(conn, "SELECT cut, floor, state FROM sync_gc WHERE page = ?1", page, 3);
  });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<GcCheckpoint>();
  auto decoded = decode_cut_floor(**row);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional(GcCheckpoint{.cut = std::move(decoded->first),
                                    .floor = std::move(decoded->second),
                                    .state = std::move((**row)[2])});
}

}  // namespace nolvi::features::sync::db
