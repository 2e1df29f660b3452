#include "client/features/files/lifecycle.hpp"

namespace nolvi::features::files {

std::vector<TransitionEntry> delete_transition_entries(const std::vector<std::string>& deleted) {
  std::vector<TransitionEntry> entries;
  entries.reserve(deleted.size());
  for (const std::string& path : deleted) entries.push_back(TransitionEntry{path, std::nullopt});
  return entries;
}

void nudge_changed_path(const platform::shell::StateRegistry& states,
                        const LifecycleRecord& record) {
  if (!record.recorded) return;
  auto sink = states.try_get<ChangedPathSink>();
  if (!sink) return;
  sink->note_changed_path(record.rel_path);
}

}  // namespace nolvi::features::files
