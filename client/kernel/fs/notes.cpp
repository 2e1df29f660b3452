#include "client/kernel/fs/notes.hpp"

#include <algorithm>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/kernel/fs/names.hpp"

namespace nolvi::kernel::fs {
namespace {

// Its warnings go out under the page files' target, the one log filters
// name note listings by.
constexpr std::string_view kTarget = "nolvi_client_lib::features::files";

constexpr std::string_view kMd = ".md";

}  // namespace

std::string note_title(std::string_view rel_path) {
  auto cut = rel_path.rfind('/');
  std::string_view last = cut == std::string_view::npos ? rel_path : rel_path.substr(cut + 1);
  if (last.size() > kMd.size() && last.ends_with(kMd)) last.remove_suffix(kMd.size());
  return std::string(last);
}

Result<std::vector<NoteRef>> collect_note_paths(const std::filesystem::path& root,
                                                DirReader& reader) {
  std::vector<NoteRef> notes;
  auto walked = walk_tree(
      root,
      [&](const WalkEntry& entry) {
        // Hidden entries, and everything inside a hidden folder, are no
        // part of a listing.
        if (entry.name.starts_with('.')) return Descend::Skip;
        if (entry.type != EntryType::File) return Descend::Into;
        if (auto rel = note_rel_of(entry.rel)) {
          std::string name = note_title(*rel);
          notes.push_back(NoteRef{std::move(*rel), std::move(name)});
        } else if (is_markdown_name(entry.name)) {
          // Only a path that can't be text is left out here; the log names
          // it by hash, since it can't be shown as it is.
          auto shown = vault_rel_of(entry.rel);
          log::warn(kTarget, "note path is not valid UTF-8; omitting it from the listing",
                    {{"path", shown ? *shown : base::redacted_path(entry.path)}});
        }
        return Descend::Into;
      },
      reader);
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::sort(notes.begin(), notes.end(),
            [](const NoteRef& a, const NoteRef& b) { return a.rel_path < b.rel_path; });
  return notes;
}

}  // namespace nolvi::kernel::fs
