// The remote-vault commands: four that hand one request to the sync worker
// through the sync commands' one helper, and the recovery folder name,
// answered here.

#include <set>

#include "client/base/log.hpp"
#include "client/features/sync/commands/channel.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/recovery/requests/requests.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/kernel/cache_db/known_vault.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/walk.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "sync-protocol/hex.hpp"

namespace nolvi::features::sync::recovery::requests {

namespace shell = platform::shell;
namespace args = platform::shell::args;

namespace {

using scheduler::Payload;
using scheduler::Reply;
using scheduler::RequestKind;
using scheduler::Scheduler;

// The log target under which name_for reports a store it could not open.
constexpr std::string_view kIdentityTarget = "nolvi_client_lib::features::sync::db::identity";

// The reply's JSON value; a reply of another form is the worker's fault.
Result<shell::Json> json_of(Reply reply) {
  // Only a reply that succeeded but carries no value is turned into an error here; a reply that is
  // already an error goes on to reply_json as it came.
  if (reply && std::holds_alternative<std::monostate>(*reply)) {
    return std::unexpected(CommandError::sync("sync answered in a form this command can't read"));
  }
  return commands::reply_json(std::move(reply));
}

// The vault must be known here: its store folder exists or it is
// configured.
Result<void> check_known_vault(db::SyncDb& db, kernel::config::AppState& state,
                               std::string_view vault_id) {
  return kernel::cache_db::check_known_vault(db.data_root(), state, vault_id);
}

// The request needs no arguments, so the payload stays at its defaults. When ask yields nothing
// the command ends without touching call.reply, as it does in the other commands that ask the
// worker.
void sync_list_remote_vaults(shell::Invocation&& call) {
  auto reply = commands::ask(call, RequestKind::ListRemoteVaults, Payload{});
  if (!reply) return;
  shell::answer(call.reply, json_of(std::move(*reply)));
}

// Arguments are read one at a time and the first bad one rejects the call. The scheduler is
// fetched before the request goes out, so a recovery is never started that could not be followed
// by its sync round.
void sync_recover_vault(shell::Invocation&& call) {
  auto vault_hex = args::required<std::string>(call, "vaultHex");
  if (!vault_hex) return void(call.reply.reject(vault_hex.error()));
  auto dest = args::optional<std::string>(call, "destPath");
  if (!dest) return void(call.reply.reject(dest.error()));
  auto name = args::optional<std::string>(call, "name");
  if (!name) return void(call.reply.reject(name.error()));
  auto fresh = args::required<bool>(call, "freshCopy");
  if (!fresh) return void(call.reply.reject(fresh.error()));
  auto scheduler = args::state_or_reject<Scheduler>(call, "scheduler");
  if (!scheduler) return;
  Payload payload;
  payload.vault_hex = std::move(*vault_hex);
  payload.path = std::move(*dest);
  payload.name = std::move(*name);
  payload.fresh_copy = *fresh;
  auto reply = commands::ask(call, RequestKind::RecoverVault, std::move(payload));
  if (!reply) return;
  // The new vault's sync round is asked for only when the reply is a value with a string "id"; an
  // error or another shape goes straight to the answer. The id has to be read before the answer,
  // which moves the entry away.
  auto entry = json_of(std::move(*reply));
  if (entry && entry->contains("id") && (*entry)["id"].is_string()) {
    scheduler->request_round((*entry)["id"].get<std::string>());
  }
  shell::answer(call.reply, std::move(entry));
}

// Everything that can fail on this side, the arguments, the shared state, the known-vault check
// and the target's form, is checked before the request is sent, so a refused call leaves the
// worker alone.
void sync_rejoin_vault(shell::Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto expected = args::optional<std::string>(call, "expected");
  if (!expected) return void(call.reply.reject(expected.error()));
  auto scheduler = args::state_or_reject<Scheduler>(call, "scheduler");
  if (!scheduler) return;
  auto db = args::state_or_reject<db::SyncDb>(call, "syncDb");
  if (!db) return;
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  auto vaults = args::state_or_reject<VaultRegistry>(call, "vaults");
  if (!vaults) return;
  if (auto known = check_known_vault(*db, *state, *vault_id); !known) {
    return shell::answer(call.reply, known.error());
  }
  // The id is copied into the payload, not moved, because the sync round below needs it again.
  Payload payload;
  payload.vault_id = *vault_id;
  // Two layers: args::optional has already ruled out a malformed argument, and this test asks
  // whether a target was given at all. Without one payload.expected stays unset, and rejoin_vault
  // joins what it finds without comparing it to a confirmed target.
  if (*expected) {
    auto target = vaults->parse_vault_id(**expected);
    if (!target) return shell::answer(call.reply, target.error());
    payload.expected = target->bytes;
  }
  auto asked = commands::ask(call, RequestKind::RejoinVault, std::move(payload));
  if (!asked) return;
  Reply& reply = *asked;
  if (!reply) return shell::answer(call.reply, reply.error());
  // The outcome travels as a small number, so both its type and its range are checked before the
  // cast: 2 passes and becomes a RejoinOutcome, 3 is answered with the error. The bound must grow
  // along with the enum if it gains a value beyond 2.
  const auto* outcome = std::get_if<std::uint8_t>(&*reply);
  if (outcome == nullptr || *outcome > 2) {
    return shell::answer(call.reply,
                         CommandError::sync("sync answered in a form this command can't read"));
  }
  const auto rejoined = static_cast<drive::state::RejoinOutcome>(*outcome);
  // Only a completed join asks for a sync round; any other outcome is just named in the answer.
  if (rejoined == drive::state::RejoinOutcome::Rejoined) scheduler->request_round(*vault_id);
  shell::answer(call.reply,
                Result<shell::Json>(std::string(drive::state::rejoin_outcome_name(rejoined))));
}

// Checks the vault as sync_rejoin_vault does, but takes no expected target, since its answer is
// where such a target comes from, and asks for no sync round, since nothing has been joined.
void sync_rejoin_target(shell::Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto scheduler = args::state_or_reject<Scheduler>(call, "scheduler");
  if (!scheduler) return;
  auto db = args::state_or_reject<db::SyncDb>(call, "syncDb");
  if (!db) return;
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  if (auto known = check_known_vault(*db, *state, *vault_id); !known) {
    return shell::answer(call.reply, known.error());
  }
  Payload payload;
  payload.vault_id = *vault_id;
  auto reply = commands::ask(call, RequestKind::RejoinTarget, std::move(payload));
  if (!reply) return;
  shell::answer(call.reply, json_of(std::move(*reply)));
}

// Sends nothing to the worker: it gathers the shared state name_for reads and answers with its
// result. The name is a proposal worked out afresh on each call from the current configuration and
// store folders.
void sync_recovery_name_for(shell::Invocation&& call) {
  auto vault_hex = args::required<std::string>(call, "vaultHex");
  if (!vault_hex) return void(call.reply.reject(vault_hex.error()));
  auto stem = args::required<std::string>(call, "stem");
  if (!stem) return void(call.reply.reject(stem.error()));
  auto db = args::state_or_reject<db::SyncDb>(call, "syncDb");
  if (!db) return;
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  auto vaults = args::state_or_reject<VaultRegistry>(call, "vaults");
  if (!vaults) return;
  auto name = name_for(*db, *state, *vaults, *vault_hex, *stem);
  if (!name) return shell::answer(call.reply, name.error());
  shell::answer(call.reply, Result<shell::Json>(std::move(*name)));
}

// Ties the name the front end calls to its handler. The strings are the contract with the front
// end, and the table has static storage, so the span commands() returns stays valid.
constexpr shell::CommandBinding kCommands[] = {
    {"sync_list_remote_vaults", &sync_list_remote_vaults},
    {"sync_recover_vault", &sync_recover_vault},
    {"sync_rejoin_vault", &sync_rejoin_vault},
    {"sync_rejoin_target", &sync_rejoin_target},
    {"sync_recovery_name_for", &sync_recovery_name_for},
};

}  // namespace

// The id is parsed first, so a malformed one fails before anything is read from disk. Failures of
// the location, the configuration or the folder list end the call as well; only a single
// unreadable store does not.
Result<std::string> name_for(db::SyncDb& db, kernel::config::AppState& state,
                             const VaultRegistry& vaults, std::string_view vault_hex,
                             std::string_view stem) {
  auto vault = vaults.parse_vault_id(vault_hex);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto location = vaults.default_location();
  if (!location) return std::unexpected(std::move(location.error()));
  auto configured = configured_vaults(state);
  if (!configured) return std::unexpected(std::move(configured.error()));

  // The stem as one folder name, else a name made of the id.
  std::string base;
  // A stem that default_path refuses is no error, it only selects the fallback. That one is cut
  // from the parsed bytes and not from the argument's own text: an id starting a1b2c3d4e5 gives
  // "Vault a1b2c3d4".
  if (auto folder = vaults.default_path(stem); folder && folder->has_filename()) {
    base = folder->filename().string();
  } else {
    base = "Vault " + sync_protocol::session::id_hex(vault->bytes).substr(0, 8);
  }

  // Store folders that hold a synced vault keep their names taken.
  std::set<std::string> taken;
  auto names = kernel::fs::list_subfolder_names(db.data_root());
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& folder : *names) {
    // The data root may hold other folders too; they are passed over before anything tries to open
    // them as stores.
    if (!kernel::cache_db::is_store_folder_name(folder)) continue;
    // Three results are told apart: a failed read is logged and the walk goes on, a store without
    // an identity is ignored, and a store with one reserves its folder name.
    auto identity = db.open_vault_store(folder);
    if (!identity) {
      log::warn(kIdentityTarget,
                "a local sync store could not be read while walking the store base",
                {{"vault_id", folder}, {"error", identity.error().message()}});
    } else if (*identity) {
      taken.insert(folder);
    }
  }
  // With "Notes" as the base and a synced store of that name, the proposal is "Notes 2" if nothing
  // holds that either.
  return vaults.place(*location, base, taken, *configured);
}

std::span<const shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::sync::recovery::requests
