#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/base/log_capture.hpp"
#include "client/features/files/fake_transition.hpp"
#include "client/features/files/page_fixture.hpp"
#include "client/features/history/history.hpp"
#include "client/support/scoped_env.hpp"

namespace nolvi::features::files {
namespace {

namespace stdfs = std::filesystem;
using Json = platform::shell::Json;
using test::OperationFixture;

class Deletion : public OperationFixture {
 protected:
  std::vector<std::string> deleted_in_history() {
    std::vector<std::string> out;
    auto db = app().states().try_get<history::db::HistoryDb>();
    auto pages = history::list_deleted_pages(*db, "v1");
    if (!pages) return {pages.error().message()};
    for (const auto& page : *pages) {
      out.push_back(page.retired_path);
    }
    std::ranges::sort(out);
    return out;
  }
  stdfs::path trash() const { return tmp() / "home" / "Trash"; }

  nolvi::test::ScopedEnv home{{"XDG_DATA_HOME", (tmp() / "home").c_str()}};
};

TEST_F(Deletion, ABulkDeleteTrashesWhatItCanAndNamesWhatItCouldNot) {
  make("a.md", "- a\n");
  make("c.md", "- c\n");
  Reply r = command("delete_files", {{"relPaths", {"a.md", "missing.md", "c.md"}}});
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(r.value.size(), 1u) << r.value;
  EXPECT_EQ(r.value[0]["rel_path"], "missing.md");
  EXPECT_EQ(r.value[0]["reason_spec"]["kind"], "Trash");
  for (const char* name : {"a.md", "c.md"}) {
    EXPECT_FALSE(stdfs::exists(vault() / name));
    EXPECT_TRUE(stdfs::exists(trash() / "files" / name)) << name;
    EXPECT_TRUE(stdfs::exists(trash() / "info" / (std::string(name) + ".trashinfo"))) << name;
    EXPECT_EQ(indexed(name), "") << name;
  }
  EXPECT_EQ(deleted_in_history(), (std::vector<std::string>{"a.md", "c.md"}));
  EXPECT_EQ(command("delete_files", {{"relPaths", Json::array()}}).value, Json::array());
}

// A call naming thousands of paths that fail writes one warning line, and
// past the bound nothing at all is done.
TEST_F(Deletion, ABulkDeleteIsBoundedAndLogsOneLineForItsFailures) {
  make("a.md", "- a\n");
  Json too_many = Json::array({"a.md"});
  for (std::size_t i = 0; i < kMaxBulkDeletePaths; ++i) too_many.push_back("../x.md");
  log::CaptureLog log;
  Reply refused = command("delete_files", {{"relPaths", too_many}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.message(),
            "invalid path: a bulk delete carries at most 10000 paths, not 10001");
  EXPECT_TRUE(stdfs::exists(vault() / "a.md"));

  too_many.erase(too_many.size() - 1);
  too_many.back() = "missing.md";
  Reply r = command("delete_files", {{"relPaths", too_many}});
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(r.value.size(), kMaxBulkDeletePaths - 1);
  EXPECT_EQ(r.value.back()["rel_path"], "missing.md");
  EXPECT_EQ(r.value.back()["reason_spec"]["kind"], "Trash");
  EXPECT_FALSE(stdfs::exists(vault() / "a.md"));
  auto lines = log.with_message("bulk delete: some paths failed; the others went on");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("failed"), "9999");
  EXPECT_EQ(lines[0].field("paths"), "10000");
  EXPECT_EQ(lines[0].field("first_path"), "../x.md");
  EXPECT_EQ(log.with_message("bulk delete: one path failed; continuing").size(), 0u);
}

TEST_F(Deletion, OnlyARegularFileIsDeleted) {
  put("Folder/inside.md", "x");
  stdfs::create_symlink(vault() / "Folder/inside.md", vault() / "link.md");
  ASSERT_EQ(::mkfifo((vault() / "pipe.md").c_str(), 0600), 0);
  for (auto [rel, message] :
       {std::pair{"Folder", "invalid path: Folder is not a file on this device"},
        {"pipe.md", "invalid path: pipe.md is not a file on this device"},
        {"link.md", "invalid path: symlink in path not allowed: link.md"}}) {
    SCOPED_TRACE(rel);
    Reply one = command("delete_file", {{"relPath", rel}});
    ASSERT_FALSE(one.ok);
    EXPECT_EQ(one.message(), message);
    Reply bulk = command("delete_files", {{"relPaths", {rel}}});
    ASSERT_TRUE(bulk.ok);
    EXPECT_EQ(bulk.value[0]["reason_spec"]["kind"], "InvalidPath");
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(vault() / rel)));
  }
  EXPECT_EQ(on_disk("Folder/inside.md"), "x");
  EXPECT_FALSE(stdfs::exists(trash() / "files"));
}

