#pragma once

// The lifecycle register of a synced vault as other programs change it:
// when the file watcher sees a page file disappear or move, the page's
// register in the vault's sync store becomes a removal tombstone, or moves
// to the new path with its identity, so that the next sync round publishes
// a deletion or a rename instead of losing the page's identity.
//
// Start-up registers a `Recorder` as the watcher's change recorder; the
// watcher calls it with the file write lock held:
//
//   app.states().manage(std::static_pointer_cast<features::lifecycle::WatcherChangeRecorder>(
//       std::make_shared<sync::lifecycle::Recorder>(sync_db)));
//
// Nothing is recorded for a vault folder whose presence can't be
// confirmed (gone, another folder at the path, unreadable), and while a
// vault is being seeded or recovered only whole folders' changes count. A
// change whose old path may still exist on disk is skipped: a doubt never
// reports a page as gone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/lifecycle/lifecycle.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/kernel/witness/witness.hpp"

namespace nolvi::features::sync::lifecycle {

using drive::state::VaultPhase;
using features::lifecycle::PathChange;

// The vault folder as its presence witness judges it.
enum class VaultPresence : std::uint8_t {
  Confirmed = 0,
  Absent = 1,
  Mismatched = 2,
  Unreadable = 3
};
std::string_view presence_name(VaultPresence presence);
std::string_view phase_name(VaultPhase phase);

// The folder at `root` against its recorded identity. A recorded identity
// must be the folder's (Mismatched otherwise); a folder that is gone is
// Absent; a record that could not be read or parsed is Unreadable. No
// record (or none known) confirms a folder that is there: nothing records
// an identity to compare with yet, and an absent record is no evidence of
// absence.
VaultPresence presence_of(const std::filesystem::path& root,
                          const std::optional<kernel::witness::RecordedIdentity>& recorded);

// Milliseconds since 1970; tests fix it.
using Clock = std::function<std::uint64_t()>;
Clock system_clock();

// The change a transition writes for `path` from its stored register: the
// same page, stamped above the stored register's stamp, by `actor`.
db::RegisterChange page_register_entry(std::uint64_t actor, const db::PageRegister& stored,
                                       std::string_view path, bool removed, std::uint64_t now_ms);
// Stores that change as the path's register.
Result<void> write_page_register(db::SyncDb& db, std::string_view vault_id, std::uint64_t actor,
                                 const db::PageRegister& stored, std::string_view path,
                                 bool removed, std::uint64_t now_ms);

// A removal: the path's live register becomes a tombstone (true); no
// register, or one already removed, changes nothing (false).
Result<bool> registered_entry(db::SyncDb& db, std::string_view vault_id, std::uint64_t actor,
                              std::string_view path, std::uint64_t now_ms);
// A rename: the old path's live register moves to the new path with its
// page (true). Nothing changes (false) without a live register at the old
// path, or when the new path holds another page that was seeded here. A
// register already at the new path is replaced by one stamped above both.
Result<bool> record_registry_change(db::SyncDb& db, std::string_view vault_id, std::uint64_t actor,
                                    std::string_view from, std::string_view to,
                                    std::uint64_t now_ms);

// One watched batch: whether any register changed, or the first failure
// (registers written before it stay written).
Result<bool> observe_watcher_change(db::SyncDb& db, std::string_view vault_id, std::uint64_t actor,
                                    const std::filesystem::path& root,
                                    std::span<const PathChange> changes, VaultPhase phase,
                                    VaultPresence presence, const Clock& clock = system_clock());

// The watcher's change recorder over the vaults' sync stores.
class Recorder final : public features::lifecycle::WatcherChangeRecorder {
 public:
  explicit Recorder(std::shared_ptr<db::SyncDb> db, Clock clock = system_clock())
      : db_(std::move(db)), clock_(std::move(clock)) {}

  Result<void> observe_watcher_change(
      std::string_view vault_id, const std::filesystem::path& root, std::uint64_t actor,
      std::span<const PathChange> changes, bool seeding,
      const std::optional<kernel::witness::RecordedIdentity>& identity) override;

 private:
  std::shared_ptr<db::SyncDb> db_;
  Clock clock_;
};

}  // namespace nolvi::features::sync::lifecycle
