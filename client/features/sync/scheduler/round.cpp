// One scheduled round of a due vault: the shared states it needs, the
// silent unlock of the vault's keys from the held account key, the
// readiness probe, the session, reachability, lineage and root gates, the
// round itself, the steps after it, the queue upkeep that parks a vault
// that is not ready, and the one "sync://complete" that ends every call.

#include <algorithm>

#include "client/base/log.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/asset_status/asset_status.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/devices/devices.hpp"
#include "client/features/sync/drive/heartbeat/heartbeat.hpp"
#include "client/features/sync/drive/run/entry/entry.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/reachability/reachability.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/clock.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/vault_change.hpp"
#include "client/platform/shell/app.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::scheduler {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::scheduler";
using Kind = RoundOutcome::Kind;

std::int64_t nanos(Monotonic t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// At least a day since `recorded`; a clock that went backwards has not.
bool day_passed(std::int64_t recorded, Monotonic now) {
  // Both values are signed, so a reading earlier than the recorded one gives a negative span
  // instead of a huge one, and the comparison below answers false.
  const std::int64_t since = nanos(now) - recorded;
  return since >= std::chrono::duration_cast<std::chrono::nanoseconds>(kDailyCheck).count();
}

// The result may be an empty pointer, which callers test before use. Holding it in RoundStates
// keeps the state alive for as long as the round needs it.
template <class T>
std::shared_ptr<T> find(platform::shell::App& app) {
  return app.states().try_get<T>();
}

// The root this device holds for the vault's sync identity, checked
// against it.
Result<std::optional<keys::held::HeldRoot>> held_root_outcome(RoundStates& st,
                                                              std::string_view local_id,
                                                              const db::VaultId& identity) {
  return keys::held::verify_root_consistency(*st.sync_db, *st.account, local_id, identity);
}

// Seats the vault's keys from the held account key when the device holds
// the key but not the keys, so that a vault opened before the unlock
// finished syncs without asking for the password. Nothing here decides the
// outcome; a vault left locked is found by the readiness probe.
void silent_unlock(platform::shell::App& app, RoundStates& st, const std::string& local_id) {
  // Returns nothing, so a failing step can log and leave silent_unlock in one statement. Steps
  // that merely find nothing to do return without a log line.
  auto unavailable = [&](const CommandError& error) {
    log::debug(kTarget, "silent unlock unavailable; vault stays locked",
               {{"local_id", local_id}, {"error", error.message()}});
  };
  auto identity = st.sync_db->open_vault_store(local_id);
  if (!identity) return unavailable(identity.error());
  if (!*identity) return;
  const db::VaultId vault = **identity;
  auto enabled = st.sync_db->is_enabled(local_id);
  if (!enabled) return unavailable(enabled.error());
  if (!*enabled) return;
  // Two keys are wanted: the data key, held under the vault's identity, and the history key, held
  // under its root. What is already held decides which of the paths below runs.
  auto data_key_held = st.unlocked->contains(vault);
  if (!data_key_held) return unavailable(data_key_held.error());
  if (*data_key_held) {
    // With the data key held, only the history key can be missing. A vault that has both ends
    // here, before the account key is read at all.
    auto root = held_root_outcome(st, local_id, vault);
    if (!root || !*root) return;
    auto history = st.unlocked->get_history_key((*root)->row.root);
    if (!history) return unavailable(history.error());
    if (*history) return;
  }
  auto account_key = seat::held_account_key(app);
  if (!account_key) return unavailable(account_key.error());
  if (!*account_key) return;
  const sync_protocol::Key& key = **account_key;

  // Only the history key is added on this path. The data key already in place is not replaced.
  if (*data_key_held) {
    auto root = held_root_outcome(st, local_id, vault);
    if (!root || !*root) return;
    auto root_key = keys::open_wrapped_with_key(key, (*root)->row.root, (*root)->row.wrapped_root);
    if (!root_key) return;
    auto seated = st.unlocked->insert_history_key((*root)->row.root,
                                                  sync_protocol::derive::history_key(*root_key));
    if (!seated) unavailable(seated.error());
    return;
  }

  // Neither key is known to be held here. A root that opens under the account key yields both,
  // since the data key and the history key are each derived from it.
  auto root = keys::held::reseed_vault_root(*st.sync_db, *st.account, local_id, vault);
  if (root && *root) {
    auto root_key = keys::open_wrapped_with_key(key, (*root)->row.root, (*root)->row.wrapped_root);
    if (root_key) {
      // The data key goes in first. If the history key then fails to go in, the vault still counts
      // as ready, and the next call takes the path above that adds just the history key.
      auto data =
          st.unlocked->insert_key(vault, sync_protocol::derive::generation_key(*root_key, vault));
      if (!data) return unavailable(data.error());
      auto history = st.unlocked->insert_history_key((*root)->row.root,
                                                     sync_protocol::derive::history_key(*root_key));
      if (!history) unavailable(history.error());
      return;
    }
  }
  // No root that opens: the wrapped data key the sync store keeps.
  auto wrapped = st.sync_db->wrapped_dek(local_id);
  if (!wrapped || !*wrapped) return;
  auto sealed = keys::decode_saved_vault_key(**wrapped);
  if (!sealed) return;
  auto data_key = sync_protocol::seal::open_dek(key, vault, *sealed);
  if (!data_key) return;
  if (auto seated = st.unlocked->insert_key(vault, std::move(*data_key)); !seated) {
    unavailable(seated.error());
  }
}

enum class Readiness : std::uint8_t { Ready, NotReady, NoIdentity };

// The vault's locked flag, as the account status reads it: raised while
// its key is not held here. A vault that never was locked gets no entry
// for it.
void mark_locked(drive::state::SyncState& state, const std::string& local_id, bool locked) {
  // The lock covers both the lookup and the write, so an entry cannot change between them. A
  // poisoned lock leaves the flag as it was.
  auto entries = state.entries.lock();
  if (entries.poisoned()) return;
  auto it = entries->find(local_id);
  if (it == entries->end()) {
    // Indexing creates the entry, which is why it happens only when there is a lock to record.
    if (locked) (*entries)[local_id].locked = true;
    return;
  }
  it->second.locked = locked;
}

// Ready: the vault has an identity, sync is on for it and its data key is
// held. A failing read gives no verdict: the round meets the fault and
// reports it. A store without an identity is a vault that does not sync.
Readiness probed_readiness(RoundStates& st, const std::string& local_id) {
  auto identity = st.sync_db->open_vault_store(local_id);
  if (!identity) return Readiness::Ready;
  if (!*identity) return Readiness::NoIdentity;
  auto enabled = st.sync_db->is_enabled(local_id);
  if (!enabled) return Readiness::Ready;
  if (!*enabled) return Readiness::NotReady;
  auto held = st.unlocked->contains(**identity);
  // The flag follows a real answer only; a failed lookup leaves the last known value standing. It
  // is also written when the key is held, which clears a flag left from before the unlock.
  if (held) mark_locked(*st.state, local_id, !*held);
  // Held gives Ready, not held gives NotReady, and a failed lookup gives Ready.
  return held && !*held ? Readiness::NotReady : Readiness::Ready;
}

// The attestation after the round, then the siblings compared with it;
// `recorded` is the round's stream mark, `inbound` its digest mark.
Result<void> heartbeat_publish(Scheduler& scheduler, RoundStates& st,
                               const sync_protocol::Key& attestation,
                               const sync_protocol::Key& capability, std::string_view local_id,
                               bool succeeded, std::uint64_t now) {
  // gates_and_round has already returned MissingState when the account store is absent. This check
  // keeps the dereference below valid for any other caller.
  if (!st.account) return std::unexpected(CommandError::sync("account store unavailable"));
  return drive::heartbeat::publish_attestation(scheduler.relay, *st.sync_db, *st.unlocked,
                                               *st.account, *st.state, attestation, capability,
                                               local_id, succeeded, now);
}
Result<void> heartbeat_classify(Scheduler& scheduler, RoundStates& st,
                                const sync_protocol::Key& attestation, std::string_view local_id,
                                bool recorded, bool inbound, std::uint64_t now) {
  if (!st.account) return std::unexpected(CommandError::sync("account store unavailable"));
  return drive::heartbeat::classify_siblings(scheduler.relay, *st.sync_db, *st.account, *st.state,
                                             attestation, local_id, recorded, inbound, now);
}

void heartbeat_steps(platform::shell::App& app, Scheduler& scheduler, RoundStates& st,
                     const std::string& local_id, bool succeeded, bool recorded, bool inbound) {
  if (!st.session_keys) return;
  // Both steps need the attestation key, so without session keys or without that key neither runs.
  // Nothing here changes the round's outcome: failures are logged at debug level and dropped.
  auto attestation = devices::held_attestation_key(*st.session_keys, *st.app_state);
  if (!attestation || !*attestation) return;
  // Read once, so that publishing and comparing use the same moment.
  const std::uint64_t now = kernel::clock::unix_now_secs();
  // Only publishing needs the write capability. Without one the siblings are still compared.
  if (auto capability = round_capability(app, scheduler, local_id)) {
    if (auto r =
            heartbeat_publish(scheduler, st, **attestation, *capability, local_id, succeeded, now);
        !r) {
      log::debug(kTarget, "heartbeat publish unavailable",
                 {{"local_id", local_id}, {"error", r.error().message()}});
    }
  }
  if (auto r = heartbeat_classify(scheduler, st, **attestation, local_id, recorded, inbound, now);
      !r) {
    log::debug(kTarget, "heartbeat classification unavailable",
               {{"local_id", local_id}, {"error", r.error().message()}});
  }
}

// A successful round proves the relay answered; a round that failed for
// want of the relay marks it out of reach (offline by choice stays so).
void update_reachability(RoundStates& st, const Result<bool>& result) {
  if (!st.reachability) return;
  const auto verdict = reachability::verdict_of(result);
  if (verdict == reachability::Verdict::None) return;
  // The new value is computed from the current one inside the update. An answer from the relay
  // replaces any value, kOffline included; a failure turns any value but kOffline into
  // kRelayUnreachable.
  reachability::update(st.reachability->value, [&](std::uint8_t current) -> std::uint8_t {
    if (verdict == reachability::Verdict::Answered) return relay_client::kRelayAnswered;
    return current == relay_client::kOffline ? relay_client::kOffline
                                             : relay_client::kRelayUnreachable;
  });
}

// A bound root whose lineage certificates don't hold is the relay's offer
// refused, not a fault a round gets past: retrying quietly while the round
// goes on would show the vault as synced. The round stops before it writes
// anything, and the vault's status carries the refusal until a round finds
// the offer sound.
bool refused_uncertified_root(RoundStates& st, const std::string& local_id,
                              const CommandError& error) {
  // The kind is read after untraced has been applied to the error. Any other kind returns false
  // with no state touched, and the caller then treats it as an ordinary failed check.
  if (relay_client::untraced(error).kind() != CommandError::Kind::LineageUncertified) return false;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The count is signed and the target unsigned. A system clock set before 1970 would wrap to a
  // huge time, so for example -5 is stored as 0.
  st.state->record_attempt(local_id,
                           static_cast<std::uint64_t>(std::max<std::int64_t>(0, now.count())));
  (void)st.state->record_round_failure(local_id, error);
  log::warn(kTarget, "scheduled sync round failed",
            {{"local_id", local_id}, {"error", error.message()}});
  return true;
}

// What gates_and_round hands back to run_scheduled_round. The early returns fill the members by
// position, so their order matters: {NotReady, false, true} means not ready, no further round,
// does not sync.
struct Ran {
  RoundOutcome outcome;
  // The round asked to run the vault again soon.
  bool again = false;
  // Not ready because the vault does not sync at all: nothing to tell.
  bool unsynced = false;
};

// Steps 1 to 12: every path ends in an outcome.
Ran gates_and_round(platform::shell::App& app, Scheduler& scheduler, const std::string& local_id,
                    bool requested, bool& round_changed) {
  // The gates run from cheap local checks to relay calls, and the first that fails returns its
  // outcome. The steps after the round, such as taking the marks and the heartbeat, are reached
  // only when all gates let the vault through.
  RoundStates st;
  st.sync_db = find<db::SyncDb>(app);
  st.unlocked = find<kernel::account::UnlockedKeys>(app);
  st.state = find<drive::state::SyncState>(app);
  // These three are what the readiness probe dereferences, so they are required first. The others
  // are looked up here but judged only after the probe.
  if (!st.sync_db || !st.unlocked || !st.state) return {RoundOutcome::of(Kind::MissingState)};
  st.session_keys = find<credential::SessionKeys>(app);
  st.app_state = find<kernel::config::AppState>(app);
  st.account = find<kernel::account::AccountStore>(app);

  // Must come before the probe, which looks for the data key this call may have just seated. The
  // other way round, a vault that could be unlocked would be parked as not ready.
  if (st.session_keys && st.app_state && st.account) silent_unlock(app, st, local_id);
  switch (probed_readiness(st, local_id)) {
    case Readiness::Ready: break;
    case Readiness::NotReady: return {RoundOutcome::of(Kind::NotReady)};
    case Readiness::NoIdentity: return {RoundOutcome::of(Kind::NotReady), false, true};
  }

  st.write_lock = find<kernel::fs::FileWriteLock>(app);
  // Checked after the probe, so a locked or unsynced vault reports NotReady even when one of these
  // is missing. From here on the account, write lock and configuration may be dereferenced without
  // a test.
  if (!st.account || !st.write_lock || !st.app_state) return {RoundOutcome::of(Kind::MissingState)};
  st.reachability = find<reachability::ReachabilityState>(app);

  // An expired session ends the call before the relay is probed or asked for anything.
  if (st.account->session_expired()) return {RoundOutcome::skipped(SkipReason::SessionExpired)};
  if (st.reachability) {
    const std::uint8_t reach = st.reachability->value.load();
    // Offline by choice is respected without a probe. An unreachable relay is probed instead, so
    // that rounds start again by themselves once it answers; if it still does not, the skip reads
    // as offline too.
    if (reach == relay_client::kOffline) return {RoundOutcome::skipped(SkipReason::Offline)};
    if (reach == relay_client::kRelayUnreachable) {
      auto probed = reachability::probe_health(scheduler.relay, st.reachability->value);
      if (!probed || *probed == relay_client::kOffline ||
          *probed == relay_client::kRelayUnreachable) {
        return {RoundOutcome::skipped(SkipReason::Offline)};
      }
    }
  }

  // Set when a gate itself altered the vault's sync state. It becomes round_changed if the round
  // succeeds, and so decides how the completion is logged.
  bool prepared_change = false;
  auto open = transition::pending_transition(*st.account, local_id);
  // An unreadable marker counts as a pending transition. Going on could run a round across a
  // transition that is only half done.
  if (!open) {
    log::warn(kTarget,
              "this vault's lineage marker could not be read; the round is gated until it can",
              {{"local_id", local_id}, {"error", open.error().message()}});
    return {RoundOutcome::skipped(SkipReason::TransitionPending)};
  }
  if (*open && st.session_keys) {
    // The key goes in as a result, not unwrapped first, so a missing sign-in comes back as a
    // failed drive and takes the same skip as any other failure.
    auto driven = drive_pending_transition(seat::require_signed_in(*st.session_keys, *st.app_state),
                                           scheduler, st, local_id);
    if (!driven) {
      log::debug(kTarget, "a lineage transition could not be resumed; retrying next round",
                 {{"local_id", local_id}, {"error", driven.error().message()}});
      return {RoundOutcome::skipped(SkipReason::TransitionPending)};
    }
    // Open means the transition is not finished, so the round waits for a later call. Settled
    // counts as a change and also queues the kit rotation resume; any other value simply lets the
    // round go on.
    if (*driven == static_cast<std::uint8_t>(transition::Drive::Open)) {
      return {RoundOutcome::skipped(SkipReason::TransitionPending)};
    }
    if (*driven == static_cast<std::uint8_t>(transition::Drive::Settled)) {
      queue_kit_rotation_resume(app, scheduler);
      prepared_change = true;
    }
  }

  if (st.session_keys) {
    // NotBound pauses the vault, Took counts as a change, and NotTaken raises the key mismatch
    // flag but still lets the round run. An error is sorted out first, because the outcome can
    // only be read when there is one.
    auto bound = take_bound_root_refreshed(seat::require_signed_in(*st.session_keys, *st.app_state),
                                           scheduler, st, local_id);
    // Tested before the general error branch, which would otherwise let the round go on. Returning
    // here also skips the steps after the round, so the refusal is recorded by the call itself.
    if (!bound && refused_uncertified_root(st, local_id, bound.error())) {
      return {RoundOutcome::of(Kind::RoundError)};
    }
    if (!bound) {
      log::debug(kTarget, "the vault's root could not be checked; retrying next round",
                 {{"local_id", local_id}, {"error", bound.error().message()}});
      // A check that failed for another reason does not stop the round, unless the vault was
      // already marked as having lost its root. Without this look at the old flag, a passing relay
      // fault would lift the pause.
      auto entry = st.state->clone_vault_entry(local_id);
      if (entry && entry->vault_root_lost) return {RoundOutcome::skipped(SkipReason::RootLost)};
    } else if (*bound == keys::BoundRootOutcome::NotBound) {
      // The swap returns the earlier value, so the warning appears only when the flag turns from
      // false to true. A vault that stays paused is skipped in later rounds without repeating it.
      auto was = st.state->swap_root_lost(local_id, true);
      if (was && !*was) {
        log::warn(kTarget,
                  "this vault's root is lost and the relay binds its generation to none; its "
                  "rounds are paused",
                  {{"local_id", local_id}});
      }
      return {RoundOutcome::skipped(SkipReason::RootLost)};
    } else {
      (void)st.state->swap_root_lost(local_id, false);
      if (*bound == keys::BoundRootOutcome::Took) {
        queue_kit_rotation_resume(app, scheduler);
        prepared_change = true;
      } else if (*bound == keys::BoundRootOutcome::NotTaken) {
        (void)st.state->set_key_mismatch(local_id, true);
      }
    }
  }

  // The vault must still be configured: its folder and its name.
  auto listed = kernel::config::vaults(*st.app_state);
  // A vault list that cannot be read gets the same outcome as a vault no longer in it, since
  // neither gives a folder to work on.
  if (!listed) return {RoundOutcome::of(Kind::VaultGone)};
  auto vault = std::find_if(listed->begin(), listed->end(),
                            [&](const kernel::config::Vault& v) { return v.id == local_id; });
  if (vault == listed->end()) return {RoundOutcome::of(Kind::VaultGone)};
  // The configuration file's folder is passed as the base for resolving the vault's stored path.
  const std::filesystem::path folder =
      kernel::config::absolutize_root(vault->path, st.app_state->config_path().parent_path());
  const std::string name = vault->name;

  // One reading serves as the start for both progress records, so their timing begins at the same
  // point.
  const Monotonic start = scheduler.clock();
  PageProgress page{app, local_id, name, scheduler.clock, start};
  AssetProgress assets{app, local_id, scheduler.clock, start};
  // Decided before the round runs, then handed to it through the call.
  const bool heartbeat = heartbeat_due(scheduler, *st.state, local_id);
  // The call refers to page and assets and to the states held by st, all owned by this function,
  // so it must not be kept beyond it. An explicitly requested round is also the one that gets the
  // sweep.
  RoundCall call{.app = app,
                 .scheduler = scheduler,
                 .local_id = local_id,
                 .folder = folder,
                 .name = name,
                 .sweep_due = requested,
                 .heartbeat_due = heartbeat,
                 .account_write = round_capability(app, scheduler, local_id),
                 .page = page,
                 .assets = assets,
                 .sync_db = *st.sync_db,
                 .unlocked = *st.unlocked,
                 .account = *st.account,
                 .state = *st.state,
                 .write_lock = *st.write_lock};
  // The round is reached through a function held by the scheduler, which may be empty. An empty
  // one yields an ordinary error, so the steps below treat it like any failed round.
  Result<bool> result =
      scheduler.enter_round
          ? scheduler.enter_round(call)
          : Result<bool>(
                std::unexpected(CommandError::sync("a sync round is not available in this build")));
  // The capability is dropped as soon as the round is over. heartbeat_steps derives its own
  // instead of reusing this one.
  call.account_write.reset();
  Ran ran;
  // After a failure round_changed keeps the caller's value and no further round is asked for.
  if (result) {
    // The round's answer asks for another round soon; whether anything
    // changed is what the gates before it did.
    round_changed = prepared_change;
    ran.again = *result;
  }

  // Must come before heartbeat_steps, which needs both marks. This step and the ones after it run
  // for failed rounds too, and each is told how the round ended or works it out for itself.
  auto [recorded, inbound] = take_round_marks(scheduler, *st.state, local_id, result.has_value());
  classify_password_change(scheduler, local_id, st);
  heartbeat_steps(app, scheduler, st, local_id, result.has_value(), recorded, inbound);
  update_reachability(st, result);
  // The attachment totals, with this device's actor read afresh.
  {
    // Stays empty when the actor cannot be read; the totals are still passed on.
    std::optional<std::uint64_t> actor;
    if (auto id = st.account->device_actor_id()) actor = *id;
    asset_status::log_totals_if_changed(*scheduler.asset_totals_memory, *st.sync_db, st.state.get(),
                                        local_id, actor);
  }

  if (!result) {
    log::warn(kTarget, "scheduled sync round failed",
              {{"local_id", local_id}, {"error", result.error().message()}});
    // Both progress records are settled on either path, with the error here and with null after a
    // success, so no activity is left showing as running.
    settle_round_activities(page, assets, &result.error());
    ran.outcome = RoundOutcome::of(Kind::RoundError);
  } else {
    settle_round_activities(page, assets, nullptr);
    ran.outcome = RoundOutcome::of(Kind::Completed);
  }
  return ran;
}

}  // namespace

