/*
 * Checks the listings of notes and folders, from the bare walk over a directory up to the
 * list_markdown and list_folders commands. The walk tests use plain temporary folders, while the
 * Listing fixture adds a vault with settings, where treeOnly narrows the full listing to what the
 * file tree shows. Two readers replace the system one to make a chosen folder fail, either on each
 * read or from the second read on. The tree depends on the appearance settings and on what
 * journal/ holds, and the full listing on neither.
 */
#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/files/page_fixture.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/read.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::features::files {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

std::vector<std::string> rel_paths(const std::vector<NoteRef>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.rel_path);
  return out;
}

TEST(CollectNotePaths, ListsNotesInByteOrderAndLeavesTheRestOut) {
  TempDir vault;
  // x.MD stays out because the extension is matched with its case, and .top.md because a leading
  // dot hides a name even when it ends in .md.
  for (const char* rel :
       {"a.md", "Z.md", "sub/n.md", "sub/deeper/m.md", "x.MD", "notes.txt", ".hidden/y.md",
        "sub/.also/h.md", ".nolvi-write-abc", ".nolvi-write-abc.md", ".top.md"}) {
    write_file(vault / rel, "x");
  }
  // Links are neither listed nor followed; otherwise the notes in sub would appear a second time
  // under linked-sub.
  stdfs::create_symlink(vault / "a.md", vault / "link.md");
  stdfs::create_directory_symlink(vault / "sub", vault / "linked-sub");

  auto notes = collect_note_paths(vault.path());
  ASSERT_TRUE(notes) << notes.error().message();
  // Capitals sort before small letters in byte order, so Z.md comes before a.md, and
  // sub/deeper/m.md comes before sub/n.md because d sorts before n.
  EXPECT_EQ(rel_paths(*notes),
            (std::vector<std::string>{"Z.md", "a.md", "sub/deeper/m.md", "sub/n.md"}));
  EXPECT_EQ((*notes)[2], (NoteRef{"sub/deeper/m.md", "m"}));
  EXPECT_EQ(to_json((*notes)[3]).dump(), R"({"rel_path":"sub/n.md","name":"n"})");
}

TEST(CollectNotePaths, LeavesOutANameThatIsNotUtf8WithAWarning) {
  TempDir vault;
  write_file(vault / "ok.md", "x");
  write_file(vault / "bad\xff.md", "x");
  // A folder whose name is not UTF-8 leaves its notes out the same way.
  write_file(vault / "dir\xfe/inner.md", "x");
  // This is no note, so nothing is left out on its account and it adds no warning: two are
  // expected, not three.
  write_file(vault / "dir\xfe/ok/deeper.png", "x");
  log::CaptureLog capture;
  auto notes = collect_note_paths(vault.path());
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(rel_paths(*notes), std::vector<std::string>{"ok.md"});
  auto warned = capture.with_message("note path is not valid UTF-8; omitting it from the listing");
  ASSERT_EQ(warned.size(), 2u);
  for (const auto& warning : warned) {
    EXPECT_EQ(warning.level, log::Level::Warn);
    EXPECT_TRUE(warning.field("path").value_or("").starts_with("path#"));
  }
}

// A reader that fails on one folder, as an unreadable or vanished folder
// would.
class FailingReader final : public kernel::fs::DirReader {
 public:
  explicit FailingReader(stdfs::path bad) : bad_(std::move(bad)) {}
  Result<std::vector<kernel::fs::DirEntry>> read(const stdfs::path& folder, bool start) override {
    // Only the chosen folder fails; the others are read from the disk, so the walk really gets to
    // it.
    if (folder == bad_) return std::unexpected(CommandError::io(IoError::from_errno(EACCES)));
    return kernel::fs::system_dir_reader().read(folder, start);
  }

 private:
  stdfs::path bad_;
};

TEST(CollectNotePaths, AWalkFailureGivesNoPartialList) {
  TempDir vault;
  write_file(vault / "a.md", "x");
  write_file(vault / "locked/b.md", "x");
  FailingReader reader(vault / "locked");
  // a.md can be read, but a caller couldn't tell a partial list from a vault whose other notes are
  // gone, so the whole call fails.
  auto notes = collect_note_paths(vault.path(), reader);
  ASSERT_FALSE(notes);
  ASSERT_NE(notes.error().io_error(), nullptr);
  EXPECT_EQ(notes.error().io_error()->kind(), IoErrorKind::PermissionDenied);

  // A missing vault folder is an error as well, not an empty list.
  auto missing = collect_note_paths(vault / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error()->kind(), IoErrorKind::NotFound);
}

