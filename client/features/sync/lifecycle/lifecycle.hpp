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
//
// The program's own moves, renames and deletes reach the same register
// through a `TransitionSource`, also registered at start-up; the file
// operations open a transition before the disk changes, and a vault whose
// sync store can't be read refuses them:
//
//   app.states().manage(std::static_pointer_cast<features::lifecycle::TransitionSource>(
//       std::make_shared<sync::lifecycle::TransitionSource>(app)));
//
// Turning a vault's sync off (`sync_disable_vault`, `disable_vault`) lives
// here too: it marks the vault's sync identity disabled and forgets its
// data key, leaving its pages, its sync data and its relay copy as they are.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "client/error/command_error.hpp"
#include "client/features/lifecycle/lifecycle.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/witness/witness.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sync-protocol/secret.hpp"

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

// ---- The program's own moves, renames and deletes ----

inline constexpr std::string_view kUnreadableStore =
    "refusing an in-app file lifecycle transition: the sync store is unreadable";
inline constexpr std::string_view kRetireFailed =
    "could not retire an identity question after delete";

// An opened in-app transition of a vault that syncs.
struct LifecycleContext {
  // This device's actor id, when it could be read: registers are stamped
  // with it, so without it none is written.
  bool actor_present = false;
  std::uint64_t actor = 0;
  platform::shell::App* app = nullptr;
  std::shared_ptr<db::SyncDb> sync_db;
  std::string vault_id;
  // The vault folder the operation works in.
  std::filesystem::path root;
  // Both false when opened: intents were folded; the register changed.
  bool intents_folded = false;
  bool register_changed = false;
  // The vault's phase as the sync state records it (Idle when it has none).
  std::uint8_t vault_state = 0;
};

// The vault does not sync: no sync store is managed, or its store holds no
// identity.
struct Skip {};
using OpenedTransition = std::variant<Skip, LifecycleContext>;

// The refusal of a file operation whose vault's sync store failed to read:
// MoveSyncDataIncompatible for a store a newer build wrote or one whose
// migration history diverges; MoveSyncDataCorrupt for a store fault
// (drive::state::is_store_fault); MoveSyncDataUnreadable for the rest.
CommandError refusal_for_unreadable_store(const CommandError& error);

// Opens an in-app transition of the vault: Skip, the context, or (after a
// warning naming the vault) the refusal of an unreadable sync store.
Result<OpenedTransition> record_in_app_transition(platform::shell::App& app,
                                                  std::string_view vault_id,
                                                  const std::filesystem::path& root);

// After a delete: removes the path's open identity question. A failure is
// logged (kRetireFailed) and never reaches the caller.
void retire_identity_question(const LifecycleContext& context, std::string_view path);

// One in-app transition over an opened context: intents folded into and
// withdrawn from the vault's sync store, the register moved or tombstoned,
// identity questions retired, a round asked for when the register changed.
class InAppTransition final : public features::lifecycle::Transition {
 public:
  InAppTransition(LifecycleContext context, Clock clock)
      : context_(std::move(context)), clock_(std::move(clock)) {}

  Result<features::lifecycle::PriorIntents> fold_intents(
      std::span<const features::lifecycle::TransitionEntry> entries) override;
  void withdraw_intents(const features::lifecycle::PriorIntents& prior) override;
  void retire_identity_question(std::string_view path) override;
  Result<bool> update_register_for_moves(
      std::span<const features::lifecycle::TransitionEntry> changes) override;
  void request_round_if_changed() override;

  const LifecycleContext& context() const { return context_; }

 private:
  LifecycleContext context_;
  Clock clock_;
  // What this transition's folds wrote, for a withdrawal to match exactly.
  std::vector<db::TransitionIntent> folded_;
};

// The file operations' source of transitions, over the application's
// states; `app` outlives it (it is one of the app's states).
class TransitionSource final : public features::lifecycle::TransitionSource {
 public:
  explicit TransitionSource(platform::shell::App& app, Clock clock = system_clock())
      : app_(app), clock_(std::move(clock)) {}

  Result<std::unique_ptr<features::lifecycle::Transition>> begin(
      std::string_view vault_id, const std::filesystem::path& root) override;

 private:
  platform::shell::App& app_;
  Clock clock_;
};

// ---- Turning a vault's sync off ----

// The account key, asked for only when a held root is to be seated again;
// none when this device holds none (no account signed in).
using AccountKeySource = std::function<Result<std::optional<sync_protocol::Key>>()>;

// The vault's root id when any source holds one: the root the sync store's
// identity is checked against, else the account's root row, else the root
// the sync store caches. A source that fails passes to the next.
std::optional<db::RootId> held_root_id(db::SyncDb& sync, kernel::account::AccountStore& account,
                                       std::string_view vault_id);

// Turns sync off for the vault, in order, stopping at the first failure
// (steps done stay done; running it again is safe): the vault must be known
// (Vault "unknown vault: <id>"); an open lineage transition the relay has
// not committed refuses (TransitionPending); the sync identity is marked
// disabled; when it has an identity, its data key is forgotten and its held
// root's history key seated again (with the account key, when one is
// held); its root-lost flag is cleared. Store failures of the identity
// reads come back as SyncDataNewerBuild or SyncDataDivergent where they
// fit.
Result<void> disable_vault(std::string_view vault_id, db::SyncDb& sync,
                           kernel::account::UnlockedKeys& unlocked,
                           kernel::account::AccountStore& account, drive::state::SyncState& state,
                           kernel::config::AppState& app_state,
                           const AccountKeySource& account_key);

// `sync_disable_vault` {vaultId}: null, or the error.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::sync::lifecycle