// These texts go out in the event payload, so listeners may depend on them. debug_text has its own
// wording for the log.
std::string_view skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::Offline: return "offline";
    case SkipReason::SessionExpired: return "session-expired";
    case SkipReason::TransitionPending: return "transition-pending";
    case SkipReason::RootLost: return "root-lost";
  }
  // Reached only for a value outside the enumeration, since each named reason returns above.
  return "offline";
}

std::string RoundOutcome::debug_text() const {
  switch (kind) {
    case Kind::Completed: return "Completed";
    case Kind::RoundError: return "RoundError";
    case Kind::MissingState: return "MissingState";
    case Kind::NotReady: return "NotReady";
    case Kind::VaultGone: return "VaultGone";
    case Kind::Panicked: return "Panicked";
    // Skipped is the one kind whose text also needs the reason, so it leaves this switch for the
    // next.
    case Kind::Skipped: break;
  }
  switch (reason) {
    case SkipReason::Offline: return "Skipped(Offline)";
    case SkipReason::SessionExpired: return "Skipped(SessionExpired)";
    case SkipReason::TransitionPending: return "Skipped(TransitionPending)";
    case SkipReason::RootLost: return "Skipped(RootLost)";
  }
  return "Skipped";
}

// The value has two shapes. An ordinary kind is a plain string such as "completed"; a skip is an
// object such as {"skipped":"root-lost"}, so a listener must handle both.
platform::shell::Json RoundOutcome::event_value() const {
  switch (kind) {
    case Kind::Completed: return "completed";
    case Kind::RoundError: return "round-error";
    case Kind::MissingState: return "missing-state";
    case Kind::NotReady: return "not-ready";
    case Kind::VaultGone: return "vault-gone";
    case Kind::Panicked: return "panicked";
    case Kind::Skipped: break;
  }
  platform::shell::Json skipped = platform::shell::Json::object();
  skipped["skipped"] = std::string(skip_reason_text(reason));
  return skipped;
}