TEST(CollectNotePaths, TheVaultFolderMayBeReachedThroughALink) {
  TempDir tmp;
  write_file(tmp / "real/a.md", "x");
  // Links below the vault folder are left out, but the folder itself may be one. The paths stay
  // relative to it, so the link's name doesn't show in them.
  stdfs::create_directory_symlink(tmp / "real", tmp / "link");
  auto notes = collect_note_paths(tmp / "link");
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(rel_paths(*notes), std::vector<std::string>{"a.md"});
}

class Listing : public test::PageFixture {
 protected:
  Reply list(std::string_view command, bool tree_only) {
    return call(commands(), command, {{"vaultId", "v1"}, {"treeOnly", tree_only}});
  }
  std::vector<std::string> notes(bool tree_only) {
    auto r = list("list_markdown", tree_only);
    EXPECT_TRUE(r.ok) << r.message();
    std::vector<std::string> out;
    for (const auto& note : r.value) out.push_back(note["rel_path"].get<std::string>());
    return out;
  }
  // Each folder as "path fixed deletable" with 1 and 0.
  std::vector<std::string> folders(bool tree_only) {
    auto r = list("list_folders", tree_only);
    EXPECT_TRUE(r.ok) << r.message();
    std::vector<std::string> out;
    for (const auto& row : r.value) {
      out.push_back(row["rel_path"].get<std::string>() + (row["fixed"].get<bool>() ? " 1" : " 0") +
                    (row["deletable"].get<bool>() ? " 1" : " 0"));
    }
    return out;
  }
};

TEST_F(Listing, TheTreeLeavesOutDaysAndHiddenReservedFolders) {
  for (const char* rel :
       {"a.md", "B.md", "journal/2025-03-05.md", "journal/2025-02-30.md", "journal/ideas.md",
        "assets/pic.md", "templates/journal.md", "Plans/trip.md"}) {
    put(rel, "x");
  }
  EXPECT_EQ(notes(false),
            (std::vector<std::string>{"B.md", "Plans/trip.md", "a.md", "assets/pic.md",
                                      "journal/2025-02-30.md", "journal/2025-03-05.md",
                                      "journal/ideas.md", "templates/journal.md"}));
  // Both dated files leave the tree, 2025-02-30 included, since the shape of the name decides.
  // ideas.md stays, and assets and templates are hidden until the settings show them.
  const std::vector<std::string> tree = {"B.md", "Plans/trip.md", "a.md", "journal/ideas.md"};
  EXPECT_EQ(notes(true), tree);
  auto first = list("list_markdown", true);
  EXPECT_EQ(first.value[0].dump(), R"({"rel_path":"B.md","name":"B"})");

  // Only the two hideable names count; "journal" can't be hidden or shown.
  configure("[appearance]\nfiles_shown_folders = [\"templates\", \"journal\", \"other\"]\n");
  EXPECT_EQ(notes(true), (std::vector<std::string>{"B.md", "Plans/trip.md", "a.md",
                                                   "journal/ideas.md", "templates/journal.md"}));
  configure("[appearance]\nfiles_shown_folders = [\"assets\", \"templates\"]\n");
  // The four notes of the plain tree, plus assets/pic.md and templates/journal.md. The two day
  // pages stay out whatever the setting.
  EXPECT_EQ(notes(true).size(), 6u);
}

TEST_F(Listing, FoldersCarryTheirFlags) {
  for (const char* rel : {"assets/img/a.png", "templates/journal.md", "Plans/2025/x.md",
                          "journal/2025-03-05.md", ".trash/old/y.md"}) {
    put(rel, "x");
  }
  stdfs::create_directories(vault() / "empty");
  stdfs::create_directory_symlink(vault() / "Plans", vault() / "linked");
  // A reserved folder passes its flags on to the folders in it, as assets/img shows. assets can't
  // be deleted, whereas journal and templates are fixed but can be. The hidden .trash and the link
  // don't appear.
  EXPECT_EQ(folders(false),
            (std::vector<std::string>{"Plans 0 1", "Plans/2025 0 1", "assets 1 0", "assets/img 1 0",
                                      "empty 0 1", "journal 1 1", "templates 1 1"}));
  // assets and templates are hidden by default, and journal is gone because it holds nothing but a
  // day.
  EXPECT_EQ(folders(true), (std::vector<std::string>{"Plans 0 1", "Plans/2025 0 1", "empty 0 1"}));
  configure("[appearance]\nfiles_shown_folders = [\"assets\"]\n");
  // Showing assets brings back its subfolders too.
  EXPECT_EQ(folders(true), (std::vector<std::string>{"Plans 0 1", "Plans/2025 0 1", "assets 1 0",
                                                     "assets/img 1 0", "empty 0 1"}));
}

