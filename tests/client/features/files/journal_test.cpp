/*
 * Opens, seeds, deletes and lists the pages of journal days in a temporary vault. Most tests go
 * through the commands, while recreate calls the function directly because it passes
 * Deletions::Recreate. The deletion tests first bring a page into the state a user's deletion
 * leaves, with the file gone and its history retired. The listing then joins the days found on
 * disk with the deleted pages that history still knows.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/base/log_capture.hpp"
#include "client/features/files/page_fixture.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/history/history.hpp"

namespace nolvi::features::files {
namespace {

using journal::Deletions;
using test::PageFixture;
namespace stdfs = std::filesystem;

// Logged when a day page is found or made, with the created field telling which. Its absence shows
// that a deleted day was left alone.
constexpr std::string_view kEnsured = "ensured a journal day";

class JournalDay : public PageFixture {
 protected:
  Reply open(std::string_view date) {
    return call(commands(), "open_journal_day", {{"vaultId", "v1"}, {"date", date}});
  }
  // Unlike the command, which respects an earlier deletion, this makes the page again, as filing
  // content into the day does.
  Result<std::string> recreate(std::string_view date) {
    return journal::open_or_create_day(writes(), "v1", date, Deletions::Recreate);
  }
  // Deletes the page as the user would: the file goes, history retires it.
  std::string delete_page(std::string_view rel) {
    // The id is taken while the page is still live, so that a test can compare it with the id
    // listed for the deleted page.
    auto id = history::db::reads::page_identity_if_managed(app(), "v1", rel);
    // ASSERT can't be used in a function that returns a value, so a missing id is reported here
    // and answered as an empty string.
    EXPECT_TRUE(id.has_value()) << rel;
    stdfs::remove(vault() / rel);
    history::retire_deleted_note(app(), "v1", rel);
    return id.value_or("");
  }
};

TEST_F(JournalDay, RefusesWhatIsNoDate) {
  // The form has to match exactly, with full width, dashes and no space at the end, and the day
  // has to exist: 30 is a possible day number, but not in February.
  for (std::string_view date :
       {"2025-3-5", "2025-03-5", "2025/03/05", "2025-00-10", "2025-13-01", "2025-01-32",
        "2025-02-30", "journal/2025-03-05", "", "2025-03-05 "}) {
    auto refused = open(date);
    EXPECT_FALSE(refused.ok) << date;
    EXPECT_EQ(refused.value["kind"], "InvalidPath") << date;
    EXPECT_EQ(refused.message(),
              "invalid path: not a valid journal date (expected YYYY-MM-DD): " + std::string(date));
  }
  // The date is checked before the folder is made, so a refused date leaves no trace.
  EXPECT_FALSE(stdfs::exists(vault() / "journal"));
}

TEST_F(JournalDay, IsMadeOnceAndThenFound) {
  log::CaptureLog log;
  for (int round = 0; round < 2; ++round) {
    auto day = open("2024-02-29");
    ASSERT_TRUE(day.ok) << day.message();
    EXPECT_EQ(day.value, "journal/2024-02-29.md");
    // Changes the page after the first round. If the second round seeded it again instead of
    // finding it, this text would be lost.
    if (round == 0) put("journal/2024-02-29.md", "- mine\n");
  }
  auto ensured = log.with_message(kEnsured);
  ASSERT_EQ(ensured.size(), 2u);
  EXPECT_EQ(ensured[0].field("created"), "true");
  EXPECT_EQ(ensured[1].field("created"), "false");
  EXPECT_EQ(ensured[1].field("day"), "2024-02-29");
  EXPECT_EQ(on_disk("journal/2024-02-29.md"), "- mine\n");
  // put doesn't go through history, so the creation is the one revision, and finding the page adds
  // none.
  EXPECT_EQ(revisions("journal/2024-02-29.md"), "created\n");
  EXPECT_EQ(rows("cache.db", "SELECT rel_path FROM pages"), "journal/2024-02-29.md\n");

  auto unknown = call(commands(), "open_journal_day", {{"vaultId", "v2"}, {"date", "2025-03-05"}});
  EXPECT_EQ(unknown.message(), "vault error: unknown vault: v2");
}

TEST_F(JournalDay, StartsFromTheTemplateElseTheNewFileMode) {
  struct Case {
    std::string_view date;
    std::optional<std::string_view> template_text;
    std::string_view editor;
    std::string_view day;
  };
  // A template is rendered on its way into the day, which drops ^t1. Without a template the
  // outliner mode gives front matter and the document mode an empty page.
  const Case cases[] = {
      {"2025-03-01", "- plan ^t1\n- review\n", "", "- plan\n- review\n"},
      {"2025-03-02", std::nullopt, "[editor]\nnew_file_mode = \"outliner\"\n",
       "---\nmode: outliner\n---\n"},
      {"2025-03-03", std::nullopt, "[editor]\nnew_file_mode = \"document\"\n", ""},
      // A template wins over a section that can't be read.
      {"2025-03-04", "- t\n", "[editor]\nnew_file_mode = 3\n", "- t\n"},
  };
  for (const Case& c : cases) {
    // A template left from an earlier case would win over the mode that the next case sets.
    stdfs::remove_all(vault() / "templates");
    if (c.template_text) put("templates/journal.md", *c.template_text);
    configure(c.editor);
    auto day = open(c.date);
    ASSERT_TRUE(day.ok) << day.message();
    EXPECT_EQ(on_disk(day.value.get<std::string>()), c.day) << c.date;
    if (c.template_text) {
      // The rendered text goes into the day alone; the template keeps its anchors.
      EXPECT_EQ(on_disk("templates/journal.md"), *c.template_text);
    }
  }
}

TEST_F(JournalDay, AnUnreadableEditorSectionSeedsTheDayEmpty) {
  // A number where a mode name belongs makes the section unreadable. The day still opens, so the
  // setting costs a warning and the seed text, not the page.
  configure("[editor]\nnew_file_mode = 3\n");
  log::CaptureLog log;
  auto day = open("2025-03-05");
  ASSERT_TRUE(day.ok) << day.message();
  EXPECT_EQ(on_disk("journal/2025-03-05.md"), "");
  auto warned = log.with_message(
      "the configured new-file mode could not be read; seeding the journal day empty");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_FALSE(warned[0].field("error").value_or("").empty());
}

TEST_F(JournalDay, ADeletedDayStaysDeletedUnlessContentIsFiledIntoIt) {
  ASSERT_TRUE(open("2025-03-05").ok);
  delete_page("journal/2025-03-05.md");
  log::CaptureLog log;
  // The reply is ok and gives the path although no file is there, so a caller can't take the path
  // as proof that the page exists.
  auto opened = open("2025-03-05");
  ASSERT_TRUE(opened.ok) << opened.message();
  EXPECT_EQ(opened.value, "journal/2025-03-05.md");
  EXPECT_FALSE(stdfs::exists(vault() / "journal/2025-03-05.md"));
  EXPECT_TRUE(log.with_message(kEnsured).empty());

  // Filing content needs a page to go into, so here the earlier deletion is overridden.
  auto filed = recreate("2025-03-05");
  ASSERT_TRUE(filed) << filed.error().message();
  EXPECT_EQ(*filed, "journal/2025-03-05.md");
  EXPECT_TRUE(stdfs::exists(vault() / "journal/2025-03-05.md"));
}

TEST_F(JournalDay, ACallerHoldingTheWriteLockPassesItsGuard) {
  // Creating the page needs this same lock. The guard passed in shows that it is already held, so
  // the call doesn't try to take it again.
  auto held = writes().lock->lock();
  ASSERT_TRUE(held);
  auto day =
      journal::open_or_create_day(writes(), "v1", "2025-03-05", Deletions::Recreate, &held->second);
  ASSERT_TRUE(day) << day.error().message();
  EXPECT_TRUE(stdfs::exists(vault() / "journal/2025-03-05.md"));
}

TEST_F(JournalDay, AJournalFolderThatCantBeMadeFailsWithItsError) {
  put("journal", "a file where the folder goes");
  auto day = open("2025-03-05");
  EXPECT_FALSE(day.ok);
  // The kind tells this apart from a bad date, which is InvalidPath.
  EXPECT_EQ(day.value["kind"], "Io");
  EXPECT_EQ(on_disk("journal"), "a file where the folder goes");
}

class JournalListing : public JournalDay {
 protected:
  Reply list() { return call(commands(), "list_journal_days", {{"vaultId", "v1"}}); }
};

TEST_F(JournalListing, AVaultWithoutAJournalHasNoDays) {
  put("a.md", "x");
  auto days = list();
  ASSERT_TRUE(days.ok) << days.message();
  EXPECT_EQ(days.value.dump(), R"({"days":[],"deleted":[]})");
  auto unknown = call(commands(), "list_journal_days", {{"vaultId", "v2"}});
  EXPECT_EQ(unknown.message(), "vault error: unknown vault: v2");
}

TEST_F(JournalListing, ListsPresentDaysAndTheLatestDeletedPageOfOtherDays) {
  // Only the two dated files directly in journal/ are days. 2025-02-30 is listed although opening
  // it is refused, because the listing goes by the shape of the name and not by the calendar.
  for (const char* rel : {"journal/2025-02-30.md", "journal/2025-01-02.md", "journal/ideas.md",
                          "journal/old/2025-01-01.md", "2025-01-03.md"}) {
    put(rel, "x");
  }
  // 2025-03-05 is deleted twice; the second page has two revisions.
  ASSERT_TRUE(open("2025-03-05").ok);
  delete_page("journal/2025-03-05.md");
  // Retirement times are in milliseconds: keep the two apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(recreate("2025-03-05"));
  // The hash is that of the text the page holds now, which is empty because there is no template.
  // The creation and this save are the two revisions counted below.
  auto saved = write_page_locked(writes(), "v1", "journal/2025-03-05.md", "- more\n",
                                 content_hash(""), history::capture::RevisionKind::Save,
                                 history::capture::Provenance::observed(), WriteMode::Replace);
  ASSERT_TRUE(saved) << saved.error().message();
  const std::string later = delete_page("journal/2025-03-05.md");
  // 2025-03-06 is deleted but has a page again.
  ASSERT_TRUE(open("2025-03-06").ok);
  delete_page("journal/2025-03-06.md");
  ASSERT_TRUE(recreate("2025-03-06"));
  // A deleted page that was no day page.
  put("notes.md", "x");
  // Gives notes.md history to retire, so that it is left out for its path and not for want of a
  // record.
  ASSERT_TRUE(write_page_locked(writes(), "v1", "notes.md", "y", content_hash("x"),
                                history::capture::RevisionKind::Save,
                                history::capture::Provenance::observed(), WriteMode::Replace));
  delete_page("notes.md");

  auto days = list();
  ASSERT_TRUE(days.ok) << days.message();
  // 2025-03-06 was deleted too, but its new page puts it among the days and keeps it out of the
  // deleted ones. For 2025-03-05 only the later page appears.
  EXPECT_EQ(days.value.dump(),
            R"({"days":["2025-01-02","2025-02-30","2025-03-06"],"deleted":[{"date":"2025-03-05",)"
            R"("page_id":")" +
                later + R"(","revisions":2}]})");
  // delete_page answers an empty id when it finds none, so the length shows that a real one was
  // compared.
  EXPECT_EQ(later.size(), 32u);
}

TEST_F(JournalListing, WithoutReadableHistoryOnlyThePresentDaysAreListed) {
  put("journal/2025-01-02.md", "x");
  const std::string present = R"({"days":["2025-01-02"],"deleted":[]})";
  // With null here there is no history to ask, and the days come from the disk alone.
  auto days = journal::list_journal_days(state(), nullptr, "v1");
  ASSERT_TRUE(days) << days.error().message();
  EXPECT_EQ(to_json(*days).dump(), present);

  // A directory under the store's name keeps history.db from being opened. The present days are
  // still answered, and the failure is logged once.
  stdfs::create_directories(data() / "v1" / "history.db");
  log::CaptureLog log;
  auto unreadable = list();
  ASSERT_TRUE(unreadable.ok) << unreadable.message();
  EXPECT_EQ(unreadable.value.dump(), present);
  EXPECT_EQ(log.with_message("the deleted journal days could not be read").size(), 1u);
}

}  // namespace
}  // namespace nolvi::features::files
