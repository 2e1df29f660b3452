#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"

// The front end's vault commands: make a folder a vault (a new one gets a
// welcome page), open a folder as a vault, list the vaults, re-read one, and
// put a closed vault back on the list. Each replies with `VaultEntry`s.
//
//   auto made = vault_commands::create_vault(app, std::nullopt, "Work");  // ~/Nolvi/Work
//   auto opened = vault_commands::open_vault(app, "/home/u/Notes", std::nullopt);
//   auto back = vault_commands::reopen_vault(app, store_id, vault_hex, "/home/u/Notes");
//
// Creating and opening activate the vault; reopening only lists it again and
// asks for a sync round. Opening a folder whose stores were left under an
// earlier id offers (or, asked to, performs) their adoption. This module sits
// above page files, which list a new vault's notes and write its welcome
// page, and above vaults, which keep the list and activate.
namespace nolvi::features::vault_commands {

using vaults::VaultEntry;
using vaults::adoption::MovedStore;

// The welcome page of a new, empty vault: "Welcome.md", 41 lines.
inline constexpr std::string_view kWelcomeName = "Welcome.md";
std::string_view welcome_page();

// Looks for the stores a folder with the given id left under an earlier id.
using AdoptionProbe = std::function<Result<std::optional<MovedStore>>(std::string_view new_id)>;
// The probe over the data root of the environment.
AdoptionProbe standard_probe(kernel::config::AppState& state);

// Registers the folder under its own name and describes it.
Result<VaultEntry> register_blocking(kernel::config::AppState& state, std::string_view folder);

// Exactly one of `path` and `name` ("invalid path: create vault requires
// exactly one of path or name"); a name makes the folder in the default
// location. The folder is made; when it holds no note the welcome page is
// written and recorded in history as created. Then registered and active.
Result<VaultEntry> create_vault(platform::shell::App& app, const std::optional<std::string>& path,
                                const std::optional<std::string>& name);

// Registers and activates the folder. Without `adopt` the probe runs and a
// store found is offered (VaultAdoptable); with `adopt` true a found store is
// adopted and none is AdoptionUnavailable; with `adopt` false the probe
// never runs.
Result<VaultEntry> open_vault(platform::shell::App& app, std::string_view path,
                              std::optional<bool> adopt, const AdoptionProbe& probe);

// The two commands above in their two halves: the file and store work up
// to the registration, which the commands run on the blocking pool, then
// the activation, which takes the active vault's locks on the command's own
// task, and the entry read again from the list.
Result<VaultEntry> make_vault(platform::shell::App& app, const std::optional<std::string>& path,
                              const std::optional<std::string>& name);
Result<VaultEntry> register_opened(platform::shell::App& app, std::string_view path,
                                   std::optional<bool> adopt, const AdoptionProbe& probe);
Result<VaultEntry> activate_registered(platform::shell::App& app, const VaultEntry& registered);

// Makes no vault active when `vault_id` is the active one.
Result<void> release_if_active(platform::shell::App& app, std::string_view vault_id);

// Every configured vault, in the order of the list.
Result<std::vector<VaultEntry>> list_vaults(kernel::config::AppState& state);

// The listed vault `id` (compared exactly), after a look at its sync
// identity whose outcome is dropped.
Result<VaultEntry> reconfirm_vault(platform::shell::App& app, std::string_view id);

// Lists the closed store `store_id` again for the folder at `path`, when
// nothing changed since the front end showed it: the id is not listed again
// (ReopenStale "already_open"), the store's sync identity, read on a
// read-only connection of its own, is still `vault_hex` ("gone" without a
// sync.db or identity, "unreadable" when it does not open, "other_vault"),
// and the folder still has that id; a folder that moved takes the store
// only by adoption (else ReopenFolderMismatch). An id that can't name a
// store folder is Vault "unknown vault: {id}" before anything is opened.
Result<VaultEntry> reopen_vault(platform::shell::App& app, std::string_view store_id,
                                std::string_view vault_hex, std::string_view path,
                                const AdoptionProbe& probe);

// list_vaults, reconfirm_vault, create_vault, open_vault and reopen_vault,
// for the dispatcher.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::vault_commands
