/*
 * Runs the link_target command against notes in a vault and checks the text it offers for linking
 * to each page. The reply is the bare title when no other page shares it, ignoring case and
 * surrounding spaces, and otherwise the path without its final ".md". Tests put files in place
 * before calling target(), because the index reflects the disk as of its reconcile. Paths that
 * aren't notes must fail with an exact message.
 */
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/features/derived/derived.hpp"
#include "client/features/files/page_fixture.hpp"

namespace nolvi::features::derived {
namespace {

class LinkTargetCommand : public files::test::PageFixture {
 protected:
  // index_state_ already holds its object here, although declared further down: member
  // initialisers run before the constructor body.
  LinkTargetCommand() { app().states().manage(index_state_); }

  Reply target(std::string_view rel_path, std::string_view vault_id = "v1") {
    return call(commands(), "link_target", {{"vaultId", vault_id}, {"relPath", rel_path}});
  }

  std::shared_ptr<IndexState> index_state_ = std::make_shared<IndexState>();
};

TEST_F(LinkTargetCommand, ABareNameWhereNoOtherPageSharesItElseThePath) {
  put("notes/Standup.md", "- s\n");
  put("a/Meeting.md", "- a\n");
  put("b/meeting.md", "- b\n");
  put("x/Plan.md", "- p\n");
  put("y/ Plan.md", "- spaced\n");
  put("templates/Review.md", "- t\n");
  put("notes/Review.md", "- r\n");
  // Only the last ".md" comes off, so this page's title is "Notes.md".
  put("Notes.md.md", "- doubled\n");
  struct Case {
    std::string_view rel_path;
    std::string_view insert_target;
  };
  const Case cases[] = {
      {"notes/Standup.md", "Standup"},
      {"a/Meeting.md", "a/Meeting"},
      {"b/meeting.md", "b/meeting"},
      // Surrounding spaces don't make a name its own; the title is sent as stored.
      {"x/Plan.md", "x/Plan"},
      {"y/ Plan.md", "y/ Plan"},
      // Template pages still take the name.
      {"notes/Review.md", "notes/Review"},
      {"templates/Review.md", "templates/Review"},
      {"Notes.md.md", "Notes.md"},
  };
  for (const Case& c : cases) {
    auto r = target(c.rel_path);
    ASSERT_TRUE(r.ok) << c.rel_path << ": " << r.message();
    // Comparing the whole dump also proves the reply has no other key.
    EXPECT_EQ(r.value.dump(), fmt::format(R"({{"insert_target":"{}"}})", c.insert_target))
        << c.rel_path;
  }
}

TEST_F(LinkTargetCommand, ANoteTheIndexDoesNotHoldGetsItsPath) {
  put("Home.md", "- h\n");
  // This call has to precede the next put: it gets the reconcile done, and a note already indexed
  // would get the bare "Later".
  ASSERT_TRUE(target("Home.md").ok);
  // Written after this run's reconcile, so the index doesn't know it.
  put("deep/Later.md", "- l\n");
  auto r = target("deep/Later.md");
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(r.value["insert_target"], "deep/Later");
}

TEST_F(LinkTargetCommand, OnlyAPlainFileNamedDotMdIsANote) {
  put("Shout.MD", "- loud\n");
  put("notes.txt", "- text\n");
  // The name fits a note, so only being a folder can get it refused.
  std::filesystem::create_directories(vault() / "x.md");
  put("Real.md", "- real\n");
  // The link leads to a real note, yet the link itself is refused.
  std::filesystem::create_symlink(vault() / "Real.md", vault() / "Link.md");
  struct Case {
    std::string_view rel_path;
    std::string_view message;
  };
  const Case cases[] = {
      {"Shout.MD", "invalid path: not a note: Shout.MD"},
      {"notes.txt", "invalid path: not a note: notes.txt"},
      {"x.md", "invalid path: not a note: x.md"},
      {"Link.md", "invalid path: symlink in path not allowed: Link.md"},
  };
  for (const Case& c : cases) {
    auto r = target(c.rel_path);
    EXPECT_FALSE(r.ok) << c.rel_path;
    EXPECT_EQ(r.message(), c.message);
  }
  // A missing note reports its own kind, NotFound, rather than an invalid path.
  auto gone = target("Gone.md");
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value["kind"], "NotFound") << gone.value.dump();
  // Real.md exists in v1, which leaves the vault id as the sole cause of failure.
  EXPECT_EQ(target("Real.md", "v9").message(), "vault error: unknown vault: v9");
  EXPECT_FALSE(call(commands(), "link_target", {{"vaultId", "v1"}}).ok);
}

}  // namespace
}  // namespace nolvi::features::derived
