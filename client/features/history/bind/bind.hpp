#pragma once

// The records that tie a page's history to what sync shares of it. For
// now only the forget: the record that tells every device holding the
// page's history on a plane to let go of everything of it minted before.
// It is written inside the caller's transaction, so a forget and the
// deletions it covers commit together or not at all.
//
//   auto tx = sqlstore::Transaction::begin(conn);
//   auto degraded = bind::mint_forget(conn, page, capture_plane, plane, 0, now);
//   ... delete what the forget covers ...
//   tx->commit();
//
// A forget pending publication (state 0) is sealed with a fresh nonce and
// published later by sync; a local one (state 2) never leaves the device.

#include <cstdint>

#include "client/error/command_error.hpp"
#include "client/features/history/capture/capture.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::history::bind {

// Inserts a 'forget' record of `page` on `plane` minted at `minted_at_ms`,
// its coordinate drawn from `source`'s seq floor (`shared` 0 pending
// publication, 2 local only). True when the floor could not be used and
// the record got the local coordinate of actor 0 instead.
Result<bool> mint_forget(sqlstore::Connection& conn, const capture::PageId& page,
                         const capture::CapturePlane& source, const capture::Plane& plane,
                         std::uint8_t shared, std::int64_t minted_at_ms);

}  // namespace nolvi::features::history::bind
