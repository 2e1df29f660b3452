/*
 * Seeds engines with a page, feeds edited page texts to ingest_page and checks what comes back:
 * the operations, the next baseline and the block tree the engine then shows. The usual check
 * compares outline(engine) with outline(next baseline), ids and parents included, and often
 * projects the page again from the seed's blocks. A baseline belongs to the engine it was seeded
 * on, and a series of edits must pass each call's next baseline to the following call. Tests with
 * two engines seed both from the same text, exchange operations through receive and expect equal
 * results. Random tests draw pages and edits from numbered seeds, so a failing seed can be run
 * again.
 */
#include "sync-mappings/ingest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "sync-mappings/project.hpp"
#include "sync-mappings/seed.hpp"
#include "sync-mappings/text.hpp"
#include "tests/sync-mappings/ingest_reference.hpp"

namespace nolvi::sync_mappings {
namespace {

using namespace sync_engine;

// One block as both an engine and a baseline can describe it, so the two outline overloads can be
// compared with ==. The parent is empty for a root block; ids take part in the comparison, so a
// block recreated with the same text does not pass for the old one.
struct OutlineEntry {
  BlockId id;
  std::string kind;
  std::string text;
  std::optional<BlockId> parent;
  friend bool operator==(const OutlineEntry&, const OutlineEntry&) = default;
};

// The blocks the engine shows, in tree order: what a projection renders.
std::vector<OutlineEntry> outline(const Engine& e) {
  std::vector<OutlineEntry> out;
  // An explicit stack gives a pre-order walk. Siblings are pushed last to first, so the first one
  // is popped first and its whole subtree comes out before the next sibling.
  std::vector<std::pair<BlockId, std::optional<BlockId>>> stack;
  const auto roots = e.children_of(Parent::root());
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.emplace_back(*it, std::nullopt);
  while (!stack.empty()) {
    auto [b, parent] = stack.back();
    stack.pop_back();
    const TypeRegister* t = e.type_of(b);
    // A block without a type is left out together with everything below it, since its children are
    // pushed only further down.
    if (!t) continue;
    out.push_back({b, t->kind, to_utf8(e.visible_text(b)), parent});
    const auto kids = e.children_of(Parent::of(b));
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, b);
  }
  return out;
}

// Takes the spans in their stored order without walking a tree, so a comparison with the engine's
// outline also checks that the spans lie in tree order.
std::vector<OutlineEntry> outline(const Baseline& b) {
  std::vector<OutlineEntry> out;
  for (const BaselineSpan& s : b.spans) out.push_back({s.id, s.kind, s.text, s.parent});
  return out;
}

// Tally of operations by kind. Insertions and deletions of text share one number, so replacing a
// character counts twice.
struct Counts {
  int creates = 0, moves = 0, deletes = 0, set_types = 0, text_ops = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

Counts count(const std::vector<OpRecord>& ops) {
  Counts c;
  for (const OpRecord& r : ops) {
    // The visitor is instantiated for each operation type and keeps only the matching increment;
    // an operation of a kind not named here leaves the tally as it was.
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, CreateBlock>) ++c.creates;
          if constexpr (std::is_same_v<T, MoveBlock>) ++c.moves;
          if constexpr (std::is_same_v<T, DeleteBlock>) ++c.deletes;
          if constexpr (std::is_same_v<T, SetType>) ++c.set_types;
          if constexpr (std::is_same_v<T, InsertText> || std::is_same_v<T, DeleteText>)
            ++c.text_ops;
        },
        r.op);
  }
  return c;
}

std::function<BlockId()> counting_ids(BlockId from = 1000) {
  // The counter is shared, so copies of the returned function go on counting together instead of
  // handing out the same ids again. Starting at 1000 keeps new ids apart from the seeded blocks,
  // which are numbered from 0.
  auto next = std::make_shared<BlockId>(from);
  return [next] { return (*next)++; };
}

struct Edit {
  const char* name;
  std::string before, after;
  Counts expected;  // text_ops -1: some, checked only for being positive
};

