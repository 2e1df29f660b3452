/*
 * Checks that a page's engine state turns back into markdown: edits made on one device are sent as
 * operations to another, and both must write the same text, keeping the seed's formatting for
 * blocks nobody touched. The end-to-end tests build two engines from one page, edit the remote one
 * through ingest, deliver some or all of its operations in a chosen order, then project against a
 * baseline's blocks and compare text, spans and observed clocks. The other tests call the
 * indentation and shape helpers directly on small hand-made block lists. The order of deliveries
 * matters wherever a test withholds an operation.
 */
#include "sync-mappings/project.hpp"

#include <gtest/gtest.h>

#include <span>

#include "markdown/parse.hpp"
#include "sync-mappings/ingest.hpp"
#include "sync-mappings/seed.hpp"

namespace nolvi::sync_mappings {
namespace {

using namespace sync_engine;
using markdown::BlockKind;
using project::Shape;
using project::ShapeParent;
using project::Shapes;

// The counter is held through a shared pointer because std::function may be copied: each copy then
// goes on with the same sequence instead of starting over at `from` and handing out an id twice.
std::function<BlockId()> counting_ids(BlockId from) {
  auto next = std::make_shared<BlockId>(from);
  return [next] { return (*next)++; };
}

// A failed projection is recorded with its message and gives an empty string, so the calling test
// goes on to its own comparison rather than reading a missing result.
std::string projected_text(const Engine& e, const Baseline& seed) {
  auto p = project::project_page(e, seed.blocks);
  EXPECT_TRUE(p) << p.error().message;
  return p ? p->text : "";
}

// Two devices that seeded one page; `remote` edits it and `local` receives
// every operation that `deliver` lets through.
struct Pair {
  // The local engine is actor 1 and the remote one actor 2, the key looked up in `observed`
  // further down. Both engines are declared before the baselines because members are initialised
  // in declaration order and the constructor seeds the baselines from them.
  Engine local = std::move(*Engine::create(1));
  Engine remote = std::move(*Engine::create(2));
  Baseline local_base, remote_base;
  std::uint64_t now = 10;

  // Both engines are seeded from the same text, so a seeded block has the same id on each: an
  // operation the remote makes on block 0 lands on the local block 0.
  explicit Pair(std::string_view page)
      : local_base(*seed::seed_page(local, page)), remote_base(*seed::seed_page(remote, page)) {}

