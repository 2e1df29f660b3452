#pragma once

// History as the sync feature sees it: the one door through which sync
// reaches history. Sync is the one feature that reads and writes history
// records itself (its history lane publishes this device's records, merges
// other devices', moves large texts as blobs and sweeps what the relay
// dropped), so it needs the store's own pieces, which the other features
// reach only through history.hpp. What sync takes, by the header that
// declares it:
//
// - the page ids, planes, seal nonces and blob locators of a record, where
//   a new record goes and how its row is written, the rename, retire and
//   retention hooks a projection calls, many pages captured at once and
//   the round's span of seqs drawn ahead (capture/capture.hpp,
//   capture/batch.hpp);
// - the per-vault connections, the store's migrations and its name, the
//   helpers every history statement shares, record rows read and decoded,
//   content bytes, blob locators, pauses and coordinates
//   (db/conns.hpp, db/open.hpp, db/sql.hpp, db/reads.hpp, db/decode.hpp);
// - the thinning plan and the prune that applies it, and the forget record
//   a binding mints (thin/thin.hpp, db/prune.hpp, bind/bind.hpp);
// - the health tally a merge notes and the doctor reads (sidecar.hpp);
// - the identity verdict and the retention pass the round asks for
//   (history.hpp), and the stored content sync answers history with
//   (transfer/transfer.hpp).
//
//   #include "client/features/history/for_sync.hpp"
//   auto held = history::db::sql::hold_existing(history, vault_id, false);
//   auto row = history::db::read_record_row(*st);
//
// A sync source includes history through this header only; anything sync
// needs from history is added here, so the list above stays what sync
// really uses.

#include "client/features/history/bind/bind.hpp"
#include "client/features/history/capture/batch.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/history/db/decode.hpp"
#include "client/features/history/db/open.hpp"
#include "client/features/history/db/prune.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/history/db/sql.hpp"
#include "client/features/history/history.hpp"
#include "client/features/history/sidecar.hpp"
#include "client/features/history/thin/thin.hpp"
#include "client/features/history/transfer/transfer.hpp"