// Renders the page from the seed's blocks plus whatever the engine has applied, not from the
// latest baseline. A failed projection is recorded as a test failure and yields an empty string,
// so the caller carries on to its own comparison.
std::string projected(const Engine& e, const Baseline& seed) {
  auto p = project::project_page(e, seed.blocks);
  EXPECT_TRUE(p) << p.error().message;
  return p ? p->text : "";
}

TEST(Ingest, EditsBecomeOperationsAndTheEngineShowsTheNewPage) {
  // Text operations are counted per character: beta to BETA is four deletions and four insertions,
  // so 8, and the three front matter lines with their newlines are 13 insertions. A new block
  // costs one create and one move besides its text, while a changed level, tick or info string is
  // a single type change that leaves the text alone.
  const Edit edits[] = {
      {"one word changed",
       "# T\n\nalpha beta gamma\n\nother\n",
       "# T\n\nalpha BETA gamma\n\nother\n",
       {0, 0, 0, 0, 8}},
      {"a paragraph moved", "- one\n- two\n- three\n", "- three\n- one\n- two\n", {0, 1, 0, 0, 0}},
      {"a heading level changed", "# Title\n\ntext\n", "### Title\n\ntext\n", {0, 0, 0, 1, 0}},
      {"a task ticked",
       "- [ ] buy milk\n- [ ] call\n",
       "- [x] buy milk\n- [ ] call\n",
       {0, 0, 0, 1, 0}},
      {"a block inserted", "- a\n- c\n", "- a\n- b\n- c\n", {1, 1, 0, 0, 1}},
      {"a block indented", "- a\n- b\n", "- a\n  - b\n", {0, 1, 0, 0, 0}},
      {"a block deleted", "- a\n- b\n- c\n", "- a\n- c\n", {0, 0, 1, 0, 0}},
      {"front matter added", "# T\n", "---\nx: 1\n---\n# T\n", {1, 1, 0, 0, 13}},
      {"a code fence's info string changed",
       "```py title=a\nx\n```\n",
       "```py title=b\nx\n```\n",
       {0, 0, 0, 1, 0}},
  };
  for (const Edit& edit : edits) {
    // Each case gets a fresh engine, so neither the clock nor the blocks of one case reach the
    // next.
    Engine e = std::move(*Engine::create(5));
    const Baseline base = *seed::seed_page(e, edit.before);
    auto done = ingest::ingest_page(e, base, edit.after, 10, counting_ids());
    ASSERT_TRUE(done) << edit.name << ": " << done.error().message;
    EXPECT_EQ(count(done->ops), edit.expected) << edit.name;
    EXPECT_EQ(ingest::spans_markdown(done->next.spans), edit.after) << edit.name;
    // Ingestion moves the spans forward but leaves the seed's blocks as they were; later
    // projections still start from those.
    EXPECT_EQ(done->next.blocks, base.blocks) << edit.name;
    EXPECT_EQ(outline(e), outline(done->next)) << edit.name;
    EXPECT_EQ(projected(e, base), edit.after) << edit.name;
    // Every returned op is already applied.
    for (const OpRecord& r : done->ops) EXPECT_TRUE(e.applied().contains(r.id)) << edit.name;
  }
}

TEST(Ingest, UnchangedPageProducesNothing) {
  Engine e = std::move(*Engine::create(5));
  const Baseline base = *seed::seed_page(e, "# a\n\n- b\n");
  const Snapshot before = e.snapshot();
  auto done = ingest::ingest_page(e, base, "# a\n\n- b\n", 10);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ops.empty());
  EXPECT_EQ(done->next, base);
  // The snapshot also holds the clock and the counter, so an unchanged page must not even use up
  // an operation id.
  EXPECT_EQ(e.snapshot(), before);
}

