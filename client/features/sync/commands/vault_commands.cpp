// The front end's vault commands: turning sync on, the lineage repairs
// (each one request to the sync worker; a round is asked for after the
// ones that move the vault's standing), the identity rulings written into
// the vault's sync store on the blocking pool, and dismissing a notice.

#include <sqlite3.h>

#include "client/base/log.hpp"
#include "client/features/sync/commands/channel.hpp"
#include "client/features/sync/commands/vaults.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/cache_db/known_vault.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::platform::shell::args {

// Reads each front-end call's arguments, passes the work to the sync worker, a vault's sync store
// or the shared sync state, and writes the reply. The lineage commands differ only in the
// `Lineage` row they give `lineage_command`. The identity commands write a ruling into the store
// first and then ask the scheduler for the round that acts on it, so a round must not be requested
// ahead of the write. Argument and state lookups come before any work, and a handler that finds
// one missing returns early. `kCommands` ties the command names to the handlers and is handed out
// by `vault_commands`.
template <>
struct ArgReader<features::sync::db::IdentityRuling> {
  static std::expected<features::sync::db::IdentityRuling, std::string> read(const Json& v) {
    // `read_variant` yields an index into this list, and the label at that index is then turned
    // into the ruling without a check. Every name here must therefore be one that
    // `identity_ruling_from_label` knows.
    static constexpr std::string_view kNames[] = {"same", "new", "delete"};
    auto at = read_variant(v, kNames);
    if (!at) return std::unexpected(std::move(at.error()));
    return *features::sync::db::identity_ruling_from_label(kNames[*at]);
  }
};

}  // namespace nolvi::platform::shell::args

namespace nolvi::features::sync::commands {
namespace {

namespace args = platform::shell::args;
namespace shell = platform::shell;
using db::IdentityRuling;
using scheduler::Payload;
using scheduler::Reply;
using scheduler::RequestKind;
using scheduler::Scheduler;

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::commands";

// The known-vault check against the registered sync store's data root and
// the configured vaults; the refusal is answered.
bool known_or_answered(shell::Invocation& call, std::string_view vault_id) {
  auto sync_db = args::state_or_reject<db::SyncDb>(call, "syncDb");
  if (!sync_db) return false;
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return false;
  // A false result means the call has already had its reply, so the caller must return without
  // answering again.
  if (auto known = kernel::cache_db::check_known_vault(sync_db->data_root(), *state, vault_id);
      !known) {
    shell::answer(call.reply, known.error());
    return false;
  }
  return true;
}

// How a lineage command treats the vault before and after its request.
struct Lineage {
  RequestKind kind;
  // When false, the vault id goes to the worker without the check made here against the data root
  // and the configuration.
  bool check_known;
  // The round is requested only when the shaped answer is a success, so a refused repair does not
  // start one.
  bool round_after;
  ReplyShape shape;
};

// The worker's bool says whether the rebuild began a new lineage: true becomes "NewIdentity",
// false "KeptIdentity". A reply holding some other type takes the ordinary `reply_json` shape, and
// an error passes through.
Result<shell::Json> rebuild_outcome(Reply reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  const auto* new_lineage = std::get_if<bool>(&*reply);
  if (new_lineage == nullptr) return reply_json(std::move(reply));
  return shell::Json(*new_lineage ? "NewIdentity" : "KeptIdentity");
}

void lineage_command(shell::Invocation&& call, const Lineage& how) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  // Looked up before the request is sent, even for enable, which asks for no round here. A missing
  // scheduler thus stops the command before the worker has changed anything.
  auto scheduler = args::state_or_reject<Scheduler>(call, "scheduler");
  if (!scheduler) return;
  if (how.check_known && !known_or_answered(call, *vault_id)) return;
  Payload payload;
  payload.vault_id = *vault_id;
  auto reply = ask(call, how.kind, std::move(payload));
  if (!reply) return;
  auto answer = how.shape(std::move(*reply));
  // Requested before the answer is written and only after the worker has finished, so the round
  // meets the vault's new standing.
  if (answer && how.round_after) scheduler->request_round(*vault_id);
  shell::answer(call.reply, std::move(answer));
}

void sync_enable_vault(shell::Invocation&& call) {
  // The worker's follow-up queues the vault's round.
  lineage_command(std::move(call), {RequestKind::EnableVault, true, false, &reply_json});
}
void sync_rebuild_vault(shell::Invocation&& call) {
  lineage_command(std::move(call), {RequestKind::RebuildVault, true, true, &rebuild_outcome});
}
void sync_reestablish_vault(shell::Invocation&& call) {
  lineage_command(std::move(call), {RequestKind::ReestablishVault, true, true, &reply_json});
}
void sync_new_vault_identity(shell::Invocation&& call) {
  lineage_command(std::move(call), {RequestKind::NewVaultIdentity, false, true, &reply_json});
}
void sync_reset_vault(shell::Invocation&& call) {
  lineage_command(std::move(call), {RequestKind::ResetVault, false, true, &reply_json});
}
void sync_supersede_vault(shell::Invocation&& call) {
  lineage_command(std::move(call), {RequestKind::SupersedeVault, false, true, &reply_json});
}

// One ruling, then the round that acts on it.
void rule_one_identity(shell::Invocation&& call, IdentityRuling ruling) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto path = args::required<std::string>(call, "path");
  if (!path) return void(call.reply.reject(path.error()));
  auto scheduler = args::state_or_reject<Scheduler>(call, "scheduler");
  if (!scheduler) return;
  auto sync_db = args::state_or_reject<db::SyncDb>(call, "syncDb");
  if (!sync_db) return;
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  // The closure borrows the locals by reference, so they must stay alive until `run_blocking`
  // returns its result. The known-vault check runs in here with the write, so a refusal comes back
  // as the closure's error and is answered once at the end.
  Result<void> ruled = shell::run_blocking(call, [&]() -> Result<void> {
    if (auto known = kernel::cache_db::check_known_vault(sync_db->data_root(), *state, *vault_id);
        !known) {
      return known;
    }
    auto changed = sync_db->rule_pending_identity(*vault_id, *path, ruling);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // `rule_pending_identity` has three answers: an error, true when the ruling was recorded, and
    // false when nothing was left to rule. False is reported to the user as an error and asks for
    // no round.
    if (!*changed)
      return std::unexpected(CommandError::sync("this note no longer needs a decision"));
    return {};
  });
  if (ruled) scheduler->request_round(*vault_id);
  shell::answer(call.reply, std::move(ruled));
}

