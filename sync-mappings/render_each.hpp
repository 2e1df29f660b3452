#pragma once
// Baseline blocks rendered one by one, each into a string of its own: the
// markdown of a seed's spans. Each string is the block's
// project::render_baseline_block, written through one scratch block rather
// than a block built afresh for each.
//
//   std::vector<std::string> md = project::render_each_block(baseline.blocks);

#include <string>
#include <vector>

#include "sync-mappings-wire/baseline.hpp"

namespace nolvi::sync_mappings::project {

std::vector<std::string> render_each_block(
    const std::vector<sync_mappings_wire::BaselineBlock>& blocks);

}  // namespace nolvi::sync_mappings::project
