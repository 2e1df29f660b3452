/*
 * Runs short Markdown pages through parsing, collecting and drawing, then compares the HTML and
 * the census with what is expected. A test first fills the snapshot, options or renderer outcomes,
 * then calls produce(), and lastly reads census_ beside the returned HTML. In the ConstructCounts
 * compared here the first number is the blocks seen, the second those drawn whole and the third
 * those degraded. Two tests go round produce() because they alter or build blocks by hand.
 */
#include <gtest/gtest.h>

#include "client/features/export/producer/producer.hpp"
#include "markdown/parse.hpp"

namespace nolvi::features::page_export {
namespace {

namespace md = markdown;
using derived::embeds::EmbedResolution;
using derived::embeds::EmbedRow;
using K = DegradationCause::Kind;

// Casts each index to a Capability, so it relies on the enumerators running from zero in step with
// kCapabilityNames.
ExportOptions all_on() {
  ExportOptions o;
  for (std::size_t c = 0; c < kCapabilityNames.size(); ++c) {
    o.capabilities.push_back(static_cast<Capability>(c));
  }
  return o;
}

std::string written(const std::vector<HtmlNode>& rows) {
  std::string out;
  for (const HtmlNode& r : rows) html::write(r, out);
  return out;
}

// A page collected as an export collects it, then drawn.
class ProducerTest : public ::testing::Test {
 protected:
  // Plan serves the link and embed tests as a page that exists; a name outside this list, such as
  // Nowhere, does not resolve.
  ProducerTest() {
    snap_.rel_path = "notes/Home.md";
    snap_.pages =
        std::make_shared<const kernel::cache_db::PageNames>(std::vector<kernel::cache_db::PageRef>{
            {"notes/Home.md", "Home"}, {"notes/Plan.md", "Plan"}});
  }
  // Overwrites snap_.blocks, so block edits made before the call are lost, whereas options_,
  // outcomes_ and snap_.transclusions must be filled beforehand.
  std::string produce(const std::string& text) {
    snap_.blocks = md::parse::parse_page(text).blocks;
    CollectContext cc(snap_, options_, labels_);
    blocks_ = collect::collect_blocks(collect::build_outline(snap_.blocks), snap_.blocks, {}, cc,
                                      {}, HostOrigin{}, false);
    census_ = {};
    // The last argument comes back as the prefix of element ids, for example
    // nolvi-abcdef12-fnref-n1 for a reference to footnote n1.
    ProducerContext ctx{outcomes_, options_, "nolvi-abcdef12"};
    return written(producer::produce_rows(blocks_, producer::transcoder_table(), ctx, census_));
  }
  std::vector<DegradationCause> causes() const {
    std::vector<DegradationCause> out;
    for (const Degradation& d : census_.degradations) out.push_back(d.cause);
    return out;
  }