TEST(Ingest, AFailingIdSourceLeavesTheEngineAsItWas) {
  Engine e = std::move(*Engine::create(5));
  const Baseline base = *seed::seed_page(e, "# a\n\n- b\n");
  const Snapshot before = e.snapshot();
  auto failing = []() -> EngineResult<BlockId> {
    return std::unexpected(EngineError{"no randomness"});
  };
  // A changed heading and a new block: the change must not go in alone.
  auto done = ingest::ingest_page(e, base, "# A\n\n- b\n- c\n", 10, failing);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "no randomness");
  // Equality with the earlier snapshot covers the heading's text as well as the clock and counter,
  // so nothing may be applied before the ids of the new blocks have been obtained.
  EXPECT_EQ(e.snapshot(), before);
}

// Without an id source the new blocks' ids are read from the system's random
// source for all blocks at once: every one of them must be filled and apart.
TEST(Ingest, NewBlocksFromTheRandomSourceGetDistinctIds) {
  Engine e = std::move(*Engine::create(5));
  const Baseline base = *seed::seed_page(e, "# a\n");
  std::string text = "# a\n";
  for (int i = 0; i < 300; ++i) text += "- point " + std::to_string(i) + "\n";
  auto done = ingest::ingest_page(e, base, text, 10);
  ASSERT_TRUE(done);
  std::vector<BlockId> ids;
  for (const OpRecord& r : done->ops) {
    if (const auto* c = std::get_if<CreateBlock>(&r.op)) ids.push_back(c->block);
  }
  ASSERT_EQ(ids.size(), 300u);
  // A zero would be an id that was never filled in. The count runs before the heading's id is
  // added, because the first seeded block itself has id 0.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), BlockId{0}), 0);
  ids.push_back(base.spans[0].id);
  // Sorting brings equal ids side by side, so adjacent_find reaching the end proves that no two of
  // the 301 ids are the same.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// Ingestion keeps working memory per thread; an id source that itself
// ingests another page on that thread must leave the call it serves as if it
// had not run.
TEST(Ingest, AnIdSourceThatIngestsLeavesTheCallItServesAlone) {
  const std::string before = "# a\n\n- b\n- c\n  - d\n- e\n";
  const std::string after = "# a\n\n- new one\n- c\n  - d\n  - two\n- e\n\nthree\n";
  // The first two engines share actor, seed page, time and id sequence, so their operations can be
  // compared whole, operation ids included. The third takes the nested ingestions and keeps its
  // own ids from 5000 on.
  Engine plain = std::move(*Engine::create(5)), served = std::move(*Engine::create(5)),
         other = std::move(*Engine::create(6));
  const Baseline pb = *seed::seed_page(plain, before), sb = *seed::seed_page(served, before);
  Baseline ob = *seed::seed_page(other, "- x\n- y\n");
  auto plain_ids = counting_ids(), served_ids = counting_ids(), other_ids = counting_ids(5000);
  auto want = ingest::ingest_page(plain, pb, after, 9,
                                  [&]() -> EngineResult<BlockId> { return plain_ids(); });
  int round = 0;
  auto got = ingest::ingest_page(served, sb, after, 9, [&]() -> EngineResult<BlockId> {
    // The number changes with each call, so the nested ingestion has a real edit to work on and
    // never ends early on an unchanged page.
    const std::string page = "- x " + std::to_string(round++) + "\n- y\n- z\n";
    // The baseline is moved in and replaced by the result before the next call, so each nested
    // edit builds on the one before it.
    auto inner = ingest::ingest_page(other, std::move(ob), page, 9,
                                     [&]() -> EngineResult<BlockId> { return other_ids(); });
    if (!inner) return std::unexpected(inner.error());
    ob = std::move(inner->next);
    return served_ids();
  });
  ASSERT_TRUE(want && got);
  // At least two ids must have been asked for, so that a nested run falls between two steps of the
  // outer call and not just ahead of its first new block.
  EXPECT_GT(round, 1);
  EXPECT_EQ(got->ops, want->ops);
  EXPECT_EQ(got->next, want->next);
}

TEST(Ingest, FrontMatterStartsAtTheHeadAndKeepsTheFormerFirstBlock) {
  Engine e = std::move(*Engine::create(5));
  const Baseline base = *seed::seed_page(e, "# T\n");
  auto done = ingest::ingest_page(e, base, "---\nx: 1\n---\n# T\n", 10, counting_ids());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->next.spans[1].id, 0u);  // the heading kept its id
  EXPECT_EQ(e.children_of(Parent::root()), (std::vector<BlockId>{1000, 0}));
  // The new first block is placed before a seeded one, and its position opens with an element of
  // BASELINE_ACTOR rather than of actor 5, which makes the edit.
  EXPECT_EQ(e.position_of(1000)->elems.front(), (PosElem{0, BASELINE_ACTOR}));
}

