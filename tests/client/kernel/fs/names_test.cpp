/*
 * Pins the rules for names and paths in a vault: which names can be stored, how an absolute path
 * becomes vault-relative text, and how a path is classed as note, other file, ignored or
 * unrepresentable. The same paths are put through the joined-path and relative-text functions,
 * whose answers must match. The later tests cover the helpers for logging, path hashing and UTF-8
 * repair, where invalid bytes become U+FFFD; the vault-relative functions refuse such bytes
 * instead.
 */
#include "client/kernel/fs/names.hpp"

#include <gtest/gtest.h>

namespace nolvi::kernel::fs {
namespace {

TEST(StorableName, TableOfNames) {
  struct Case {
    std::string_view name;
    bool storable;
  };
  // CON, con and Com1 are refused whatever their letter case, and the superscript digits in two
  // entries count like plain ones, but an extension or a further character makes the name
  // storable, as in con.md and com10. One literal is split after its 1f escape because a hex
  // escape swallows the hex digits that follow, b included.
  const Case cases[] = {
      {"", false},
      {"notes.md", true},
      {"x.", false},
      {"x ", false},
      {".", false},
      {"..", false},
      {".hidden", true},
      {"a:b", false},
      {"a\\b", false},
      {"a*b", false},
      {"a?b", false},
      {"a|b", false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
      {"a\tb", false},
      {"a\x1f"
       "b",
       false},
      {"CON", false},
      {"con", false},
      {"aux", false},
      {"Com1", false},
      {"conin$", false},
      {"CONOUT$", false},
      {"nul", false},
      {"LPT\u00b3", false},
      {"com\u00b9", false},
      {"aux.md", true},
      {"com10", true},
      {"console", true},
      {"lpt0", true},
      {"con.md", true},
      {"caf\u00e9", true},
      // Vault ids and download names are vetted with it: a slash would
      // reach into another folder.
      {"a/b", false},
      {"../x", false},
      {"/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_storable_name(c.name), c.storable) << "'" << c.name << "'";
  }
}

TEST(VaultRelPath, JoinsComponentsBelowTheRoot) {
  EXPECT_EQ(vault_rel_path("/v/notes/a.md", "/v"), "notes/a.md");
  EXPECT_EQ(vault_rel_path("/v/notes/a.md", "/v/"), "notes/a.md");
  EXPECT_EQ(vault_rel_path("/v", "/v"), std::nullopt);
  EXPECT_EQ(vault_rel_path("/v/", "/v"), std::nullopt);
  EXPECT_EQ(vault_rel_path("/w/a.md", "/v"), std::nullopt);
  EXPECT_EQ(vault_rel_path("/vault/a.md", "/v"), std::nullopt);  // prefix of a name is not a folder
  // Dot components are refused, not resolved: the text starts with /v/, yet the path names /a.md,
  // outside the root.
  EXPECT_EQ(vault_rel_path("/v/../a.md", "/v"), std::nullopt);
  EXPECT_EQ(vault_rel_path("/v/./a.md", "/v"), std::nullopt);
  EXPECT_EQ(vault_rel_path("/v/bad\xff.md", "/v"), std::nullopt);
}

TEST(NumberedFileName, NoNumberForZero) {
  EXPECT_EQ(numbered_file_name("Plan", 0, "md"), "Plan.md");
  EXPECT_EQ(numbered_file_name("Plan", 1, "md"), "Plan-1.md");
  EXPECT_EQ(numbered_file_name("voice", 12, "ogg"), "voice-12.ogg");
}

TEST(MarkdownPath, OnlyLowerCaseMdExtension) {
  EXPECT_TRUE(is_markdown_path("a.md"));
  EXPECT_TRUE(is_markdown_path("x/a.b.md"));
  EXPECT_FALSE(is_markdown_path("a.MD"));
  EXPECT_FALSE(is_markdown_path("a.markdown"));
  EXPECT_FALSE(is_markdown_path("md"));
  // A leading dot starts the name, not an extension, as in std::filesystem.
  EXPECT_FALSE(is_markdown_path(".md"));
  EXPECT_FALSE(is_markdown_path("dir.md/"));
}

TEST(OwnTempFile, RecognisesTheThreePrefixes) {
  EXPECT_TRUE(is_own_temp_file("/v/.nolvi-write-Ab12Cd"));
  EXPECT_TRUE(is_own_temp_file("/v/.nolvi-paste-x.png"));
  EXPECT_TRUE(is_own_temp_file(".nolvi-voice-1"));
  EXPECT_FALSE(is_own_temp_file("/v/.nolvi-other"));
  EXPECT_FALSE(is_own_temp_file("/v/.nolvi-write-\xff"));
  // The last component decides, so a page inside a folder with a temporary name is not a temporary
  // file.
  EXPECT_FALSE(is_own_temp_file("/v/.nolvi-write-x/page.md"));
}

TEST(RelevantNotePath, ClassifiesWatcherPaths) {
  const std::filesystem::path root = "/v";
  struct Case {
    const char* path;
    VaultEntryClass expected;
  };
  // Hidden folders count differently by file type: a .md file below one is ignored, while
  // assets/.cache/img.png is still reported as another file. Invalid UTF-8 gives the
  // unrepresentable class for either type.
  const Case cases[] = {
      {"/v/notes/a.md", NoteEntry{"notes/a.md"}},
      {"/v/.hidden/x.md", IgnoredEntry{}},
      {"/v/a/.hidden.md", IgnoredEntry{}},
      {"/v/a/.nolvi-write-abcdef", IgnoredEntry{}},
      {"/v/.nolvi-write-abcdef.md", IgnoredEntry{}},
      {"/elsewhere/a.md", IgnoredEntry{}},
      {"/v/assets/.cache/img.png", OtherFileEntry{"assets/.cache/img.png"}},
      {"/v/bad\xfe.md", UnrepresentableEntry{}},
      {"/v/bad\xfe.png", UnrepresentableEntry{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relevant_note_path(c.path, root), c.expected) << c.path;
  }
  EXPECT_EQ(note_rel_path("/v/n.md", root), "n.md");
  EXPECT_EQ(note_rel_path("/v/n.png", root), std::nullopt);
}

// The walk's vault-relative text gets the same answers as the joined path
// it stands for, for every rule the watcher's classes keep.
TEST(RelevantRelPath, AgreesWithTheJoinedPath) {
  const std::filesystem::path root = "/v";
  const char* cases[] = {
      "notes/a.md",
      "a.md",
      ".hidden/x.md",
      "a/.hidden.md",
      "a/.hidden/b.md",
      ".md",
      "a/.md",
      "a.MD",
      "md",
      "x/a.b.md",
      "a/.nolvi-write-abcd",
      ".nolvi-write-abcd.md",
      ".nolvi-paste-x",
      ".nolvi-voice-1",
      ".nolvi-write-\xff",
      "assets/.cache/img.png",
      "bad\xfe.md",
      "bad\xfe.png",
      "bad\xff/c.md",
      "bad\xff/c.png",
      "caf\u00e9/n.md",
      "x.",
      "img.png",
      ".dot.png",
  };
  for (const char* rel : cases) {
    EXPECT_EQ(relevant_rel_path(rel), relevant_note_path(root / rel, root)) << rel;
    EXPECT_EQ(note_rel_of(rel), note_rel_path(root / rel, root)) << rel;
    EXPECT_EQ(vault_rel_of(rel), vault_rel_path(root / rel, root)) << rel;
  }
  // Agreement would also hold if both forms were wrong alike, so two classes are stated outright.
  EXPECT_EQ(relevant_rel_path("n/a.md"), (VaultEntryClass{NoteEntry{"n/a.md"}}));
  EXPECT_EQ(relevant_rel_path("bad\xff/c.md"), (VaultEntryClass{UnrepresentableEntry{}}));
  // Text no walk hands over is refused all the same.
  for (const char* rel : {"", "/a.md", "a//b.md", "./a.md", "a/../b.md", "a/"}) {
    // These don't suit the comparison above: joining /a.md to the root drops the root and gives
    // /a.md, and std::filesystem treats a doubled slash as one.
    EXPECT_EQ(vault_rel_of(rel), std::nullopt) << rel;
    EXPECT_EQ(note_rel_of(rel), std::nullopt) << rel;
  }
}

TEST(Redaction, FnvHashOfThePathText) {
  // Reference values of FNV-1a 64.
  EXPECT_EQ(base::fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(base::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(base::fnv1a64("foobar"), 0x85944171f73967e8ULL);

  EXPECT_EQ(base::redacted_path(""), "path#cbf29ce484222325");
  EXPECT_EQ(base::redacted_path("a"), "path#af63dc4c8601ec8c");
  std::string r = base::redacted_path("/home/me/secret vault/x.md");
  // The prefix path# is 5 characters and a 64-bit hash takes 16 hex digits, which makes 21 however
  // long the path is.
  EXPECT_EQ(r.size(), 21u);
  EXPECT_EQ(r, base::redacted_path("/home/me/secret vault/x.md"));
  EXPECT_NE(r, base::redacted_path("/home/me/secret vault/y.md"));
  // Invalid bytes are hashed as U+FFFD, so both spellings agree.
  EXPECT_EQ(base::redacted_path("/a\xff"), base::redacted_path("/a\xef\xbf\xbd"));
}

TEST(LogPath, RelativeInsideTheVaultRedactedOutside) {
  EXPECT_EQ(log_path("/v/notes/a.md", "/v"), "notes/a.md");
  // vault_rel_path refuses this path, but the log text still shows it relative, with the bad byte
  // replaced.
  EXPECT_EQ(log_path("/v/bad\xff.md", "/v"), "bad\xef\xbf\xbd.md");
  EXPECT_EQ(log_path("/home/me/a.md", "/v"), base::redacted_path("/home/me/a.md"));
}

// After ED a continuation byte must be 80 to 9F, so in ED A0 80 the first byte stands alone and
// the other two are strays: three replacements.
TEST(Utf8Lossy, OneReplacementPerMaximalIllFormedSubpart) {
  EXPECT_EQ(base::utf8_lossy("plain"), "plain");
  EXPECT_EQ(base::utf8_lossy("\xc3\xa9"), "\xc3\xa9");
  // A truncated three-byte sequence is one subpart; a stray continuation
  // byte is another.
  EXPECT_EQ(base::utf8_lossy("a\xe2\x82"
                             "b\x80"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  // Surrogates and overlong forms are ill-formed byte by byte.
  EXPECT_EQ(base::utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(base::utf8_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");
  // This would encode U+110000, just past the last code point, U+10FFFF.
  EXPECT_FALSE(base::is_valid_utf8("\xf4\x90\x80\x80"));
  EXPECT_TRUE(base::is_valid_utf8("\xf0\x9f\x98\x80"));
}

// Long ASCII runs are read a word at a time: a sequence anywhere in or
// across a word, and at the very end, is still seen.
TEST(Utf8Lossy, SequencesAtEveryOffsetOfALongAsciiRun) {
  struct Case {
    std::string_view bytes;
    bool valid;
    std::string_view lossy;
  };
  const Case cases[] = {
      {"\xc3\xa9", true, "\xc3\xa9"},  {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
      {"\xff", false, "\xef\xbf\xbd"}, {"\xe2\x82", false, "\xef\xbf\xbd"},
      {"\x80", false, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    // Offsets 0 to 19 move the sequence through eight-byte words and over their edges: at 7, a
    // two-byte sequence has one byte in each of two words.
    for (std::size_t at = 0; at <= 19; ++at) {
      std::string text(at, 'a');
      text += c.bytes;
      // Even offsets end the text with the sequence, odd ones put 11 letters behind it, so a
      // truncated sequence is cut short both by the end and by a letter.
      const std::size_t after = at % 2 == 0 ? 0 : 11;
      text.append(after, 'b');
      const std::string lossy =
          std::string(at, 'a') + std::string(c.lossy) + std::string(after, 'b');
      EXPECT_EQ(base::is_valid_utf8(text), c.valid) << at;
      EXPECT_EQ(base::utf8_lossy(text), lossy) << at;
    }
  }
}

}  // namespace
}  // namespace nolvi::kernel::fs
