#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "client/kernel/fs/vault_parent.hpp"

// Telling which folder holds each of many page paths below one root, in a
// row, with the answers of `look_at_parent_in_vault`: for a pass that
// notes where many page files are, most of them in the folder of the page
// before. The folders of the last path looked at stay open, and each is
// checked again at every look, by one look at its name in the folder
// above it, to be the very folder it was (its device, inode and birth
// time, and its type, mode and owner, so that a folder that would no
// longer open is not kept either): a folder renamed aside, made anew,
// mounted over or replaced by a link since is opened afresh, without
// following a link, as a fresh look opens it.
//
//   fs::ParentLooks looks(root);
//   for (...) if (auto look = looks.look(rel); look && !look->entry_absent) note(look->folder);
namespace nolvi::kernel::fs {

class ParentLooks {
 public:
  explicit ParentLooks(std::filesystem::path root);

  // What `look_at_parent_in_vault(root, rel)` answers now: the same
  // identity and absence, the same refusals and errors (a path whose look
  // meets anything out of the ordinary is looked at that way, afresh).
  Result<ParentLook> look(std::string_view rel);

 private:
  // What a folder was when it was opened, for telling it again.
  struct Seen {
    FolderIdentity identity;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::optional<std::int64_t> changed_ns;
    friend bool operator==(const Seen&, const Seen&) = default;
  };
  // One open folder: the root first, then the folders of the last path
  // looked at, each below the one before it by `name`.
  struct Held {
    std::string name;
    UniqueFd fd;
    Seen seen;
  };

  // The fast look; false when the path is to be looked at afresh.
  bool look_held(std::string_view rel, ParentLook& out);
  // Whether the root folder standing at the root's path now is the one held
  // (opened again when it is not); false when it can't be opened.
  bool hold_root();

  std::filesystem::path root_;
  std::vector<Held> held_;
};

}  // namespace nolvi::kernel::fs