TEST(Ingest, MovedParagraphKeepsItsIdAndTwinLinesGoInQueueOrder) {
  Engine e = std::move(*Engine::create(5));
  const Baseline base = *seed::seed_page(e, "- x\n- y\n- x\n- z\n");
  auto done = ingest::ingest_page(e, base, "- z\n- x\n- x\n- y\n", 10, counting_ids());
  ASSERT_TRUE(done);
  // Both pages hold the same four lines, the x twice, so every line must find an existing block
  // and nothing is created.
  EXPECT_EQ(count(done->ops).creates, 0);
  EXPECT_EQ(outline(e), outline(done->next));
}

TEST(Ingest, DeletedParentMovesChildrenFirst) {
  Engine e = std::move(*Engine::create(5));
  const Baseline base = *seed::seed_page(e, "- a\n  - b\n  - c\n- d\n");
  auto done = ingest::ingest_page(e, base, "- b\n- c\n- d\n", 10, counting_ids());
  ASSERT_TRUE(done);
  const Counts c = count(done->ops);
  EXPECT_EQ(c.deletes, 1);
  // Only b and c change parent, from a to the root; d stays where it is.
  EXPECT_EQ(c.moves, 2);
  // The delete of a comes last, when its children have already been moved out from under it.
  EXPECT_TRUE(std::holds_alternative<DeleteBlock>(done->ops.back().op));
  const auto& del = std::get<DeleteBlock>(done->ops.back().op);
  EXPECT_EQ(del.frontier.kind, DeleteFrontier::Kind::Seen);
  // No other device has written into the block, so the list of seen writers is empty, yet the
  // frontier is still of the Seen kind.
  EXPECT_TRUE(del.frontier.seen.empty());
  EXPECT_EQ(outline(e), outline(done->next));
}

// A delete lists the other writers into the block that the page text had
// shown, each with the clock it was shown at, keeping the 1024 latest. A
// delete that saw every write goes in; one whose list was cut is held back
// by the writes it leaves out.
TEST(Ingest, DeleteFrontiersListTheWritersThePageShowed) {
  // With 1100 writers, the clock of actor a is 1000 + a, so the 1024 latest are actors 77 to 1100
  // (1100 - 1024 + 1 = 77). A null page_after means that the delete must not take effect.
  const struct {
    ActorId writers;
    std::size_t listed;
    ActorId first_listed;
    const char* page_after;
  } cases[] = {
      {3, 3, 1, "- a\n"},
      {1100, 1024, 77, nullptr},
  };
  for (const auto& c : cases) {
    Engine e = std::move(*Engine::create(5));
    const Baseline seed = *seed::seed_page(e, "- a\n- b\n");
    std::size_t wrote = 0;
    for (ActorId a = 1; a <= c.writers; ++a) {
      // The engine's own actor, 5, is skipped, as these writes stand for other devices. That
      // leaves 1099 writes in the larger case and does not shift the expected list, which starts
      // at 77.
      if (a == e.actor()) continue;
      // Each writer puts one character into block 1, the item b that is deleted below, at a clock
      // that grows with the actor number.
      const OpRecord r{OpId{Hlc{1000 + a, 0}, a},
                       InsertText{1, ElemId{a, 0}, std::nullopt, Side::Right, U'x'}};
      ASSERT_TRUE(e.receive(r, 1, true));
      ++wrote;
    }
    auto shown = project::project_page(e, seed.blocks);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->next.observed.size(), wrote);
    // The baseline must be the projected one: its observed entries tell the delete which writers
    // the page had shown. The seed's baseline was taken before those writes arrived.
    auto done = ingest::ingest_page(e, shown->next, "- a\n", 5000);
    ASSERT_TRUE(done);
    const auto& del = std::get<DeleteBlock>(done->ops.back().op);
    ASSERT_EQ(del.frontier.seen.size(), c.listed);
    EXPECT_EQ(del.frontier.seen.front(),
              (std::pair<ActorId, Hlc>{c.first_listed, Hlc{1000 + c.first_listed, 0}}));
    EXPECT_EQ(del.frontier.seen.back().first, c.writers);
    // The list is ordered by actor, which here is also the order of the clocks.
    EXPECT_TRUE(std::is_sorted(del.frontier.seen.begin(), del.frontier.seen.end()));
    if (c.page_after) {
      EXPECT_EQ(projected(e, seed), c.page_after);
    } else {
      EXPECT_NE(projected(e, seed), "- a\n");
    }
  }
}

