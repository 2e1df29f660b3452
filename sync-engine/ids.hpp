#pragma once
// Identities, the hybrid logical clock and the operation vocabulary shared by
// the merge engine, the wire codecs and the page mappings.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nolvi::sync_engine {

// One replica of a page: the device's 64-bit actor id.
using ActorId = std::uint64_t;
// The reserved actor of the first-sync seed. No engine runs as it.
inline constexpr ActorId BASELINE_ACTOR = 0;
// One block of a page; chosen by the page mappings, opaque to the engine.
using BlockId = std::uint64_t;

struct Hlc {
  std::uint64_t physical = 0;
  std::uint64_t logical = 0;
  friend auto operator<=>(const Hlc&, const Hlc&) = default;
};

struct OpId {
  Hlc clock;
  ActorId actor = 0;
  friend auto operator<=>(const OpId&, const OpId&) = default;
};

struct ElemId {
  ActorId actor = 0;
  std::uint64_t counter = 0;
  friend auto operator<=>(const ElemId&, const ElemId&) = default;
};

enum class Side : std::uint8_t { Left = 0, Right = 1 };

struct Parent {
  enum class Kind : std::uint8_t { Root = 0, Trash = 1, Block = 2 };
  Kind kind = Kind::Root;
  BlockId block = 0;  // meaningful only for Kind::Block

  static Parent root() { return {Kind::Root, 0}; }
  static Parent trash() { return {Kind::Trash, 0}; }
  static Parent of(BlockId b) { return {Kind::Block, b}; }
  bool is_block() const { return kind == Kind::Block; }
  friend bool operator==(const Parent& a, const Parent& b) {
    return a.kind == b.kind && (a.kind != Kind::Block || a.block == b.block);
  }
};

// One element of a dense position: digit first, then actor.
struct PosElem {
  std::uint32_t digit = 0;
  ActorId actor = 0;
  friend auto operator<=>(const PosElem&, const PosElem&) = default;
};

// What a block delete had seen of other actors' writes into the block.
struct DeleteFrontier {
  enum class Kind : std::uint8_t { Unrecorded = 0, Seen = 1 };
  Kind kind = Kind::Unrecorded;
  // For Seen: actors strictly ascending, at most 1024 entries.
  std::vector<std::pair<ActorId, Hlc>> seen;

  static DeleteFrontier unrecorded() { return {}; }
  static DeleteFrontier of(std::vector<std::pair<ActorId, Hlc>> entries) {
    return {Kind::Seen, std::move(entries)};
  }
  // Whether the write (actor, clock) was taken into account by the deleter.
  bool covers(ActorId actor, Hlc clock) const;
  friend bool operator==(const DeleteFrontier&, const DeleteFrontier&) = default;
};

inline constexpr std::size_t DELETE_FRONTIER_CAP = 1024;

// A refusal of the engine: malformed data or a caller error. The engine value
// that returned it must not be used again.
struct EngineError {
  std::string message;
  friend bool operator==(const EngineError&, const EngineError&) = default;
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

// A dense position of a block among its siblings: elements compared
// lexicographically, a proper prefix sorting first.
struct Pos {
  std::vector<PosElem> elems;

  static constexpr std::uint32_t MIDDLE = 0x80000000u;
  static constexpr std::uint32_t STEP = 0x10000u;
  static constexpr std::uint32_t MAX_DIGIT = 0xFFFFFFFFu;

  // A position strictly between `left` and `right` (each optional), minted
  // by `actor`. Fails when left >= right.
  static EngineResult<Pos> between(const std::optional<Pos>& left, const std::optional<Pos>& right,
                                   ActorId actor);
  // Like `between`, but keeps an actor's run of successive positions short.
  static EngineResult<Pos> after(const std::optional<Pos>& left, const std::optional<Pos>& right,
                                 ActorId actor);
  // [{0, BASELINE}, {2^31, actor}]: sorts before every ordinary position.
  static Pos head(ActorId actor);
  // The position of a block in the trash.
  static Pos trash();

  friend auto operator<=>(const Pos&, const Pos&) = default;
  friend bool operator==(const Pos&, const Pos&) = default;
};

struct CreateBlock {
  BlockId block = 0;
  Parent parent;
  Pos pos;
  std::string kind;
  friend bool operator==(const CreateBlock&, const CreateBlock&) = default;
};
struct MoveBlock {
  BlockId block = 0;
  Parent parent;
  Pos pos;
  friend bool operator==(const MoveBlock&, const MoveBlock&) = default;
};
struct DeleteBlock {
  BlockId block = 0;
  DeleteFrontier frontier;
  friend bool operator==(const DeleteBlock&, const DeleteBlock&) = default;
};
struct SetType {
  BlockId block = 0;
  std::string kind;
  friend bool operator==(const SetType&, const SetType&) = default;
};
struct InsertText {
  BlockId block = 0;
  ElemId id;
  std::optional<ElemId> anchor;
  Side side = Side::Right;
  char32_t ch = 0;
  friend bool operator==(const InsertText&, const InsertText&) = default;
};
struct DeleteText {
  BlockId block = 0;
  ElemId target;
  friend bool operator==(const DeleteText&, const DeleteText&) = default;
};

// The variant index is the wire index of the operation.
using Op = std::variant<CreateBlock, MoveBlock, DeleteBlock, SetType, InsertText, DeleteText>;

struct OpRecord {
  OpId id;
  Op op;
  friend bool operator==(const OpRecord&, const OpRecord&) = default;
};

// The block an operation addresses.
BlockId op_block(const Op& op);

// Text forms used in the engine's messages.
std::string to_text_actor(ActorId a);  // ActorId(7)
std::string to_text_block(BlockId b);  // BlockId(12)
std::string to_text(const Hlc& h);     // Hlc { physical: 42, logical: 0 }
std::string to_text(const OpId& id);   // OpId { clock: Hlc {..}, actor: ActorId(7) }
std::string to_text(const ElemId& e);  // ElemId { actor: ActorId(7), counter: 3 }

// Hybrid logical clock. A local tick for a new op made at `now_ms` (which
// must be positive: physical 0 is the seed's band).
EngineResult<Hlc> tick(Hlc clock, std::uint64_t now_ms);
// The clock after integrating a received op stamped `received`, with `now`
// as a floor for the physical part.
Hlc receive(Hlc clock, Hlc received, std::uint64_t now);

inline constexpr const char* NOW_MS_ZERO_TEXT =
    "now_ms must be positive — physical 0 is the baseline band";

}  // namespace nolvi::sync_engine
