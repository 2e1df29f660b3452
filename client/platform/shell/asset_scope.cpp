/*
 * Reduces granted folders and queried paths to the same lexical normal form, so a query is a
 * component-wise prefix test against a grant list guarded by one mutex.
 */
#include "client/platform/shell/asset_scope.hpp"

#include <algorithm>

namespace nolvi::platform::shell {
namespace stdfs = std::filesystem;

std::expected<void, std::string> AssetScope::allow_directory(const stdfs::path& folder,
                                                             bool recursive) {
  if (folder.empty() || !folder.is_absolute()) {
    return std::unexpected("an asset scope folder must be an absolute path: " + folder.string());
  }
  stdfs::path normal = folder.lexically_normal();
  // "/a/b/" normalizes with an empty last component, which would fail to match "/a/b/c";
  // parent_path() drops it, leaving "/a/b".
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  std::lock_guard lock(mutex_);
  auto same = std::find_if(grants_.begin(), grants_.end(),
                           [&](const Grant& g) { return g.folder == normal; });
  if (same != grants_.end()) {
    // A repeated grant can widen a folder to recursive but not narrow it.
    same->recursive = same->recursive || recursive;
  } else {
    grants_.push_back({std::move(normal), recursive});
  }
  return {};
}

bool AssetScope::allows(const stdfs::path& path) const {
  if (!path.is_absolute()) return false;
  const stdfs::path normal = path.lexically_normal();
  std::lock_guard lock(mutex_);
  for (const Grant& g : grants_) {
    // Whole components are compared, so "/a/bc" does not match a grant for "/a/b".
    auto [grant_end, path_at] =
        std::mismatch(g.folder.begin(), g.folder.end(), normal.begin(), normal.end());
    if (grant_end != g.folder.end()) continue;
    // The folder itself; anything deeper only under a recursive grant (the
    // normal form has no ".." left that could lead back out).
    const bool itself =
        path_at == normal.end() || (path_at->empty() && std::next(path_at) == normal.end());
    // A deeper path under a non-recursive grant continues the loop, since a later grant may cover
    // it.
    if (itself || g.recursive) return true;
  }
  return false;
}

std::vector<AssetScope::Grant> AssetScope::grants() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released.
  return grants_;
}

}  // namespace nolvi::platform::shell