// An edit computed against the page as this device last wrote it lands
// inside the block even when another device has shortened the text since.
TEST(Ingest, TextSplicesAreClampedToTheCurrentText) {
  // The local edit puts the exclamation mark at offset 19, the end of the old text, but the remote
  // cut has left just one character. The splice is pulled back to the end of what remains, giving
  // "a!".
  Engine local = std::move(*Engine::create(1)), remote = std::move(*Engine::create(2));
  const Baseline base = *seed::seed_page(local, "a long line of text\n");
  const Baseline remote_base = *seed::seed_page(remote, "a long line of text\n");
  auto cut = ingest::ingest_page(remote, remote_base, "a\n", 5);
  ASSERT_TRUE(cut);
  for (const OpRecord& r : cut->ops) ASSERT_TRUE(local.receive(r, 6, true));
  auto appended = ingest::ingest_page(local, base, "a long line of text!\n", 7);
  ASSERT_TRUE(appended) << appended.error().message;
  EXPECT_EQ(projected(local, base), "a!\n");
}

TEST(Ingest, ConcurrentEditsOfOnePageConverge) {
  const std::string page = "# Plan\n\n- one\n- two\n- three\n\nclosing words\n";
  Engine a = std::move(*Engine::create(1)), b = std::move(*Engine::create(2));
  const Baseline base_a = *seed::seed_page(a, page);
  const Baseline base_b = *seed::seed_page(b, page);
  auto ea = ingest::ingest_page(a, base_a,
                                "# Plan\n\n- one\n- two and a half\n- three\n\nclosing words\n", 5);
  auto eb =
      ingest::ingest_page(b, base_b, "# Plans\n\n- three\n- one\n- two\n- four\n\nclosing\n", 5);
  ASSERT_TRUE(ea && eb);
  // Operations are exchanged only after both edits are made, so neither side knew of the other's
  // change while ingesting.
  for (const OpRecord& r : eb->ops) ASSERT_TRUE(a.receive(r, 6, true));
  for (const OpRecord& r : ea->ops) ASSERT_TRUE(b.receive(r, 6, true));
  EXPECT_EQ(outline(a), outline(b));
  EXPECT_EQ(projected(a, base_a), projected(b, base_b));
  EXPECT_EQ(projected(a, base_a),
            "# Plans\n\n- three\n- one\n- two and a half\n- four\n\nclosing\n");
  std::vector<std::string> texts;
  for (const auto& entry : outline(a)) texts.push_back(entry.text);
  // Blank lines are blocks of their own with a newline as text, while list and heading markers
  // belong to the type and do not show up here.
  EXPECT_EQ(texts, (std::vector<std::string>{"Plans", "\n", "three", "one", "two and a half",
                                             "four", "\n", "closing"}));
}

