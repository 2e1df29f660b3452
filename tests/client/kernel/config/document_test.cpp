/*
 * Checks the text-preserving TOML document directly, without files: parsing, rendering and each
 * kind of edit, compared with the exact text expected. Edits go through table handles from `root`,
 * `table` or `array_of_tables`, which write into the document they came from and stay usable after
 * further edits. What an edit doesn't concern keeps its bytes, while new text takes its indent,
 * line ending and layout from its surroundings. Refused edits return an `EditError` and change
 * nothing.
 */
#include "client/kernel/config/document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nolvi::kernel::config {
namespace {

// Parses text that is expected to be valid. On failure it records the message and returns an empty
// document, so the test goes on to fail at its comparison as well.
Document parsed(std::string_view text) {
  auto doc = Document::parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
  return doc ? std::move(*doc) : Document{};
}

TEST(Document, RoundTripKeepsEveryByte) {
  // The literal with the byte order mark is split in two on purpose: a hex escape takes every hex
  // digit that follows, so the `a` of the key would otherwise become part of `\xBF`.
  const char* cases[] = {
      "",
      "\n\n",
      "   \n\t\n",
      "# only a comment",
      "# only a comment\n",
      "a = 1",
      "a = 1\r\nb = 'two' # note\r\n",
      "\xEF\xBB\xBF"
      "a = 1\n",
      "path = 'C:\\Users\\x'\nregex = '<\\i\\c*\\s*>'\n",
      "s = \"tab\\there \\\"quoted\\\" \\u00e9 \\U0001F600\"\n",
      "s = \"\"\"\nRoses are red\n  Violets are blue\"\"\"\n",
      "s = \"\"\"line \\\n    continued \\\"\"\" and \"\" two\"\"\"\n",
      "s = \"\"\"ends with two quotes\"\"\"\"\"\n",
      "s = '''\nraw \\n text\n'''\nt = '''it''s'''''\n",
      "a . b . \"c d\" = 1\n  x.'y z'   =   true   # spaced\n",
      "t = { a = 1, b = { c = [1, 2] }, 'd.e' = \"f\" }\n",
      "t = {}\nu = {   }\nv = { x.y = 1 }\n",
      "arr = [\n  1,   # first\n  2, # second\n\n  # a comment line\n  3,\n]\n",
      "arr = [ \"a\" , 'b',\"c\" ]\nnested = [[1, 2], [3, [4]], []]\nempty = [ ]\n",
      "[[vaults]]\nid = \"a\"\n[vaults.extra]\nx = 1\n\n[[vaults]] # second\nid = \"b\"\n",
      "[ a . b ]  # header comment\n\tkey = 1\n  [ c ]\n[[ d . e ]]\n",
      "d = 1979-05-27 07:32:00Z\nt = 07:32:00\ndt = 1979-05-27T00:32:00.999999-07:00\nld = "
      "1979-05-27\n",
      "n = 0x1F\no = 0o17\nb = 0b1101\nu = 1_000\nf = +inf\ng = -nan\nh = -0.0\ne = 6.02e+23\n",
      "\"\\u00e9\" = 1\n'' = 2\n\"a\\tb\" = 3\n",
      "e = \"\"\"\"\"\"\nf = ''''''\n",
      "[a]\nx = 1\n\n\n# trailing comment\n[b]\ny = 2",
      "key = \"value\"      # comment after value   \n",
      "a = [ # open\n] # close\n",
      "x = \"#not a comment\" # real one\ny = '#' # also\n",
  };
  for (std::string_view text : cases) {
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc.has_value()) << text << "\n" << doc.error().message;
    EXPECT_EQ(doc->render(), text);
  }
}

TEST(Document, ParseErrorGivesPositionAndMarkedLine) {
  auto doc = Document::parse("a = 1\nb = = 2\n");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().line, 2u);
  EXPECT_EQ(doc.error().column, 5u);
  // Only the start is compared, since the reason after the marker comes from the parser.
  EXPECT_TRUE(doc.error().message.starts_with(
      "TOML parse error at line 2, column 5\n  |\n2 | b = = 2\n  |     ^\n"))
      << doc.error().message;
}

