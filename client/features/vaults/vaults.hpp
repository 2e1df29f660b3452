#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/error/error_enums.hpp"
#include "client/kernel/active_vault.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/kernel/fs/rename.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"

// Vaults: which folder a vault is, how its id is derived, the vault list in
// the configuration file, and the lookups every page routine starts from.
//
// A vault is identified by its folder. The folder's canonical root (its
// real path, links resolved) is hashed into the vault id, 16 lowercase hex
// digits; the id names the vault's store folder under the data root and is
// the `vaultId` of every command. Two spellings of one folder give one id.
//
//   auto vault = vaults::register_vault(state, "/home/u/Notes", std::nullopt);
//   auto root = vaults::resolve_vault_root(state, vault->id);        // the folder
//   auto file = vaults::resolve_note_path(*root, "Notes/Plan.md");   // a page in it
//   vaults::activate(app, vault->id);  // watched, granted, handed to sync
//
// Exactly one vault is active at a time, or none. Activation, closing and
// the reconciliation after an outside edit of the configuration all hold
// the `ActiveVaultState` lock for their whole change of the active vault,
// and take the watcher's, the asset scope's, the history health's, the
// scheduler's and the configuration's locks inside it, one at a time.
//
// Layering: page files (features/files) build on this module, never the
// other way round.
namespace nolvi::features::vaults {

using kernel::config::ClosedVault;
using kernel::config::Vault;

// ---------------------------------------------------------------- identity

// The canonical path of a folder that need not exist yet: the real path of
// its deepest existing ancestor with the missing names appended unchanged.
// Fails with InvalidPath "cannot resolve: {path}" when no ancestor resolves.
Result<std::filesystem::path> canonicalize_lenient(const std::filesystem::path& path);

// The canonical path as text. A path that is not valid UTF-8 is refused
// ("a vault folder's path must be valid UTF-8: {lossy text}"): two folders
// whose names differ only in such bytes would share one lossy text, and so
// one id.
Result<std::string> canonical_root(const std::filesystem::path& path);

// The vault id of a canonical root text: FNV-1a 64 of its bytes as 16
// lowercase hexadecimal digits.
std::string root_fingerprint(std::string_view canonical_root);

// The id the folder at `path` has or would get.
Result<std::string> canonical_root_with_key(const std::filesystem::path& path);

// A vault's 16-byte sync identity from its 32-digit text (white space
// around it is ignored). Fails with Sync "not a valid vault id: {trimmed}".
Result<VaultId> vault_id_from_hex(std::string_view text);
// The 32-digit lowercase text of a sync identity.
std::string vault_id_hex(const VaultId& id);

// Where vaults created by name go: the documents folder joined with "Nolvi",
// else the home folder joined with "Nolvi". Fails with Vault "no default
// vault location on this platform".
Result<std::filesystem::path> default_vault_location();

// `parent` joined with `name` once the name, trimmed of white space, is one
// folder name this device can store (a single trailing "/" is tolerated).
// Fails with InvalidPath "vault name must be a single folder name".
Result<std::filesystem::path> join_vault_name(const std::filesystem::path& parent,
                                              std::string_view name);

// The folder of a vault created by name: the default location joined with it.
Result<std::filesystem::path> default_vault_path(std::string_view name);

// A free folder name under `parent` for a vault that sync recovery restores:
// the base name, else "{base} 2" ... "{base} 1000", skipping names whose
// folder exists or whose id is in `taken_keys` or configured. Fails with
// Vault "no free vault name near {base}".
Result<std::string> place_recovered_vault(const std::filesystem::path& parent,
                                          std::string_view base_name,
                                          const std::set<std::string>& taken_keys,
                                          const std::vector<Vault>& configured);

// ------------------------------------------------------------ the vault list

// A configured path as a folder: a relative one is joined onto `base` when
// given, and returned unchanged otherwise.
using kernel::config::absolutize_root;

struct NewVault {
  Vault vault;                 // `path` is the canonical path text
  std::string canonical_root;  // the text the id was derived from
};

// Refuses a folder that is, holds or lies inside `data_root`, where Nolvi
// keeps its own stores ("this folder holds or lies inside Nolvi's data
// folder, so it can't be a vault: {folder}"). `root` is the folder's
// canonical path text; the folder need not exist yet, so a command that
// makes one can refuse before writing anything.
Result<void> refuse_data_root(std::string_view root, std::string_view folder,
                              const std::filesystem::path& data_root);

// The checks and derivations of a folder about to be registered: it must
// exist ("not found: {folder}") and be a folder ("not a directory:
// {folder}"); it must neither be, hold nor lie inside `data_root`, where
// Nolvi keeps its own stores. The name is `name` unchecked, else the
// folder's last component.
Result<NewVault> resolve_new_vault(std::string_view folder, const std::optional<std::string>& name,
                                   const std::filesystem::path& data_root);

// Makes a folder a configured vault and returns its record. A folder that
// is already listed (under any spelling) is not added again; the file is
// then left untouched. The data root is that of the environment.
Result<Vault> register_vault(kernel::config::AppState& state, std::string_view folder,
                             const std::optional<std::string>& name);

// Writes one `[[vaults]]` entry through the configuration write.
Result<void> commit_vault_entry(kernel::config::AppState& state, const Vault& vault);

// The edits, on a copy of the configuration document. Each refuses a value
// of the wrong shape with a Config error and then changes nothing.
// Appends {id, name, path} to `[[vaults]]` unless that id is listed, and
// forgets the id's closed records first.
Result<void> insert_vault_entry(kernel::config::Document& doc, std::string_view id,
                                std::string_view name, std::string_view path);
// Removes the id from `closed_vault_ids` (its first occurrence) and every
// `[[closed_vaults]]` table of the id.
Result<void> forget_closed_vault(kernel::config::Document& doc, std::string_view id);
using kernel::config::remove_closed_vault_id;
// `[[closed_vaults]]`, none when absent; another shape is refused.
Result<std::optional<kernel::config::ArrayOfTables>> closed_vaults_tables(
    kernel::config::Document& doc);
// False when the table's `id` is the string `id`.
bool is_other_closed_vault(std::string_view id, const toml::table& table);

// ------------------------------------------------------------------ lookups

// The folder of the configured vault `id` (compared byte for byte); a path
// written relative in the file is taken from the configuration file's
// folder. Fails with the list's Config error, or Vault "unknown vault: {id}"
// for an id that is not listed or that can't name a store folder (the
// reserved "inbox" among them).
Result<std::filesystem::path> lookup_vault_path(kernel::config::AppState& state,
                                                std::string_view id);
// The vault root of page routines: the same answer as `lookup_vault_path`.
Result<std::filesystem::path> resolve_vault_root(kernel::config::AppState& state,
                                                 std::string_view id);

// The file of the page path `rel` under `root`, refused by the vault path
// rules (links, "..", absolute paths) or with InvalidPath "not a note:
// {rel}" unless its extension is "md" in any case.
Result<std::filesystem::path> resolve_note_path(const std::filesystem::path& root,
                                                std::string_view rel);

// The io error (kind invalid data) of bytes that were expected to be UTF-8,
// describing the first bad sequence.
IoError error_into_io(std::string_view bytes);

// ------------------------------------------------------------ active vault

// The id of the vault the front end works in, or none; kept in the kernel
// so that the watcher, which this module builds on, can probe it too.
using kernel::active_vault::ActiveVaultState;

// ------------------------------------------------------------ activation

using VaultHook = std::function<void(platform::shell::App&, std::string_view vault_id)>;

// What activation calls in parts of the program that may not be there. An
// empty hook does nothing.
struct ActivationHooks {
  // This device's actor ids, recorded in the vault's history health.
  std::function<std::vector<std::uint64_t>(platform::shell::App&)> local_actors;
  // Scheduled task notifications brought up to date.
  VaultHook reconcile_notifications;
  // Captures waiting in the capture inbox filed into the vault.
  VaultHook drain_inbox;
  // Recordings an earlier run left unfinished, recovered.
  VaultHook recover_recordings;
  // Queued and running transcriptions handed back to the runner; called
  // only while the voice module is on.
  VaultHook resume_transcriptions;
  // The vault's index and history caught up with its pages, on its lane.
  VaultHook catch_up;