  // Each call compares `text` with the baseline the previous call left, so successive edits build
  // on one another. The operations are only returned; nothing reaches `local` until deliver gets
  // them. New block ids start again at `ids_from` on each call, so a second edit that creates a
  // block needs another start than the first.
  std::vector<OpRecord> remote_edit(std::string_view text, BlockId ids_from = 500) {
    auto done = ingest::ingest_page(remote, remote_base, text, ++now, counting_ids(ids_from));
    EXPECT_TRUE(done) << done.error().message;
    remote_base = done->next;
    return done->ops;
  }
  // An operation that must wait for an earlier one still counts as received here, which lets tests
  // deliver out of order. The assertion leaves only this helper when it fails, so the calling test
  // carries on.
  void deliver(const std::vector<OpRecord>& ops) {
    for (const OpRecord& r : ops) ASSERT_TRUE(local.receive(r, ++now, true));
  }
  // The baseline stays the one from seeding, since nothing in the pair replaces it: however many
  // operations have arrived, the formatting is always taken from the original seed.
  std::string local_text() const { return projected_text(local, local_base); }
};

// What another device's edit looks like on this device.
struct RemoteCase {
  const char* name;
  std::string seed;
  std::string remote_text;  // what the other device saved
  std::string projected;    // what this device writes
};

// The remote side projects from the baseline its own edit produced, the local side from the seed,
// and both must agree. The result may differ from what the remote saved: a new `* new` bullet
// comes back as `- new` on both devices.
void expect_projected(std::span<const RemoteCase> cases) {
  for (const RemoteCase& c : cases) {
    Pair p(c.seed);
    p.deliver(p.remote_edit(c.remote_text));
    EXPECT_EQ(p.local_text(), c.projected) << c.name;
    // Both devices write the same text for the same state.
    EXPECT_EQ(projected_text(p.remote, p.remote_base), c.projected) << c.name;
  }
}

TEST(Project, RemoteEditsKeepSeedFormattingWhereBlocksAreUntouched) {
  // Each case gives the seed, the text the remote saved and the text expected on both sides.
  // Changing a block's text keeps its prefix, so `*  spaced` keeps both spaces, while a move or a
  // change of kind writes a new one: a ticked `* [ ] one` becomes `- [x] one`. In the moved case
  // the child of `c` goes from three spaces to two, because the fresh marker `- ` is two columns
  // wide.
  const RemoteCase cases[] = {
      {"an inserted block is written fresh between seeded ones",
       "* one\n*   two with odd spacing\n", "* one\n* new\n*   two with odd spacing\n",
       "* one\n- new\n*   two with odd spacing\n"},
      {"a heading level change keeps the seed indentation", "  # Title\n\nbody\n",
       "  ### Title\n\nbody\n", "  ### Title\n\nbody\n"},
      {"a moved block loses its formatting and its children follow their depths",
       "* a\n  * a child\n* b\n* c\n   * c child\n", "* c\n   * c child\n* a\n  * a child\n* b\n",
       "- c\n  * c child\n* a\n  * a child\n* b\n"},
      {"a ticked task gets a fresh box", "* [ ] one\n* [ ] two\n", "* [x] one\n* [ ] two\n",
       "- [x] one\n* [ ] two\n"},
      {"a text edit keeps the seed's prefix", "*  spaced bullet\n", "*  spaced BULLET\n",
       "*  spaced BULLET\n"},
      {"a new multi-line paragraph is written bare", "# T\n", "# T\n\nline one\nline two\n",
       "# T\n\nline one\nline two\n"},
      {"a new multi-line paragraph before the end ends with a line break", "# T\n\n- tail\n",
       "# T\n\nline one\nline two\n\n- tail\n", "# T\n\nline one\nline two\n\n- tail\n"},
      {"a new block after a last block without newline", "last", "last\n\n# more\n",
       "last\n\n# more\n"},
      {"a child under an ordered item is indented past its marker", "1. first\n2. second\n",
       "1. first\n   - child\n2. second\n", "1. first\n   - child\n2. second\n"},
      {"front matter added by another device", "# T\n", "---\nx: 1\n---\n# T\n",
       "---\nx: 1\n---\n# T\n"},
      {"a new code block keeps its whole info string", "# T\n", "# T\n```py title=a\nx\n```\n",
       "# T\n```py title=a\nx\n```\n"},
      {"the last block keeps its suffix", "a\n\nlast", "A\n\nlast", "A\n\nlast"},
      {"a new code block under an ordered item", "1. a\n", "1. a\n   ```\n   x\n   ```\n",
       "1. a\n   ```\n   x\n   ```\n"},
      {"a new empty code block under an ordered item", "1. a\n", "1. a\n   ```\n   ```\n",
       "1. a\n   ```\n   ```\n"},
  };
  expect_projected(cases);
}

// Lines the projection writes itself (a new block, a moved or retyped one,
// the break after a last line that is last no more) take the page's line
// ending, that of its first line; every seeded line keeps its own.
TEST(Project, WrittenLinesTakeThePagesLineEnding) {
  // The first line decides even on mixed pages: after `# T\n`, a new `- b` ends with `\n` although
  // the remote saved it otherwise or the line above it ends with `\r\n`. A last line cut after
  // `\r` is completed to `\r\n` and does not gain a second ending.
  const RemoteCase cases[] = {
      {"a block added at the end", "# Title\r\n\r\n- a\r\n- b\r\n",
       "# Title\r\n\r\n- a\r\n- b2\r\n- c\r\n", "# Title\r\n\r\n- a\r\n- b2\r\n- c\r\n"},
      {"a block inserted in the middle", "* a\r\n* b\r\n", "* a\r\n* new\r\n* b\r\n",
       "* a\r\n- new\r\n* b\r\n"},
      {"a last line without an ending that is last no more", "- a\r\n- b", "- a\r\n- b\r\n- c\r\n",
       "- a\r\n- b\r\n- c\r\n"},
      {"a moved block", "* a\r\n* b\r\n* c\r\n", "* c\r\n* a\r\n* b\r\n", "- c\r\n* a\r\n* b\r\n"},
      {"a retyped heading", "# T\r\n\r\nbody\r\n", "## T\r\n\r\nbody\r\n", "## T\r\n\r\nbody\r\n"},
      {"a new code block", "# T\r\n", "# T\r\n```py\r\nx\r\n```\r\n",
       "# T\r\n```py\r\nx\r\n```\r\n"},
      {"new lines and a blank one before the end", "# T\r\n\r\n- tail\r\n",
       "# T\r\n\r\nline one\r\nline two\r\n\r\n- tail\r\n",
       "# T\r\n\r\nline one\r\nline two\r\n\r\n- tail\r\n"},
      {"a last line cut after its \\r that is last no more", "- a\r\n- b\r",
       "- a\r\n- b\r\n- c\r\n", "- a\r\n- b\r\n- c\r\n"},
      {"a mixed page whose first line ends with \\n", "# T\n\n- a\r\n", "# T\n\n- a\r\n- b\n",
       "# T\n\n- a\r\n- b\n"},
      {"a mixed page whose first line ends with \\r\\n", "# T\r\n\n- a\n", "# T\r\n\n- a\n- b\r\n",
       "# T\r\n\n- a\n- b\r\n"},
  };
  expect_projected(cases);
}

// The type change is committed straight to the remote engine, without an ingested text. The marker
// grows from `* `, two columns, to `1. `, three, so the child needs three spaces to stay beneath
// it. Only its indentation changes; its own `*` is kept.
TEST(Project, ChildrenOfARetypedParentMovePastItsNewMarker) {
  Pair p("* a\n  * child\n");
  auto retyped = p.remote.commit_local(++p.now, SetType{0, "ordered:1"});
  ASSERT_TRUE(retyped);
  p.deliver({*retyped});
  EXPECT_EQ(p.local_text(), "1. a\n   * child\n");
}

// The local edit comes first and is not sent to the remote, so the delete was made without
// knowledge of it. Block b therefore survives with the edited text and keeps its seeded `* `
// prefix.
TEST(Project, ADeleteHeldBackByAnUnseenEditKeepsTheSeedFormatting) {
  Pair p("* a\n* b\n");
  auto edited = ingest::ingest_page(p.local, p.local_base, "* a\n* b!\n", ++p.now);
  ASSERT_TRUE(edited);
  p.deliver(p.remote_edit("* a\n"));  // deletes b without having seen the edit
  EXPECT_EQ(p.local_text(), "* a\n* b!\n");
}

TEST(Project, BlocksWhoseCreationHasNotArrivedStayOut) {
  Pair p("- a\n- b\n");
  const auto first = p.remote_edit("- a\n- b\n- x\n");
  const auto moved = p.remote_edit("- x\n- a\n- b\n");
  // The ids start at 600 because x already took 500 in the first edit; with the default start, y
  // would be given x's id.
  const auto child = p.remote_edit("- x\n  - y\n- a\n- b\n", 600);
  // Everything except the creation of x: x sits in the tree without a kind.
  std::vector<OpRecord> without_create;
  for (const OpRecord& r : first) {
    if (!std::holds_alternative<CreateBlock>(r.op)) without_create.push_back(r);
  }
  // Makes sure exactly one operation, the creation of x, was taken out, since the rest of the test
  // depends on that one alone being absent.
  ASSERT_EQ(without_create.size() + 1, first.size());
  // The later edits go first, so x is moved and given a child before its original placement
  // arrives. The final order must not depend on the order of arrival.
  p.deliver(moved);
  p.deliver(child);
  p.deliver(without_create);
  auto shown = project::project_page(p.local, p.local_base.blocks);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->text, "- a\n- b\n");
  // The other device wrote into blocks the text does not show yet.
  EXPECT_FALSE(shown->next.observed.contains(2));

