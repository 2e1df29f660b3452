// What the worker does after the relay refused this device's key for the
// account: which password the next sign-in must take, then the sign-out,
// the forgotten keys and the front end's notice.

#include "client/base/log.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/commands/sign_out.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::features::sync::scheduler {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::scheduler";
constexpr std::string_view kRefusalTarget = "nolvi_client_lib::features::sync::key_refusal";

// Turns a failed read into an answer. Every error path in classify_key_refusal ends here, so its
// caller gets a usable refusal and carries on with the sign-out instead of handling an error.
KeyRefusal unreadable(const CommandError& error) {
  log::warn(kRefusalTarget,
            "could not read whether this device holds an open password change's key",
            {{"error", error.message()}});
  return KeyRefusal::MasterPassword;
}

// Translates to the session module's own enum. Any value other than PasswordBeforeChange becomes
// MasterPassword, the same fallback key_refusal_name uses, so a new enumerator needs a branch in
// both.
account::session::KeyRefused recorded(KeyRefusal refusal) {
  return refusal == KeyRefusal::PasswordBeforeChange
             ? account::session::KeyRefused::PasswordBeforeChange
             : account::session::KeyRefused::MasterPassword;
}

void session_not_ended(const CommandError& error) {
  log::error(kTarget,
             "the relay refused this device's key for the account, and its session could "
             "not be ended",
             {{"error", error.message()}});
}

// A failed emit is logged at debug level and dropped, since the session handling is over by the
// time this runs.
void tell_front_end(platform::shell::App& app) {
  if (auto sent = app.emit("sync://session-ended", nullptr); !sent) {
    log::debug(kTarget, "failed to emit sync://session-ended", {{"error", sent.error()}});
  }
}

}  // namespace

std::string_view key_refusal_name(KeyRefusal refusal) {
  return refusal == KeyRefusal::PasswordBeforeChange ? "PasswordBeforeChange" : "MasterPassword";
}

KeyRefusal classify_key_refusal(platform::shell::App& app, kernel::account::AccountStore& store) {
  // Two layers: the outer check is a failed lookup, which is logged, while the inner one is simply
  // no held key, which is an ordinary MasterPassword answer.
  auto held = seat::held_account_key(app);
  if (!held) return unreadable(held.error());
  if (!*held) return KeyRefusal::MasterPassword;
  auto rewraps = account::pending_rewraps(store);
  if (!rewraps) return unreadable(rewraps.error());
  auto kit = account::load_recovery_kit(store);
  if (!kit) return unreadable(kit.error());
  // The kit itself may be absent, so it is tested before its seed is looked at.
  const bool staged_seed = *kit && (*kit)->new_wrapped_seed;
  // Stops when nothing is staged, as there is then nothing to try the key on. With no re-wraps but
  // a staged seed, the code goes on with an empty wraps list, and the seed is reachable only
  // through the store passed below.
  if (rewraps->empty() && !staged_seed) return KeyRefusal::MasterPassword;
  std::vector<keys::StagedWrap> wraps;
  wraps.reserve(rewraps->size());
  for (const account::PendingRewrap& row : *rewraps) {
    wraps.push_back(keys::StagedWrap{row.vault_id, row.new_wrapped});
  }
  // The held key wipes itself when it goes out of scope.
  auto opens = keys::key_opens_staged_wraps(**held, wraps, store);
  if (!opens) return unreadable(opens.error());
  return *opens ? KeyRefusal::PasswordBeforeChange : KeyRefusal::MasterPassword;
}

void handle_key_refusal(platform::shell::App& app, Scheduler& scheduler) {
  auto store = seat::state_account_store(app);
  auto unlocked = seat::state_unlocked_keys(app);
  auto session = seat::state_session_keys(app);
  auto state = seat::state_app(app);
  // If any of the four is missing, neither the sign-out nor the forgetting is attempted, but the
  // front end is still told.
  if (!store || !unlocked || !session || !state) {
    session_not_ended(seat::not_initialised());
    return tell_front_end(app);
  }
  // Stays empty when the config cannot be read, and is then passed on as nullopt.
  std::optional<std::string> email;
  if (auto section = config::read_sync_section(**state); !section) {
    log::warn(kRefusalTarget,
              "could not read the configured address; ending the refused session without "
              "deleting the keyring's cached key",
              {{"error", section.error().message()}});
  } else {
    email = section->email;
  }
  // Must run before forget_session_keys, which takes the result and drops the keys this check
  // relies on.
  const KeyRefusal refusal = classify_key_refusal(app, **store);
  // The relay already refuses this device; whether it also ends the
  // session there changes nothing here.
  (void)commands::sign_out(scheduler, **store);
  auto forgotten = account::session::forget_session_keys(
      scheduler.relay, **store, **unlocked, **session,
      email ? std::optional<std::string_view>(*email) : std::nullopt, recorded(refusal));
  if (forgotten) {
    log::warn(kTarget,
              "the relay refused this device's key for the account; signed out until the master "
              "password is entered",
              {{"refusal", key_refusal_name(refusal)}});
  } else {
    session_not_ended(forgotten.error());
  }
  // Sent whether or not the keys were forgotten; only the log differs.
  tell_front_end(app);
}

}  // namespace nolvi::features::sync::scheduler