// For vault "v1" skipped while offline this gives
// {"local_id":"v1","outcome":{"skipped":"offline"}}.
platform::shell::Json complete_payload(std::string_view local_id, const RoundOutcome& outcome) {
  platform::shell::Json payload = platform::shell::Json::object();
  payload["local_id"] = std::string(local_id);
  payload["outcome"] = outcome.event_value();
  return payload;
}

bool heartbeat_due(Scheduler& scheduler, drive::state::SyncState& state,
                   std::string_view local_id) {
  {
    // The inner scope ends this lock before the state's tables are asked, so the two are not held
    // together.
    auto times = scheduler.heartbeat_times.lock();
    if (times.poisoned()) return true;
    auto it = times->find(local_id);
    // A vault with no recorded time is due at once. One with a recent time is due only if one of
    // the four demand tables below names it.
    if (it == times->end() || day_passed(it->second, scheduler.clock())) return true;
  }
  // A table that cannot be read counts as no demand, and the next one is still asked.
  if (auto r = state.vault_demand_in_first_table(local_id); r && *r) return true;
  if (auto r = state.vault_demand_in_second_table(local_id); r && *r) return true;
  if (auto r = state.vault_demand_in_third_table(local_id); r && *r) return true;
  return state.vault_demand_in_fourth_table(local_id).value_or(false);
}

