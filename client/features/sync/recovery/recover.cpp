// Recovering a relay vault into a folder of this device: the destination
// checks, setting the held copies aside while a fresh copy is installed,
// the installation itself with its undo, and the request's calling order.

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/paths.hpp"

namespace nolvi::features::sync::recovery {
namespace {

// Shown in messages in place of a path that is not valid UTF-8.
constexpr std::string_view kPickedFolder = "the folder you picked";

CommandError nested_refusal(const std::string& display) {
  return CommandError::vault(
      "this folder is, holds or lies inside another vault's folder, so it can't be a vault: " +
      display);
}

// Falls back to the normalized text when the path can't be canonicalized, so the overlap check
// still has something to compare. Links stay unresolved in that case.
std::filesystem::path lenient(const VaultRegistry& vaults, const std::filesystem::path& path) {
  auto c = vaults.canonicalize(path);
  return c ? *c : path.lexically_normal();
}

// Both directions matter: a new folder may lie inside a vault, or may itself hold one.
bool overlaps(const std::filesystem::path& a, const std::filesystem::path& b) {
  return kernel::fs::path_starts_with(a, b) || kernel::fs::path_starts_with(b, a);
}

// The folders `path` and its missing ancestors, created outermost first;
// the ones made here, in that order.
struct MadeFolders {
  std::vector<std::filesystem::path> made;
};

// Walks up from `parent` to the nearest path that exists, then creates the missing ones in
// reverse. For "/a/b/c" with "/a" present, `missing` is "/a/b/c", "/a/b" and the folders are made
// from "/a/b" down. On failure `out` still lists those already made, so the caller can remove
// them.
Result<void> make_ancestors(const std::filesystem::path& parent, MadeFolders& out) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = parent; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // The root's parent is the root itself, so without this the walk would not end if the root
    // could not be looked up. A relative path ends with an empty parent instead.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      // A folder that someone else created since the walk gives EEXIST. It is usable but not
      // recorded, so the undo leaves it alone.
      out.made.push_back(*it);
    } else if (errno != EEXIST) {
      return std::unexpected(recovery_folder_error(IoError::from_errno(errno)));
    }
  }
  return {};
}

// Removes the folders this recovery made, innermost first, while they are
// empty: rmdir refuses one that is not.
void remove_made(const MadeFolders& folders) {
  for (auto it = folders.made.rbegin(); it != folders.made.rend(); ++it) ::rmdir(it->c_str());
}

