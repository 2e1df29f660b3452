#pragma once

// Which records the history views show as versions. A page's history
// holds the same bytes more than once (a projection repeating what the
// editing device recorded itself, two copies of one moment in one plane),
// and a named version is a checkpoint record that shows as a name on its
// revision's row while that revision is listed. Every view (the listing,
// the origin, the comparison with the previous version) asks these two
// rules, so a revision one of them hides never shows in another.
//
//   auto hidden = list::is_hidden(conn, revision, machine_actors);
//   auto own_row = list::checkpoint_listed(states, db, vault_id, page, checkpoint);

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/history/db/decode.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::history::list {

// The 32-byte hash a content reference carries: the content of Present,
// the blob's SHA-256 of Owed; none otherwise.
std::optional<capture::ContentHash> content_hash(const db::decode::ContentRef& content);
// Both carry a hash and the hashes are equal, or neither carries one.
bool contents_match(const std::optional<capture::ContentHash>& a,
                    const std::optional<capture::ContentHash>& b);

// Whether the listing hides the revision: a projection whose bytes the
// editing device recorded itself (or, for one of this machine's actors,
// this device recorded under actor 0), a projection naming no actor whose
// bytes a peer's record of its plane holds, or a copy of one moment and
// content in one plane other than the one at the smallest coordinate.
Result<bool> is_hidden(sqlstore::Connection& conn, const db::decode::HistoryRevision& revision,
                       std::span<const std::uint64_t> machine_actors);

// Whether the checkpoint is a row of its own: it is the current, labelled
// state of its checkpoint, the newest name of its moment and content, and
// no shown revision of that moment holds that content. Takes the vault's
// read connection itself: call it holding no connection.
Result<bool> checkpoint_listed(std::span<const db::decode::HistoryCheckpoint> states,
                               db::HistoryDb& db, std::string_view vault_id,
                               const capture::PageId& page,
                               const db::decode::HistoryCheckpoint& checkpoint);

}  // namespace nolvi::features::history::list
