/*
 * Drives note moves, renames and undos against a vault folder on disk together with its cache and
 * history stores. Some tests go through the command layer and compare its JSON reply with the
 * files; others call move_note or rename_note directly, to inspect the typed error or to swap the
 * rename step through writes().rename_at. The tracked fixture adds a fake transition source whose
 * journal shows the order of calls around a rename. Notes placed with put are only files, while
 * make also enters them in history and the index, so the test that follows a page's identity
 * starts from make.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "client/base/log_capture.hpp"
#include "client/features/files/fake_transition.hpp"
#include "client/features/files/page_fixture.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/kernel/fs/rename.hpp"
#include "client/support/fake_recovery_store.hpp"

namespace nolvi::features::files {
namespace {

namespace stdfs = std::filesystem;
using Json = platform::shell::Json;
using test::OperationFixture;

class NoteMoves : public OperationFixture {
 protected:
  // Relies on PageFixture, whose constructor puts a HistoryDb among the application's states.
  std::optional<std::string> identity(std::string_view rel) {
    auto db = app().states().try_get<history::db::HistoryDb>();
    return history::db::reads::page_identity(*db, "v1", rel);
  }
};

TEST_F(NoteMoves, RefusalsNameTheReasonAndChangeNothing) {
  put("Plan.md", "plan");
  put("a/y.md", "y");
  put("b/x.md", "x");
  put("journal/2025-03-05.md", "day");
  put("journal/note.md", "n");
  // These two bytes are not valid UTF-8, so the note can't be read as text.
  put("bad.md", "\xff\xfe");
  // Shares its file name with moved/z.md, so the undo between them passes the same-name rule and
  // is refused for the occupied place instead.
  put("occupied/z.md", "here");
  put("moved/z.md", "moved");
  struct Case {
    const char* command;
    Json args;
    std::string kind;
    // Left empty where the table checks only the kind; the taken name and the unreadable text are
    // looked at more closely after the loop.
    std::string message;
  };
  const Case cases[] = {
      {"move_file",
       {{"relPath", "Plan.md"}, {"newParent", ""}},
       "AlreadyThere",
       "it's already there"},
      {"rename_file",
       {{"relPath", "Plan.md"}, {"newName", "Plan"}, {"quiesced", true}},
       "AlreadyThere",
       "it's already there"},
      {"move_file",
       {{"relPath", "Plan.md"}, {"newParent", "/.x/"}},
       "HiddenFolderTarget",
       "nothing can be moved into a hidden folder, which the file tree doesn't show"},
      {"move_file",
       {{"relPath", "Plan.md"}, {"newParent", "Assets/x"}},
       "FolderClosedToMoves",
       "nothing can be moved into this folder"},
      {"move_file",
       {{"relPath", "journal/2025-03-05.md"}, {"newParent", ""}},
       "JournalDayPath",
       "journal day files are named by their date and can't be renamed, or made by a rename"},
      {"rename_file",
       {{"relPath", "journal/note.md"}, {"newName", "2025-03-05"}, {"quiesced", false}},
       "JournalDayPath",
       "journal day files are named by their date and can't be renamed, or made by a rename"},
      {"rename_file",
       {{"relPath", "a/y.md"}, {"newName", "../Plan"}, {"quiesced", false}},
       "NameInvalidCharacter",
       "a name may not contain a path separator or a line break"},
      {"rename_file",
       {{"relPath", "a/y.md"}, {"newName", ".y"}, {"quiesced", false}},
       "NameInvalidCharacter",
       "a name may not contain a path separator or a line break"},
      {"move_file", {{"relPath", "a/y.md"}, {"newParent", "b"}}, "NoteNameTaken", ""},
      {"undo_move",
       {{"from", "a/y.md"}, {"to", "b/x.md"}, {"identity", nullptr}},
       "InvalidPath",
       "invalid path: an undo moves a note back under its own name, not from b/x.md to a/y.md"},
      {"undo_move",
       {{"from", "occupied/z.md"}, {"to", "moved/z.md"}, {"identity", nullptr}},
       "MoveUndoBlocked",
       "another note is now where this one was, so it wasn't moved back"},
      {"move_file", {{"relPath", "bad.md"}, {"newParent", "a"}}, "Io", ""},
  };
  // A taken name is the title of the destination.
  put("b/y.md", "taken");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Reply r = command(c.command, c.args);
    ASSERT_FALSE(r.ok);
    if (!c.kind.empty()) {
      EXPECT_EQ(r.value["kind"], c.kind);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message);
    }
  }
  // The message gives the title without its extension: a/y.md would land on b/y.md, so the name
  // reported is y.
  EXPECT_EQ(command("move_file", {{"relPath", "a/y.md"}, {"newParent", "b"}}).message(),
            "a note named y already exists here");
  // Called directly because the command's kind is just "Io", while the typed error also tells that
  // the data was invalid.
  auto not_text = move_note(writes(), "v1", "bad.md", "a");
  ASSERT_FALSE(not_text);
  EXPECT_TRUE(not_text.error().is_io(IoErrorKind::InvalidData)) << not_text.error().debug();
  // Read back after the whole table has run, so a call that reported a refusal but moved or
  // rewrote its note anyway would show up here.
  for (auto [rel, text] : {std::pair{"Plan.md", "plan"},
                           {"a/y.md", "y"},
                           {"b/x.md", "x"},
                           {"bad.md", "\xff\xfe"},
                           {"moved/z.md", "moved"}}) {
    EXPECT_EQ(on_disk(rel), text) << rel;
  }
  EXPECT_FALSE(stdfs::exists(vault() / "a/bad.md"));
  EXPECT_FALSE(stdfs::exists(vault() / "x"));
}

TEST_F(NoteMoves, AssetsNamedInAnotherCaseIsOpenOnlyBesideARealAssetsFolder) {
  put("Plan.md", "plan");
  stdfs::create_directories(vault() / "Assets/x");
  EXPECT_EQ(command("move_file", {{"relPath", "Plan.md"}, {"newParent", "Assets/x"}}).value["kind"],
            "FolderClosedToMoves");
  // The same request is sent before and after this line; the lower-case folder made here is what
  // turns the refusal into a move.
  stdfs::create_directories(vault() / "assets");
  Reply moved = command("move_file", {{"relPath", "Plan.md"}, {"newParent", "Assets/x"}});
  ASSERT_TRUE(moved.ok) << moved.value;
  EXPECT_EQ(on_disk("Assets/x/Plan.md"), "plan");
}

TEST_F(NoteMoves, TimelineIndexAndViewStateFollowAndAnUndoPutsThemBack) {
  make("Inbox/Plan.md", "- plan the trip\n");
  ASSERT_TRUE(writes().cache->set_collapsed("v1", "Inbox/Plan.md", "k1", true));
  // A leftover under the destination path, where no note exists yet. The move must replace it and
  // not merge with it, so that k1 is the only key found there afterwards.
  ASSERT_TRUE(writes().cache->set_collapsed("v1", "Projects/Plan.md", "stale", true));
  // Taken before the move, since the reply must carry this same value and the undo below hands it
  // back.
  const auto before = identity("Inbox/Plan.md");
  ASSERT_TRUE(before);

  stdfs::create_directories(vault() / "Projects");
  // The slashes around the folder name are dropped: /Projects/ leads to Projects/Plan.md.
  Reply moved = command("move_file", {{"relPath", "Inbox/Plan.md"}, {"newParent", "/Projects/"}});
  ASSERT_TRUE(moved.ok) << moved.value;
  EXPECT_EQ(moved.value, (Json{{"entry", {{"rel_path", "Projects/Plan.md"}, {"name", "Plan"}}},
                               {"identity", *before}}));
  // A single line shows that history carried the page over to its new path instead of recording a
  // second live one.
  EXPECT_EQ(history_paths(), "Projects/Plan.md\n");
  EXPECT_EQ(indexed("Projects/Plan.md"), "plan the trip\n");
  EXPECT_EQ(indexed("Inbox/Plan.md"), "");
  EXPECT_EQ(writes().cache->collapsed_keys("v1", "Projects/Plan.md").value(),
            std::vector<std::string>{"k1"});
  EXPECT_TRUE(writes().cache->collapsed_keys("v1", "Inbox/Plan.md").value().empty());

  // An undo with another page's identity is stale; with the one the move
  // answered it goes back, the parent folder made again.
  stdfs::remove(vault() / "Inbox");
  // Both paths keep the sense of the original move, so the undo takes the note from the path in
  // "to" back to the path in "from".
  Json undo = {{"from", "Inbox/Plan.md"}, {"to", "Projects/Plan.md"}};
  undo["identity"] = "00000000000000000000000000000000";
  // The refusal must leave the note where it is, or the second undo below would have nothing to
  // put back.
  EXPECT_EQ(command("undo_move", undo).value["kind"], "MoveUndoStale");
  undo["identity"] = *before;
  Reply back = command("undo_move", undo);
  ASSERT_TRUE(back.ok) << back.value;
  EXPECT_EQ(back.value, (Json{{"rel_path", "Inbox/Plan.md"}, {"name", "Plan"}}));
  EXPECT_EQ(history_paths(), "Inbox/Plan.md\n");
  EXPECT_EQ(indexed("Inbox/Plan.md"), "plan the trip\n");
}

TEST_F(NoteMoves, AFreshNoteRenamedWhileQuiescedGetsItsTitle) {
  const std::string fm(kOutlinerFrontMatter);
  struct Case {
    std::string text;
    bool quiesced;
    bool titled;
  };
  // A title is added only when the rename is quiesced and the note holds nothing, or nothing
  // beyond the front matter. One extra character, or quiesced being false, is enough to leave the
  // text alone.
  const Case cases[] = {
      {"", true, true},
      {fm, true, true},
      {fm + "x", true, false},
      {fm, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + (c.quiesced ? " quiesced" : ""));
    // The counter goes up here, before the new name is built: the first case renames n0.md to
    // "Trip 1", the second n1.md to "Trip 2". No case meets another's file.
    const std::string from = "n" + std::to_string(n++) + ".md";
    put(from, c.text);
    const std::string name = "Trip " + std::to_string(n);
    Reply r =
        command("rename_file", {{"relPath", from}, {"newName", name}, {"quiesced", c.quiesced}});
    ASSERT_TRUE(r.ok) << r.value;
    const std::string rel = name + ".md";
    EXPECT_EQ(r.value["entry"], (Json{{"rel_path", rel}, {"name", name}}));
    const std::string now = on_disk(rel);
    if (!c.titled) {
      EXPECT_TRUE(r.value["titled"].is_null());
      EXPECT_EQ(now, c.text);
      continue;
    }
    EXPECT_NE(now.find("# " + name), std::string::npos) << now;
    // The heading goes after the existing text, so front matter stays at the top of the note.
    EXPECT_TRUE(now.starts_with(c.text));
    // The reply must describe the bytes now on disk, heading included, and not those from before
    // the rename.
    EXPECT_EQ(r.value["titled"], (Json{{"content", now}, {"content_hash", content_hash(now)}}));
    EXPECT_NE(indexed(rel).find(name), std::string::npos);
  }
}

TEST_F(NoteMoves, UnsavedEditsKeepTheNoteUntitled) {
  auto slots = std::make_shared<nolvi::test::FakeRecoveryStore>();
  // The slot lies under the new name, not under a.md, so the destination has to be checked too.
  // Without it this empty, quiesced note would get a title, as in the test above.
  slots->slots.insert({"v1", "Fresh.md"});
  app().states().manage<kernel::recovery::RecoveryStore>(slots);
  put("a.md", "");
  Reply r = command("rename_file", {{"relPath", "a.md"}, {"newName", "Fresh"}, {"quiesced", true}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(r.value["titled"].is_null());
  EXPECT_EQ(on_disk("Fresh.md"), "");
}

TEST_F(NoteMoves, ANameTakenBetweenTheCheckAndTheRenameIsRefusedAndBothStay) {
  put("a.md", "mine");
  // Runs in place of the rename, after the check for a taken name has found b/a.md free. It
  // creates that file first and then performs the real no-replace rename, which has to refuse.
  writes().rename_at = [&](int fd, const char* from, int to_fd, const char* to) {
    test_support::write_file(vault() / "b/a.md", "theirs");
    return kernel::fs::rename_no_replace_at(fd, from, to_fd, to);
  };
  stdfs::create_directories(vault() / "b");
  auto moved = move_note(writes(), "v1", "a.md", "b");
  ASSERT_FALSE(moved);
  // The late refusal reads the same as one made by the early check.
  EXPECT_EQ(moved.error().message(), "a note named a already exists here");
  EXPECT_EQ(on_disk("a.md"), "mine");
  EXPECT_EQ(on_disk("b/a.md"), "theirs");
}

class TrackedNoteMoves : public NoteMoves {
 protected:
  TrackedNoteMoves() {
    app().states().manage<lifecycle::TransitionSource>(
        std::make_shared<test::FakeTransitionSource>(journal));
  }
  // Already constructed when the constructor body passes it on, because members are initialised
  // before that body runs. Tests read the recorded calls from it and set its hooks and failures.
  test::TransitionJournal journal;
};

TEST_F(TrackedNoteMoves, TheIntentComesFirstAndIsWithdrawnOnlyWhileTheNoteStayed) {
  put("a.md", "a");
  stdfs::create_directories(vault() / "b");
  bool there_at_fold = false;
  // Looks at the disk at the moment the intent is folded: a.md must still be there, which proves
  // that the intent is recorded before the rename.
  journal.at_fold = [&] { there_at_fold = stdfs::exists(vault() / "a.md"); };
  ASSERT_TRUE(move_note(writes(), "v1", "a.md", "b"));
  EXPECT_TRUE(there_at_fold);
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"begin", "fold a.md>b/a.md",
                                                     "register a.md>b/a.md", "round"}));

  // A rename that fails with the note in place withdraws; one that fails
  // after the note moved keeps the intent.
  struct Case {
    const char* name;
    bool moves_anyway;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"stayed", false, {"begin", "fold b/a.md>b/c.md", "withdraw b/a.md"}},
      {"moved", true, {"begin", "fold b/a.md>b/c.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the calls of the first move or of the previous case, so each comparison sees one
    // rename only.
    journal.calls.clear();
    // Reports EIO in both cases, so the error alone can't tell them apart; only where the note is
    // afterwards decides whether the intent is withdrawn.
    writes().rename_at = [&](int fd, const char* from, int to_fd, const char* to) {
      if (c.moves_anyway) kernel::fs::rename_no_replace_at(fd, from, to_fd, to);
      return EIO;
    };
    auto failed = rename_note(writes(), "v1", "b/a.md", "c", false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(journal.calls, c.calls);
    // Puts the note back under b/a.md, the path each case starts from.
    if (c.moves_anyway) stdfs::rename(vault() / "b/c.md", vault() / "b/a.md");
  }
}

TEST_F(TrackedNoteMoves, ARegisterFailureIsLoggedAndTheMoveStands) {
  put("a.md", "a");
  journal.register_fails = true;
  // Has to exist before the rename, since the warning is logged while that call runs.
  log::CaptureLog captured;
  auto moved = rename_note(writes(), "v1", "a.md", "b", false);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(on_disk("b.md"), "a");
  auto warned = captured.with_message("lifecycle register update failed");
  // Exactly one warning: the failure is reported once, and the rename itself still succeeds.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "sync error: the register is down");
}

}  // namespace
}  // namespace nolvi::features::files
