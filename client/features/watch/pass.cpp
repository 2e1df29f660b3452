#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "client/base/log.hpp"
#include "client/features/watch/watch.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::watch::observed {
namespace {

namespace stdfs = std::filesystem;
namespace fs = kernel::fs;
using lifecycle::PathSet;

constexpr std::string_view kTarget = "nolvi_client_lib::features::watch::observed";

using Walked = std::vector<std::pair<std::string, FileIdentity>>;

// One run's walks, so that a folder is walked at most once.
class WalkCache {
 public:
  explicit WalkCache(const stdfs::path& root) : root_(root) {}
  const Walked& walk(const std::string& rel, const stdfs::path& folder) {
    auto it = walks_.find(rel);
    if (it == walks_.end()) it = walks_.emplace(rel, scan_files(root_, folder)).first;
    return it->second;
  }

 private:
  const stdfs::path& root_;
  std::unordered_map<std::string, Walked> walks_;
};

bool is_under(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path[folder.size()] == '/' && path.starts_with(folder);
}

// Whether the map holds a page below `folder`.
bool observed_under(const ObservedFiles& map, std::string_view folder) {
  auto it = map.by_path().lower_bound(std::string(folder) + "/");
  return it != map.by_path().end() && is_under(it->first, folder);
}

// What stands at a page path, as one lstat (which follows no link at its
// place) saw it.
struct Look {
  enum class Kind : std::uint8_t {
    Refused,  // the vault path rules refuse the path
    Absent,   // certainly not there
    Folder,
    File,   // a regular file, with its identity
    Other,  // anything else, or an entry that could not be examined
  };
  Kind kind = Kind::Refused;
  stdfs::path file;  // the root joined with the path, unless refused
  FileIdentity id;   // File only
};

// The page paths of one pass, checked with one set of vault path checks for
// the whole pass: a batch names many pages of the same few folders, and
// each folder on the way is looked at once instead of at every look at a
// path. Every look at the path's own entry is made afresh.
class PassPaths {
 public:
  explicit PassPaths(const stdfs::path& root) : checks_(root) {}

  Look look(std::string_view rel) {
    Look out;
    auto file = checks_.resolve(rel);
    if (!file) return out;
    out.file = std::move(*file);
    struct stat st {};
    if (::lstat(out.file.c_str(), &st) != 0) {
      out.kind = errno == ENOENT ? Look::Kind::Absent : Look::Kind::Other;
    } else if (S_ISDIR(st.st_mode)) {
      out.kind = Look::Kind::Folder;
    } else if (S_ISREG(st.st_mode)) {
      out.kind = Look::Kind::File;
      out.id = FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                            static_cast<std::uint64_t>(st.st_ino)};
    } else {
      out.kind = Look::Kind::Other;
    }
    return out;
  }
  // False only when the path is certainly absent: refused or unexamined
  // paths may exist, so a doubt never reports a page as gone.
  bool absent(std::string_view rel) { return look(rel).kind == Look::Kind::Absent; }
  std::optional<stdfs::path> resolve(std::string_view rel) {
    auto file = checks_.resolve(rel);
    if (!file) return std::nullopt;
    return std::move(*file);
  }

 private:
  fs::VaultPathChecks checks_;
};

// The files of a folder that is new to the vault, matched by identity with
// the observed pages they were before.
void match_new_folder(PassPaths& paths, const std::string& folder, const Walked& walked,
                      const ObservedFiles& map, const PathSet& known, const PathSet& single,
                      std::vector<PathChange>& added, bool& folder_flag) {
  std::vector<std::pair<std::string, std::string>> pairs;  // (was, is)
  std::set<std::string> sources;
  for (const auto& [file, id] : walked) {
    const std::string_view rest = std::string_view(file).substr(folder.size() + 1);
    auto was = map.unique_path_for(id);
    if (!was || was->size() <= rest.size() + 1) continue;
    const std::size_t cut = was->size() - rest.size() - 1;
    if ((*was)[cut] != '/' || !std::string_view(*was).ends_with(rest)) continue;
    std::string source = was->substr(0, cut);
    if (source == folder || !paths.absent(*was)) continue;
    pairs.emplace_back(*was, file);
    sources.insert(std::move(source));
  }
  if (pairs.empty()) return;
  // Counted before single-file changes are left out: the folder moved when
  // every match came from one folder that is gone.
  const bool whole = sources.size() == 1 && paths.absent(*sources.begin());
  std::erase_if(pairs, [&](const auto& pair) { return single.contains(pair.first); });
  if (!whole) {
    for (auto& [was, is] : pairs) added.emplace_back(Rename{was, is, false});
    return;
  }
  std::set<std::string_view> moved;
  for (auto& [was, is] : pairs) {
    moved.insert(was);
    added.emplace_back(Rename{was, is, true});
  }
  const std::string& source = *sources.begin();
  for (auto it = lifecycle::range_under(known, source); it != known.end() && is_under(*it, source);
       ++it) {
    if (!moved.contains(*it) && map.by_path().contains(*it) && paths.absent(*it)) {
      added.emplace_back(Presence{*it, true});
    }
  }
  folder_flag = true;
}

