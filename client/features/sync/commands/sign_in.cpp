// Login, the sign-in body Register and ResetComplete end in, seating the
// account's keys, the KDF re-tune after a sign-in, and the account kit a
// reset mints.

#include "client/features/sync/commands/sign_in.hpp"
#include "client/base/log.hpp"
#include "client/base/random.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/commands/relay_requests.hpp"
#include "client/features/sync/commands/sign_out.hpp"
#include "client/features/sync/commands/unlock.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/keys/kit/kit.hpp"
#include "client/features/sync/keys/kit_wrap.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/password_change/password_change.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "client/kernel/clock.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::commands {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::commands";

using kernel::account::AccountStore;
using sync_protocol::Key;
using sync_protocol::SecretText;
using sync_protocol::derive::PasswordKeys;
using Adoption = keys::kit::KitAdoption::Kind;

// Returns void so that a void function can log and leave in one statement, `return warn(...)`.
void warn(std::string_view message, const CommandError& error) {
  log::warn(kTarget, message, {{"error", error.message()}});
}

// Runs `step` on the relay client under its lock.
template <class T, class F>
Result<T> on_relay(relay_client::SharedRelayClient& relay, F&& step) {
  // The guard lives until `step` has returned, any relay call included. A step must therefore work
  // on the client it is handed and not on `relay`, whose lock it would ask for a second time. T
  // cannot be deduced from the arguments, so callers name it.
  auto guard = relay.lock();
  if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
  return std::forward<F>(step)(*guard);
}

// Clears the client's memory only; the stored session is left to the caller. Token and expiry go
// together, so neither describes a session without the other.
void drop_access_session(relay_client::SharedRelayClient& relay) {
  auto guard = relay.lock();
  guard->access_token.reset();
  guard->access_expiry.reset();
}

// The vaults whose saved key no longer opens under the new wrapping key
// take the roots another device's password change re-wrapped.
void adopt_rewrapped_keys(const SignInStates& st, const Key& wrapping_key) {
  auto vaults = kernel::config::vaults(st.state);
  if (!vaults) {
    return warn("could not read the vault registry to adopt re-wrapped keys at sign-in",
                vaults.error());
  }
  // Vaults are handled independently: whatever goes wrong with one, the loop moves on to the next.
  for (const auto& vault : *vaults) {
    // Only a vault whose store exists: nothing is created to find out.
    auto identity = st.sync_db.load_identity(vault.id);
    // Tested from left to right: a read error, no identity, no sync id, no saved key. The earlier
    // tests are what make the later dereferences valid, so their order matters.
    if (!identity || !*identity || !(*identity)->vault_id || !(*identity)->wrapped_dek) continue;
    const sync_protocol::VaultId sync_id = *(*identity)->vault_id;
    auto sealed = keys::decode_saved_vault_key(*(*identity)->wrapped_dek);
    // A key that still opens needs nothing. One that cannot even be decoded falls through to the
    // adoption as well, because `sealed` is then false.
    if (sealed && sync_protocol::seal::open_dek(wrapping_key, sync_id, *sealed)) continue;
    auto adopted = password_change::adopt_rewrapped_roots(st.relay, st.store, st.sync_db,
                                                          wrapping_key, sync_id, vault.id);
    // The changed-elsewhere state is cleared only after a successful adoption; a failed one leaves
    // it standing for this vault.
    if (!adopted) continue;
    if (auto cleared = st.sync_state.set_password_changed_elsewhere(vault.id, false); !cleared) {
      log::warn(kTarget,
                "could not clear the changed-elsewhere state after adopting a re-wrapped key at "
                "sign-in",
                {{"vault_id", vault.id}, {"error", cleared.error().message()}});
    }
  }
}

