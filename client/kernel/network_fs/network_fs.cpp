#include "client/kernel/network_fs/network_fs.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>

#include "client/base/echo.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/kernel/config/warnings.hpp"
#include "client/kernel/paths.hpp"

namespace nolvi::kernel::network_fs {
namespace {

// The folder of a configured vault, as written in the vault list.
Result<std::string> vault_folder(config::AppState& state, const std::string& id) {
  auto list = config::vaults(state);
  if (!list) return std::unexpected(std::move(list.error()));
  for (auto& v : *list)
    if (v.id == id) return std::move(v.path);
  return std::unexpected(CommandError::vault("unknown vault: " + base::echoed(id)));
}

constexpr std::int64_t kFuseMagic = 0x65735546;

// The magic numbers of network file systems (linux/magic.h and the file
// systems' own sources).
constexpr std::array<std::int64_t, 10> kNetworkMagics = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x5346414F,  // AFS (OpenAFS)
    0x6B414653,  // AFS (kAFS)
    0x73757245,  // Coda
    0x00C36400,  // Ceph
    0x01021997,  // 9P
    0x564C,      // NCP
};

// FUSE file systems that reach another machine, by their subtype.
constexpr std::array<std::string_view, 14> kNetworkFuse = {
    "sshfs",     "rclone",    "s3fs",   "gcsfuse",  "goofys",     "davfs", "davfs2",
    "curlftpfs", "glusterfs", "cephfs", "smbnetfs", "gvfsd-fuse", "afuse", "moosefs"};

// Unescapes a mount table field (a space is written "\040").
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The FUSE subtype of the mount that holds `path`, from the mount table:
// the entry whose mount point is the longest prefix of the path and whose
// device number is the path's.
std::string fuse_subtype_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::ifstream table("/proc/self/mountinfo");
  std::string line, best_type;
  std::size_t best_len = 0;
  const std::string target = path.string();
  while (std::getline(table, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super
    std::istringstream in(line);
    std::string id, parent, devno, root, point;
    if (!(in >> id >> parent >> devno >> root >> point)) continue;
    const auto colon = devno.find(':');
    if (colon == std::string::npos) continue;
    const unsigned long major = std::strtoul(devno.substr(0, colon).c_str(), nullptr, 10);
    const unsigned long minor = std::strtoul(devno.substr(colon + 1).c_str(), nullptr, 10);
    if (major != ::major(st.st_dev) || minor != ::minor(st.st_dev)) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    if (!(rest >> type)) continue;
    const std::string mount_point = unescape_mount_field(point);
    const bool under = target == mount_point || mount_point == "/" ||
                       (target.starts_with(mount_point) && target[mount_point.size()] == '/');
    if (!under || mount_point.size() < best_len) continue;
    best_len = mount_point.size();
    best_type = type;
  }
  if (best_type.starts_with("fuse.")) return best_type.substr(5);
  return {};
}

}  // namespace

bool on_network(const FsKind& kind) {
  if (std::find(kNetworkMagics.begin(), kNetworkMagics.end(), kind.magic) != kNetworkMagics.end())
    return true;
  if (kind.magic != kFuseMagic) return false;
  return std::find(kNetworkFuse.begin(), kNetworkFuse.end(), kind.fuse_subtype) !=
         kNetworkFuse.end();
}

std::optional<FsKind> probe_fs_kind(const std::filesystem::path& path) {
  // A folder not made yet lies on the file system of its nearest parent.
  std::filesystem::path at = path;
  struct statfs info {};
  while (::statfs(at.c_str(), &info) != 0) {
    if (errno != ENOENT || !at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
  FsKind kind;
  // The field's type differs between platforms; only its low 32 bits hold
  // a magic number.
  kind.magic = static_cast<std::int64_t>(static_cast<std::uint32_t>(info.f_type));
  if (kind.magic == kFuseMagic) kind.fuse_subtype = fuse_subtype_of(at);
  return kind;
}

bool path_on_network(const std::filesystem::path& path, const FsKindProbe& probe) {
  auto kind = probe(path);
  return kind && on_network(*kind);
}

Result<void> dismiss_network_warning(config::AppState& state,
                                     const std::optional<std::string>& vault_id) {
  std::string folder;
  if (vault_id) {
    auto found = vault_folder(state, *vault_id);
    if (!found) return std::unexpected(std::move(found.error()));
    folder = std::move(*found);
  } else {
    folder = paths::data_dir().string();
  }
  return config::dismiss_root(state, config::kDismissedNetworkRoots, folder);
}

}  // namespace nolvi::kernel::network_fs
