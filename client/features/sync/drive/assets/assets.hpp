#pragma once

// The asset lane of a sync round: a vault's attachments kept in step with
// the account's other devices. Each part has a header of its own beside
// this one, and code that needs one part includes only that:
//
//   scan.hpp      which files are attachments, their hashes, the scan that
//                 brings the `sync_assets` rows up to date, conflict copies
//   project.hpp   fetched bytes written at an asset's path, a deleted
//                 asset's file moved to the trash
//   apply.hpp     the other devices' register entries applied, the bytes
//                 they displace settled
//   moving.hpp    the marks and budget of a round's transfers
//   transfer.hpp  one revision's bytes published or fetched in parts
//   lane.hpp      what each row owes, its status entry, delete intents, the
//                 register push, and the lane's round
//
// A round's lane scans, turns the rows into register writes (delete
// intents and withdrawals become tombstones first) and pushes them, then
// uploads what this device owes and fetches what it wants; the other
// devices' entries come back through `apply::apply_asset_registers`:
//
//   auto rows = scan::scan_assets(db, lock, vault_id, vault_folder);
//   auto left = lane::run_asset_lane(relay, db, account, state, lock, exhaustion, inputs);

#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/apply.hpp"
#include "client/features/sync/drive/assets/lane.hpp"
#include "client/features/sync/drive/assets/moving.hpp"
#include "client/features/sync/drive/assets/project.hpp"
#include "client/features/sync/drive/assets/scan.hpp"
#include "client/features/sync/drive/assets/transfer.hpp"
#include "client/features/sync/drive/state/state.hpp"
