#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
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

struct Identity {
  dev_t device;
  ino_t inode;
};

Identity identity_of(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return {st.st_dev, st.st_ino};
}

// The inode of the one temporary file in `dir`.
ino_t only_temp_inode(const stdfs::path& dir) {
  std::vector<ino_t> found;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    struct stat st {};
    if (is_own_temp_file(e.path()) && ::stat(e.path().c_str(), &st) == 0)
      found.push_back(st.st_ino);
  }
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? 0 : found[0];
}

// Flushes that count their calls and fail as they are told: the whole
// file system's with `whole_fails`, a file's whose inode is in `bad`.
struct Flushes {
  int whole_fails = 0;
  std::set<ino_t> bad;
  std::mutex lock;
  std::vector<Identity> wholes;
  std::atomic<int> files{0};

  StagedFlush with(std::size_t together_from) {
    StagedFlush flush;
    flush.together_from = together_from;
    flush.file = [this](int fd) {
      ++files;
      return bad.contains(identity_of(fd).inode) ? EIO : sync_file(fd);
    };
    flush.filesystem = [this](int fd) {
      {
        std::lock_guard hold(lock);
        wholes.push_back(identity_of(fd));
      }
      return whole_fails != 0 ? whole_fails : sync_filesystem(fd);
    };
    return flush;
  }
};