// The map after the batch: pages gone leave it, the files of touched
// folders (and touched note files) are recorded with their identities.
void refresh(ObservedFiles& map, const stdfs::path& root, const std::set<std::string>& changed,
             PassPaths& paths, WalkCache& walks) {
  for (const std::string& rel : changed) {
    const Look at = paths.look(rel);
    switch (at.kind) {
      case Look::Kind::Folder:
        for (const auto& [path, id] : walks.walk(rel, at.file)) {
          auto was = map.unique_path_for(id);
          if (was && *was != path && paths.absent(*was)) map.remove(*was);
          map.insert(path, id);
        }
        break;
      case Look::Kind::Absent: map.remove(rel); break;
      case Look::Kind::File:
        // A page created or changed by itself: recorded, so that a later
        // move of it can be matched too.
        if (fs::note_rel_path(at.file, root)) map.insert(rel, at.id);
        break;
      case Look::Kind::Refused:
      case Look::Kind::Other: break;
    }
  }
}

}  // namespace

std::vector<stdfs::path> presence_and_identity_pass(WatchState& state, std::uint64_t generation,
                                                    std::string_view vault_id,
                                                    const stdfs::path& root,
                                                    const std::vector<stdfs::path>& changed,
                                                    const PathSet& known, ChangeList& list) {
  // Held to the end, so arming and episodes wait for the pass.
  auto slot = state.observed.lock_unbroken();
  if (!slot) return {};
  std::optional<ObservedFiles>& held = **slot;
  ObservedFiles* map = held && held->valid_for(vault_id, generation) ? &*held : nullptr;

  // What the event kinds already account for.
  PathSet touched;
  PathSet single;
  for (const PathChange& change : list.changes) {
    if (const auto* p = std::get_if<Presence>(&change)) {
      touched.insert(p->path);
      single.insert(p->path);
    } else {
      const auto& r = std::get<Rename>(change);
      touched.insert(r.from);
      touched.insert(r.to);
    }
  }

  // The batch's paths below the root, each once.
  std::set<std::string> rels;
  for (const stdfs::path& path : changed) {
    if (auto rel = fs::vault_rel_path(path, root)) rels.insert(std::move(*rel));
  }

  // Each path the list does not account for.
  std::vector<PathChange> added;
  bool folder_flag = false;
  PassPaths paths(root);
  WalkCache walks(root);
  for (const std::string& rel : rels) {
    if (touched.contains(rel) || lifecycle::has_path_under(touched, rel)) continue;
    const Look at = paths.look(rel);
    if (at.kind == Look::Kind::Refused) continue;
    if (at.kind == Look::Kind::Absent) {
      if (map == nullptr) continue;
      if (map->by_path().contains(rel)) {
        added.emplace_back(Presence{rel, false});
      } else if (observed_under(*map, rel) && lifecycle::has_path_under(known, rel)) {
        for (PathChange& change : lifecycle::paths_under(known, rel)) {
          added.push_back(std::move(change));
          folder_flag = true;
        }
      }
      continue;
    }
    if (map == nullptr || at.kind != Look::Kind::Folder || lifecycle::has_path_under(known, rel)) {
      continue;
    }
    match_new_folder(paths, rel, walks.walk(rel, at.file), *map, known, single, added, folder_flag);
  }

  // A page that moved is not also gone.
  std::set<std::string> sources;
  for (const PathChange& change : added) {
    if (const auto* r = std::get_if<Rename>(&change)) sources.insert(r->from);
  }
  std::erase_if(added, [&](const PathChange& change) {
    const auto* p = std::get_if<Presence>(&change);
    return p != nullptr && sources.contains(p->path);
  });

  // The paths the new changes name.
  std::set<std::string> named;
  for (const PathChange& change : added) {
    if (const auto* p = std::get_if<Presence>(&change)) {
      named.insert(p->path);
    } else {
      const auto& r = std::get<Rename>(change);
      named.insert(r.from);
      named.insert(r.to);
    }
  }
  std::vector<stdfs::path> out;
  for (const std::string& rel : named) {
    if (auto file = paths.resolve(rel)) out.push_back(std::move(*file));
  }

  // Logs what the pass found and hands it to the list.
  if (!added.empty()) {
    log::info(kTarget, "the presence-and-identity pass classified what the batch's kinds did not",
              {{"events", added.size()}});
  }
  for (PathChange& change : added) list.changes.push_back(std::move(change));
  list.folder = list.folder || folder_flag;

  // The map learns what the batch touched.
  if (map != nullptr) {
    std::set<std::string> refreshed = std::move(named);
    refreshed.insert(rels.begin(), rels.end());
    refreshed.insert(touched.begin(), touched.end());
    refresh(*map, root, refreshed, paths, walks);
  }
  return out;
}

}  // namespace nolvi::features::watch::observed
