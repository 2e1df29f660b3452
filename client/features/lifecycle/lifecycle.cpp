/*
 * Begins in-app transitions through the registered source and answers folder questions over sorted
 * path sets. The folder functions share one scheme: `range_under` finds the start, and `is_under`
 * ends the walk at the first path outside the folder.
 */
#include "client/features/lifecycle/lifecycle.hpp"

namespace nolvi::features::lifecycle {

Result<std::unique_ptr<Transition>> record_in_app_transition(
    const platform::shell::StateRegistry& states, std::string_view vault_id,
    const std::filesystem::path& root) {
  auto source = states.try_get<TransitionSource>();
  // A null pointer inside a successful result means untracked; it is not an error.
  if (!source) return std::unique_ptr<Transition>();
  return source->begin(vault_id, root);
}

PathSet::const_iterator range_under(const PathSet& paths, std::string_view folder) {
  std::string key(folder);
  // Without the slash the search for `notes` could land on `notes.md`, which sorts before
  // `notes/a.md`, and the walk would stop at once.
  key += '/';
  return paths.lower_bound(key);
}

namespace {
bool is_under(std::string_view path, std::string_view folder) {
  // The size test comes first, as it keeps the index within `path`.
  return path.size() > folder.size() && path[folder.size()] == '/' && path.starts_with(folder);
}
}  // namespace

bool has_path_under(const PathSet& paths, std::string_view folder) {
  auto it = range_under(paths, folder);
  return it != paths.end() && is_under(*it, folder);
}

std::vector<PathChange> paths_under(const PathSet& paths, std::string_view folder) {
  std::vector<PathChange> out;
  for (auto it = range_under(paths, folder); it != paths.end() && is_under(*it, folder); ++it) {
    out.emplace_back(Presence{*it, true});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> renamed_paths_under(const PathSet& paths,
                                                                     std::string_view from,
                                                                     std::string_view to) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = range_under(paths, from); it != paths.end() && is_under(*it, from); ++it) {
    // The remainder keeps its slash: `a/b.md` from `a` to `c` gives `c` + `/b.md`.
    out.emplace_back(*it, std::string(to) + it->substr(from.size()));
  }
  return out;
}

}  // namespace nolvi::features::lifecycle
