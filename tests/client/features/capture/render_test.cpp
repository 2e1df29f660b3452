/*
 * Follows a capture from its raw strings to the lines that end up in a page. The first tests cover
 * the helpers that clean single lines, links and anchors; the table then files whole records into
 * an empty page and compares the text, which shows what becomes the lead and in which order the
 * children follow. Later tests cover the limits: nothing to file, too many blocks, CRLF pages,
 * indentation taken from the page, blocks that would not read back, and the day a capture belongs
 * to.
 */
#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/capture/capture.hpp"
#include "tests/client/features/capture/filing.hpp"

namespace nolvi::features::capture {
namespace {

using test::filed;

CaptureRecord record(std::string id = "k3") {
  CaptureRecord r;
  r.id = std::move(id);
  return r;
}

TEST(CaptureLineTools, Table) {
  // Tab, carriage return and line feed each become one space and runs are not collapsed: "\r\n"
  // and two spaces leave four between b and c. At the ends, white space goes, including the
  // two-byte next-line character.
  EXPECT_EQ(flatten_line("  a\tb\r\n  c \xC2\x85 "), "a b    c");
  EXPECT_EQ(link_label(" [x] \x01y\xE2\x80\x83"), "(x)  y");
  // The percent sign stays as it is, so an address that is already escaped is not escaped twice.
  // Letters such as é stay too.
  EXPECT_EQ(escape_link_destination("https://x.org/a b\"(<>)\\%é\t"),
            "https://x.org/a%20b%22%28%3C%3E%29%5C%é%09");
  // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
  // one.
  EXPECT_EQ(escape_link_destination("a\xE2\x80\x83"
                                    "b"),
            "a%E2%80%83b");
  EXPECT_EQ(percent_encode_char(U'é'), "%C3%A9");
  EXPECT_TRUE(is_web_url("HTTPS:x"));
  EXPECT_TRUE(is_web_url("http:"));
  EXPECT_FALSE(is_web_url("ftp://x"));
  EXPECT_FALSE(is_web_url("https//x"));
  // Only the last anchor is split off; an earlier one remains part of the text.
  EXPECT_EQ(split_trailing_anchor("a ^b ^k3"),
            (std::pair<std::string_view, std::string_view>{"a ^b", "^k3"}));
  EXPECT_FALSE(split_trailing_anchor("a ^K3"));
  EXPECT_FALSE(split_trailing_anchor("a ^"));
  EXPECT_EQ(note_lines("one\n\n two ![[x]] \n"), (std::vector<std::string>{"one", "two ![[x]]"}));
  // Single brackets become round ones, but "[[b]]" and a stray "]]" stay. A space breaks up the
  // embed, and the backslash keeps the final "^k3" from being taken for the capture's own anchor.
  EXPECT_EQ(plain_body_lines("[a] [[b]] ]] [ \n![[p]]\nends ^k3\n\n"),
            (std::vector<std::string>{"(a) [[b]] ]] (", "! [[p]]", "ends \\^k3"}));
}

TEST(CaptureLineTools, MakingSafe) {
  EXPECT_EQ(make_safe("plain", ""), "plain");
  EXPECT_EQ(make_safe("# T", ""), "\\# T");
  // The second argument is the text that will follow the line. It counts in the check but is not
  // part of the result.
  EXPECT_EQ(make_safe("> q", " ^k3"), "\\> q");
  EXPECT_EQ(make_safe("[ ] task", ""), "\\[ ] task");
  EXPECT_EQ(make_safe("---", ""), "\\---");
  EXPECT_EQ(make_safe("```", ""), "\\```");
  // No backslash can keep two lines in one bullet, so there is no safe form.
  EXPECT_FALSE(make_safe("a\n- b", ""));
  EXPECT_FALSE(survives_as_bullet("# T", ""));
  EXPECT_TRUE(survives_as_bullet("x", " ^k3"));

  log::CaptureLog log;
  std::vector<markdown::Block> children;
  // A child that cannot be made safe is dropped with a warning, and the rest of the capture
  // carries on.
  push_child(children, "body", "a\n- bé");
  push_child(children, "body", "fine");
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].content, "fine");
  EXPECT_EQ(children[0].depth, 1u);
  auto dropped =
      log.with_message("a capture's child could not be made safe to file and was dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, log::Level::Warn);
  EXPECT_EQ(dropped[0].field("arm"), "body");
  // Characters are counted, not bytes: the text has six, though é takes two bytes.
  EXPECT_EQ(dropped[0].field("chars"), "6");
}

TEST(CaptureAnchor, OnlyAnchorIds) {
  EXPECT_EQ(capture_anchor("k3"), " ^k3");
  // Lower-case letters and digits alone make an anchor id; a capital, a hyphen, a space or an
  // accent spoils it.
  for (std::string bad : {"", "K3", "k-3", "k3 ^x", "é"}) EXPECT_FALSE(capture_anchor(bad)) << bad;
}

struct FiledCase {
  std::string name;
  CaptureRecord record;
  std::string filed;  // the page text after filing into an empty page
  std::vector<std::string> pictures = {};
};

TEST(CaptureToPage, FiledLines) {
  // Starts from an empty record with the id "k3", so a case sets only the fields it is about.
  auto with = [](auto f) {
    CaptureRecord r = record();
    f(r);
    return r;
  };
  const std::vector<FiledCase> cases = {
      {"web clip leads with its link", with([](CaptureRecord& r) {
         // The label and the address are cleaned differently: brackets in the title turn into
         // round ones, while the space, quote and parenthesis in the address are percent-encoded.
         r.title = "A [b] c";
         r.url = "https://x.org/a b\"(";
       }),
       "- [A (b) c](https://x.org/a%20b%22%28) ^k3\n"},
      {"an address without a title labels the link",
       with([](CaptureRecord& r) { r.url = "https://x.org/[1]"; }),
       "- [https://x.org/(1)](https://x.org/[1]) ^k3\n"},
      {"an ftp address files no link; the body leads, the title is unfiled",
       with([](CaptureRecord& r) {
         // The title is used only as a link's label, so without a link it is lost, and the first
         // line of the body moves up to be the lead.
         r.title = "Title";
         r.url = "ftp://x.org/f";
         r.body = "first\nsecond";
       }),
       "- first ^k3\n  - second\n"},
      {"body lines are neutralised", with([](CaptureRecord& r) {
         r.url = "https://x.org";
         r.title = "T";
         r.body = "see ![[x]]\n# T\nends ^k3\n[l](u)";
       }),
       "- [T](https://x.org) ^k3\n  - see ! [[x]]\n  - \\# T\n  - ends \\^k3\n  - (l)(u)\n"},
      {"a note equal to the title is dropped", with([](CaptureRecord& r) {
         r.url = "https://x.org";
         // The comparison is made on the flattened title: the tab becomes a space and the ends are
         // trimmed, which makes it equal to the note.
         r.title = " Same\ttitle ";
         r.note = "Same title";
         r.body = "b";
       }),
       "- [Same title](https://x.org) ^k3\n  - b\n"},
      {"a note comes first among the children and keeps its embed", with([](CaptureRecord& r) {
         r.url = "https://x.org";
         // The embed in a note is kept whole, unlike one in a plain body, which gets a space after
         // its "!".
         r.note = "look ![[p.png]]";
         r.body = "b";
       }),
       "- [https://x.org](https://x.org) ^k3\n  - look ![[p.png]]\n  - b\n"},
      {"a shared picture leads",
       with([](CaptureRecord& r) {
         r.attachments = {{"k3/0.png", std::nullopt}};
       }),
       "- ![[assets/p.png]] ^k3\n",
       {"assets/p.png"}},
      {"a picture that was not placed: the link leads", with([](CaptureRecord& r) {
         // The record lists a picture, but no placed path is passed in, so no embed is written and
         // the link takes the lead.
         r.attachments = {{"k3/0.png", std::nullopt}};
         r.url = "https://x.org";
       }),
       "- [https://x.org](https://x.org) ^k3\n"},
      {"with pictures the note leads and the link follows",
       with([](CaptureRecord& r) {
         r.attachments = {{"k3/0.png", std::nullopt}};
         r.url = "https://x.org";
         r.title = "T";
         // With a placed picture the order changes: note, picture, link. Without one the link
         // would lead and the note come second.
         r.note = "n";
       }),
       "- n ^k3\n  - ![[assets/p.png]]\n  - [T](https://x.org)\n",
       {"assets/p.png"}},
      {"a markdown body keeps its lists and headings", with([](CaptureRecord& r) {
         r.url = "https://x.org";
         r.title = "T";
         r.body_format = BodyFormat::Markdown;
         // Blank lines between blocks vanish, and the body's own nesting is kept one level deeper,
         // below the lead.
         r.body = "## Head\n\npara [l](a b)\n\n- one\n  - two\n1. n\n- [x] done\n\n> q\n";
       }),
       "- [T](https://x.org) ^k3\n  - ## Head\n  - para [l](a%20b)\n  - one\n    - two\n"
       "  1. n\n  - [x] done\n  - > q\n"},
      {"markdown without a web address is read as text", with([](CaptureRecord& r) {
         // The markdown setting counts only together with a web address. Read as text, the heading
         // mark is escaped and "- a" becomes the content of a bullet, hence "- - a".
         r.body_format = BodyFormat::Markdown;
         r.url = "ftp://x";
         r.body = "# T\n- a";
       }),
       "- \\# T ^k3\n  - - a\n"},
  };
  for (const FiledCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filed(c.record, "", c.pictures), c.filed);
  }
}

