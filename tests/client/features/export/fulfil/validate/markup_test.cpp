/*
 * Runs rendered fragments through clean_markup and compares the result byte for byte, once for
 * input that must lose parts and once for ordinary output of the math, highlight and diagram
 * renderers that must come back unchanged. The MarkupKind passed in decides which elements and
 * attributes may stay. The last test covers the smaller checks for SVG text, style sheets and
 * entities by themselves. The two tables pull against each other: a stricter rule tends to break
 * the second, a looser one the first.
 */
#include <gtest/gtest.h>

#include "client/features/export/fulfil/validate/validate.hpp"

namespace nolvi::features::page_export::validate {
namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for the negative values that
  // bytes above 127 have where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A refused element goes with its content, so the text in a script, link or iframe disappears too,
// whereas img has no content and the text after it stays. A refused attribute goes alone and its
// element remains. Elements still open at the end of the input are closed, end tags that match
// nothing are dropped, and a tag cut off in the middle is left out.
TEST(MarkupCleanerTest, HostileFragmentsLoseWhatCouldActOrReachOut) {
  struct Case {
    std::string name;
    MarkupKind kind;
    std::string in;
    std::string out;
  };
  const auto D = MarkupKind::Diagram;
  const auto M = MarkupKind::Math;
  const auto H = MarkupKind::Highlight;
  // The raw strings need the x delimiter because some markup contains a parenthesis followed by a
  // quote, which would end a plain raw string. References stay if they point into the same
  // document: #star and url(#g) are kept, shapes.svg#star is not. CSS escapes are resolved before
  // that decision: \75 followed by a space is the letter u, so the style value reads as url( and
  // is dropped.
  std::vector<Case> cases = {
      {"event handler in capitals", D, R"x(<svg ONLOAD="alert(1)" width="2"><g/></svg>)x",
       R"x(<svg width="2"><g/></svg>)x"},
      {"script in svg", D, R"x(<svg><script>alert(1)</script><text>t</text></svg>)x",
       R"x(<svg><text>t</text></svg>)x"},
      {"script spelled oddly", D, R"x(<svg><ScRiPt type="x">a<b>c</b></sCrIpT >d</svg>)x",
       R"x(<svg>d</svg>)x"},
      {"javascript href", D, R"x(<svg><use href="javascript:alert(1)"/><use href=" #a"/></svg>)x",
       R"x(<svg><use/><use/></svg>)x"},
      {"web href", D, R"x(<svg><use xlink:href="http://x.example/s.svg#a"/></svg>)x",
       R"x(<svg><use/></svg>)x"},
      {"outside file in use", D, R"x(<svg><use href="shapes.svg#star"/><use href="#star"/></svg>)x",
       R"x(<svg><use/><use href="#star"/></svg>)x"},
      {"set aimed at a handler", D,
       R"x(<svg><rect><set attributeName="onclick" to="alert(1)"/></rect></svg>)x",
       R"x(<svg><rect></rect></svg>)x"},
      {"animation with content", D,
       R"x(<svg><animate attributeName="href"><x/>y</animate><g/></svg>)x", R"x(<svg><g/></svg>)x"},
      {"url in a style attribute", D,
       R"x(<svg><rect style="fill:url(http://t.example/p)" fill="url(#g)"/></svg>)x",
       R"x(<svg><rect fill="url(#g)"/></svg>)x"},
      {"url in an attribute", D, R"x(<svg><rect fill="url('//t.example/p')"/></svg>)x",
       R"x(<svg><rect/></svg>)x"},
      {"css escape spelling url", D, R"x(<svg><rect style="fill:\75 rl(http://t/)"/></svg>)x",
       R"x(<svg><rect/></svg>)x"},
      {"style element reaching out", D,
       R"x(<svg><style>@import "http://t/x.css";</style><g/></svg>)x", R"x(<svg><g/></svg>)x"},
      {"style element hiding a tag", D, R"x(<svg><style>a{}<img src=x></style></svg>)x",
       R"x(<svg></svg>)x"},
      {"entities spelling a tag", D,
       R"x(<svg><text>&lt;script&gt;alert(1)&#60;/script&#x3E;</text></svg>)x",
       R"x(<svg><text>&lt;script&gt;alert(1)&lt;/script&gt;</text></svg>)x"},
      {"entities in an attribute", D, R"x(<svg><g class="a&quot; onload=&quot;x"/></svg>)x",
       R"x(<svg><g class="a&quot; onload=&quot;x"/></svg>)x"},
      {"nested svg", D, R"x(<svg><svg onload="x" viewBox="0 0 1 1"><path d="M0"/></svg></svg>)x",
       R"x(<svg><svg viewBox="0 0 1 1"><path d="M0"/></svg></svg>)x"},
      {"foreign object labels", D,
       R"x(<svg><foreignObject><div>Label<img src=x onerror=alert(1)></div></foreignObject><text>T</text></svg>)x",
       R"x(<svg><text>T</text></svg>)x"},
      {"image with an address", D, R"x(<svg><image href="http://t/p.png"/><g/></svg>)x",
       R"x(<svg><g/></svg>)x"},
      {"iframe and object", M,
       R"x(<span>a<iframe src="x"><span>b</span></iframe><object data="x">c</object>d</span>)x",
       R"x(<span>ad</span>)x"},
      {"img in math", M, R"x(<span>a<img src="x" onerror="alert(1)">b</span>)x",
       R"x(<span>ab</span>)x"},
      {"link in math", M, R"x(<span><a href="javascript:x">t</a></span>)x", R"x(<span></span>)x"},
      {"annotation-xml", M,
       R"x(<math><semantics><mi>x</mi><annotation-xml encoding="text/html"><b>h</b></annotation-xml></semantics></math>)x",
       R"x(<math><semantics><mi>x</mi></semantics></math>)x"},
      {"svg parts outside an svg", D, R"x(<g><text>t</text></g>u)x", R"x(u)x"},
      {"highlight keeps only span with class", H,
       R"x(<span class="hljs-keyword" style="color:red" onclick="x">fn</span><em>()</em>)x",
       R"x(<span class="hljs-keyword">fn</span>)x"},
      {"unfinished tag", D, R"x(<svg><g><path d="M0" onload="x)x", R"x(<svg><g></g></svg>)x"},
      {"stray end tags", M, R"x(</span><span>a</b></span></span>)x", R"x(<span>a</span>)x"},
      {"comments and declarations", D, R"x(<svg><!-- <script> --><![CDATA[<x>]]><?pi?>t</svg>)x",
       R"x(<svg>t</svg>)x"},
  };
  for (const Case& c : cases) {
    CleanMarkup clean = clean_markup(c.in, c.kind);
    EXPECT_EQ(clean.markup, c.out) << c.name;
    std::string low = lower(clean.markup);
    // The pieces are in lower case and are searched in a lowered copy, so no spelling slips past.
    // This search suits this table only: ordinary markup below keeps http: in its xmlns
    // attributes.
    for (std::string_view bad : {"<script", "onload", "onclick", "onerror",
                                 "http:", "javascript:", "<foreignobject", "<img", "<iframe"}) {
      if (c.name == "entities in an attribute" && bad == "onload") continue;  // escaped text
      EXPECT_EQ(low.find(bad), std::string::npos) << c.name << ": " << bad;
    }
    // What comes out reads back unchanged.
    EXPECT_EQ(clean_markup(clean.markup, c.kind).markup, clean.markup) << c.name;
  }
}

// Equality is exact, so attribute order, the case of names such as viewBox, self-closing ends and
// unescaped quotes in text all have to survive. The katex case also holds an svg and inline
// styles, which the math kind must let through although the highlight kind drops style.
TEST(MarkupCleanerTest, OrdinaryRenderedMarkupIsKeptWhole) {
  struct Case {
    std::string name;
    MarkupKind kind;
    std::string markup;
  };
  // Adjacent raw strings join into one fragment. The highlight case has to stay second, because
  // the check of its plain text reads cases[1].
  std::vector<Case> cases = {
      {"katex", MarkupKind::Math,
       R"x(<span class="katex"><span class="katex-mathml"><math xmlns="http://www.w3.org/1998/Math/MathML"><semantics><mrow><msup><mi>x</mi><mn>2</mn></msup><mo>&lt;</mo><mn>1</mn></mrow><annotation encoding="application/x-tex">x^2 &lt; 1</annotation></semantics></math></span>)x"
       R"x(<span class="katex-html" aria-hidden="true"><span class="base"><span class="strut" style="height:0.8141em;vertical-align:-0.0391em;"></span><span class="mord"><span class="mord mathnormal">x</span>)x"
       R"x(<span class="msupsub"><span class="vlist-t"><span class="vlist-r"><span class="vlist" style="height:0.8141em;"><span style="top:-3.063em;margin-right:0.05em;"><span class="pstrut" style="height:2.7em;"></span><span class="sizing reset-size6 size3 mtight"><span class="mord mtight">2</span></span></span></span></span></span></span></span>)x"
       R"x(<span class="hide-tail" style="min-width:0.853em;height:1.08em;"><svg xmlns="http://www.w3.org/2000/svg" width="400em" height="1.08em" viewBox="0 0 400000 1080" preserveAspectRatio="xMinYMin slice"><path d="M95,702 c-2.7,0,-7.17,-2.7,-13.5,-8z"/></svg></span></span></span></span>)x"},
      {"highlight", MarkupKind::Highlight,
       R"x(<span class="hljs-keyword">fn</span> <span class="hljs-title function_">main</span>() { <span class="hljs-string">"a" &amp; 'b'</span> })x"},
      {"diagram", MarkupKind::Diagram,
       R"x(<svg id="m1" width="100%" xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="-8 -8 120 80" style="max-width: 120px;" role="graphics-document document" aria-roledescription="flowchart-v2"><style>#m1{font-family:"trebuchet ms",verdana,arial,sans-serif;fill:#333;}#m1 .edge &gt; path{stroke:#333;}</style>)x"
       R"x(<g><marker id="m1_pointEnd" class="marker flowchart" viewBox="0 0 10 10" refX="5" refY="5" markerUnits="userSpaceOnUse" markerWidth="8" markerHeight="8" orient="auto"><path d="M 0 0 L 10 5 L 0 10 z" class="arrowMarkerPath" style="stroke-width: 1; stroke-dasharray: 1, 0;"/></marker>)x"
       R"x(<g class="root"><path d="M50,20L50,40" class="flowchart-link" marker-end="url(#m1_pointEnd)"/><g class="node default" transform="translate(50, 10)"><rect class="basic label-container" x="-20" y="-10" width="40" height="20"/><text class="nodeLabel" text-anchor="middle"><tspan x="0" dy="0.3em">Start</tspan></text></g></g></g></svg>)x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_markup(c.markup, c.kind).markup, c.markup) << c.name;
  }
  // The highlight's text is the code it highlights.
  EXPECT_EQ(clean_markup(cases[1].markup, MarkupKind::Highlight).text, "fn main() { \"a\" & 'b' }");
}

TEST(MarkupCleanerTest, FirstChecksOfSvgAndStyleSheets) {
  EXPECT_TRUE(is_safe_svg("<svg/>"));
  // The leading bytes are a no-break space and an em space, so Unicode white space is skipped as
  // well, and the tag name matches in any case. An XML declaration in front is not skipped.
  EXPECT_TRUE(is_safe_svg("\xc2\xa0\xe2\x80\x83\n <SVG>"));
  EXPECT_FALSE(is_safe_svg("<sv"));
  EXPECT_FALSE(is_safe_svg("<?xml?><svg>"));
  EXPECT_FALSE(is_safe_svg("<svg><sCrIpT"));
  // After the opening parenthesis a space and one quote are passed over, and then data: has to
  // follow. In the next case a second quote stands there, so the sheet is refused.
  EXPECT_TRUE(stylesheet_passes(R"x(a{b:url( "data:x")})x"));
  EXPECT_FALSE(stylesheet_passes(R"x(a{b:url( ""x")})x"));
  // Decoding makes a single pass: &amp;lt; becomes &lt; and is not decoded again. A number may
  // lack its semicolon, as &#67 does, but nbsp without one stays as written. Character zero
  // becomes U+FFFD, and unknown names are left alone.
  EXPECT_EQ(decode_entities("&amp;lt; &#65;&#x42;&#67 &bogus; &#0; &nbsp"),
            "&lt; ABC &bogus; \xef\xbf\xbd &nbsp");
}

}  // namespace
}  // namespace nolvi::features::page_export::validate
