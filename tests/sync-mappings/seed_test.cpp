#include "sync-mappings/seed.hpp"

#include <gtest/gtest.h>

#include "sync-engine/join.hpp"
#include "sync-mappings-wire/snapshot.hpp"
#include "sync-mappings/ingest.hpp"
#include "sync-mappings/project.hpp"
#include "sync-mappings/render_each.hpp"
#include "sync-mappings/text.hpp"

namespace nolvi::sync_mappings {
namespace {

using namespace sync_engine;

Engine fresh(ActorId a = 5) { return std::move(*Engine::create(a)); }

Baseline seeded(Engine& e, std::string_view text) {
  auto b = seed::seed_page(e, text);
  EXPECT_TRUE(b) << b.error().message;
  return b ? *b : Baseline{};
}

const std::string FENCE_256 = "```" + std::string(256, 'i') + "\ncode\n```\n";
const std::string FENCE_257 = "```" + std::string(257, 'i') + "\ncode\n```\n";

// Pages that must come back byte for byte.
const std::vector<std::string> PAGES = {
    "",
    "one line without newline",
    "# Title\n\nA paragraph\nover two lines.\n",
    "* star bullet\n* another\n  * nested with two spaces\n",
    "- top\n\t- tab child\n\t\t- tab grandchild\n",
    "- [ ] todo\n- [x] done\n  - [ ] nested task\n",
    "---\ntitle: x\ntags: [a, b]\n---\n# Heading\n",
    FENCE_256,
    FENCE_257,
    "| a | b |\n|---|---|\n| 1 | 2 |\n",
    "1. first\n2. second\n\n> quoted\n> text\n\n---\n",
    "emoji \xF0\x9F\x98\x80 and \xC3\xA9\n",
    "*   odd spacing\n   * three-space child\n",
    "  # indented heading\n\ntext\n",
    "- item\n  ```js\n  let x;\n  ```\n",
};

TEST(Seed, RendersEveryFixtureBackByteForByte) {
  for (const std::string& page : PAGES) {
    Engine e = fresh();
    const Baseline b = seeded(e, page);
    EXPECT_EQ(ingest::spans_markdown(b.spans), page);
    EXPECT_EQ(project::render_blocks_text(b.blocks), page);
    EXPECT_TRUE(b.observed.empty());
    for (const BaselineBlock& bb : b.blocks) {
      EXPECT_EQ(e.visible_text(bb.id), to_chars(bb.text)) << page;
      EXPECT_EQ(e.type_of(bb.id)->kind, bb.kind) << page;
    }
    // Projected before any edit, the page comes back as it was, so saving
    // it unchanged ingests nothing.
    auto projected = project::project_page(e, b.blocks);
    ASSERT_TRUE(projected) << page;
    EXPECT_EQ(projected->text, page);
    EXPECT_EQ(projected->next, b);
    auto again = ingest::ingest_page(e, projected->next, projected->text, 5);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->ops.empty()) << page;
  }
}

TEST(Seed, EmptyPageLeavesTheEngineUnchanged) {
  Engine e = fresh();
  const Baseline b = seeded(e, "");
  EXPECT_EQ(b, Baseline{});
  EXPECT_EQ(e.snapshot(), fresh().snapshot());
}

TEST(Seed, IdsParentsAndPositions) {
  Engine e = fresh();
  const Baseline b = seeded(e, "- a\n  - b\n    - c\n  - d\n- e\n- f\n");
  ASSERT_EQ(b.blocks.size(), 6u);
  const std::vector<std::optional<BlockId>> parents{std::nullopt, 0,           1, 0,
                                                    std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(b.blocks[i].id, i);
    EXPECT_EQ(b.blocks[i].parent, parents[i]) << i;
  }
  const std::uint32_t M = Pos::MIDDLE, S = Pos::STEP;
  EXPECT_EQ(e.position_of(0), (Pos{{{M, BASELINE_ACTOR}}}));
  EXPECT_EQ(e.position_of(4), (Pos{{{M + S, BASELINE_ACTOR}}}));
  EXPECT_EQ(e.position_of(5), (Pos{{{M + 2 * S, BASELINE_ACTOR}}}));
  EXPECT_EQ(e.position_of(1), (Pos{{{M, BASELINE_ACTOR}}}));
  EXPECT_EQ(e.position_of(3), (Pos{{{M + S, BASELINE_ACTOR}}}));
  EXPECT_EQ(e.children_of(Parent::root()), (std::vector<BlockId>{0, 4, 5}));
  EXPECT_TRUE(e.applied().contains(OpId{{0, 3}, BASELINE_ACTOR}));
  EXPECT_TRUE(e.heads().empty());
  EXPECT_EQ(e.clock(), Hlc{});
}

TEST(Seed, ParentsFromDepths) {
  using V = std::vector<std::optional<std::size_t>>;
  EXPECT_EQ(ingest::parents_from_depths({0, 1, 2, 1}), (V{std::nullopt, 0, 1, 0}));
  EXPECT_EQ(ingest::parents_from_depths({1, 0}), (V{std::nullopt, std::nullopt}));
  EXPECT_EQ(ingest::parents_from_depths({0, 2, 1, 1}), (V{std::nullopt, 0, 0, 0}));
}

TEST(Seed, TwoDevicesSeedTheSameStateAndJoin) {
  const std::string page = "# T\n\n- a\n  - b\n\ntext \xF0\x9F\x98\x80\n";
  Engine x = fresh(3), y = fresh(9);
  seeded(x, page);
  seeded(y, page);
  Snapshot sx = x.snapshot(), sy = y.snapshot();
  sy.actor = sx.actor;
  EXPECT_EQ(sx, sy);
  auto joined = join(x.snapshot(), y.snapshot());
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(*joined, x.snapshot());
}

// One state, one byte form: a seeded page written out, and the same page
// reloaded from those bytes and written out again, give the same bytes, and
// joining the snapshot with itself gives it back. Blocks with no content
// ("---", "#", "- ") keep their empty text entry through the reload.
TEST(Seed, ReloadedSeedWritesTheSameBytes) {
  std::vector<std::string> pages = {
      "---\n",
      "#\n",
      "- \n",
      "---\n\n#\n\n- \n  - \n",
      "# Title\n\n---\n\n- \n- item\n  - \n\ntext\n",
  };
  pages.insert(pages.end(), PAGES.begin(), PAGES.end());
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    Engine e = fresh();
    const Baseline b = seeded(e, page);
    const Snapshot s = e.snapshot();
    EXPECT_EQ(s.texts.size(), b.blocks.size());  // every seeded block has its text entry
    const auto bytes = sync_mappings_wire::codec::encode_snapshot(s);
    auto decoded = sync_mappings_wire::codec::decode_compaction(bytes);
    ASSERT_TRUE(decoded);
    auto reloaded = Engine::from_snapshot(e.actor(), decoded->snapshot);
    ASSERT_TRUE(reloaded) << reloaded.error().message;
    EXPECT_EQ(reloaded->snapshot(), s);
    EXPECT_EQ(sync_mappings_wire::codec::encode_snapshot(reloaded->snapshot()), bytes);
    auto joined = join(s, s);
    ASSERT_TRUE(joined) << joined.error().message;
    EXPECT_EQ(*joined, s);
    auto with_reloaded = join(s, reloaded->snapshot());
    ASSERT_TRUE(with_reloaded) << with_reloaded.error().message;
    EXPECT_EQ(sync_mappings_wire::codec::encode_snapshot(*with_reloaded), bytes);
  }
}