TEST(CaptureToPage, NothingToFile) {
  EXPECT_FALSE(compose_capture(record(), PageStyle{}, {}));
  EXPECT_FALSE(fileable_text(record()));
  // The capital makes the id unfit as an anchor, so even a record with text files nothing.
  CaptureRecord bad_id = record("K3");
  bad_id.body = "text";
  EXPECT_FALSE(fileable_text(bad_id));
  // A note without any address is never a lead; nor is a picture that was
  // not placed.
  CaptureRecord note_only = record();
  note_only.note = "n";
  EXPECT_FALSE(fileable_text(note_only));
  CaptureRecord unplaced = record();
  unplaced.attachments = {{"k3/0.png", std::nullopt}};
  EXPECT_FALSE(fileable_text(unplaced));
  CaptureRecord body = record();
  body.body = "  \n\t";
  EXPECT_FALSE(fileable_text(body));
  // Blank lines are skipped and the ends trimmed before the lead is chosen.
  body.body = "\n x ";
  EXPECT_EQ(fileable_text(body), "x");
}

TEST(CaptureToPage, AMarkdownBodyIsCutAt400Children) {
  log::CaptureLog log;
  CaptureRecord r = record();
  r.url = "https://x.org";
  r.body_format = BodyFormat::Markdown;
  std::string body;
  // Numbering starts at 0, so the 400 children kept end with "item 399". The log still reports all
  // 450.
  for (int i = 0; i < 450; ++i) body += "- item " + std::to_string(i) + "\n";
  r.body = body;
  auto blocks = compose_capture(r, PageStyle{}, {});
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->children.size(), 400u);
  EXPECT_EQ(blocks->children.back().content, "item 399");
  auto cut = log.with_message(
      "a capture's body files more blocks than this build writes; its tail was dropped");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].field("arm"), "body");
  EXPECT_EQ(cut[0].field("blocks"), "450");
  EXPECT_EQ(cut[0].field("kept"), "400");
}