// Whether the seed was published or the relay's was adopted makes no difference to the callers, so
// the outcome is dropped and only an error is passed on.
Result<void> publish(const SignInStates& st, const Key& wrapping_key) {
  auto published = on_relay<keys::kit::KitSeedPublish>(st.relay, [&](relay_client::RelayClient& c) {
    return keys::kit::publish_or_adopt_kit_seed(wrapping_key, st.store, c);
  });
  if (!published) return std::unexpected(published.error());
  return {};
}

// The local kit row once the relay's record was not taken on: none is
// minted when the relay does not ask for a kit; one the relay should hold
// but does not is published again.
Result<void> publish_local_kit(const SignInStates& st, std::string_view email,
                               const Key& wrapping_key, bool kit_required, bool relay_holds_none) {
  auto row = account::load_recovery_kit(st.store);
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    if (!kit_required) return {};
    if (auto minted = keys::kit::mint_first_kit(st.store, email, wrapping_key); !minted)
      return minted;
    return publish(st, wrapping_key);
  }
  // A kit that was never published goes out whatever the relay said about its own slot.
  if (!(*row)->seed_published) return publish(st, wrapping_key);
  // True only when the relay's slot was read and had nothing to adopt. After a failed read it is
  // false, and a kit marked as published is left alone.
  if (!relay_holds_none) return {};
  log::warn(kTarget,
            "the relay holds no recovery-kit seed for this account; republishing this device's",
            {{"event", "kit_seed_absent_on_relay"}});
  account::StoredRecoveryKit again = **row;
  // The flag is lowered and stored before the publish. Should that fail, the row still says
  // unpublished, and a later sign-in that gets this far sends it again.
  again.seed_published = false;
  if (auto stored = account::store_recovery_kit(st.store, again); !stored) return stored;
  return publish(st, wrapping_key);
}

// The account's recovery kit, settled with the relay: its record taken on
// when it moved elsewhere, else this device's kit published.
void settle_kit(const SignInStates& st, std::string_view email, const Key& wrapping_key,
                bool kit_required, bool is_login) {
  constexpr std::string_view kUnsettled =
      "the account's recovery kit could not be settled at sign-in";
  auto adopted = on_relay<keys::kit::KitAdoption>(st.relay, [&](relay_client::RelayClient& c) {
    return keys::kit::adopt_relay_kit(wrapping_key, st.store, c);
  });
  bool relay_holds_none = false;
  if (adopted) {
    // Any other kind means the adoption has settled the kit, so the local row is not published on
    // top of it.
    if (adopted->kind != Adoption::NothingToAdopt) return;
    relay_holds_none = true;
  } else if (relay_client::untraced(adopted.error()).kind() == CommandError::Kind::KitSeedRefused) {
    // A refused seed ends the matter without a warning, and nothing of this device is published in
    // its place.
    return;
  } else if (is_login) {
    // At a login the account may already have a kit at the relay, so an unreadable slot stops
    // here. A registration goes on and publishes this device's kit.
    return warn(kUnsettled, adopted.error());
  } else {
    warn("the recovery-kit slot could not be read at registration; publishing this device's kit",
         adopted.error());
  }
  if (auto done = publish_local_kit(st, email, wrapping_key, kit_required, relay_holds_none);
      !done) {
    warn(kUnsettled, done.error());
  }
}

// What makes this device a member of the account: [sync] `email`, the
// device label, the device's registration at the relay.
Result<void> join_account(const SignInStates& st, std::string_view email,
                          std::string_view device_name, const Key& wrapping_key) {
  // The section is read whole and only the e-mail is replaced, so the other settings are written
  // back as they were.
  auto section = config::read_sync_section(st.state);
  if (!section) return std::unexpected(section.error());
  section->email = std::string(email);
  if (auto written = config::write_sync_section(st.state, *section); !written) return written;

  auto actor = st.store.device_actor_id();
  if (!actor) return std::unexpected(actor.error());
  if (auto labelled = account::set_device_label(st.store, device_name); !labelled) {
    return labelled;
  }
  // The relay is told last, once the local records are written. The write capability is made from
  // the client's own address under the same lock as the registration, so both speak of the same
  // relay.
  return on_relay<void>(st.relay, [&](relay_client::RelayClient& c) -> Result<void> {
    auto account_write = relay_client::account_write_capability(c.relay, wrapping_key);
    if (!account_write) return std::unexpected(account_write.error());
    return relay_client::register_device(c, *actor, device_name, *account_write);
  });
}

