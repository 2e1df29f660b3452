#pragma once

// Starting over: the worker's StartOver gathers the vaults this device
// knows of, checks each store can answer whether it exists, and only then
// runs its body (`StartOverSteps::body`, `start_over_locally` in this
// build), which forgets the account on this device.
//
//   commands::StartOverInputs in{scheduler, sync_db, store, unlocked, session_keys, sync_state,
//                                app_state};
//   auto outcome = commands::start_over(in);  // Complete, or SavedKeyKept

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::state {
class SyncState;
}
namespace nolvi::features::sync::db {
class SyncDb;
}  // namespace nolvi::features::sync::db

namespace nolvi::features::sync::commands {

enum class StartOverOutcome : std::uint8_t { Complete, SavedKeyKept };
// "Complete", "SavedKeyKept".
std::string_view start_over_outcome_name(StartOverOutcome outcome);

// What a start-over works on.
struct StartOverInputs {
  scheduler::Scheduler& scheduler;
  db::SyncDb& sync_db;
  kernel::account::AccountStore& store;
  kernel::account::UnlockedKeys& unlocked;
  credential::SessionKeys& session_keys;
  drive::state::SyncState& sync_state;
  kernel::config::AppState& state;
};

struct StartOverSteps {
  // Whether a vault's store file exists: a missing file or folder, or a
  // path through a file, is an answer (false); anything else an Io error.
  std::function<Result<bool>(const std::filesystem::path&)> store_exists;
  // The changes themselves (the session, the device identity, the stores,
  // the configuration, the credential store), given the account's e-mail
  // when known, the configured vaults, the candidate vault ids and the
  // closed ones; sets the flag when the saved key stayed in the
  // credential store.
  std::function<Result<void>(StartOverInputs&, const std::optional<std::string>& email,
                             const std::vector<kernel::config::Vault>& vaults,
                             const std::vector<std::string>& candidates,
                             const std::vector<std::string>& closed, bool& key_kept)>
      body;
  // The file system's answer, and `start_over_locally` with its outcome.
  static StartOverSteps built_in();
};

// The start-over's changes, in this order, the first failure ending it:
// each candidate's sync store (with its journal) deleted, `discarded` set
// once a file went, and a closed candidate taken out of
// `closed_vault_ids` (the other ids keep their order); with an e-mail the
// account's rows wiped; a new device actor id; the relay session ended
// (`sign_out`); the session and both key maps forgotten; with an e-mail
// the account's cached keys deleted from the credential store: when that
// fails (warned) the e-mail is written back into an account row that lost
// it and the answer is true; then [sync] loses `email` and every vault's
// account state is reset.
Result<bool> start_over_locally(StartOverInputs& inputs, const std::vector<std::string>& vault_ids,
                                const std::vector<std::string>& closed,
                                const std::optional<std::string>& email, bool& discarded);
// The reply: a failure once a store was discarded is StartOverIncomplete
// carrying it (the user must run it again); any other result as it is.
Result<StartOverOutcome> start_over_outcome(Result<bool> result, bool discarded);

// StartOver: StartOverStoreUnavailable when account.db did not open at
// launch (nothing else read); then [sync], the account's e-mail ([sync]'s,
// else the account row's), the configured vaults and the closed ids are
// read; the candidate vault ids (ascending, each once) are the data root's
// entries named by 16 lower-case hexadecimal digits, the configured and
// the closed ids and the vaults whose sync store is open, each kept only
// when its store path can be formed. Every candidate's store must answer
// whether it exists before the body runs; nothing is changed before it.
Result<StartOverOutcome> start_over(StartOverInputs& inputs,
                                    const StartOverSteps& steps = StartOverSteps::built_in());

}  // namespace nolvi::features::sync::commands