// A block seeded without content has an empty set of seed elements, which
// the join compares: seeds of one block from texts of different lengths
// are refused, also after one side was reloaded from its bytes.
TEST(Seed, AnEmptySeededTextStillMeetsTheBaselineCheck) {
  Engine x = fresh(3), y = fresh(9);
  seeded(x, "- \n");
  seeded(y, "- a\n");
  auto decoded = sync_mappings_wire::codec::decode_compaction(
      sync_mappings_wire::codec::encode_snapshot(x.snapshot()));
  ASSERT_TRUE(decoded);
  auto reloaded = Engine::from_snapshot(3, decoded->snapshot);
  ASSERT_TRUE(reloaded);
  for (const Snapshot& a : {x.snapshot(), reloaded->snapshot()}) {
    auto joined = join(a, y.snapshot());
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message,
              "snapshots carry different baselines for block BlockId(0) — not joinable");
  }
}

TEST(Seed, SecondSeedIsRefused) {
  Engine e = fresh();
  seeded(e, "a\n");
  auto again = seed::seed_page(e, "a\n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "a structural seed seq is used at most once");
}

// Pages whose line endings, stray bytes or unfinished constructs a parse
// could lose or add a byte over.
const std::vector<std::string> AWKWARD = {
    "\n",
    "\n\n\n",
    "a\r\nb\r\n",
    "- one\r\n- two\r\n  - three\r\n",
    "lone\rcarriage\r",
    "\xEF\xBB\xBFplain after a byte order mark\n",
    "\xEF\xBB\xBF# heading after a byte order mark\n",
    "trailing spaces   \nand a tab\t\n",
    "text\n\n\n\n",
    "---\nunclosed: front matter\n",
    std::string("a nul \0 byte\n", 13),
    "   \n",
    "- a\n   - three spaces\n\t- tab\n      - six\n",
    "- dash\n* star\n+ plus\n",
    "3. three\n7. seven\n1) paren\n",
    "```\nunclosed fence\n",
    "> quote\n>> deeper\n> back\n",
    "<div>\nhtml block\n</div>\n",
    "hard  \nbreak\\\nagain\n",
    "    indented code\n\n",
    "===\n---\n***\n",
    "- [ ] box\n- [X] upper\n- [-] other\n",
};

// Random pages of markdown-ish pieces, the same on every run.
std::vector<std::string> random_pages(std::size_t count) {
  static const std::vector<std::string> atoms = {
      "- ",           "* ",
      "+ ",           "1. ",
      "2) ",          "  ",
      "\t",           "\n",
      "\r\n",         "\r",
      "# ",           "## ",
      "> ",           "```",
      "~~~",          "---",
      "===",          "|a|b|",
      "<p>",          "\\",
      "[ ] ",         "[x] ",
      "word",         "two words",
      "\xC3\xA9",     "\xF0\x9F\x98\x80",
      "\xEF\xBB\xBF", "    ",
      "[[link]]",
  };
  std::uint64_t state = 12345;
  auto next = [&state](std::uint64_t below) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % below;
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string page;
    for (std::uint64_t n = next(41); n > 0; --n) page += atoms[next(atoms.size())];
    out.push_back(std::move(page));
  }
  return out;
}

