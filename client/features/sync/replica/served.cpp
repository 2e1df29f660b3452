// The checks that go with a compaction blob the relay served.

#include <fmt/format.h>

#include "client/features/sync/replica/replica.hpp"
#include "sync-mappings-wire/snapshot.hpp"
#include "sync-protocol/validate.hpp"

namespace nolvi::features::sync::replica {

using relay_client::BlobRef;
using relay_client::Id16;

// Screens a compaction the relay served before the caller uses it. One function insists that the
// blob names a cut, one compares a version vector with the cut stored for the page, and one
// decodes and validates the snapshot. They share no state, and each hands its failure back as an
// error.
Result<relay_client::VersionVector> require_compaction_cut(const BlobRef& served,
                                                           const Id16& page) {
  if (served.cut) return *served.cut;
  return std::unexpected(CommandError::sync(
      fmt::format("relay served page {} a compaction blob with no cut", db::page_id_debug(page))));
}

// Equality passes: a stored floor of 5 for an actor accepts a counter of 5 and rejects 4. With no
// stored floor the answer is true.
Result<bool> beyond_gc_cut(db::SyncDb& store, std::string_view vault_id, const Id16& page,
                           const relay_client::VersionVector& vv) {
  auto stored = store.gc_cut_floor(vault_id, page);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return true;
  for (const auto& [actor, counter] : (*stored)->first.counts) {
    if (vv.counter(actor) < counter) return false;
  }
  return true;
}

Result<sync_engine::Snapshot> decode_served_compaction(std::span<const std::uint8_t> bytes) {
  auto decoded = sync_mappings_wire::codec::decode_compaction(bytes);
  if (!decoded) {
    return std::unexpected(
        CommandError::sync("compaction blob undecodable: " + decoded.error().text()));
  }
  // Bytes that decode can still hold an invalid snapshot, so this check precedes the move out.
  if (auto valid = sync_protocol::validate::check_snapshot(decoded->snapshot); !valid) {
    return std::unexpected(
        CommandError::sync("relay served a malformed compaction: " + valid.error().text()));
  }
  return std::move(decoded->snapshot);
}

}  // namespace nolvi::features::sync::replica
