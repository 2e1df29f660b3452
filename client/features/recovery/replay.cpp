/*
 * Brings unsaved drafts kept in recovery slots back to their pages. Reading and replaying both
 * start in load, which looks up the vault, the page's text on disk and the page's identity, then
 * lets load_for_replay decide whether the slot is still worth offering. read_recovery hands that
 * draft out and changes nothing on the page, while replay_recovery writes it to the page and then
 * clears the slot. write_recovery fills the slot under the same write lock that the slot reader
 * takes before its second try.
 */
#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/recovery/recovery.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::recovery::replay {

using history::capture::Provenance;
using history::capture::RevisionKind;

// An empty result means there is nothing to offer, and an error means the slot could not be read
// or cleared. The slot comes back with its generation, which replay_recovery needs to clear
// exactly the draft it wrote.
Result<std::optional<LoadedSlot>> load_for_replay(kernel::fs::FileWriteLock& lock,
                                                  const SlotStore& store, std::string_view vault_id,
                                                  std::string_view rel_path, std::string_view disk,
                                                  const std::optional<std::string>& page_identity) {
  auto slot = slots::read_or_set_aside(lock, store, vault_id, rel_path);
  if (!slot) return slot;
  if (!*slot) {
    log::debug(kLogTarget, kNoSlot, {{"rel_path", rel_path}});
    return std::nullopt;
  }
  const SlotRecord& record = (*slot)->record;
  // Identities are compared only when both are known, so a slot saved without one is still
  // offered. This test comes before the comparison with the disk, so a slot of another document is
  // passed over and left in place.
  if (page_identity && record.page_identity && *page_identity != *record.page_identity) {
    log::info(kLogTarget, kOtherDocument, {{"rel_path", rel_path}});
    return std::nullopt;
  }
  if (base::fnv1a64(record.contents) == base::fnv1a64(disk)) {
    log::info(kLogTarget, kMatchesDisk, {{"rel_path", rel_path}});
    // The page already holds the draft's text, so the slot has no more use. Clearing by generation
    // keeps a newer draft saved since the read.
    auto cleared = slots::clear_if_unchanged(store, vault_id, rel_path, (*slot)->generation);
    if (!cleared) return std::unexpected(std::move(cleared.error()));
    return std::nullopt;
  }
  return slot;
}

Result<void> write_recovery(files::PageWrites& writes, const SlotStore& store,
                            std::string_view vault_id, std::string_view rel_path,
                            std::string_view contents, std::string_view baseline_hash) {
  // The guard lives until the function returns, so the slot is written with the lock held.
  auto held = writes.lock->lock();
  if (!held) return std::unexpected(std::move(held.error()));
  auto written = slots::write_page_slot(*writes.app, writes.exhaustion, store, vault_id, rel_path,
                                        contents, baseline_hash);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

namespace {

// The slot worth offering for the page as it is on disk now.
Result<std::optional<LoadedSlot>> load(files::PageWrites& writes, const SlotStore& store,
                                       std::string_view vault_id, std::string_view rel_path) {
  auto root = vaults::lookup_vault_path(*writes.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // Only the check matters here and the resolved path is dropped: a path that does not resolve
  // within the vault ends the call before any slot is read.
  if (auto file = kernel::fs::resolve_vault_path(*root, rel_path); !file) {
    return std::unexpected(std::move(file.error()));
  }
  auto disk = kernel::fs::read_if_present_in_vault(*root, rel_path);
  if (!disk) return std::unexpected(std::move(disk.error()));
  const auto identity =
      history::db::reads::page_identity_if_managed(*writes.app, vault_id, rel_path);
  return load_for_replay(*writes.lock, store, vault_id, rel_path, *disk, identity);
}

}  // namespace

Result<std::optional<SlotRecord>> read_recovery(files::PageWrites& writes, const SlotStore& store,
                                                std::string_view vault_id,
                                                std::string_view rel_path) {
  auto slot = load(writes, store, vault_id, rel_path);
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (!*slot) return std::nullopt;
  return std::move((*slot)->record);
}

Result<std::optional<std::string>> replay_recovery(files::PageWrites& writes,
                                                   const SlotStore& store,
                                                   std::string_view vault_id,
                                                   std::string_view rel_path) {
  auto slot = load(writes, store, vault_id, rel_path);
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (!*slot) return std::nullopt;
  const SlotRecord& record = (*slot)->record;
  // The draft goes in with the baseline hash saved beside it, as a revision of kind Recovery. If
  // this write fails the function returns before the clearing below, so the draft is still in its
  // slot.
  auto hash = files::write_page_locked(writes, vault_id, rel_path, record.contents,
                                       record.baseline_hash, RevisionKind::Recovery,
                                       Provenance::observed(), files::WriteMode::Either);
  if (!hash) return std::unexpected(std::move(hash.error()));
  // Without the lock: text a write_recovery put in meanwhile has another
  // generation and stays.
  if (auto cleared = slots::clear_if_unchanged(store, vault_id, rel_path, (*slot)->generation);
      !cleared) {
    log::warn(
        kLogTarget, kNotCleared,
        {{"vault_id", vault_id}, {"rel_path", rel_path}, {"error", cleared.error().message()}});
  }
  // The page is written by now, so a slot that could not be cleared is only logged. If the page
  // still has that text at the next load, load_for_replay finds them equal and tries the clearing
  // again.
  return std::move(*hash);
}

}  // namespace nolvi::features::recovery::replay
