#pragma once
// Join of two snapshots of one page: when both are views of one op history
// their union, rebuilt into a canonical snapshot; otherwise a JoinError
// naming the first conflict.

#include <expected>
#include <string>
#include <variant>

#include "sync-engine/engine.hpp"

namespace nolvi::sync_engine {

struct JoinError {
  enum class Kind : std::uint8_t { Baseline, Element, MoveOp, TypeWriter, BufferedOp };
  Kind kind = Kind::Baseline;
  std::variant<BlockId, ElemId, OpId> subject;

  std::string text() const;
  friend bool operator==(const JoinError&, const JoinError&) = default;
};

// The lineage test alone.
std::expected<void, JoinError> check_joinable(const Snapshot& a, const Snapshot& b);
// The joined snapshot, run as a's actor; refuses what check_joinable refuses
// (with its text) and a union that is not parent-closed.
EngineResult<Snapshot> join(const Snapshot& a, const Snapshot& b);

}  // namespace nolvi::sync_engine
