#pragma once
// Ingesting an edited page: match the blocks of the new text to the blocks
// the engine knows (six passes, from identical lines in order down to lone
// leftovers), turn every difference into committed local operations, and
// return them with the next baseline.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sync-engine/engine.hpp"
#include "sync-mappings/kinds.hpp"

namespace nolvi::sync_mappings::ingest {

struct Ingested {
  std::vector<sync_engine::OpRecord> ops;  // in commit order
  Baseline next;
};

// The page text a baseline's spans describe.
std::string spans_markdown(const std::vector<BaselineSpan>& spans);

// One pairing of the similarity pass.
struct Candidate {
  std::size_t old_index = 0;
  std::size_t new_index = 0;
  std::size_t affix = 0;
  std::size_t distance = 0;
  bool same_gap = false;
  bool same_kind = false;
};
// Best first: longer affix, same gap, same kind name, nearer, then by index.
bool candidate_order(const Candidate& a, const Candidate& b);

sync_engine::EngineResult<Ingested> ingest_page(sync_engine::Engine& engine,
                                                const Baseline& baseline, std::string_view new_text,
                                                std::uint64_t now_ms);
// The same with the ids of new blocks drawn from `new_block_id` instead of
// the operating system's random source (which an empty function leaves in
// use).
sync_engine::EngineResult<Ingested> ingest_page(
    sync_engine::Engine& engine, const Baseline& baseline, std::string_view new_text,
    std::uint64_t now_ms, const std::function<sync_engine::EngineResult<BlockId>()>& new_block_id);
// Given a baseline the caller no longer needs, the next baseline takes its
// blocks and observed clocks over instead of copying them: on a long page
// that copy is a good part of the work. The same operations either way.
sync_engine::EngineResult<Ingested> ingest_page(sync_engine::Engine& engine, Baseline&& baseline,
                                                std::string_view new_text, std::uint64_t now_ms);
sync_engine::EngineResult<Ingested> ingest_page(
    sync_engine::Engine& engine, Baseline&& baseline, std::string_view new_text,
    std::uint64_t now_ms, const std::function<sync_engine::EngineResult<BlockId>()>& new_block_id);

}  // namespace nolvi::sync_mappings::ingest
