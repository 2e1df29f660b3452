/*
 * Turns the removal or rename of a page file into a change of the page's stored register. A
 * watched batch comes in through `Recorder` and `observe_watcher_change`, which test the vault
 * folder, the phase and the old path on disk before they let a change through. The program's own
 * operations call `registered_entry` and `record_registry_change` directly, without those tests.
 * Both functions load the path's register first and write nothing unless it is live. Their boolean
 * result says whether a register was written, which is how callers learn that there is something
 * to publish.
 */
#include "client/features/sync/lifecycle/lifecycle.hpp"

#include <algorithm>
#include <variant>

#include "client/base/log.hpp"
#include "client/kernel/capture/clock.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::sync::lifecycle {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::lifecycle";

using features::lifecycle::Presence;
using features::lifecycle::Rename;

// The path's stored register, decoded; none without one.
Result<std::optional<db::PageRegister>> load_page_register(db::SyncDb& db,
                                                           std::string_view vault_id,
                                                           std::string_view path) {
  auto blob = db.load_page_register_blob(vault_id, db::kPageRegisterSql, path);
  if (!blob) return std::unexpected(std::move(blob.error()));
  // No blob is an ordinary answer, an empty optional, and callers take it as nothing to change.
  if (!*blob) return std::optional<db::PageRegister>();
  auto reg = sync_mappings_wire::codec::decode_register(**blob);
  // A blob that doesn't decode is an error and not a missing register; otherwise a damaged
  // register would pass for a path that was never registered, and its removal or rename would be
  // dropped without a word.
  if (!reg) {
    return std::unexpected(CommandError::sync("corrupt local register for " + std::string(path) +
                                              ": " + reg.error().text()));
  }
  return std::optional<db::PageRegister>(std::move(*reg));
}

}  // namespace

