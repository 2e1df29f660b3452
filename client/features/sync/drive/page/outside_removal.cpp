// A page file removed outside the app: a file manager, `rm` or a script
// took it away, while no watcher looked or before the round heard of it.
// Such a removal is taken in as the page's removal, so that the other
// devices remove it too, but only when this device knows the file was
// there holding the page's current state and finds it still gone in a
// round a minute or more after the first that did (on the wall clock, and
// on this process's steady clock); anything less leaves the page to be
// written as before.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "client/base/log.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/page/page.hpp"
#include "client/features/sync/lifecycle/lifecycle.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/vault_parent.hpp"

namespace nolvi::features::sync::drive::page {

std::uint64_t wall_ms(const leg::RoundContext& ctx) {
  if (ctx.inputs.wall_ms) return ctx.inputs.wall_ms();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<void> follow_removal(leg::RoundContext& ctx, std::string_view path) {
  const std::string& local = ctx.inputs.local_id;
  history::capture::retire_after_delete(ctx.inputs.history, ctx.inputs.recovery, local, path);
  if (auto r = state::note_written_path(ctx.inputs.state, local, path); !r) return r;
  return state::note_removed_path(ctx.inputs.state, local, path);
}

namespace {

// How long a file must stay gone after a round first finds it so before a
// later round takes it as removed: far longer than another program's save
// that removes a file before the new one is in place, or a sync tool that
// removes one before it downloads its new bytes, and than a burst of
// rounds run back to back (a token refresh, a round asking for another).
constexpr std::uint64_t kRemovalSettleMs = 60'000;

// Whether anything of the app's own is open for the page at `path`: a
// move or delete it announced, a file move a registry merge owes, an
// adopt-over decision or a path-reuse question. Any of them may account
// for the missing file, and each settles it its own way.
Result<bool> question_open(db::SyncDb& db, std::string_view local, const db::PageId& page,
                           std::string_view path) {
  auto moving = db.path_in_transition(local, path);
  if (!moving || *moving) return moving;
  auto owed = db.page_move_pending(local, page);
  if (!owed || *owed) return owed;
  auto adopted = db.adopted_hash(local, page);
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  if (*adopted) return true;
  auto question = db.pending_identity(local, path);
  if (!question) return std::unexpected(std::move(question.error()));
  return question->has_value();
}

// Whether the round knows the relay holds more for the page than is
// stored here: frames it is still to take in (not covered, cut short, a
// snapshot gap), a failure of the page this round or one standing from an
// earlier round. Another device's change may then be on its way, which
// beats the removal as a stored one does.
Result<bool> more_on_the_relay(leg::RoundContext& ctx, const leg::RoundState& st,
                               const db::PageId& page, std::string_view path) {
  if (st.ingest_set.contains(page) || st.onboard_set.contains(page) ||
      st.unsettled_set.contains(page))
    return true;
  for (const state::PageFailure& failure : st.page_failures)
    if (failure.path == path) return true;
  auto failed = ctx.inputs.sync_db.failed_pages(ctx.inputs.local_id);
  if (!failed) return std::unexpected(std::move(failed.error()));
  return std::binary_search(failed->begin(), failed->end(), page);
}

// Looked at under the file write lock: whether the file is still gone
// from the very folder it was in when the note was taken. A folder gone,
// or one of the same name standing in its place (a mount point whose
// drive is not mounted, a folder made anew), is not where the file was
// removed from; that is logged once a round. A folder made anew may get
// its old inode number back (file systems reuse them), but not its birth
// time; where the file system keeps none, it is taken as the one the file
// was in. A note that does not tell the folder is never enough.
bool gone_from_its_folder(leg::RoundContext& ctx, leg::RoundState& st, const db::OnDiskNote& note,
                          std::string_view path) {
  auto look = kernel::fs::look_at_parent_in_vault(ctx.inputs.folder, path);
  if (look && !look->entry_absent) return false;
  if (look && note.folder && kernel::fs::same_folder(*note.folder, look->folder)) return true;
  if (!st.removal_held_logged) {
    st.removal_held_logged = true;
    log::warn(kLogTarget, kRemovalHeld,
              {{"local_id", ctx.inputs.local_id},
               {"path", path},
               {"error", !look         ? look.error().message()
                         : note.folder ? std::string("another folder stands in its place")
                                       : std::string("its folder was not noted")}});
  }
  return false;
}

// Whether a file last seen in the folder `seen` was on a drive that is not
// mounted now: the name of its folder falls through to an empty folder of
// the vault folder's own file system (the empty mount point), while the
// file was seen on another. Device numbers alone can't tell this from the
// vault's own file system come back under another number (a disk plugged
// in another order, a subvolume mounted anew), whose pages must still be
// written: there the folder standing at the name has entries, or is the
// root, or is the very folder the file was seen in (`seen_right_there`: it
// was in the folder of that name), its inode and birth time kept. A folder
// removed or made anew on the vault's file system keeps its device and is
// not this either; nor is a drive that came back under another device
// number, whose folder is not the vault's file system.
bool seen_on_a_drive_away(const kernel::fs::FoldersOnTheWay& way,
                          const kernel::fs::FolderIdentity& seen, bool seen_right_there) {
  const kernel::fs::FolderIdentity& nearest = way.nearest;
  if (nearest.device != way.root.device || way.nearest_is_root || !way.nearest_empty) return false;
  if (seen.device == nearest.device) return false;
  kernel::fs::FolderIdentity renumbered = seen;
  renumbered.device = nearest.device;
  return !(seen_right_there && kernel::fs::same_folder(renumbered, nearest));
}

void log_drive_away(leg::RoundContext& ctx, leg::RoundState& st, std::string_view path) {
  if (st.drive_away_logged) return;
  st.drive_away_logged = true;
  log::warn(kLogTarget, kDriveAwayHeld,
            {{"local_id", ctx.inputs.local_id},
             {"path", path},
             {"error", "the drive its folder was on is not mounted"}});
}

// Whether the file this device noted at `path` was on a drive that is not
// mounted now. Nothing is written there, lest a stray copy stand in the
// mount point for the user to delete once the drive is away again, and
// nothing is removed: the page waits for its drive. Logged once a round.
bool drive_away(leg::RoundContext& ctx, leg::RoundState& st, const db::OnDiskNote& note,
                std::string_view path) {
  if (!note.folder) return false;
  auto way = kernel::fs::look_along_parent_in_vault(ctx.inputs.folder, path);
  if (!way || !seen_on_a_drive_away(*way, *note.folder, way->nearest_holds_it)) return false;
  log_drive_away(ctx, st, path);
  return true;
}

// A missing file written back: once it is there again, the note taken of
// it is stored afresh, with the folder it is in now and no sighting.
Result<MissingFile> write_back(leg::RoundContext& ctx, const db::PageId& page) {
  if (auto r = ctx.inputs.state.forget_on_disk_stored(ctx.inputs.local_id, page); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = ctx.inputs.state.forget_seen_gone(ctx.inputs.local_id, page); !r)
    return std::unexpected(std::move(r.error()));
  return MissingFile::Write;
}

}  // namespace

Result<bool> folder_on_a_drive_away(
    leg::RoundContext& ctx, std::string_view path,
    std::map<std::string, std::optional<db::OnDiskNote>, std::less<>>& told) {
  auto way = kernel::fs::look_along_parent_in_vault(ctx.inputs.folder, path);
  // Only a folder that could be an empty mount point is worth the notes'
  // look-up: one other pages' notes below it say was another file system.
  if (!way || way->nearest.device != way->root.device || way->nearest_is_root ||
      !way->nearest_empty)
    return false;
  auto known = told.find(way->nearest_path);
  if (known == told.end()) {
    auto seen = ctx.inputs.sync_db.on_disk_note_off_device(ctx.inputs.local_id, way->nearest_path,
                                                           way->nearest.device, way->nearest.inode);
    if (!seen) return std::unexpected(std::move(seen.error()));
    known = told.emplace(way->nearest_path, std::move(*seen)).first;
  }
  const std::optional<db::OnDiskNote>& seen = known->second;
  return seen && seen->folder &&
         seen_on_a_drive_away(*way, *seen->folder,
                              kernel::fs::parent_of(seen->path) == way->nearest_path);
}

Result<bool> waits_for_its_drive(leg::RoundContext& ctx, leg::RoundState& st,
                                 std::string_view path) {
  const std::string_view folder = kernel::fs::parent_of(path);
  auto told = st.drive_away_folders.find(folder);
  if (told == st.drive_away_folders.end()) {
    auto away = folder_on_a_drive_away(ctx, path, st.notes_off_device);
    if (!away) return away;
    told = st.drive_away_folders.emplace(folder, *away).first;
  }
  if (told->second) log_drive_away(ctx, st, path);
  return told->second;
}

Result<MissingFile> settle_missing_file(leg::RoundContext& ctx, leg::RoundState& st,
                                        const db::PageId& page, std::string_view path) {
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  auto note = db.on_disk_note(local, page);
  if (!note) return std::unexpected(std::move(note.error()));
  // Never on this device's disk at this path (a page from another device
  // before its first write here, one a peer renamed whose file has not
  // moved here yet): written, unless its folder is on a drive that is away.
  if (!*note || (*note)->path != path) {
    auto waits = waits_for_its_drive(ctx, st, path);
    if (!waits) return std::unexpected(std::move(waits.error()));
    if (*waits) return MissingFile::Held;
    return write_back(ctx, page);
  }
  // Before anything that writes it back: whatever came in meanwhile is
  // written once the drive is back.
  if (drive_away(ctx, st, **note, path)) return MissingFile::Held;
  auto digest = db.page_state_digest(local, page);
  if (!digest) return std::unexpected(std::move(digest.error()));
  // The page changed since its file was last known on disk: another
  // device's edit beats the removal.
  if (*digest != (*note)->state) return write_back(ctx, page);
  // Only a live register of this very page is removed: without one, the
  // page is not yet known to the other devices as being at this path.
  auto reg = registry::load_page_register(db, local, path);
  if (!reg) return std::unexpected(std::move(reg.error()));
  if (!*reg || (*reg)->removed || (*reg)->page != page) return write_back(ctx, page);
  auto open = question_open(db, local, page, path);
  if (!open) return std::unexpected(std::move(open.error()));
  if (*open) return write_back(ctx, page);
  auto more = more_on_the_relay(ctx, st, page, path);
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) return write_back(ctx, page);

  auto lock = ctx.inputs.write_lock.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Looked at again under the lock: a save may have put it back.
  if (!gone_from_its_folder(ctx, st, **note, path)) return write_back(ctx, page);
  // The poll may have left out another device's change of the page: no
  // sighting is made or taken further until a round's poll told all. Held
  // rather than written back, so that the file stays as the user left it
  // meanwhile; whatever writing it back later takes is stored.
  if (st.poll_cut) return MissingFile::Held;
  const std::uint64_t now = page::wall_ms(ctx);
  const state::SeenGoneSince steady_now = ctx.inputs.clock();
  const std::optional<std::uint64_t>& since = (*note)->missing_since_ms;
  // No sighting yet, or one ahead of the wall clock (set back since): the
  // first sighting is made now, on both clocks.
  if (!since || *since > now) {
    auto marked = db.mark_on_disk_missing(local, page, path, (*note)->state, now);
    if (!marked) return std::unexpected(std::move(marked.error()));
    auto seen = ctx.inputs.state.seen_gone_since(local, page, steady_now, true);
    if (!seen) return std::unexpected(std::move(seen.error()));
    log::info(kLogTarget, kRemovalSighted, {{"local_id", local}, {"path", path}});
    return MissingFile::Held;
  }
  // Gone a minute on the wall clock since the stored sighting (which holds
  // across restarts), and a minute of this process's steady time: a wall
  // clock that jumped forward (a resume, a clock set by the network) makes
  // no minute of two rounds back to back. The first round of a process
  // finds it gone only as from now.
  auto seen = ctx.inputs.state.seen_gone_since(local, page, steady_now, false);
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (now - *since < kRemovalSettleMs ||
      steady_now - *seen < std::chrono::milliseconds(kRemovalSettleMs))
    return MissingFile::Held;
  auto tombstoned = lifecycle::registered_entry(db, local, ctx.device_actor, path, now);
  if (!tombstoned) return std::unexpected(std::move(tombstoned.error()));
  if (!*tombstoned) return write_back(ctx, page);
  if (auto r = ctx.inputs.state.forget_seen_gone(local, page); !r)
    return std::unexpected(std::move(r.error()));
  log::info(kLogTarget, kRemovalTaken, {{"local_id", local}, {"path", path}});
  // The round's push has gone by: the next round takes the removal to the
  // other devices.
  ctx.budget.another_round = true;
  return MissingFile::Removed;
}

}  // namespace nolvi::features::sync::drive::page
