#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/files/files.hpp"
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
  for (const char* rel :
       {"a.md", "Z.md", "sub/n.md", "sub/deeper/m.md", "x.MD", "notes.txt", ".hidden/y.md",
        "sub/.also/h.md", ".nolvi-write-abc", ".nolvi-write-abc.md", ".top.md"}) {
    write_file(vault / rel, "x");
  }
  stdfs::create_symlink(vault / "a.md", vault / "link.md");
  stdfs::create_directory_symlink(vault / "sub", vault / "linked-sub");

  auto notes = collect_note_paths(vault.path());
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(rel_paths(*notes),
            (std::vector<std::string>{"Z.md", "a.md", "sub/deeper/m.md", "sub/n.md"}));
  EXPECT_EQ((*notes)[2], (NoteRef{"sub/deeper/m.md", "m"}));
  EXPECT_EQ(to_json((*notes)[3]).dump(), R"({"rel_path":"sub/n.md","name":"n"})");
}

TEST(CollectNotePaths, LeavesOutANameThatIsNotUtf8WithAWarning) {
  TempDir vault;
  write_file(vault / "ok.md", "x");
  write_file(vault / "bad\xff.md", "x");
  log::CaptureLog capture;
  auto notes = collect_note_paths(vault.path());
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(rel_paths(*notes), std::vector<std::string>{"ok.md"});
  auto warned = capture.with_message("note path is not valid UTF-8; omitting it from the listing");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_TRUE(warned[0].field("path").value_or("").starts_with("path#"));
}

// A reader that fails on one folder, as an unreadable or vanished folder
// would.
class FailingReader final : public kernel::fs::DirReader {
 public:
  explicit FailingReader(stdfs::path bad) : bad_(std::move(bad)) {}
  Result<std::vector<kernel::fs::DirEntry>> read(const stdfs::path& folder, bool start) override {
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
  auto notes = collect_note_paths(vault.path(), reader);
  ASSERT_FALSE(notes);
  ASSERT_NE(notes.error().io_error(), nullptr);
  EXPECT_EQ(notes.error().io_error()->kind(), IoErrorKind::PermissionDenied);

  auto missing = collect_note_paths(vault / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error()->kind(), IoErrorKind::NotFound);
}

TEST(CollectNotePaths, TheVaultFolderMayBeReachedThroughALink) {
  TempDir tmp;
  write_file(tmp / "real/a.md", "x");
  stdfs::create_directory_symlink(tmp / "real", tmp / "link");
  auto notes = collect_note_paths(tmp / "link");
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(rel_paths(*notes), std::vector<std::string>{"a.md"});
}

}  // namespace
}  // namespace nolvi::features::files