  ExportSnapshot snap_;
  ExportOptions options_ = all_on();
  std::set<std::string> labels_ = {"n1"};
  // Renderer answers keyed by request number. Requests are numbered from 0 in document order, so
  // outcomes_[1] belongs to the second item that asks for a renderer. A missing key gives
  // RendererUnavailable.
  std::map<std::uint32_t, FinalOutcome> outcomes_;
  std::vector<ExportBlock> blocks_;
  CensusState census_;
};

TEST_F(ProducerTest, APageOfOneRule) {
  EXPECT_EQ(produce("---\n"), "<li class=\"ed-row\"><hr class=\"ed-block ed-rule\"></hr></li>");
  EXPECT_EQ(census_.host.totals, (ConstructCounts{1, 1, 0, 0}));
  EXPECT_EQ(
      census::by_construct(census_.host),
      (std::vector<std::pair<ConstructTag, ConstructCounts>>{{ConstructTag::Rule, {1, 1, 0, 0}}}));
  EXPECT_TRUE(census_.degradations.empty());
  EXPECT_EQ(census_.transcluded.totals, ConstructCounts{});
}

TEST_F(ProducerTest, CodeBlocks) {
  // An empty list switches off every capability, not highlighting alone.
  options_.capabilities = {};  // code highlighting off
  // The block without a language loses nothing when highlighting is off, so it gets no note and
  // counts as whole. Only the rust block is degraded, which gives the counts 2, 1, 1.
  std::string out = produce("```\na < b\n```\n\n```rust\nfn x() {}\n```\n");
  EXPECT_NE(out.find("<li class=\"ed-row\" data-lang=\"\"><pre class=\"ed-block ed-codeblock\">"
                     "<code>a &lt; b\n</code></pre></li>"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find("<code data-lang=\"rust\">fn x() {}\n</code></pre><span class=\"ex-note\">Code "
               "highlighting was switched off for this export.</span></li>"),
      std::string::npos)
      << out;
  EXPECT_EQ(causes(), (std::vector{DegradationCause::capability_disabled(Capability::Code)}));
  EXPECT_EQ(census_.host.by_tag[static_cast<std::size_t>(ConstructTag::Code)],
            (ConstructCounts{2, 1, 1, 0}));
}

TEST_F(ProducerTest, HighlightingThatFailedForTheLanguage) {
  // Request 0 is refused, so the zz block keeps its plain source and gains a note. Request 1
  // carries finished markup, which is drawn in a div in place of pre and code.
  outcomes_[0] = DegradedAnswer{ProducerFailure::UnknownLanguage, std::nullopt};
  outcomes_[1] = RenderedArtifact{ArtifactKind::Highlight, "<span class=\"k\">fn</span>", {}, {}};
  std::string out = produce("```zz\nx\n```\n```rust\nfn\n```\n");
  EXPECT_NE(out.find("<code data-lang=\"zz\">x\n</code>"), std::string::npos) << out;
  EXPECT_NE(out.find("No highlighting is available for \u201czz\u201d."), std::string::npos);
  EXPECT_NE(out.find("<div class=\"ed-block ed-codeblock\"><span class=\"k\">fn</span></div>"),
            std::string::npos)
      << out;
  // The answer itself holds no language name; the cause takes zz from the block's fence.
  EXPECT_EQ(causes(), (std::vector{DegradationCause::with_text(K::UnknownLanguage, "zz")}));
}

TEST_F(ProducerTest, BlockShapes) {
  // The steps of produce() are repeated because level and depth change between parsing and
  // collecting; produce() would parse again and undo that.
  snap_.blocks = md::parse::parse_page("# a\n> b\n").blocks;
  snap_.blocks[0].heading_level = 0;
  snap_.blocks[1].quote_depth = 5;
  CollectContext cc(snap_, options_, labels_);
  blocks_ = collect::collect_blocks(collect::build_outline(snap_.blocks), snap_.blocks, {}, cc, {},
                                    HostOrigin{}, false);
  ProducerContext ctx{outcomes_, options_, "nolvi-x"};
  std::string out =
      written(producer::produce_rows(blocks_, producer::transcoder_table(), ctx, census_));
  // Values out of range are pulled to the nearest bound: heading level 0 becomes h1, and quote
  // depth 5 becomes 3.
  EXPECT_NE(out.find("<li class=\"ed-row\" data-h=\"1\"><h1 class=\"ed-block ed-heading ed-h1\" "
                     "id=\"a\">a</h1></li>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<blockquote class=\"ed-block ed-quote\" data-qd=\"3\">b</blockquote>"),
            std::string::npos)
      << out;
}

TEST_F(ProducerTest, ImagesAndEmbedsThatCannotBeShown) {
  // The key matches the embed's target. A Cycle resolution has no rows to draw, so the embed
  // becomes an inert link.
  snap_.transclusions.emplace(TransclusionKey{"Loop", std::nullopt},
                              EmbedResolution{EmbedResolution::Kind::Cycle, {}});
  std::string out = produce("![[gone.png]]\n![[Loop]]\n");
  EXPECT_NE(out.find("<li class=\"ed-row ed-image-row\"><figure class=\"ed-image\"><span "
                     "class=\"ed-image-missing\">gone.png</span><span class=\"ex-note\">This file "
                     "is not in the vault.</span></figure></li>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("class=\"ed-wikilink ex-inert\" data-target=\"Loop\" data-inert=\"embed\""),
            std::string::npos)
      << out;
  EXPECT_EQ(causes(),
            (std::vector{DegradationCause::simple(K::AssetMissing),
                         DegradationCause::unresolved("Loop", TransclusionState::Cycle)}));
  EXPECT_EQ(census_.host.totals, (ConstructCounts{2, 0, 2, 0}));
}

TEST_F(ProducerTest, AnUnknownCalloutIsANote) {
  std::string out = produce("> [!Custom] Title\n> body\n");
  // An unknown type is styled as note, while the type as written survives in lower case as the
  // label. Head and tail mark the callout's first and last rows, here the title and the body.
  EXPECT_NE(out.find("data-callout=\"note\" data-callout-label=\"custom\" data-callout-head=\"\">"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("data-callout=\"note\" data-callout-tail=\"\""), std::string::npos) << out;
  EXPECT_EQ(out.find("data-callout-untitled"), std::string::npos);
}

TEST_F(ProducerTest, ADegradedTranscludedBlockCountsAsTranscluded) {
  EmbedRow row;
  row.tag = "paragraph";
  // The ftp scheme is refused, which degrades this embedded paragraph while the embed itself is
  // still drawn whole. The census must therefore keep host and transcluded counts apart.
  row.content = "see [x](ftp://host/f)";
  EmbedResolution rows{EmbedResolution::Kind::Rows, {}};
  rows.rows.emplace_back(std::move(row));
  snap_.transclusions.emplace(TransclusionKey{"Plan", std::nullopt}, std::move(rows));
  std::string out = produce("![[Plan]]\n");
  EXPECT_NE(out.find("Embedded from Plan"), std::string::npos) << out;
  EXPECT_EQ(census_.host.totals, (ConstructCounts{1, 1, 0, 0}));
  EXPECT_EQ(census_.transcluded.totals, (ConstructCounts{1, 0, 1, 0}));
  ASSERT_EQ(census_.degradations.size(), 1u);
  const Degradation& d = census_.degradations[0];
  EXPECT_EQ(d.block.origin, BlockOrigin(TranscludedOrigin{"notes/Plan.md"}));
  EXPECT_EQ(d.construct, ConstructTag::Paragraph);
  EXPECT_EQ(d.cause, DegradationCause::with_text(K::UnsafeScheme, "ftp"));
}

TEST_F(ProducerTest, InlineItems) {
  // Capital letters do not carry FTP past the scheme check, and the cause records the scheme in
  // lower case.
  std::string out = produce(
      "[a](FTP://h) [b](#x) [c](https://e.org/?q=\"1\") [d](Plan) [[Nowhere]] [^n1] [^n2] "
      "**$x$** #t `c`\n");
  EXPECT_NE(out.find("<span class=\"ed-link ex-inert\" data-inert=\"unsafe-scheme\">a</span>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<a class=\"ed-link\" href=\"#x\">b</a>"), std::string::npos) << out;
  EXPECT_NE(out.find("<a class=\"ed-link\" href=\"https://e.org/?q=&#x22;1&#x22;\" rel=\"noopener "
                     "noreferrer\">c</a>"),
            std::string::npos)
      << out;
  // Plan is a known page and Nowhere is not, so the two differ in data-inert, yet both are
  // recorded as CrossNoteLink.
  EXPECT_NE(out.find("<span class=\"ed-link ex-inert\" data-href=\"Plan\" "
                     "data-inert=\"cross-note\">d</span>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<span class=\"ed-wikilink ex-inert\" data-target=\"Nowhere\" "
                     "data-inert=\"unresolved-target\">Nowhere</span>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<span class=\"ed-footnoteref\" id=\"nolvi-abcdef12-fnref-n1\" "
                     "data-footnote-defined=\"true\">[^n1]</span>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("id=\"nolvi-abcdef12-fnref-n2\" data-footnote-defined=\"false\">[^n2]</span>"),
            std::string::npos)
      << out;
  // With outcomes_ empty the formula has no answer, so its source is shown as code, dollar signs
  // included.
  EXPECT_NE(out.find("<strong class=\"ed-strong\"><code class=\"ed-code\">$x$</code></strong>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<span class=\"ed-tag\">#t</span>"), std::string::npos) << out;
  EXPECT_EQ(causes(), (std::vector{DegradationCause::with_text(K::UnsafeScheme, "ftp"),
                                   DegradationCause::with_text(K::CrossNoteLink, "Plan"),
                                   DegradationCause::with_text(K::CrossNoteLink, "Nowhere"),
                                   DegradationCause::simple(K::RendererUnavailable)}));
}

TEST_F(ProducerTest, ByConstructInTagOrder) {
  produce("para\n\n***\n- item\n# h\n");  // the blank line is a raw block
  std::vector<ConstructTag> tags;
  for (const auto& [tag, counts] : census::by_construct(census_.host)) tags.push_back(tag);
  // The page reads paragraph, raw, rule, bullet, heading; the result follows the tags' order
  // instead, so reordering ConstructTag changes this expectation.
  EXPECT_EQ(tags, (std::vector{ConstructTag::Bullet, ConstructTag::Rule, ConstructTag::Heading,
                               ConstructTag::Paragraph, ConstructTag::Raw}));
}

TEST_F(ProducerTest, ATranscoderGivenAnotherConstructDrawsANote) {
  // The tag picks the heading transcoder, which then finds a TextConstruct. The mismatch must end
  // in a note and a degraded count, not an exception.
  ExportBlock b;
  b.tag = ConstructTag::Heading;
  b.construct = TextConstruct{};
  ProducerContext ctx{outcomes_, options_, "nolvi-x"};
  auto rows = producer::produce_rows({b}, producer::transcoder_table(), ctx, census_);
  EXPECT_EQ(written(rows),
            "<li class=\"ed-row\"><span class=\"ex-note\">This couldn't be drawn: the transcoder "
            "table and the construct disagreed</span></li>");
  EXPECT_EQ(census_.host.totals, (ConstructCounts{1, 0, 1, 0}));
}

TEST_F(ProducerTest, DiagramsAndMath) {
  // Answer 0 has the right kind, with a light and a dark drawing; answer 1 is a highlight for a
  // mermaid block; answer 2 is a refusal with a detail.
  outcomes_[0] = RenderedArtifact{ArtifactKind::Diagram, {}, "<svg>L</svg>", "<svg>D</svg>"};
  outcomes_[1] = RenderedArtifact{ArtifactKind::Highlight, "<b>x</b>", {}, {}};
  outcomes_[2] = DegradedAnswer{ProducerFailure::InvalidSource,
                                RendererFailure{RendererFailure::Kind::MathUnparseable, {}}};
  std::string out = produce("```mermaid\na\n```\n```mermaid\nb\n```\n$$\n\\frac\n$$\n");
  EXPECT_NE(out.find("<div class=\"ed-block ex-diagram\"><div class=\"ex-diagram-light\"><svg>L"
                     "</svg></div><div class=\"ex-diagram-dark\"><svg>D</svg></div></div>"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find("<code data-lang=\"mermaid\">b\n</code></pre><span class=\"ex-note\">This "
               "couldn't be drawn: the renderer answered with the wrong artifact kind</span>"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("<pre class=\"ed-block ed-raw\">$$\n\\frac\n$$</pre><span class=\"ex-note\">"),
            std::string::npos)
      << out;
  // The good diagram leaves no cause. For the formula, the cause comes from the attached
  // RendererFailure, not from InvalidSource.
  EXPECT_EQ(
      causes(),
      (std::vector{DegradationCause::renderer_failed(RendererFailure::Kind::WrongArtifactKind),
                   DegradationCause::renderer_failed(RendererFailure::Kind::MathUnparseable)}));
}

}  // namespace
}  // namespace nolvi::features::page_export