// The seed's own check answers what projecting the freshly seeded engine
// answers, and where both say the page comes back, the projection's
// baseline is the seed's; the seed taken without an engine is the same.
TEST(Seed, ItsCheckThatThePageComesBackAgreesWithTheProjection) {
  std::vector<std::string> pages = PAGES;
  pages.insert(pages.end(), AWKWARD.begin(), AWKWARD.end());
  const std::vector<std::string> random = random_pages(3000);
  pages.insert(pages.end(), random.begin(), random.end());
  std::size_t shown = 0;
  for (const std::string& page : pages) {
    SCOPED_TRACE(testing::PrintToString(page));
    Engine e = fresh();
    const Baseline b = seeded(e, page);
    auto bare = seed::seed_baseline(page);
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_EQ(*bare, b);
    auto projected = project::project_page(e, b.blocks);
    ASSERT_TRUE(projected) << projected.error().message;
    const bool comes_back = projected->text == page;
    ASSERT_EQ(seed::seed_comes_back(b, page), comes_back);
    if (comes_back) {
      ++shown;
      EXPECT_EQ(projected->next, b);
    }
  }
  // Every page tried comes back; a change that stopped that shows here.
  EXPECT_EQ(shown, pages.size());
}

// What the check refuses: a text other than the one seeded.
TEST(Seed, ItsCheckRefusesAnotherText) {
  const std::string page = "# T\n\n- a\n  - b\n";
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : {Case{"a byte more", page + "x"}, Case{"a byte less", page.substr(1)},
                        Case{"the last line break gone", page.substr(0, page.size() - 1)},
                        Case{"another byte", "# T\n\n- a\n  - c\n"}, Case{"nothing", ""}}) {
    SCOPED_TRACE(c.name);
    auto b = seed::seed_baseline(page);
    ASSERT_TRUE(b);
    EXPECT_FALSE(seed::seed_comes_back(*b, c.text));
  }
  // Spans that render the text but part two blocks without a line break:
  // the projection would put one between them.
  Baseline joined;
  joined.blocks = {{0, "paragraph", "a", std::nullopt, 0, "", ""},
                   {1, "paragraph", "b", std::nullopt, 0, "", "\n"}};
  joined.spans = {{0, "a", "a", "paragraph", std::nullopt},
                  {1, "b\n", "b", "paragraph", std::nullopt}};
  EXPECT_FALSE(seed::seed_comes_back(joined, "ab\n"));
  joined.spans[0].markdown = "a\n";
  EXPECT_TRUE(seed::seed_comes_back(joined, "a\nb\n"));
}