  for (const OpRecord& r : first) {
    if (std::holds_alternative<CreateBlock>(r.op)) p.deliver({r});
  }
  // Once the creation is in, x appears at its moved place with y beneath it, and the clock for
  // actor 2 goes straight to the remote's head because nothing is held out of the text any more.
  shown = project::project_page(p.local, p.local_base.blocks);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->text, "- x\n  - y\n- a\n- b\n");
  EXPECT_EQ(shown->next.observed, (std::map<ActorId, Hlc>{{2, p.remote.heads().at(2)}}));
}

// An observed clock says that everything from that actor up to it is in the text. With the first
// edit applied, the second lost and the third waiting, the clock must stop at the first edit:
// reporting the third's would claim the lost one as seen.
TEST(Project, ObservedStopsBelowAnActorsFirstWaitingOperation) {
  Pair p("alpha\n");
  const auto one = p.remote_edit("alpha beta\n");
  p.remote_edit("alpha beta gamma\n");               // never delivered
  const auto three = p.remote_edit("alpha beta\n");  // deletes what `two` inserted
  p.deliver(one);
  p.deliver(three);  // waits for `two`
  ASSERT_FALSE(p.local.buffered().empty());

  // Local edits: the local actor is never in observed.
  auto local = ingest::ingest_page(p.local, p.local_base, "alpha beta!\n", ++p.now);
  ASSERT_TRUE(local);
  // Shows that the local actor does have operations of its own, so its absence from `observed`
  // below is a rule and not just a lack of edits.
  ASSERT_TRUE(p.local.heads().contains(1));
  auto shown = project::project_page(p.local, p.local_base.blocks);
  ASSERT_TRUE(shown);
  Hlc last_of_one{};
  // One edit can give several operations, so the expected clock is the highest among them.
  for (const OpRecord& r : one) last_of_one = std::max(last_of_one, r.id.clock);
  EXPECT_EQ(shown->next.observed, (std::map<ActorId, Hlc>{{2, last_of_one}}));

  // Nothing applied below the waiting operation: the actor is left out.
  Pair q("alpha\n");
  // The returned operations are dropped on purpose. The next edit deletes the text inserted here,
  // so it has to wait, and actor 2 has nothing applied.
  q.remote_edit("alpha beta\n");
  const auto later = q.remote_edit("alpha\n");
  q.deliver(later);
  ASSERT_FALSE(q.local.buffered().empty());
  shown = project::project_page(q.local, q.local_base.blocks);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->next.observed.empty());
}