std::string_view presence_name(VaultPresence presence) {
  switch (presence) {
    case VaultPresence::Confirmed: return "Confirmed";
    case VaultPresence::Absent: return "Absent";
    case VaultPresence::Mismatched: return "Mismatched";
    case VaultPresence::Unreadable: return "Unreadable";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number; it reads as
  // the doubtful case. A new enumerator needs its own case above.
  return "Unreadable";
}

std::string_view phase_name(VaultPhase phase) {
  switch (phase) {
    case VaultPhase::Idle: return "Idle";
    case VaultPhase::Seeding: return "Seeding";
    case VaultPhase::Live: return "Live";
    case VaultPhase::Recovering: return "Recovering";
    case VaultPhase::Superseding: return "Superseding";
  }
  return "Idle";
}

VaultPresence presence_of(const std::filesystem::path& root,
                          const std::optional<kernel::witness::RecordedIdentity>& recorded) {
  using namespace kernel::witness;
  // The record is judged before the disk is touched, so an unusable record gives Unreadable even
  // when the folder is gone too.
  if (recorded && (std::holds_alternative<Unparseable>(*recorded) ||
                   std::holds_alternative<Unknown>(*recorded))) {
    return VaultPresence::Unreadable;
  }
  auto now = folder_identity(root);
  if (!now) {
    // Only these two errors show that no folder is at the path. Another one, such as a denied
    // permission, leaves the question open and must not be reported as Absent.
    return now.error().is_io(IoErrorKind::NotFound) || now.error().is_io(IoErrorKind::NotADirectory)
               ? VaultPresence::Absent
               : VaultPresence::Unreadable;
  }
  if (recorded) {
    // Only a `Recorded` value carries an identity to compare. The other records that get this far
    // fall through to Confirmed, since the folder's own identity has just been read.
    if (const auto* r = std::get_if<Recorded>(&*recorded); r != nullptr && r->identity != *now) {
      return VaultPresence::Mismatched;
    }
  }
  return VaultPresence::Confirmed;
}

Clock system_clock() {
  return [] {
    const std::int64_t ms = kernel::capture::now_ms();
    // A clock set before 1970 gives a negative count, and the bare cast would turn -1 into
    // 18446744073709551615, a time far in the future. It is held at 0 instead.
    return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
  };
}

db::RegisterChange page_register_entry(std::uint64_t actor, const db::PageRegister& stored,
                                       std::string_view path, bool removed, std::uint64_t now_ms) {
  // The stored stamp goes in as the change's floor, the value the new stamp has to rise above, so
  // a clock that runs behind can't make the change look older than what it replaces.
  return db::RegisterChange{std::string(path), stored.stamp, now_ms, actor, stored.page, removed};
}

Result<void> write_page_register(db::SyncDb& db, std::string_view vault_id, std::uint64_t actor,
                                 const db::PageRegister& stored, std::string_view path,
                                 bool removed, std::uint64_t now_ms) {
  auto written =
      db.put_page_registers(vault_id, page_register_entry(actor, stored, path, removed, now_ms));
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

Result<bool> registered_entry(db::SyncDb& db, std::string_view vault_id, std::uint64_t actor,
                              std::string_view path, std::uint64_t now_ms) {
  auto stored = load_page_register(db, vault_id, path);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A path that is already a tombstone is left alone, so a removal reported twice writes once and
  // the second call returns false.
  if (!*stored || (*stored)->removed) return false;
  if (auto r = write_page_register(db, vault_id, actor, **stored, path, true, now_ms); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return true;
}

Result<bool> record_registry_change(db::SyncDb& db, std::string_view vault_id, std::uint64_t actor,
                                    std::string_view from, std::string_view to,
                                    std::uint64_t now_ms) {
  auto old = load_page_register(db, vault_id, from);
  if (!old) return std::unexpected(std::move(old.error()));
  // A tombstone is not carried to a new path: the page it names was
  // deleted, and the file now at `to` is for the round to identify.
  if (!*old || (*old)->removed) return false;
  auto there = load_page_register(db, vault_id, to);
  if (!there) return std::unexpected(std::move(there.error()));
  db::RegisterChange change = page_register_entry(actor, **old, to, false, now_ms);
  if (*there) {
    // The same page at both paths needs no further test. A different page at `to` keeps the path
    // only if it has a baseline; without one its register is overwritten by the moved page.
    if ((*there)->page != (*old)->page) {
      auto baseline = db.load_baseline(vault_id, (*there)->page);
      if (!baseline) return std::unexpected(std::move(baseline.error()));
      // Another page seeded here holds the path: it is not displaced.
      if (*baseline) return false;
    }
    // The new register must outrank both old ones. `page_register_entry` set the floor from the
    // register at `from`; if the one at `to` has a later stamp, the floor rises to that.
    change.floor = std::max(change.floor, (*there)->stamp);
  }
  // The register for `to` and the path it leaves go to the store in one call, not as a tombstone
  // and a separate write.
  auto written = db.write_registry_entry(
      vault_id, change, db::Relocation{std::string(from), db::Relocation::Move::Nothing, {}},
      std::nullopt);
  if (!written) return std::unexpected(std::move(written.error()));
  return true;
}

Result<bool> observe_watcher_change(db::SyncDb& db, std::string_view vault_id, std::uint64_t actor,
                                    const std::filesystem::path& root,
                                    std::span<const PathChange> changes, VaultPhase phase,
                                    VaultPresence presence, const Clock& clock) {
  // Tested once, ahead of the batch: when the folder is gone or replaced, every page in it looks
  // missing, and going on would write a tombstone for each.
  if (presence != VaultPresence::Confirmed) {
    log::warn(kTarget, "vault presence unconfirmable; no lifecycle tombstone or rename",
              {{"local_id", std::string(vault_id)},
               {"presence", std::string(presence_name(presence))},
               {"events", std::to_string(changes.size())}});
    return false;
  }
  const bool held_back = phase == VaultPhase::Seeding || phase == VaultPhase::Recovering;
  bool changed = false;
  for (const PathChange& change : changes) {
    const bool via_folder = std::visit([](const auto& c) { return c.via_folder; }, change);
    // In a held-back phase a change that did not come through a folder is dropped here, not kept
    // for later; the rest of the batch goes on.
    if (held_back && !via_folder) {
      log::debug(kTarget, "watcher lifecycle suppressed during seed",
                 {{"local_id", std::string(vault_id)}, {"phase", std::string(phase_name(phase))}});
      continue;
    }
    Result<bool> step = false;
    if (const auto* removed = std::get_if<Presence>(&change)) {
      // The disk is asked now, not when the event arose, so a file that was deleted and has since
      // been written again at the same path keeps its register.
      if (kernel::fs::may_exist_in_vault(root, removed->path)) continue;
      step = registered_entry(db, vault_id, actor, removed->path, clock());
    } else {
      const auto& renamed = std::get<Rename>(change);
      if (kernel::fs::may_exist_in_vault(root, renamed.from)) continue;
      step = record_registry_change(db, vault_id, actor, renamed.from, renamed.to, clock());
    }
    if (!step) return std::unexpected(std::move(step.error()));
    changed = changed || *step;
  }
  return changed;
}

Result<void> Recorder::observe_watcher_change(
    std::string_view vault_id, const std::filesystem::path& root, std::uint64_t actor,
    std::span<const PathChange> changes, bool seeding,
    const std::optional<kernel::witness::RecordedIdentity>& identity) {
  // The watcher knows only whether the vault is held back; it keeps no
  // phase of its own.
  const VaultPhase phase = seeding ? VaultPhase::Seeding : VaultPhase::Live;
  // The folder's presence is worked out once per call and holds for the whole batch.
  auto changed = lifecycle::observe_watcher_change(*db_, vault_id, actor, root, changes, phase,
                                                   presence_of(root, identity), clock_);
  // Whether a register changed is dropped here; the watcher hears only of a failure.
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace nolvi::features::sync::lifecycle