// A 401 at login for the e-mail the account row names, whose credential is
// bound to another relay: the user is at the wrong relay, not using the
// wrong password.
CommandError login_refusal(AccountStore& store, std::string_view email, std::string_view origin,
                           CommandError error) {
  if (!relay_client::is_unauthorized(error)) return error;
  // These lookups only serve a better message: if either fails or finds nothing, the original
  // refusal is returned.
  auto stored = account::load_email(store);
  auto bound = account::bound_origin(store);
  // Example: the row names this e-mail and is bound to relay A. A 401 at relay B becomes
  // wrong_relay_origin(A, B), while a 401 at A, or for another e-mail, stays as it came.
  if (stored && bound && *stored && **stored == email && *bound && **bound != origin) {
    return CommandError::wrong_relay_origin(**bound, std::string(origin));
  }
  return error;
}

}  // namespace

// `now` is Unix time in seconds, as complete_sign_in passes it.
Result<void> seat_account_keys(credential::SessionKeys& session_keys, std::string_view email,
                               const Key& wrapping_key, const Key& verifier_key,
                               std::uint64_t now) {
  return session_keys.cache_keys(email, wrapping_key, verifier_key, now);
}

Result<void> login(const SignInStates& st, std::string_view typed_email, const SecretText& password,
                   std::string_view device_name, bool is_login) {
  auto email = commands::email_required_error(typed_email, st.reachability);
  if (!email) return std::unexpected(email.error());
  auto device = credential::check_device_name(device_name);
  if (!device) return std::unexpected(device.error());
  // One reading of the address serves the whole sign-in: the keys are derived for its origin, and
  // complete_sign_in records that same origin.
  auto address = seat::relay_client(st.relay);
  if (!address) return std::unexpected(address.error());
  auto origin = relay_client::relay_origin(*address);
  if (!origin) return std::unexpected(origin.error());
  // Derived before the lock is taken, so the password derivation does not keep other users of the
  // relay client waiting.
  auto keys = credential::derive_keys(*email, password, *origin);
  if (!keys) return std::unexpected(keys.error());

  auto tokens = on_relay<relay_client::TokenResponse>(st.relay, [&](relay_client::RelayClient& c) {
    auto verifier = credential::account_verifier(c.relay, keys->wrapping_key);
    if (!verifier) return Result<relay_client::TokenResponse>(std::unexpected(verifier.error()));
    // The relay gets the auth hash in hexadecimal and the verifier; the password itself is not
    // sent.
    return relay_client::login(c, *email, credential::auth_hex(keys->auth_hash), *verifier);
  });
  // Handed the whole result, success or refusal, so it has to run before the branches below move
  // the error or the tokens out.
  account::track_suspension(st.store, tokens);
  if (!tokens) {
    return std::unexpected(login_refusal(st.store, *email, *origin, std::move(tokens.error())));
  }
  if (auto done = complete_sign_in(st, *email, std::move(*keys), std::move(*tokens), *device,
                                   is_login, *address);
      !done) {
    return done;
  }
  // Runs only after a complete sign-in and reports nothing back: a failed re-tune is logged, and
  // the login still succeeds.
  retune_kdf_after_sign_in(st, password);
  return {};
}

