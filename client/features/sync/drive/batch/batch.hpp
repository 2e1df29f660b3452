#pragma once

// What a sync round does first with a batch answer: judge its verdict,
// find the result of the page it asked about, and fetch a page's blob from
// the reference the answer gave; send any number of page requests as one
// targeted exchange, confirm a page's own frames from what the relay
// holds, and recognise two relay refusals in an error. The batch rounds,
// page ingest and page adoption share them:
//
//   auto answer = client::post_sync_batch(scope, request);
//   if (auto ok = drive::check_batch_answer(*answer); !ok) return std::unexpected(ok.error());
//   auto result = drive::find_page_result(answer->pages, page);
//   auto blob = drive::fetch_blobs(scope, vault, page, *(*result)->snapshot_ref);
//
//   auto exchanged = drive::exchange_batch(round, db, vault_id, vault, std::move(requests));
//   drive::confirm_relay_holdings(replica, db, vault_id, result->server_vv);

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/client/batch.hpp"
#include "client/features/sync/client/round_relay.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/replica/replica.hpp"

namespace nolvi::features::sync::drive {

// The largest page blob the relay keeps (64 MiB). A download whose
// reference announces more is refused before anything is reserved for it.
inline constexpr std::uint64_t kPageBlobCap = 67'108'864;

// Bytes held by the process's sync transfers in flight. The round's
// residency budget counts them with the resident pages when it decides
// whether to evict; a download adds twice its blob's length while it
// assembles the blob and takes exactly that back on every way out.
inline std::atomic<std::int64_t> in_flight_bytes{0};

// "ok" passes; every other verdict is the error that answer means to a
// request that is not a poll (or not a push, for "push_withheld").
Result<void> check_batch_answer(const client::BatchResponse& answer);

// The page results of every slice of one targeted exchange, in slice order,
// and each page id some slice's answer had no room for, once.
struct ExchangeResult {
  std::vector<client::PageResult> results;
  std::set<client::Id16> truncated;
};

// Sends `requests` in "targeted" mode, cut into the slices the relay
// accepts, one after another. The first failure (slicing, transport, or a
// verdict other than "ok") ends the exchange and drops what earlier slices
// answered: no partial result.
Result<ExchangeResult> exchange_batch(client::RoundRelay& round, db::SyncDb& db,
                                      std::string_view vault_id, const client::Id16& vault,
                                      std::vector<client::PageRequest> requests);

// The same, answering only the page results.
Result<std::vector<client::PageResult>> exchange_batch_results(
    client::RoundRelay& round, db::SyncDb& db, std::string_view vault_id, const client::Id16& vault,
    std::vector<client::PageRequest> requests);

// Confirms the page's own frames the relay's `served` vector holds, never
// beyond the last one written: raises `through` (marking it unsaved),
// drops the outbound frames at or below it, and writes the confirmation
// while it is unsaved. Once the relay holds every own frame, a re-ship
// floor is cleared in memory and then in the store. A failed write keeps
// the raised point (and the unsaved mark for the confirmation).
Result<void> confirm_relay_holdings(replica::PageReplica& replica, db::SyncDb& db,
                                    std::string_view vault_id, const client::VersionVector& served);

// Whether the innermost error is the relay's word that the vault's copy
// was replaced, or that an upload session expired.
bool is_vault_replaced(const CommandError& error);
bool is_upload_expired(const CommandError& error);
inline constexpr std::string_view kVaultReplaced =
    "the relay's copy of this vault was replaced (410 gone)";
inline constexpr std::string_view kUploadExpired =
    "the relay no longer has this upload (410 upload expired)";

// The first result for `page`; fails when the answer has none.
Result<const client::PageResult*> find_page_result(const std::vector<client::PageResult>& results,
                                                   const client::Id16& page);

// An upload refusal's reason as messages print it: "Equivocation", "Gap",
// "Quota", "Mismatch" or "Other".
std::string_view refusal_debug_name(client::UploadRefusalReason reason);

// Fetches one page's blob under its reference: asks the relay's blob
// reads, takes an inline blob that agrees with the reference, downloads
// one served in parts, and follows the page to a newer reference up to
// kChangeLimit times. None when the relay says the blob is gone with no
// successor. A reference announcing more than kPageBlobCap is refused
// before anything is read.
Result<std::optional<client::FetchedBlob>> fetch_blobs(const client::RelayScope& scope,
                                                       const client::Id16& vault,
                                                       const client::Id16& page,
                                                       const client::BlobRef& ref);

// How often one page's blob may move on while it downloads.
inline constexpr unsigned kChangeLimit = 3;
// Blob-read items sent in one request.
inline constexpr std::size_t kBlobReadBatch = 512;

// The cut a served compaction reference carries; a compaction without one
// cannot be placed against the page's frames.
Result<client::VersionVector> require_compaction_cut(const client::BlobRef& served,
                                                     const client::Id16& page);

// Whether `vv` reaches the page's stored garbage-collection cut for every
// actor of the cut (a missing actor counts 0); true without a stored cut.
Result<bool> beyond_gc_cut(db::SyncDb& store, std::string_view vault_id, const client::Id16& page,
                           const client::VersionVector& vv);

// A served compaction blob decoded and validated as a whole snapshot.
Result<sync_engine::Snapshot> decode_served_compaction(std::span<const std::uint8_t> bytes);

}  // namespace nolvi::features::sync::drive
