/*
 * Opens an existing folder as a vault, and holds the registration and activation steps that
 * creating a vault shares. `register_opened` resolves the path to a canonical folder and its key,
 * lets the probe look for stores left under an earlier id, adopts them if asked, and then
 * registers. `activate_registered` makes the entry active and reads it again from the list. The
 * configuration state has to be registered with the app before either half can run.
 */
#include "client/base/path_text.hpp"
#include "client/features/vault_commands/vault_commands.hpp"
#include "client/kernel/fs/caller_path.hpp"
#include "client/kernel/paths.hpp"

namespace nolvi::features::vault_commands {
namespace {

namespace config = kernel::config;

Result<std::shared_ptr<config::AppState>> app_state(platform::shell::App& app) {
  auto state = app.states().try_get<config::AppState>();
  if (!state) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, "the configuration is not registered")));
  }
  return state;
}

// The refusal that lets the front end ask whether the folder keeps the
// stores found for it.
CommandError adoptable_error(const MovedStore& store, std::string folder) {
  // Both stay empty for a store whose old vault is no longer listed, so the front end can tell the
  // two cases apart.
  std::optional<std::string> vault;
  std::optional<std::string> last_seen;
  if (store.listed) {
    vault = store.listed->name;
    last_seen = store.listed->path;
  }
  return CommandError::vault_adoptable(std::move(vault), std::move(last_seen), std::move(folder));
}

}  // namespace

// The probe holds a reference to `state`, not a share of it, so the state must outlive the probe.
// The data folder is asked for anew on each call.
AdoptionProbe standard_probe(config::AppState& state) {
  return [&state](std::string_view new_id) {
    return vaults::adoption::find_moved_store(kernel::paths::data_dir(), state, new_id);
  };
}

Result<VaultEntry> register_blocking(config::AppState& state, std::string_view folder) {
  auto vault = vaults::register_vault(state, folder, std::nullopt);
  if (!vault) return std::unexpected(std::move(vault.error()));
  // The folder of the configuration file goes along as the base for the entry's path, the same
  // base activation uses to make a listed path absolute.
  return vaults::vault_entry(*vault, state.config_path().parent_path());
}

Result<void> release_if_active(platform::shell::App& app, std::string_view vault_id) {
  auto active_state = app.states().try_get<vaults::ActiveVaultState>();
  if (!active_state) return {};
  // The lock is held until the return, so the active id can't change between the comparison and
  // the reset. `set_active_vault` writes through this same locked value and takes no lock itself.
  auto active = active_state->lock();
  if (!active) return std::unexpected(std::move(active.error()));
  if (**active != vault_id) return {};
  return vaults::set_active_vault(app, **active, std::nullopt);
}

Result<VaultEntry> activate_registered(platform::shell::App& app, const VaultEntry& registered) {
  auto state = app_state(app);
  if (!state) return std::unexpected(std::move(state.error()));
  if (auto active = vaults::activate(app, registered.id); !active) {
    return std::unexpected(std::move(active.error()));
  }
  // The entry is read after activation instead of returning `registered`, which was described
  // before the vault became active.
  return vaults::vault_entry_for(**state, registered.id);
}

Result<VaultEntry> open_vault(platform::shell::App& app, std::string_view path,
                              std::optional<bool> adopt, const AdoptionProbe& probe) {
  auto registered = register_opened(app, path, adopt, probe);
  if (!registered) return registered;
  return activate_registered(app, *registered);
}

Result<VaultEntry> register_opened(platform::shell::App& app, std::string_view path,
                                   std::optional<bool> adopt, const AdoptionProbe& probe) {
  auto state = app_state(app);
  if (!state) return std::unexpected(std::move(state.error()));
  auto folder = kernel::fs::absolute_caller_path(path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto canonical = vaults::canonicalize_lenient(*folder);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  auto key = vaults::canonical_root_with_key(*canonical);
  if (!key) return std::unexpected(std::move(key.error()));
  const std::string folder_text = base::utf8_lossy(canonical->native());

  // `adopt` has three states. Unset and true both differ from false and run the probe; false skips
  // the whole block and goes straight to registration.
  if (adopt != std::optional<bool>(false)) {
    auto found = probe(*key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!adopt) {
      if (*found) return std::unexpected(adoptable_error(**found, folder_text));
    } else if (!*found) {
      return std::unexpected(CommandError::adoption_unavailable(folder_text));
    } else {
      // The old vault must stop being active before its store folder is renamed; otherwise the
      // watcher and the scheduler would still be set to an id whose stores have moved.
      if (auto released = release_if_active(app, (*found)->old_id); !released) {
        return std::unexpected(std::move(released.error()));
      }
      auto adopted =
          vaults::adoption::adopt(app, kernel::paths::data_dir(), **found, *key, *canonical);
      if (!adopted) return std::unexpected(std::move(adopted.error()));
    }
  }

  // An adopted folder comes through here too, although `adopt` has already listed it; the entry
  // returned is the one registration describes.
  return register_blocking(**state, path);
}

}  // namespace nolvi::features::vault_commands