// Each failure ends in an empty result, not an error: the round still runs, only without the
// capability. Failures to read or derive are logged as warnings, while absent session keys or no
// held key are silent.
std::optional<sync_protocol::Key> round_capability(platform::shell::App& app, Scheduler& scheduler,
                                                   std::string_view local_id) {
  if (!find<credential::SessionKeys>(app)) return std::nullopt;
  auto key = seat::held_account_key(app);
  if (!key) {
    log::warn(kTarget,
              "could not read the seated wrapping key; the round's account writes go without its "
              "capability",
              {{"local_id", local_id}, {"error", key.error().message()}});
    return std::nullopt;
  }
  if (!*key) return std::nullopt;
  // The lambda limits the relay lock to the derivation, so it is released before anything is
  // logged.
  Result<sync_protocol::Key> capability = [&]() -> Result<sync_protocol::Key> {
    auto guard = scheduler.relay.lock();
    if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
    return relay_client::account_write_capability(guard->relay, **key);
  }();
  if (!capability) {
    log::warn(kTarget, "could not derive the account capability from the seated wrapping key",
              {{"local_id", local_id}, {"error", capability.error().message()}});
    return std::nullopt;
  }
  return std::move(*capability);
}

std::pair<bool, bool> take_round_marks(Scheduler& scheduler, drive::state::SyncState& state,
                                       std::string_view local_id, bool round_succeeded) {
  // Takes a pointer to the wanted set, so one body can serve any set in RoundMarkSets. Finding a
  // mark also erases it, so each mark is reported to one round only.
  auto take = [&](drive::state::VaultSet drive::state::RoundMarkSets::*member) {
    auto sets = state.round_mark_sets.lock();
    if (sets.poisoned()) return false;
    auto& set = (*sets).*member;
    auto it = set.find(local_id);
    if (it == set.end()) return false;
    set.erase(it);
    return true;
  };
  // The stream mark is the heartbeat record's history mark set, which the
  // repair and onboarding drain fills.
  const bool repaired = [&] {
    // The same find-and-erase as above, but this set lives in the heartbeat record under its own
    // lock.
    auto beat = state.heartbeat.lock();
    if (beat.poisoned()) return false;
    auto it = beat->history_marks.find(local_id);
    if (it == beat->history_marks.end()) return false;
    beat->history_marks.erase(it);
    return true;
  }();
  const bool inbound = take(&drive::state::RoundMarkSets::inbound);
  // The marks are taken whatever the result. With a stream mark present, a successful round gives
  // recorded = true and a failed one gives false; inbound does not depend on success.
  const bool recorded = round_succeeded && repaired;
  if (recorded) {
    auto times = scheduler.heartbeat_times.lock();
    // This time is what heartbeat_due compares with, so a recorded round starts the day anew. A
    // round without the stream mark leaves the old time standing.
    if (!times.poisoned()) (*times)[std::string(local_id)] = nanos(scheduler.clock());
  }
  return {recorded, inbound};
}