// The name the new vault gets: none when no configured vault bears the
// folder's name; else the first free "{name} n" for n from 2 to 1000.
Result<std::optional<std::string>> registration_name(const std::filesystem::path& folder,
                                                     kernel::config::AppState& state) {
  const std::string own = folder.filename().string();
  auto vaults = configured_vaults(state);
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  // No name is also returned for a folder without a final component or with a name that is not
  // UTF-8, since no candidate could be built from it.
  if (own.empty() || !base::is_valid_utf8(own)) return std::nullopt;
  auto taken = [&](const std::string& name) {
    return std::any_of(vaults->begin(), vaults->end(),
                       [&](const kernel::config::Vault& v) { return v.name == name; });
  };
  if (!taken(own)) return std::nullopt;
  // With "Notes" and "Notes 2" configured, a folder named "Notes" gets "Notes 3". If the whole
  // range is taken, the result is no name.
  for (int n = 2; n <= 1000; ++n) {
    std::string candidate = own + " " + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

// What the installation did after the registration, for its undo.
struct Done {
  // The new vault's id, set once it is registered. While it is empty, the undo touches neither the
  // sync store nor the root row, which are kept under that id.
  std::optional<std::string> registered;
  // This flag and `root_row` are raised before their step runs, because a step that fails may have
  // written something already.
  bool store_touched = false;
  bool root_row = false;
  // The two key flags are raised after a successful insertion, and then only when the device did
  // not hold the key before. Otherwise the undo would take away a key that was there first.
  bool data_key = false;
  bool history_key = false;
};

// Each step is tried even if an earlier one failed; failures are logged, and the caller still
// returns the error that began the undo. The sync store is set aside and not deleted. The folders
// go last, and one that has gained content stays.
void undo_installation(RecoveryContext& ctx, const Done& done, const MadeFolders& made) {
  auto warn = [](std::string_view what, const CommandError& e) {
    log::warn(kLogTarget, "a failed recovery could not undo one of its steps",
              {{"step", what}, {"error", e.message()}});
  };
  if (done.registered) {
    const std::string& id = *done.registered;
    auto removed = ctx.vaults.unregister(ctx.state, id);
    if (!removed) warn("vault entry", removed.error());
    if (done.store_touched) {
      if (auto r = ctx.db.set_aside_store(id); !r) warn("sync store", r.error());
    }
    if (done.root_row) {
      if (auto r = account::forget_vault_root(ctx.store, id); !r) warn("vault root", r.error());
    }
  }
  if (done.data_key) {
    if (auto r = ctx.unlocked.remove_key(ctx.material.vault); !r) warn("vault key", r.error());
  }
  if (done.history_key) {
    if (auto r = ctx.unlocked.remove_history_key(ctx.material.root); !r)
      warn("history key", r.error());
  }
  remove_made(made);
}

// A copy that is open here refuses the recovery even when a fresh copy is asked for. A held closed
// copy refuses it only without `fresh_copy`, and the true passed to the error marks that case.
Result<void> not_already_synced(const held::Lookup& found, bool fresh_copy) {
  if (found.open_here) return std::unexpected(CommandError::vault_already_synced_here(false));
  if (found.store && !fresh_copy)
    return std::unexpected(CommandError::vault_already_synced_here(true));
  return {};
}

}  // namespace

Probe probe_folder(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {ProbeKind::Absent, std::nullopt};
  if (!S_ISDIR(st.st_mode)) return {ProbeKind::NotFolder, std::nullopt};
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return {ProbeKind::Unreadable, IoError::from_errno(errno)};
  Probe out{ProbeKind::Empty, std::nullopt};
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno as it was at the end.
    // Clearing it before each call is what makes the test below meaningful.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      // errno is read here, before closedir can change it.
      if (errno != 0) out = {ProbeKind::Unreadable, IoError::from_errno(errno)};
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // One entry besides "." and ".." settles the answer, so a large folder is not read through.
    out = {ProbeKind::HasEntries, std::nullopt};
    break;
  }
  ::closedir(dir);
  return out;
}

std::string display_folder(const std::filesystem::path& path) {
  const std::string text = path.string();
  return base::is_valid_utf8(text) ? text : std::string(kPickedFolder);
}

std::optional<std::string> suggest_vault_name(const Destination& dest,
                                              kernel::config::AppState& state,
                                              const VaultRegistry& registry) {
  // Nothing is suggested for a picked folder, which has no name to vary. Errors below also give no
  // suggestion, because this text merely accompanies a refusal that must still reach the user.
  if (!dest.name || !dest.path.has_parent_path()) return std::nullopt;
  auto vaults = configured_vaults(state);
  if (!vaults) return std::nullopt;
  auto free = registry.place(dest.path.parent_path(), *dest.name, {}, *vaults);
  if (!free) return std::nullopt;
  return std::move(*free);
}

// Tests the place first and the contents last: overlap with a configured vault, then the data
// folder, then what the folder holds. A missing or empty folder passes. The installation runs this
// again, since the disk can change while the relay is being asked.
Result<void> check_recovery_folder(const Destination& dest, kernel::config::AppState& state,
                                   const VaultRegistry& registry) {
  const std::string display = display_folder(dest.path);
  const std::filesystem::path canonical = lenient(registry, dest.path);
  auto vaults = configured_vaults(state);
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  for (const auto& v : *vaults) {
    // Both sides are canonicalized the same way, so a vault reached through a link is recognized
    // when its path can be resolved.
    if (overlaps(canonical, lenient(registry, v.path)))
      return std::unexpected(nested_refusal(display));
  }
  if (auto r = registry.refuse_data_root(canonical.string(), display, kernel::paths::data_dir());
      !r)
    return r;

  const Probe probe = probe_folder(dest.path);
  switch (probe.kind) {
    case ProbeKind::Absent:
    case ProbeKind::Empty: return {};
    case ProbeKind::Unreadable:
      return std::unexpected(
          CommandError::sync("could not read the recovery folder: " + probe.error->text()));
    case ProbeKind::NotFolder:
      return std::unexpected(CommandError::destination_is_file(TransferAction::Recover, display));
    case ProbeKind::HasEntries:
      // The same obstacle is worded for how the folder was chosen. A picked folder is reported as
      // not empty; a name given by the user is reported as taken, with a free one suggested.
      if (!dest.name)
        return std::unexpected(
            CommandError::destination_not_empty(TransferAction::Recover, display));
      return std::unexpected(CommandError::vault_name_taken(
          *dest.name, suggest_vault_name(dest, state, registry), false));
  }
  return {};
}