// A stretch on one file system is flushed by one whole flush when it has
// enough files, else by a flush a file. A whole flush that fails may be
// any file's: each file is then flushed by its own, and only a file whose
// own flush fails is refused (its page keeps its old bytes, no temporary
// file stays); the others are installed. The whole flush goes through the
// write staged first, wherever it stands among the writes, since only a
// descriptor open before every write reports their write-back errors.
TEST(StagedFlush, FlushesTheFileSystemOnceOrEachFileAsTheStretchAndItsOutcomesSay) {
  struct Case {
    const char* name;
    int files;
    std::size_t together_from;
    int whole_fails;
    int bad_file;  // the index of a file whose own flush fails, or -1
    std::size_t wholes;
    int file_flushes;
  };
  const Case cases[] = {
      {"many files: one whole flush", 20, 16, 0, -1, 1, 0},
      {"as many as the threshold", 16, 16, 0, -1, 1, 0},
      {"fewer than the threshold", 15, 16, 0, -1, 0, 15},
      {"never whole", 20, StagedFlush::kNever, 0, -1, 0, 20},
      {"the whole flush fails, no file does", 20, 16, EIO, -1, 1, 20},
      {"the whole flush fails, one file does", 20, 16, EIO, 7, 1, 20},
      {"a short stretch whose one file fails", 4, 16, 0, 2, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto rel_of = [](int n) { return "a/" + std::to_string(n) + "/page.md"; };
    std::vector<StagedWrite> staged;
    std::vector<ino_t> inodes;
    for (int n = 0; n < c.files; ++n) {
      write_file(dir / rel_of(n), "old");
      auto write = stage_write_in_vault(dir.path(), rel_of(n), "new " + std::to_string(n));
      ASSERT_TRUE(write);
      staged.push_back(std::move(*write));
      inodes.push_back(only_temp_inode((dir / rel_of(n)).parent_path()));
    }
    Flushes flushes;
    flushes.whole_fails = c.whole_fails;
    if (c.bad_file >= 0) flushes.bad.insert(inodes[static_cast<std::size_t>(c.bad_file)]);
    // The first staged stands last.
    std::reverse(staged.begin(), staged.end());
    flush_staged(staged, flushes.with(c.together_from), 4);
    std::reverse(staged.begin(), staged.end());

    ASSERT_EQ(flushes.wholes.size(), c.wholes);
    if (c.wholes == 1) EXPECT_EQ(flushes.wholes[0].inode, inodes[0]);
    EXPECT_EQ(flushes.files.load(), c.file_flushes);
    FolderFlushes later;
    for (int n = 0; n < c.files; ++n) {
      SCOPED_TRACE(n);
      const bool bad = n == c.bad_file;
      EXPECT_EQ(staged[static_cast<std::size_t>(n)].install(&later).has_value(), !bad);
    }
    ASSERT_TRUE(later.flush());
    for (int n = 0; n < c.files; ++n) {
      SCOPED_TRACE(n);
      const bool bad = n == c.bad_file;
      EXPECT_EQ(read_file(dir / rel_of(n)), bad ? "old" : "new " + std::to_string(n));
      for (const auto& e : stdfs::directory_iterator((dir / rel_of(n)).parent_path()))
        EXPECT_FALSE(is_own_temp_file(e.path())) << e.path();
    }
  }
}

// A stretch whose files lie on two file systems (a vault's subfolder may
// be a mount point) flushes each file system by its own whole flush,
// through a descriptor on that one; a file system with too few of the
// files flushes them each. Here the second file system is the machine's
// shared-memory one, when it is another than the test folder's: mounting
// one takes privileges a test does not have.
TEST(StagedFlush, FlushesEachFileSystemOfAStretchByItself) {
  const stdfs::path shm = "/dev/shm";
  TempDir here;
  struct stat a {};
  struct stat b {};
  if (::stat(here.path().c_str(), &a) != 0 || ::stat(shm.c_str(), &b) != 0 ||
      a.st_dev == b.st_dev || ::access(shm.c_str(), W_OK) != 0) {
    GTEST_SKIP() << "no second file system to write to";
  }
  std::string pattern = (shm / "nolvi-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const stdfs::path there = pattern;
  struct Remove {
    stdfs::path path;
    ~Remove() {
      std::error_code ec;
      stdfs::remove_all(path, ec);
    }
  } remove{there};
  ASSERT_NE(identity_of(UniqueFd(::open(there.c_str(), O_RDONLY | O_DIRECTORY)).get()).device,
            a.st_dev);

  struct Case {
    int here;
    int there;
    std::set<dev_t> wholes;
    int file_flushes;
  };
  const dev_t there_device = b.st_dev;
  const Case cases[] = {
      {20, 20, {a.st_dev, there_device}, 0},
      {20, 3, {a.st_dev}, 3},
      {3, 20, {there_device}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.here) + " here, " + std::to_string(c.there) + " there");
    std::vector<StagedWrite> staged;
    std::vector<stdfs::path> pages;
    // Interleaved, as a stretch in path order may cross a mount and back.
    for (int n = 0; n < std::max(c.here, c.there); ++n) {
      for (const auto& [root, count] : {std::pair{here.path(), c.here}, {there, c.there}}) {
        if (n >= count) continue;
        const std::string rel = "p/" + std::to_string(n) + ".md";
        auto write = stage_write_in_vault(root, rel, "new");
        ASSERT_TRUE(write);
        staged.push_back(std::move(*write));
        pages.push_back(root / rel);
      }
    }
    Flushes flushes;
    flush_staged(staged, flushes.with(16), 4);
    std::set<dev_t> wholes;
    for (const Identity& id : flushes.wholes) wholes.insert(id.device);
    EXPECT_EQ(flushes.wholes.size(), c.wholes.size());
    EXPECT_EQ(wholes, c.wholes);
    EXPECT_EQ(flushes.files.load(), c.file_flushes);
    FolderFlushes later;
    for (StagedWrite& write : staged) EXPECT_TRUE(write.install(&later));
    ASSERT_TRUE(later.flush());
    for (const stdfs::path& page : pages) EXPECT_EQ(read_file(page), "new") << page;
  }
}

// A whole flush is trusted only on a kernel that reports a file's lost
// write-back through it; a release it cannot read is not trusted.
TEST(StagedFlush, TrustsTheWholeFlushFromTheKernelThatReportsItsErrors) {
  const struct {
    const char* release;
    bool reports;
  } cases[] = {
      {"5.8.0", true},
      {"5.10.0-28-amd64", true},
      {"7.3.0-fc-v793", true},
      {"6.0", true},
      {"10.1.2", true},
      {"5.7.19", false},
      {"4.19.0-26-amd64", false},
      {"2.6.32", false},
      {"5", false},
      {"5.", false},
      {"", false},
      {"x.9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_flush_reports_errors(c.release), c.reports) << c.release;
  }
}

// A tree written unflushed reaches the device by one whole flush through
// the descriptor opened before its files, or, with no such descriptor,
// never whole, or a whole flush that fails, by each file's flush (hidden
// ones too; links neither followed nor flushed). A file whose own flush
// fails fails the whole.
TEST(FlushTree, FlushesTheFileSystemOnceOrEachFileAsItsOutcomesSay) {
  struct Case {
    const char* name;
    bool early;
    std::size_t together_from;
    int whole_fails;
    bool bad_file;
    std::size_t wholes;
    int file_flushes;
    bool flushed;
  };
  const Case cases[] = {
      {"whole", true, 16, 0, false, 1, 0, true},
      {"whole, whatever the number of files", true, 1000, 0, false, 1, 0, true},
      {"no descriptor open before the files", false, 16, 0, false, 0, 3, true},
      {"never whole", true, StagedFlush::kNever, 0, false, 0, 3, true},
      {"the whole flush fails", true, 16, EIO, false, 1, 3, true},
      {"the whole flush fails, a file's too", true, 16, EIO, true, 1, 3, false},
      {"a file's flush fails", false, 16, 0, true, 0, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path root = dir / "tree";
    stdfs::create_directories(root);
    UniqueFd early(c.early ? ::open(root.c_str(), O_RDONLY | O_DIRECTORY) : -1);
    write_file(root / "a.md", "A");
    write_file(root / "x" / "y" / "b.md", "B");
    write_file(root / ".hidden" / "c.db", "C");
    stdfs::create_symlink("/", root / "x" / "link");
    const ino_t bad =
        identity_of(UniqueFd(::open((root / "x/y/b.md").c_str(), O_RDONLY)).get()).inode;

    Flushes flushes;
    flushes.whole_fails = c.whole_fails;
    if (c.bad_file) flushes.bad.insert(bad);
    const auto flushed = flush_tree(early.get(), root, flushes.with(c.together_from));
    EXPECT_EQ(flushed.has_value(), c.flushed);
    ASSERT_EQ(flushes.wholes.size(), c.wholes);
    if (c.wholes == 1) EXPECT_EQ(flushes.wholes[0].inode, identity_of(early.get()).inode);
    // Past a failed file the walk stops: no more than the three files.
    if (c.flushed)
      EXPECT_EQ(flushes.files.load(), c.file_flushes);
    else
      EXPECT_LE(flushes.files.load(), c.file_flushes);
  }
}

}  // namespace
}  // namespace nolvi::kernel::fs
