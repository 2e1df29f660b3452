#include "markdown/export.hpp"
#include "markdown/parse.hpp"

#include <gtest/gtest.h>

namespace nolvi::markdown::exports {
namespace {

std::vector<ExportConstruct> collect(const std::string& text, ExportCollectState& state) {
  MarkdownPage page = parse::parse_page(text);
  std::vector<ExportConstruct> out;
  for (std::size_t i = 0; i < page.blocks.size(); ++i)
    out.push_back(collect_block(page.blocks[i], state, i == 0));
  return out;
}

TEST(ExportBlocks, HeadingSlugs) {
  ExportCollectState state;
  auto out = collect(
      "# Intro\n# Intro\n## Intro!\n# ¿Qué?\n# !!!\n# a  b\n# _x_\n# **Bold** `code` ^a1\n", state);
  std::vector<std::string> ids;
  for (const auto& c : out) ids.push_back(std::get<HeadingBlock>(c).anchor_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"intro", "intro-2", "intro-3", "qué", "section", "a--b",
                                           "x", "bold-code"}));
  EXPECT_EQ(heading_slug("İstanbul"), "istanbul");
}

TEST(ExportBlocks, DisplayMath) {
  EXPECT_EQ(display_math_source("$$\nE = mc^2\n$$\n"), "\nE = mc^2\n");
  EXPECT_EQ(display_math_source("  $$x$$\r\n"), "x");
  EXPECT_EQ(display_math_source("$$x$$ ^m1\n"), "x");
  EXPECT_FALSE(display_math_source("$$a$$ text\n"));
  EXPECT_FALSE(display_math_source("$$a$$ $$b$$\n"));
  EXPECT_FALSE(display_math_source("plain\n"));
  ExportCollectState state;
  state.artifact_counter = 4;
  auto out = collect("$$\nx\n$$\n", state);
  ASSERT_TRUE(std::holds_alternative<DisplayMath>(out[0]));
  EXPECT_EQ(std::get<DisplayMath>(out[0]).artifact, 4u);
  EXPECT_EQ(state.artifact_counter, 5u);
}

TEST(ExportBlocks, CodeAndDiagramsTakeArtifactNumbers) {
  ExportCollectState state;
  auto out = collect("```mermaid\ngraph\n```\n```Mermaid\nx\n```\n```mermaid-js\ny\n```\na $m$ b\n",
                     state);
  EXPECT_EQ(std::get<Diagram>(out[0]).artifact, 0u);
  EXPECT_EQ(std::get<CodeBlock>(out[1]).lang, "Mermaid");
  EXPECT_EQ(std::get<CodeBlock>(out[2]).artifact, 2u);
  const auto& inl = std::get<ParagraphBlock>(out[3]).inlines;
  ASSERT_EQ(inl.size(), 3u);
  EXPECT_EQ(inl[1].kind, ExportInline::Kind::Math);
  EXPECT_EQ(inl[1].artifact, 3u);
}

TEST(ExportBlocks, ItemsQuotesAndDefaults) {
  ExportCollectState state;
  Block task;
  task.kind = BlockKind::Task;
  task.content = "t";
  EXPECT_EQ(std::get<TaskItem>(collect_block(task, state)).state, TaskState::Todo);
  Block ordered;
  ordered.kind = BlockKind::Ordered;
  EXPECT_EQ(std::get<OrderedItem>(collect_block(ordered, state)).number, 1u);
  auto out = collect(">>\n> **a** b\n", state);
  EXPECT_EQ(std::get<QuoteLine>(out[0]).depth, 2);
  const auto& q = std::get<QuoteLine>(out[1]).inlines;
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].kind, ExportInline::Kind::Strong);
  EXPECT_EQ(inline_plain_text(q), "a b");
}

