/*
 * Finds recovery slots whose page is gone from the vault, and turns such a slot back into a page.
 * list_orphaned walks the vault's recovery folder, parses each file and keeps those whose recorded
 * path is absent by exact name. recover_draft reads one slot, makes the folder and the page, and
 * only then clears the slot.
 */
#include <algorithm>
#include <system_error>

#include "client/features/recovery/recovery.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::recovery::orphans {
namespace {

namespace stdfs = std::filesystem;

// Whether the page is missing from the vault folder. Beyond the probe's
// definite absence, each name on the way must be listed by its folder byte
// for byte: a disk that ignores letter case finds "Notes/A.md" when only
// "Notes/a.md" is there, which is not the page the slot was written for.
bool page_absent(const stdfs::path& root, std::string_view rel_path,
                 const PresenceProbe& may_exist) {
  if (!may_exist(root, rel_path)) return true;
  stdfs::path walked = root;
  std::string_view rest = rel_path;
  // For "Notes/a.md" the first round checks root/Notes and leaves "a.md". The second finds no
  // slash, checks root/Notes/a.md and empties the rest, which ends the loop.
  while (!rest.empty()) {
    const auto cut = rest.find('/');
    walked /= std::string(rest.substr(0, cut));
    if (!files::entry_exists_exactly(walked)) return true;
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  return false;
}

// The orphan one file of the recovery folder stands for, if any.
std::optional<files::NoteRef> orphan_entry(const stdfs::path& root, const stdfs::path& file,
                                           const PresenceProbe& may_exist) {
  auto bytes = kernel::fs::read_if_present(file);
  if (!bytes) return std::nullopt;
  auto record = slots::parse(*bytes);
  // The path comes from the record, as the file name is only a hash of it. Files that can't be
  // read or parsed are skipped and don't fail the list.
  if (!record || !page_absent(root, record->rel_path, may_exist)) return std::nullopt;
  return files::NoteRef{record->rel_path, files::note_title(record->rel_path)};
}

}  // namespace

Result<std::vector<files::NoteRef>> list_orphaned(kernel::config::AppState& state,
                                                  const SlotStore& store, std::string_view vault_id,
                                                  const PresenceProbe& may_exist) {
  auto root = vaults::lookup_vault_path(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  std::vector<files::NoteRef> found;
  auto dir = slots::recovery_dir(store, vault_id);
  if (!dir) return found;
  std::error_code ec;
  stdfs::directory_iterator it(*dir, ec);
  // A recovery folder that can't be opened, for instance because it doesn't exist, means an empty
  // list and not an error.
  if (ec) return found;
  // If advancing fails, the iterator becomes the end iterator and the notes found so far are
  // returned.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (auto note = orphan_entry(*root, it->path(), may_exist)) found.push_back(std::move(*note));
  }
  // Directory order is unspecified, so sorting keeps the answer stable. Byte order puts "B.md"
  // before "a.md".
  std::stable_sort(
      found.begin(), found.end(),
      [](const files::NoteRef& a, const files::NoteRef& b) { return a.rel_path < b.rel_path; });
  return found;
}

Result<files::NoteRef> recover_draft(files::PageWrites& writes, const SlotStore& store,
                                     std::string_view vault_id, std::string_view rel_path) {
  auto root = vaults::resolve_vault_root(*writes.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto slot = slots::read_slot(store, vault_id, rel_path);
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (!*slot) {
    return std::unexpected(
        CommandError::invalid_path("no unsaved draft is held for " + std::string(rel_path)));
  }
  // Only the check matters, not the resolved path: a refused path must stop the call before
  // folders are made.
  if (auto file = vaults::resolve_note_path(*root, rel_path); !file) {
    return std::unexpected(std::move(file.error()));
  }
  // "Notes/a.md" gives the folder "Notes"; "a.md" gives an empty one, the vault root.
  const auto cut = rel_path.rfind('/');
  const std::string_view folder =
      cut == std::string_view::npos ? std::string_view() : rel_path.substr(0, cut);
  auto made = kernel::fs::open_dir_in_vault(*root, folder, /*create=*/true);
  // Observed before the check below, so that failures are seen too.
  writes.exhaustion.observe_result(vault_id, made);
  if (!made) return std::unexpected(std::move(made.error()));
  auto note =
      files::create_copy_indexed(writes, vault_id, *root, rel_path, (*slot)->record.contents);
  if (!note) return note;
  // Comes last, so a failure in an earlier step leaves the draft in its slot. Comparing
  // generations keeps text that was written to the slot in the meantime.
  if (auto cleared = slots::clear_if_unchanged(store, vault_id, rel_path, (*slot)->generation);
      !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  return note;
}

}  // namespace nolvi::features::recovery::orphans
