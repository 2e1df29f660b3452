// The handlers of the account kinds that take keys off this device or put
// them on: Logout, DeleteAccount, Unlock and ChangeMasterPassword.

#include "client/features/sync/commands/sign_out.hpp"
#include "client/features/sync/commands/unlock.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/reachability/reachability.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"

namespace nolvi::features::sync::scheduler {
namespace {

// Fills the handler slots of four account requests. Each handler goes through one of two
// templates, which resolve the concrete sync state first, gather the fetched states into a struct
// and pass it to the handler's lambda. The state pointers are dereferenced without a test, so the
// dispatch rule of each kind has to fetch every state its struct names.
template <class F>
Reply signing_out(HandlerContext& c, F&& run) {
  auto sync_state = drive_state(c);
  if (!sync_state) return std::unexpected(sync_state.error());
  const commands::SignOutStates states{
      c.scheduler.relay, *c.states.account_store, *c.states.unlocked_keys, *c.states.session_keys,
      **sync_state,      *c.states.app_state};
  return std::forward<F>(run)(states);
}

template <class F>
Reply unlocking(HandlerContext& c, F&& run) {
  auto sync_state = drive_state(c);
  if (!sync_state) return std::unexpected(sync_state.error());
  const commands::UnlockStates states{
      c.scheduler.relay,       *c.states.sync_db, *c.states.unlocked_keys, *c.states.session_keys,
      *c.states.account_store, **sync_state,      *c.states.app_state};
  return std::forward<F>(run)(states);
}

}  // namespace

// Writes these four slots and leaves the rest of the table as the caller filled it.
void bind_account_kinds(HandlerTable& table) {
  auto at = [&](RequestKind kind) -> Handler& { return table[static_cast<std::size_t>(kind)]; };
  at(RequestKind::Logout) = [](HandlerContext& c) -> Reply {
    return signing_out(c, [&](const commands::SignOutStates& st) {
      // The reply carries the result of the local sign-out below; nothing from this first call
      // reaches it.
      commands::sign_out(c.scheduler, st.store);
      return nothing(commands::sign_out_locally(st));
    });
  };
  at(RequestKind::DeleteAccount) = [](HandlerContext& c) -> Reply {
    return signing_out(c, [&](const commands::SignOutStates& st) {
      return nothing(commands::delete_account(st, c.states.reachability->value,
                                              payload_secret(c.payload.password)));
    });
  };
  at(RequestKind::Unlock) = [](HandlerContext& c) -> Reply {
    // The return type is spelled out because the two returns, an error and a value, have different
    // types and could not be deduced.
    return unlocking(c, [&](const commands::UnlockStates& st) -> Reply {
      auto outcome = commands::unlock(st, payload_secret(c.payload.password));
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      return ReplyValue(commands::unlock_outcome_json(*outcome));
    });
  };
  at(RequestKind::ChangeMasterPassword) = [](HandlerContext& c) -> Reply {
    return unlocking(c, [&](const commands::UnlockStates& st) {
      return nothing(commands::change_master_password(st, payload_secret(c.payload.password),
                                                      payload_secret(c.payload.new_password)));
    });
  };
}

}  // namespace nolvi::features::sync::scheduler