// A note file under "assets/" is an attachment too: while another note
// mentions its name it stays, alone or in a bulk delete; a note under
// "assets/" that nobody mentions, and a mentioned name outside "assets/",
// go as any note does.
TEST_F(Deletion, ANoteUnderAssetsThatANoteMentionsStays) {
  struct Case {
    const char* rel;
    const char* mention;
    bool stays;
  };
  const Case cases[] = {
      {"assets/pic.md", "see pic.md", true},
      {"assets/deep/pic.md", "see pic%2Emd", true},  // escaped, and below a subfolder
      {"assets/pic.md", "nothing here", false},
      {"Notes/pic.md", "see pic.md", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    for (const char* cmd : {"delete_file", "delete_files"}) {
      SCOPED_TRACE(cmd);
      put(c.rel, "x");
      put("reader.md", c.mention);
      const bool bulk = std::string_view(cmd) == "delete_files";
      Reply r = bulk ? command(cmd, {{"relPaths", {c.rel}}}) : command(cmd, {{"relPath", c.rel}});
      if (c.stays) {
        ASSERT_EQ(r.ok, bulk) << r.value;
        if (bulk) {
          EXPECT_EQ(r.value[0]["reason_spec"]["kind"], "AttachmentInUse");
        } else {
          EXPECT_EQ(r.message(), "pic.md is used by a note; nothing was deleted");
        }
        EXPECT_EQ(on_disk(c.rel), "x");
      } else {
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_FALSE(stdfs::exists(vault() / c.rel));
      }
    }
  }
}

class TrackedDeletion : public Deletion {
 protected:
  TrackedDeletion() {
    app().states().manage<lifecycle::TransitionSource>(
        std::make_shared<test::FakeTransitionSource>(journal));
  }
  test::TransitionJournal journal;
};

TEST_F(TrackedDeletion, TheIntentComesFirstAndComesBackWhileTheFileStays) {
  put("a.md", "a");
  bool there_at_fold = false;
  journal.at_fold = [&] { there_at_fold = stdfs::exists(vault() / "a.md"); };
  Reply done = command("delete_file", {{"relPath", "a.md"}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_TRUE(there_at_fold);
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"begin", "fold a.md>-", "retire a.md",
                                                     "register a.md>-", "round"}));

  struct Case {
    const char* name;
    bool file_goes;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"stayed", false, {"begin", "fold b.md>-", "withdraw b.md", "round"}},
      {"gone", true, {"begin", "fold b.md>-", "round"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("b.md", "b");
    journal.calls.clear();
    writes().trash = [&](const stdfs::path& path) -> Result<void> {
      if (c.file_goes) stdfs::remove(path);
      return std::unexpected(CommandError::trash(IoError(IoErrorKind::ResourceBusy, "held")));
    };
    auto failed = delete_note(writes(), "v1", "b.md");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "trash error: held");
    EXPECT_EQ(journal.calls, c.calls);
  }
}

}  // namespace
}  // namespace nolvi::features::files