TEST(Project, SpansDescribeTheText) {
  Pair p("# Plan\n\n- one\n- two\n");
  p.deliver(p.remote_edit("# Plan\n\n- one\n  - one and a half\n- two\n"));
  auto shown = project::project_page(p.local, p.local_base.blocks);
  ASSERT_TRUE(shown);
  EXPECT_EQ(ingest::spans_markdown(shown->next.spans), shown->text);
  // The baseline's blocks stay those of the seed even though a block was added; only the spans
  // describe the new text. Later projections thus still find the seed's formatting.
  EXPECT_EQ(shown->next.blocks, p.local_base.blocks);
  // The two spans ahead of `one`, at index 2, cover the heading and the blank line, which puts the
  // new child at index 3 and `two` at index 4.
  ASSERT_EQ(shown->next.spans.size(), 5u);
  EXPECT_EQ(shown->next.spans[3].text, "one and a half");
  EXPECT_EQ(shown->next.spans[3].parent, shown->next.spans[2].id);
  EXPECT_EQ(shown->next.spans[3].kind, "bullet");
}

// The bullets are built by hand with two spaces of indentation, one too few to sit under `1. `,
// whose text starts at column three. Normalisation has to add that space only where the expected
// shape asks for it.
TEST(Project, NormalisationKeepsOnlyReindentationsThatKeepTheOutline) {
  const std::vector<markdown::Block> parsed = markdown::parse::parse_page("1. a\n").blocks;
  auto bullet = [](std::string content) {
    markdown::Block b;
    b.kind = BlockKind::Bullet;
    b.content = std::move(content);
    b.depth = 1;
    b.prefix = "  - ";
    b.suffix = "\n";
    return b;
  };
  const Shape a{0, BlockKind::Ordered, {}};
  const Shape under_a{1, BlockKind::Bullet, {ShapeParent::Kind::Index, 0}};
  // A parent outside the list never equals an index, so no indentation can make this block read as
  // expected.
  const Shape unreachable{1, BlockKind::Bullet, {ShapeParent::Kind::Outside, 0}};
  struct Case {
    const char* name;
    std::vector<Shape> expected;
    std::string x_prefix, w_prefix;
  } cases[] = {
      {"both children move past the ordered marker", {a, under_a, under_a}, "   - ", "   - "},
      // Moving w as well would make it read under a, which it must not:
      // the whole candidate is refused and x alone is taken.
      {"one child moves, the other stays", {a, under_a, unreachable}, "   - ", "  - "},
  };
  for (const Case& c : cases) {
    std::vector<markdown::Block> blocks = {parsed[0], bullet("x"), bullet("w")};
    auto out = project::normalise_indentation(blocks, {true, false, false}, c.expected,
                                              markdown::IndentStyle{});
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ((*out)[0].prefix, parsed[0].prefix) << c.name;
    EXPECT_EQ((*out)[1].prefix, c.x_prefix) << c.name;
    EXPECT_EQ((*out)[2].prefix, c.w_prefix) << c.name;
  }
}