TEST(Document, DescribeAtMarksTheColumnUnderTheLine) {
  EXPECT_EQ(describe_at("one\ntwo\nthree", 3, 2, "bad"),
            "TOML parse error at line 3, column 2\n  |\n3 | three\n  |  ^\nbad");
  // A position past the last line shows an empty line rather than failing.
  EXPECT_EQ(describe_at("x", 12, 1, "eof"),
            "TOML parse error at line 12, column 1\n   |\n12 | \n   | ^\neof");
}

const char* const kFixture =
    "# Nolvi settings\n"
    "\n"
    "# how things look\n"
    "[appearance]\n"
    "color_scheme   =  \"dark\"   # or light\n"
    "sidebar_width=300\n"
    "\n"
    "[sync]   # relay settings\n"
    "  relay = 'https://relay.example'\n"
    "  enabled = true\n"
    "\n"
    "# keys\n"
    "[keybindings]\n"
    "\"Ctrl+K\" = \"search\"\n";

TEST(Document, SetRewritesOnlyTheValue) {
  Document doc = parsed(kFixture);
  auto sync = doc.table("sync");
  ASSERT_TRUE(sync);
  ASSERT_TRUE(sync->set("enabled", false));
  std::string expected = kFixture;
  // Just the four letters of `true` change. The 14 characters include the key so that the search
  // finds the right place.
  expected.replace(expected.find("enabled = true"), 14, "enabled = false");
  EXPECT_EQ(doc.render(), expected);

  ASSERT_TRUE(doc.table("appearance")->set("color_scheme", "light"));
  expected.replace(expected.find("\"dark\""), 6, "\"light\"");
  EXPECT_EQ(doc.render(), expected);
}

TEST(Document, NewKeyGoesAfterTheTablesLastKeyWithItsIndent) {
  Document doc = parsed(kFixture);
  ASSERT_TRUE(doc.table("sync")->set("interval", 30));
  std::string expected = kFixture;
  // The position is right behind the newline that ends the table's last key, so the blank line and
  // the comment of the next table stay below the new key. The two spaces copy the indent of the
  // keys in `[sync]`.
  expected.insert(expected.find("\n\n# keys") + 1, "  interval = 30\n");
  EXPECT_EQ(doc.render(), expected);
}

TEST(Document, NewTableIsAppendedAfterABlankLine) {
  Document doc = parsed(kFixture);
  // Asking for a table that doesn't exist succeeds and gives a handle to fill.
  auto warnings = doc.table("warnings");
  ASSERT_TRUE(warnings);
  toml::array roots;
  roots.push_back("/mnt/share");
  ASSERT_TRUE(warnings->set("dismissed_network_roots", roots));
  EXPECT_EQ(doc.render(),
            std::string(kFixture) + "\n[warnings]\ndismissed_network_roots = [\"/mnt/share\"]\n");
}

TEST(Document, RootKeyGoesBetweenOpeningCommentsAndTheFirstTablesComments) {
  Document doc = parsed(kFixture);
  ASSERT_TRUE(doc.root().set("version", 1));
  std::string expected = kFixture;
  // `# Nolvi settings` is cut off from the first header by a blank line and stays on top. `# how
  // things look` stands directly above `[appearance]` and has to stay there, so the key goes
  // between them.
  expected.insert(expected.find("# how"), "version = 1\n\n");
  EXPECT_EQ(doc.render(), expected);

  Document empty;
  ASSERT_TRUE(empty.root().set("version", 1));
  EXPECT_EQ(empty.render(), "version = 1\n");

  // The last line has no newline, so one has to be added before the new key; otherwise the two
  // keys would run together.
  Document no_newline = parsed("a = 1");
  ASSERT_TRUE(no_newline.root().set("b", 2));
  EXPECT_EQ(no_newline.render(), "a = 1\nb = 2\n");

  // The text uses CRLF throughout, and so must every line added to it, including the blank one
  // before a new header.
  Document crlf = parsed("[a]\r\nx = 1\r\n");
  ASSERT_TRUE(crlf.table("a")->set("y", 2));
  ASSERT_TRUE(crlf.table("b")->set("z", 3));
  EXPECT_EQ(crlf.render(), "[a]\r\nx = 1\r\ny = 2\r\n\r\n[b]\r\nz = 3\r\n");
}

