/*
 * Keeps one replica of a page of blocks by turning edits into ops and applying ops in whatever
 * order they arrive. A local edit runs from splice through commit_local, which stamps it with a
 * clock tick and refuses it unless it can integrate at once. A remote op enters through receive,
 * which holds a text op whose anchor or target is absent until drain_buffered finds it ready. Both
 * paths check first, then record the id in applied_, let note_op raise the heads and frontiers,
 * and end in integrate. Seeding lays down the baseline without touching the clock or the heads. A
 * snapshot lists the state in a fixed order, and from_snapshot rebuilds an engine from it step by
 * step.
 */
#include "sync-engine/engine.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "sync-engine/utf8.hpp"

namespace nolvi::sync_engine {

namespace {
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Saturates instead of wrapping to 0, which would hand out used counters again. A counter_ that
// has reached U64_MAX therefore means exhausted, and splice refuses further text.
std::uint64_t plus_one(std::uint64_t v) { return v == U64_MAX ? v : v + 1; }

// Keeps the map at the highest clock seen for each actor, so late ops never lower it: with {9, 0}
// stored, {7, 0} changes nothing. An equal clock does not count as a rise either.
void raise(std::map<ActorId, Hlc>& m, ActorId actor, Hlc clock, bool* rose = nullptr) {
  auto [it, inserted] = m.try_emplace(actor, clock);
  bool up = inserted;
  if (!inserted && it->second < clock) {
    it->second = clock;
    up = true;
  }
  if (rose) *rose = up;
}

// The block an op writes into, if any.
std::optional<BlockId> written_block(const Op& op) {
  struct Visitor {
    std::optional<BlockId> operator()(const CreateBlock& o) const {
      return o.parent.is_block() ? std::optional(o.parent.block) : std::nullopt;
    }
    std::optional<BlockId> operator()(const MoveBlock& o) const {
      return o.parent.is_block() ? std::optional(o.parent.block) : std::nullopt;
    }
    // A delete is no write into a block, so it raises no frontier and cannot by itself bring
    // another deleted block back.
    std::optional<BlockId> operator()(const DeleteBlock&) const { return std::nullopt; }
    std::optional<BlockId> operator()(const SetType& o) const {
      // Such a kind is still stored by assign_type; it only leaves the block's frontier alone, so
      // it does not revive a block deleted concurrently.
      if (o.kind.starts_with("ordered:")) return std::nullopt;
      return o.block;
    }
    std::optional<BlockId> operator()(const InsertText& o) const { return o.block; }
    std::optional<BlockId> operator()(const DeleteText& o) const { return o.block; }
  };
  return std::visit(Visitor{}, op);
}

constexpr const char* SEEDED_TWICE_TEXT = "a block is seeded at most once";

EngineError duplicate_elem(ElemId id) {
  return EngineError{"duplicate element id " + to_text(id) +
                     ", in a block's sequence (malformed op stream)"};
}
}  // namespace

EngineResult<Engine> Engine::create(ActorId actor) {
  // Seeds use the baseline actor's ids and note_op skips that actor, so an engine running under it
  // would keep its own ops out of heads_.
  if (actor == BASELINE_ACTOR) return std::unexpected(EngineError{BASELINE_RESERVED_TEXT});
  return Engine(actor);
}

// The lowest counter above all of the actor's element ids in the snapshot, or 0 when it has none.
// Waiting inserts count too, because their ids are taken although no sequence holds them yet:
// elements 3 and 7 in the texts and a waiting 9 give 10.
std::uint64_t Engine::next_counter_floor(ActorId actor, const Snapshot& snapshot) {
  std::uint64_t floor = 0;
  for (const TextEntry& t : snapshot.texts) {
    for (const TextElem& e : t.elems) {
      if (e.id.actor == actor) floor = std::max(floor, plus_one(e.id.counter));
    }
  }
  for (const OpRecord& r : snapshot.buffered) {
    if (const auto* ins = std::get_if<InsertText>(&r.op); ins && ins->id.actor == actor) {
      floor = std::max(floor, plus_one(ins->id.counter));
    }
  }
  return floor;
}

// Null means the block has no sequence at all, which differs from an empty one: seeding a block
// with no text still creates its sequence, and seed_text_settled tells the two cases apart.
const TextSeq* Engine::text(BlockId block) const {
  auto it = texts_.find(block);
  return it == texts_.end() ? nullptr : &it->second;
}

std::u32string Engine::visible_text(BlockId block) const {
  const TextSeq* t = text(block);
  return t ? t->visible_chars() : std::u32string();
}

std::string Engine::visible_utf8(BlockId block) const {
  const TextSeq* t = text(block);
  return t ? t->visible_utf8() : std::string();
}

std::size_t Engine::visible_length(BlockId block) const {
  const TextSeq* t = text(block);
  return t ? t->visible_size() : 0;
}

const TypeRegister* Engine::type_of(BlockId block) const {
  auto it = types_.find(block);
  return it == types_.end() ? nullptr : &it->second;
}

const std::map<ActorId, Hlc>* Engine::frontier_of(BlockId block) const {
  auto it = tree_.frontiers().find(block);
  return it == tree_.frontiers().end() ? nullptr : &it->second;
}

std::optional<Location> Engine::location_of(BlockId block) const {
  auto it = tree_.locations().find(block);
  if (it == tree_.locations().end()) return std::nullopt;
  return it->second;
}

std::optional<Pos> Engine::position_of(BlockId block) const {
  auto loc = location_of(block);
  if (!loc) return std::nullopt;
  return loc->pos;
}

std::vector<BlockId> Engine::children_of(const Parent& parent) const {
  std::vector<BlockId> out;
  if (const OrderedChildren* kids = tree_.ordered_children(parent)) {
    out.reserve(kids->size());
    for (const ChildKey& k : *kids) out.push_back(k.block);
  }
  return out;
}

// Gives this actor's head position only if it sorts strictly before the first child, ignoring
// `skip` (say, a block that is itself being moved). Nothing means the head position would not come
// first, so another one has to be found.
std::optional<Pos> Engine::head_position(const Parent& parent, std::optional<BlockId> skip) const {
  const Pos h = Pos::head(actor_);
  std::optional<Pos> first;
  if (const OrderedChildren* kids = tree_.ordered_children(parent)) {
    for (const ChildKey& k : *kids) {
      if (skip && k.block == *skip) continue;
      first = *k.pos;
      break;
    }
  }
  if (!first) return h;
  const auto& p = first->elems;
  if (p.empty()) return std::nullopt;
  const std::size_t n = std::min<std::size_t>(2, p.size());
  // The first differing element decides. When all compared elements are equal, the shorter
  // position sorts first, so the head position wins only against a first child with more than two
  // elements.
  for (std::size_t i = 0; i < n; ++i) {
    if (h.elems[i] != p[i]) {
      if (h.elems[i] < p[i]) return h;
      return std::nullopt;
    }
  }
  if (p.size() > 2) return h;
  return std::nullopt;
}

bool Engine::buffered_holds_elem(BlockId block, ElemId id) const {
  return buffered_elems_.contains({block, id});
}

void Engine::hold(OpRecord record) {
  // The element id is read before the record is moved away. buffered_elems_ must match the inserts
  // in buffered_, since check_integrable relies on it to find duplicates among waiting ops.
  if (const auto* ins = std::get_if<InsertText>(&record.op))
    buffered_elems_.insert({ins->block, ins->id});
  buffered_.push_back(std::move(record));
}

// Refuses ops that could never integrate, whatever arrives later, and changes nothing. Only
// inserts can fail here; a missing anchor is no error at this point, because is_ready treats it as
// a reason to wait.
EngineResult<void> Engine::check_integrable(const OpRecord& record) const {
  const auto* ins = std::get_if<InsertText>(&record.op);
  if (!ins) return {};
  if (!ins->anchor && ins->side == Side::Left) {
    return std::unexpected(
        EngineError{"a document-start insert must anchor Side::Right (malformed op)"});
  }
  const TextSeq* seq = text(ins->block);
  // Waiting inserts are searched as well. Otherwise two different ops carrying one element id
  // could both be held, and the second would fail inside integrate, where the result is dropped.
  if ((seq && seq->contains(ins->id)) || buffered_holds_elem(ins->block, ins->id)) {
    return std::unexpected(duplicate_elem(ins->id));
  }
  return {};
}

// For local and seed ops, which are never held: what receive would keep waiting is an error here.
// Only text ops can be unready, so the last message is left to inserts.
EngineResult<void> Engine::check_ready_now(const OpRecord& record) const {
  if (auto ok = check_integrable(record); !ok) return ok;
  if (is_ready(record)) return {};
  if (std::holds_alternative<DeleteText>(record.op))
    return std::unexpected(EngineError{TEXT_DELETE_ABSENT});
  return std::unexpected(EngineError{"a text insert integrates only once its parent is present"});
}

bool Engine::is_ready(const OpRecord& record) const {
  if (const auto* ins = std::get_if<InsertText>(&record.op)) {
    // An insert without an anchor needs no existing sequence; integrate creates one for the block
    // when there is none.
    if (!ins->anchor) return true;
    const TextSeq* seq = text(ins->block);
    return seq && seq->contains(*ins->anchor);
  }
  if (const auto* del = std::get_if<DeleteText>(&record.op)) {
    const TextSeq* seq = text(del->block);
    return seq && seq->contains(del->target);
  }
  return true;
}

// Must run for held ops too: receive calls it before testing readiness, so a text op still waiting
// for its anchor already counts as a write and can revive a deleted block. With counts_as_write
// false only the head rises.
void Engine::note_op(const OpRecord& record, bool counts_as_write) {
  const ActorId actor = record.id.actor;
  if (actor == BASELINE_ACTOR) return;
  raise(heads_, actor, record.id.clock);
  if (!counts_as_write) return;
  const std::optional<BlockId> d = written_block(record.op);
  if (!d) return;
  bool rose = false;
  raise(tree_.frontiers()[*d], actor, record.id.clock, &rose);
  // A clock at or below the actor's frontier adds nothing that an earlier call has not already
  // weighed against the deletes.
  if (!rose) return;
  // A new write into the subtree of an applied delete that did not see it
  // brings the deleted block back: redo from that delete.
  for (const OpId& del : tree_.seen_deletes()) {
    const std::size_t idx = tree_.index_of(del);
    const MoveLogEntry& e = tree_.log()[idx];
    if (e.held || e.id.actor == actor) continue;
    // The binary search needs the subtree recorded with the delete to be sorted by block id.
    if (!std::binary_search(e.subtree.begin(), e.subtree.end(), *d)) continue;
    if (e.frontier->covers(actor, record.id.clock)) continue;
    tree_.undo_to(idx);
    tree_.redo_from(idx);
    // One redo from this delete replays the later log entries as well. Leaving at once also means
    // that neither `e` nor the set being walked is used after the tree has changed.
    return;
  }
}

void Engine::assign_type(BlockId block, std::string kind, const OpId& writer) {
  // One look-up: a block seen for the first time gets its entry here.
  auto [it, fresh] = types_.try_emplace(block);
  // The highest op id wins, so replicas agree whatever the arrival order: {5, 0} then {7, 0} and
  // the reverse both keep the kind from {7, 0}. A fresh entry is filled without comparing, as its
  // default writer is no real op.
  if (fresh || it->second.writer < writer) {
    it->second.kind = std::move(kind);
    it->second.writer = writer;
  }
}

void Engine::integrate(const OpRecord& r) {
  // Every refusal below was ruled out before the op was recorded
  // (check_integrable and is_ready), so the results carry no error here.
  struct Visitor {
    Engine& e;
    const OpId& id;
    void operator()(const CreateBlock& o) const {
      e.tree_.apply_move(id, o.block, o.parent, o.pos, std::nullopt);
      e.assign_type(o.block, o.kind, id);
    }
    void operator()(const MoveBlock& o) const {
      e.tree_.apply_move(id, o.block, o.parent, o.pos, std::nullopt);
    }
    void operator()(const DeleteBlock& o) const {
      // A delete is a move to the trash. It carries the frontier its author had seen, which
      // note_op later compares with new writes to decide whether the block comes back.
      e.tree_.apply_move(id, o.block, Parent::trash(), Pos::trash(), o.frontier);
    }
    void operator()(const SetType& o) const { e.assign_type(o.block, o.kind, id); }
    void operator()(const InsertText& o) const {
      (void)e.texts_[o.block].insert(o.id, o.anchor, o.side, o.ch);
    }
    void operator()(const DeleteText& o) const { (void)e.texts_[o.block].delete_elem(o.target); }
  };
  std::visit(Visitor{*this, r.id}, r.op);
}

void Engine::drain_buffered() {
  bool progress = true;
  // One pass may not be enough, because an integrated insert can be the anchor of an op already
  // passed over. With C waiting on B and B on A, held in that order, the arrival of A lets pass
  // one integrate B and pass two C. The loop ends after a pass that integrates nothing.
  while (progress && !buffered_.empty()) {
    progress = false;
    std::vector<OpRecord> pending;
    pending.swap(buffered_);
    for (OpRecord& r : pending) {
      if (is_ready(r)) {
        if (const auto* ins = std::get_if<InsertText>(&r.op))
          buffered_elems_.erase({ins->block, ins->id});
        integrate(r);
        progress = true;
      } else {
        // Pushed back directly and not through hold, since its element id was never taken out of
        // buffered_elems_.
        buffered_.push_back(std::move(r));
      }
    }
  }
}

EngineResult<OpRecord> Engine::commit_local(std::uint64_t now_ms, Op op) {
  // The new time stays in `t` until the checks have passed, so a refused op leaves the clock and
  // the rest of the state as they were.
  auto t = tick(clock_, now_ms);
  if (!t) return std::unexpected(t.error());
  OpRecord record{OpId{*t, actor_}, std::move(op)};
  if (auto ok = check_ready_now(record); !ok) return std::unexpected(ok.error());
  clock_ = *t;
  // A local id is later than every id applied so far (the clock covers them
  // all), so it goes at the end of the set, where the set looks first.
  applied_.insert(record.id);
  if (const auto* ins = std::get_if<InsertText>(&record.op); ins && ins->id.actor == actor_) {
    counter_ = std::max(counter_, plus_one(ins->id.counter));
  }
  note_op(record, true);
  integrate(record);
  return record;
}

EngineResult<std::vector<OpRecord>> Engine::splice(std::uint64_t now_ms, BlockId block,
                                                   std::uint64_t start, std::uint64_t delete_count,
                                                   std::string_view text_in) {
  if (now_ms == 0) return std::unexpected(EngineError{NOW_MS_ZERO_TEXT});
  auto chars = utf8::decode(text_in);
  if (!chars) return std::unexpected(EngineError{"splice text is not valid UTF-8"});
  const TextSeq* seq = text(block);
  // A copy of the visible elements from before the edit. The delete loop can index it from start
  // to end without positions shifting as elements vanish, and the left neighbour is looked up in
  // it afterwards.
  const std::vector<std::pair<ElemId, char32_t>> v =
      seq ? seq->visible() : decltype(seq->visible()){};
  // Saturating keeps the range test honest: start 5 with a delete_count of U64_MAX would wrap to 4
  // and pass for a text of 10 characters, while U64_MAX is refused.
  const std::uint64_t end = delete_count > U64_MAX - start ? U64_MAX : start + delete_count;
  if (end > v.size()) {
    return std::unexpected(EngineError{
        fmt::format("splice range {}..{} exceeds visible length {}", start, end, v.size())});
  }
  // Checked before the first delete, so a splice with too few counters left changes nothing.
  // Without it plus_one would saturate and give two characters the same id.
  if (chars->size() > U64_MAX - counter_)
    return std::unexpected(EngineError{COUNTER_EXHAUSTED_TEXT});

  std::vector<OpRecord> out;
  out.reserve(static_cast<std::size_t>(delete_count) + chars->size());
  for (std::uint64_t i = start; i < end; ++i) {
    auto r = commit_local(now_ms, DeleteText{block, v[i].first});
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  if (chars->empty()) return out;

  // The first character goes right before the element that follows the
  // left neighbour in document order, tombstones included.
  std::optional<ElemId> anchor;
  // No anchor with Side::Right is the document-start insert, the only unanchored form
  // check_integrable accepts. It remains the choice for a block with no sequence or one without
  // roots.
  Side side = Side::Right;
  seq = text(block);
  // Follows left children to the end, which yields the first element in document order of the
  // subtree under `from`.
  auto leftmost_below = [&](ElemId from) {
    ElemId cur = from;
    while (auto below = seq->first_child(cur, Side::Left)) cur = *below;
    return cur;
  };
  if (seq) {
    if (start > 0) {
      const ElemId l = v[static_cast<std::size_t>(start - 1)].first;
      // A right subtree under the left neighbour holds whatever follows it, so the new character
      // becomes the left child of that subtree's first element. If c is the right child of a,
      // inserting b between them anchors b left of c; appending after c, which has no right child,
      // anchors right of c.
      if (auto right = seq->first_child(l, Side::Right)) {
        anchor = leftmost_below(*right);
        side = Side::Left;
      } else {
        anchor = l;
      }
    } else if (!seq->roots().empty()) {
      anchor = leftmost_below(seq->roots().front());
      side = Side::Left;
    }
  }
  for (char32_t ch : *chars) {
    const ElemId id{actor_, counter_};
    // Advanced before the commit, so the id is spent even if commit_local refuses the op.
    counter_ = plus_one(counter_);
    auto r = commit_local(now_ms, InsertText{block, id, anchor, side, ch});
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
    // Each further character hangs to the right of the one before, so the text forms a chain. The
    // anchor is present every time because commit_local has just integrated it.
    anchor = id;
    side = Side::Right;
  }
  return out;
}

EngineResult<void> Engine::receive(const OpRecord& record, std::uint64_t now,
                                   bool counts_as_write) {
  // Must come before check_integrable, which would report a repeated insert as a duplicate
  // element; receiving an op again is a success that changes nothing.
  if (applied_.contains(record.id)) return {};
  if (auto ok = check_integrable(record); !ok) return ok;
  // Recorded even if the op ends up held, so a second copy of a waiting op is ignored too.
  applied_.insert(record.id);
  note_op(record, counts_as_write);
  clock_ = sync_engine::receive(clock_, record.id.clock, now);
  // This actor's own elements can come back from another replica, for example after its state was
  // lost. Raising the counter keeps their ids from being handed out again.
  if (const auto* ins = std::get_if<InsertText>(&record.op); ins && ins->id.actor == actor_) {
    counter_ = std::max(counter_, plus_one(ins->id.counter));
  }
  if (is_ready(record)) {
    integrate(record);
    // Only an integrated op can make others ready, so a held one triggers no drain.
    drain_buffered();
  } else {
    hold(record);
  }
  return {};
}

void Engine::reserve_blocks(std::size_t blocks) {
  tree_.reserve(blocks);
  types_.reserve(types_.size() + blocks);
  texts_.reserve(texts_.size() + blocks);
}

// Unlike receive, a repeated id is an error here, and an op that is not ready is refused instead
// of held. The clock, heads and frontiers are not touched.
EngineResult<void> Engine::seed(OpRecord record) {
  if (applied_.contains(record.id))
    return std::unexpected(EngineError{"a structural seed seq is used at most once"});
  auto* create = std::get_if<CreateBlock>(&record.op);
  if (create) {
    const TypeRegister* t = type_of(create->block);
    // Catches a second create of the same block under a different seed id, which the test of
    // applied_ cannot see.
    if (t && t->writer.actor == BASELINE_ACTOR)
      return std::unexpected(EngineError{SEEDED_TWICE_TEXT});
  }
  if (auto ok = check_ready_now(record); !ok) return ok;
  // A seed's ops are the baseline actor's ids in turn: each one only
  // lengthens the counted band of the set.
  applied_.insert(record.id);
  if (create) {
    // The record is ours: its position and kind move into the state rather
    // than being copied.
    tree_.apply_move(record.id, create->block, create->parent, std::move(create->pos),
                     std::nullopt);
    assign_type(create->block, std::move(create->kind), record.id);
  } else {
    integrate(record);
  }
  return {};
}

// False means the block has no sequence and the caller must fill one. True means a sequence exists
// and the seed is empty, so nothing is left to do. An error means the block was seeded before, or
// that real text would meet existing text.
EngineResult<bool> Engine::seed_text_settled(BlockId block, bool empty) const {
  auto it = texts_.find(block);
  if (it == texts_.end()) return false;
  if (it->second.contains(ElemId{BASELINE_ACTOR, 0}))
    return std::unexpected(EngineError{SEEDED_TWICE_TEXT});
  if (!empty) {
    return std::unexpected(EngineError{"a non-empty seed requires first contact — no text state"});
  }
  return true;
}

EngineResult<void> Engine::seed_text(BlockId block, std::u32string_view text) {
  auto settled = seed_text_settled(block, text.empty());
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (*settled) return {};
  texts_[block].fill_chain(BASELINE_ACTOR, text);
  // Ops that arrived ahead of the seed may be waiting for its elements, so they are retried once
  // the chain exists.
  drain_buffered();
  return {};
}

EngineResult<void> Engine::seed_text(BlockId block, std::string_view utf8_text) {
  // A seed's block has no text yet: its sequence is made and filled with
  // one look-up.
  auto [it, fresh] = texts_.try_emplace(block);
  if (!fresh) {
    auto settled = seed_text_settled(block, utf8_text.empty());
    // False cannot occur here, as the entry was already in texts_; the answer is either an error
    // or nothing to do.
    if (!settled) return std::unexpected(std::move(settled.error()));
    return {};
  }
  if (!it->second.fill_chain(BASELINE_ACTOR, utf8_text)) {
    // Takes back the entry made above, so the block has no sequence again and a later valid seed
    // still counts as first contact.
    texts_.erase(it);
    return std::unexpected(EngineError{"seed text is not valid UTF-8"});
  }
  drain_buffered();
  return {};
}

Snapshot Engine::snapshot() const {
  Snapshot s;
  s.actor = actor_;
  s.clock = clock_;
  s.counter = counter_;
  s.applied.assign(applied_.begin(), applied_.end());
  s.moves.reserve(tree_.log().size());
  for (const MoveLogEntry& e : tree_.log())
    s.moves.push_back({e.id, e.block, e.parent, e.pos, e.frontier});
  s.types.reserve(types_.size());
  for (const auto& [block, reg] : types_) s.types.push_back({block, reg.kind, reg.writer});
  // types_ is not walked in block order, so it is sorted to make equal states give equal lists.
  // The texts and frontiers below are sorted for the same reason.
  std::sort(s.types.begin(), s.types.end(),
            [](const auto& a, const auto& b) { return a.block < b.block; });
  s.texts.reserve(texts_.size());
  for (const auto& [block, seq] : texts_) s.texts.push_back({block, seq.entries()});
  std::sort(s.texts.begin(), s.texts.end(),
            [](const auto& a, const auto& b) { return a.block < b.block; });
  s.buffered = buffered_;
  // Held ops are stored in arrival order, which differs between replicas; ordering by id removes
  // that difference.
  std::sort(s.buffered.begin(), s.buffered.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const auto& [block, m] : tree_.frontiers())
    s.frontiers.emplace_back(block, FrontierList(m.begin(), m.end()));
  std::sort(s.frontiers.begin(), s.frontiers.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return s;
}

EngineResult<Engine> Engine::from_snapshot(ActorId actor, const Snapshot& snap) {
  auto made = create(actor);
  if (!made) return made;
  Engine e = std::move(*made);
  // The stored counter alone may be too low for this actor: with a counter of 4 and an element 9
  // of the actor in the texts, the floor of 10 wins.
  e.counter_ = std::max(snap.counter, next_counter_floor(actor, snap));
  e.applied_.insert(snap.applied.begin(), snap.applied.end());
  // Every op the state holds counts as applied, so that receiving it again
  // changes nothing, and the clock covers all of them, so that no local op
  // is ever stamped with an id the state already holds. A snapshot written
  // by an engine already satisfies both.
  for (const MoveEntry& m : snap.moves) e.applied_.insert(m.id);
  for (const TypeEntry& t : snap.types) e.applied_.insert(t.writer);
  for (const OpRecord& r : snap.buffered) e.applied_.insert(r.id);
  // (Seed ops live in a band of their own, physical time 0, that local
  // ops never use, so they need no covering.)
  e.clock_ = snap.clock;
  for (const OpId& id : e.applied_) {
    if (id.actor != BASELINE_ACTOR) e.clock_ = std::max(e.clock_, id.clock);
  }
  // The snapshot has no heads of its own; they are rebuilt from the applied ids, which by now
  // include those of the moves, types and waiting ops.
  for (const OpId& id : e.applied_) {
    if (id.actor != BASELINE_ACTOR) raise(e.heads_, id.actor, id.clock);
  }
  // Empty frontier lists and a waiting op listed twice are dropped: a
  // replica that received the same ops holds none of them, and equal states
  // must write equal bytes.
  for (const auto& [block, list] : snap.frontiers) {
    if (list.empty()) continue;
    // Written directly and not through note_op, and before the moves are applied, just as receive
    // raises frontiers ahead of integrate.
    auto& m = e.tree_.frontiers()[block];
    for (const auto& [a, clock] : list) raise(m, a, clock);
  }
  for (std::size_t i = 1; i < snap.moves.size(); ++i) {
    // Ids must rise strictly, so an equal pair is refused as well; a log of one entry or none
    // passes.
    if (!(snap.moves[i - 1].id < snap.moves[i].id))
      return std::unexpected(EngineError{MOVE_LOG_ORDER_TEXT});
  }
  for (const MoveEntry& m : snap.moves)
    e.tree_.apply_move(m.id, m.block, m.parent, m.pos, m.frontier);
  for (const TypeEntry& t : snap.types) e.assign_type(t.block, t.kind, t.writer);
  // A text entry with no elements is kept as an empty sequence: the seed
  // gives every block a sequence, content or not, and writes it out, so a
  // page reloaded from its snapshot must hold the same sequences as the page
  // seeded afresh, or the two write different bytes for one state.
  for (const TextEntry& t : snap.texts) {
    TextSeq& seq = e.texts_[t.block];
    seq.reserve(t.elems.size());
    for (const TextElem& el : t.elems) {
      // Here the result is checked, unlike in integrate, because these elements have not been
      // through check_integrable.
      if (auto ok = seq.insert(el.id, el.anchor, el.side, el.ch); !ok)
        return std::unexpected(ok.error());
      // Deleted elements are inserted first and then marked, since other elements may be anchored
      // to them.
      if (el.deleted) (void)seq.delete_elem(el.id);
    }
  }
  // Buffered ops integrate later, when their dependencies arrive; refuse
  // now the ones that could never integrate.
  std::set<OpId> held;
  for (const OpRecord& r : snap.buffered) {
    // Skipping the repeat has to come first: the first copy's element id is already in
    // buffered_elems_, so check_integrable would refuse the whole snapshot over the second.
    if (!held.insert(r.id).second) continue;
    if (auto ok = e.check_integrable(r); !ok) return std::unexpected(ok.error());
    e.hold(r);
  }
  return e;
}

}  // namespace nolvi::sync_engine
