/*
 * Builds small node trees and compares their written form with exact HTML, so attribute order,
 * escaping and closing tags all count. The row tests make list items through fold_tree and write
 * them out, while the write tests pass hand-made nodes straight to html::write. The remaining
 * tests check the wording of notes and the form of document ids. Rows are built from the innermost
 * outwards, because a row takes its finished children, and bullet marks are set on the complete
 * tree before it is written. The tests share helpers but no state.
 */
#include <gtest/gtest.h>

#include "client/features/export/html/html.hpp"

namespace nolvi::features::page_export {
namespace {

// html::write appends to the string it is given, so each call starts with an empty one.
std::string written(const HtmlNode& node) {
  std::string out;
  html::write(node, out);
  return out;
}

HtmlNode para(std::string text) {
  return HtmlNode::element("p").child(HtmlNode::text(std::move(text)));
}

// Builds the child list anew on each call, so no two cases share nodes. The child has default
// parts and no children, and so writes as a bare li around its paragraph.
std::vector<HtmlNode> one_child() {
  std::vector<HtmlNode> rows;
  rows.push_back(fold_tree::row(std::nullopt, false, {}, para("c"), {}));
  return rows;
}

TEST(FoldTreeTest, RowsAsExactHtml) {
  RowParts bullet;
  bullet.foldable = true;
  RowParts heading;
  heading.classes = {"ed-heading-row"};
  heading.attributes = {{"data-level", "2"}};
  struct Case {
    std::string name;
    HtmlNode row;
    std::string html;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"open bullet", fold_tree::row("a1", false, bullet, para("b"), one_child()),
       R"(<li class="ed-row ed-has-fold" id="a1"><button type="button" class="ed-fold" )"
       R"(aria-label="Toggle fold" aria-expanded="true"></button><p>b</p><ul>)"
       R"(<li class="ed-row"><p>c</p></li></ul></li>)"});
  // Collapsing keeps the children in the markup: the ul gets hidden="until-found", which lets a
  // browser's find-in-page reveal it, and aria-expanded turns false.
  cases.push_back(
      {"collapsed bullet", fold_tree::row(std::nullopt, true, bullet, para("b"), one_child()),
       R"(<li class="ed-row ed-has-fold ed-collapsed"><button type="button" )"
       R"(class="ed-fold" aria-label="Toggle fold" aria-expanded="false"></button>)"
       R"(<p>b</p><ul hidden="until-found"><li class="ed-row"><p>c</p></li></ul></li>)"});
  // With nothing to fold, both the foldable part and the collapsed argument are dropped: no
  // button, no fold classes and no empty ul.
  cases.push_back({"collapsed without children",
                   fold_tree::row(std::nullopt, true, bullet, para("b"), {}),
                   R"(<li class="ed-row"><p>b</p></li>)"});
  // Collapsed is true here too, but the parts don't say foldable, so the children stay visible and
  // no button is written. The extra class follows ed-row, and data-level follows the class.
  cases.push_back({"heading", fold_tree::row(std::nullopt, true, heading, para("h"), one_child()),
                   R"(<li class="ed-row ed-heading-row" data-level="2"><p>h</p><ul>)"
                   R"(<li class="ed-row"><p>c</p></li></ul></li>)"});
  cases.push_back(
      {"inert embed",
       fold_tree::inert_embed("Plan",
                              DegradationCause::unresolved("Plan", TransclusionState::Cycle),
                              std::nullopt, false, {}),
       R"(<li class="ed-row ex-embed-row"><div class="ed-block ex-embed"><span class="ed-wikilink ex-inert" )"
       R"(data-target="Plan" data-inert="embed">Plan</span><span class="ex-note">)"
       "\u201cPlan\u201d couldn't be included: it embeds itself</span></div></li>"});
  for (const Case& c : cases) EXPECT_EQ(written(c.row), c.html) << c.name;
}

// Text escapes &, < and > but keeps quotes, while attribute values must escape quotes as well.
// href has its own rules, different from those for alt.
TEST(HtmlWriteTest, TheTwoEscapingsAndVoidElements) {
  EXPECT_EQ(written(HtmlNode::text("<b>&\"'")), "&lt;b&gt;&amp;\"'");
  // In href, the space, control bytes and 0x7f are percent-encoded, quotes become hexadecimal
  // references, and the two bytes of é pass through. So "a b" gives a%20b and a tab gives %09.
  EXPECT_EQ(written(HtmlNode::element("a").attr("href", "a b\"c'\t\n\r\x01\x7f<&>é")),
            "<a href=\"a%20b&#x22;c&#x27;%09%0A%0D%01%7F&lt;&amp;&gt;é\"></a>");
  EXPECT_EQ(
      written(HtmlNode::element("img", true).attr("src", "data:x").attr("alt", "it's \"x\" <&>")),
      R"(<img src="data:x" alt="it&#39;s &quot;x&quot; &lt;&amp;&gt;">)");
  // The true passed for img is what leaves out the end tag. The writer doesn't go by the element's
  // name, so hr made without it gets </hr>.
  EXPECT_EQ(written(HtmlNode::element("hr")), "<hr></hr>");
  EXPECT_EQ(written(HtmlNode::element("p").attr("class", "")), R"(<p class=""></p>)");
  // A fragment writes its children with no tag around them. Raw content goes out as it stands,
  // while the text beside it is still escaped.
  EXPECT_EQ(written(HtmlNode::fragment({HtmlNode::raw("<svg/>"), HtmlNode::text("&")})),
            "<svg/>&amp;");
  // Attributes and children go only to elements.
  HtmlNode t = HtmlNode::text("x");
  t.attr("class", "y").child(HtmlNode::text("z"));
  EXPECT_EQ(written(t), "x");
}

// Text is read a word at a time: a special character is found wherever it
// falls in a word, in the last short piece, or in a long run after one.
TEST(HtmlWriteTest, TextEscapingFindsEveryCharacterAtAnyPosition) {
  const std::vector<std::pair<char, std::string>> specials = {
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}};
  // With 8-byte words, these lengths end the text right after the special character, just before
  // and at a word's length, and well into later words. Starts from 0 to 26 cover each offset in a
  // word several times.
  const std::size_t kAfter[] = {0, 1, 7, 8, 19};
  for (const auto& [c, entity] : specials) {
    for (std::size_t at = 0; at < 27; ++at) {
      for (std::size_t after : kAfter) {
        // The filler after the character is a double quote, which text leaves alone. Its code,
        // 0x22, differs from that of &, 0x26, in a single bit, so a loose match would show up
        // here.
        const std::string text = std::string(at, 'a') + c + std::string(after, '"');
        const std::string want = std::string(at, 'a') + entity + std::string(after, '"');
        ASSERT_EQ(written(HtmlNode::text(text)), want) << c << " at " << at << ", " << after;
      }
    }
  }
  // Bytes of other characters that share bits with the special ones.
  const std::string near = "%'.:;=?\x06\x1c\x1e\xa6\xbc\xbe\xe2\x80\x9c text";
  // 0x06, 0x1c and 0x1e are &, < and > with bit 0x20 cleared, and 0xa6, 0xbc and 0xbe are the same
  // three with the top bit set. A test that masks off either bit would escape them wrongly.
  EXPECT_EQ(written(HtmlNode::text(near)), near);
  EXPECT_EQ(written(HtmlNode::text(std::string(40, 'z') + "<&>")),
            std::string(40, 'z') + "&lt;&amp;&gt;");
}

// Marks follow depth modulo 2, and the count starts again at 0 for the rows inside an embed. Here
// e1 lies at depth 3 and would get 1 without the restart, but it gets 0 and its child e2 gets 1.
TEST(FoldTreeTest, BulletMarksAlternateAndRestartInsideAnEmbed) {
  // root > child > embed row (depth 2) > embedded page's top row > its child
  std::vector<HtmlNode> embedded_child;
  embedded_child.push_back(fold_tree::row(std::nullopt, false, {}, para("e2"), {}));
  std::vector<HtmlNode> embedded;
  embedded.push_back(
      fold_tree::row(std::nullopt, false, {}, para("e1"), std::move(embedded_child)));
  RowParts embed_parts;
  // Apart from its text, this class is all that sets the embed row apart from the others. The row
  // itself still takes its mark from the outer depth: 2 gives 0.
  embed_parts.classes = {"ex-embed-row"};
  std::vector<HtmlNode> level2;
  level2.push_back(
      fold_tree::row(std::nullopt, false, embed_parts, para("embed"), std::move(embedded)));
  std::vector<HtmlNode> level1;
  level1.push_back(fold_tree::row(std::nullopt, false, {}, para("child"), std::move(level2)));
  std::vector<HtmlNode> rows;
  rows.push_back(fold_tree::row(std::nullopt, false, {}, para("root"), std::move(level1)));
  // A fragment adds no depth: the row inside it is marked 0, like a top row standing directly in
  // the list.
  rows.push_back(HtmlNode::fragment({fold_tree::row(std::nullopt, false, {}, para("f"), {})}));
  fold_tree::mark_bullets(rows, 0);
  std::string out;
  for (const HtmlNode& r : rows) html::write(r, out);
  EXPECT_EQ(
      out,
      R"(<li class="ed-row" data-bullet-mark="0"><p>root</p><ul>)"
      R"(<li class="ed-row" data-bullet-mark="1"><p>child</p><ul>)"
      R"(<li class="ed-row ex-embed-row" data-bullet-mark="0"><p>embed</p><ul>)"
      R"(<li class="ed-row" data-bullet-mark="0"><p>e1</p><ul>)"
      R"(<li class="ed-row" data-bullet-mark="1"><p>e2</p></li></ul></li></ul></li></ul></li></ul></li>)"
      R"(<li class="ed-row" data-bullet-mark="0"><p>f</p></li>)");
}

TEST(NotesTest, EveryCauseHasItsText) {
  using K = DegradationCause::Kind;
  using C = DegradationCause;
  // Sizes are shown in MiB with one decimal: 62,914,560 / 1,048,576 is 60.0, and 3,000,000 /
  // 1,048,576 is 2.86, shown as 2.9.
  struct Case {
    DegradationCause cause;
    std::string text;
  } cases[] = {
      {C::capability_disabled(Capability::Transclusions),
       "Embedded notes was switched off for this export."},
      {C::capability_disabled(Capability::Code),
       "Code highlighting was switched off for this export."},
      {C::simple(K::RendererUnavailable),
       "This couldn't be drawn, so its source is shown instead."},
      {C::simple(K::RendererTimeout),
       "Rendering this took too long, so its source is shown instead."},
      {C::renderer_failed(RendererFailure::Kind::MathStylesheet),
       "This couldn't be drawn: the maths styles couldn't be checked"},
      {C::renderer_failed(RendererFailure::Kind::DiagramInvalid, "Parse error on line 2"),
       "This couldn't be drawn: Parse error on line 2"},
      {C::with_text(K::UnknownLanguage, "zig"),
       "No highlighting is available for \u201czig\u201d."},
      {C::simple(K::AssetMissing), "This file is not in the vault."},
      {C::simple(K::AssetNotLocal), "This file hasn't been downloaded to this device yet."},
      {C::over_budget(62'914'560), "This file is too large to include (60.0 MiB)."},
      {C::over_budget(3'000'000), "This file is too large to include (2.9 MiB)."},
      {C::simple(K::AssetSkipped), "This file was left out of the export."},
      {C::with_text(K::UnsafeScheme, "javascript"),
       "A \u201cjavascript:\u201d link was turned into plain text."},
      {C::with_text(K::CrossNoteLink, "Plan"),
       "\u201cPlan\u201d is another note, so it isn't in this file."},
      {C::with_text(K::NestedTransclusion, "Deep"),
       "\u201cDeep\u201d is embedded inside an embedded note, so it isn't included."},
      {C::unresolved("X", TransclusionState::Disabled),
       "\u201cX\u201d couldn't be included: embedded notes were switched off for this export"},
  };
  for (const Case& c : cases) {
    // The expected text is joined in unescaped, which works because apostrophes and curly quotes
    // pass through text escaping unchanged.
    EXPECT_EQ(written(notes::note_for(c.cause)), "<span class=\"ex-note\">" + c.text + "</span>");
  }
  for (std::size_t i = 0; i < kRendererFailureCount; ++i) {
    // The wording for DiagramInvalid comes from the message given with it, and this loop passes an
    // empty one. The other kinds must have a text of their own.
    if (i == static_cast<std::size_t>(RendererFailure::Kind::DiagramInvalid)) continue;
    EXPECT_FALSE(notes::failure_text({static_cast<RendererFailure::Kind>(i), {}}).empty()) << i;
  }
}

// A hash shorter than eight characters is used whole, without padding.
TEST(DocumentIdTest, FirstEightCharactersOfTheHash) {
  EXPECT_EQ(document::document_id("0123456789abcdef"), "nolvi-01234567");
  EXPECT_EQ(document::document_id("abc"), "nolvi-abc");
}

}  // namespace
}  // namespace nolvi::features::page_export