// A random edit of a page's lines: change, insert, delete, move or indent.
std::string random_edit(const std::string& page, std::mt19937_64& rng) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < page.size()) {
    // Each line keeps its newline, and a last line without one is kept as it is, so joining the
    // lines gives back the page exactly.
    const std::size_t nl = page.find('\n', start);
    const std::size_t end = nl == std::string::npos ? page.size() : nl + 1;
    lines.push_back(page.substr(start, end - start));
    start = end;
  }
  static const char* fresh[] = {"- new item\n", "a new paragraph\n", "## heading\n", "- [ ] task\n",
                                "  - child\n"};
  const std::size_t at = lines.empty() ? 0 : rng() % lines.size();
  // An empty page can only take an insertion; the other cases would index a line that does not
  // exist.
  switch (lines.empty() ? 1 : rng() % 5) {
    case 0:
      // The offset stays below size - 1, so the letters land ahead of the newline: in "- a" plus
      // newline, four characters, it is 0 to 2. A lone newline takes them at 0 and turns from a
      // blank line into text.
      lines[at].insert(lines[at].size() > 1 ? rng() % (lines[at].size() - 1) : 0, "xy");
      break;
    case 1:
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lines.empty() ? 0 : at),
                   fresh[rng() % 5]);
      break;
    case 2: lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at)); break;
    // Both indexes may be the same, in which case the page stays unchanged.
    case 3: std::swap(lines[at], lines[rng() % lines.size()]); break;
    default: lines[at] = "  " + lines[at]; break;
  }
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

// A page of random lines: items, nested items, tasks, headings, paragraphs,
// numbered items, blank lines and repeats, sometimes under front matter.
std::string random_page(std::mt19937_64& rng) {
  static const char* shapes[] = {"- item {}\n",
                                 "  - child {}\n",
                                 "- [ ] task {}\n",
                                 "## heading {}\n",
                                 "words {} here\n",
                                 "1. step {}\n",
                                 "\n",
                                 "- [x] done {}\n",
                                 "> quoted {}\n"};
  std::string out = rng() % 8 == 0 ? "---\ntitle: t\n---\n" : "";
  // Zero to 39 lines, so empty pages occur too.
  const std::size_t lines = rng() % 40;
  for (std::size_t i = 0; i < lines; ++i) {
    std::string line = shapes[rng() % std::size(shapes)];
    // Numbers come from a range about half as long as the page, 0 to 6 for ten lines, so identical
    // lines turn up and matching has to tell twins apart. The blank line has no placeholder and is
    // taken as it is.
    if (auto at = line.find("{}"); at != std::string::npos)
      line.replace(at, 2, std::to_string(rng() % (lines / 2 + 2)));
    out += line;
  }
  return out;
}

// Besides the line edits: a word changed in place, an item turned into a
// task, or front matter put on top.
std::string random_change(const std::string& page, std::mt19937_64& rng) {
  std::string out = page;
  // Half of the draws fall through to a line edit. The first two cases leave the page as it is
  // when it has no such item.
  switch (rng() % 6) {
    case 0:
      if (auto at = out.find("item"); at != std::string::npos) out.replace(at, 4, "entry");
      break;
    case 1:
      if (auto at = out.find("- item"); at != std::string::npos) out.replace(at, 2, "- [ ] ");
      break;
    // The page may already begin with front matter, in which case the old block ends up below the
    // new one as ordinary lines.
    case 2: out = "---\nk: v\n---\n" + out; break;
    default: out = random_edit(out, rng); break;
  }
  return out;
}