  // The hooks of this build: the account's actor, the notification
  // reconcile, the registered `CaptureInboxPass`, `RecordingRecoveryPass`
  // and `TranscriptionResumePass`.
  static ActivationHooks standard();
};

// Activation's catch-up of what a save's derived work may have left
// undone when the program stopped between the save's answer and the work's
// end: the vault's reconcile, queued on its lane. Registered at start-up
// for the same reason as the passes below.
struct CatchUpPass {
  VaultHook run;
};

// Activation's capture inbox pass, registered at start-up: the drain files
// captures through page files, which build on this module, so it is handed
// in rather than called. Activation skips the pass when none is registered.
struct CaptureInboxPass {
  VaultHook run;
};

// Activation's recovery of interrupted recordings, registered at start-up
// for the same reason: the voice recorder builds on this module.
struct RecordingRecoveryPass {
  VaultHook run;
};

// Activation's resumption of unfinished transcriptions, registered at
// start-up for the same reason.
struct TranscriptionResumePass {
  VaultHook run;
};

// Makes the configured vault `id` (compared byte for byte) the active one,
// then brings it up to date: history retention, the notification and inbox
// hooks, an empty "vault://changed", then the recording hooks. Fails with the lock's or the list's
// error, Vault "unknown vault: {id}", or the watcher's error; after the vault is active nothing
// fails it.
Result<void> activate(platform::shell::App& app, std::string_view id,
                      const ActivationHooks& hooks = ActivationHooks::standard());

// The lower half, with the `ActiveVaultState` lock held by the caller and
// `active` its value: re-arms the watcher for `vault` (or for none), grants
// the vault's root to the asset scope, records this device in its history
// health, opens its sync store, hands it to the sync scheduler, and stores
// its id. When the watcher can't start, its error is returned and nothing
// else changes.
Result<void> set_active_vault(platform::shell::App& app, std::optional<std::string>& active,
                              const std::optional<Vault>& vault,
                              const ActivationHooks& hooks = ActivationHooks::standard());

// After the configuration changed: clears the active vault (here and in the
// scheduler) when its id is no longer listed. Never activates another one.
// An unreadable list is returned and the active vault stays.
Result<void> reconcile_active_vault(platform::shell::App& app, std::optional<std::string>& active);
// The same for a thread of its own, waiting for the lock; failures are
// logged ("failed deferred active-vault reconciliation").
void reconcile_active_vault_later(platform::shell::App& app);

// ------------------------------------------------------------------ closing

// Takes the vault off the list: its `[[vaults]]` tables go, a
// `[[closed_vaults]]` table keeps its id and path, and an older-form id also
// joins `closed_vault_ids`. Closing the active vault first leaves no vault
// active. The folder and the stores stay.
Result<void> close_vault(platform::shell::App& app, std::string_view id);

// The edit of closing, on a copy of the document.
Result<void> close_vault_entry(kernel::config::Document& doc, std::string_view id);
// Removes every `[[vaults]]` table of the id; the path of the first one,
// when it is a string.
Result<std::optional<std::string>> keep_unless_id(kernel::config::Document& doc,
                                                  std::string_view id);

// ----------------------------------------------- entries, adoption, verdict

// How the vault commands describe one configured vault to the front end.
struct VaultEntry {
  std::string id;
  std::string name;
  std::string path;
  std::string display_path;  // the path with bytes that are not UTF-8 replaced
  bool exists = false;       // a folder is there (links followed)
  bool unavailable = false;
  bool root_on_network = false;
  friend bool operator==(const VaultEntry&, const VaultEntry&) = default;
};
// {id, name, path, display_path, exists, unavailable, root_on_network}.
platform::shell::Json to_json(const VaultEntry& entry);

// The entry of a configured vault; a path written relative is looked at
// from `base` (the configuration file's folder), as every lookup does.
VaultEntry vault_entry(const Vault& vault, const std::optional<std::filesystem::path>& base);
// The entry of the first listed vault with exactly this id; the list's
// error, or Vault "unknown vault: {id}".
Result<VaultEntry> vault_entry_for(kernel::config::AppState& state, std::string_view id);

// Lists again an entry that a failed adoption took off the vault list (its
// folder written as text, bytes that are not UTF-8 replaced). An id listed
// meanwhile is left as it is. A failure is logged, never returned.
void put_back_retired_entry(kernel::config::AppState& state, const Vault& entry);

// Adoption: a vault folder that was moved or renamed resolves to a new id,
// and its stores (index, history, sync state) follow it from the old id's
// store folder to the new one's.
namespace adoption {

// The stores a folder left behind under an earlier id, and that id's entry
// when it is still listed (retired before the move, put back if it fails).
struct MovedStore {
  std::string old_id;
  std::optional<Vault> listed;
};

// The stores of an earlier id that the folder with id `new_id` may take
// over. None when `new_id` has stores of its own; otherwise the vault list
// and the data root are read (an unlistable data root, other than a
// missing one, is Io) and none is reported as well: no way yet tells which
// left-behind store belonged to a moved folder. `new_id` must name a store
// folder ("unknown vault: {id}").
Result<std::optional<MovedStore>> find_moved_store(const std::filesystem::path& data_root,
                                                   kernel::config::AppState& state,
                                                   std::string_view new_id);

// Moves the stores of `store.old_id` to `new_id` for the folder at
// `canonical_path` and lists the folder under `new_id`: the folder is
// checked first; the old entry is retired; the store folder moves in one
// step that never replaces (a taken destination or a file system without
// such a move fails, and the old entry is put back); the list is written
// (when that fails the stores move back). Then the cached connections of
// the old id to the cache, sync and history stores are dropped. Gives the
// new record.
Result<Vault> adopt(platform::shell::App& app, const std::filesystem::path& data_root,
                    const MovedStore& store, std::string_view new_id,
                    const std::filesystem::path& canonical_path,
                    const kernel::fs::RenameAt& rename = kernel::fs::rename_no_replace_at);

}  // namespace adoption

// Why a vault's sync store did not open, as far as the user can act on it:
// it was written by a newer build (update the app), its migration history
// does not fit this build (rebuild its sync state), or anything else.
enum class StoreOpenVerdict : std::uint8_t { NewerBuild, Divergent, Other };
// Reads only the error: an unreadable migration ledger or a divergent
// migration is Divergent; a recorded version this build lacks is
// NewerBuild when it lies above every version the sync store ships, else
// Divergent; an operating-system error and everything else is Other.
StoreOpenVerdict classify_store_open_failure(const IoError& error);

// activate_vault and close_vault, for the dispatcher.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::vaults
