// `sync_asset_status`, `sync_restore_asset` and `sync_delete_asset_everywhere`:
// each runs its store and file work on the blocking pool.

#include <exception>
#include <string>

#include <fmt/format.h>

#include "client/features/sync/asset_status/asset_status.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"

namespace nolvi::features::sync::asset_status {

namespace {

namespace shell = platform::shell;
namespace args = platform::shell::args;
namespace cache_db = kernel::cache_db;

// The order matters: read_variant gives back an index into this array, and the delete command
// takes index 0 as Everywhere and anything else as LocalOnly.
constexpr std::string_view kScopes[] = {"everywhere", "local-only"};

// Runs `job` on the blocking pool; a job that does not complete fails
// with the Sync error "{what} task failed: {why}".
template <class F>
auto on_pool(const shell::Invocation& call, std::string_view what, F job) -> decltype(job()) {
  // The return type is spelled out as the job's own, so the same error converts to whichever
  // Result the job yields and both catch clauses can use it.
  auto failed = [&](std::string_view why) -> decltype(job()) {
    return std::unexpected(CommandError::sync(fmt::format("{} task failed: {}", what, why)));
  };
  try {
    // Without an app there is no runtime to borrow a pool from, so the job runs on the calling
    // thread. It stays inside the try, so a throw is still turned into a Sync error.
    if (call.app == nullptr) return job();
    // The commands' jobs capture their handler's locals by reference. That holds because run hands
    // back the job's own result, so the handler's frame is still there while the job works.
    return call.app->runtime().blocking.run(std::move(job));
  } catch (const std::exception& e) {
    return failed(e.what());
  } catch (...) {
    // A thrown value that is not a std::exception carries no text to pass on, so fixed words stand
    // in for the reason.
    return failed("it ended abnormally");
  }
}

// The vault's store folder exists or the configuration lists the id.
Result<void> require_known_vault(kernel::config::AppState& state, db::SyncDb& db,
                                 std::string_view vault_id) {
  auto dir = cache_db::vault_store_dir(db.data_root(), vault_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return cache_db::require_known_vault(*dir, vault_id, cache_db::configured_vaults(state));
}

// Arguments and shared state are resolved first, on the calling thread, and only the gathering
// goes to the pool. A missing piece ends the call before any store is read.
void sync_asset_status(shell::Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  // No reply is sent here, unlike for a bad argument: state_or_reject was given the call and does
  // the rejecting itself.
  if (!state) return;
  auto db = args::state_or_reject<db::SyncDb>(call, "syncDb");
  if (!db) return;
  auto sync_state = args::state_or_reject<kernel::sync_status::SyncState>(call, "syncState");
  if (!sync_state) return;
  // The account store is optional, so it is looked up without rejecting the call when absent.
  auto account = call.app->states().try_get<kernel::account::AccountStore>();
  auto reply = on_pool(call, "asset status", [&]() -> Result<AssetStatusReply> {
    // This check has to come first: gather_asset_states answers an empty list for a vault without
    // a database, so an unknown id would otherwise look like an empty vault.
    if (auto known = require_known_vault(*state, *db, *vault_id); !known) {
      return std::unexpected(std::move(known.error()));
    }
    // Without this device's actor nothing is told as owed; the list stands.
    std::optional<std::uint64_t> actor;
    if (account) {
      // Failing to get an id leaves actor empty rather than failing the command.
      if (auto id = account->device_actor_id()) actor = *id;
    }
    return gather_asset_states(*db, sync_state.get(), *vault_id, actor);
  });
  if (!reply) return shell::answer(call.reply, reply.error());
  shell::answer(call.reply, Result<shell::Json>(write_reply(*reply)));
}

// This only marks the asset's row; the bytes are not fetched before the reply goes out.
void sync_restore_asset(shell::Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto asset_id = args::required<std::string>(call, "assetId");
  if (!asset_id) return void(call.reply.reject(asset_id.error()));
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  auto db = args::state_or_reject<db::SyncDb>(call, "syncDb");
  if (!db) return;
  shell::answer(call.reply, on_pool(call, "asset restore", [&]() -> Result<void> {
                  if (auto known = require_known_vault(*state, *db, *vault_id); !known) {
                    return known;
                  }
                  return restore_asset(*db, *vault_id, *asset_id);
                }));
}

// Despite the name, the scope argument decides the reach: "local-only" takes the same route but
// never touches the sync store's intents.
void sync_delete_asset_everywhere(shell::Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto rel_path = args::required<std::string>(call, "relPath");
  if (!rel_path) return void(call.reply.reject(rel_path.error()));
  auto scope_value = args::required<shell::Json>(call, "scope");
  if (!scope_value) return void(call.reply.reject(scope_value.error()));
  // The scope is read as raw JSON and matched against kScopes, so a value outside that list is
  // refused before any state is looked up.
  auto scope_index = args::read_variant(*scope_value, kScopes);
  if (!scope_index) {
    return void(call.reply.reject(args::refusal(call.command, "scope", scope_index.error())));
  }
  const DeleteScope scope = *scope_index == 0 ? DeleteScope::Everywhere : DeleteScope::LocalOnly;
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  auto db = args::state_or_reject<db::SyncDb>(call, "syncDb");
  if (!db) return;
  auto exhaustion = args::state_or_reject<kernel::exhaustion::ExhaustionState>(call, "exhaustion");
  if (!exhaustion) return;
  auto lock = args::state_or_reject<kernel::fs::FileWriteLock>(call, "writeLock");
  if (!lock) return;
  shell::answer(call.reply, on_pool(call, "asset delete", [&]() -> Result<void> {
                  // A delete needs the vault's root folder, so the vault must have a configured
                  // path here; the looser known-vault test of the other two commands would not
                  // supply one.
                  auto root = cache_db::configured_vault_path(*state, *vault_id);
                  if (!root) return std::unexpected(std::move(root.error()));
                  // The write lock is held until the job returns, so the note check and the
                  // trashing happen under one hold. Taking it inside the job keeps the wait off
                  // the calling thread.
                  auto held = lock->lock();
                  if (!held) return std::unexpected(std::move(held.error()));
                  // The empty sidecar choice counts as "not Leave", so a transcript sidecar is
                  // deleted along with its asset unless a note uses it.
                  auto done = delete_asset(*db, *exhaustion, *root, *vault_id, *rel_path, scope,
                                           std::nullopt, asset_files::asset_mentioned_in_notes);
                  if (!done) return std::unexpected(std::move(done.error()));
                  return {};
                }));
}

constexpr shell::CommandBinding kCommands[] = {
    {"sync_asset_status", &sync_asset_status},
    {"sync_restore_asset", &sync_restore_asset},
    {"sync_delete_asset_everywhere", &sync_delete_asset_everywhere},
};

}  // namespace

// The table has static storage, so the span stays valid for as long as the program runs.
std::span<const shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::sync::asset_status