// Stores the session first, then puts its access token into the client, then does the optional
// work, and last makes the device a member. Errors of the optional work are logged; those of the
// session and the membership are returned. The keys and the session are taken by value, since the
// tokens are moved out of them.
Result<void> complete_sign_in(const SignInStates& st, std::string_view email, PasswordKeys keys,
                              relay_client::TokenResponse session, std::string_view device_name,
                              bool is_login, std::string_view relay_address) {
  auto origin = relay_client::relay_origin(relay_address);
  if (!origin) return std::unexpected(origin.error());

  account::session::NewSession fresh;
  fresh.email = std::string(email);
  fresh.origin = *origin;
  fresh.bound_origin = *origin;
  // A sign-in is recorded with version 1, the same version retune_kdf_after_sign_in starts its
  // change from.
  fresh.kdf_version = 1;
  // The refresh token goes to the store and the access token, further down, to the client's
  // memory.
  fresh.refresh_token = std::move(session.refresh_token);
  fresh.account_instance = session.account_instance;
  if (auto installed = account::session::install_session(st.store, fresh); !installed) {
    // With no stored session behind it, an access token must not stay usable in the client, not
    // even one from an earlier sign-in.
    drop_access_session(st.relay);
    return installed;
  }
  {
    auto guard = st.relay.lock();
    if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
    guard->access_token = std::move(session.access_token);
    guard->access_expiry = session.access_expires_at;
  }

  // What only improves the account's standing: warned about, never fatal.
  if (session.key_epoch) {
    // The relay may leave the epoch out, and then the stored one is not touched. The cast is there
    // because the store keeps it signed.
    if (auto r = account::store_key_epoch(st.store, static_cast<std::int64_t>(*session.key_epoch));
        !r) {
      warn("could not persist the account key epoch the login certified", r.error());
    }
  }
  if (auto r = seat_account_keys(st.session_keys, email, keys.wrapping_key, keys.attest_key,
                                 kernel::clock::unix_now_secs());
      !r) {
    warn("keyring cache write failed; unlock will prompt next launch", r.error());
  }
  // A password change still pending on this device is settled with the keys just derived, before
  // keys re-wrapped elsewhere are looked for.
  if (auto r = password_change::settle_at_sign_in(st.relay, st.sync_db, st.session_keys, st.store,
                                                  email, keys.wrapping_key, keys.attest_key, true);
      !r) {
    warn("resuming a pending password change after login failed", r.error());
  }
  // This step and the next return nothing; they log their own failures, so neither can stop the
  // sign-in.
  adopt_rewrapped_keys(st, keys.wrapping_key);
  settle_kit(st, email, keys.wrapping_key, session.kit_required, is_login);

  // What makes the device a member: a failure ends the session again.
  if (auto joined = join_account(st, email, device_name, keys.wrapping_key); !joined) {
    // Both halves of the session are taken back, the token in memory and the stored session. The
    // caller gets the error that caused this; a failed clean-up is only logged.
    drop_access_session(st.relay);
    if (auto cleared = account::session::sign_out_locally(st.store); !cleared) {
      warn("clearing the session after a failed sign-in failed", cleared.error());
    }
    return joined;
  }
  // Left until everything has succeeded, so a sign-in that fails earlier keeps the reason on
  // record.
  if (auto r = account::session::clear_key_refused(st.store); !r) {
    warn("could not clear a refused key's reason after sign-in", r.error());
  }
  return {};
}

void retune_kdf_after_sign_in(const SignInStates& st, const SecretText& password) {
  constexpr std::string_view kFailed =
      "re-tuning the credential to the newest KDF version failed; the next sign-in retries";
  auto marked = account::kdf_retune_marked(st.store);
  if (!marked)
    return warn("could not read the credential's KDF record after sign-in", marked.error());
  // No mark, no work: this is the quiet way out, without a warning.
  if (!*marked) return;
  auto pending = transition::pending_transition_count(st.store);
  if (!pending) return warn(kFailed, pending.error());
  // Any count above zero stops the re-tune before the credential is touched. The mark is not
  // cleared here, so a later sign-in can try again.
  if (*pending) return warn(kFailed, CommandError::transition_pending());
  const auto versions = sync_protocol::derive::kdf_versions();
  // Relies on the list being in ascending order: versions 1 and 2 give 2, and an empty list falls
  // back to 1.
  const std::uint8_t newest = versions.empty() ? 1 : versions.back();
  const password_change::Context ctx{st.relay, st.sync_db, st.session_keys, st.store, st.state};
  // A password change from the password to itself: old and new are the same text, and only the KDF
  // version moves, for example from 1 to 2.
  if (auto done = password_change::change_master_password(
          ctx, {password, password, 1, newest, /*retune=*/true, /*current_refused=*/false});
      !done) {
    warn(kFailed, done.error());
  }
}

