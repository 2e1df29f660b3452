/*
 * Answers the vault commands of the front end. Each handler checks its arguments first, then the
 * registered configuration, and rejects the call at the first problem. Creating, opening and
 * reopening run their main step through run_blocking, and the first two then activate the vault
 * they got. Results and errors alike go out through one answer helper, with a vault always encoded
 * by the same function.
 */
#include <algorithm>

#include <fmt/format.h>

#include "client/base/echo.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/vault_commands/vault_commands.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::vault_commands {

namespace config = kernel::config;

Result<std::vector<VaultEntry>> list_vaults(config::AppState& state) {
  auto listed = config::vaults(state);
  // A failed read is passed on as an error, so an empty list means that no vaults are registered.
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<VaultEntry> entries;
  for (const vaults::Vault& vault : *listed) {
    entries.push_back(vaults::vault_entry(vault, state.config_path().parent_path()));
  }
  return entries;
}

// Looks the id up in the current vault list and builds a fresh entry from it; the match is exact,
// and an unknown id is an error that echoes it.
Result<VaultEntry> reconfirm_vault(platform::shell::App& app, std::string_view id) {
  // The configuration is looked up here again, so that callers other than the command handler get
  // an error instead of a null dereference.
  auto state = app.states().try_get<config::AppState>();
  if (!state) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, "the configuration is not registered")));
  }
  auto listed = config::vaults(*state);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto found = std::find_if(listed->begin(), listed->end(),
                            [&](const vaults::Vault& v) { return v.id == id; });
  if (found == listed->end()) {
    return std::unexpected(CommandError::vault(fmt::format("unknown vault: {}", base::echoed(id))));
  }
  // Opens the vault's sync store now, so that a broken one is met here;
  // whatever it answers, the entry is the reply.
  if (auto sync_db = app.states().try_get<sync::db::SyncDb>()) (void)sync_db->vault_id(id);
  return vaults::vault_entry(*found, state->config_path().parent_path());
}

namespace {

namespace args = platform::shell::args;
namespace shell = platform::shell;
using shell::Invocation;
using shell::Json;

// Gives the handlers one plain function to pass as the encoder for a single entry.
Json entry_json(const VaultEntry& entry) { return vaults::to_json(entry); }

void list_vaults_command(Invocation&& call) {
  auto state = args::state_or_reject<config::AppState>(call, "state");
  if (!state) return;
  shell::answer(call.reply, list_vaults(*state), [](const std::vector<VaultEntry>& entries) {
    // Starts from an array, so that no vaults are sent as [] and not as null.
    Json out = Json::array();
    for (const VaultEntry& entry : entries) out.push_back(entry_json(entry));
    return out;
  });
}

void reconfirm_vault_command(Invocation&& call) {
  auto id = args::required<std::string>(call, "id");
  if (!id) return void(call.reply.reject(id.error()));
  // Unlike the argument checks, this returns without rejecting, because state_or_reject has done
  // so. Only its presence matters here; reconfirm_vault fetches the state itself.
  if (!args::state_or_reject<config::AppState>(call, "state")) return;
  shell::answer(call.reply, reconfirm_vault(*call.app, *id), entry_json);
}

void create_vault_command(Invocation&& call) {
  // Two layers: the outer result says whether the argument could be read, and the inner optional,
  // passed on as *path, whether it was given.
  auto path = args::optional<std::string>(call, "path");
  if (!path) return void(call.reply.reject(path.error()));
  auto name = args::optional<std::string>(call, "name");
  if (!name) return void(call.reply.reject(name.error()));
  if (!args::state_or_reject<config::AppState>(call, "state")) return;
  // The lambda captures the locals by reference, which works because the result is taken, and the
  // work therefore finished, before this function goes on.
  auto made = shell::run_blocking(call, [&] { return make_vault(*call.app, *path, *name); });
  // Activation runs only for a vault that was made, and outside the blocking step. Its result
  // replaces the first one, so a failed activation is answered as an error although make_vault
  // succeeded.
  if (made) made = activate_registered(*call.app, *made);
  shell::answer(call.reply, std::move(made), entry_json);
}

void open_vault_command(Invocation&& call) {
  auto path = args::required<std::string>(call, "path");
  if (!path) return void(call.reply.reject(path.error()));
  auto adopt = args::optional<bool>(call, "adopt");
  if (!adopt) return void(call.reply.reject(adopt.error()));
  auto state = args::state_or_reject<config::AppState>(call, "state");
  if (!state) return;
  // The probe is built inside the blocking step from the configuration, so state must stay in
  // scope until the step returns.
  auto opened = shell::run_blocking(
      call, [&] { return register_opened(*call.app, *path, *adopt, standard_probe(*state)); });
  // As in creation, the reply carries the outcome of the activation, and a failed opening skips it
  // and keeps its own error.
  if (opened) opened = activate_registered(*call.app, *opened);
  shell::answer(call.reply, std::move(opened), entry_json);
}

void reopen_vault_command(Invocation&& call) {
  auto store_id = args::required<std::string>(call, "storeId");
  if (!store_id) return void(call.reply.reject(store_id.error()));
  auto vault_hex = args::required<std::string>(call, "vaultHex");
  if (!vault_hex) return void(call.reply.reject(vault_hex.error()));
  auto path = args::required<std::string>(call, "path");
  if (!path) return void(call.reply.reject(path.error()));
  auto state = args::state_or_reject<config::AppState>(call, "state");
  if (!state) return;
  // No activation follows here, unlike in the create and open handlers; the result of reopen_vault
  // is the reply as it stands.
  auto reopened = shell::run_blocking(call, [&] {
    return reopen_vault(*call.app, *store_id, *vault_hex, *path, standard_probe(*state));
  });
  shell::answer(call.reply, std::move(reopened), entry_json);
}

}  // namespace

std::span<const shell::CommandBinding> commands() {
  // Static, because the returned span only points at the table; an automatic array would be gone
  // when the caller reads it. A new command needs its handler above and a row here.
  static constexpr shell::CommandBinding kCommands[] = {
      {"list_vaults", &list_vaults_command},   {"reconfirm_vault", &reconfirm_vault_command},
      {"create_vault", &create_vault_command}, {"open_vault", &open_vault_command},
      {"reopen_vault", &reopen_vault_command},
  };
  return kCommands;
}

}  // namespace nolvi::features::vault_commands