// The cases show that old indentation is replaced, not added to: two spaces with a tab give just
// the tab. A suffix without a fence is left as it is, as are an empty prefix and one that already
// has the wanted indentation.
TEST(Project, RebaseMovesTheClosingFenceWithTheOpeningOne) {
  struct Case {
    std::string prefix, suffix, indent, want_prefix, want_suffix;
  } cases[] = {
      {"```js\n", "```\n", "  ", "  ```js\n", "  ```\n"},
      {"  ```\n", "  ```\n\n", "\t", "\t```\n", "\t```\n\n"},
      {"- ", "\n\n", "    ", "    - ", "\n\n"},
      {"", "\n", "  ", "", "\n"},
      {"  - ", "\n", "  ", "  - ", "\n"},
  };
  // Each case is taken by copy because the call rewrites the prefix and suffix in place.
  for (Case c : cases) {
    project::rebase_indentation(c.prefix, c.suffix, c.indent);
    EXPECT_EQ(c.prefix, c.want_prefix);
    EXPECT_EQ(c.suffix, c.want_suffix);
  }
}

// Two conditions decide the answer: each changed block must now match its expected shape, and each
// other block that matched before must still match. In the fourth case block 2 read as `child`
// where `top` was expected, so its turning into `outside` does no harm and the answer is true.
TEST(Project, SameShapeKeepsEveryBlockThatAlreadyReadRight) {
  const Shape top{0, BlockKind::Bullet, {}};
  const Shape child{1, BlockKind::Bullet, {ShapeParent::Kind::Index, 0}};
  const Shape flat{0, BlockKind::Bullet, {}};
  const Shape outside{1, BlockKind::Bullet, {ShapeParent::Kind::Outside, 0}};
  struct Case {
    const char* name;
    Shapes before, after;
    std::vector<std::size_t> changed;
    bool same;
  } cases[] = {
      {"the changed block now reads right", {top, flat, top}, {top, child, top}, {1}, true},
      {"the changed block still reads wrong", {top, flat, top}, {top, flat, top}, {1}, false},
      {"another block lost its reading", {top, flat, top}, {top, child, child}, {1}, false},
      {"a block that read wrong may change", {top, flat, child}, {top, child, outside}, {1}, true},
      {"a parent outside the list is not an index",
       {top, flat, top},
       {top, outside, top},
       {1},
       false},
      {"a block that is gone", {top, flat, top}, {top, std::nullopt, top}, {1}, false},
  };
  const std::vector<Shape> expected = {top, child, top};
  for (const Case& c : cases) {
    EXPECT_EQ(project::same_shape(expected, c.before, c.after, c.changed), c.same) << c.name;
  }
}

// The depth and parent come from reading the blocks' markdown again: `b` is at depth 1 under index
// 0, while `a`, at the top, has the default parent.
TEST(Project, ReparseShapeNamesParentsByIndex) {
  std::vector<markdown::Block> blocks =
      markdown::parse::parse_page("- a\n  - b\n\n# h\n  - c\n").blocks;
  const Shapes shapes = project::reparse_shape(blocks);
  ASSERT_EQ(shapes.size(), blocks.size());
  EXPECT_EQ(shapes[1], (Shape{1, BlockKind::Bullet, {ShapeParent::Kind::Index, 0}}));
  EXPECT_EQ(shapes[0]->parent, ShapeParent{});
}

