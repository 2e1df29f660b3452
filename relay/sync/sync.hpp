#pragma once

// The batch exchange, POST "/sync": one vault's page frames in both
// directions. A request names the vault, a mode ("poll" after a change
// number, "push" armed at a registry number, "targeted") and up to 64 page
// requests, each with its report, what the device has, where to continue,
// the frames it uploads and a descent into its Merkle forest; the answer
// is a verdict, one result a page (its version vector, Merkle summary,
// upload outcome, downloads and cursor, advisory, the descent's block
// digests), and for a poll the registry's news, the other pages that
// changed and the change number reached. A page request may also carry a
// snapshot, a compaction or a part session's commit, stored by the slot
// rule of store.hpp; its result then says what became of each, and carries
// the page's prune floor, whether it has a snapshot and the blob
// references asked for. A poll lists the snapshot gaps.
//
// A sweep ("sweep_start", then "sweep_continue" with "capture" and "from")
// walks every page of the vault in ascending id, registry stream first,
// 256 results an answer without frames; each answer carries "capture",
// the change number the sweep began at, and "next", the last page walked
// while pages remain.
//
// Beside the pages, any mode may carry an asset lane ("assets") and a
// history lane ("history"); an "ok" answer carries a plane for each lane
// asked, members with nothing to say left out ({} is a plane), and a
// withheld push applies neither. The asset lane's "writes" (at most 512)
// are register entries judged "stored", "stale" or "refused"; "after"
// polls the register's changes numbered after it (512 entries or 4 MiB an
// answer, "through" the last served, else the current number), and a
// sweep's mode, "capture" or "from" walks every entry by asset id
// ("capture" where the walk began, "next" while entries remain). The
// history lane's "writes" are immutable records ("stored", "refused",
// "missing_blob", "quota", "capped", "deferred"), its "deletes" one
// outcome ("applied", "deferred"); "after" polls the records numbered
// after it (256 or 4 MiB, "through", "cut" when stopped early), and
// "keys_only" walks the keys in (actor, seq) order after "from" (4,096 an
// answer, "capture", "next").
//
//   install_sync_routes(server, store, allowance);
//
// The request passes the session check and the vault guard as the other
// vault-scoped routes do, except that another account's vault answers 200
// {"verdict":"foreign_vault"} and a wrong vault-write capability 200
// {"verdict":"write_refused"}. A request past the limits (128 pages, 4,096
// coordinates in a page, 8,192 frames) answers {"verdict":"refused",
// "sentence":…}; a body over 16 MiB 413. With test hooks,
// "/_test/limits" {"sync":{"page_frames","page_bytes","answer_frames",
// "answer_bytes","answer_text","asset_records","asset_bytes",
// "history_records","history_bytes","history_keys","history_cap"}} lowers
// the answer's budgets and the vault's history cap.

#include "relay/accounts/accounts.hpp"
#include "relay/server/server.hpp"
#include "relay/store/store.hpp"

namespace nolvi::relay {

inline constexpr std::size_t kSyncBodyLimit = 16 * 1024 * 1024;
// A device's frontier check asks about 128 pages at a time.
inline constexpr std::size_t kSyncPageLimit = 128;
inline constexpr std::size_t kSyncCoordinateLimit = 4'096;
inline constexpr std::size_t kSyncFrameLimit = 8'192;

void install_sync_routes(Server& server, Store& store, Allowance allowance);

}  // namespace nolvi::relay