TEST(Document, RemoveTakesTheCommentLinesAboveAlong) {
  Document doc = parsed("[a]\nx = 1\n# about y\n# more\ny = 2 # trailing\n\nz = 3\n");
  // Both comment lines directly above the key go with it, as does the comment behind its value.
  // The blank line below stays.
  ASSERT_TRUE(doc.table("a")->remove("y"));
  EXPECT_EQ(doc.render(), "[a]\nx = 1\n\nz = 3\n");
  // Removing a key that isn't there counts as success and changes nothing, so callers needn't
  // check first.
  ASSERT_TRUE(doc.table("a")->remove("absent"));
  EXPECT_EQ(doc.render(), "[a]\nx = 1\n\nz = 3\n");
}

TEST(Document, RemovingASubTableRemovesAllItsForms) {
  // `sub` has no header of its own. It exists through a dotted key inside `[a]` and through the
  // header `[a.sub.deep]`, and both have to go or the table would still be there.
  Document doc = parsed("[a]\nx = 1\nsub.k = 2\n\n[a.sub.deep]\nq = 1\n\n[b]\nz = 3\n");
  ASSERT_TRUE(doc.table("a")->remove("sub"));
  EXPECT_EQ(doc.render(), "[a]\nx = 1\n\n[b]\nz = 3\n");
}

TEST(Document, InlineTablesAreEditedInPlace) {
  Document doc = parsed("font = { family = \"Inter\", size = 12 }  # editor font\n");
  auto font = doc.table("font");
  ASSERT_TRUE(font);
  ASSERT_TRUE(font->set("size", 14));
  ASSERT_TRUE(font->set("weight", "bold"));
  EXPECT_EQ(doc.render(),
            "font = { family = \"Inter\", size = 14, weight = \"bold\" }  # editor font\n");
  // Taking out the first entry must also take its comma, or the inline table would no longer
  // parse.
  ASSERT_TRUE(font->remove("family"));
  EXPECT_EQ(doc.render(), "font = { size = 14, weight = \"bold\" }  # editor font\n");
  ASSERT_TRUE(font->remove("weight"));
  ASSERT_TRUE(font->remove("size"));
  EXPECT_EQ(doc.render(), "font = {}  # editor font\n");
  // An emptied table has no layout left to copy, so the new entry gets the usual single spaces
  // inside the braces.
  ASSERT_TRUE(font->set("size", 10));
  EXPECT_EQ(doc.render(), "font = { size = 10 }  # editor font\n");
}

TEST(Document, DottedKeysStayDotted) {
  Document doc = parsed("editor.font = \"Inter\"\neditor.size = 12\n\n[other]\n");
  auto editor = doc.table("editor");
  ASSERT_TRUE(editor->set("size", 13));
  // The new key repeats the `editor.` prefix beside its siblings; no `[editor]` header is opened.
  ASSERT_TRUE(editor->set("spacing", 1.5));
  EXPECT_EQ(doc.render(),
            "editor.font = \"Inter\"\neditor.size = 13\neditor.spacing = 1.5\n\n[other]\n");
  auto deep = editor->table("colors");
  ASSERT_TRUE(deep->set("accent", "red"));
  // Checks the value and not the text, which leaves open how a table nested below dotted keys is
  // written.
  EXPECT_EQ(doc.values()["editor"]["colors"]["accent"].value_or(""), std::string("red"));
}

