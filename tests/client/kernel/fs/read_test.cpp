#include "client/kernel/fs/read.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "client/kernel/fs/vault_parent.hpp"
#include "client/kernel/fs/vault_path.hpp"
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

// A known stamp leaves the bytes unread only while the file shows it: any
// write, of the same size too, and a file put in its place read again. A
// file just written is not settled, so no caller keeps its stamp to skip
// a read that a write in the same clock tick would need.
TEST(ReadStampedInVault, LeavesBytesUnreadOnlyWhileTheStampHolds) {
  TempDir dir;
  stdfs::create_directories(dir / "vault/sub");
  write_file(dir / "vault/sub/p.md", "first");
  auto first = read_stamped_in_vault(dir / "vault", "sub/p.md", nullptr);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->bytes);
  EXPECT_EQ(*first->bytes, "first");
  EXPECT_FALSE(first->settled);

  auto again = read_stamped_in_vault(dir / "vault", "sub/p.md", &first->stamp);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->bytes);
  EXPECT_EQ(again->stamp, first->stamp);

  const struct Case {
    const char* what;
    std::function<void()> change;
    const char* bytes;
    // Another file: read whatever the clocks say.
    bool another_file;
  } cases[] = {
      {"rewritten in place, same size",
       [&] {
         FILE* f = std::fopen((dir / "vault/sub/p.md").c_str(), "r+");
         ASSERT_NE(f, nullptr);
         std::fputs("FIRST", f);
         std::fclose(f);
       },
       "FIRST", false},
      {"replaced by another file, same size",
       [&] {
         write_file(dir / "vault/sub/q.md", "fir5t");
         stdfs::rename(dir / "vault/sub/q.md", dir / "vault/sub/p.md");
       },
       "fir5t", true},
      {"times put back after a write",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat((dir / "vault/sub/p.md").c_str(), &st), 0);
         write_file(dir / "vault/sub/p.md", "f1rst");
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "vault/sub/p.md").c_str(), times, 0), 0);
       },
       "f1rst", false},
  };
  for (const Case& c : cases) {
    auto before = read_stamped_in_vault(dir / "vault", "sub/p.md", nullptr);
    ASSERT_TRUE(before) << c.what;
    c.change();
    // The file system's clock may not have moved since: only the change
    // time or the file tells the two apart, never the contents.
    auto after = read_stamped_in_vault(dir / "vault", "sub/p.md", &before->stamp);
    ASSERT_TRUE(after) << c.what << " " << after.error().message();
    EXPECT_TRUE(after->bytes || !c.another_file) << c.what;
    if (after->bytes) {
      EXPECT_EQ(*after->bytes, c.bytes) << c.what;
    } else {
      // Left unread only if nothing a write changes moved, which a
      // settled stamp rules out: this one was not.
      EXPECT_FALSE(before->settled) << c.what;
    }
  }

  // The refusals and the missing file are read_in_vault's.
  write_file(dir / "outside/b.md", "y");
  stdfs::create_directory_symlink(dir / "outside", dir / "vault/out");
  auto linked = read_stamped_in_vault(dir / "vault", "out/b.md", nullptr);
  ASSERT_FALSE(linked);
  auto plain = read_in_vault(dir / "vault", "out/b.md");
  ASSERT_FALSE(plain);
  EXPECT_EQ(linked.error().message(), plain.error().message());
  auto missing = read_stamped_in_vault(dir / "vault", "gone.md", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_io(IoErrorKind::NotFound));
}