// The projection told from a seed's blocks alone is what projecting the
// engine holding that seed gives, for every page whose seed comes back;
// blocks that would part two blocks without a line break give none and
// are left as they were.
TEST(Seed, ItsProjectionFromTheBlocksIsTheEnginesProjection) {
  std::vector<std::string> pages = PAGES;
  pages.insert(pages.end(), AWKWARD.begin(), AWKWARD.end());
  const std::vector<std::string> random = random_pages(3000);
  pages.insert(pages.end(), random.begin(), random.end());
  for (const std::string& page : pages) {
    SCOPED_TRACE(testing::PrintToString(page));
    Engine e = fresh();
    const Baseline b = seeded(e, page);
    ASSERT_TRUE(seed::seed_comes_back(b, page));
    auto projected = project::project_page(e, b.blocks);
    ASSERT_TRUE(projected) << projected.error().message;
    std::vector<BaselineBlock> blocks = b.blocks;
    auto told = seed::seed_projection(std::move(blocks));
    ASSERT_TRUE(told);
    EXPECT_EQ(told->text, projected->text);
    EXPECT_EQ(told->next, projected->next);
    EXPECT_EQ(told->next, b);
  }
  const std::vector<BaselineBlock> joined = {{0, "paragraph", "a", std::nullopt, 0, "", ""},
                                             {1, "paragraph", "b", std::nullopt, 0, "", "\n"}};
  std::vector<BaselineBlock> blocks = joined;
  EXPECT_FALSE(seed::seed_projection(std::move(blocks)));
  EXPECT_EQ(blocks, joined);
}

TEST(Seed, CharactersOutsideTheBasicPlaneAreOneElement) {
  Engine e = fresh();
  seeded(e, "\xF0\x9F\x98\x80\xF0\x9F\x98\x81\n");
  EXPECT_EQ(e.text(0)->size(), 2u);
}

TEST(Kinds, WrittenFromBlocks) {
  using markdown::Block;
  using markdown::BlockKind;
  Block h;
  h.kind = BlockKind::Heading;
  EXPECT_EQ(ingest::block_parts(h).kind, "heading:1");
  h.heading_level = 3;
  EXPECT_EQ(ingest::block_parts(h).kind, "heading:3");
  Block t;
  t.kind = BlockKind::Task;
  EXPECT_EQ(ingest::block_parts(t).kind, "task:todo");
  t.task = markdown::TaskState::Done;
  EXPECT_EQ(ingest::block_parts(t).kind, "task:done");
  Block o;
  o.kind = BlockKind::Ordered;
  EXPECT_EQ(ingest::block_parts(o).kind, "ordered:1");
  o.number = 7;
  EXPECT_EQ(ingest::block_parts(o).kind, "ordered:7");
  Block q;
  q.kind = BlockKind::Quote;
  EXPECT_EQ(ingest::block_parts(q).kind, "quote:1");

  Engine e = fresh();
  const Baseline kept = seeded(e, FENCE_256);
  EXPECT_EQ(kept.blocks[0].kind, "code:" + std::string(256, 'i'));
  Engine f = fresh();
  const Baseline raw = seeded(f, FENCE_257);
  EXPECT_EQ(raw.blocks[0].kind, "raw");
  EXPECT_EQ(raw.blocks[0].text, FENCE_257);
  EXPECT_EQ(raw.blocks[0].prefix, "");
  EXPECT_EQ(raw.blocks[0].suffix, "");

  // The whole info string counts, words after the first included.
  const struct {
    std::string page, kind;
  } fences[] = {
      {"```py title=a\nx\n```\n", "code:py title=a"},
      {"~~~ py  \nx\n~~~\n", "code:py"},
      {"```\nx\n```\n", "code:"},
      {"```a " + std::string(252, 'i') + "\nx\n```\n", "code:a " + std::string(252, 'i')},
      {"```a " + std::string(255, 'i') + "\nx\n```\n", "raw"},
  };
  for (const auto& c : fences) {
    Engine g = fresh();
    EXPECT_EQ(seeded(g, c.page).blocks.at(0).kind, c.kind) << c.page;
  }
}