Result<void> check_closed_vault_folder(const Destination& dest, std::string_view folder_key,
                                       kernel::config::AppState& state, const held::HeldScan& scan,
                                       const VaultRegistry& registry) {
  // An identity under this key means a sync store already belongs to the destination, even if the
  // folder itself is empty or gone and would pass `check_recovery_folder`. Asking for a fresh copy
  // does not lift this refusal.
  if (scan.identities.find(folder_key) == scan.identities.end()) return {};
  if (!dest.name) {
    return std::unexpected(CommandError::recover_destination_held(display_folder(dest.path)));
  }
  auto vaults = configured_vaults(state);
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  const bool configured =
      std::any_of(vaults->begin(), vaults->end(),
                  [&](const kernel::config::Vault& v) { return v.id == folder_key; });
  // The last argument is true when the store's vault is no longer configured, so the name is held
  // by a closed vault and not an open one.
  return std::unexpected(CommandError::vault_name_taken(
      *dest.name, suggest_vault_name(dest, state, registry), !configured));
}

Result<relay_client::VaultsResponse> list_relay_vaults(relay_client::SharedRelayClient& relay,
                                                       AccountStore& store) {
  return account::session::with_session_refresh<relay_client::VaultsResponse>(
      relay, store, [](relay_client::RelayClient& c) { return relay_client::list_vaults(c); });
}

Result<relay_client::VaultIndexEntry> find_relay_entry(const relay_client::VaultsResponse& list,
                                                       const Id& vault) {
  // A vault can leave the relay between the picker's listing and the request, so the id is looked
  // up in a list fetched for this recovery.
  for (const auto& e : list.vaults) {
    if (e.vault == vault) return e;
  }
  return std::unexpected(
      CommandError::sync("this vault is no longer on the relay, so there's nothing to recover"));
}

// Stages the whole list or leaves it as it was: when one store fails, those already moved are put
// back before the error is returned.
Result<StagedStores> stage_held_stores(db::SyncDb& db, const std::vector<std::string>& folders) {
  StagedStores out{&db, {}};
  for (const auto& folder : folders) {
    auto staged = held::set_aside_live_store(db, folder, held::kStaging);
    if (!staged) {
      set_aside::put_back_staged(std::move(out));
      return std::unexpected(std::move(staged.error()));
    }
    // A folder without a live store yields an empty result and is not recorded, as there is
    // nothing to close or put back later.
    if (*staged) out.staged.emplace_back(folder, std::move(**staged));
  }
  return out;
}

namespace set_aside {

void close_staged(StagedStores staged) {
  for (const auto& [folder, path] : staged.staged) {
    // A failure is logged and the loop goes on, so one store that can't be renamed does not keep
    // the others staged or change the result of the recovery.
    if (auto r = held::close_staged_store(path); !r) {
      log::warn(kLogTarget,
                "a sync store staged for a fresh copy stays staged; the next walk sets it aside",
                {{"vault_id", folder}, {"error", r.error().message()}});
    }
  }
}

void put_back_staged(StagedStores staged) {
  for (auto it = staged.staged.rbegin(); it != staged.staged.rend(); ++it) {
    if (auto r = staged.db->install_staged_store(it->first, it->second); !r) {
      log::warn(kLogTarget,
                "a sync store staged for a fresh copy could not be put back; the next walk retries",
                {{"vault_id", it->first}, {"error", r.error().message()}});
    }
  }
}

}  // namespace set_aside

CommandError recovery_folder_error(const IoError& error) {
  // The kind of the original error is kept, so code that tests it still works while the text gains
  // its context.
  return CommandError::io(
      IoError(error.kind(), "could not create the recovery folder: " + error.text()));
}

platform::shell::Json clone_vault_entry(const kernel::config::Vault& vault) {
  // The folder has just been created or checked by the installation, so it is reported as existing
  // and available without another look at the disk.
  return platform::shell::Json{{"id", vault.id},          {"name", vault.name},
                               {"path", vault.path},      {"display_path", vault.path},
                               {"exists", true},          {"unavailable", false},
                               {"root_on_network", false}};
}