// With a pass's folders at hand, a file whose entry shows the known stamp
// is taken as unchanged without being opened; everything else is opened,
// with the refusals of read_in_vault, even where a link leads to a file
// that shows the known stamp.
TEST(ReadStampedInVault, AnEntryShowingTheStampIsTakenOnlyWhereTheOpenWouldGo) {
  TempDir dir;
  const stdfs::path vault = dir / "vault";
  stdfs::create_directories(vault / "sub");
  stdfs::create_directories(vault / "real");
  write_file(vault / "sub/p.md", "first");
  write_file(vault / "real/q.md", "other");
  const auto stamp_of = [&](std::string_view rel) {
    auto read = read_stamped_in_vault(vault, rel, nullptr);
    EXPECT_TRUE(read) << rel;
    return read ? read->stamp : FileStamp{};
  };
  const FileStamp p = stamp_of("sub/p.md");
  const FileStamp q = stamp_of("real/q.md");

  EntryStats stats(vault);
  auto unchanged = read_stamped_in_vault(vault, "sub/p.md", &p, &stats);
  ASSERT_TRUE(unchanged) << unchanged.error().message();
  EXPECT_FALSE(unchanged->bytes);
  EXPECT_EQ(unchanged->stamp, p);

  // The entry's stamp moved: the file is read, through the same folders.
  write_file(vault / "sub/p.md", "second, longer");
  auto changed = read_stamped_in_vault(vault, "sub/p.md", &p, &stats);
  ASSERT_TRUE(changed) << changed.error().message();
  ASSERT_TRUE(changed->bytes);
  EXPECT_EQ(*changed->bytes, "second, longer");

  stdfs::create_symlink("../real/q.md", vault / "sub/link.md");
  stdfs::create_directory_symlink(vault / "real", vault / "linked");
  for (const char* rel : {"sub/link.md", "linked/q.md"}) {
    for (bool fresh : {false, true}) {
      EntryStats own(vault);
      auto linked = read_stamped_in_vault(vault, rel, &q, fresh ? &own : &stats);
      ASSERT_FALSE(linked) << rel;
      auto plain = read_in_vault(vault, rel);
      ASSERT_FALSE(plain) << rel;
      EXPECT_EQ(linked.error().message(), plain.error().message()) << rel;
    }
  }
  auto missing = read_stamped_in_vault(vault, "sub/gone.md", &p, &stats);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_io(IoErrorKind::NotFound));
}

// A page read through its folder, opened once, answers and refuses as the
// path's checks and its read from the root did, whatever stands on the
// way: the same bytes, the same missing page, the same refusal.
TEST(ReadInPageFolder, AnswersAsTheChecksAndTheReadFromTheRoot) {
  TempDir dir;
  const stdfs::path vault = dir / "vault";
  stdfs::create_directories(vault / "sub/deeper");
  stdfs::create_directories(dir / "outside");
  write_file(vault / "top.md", "at the root");
  write_file(vault / "sub/deeper/p.md", "two folders down");
  write_file(vault / "plain", "a file where a folder is named");
  write_file(dir / "outside/q.md", "outside the vault");
  stdfs::create_directory_symlink(dir / "outside", vault / "out");
  stdfs::create_directory_symlink(vault / "sub", vault / "inside");
  stdfs::create_directory_symlink(dir / "nowhere", vault / "dangling");
  stdfs::create_symlink(dir / "outside/q.md", vault / "sub/link.md");
  stdfs::create_symlink(dir / "nowhere.md", vault / "sub/dangling.md");
  ASSERT_EQ(::mkfifo((vault / "sub/pipe.md").c_str(), 0600), 0);

  // What the write's checks gave before: the path's checks, then its read.
  const auto through_root = [&](std::string_view rel) -> Result<std::string> {
    if (auto resolved = resolve_vault_path(vault, rel); !resolved)
      return std::unexpected(std::move(resolved.error()));
    return read_in_vault(vault, rel);
  };
  const auto through_folder = [&](std::string_view rel) -> Result<std::string> {
    auto folder = open_page_folder_in_vault(vault, rel);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return read_in_page_folder(*folder, rel);
  };
  for (const char* rel :
       {"top.md", "sub/deeper/p.md", "missing.md", "sub/missing.md", "gone/away/p.md", "out/q.md",
        "inside/deeper/p.md", "dangling/p.md", "sub/link.md", "sub/dangling.md", "sub/pipe.md",
        "sub/deeper", "plain/p.md", "sub/CON", "sub/trailing.", "/sub/p.md", "sub/../top.md",
        "sub//p.md", ""}) {
    SCOPED_TRACE(rel);
    const auto want = through_root(rel);
    const auto got = through_folder(rel);
    EXPECT_EQ(got.has_value(), want.has_value()) << (got ? *got : got.error().message());
    if (got.has_value() != want.has_value()) continue;
    if (want) {
      EXPECT_EQ(*got, *want);
      continue;
    }
    EXPECT_EQ(got.error().message(), want.error().message());
    EXPECT_EQ(io_kind(got), io_kind(want));
  }
  EXPECT_EQ(test_support::read_file(dir / "outside/q.md"), "outside the vault");
}

}  // namespace
}  // namespace nolvi::kernel::fs
