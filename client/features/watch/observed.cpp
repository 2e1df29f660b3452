#include <sys/stat.h>

#include <system_error>

#include "client/base/log.hpp"
#include "client/features/watch/watch.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/kernel/fs/walk.hpp"
#include "client/kernel/paths.hpp"

namespace nolvi::features::watch {
namespace {

namespace stdfs = std::filesystem;
namespace fs = kernel::fs;
using platform::watcher::Recursive;
using platform::watcher::Watcher;

constexpr std::string_view kTarget = "nolvi_client_lib::features::watch::observed";

// Reads folders like the system reader, but a folder that can't be read
// counts as empty: one unreadable folder must not hide the rest of the
// vault from the map.
class SkipUnreadable final : public fs::DirReader {
 public:
  Result<std::vector<fs::DirEntry>> read(const stdfs::path& folder, bool start) override {
    auto entries = fs::system_dir_reader().read(folder, start);
    if (!entries) return std::vector<fs::DirEntry>{};
    return entries;
  }
};

void create_folder_quietly(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::create_directories(folder, ec);
}

}  // namespace

void ObservedFiles::insert(std::string path, FileIdentity id) {
  remove(path);
  by_identity_[id].insert(path);
  by_path_.emplace(std::move(path), id);
}

void ObservedFiles::remove(std::string_view path) {
  auto it = by_path_.find(std::string(path));
  if (it == by_path_.end()) return;
  auto set = by_identity_.find(it->second);
  if (set != by_identity_.end()) {
    set->second.erase(it->first);
    if (set->second.empty()) by_identity_.erase(set);
  }
  by_path_.erase(it);
}

std::optional<std::string> ObservedFiles::unique_path_for(const FileIdentity& id) const {
  auto it = by_identity_.find(id);
  if (it == by_identity_.end() || it->second.size() != 1) return std::nullopt;
  return *it->second.begin();
}

namespace observed {

void WatchHandler::operator()(platform::watcher::Batch batch) const {
  batch::handle_batch(*app, generation->load(), vault_id, vault_root, config_path, inbox, batch);
}

CommandError watch_setup_error(const platform::watcher::WatchError& error) {
  return CommandError::io(
      IoError(IoErrorKind::Other, "filesystem watch setup failed: " + error.kind_name()));
}

std::vector<std::pair<std::string, FileIdentity>> scan_files(const stdfs::path& root,
                                                             const stdfs::path& folder) {
  std::vector<std::pair<std::string, FileIdentity>> out;
  SkipUnreadable reader;
  (void)fs::walk_tree(
      folder,
      [&](const fs::WalkEntry& e) {
        if (e.name.starts_with('.')) return fs::Descend::Skip;
        if (e.type != fs::EntryType::File) return fs::Descend::Into;
        auto rel = fs::note_rel_path(e.path, root);
        if (!rel) return fs::Descend::Skip;
        struct stat st {};
        if (::lstat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fs::Descend::Skip;
        out.emplace_back(std::move(*rel), FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                                                       static_cast<std::uint64_t>(st.st_ino)});
        return fs::Descend::Skip;
      },
      reader);
  return out;
}

std::optional<stdfs::path> resolve_in_vault(const stdfs::path& root, std::string_view rel) {
  auto path = fs::resolve_vault_path(root, rel);
  if (!path) return std::nullopt;
  return std::move(*path);
}

Result<void> arm(platform::shell::App& app, const std::optional<ArmedVault>& vault,
                 const stdfs::path& config_path, WatchState& state,
                 std::unique_ptr<Watcher>& watcher) {
  // The configuration file's folder, made when missing, and the path
  // batches are compared with: the canonical folder joined with the name.
  const bool config_has_parent = config_path.has_parent_path();
  if (config_has_parent) create_folder_quietly(config_path.parent_path());
  stdfs::path watched_config = config_path;
  if (config_has_parent && config_path.has_filename()) {
    std::error_code ec;
    stdfs::path parent = stdfs::canonical(config_path.parent_path(), ec);
    if (!ec) watched_config = parent / config_path.filename();
  }

  // The capture inbox, made when missing.
  stdfs::path inbox = kernel::paths::default_inbox_dir();
  create_folder_quietly(inbox);
  {
    std::error_code ec;
    stdfs::path canonical = stdfs::canonical(inbox, ec);
    if (!ec) inbox = std::move(canonical);
  }

  // A watcher whose batches carry the unset generation until the arm
  // is complete.
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(kUnsetGeneration);
  observed::WatchHandler handler{&app,
                                 watched_config,
                                 vault ? std::optional(vault->id) : std::nullopt,
                                 vault ? std::optional(vault->root) : std::nullopt,
                                 inbox,
                                 cell};
  auto fresh = Watcher::create(std::move(handler));
  if (!fresh) return std::unexpected(watch_setup_error(fresh.error()));

  // The watches; the first failure drops the new watcher and leaves the
  // state as it was.
  if (config_has_parent) {
    if (auto ok = (*fresh)->watch(watched_config.parent_path(), Recursive::No); !ok) {
      return std::unexpected(watch_setup_error(ok.error()));
    }
  }
  if (auto ok = (*fresh)->watch(inbox, Recursive::No); !ok) {
    return std::unexpected(watch_setup_error(ok.error()));
  }
  if (vault) {
    if (auto ok = (*fresh)->watch(vault->root, Recursive::Yes); !ok) {
      return std::unexpected(watch_setup_error(ok.error()));
    }
  }

  // This arm's generation; the old watcher stops as it is replaced.
  const std::uint64_t generation = state.generation.fetch_add(1) + 1;
  cell->store(generation);
  watcher = std::move(*fresh);

  // The observed-files map, walked before its lock is taken.
  if (vault) {
    ObservedFiles map(vault->id, generation);
    for (auto& [path, id] : scan_files(vault->root, vault->root)) map.insert(std::move(path), id);
    log::debug(kTarget, "observed-files map built at arm",
               {{"files", map.by_path().size()}, {"generation", generation}});
    if (auto slot = state.observed.lock_unbroken()) **slot = std::move(map);
  } else if (auto slot = state.observed.lock_unbroken()) {
    (**slot).reset();
  }

  // Is this the vault of an open degraded episode? A broken episode
  // lock answers no.
  bool reenter = false;
  if (vault) {
    if (auto slot = state.episode.lock_unbroken()) {
      reenter = **slot && (**slot)->vault_id == vault->id && (**slot)->root == vault->root;
    }
  }

  // A fresh watcher is no longer degraded.
  if (auto slot = state.degraded_vault.lock_unbroken()) (**slot).reset();

  // Last, with the new watcher in place: the episode goes on under this
  // arm's generation, and its old monitor stops.
  if (reenter) episode::enter(app, vault->id, vault->root);
  return {};
}

}  // namespace observed
}  // namespace nolvi::features::watch