// True means a new kit was minted that the user still has to save; false means the stored kit
// still opens with this password and was kept.
Result<bool> reset_mint_account_kit(const Key& wrapping_key, relay_client::SharedRelayClient& relay,
                                    AccountStore& store) {
  if (auto fresh = account::session::refresh_if_expiring(relay, store); !fresh) {
    return std::unexpected(fresh.error());
  }
  auto email = account::load_email(store);
  if (!email) return std::unexpected(email.error());
  if (!*email) return std::unexpected(CommandError::sync("no account is signed in"));

  auto row = account::load_recovery_kit(store);
  if (!row) return std::unexpected(row.error());
  // A seed that does not open is no error here: like a missing row, it leads to a fresh kit below.
  if (*row && keys::kit::open_local_seed(*row, wrapping_key)) {
    // A kept kit that never reached the relay is published now, and the answer is still false
    // because nothing new was minted.
    if ((*row)->seed_published) return false;
    if (auto published = keys::kit::publish_seed_refreshing(relay, store, wrapping_key);
        !published) {
      return std::unexpected(published.error());
    }
    return false;
  }

  // No kit this password opens: a fresh one for the relay's next kit
  // generation, kept pending until the user has saved it.
  auto generation = keys::kit::next_kit_generation(relay);
  if (!generation) return std::unexpected(generation.error());
  Key seed;
  // Checked before anything is sealed or stored, so a failed random source cannot leave a kit with
  // an unfilled seed.
  if (!base::secure_random(seed.data(), seed.size())) {
    return std::unexpected(CommandError::sync("the secure random source failed"));
  }
  // The generation sealed with the seed and the one stored in `kit_generation` are the same number
  // and have to stay so.
  auto sealed =
      keys::seal_with_random_nonce(wrapping_key, static_cast<std::int64_t>(*generation), seed);
  if (!sealed) return std::unexpected(sealed.error());
  account::StoredRecoveryKit minted;
  minted.email = **email;
  minted.wrapped_seed = std::move(*sealed);
  minted.kit_generation = static_cast<std::int64_t>(*generation);
  minted.kit_pending = true;
  minted.seed_published = false;
  // Stored before it is published: if publishing fails, the row remains, and a repeated call with
  // the same wrapping key sends this seed instead of minting another.
  if (auto stored = account::store_recovery_kit(store, minted); !stored) {
    return std::unexpected(stored.error());
  }
  if (auto published = keys::kit::publish_seed_refreshing(relay, store, wrapping_key); !published) {
    return std::unexpected(published.error());
  }
  return true;
}

// The callables copy `states`, but its members refer to shared objects, which must outlive the
// returned SignIn. Only the first path re-tunes the KDF, since that step belongs to login and not
// to complete_sign_in.
SignIn SignIn::over(const SignInStates& states, bool is_login) {
  return SignIn{
      [states, is_login](std::string_view email, const SecretText& password,
                         std::string_view device_name) {
        return commands::login(states, email, password, device_name, is_login);
      },
      [states, is_login](std::string_view email, PasswordKeys keys, std::string_view device_name,
                         relay_client::TokenResponse session, std::string_view relay_address) {
        // The callable takes the device name before the session and complete_sign_in the other way
        // round, so the arguments change places here.
        return commands::complete_sign_in(states, email, std::move(keys), std::move(session),
                                          device_name, is_login, relay_address);
      },
  };
}

}  // namespace nolvi::features::sync::commands