TEST(CaptureToPage, AFenceFiledIntoACrlfPageStaysOneChild) {
  CaptureRecord r = record();
  r.url = "https://x.org";
  r.title = "T";
  r.body_format = BodyFormat::Markdown;
  r.body = "```js\nlet a;\n\nlet b;\n```\n";
  // Spaces, two wide, with CRLF line endings.
  const PageStyle crlf{true, 2, true};
  auto blocks = compose_capture(r, crlf, {});
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->children.size(), 1u);
  EXPECT_EQ(blocks->children[0].kind, markdown::BlockKind::Code);
  // The line breaks inside the code take on the page's CRLF, or the block would not read back
  // equal. In the filed text below, the blank line carries no indentation and still does not end
  // the child.
  EXPECT_EQ(blocks->children[0].content, "let a;\r\n\r\nlet b;\r\n");
  EXPECT_EQ(filed(r, "top\r\n"),
            "top\r\n- [T](https://x.org) ^k3\r\n  ```js\r\n  let a;\r\n\r\n  let b;\r\n  ```\r\n");
}

TEST(CaptureToPage, IndentationFollowsThePage) {
  CaptureRecord r = record();
  r.url = "https://x.org";
  r.title = "T";
  r.body_format = BodyFormat::Markdown;
  r.body = "- a\n  - b\n";
  // The page's own nesting decides the unit: a tab here, four spaces next, and two spaces for an
  // empty page, which has nothing to go by.
  EXPECT_EQ(filed(r, "- x\n\t- y\n"), "- x\n\t- y\n- [T](https://x.org) ^k3\n\t- a\n\t\t- b\n");
  EXPECT_EQ(filed(r, "- x\n    - y\n"),
            "- x\n    - y\n- [T](https://x.org) ^k3\n    - a\n        - b\n");
  EXPECT_EQ(filed(r, ""), "- [T](https://x.org) ^k3\n  - a\n    - b\n");
}

