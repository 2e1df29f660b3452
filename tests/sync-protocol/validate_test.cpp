/*
 * Pins down what the validators accept and refuse, with the exact refusal text, using tables of
 * hand-built ops and edited snapshots. check_op judges a record against the actor its envelope
 * names, check_op_in_state compares it with what an engine already holds, and check_snapshot
 * judges a whole snapshot. The state tests share one small engine, and rich_snapshot extends it so
 * that the snapshot edits have entries to damage. Some inputs also go to the engine itself, to
 * hold it and the validators to the same answer.
 */
#include "sync-protocol/validate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "sync-mappings-wire/snapshot.hpp"

namespace nolvi::sync_protocol {
namespace {

using namespace sync_engine;
using Kind = PayloadInvalid::Kind;

// Exclusive limit for clock parts: BOUND - 1 still passes and BOUND is refused. Element counters
// equal to it are refused too.
constexpr std::uint64_t BOUND = NUMERIC_BOUND;

// The actor goes into the op id alone, so a case can give the envelope or the text element a
// different one.
OpRecord rec(ActorId actor, std::uint64_t physical, Op op, std::uint64_t logical = 0) {
  return OpRecord{OpId{Hlc{physical, logical}, actor}, std::move(op)};
}

std::string outcome(const Validation& v) { return v ? std::string("ok") : v.error().text(); }

// Actors run from 1 to n, strictly ascending and without the baseline actor 0, and the physical
// clock is nonzero. Only the length is left to refuse: 1024 entries pass, 1025 do not.
DeleteFrontier frontier_of_size(std::size_t n) {
  std::vector<std::pair<ActorId, Hlc>> seen;
  for (std::size_t i = 0; i < n; ++i) seen.emplace_back(i + 1, Hlc{1, 0});
  return DeleteFrontier::of(std::move(seen));
}

TEST(PayloadInvalid, Texts) {
  EXPECT_EQ((PayloadInvalid{Kind::UnknownVersion, std::nullopt, 0, 0}).text(),
            "unknown payload version None");
  EXPECT_EQ((PayloadInvalid{Kind::UnknownVersion, 3, 0, 0}).text(),
            "unknown payload version Some(3)");
  EXPECT_EQ((PayloadInvalid{Kind::TooLarge, std::nullopt, 70000, 65536}).text(),
            "payload of 70000 bytes exceeds the 65536-byte cap");
  EXPECT_EQ(PayloadInvalid::of(Kind::Undecodable).text(), "payload does not decode");
  EXPECT_EQ(PayloadInvalid::of(Kind::BufferedDuplicate).text(),
            "text element id already held by a buffered insert");
}

TEST(ValidateOp, EachRefusalWithItsText) {
  Pos p{{{Pos::MIDDLE, 7}}};
  struct Case {
    const char* name;
    OpRecord record;
    // The case minted by the baseline actor sets this to 0 as well. With 7 the record would also
    // disagree with its envelope, and the expected text would depend on which check runs first.
    ActorId envelope;
    std::string want;
  } cases[] = {
      {"a plain op passes", rec(7, 1, SetType{1, "p"}), 7, "ok"},
      {"physical just below the bound", rec(7, BOUND - 1, SetType{1, "p"}, BOUND - 1), 7, "ok"},
      {"physical at the bound", rec(7, BOUND, SetType{1, "p"}), 7, "HLC at a numeric bound"},
      {"logical at the bound", rec(7, 1, SetType{1, "p"}, BOUND), 7, "HLC at a numeric bound"},
      {"physical 0", rec(7, 0, SetType{1, "p"}), 7, "HLC at a numeric bound"},
      {"minted by the baseline actor", rec(0, 1, SetType{1, "p"}), 0,
       "op id minted by the BASELINE actor"},
      {"another actor than the envelope's", rec(8, 1, SetType{1, "p"}), 7,
       "payload disagrees with its envelope coordinates"},
      {"create under the trash", rec(7, 1, CreateBlock{1, Parent::trash(), p, "p"}), 7,
       "create or move names the trash as its parent"},
      {"move into the trash", rec(7, 1, MoveBlock{1, Parent::trash(), p}), 7,
       "create or move names the trash as its parent"},
      {"delete frontier of 1024", rec(7, 1, DeleteBlock{1, frontier_of_size(1024)}), 7, "ok"},
      {"delete frontier of 1025", rec(7, 1, DeleteBlock{1, frontier_of_size(1025)}), 7,
       "delete frontier past 1024 entries"},
      {"frontier actors 3 then 3",
       rec(7, 1, DeleteBlock{1, DeleteFrontier::of({{3, {1, 0}}, {3, {2, 0}}})}), 7,
       "frontier not strictly ascending"},
      {"frontier naming the baseline actor",
       rec(7, 1, DeleteBlock{1, DeleteFrontier::of({{0, {1, 0}}})}), 7,
       "op id minted by the BASELINE actor"},
      {"frontier clock at physical 0", rec(7, 1, DeleteBlock{1, DeleteFrontier::of({{3, {0, 0}}})}),
       7, "HLC at a numeric bound"},
      {"unrecorded frontier", rec(7, 1, DeleteBlock{1, DeleteFrontier::unrecorded()}), 7, "ok"},
      {"insert without anchor on the right",
       rec(7, 1, InsertText{1, {7, 1}, std::nullopt, Side::Right, U'x'}), 7, "ok"},
      {"insert without anchor on the left",
       rec(7, 1, InsertText{1, {7, 1}, std::nullopt, Side::Left, U'x'}), 7,
       "anchor shape the sequence cannot hold"},
      {"insert anchored on itself",
       rec(7, 1, InsertText{1, {7, 1}, ElemId{7, 1}, Side::Left, U'x'}), 7,
       "anchor shape the sequence cannot hold"},
      {"element counter at the bound",
       rec(7, 1, InsertText{1, {7, BOUND}, std::nullopt, Side::Right, U'x'}), 7,
       "element counter past its sanctioned ceiling"},
      {"anchor counter at the bound",
       rec(7, 1, InsertText{1, {7, 1}, ElemId{2, BOUND}, Side::Right, U'x'}), 7,
       "element counter past its sanctioned ceiling"},
      {"element of the baseline actor",
       rec(7, 1, InsertText{1, {0, 1}, std::nullopt, Side::Right, U'x'}), 7,
       "op id minted by the BASELINE actor"},
      {"element of another actor",
       rec(7, 1, InsertText{1, {8, 1}, std::nullopt, Side::Right, U'x'}), 7,
       "payload disagrees with its envelope coordinates"},
      {"text delete target at the bound", rec(7, 1, DeleteText{1, {2, BOUND}}), 7,
       "element counter past its sanctioned ceiling"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(validate::check_op(c.record, c.envelope)), c.want) << c.name;
}

// The tests quote these element ids literally. The counter runs on across blocks, so "ab" in block
// 1 takes 0 and 1, and "c" in block 2 takes 2; adding or reordering a splice shifts the ids and
// changes what the cases mean.
Engine engine_with_two_texts() {
  Engine e = std::move(*Engine::create(1));
  EXPECT_TRUE(e.commit_local(
      1, CreateBlock{1, Parent::root(), *Pos::between(std::nullopt, std::nullopt, 1), "p"}));
  EXPECT_TRUE(e.commit_local(2, CreateBlock{2, Parent::root(), Pos::head(1), "p"}));
  EXPECT_TRUE(e.splice(3, 1, 0, 0, "ab"));  // elements {1, 0} and {1, 1}
  EXPECT_TRUE(e.splice(4, 2, 0, 0, "c"));   // element {1, 2}
  // Actor 0 at physical 0 is an op id check_op refuses, so this op goes straight to the engine.
  // Its element sits in block 2, ready to be named as an anchor from block 1.
  EXPECT_TRUE(
      e.receive(rec(0, 0, InsertText{2, {0, 5}, std::nullopt, Side::Right, U's'}), 1, false));
  return e;
}

// check_op is not run here, so a record may break its rules. Actor 7 inserting element {1, 1}
// would fail there on the actor, but here it reaches the duplicate element refusal.
TEST(ValidateOp, AgainstTheEngineState) {
  Engine e = engine_with_two_texts();
  ASSERT_TRUE(e.text(1)->contains(ElemId{1, 0}));
  ASSERT_TRUE(e.text(2)->contains(ElemId{1, 2}));
  // The splice of "ab" at time 3 minted element {1, 0} first: the same op
  // again is a duplicate, accepted although its element is held.
  auto first_insert = std::find_if(e.applied().begin(), e.applied().end(), [](const OpId& id) {
    return id.actor == 1 && id.clock.physical == 3;
  });
  ASSERT_NE(first_insert, e.applied().end());
  // A known op id outweighs a held element id: this record passes, while the new op by actor 7 at
  // time 9 that inserts the held element {1, 1} is refused.
  OpRecord applied{*first_insert, InsertText{1, {1, 0}, std::nullopt, Side::Right, U'a'}};
  // An anchor the engine has not seen is no error, since its insert may still arrive: {3, 3}
  // passes. {1, 2} is known to sit in block 2, so it is refused under block 1. {0, 5} sits in
  // block 2 as well but passes as an anchor, because it is a baseline element.
  struct Case {
    const char* name;
    OpRecord record;
    std::string want;
  } cases[] = {
      {"a fresh element", rec(7, 9, InsertText{1, {7, 1}, ElemId{1, 1}, Side::Right, U'x'}), "ok"},
      {"an element id the block holds",
       rec(7, 9, InsertText{1, {1, 1}, std::nullopt, Side::Right, U'x'}),
       "duplicate text element id"},
      {"anchored on another block's element",
       rec(7, 9, InsertText{1, {7, 1}, ElemId{1, 2}, Side::Right, U'x'}),
       "text op addressed under the wrong block"},
      {"anchored on a baseline element elsewhere",
       rec(7, 9, InsertText{1, {7, 1}, ElemId{0, 5}, Side::Right, U'x'}), "ok"},
      {"anchor not yet present", rec(7, 9, InsertText{1, {7, 1}, ElemId{3, 3}, Side::Right, U'x'}),
       "ok"},
      {"deleting another block's element", rec(7, 9, DeleteText{1, {1, 2}}),
       "text op addressed under the wrong block"},
      {"deleting an element of this block", rec(7, 9, DeleteText{2, {1, 2}}), "ok"},
      {"an op already applied", applied, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(validate::check_op_in_state(e, c.record)), c.want) << c.name;
}

// A hostile peer sends two inserts that claim one element id, both waiting
// for an anchor that has not arrived. The first is buffered; the second is
// refused by validation, as the round handles any invalid payload, so the
// engine never meets the refusal it would give and its state stays as it was.
TEST(ValidateOp, AnElementIdABufferedInsertHoldsIsRefused) {
  Engine e = engine_with_two_texts();
  // The engine does not hold the anchor {7, 0} that both ops name, so the claim on {7, 1} lives in
  // the buffer and not in the text.
  const ElemId claimed{7, 1};
  const OpRecord first = rec(7, 9, InsertText{1, claimed, ElemId{7, 0}, Side::Right, U'x'});
  const OpRecord second = rec(7, 10, InsertText{1, claimed, ElemId{7, 0}, Side::Right, U'y'});
  // What the round does with a received op: validate, then apply.
  auto handle = [&](const OpRecord& r) -> std::string {
    // Returning at the first refusal keeps a refused op away from receive, which is what leaves
    // the engine state untouched.
    if (auto v = validate::check_op(r, 7); !v) return v.error().text();
    if (auto v = validate::check_op_in_state(e, r); !v) return v.error().text();
    auto applied = e.receive(r, 1, true);
    return applied ? "ok" : applied.error().message;
  };
  ASSERT_EQ(handle(first), "ok");
  // Shows that the first op is waiting. Had it entered the text, the second would be refused as a
  // duplicate of a held element, with a different message.
  ASSERT_EQ(e.buffered().size(), 1u);
  const auto before = sync_mappings_wire::codec::encode_snapshot(e.snapshot());
  EXPECT_EQ(handle(second), "text element id already held by a buffered insert");
  EXPECT_EQ(sync_mappings_wire::codec::encode_snapshot(e.snapshot()), before);

  // The same op again is a duplicate and changes nothing; the same element
  // id in another block's text is that block's own.
  EXPECT_EQ(outcome(validate::check_op_in_state(e, first)), "ok");
  EXPECT_EQ(outcome(validate::check_op_in_state(
                e, rec(7, 11, InsertText{2, claimed, ElemId{7, 0}, Side::Right, U'z'}))),
            "ok");
  // Without the check the engine refuses the second op itself: the two agree.
  EXPECT_FALSE(e.receive(second, 1, true));
}

// A snapshot with every list filled: texts, a deleted block with a recorded
// frontier, per-block frontiers and a buffered op.
Snapshot rich_snapshot() {
  Engine e = engine_with_two_texts();
  EXPECT_TRUE(e.receive(rec(5, 10, CreateBlock{3, Parent::of(1), Pos::head(5), "p"}), 1, true));
  // Puts a trash entry with a frontier into the move log. The frontier names the clock of actor
  // 5's create, (10, 0), received just before.
  EXPECT_TRUE(e.commit_local(11, DeleteBlock{2, DeleteFrontier::of({{5, {10, 0}}})}));
  // A text delete whose target has not arrived is buffered.
  EXPECT_TRUE(e.receive(rec(5, 12, DeleteText{1, {5, 40}}), 1, true));
  Snapshot s = e.snapshot();
  // Several edits overwrite buffered.front(), and one erases the last applied id, which must
  // belong to this op. It does because the op comes last and has the highest clock, 12; a later
  // step here would break that case.
  EXPECT_EQ(s.buffered.size(), 1u);
  EXPECT_FALSE(s.frontiers.empty());
  return s;
}

TEST(ValidateSnapshot, EachRefusalWithItsText) {
  // The unedited snapshot has to pass, or a refusal below could come from the base instead of the
  // edit.
  ASSERT_EQ(outcome(validate::check_snapshot(rich_snapshot())), "ok");
  using Edit = std::function<void(Snapshot&)>;
  // Returns a reference into the snapshot, so edits made through it take effect there. The
  // deletion of block 2 supplies the trash entry, and the first move is only the fallback when
  // none is found.
  auto trash_move = [](Snapshot& s) -> MoveEntry& {
    for (auto& m : s.moves)
      if (m.parent.kind == Parent::Kind::Trash) return m;
    return s.moves.front();
  };
  struct Case {
    const char* name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"written by the baseline actor", [](Snapshot& s) { s.actor = 0; },
       "op id minted by the BASELINE actor"},
      {"clock at the bound", [](Snapshot& s) { s.clock.logical = BOUND; },
       "HLC at a numeric bound"},
      {"counter at the bound", [](Snapshot& s) { s.counter = BOUND; },
       "element counter past its sanctioned ceiling"},
      {"seed op in the applied set",
       [](Snapshot& s) {
         // Actor 0 and physical 0 belong together in the applied set: this id passes, while actor
         // 4 at physical 0 and actor 0 at physical 3 are refused. It is appended behind later
         // clocks, so the list need not be ascending to pass.
         s.applied.push_back(OpId{{0, 0}, 0});
       },
       "ok"},
      {"real actor at physical 0",
       [](Snapshot& s) {
         s.applied.push_back(OpId{{0, 3}, 4});
       },
       "HLC at a numeric bound"},
      {"baseline actor past physical 0",
       [](Snapshot& s) {
         s.applied.push_back(OpId{{3, 0}, 0});
       },
       "HLC at a numeric bound"},
      {"move log with one id twice",
       [](Snapshot& s) { s.moves.insert(s.moves.begin() + 1, s.moves.front()); },
       "move log not strictly ascending"},
      {"move log descending", [](Snapshot& s) { std::swap(s.moves[0], s.moves[1]); },
       "move log not strictly ascending"},
      {"trash move without frontier", [&](Snapshot& s) { trash_move(s).frontier.reset(); },
       "payload does not decode"},
      {"root move with a frontier",
       [](Snapshot& s) { s.moves.front().frontier = DeleteFrontier::unrecorded(); },
       "payload does not decode"},
      {"trash move frontier too long",
       [&](Snapshot& s) { trash_move(s).frontier = frontier_of_size(1025); },
       "delete frontier past 1024 entries"},
      {"frontier blocks out of order",
       [](Snapshot& s) { s.frontiers.push_back(s.frontiers.front()); },
       "frontier not strictly ascending"},
      {"frontier naming the baseline actor",
       [](Snapshot& s) {
         // Goes in at the front because actor 0 sorts lowest. Appended, it would break the
         // ascending order too and blur which rule answers.
         s.frontiers.front().second.insert(s.frontiers.front().second.begin(), {0, Hlc{1, 0}});
       },
       "op id minted by the BASELINE actor"},
      {"frontier actors repeated",
       [](Snapshot& s) { s.frontiers.front().second.push_back(s.frontiers.front().second.back()); },
       "frontier not strictly ascending"},
      {"frontier clock at physical 0",
       [](Snapshot& s) {
         s.frontiers.front().second.front().second = Hlc{0, 1};
       },
       "HLC at a numeric bound"},
      {"type writer at the bound",
       [](Snapshot& s) { s.types.front().writer.clock.physical = BOUND; },
       "HLC at a numeric bound"},
      {"element counter at the bound",
       [](Snapshot& s) { s.texts.front().elems.front().id.counter = BOUND; },
       "element counter past its sanctioned ceiling"},
      {"element anchored on a later element",
       [](Snapshot& s) { std::swap(s.texts.front().elems[0], s.texts.front().elems[1]); },
       "anchor shape the sequence cannot hold"},
      {"element without anchor on the left",
       [](Snapshot& s) {
         // An element without an anchor is legal on the right, so clearing the anchor is not
         // enough and the side must change too.
         s.texts.front().elems.front().anchor.reset();
         s.texts.front().elems.front().side = Side::Left;
       },
       "anchor shape the sequence cannot hold"},
      {"element listed twice",
       [](Snapshot& s) { s.texts.front().elems.push_back(s.texts.front().elems.back()); },
       "duplicate text element id"},
      {"buffered op missing from the applied set",
       [](Snapshot& s) { s.applied.erase(s.applied.end() - 1); },
       "buffered op absent from the snapshot's applied set"},
      {"buffered op of bad shape",
       [](Snapshot& s) {
         // Replacing the op but keeping its id leaves it listed in the applied set, so the refusal
         // comes from the trash parent.
         s.buffered.front().op = MoveBlock{1, Parent::trash(), Pos{}};
       },
       "create or move names the trash as its parent"},
      {"buffered insert of an element the text holds",
       [](Snapshot& s) {
         const TextElem& held = s.texts.front().elems.front();
         // Block and id come from the same text, since an element id is only a duplicate within
         // its own block.
         s.buffered.front().op =
             InsertText{s.texts.front().block, held.id, std::nullopt, Side::Right, U'z'};
       },
       "duplicate text element id"},
      {"two buffered inserts of one element id",
       [](Snapshot& s) {
         // The texts hold neither element {5, 41} nor its anchor {5, 40}, so the clash lies
         // between the two buffered inserts alone.
         const OpRecord waiting =
             rec(5, 20, InsertText{1, {5, 41}, ElemId{5, 40}, Side::Right, U'q'});
         const OpRecord rival =
             rec(5, 21, InsertText{1, {5, 41}, ElemId{5, 40}, Side::Right, U'r'});
         // Without these entries the ops would be refused as absent from the applied set.
         s.applied.push_back(waiting.id);
         s.applied.push_back(rival.id);
         s.buffered.push_back(waiting);
         s.buffered.push_back(rival);
       },
       "text element id already held by a buffered insert"},
      {"one buffered insert listed twice",
       [](Snapshot& s) {
         // Rivals are told apart by op id: one record listed twice passes, where two ids claiming
         // element {5, 41} do not.
         const OpRecord waiting =
             rec(5, 20, InsertText{1, {5, 41}, ElemId{5, 40}, Side::Right, U'q'});
         s.applied.push_back(waiting.id);
         s.buffered.push_back(waiting);
         s.buffered.push_back(waiting);
       },
       "ok"},
  };
  for (const auto& c : cases) {
    Snapshot s = rich_snapshot();
    c.edit(s);
    EXPECT_EQ(outcome(validate::check_snapshot(s)), c.want) << c.name;
    // What passes loads into an engine.
    if (c.want == "ok") {
      EXPECT_TRUE(Engine::from_snapshot(1, s)) << c.name;
    }
  }
}

}  // namespace
}  // namespace nolvi::sync_protocol
