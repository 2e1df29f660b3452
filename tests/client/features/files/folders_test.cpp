/*
 * Runs the folder operations on a temporary vault: creating, counting contents, deleting to the
 * trash, moving and renaming. Most tests send a command, compare its JSON reply, and then look at
 * the disk, the history and the index to see that the notes went with their folder. Refusals stand
 * in tables that one helper runs. The last two tests swap the rename function in writes() to force
 * failures, and the final one also journals the transition calls made around a move.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "client/features/files/fake_transition.hpp"
#include "client/features/files/page_fixture.hpp"
#include "client/support/scoped_env.hpp"

namespace nolvi::features::files {
namespace {

namespace stdfs = std::filesystem;
using Json = platform::shell::Json;
using test::OperationFixture;

class Folders : public OperationFixture {
 protected:
  // Trash goes under XDG_DATA_HOME, so deleted folders land in the temporary directory and not in
  // the real trash of the user running the tests.
  nolvi::test::ScopedEnv home{{"XDG_DATA_HOME", (tmp() / "home").c_str()}};
};

struct Refusal {
  const char* command;
  Json args;
  std::string message;
};

void expect_refusals(Folders& f, std::span<const Refusal> cases,
                     const std::function<Folders::Reply(const char*, Json)>& run) {
  // The cases run in turn on one vault, so a refusal that left something behind would change the
  // ground for the next.
  for (const Refusal& c : cases) {
    // Names the failing case by its arguments, as all cases share the checks below.
    SCOPED_TRACE(c.args.dump());
    auto r = run(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), c.message);
  }
}

TEST_F(Folders, CreatingAFolder) {
  stdfs::create_directories(vault() / "Work");
  struct Case {
    std::string parent;
    std::string name;
    std::string made;
  };
  // The order matters: the second case makes Work/New folder, so the third, whose name is blank
  // once trimmed, has to go on to number 2. Slashes around the parent are dropped. Assets is
  // allowed inside Work because the name is reserved only at the top of the vault.
  for (const Case& c :
       {Case{"", " Ideas ", "Ideas"}, Case{"Work", "", "Work/New folder"},
        Case{"Work", "  ", "Work/New folder 2"}, Case{"/Work/", "Assets", "Work/Assets"}}) {
    Reply r = command("create_folder", {{"parent", c.parent}, {"name", c.name}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, c.made);
    EXPECT_TRUE(stdfs::is_directory(vault() / c.made)) << c.made;
  }
  // Assets is refused because reserved names are compared without regard to case, and the message
  // gives the reserved spelling. Ideas is refused because the first case above made it.
  const Refusal refused[] = {
      {"create_folder",
       {{"parent", ""}, {"name", ".hidden"}},
       "a folder name can't start with a dot, because the file tree wouldn't show it"},
      {"create_folder",
       {{"parent", ""}, {"name", "a/b"}},
       "a name may not contain a path separator or a line break"},
      {"create_folder",
       {{"parent", ""}, {"name", "Assets"}},
       "assets is a folder Nolvi keeps at the top of the vault, so that name is taken"},
      {"create_folder",
       {{"parent", ""}, {"name", "Ideas"}},
       "a folder named Ideas already exists here"},
      {"create_folder",
       {{"parent", "Gone/Deeper"}, {"name", "x"}},
       "the folder Gone/Deeper has been moved or deleted"},
  };
  expect_refusals(*this, refused, [&](const char* name, Json args) { return command(name, args); });
}

TEST_F(Folders, ContentsCountNotesAndOtherFiles) {
  put("f/a.md", "a");
  put("f/b.txt", "b");
  put("f/.hidden/c.md", "c");
  stdfs::create_symlink(vault() / "f/a.md", vault() / "f/link.md");
  Reply r = command("folder_contents", {{"relPath", "f"}});
  ASSERT_TRUE(r.ok) << r.value;
  // Only the visible, regular a.md counts as a note. Of the three other entries two are counted
  // and one is left out.
  EXPECT_EQ(r.value, (Json{{"notes", {"f/a.md"}}, {"other_files", 2}}));
}

TEST_F(Folders, DeletingAFolderTrashesItAndRetiresItsNotes) {
  // Uses make, so that there is history and index text for the deletion to retire. b is made
  // before a, so the sorted reply can't come from the order of creation.
  make("templates/b.md", "- b\n");
  make("templates/a.md", "- a\n");
  put("assets/x/pic.png", "png");
  put("note.md", "n");
  // A folder inside assets is refused, while templates itself can be deleted below. The top of the
  // vault may be written as an empty path or as a slash, and both are caught.
  const Refusal refused[] = {
      {"delete_folder",
       {{"relPath", "assets/x"}},
       "this folder can't be deleted from the file tree"},
      {"delete_folder",
       {{"relPath", ""}},
       "invalid path: the top of the vault is not a folder Nolvi can move or delete"},
      {"folder_contents",
       {{"relPath", "/"}},
       "invalid path: the top of the vault is not a folder Nolvi can move or delete"},
      {"delete_folder", {{"relPath", "note.md"}}, "invalid path: note.md is not a folder"},
  };
  expect_refusals(*this, refused, [&](const char* name, Json args) { return command(name, args); });
  EXPECT_TRUE(stdfs::exists(vault() / "assets/x/pic.png"));

  Reply r = command("delete_folder", {{"relPath", "templates"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, (Json{"templates/a.md", "templates/b.md"}));
  EXPECT_FALSE(stdfs::exists(vault() / "templates"));
  // The folder is trashed as a whole, so its notes keep their place under it.
  EXPECT_TRUE(stdfs::exists(tmp() / "home/Trash/files/templates/a.md"));
  EXPECT_EQ(history_paths(), "");
  EXPECT_EQ(indexed("templates/a.md"), "");
}

TEST_F(Folders, MoveAndRenameRefusals) {
  put("Work/Sub/a.md", "a");
  put("Other/a.md", "o");
  put("templates/t.md", "t");
  // A blank name is an error here, whereas create_folder falls back on New folder. Moving to the
  // present parent and renaming to the present name both count as already there, and are not
  // quietly accepted.
  const Refusal refused[] = {
      {"move_folder",
       {{"relPath", "Work"}, {"newParent", "Work/Sub"}},
       "a folder can't be moved into itself"},
      {"move_folder", {{"relPath", "Work"}, {"newParent", ""}}, "it's already there"},
      {"rename_folder", {{"relPath", "Work"}, {"newName", "Work"}}, "it's already there"},
      {"move_folder",
       {{"relPath", "templates"}, {"newParent", "Work"}},
       "this folder stays where it is"},
      {"rename_folder",
       {{"relPath", "templates"}, {"newName", "T"}},
       "this folder stays where it is"},
      {"move_folder",
       {{"relPath", "Work"}, {"newParent", "journal"}},
       "nothing can be moved into this folder"},
      {"rename_folder",
       {{"relPath", "Work"}, {"newName", "Assets"}},
       "assets is a folder Nolvi keeps at the top of the vault, so that name is taken"},
      {"rename_folder", {{"relPath", "Work"}, {"newName", "  "}}, "the name is empty"},
      {"rename_folder",
       {{"relPath", "Work"}, {"newName", ".x"}},
       "a folder name can't start with a dot, because the file tree wouldn't show it"},
      {"rename_folder",
       {{"relPath", "Work"}, {"newName", "Other"}},
       "a folder named Other already exists here"},
      {"move_folder",
       {{"relPath", "Work"}, {"newParent", "Gone"}},
       "the folder Gone has been moved or deleted"},
  };
  expect_refusals(*this, refused, [&](const char* name, Json args) { return command(name, args); });
  EXPECT_EQ(on_disk("Work/Sub/a.md"), "a");
}

TEST_F(Folders, AFolderMovesWithItsNotes) {
  make("Work/b.md", "- b\n");
  make("Work/Sub/a.md", "- a\n");
  // The collapsed keys are stored under the note's path, so the move has to carry them over. They
  // are read back under the new path below.
  ASSERT_TRUE(writes().cache->set_collapsed("v1", "Work/b.md", "k", true));
  // WorkOld begins with the text Work without lying inside it. A check on the bare prefix would
  // refuse this as a move into itself.
  stdfs::create_directories(vault() / "WorkOld");
  Reply r = command("move_folder", {{"relPath", "Work"}, {"newParent", "WorkOld"}});
  ASSERT_TRUE(r.ok) << r.value;
  // The notes are sorted by path in byte order, so Work/Sub/a.md comes before Work/b.md although b
  // was made first.
  EXPECT_EQ(r.value, (Json{{"rel_path", "WorkOld/Work"},
                           {"notes",
                            {{{"from", "Work/Sub/a.md"}, {"to", "WorkOld/Work/Sub/a.md"}},
                             {{"from", "Work/b.md"}, {"to", "WorkOld/Work/b.md"}}}}}));
  EXPECT_EQ(history_paths(), "WorkOld/Work/Sub/a.md\nWorkOld/Work/b.md\n");
  EXPECT_EQ(indexed("WorkOld/Work/b.md"), "b\n");
  EXPECT_EQ(indexed("Work/b.md"), "");
  EXPECT_EQ(writes().cache->collapsed_keys("v1", "WorkOld/Work/b.md").value(),
            std::vector<std::string>{"k"});

  // The folder is renamed in its new place, and the spaces around the name are trimmed.
  Reply renamed = command("rename_folder", {{"relPath", "WorkOld/Work"}, {"newName", " Done "}});
  ASSERT_TRUE(renamed.ok) << renamed.value;
  EXPECT_EQ(renamed.value["rel_path"], "WorkOld/Done");
  EXPECT_EQ(on_disk("WorkOld/Done/b.md"), "- b\n");
}

TEST_F(Folders, WithoutAnAtomicFolderRenameNothingMoves) {
  put("Work/a.md", "a");
  // EINVAL is how a filesystem answers when it doesn't support renaming without replacing. A plain
  // rename instead could replace an existing folder, so the move is given up and the message names
  // the target.
  writes().rename_at = [](int, const char*, int, const char*) { return EINVAL; };
  auto moved = folders::rename_folder(writes(), "v1", "Work", "Done");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            "io error: this filesystem can't move a folder atomically; nothing was moved: " +
                (vault() / "Done").string());
  EXPECT_EQ(on_disk("Work/a.md"), "a");
  EXPECT_FALSE(stdfs::exists(vault() / "Done"));
}

TEST_F(Folders, ATrackedFolderMoveRecordsEveryNoteAndWithdrawsWhenItStayed) {
  test::TransitionJournal journal;
  // With a source registered, the move goes through a transition. The fake keeps a reference to
  // journal, so its calls can be read here.
  app().states().manage<lifecycle::TransitionSource>(
      std::make_shared<test::FakeTransitionSource>(journal));
  put("Work/a.md", "a");
  put("Work/b.md", "b");
  // The rename fails after the intents were folded, so they have to be withdrawn for the same two
  // notes. Neither the register nor a round may follow, as nothing moved.
  writes().rename_at = [](int, const char*, int, const char*) { return EIO; };
  ASSERT_FALSE(folders::rename_folder(writes(), "v1", "Work", "Done"));
  EXPECT_EQ(journal.calls,
            (std::vector<std::string>{"begin", "fold Work/a.md>Done/a.md,Work/b.md>Done/b.md",
                                      "withdraw Work/a.md,Work/b.md"}));

  journal.calls.clear();
  // Puts the real rename back. Now the register is updated with the same pairs that were folded,
  // and the round is requested last.
  writes().rename_at = kernel::fs::rename_no_replace_at;
  ASSERT_TRUE(folders::rename_folder(writes(), "v1", "Work", "Done"));
  EXPECT_EQ(journal.calls, (std::vector<std::string>{
                               "begin", "fold Work/a.md>Done/a.md,Work/b.md>Done/b.md",
                               "register Work/a.md>Done/a.md,Work/b.md>Done/b.md", "round"}));
}

}  // namespace
}  // namespace nolvi::features::files
