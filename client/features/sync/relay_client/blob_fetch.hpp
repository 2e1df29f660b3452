#pragma once

// The blobs of several pages fetched together under the references batch
// answers gave them, each page as fetch_blobs (vault_blobs.hpp) fetches
// one, with the pages sharing each blob-read request. The onboarding lane
// uses it for the snapshots one answer names:
//
//   auto fetched = relay_client::fetch_page_blobs(round.scope(), vault, refs);
//   for (relay_client::PageBlob& got : *fetched) { /* got.blob, or why the page failed */ }
//
// Runs on the sync worker inside a round's hold of the relay client.

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "client/features/sync/relay_client/vault_blobs.hpp"

namespace nolvi::features::sync::relay_client {

// One page's outcome of a fetch of several: its blob (none when the relay
// says it is gone with no successor), or what failed the page alone (a
// blob that contradicts its reference, too many moves, a length over the
// cap).
struct PageBlob {
  Id16 page{};
  Result<std::optional<FetchedBlob>> blob;
};

// Fetches the blobs of the pages, with up to kBlobReadBatch of them
// sharing each blob-read request: the outcomes in the order of `refs`, a
// page named twice given the same one. An exchange error ends the whole
// fetch. Every blob fetched is held until the call returns, so the caller
// bounds the bytes the references announce.
Result<std::vector<PageBlob>> fetch_page_blobs(const RelayScope& scope, const Id16& vault,
                                               std::span<const std::pair<Id16, BlobRef>> refs);

}  // namespace nolvi::features::sync::relay_client
