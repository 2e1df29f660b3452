// The [sync] section: what reads, what the reader refuses, and a writer
// that touches only the keys whose value changes.

#include <gtest/gtest.h>

#include "client/features/sync/config/config.hpp"
#include "client/support/config_file.hpp"

namespace nolvi::features::sync::config {
namespace {

TEST(SyncSection, ReadsTablesAndInlineTablesAndHandsTheEmailOnCanonical) {
  struct Case {
    std::string text;
    SyncConfig read;
  };
  // A missing file section and a file with other sections both read as all fields absent. A
  // key_ttl_days of 0 is a value of its own, not absence, and the unknown key `other` is passed
  // over without an error.
  const std::vector<Case> cases = {
      {"", {}},
      {"[editor]\nfont = \"mono\"\n", {}},
      {"[sync]\nrelay_url = \" https://r.example \"\nemail = \" Ada@Example.COM \"\n"
       "key_ttl_days = 0\nother = 1\n",
       {" https://r.example ", "ada@example.com", 0}},
      {"sync = { relay_url = \"https://r.example\" }\n", {"https://r.example", {}, {}}},
  };
  for (const Case& c : cases) {
    test::ConfigFile file(c.text);
    auto read = read_sync_section(file.state());
    // This must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(read) << c.text << read.error().message();
    EXPECT_EQ(*read, c.read) << c.text;
  }
}

TEST(SyncSection, AValueOfTheWrongFormFailsEveryRead) {
  // One bad value fails the whole read, even for optional keys: a negative number, a number in
  // quotes, a number where text belongs, and a `sync` that is no table at all.
  for (std::string text : {"[sync]\nkey_ttl_days = -1\n", "[sync]\nkey_ttl_days = \"30\"\n",
                           "[sync]\nemail = 3\n", "sync = 1\n"}) {
    test::ConfigFile file(text);
    auto read = read_sync_section(file.state());
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().kind(), CommandError::Kind::Config) << text;
  }
}

TEST(SyncSection, TheWriterChangesOnlyWhatChangesAndKeepsTheRest) {
  const std::string text =
      "# sync\n[sync]\nrelay_url = \"https://a.example\" # first\nemail = \" Ada@Example.com \"\n"
      "key_ttl_days = 7\nunknown = true\n";
  test::ConfigFile file(text);
  auto read = read_sync_section(file.state());
  ASSERT_TRUE(read);
  // Written back as read: not one byte moves.
  ASSERT_TRUE(write_sync_section(file.state(), *read));
  EXPECT_EQ(file.text(), text);

  SyncConfig changed = *read;
  // An absent field removes its whole line, including the trailing "# first" comment. The leading
  // "# sync" comment and the unknown key stay in place.
  changed.relay_url.reset();
  changed.email = "bob@example.com";
  changed.key_ttl_days = 9;
  ASSERT_TRUE(write_sync_section(file.state(), changed));
  EXPECT_EQ(file.text(),
            "# sync\n[sync]\nemail = \"bob@example.com\"\nkey_ttl_days = 9\nunknown = true\n");
  auto again = read_sync_section(file.state());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, changed);
}

TEST(SyncSection, TheWriterRefusesAnInlineTableAndWritesNothing) {
  const std::string text = "sync = { relay_url = \"https://a.example\" }\n";
  test::ConfigFile file(text);
  // The reader accepts an inline table, but the writer does not, so a section that reads well can
  // still fail to be written. The file and the value read from it stay as they were.
  auto r = write_sync_section(file.state(), SyncConfig{"https://b.example", {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config error: `sync` is not a table");
  EXPECT_EQ(file.text(), text);
  EXPECT_EQ(read_sync_section(file.state())->relay_url, "https://a.example");
}

TEST(SyncSection, AnAllAbsentWriteLeavesAnEmptyTable) {
  const std::string text = "# notes\n[editor]\nfont = \"mono\"\n";
  test::ConfigFile file(text);
  ASSERT_EQ(*read_sync_section(file.state()), SyncConfig{});
  ASSERT_TRUE(write_sync_section(file.state(), SyncConfig{}));
  // The header is appended after a blank line even with no key to write, and an empty table reads
  // the same as a missing one.
  EXPECT_EQ(file.text(), text + "\n[sync]\n");
  EXPECT_EQ(*read_sync_section(file.state()), SyncConfig{});
  // A second time changes nothing.
  ASSERT_TRUE(write_sync_section(file.state(), SyncConfig{}));
  EXPECT_EQ(file.text(), text + "\n[sync]\n");
}

TEST(SyncSection, TheRelayAddressProblemIsTheSentenceSettingsShows) {
  const std::string https =
      "the relay address must start with https:// (http:// is only for a relay on this device)";
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"http://relay.example", https},
      {"http://127.0.0.1:8080", std::nullopt},
      {"https://relay.example", std::nullopt},
      {"ftp://relay.example", https},
      {"https://relay.example:0", "the relay address can't be used"},
      {"not a url", "the relay address is not a valid URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.value_or("(none)"));
    EXPECT_EQ(relay_url_problem(SyncConfig{c.url, {}, {}}), c.problem);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::config