void sync_identity_same_document(shell::Invocation&& call) {
  rule_one_identity(std::move(call), IdentityRuling::Same);
}
void sync_identity_new_document(shell::Invocation&& call) {
  rule_one_identity(std::move(call), IdentityRuling::New);
}
void sync_identity_delete_file(shell::Invocation&& call) {
  rule_one_identity(std::move(call), IdentityRuling::Delete);
}

// Reads the ruling as an argument, where the three single commands fix it by name. The known-vault
// check runs before the blocking part, because its helper writes the reply itself.
void sync_identity_rule_all(shell::Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto paths = args::required<std::vector<std::string>>(call, "paths");
  if (!paths) return void(call.reply.reject(paths.error()));
  auto ruling = args::required<IdentityRuling>(call, "ruling");
  if (!ruling) return void(call.reply.reject(ruling.error()));
  auto scheduler = args::state_or_reject<Scheduler>(call, "scheduler");
  if (!scheduler) return;
  auto sync_db = args::state_or_reject<db::SyncDb>(call, "syncDb");
  if (!sync_db) return;
  if (!known_or_answered(call, *vault_id)) return;
  Result<RuledCount> counts = shell::run_blocking(call, [&]() -> Result<RuledCount> {
    return rule_all_identities(*sync_db, *vault_id, *paths, *ruling);
  });
  if (!counts) return shell::answer(call.reply, std::move(counts.error()));
  // The round runs whatever the counts: the rulings that took need it.
  scheduler->request_round(*vault_id);
  // A partial success is answered as an error, though the rulings that took are kept. With five
  // paths, three ruled and two failed, the user is told that 2 could not be updated and the round
  // still runs for the three.
  if (counts->failed != 0) {
    return shell::answer(call.reply,
                         CommandError::sync(std::to_string(counts->failed) +
                                            " of these notes couldn't be updated. Try them again"));
  }
  // This number can be lower than the number of paths sent, since a path with nothing left to rule
  // is neither ruled nor failed.
  shell::answer(call.reply, Result<shell::Json>(shell::Json(counts->ruled)));
}

void sync_dismiss_notice(shell::Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto path = args::required<std::string>(call, "path");
  if (!path) return void(call.reply.reject(path.error()));
  auto state = args::state_or_reject<drive::state::SyncState>(call, "syncState");
  if (!state) return;
  // Changes the shared sync state alone: no store is opened and no round is asked for.
  auto dismissed = state->dismiss_notice(*vault_id, *path);
  if (!dismissed) return shell::answer(call.reply, std::move(dismissed.error()));
  shell::answer(call.reply, Result<void>());
}

