/*
 * Checks which file systems count as network ones and how a path is traced to its file system. The
 * decision works on a kind, made of a magic number and a subtype, so the table needs no mounts;
 * path_on_network takes the probe as a parameter for the same reason.
 */
#include "client/kernel/network_fs/network_fs.hpp"

#include <gtest/gtest.h>

#include "client/support/temp_dir.hpp"

namespace nolvi::kernel::network_fs {
namespace {

TEST(NetworkFs, TellsNetworkFileSystemsByTheirKind) {
  // FUSE file systems share one magic number, so there the subtype decides, and an unknown or
  // empty one counts as local. With another magic number the subtype is ignored: 0xEF53 with
  // "sshfs" stays local.
  struct Case {
    const char* what;
    FsKind kind;
    bool on_network;
  } const cases[] = {
      {"ext4", {0xEF53, ""}, false},
      {"tmpfs", {0x01021994, ""}, false},
      {"btrfs", {0x9123683E, ""}, false},
      {"NFS", {0x6969, ""}, true},
      {"SMB", {0x517B, ""}, true},
      {"CIFS", {0xFF534D42, ""}, true},
      {"SMB2", {0xFE534D42, ""}, true},
      {"AFS", {0x5346414F, ""}, true},
      {"Ceph", {0x00C36400, ""}, true},
      {"9P", {0x01021997, ""}, true},
      {"FUSE sshfs", {0x65735546, "sshfs"}, true},
      {"FUSE rclone", {0x65735546, "rclone"}, true},
      {"FUSE s3fs", {0x65735546, "s3fs"}, true},
      {"FUSE ntfs-3g", {0x65735546, "ntfs-3g"}, false},
      {"FUSE without a subtype", {0x65735546, ""}, false},
      {"a subtype without FUSE", {0xEF53, "sshfs"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(on_network(c.kind), c.on_network) << c.what;
}

TEST(NetworkFs, APathIsOnTheNetworkWhenItsFileSystemIs) {
  auto nfs = [](const std::filesystem::path&) { return std::optional(FsKind{0x6969, ""}); };
  auto unknown = [](const std::filesystem::path&) { return std::optional<FsKind>(); };
  EXPECT_TRUE(path_on_network("/srv/notes", nfs));
  // A file system that can't be told counts as local.
  EXPECT_FALSE(path_on_network("/srv/notes", unknown));

  // The real probe: a temporary folder, and one not made yet below it, are
  // on this machine's own file system.
  test::TempDir dir;
  auto kind = probe_fs_kind(dir.path());
  ASSERT_TRUE(kind);
  EXPECT_FALSE(on_network(*kind));
  // Neither "not" nor "yet" exists, so the probe has to answer for the nearest folder that does.
  auto later = probe_fs_kind(dir.path() / "not" / "yet");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->magic, kind->magic);
  EXPECT_FALSE(path_on_network(dir.path()));
}

}  // namespace
}  // namespace nolvi::kernel::network_fs
