/*
 * Checks which slots are offered as orphaned drafts, and how a draft becomes a page again. A slot
 * counts as orphaned when no page has exactly its path. Listing goes through the command or, with
 * a chosen presence probe, through `orphans::list_orphaned`. Recovery writes the page first and
 * clears the slot once that worked, so a refusal loses no text.
 */
#include <gtest/gtest.h>

#include "client/features/files/paths.hpp"
#include "client/features/recovery/recovery.hpp"
#include "client/features/recovery/recovery_fixture.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::recovery {
namespace {

using test::RecoveryFixture;
using Json = platform::shell::Json;
namespace stdfs = std::filesystem;

class Orphans : public RecoveryFixture {
 protected:
  // Skips the command so that a test can choose the probe. An error is recorded as a test failure
  // and gives an empty list, which lets the caller's comparison still run.
  std::vector<files::NoteRef> listed(const orphans::PresenceProbe& probe) {
    auto found = orphans::list_orphaned(state(), store(), "v1", probe);
    EXPECT_TRUE(found) << found.error().message();
    return found.value_or(std::vector<files::NoteRef>{});
  }
};

TEST_F(Orphans, SlotsWhosePageIsGoneAreListedInPathOrder) {
  // With no slot written yet, the listing is an empty array and not an error.
  Reply fresh = recovery("list_orphaned_drafts", Json::object());
  ASSERT_TRUE(fresh.ok) << fresh.value;
  EXPECT_EQ(fresh.value, Json::array());

  put("here.md", "x");
  put_slot("here.md", "unsaved");
  put_slot("b.md", "b");
  put_slot("a/c.md", "c");
  put_slot(".md", "dot");
  // Sits where the slot of bad.md belongs but is no record. The listing passes over it and still
  // succeeds.
  test_support::write_file(slot_file("bad.md"), "{not json");
  Reply r = recovery("list_orphaned_drafts", Json::object());
  ASSERT_TRUE(r.ok) << r.value;
  // The order is by path, not by the order of writing: '.' sorts before 'a', and "a/c.md" before
  // "b.md". The name drops the ".md" ending, except for ".md" itself, which would be left empty.
  EXPECT_EQ(r.value.dump(), Json::array({{{"rel_path", ".md"}, {"name", ".md"}},
                                         {{"rel_path", "a/c.md"}, {"name", "c"}},
                                         {{"rel_path", "b.md"}, {"name", "b"}}})
                                .dump());

  Reply unknown = recovery("list_orphaned_drafts", {{"vaultId", "nope"}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.message(), "vault error: unknown vault: nope");
}

TEST_F(Orphans, ANameThatDiffersOnlyInCaseIsNotThePage) {
  put("Notes/a.md", "x");
  put_slot("Notes/A.md", "upper");
  put_slot("Notes/a.md", "lower");
  put_slot("notes/b.md", "folder");
  // What a disk that ignores letter case answers: everything is there.
  auto case_blind = [](const stdfs::path&, std::string_view) { return true; };
  // The probe's yes is not enough, so the exact spelling must be compared too, for folders as well
  // as files. Notes/a.md matches its page and drops out. Capital 'N' sorts before 'n', hence the
  // order.
  EXPECT_EQ(listed(case_blind),
            (std::vector<files::NoteRef>{{"Notes/A.md", "A"}, {"notes/b.md", "b"}}));
  EXPECT_EQ(listed(kernel::fs::may_exist_in_vault),
            (std::vector<files::NoteRef>{{"Notes/A.md", "A"}, {"notes/b.md", "b"}}));
}

TEST_F(Orphans, RecoveryMakesThePageAndClearsTheSlot) {
  put_slot("a/b/c.md", "draft");
  Reply r = recovery("recover_orphaned_draft", {{"relPath", "a/b/c.md"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value.dump(), Json({{"rel_path", "a/b/c.md"}, {"name", "c"}}).dump());
  // The folders a/b did not exist, so recovery has to create them on the way.
  EXPECT_EQ(on_disk("a/b/c.md"), "draft");
  EXPECT_EQ(revisions("a/b/c.md"), "created\n");
  EXPECT_FALSE(slot_bytes("a/b/c.md"));
  Reply after = recovery("list_orphaned_drafts", Json::object());
  EXPECT_EQ(after.value, Json::array());

  Reply none = recovery("recover_orphaned_draft", {{"relPath", "x.md"}});
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.message(), "invalid path: no unsaved draft is held for x.md");

  // A page in the way keeps the slot.
  put("d.md", "there");
  put_slot("d.md", "draft");
  Reply taken = recovery("recover_orphaned_draft", {{"relPath", "d.md"}});
  ASSERT_FALSE(taken.ok);
  // An existing page is never overwritten by a draft; the command fails and both texts stay.
  EXPECT_EQ(on_disk("d.md"), "there");
  EXPECT_EQ(slot_text("d.md"), "draft");
}

}  // namespace
}  // namespace nolvi::features::recovery