TEST(Document, PushKeepsTheArraysLayout) {
  // A new element follows the layout of those before it: on its own line if they are, with their
  // indent and line ending, and with a trailing comma only if there was one. In the case `"p" #
  // last` the missing comma has to go before the comment, since behind the `#` it would be part of
  // it. With no array at all, the last case creates one.
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"a = []\n", "a = [\"x\"]\n"},
      {"a = [ ]\n", "a = [\"x\"]\n"},
      {"a = [\"p\"]\n", "a = [\"p\", \"x\"]\n"},
      {"a = [ \"p\", \"q\" ] # c\n", "a = [ \"p\", \"q\", \"x\" ] # c\n"},
      {"a = [\n  \"p\",\n  \"q\",\n]\n", "a = [\n  \"p\",\n  \"q\",\n  \"x\",\n]\n"},
      {"a = [\n  \"p\",\n  \"q\"\n]\n", "a = [\n  \"p\",\n  \"q\",\n  \"x\"\n]\n"},
      {"a = [\n  \"p\" # last\n]\n", "a = [\n  \"p\", # last\n  \"x\"\n]\n"},
      {"a = [\n  \"p\", # last\n]\n", "a = [\n  \"p\", # last\n  \"x\",\n]\n"},
      {"a = [\r\n\t\"p\",\r\n]\r\n", "a = [\r\n\t\"p\",\r\n\t\"x\",\r\n]\r\n"},
      {"a = [\"p\",]\n", "a = [\"p\", \"x\",]\n"},
      {"a = [\"p\"\n]\n", "a = [\"p\",\n\"x\"\n]\n"},
      {"b = 1\n", "b = 1\na = [\"x\"]\n"},
  };
  for (const auto& c : cases) {
    Document doc = parsed(c.before);
    ASSERT_TRUE(doc.root().push("a", toml::value<std::string>("x"))) << c.before;
    EXPECT_EQ(doc.render(), c.after);
    // Parses the result with toml++ as well, so a wrong expected text that isn't TOML can't pass.
    EXPECT_NO_THROW((void)toml::parse(doc.render()));
  }
}

TEST(Document, ArraysOfTablesGrowAndShrinkBySection) {
  Document doc = parsed(
      "[[vaults]]\nid = \"a\"\nname = \"A\"\n\n[vaults.extra]\nx = 1\n\n[[vaults]]\nid = "
      "\"b\"\n\n[sync]\non = true\n");
  auto vaults = doc.root().array_of_tables("vaults");
  ASSERT_TRUE(vaults);
  EXPECT_EQ(vaults->size(), 2u);
  ASSERT_TRUE(vaults->at(0).set("path", "notes"));
  // A `[vaults.extra]` header belongs to the `[[vaults]]` entry last opened above it, here index
  // 0. It has to be reached through that entry.
  ASSERT_TRUE(vaults->at(0).table("extra")->set("y", 2));
  // The new entry goes behind the last vault and ahead of `[sync]`, which keeps the list together.
  auto added = vaults->push_back();
  ASSERT_TRUE(added);
  ASSERT_TRUE(added->set("id", "c"));
  EXPECT_EQ(
      doc.render(),
      "[[vaults]]\nid = \"a\"\nname = \"A\"\npath = \"notes\"\n\n[vaults.extra]\nx = 1\ny = 2\n\n"
      "[[vaults]]\nid = \"b\"\n\n[[vaults]]\nid = \"c\"\n\n[sync]\non = true\n");
  // Removes the entry together with its `[vaults.extra]` section. Left behind, that section would
  // attach itself to another entry or stand alone.
  ASSERT_TRUE(vaults->erase(0));
  EXPECT_EQ(doc.render(),
            "[[vaults]]\nid = \"b\"\n\n[[vaults]]\nid = \"c\"\n\n[sync]\non = true\n");
  // Two entries remain, so index 5 is out of range and is refused.
  EXPECT_FALSE(vaults->erase(5));

  Document fresh;
  auto list = fresh.root().array_of_tables("vaults");
  ASSERT_TRUE(list->push_back()->set("id", "x"));
  ASSERT_TRUE(list->push_back()->set("id", "y"));
  EXPECT_EQ(fresh.render(), "[[vaults]]\nid = \"x\"\n\n[[vaults]]\nid = \"y\"\n");
}

