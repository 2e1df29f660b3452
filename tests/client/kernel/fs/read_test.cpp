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

}  // namespace
}  // namespace nolvi::kernel::fs
