/*
 * Measures a vault and its store folder by walking both with one shared depth-first routine. The
 * routine only finds entries; the visitor passed to it decides what counts and which folders to
 * enter. The vault walk collects a sorted file list and logs what it had to skip, while the store
 * walk adds sizes straight into the summary. In both, an unreadable entry sets `partial` and the
 * walk goes on, so the summary itself fails only when the vault root or store path can't be
 * resolved.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/storage/storage.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/fs/names.hpp"

namespace nolvi::features::storage {

namespace {

namespace stdfs = std::filesystem;
using kernel::fs::DirReader;
using kernel::fs::EntryType;

// One entry met on the way down.
struct Met {
  stdfs::path path;
  // Borrowed from the folder listing, so it is valid only during the visit; a visitor that keeps
  // the name must copy it.
  const std::string& name;
  EntryType type;
  std::size_t depth;  // 1 for an entry of the start folder
};

// Visits every entry below `start` depth first, parents before children,
// going on past folders that can't be read (each handed to `unreadable`).
// `visit` answers whether to descend into a folder.
void walk_on(const stdfs::path& start, DirReader& reader,
             const std::function<bool(const Met&)>& visit,
             const std::function<void(const CommandError&)>& unreadable) {
  struct Pending {
    stdfs::path folder;
    std::size_t depth;
  };
  // An explicit stack instead of recursion, so deeply nested folders do not use up the call stack.
  std::vector<Pending> stack{{start, 0}};
  while (!stack.empty()) {
    Pending at = std::move(stack.back());
    stack.pop_back();
    // True for the start folder alone, the one folder that may be reached through a link.
    auto entries = reader.read(at.folder, at.depth == 0);
    if (!entries) {
      unreadable(entries.error());
      continue;
    }
    // Pushed in reverse so the folder's entries are visited in listing order.
    std::vector<Pending> below;
    for (const kernel::fs::DirEntry& e : *entries) {
      stdfs::path path = at.folder / e.name;
      // Met holds its own copy of the path, so moving `path` afterwards is fine. A true answer has
      // an effect for folders only.
      if (visit(Met{path, e.name, e.type, at.depth + 1}) && e.type == EntryType::Folder) {
        below.push_back({std::move(path), at.depth + 1});
      }
    }
    for (auto it = below.rbegin(); it != below.rend(); ++it) stack.push_back(std::move(*it));
  }
}

std::optional<std::uint64_t> millis_since_epoch(const struct stat& st) {
  // Must come before the cast, which would turn a negative time into a huge unsigned one.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  // Whole milliseconds, the rest dropped: 1 s and 2,500,000 ns give 1002.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

constexpr std::string_view kHistoryPrefix = "history.db";

}  // namespace

namespace walk {

VaultWalk walk_vault(const stdfs::path& root, DirReader& reader) {
  VaultWalk out;
  walk_on(
      root, reader,
      [&](const Met& e) {
        // Tested before the type, so a hidden folder is not entered and nothing beneath it is
        // seen. The root is never handed to the visitor, so its own name may begin with a dot.
        if (e.name.starts_with('.')) return false;
        // Folders are entered but not listed; what is neither file nor folder is passed over
        // without setting `partial`.
        if (e.type != EntryType::File) return e.type == EntryType::Folder;
        if (kernel::fs::is_own_temp_file(e.path)) return false;
        const std::string shown = kernel::fs::log_path(e.path, root);
        auto rel = kernel::fs::vault_rel_path(e.path, root);
        if (!rel) {
          log::warn(kLogTarget, kUnrepresentable, {{"path", shown}});
          out.partial = true;
          return false;
        }
        struct stat st {};
        // Does not follow links, so a file swapped for a link since the listing is caught by the
        // type check below. A file deleted in between fails here and makes the result partial.
        if (::lstat(e.path.c_str(), &st) != 0) {
          // Saved at once, since later calls may overwrite errno.
          const int error = errno;
          log::warn(kLogTarget, kSizeUnreadable,
                    {{"path", shown}, {"error", IoError::from_errno(error).text()}});
          out.partial = true;
          return false;
        }
        // Replaced by something else since the listing: not an ordinary file.
        if (!S_ISREG(st.st_mode)) return false;
        // Must be worked out before `rel` is moved into the record below.
        const bool note = is_note_path(*rel);
        out.files.push_back(VaultFile{millis_since_epoch(st), std::move(*rel),
                                      static_cast<std::uint64_t>(st.st_size), note});
        return false;
      },
      [&](const CommandError& error) {
        log::warn(kLogTarget, kUnreadable, {{"error", error.message()}});
        out.partial = true;
      });
  // The walk's order is not byte order: "b.md" in the root is met before "a/c.md", yet sorts after
  // it.
  std::stable_sort(out.files.begin(), out.files.end(),
                   [](const VaultFile& a, const VaultFile& b) { return a.rel_path < b.rel_path; });
  return out;
}

}  // namespace walk

Json write_summary(const StorageSummary& s) {
  return Json{{"notes_count", s.notes_count},
              {"notes_bytes", s.notes_bytes},
              {"attachments_count", s.attachments_count},
              {"attachments_bytes", s.attachments_bytes},
              {"app_data_bytes", s.app_data_bytes},
              {"history_bytes", s.history_bytes},
              {"total_bytes", s.total_bytes},
              {"partial", s.partial}};
}

Result<StorageSummary> storage_summary(kernel::config::AppState& state,
                                       const stdfs::path& data_root, std::string_view vault_id,
                                       DirReader& reader) {
  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto store = kernel::cache_db::vault_store_dir(data_root, vault_id);
  if (!store) return std::unexpected(std::move(store.error()));

  StorageSummary out;
  const walk::VaultWalk files = walk::walk_vault(*root, reader);
  for (const walk::VaultFile& f : files.files) {
    if (f.is_note) {
      ++out.notes_count;
      out.notes_bytes += f.size_bytes;
    } else {
      ++out.attachments_count;
      out.attachments_bytes += f.size_bytes;
    }
  }
  // Assigned before the store walk, which only ever sets it to true; assigned later, it would wipe
  // out a failure found there.
  out.partial = files.partial;

  struct stat st {};
  // A store folder that does not exist adds nothing and is not partial. Here a link to the folder
  // is followed.
  if (::stat(store->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    walk_on(
        *store, reader,
        [&](const Met& e) {
          // No test for hidden or temporary names here, so they count towards the store's size.
          if (e.type != EntryType::File) return e.type == EntryType::Folder;
          struct stat file {};
          if (::lstat(e.path.c_str(), &file) != 0) {
            out.partial = true;
            return false;
          }
          if (!S_ISREG(file.st_mode)) return false;
          const auto size = static_cast<std::uint64_t>(file.st_size);
          // The history store and every side file named after it: its
          // journal, a copy set aside after corruption.
          if (e.depth == 1 && e.name.starts_with(kHistoryPrefix) && base::is_valid_utf8(e.name)) {
            out.history_bytes += size;
          } else {
            out.app_data_bytes += size;
          }
          return false;
        },
        [&](const CommandError&) { out.partial = true; });
  }
  // Each measured file went into exactly one of these sums during its walk, so adding them counts
  // nothing twice within a walk.
  out.total_bytes =
      out.notes_bytes + out.attachments_bytes + out.app_data_bytes + out.history_bytes;
  return out;
}

}  // namespace nolvi::features::storage
