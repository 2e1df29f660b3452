// `sync_export_vault` and `sync_import_vault`, whose work runs on the
// blocking pool, and `sync_cancel_transfer`, which only marks the slot.

#include "client/features/history/for_sync.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/features/sync/transfer/transfer.hpp"
#include "client/kernel/fs/caller_path.hpp"
#include "client/kernel/paths.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::sync::transfer {

namespace shell = platform::shell;
namespace args = platform::shell::args;

namespace {

// The shared states every transfer needs; null (the call rejected) when
// one is missing.
struct States {
  // Held as shared pointers for the length of a command: the context built from them carries a
  // bare pointer to the account store, so this struct has to outlive that context.
  std::shared_ptr<db::SyncDb> sync_db;
  std::shared_ptr<history::db::HistoryDb> history_db;
  std::shared_ptr<kernel::config::AppState> state;
  // The one member that may stay null after a successful fetch; the others are checked one by one.
  std::shared_ptr<kernel::account::AccountStore> account;
  std::shared_ptr<recovery::VaultRegistry> vaults;
};

// A missing state has already had its rejection sent by `state_or_reject`, so a caller that gets
// nullopt returns without answering a second time. The lookups stop at the first one missing.
std::optional<States> fetch_states(shell::Invocation& call) {
  States s;
  if (!(s.sync_db = args::state_or_reject<db::SyncDb>(call, "syncDb"))) return std::nullopt;
  if (!(s.history_db = args::state_or_reject<history::db::HistoryDb>(call, "historyDb"))) {
    return std::nullopt;
  }
  if (!(s.state = args::state_or_reject<kernel::config::AppState>(call, "state"))) {
    return std::nullopt;
  }
  if (!(s.vaults = args::state_or_reject<recovery::VaultRegistry>(call, "vaults"))) {
    return std::nullopt;
  }
  // Looked up with `try_get` instead of the rejecting helper, so a call without an app, or an app
  // without an account store, goes on with a null account.
  if (call.app != nullptr) s.account = call.app->states().try_get<kernel::account::AccountStore>();
  return s;
}

// The destination the caller names, checked as every destination is: a
// NUL byte, PATH_MAX bytes or more, a relative path, the state directory
// or the data root are refused before anything else runs.
Result<std::filesystem::path> destination_of(std::string_view text) {
  std::filesystem::path path(text);
  if (auto allowed = kernel::paths::check_destination(path); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return path;
}

// The result must not outlive `s`, because `s.account.get()` hands over a pointer without a share
// in its ownership. Without an app the notifier stays default-constructed.
TransferContext context_of(shell::Invocation& call, const States& s) {
  activity::Notifier notifier;
  if (call.app != nullptr) notifier = activity::notifier(*call.app);
  return TransferContext{*s.sync_db,      *s.history_db, *s.state,
                         s.account.get(), *s.vaults,     std::move(notifier)};
}

// Arguments are read first, then the shared states, then the destination is checked, and only then
// does the work start. Each early exit sends one reply of its own, or relies on the rejection
// `fetch_states` has sent.
void sync_export_vault(shell::Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto dest = args::required<std::string>(call, "dest");
  if (!dest) return void(call.reply.reject(dest.error()));
  auto include_history = args::required<bool>(call, "includeHistory");
  if (!include_history) return void(call.reply.reject(include_history.error()));
  auto states = fetch_states(call);
  if (!states) return;
  auto to = destination_of(*dest);
  if (!to) return shell::answer(call.reply, to.error());
  const TransferContext ctx = context_of(call, *states);
  // The lambda captures this function's locals by reference. That holds because `run_blocking`
  // hands back the finished result here, before `ctx`, `to` and the arguments go out of scope.
  shell::answer(call.reply, shell::run_blocking(call, [&] {
                  return run_export(ctx, *vault_id, *to, *include_history);
                }));
}

void sync_import_vault(shell::Invocation&& call) {
  auto src = args::required<std::string>(call, "src");
  if (!src) return void(call.reply.reject(src.error()));
  auto dest = args::required<std::string>(call, "dest");
  if (!dest) return void(call.reply.reject(dest.error()));
  auto strip = args::required<bool>(call, "strip");
  if (!strip) return void(call.reply.reject(strip.error()));
  auto states = fetch_states(call);
  if (!states) return;
  // Fetched before the import starts, so a missing activation state rejects the call while nothing
  // has been written yet.
  auto activation = args::state_or_reject<VaultActivation>(call, "activation");
  if (!activation) return;
  // The source has its own path check, not the destination's: `check_destination` judges where a
  // transfer may write, while this folder is only named as the place to read from.
  auto from = kernel::fs::absolute_caller_path(*src);
  if (!from) return shell::answer(call.reply, from.error());
  auto to = destination_of(*dest);
  if (!to) return shell::answer(call.reply, to.error());
  const TransferContext ctx = context_of(call, *states);
  // The result is kept here instead of being answered at once, since activation needs the id of
  // the vault the import made and can still turn the reply into an error.
  auto report = shell::run_blocking(call, [&] { return run_import(ctx, *from, *to, *strip); });
  if (!report) return shell::answer(call.reply, report.error());
  // The imported vault stays registered when its activation fails.
  if (call.app != nullptr && activation->activate) {
    // On failure the caller receives the activation error in place of the report, so an error
    // reply from this command does not prove that no vault was imported.
    if (auto active = activation->activate(*call.app, report->vault.id); !active) {
      return shell::answer(call.reply, active.error());
    }
  }
  shell::answer(call.reply, Result<shell::Json>(to_json(*report)));
}

// Success here means the request was passed on, not that a transfer has stopped. A running copy
// looks for the request before each chunk of files and then ends with the cancelled error, which
// reaches the caller through the reply to the export or import command itself.
void sync_cancel_transfer(shell::Invocation&& call) {
  auto operation = args::required<std::string>(call, "operationId");
  if (!operation) return void(call.reply.reject(operation.error()));
  transfer_slot().request_cancel(*operation);
  shell::answer(call.reply, Result<void>());
}

// The strings are the names the commands are bound under, so renaming one breaks its callers even
// though the code still compiles.
constexpr shell::CommandBinding kCommands[] = {
    {"sync_export_vault", &sync_export_vault},
    {"sync_import_vault", &sync_import_vault},
    {"sync_cancel_transfer", &sync_cancel_transfer},
};

}  // namespace

// The span stays valid after the return because the table it views has static storage.
std::span<const shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::sync::transfer
