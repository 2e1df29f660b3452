// Frames a relay served for a page, taken into the page's replica. Every
// actor's ops reach the engine in seq order: another device's frame that
// arrives ahead of a gap waits in the replica until the gap closes. The
// store is not touched here; the caller stores what was applied.

#include <fmt/format.h>

#include "client/features/sync/replica/replica.hpp"
#include "sync-mappings-wire/snapshot.hpp"
#include "sync-protocol/validate.hpp"

namespace nolvi::features::sync::replica {
namespace {

// Opens a served frame and checks its op against the frame's coordinates.
Result<sync_mappings_wire::FrameOp> open_served(const PageReplica& replica, const Key& key,
                                                const Envelope& envelope) {
  auto op = db::keys::open_stored_frame(key, replica.vault, replica.page, envelope);
  if (!op)
    return std::unexpected(CommandError::sync("relay served an unreadable frame: " + op.error()));
  if (auto valid = sync_protocol::validate::check_op(op->record, envelope.actor); !valid) {
    return std::unexpected(
        CommandError::sync("relay served an invalid op: " + valid.error().text()));
  }
  return std::move(*op);
}

// Checks an op against the page state and applies it at (actor, seq).
Result<void> apply_one(PageReplica& replica, ActorId actor, std::uint64_t seq,
                       const sync_mappings_wire::FrameOp& op, Bytes frame,
                       std::vector<FrameRow>& applied) {
  if (auto valid = sync_protocol::validate::check_op_in_state(replica.engine, op.record); !valid) {
    return std::unexpected(
        CommandError::sync("relay served a state-invalid op: " + valid.error().text()));
  }
  ++replica.tick;
  if (auto r = sync_mappings_wire::apply_frame_op(replica.engine, op, replica.tick); !r) {
    return std::unexpected(
        CommandError::sync("relay served a state-invalid op: " + r.error().message));
  }
  if (auto leaf = replica.forest.append_leaf(actor, seq, frame); !leaf) {
    return std::unexpected(
        CommandError::sync("relay served a frame the forest can't take: " + leaf.error()));
  }
  replica.applied_actors.insert(actor);
  applied.push_back({actor, seq, std::move(frame)});
  return {};
}

}  // namespace

Result<void> apply_relay_frames(PageReplica& replica, const Key& key, const Envelope& envelope,
                                std::vector<FrameRow>& applied) {
  if (envelope.vault != replica.vault || envelope.page != replica.page ||
      envelope.kind != sync_protocol::FrameKind::Op) {
    return std::unexpected(CommandError::sync(
        "the relay sent a change that doesn't belong to this note, so it wasn't applied"));
  }
  const ActorId actor = envelope.actor;
  const std::uint64_t seq = envelope.seq;

  if (actor == replica.actor) {
    if (seq < replica.next_seq) return {};
    if (seq > replica.next_seq) {
      return std::unexpected(CommandError::sync(fmt::format(
          "relay served own frame seq {} out of order (expected {})", seq, replica.next_seq)));
    }
    auto op = open_served(replica, key, envelope);
    if (!op) return std::unexpected(std::move(op.error()));
    if (auto r =
            apply_one(replica, actor, seq, *op, sync_protocol::encode_envelope(envelope), applied);
        !r) {
      return r;
    }
    replica.next_seq = seq + 1;
    return {};
  }

  if (seq <= replica.frontier.counter(actor) || replica.held_back.contains({actor, seq})) {
    return {};
  }
  auto op = open_served(replica, key, envelope);
  if (!op) return std::unexpected(std::move(op.error()));
  replica.held_back.emplace(std::pair(actor, seq),
                            HeldFrame{std::move(*op), sync_protocol::encode_envelope(envelope)});
  // Release the run now contiguous with the frontier, in seq order.
  for (;;) {
    const std::uint64_t next = replica.frontier.counter(actor) + 1;
    auto held = replica.held_back.find({actor, next});
    if (held == replica.held_back.end()) return {};
    HeldFrame frame = std::move(held->second);
    replica.held_back.erase(held);
    if (auto r = apply_one(replica, actor, next, frame.op, std::move(frame.frame), applied); !r) {
      // The rest of the run stays held; the frontier has not moved past
      // the refused frame, so a later serving of it can retry.
      return r;
    }
    replica.frontier.record(actor, next);
  }
}

}  // namespace nolvi::features::sync::replica
