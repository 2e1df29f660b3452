/*
 * Checks what the page reading commands answer for ordinary, missing, undecodable and special
 * files in a vault. Tests put files on disk through the fixture, then send JSON commands with run
 * and compare the replies. Where the kind of error matters, they call read_file or file_hash
 * directly, since the reply is only checked for its message.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/features/files/page_fixture.hpp"

namespace nolvi::features::files {
namespace {

using test::PageFixture;
using Json = platform::shell::Json;

class PageRead : public PageFixture {
 protected:
  Reply run(std::string_view command, std::string_view rel) {
    return call(commands(), command, {{"vaultId", "v1"}, {"relPath", rel}});
  }
};

TEST_F(PageRead, HashesAnyBytesButReadsOnlyText) {
  put("empty.md", "");
  // The byte 0xff can't occur in UTF-8, so this page has a hash but no text.
  put("bad.md", "a\xff");
  put("notes.txt", "plain");
  struct Case {
    std::string_view rel;
    std::string hash;
    std::optional<std::string_view> source;  // none: read_file fails
  };
  // An empty page and a missing one share a hash, so file_hash alone can't tell them apart;
  // read_file succeeds on the first and fails on the second.
  const Case cases[] = {
      {"empty.md", "cbf29ce484222325", ""},
      {"missing.md", "cbf29ce484222325", std::nullopt},
      {"bad.md", content_hash("a\xff"), std::nullopt},
      {"notes.txt", content_hash("plain"), "plain"},
  };
  for (const Case& c : cases) {
    auto hash = run("file_hash", c.rel);
    ASSERT_TRUE(hash.ok) << hash.message();
    EXPECT_EQ(hash.value, c.hash) << c.rel;
    auto read = run("read_file", c.rel);
    EXPECT_EQ(read.ok, c.source.has_value()) << c.rel;
    if (c.source) {
      EXPECT_EQ(read.value["source"], *c.source);
    }
  }
  auto bad = read_file(state(), "v1", "bad.md");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().io_error()->kind(), IoErrorKind::InvalidData);
  auto missing = read_file(state(), "v1", "missing.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error()->kind(), IoErrorKind::NotFound);
  // A path that climbs out of the vault is refused even by file_hash, which accepts a missing
  // page.
  EXPECT_EQ(run("file_hash", "../x.md").ok, false);
  EXPECT_EQ(call(commands(), "read_file", {{"vaultId", "v9"}, {"relPath", "a.md"}}).message(),
            "vault error: unknown vault: v9");
}

// A FIFO has no content: read as an empty page, or hashed as one, it would
// hand the editor the empty baseline, and a save against it would replace
// the FIFO. Both commands refuse it, and neither waits for a writer.
TEST_F(PageRead, WhatIsNotARegularFileIsRefused) {
  std::filesystem::create_directories(vault() / "notes");
  // Nothing ever opens the other end, so a command doing a plain blocking open would hang the test
  // here.
  ASSERT_EQ(::mkfifo((vault() / "notes/pipe.md").c_str(), 0600), 0);
  for (std::string_view command : {"file_hash", "read_file"}) {
    auto refused = run(command, "notes/pipe.md");
    EXPECT_FALSE(refused.ok) << command;
    EXPECT_EQ(refused.message(), "io error: not a regular file") << command;
  }
  auto hash = file_hash(state(), "v1", "notes/pipe.md");
  ASSERT_FALSE(hash);
  EXPECT_TRUE(hash.error().is_io(IoErrorKind::InvalidInput));
}

TEST_F(PageRead, ADayPageOpensInTheModeOfTheTemplate) {
  put("journal/2025-03-05.md", "- day\n");
  put("notes/a.md", "- page\n");
  struct Case {
    std::optional<std::string_view> journal_template;  // none: no template
    std::string_view rel;
    Json mode;
  };
  // The mode's case is ignored, so Document gives document. An unknown mode, a template without
  // front matter and one that isn't text all give null without failing the read. A page outside
  // the journal gets null even when the template names a mode.
  const Case cases[] = {
      {"---\nmode: outliner\n---\n", "journal/2025-03-05.md", "outliner"},
      {"---\nmode: Document\n---\n", "journal/2025-03-05.md", "document"},
      {std::nullopt, "journal/2025-03-05.md", nullptr},
      {"---\nmode: slides\n---\n", "journal/2025-03-05.md", nullptr},
      {"- no front matter\n", "journal/2025-03-05.md", nullptr},
      {"---\nmode: outliner\n---\n", "notes/a.md", nullptr},
      {"\xff", "journal/2025-03-05.md", nullptr},
  };
  for (const Case& c : cases) {
    // Clears the template of the previous case, or the case without one would still see it.
    // Removing a file that isn't there is no error.
    std::filesystem::remove(vault() / "templates/journal.md");
    if (c.journal_template) put("templates/journal.md", *c.journal_template);
    auto read = run("read_file", c.rel);
    ASSERT_TRUE(read.ok) << read.message();
    EXPECT_EQ(read.value["default_mode"], c.mode) << c.journal_template.value_or("(none)");
    // In alphabetical order default_mode would come first, so this holds only while the reply
    // keeps the order its keys were added in.
    EXPECT_EQ(read.value.begin().key(), "source");
  }
}

TEST_F(PageRead, ListsTheBlocksOfAPage) {
  struct Case {
    std::string_view text;
    std::string_view rows;
  };
  // The task marker is dropped from the content, but an anchor stays in it as well as filling its
  // own field. ^Bad is not taken as an anchor and remains plain text. A table is one raw block
  // with its line breaks kept; in these raw strings \n is the JSON escape, just as dump writes it.
  const Case cases[] = {
      {"", "[]"},
      {"- [ ] a ^t1\n", R"([{"seq":0,"block_type":"task","content":"a ^t1","anchor":"t1"}])"},
      {"text ^Bad", R"([{"seq":0,"block_type":"paragraph","content":"text ^Bad","anchor":null}])"},
      {"| a | b |\n| - | - |\n| 1 | 2 |\n",
       R"([{"seq":0,"block_type":"raw","content":"| a | b |\n| - | - |\n| 1 | 2 |\n","anchor":null}])"},
  };
  for (const Case& c : cases) {
    put("p.md", c.text);
    auto rows = run("list_page_blocks", "p.md");
    ASSERT_TRUE(rows.ok) << rows.message();
    EXPECT_EQ(rows.value.dump(), c.rows) << c.text;
  }
  // 0xc3 opens a two-byte UTF-8 character whose second byte is absent, so the page can't be
  // decoded.
  put("bad.md", "\xc3");
  auto bad = run("list_page_blocks", "bad.md");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.message().starts_with("io error: ")) << bad.message();
  // A missing page is an error here, not an empty list like the one an empty page gives.
  EXPECT_FALSE(run("list_page_blocks", "missing.md").ok);
}

}  // namespace
}  // namespace nolvi::features::files