TEST_F(Listing, AJournalOfDaysOnlyLeavesTheTreeUntilItHoldsMore) {
  put("journal/2025-03-05.md", "x");
  put("journal/2025-03-06.md", "x");
  // The tree shows neither this file nor the hidden note below, so they don't keep journal in it.
  put("journal/notes.txt", "x");
  put("journal/.hidden.md", "x");
  // Sorts between "journal" and "journal/..." and is no subfolder of it.
  put("journal-old/a.md", "x");
  const std::vector<std::string> without = {"journal-old 0 1"};
  EXPECT_EQ(folders(true), without);

  // An empty subfolder is enough to bring journal back, since the tree has a row to show under it.
  stdfs::create_directories(vault() / "journal/week");
  EXPECT_EQ(folders(true),
            (std::vector<std::string>{"journal 1 1", "journal-old 0 1", "journal/week 1 1"}));
  stdfs::remove(vault() / "journal/week");
  EXPECT_EQ(folders(true), without);
  // A note that is no day page does the same as a subfolder.
  put("journal/ideas.md", "x");
  EXPECT_EQ(folders(true), (std::vector<std::string>{"journal 1 1", "journal-old 0 1"}));
}

TEST_F(Listing, DatedNotesInAJournalFolderOfAnotherCaseStayInTheTreeWithTheirFolder) {
  // Only "journal/" holds day pages; "Journal" still counts as the reserved
  // folder, but its dated notes are ordinary notes the tree shows.
  put("Journal/2025-03-05.md", "x");
  EXPECT_EQ(notes(true), (std::vector<std::string>{"Journal/2025-03-05.md"}));
  EXPECT_EQ(folders(true), (std::vector<std::string>{"Journal 1 1"}));
}

TEST_F(Listing, FailuresOfBothListings) {
  put("a.md", "x");
  write_file(vault() / "bad\xff/n.md", "x");
  // A folder whose name isn't UTF-8 is left out without failing the listing.
  EXPECT_EQ(folders(false), std::vector<std::string>{});
  for (std::string_view command : {"list_markdown", "list_folders"}) {
    auto unknown = call(commands(), command, {{"vaultId", "v2"}, {"treeOnly", false}});
    EXPECT_EQ(unknown.message(), "vault error: unknown vault: v2") << command;
    // A string in place of the boolean is refused, not read as true.
    auto untyped = call(commands(), command, {{"vaultId", "v1"}, {"treeOnly", "yes"}});
    EXPECT_FALSE(untyped.ok) << command;
  }
  // The appearance section is read for the tree alone.
  configure("[appearance]\nfiles_shown_folders = 3\n");
  for (std::string_view command : {"list_markdown", "list_folders"}) {
    EXPECT_TRUE(list(command, false).ok) << command;
    auto tree = list(command, true);
    EXPECT_FALSE(tree.ok) << command;
    EXPECT_EQ(tree.value["kind"], "Config") << command;
  }

  put("locked/b.md", "x");
  FailingReader reader(vault() / "locked");
  // Called directly, because a command has no argument for a reader.
  auto notes = list_markdown(state(), "v1", false, reader);
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error().io_error()->kind(), IoErrorKind::PermissionDenied);
  auto rows = list_folders(state(), "v1", false, reader);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().io_error()->kind(), IoErrorKind::PermissionDenied);
}

// A folder that the walk can read and that fails on the next look, as one
// made unreadable meanwhile would.
class FailsOnSecondRead final : public kernel::fs::DirReader {
 public:
  explicit FailsOnSecondRead(stdfs::path bad) : bad_(std::move(bad)) {}
  Result<std::vector<kernel::fs::DirEntry>> read(const stdfs::path& folder, bool start) override {
    // The counter moves only for the chosen folder, as the second test runs only when the first
    // holds. Its first read sees 0 and goes through, and later ones fail.
    if (folder == bad_ && seen_++ > 0) {
      return std::unexpected(CommandError::io(IoError::from_errno(EACCES)));
    }
    return kernel::fs::system_dir_reader().read(folder, start);
  }

 private:
  stdfs::path bad_;
  int seen_ = 0;
};

TEST_F(Listing, AJournalFolderThatCantBeReadIsLeftOutOfTheTree) {
  put("journal/ideas.md", "x");
  // The walk reads journal once, and the tree then looks again to see whether it holds more than
  // days. ideas.md would keep it in the tree, but the second look fails, so the folder is left out
  // and the call still succeeds. A failure during the walk itself would fail the whole listing.
  FailsOnSecondRead reader(vault() / "journal");
  auto rows = list_folders(state(), "v1", true, reader);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_TRUE(rows->empty());
}

}  // namespace
}  // namespace nolvi::features::files