constexpr shell::CommandBinding kCommands[] = {
    {"sync_enable_vault", &sync_enable_vault},
    {"sync_rebuild_vault", &sync_rebuild_vault},
    {"sync_reestablish_vault", &sync_reestablish_vault},
    {"sync_new_vault_identity", &sync_new_vault_identity},
    {"sync_reset_vault", &sync_reset_vault},
    {"sync_supersede_vault", &sync_supersede_vault},
    {"sync_identity_same_document", &sync_identity_same_document},
    {"sync_identity_new_document", &sync_identity_new_document},
    {"sync_identity_delete_file", &sync_identity_delete_file},
    {"sync_identity_rule_all", &sync_identity_rule_all},
    {"sync_dismiss_notice", &sync_dismiss_notice},
};

}  // namespace

// Does not return an error: each failure is logged and counted per path, so the caller learns the
// outcome from the two counts. A path is counted at most once as long as `done` moves past it
// before anything can fail the rest of the list.
RuledCount rule_all_identities(db::SyncDb& sync_db, std::string_view vault_id,
                               std::span<const std::string> paths, IdentityRuling ruling) {
  RuledCount counts;
  auto failed = [&](std::string_view path, const CommandError& error) {
    log::warn(kTarget, "bulk identity ruling: one path failed",
              {{"path", path}, {"error", error.message()}});
    ++counts.failed;
  };
  // Each path is ruled by a statement of its own, all in one transaction:
  // a statement that fails is undone alone, and the list costs one commit
  // rather than one per path.
  std::size_t done = 0;
  auto ran = sync_db.with_conn_write(vault_id, [&](sqlstore::Connection& conn) -> Result<void> {
    // The paths ruled in the open transaction, lost with it if it fails.
    std::vector<std::string_view> ruled;
    // Moves the rulings of a rolled-back transaction over to the failures. The list is cleared
    // afterwards so that the final commit does not count them as ruled.
    auto lost = [&](const CommandError& error) {
      for (std::string_view path : ruled) failed(path, error);
      ruled.clear();
    };
    std::optional<sqlstore::Transaction> tx;
    auto begin = [&]() -> Result<void> {
      // The old transaction object must go before a new one begins, as SQLite does not nest plain
      // transactions on one connection.
      tx.reset();
      auto t = sqlstore::Transaction::begin(conn);
      if (!t) return std::unexpected(db::connection::store_error(t.error()));
      tx.emplace(std::move(*t));
      return {};
    };
    if (auto r = begin(); !r) return r;
    // `done` lives outside the closure so that the code after it can tell which paths were never
    // reached.
    for (; done < paths.size(); ++done) {
      const std::string& path = paths[done];
      if (auto r = db::registry::check_path(path); !r) {
        failed(path, r.error());
        continue;
      }
      // `ruled IS NULL` lets the first ruling stand: a path that is already ruled, or has no
      // pending row, matches nothing and is left alone.
      auto r = db::rows::run(conn,
                             "UPDATE sync_pending_identity SET ruled = ?2\n"
                             "             WHERE path = ?1 AND ruled IS NULL",
                             {std::string_view(path), db::identity_ruling_label(ruling)});
      if (!r) {
        failed(path, r.error());
        // A full disk or an I/O error takes the whole transaction back:
        // the rulings made in it are lost with it.
        if (sqlite3_get_autocommit(conn.handle()) != 0) {
          lost(r.error());
          if (auto again = begin(); !again) {
            // The current path was counted above, so it is stepped over before leaving; otherwise
            // the closing loop would count it twice.
            ++done;
            return again;
          }
        }
        continue;
      }
      // Only a row that was really changed is remembered. The views point into the caller's
      // `paths`, which outlives the transaction.
      if (sqlite3_changes64(conn.handle()) == 1) ruled.push_back(path);
    }
    auto committed = tx->commit();
    tx.reset();
    // A failed commit loses every ruling still in `ruled`. `done` has reached the end by then, so
    // the closing loop adds nothing more.
    if (!committed) {
      CommandError error = db::connection::store_error(committed.error());
      lost(error);
      return std::unexpected(std::move(error));
    }
    // Added after the commit, so the count covers only rulings that are on disk.
    counts.ruled += ruled.size();
    return {};
  });
  if (!ran) {
    // What was not reached (the store did not open, or a transaction could
    // not begin again) failed with the same error.
    for (; done < paths.size(); ++done) failed(paths[done], ran.error());
  }
  return counts;
}

std::span<const shell::CommandBinding> vault_commands() { return kCommands; }

}  // namespace nolvi::features::sync::commands
