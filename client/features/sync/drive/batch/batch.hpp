#pragma once

// What a sync round does first with a batch answer: judge its verdict,
// find the result of the page it asked about, and fetch a page's blob from
// the reference the answer gave. The batch rounds, page ingest and page
// adoption share them:
//
//   auto answer = client::post_sync_batch(scope, request);
//   if (auto ok = drive::check_batch_answer(*answer); !ok) return std::unexpected(ok.error());
//   auto result = drive::find_page_result(answer->pages, page);
//   auto blob = drive::fetch_blobs(scope, vault, page, *(*result)->snapshot_ref);

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/client/batch.hpp"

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

// The first result for `page`; fails when the answer has none.
Result<const client::PageResult*> find_page_result(const std::vector<client::PageResult>& results,
                                                   const client::Id16& page);

// Fetches one page's blob under its reference. This build has no blob
// reads yet: it answers that the fetch is not available.
Result<std::optional<client::FetchedBlob>> fetch_blobs(const client::RelayScope& scope,
                                                       const client::Id16& vault,
                                                       const client::Id16& page,
                                                       const client::BlobRef& ref);

}  // namespace nolvi::features::sync::drive