TEST(Document, RemovedTablesLeaveTheCommentsOfWhatFollows) {
  struct Case {
    const char* name;
    const char* before;
    bool sub_table;  // remove [a.sub], else the first [[vaults]] table
    const char* after;
  };
  // Unlike a removed key, a removed table leaves the comments above its header, and those after
  // its last key stay for the section that follows. A comment on the header line itself goes. If
  // nothing follows, the comments after the last key go too, as `# end` does in the last case.
  const Case cases[] = {
      {"a note above the next table", "[[vaults]]\nid = \"a\"\n\n# note\n[appearance]\nx = 1\n",
       false, "# note\n[appearance]\nx = 1\n"},
      {"no blank line between", "v = 1\n\n[[vaults]]\nid = \"a\"\n# note\n[appearance]\n", false,
       "v = 1\n\n# note\n[appearance]\n"},
      {"every comment stays",
       "v = 1\n\n# about a\n[[vaults]] # a\nid = \"a\"\n\n# one\n\n# two\n"
       "[[vaults]]\nid = \"b\"\n",
       false, "v = 1\n\n# about a\n# one\n\n# two\n[[vaults]]\nid = \"b\"\n"},
      {"a sub-table and its sections",
       "[a]\nx = 1\n\n# about sub\n[a.sub]\nk = 1\n\n[a.sub.deep]\nq = 1\n# about b\n[b]\nz = 3\n",
       true, "[a]\nx = 1\n\n# about sub\n# about b\n[b]\nz = 3\n"},
      {"nothing follows", "[a]\nx = 1\n\n[[vaults]]\nid = \"a\"\n# end\n", false, "[a]\nx = 1\n\n"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to failures reported from the rest of this loop round.
    SCOPED_TRACE(c.name);
    Document doc = parsed(c.before);
    if (c.sub_table) {
      ASSERT_TRUE(doc.table("a")->remove("sub"));
    } else {
      ASSERT_TRUE(doc.root().array_of_tables("vaults")->erase(0));
    }
    EXPECT_EQ(doc.render(), c.after);
  }
}

TEST(Document, RenameKeepsPositionAndComments) {
  Document doc = parsed("[a]\n# the old name\nold = 1 # note\nother = 2\n[a.sub]\nk = 1\n");
  auto a = doc.table("a");
  // The new name contains a space, so it has to be written in quotes.
  ASSERT_TRUE(a->rename("old", "new name"));
  EXPECT_EQ(doc.render(),
            "[a]\n# the old name\n\"new name\" = 1 # note\nother = 2\n[a.sub]\nk = 1\n");
  // The key here is a sub-table, so the rename has to change the `[a.sub]` header instead of a key
  // line.
  ASSERT_TRUE(a->rename("sub", "child"));
  EXPECT_EQ(doc.render(),
            "[a]\n# the old name\n\"new name\" = 1 # note\nother = 2\n[a.child]\nk = 1\n");
  EXPECT_EQ(a->rename("missing", "x").error().kind, EditError::Kind::Missing);
  // `child` exists only as a table header by now, and still counts as taken. Without this check
  // the rename would give one name two meanings.
  EXPECT_EQ(a->rename("other", "child").error().kind, EditError::Kind::Exists);
}

TEST(Document, MoveCarriesTheCommentsToTheNewTable) {
  Document doc = parsed(
      "[editor]\nsize = 12\n# the font to use\nfont = \"Inter\" # any "
      "family\n\n[appearance]\ntheme = \"dark\"\n");
  auto editor = doc.table("editor");
  auto appearance = doc.table("appearance");
  // The comment above and the one behind the value travel with the key, which lands after the
  // target's last key under its new name. The blank line between the tables stays where it was.
  ASSERT_TRUE(editor->move("font", *appearance, "editor_font"));
  EXPECT_EQ(doc.render(),
            "[editor]\nsize = 12\n\n[appearance]\ntheme = \"dark\"\n# the font to use\neditor_font "
            "= \"Inter\" # any family\n");
}

TEST(Document, AssignKeepsTheTextOfWhatDidNotChange) {
  Document doc = parsed(
      "[ui]\n# width in pixels\nwidth = 0x12C   # hex on purpose\nlist = [ 1,2 ]\ngone = "
      "true\n\n[other]\nq = 1\n");
  // Describes the whole content the table should have, so the missing `gone` means removal.
  toml::table next;
  // 0x12C is 256 + 32 + 12 = 300. The values are equal, so the line keeps its hex form and both
  // comments, while `list` really differs and is written anew in the default layout.
  next.insert("width", 300);
  next.insert("list", toml::array{1, 2, 3});
  next.insert("added", "yes");
  ASSERT_TRUE(doc.table("ui")->assign(next));
  EXPECT_EQ(doc.render(),
            "[ui]\n# width in pixels\nwidth = 0x12C   # hex on purpose\nlist = [1, 2, 3]\nadded = "
            "\"yes\"\n\n[other]\nq = 1\n");
}

TEST(Document, AssignWritesArraysOfTablesAsSections) {
  Document doc = parsed("[[vaults]]\nid = \"a\" # first\n");
  // `values` gives plain data to change and hand back. The first entry compares equal to what the
  // text holds, so its comment survives.
  toml::table root = doc.values();
  toml::table b;
  b.insert("id", "b");
  root["vaults"].as_array()->push_back(b);
  ASSERT_TRUE(doc.root().assign(root));
  EXPECT_EQ(doc.render(), "[[vaults]]\nid = \"a\" # first\n\n[[vaults]]\nid = \"b\"\n");
}

TEST(Document, EditsRefuseValuesOfTheWrongKind) {
  Document doc = parsed("appearance = 5\n[warnings]\ndismissed_network_roots = \"x\"\n");
  auto appearance = doc.table("appearance");
  // `table` creates what is missing but never replaces a value that is already there. The error
  // names the path in the way.
  ASSERT_FALSE(appearance);
  EXPECT_EQ(appearance.error().kind, EditError::Kind::NotATable);
  EXPECT_EQ(appearance.error().path, "appearance");
  auto r = doc.table("warnings")->push("dismissed_network_roots", toml::value<std::string>("y"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EditError::Kind::NotAnArray);
  // The text is unchanged after both refusals.
  EXPECT_EQ(doc.render(), "appearance = 5\n[warnings]\ndismissed_network_roots = \"x\"\n");
}

TEST(Document, FormatValueWritesDefaultForms) {
  EXPECT_EQ(format_value(toml::value<std::string>("a\"b\\c\n\x01")), "\"a\\\"b\\\\c\\n\\u0001\"");
  // The `.0` is needed, as a bare `1` would read back as an integer.
  EXPECT_EQ(format_value(toml::value<double>(1.0)), "1.0");
  EXPECT_EQ(format_value(toml::value<double>(0.1)), "0.1");
  EXPECT_EQ(format_value(toml::value<std::int64_t>(-3)), "-3");
  EXPECT_EQ(format_value(toml::array{1, "x", false}), "[1, \"x\", false]");
  EXPECT_EQ(format_key("plain_key-1"), "plain_key-1");
  EXPECT_EQ(format_key("with space"), "\"with space\"");
  // An empty key is legal in TOML only in quotes.
  EXPECT_EQ(format_key(""), "\"\"");
}

}  // namespace
}  // namespace nolvi::kernel::config