TEST(ExportBlocks, ImagesAudioAndTransclusions) {
  ExportCollectState state;
  state.assets["my pic#1.png"] = AssetBytes{"png", 3};
  state.assets["big.mp3"] = AssetBytes{"", 3'000'000};
  state.assets["huge.mp3"] = AssetBytes{"", 60'000'000};
  state.assets["gone.png"] = AssetMarker::Refused;
  state.large_assets = {"big.mp3", "huge.mp3"};
  state.included = {IncludedKind::Audio, IncludedKind::Transclusion};
  state.transclusions[{"Other", "Part"}] = 7;
  auto out = collect(
      "![a pic](my pic#1.png)\n![[gone.png]]\n![[missing.png]]\n![[big.mp3]]\n![[huge.mp3]]\n"
      "![[none.mp3]]\n![[Other#Part]]\n- ![[Other]]\n",
      state);
  EXPECT_EQ(std::get<ImageBlock>(out[0]).address, "./my pic%231.png");
  EXPECT_EQ(std::get<ImageBlock>(out[1]).outcome, AssetOutcome::Refused);
  EXPECT_EQ(std::get<ImageBlock>(out[2]).outcome, AssetOutcome::Missing);
  EXPECT_EQ(std::get<AudioBlock>(out[3]).outcome, AssetOutcome::Included);
  EXPECT_EQ(std::get<AudioBlock>(out[4]).outcome, AssetOutcome::TooLarge);
  EXPECT_EQ(std::get<AudioBlock>(out[4]).size, 60'000'000u);
  EXPECT_EQ(std::get<AudioBlock>(out[5]).outcome, AssetOutcome::Missing);
  EXPECT_EQ(std::get<Transclusion>(out[6]).outcome, 7);
  EXPECT_TRUE(std::holds_alternative<BulletItem>(out[7]));
  // In the wikilink form a '#' starts a fragment, so this is no image row.
  auto hashed = collect("![[my pic#1.png]]\n", state);
  EXPECT_EQ(std::get<Transclusion>(hashed[0]).fragment, "1.png");
  EXPECT_EQ(relative_address("a%b?c\\d"), "./a%25b%3Fc%5Cd");
}

TEST(ExportBlocks, Tables) {
  ExportCollectState state;
  auto out = collect("| a | *b* |\n|:-|--:|\n| 1 | 2 |\n| 3 |\n", state);
  const auto& t = std::get<TableBlock>(out[0]);
  EXPECT_EQ(t.alignments,
            (std::vector<table::Alignment>{table::Alignment::Left, table::Alignment::Right}));
  ASSERT_EQ(t.header.size(), 2u);
  EXPECT_EQ(t.header[1][0].kind, ExportInline::Kind::Em);
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[1].size(), 1u);
}

TEST(ExportBlocks, FrontMatterRows) {
  auto rows = front_matter_rows("---\ntitle: Trip\ntags:\n- a\n- b\n---\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (FrontMatterRow{"title", "Trip", 0, 0, true}));
  EXPECT_EQ(rows[1], (FrontMatterRow{"tags", "- a\n- b", 1, 3, false}));

  EXPECT_FALSE(front_matter_rows("---\nnote: see: this\n---\n")[0].plain);
  auto unbalanced = front_matter_rows("---\na: 1\nkey: [a, b\nc: 2\n---\n");
  EXPECT_TRUE(unbalanced[0].plain);
  EXPECT_FALSE(unbalanced[1].plain);
  EXPECT_FALSE(unbalanced[2].plain);
  auto quoted = front_matter_rows("---\nq: 'it''s [x'\nd: \"a \\\" ]\"\nz: ok\n---\n");
  EXPECT_TRUE(quoted[2].plain);
  auto mixed = front_matter_rows(
      "---\nk: v\nnot a row\n# comment\nm: -x\nn: - x\ndesc:\n  one\n\n  two\n---\n");
  EXPECT_FALSE(mixed[0].plain);  // followed by a keyless row
  EXPECT_FALSE(mixed[1].key);
  EXPECT_TRUE(mixed[3].plain);
  EXPECT_FALSE(mixed[4].plain);
  EXPECT_EQ(mixed[5].value, "  one\n\n  two");
  ExportCollectState state;
  auto out = collect("---\nmode: outliner\n---\n", state);
  EXPECT_EQ(std::get<FrontMatterBlock>(out[0]).rows.size(), 1u);
  Block later;  // front matter text that is not the page's first block
  later.kind = BlockKind::Raw;
  later.content = "---\na: b\n---\n";
  EXPECT_TRUE(std::holds_alternative<RawText>(collect_block(later, state, false)));
}

}  // namespace
}  // namespace nolvi::markdown::exports
