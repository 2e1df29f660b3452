/*
 * Turns a list of deleted paths into register entries, where the missing destination marks each
 * one as deleted and not moved.
 */
#include "client/features/files/lifecycle.hpp"

namespace nolvi::features::files {

std::vector<TransitionEntry> delete_transition_entries(const std::vector<std::string>& deleted) {
  std::vector<TransitionEntry> entries;
  entries.reserve(deleted.size());
  for (const std::string& path : deleted) entries.push_back(TransitionEntry{path, std::nullopt});
  return entries;
}

}  // namespace nolvi::features::files
