#pragma once

// What the device attests of a vault's page registry: the registers its
// stored registry frames give when folded up to a coordinate, so that two
// devices that hold the same frames up to the same coordinate compute the
// same registry digest whatever else each has taken in since.
//
//   auto folded = heartbeat::fold_registry_at(db, vault_id, vault, key, frontier);
//   auto digest = sync_mappings_wire::codec::register_map_digest(*folded);

#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "sync-protocol/secret.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::features::sync::drive::heartbeat {

// Folds, last writer wins, the registers of the vault's stored registry
// frames whose (actor, seq) lies within `at` (an absent actor counts 0).
// A frame that does not decode is "corrupt stored registry frame: ...", one
// that does not open or whose register does not decode is "stored registry
// frame unreadable on a coordinate fold: ...".
Result<sync_mappings_wire::RegisterMap> fold_registry_at(db::SyncDb& db, std::string_view vault_id,
                                                         const db::VaultId& vault,
                                                         const sync_protocol::Key& key,
                                                         const sync_protocol::VersionVector& at);

}  // namespace nolvi::features::sync::drive::heartbeat
