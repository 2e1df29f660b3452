/*
 * Checks how a clip request is read from JSON text or refused, and how a kind string is classed by
 * its first character and measured.
 */
#include "client/lib/clipper_host.hpp"

#include <gtest/gtest.h>

namespace nolvi::lib::clipper_host {
namespace {

TEST(ClipperHost, FirstCharacterClasses) {
  struct Case {
    std::string kind;
    std::string_view cls;
    std::size_t len;
  };
  // Only the first character picks the class; a space and a control character count as punct. The
  // length is in Unicode scalars, not bytes: énorme takes 7 bytes and counts 6, and 😀! takes 5 and
  // counts 2.
  const std::vector<Case> cases = {
      {"", "none", 0},   {"Clip", "upper", 4},       {"clipx", "lower", 5},
      {"9", "digit", 1}, {" a", "punct", 2},         {"\x01", "punct", 1},
      {"~", "punct", 1}, {"énorme", "non-ascii", 6}, {"😀!", "non-ascii", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_char_class(c.kind), c.cls) << c.kind;
    EXPECT_EQ(scalar_count(c.kind), c.len) << c.kind;
  }
}

TEST(ClipperHost, ReadsTheRequestObject) {
  // A null url reads as absent, and the unknown field other may come twice.
  auto r = read_clip_request(
      R"({"kind":"clip","url":null,"body":"b","bodyFormat":"markdown","other":1,"other":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "clip");
  EXPECT_FALSE(r->url);
  EXPECT_EQ(r->body, "b");
  EXPECT_EQ(r->body_format, BodyFormat::Markdown);
  // Without a body format the body is text.
  auto plain = read_clip_request(R"({"kind":"clip","title":"t"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body_format, BodyFormat::Text);
  EXPECT_EQ(plain->title, "t");
  // A field given twice is refused even when both agree; unknown fields
  // may repeat.
  for (std::string_view bad :
       {R"([])", R"({"kind":1,"bodyFormat":"text"})", R"({"bodyFormat":"text"})",
        R"({"kind":"clip","bodyFormat":"html"})", R"({"kind":"clip","bodyFormat":"Markdown"})",
        R"({"kind":"clip","bodyFormat":null})", R"({"kind":"clip","bodyFormat":"text","url":5})",
        R"({"kind":"clip","url":"a","url":"a"})", R"({"kind":"clip","kind":"clip"})",
        R"({"kind":"clip"} x)", "not json", ""}) {
    // A bodyFormat of null is refused, though leaving the field out gives text.
    EXPECT_FALSE(read_clip_request(bad)) << bad;
  }
}

}  // namespace
}  // namespace nolvi::lib::clipper_host
