/*
 * Checks that a ParentLooks object kept across several looks gives the same answers as
 * look_at_parent_in_vault, which is handed just the vault and a path and serves as the reference.
 * For each case a small tree is built, one path is looked at, the folders are changed on disk, and
 * a second path is looked at; both paths are then looked at once more. Expected results are not
 * written down: the reference is asked at each step, against the same state of the disk.
 */
#include "client/kernel/fs/parent_looks.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "client/kernel/fs/vault_parent.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::kernel::fs {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// Two answers alike: both refused in the same words, or the same folder
// and the same absence.
void expect_same(const Result<ParentLook>& held, const Result<ParentLook>& fresh,
                 const std::string& what) {
  // A mismatch must stop here, since the lines below read both sides as errors or dereference
  // both. ASSERT leaves just this helper, so the test goes on with its next comparison.
  ASSERT_EQ(held.has_value(), fresh.has_value()) << what;
  if (!fresh) {
    EXPECT_EQ(held.error().message(), fresh.error().message()) << what;
    return;
  }
  EXPECT_EQ(held->folder, fresh->folder) << what;
  EXPECT_EQ(held->entry_absent, fresh->entry_absent) << what;
}

// A pass that looks at one page path, then the folders change under it,
// then it looks at the next: every look answers as a fresh look at that
// moment does, whatever it held from the look before. Each change is one
// a user, a sync client or a mount can make between two pages of a pass.
TEST(ParentLooks, EachLookAnswersAsAFreshLookAfterTheFoldersChangedUnderIt) {
  // Both paths are given relative to the vault. The change gets the vault and a folder beside it,
  // where things can be moved out of the vault.
  struct Case {
    std::string name;
    std::string first;
    std::function<void(const stdfs::path& vault, const stdfs::path& aside)> change;
    std::string next;
  };
  const auto nothing = [](const stdfs::path&, const stdfs::path&) {};
  const std::vector<Case> cases = {
      {"the same folder, unchanged", "notes/a.md", nothing, "notes/b.md"},
      {"the root itself", "a.md", nothing, "b.md"},
      {"a page in the root after one in a folder", "notes/a.md", nothing, "b.md"},
      {"a deeper folder after its parent's page", "notes/a.md", nothing, "notes/deep/c.md"},
      {"an absent entry", "notes/a.md", nothing, "notes/none.md"},
      {"a folder that is not there", "notes/a.md", nothing, "missing/a.md"},
      {"the folder renamed aside, the file with it, another made in its place", "notes/a.md",
       [](const stdfs::path& v, const stdfs::path& aside) {
         // The old folder keeps its identity under aside and still holds b.md, while the new notes
         // is empty. An answer taken from the old folder would find the entry.
         stdfs::rename(v / "notes", aside / "notes");
         stdfs::create_directory(v / "notes");
       },
       "notes/b.md"},
      {"the folder renamed aside, another holding the file made in its place", "notes/a.md",
       [](const stdfs::path& v, const stdfs::path& aside) {
         // b.md exists in both folders here, so the absence flag can't tell them apart; the folder
         // can.
         stdfs::rename(v / "notes", aside / "notes");
         write_file(v / "notes/b.md", "b2");
       },
       "notes/b.md"},
      {"the folder removed and made anew", "notes/a.md",
       [](const stdfs::path& v, const stdfs::path&) {
         // A file system may give the new folder the inode number of the removed one, so an equal
         // number doesn't prove the same folder.
         stdfs::remove_all(v / "notes");
         write_file(v / "notes/b.md", "b3");
       },
       "notes/b.md"},
      {"the folder replaced by a link to where it went", "notes/a.md",
       [](const stdfs::path& v, const stdfs::path& aside) {
         stdfs::rename(v / "notes", aside / "notes");
         // Following the link leads to the very folder seen before; what has changed is the kind
         // of entry that notes is.
         stdfs::create_directory_symlink(aside / "notes", v / "notes");
       },
       "notes/b.md"},
      {"an upper folder renamed aside and made anew below", "notes/deep/c.md",
       [](const stdfs::path& v, const stdfs::path& aside) {
         stdfs::rename(v / "notes", aside / "notes");
         write_file(v / "notes/deep/d.md", "d");
       },
       "notes/deep/d.md"},
      {"an upper folder replaced by a link, the lower folder the same", "notes/deep/c.md",
       [](const stdfs::path& v, const stdfs::path& aside) {
         stdfs::rename(v / "notes", aside / "notes");
         stdfs::create_directory_symlink(aside / "notes", v / "notes");
       },
       "notes/deep/c.md"},
      // Below the root's own entries, which a change further down leaves
      // as they were.
      {"a lower folder renamed aside, the file with it, another made in its place",
       "notes/deep/c.md",
       [](const stdfs::path& v, const stdfs::path&) {
         // This changes entries of notes, not of the root, so checking the root alone would show
         // nothing.
         stdfs::rename(v / "notes/deep", v / "notes/deep-old");
         stdfs::create_directory(v / "notes/deep");
       },
       "notes/deep/c.md"},
      {"a lower folder renamed aside, another holding the file made in its place",
       "notes/deep/c.md",
       [](const stdfs::path& v, const stdfs::path&) {
         stdfs::rename(v / "notes/deep", v / "notes/deep-old");
         write_file(v / "notes/deep/d.md", "d");
       },
       "notes/deep/d.md"},
      {"a lower folder replaced by a link to where it went", "notes/deep/c.md",
       [](const stdfs::path& v, const stdfs::path&) {
         stdfs::rename(v / "notes/deep", v / "notes/deep-old");
         // The target is relative, so it resolves from notes, the folder that holds the link.
         stdfs::create_directory_symlink("deep-old", v / "notes/deep");
       },
       "notes/deep/c.md"},
      {"a lower folder's page after a look in its parent, the lower one made anew",
       "notes/deep/c.md",
       [](const stdfs::path& v, const stdfs::path&) {
         stdfs::rename(v / "notes/deep", v / "notes/deep-old");
         write_file(v / "notes/deep/c.md", "c2");
       },
       "notes/a.md"},
      {"the entry turned into a link", "notes/a.md",
       [](const stdfs::path& v, const stdfs::path&) {
         stdfs::remove(v / "notes/b.md");
         stdfs::create_symlink(v / "notes/a.md", v / "notes/b.md");
       },
       "notes/b.md"},
      {"the entry removed", "notes/a.md",
       [](const stdfs::path& v, const stdfs::path&) { stdfs::remove(v / "notes/b.md"); },
       "notes/b.md"},
      {"the folder replaced by a file", "notes/a.md",
       [](const stdfs::path& v, const stdfs::path& aside) {
         stdfs::rename(v / "notes", aside / "notes");
         write_file(v / "notes", "not a folder");
       },
       "notes/b.md"},
      {"the folder's mode changed", "notes/a.md",
       [](const stdfs::path& v, const stdfs::path&) {
         // Entries and identity stay as they were, and the owner keeps full access, so the folder
         // can still be entered.
         stdfs::permissions(v / "notes", stdfs::perms::owner_all);
       },
       "notes/b.md"},
      {"the root renamed aside and made anew", "notes/a.md",
       [](const stdfs::path& v, const stdfs::path& aside) {
         // The looks object was built from the path, which now names another folder; the old root
         // lives on under aside.
         stdfs::rename(v, aside / "vault");
         write_file(v / "notes/b.md", "b4");
       },
       "notes/b.md"},
      {"the root gone", "notes/a.md",
       [](const stdfs::path& v, const stdfs::path& aside) { stdfs::rename(v, aside / "vault"); },
       "notes/b.md"},
      {"a path the text checks refuse", "notes/a.md", nothing, "../outside.md"},
      {"a path through the current folder", "notes/a.md", nothing, "notes/./b.md"},
  };
  for (const Case& c : cases) {
    // Each case gets a new tree, since the changes are destructive. vault and aside share one
    // temporary folder, which lets rename move between them: it can't cross file systems.
    TempDir top;
    const stdfs::path vault = top / "vault";
    const stdfs::path aside = top / "aside";
    stdfs::create_directories(aside);
    write_file(vault / "a.md", "a");
    write_file(vault / "b.md", "b");
    write_file(vault / "notes/a.md", "a");
    write_file(vault / "notes/b.md", "b");
    write_file(vault / "notes/deep/c.md", "c");
    // One object serves all four looks, so whatever it holds from one is carried into the next.
    ParentLooks looks(vault);
    expect_same(looks.look(c.first), look_at_parent_in_vault(vault, c.first), c.name + ", first");
    c.change(vault, aside);
    expect_same(looks.look(c.next), look_at_parent_in_vault(vault, c.next), c.name);
    // And what it held after that look is as good as a fresh look too.
    expect_same(looks.look(c.first), look_at_parent_in_vault(vault, c.first), c.name + ", back");
    expect_same(looks.look(c.next), look_at_parent_in_vault(vault, c.next), c.name + ", again");
  }
}

}  // namespace
}  // namespace nolvi::kernel::fs