Result<std::uint8_t> drive_pending_transition(Result<sync_protocol::Key> key, Scheduler& scheduler,
                                              RoundStates& states, std::string_view local_id) {
  // A missing key ends the call before a transition is touched, and the caller sees it as any
  // other failure to drive.
  if (!key) return std::unexpected(std::move(key.error()));
  // A named local, so the handlers stay alive for the whole of the transition.
  const transition::Handlers handlers = worker_lineage_handlers(*states.unlocked, *states.state);
  // The hand-over and rejoin settles read the worker's status table and
  // the configuration.
  transition::DriveContext ctx{scheduler.relay,       *states.account, *states.sync_db,
                               *states.unlocked,      handlers,        states.state.get(),
                               states.app_state.get()};
  auto driven = transition::drive_transition(ctx, local_id, *key, std::nullopt);
  if (!driven) return std::unexpected(std::move(driven.error()));
  // Handed back as a plain number, which is why gates_and_round casts the enumerators before it
  // compares.
  return static_cast<std::uint8_t>(*driven);
}

Result<keys::BoundRootOutcome> take_bound_root_refreshed(Result<sync_protocol::Key> key,
                                                         Scheduler& scheduler, RoundStates& states,
                                                         std::string_view local_id) {
  if (!key) return std::unexpected(std::move(key.error()));
  // The callback works on the client it is given and does not lock scheduler.relay itself. It may
  // be run again after a session refresh, so it must not use up what it captures; the key is only
  // read.
  return account::session::with_session_refresh<keys::BoundRootOutcome>(
      scheduler.relay, *states.account, [&](relay_client::RelayClient& relay) {
        return keys::take_bound_root(relay, *states.sync_db, *states.account, *states.unlocked,
                                     local_id, *key);
      });
}

