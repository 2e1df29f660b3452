/*
 * Walks temporary vaults and checks which files are listed, in what order and with what times, and
 * how storage_summary adds them to the bytes of the store folder. Folder reads can be made to fail
 * through a DirReader, which both walk_vault and storage_summary accept. Such a failure must not
 * end the walk: the rest is still counted and the figures are marked partial.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/base/log_capture.hpp"
#include "client/features/storage/storage.hpp"
#include "client/features/storage/support.hpp"

namespace nolvi::features::storage::test {
namespace {

using walk::VaultFile;

// Keeps the order of the walk, so comparing the result checks the sorting along with the contents.
std::vector<std::pair<std::string, bool>> listed(const walk::VaultWalk& w) {
  std::vector<std::pair<std::string, bool>> out;
  for (const VaultFile& f : w.files) out.emplace_back(f.rel_path, f.is_note);
  return out;
}

// Reads folders as the file system does, except one that it can't read.
class FailingReader final : public kernel::fs::DirReader {
 public:
  explicit FailingReader(fs::path broken) : broken_(std::move(broken)) {}
  Result<std::vector<kernel::fs::DirEntry>> read(const fs::path& folder, bool start) override {
    // The paths are compared as they are, so `broken` must be spelled the way the walk joins it,
    // from vault() or data().
    if (folder == broken_) {
      // The error is returned rather than provoked with file modes, which would not stop a run as
      // root.
      return std::unexpected(CommandError::io(IoError::from_errno(EACCES)));
    }
    return kernel::fs::system_dir_reader().read(folder, start);
  }

 private:
  fs::path broken_;
};

class StorageWalk : public StorageFixture {};

TEST_F(StorageWalk, AnEmptyVaultWithoutAStoreFolderCountsNothing) {
  // The data root exists but has no "v1" folder. That counts as zero bytes, not as an unreadable
  // entry, so partial stays false.
  auto sums = storage_summary(state(), data(), "v1");
  ASSERT_TRUE(sums) << sums.error().message();
  EXPECT_EQ(write_summary(*sums).dump(),
            R"({"notes_count":0,"notes_bytes":0,"attachments_count":0,"attachments_bytes":0,)"
            R"("app_data_bytes":0,"history_bytes":0,"total_bytes":0,"partial":false})");
  EXPECT_EQ(storage_summary(state(), data(), "nope").error().message(),
            "vault error: unknown vault: nope");
}

TEST_F(StorageWalk, NotesAttachmentsAndWhatIsNotCounted) {
  for (const char* rel : {"Notes/a.md", "Notes/a.MD", "assets/a.md", "assets.md", "assetsx/a.md",
                          "a/b.md", "a.md", ".config/x.md", "Notes/.hidden.md", ".trash/x.png",
                          ".trash/deep/y.md", "Notes/.nolvi-write-1234", "assets/.nolvi-paste-1"}) {
    // Every file has 5 bytes, so each byte total must be five times its count. Of the 13 files,
    // the 6 with a segment that starts with a full stop are left out.
    put(rel, "12345");
  }
  // A followed link would count the bytes of a.md twice. It is passed over without making the
  // figures partial.
  fs::create_symlink(vault() / "a.md", vault() / "link.md");
  const walk::VaultWalk w = walk::walk_vault(vault());
  EXPECT_FALSE(w.partial);
  // The full stop sorts before the slash.
  EXPECT_EQ(listed(w), (std::vector<std::pair<std::string, bool>>{{"Notes/a.MD", false},
                                                                  {"Notes/a.md", true},
                                                                  {"a.md", true},
                                                                  {"a/b.md", true},
                                                                  {"assets.md", true},
                                                                  {"assets/a.md", false},
                                                                  {"assetsx/a.md", true}}));

  // The store folder: "history.db..." directly in it is history, all else
  // (hidden files and those below it too) is app data.
  const fs::path store = data() / "v1";
  fs::create_directories(store / "history.d");
  fs::create_directories(store / "sub");
  // Each file has a size of its own, so a wrong sum tells which file went to the wrong side.
  auto file = [&](const fs::path& p, std::size_t n) { std::ofstream(p) << std::string(n, 'x'); };
  file(store / "history.db", 100);
  file(store / "history.db-journal", 10);
  file(store / "history.db.corrupt-1", 1);
  file(store / "cache.db", 1000);
  file(store / "sync.db", 2000);
  file(store / "history-health.json", 3000);
  file(store / "history.d/x", 4000);
  file(store / "sub/history.db", 5000);
  file(store / ".nolvi-write-abc", 6000);
  auto sums = storage_summary(state(), data(), "v1");
  ASSERT_TRUE(sums) << sums.error().message();
  EXPECT_EQ(sums->notes_count, 5u);
  EXPECT_EQ(sums->notes_bytes, 25u);
  EXPECT_EQ(sums->attachments_count, 2u);
  EXPECT_EQ(sums->attachments_bytes, 10u);
  // 100 + 10 + 1: the database, its journal and the corrupt copy.
  EXPECT_EQ(sums->history_bytes, 111u);
  // 1000 to 6000 added up. history-health.json and history.d lack the "history.db" prefix, and
  // sub/history.db is not directly in the store folder.
  EXPECT_EQ(sums->app_data_bytes, 21000u);
  EXPECT_EQ(sums->total_bytes, 25u + 10u + 111u + 21000u);
  EXPECT_FALSE(sums->partial);
}

TEST_F(StorageWalk, AFileDatedBefore1970HasNoTime) {
  put("old.png");
  put("new.png");
  // utimensat takes the access time first and the modification time second; the second is the one
  // under test, here one day before 1970.
  const timespec old_times[2] = {{-1000, 0}, {-86'400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (vault() / "old.png").c_str(), old_times, 0), 0);
  const timespec new_times[2] = {{5, 0}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (vault() / "new.png").c_str(), new_times, 0), 0);
  const walk::VaultWalk w = walk::walk_vault(vault());
  ASSERT_EQ(w.files.size(), 2u);
  EXPECT_EQ(w.files[0].rel_path, "new.png");
  // 1,700,000,000 s and 123,456,789 ns give 1,700,000,000,123 ms; the rest of the nanoseconds is
  // cut off.
  EXPECT_EQ(w.files[0].modified_ms, 1'700'000'000'123u);
  // A negative time can't be held in the unsigned field, so there must be no value rather than a
  // wrapped one.
  EXPECT_EQ(w.files[1].modified_ms, std::nullopt);
}

TEST_F(StorageWalk, AnUnreadableFolderIsLeftOutAndMakesTheFiguresPartial) {
  put("Notes/a.md", "abc");
  put("Broken/b.md", "abcd");
  put("z.png", "ab");
  // Has to exist before the walk, or the warning would not be captured.
  log::CaptureLog log;
  FailingReader reader(vault() / "Broken");
  const walk::VaultWalk w = walk::walk_vault(vault(), reader);
  EXPECT_TRUE(w.partial);
  EXPECT_EQ(listed(w),
            (std::vector<std::pair<std::string, bool>>{{"Notes/a.md", true}, {"z.png", false}}));
  auto warned = log.with_message("a vault entry is unreadable; the storage figures are partial");
  // One warning for the folder that failed; the file below it is never seen.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "nolvi_client_lib::features::storage::walk");
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_TRUE(warned[0].field("error"));

  auto sums = storage_summary(state(), data(), "v1", reader);
  ASSERT_TRUE(sums);
  EXPECT_TRUE(sums->partial);
  // Only the "abc" of Notes/a.md; the 4 bytes in Broken are missing from the sum, which is why it
  // is marked partial.
  EXPECT_EQ(sums->notes_bytes, 3u);

  // The store folder's own unreadable entries count as partial too.
  fs::create_directories(data() / "v1/deep");
  // This reader can read the whole vault, so the flag can only come from the store folder. The
  // broken folder is empty, yet still counts.
  FailingReader store_reader(data() / "v1/deep");
  auto store_sums = storage_summary(state(), data(), "v1", store_reader);
  ASSERT_TRUE(store_sums);
  EXPECT_TRUE(store_sums->partial);
}

// The rule on hidden names applies below the vault's root, not to the folders that lead to it.
TEST_F(StorageWalk, AVaultKeptInAHiddenFolderIsStillWalked) {
  fs::create_directories(tmp() / ".hidden-vault/Notes");
  std::ofstream(tmp() / ".hidden-vault/Notes/a.md") << "x";
  EXPECT_EQ(listed(walk::walk_vault(tmp() / ".hidden-vault")),
            (std::vector<std::pair<std::string, bool>>{{"Notes/a.md", true}}));
}

}  // namespace
}  // namespace nolvi::features::storage::test