TEST(Ingest, EmitsTheSameOperationsAsTheReferenceAlgorithm) {
  int edits = 0;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    std::mt19937_64 rng(seed);
    const std::string page = random_page(rng);
    // Both engines have the same actor, and both id sources start at 1000, so the two algorithms
    // must agree down to every operation id and block id.
    Engine fast = std::move(*Engine::create(7)), ref = std::move(*Engine::create(7));
    Baseline fb = *seed::seed_page(fast, page), rb = *seed::seed_page(ref, page);
    ASSERT_EQ(fb, rb);
    auto fast_ids = counting_ids(), ref_ids = counting_ids();
    auto fast_source = [&]() -> EngineResult<BlockId> { return fast_ids(); };
    auto ref_source = [&]() -> EngineResult<BlockId> { return ref_ids(); };
    std::uint64_t now = 1;
    for (int round = 0; round < 10; ++round, ++edits) {
      // Each round edits the page as the last round left it, with one to three changes, so
      // differences would also show after a long run of moves and deletes.
      std::string next = ingest::spans_markdown(fb.spans);
      for (std::size_t k = 1 + rng() % 3; k-- > 0;) next = random_change(next, rng);
      ++now;
      // Odd rounds hand the baseline over, even rounds lend it.
      auto got = round % 2 ? ingest::ingest_page(fast, Baseline(fb), next, now, fast_source)
                           : ingest::ingest_page(fast, fb, next, now, fast_source);
      auto want = ingest::reference::ingest_page(ref, rb, next, now, ref_source);
      ASSERT_TRUE(got && want);
      ASSERT_EQ(got->ops, want->ops) << "seed " << seed << " round " << round << "\n" << next;
      ASSERT_EQ(got->next, want->next) << "seed " << seed << " round " << round;
      // Each side continues from its own result, never from the other's.
      fb = got->next;
      rb = want->next;
    }
  }
  // 300 seeds times 10 rounds.
  EXPECT_EQ(edits, 3000);
}

// Clears what belongs to a single replica, its actor, clock and counter, so that the rest of two
// snapshots can be compared for equality.
Snapshot merged_state(Snapshot s) {
  s.actor = 0;
  s.clock = {};
  s.counter = 0;
  return s;
}

TEST(Ingest, RandomPageEditsOnTwoReplicasConverge) {
  const std::string page =
      "# Title\n\n- alpha\n- beta\n  - gamma\n\nsome text here\n\n1. one\n2. two\n";
  for (std::uint64_t seed = 1; seed <= 15; ++seed) {
    std::mt19937_64 rng(seed);
    Engine a = std::move(*Engine::create(1)), b = std::move(*Engine::create(2));
    Baseline ba = *seed::seed_page(a, page), bb = *seed::seed_page(b, page);
    // The advancing baselines are overwritten every round, so the seeds are copied first for the
    // projections at the end.
    const Baseline seed_a = ba, seed_b = bb;
    std::vector<OpRecord> from_a, from_b;
    std::uint64_t now = 1;
    for (int round = 0; round < 6; ++round) {
      // Each replica edits its own page six times without hearing from the other. The time is
      // raised for every call, so the two never ingest at the same moment.
      for (auto [e, base, out] : {std::tuple{&a, &ba, &from_a}, std::tuple{&b, &bb, &from_b}}) {
        const std::string next = random_edit(ingest::spans_markdown(base->spans), rng);
        auto done = ingest::ingest_page(*e, *base, next, ++now);
        ASSERT_TRUE(done) << done.error().message;
        ASSERT_EQ(outline(*e), outline(done->next)) << "seed " << seed << "\n" << next;
        *base = done->next;
        out->insert(out->end(), done->ops.begin(), done->ops.end());
      }
    }
    // One side's operations arrive shuffled, so an insertion or a move may come before the
    // creation of its block; the result must still equal that of the other replica, which receives
    // its operations in order.
    std::shuffle(from_a.begin(), from_a.end(), rng);
    for (const OpRecord& r : from_b) ASSERT_TRUE(a.receive(r, ++now, true));
    for (const OpRecord& r : from_a) ASSERT_TRUE(b.receive(r, ++now, true));
    EXPECT_EQ(merged_state(a.snapshot()), merged_state(b.snapshot())) << "seed " << seed;
    EXPECT_EQ(outline(a), outline(b)) << "seed " << seed;
    EXPECT_EQ(projected(a, seed_a), projected(b, seed_b)) << "seed " << seed;
  }
}

}  // namespace
}  // namespace nolvi::sync_mappings
