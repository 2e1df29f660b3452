#include "client/kernel/fs/read.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/kernel/temp_dir.hpp"

namespace nolvi::kernel::fs {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

std::optional<IoErrorKind> io_kind(const Result<std::string>& r) {
  if (r || r.error().io_error() == nullptr) return std::nullopt;
  return r.error().io_error()->kind();
}

TEST(ReadIfPresent, MissingIsEmptyOtherFailuresAreIoErrors) {
  TempDir dir;
  write_file(dir / "a.md", "bytes\xff");
  EXPECT_EQ(read_if_present(dir / "a.md"), "bytes\xff");
  EXPECT_EQ(read_if_present(dir / "missing.md"), "");
  EXPECT_EQ(io_kind(read_if_present(dir.path())), IoErrorKind::IsADirectory);
  stdfs::create_symlink(dir / "a.md", dir / "link.md");
  EXPECT_EQ(io_kind(read_if_present(dir / "link.md")), IoErrorKind::FilesystemLoop);
}

// A FIFO, socket or device has no content: read as empty, it would give a
// save the empty baseline and the save would replace it. Each is refused
// without waiting for a writer, by path and inside a vault.
TEST(ReadIfPresent, WhatIsNotARegularFileIsRefused) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((dir / "sock.md").c_str(), S_IFSOCK | 0600, 0), 0);
  for (const stdfs::path& path : {dir / "pipe.md", stdfs::path("/dev/null")}) {
    EXPECT_EQ(io_kind(read_if_present(path)), IoErrorKind::InvalidInput) << path;
  }
  EXPECT_EQ(io_kind(read_if_present_in_vault(dir.path(), "pipe.md")), IoErrorKind::InvalidInput);
  EXPECT_EQ(io_kind(read_in_vault(dir.path(), "pipe.md")), IoErrorKind::InvalidInput);
  // A socket can't even be opened; it is refused all the same.
  EXPECT_FALSE(read_if_present_in_vault(dir.path(), "sock.md"));
}

TEST(ReadIfPresentInVault, RefusesLinksOnTheWay) {
  TempDir dir;
  write_file(dir / "vault/sub/a.md", "x");
  write_file(dir / "outside/b.md", "y");
  stdfs::create_directory_symlink(dir / "outside", dir / "vault/out");
  EXPECT_EQ(read_if_present_in_vault(dir / "vault", "sub/a.md"), "x");
  EXPECT_EQ(read_if_present_in_vault(dir / "vault", "sub/none.md"), "");
  EXPECT_EQ(read_if_present_in_vault(dir / "vault", "nosub/none.md"), "");
  EXPECT_FALSE(read_if_present_in_vault(dir / "vault", "out/b.md"));
}

// A page compared in pieces: equal only when every byte is and the lengths
// match, across the pieces' seams too; what can't be read as a page is
// refused as a read of it is.
TEST(HoldsInVault, IsTrueOnlyForTheSameBytes) {
  TempDir dir;
  std::string page(200'000, 'a');
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>('a' + i % 23);
  write_file(dir / "vault/p.md", page);
  std::string last_changed = page;
  last_changed.back() = '!';
  std::string seam_changed = page;
  seam_changed[65536] = '!';
  struct Case {
    std::string_view rel;
    std::string_view bytes;
    bool holds;
  };
  const Case cases[] = {
      {"p.md", page, true},
      {"p.md", std::string_view(page).substr(0, page.size() - 1), false},
      {"p.md", page + "x", false},
      {"p.md", last_changed, false},
      {"p.md", seam_changed, false},
      {"p.md", "", false},
      {"none.md", "", false},
      {"nosub/none.md", page, false},
  };
  struct stat page_st {};
  ASSERT_EQ(::stat((dir / "vault/p.md").c_str(), &page_st), 0);
  for (const Case& c : cases) {
    auto holds = holds_in_vault(dir / "vault", c.rel, c.bytes);
    ASSERT_TRUE(holds) << c.rel << " " << holds.error().message();
    EXPECT_EQ(*holds, c.holds) << c.rel << " " << c.bytes.size();
    // Asked for, the descriptor it looked through comes back, whatever
    // the answer: the page itself, or none where there is no page.
    UniqueFd opened;
    EXPECT_EQ(holds_in_vault(dir / "vault", c.rel, c.bytes, &opened), c.holds) << c.rel;
    struct stat st {};
    if (c.rel == "p.md") {
      ASSERT_TRUE(opened) << c.bytes.size();
      ASSERT_EQ(::fstat(opened.get(), &st), 0);
      EXPECT_EQ(st.st_ino, page_st.st_ino);
    } else {
      EXPECT_FALSE(opened) << c.rel;
    }
  }
  write_file(dir / "vault/empty.md", "");
  EXPECT_EQ(holds_in_vault(dir / "vault", "empty.md", ""), true);
  ASSERT_EQ(::mkfifo((dir / "vault/pipe.md").c_str(), 0600), 0);
  EXPECT_FALSE(holds_in_vault(dir / "vault", "pipe.md", ""));
  write_file(dir / "outside/b.md", "y");
  stdfs::create_directory_symlink(dir / "outside", dir / "vault/out");
  EXPECT_FALSE(holds_in_vault(dir / "vault", "out/b.md", "y"));
}

}  // namespace
}  // namespace nolvi::kernel::fs