TEST(Kinds, ReadBack) {
  using markdown::BlockKind;
  struct Case {
    const char* kind;
    BlockKind expected;
  };
  const Case cases[] = {
      {"bullet", BlockKind::Bullet},
      {"bullet:anything", BlockKind::Bullet},
      {"ordered:+12", BlockKind::Ordered},
      {"ordered", BlockKind::Raw},
      {"ordered:x", BlockKind::Raw},
      {"ordered:99999999999999999999", BlockKind::Raw},
      {"task:now", BlockKind::Task},
      {"task:bogus", BlockKind::Raw},
      {"quote:255", BlockKind::Quote},
      {"quote:256", BlockKind::Raw},
      {"quote:-1", BlockKind::Raw},
      {"heading:+2", BlockKind::Heading},
      {"heading:", BlockKind::Raw},
      {"heading:+", BlockKind::Raw},
      {"code:", BlockKind::Code},
      {"code:js x", BlockKind::Code},
      {"rule", BlockKind::Rule},
      {"paragraph", BlockKind::Paragraph},
      {"raw", BlockKind::Raw},
      {"nonsense", BlockKind::Raw},
      {"", BlockKind::Raw},
  };
  for (const Case& c : cases) EXPECT_EQ(project::parse_kind(c.kind).kind, c.expected) << c.kind;
  EXPECT_EQ(project::parse_kind("ordered:+12").number, 12u);
  EXPECT_EQ(project::parse_kind("code:").lang, std::nullopt);
  EXPECT_EQ(project::parse_kind("code:js x").lang, "js x");
  EXPECT_EQ(project::parse_kind("quote:256").quote_depth, std::nullopt);
  EXPECT_EQ(project::parse_level("+7"), 7);
  EXPECT_EQ(project::parse_level("255"), 255);
  for (const char* bad : {"", "+", "-", "256", "1a", "-1"})
    EXPECT_EQ(project::parse_level(bad), std::nullopt) << bad;
}

// The last byte the projection's line-break check asks for, told without
// rendering: whatever a block's kind and strings, the rendered block's own
// (none for an empty rendering). Code and raw content are indented line
// by line, and raw content under a prefix never writes the prefix itself.
TEST(Kinds, TheLastMarkdownByteIsTheRenderedBlocksOwn) {
  const char* kinds[] = {"paragraph", "bullet",    "ordered:3", "task:done", "quote:2",
                         "rule",      "heading:2", "code:",     "code:js",   "raw"};
  const char* prefixes[] = {"", "  ", "- ", "```\n", "  ```\n", "\n", "x\r", "\t"};
  const char* contents[] = {"", "a", "a\n", "a\r", "a\r\n b", "\n", "\n\n  c"};
  const char* suffixes[] = {"", "\n", "\r", "\r\n", "  ```\n"};
  for (const char* kind : kinds) {
    for (const char* prefix : prefixes) {
      for (const char* content : contents) {
        for (const char* suffix : suffixes) {
          markdown::Block b = project::parse_kind(kind);
          b.prefix = prefix;
          b.content = content;
          b.suffix = suffix;
          const std::string md = b.to_markdown();
          EXPECT_EQ(project::last_markdown_byte(b), md.empty() ? '\0' : md.back())
              << kind << " / " << testing::PrintToString(prefix) << " / "
              << testing::PrintToString(content) << " / " << testing::PrintToString(suffix);
        }
      }
    }
  }
}

// The blocks rendered one after another, as a seed renders its spans, each
// come out as the block rendered on its own: nothing of one block's
// rendering stays behind for the next, whatever their kinds and strings.
TEST(Kinds, EachBlockRendersAsItDoesOnItsOwn) {
  const char* kinds[] = {"code:js", "raw", "paragraph", "ordered:3", "code:", "nonsense"};
  const char* prefixes[] = {"  ```\n", "", "- ", "\t"};
  const char* contents[] = {"a\n  b\nc\n", "", "x", "\n\n  c"};
  const char* suffixes[] = {"  ```\n", "", "\r\n"};
  std::vector<BaselineBlock> blocks;
  for (const char* kind : kinds) {
    for (const char* prefix : prefixes) {
      for (const char* content : contents) {
        for (const char* suffix : suffixes) {
          blocks.push_back({blocks.size(), kind, content, std::nullopt, 0, prefix, suffix});
        }
      }
    }
  }
  const std::vector<std::string> each = project::render_each_block(blocks);
  ASSERT_EQ(each.size(), blocks.size());
  std::string joined;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(each[i], project::render_baseline_block(blocks[i]))
        << blocks[i].kind << " / " << testing::PrintToString(blocks[i].prefix) << " / "
        << testing::PrintToString(blocks[i].text) << " / "
        << testing::PrintToString(blocks[i].suffix);
    joined += each[i];
  }
  EXPECT_EQ(project::render_blocks_text(blocks), joined);
}

}  // namespace
}  // namespace nolvi::sync_mappings
