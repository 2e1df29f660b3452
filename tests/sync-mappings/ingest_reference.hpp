#pragma once
// The page ingestion as it stood before it was made to scale with long
// pages, kept here unchanged so the tests can hold the faster code to the
// very same operations, in the same order, for any page and any edit.

#include <functional>
#include <string_view>

#include "sync-engine/engine.hpp"
#include "sync-mappings/ingest.hpp"
#include "sync-mappings/kinds.hpp"

namespace nolvi::sync_mappings::ingest::reference {

sync_engine::EngineResult<Ingested> ingest_page(
    sync_engine::Engine& engine, const Baseline& baseline, std::string_view new_text,
    std::uint64_t now_ms, const std::function<sync_engine::EngineResult<BlockId>()>& new_block_id);

}  // namespace nolvi::sync_mappings::ingest::reference