Result<bool> enter_sync_round(RoundCall& call) {
  platform::shell::App& app = call.app;
  // These owners must stay in scope until the round returns, because the inputs carry raw pointers
  // to what they hold. A state that is absent arrives as a null pointer.
  auto history = find<history::db::HistoryDb>(app);
  auto cache = find<kernel::cache_db::CacheDb>(app);
  auto recovery = find<kernel::recovery::RecoveryStore>(app);
  auto exhaustion = find<kernel::exhaustion::ExhaustionState>(app);
  // Most of the call is passed on unchanged. The callbacks start out empty and are filled below,
  // before the round is entered.
  drive::leg::RoundInputs inputs{
      .relay = call.scheduler.relay,
      .sync_db = call.sync_db,
      .unlocked = call.unlocked,
      .account = call.account,
      .state = call.state,
      .write_lock = call.write_lock,
      .account_write = call.account_write,
      .history = history.get(),
      .cache = cache.get(),
      .recovery = recovery.get(),
      .exhaustion = exhaustion ? *exhaustion : kernel::exhaustion::ExhaustionState(),
      .local_id = call.local_id,
      .folder = call.folder,
      .name = call.name,
      .sweep_due = call.sweep_due,
      .second_flag = call.heartbeat_due,
      .callbacks = {},
      .wall_ms = {},
  };
  // Apart from the notifier and the witness probe, the callbacks capture the call by reference.
  // They are valid only while the round runs and must not be stored beyond it.
  inputs.callbacks.activity_changed = activity::notifier(app);
  // Lets a long round serve waiting commands between its steps instead of keeping them until it
  // ends. The next callback only tells the round whether there are any.
  inputs.callbacks.serve_requests = [&call] { serve_between_steps(call.app, call.scheduler); };
  inputs.callbacks.requests_waiting = [&call] { return has_request_to_serve(call.scheduler); };
  inputs.callbacks.progress = [&call](std::uint32_t synced, std::uint32_t total) {
    emit_progress(call.page, synced, total);
  };
  inputs.callbacks.asset_progress = [&call](const nlohmann::ordered_json& report) {
    // Fields missing from the report fall back to empty or zero: {"path":"a.png","done":2} gives 0
    // transferred bytes, 0 total bytes, done 2 and total 0. The report must be a JSON object, and
    // a field of the wrong type throws.
    emit_asset_progress(call.assets,
                        AssetProgressReport{report.value("path", std::string()),
                                            report.value("transferred_bytes", std::uint64_t{0}),
                                            report.value("total_bytes", std::uint64_t{0}),
                                            report.value("done", std::uint32_t{0}),
                                            report.value("total", std::uint32_t{0})});
  };
  // Without a cache the probe is built with no data root.
  inputs.callbacks.witness_probe =
      vault_witness_probe(cache ? std::optional(cache->data_root()) : std::nullopt, call.local_id);
  inputs.callbacks.vault_changed = [&call](const kernel::vault_change::VaultChangeScope& scope) {
    kernel::vault_change::emit_vault_changed(call.app, call.local_id, scope);
  };
  auto again = drive::run::entry::enter_round(inputs);
  // Clears the capability held by the inputs. The one in the call is cleared by gates_and_round.
  inputs.account_write.reset();
  return again;
}

