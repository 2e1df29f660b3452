#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/kernel/witness/witness.hpp"
#include "client/platform/shell/state_registry.hpp"

// What sync learns of notes the program itself moves, renames or deletes:
// an in-app lifecycle transition. Before the disk changes, the move or
// delete is recorded as an intent in the vault's sync store; after it
// changed, the vault's lifecycle register records it and a sync round is
// asked for when the register changed; when the disk change failed and
// nothing on disk moved, the intents are withdrawn and the earlier ones put
// back.
//
//   auto transition = lifecycle::record_in_app_transition(states, vault_id, root);
//   if (!transition) return std::unexpected(transition.error());
//   if (*transition) {                                   // the vault is tracked
//     auto prior = (*transition)->fold_intents(entries);
//     ... change the disk; on failure (*transition)->withdraw_intents(*prior) ...
//     (*transition)->update_register_for_moves(entries);
//     (*transition)->request_round_if_changed();
//   }
//
// Changes made by other programs reach the register as the file watcher's
// change list (`PathChange`), through a registered `WatcherChangeRecorder`.
//
// Only a vault with sync bookkeeping is tracked; for any other the
// transition is none and every step is skipped. The sync side provides the
// transitions by registering a `TransitionSource` in the application's
// states; until it does, every vault is untracked.
namespace nolvi::features::lifecycle {

// One change as sync sees it: `path` deleted (no destination) or moved to
// `dest`.
struct TransitionEntry {
  std::string path;
  std::optional<std::string> dest;
  bool operator==(const TransitionEntry&) const = default;
};

// What a fold replaced: the paths it wrote intents for, and the intents
// those paths held before (a path without one has no entry here).
struct PriorIntents {
  std::vector<std::string> paths;
  std::vector<TransitionEntry> stored;
  bool operator==(const PriorIntents&) const = default;

  // The part for the paths `keep` answers true for.
  template <class Keep>
  PriorIntents only(Keep&& keep) const {
    PriorIntents out;
    for (const std::string& path : paths) {
      if (keep(path)) out.paths.push_back(path);
    }
    for (const TransitionEntry& entry : stored) {
      if (keep(entry.path)) out.stored.push_back(entry);
    }
    return out;
  }
};

// One in-app transition of a tracked vault.
class Transition {
 public:
  virtual ~Transition() = default;
  // Records the entries as intents in one transaction; the intents they
  // replaced come back.
  virtual Result<PriorIntents> fold_intents(std::span<const TransitionEntry> entries) = 0;
  // Withdraws folded intents and puts back those stored before, in one
  // transaction. Never fails the caller: a failure is logged.
  virtual void withdraw_intents(const PriorIntents& prior) = 0;
  // After a delete: retires the path's open identity question. Never fails
  // the caller.
  virtual void retire_identity_question(std::string_view path) = 0;
  // Records the changes in the vault's lifecycle register; whether it
  // changed (remembered for `request_round_if_changed`).
  virtual Result<bool> update_register_for_moves(std::span<const TransitionEntry> changes) = 0;
  // Marks the vault due for a sync round when the register changed.
  virtual void request_round_if_changed() = 0;
};

// Where transitions come from: registered in the application's states by
// the sync side.
class TransitionSource {
 public:
  virtual ~TransitionSource() = default;
  // A transition for a vault with sync bookkeeping, none for one without,
  // or the refusal of a sync store that can't be read
  // (MoveSyncDataIncompatible, MoveSyncDataCorrupt, MoveSyncDataUnreadable).
  virtual Result<std::unique_ptr<Transition>> begin(std::string_view vault_id,
                                                    const std::filesystem::path& root) = 0;
};

// ---- Changes seen by the file watcher ----

// One entry of a watched batch's change list: a page whose presence changed
// (a reader looks at the disk to tell a creation from a removal), or a
// rename. `via_folder` marks changes derived from a whole folder.
struct Presence {
  std::string path;
  bool via_folder = false;
  bool operator==(const Presence&) const = default;
};
struct Rename {
  std::string from;
  std::string to;
  bool via_folder = false;
  bool operator==(const Rename&) const = default;
};
using PathChange = std::variant<Presence, Rename>;

using PathSet = std::set<std::string, std::less<>>;

// The part of `paths` from the key "<folder>/" on, in order; the paths
// below the folder are the leading run of it that starts with that key.
PathSet::const_iterator range_under(const PathSet& paths, std::string_view folder);
// Whether `paths` holds a path below `folder`.
bool has_path_under(const PathSet& paths, std::string_view folder);
// A folder-wide presence change for every path of `paths` below `folder`,
// in order.
std::vector<PathChange> paths_under(const PathSet& paths, std::string_view folder);
// For every path of `paths` below `from`, in order, the pair (the path, the
// same path below `to`): a folder's rename as its pages' renames.
std::vector<std::pair<std::string, std::string>> renamed_paths_under(const PathSet& paths,
                                                                     std::string_view from,
                                                                     std::string_view to);

// Records a watched batch's change list in a vault's lifecycle register.
// The sync side registers it in the application's states; until it does,
// what other programs change reaches no register.
class WatcherChangeRecorder {
 public:
  virtual ~WatcherChangeRecorder() = default;
  // `actor` is this device's actor id; `seeding` tells that the vault's
  // first synchronisation is under way; `identity` is the vault folder's
  // recorded identity, when the data root is known.
  virtual Result<void> observe_watcher_change(
      std::string_view vault_id, const std::filesystem::path& root, std::uint64_t actor,
      std::span<const PathChange> changes, bool seeding,
      const std::optional<kernel::witness::RecordedIdentity>& identity) = 0;
};

// Begins an in-app transition of the vault: the registered source's answer,
// or none (untracked) when no source is registered.
Result<std::unique_ptr<Transition>> record_in_app_transition(
    const platform::shell::StateRegistry& states, std::string_view vault_id,
    const std::filesystem::path& root);

}  // namespace nolvi::features::lifecycle
