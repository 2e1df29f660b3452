/*
 * Creates single notes in a temporary vault and checks what each creation leaves behind: plain new
 * notes, conflict copies and the journal template. The fixture tests hand writes() to the code
 * under test, then compare the file on disk, the revisions in history and sometimes the indexed
 * text, which have to agree after one write. The tests of conflict names and of template rendering
 * are tables of inputs and expected text that touch no vault.
 */
#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/files/page_fixture.hpp"
#include "client/kernel/device_offset.hpp"

namespace nolvi::features::files {
namespace {

using test::PageFixture;
namespace stdfs = std::filesystem;

class NewNote : public PageFixture {
 protected:
  Result<NoteRef> create(std::string_view rel, std::string_view text) {
    return create_copy_indexed(writes(), "v1", vault(), rel, text);
  }
};

TEST_F(NewNote, IsCreatedRecordedAndIndexed) {
  // Creation doesn't make parent folders, so the folder has to be there first.
  stdfs::create_directories(vault() / "notes");
  auto note = create("notes/Plan.md", "- first\n");
  ASSERT_TRUE(note) << note.error().message();
  EXPECT_EQ(*note, (NoteRef{"notes/Plan.md", "Plan"}));
  EXPECT_EQ(on_disk("notes/Plan.md"), "- first\n");
  EXPECT_EQ(revisions("notes/Plan.md"), "created\n");
  // The index holds the text of the block without its list marker.
  EXPECT_EQ(indexed("notes/Plan.md"), "first\n");
}

TEST_F(NewNote, NeverTouchesWhatIsAlreadyThere) {
  put("a.md", "mine");
  // The link leads to an existing note, so following it would reach a.md. It is refused for being
  // a link, with another error than the taken name gets.
  stdfs::create_symlink(vault() / "a.md", vault() / "link.md");
  auto taken = create("a.md", "theirs");
  ASSERT_FALSE(taken);
  ASSERT_NE(taken.error().io_error(), nullptr) << taken.error().message();
  EXPECT_EQ(taken.error().io_error()->kind(), IoErrorKind::AlreadyExists);
  auto linked = create("link.md", "theirs");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "invalid path: symlink in path not allowed: link.md");
  EXPECT_EQ(on_disk("a.md"), "mine");
  // Neither put nor a refused create records a revision, so the helper answers its marker for a
  // missing store instead of a list.
  EXPECT_EQ(revisions("a.md"), "(no store)");
}

TEST_F(NewNote, AMissingFolderIsNamed) {
  // Neither a nor a/b exists. The message names the whole parent path, and the last check shows
  // that not even the first level was made.
  auto gone = create("a/b/c.md", "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "the folder a/b has been moved or deleted");
  EXPECT_FALSE(stdfs::exists(vault() / "a"));
}

TEST_F(NewNote, AFailingIndexStillAnswersTheNote) {
  // The index is updated after the file and its revision are in place, so a failure there is
  // logged once and the note is still answered. An error would tell the caller that nothing was
  // made, and a second try would find the name taken.
  index().fail = true;
  log::CaptureLog log;
  auto note = create("x.md", "text");
  ASSERT_TRUE(note) << note.error().message();
  EXPECT_EQ(note->rel_path, "x.md");
  EXPECT_EQ(log.with_message("index update after file mutation failed").size(), 1u);
  EXPECT_EQ(revisions("x.md"), "created\n");
}

// 2025-03-03 14:05:00 UTC.
constexpr std::int64_t kMarch3 = 1'741'010'700;

// The offset in minutes is added to the moment and the seconds are cut off: kMarch3 + 59 is
// 14:05:59 and still gives 1405. Without an offset the time is UTC.
TEST(ConflictStem, TakesTheLocalMinuteOfTheCall) {
  struct Case {
    std::string_view rel;
    std::int64_t at;
    std::optional<std::int32_t> offset;
    std::string_view stem;
  };
  // The folder and one .md are dropped from the path, so notes.md.md keeps the stem notes.md.
  const Case cases[] = {
      {"Plans/Trip.md", kMarch3, std::nullopt, "Trip (conflict 2025-03-03 1405)"},
      {"Plans/Trip.md", kMarch3 + 59, 0, "Trip (conflict 2025-03-03 1405)"},
      // 23:30 UTC at +120 minutes is 01:30 the next day.
      {"a.md", 1'741'044'600, 120, "a (conflict 2025-03-04 0130)"},
      {"a.md", 1'741'044'600, -24 * 60, "a (conflict 2025-03-02 2330)"},
      {"notes.md.md", 0, std::nullopt, "notes.md (conflict 1970-01-01 0000)"},
      // Past the year 9999 the clock counts as 1970, before the offset.
      {"a.md", 253'402'300'800, 60, "a (conflict 1970-01-01 0100)"},
  };
  for (const Case& c : cases) EXPECT_EQ(conflict_copy_stem(c.rel, c.at, c.offset), c.stem) << c.at;
}

TEST(ConflictStem, TheSystemClockTakesTheDevicesReportedOffset) {
  platform::shell::App app({"nolvi", "0"});
  EXPECT_EQ(system_local_clock(&app).offset_minutes(), std::nullopt);  // nothing registered
  auto device = std::make_shared<kernel::device_offset::DeviceOffset>();
  app.states().manage(device);
  const LocalClock clock = system_local_clock(&app);
  // The clock looks the offset up on each call and keeps no value from its construction: the same
  // object answers nothing here and -300 after set.
  EXPECT_EQ(clock.offset_minutes(), std::nullopt);  // not reported yet
  device->set(-300);
  EXPECT_EQ(clock.offset_minutes(), -300);
  EXPECT_EQ(system_local_clock().offset_minutes(), std::nullopt);
}

class ConflictCopy : public PageFixture {
 protected:
  // Time and offset are both fixed, so copies made in one test share their minute and only a
  // number can tell their names apart.
  LocalClock clock_{[] { return kMarch3; }, [] { return std::optional<std::int32_t>(); }};
  Result<NoteRef> copy(std::string_view rel, std::string_view text) {
    return save_conflict_copy(writes(), clock_, "v1", rel, text);
  }
};

TEST_F(ConflictCopy, NumbersCopiesMadeInTheSameMinute) {
  stdfs::create_directories(vault() / "Plans");
  const std::string_view expected[] = {
      "Plans/Trip (conflict 2025-03-03 1405).md",
      "Plans/Trip (conflict 2025-03-03 1405)-1.md",
      "Plans/Trip (conflict 2025-03-03 1405)-2.md",
  };
  // Each pass leaves its file behind, and that taken name pushes the next pass on: the second
  // finds the plain name in use, the third finds -1 in use as well.
  for (std::string_view rel : expected) {
    auto note = copy("Plans/Trip.md", "mine");
    ASSERT_TRUE(note) << note.error().message();
    EXPECT_EQ(note->rel_path, rel);
    EXPECT_EQ(note->name, note_title(rel));
    EXPECT_EQ(on_disk(rel), "mine");
    EXPECT_EQ(revisions(rel), "created\n");
  }
  // At the top of the vault the copy gets no folder prefix, and the names taken in Plans don't
  // count against it.
  auto top = copy("Top.md", "t");
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(top->rel_path, "Top (conflict 2025-03-03 1405).md");
}

TEST_F(ConflictCopy, AGoneFolderStopsAtTheFirstName) {
  // Only a taken name leads on to the next number. A missing folder would fail for every number,
  // so its error comes back at once.
  auto gone = copy("Plans/Trip.md", "mine");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "the folder Plans has been moved or deleted");
  EXPECT_FALSE(stdfs::exists(vault() / "Plans"));
}

class JournalTemplate : public PageFixture {};

TEST_F(JournalTemplate, IsMadeOnceAndThenLeftToTheUser) {
  auto made = call(commands(), "create_journal_template", {{"vaultId", "v1"}});
  ASSERT_TRUE(made.ok) << made.message();
  EXPECT_EQ(made.value.dump(), R"({"rel_path":"templates/journal.md","name":"journal"})");
  EXPECT_EQ(on_disk("templates/journal.md"), "---\nmode: outliner\n---\n");
  EXPECT_EQ(revisions("templates/journal.md"), "created\n");

  // Stands for the user's edit. The second call finds the file and answers the same reference
  // without writing, so this text has to survive.
  put("templates/journal.md", "- my day\n");
  auto again = call(commands(), "create_journal_template", {{"vaultId", "v1"}});
  ASSERT_TRUE(again.ok) << again.message();
  EXPECT_EQ(again.value, made.value);
  EXPECT_EQ(on_disk("templates/journal.md"), "- my day\n");

  auto unknown = call(commands(), "create_journal_template", {{"vaultId", "v2"}});
  EXPECT_EQ(unknown.message(), "vault error: unknown vault: v2");
}

TEST_F(JournalTemplate, AFolderInTheWayFailsWithItsError) {
  // A plain file holds the folder's name, so the folder can't be made. The error keeps its I/O
  // cause and the file in the way stays untouched.
  put("templates", "a file where the folder goes");
  auto made = templates::create_journal_template(writes(), "v1");
  ASSERT_FALSE(made);
  ASSERT_NE(made.error().io_error(), nullptr) << made.error().message();
  EXPECT_EQ(on_disk("templates"), "a file where the folder goes");
}

TEST(RenderTemplate, DropsBlockAnchorsOutsideCodeAndTables) {
  struct Case {
    std::string_view text, day;
  };
  // An anchor goes together with the space before it, and the line ending stays as it was, CRLF
  // included. Inside a code fence or a table cell the same characters are content and are kept.
  const Case cases[] = {
      {"", ""},
      {"---\nmode: outliner\n---\n- a ^x1\n- [ ] b ^t2\n",
       "---\nmode: outliner\n---\n- a\n- [ ] b\n"},
      {"Intro ^p1\r\n\r\n# Head ^h1\r\n", "Intro\r\n\r\n# Head\r\n"},
      {"```\ncode ^c1\n```\n", "```\ncode ^c1\n```\n"},
      {"| a | b |\n| - | - |\n| 1 | 2 ^t1 |\n", "| a | b |\n| - | - |\n| 1 | 2 ^t1 |\n"},
      {"- no anchor\n  - deeper ^d\n", "- no anchor\n  - deeper\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(journal::render_template(c.text), c.day) << c.text;
}

TEST(ReadJournalTemplate, IgnoresTemplatesThatAreNotText) {
  test_support::TempDir vault;
  EXPECT_EQ(templates::read_journal_template(vault.path()), std::nullopt);
  // The byte 0xFF never occurs in UTF-8, so the file exists but can't be read as text.
  test_support::write_file(vault.path() / "templates/journal.md", "\xff");
  log::CaptureLog log;
  EXPECT_EQ(templates::read_journal_template(vault.path()), std::nullopt);
  EXPECT_EQ(log.with_message("the journal template is not valid UTF-8; ignoring it").size(), 1u);
  test_support::write_file(vault.path() / "templates/journal.md", "- t ^a\n");
  // The anchor is still there: reading returns the raw text, and dropping anchors is left to
  // render_template.
  EXPECT_EQ(templates::read_journal_template(vault.path()), "- t ^a\n");
}

}  // namespace
}  // namespace nolvi::features::files
