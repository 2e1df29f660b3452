#pragma once
// First-contact seed: a page text turned into merge-engine state written by
// the reserved baseline actor, so that every device seeding the same text
// builds the same blocks, positions, kinds and elements.

#include <optional>
#include <string_view>
#include <vector>

#include "sync-engine/engine.hpp"
#include "sync-mappings/kinds.hpp"
#include "sync-mappings/project.hpp"

namespace nolvi::sync_mappings {

namespace ingest {
// For each block, the index of the nearest preceding block of strictly
// smaller depth that is still open; none at top level.
std::vector<std::optional<std::size_t>> parents_from_depths(
    const std::vector<std::uint64_t>& depths);
// The same, written over `out`.
void parents_from_depths(const std::vector<std::uint64_t>& depths,
                         std::vector<std::optional<std::size_t>>& out);
}  // namespace ingest

namespace seed {
// Seeds `engine` from the page text and returns the page's first baseline.
sync_engine::EngineResult<Baseline> seed_page(sync_engine::Engine& engine, std::string_view text);
// The same, setting `layout` to the returned blocks' project::Layout when
// the parse already made tells it (they render the text back), and to none
// otherwise; on failure it is left as it was.
sync_engine::EngineResult<Baseline> seed_page(sync_engine::Engine& engine, std::string_view text,
                                              std::optional<project::Layout>& layout);
// The same seed, for a caller that holds the baseline already and only
// needs the engine state.
sync_engine::EngineResult<void> seed_engine(sync_engine::Engine& engine, std::string_view text);
// Seeds `engine` as seed_engine does with the text that a stored
// baseline's first-contact blocks render: the state a page that is not in
// memory is rebuilt with. Of the stored bytes only the blocks are kept;
// the rest is read through and checked all the same, so bytes that
// codec::decode_baseline refuses are refused here with its message. Gives
// the stored blocks' project::Layout, read from the same parse.
sync_engine::EngineResult<project::Layout> seed_stored(sync_engine::Engine& engine,
                                                       sync_protocol::ByteView stored);
// The baseline seed_page returns for the text, without seeding an engine
// (a caller that needs none yet, or builds it later from the baseline).
sync_engine::EngineResult<Baseline> seed_baseline(std::string_view text);
// Whether an engine holding the seed of `text` and nothing else projects
// back to `text` with `seeded`, its first baseline, as the baseline that
// goes with it: what project::project_page answers for such an engine,
// told without building or walking it. Exact for valid UTF-8 only (on
// invalid bytes the projection would refuse where this says yes): callers
// pass a page's text after its strict UTF-8 check.
bool seed_comes_back(const Baseline& seeded, std::string_view text);
// What project::project_page answers for an engine holding the seed of a
// text and nothing else, through that seed's blocks `blocks`, when the
// seed came back as the text (`seed_comes_back` said so when it was
// seeded): the blocks' markdown joined, and the seed's first baseline
// (whose blocks are `blocks`), worked out from the blocks alone. The
// caller vouches for the engine. The blocks are taken only when there is
// an answer; none (the blocks left as they were) when their markdown does
// not join as a seed that comes back does, and the caller projects the
// engine.
std::optional<project::Projected> seed_projection(std::vector<BaselineBlock>&& blocks);
}  // namespace seed

}  // namespace nolvi::sync_mappings