void wipe_recovery_material(RecoveryMaterial& material) {
  // Clears the two plain keys. The material stays in memory after this but its keys must not be
  // used, so the call comes after the installation has stored them.
  material.data_key.wipe();
  material.history_key.wipe();
}

// Creates the folder, registers the vault, then stores its identity, root and keys. Until the
// folder exists a failure removes just the folders made; after that, each failure goes through
// `fail`, which undoes what `done` records. The caller keeps the staged stores and the wiping of
// the material.
Result<kernel::config::Vault> install_recovered_vault(RecoveryContext& ctx) {
  if (auto r = check_recovery_folder(ctx.dest, ctx.state, ctx.vaults); !r)
    return std::unexpected(r.error());
  auto key = ctx.vaults.folder_key(ctx.dest.path);
  if (!key) return std::unexpected(std::move(key.error()));

  MadeFolders made;
  auto created = [&]() -> Result<void> {
    if (ctx.dest.path.has_parent_path()) {
      if (auto r = make_ancestors(ctx.dest.path.parent_path(), made); !r) return r;
    }
    // mkdir itself decides whether the folder is new. A folder recorded in `made` is removed by
    // the undo, while an existing one is left in place.
    if (::mkdir(ctx.dest.path.c_str(), 0777) == 0) {
      made.made.push_back(ctx.dest.path);
      return {};
    }
    const int code = errno;
    // EEXIST is normal for an empty folder that was there before, but something may also have
    // appeared since the first check, so the contents are tested again.
    if (code == EEXIST) return check_recovery_folder(ctx.dest, ctx.state, ctx.vaults);
    return std::unexpected(recovery_folder_error(IoError::from_errno(code)));
  }();
  // Both outcomes are passed on under the folder's key, which is why this comes before the return
  // on failure.
  ctx.store.exhaustion().observe_result(std::optional<std::string_view>(*key), created);
  if (!created) {
    remove_made(made);
    return std::unexpected(std::move(created.error()));
  }

  Done done;
  // `done` is captured by reference, so the undo sees the flags as they stand when a step fails,
  // not as they were here.
  auto fail = [&](CommandError e) -> Result<kernel::config::Vault> {
    undo_installation(ctx, done, made);
    return std::unexpected(std::move(e));
  };
  auto name = registration_name(ctx.dest.path, ctx.state);
  if (!name) return fail(std::move(name.error()));
  auto vault = ctx.vaults.register_vault(ctx.state, ctx.dest.path.string(), *name);
  if (!vault) return fail(std::move(vault.error()));
  done.registered = vault->id;

  RecoveryMaterial& m = ctx.material;
  if (m.chain) {
    if (auto r = account::set_root_lineage(ctx.store, m.root, *m.chain); !r)
      return fail(std::move(r.error()));
  }
  // Raised before the call, so an identity that was partly written is still set aside by the undo.
  done.store_touched = true;
  if (auto r = ctx.db.install_identity(vault->id, m.identity, m.wrapped_dek); !r)
    return fail(std::move(r.error()));
  done.root_row = true;
  if (auto r = ctx.store.set_vault_root(vault->id, m.identity); !r)
    return fail(std::move(r.error()));
  // Must be asked before the insertion, after which the answer would be yes whether or not the key
  // was held earlier.
  auto held_before = ctx.unlocked.contains(m.vault);
  if (!held_before) return fail(std::move(held_before.error()));
  if (auto r = ctx.unlocked.insert_key(m.vault, m.data_key); !r) return fail(std::move(r.error()));
  done.data_key = !*held_before;
  // A history key this device held before the recovery stays held.
  auto history_before = ctx.unlocked.get_history_key(m.root);
  if (!history_before) return fail(std::move(history_before.error()));
  if (auto r = ctx.unlocked.insert_history_key(m.root, m.history_key); !r)
    return fail(std::move(r.error()));
  done.history_key = !history_before->has_value();
  {
    auto entries = ctx.sync_state.entries.lock();
    if (entries.poisoned()) return fail(CommandError::sync("sync state lock poisoned"));
    // try_emplace adds an empty state for the new vault and leaves one that is already there
    // untouched.
    entries->try_emplace(vault->id);
  }
  return std::move(*vault);
}

