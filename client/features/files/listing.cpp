#include <algorithm>

#include "client/base/log.hpp"
#include "client/features/files/files.hpp"
#include "client/kernel/fs/names.hpp"

namespace nolvi::features::files {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::files";

}  // namespace

Result<std::vector<NoteRef>> collect_note_paths(const std::filesystem::path& root,
                                                kernel::fs::DirReader& reader) {
  std::vector<NoteRef> notes;
  auto walked = kernel::fs::walk_tree(
      root,
      [&](const kernel::fs::WalkEntry& entry) {
        if (entry.name.starts_with('.')) return kernel::fs::Descend::Skip;
        if (entry.type != kernel::fs::EntryType::File) return kernel::fs::Descend::Into;
        if (auto rel = kernel::fs::note_rel_path(entry.path, root)) {
          std::string name = note_title(*rel);
          notes.push_back(NoteRef{std::move(*rel), std::move(name)});
        } else if (kernel::fs::is_markdown_path(entry.path)) {
          // Only a path that can't be text is left out here; the log names
          // it by hash, since it can't be shown as it is.
          auto shown = kernel::fs::vault_rel_path(entry.path, root);
          log::warn(kTarget, "note path is not valid UTF-8; omitting it from the listing",
                    {{"path", shown ? *shown : base::redacted_path(entry.path)}});
        }
        return kernel::fs::Descend::Into;
      },
      reader);
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::sort(notes.begin(), notes.end(),
            [](const NoteRef& a, const NoteRef& b) { return a.rel_path < b.rel_path; });
  return notes;
}

}  // namespace nolvi::features::files
