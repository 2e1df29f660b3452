/*
 * Checks how a parsed page becomes the tree of export blocks, from outline nesting to the inline
 * items inside a line. The fixture holds a snapshot of the page, its assets and its embeds; a test
 * fills it, then collects, which builds a fresh context from the snapshot, options and footnote
 * labels. Expectations then look at each block's tag, its construct, its locator and its children.
 * Requests for highlighted code, math and diagrams are numbered during collection and gathered
 * from the finished blocks in a second step. The last tests call the link rules and the inline
 * conversion directly.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "client/features/export/collect/collect.hpp"
#include "markdown/parse.hpp"

namespace nolvi::features::page_export {
namespace {

namespace md = markdown;
using derived::embeds::EmbedResolution;
using derived::embeds::EmbedRow;

// Casts each index of the name table to a Capability, which covers them all only while the
// enumerators count up from zero in step with that table.
ExportOptions all_on() {
  ExportOptions o;
  for (std::size_t c = 0; c < kCapabilityNames.size(); ++c) {
    o.capabilities.push_back(static_cast<Capability>(c));
  }
  return o;
}

class CollectTest : public ::testing::Test {
 protected:
  // Two pages share the name Plan, so a lookup by name alone has to choose; the tests expect
  // notes/Plan.md, not the one deeper in the archive. The page 1a:b has a colon in its name to
  // tell page names from URL schemes.
  CollectTest() {
    snap_.rel_path = "notes/Home.md";
    snap_.pages = std::make_shared<const kernel::cache_db::PageNames>(
        std::vector<kernel::cache_db::PageRef>{{"notes/Home.md", "Home"},
                                               {"notes/Plan.md", "Plan"},
                                               {"archive/old/plan.md", "Plan"},
                                               {"1a:b.md", "1a:b"}});
  }
  // Replaces just the blocks of the snapshot, so images, audio and embeds set earlier in a test
  // stay in force for a second call.
  std::vector<ExportBlock> collect(const std::string& text, const FoldSet& fold = {}) {
    snap_.blocks = md::parse::parse_page(text).blocks;
    return collect_parsed(fold);
  }
  // Collects the blocks as they stand in the snapshot, for tests that change depths or add blocks
  // after parsing.
  std::vector<ExportBlock> collect_parsed(const FoldSet& fold = {}) {
    // A new context for each run picks up option changes made between two calls and carries over
    // nothing from the run before.
    ctx_.emplace(snap_, options_, labels_);
    return collect::collect_blocks(collect::build_outline(snap_.blocks), snap_.blocks, {}, *ctx_,
                                   fold, HostOrigin{}, false);
  }
  // Throws std::bad_variant_access when the block holds another construct, which is why a tag is
  // often asserted first.
  template <class C>
  static const C& as(const ExportBlock& b) {
    return std::get<C>(b.construct);
  }

  ExportSnapshot snap_;
  ExportOptions options_ = all_on();
  // The footnote labels that count as defined: a reference to n1 is, one to n2 is not.
  std::set<std::string> labels_ = {"n1"};
  std::optional<CollectContext> ctx_;
};

TEST(OutlineTest, ABlockIsAChildOfTheNearestShallowerOne) {
  using N = OutlineNode;
  EXPECT_EQ(collect::build_outline(std::vector<std::uint64_t>{0, 0, 0}),
            (std::vector<N>{{0, {}}, {1, {}}, {2, {}}}));
  // The numbers passed in are depths, those in the nodes are positions. Position 2 has depth 1, so
  // position 1 with depth 2 is no parent for it and both hang under 0. Position 3 with depth 3
  // goes under 2, and depth 0 starts a new root. Depth may jump by more than one.
  EXPECT_EQ(collect::build_outline(std::vector<std::uint64_t>{0, 2, 1, 3, 0}),
            (std::vector<N>{{0, {{1, {}}, {2, {{3, {}}}}}}, {4, {}}}));
  EXPECT_TRUE(collect::build_outline(std::vector<std::uint64_t>{}).empty());
}

TEST_F(CollectTest, BlockCasesOfOnePage) {
  auto blocks = collect(
      "# Intro\n# intro!\n# ?!\n# A  B\n"
      "> [!Summary]- Notes\n> body\n>\n> more\n\n"
      "> [!Custom] x\n\n"
      ">> [!note]\n>> deep\n> shallow\n\n"
      ">\n\n"
      "9. a\n10. b\n- c\n1. d\n");
  // Blank lines are blocks of their own: 5, 7, 10 and 12.
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 4; ++i) ids.push_back(as<HeadingConstruct>(blocks[i]).id);
  // Punctuation is dropped, so "intro!" collides with "Intro" and gets a number. "?!" leaves
  // nothing and falls back to "section", and the two spaces in "A  B" give two hyphens.
  EXPECT_EQ(ids, (std::vector<std::string>{"intro", "intro-2", "section", "a--b"}));

  ASSERT_EQ(blocks[4].tag, ConstructTag::Callout);
  const auto& summary = as<CalloutConstruct>(blocks[4]);
  EXPECT_EQ(summary.label, "summary");
  EXPECT_EQ(summary.kind, 1);  // abstract
  EXPECT_EQ(summary.fold, 0);  // collapsed
  ASSERT_TRUE(summary.title);
  EXPECT_EQ(inlines::plain_text(*summary.title), "Notes");
  // The bare ">" between body lines joins and is skipped.
  ASSERT_EQ(blocks[4].children.size(), 2u);
  EXPECT_EQ(inlines::plain_text(as<QuoteConstruct>(blocks[4].children[1]).inlines), "more");

  EXPECT_EQ(as<CalloutConstruct>(blocks[6]).kind, 13);
  EXPECT_EQ(as<CalloutConstruct>(blocks[6]).label, "custom");
  // A shallower quote ends the callout.
  ASSERT_EQ(blocks[8].tag, ConstructTag::Callout);
  // The callout is two quote levels deep, so the line with a single ">" is not its child but block
  // 9.
  EXPECT_EQ(blocks[8].children.size(), 1u);
  EXPECT_EQ(blocks[9].tag, ConstructTag::Quote);
  // A bare ">" outside a callout is an empty quote line.
  ASSERT_EQ(blocks[11].tag, ConstructTag::Quote);
  EXPECT_EQ(as<QuoteConstruct>(blocks[11]), (QuoteConstruct{{}, 1}));

  // Digits is the width of the widest number in a run of ordered items: 9 and 10 share 2. The
  // bullet ends that run, so the last item starts again at 1.
  EXPECT_EQ(as<OrderedConstruct>(blocks[13]).digits, 2u);
  EXPECT_EQ(as<OrderedConstruct>(blocks[14]).digits, 2u);
  EXPECT_EQ(blocks[15].tag, ConstructTag::Bullet);
  EXPECT_EQ(as<OrderedConstruct>(blocks[16]).digits, 1u);
  ASSERT_EQ(blocks.size(), 17u);
  EXPECT_EQ(blocks[16].locator, BlockLocator(PathLocator{{16}}));
}

TEST_F(CollectTest, ImagesAudioAndEmbeds) {
  // The content is just n filler letters, so these cases turn on the byte count and not on valid
  // image data.
  auto bytes = [](std::size_t n) {
    return AssetRead{AssetRead::Embedded{"image/png", std::string(n, 'x')}};
  };
  // The first two sizes sit on either side of the limit for a single image: 1,572,864 bytes (1.5
  // MiB) is embedded, one byte more is skipped. The third is as large as the second but is listed
  // in included_assets.
  snap_.images = {{"fits.png", bytes(1'572'864)},
                  {"large.png", bytes(1'572'865)},
                  {"listed.png", bytes(1'572'865)},
                  {"huge.png", AssetRead{AssetRead::OverBudget{39'321'601}}},
                  {"gone.png", AssetRead{}}};
  snap_.audio = {{"assets/a?b%c.ogg", AssetRead{AssetRead::Embedded{"audio/ogg", "o"}}},
                 {"big.ogg", AssetRead{AssetRead::OverBudget{60'000'000}}}};
  snap_.transclusions.emplace(TransclusionKey{"Gone", std::nullopt},
                              EmbedResolution{EmbedResolution::Kind::Cycle, {}});
  options_.included_assets = {"listed.png"};
  auto blocks = collect(
      "![[fits.png]]\n![[large.png]]\n![[listed.png]]\n![[huge.png]]\n![[gone.png]]\n"
      "![[nothing.png]]\n![[assets/a?b%c.ogg]]\n![[big.ogg]]\n- ![[Plan]]\n- ![[fits.png]]\n"
      "![[Gone]]\n![[Unknown]]\n");
  std::vector<ConstructTag> tags;
  for (const ExportBlock& b : blocks) tags.push_back(b.tag);
  using T = ConstructTag;
  // Inside a list item, a page embed leaves the item a bullet, while an image embed turns it into
  // an image block.
  ASSERT_EQ(tags,
            (std::vector<T>{T::Image, T::Image, T::Image, T::Image, T::Image, T::Image, T::Audio,
                            T::Audio, T::Bullet, T::Image, T::Transclusion, T::Transclusion}));
  using K = DegradationCause::Kind;
  auto file = [&](std::size_t i) { return as<ImageConstruct>(blocks[i]).file; };
  EXPECT_EQ(std::get<EmbeddedFile>(file(0)).bytes.size(), 1'572'864u);
  EXPECT_EQ(std::get<DegradationCause>(file(1)), DegradationCause::simple(K::AssetSkipped));
  EXPECT_TRUE(std::holds_alternative<EmbeddedFile>(file(2)));
  // The reported size is the base64 one: 39,321,601 bytes make 13,107,201 groups of three, rounded
  // up, and four characters each give 52,428,804.
  EXPECT_EQ(std::get<DegradationCause>(file(3)), DegradationCause::over_budget(52'428'804));
  // An entry with an empty read and a file with no entry at all end in the same cause.
  EXPECT_EQ(std::get<DegradationCause>(file(4)), DegradationCause::simple(K::AssetMissing));
  EXPECT_EQ(std::get<DegradationCause>(file(5)), DegradationCause::simple(K::AssetMissing));
  ASSERT_EQ(blocks[6].tag, ConstructTag::Audio);
  // Audio is given as a relative address even though its bytes were read. "?" and "%" are escaped
  // because a URL would otherwise take them as the start of a query or of an escape.
  EXPECT_EQ(std::get<std::string>(as<AudioConstruct>(blocks[6]).source), "./assets/a%3Fb%25c.ogg");
  // A "#" can't reach an embed's target from page text, but its address is kept safe too.
  EXPECT_EQ(markdown::exports::relative_address("assets/a?b#c.ogg"), "./assets/a%3Fb%23c.ogg");
  // Unlike the image above, audio reports the plain byte count, with no base64 growth.
  EXPECT_EQ(std::get<DegradationCause>(as<AudioConstruct>(blocks[7]).source),
            DegradationCause::over_budget(60'000'000));
  EXPECT_EQ(blocks[8].tag, ConstructTag::Bullet);
  EXPECT_EQ(blocks[9].tag, ConstructTag::Image);
  EXPECT_EQ(as<TransclusionConstruct>(blocks[10]).state, TransclusionState::Cycle);
  EXPECT_EQ(as<TransclusionConstruct>(blocks[11]).state, TransclusionState::UnresolvedPage);

  // With each capability off, the stored cycle for Gone no longer shows: the disabled state wins
  // over the resolution.
  options_.capabilities = {};
  blocks = collect("![[fits.png]]\n![[Gone]]\n");
  EXPECT_EQ(std::get<DegradationCause>(as<ImageConstruct>(blocks[0]).file),
            DegradationCause::capability_disabled(Capability::Images));
  EXPECT_EQ(as<TransclusionConstruct>(blocks[1]).state, TransclusionState::Disabled);
}

TEST_F(CollectTest, RequestIdsInClassificationOrder) {
  auto blocks = collect(
      "```js\na\n```\n\n```\nplain\n```\n\n- $x$ and **$y$**\n\n```mermaid\ngraph\n```\n\n"
      "$$\nz\n$$\n\n| $t$ |\n|---|\n| $u$ |\n");
  // Blank lines between them are raw blocks 1, 3, 5, 7 and 9.
  EXPECT_EQ(as<CodeConstruct>(blocks[0]).request_id, 0u);
  // A block without a language uses up number 1 but yields no request, so that number is absent
  // from the gathered ids.
  EXPECT_EQ(as<CodeConstruct>(blocks[2]).request_id, 1u);  // no language, still counted
  EXPECT_EQ(blocks[6].tag, ConstructTag::Mermaid);
  // The bullet before it took 2 for $x$ and 3 for $y$, the latter counted although it is nested in
  // bold text.
  EXPECT_EQ(as<CodeConstruct>(blocks[6]).request_id, 4u);
  EXPECT_EQ(as<MathConstruct>(blocks[8]).request_id, 5u);
  EXPECT_EQ(blocks[10].tag, ConstructTag::Table);
  std::vector<ArtifactRequest> requests;
  collect::gather_requests(blocks, options_, requests);
  // Sorting by id keeps the checks below independent of the order in which requests are gathered.
  // Since id 1 is absent, requests[2] has id 3 and requests[5] has id 6.
  std::ranges::stable_sort(requests, {}, &ArtifactRequest::id);
  std::vector<std::uint32_t> ids;
  for (const auto& r : requests) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(requests[0].work, (ArtifactWork{ArtifactWork::Kind::CodeHighlight, "a\n", "js"}));
  EXPECT_EQ(requests[2].work, (ArtifactWork{ArtifactWork::Kind::InlineMath, "y", ""}));
  EXPECT_EQ(requests[3].work.kind, ArtifactWork::Kind::Mermaid);
  EXPECT_EQ(requests[5].work, (ArtifactWork{ArtifactWork::Kind::InlineMath, "t", ""}));

  options_.capabilities = {Capability::Code};
  requests.clear();
  // The blocks are not collected again, so the options passed here do the filtering: math and the
  // diagram drop out and the js highlight remains.
  collect::gather_requests(blocks, options_, requests);
  EXPECT_EQ(requests.size(), 1u);
}

TEST_F(CollectTest, TranscludedRows) {
  auto row = [](std::string tag, std::uint64_t depth, std::string content) {
    EmbedRow r;
    r.tag = std::move(tag);
    r.depth = depth;
    r.content = std::move(content);
    return derived::embeds::EmbedNode(std::move(r));
  };
  EmbedResolution rows{EmbedResolution::Kind::Rows, {}};
  rows.rows.push_back(row("raw-frontmatter", 0, "---\na: b\n---\n"));
  rows.rows.push_back(row("heading", 0, "Intro"));
  rows.rows.push_back(row("bullet", 1, "child [[notes/Home#^p1]]"));
  // The key is in lower case like the embed text, while the origin expected below is the page's
  // real path, notes/Plan.md.
  snap_.transclusions.emplace(TransclusionKey{"plan", std::nullopt}, std::move(rows));
  snap_.blocks = md::parse::parse_page("# Intro\n![[plan]]\n- own child\n").blocks;
  // The parser puts this bullet at the top level, so its depth is raised by hand to make it a
  // child of the embed.
  snap_.blocks[2].depth = 1;  // under the embed
  md::Block later;            // front matter text that is not the page's first block
  later.kind = md::BlockKind::Raw;
  later.content = "---\na: b\n---\n";
  snap_.blocks.push_back(later);
  // The fold set names all four host blocks by position; the included rows have positions of their
  // own, which must not match it.
  auto blocks = collect_parsed({0, 1, 2, 3});
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_TRUE(blocks[0].collapsed);
  const ExportBlock& embed = blocks[1];
  ASSERT_EQ(as<TransclusionConstruct>(embed).state, TransclusionState::Inlined);
  ASSERT_EQ(embed.children.size(), 3u);  // its own child, then the page's two roots
  EXPECT_EQ(embed.children[0].origin, BlockOrigin(HostOrigin{}));
  const ExportBlock& fm = embed.children[1];
  EXPECT_EQ(fm.origin, BlockOrigin(TranscludedOrigin{"notes/Plan.md"}));
  EXPECT_EQ(fm.tag, ConstructTag::Frontmatter);
  EXPECT_FALSE(fm.collapsed);  // index 0 of its own list, but not a host block
  // The path counts through the embed: root 1, then child 1, because the host's own child already
  // holds place 0.
  EXPECT_EQ(fm.locator, BlockLocator(PathLocator{{1, 1}}));
  const ExportBlock& heading = embed.children[2];
  // Heading ids are unique over the whole export, so the included Intro gets a number after the
  // host's own.
  EXPECT_EQ(as<HeadingConstruct>(heading).id, "intro-2");
  ASSERT_EQ(heading.children.size(), 1u);
  EXPECT_EQ(heading.children[0].tag, ConstructTag::Bullet);
  // A link in an included page is judged against the exported page.
  const Inlines& items = as<TextConstruct>(heading.children[0]).inlines;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].kind, InlineItem::Kind::Wikilink);
  // The included page links to notes/Home, which is the page being exported, so the link resolves
  // to the bare anchor without its caret.
  EXPECT_EQ(items[1].state, WikilinkState::InPage);
  EXPECT_EQ(items[1].resolved, "p1");
  // The host's front matter text is not the page's first block: raw.
  EXPECT_EQ(blocks[2].tag, ConstructTag::Raw);
}

TEST_F(CollectTest, AnchorsLocateBlocks) {
  auto blocks = collect("- a ^ab12\n  - b\n");
  EXPECT_EQ(blocks[0].locator, BlockLocator(AnchorLocator{"ab12"}));
  EXPECT_EQ(blocks[0].anchor, "ab12");
  // A child without an anchor is located by its path from the root, even when its parent has an
  // anchor.
  EXPECT_EQ(blocks[0].children[0].locator, BlockLocator(PathLocator{{0, 0}}));
}

// ---- Inline items ----

TEST_F(CollectTest, LinksAndWikilinksAreJudged) {
  const auto& pages = CollectContext(snap_, options_, labels_).pages;
  struct Case {
    std::string_view destination;
    LinkClass want;
  } cases[] = {
      {"HTTPS://example.org", LinkClass::External},
      {"mailto:a@b.c", LinkClass::External},
      {"javascript:alert(1)", LinkClass::UnsafeScheme},
      {"#part", LinkClass::InPage},
      {"1a:b", LinkClass::OtherNote},
      {":x", LinkClass::Unresolved},
      {" plan ", LinkClass::OtherNote},
      {"nowhere", LinkClass::Unresolved},
  };
  // The scheme is matched without regard to case. A scheme can't begin with a digit or be empty,
  // so "1a:b" and ":x" are looked up as page names, and just the first exists. " plan " matches
  // after trimming and ignoring case.
  for (const Case& c : cases) {
    EXPECT_EQ(inline_links::classify_destination(c.destination, pages), c.want) << c.destination;
  }

  using V = inline_links::WikilinkView;
  auto view = [&](std::string_view target, std::optional<std::string> anchor,
                  std::string_view shown) {
    return inline_links::resolve_wikilink(target, anchor, shown, pages, "notes/Home.md");
  };
  // The last field holds the anchor for a link within the page, the page's path for another note,
  // and nothing when unresolved. With no shown text, the name loses its folder and gains a pilcrow
  // for the anchor.
  EXPECT_EQ(view("notes/Home", "p1", ""), (V{"Home\u00b6", WikilinkState::InPage, "p1"}));
  EXPECT_EQ(view("", "p1", ""), (V{"\u00b6", WikilinkState::InPage, "p1"}));
  // By name, without its folder: still this page, so the anchor is in it.
  EXPECT_EQ(view("Home", "p1", ""), (V{"Home\u00b6", WikilinkState::InPage, "p1"}));
  // Without an anchor, a link to the exported page itself is judged as one to another note and
  // keeps the full path.
  EXPECT_EQ(view("Home", std::nullopt, ""), (V{"Home", WikilinkState::OtherNote, "notes/Home.md"}));
  EXPECT_EQ(view("Plan", std::nullopt, "Plan"),
            (V{"Plan", WikilinkState::OtherNote, "notes/Plan.md"}));
  EXPECT_EQ(view("Plan", std::nullopt, "the plan"),
            (V{"the plan", WikilinkState::OtherNote, "notes/Plan.md"}));
  // A journal path that ends in a date is shown as a written-out date, even though no such page
  // exists.
  EXPECT_EQ(view("journal/2026-03-11", std::nullopt, ""),
            (V{"11 March 2026", WikilinkState::Unresolved, ""}));
  EXPECT_EQ(view("a/Gone.md", std::nullopt, ""), (V{"Gone", WikilinkState::Unresolved, ""}));
}

TEST_F(CollectTest, RunsBecomeNestedItems) {
  using md::inlines::InlineRun;
  using md::inlines::make_mark;
  using md::inlines::MarkKind;
  auto run = [](std::string text, std::vector<md::inlines::Mark> marks, bool syntax = false) {
    InlineRun r;
    r.text = std::move(text);
    r.marks = std::move(marks);
    r.syntax = syntax;
    return r;
  };
  auto strong = make_mark(MarkKind::Strong);
  auto em = make_mark(MarkKind::Em);
  // Nine runs give six items: "a" and "b" merge, the syntax run and the empty run vanish, and the
  // other five stay separate.
  std::vector<InlineRun> runs = {
      run("a", {strong}),
      run("b", {strong}),
      run("c", {em}),
      run("**", {}, true),
      run("n1", {make_mark(MarkKind::FootnoteRef)}),
      run("", {}),
      run("n2", {make_mark(MarkKind::FootnoteRef)}),
      run("x", {make_mark(MarkKind::Link, "https://a"), make_mark(MarkKind::Code)}),
      run("due", {make_mark(MarkKind::TaskMeta)}),
  };
  CollectContext ctx(snap_, options_, labels_);
  Inlines items = ctx.inlines_of(runs);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].kind, InlineItem::Kind::Strong);
  EXPECT_EQ(items[0].children.size(), 2u);  // adjacent runs stay in one strong item
  EXPECT_EQ(items[1].kind, InlineItem::Kind::Emphasis);
  EXPECT_TRUE(items[2].defined);
  EXPECT_FALSE(items[3].defined);
  EXPECT_EQ(items[3].text, "n2");
  EXPECT_EQ(items[4].kind, InlineItem::Kind::Link);
  EXPECT_EQ(items[4].link_class, LinkClass::External);
  ASSERT_EQ(items[4].children.size(), 1u);
  // Marks nest from the first to the last, so the link is the outer item and the code sits inside
  // it.
  EXPECT_EQ(items[4].children[0].kind, InlineItem::Kind::Code);
  EXPECT_EQ(items[4].children[0].text, "x");
  // The task mark has no item kind of its own here, so its text survives as plain text.
  EXPECT_EQ(items[5].kind, InlineItem::Kind::Text);
  EXPECT_EQ(items[5].text, "due");
}

}  // namespace
}  // namespace nolvi::features::page_export
