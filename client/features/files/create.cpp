/*
 * Makes new notes, either under the first free "Untitled" name in a folder or under a name the
 * user gave. Both ways take their starting text from the editor's configuration and leave the
 * writing to create_copy_indexed. They treat a taken name differently: the first counts past it,
 * the second reports it.
 */
#include <sys/stat.h>

#include <fmt/format.h>

#include "client/features/editor/editor.hpp"
#include "client/features/files/new_notes.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "markdown/synth.hpp"

namespace nolvi::features::files {
namespace {

// Bounds the search, as each name tried costs a path check and a file lookup.
constexpr int kMaxNumberedNames = 200;
constexpr std::string_view kUntitled = "Untitled";

}  // namespace

// Outliner mode starts a note with front matter, other modes with nothing. The view does not point
// into the local configuration.
Result<std::string_view> new_note_text(kernel::config::AppState& state) {
  auto editor = editor::read_editor_config(state);
  if (!editor) return std::unexpected(std::move(editor.error()));
  if (editor->new_file_mode == editor::NewFileMode::Outliner) return kOutlinerFrontMatter;
  return std::string_view();
}

// The first name has no number: with "Untitled.md" and "Untitled 2.md" present the result is
// "Untitled 3.md". Only the name is returned, without the folder.
Result<std::string> free_name(const std::filesystem::path& root, std::string_view folder,
                              std::string_view stem, std::string_view extension) {
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    std::string name =
        n == 1 ? fmt::format("{}{}", stem, extension) : fmt::format("{} {}{}", stem, n, extension);
    auto file = kernel::fs::resolve_vault_path(root, join_rel_path(folder, name));
    if (!file) return std::unexpected(std::move(file.error()));
    struct stat st {};
    // A link counts as taken even when its target is gone. Nothing is reserved here, so the name
    // can still be taken before the note is created.
    if (::lstat(file->c_str(), &st) != 0) return name;
  }
  return std::unexpected(
      CommandError::invalid_path(fmt::format("no free name for {} in this folder", stem)));
}

Result<NoteRef> create_note_in_folder(PageWrites& writes, std::string_view vault_id,
                                      std::string_view parent) {
  auto root = vaults::resolve_vault_root(*writes.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto name = free_name(*root, parent, kUntitled, ".md");
  if (!name) return std::unexpected(std::move(name.error()));
  const std::string rel_path = join_rel_path(parent, *name);
  // Day pages are made by the journal alone, under their date.
  if (journal::note_day(rel_path)) return std::unexpected(CommandError::journal_day_path());
  auto text = new_note_text(*writes.state);
  if (!text) return std::unexpected(std::move(text.error()));
  // If the name was taken since the search, the error is returned and no further number is tried.
  return create_copy_indexed(writes, vault_id, *root, rel_path, *text);
}

Result<NoteRef> create_named_note(PageWrites& writes, std::string_view vault_id,
                                  std::string_view name) {
  auto root = vaults::resolve_vault_root(*writes.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto file_name = note_file_name(name);
  if (!file_name) return std::unexpected(std::move(file_name.error()));
  auto base = new_note_text(*writes.state);
  if (!base) return std::unexpected(std::move(base.error()));
  // The title comes from the checked file name, not the raw input, so the heading matches the
  // file.
  const std::string title = note_title(*file_name);
  const std::string text = markdown::synth::append_title(*base, title);
  auto made = create_copy_indexed(writes, vault_id, *root, *file_name, text);
  // Only a taken name is reworded, with the title for the user; other errors pass through
  // unchanged.
  if (!made && made.error().is_io(IoErrorKind::AlreadyExists)) {
    return std::unexpected(CommandError::note_name_taken(title));
  }
  return made;
}

}  // namespace nolvi::features::files
