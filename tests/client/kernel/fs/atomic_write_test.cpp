#include "client/kernel/fs/atomic_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/staged_write.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::kernel::fs {
namespace {

namespace stdfs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Names in the folder that are the program's temporary files.
std::vector<std::string> temp_files(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    if (is_own_temp_file(e.path())) out.push_back(e.path().filename());
  }
  return out;
}

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(WriteAtomic, WritesReplacesAndCreatesFolders) {
  TempDir dir;
  ASSERT_TRUE(write_atomic(dir / "a/b/page.md", "first", false).has_value());
  EXPECT_EQ(read_file(dir / "a/b/page.md"), "first");
  EXPECT_EQ(mode_of(dir / "a/b/page.md"), 0600u);

  ::chmod((dir / "a/b/page.md").c_str(), 0644);
  ASSERT_TRUE(write_atomic(dir / "a/b/page.md", "second", false).has_value());
  EXPECT_EQ(read_file(dir / "a/b/page.md"), "second");
  EXPECT_EQ(mode_of(dir / "a/b/page.md"), 0644u);  // the replaced file's mode

  ASSERT_TRUE(write_atomic(dir / "empty", "", false).has_value());
  EXPECT_EQ(read_file(dir / "empty"), "");
  EXPECT_TRUE(temp_files(dir / "a/b").empty());
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(WriteAtomic, CreateNewNeverReplaces) {
  TempDir dir;
  write_file(dir / "taken.md", "keep");
  auto r = write_atomic(dir / "taken.md", "new", true);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_EQ(r.error().io_error()->kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(dir / "taken.md"), "keep");
  EXPECT_TRUE(temp_files(dir.path()).empty());

  ASSERT_TRUE(write_atomic(dir / "free.md", "made", true).has_value());
  EXPECT_EQ(read_file(dir / "free.md"), "made");
  ASSERT_TRUE(write_atomic(dir / "taken.md", "new", false).has_value());
  EXPECT_EQ(read_file(dir / "taken.md"), "new");
}

TEST(WriteAtomic, AFailedMoveLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  // A non-empty folder in the target's place: the rename is refused.
  write_file(dir / "target/inside", "x");
  auto r = write_atomic(dir / "target", "bytes", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Io);
  EXPECT_EQ(read_file(dir / "target/inside"), "x");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(WriteAtomic, AFailedWriteLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  write_file(dir / "page.md", "old");
  // A file size limit below the content makes the write itself fail.
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_atomic(dir / "page.md", "much longer content", false);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_EQ(r.error().io_error()->kind(), IoErrorKind::FileTooLarge);
  EXPECT_EQ(read_file(dir / "page.md"), "old");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(WriteAtomic, PathWithoutParentIsRefused) {
  for (const char* p : {"/", ""}) {
    auto r = write_atomic(p, "x", false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), std::string("invalid path: no parent directory: ") + p);
  }
}

TEST(WriteAtomic, InVaultRefusesLinkedFolders) {
  TempDir vault;
  TempDir outside;
  stdfs::create_directory_symlink(outside.path(), vault / "linked");
  auto r = write_atomic_in_vault(vault.path(), "linked/page.md", "x", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid path: symlink in path not allowed: linked/page.md");
  EXPECT_FALSE(stdfs::exists(outside / "page.md"));

  ASSERT_TRUE(write_atomic_in_vault(vault.path(), "new/deep/page.md", "x", false).has_value());
  EXPECT_EQ(read_file(vault / "new/deep/page.md"), "x");
  ASSERT_TRUE(write_atomic_in_vault(vault.path(), "top.md", "y", true).has_value());
  EXPECT_FALSE(write_atomic_in_vault(vault.path(), "top.md", "z", true).has_value());
  EXPECT_EQ(read_file(vault / "top.md"), "y");
  EXPECT_EQ(write_atomic_in_vault(vault.path(), "a//b.md", "z", false).error().kind(),
            CommandError::Kind::Io);
}

// A link standing where the page is, at the top or in a folder, pointing
// out of the vault or in: neither followed nor replaced.
TEST(WriteAtomic, InVaultRefusesALinkAtThePageItself) {
  TempDir vault;
  TempDir outside;
  write_file(outside / "target.md", "theirs");
  write_file(vault / "inside.md", "ours");
  stdfs::create_directory(vault / "notes");
  const std::pair<const char*, stdfs::path> links[] = {
      {"page.md", outside / "target.md"},
      {"notes/page.md", outside / "target.md"},
      {"notes/dangling.md", outside / "missing.md"},
      {"notes/in.md", vault / "inside.md"},
  };
  for (const auto& [rel, target] : links) {
    stdfs::create_symlink(target, vault / rel);
    for (bool create_new : {false, true}) {
      auto r = write_atomic_in_vault(vault.path(), rel, "x", create_new);
      ASSERT_FALSE(r.has_value()) << rel;
      EXPECT_EQ(r.error().message(),
                std::string("invalid path: symlink in path not allowed: ") + rel);
      EXPECT_TRUE(stdfs::is_symlink(vault / rel)) << rel;
    }
  }
  EXPECT_EQ(read_file(outside / "target.md"), "theirs");
  EXPECT_EQ(read_file(vault / "inside.md"), "ours");
  EXPECT_FALSE(stdfs::exists(outside / "missing.md"));
  EXPECT_TRUE(temp_files(vault.path()).empty());
  EXPECT_TRUE(temp_files(vault / "notes").empty());
}

TEST(WriteAtomic, ConcurrentWritersUnderTheLockLeaveOneWholeContent) {
  TempDir dir;
  FileWriteLock lock;
  const std::string a(200'000, 'a');
  const std::string b(150'000, 'b');
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto held = lock.lock();
      ASSERT_TRUE(held.has_value());
      ASSERT_TRUE(write_atomic(dir / "page.md", i % 2 ? a : b, false).has_value());
    });
  }
  for (auto& t : threads) t.join();
  std::string content = read_file(dir / "page.md");
  EXPECT_TRUE(content == a || content == b);
  EXPECT_EQ(lock.last_sequence(), 8u);
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(WriteDestination, ModesLinksAndFailures) {
  TempDir dir;
  const mode_t mask = ::umask(022);
  auto r = write_destination(dir / "new.txt", "fresh");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(read_file(dir / "new.txt"), "fresh");
  EXPECT_EQ(mode_of(dir / "new.txt"), 0644u);  // 0666 less the umask

  write_file(dir / "kept.txt", "old");
  ::chmod((dir / "kept.txt").c_str(), 0640);
  ASSERT_TRUE(write_destination(dir / "kept.txt", "new").has_value());
  EXPECT_EQ(read_file(dir / "kept.txt"), "new");
  EXPECT_EQ(mode_of(dir / "kept.txt"), 0640u);
  ::umask(mask);

  // A link is written through and stays a link, also one to nowhere yet.
  stdfs::create_directories(dir / "real");
  stdfs::create_symlink(dir / "real/target.txt", dir / "link.txt");
  ASSERT_TRUE(write_destination(dir / "link.txt", "through").has_value());
  EXPECT_TRUE(stdfs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_file(dir / "real/target.txt"), "through");
  EXPECT_TRUE(temp_files(dir.path()).empty());
  EXPECT_TRUE(temp_files(dir / "real").empty());

  // A failing fill leaves the old content and no temporary file.
  auto failed = write_destination(dir / "kept.txt", [](int fd) -> Result<void> {
    EXPECT_EQ(write_all(fd, "half"), 0);
    return std::unexpected(CommandError::io(IoError(IoErrorKind::Other, "cut short")));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "io error: cut short");
  EXPECT_EQ(read_file(dir / "kept.txt"), "new");
  EXPECT_TRUE(temp_files(dir.path()).empty());

  // The folder is not made.
  auto missing = write_destination(dir / "missing/x.txt", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().io_error()->kind(), IoErrorKind::NotFound);
}

TEST(WriteDestination, NeverReplacesWhatIsNoRegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  stdfs::create_directories(dir / "folder");
  stdfs::create_symlink(dir / "fifo", dir / "to-fifo");
  const struct {
    const char* name;
    const char* refusal;
  } cases[] = {
      {"fifo", "the destination is refused: a FIFO, not a regular file"},
      {"folder", "the destination is refused: a folder, not a regular file"},
      // A link is written through: what it names is judged.
      {"to-fifo", "the destination is refused: a FIFO, not a regular file"},
  };
  for (const auto& c : cases) {
    struct stat before {};
    ASSERT_EQ(::lstat((dir / c.name).c_str(), &before), 0);
    auto r = write_destination(dir / c.name, "bytes");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.refusal) << c.name;
    struct stat after {};
    ASSERT_EQ(::lstat((dir / c.name).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
  }
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(FileWriteLock, HandsOutSequenceNumbersAndReportsABrokenLock) {
  FileWriteLock lock;
  {
    auto first = lock.lock();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->first, 1u);
  }
  {
    auto second = lock.lock();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->first, 2u);
  }
  try {
    auto held = lock.lock();
    throw std::runtime_error("holder crashed");
  } catch (const std::runtime_error&) {
  }
  auto after = lock.lock();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind(), CommandError::Kind::Editor);
  EXPECT_EQ(after.error().message(), "editor error: file write lock poisoned");
  // The failed taker released the lock again: the next one doesn't hang.
  EXPECT_FALSE(lock.lock().has_value());
}

TEST(MoveRetry, RetriesBusyRefusalsSixTimesWithGrowingPauses) {
  using std::chrono::milliseconds;
  std::vector<milliseconds> slept;
  auto sleep = [&](milliseconds ms) { slept.push_back(ms); };

  int calls = 0;
  EXPECT_EQ(detail::move_with_retry([&] { return ++calls < 3 ? EBUSY : 0; }, sleep), 0);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(slept, (std::vector<milliseconds>{milliseconds(40), milliseconds(80)}));

  slept.clear();
  calls = 0;
  EXPECT_EQ(detail::move_with_retry(
                [&] {
                  ++calls;
                  return ETXTBSY;
                },
                sleep),
            ETXTBSY);
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(slept, (std::vector<milliseconds>{milliseconds(40), milliseconds(80), milliseconds(120),
                                              milliseconds(160), milliseconds(200)}));

  slept.clear();
  calls = 0;
  EXPECT_EQ(detail::move_with_retry(
                [&] {
                  ++calls;
                  return EACCES;
                },
                sleep),
            EACCES);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(slept.empty());
}

TEST(SyncFolder, AFileSystemThatCannotFlushAFolderCountsAsDone) {
  TempDir dir;
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  EXPECT_EQ(sync_folder(folder.get()), 0);
  // A pipe stands in for a folder whose file system has no flush: fsync
  // answers EINVAL there.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]), writer(ends[1]);
  EXPECT_EQ(sync_folder(reader.get()), 0);
  // Other failures are reported.
  EXPECT_EQ(sync_folder(-1), EBADF);
}

TEST(FolderFlushes, WritesLeaveEachFolderToOneFlushThatReportsAFailure) {
  TempDir dir;
  // The folders the flush was asked to sync, by inode, and which one fails.
  std::vector<ino_t> synced;
  ino_t failing = 0;
  FolderFlushes later([&](int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    synced.push_back(st.st_ino);
    return st.st_ino == failing ? EIO : sync_folder(fd);
  });
  const auto inode = [](const stdfs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };
  ASSERT_TRUE(write_atomic_in_vault_later(dir.path(), "a/1.md", "one", false, later));
  ASSERT_TRUE(write_atomic_in_vault_later(dir.path(), "b/2.md", "two", false, later));
  ASSERT_TRUE(write_atomic_in_vault_later(dir.path(), "a/3.md", "three", false, later));
  // Each file is whole in place before any flush; nothing is synced yet.
  EXPECT_EQ(read_file(dir / "a/1.md"), "one");
  EXPECT_EQ(read_file(dir / "b/2.md"), "two");
  EXPECT_EQ(read_file(dir / "a/3.md"), "three");
  EXPECT_TRUE(temp_files(dir / "a").empty());
  EXPECT_TRUE(synced.empty());
  EXPECT_FALSE(later.empty());

  // Each folder once, then nothing is left.
  ASSERT_TRUE(later.flush());
  EXPECT_EQ(synced, (std::vector<ino_t>{inode(dir / "a"), inode(dir / "b")}));
  EXPECT_TRUE(later.empty());
  synced.clear();
  ASSERT_TRUE(later.flush());
  EXPECT_TRUE(synced.empty());

  // A folder that fails is reported; the other is flushed all the same,
  // and both are forgotten.
  failing = inode(dir / "a");
  ASSERT_TRUE(write_atomic_in_vault_later(dir.path(), "a/1.md", "one again", false, later));
  ASSERT_TRUE(write_atomic_in_vault_later(dir.path(), "b/2.md", "two again", false, later));
  auto flushed = later.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(synced, (std::vector<ino_t>{inode(dir / "a"), inode(dir / "b")}));
  EXPECT_TRUE(later.empty());

  // The vault walk still refuses a link on the way.
  stdfs::create_symlink(dir / "b", dir / "c");
  EXPECT_FALSE(write_atomic_in_vault_later(dir.path(), "c/4.md", "four", false, later));
  EXPECT_FALSE(stdfs::exists(dir / "b/4.md"));
  EXPECT_TRUE(later.empty());
}

// Staged writes: nothing is in place before its own flush held; a write
// whose flush failed, that was never flushed, or that is dropped leaves the
// page as it was and no temporary file.
TEST(StagedWrite, OnlyAFlushedFileIsMovedIntoPlace) {
  TempDir dir;
  write_file(dir / "a/1.md", "old one");
  ::chmod((dir / "a/1.md").c_str(), 0640);
  write_file(dir / "a/2.md", "old two");
  constexpr int kPages = 40;
  std::vector<StagedWrite> staged;
  for (int n = 1; n <= kPages; ++n) {
    auto s = stage_write_in_vault(dir.path(), "a/" + std::to_string(n) + ".md",
                                  "new " + std::to_string(n));
    ASSERT_TRUE(s) << n;
    staged.push_back(std::move(*s));
  }
  // Staged, the pages are untouched, each new content waits beside them.
  EXPECT_EQ(read_file(dir / "a/1.md"), "old one");
  EXPECT_FALSE(stdfs::exists(dir / "a/3.md"));
  EXPECT_EQ(temp_files(dir / "a").size(), std::size_t{kPages});

  // Page 3 is never flushed; the others are flushed on several threads at
  // once, each once.
  StagedWrite unflushed = std::move(staged[2]);
  staged.erase(staged.begin() + 2);
  std::mutex lock;
  std::set<int> fds;
  std::set<std::thread::id> threads;
  std::atomic<int> calls{0};
  flush_staged(
      staged,
      [&](int fd) {
        {
          std::lock_guard hold(lock);
          fds.insert(fd);
          threads.insert(std::this_thread::get_id());
        }
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return sync_file(fd);
      },
      4);
  EXPECT_EQ(calls.load(), kPages - 1);
  EXPECT_EQ(fds.size(), std::size_t{kPages - 1});
  EXPECT_GT(threads.size(), 1u);
  EXPECT_LE(threads.size(), 4u);
  EXPECT_EQ(read_file(dir / "a/1.md"), "old one");

  // A write whose flush failed is refused, and so is one never flushed:
  // neither page changes, neither temporary file stays.
  auto failing = stage_write_in_vault(dir.path(), "a/2.md", "never");
  ASSERT_TRUE(failing);
  flush_staged(
      std::span(&*failing, 1), [](int) { return EIO; }, 1);
  EXPECT_FALSE(failing->install(nullptr));
  EXPECT_EQ(read_file(dir / "a/2.md"), "old two");
  EXPECT_FALSE(unflushed.install(nullptr));
  EXPECT_FALSE(stdfs::exists(dir / "a/3.md"));
  EXPECT_EQ(temp_files(dir / "a").size(), std::size_t{kPages - 1});

  FolderFlushes later;
  for (StagedWrite& s : staged) ASSERT_TRUE(s.install(&later));
  ASSERT_TRUE(later.flush());
  EXPECT_EQ(read_file(dir / "a/1.md"), "new 1");
  EXPECT_EQ(mode_of(dir / "a/1.md"), 0640u);
  EXPECT_EQ(read_file(dir / "a/2.md"), "new 2");
  EXPECT_EQ(read_file(dir / "a/40.md"), "new 40");
  EXPECT_TRUE(temp_files(dir / "a").empty());

  // Dropped before its install, a staged write leaves nothing behind.
  {
    auto s = stage_write_in_vault(dir.path(), "a/1.md", "dropped");
    ASSERT_TRUE(s);
    EXPECT_EQ(temp_files(dir / "a").size(), 1u);
  }
  EXPECT_TRUE(temp_files(dir / "a").empty());
  EXPECT_EQ(read_file(dir / "a/1.md"), "new 1");

  // The vault walk refuses a link on the way, before anything is written.
  stdfs::create_symlink(dir / "a", dir / "c");
  EXPECT_FALSE(stage_write_in_vault(dir.path(), "c/99.md", "ninety-nine"));
  EXPECT_FALSE(stdfs::exists(dir / "a/99.md"));
  EXPECT_TRUE(temp_files(dir / "a").empty());
}

// A staged write knows whether its folder is still the one its path names:
// a folder moved away, replaced by another of the same name or by a link
// since the staging would take the file where the path no longer reaches.
TEST(StagedWrite, KnowsWhetherItsFolderIsStillAtThePath) {
  struct Case {
    const char* name;
    void (*change)(const stdfs::path& root);
    bool still;
  };
  const Case cases[] = {
      {"untouched", [](const stdfs::path&) {}, true},
      {"moved away", [](const stdfs::path& r) { stdfs::rename(r / "a", r / "b"); }, false},
      {"replaced by another folder",
       [](const stdfs::path& r) {
         stdfs::rename(r / "a", r / "b");
         stdfs::create_directory(r / "a");
       },
       false},
      {"replaced by a link to itself",
       [](const stdfs::path& r) {
         stdfs::rename(r / "a", r / "b");
         stdfs::create_directory_symlink(r / "b", r / "a");
       },
       false},
      {"removed", [](const stdfs::path& r) { stdfs::remove_all(r / "a"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "a/1.md", "old");
    auto s = stage_write_in_vault(dir.path(), "a/1.md", "new");
    ASSERT_TRUE(s);
    c.change(dir.path());
    EXPECT_EQ(s->still_at(dir.path(), "a/1.md"), c.still);
    EXPECT_FALSE(s->still_at(dir.path(), "a/2.md"));
  }
}

TEST(ReplaceWithRetry, MovesToAFreeNameOnlyAndDeletesTheTempOnFailure) {
  TempDir dir;
  write_file(dir / ".nolvi-paste-1", "one");
  ASSERT_TRUE(replace_with_retry(dir / ".nolvi-paste-1", dir / "image.png").has_value());
  EXPECT_EQ(read_file(dir / "image.png"), "one");
  EXPECT_FALSE(stdfs::exists(dir / ".nolvi-paste-1"));

  write_file(dir / ".nolvi-paste-2", "two");
  auto r = replace_with_retry(dir / ".nolvi-paste-2", dir / "image.png");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_error()->kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(dir / "image.png"), "one");
  EXPECT_FALSE(stdfs::exists(dir / ".nolvi-paste-2"));

  auto empty = replace_with_retry("", dir / "x");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "io error: cannot construct a TempPath from an empty path");
  EXPECT_EQ(empty.error().io_error()->kind(), IoErrorKind::InvalidInput);
}

// What a kill left below a vault goes: regular files of the exact names,
// changed before the cutoff, in folders that are not hidden; nothing else,
// and nothing through a link.
TEST(LeftoverTemporaries, OnlyOldRegularFilesOfTheExactNamesGo) {
  TempDir dir;
  const stdfs::path root = dir.path() / "vault";
  const stdfs::path elsewhere = dir.path() / "elsewhere";
  const std::vector<stdfs::path> leftovers = {root / ".nolvi-write-Ab12Cd",
                                              root / "a/b/.nolvi-paste-000000"};
  const std::vector<stdfs::path> kept = {
      root / ".nolvi-write-Ab12C",          root / ".nolvi-write-Ab12C!",
      root / ".nolvi-write-Ab12Cde",        root / ".nolvi-voice-Ab12Cd",
      root / ".hidden/.nolvi-write-Ab12Cd", root / "note.md",
      elsewhere / ".nolvi-write-Ab12Cd"};
  for (const auto& p : leftovers) write_file(p, "x");
  for (const auto& p : kept) write_file(p, "x");
  stdfs::create_directories(root / ".nolvi-write-Folder");
  stdfs::create_symlink(root / "note.md", root / "a/.nolvi-write-Link01");
  stdfs::create_directory_symlink(elsewhere, root / "linked");

  // Younger than the cutoff: nothing goes.
  const auto made = std::chrono::system_clock::now();
  EXPECT_EQ(sweep_leftover_temporaries(root, made - std::chrono::hours(1)), 0u);
  EXPECT_EQ(sweep_leftover_temporaries(root, made + std::chrono::seconds(5)), leftovers.size());
  for (const auto& p : leftovers) EXPECT_FALSE(stdfs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(stdfs::exists(p)) << p;
  EXPECT_TRUE(stdfs::is_directory(root / ".nolvi-write-Folder"));
  EXPECT_TRUE(stdfs::is_symlink(root / "a/.nolvi-write-Link01"));
  // A missing folder sweeps nothing.
  EXPECT_EQ(sweep_leftover_temporaries(dir.path() / "none", made), 0u);
  // The process started before anything it made.
  EXPECT_LE(process_start(), std::chrono::system_clock::now());
}

}  // namespace
}  // namespace nolvi::kernel::fs
