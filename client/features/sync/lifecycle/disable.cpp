// Turning a vault's sync off on this device: the synchronous
// `sync_disable_vault`. It neither waits for the sync worker nor calls the
// relay; a round already running for the vault finishes on its own and the
// next one finds the identity disabled.

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/lifecycle/lifecycle.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"

namespace nolvi::features::sync::lifecycle {
namespace {

namespace args = platform::shell::args;

// A store that a newer build wrote, or whose migrations diverge, as the
// user can act on it.
CommandError classified(CommandError error) { return seat::classify_presence(std::move(error)); }

}  // namespace

// Tries three places in order: the held root checked against the vault's identity, the account's
// stored row, then the root cached with the sync identity. A failed read counts as a miss and
// moves on to the next, so an empty result can mean either no root or unreadable stores.
std::optional<db::RootId> held_root_id(db::SyncDb& sync, kernel::account::AccountStore& account,
                                       std::string_view vault_id) {
  if (auto identity = sync.vault_id(vault_id); identity && *identity) {
    auto held = keys::held::verify_root_consistency(sync, account, vault_id, **identity);
    if (held && *held) return (*held)->row.root;
  }
  if (auto row = account::read_vault_root(account, vault_id); row && *row) return (*row)->root;
  if (auto cached = sync.identity_root(vault_id); cached && *cached) return (*cached)->root;
  return std::nullopt;
}

// Refusals come first and change nothing: an unknown vault, then a transition in progress. After
// that the stored flag is turned off before the key is dropped from memory, so a later failure
// still leaves sync disabled, and calling again repeats the steps.
Result<void> disable_vault(std::string_view vault_id, db::SyncDb& sync,
                           kernel::account::UnlockedKeys& unlocked,
                           kernel::account::AccountStore& account, drive::state::SyncState& state,
                           kernel::config::AppState& app_state,
                           const AccountKeySource& account_key) {
  auto store_dir = kernel::cache_db::vault_store_dir(sync.data_root(), vault_id);
  if (!store_dir) return std::unexpected(std::move(store_dir.error()));
  if (auto known = kernel::cache_db::require_known_vault(
          *store_dir, vault_id, kernel::cache_db::configured_vaults(app_state));
      !known) {
    return known;
  }

  auto pending = transition::pending_transition(account, vault_id);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // Only a transition the relay has not committed blocks the call. One already committed there
  // lets the disable go ahead.
  if (*pending && !(*pending)->relay_committed) {
    return std::unexpected(CommandError::transition_pending());
  }

  if (auto off = sync.set_enabled(vault_id, false); !off) {
    return std::unexpected(classified(std::move(off.error())));
  }
  auto identity = sync.vault_id(vault_id);
  if (!identity) return std::unexpected(classified(std::move(identity.error())));

  // Without an identity there is no id to remove a key under and no root to reseat, yet the
  // root-lost mark below is still cleared.
  if (*identity) {
    if (auto forgotten = unlocked.remove_key(**identity); !forgotten) return forgotten;
    if (auto root = held_root_id(sync, account, vault_id)) {
      // The account key is asked for only now, when a root exists to open with it. A failed lookup
      // is an error; an empty one is not, and merely skips the reseating.
      auto key = account_key();
      if (!key) return std::unexpected(std::move(key.error()));
      // Without a held account key the root can't be opened: a history key
      // already seated stays as it is, and none is added.
      if (*key) {
        if (auto seated = keys::reseat_vault_root(sync, account, unlocked, **key, vault_id, *root,
                                                  std::nullopt);
            !seated) {
          return seated;
        }
      }
    }
  }

  // Reached only when every step above succeeded. The result is checked for failure alone; the
  // value it carries is not used.
  auto cleared = state.swap_root_lost(vault_id, false);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  return {};
}

namespace {

// The argument and all five states must be present before any work starts; the first one missing
// ends the command with the vault unchanged.
void sync_disable_vault(platform::shell::Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto sync = args::state_or_reject<db::SyncDb>(call, "syncDb");
  if (!sync) return;
  auto unlocked = args::state_or_reject<kernel::account::UnlockedKeys>(call, "unlocked");
  if (!unlocked) return;
  auto account = args::state_or_reject<kernel::account::AccountStore>(call, "account");
  if (!account) return;
  auto state = args::state_or_reject<drive::state::SyncState>(call, "syncState");
  if (!state) return;
  auto app_state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!app_state) return;
  platform::shell::App* app = call.app;
  // With no app the source yields no key rather than an error, so the vault is still disabled and
  // only the reseating is left out.
  const AccountKeySource account_key = [app]() -> Result<std::optional<sync_protocol::Key>> {
    if (app == nullptr) return std::optional<sync_protocol::Key>();
    return seat::held_account_key(*app);
  };
  platform::shell::answer(call.reply, disable_vault(*vault_id, *sync, *unlocked, *account, *state,
                                                    *app_state, account_key));
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"sync_disable_vault", &sync_disable_vault},
};

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the life of the
// program.
std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::sync::lifecycle
