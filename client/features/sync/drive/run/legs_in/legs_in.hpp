#pragma once

// The inbound side of a round. Here: page ingest, which turns what one
// registered page file holds on disk into sync state. The file's bytes
// become own frames against the page's ingestion baseline; a page new to
// sync is seeded first (from its birth bytes when page history has them);
// a page the relay holds and this device has no baseline for takes the
// relay's snapshot as its baseline, with an adopt-over decision when the
// local file differs. A deleted page, a missing file, a pending adoption
// or an open identity question ingest nothing, but the page's hash is
// still recorded for the later legs.
//
//   round::IngestScratch scratch;
//   if (auto r = drive::ingest_page(ctx, st, "notes/a.md", scratch); !r) return r;  // round over
//   st.ingest.at(page).content_hash ...
//
// A failure that concerns only the page is logged, recorded as a page
// failure with the path skipped for the rest of the round, and absorbed;
// a failure of the whole round (`drive::is_round_scoped`) is returned.
// Runs on the sync worker thread and holds the vault's resident page map
// for the whole page, the relay client only around the targeted fetch.

#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/drive/run/round/round.hpp"

namespace nolvi::features::sync::drive {

inline constexpr std::string_view kLegsInTarget =
    "nolvi_client_lib::features::sync::drive::run::legs_in";
inline constexpr std::string_view kRoundScopedIngest =
    "round-scoped failure in ingest; aborting the round";
inline constexpr std::string_view kPageIngestFailed =
    "page ingest failed; continuing with the rest";

// The request deadline of the targeted fetch of a page without a baseline.
inline constexpr std::chrono::seconds kTargetedFetchLimit{120};

// Ingests the page at `path`: records its IngestRecord in `st.ingest` and
// its hash in `scratch` (not for a deleted page), or nothing for a path
// without a page id. Success covers an absorbed page failure.
Result<void> ingest_page(run::round::RoundContext& ctx, run::round::RoundState& st,
                         std::string_view path, run::round::IngestScratch& scratch);

}  // namespace nolvi::features::sync::drive
