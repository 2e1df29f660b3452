/*
 * Checks the style sheet that goes into an exported page, from the comment stripper up to the
 * finished text of css::export_style_sheet. The sheet tests work by substring search: icons must
 * appear as data addresses, and a list of rules and values must be present. The last test reads
 * the C++ sources of the page producer from the source tree, collects the class names in their
 * string literals and looks each one up in the embedded editor sheet, so it needs that tree at run
 * time.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "build_dirs.hpp"
#include "client/base/base64.hpp"
#include "client/features/export/html/css/css.hpp"
#include "client/features/export/html/embedded.hpp"

namespace nolvi::features::page_export {
namespace {

// Comment marks count only outside strings, url( ) and backslash escapes. An escaped parenthesis
// does not end a url, and URL is matched in any case. An unclosed comment is dropped to the end of
// the input, while an unclosed string or url is kept to the end. A raw newline does end a string,
// so the comment on the line after it is removed.
TEST(StripCommentsTest, Cases) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"a{}/* x */b{}", "a{}b{}"},
      {"a{}\n/* one *//* two */\nb{}", "a{}\n\nb{}"},
      {"a{content:\"/* kept */\"}", "a{content:\"/* kept */\"}"},
      {"a{content:'/* \\' kept */'}", "a{content:'/* \\' kept */'}"},
      {"a{background:url(x/*y*/z.png)}/*c*/", "a{background:url(x/*y*/z.png)}"},
      {"a{background:URL( 'q/*r*/' )}", "a{background:URL( 'q/*r*/' )}"},
      {"a{background:url(x\\)/*y*/)}", "a{background:url(x\\)/*y*/)}"},
      {"a\\/* not a comment */", "a\\/* not a comment */"},
      {"a{}/* unterminated", "a{}"},
      {"a{content:\"open/*", "a{content:\"open/*"},
      {"a{content:\"line\n/* gone */", "a{content:\"line\n"},
      {"(url(/*", "(url(/*"},
  };
  for (const Case& c : cases) EXPECT_EQ(css::strip_comments(c.in), c.out) << c.in;
}

TEST(ExportStyleSheetTest, IconsInPlaceAndNoComments) {
  std::string sheet = css::export_style_sheet();
  EXPECT_EQ(sheet, css::export_style_sheet());
  // The embedded icons can't trip this search: base64 uses the slash but has no asterisk.
  EXPECT_EQ(sheet.find("/*"), std::string::npos);
  for (std::size_t k = 0; k < css::kCalloutKinds.size(); ++k) {
    std::string kind(css::kCalloutKinds[k]);
    EXPECT_EQ(sheet.find("./callout-icons/" + kind + ".svg"), std::string::npos) << kind;
    std::string icon(css::callout_icon(k));
    EXPECT_TRUE(icon.starts_with("<svg") && icon.find("viewBox=\"0 0 24 24\"") != std::string::npos)
        << kind;
    // The rule for the kind names its icon as a data address.
    std::string rule = "[data-callout=\"" + kind + "\"]";
    // Looks at the first place that names the kind and only up to the next closing brace, so the
    // icon's address has to be in that very rule. The assertion matters because substr throws when
    // given npos.
    std::size_t at = sheet.find(rule);
    ASSERT_NE(at, std::string::npos) << kind;
    std::string address = "url('data:image/svg+xml;base64," + base::base64(icon) + "')";
    std::size_t end = sheet.find('}', at);
    EXPECT_NE(sheet.substr(at, end - at).find(address), std::string::npos) << kind;
  }
}

TEST(ExportStyleSheetTest, HoldsTheExportRules) {
  std::string sheet = css::export_style_sheet();
  for (std::string_view needle : {"--nolvi-editor-font-size: 15px",
                                  "--nolvi-doc-pad-x: 28px",
                                  "--nolvi-doc-width: 820px",
                                  "--nolvi-asset-progress: 0%",
                                  "--depth: 0",
                                  "--guide-depth: 0",
                                  "--nolvi-ex-canvas: #ffffff",
                                  "--nolvi-ex-canvas: #303446",
                                  ":root[data-color-scheme=\"dark\"]",
                                  "@media (prefers-color-scheme: dark)",
                                  "line-height: 1.6",
                                  ".ex-tree",
                                  "list-style: none",
                                  "ul[hidden]",
                                  "ul[hidden=\"until-found\"]",
                                  "content-visibility: hidden",
                                  ".ed-fold:hover",
                                  ".ex-inert",
                                  "cursor: not-allowed",
                                  "dotted",
                                  ".ex-embed-source",
                                  ".ex-note",
                                  "dashed",
                                  ".ex-diagram-dark",
                                  ".ex-diagram-light",
                                  ".ex-table",
                                  "border-collapse: collapse",
                                  ".ex-align-left",
                                  ".ex-align-center",
                                  ".ex-align-right",
                                  ".ex-footer",
                                  "display: grid",
                                  "@media print",
                                  "break-inside: avoid"}) {
    EXPECT_NE(sheet.find(needle), std::string::npos) << needle;
  }
  // The two dark selections appear for both the tokens and the canvas.
  EXPECT_GE(std::count(sheet.begin(), sheet.end(), '@'), 3);
}

// Every "ed-" class the producer writes has a rule in the editor styles.
TEST(ExportStyleSheetTest, StylesEveryEditorClass) {
  std::string sources;
  for (const char* file :
       {"client/features/export/producer/producer.cpp", "client/features/export/html/html.cpp"}) {
    FILE* f = std::fopen((std::string(NOLVI_SOURCE_DIR) + "/" + file).c_str(), "rb");
    ASSERT_NE(f, nullptr) << file;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) sources.append(buf, n);
    std::fclose(f);
  }
  std::set<std::string> classes;
  std::regex word("\"[^\"]*\"");
  // The name must follow a character that can't be part of a class name, so the tail of a word
  // like selected-row is not taken for a class. The second group leaves that character out.
  std::regex ed("(^|[^a-z0-9-])(ed-[a-z0-9-]*[a-z0-9])");
  for (auto it = std::sregex_iterator(sources.begin(), sources.end(), word);
       it != std::sregex_iterator(); ++it) {
    // The iterators below point into this string, so it needs a name that outlives them; a
    // temporary would be gone after the first step.
    std::string lit = it->str();
    for (auto e = std::sregex_iterator(lit.begin(), lit.end(), ed); e != std::sregex_iterator();
         ++e) {
      classes.insert((*e)[2].str());
    }
  }
  // Prefixes the producer completes at run time, and what are not classes.
  for (const char* skip : {"ed-task-", "ed-h", "ed-ord-digits", "ed-block", "ed-row"}) {
    classes.erase(skip);
  }
  // The producer joins names such as ed-h1 from a prefix and a value, so no single literal holds
  // them and they are added by hand.
  for (const char* full : {"ed-task-todo", "ed-task-now", "ed-task-done", "ed-task-cancelled",
                           "ed-h1", "ed-h6", "ed-block", "ed-row", "ed-doc"}) {
    classes.insert(full);
  }
  // Guards the loop below, which would pass without checking anything if the patterns stopped
  // matching the sources.
  ASSERT_GT(classes.size(), 40u);
  std::string editor(embedded::kEditorSheet);
  for (const std::string& c : classes) {
    EXPECT_NE(editor.find("." + c), std::string::npos) << c;
  }
}

}  // namespace
}  // namespace nolvi::features::page_export
