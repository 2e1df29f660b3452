// The daily check, after a vault's round, of whether the account's master
// password was changed on another device: the held account key still opens
// the vault's own keys here, but no longer the relay's copy of its root.

#include "client/base/log.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::scheduler {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::scheduler";
// A second log target carries only the password-change warning below, so it can be filtered apart
// from the scheduler's other messages.
constexpr std::string_view kPasswordTarget = "nolvi_client_lib::features::sync::password_change";

// The count starts at the steady clock's own epoch, which has no fixed relation to wall time, so a
// stored value may only be compared with later readings of the same clock.
std::int64_t nanos(Monotonic t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool checked_within_a_day(Scheduler& scheduler, std::string_view local_id) {
  auto times = scheduler.password_check_times.lock();
  // A poisoned lock reads as "not checked", and record_check then stores nothing either, so the
  // check runs after each round while that lasts.
  if (times.poisoned()) return false;
  auto it = times->find(local_id);
  if (it == times->end()) return false;
  // A clock that went backwards counts as less than a day.
  const std::int64_t since = nanos(scheduler.clock()) - it->second;
  return since < std::chrono::duration_cast<std::chrono::nanoseconds>(kDailyCheck).count();
}

void record_check(Scheduler& scheduler, std::string_view local_id) {
  auto times = scheduler.password_check_times.lock();
  if (times.poisoned()) return;
  (*times)[std::string(local_id)] = nanos(scheduler.clock());
}

}  // namespace

Result<std::optional<relay_client::RootRecord>> fetch_root_record(
    relay_client::SharedRelayClient& relay, kernel::account::AccountStore& store,
    const relay_client::RootBytes& root, bool& asked) {
  // The request is a lambda so that the refresh helper decides when it runs. The relay lock is
  // taken inside it and ends with each run.
  auto get = [&]() -> Result<std::optional<relay_client::RootRecord>> {
    // Set before the lock is tried, so a poisoned lock or a failed request still counts as asked.
    asked = true;
    auto guard = relay.lock();
    if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
    return relay_client::get_root(*guard, root);
  };
  return account::session::retry_after_refresh<std::optional<relay_client::RootRecord>>(relay,
                                                                                        store, get);
}

void classify_password_change(Scheduler& scheduler, std::string_view local_id,
                              RoundStates& states) {
  // The tests that need no relay come first and the request last. A return before record_check
  // leaves the time unrecorded, so the next round tries again.
  if (checked_within_a_day(scheduler, local_id)) return;
  if (!states.session_keys || !states.app_state || !states.account || !states.sync_db ||
      !states.state) {
    return;
  }
  auto unavailable = [&](const CommandError& error) {
    log::debug(kTarget, "password-change classification unavailable",
               {{"local_id", local_id}, {"error", error.message()}});
  };
  auto key = seat::require_signed_in(*states.session_keys, *states.app_state);
  if (!key) return;

  auto vault = states.sync_db->vault_id(local_id);
  if (!vault) return unavailable(vault.error());
  if (!*vault) return;
  auto wrapped = states.sync_db->wrapped_dek(local_id);
  if (!wrapped) return unavailable(wrapped.error());
  if (!*wrapped) return;
  auto sealed_dek = keys::decode_saved_vault_key(**wrapped);
  if (!sealed_dek) return;
  // The held key must open the vault's own keys, or nothing can be told.
  if (!sync_protocol::seal::open_dek(*key, **vault, *sealed_dek)) return;

  auto row = account::read_vault_root(*states.account, local_id);
  if (!row) return unavailable(row.error());
  // A stored root that belongs to another generation of the vault says nothing about this one.
  if (!*row || (*row)->generation != **vault) return;
  auto sealed_root = keys::decode_sealed_key_blob((*row)->wrapped_root);
  if (!sealed_root) return;
  // The held key must open this device's own copy of the root first. Only then does a failure on
  // the relay's copy point to a different password.
  if (!sync_protocol::seal::open_root_key(*key, (*row)->root, *sealed_root)) return;

  bool asked = false;
  auto record = fetch_root_record(scheduler.relay, *states.account, (*row)->root, asked);
  // Empty means no verdict: the request failed, the relay has no record, or its blob could not be
  // decoded.
  std::optional<bool> changed;
  if (record && *record) {
    if (auto relay_root = keys::decode_sealed_key_blob((*record)->blob)) {
      changed = !sync_protocol::seal::open_root_key(*key, (*row)->root, *relay_root).has_value();
    }
  }
  // Without a request there is nothing to record. A request without a verdict goes on, leaves the
  // stored flag alone and still uses up the day.
  if (!changed && !asked) return;
  if (changed) {
    // False is stored as well, which clears a flag raised by an earlier check. If storing fails,
    // the time is not recorded and the next round repeats the check.
    if (auto stored = states.state->set_password_changed_elsewhere(local_id, *changed); !stored) {
      return unavailable(stored.error());
    }
    if (*changed) {
      log::warn(kPasswordTarget, "the password was changed on another device — enter the new one",
                {{"local_id", local_id}});
    }
  }
  record_check(scheduler, local_id);
}

}  // namespace nolvi::features::sync::scheduler