// The local checks come before the relay is asked, and the key material is fetched before a held
// store is staged. A refusal or a network failure up to that point therefore leaves the
// destination uncreated and the old copies live.
Result<platform::shell::Json> recover_vault(RecoverInputs& in, const RecoverRequest& request) {
  auto wrapping = seat::require_signed_in(in.session_keys, in.state);
  if (!wrapping) return std::unexpected(std::move(wrapping.error()));
  auto parsed = in.vaults.parse_vault_id(request.vault_hex);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Points into `parsed`, which has to stay alive to the end of the function.
  const Id* vault = &parsed->bytes;

  // The two are equal when both are given or both are missing; either way the destination would be
  // unclear.
  if (request.dest_path.has_value() == request.name.has_value()) {
    return std::unexpected(
        CommandError::sync("recovery requires exactly one of a destination folder or a name"));
  }
  Destination dest;
  if (request.name) {
    auto path = in.vaults.default_path(*request.name);
    if (!path) return std::unexpected(std::move(path.error()));
    // A destination carries a name only when the user gave one. The later checks use its presence
    // to choose between naming a taken name and naming the picked folder.
    dest = {std::move(*path), *request.name};
  } else {
    dest = {std::filesystem::path(*request.dest_path), std::nullopt};
  }
  auto folder_key = in.vaults.folder_key(dest.path);
  if (!folder_key) return std::unexpected(std::move(folder_key.error()));

  auto scan = held::scan_store_base(in.db, in.store, in.state);
  if (!scan) return std::unexpected(std::move(scan.error()));
  // This must come before the lookups below, which can't report a store the scan failed to read.
  if (auto r = refuse_if_store_unreadable(*scan, in.state); !r) return std::unexpected(r.error());
  // The request gives the vault id alone, so this check needs no network. The same check by root
  // has to wait for the relay's entry, further down.
  if (auto r = not_already_synced(held::held_store_by_vault(*scan, *vault), request.fresh_copy); !r)
    return std::unexpected(r.error());

  if (auto r = check_closed_vault_folder(dest, *folder_key, in.state, *scan, in.vaults); !r)
    return std::unexpected(r.error());
  if (auto r = check_recovery_folder(dest, in.state, in.vaults); !r)
    return std::unexpected(r.error());

  auto listed = list_relay_vaults(in.relay, in.store);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto entry = find_relay_entry(*listed, *vault);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (entry->root) {
    if (auto r =
            not_already_synced(held::held_store_by_root(*scan, *entry->root), request.fresh_copy);
        !r)
      return std::unexpected(r.error());
  }

  auto material = fetch_verified_root(in.relay, in.store, *wrapping, *entry, listed->vaults);
  if (!material) return std::unexpected(std::move(material.error()));

  // Starts empty, so without `fresh_copy` the closing and putting back at the end have nothing to
  // do.
  StagedStores staged{&in.db, {}};
  if (request.fresh_copy) {
    // Covers closed copies that match by vault id or by root, the two ways in which the checks
    // above recognize one.
    auto s = stage_held_stores(in.db, held::held_stores_of(*scan, *vault, entry->root));
    if (!s) {
      // This return comes before the usual wipe below, so the keys are cleared here too.
      wipe_recovery_material(*material);
      return std::unexpected(std::move(s.error()));
    }
    staged = std::move(*s);
  }

  RecoveryContext ctx{dest,     in.vaults,   in.state,      in.db,
                      in.store, in.unlocked, in.sync_state, *material};
  auto installed = install_recovered_vault(ctx);
  // Comes before the result is looked at, so the keys are cleared after a success and after a
  // failure alike.
  wipe_recovery_material(*material);
  if (installed) {
    set_aside::close_staged(std::move(staged));
    return clone_vault_entry(*installed);
  }
  // A fresh copy already in place keeps the old ones closed; anything
  // short of that gives them back.
  auto identity = in.db.open_vault_store(*folder_key);
  // After a full undo the folder has no live store and the old copies go back. If a store of this
  // vault is still live there, putting them back would leave the vault with two live copies. A
  // store that can't be read counts as not in place.
  if (identity && *identity && **identity == *vault) {
    set_aside::close_staged(std::move(staged));
  } else {
    set_aside::put_back_staged(std::move(staged));
  }
  return std::unexpected(std::move(installed.error()));
}

}  // namespace nolvi::features::sync::recovery