TEST(CaptureBody, BlocksThatDoNotReadBackAreFlattened) {
  // A fence inside a list item's code would break out of its child when
  // kept whole; the next pass files its lines one by one instead.
  CaptureRecord r = record();
  r.url = "https://x.org";
  r.title = "T";
  r.body_format = BodyFormat::Markdown;
  r.body = "| a | b |\n|---|---|\n| 1 | 2 |\n\nafter\n";
  auto blocks = compose_capture(r, PageStyle{}, {});
  ASSERT_TRUE(blocks);
  ASSERT_FALSE(blocks->children.empty());
  // No value means that the children all read back as they were built.
  EXPECT_FALSE(body::verify_children(blocks->children, PageStyle{}));

  // Children that cannot read back are named by position.
  markdown::Block heading;
  heading.kind = markdown::BlockKind::Bullet;
  heading.depth = 1;
  // A bullet whose content starts with "# " parses as a heading, so it differs from the block it
  // was written from.
  heading.content = "# not a plain bullet";
  markdown::Block plain = heading;
  plain.content = "plain";
  auto failing = body::verify_children({plain, heading, plain}, PageStyle{});
  ASSERT_TRUE(failing);
  // Only the middle child is named; its sound neighbours on either side are not.
  EXPECT_EQ(*failing, (std::vector<std::size_t>{1}));
}

TEST(CaptureBody, LinkDestinationsAreReescaped) {
  using markdown::BlockKind;
  // A quoted title after the address is valid and stays. "u v" is not a title, so its space is
  // taken as part of the address and encoded.
  EXPECT_EQ(body::reencode_link_destinations("[a](x \"t\") and [b](p<q>) and [c](u v)",
                                             BlockKind::Paragraph),
            "[a](x \"t\") and [b](p%3Cq%3E) and [c](u%20v)");
  // Backslash escapes are undone before encoding, so "\(" becomes "%28" and no backslash remains.
  // The anchor after the link is not touched.
  EXPECT_EQ(body::reencode_link_destinations("[a](x\\(1\\)) ^k3", BlockKind::Bullet),
            "[a](x%281%29) ^k3");
  // Code is literal text, so what looks like a link in it must not change.
  EXPECT_EQ(body::reencode_link_destinations("[a](x y)", BlockKind::Code), "[a](x y)");
  EXPECT_EQ(body::reencode_link_destinations("no link", BlockKind::Paragraph), "no link");
  markdown::Block h = body::text_child("## [a](b c)");
  // The "## " stays in the content while the level is also set as a field.
  EXPECT_EQ(h.content, "## [a](b%20c)");
  EXPECT_EQ(h.heading_level, 2);
  EXPECT_EQ(body::text_child("> > q").quote_depth, 2);
}

TEST(CaptureToPage, TheCaptureTimeNamesTheDayElseTodayAtTheDeviceOffset) {
  // 2025-01-01 23:30 UTC.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'735'774'200));
  struct Case {
    std::optional<std::string> captured_at;
    std::optional<std::int32_t> offset;
    std::string day;
  };
  // A valid date at the start wins and is not shifted by the offset. A day that does not exist,
  // missing zeros or a date cut short fall back to now. There the offset counts in minutes: 23:30
  // plus 60 is already 2 January, and minus 24 hours is 31 December.
  const std::vector<Case> cases = {
      {"2024-02-29T08:00:00Z", std::nullopt, "2024-02-29"},
      {"1999-12-31", 600, "1999-12-31"},
      {"2025-02-30T08:00:00Z", std::nullopt, "2025-01-01"},  // no such day
      {"2025-3-5 08:00", std::nullopt, "2025-01-01"},
      {"2025-03-0", std::nullopt, "2025-01-01"},
      {std::nullopt, std::nullopt, "2025-01-01"},
      {std::nullopt, 60, "2025-01-02"},
      {std::nullopt, -24 * 60, "2024-12-31"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capture_day(c.captured_at, now, c.offset), c.day)
        << c.captured_at.value_or("(none)") << " " << c.offset.value_or(0);
  }
}

}  // namespace
}  // namespace nolvi::features::capture
