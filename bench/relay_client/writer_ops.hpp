#pragma once

// Ops of one writer for the relay client's benchmarks that need a page's
// frames to carry real edits: a block of its own, then one character typed
// at a time.
//
//   auto ops = nolvi::bench::writer_ops(7, 20);   // 20 ops, or none

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sync-engine/engine.hpp"

namespace nolvi::bench {

// `n` ops of one writer, each needing only the ones before it.
inline std::optional<std::vector<sync_engine::OpRecord>> writer_ops(std::uint64_t actor,
                                                                    std::size_t n) {
  using namespace sync_engine;
  auto engine = Engine::create(actor);
  if (!engine) return std::nullopt;
  const BlockId block = actor * 1000;
  std::vector<OpRecord> ops;
  auto created = engine->commit_local(
      1, CreateBlock{block, Parent::root(), *Pos::between({}, {}, actor), "p"});
  if (!created) return std::nullopt;
  ops.push_back(*created);
  for (std::uint64_t i = 1; ops.size() < n; ++i) {
    auto typed = engine->splice(1 + i, block, i - 1, 0, "x");
    if (!typed) return std::nullopt;
    ops.insert(ops.end(), typed->begin(), typed->end());
  }
  ops.resize(n);
  return ops;
}

}  // namespace nolvi::bench
