#include "client/support/unprivileged.hpp"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace nolvi::test {
namespace {

namespace stdfs = std::filesystem;

TEST(Unprivileged, TheChildIsAnOrdinaryUserThatPermissionsStop) {
  TempDir dir;
  stdfs::create_directory(dir / "open");
  std::ofstream(dir / "open" / "a.txt") << "a";
  stdfs::create_directory(dir / "closed");
  ASSERT_TRUE(hand_to_unprivileged(dir.path()));
  stdfs::permissions(dir / "closed", stdfs::perms::none);

  // Only an identity without root's override is refused a folder of mode
  // 0000; the same process keeps its own folder.
  auto child = run_unprivileged([&] {
    errno = 0;
    if (DIR* closed = ::opendir((dir / "closed").c_str()); closed != nullptr || errno != EACCES) {
      std::fputs("the child read a folder of mode 0000", stderr);
      return 2;
    }
    DIR* open = ::opendir((dir / "open").c_str());
    if (open == nullptr) {
      std::perror("the child's own folder");
      return 3;
    }
    ::closedir(open);
    return 0;
  });
  EXPECT_EQ(child.status, 0) << child.err;
}

}  // namespace
}  // namespace nolvi::test
