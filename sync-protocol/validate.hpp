#pragma once
// Validation of ops and snapshots received from other devices, before they
// reach a merge engine: every shape the engine cannot hold becomes one of
// sixteen named refusals, so data that passed them never meets a refusal of
// the engine.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "sync-engine/engine.hpp"
#include "sync-engine/ids.hpp"
#include "sync-protocol/bounds.hpp"

namespace nolvi::sync_protocol {

struct PayloadInvalid {
  enum class Kind : std::uint8_t {
    UnknownVersion = 0,
    TooLarge = 1,
    Undecodable = 2,
    BaselineActor = 3,
    ClockBound = 4,
    CounterBound = 5,
    DuplicateElement = 6,
    BufferedNotApplied = 7,
    ImpossibleAnchor = 8,
    MoveLogOrder = 9,
    WrongBlock = 10,
    EnvelopeMismatch = 11,
    TrashParent = 12,
    FrontierOrder = 13,
    FrontierTooLong = 14,
    // An insert whose element id a buffered insert of the same block already
    // carries under another op id: the engine could never integrate both.
    BufferedDuplicate = 15,
  };
  Kind kind = Kind::Undecodable;
  std::optional<std::uint8_t> version;  // UnknownVersion: none for an empty payload
  std::uint64_t size = 0;               // TooLarge
  std::uint64_t cap = 0;                // TooLarge

  static PayloadInvalid of(Kind kind) { return PayloadInvalid{kind, std::nullopt, 0, 0}; }
  std::string text() const;
  friend bool operator==(const PayloadInvalid&, const PayloadInvalid&) = default;
};

using Validation = std::expected<void, PayloadInvalid>;

namespace validate {

// A decoded op of a received op frame, against the envelope's actor.
Validation check_op(const sync_engine::OpRecord& record, sync_engine::ActorId envelope_actor);

// An op that passed check_op, against the engine's state, just before it is
// applied.
Validation check_op_in_state(const sync_engine::Engine& engine,
                             const sync_engine::OpRecord& record);

// A decoded compaction or stored snapshot; the first refusal wins.
Validation check_snapshot(const sync_engine::Snapshot& snapshot);

}  // namespace validate
}  // namespace nolvi::sync_protocol