void run_scheduled_round(platform::shell::App& app, Scheduler& scheduler,
                         const std::string& local_id, bool requested, bool& round_changed) {
  // The round runs without the queue lock, so commands can queue vaults and requests meanwhile.
  // The upkeep below therefore has to allow for entries that were added during the round.
  Ran ran = gates_and_round(app, scheduler, local_id, requested, round_changed);
  const bool not_ready = ran.outcome.kind == Kind::NotReady;
  bool was_waiting = false;
  {
    auto queue = scheduler.queue.lock();
    SchedulerQueue& q = *queue;
    if (not_ready) {
      // Read before the sets change, because the log below needs to know whether the vault was
      // already parked when this call began.
      was_waiting = q.waiting.contains(local_id);
      // take_work removed the vault from this set when it started the round, so finding it here
      // means a new request. enqueue_vault put it into the due set as well, so it gets its next
      // turn without being parked.
      if (q.requested.contains(local_id)) {
        // Asked for again while this round ran: not parked.
        q.waiting.erase(local_id);
      } else {
        // A parked vault must not stay due, or the worker would pick it again at once and loop on
        // a vault that cannot run. The turn is remembered in waiting_due: due {v1} becomes waiting
        // {v1} and waiting_due {v1}.
        if (q.due.erase(local_id) > 0) q.waiting_due.insert(local_id);
        q.waiting.insert(local_id);
      }
    } else {
      q.waiting.erase(local_id);
      // The vault is ready again, so a turn that was held back while it was parked becomes an
      // ordinary due one.
      if (q.waiting_due.erase(local_id) > 0) q.due.insert(local_id);
    }
    bool again = ran.again;
    if (auto state = find<drive::state::SyncState>(app)) {
      // This lock is taken while the queue lock is held. Code that needs both must take them in
      // the same order, or two threads could block each other.
      auto sets = state->round_mark_sets.lock();
      // Erasing consumes the request, so it leads to one further round and not to an endless
      // series.
      if (!sets.poisoned() && sets->history_round_requests.erase(local_id) > 0) again = true;
    }
    if (again) {
      // A further round does not break the parking: for a parked vault it is only remembered, and
      // it becomes due when the vault is released.
      if (q.waiting.contains(local_id)) {
        q.waiting_due.insert(local_id);
      } else {
        q.due.insert(local_id);
      }
    }
  }

  const log::Fields fields{{"local_id", local_id}, {"outcome", ran.outcome.debug_text()}};
  if (not_ready) {
    // Entering the not-ready state is logged once at info level. Repeated probes, and vaults that
    // do not sync at all, stay at debug level so that they do not fill the log.
    if (was_waiting || ran.unsynced) {
      log::debug(kTarget, "sync readiness probe remains not-ready", fields);
    } else {
      log::info(kTarget, "sync vault entered not-ready state", fields);
    }
  } else if (ran.outcome.kind == Kind::Completed && !round_changed) {
    // A completed round that changed nothing is routine and logged quietly. Skips, failures and
    // rounds with a change go to info level.
    log::debug(kTarget, "sync round complete", fields);
  } else {
    log::info(kTarget, "sync round complete", fields);
  }
  // Sent after the queue lock is released, so a listener that queues more work is not blocked by
  // this call. A failed send is only logged, since the queue is already up to date.
  if (auto sent = app.emit("sync://complete", complete_payload(local_id, ran.outcome)); !sent) {
    log::debug(kTarget, "failed to emit sync://complete",
               {{"local_id", local_id}, {"error", sent.error()}});
  }
}

}  // namespace nolvi::features::sync::scheduler
