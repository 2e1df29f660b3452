/*
 * Draws a coordinate first, then inserts the forget row built from it, both on the caller's
 * connection.
 */
#include "client/features/history/bind/bind.hpp"

#include "client/features/history/db/reads.hpp"
#include "sync-protocol/nonces.hpp"

namespace nolvi::features::history::bind {

Result<bool> mint_forget(sqlstore::Connection& conn, const capture::PageId& page,
                         const capture::CapturePlane& source, const capture::Plane& plane,
                         std::uint8_t shared, std::int64_t minted_at_ms) {
  std::optional<capture::SealNonce> nonce;
  // Only state 0 gets a nonce; for 2 it stays empty.
  if (shared == 0) nonce = sync_protocol::nonces::fresh();
  const auto floor = capture::floor_seq_source(source);
  // A source without a floor is passed as null.
  auto coord = db::draw_coordinate(conn, floor ? &*floor : nullptr, shared, nonce);
  if (!coord) return std::unexpected(coord.error());
  capture::NewRecord record;
  record.plane = plane;
  record.actor = coord->actor;
  record.seq = coord->seq;
  record.kind = "forget";
  record.page = page;
  record.minted_at_ms = minted_at_ms;
  record.own = true;
  // Taken from the coordinate, not the arguments, so the row matches what was drawn.
  record.shared = coord->shared;
  record.nonce = coord->nonce;
  // Nothing is rolled back here; undoing the draw is left to the caller's transaction.
  if (auto inserted = capture::insert_record(conn, record); !inserted) {
    return std::unexpected(inserted.error());
  }
  return coord->degraded;
}

}  // namespace nolvi::features::history::bind
