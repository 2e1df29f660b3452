#pragma once
// The replica of one page: the block tree with its move log, a type register
// per block, a text sequence per block, the hybrid logical clock, and the
// bookkeeping that makes integration idempotent and order-independent.
//
// Local edits enter through commit_local and splice; remote ops through
// receive, which drops duplicates and holds back ops whose dependencies have
// not arrived. Refusals are returned as EngineError values; an op that is
// refused leaves the engine as it was.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sync-engine/applied.hpp"
#include "sync-engine/ids.hpp"
#include "sync-engine/text_seq.hpp"
#include "sync-engine/tree.hpp"

namespace nolvi::sync_engine {

struct TypeRegister {
  std::string kind;
  OpId writer;
  friend bool operator==(const TypeRegister&, const TypeRegister&) = default;
};

struct MoveEntry {
  OpId id;
  BlockId block = 0;
  Parent parent;
  Pos pos;
  std::optional<DeleteFrontier> frontier;
  friend bool operator==(const MoveEntry&, const MoveEntry&) = default;
};

struct TypeEntry {
  BlockId block = 0;
  std::string kind;
  OpId writer;
  friend bool operator==(const TypeEntry&, const TypeEntry&) = default;
};

using FrontierList = std::vector<std::pair<ActorId, Hlc>>;

struct Snapshot {
  ActorId actor = 0;
  Hlc clock;
  std::uint64_t counter = 0;
  std::vector<OpId> applied;
  std::vector<MoveEntry> moves;
  std::vector<TypeEntry> types;
  std::vector<TextEntry> texts;
  std::vector<OpRecord> buffered;
  std::vector<std::pair<BlockId, FrontierList>> frontiers;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

inline constexpr const char* BASELINE_RESERVED_TEXT =
    "ActorId::BASELINE is reserved for first-sync seeding";
inline constexpr const char* MOVE_LOG_ORDER_TEXT =
    "snapshot move log not strictly ascending (malformed snapshot)";
inline constexpr const char* COUNTER_EXHAUSTED_TEXT =
    "element counter exhausted — the id space is spent (malformed state)";

class Engine {
 public:
  // An empty replica run as `actor` (never the baseline actor).
  static EngineResult<Engine> create(ActorId actor);
  // The replica a snapshot describes, run as `actor`.
  static EngineResult<Engine> from_snapshot(ActorId actor, const Snapshot& snapshot);
  // One more than the largest counter of `actor`'s elements in the snapshot.
  static std::uint64_t next_counter_floor(ActorId actor, const Snapshot& snapshot);

  // Stamps, records and integrates a local op; returns it for shipping.
  EngineResult<OpRecord> commit_local(std::uint64_t now_ms, Op op);
  // A local edit of one block's visible text: deletes, then inserts.
  EngineResult<std::vector<OpRecord>> splice(std::uint64_t now_ms, BlockId block,
                                             std::uint64_t start, std::uint64_t delete_count,
                                             std::string_view text);
  // Integrates a remote op; a duplicate changes nothing. `now` is a floor
  // for the clock.
  EngineResult<void> receive(const OpRecord& record, std::uint64_t now, bool counts_as_write);
  // Retries the buffered ops until a pass integrates nothing.
  void drain_buffered();
  // Integrates a structural op of the first-sync seed (a CreateBlock of the
  // baseline actor): recorded as applied, never counted as a write.
  EngineResult<void> seed(OpRecord record);
  // Room for `blocks` more seeded blocks, for a seed that knows how many
  // follow: its containers then grow once rather than step by step.
  void reserve_blocks(std::size_t blocks);
  // Gives a seeded block its text: elements {BASELINE, 0, 1, ...}, each
  // after the one before; then retries the buffer. Nothing when the block
  // already has a text and the seeded text is empty.
  EngineResult<void> seed_text(BlockId block, std::u32string_view text);
  // The same from UTF-8 text, without a decoded copy of it in between;
  // refuses text that is not valid UTF-8, leaving the engine as it was.
  EngineResult<void> seed_text(BlockId block, std::string_view utf8_text);

  Snapshot snapshot() const;

  // Queries of the page mappings.
  std::vector<BlockId> children_of(const Parent& parent) const;
  std::optional<Pos> position_of(BlockId block) const;
  std::optional<Location> location_of(BlockId block) const;
  std::optional<Pos> head_position(const Parent& parent, std::optional<BlockId> skip) const;
  const TextSeq* text(BlockId block) const;
  // Every block's text, for checks that look across blocks.
  const std::unordered_map<BlockId, TextSeq>& texts() const { return texts_; }
  std::u32string visible_text(BlockId block) const;
  // The same text in UTF-8, and its length in characters.
  std::string visible_utf8(BlockId block) const;
  std::size_t visible_length(BlockId block) const;
  const TypeRegister* type_of(BlockId block) const;
  const std::map<ActorId, Hlc>* frontier_of(BlockId block) const;
  const std::map<ActorId, Hlc>& heads() const { return heads_; }
  const std::vector<OpRecord>& buffered() const { return buffered_; }
  // Whether a buffered insert into `block` carries the element id `id`.
  bool buffered_holds_elem(BlockId block, ElemId id) const;
  const AppliedOps& applied() const { return applied_; }
  const Tree& tree() const { return tree_; }
  ActorId actor() const { return actor_; }
  Hlc clock() const { return clock_; }
  std::uint64_t counter() const { return counter_; }

 private:
  explicit Engine(ActorId actor) : actor_(actor) {}

  // Refuses an op that could not integrate, before anything changes.
  EngineResult<void> check_integrable(const OpRecord& record) const;
  // Ops that are not received but made here must integrate at once.
  EngineResult<void> check_ready_now(const OpRecord& record) const;
  bool is_ready(const OpRecord& record) const;
  void note_op(const OpRecord& record, bool counts_as_write);
  void integrate(const OpRecord& record);
  void assign_type(BlockId block, std::string kind, const OpId& writer);
  // Refuses a seeded text for a block that already has one, as seed_text
  // does; true when there is nothing left to fill.
  EngineResult<bool> seed_text_settled(BlockId block, bool empty) const;
  // Puts an op that cannot integrate yet into the buffer.
  void hold(OpRecord record);

  ActorId actor_;
  Hlc clock_;
  std::uint64_t counter_ = 0;
  AppliedOps applied_;
  std::map<ActorId, Hlc> heads_;
  Tree tree_;
  std::unordered_map<BlockId, TypeRegister> types_;
  std::unordered_map<BlockId, TextSeq> texts_;
  std::vector<OpRecord> buffered_;
  std::set<std::pair<BlockId, ElemId>> buffered_elems_;  // the elements of buffered inserts
};

}  // namespace nolvi::sync_engine
