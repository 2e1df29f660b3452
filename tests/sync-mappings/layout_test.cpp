// The seed's layout handed back by the seeds, against the one a projection
// reads from the seed blocks itself.

#include <gtest/gtest.h>

#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings/ingest.hpp"
#include "sync-mappings/project.hpp"
#include "sync-mappings/seed.hpp"

namespace nolvi::sync_mappings {
namespace {

using namespace sync_engine;

// Pages whose new blocks a projection writes differently by layout, each
// with an edit by another device that puts such blocks in: nested items
// (indentation) and new lines (the line ending).
const struct {
  const char* name;
  const char* page;
  const char* edit;
} kPages[] = {
    {"two spaces, LF", "- a\n  - b\n", "- a\n  - b\n    - c\n- d\n"},
    {"four spaces, LF", "- a\n    - b\n", "- a\n    - b\n        - c\n- d\n"},
    {"tabs, LF", "- a\n\t- b\n", "- a\n\t- b\n\t\t- c\n- d\n"},
    {"two spaces, CRLF", "- a\r\n  - b\r\n", "- a\r\n  - b\r\n    - c\r\n- d\r\n"},
    {"tabs, CRLF", "# T\r\n\r\n- a\r\n\t- b\r\n", "# T\r\n\r\n- a\r\n\t- b\r\n\t\t- c\r\nx\r\n"},
    {"CRLF first, LF after", "- a\r\n  - b\n", "- a\r\n  - b\n    - c\n- d\n"},
    {"LF first, CRLF after", "- a\n\t- b\r\n", "- a\n\t- b\r\n\t\t- c\r\n- d\r\n"},
    {"no last line break", "- a\n\t- b", "- a\n\t- b\n\t\t- c\n- d"},
    {"code fence with tabs", "```\n\tx\n```\r\n- a\n", "```\n\tx\n```\r\n- a\n\t- b\n"},
    {"byte-order mark, CRLF", "\xEF\xBB\xBF- a\r\n\t- b\r\n",
     "\xEF\xBB\xBF- a\r\n\t- b\r\n\t\t- c\r\n- d\r\n"},
    {"empty", "", "- a\n\t- b\n"},
};

TEST(SeedLayout, TheSeedsGiveTheLayoutTheProjectionWouldReadFromTheBlocks) {
  for (const auto& c : kPages) {
    SCOPED_TRACE(c.name);
    Engine local = std::move(*Engine::create(1));
    std::optional<project::Layout> from_page = project::Layout{{false, 8}, true};
    auto seed = seed::seed_page(local, c.page, from_page);
    ASSERT_TRUE(seed);
    const project::Layout read = project::seed_layout(seed->blocks);
    // Every page here renders back from its blocks, so the seed knows it.
    ASSERT_TRUE(from_page);
    EXPECT_EQ(*from_page, read);

    // The restore's seed, from the stored bytes, gives the same.
    Engine restored = std::move(*Engine::create(1));
    auto from_stored =
        seed::seed_stored(restored, sync_mappings_wire::codec::encode_baseline(*seed));
    ASSERT_TRUE(from_stored);
    EXPECT_EQ(*from_stored, read);

    // Another device's edit comes in; both engines project it as the
    // layout read from the blocks does, and a wrong layout would not.
    Engine remote = std::move(*Engine::create(2));
    auto remote_seed = seed::seed_page(remote, c.page);
    ASSERT_TRUE(remote_seed);
    auto edit = ingest::ingest_page(remote, *remote_seed, c.edit, 10);
    ASSERT_TRUE(edit);
    std::uint64_t now = 100;
    for (const OpRecord& r : edit->ops) {
      ASSERT_TRUE(local.receive(r, ++now, true));
      ASSERT_TRUE(restored.receive(r, ++now, true));
    }
    auto parsed = project::project_page(local, seed->blocks);
    ASSERT_TRUE(parsed);
    for (const Engine* e : {&local, &restored}) {
      auto given = project::project_page(*e, seed->blocks, read);
      ASSERT_TRUE(given);
      EXPECT_EQ(given->text, parsed->text);
      EXPECT_EQ(given->next, parsed->next);
    }
    const project::Layout other{{!read.indent.uses_spaces, 3}, !read.crlf};
    auto wrong = project::project_page(local, seed->blocks, other);
    ASSERT_TRUE(wrong);
    EXPECT_NE(wrong->text, parsed->text);
  }
}

}  // namespace
}  // namespace nolvi::sync_mappings