// Whatever re-indentation does to a block's affixes (none, a shifted
// marker, a closing fence moved with its opening line), each span of the
// next baseline holds its own block's id, kind and text as the engine has
// them, in the page's order, and their markdown spells the text.
TEST(Project, EachSpanCarriesItsOwnBlocksText) {
  struct Case {
    const char* name;
    std::string seed;
    std::string remote_text;
  } cases[] = {
      {"the seed alone", "# Plan\n\n- one\n- two\n\nA closing line.\n", ""},
      {"a word changed in place", "# Plan\n\nFirst words.\n\nSecond words.\n",
       "# Plan\n\nFirst words, more of them.\n\nSecond words.\n"},
      {"an item under an ordered item", "1. a\n2. b\n", "1. a\n   - under a\n2. b\n"},
      {"a fence under a list item", "- item\n\ntail\n", "- item\n\n  ```\n  code\n  ```\n\ntail\n"},
      {"blocks retyped and deleted", "# Title\n\n- one\n- two\n- three\n",
       "## Title\n\n- one\n\n1. three\n"},
  };
  for (const Case& c : cases) {
    Pair p(c.seed);
    if (!c.remote_text.empty()) p.deliver(p.remote_edit(c.remote_text));
    for (const Engine* e : {&p.local, &p.remote}) {
      // Each engine is paired with its own baseline: the seed for the local one, and the one left
      // by the last edit for the remote.
      const Baseline& seed = e == &p.local ? p.local_base : p.remote_base;
      auto shown = project::project_page(*e, seed.blocks);
      ASSERT_TRUE(shown) << c.name;
      EXPECT_EQ(ingest::spans_markdown(shown->next.spans), shown->text) << c.name;
      for (const BaselineSpan& span : shown->next.spans) {
        EXPECT_EQ(span.text, e->visible_utf8(span.id)) << c.name;
        const TypeRegister* type = e->type_of(span.id);
        ASSERT_NE(type, nullptr) << c.name;
        EXPECT_EQ(span.kind, type->kind) << c.name;
      }
      // An empty `remote_text` means no edit was made, so there is no saved text to compare with.
      // The exact match holds because these cases write new blocks the way the projection does,
      // for example with `- ` for bullets.
      if (!c.remote_text.empty() && e == &p.remote) {
        // The device that saved the text projects it back as saved.
        EXPECT_EQ(shown->text, c.remote_text) << c.name;
      }
    }
  }
}

// Blocks all marked fixed are handed back as they came, even where moving
// one would make the page read as another outline.
TEST(Project, NormalisationLeavesFixedBlocksAlone) {
  const std::vector<markdown::Block> parsed = markdown::parse::parse_page("1. a\n").blocks;
  markdown::Block under;
  under.kind = BlockKind::Bullet;
  under.content = "x";
  under.depth = 1;
  under.prefix = "  - ";
  under.suffix = "\n";
  const Shape a{0, BlockKind::Ordered, {}};
  const Shape under_a{1, BlockKind::Bullet, {ShapeParent::Kind::Index, 0}};
  // The second list of marks is shorter than the block list. With both blocks marked, x keeps two
  // spaces although the expected shape puts it under `a`, and the call still succeeds.
  for (const std::vector<bool>& fixed : {std::vector<bool>{true, true}, std::vector<bool>{true}}) {
    const std::vector<markdown::Block> blocks = {parsed[0], under};
    auto out = project::normalise_indentation(blocks, fixed, {a, under_a}, markdown::IndentStyle{});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0].prefix, parsed[0].prefix);
    // A block past the marks is not fixed: it moves past the marker.
    EXPECT_EQ((*out)[1].prefix, fixed.size() == 2 ? "  - " : "   - ");
    EXPECT_EQ((*out)[1].content, "x");
  }
}

}  // namespace
}  // namespace nolvi::sync_mappings
