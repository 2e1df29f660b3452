// Unlock: the master password checked against the vault keys this device
// holds, then the keys the sync rounds need seated. And the master-password
// change request, which checks its inputs and the current password before
// the change itself runs.

#include <utility>
#include <vector>

#include "client/base/log.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/commands/sign_in.hpp"
#include "client/features/sync/commands/unlock.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/handover/handover.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/password_change/password_change.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "client/kernel/clock.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::commands {
namespace {

// Turns a typed master password into seated keys, and vets a request to replace it. In `unlock`,
// the password and the [sync] e-mail give a wrapping key, `check_vaults` tries that key on the
// saved vault keys, and what opens is held in a local list until the verdict is known. Data keys
// are seated after that, followed by the history keys, the account keys and any unfinished
// password change. `change_master_password` shares none of this: it runs its local refusals first,
// asks the relay about the current password, and works out the KDF versions it hands to the
// change.
constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::commands";

using sync_protocol::Key;

// The data keys unlock opened, by vault id; each key wipes itself when the
// list goes, whichever way unlock ends.
using VaultKeyList = std::vector<std::pair<sync_protocol::VaultId, Key>>;

void warn_vault(std::string_view message, std::string_view vault_id, const CommandError& error) {
  log::warn(kTarget, message, {{"vault_id", vault_id}, {"error", error.message()}});
}

// Whether the relay still takes the password another device may have
// replaced: asked once per unlock, and only a refusal counts.
class SupersededCheck {
 public:
  SupersededCheck(relay_client::SharedRelayClient& relay, std::string_view email,
                  const sync_protocol::SecretText& password)
      : relay_(relay), email_(email), password_(password) {}

  // True at most once per unlock. A check that could not be completed, such as one made with no
  // connection, counts as not refused, so an offline device can still unlock with a key that
  // opens. Later calls answer false without asking, which loses nothing because `check_vaults`
  // ends at the first refusal.
  bool refused() {
    if (asked_) return false;
    asked_ = true;
    auto check = password_change::verify_current_password(relay_, email_, password_);
    return check && !check->accepted;
  }

 private:
  relay_client::SharedRelayClient& relay_;
  std::string_view email_;
  const sync_protocol::SecretText& password_;
  bool asked_ = false;
};

// Every synced vault's saved key tried under the wrapping key; the count of
// vaults checked.
Result<std::size_t> check_vaults(const UnlockStates& st,
                                 const std::vector<kernel::config::Vault>& vaults,
                                 const Key& wrapping_key, SupersededCheck& superseded,
                                 VaultKeyList& opened) {
  std::size_t checked = 0;
  for (const kernel::config::Vault& vault : vaults) {
    // Nothing is created to find out: no store, no synced vault.
    auto identity = st.sync_db.load_identity(vault.id);
    if (!identity) return std::unexpected(std::move(identity.error()));
    // A vault without an identity, vault id or saved key is passed over uncounted, as is one whose
    // saved key does not decode. Neither says anything about the password, so neither may lead to
    // the incorrect-password answer.
    if (!*identity || !(*identity)->vault_id || !(*identity)->wrapped_dek) continue;
    const sync_protocol::VaultId sync_id = *(*identity)->vault_id;
    auto sealed = keys::decode_saved_vault_key(*(*identity)->wrapped_dek);
    if (!sealed) continue;
    // Counted before the key is tried, so a vault that fails to open still weighs in the verdict.
    // With three vaults, one lacking a saved key, one failing and one opening, `checked` is 2 and
    // `opened` holds 1, and the unlock goes on. Had both failed, 2 checked and 0 opened would be a
    // wrong password.
    ++checked;
    if (auto key = sync_protocol::seal::open_dek(wrapping_key, sync_id, *sealed)) {
      auto entry = st.sync_state.clone_vault_entry(vault.id);
      if (!entry) return std::unexpected(std::move(entry.error()));
      // The mark is tested first, so the relay is not asked about a vault without it. A key that
      // still opens here may be wrapped under a password that was since replaced on another
      // device, which the local store alone cannot tell.
      if (entry->password_changed_elsewhere && superseded.refused()) {
        return std::unexpected(CommandError::unlock_password_superseded());
      }
      opened.emplace_back(sync_id, std::move(*key));
      continue;
    }
    auto adopted = password_change::adopt_rewrapped_roots(st.relay, st.store, st.sync_db,
                                                          wrapping_key, sync_id, vault.id);
    // A failed adoption is not an error of the unlock. The vault stays counted but unopened, and
    // another vault may still prove the password.
    if (!adopted) continue;
    if (auto cleared = st.sync_state.set_password_changed_elsewhere(vault.id, false); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
    opened.emplace_back(sync_id, std::move(*adopted));
  }
  return checked;
}

// The history key of every enabled vault whose held root opens, under the
// root id. Nothing here fails the unlock.
void seat_history_keys(const UnlockStates& st, const Key& wrapping_key) {
  auto vaults = kernel::config::vaults(st.state);
  if (!vaults) {
    log::warn(kTarget, "could not read the vault registry, so no history key was seated at unlock",
              {{"error", vaults.error().message()}});
    return;
  }
  for (const kernel::config::Vault& vault : *vaults) {
    auto identity = st.sync_db.load_identity(vault.id);
    if (!identity) {
      warn_vault(
          "could not read the vault's sync identity, so its history key was not seated at "
          "unlock",
          vault.id, identity.error());
      continue;
    }
    if (!*identity || !(*identity)->vault_id || !(*identity)->enabled ||
        !(*identity)->wrapped_dek) {
      continue;
    }
    auto held = handover::held_root_check(st.sync_db, st.store, vault.id, *(*identity)->vault_id);
    if (!held) continue;
    auto root_key =
        keys::open_wrapped_with_key(wrapping_key, held->row.root, held->row.wrapped_root);
    if (!root_key) {
      warn_vault(
          "the vault's held root does not open under this password, so its history key is "
          "not seated",
          vault.id, root_key.error());
      continue;
    }
    // The history key is derived from the opened root key and filed under the root id, while data
    // keys are filed under the vault id.
    if (auto seated = st.unlocked.insert_history_key(held->row.root,
                                                     sync_protocol::derive::history_key(*root_key));
        !seated) {
      warn_vault("could not seat the vault's history key", vault.id, seated.error());
    }
  }
}

}  // namespace

platform::shell::Json unlock_outcome_json(const UnlockOutcome& outcome) {
  platform::shell::Json json = platform::shell::Json::object();
  json["verified"] = outcome.verified;
  json["warning"] =
      outcome.warning ? platform::shell::Json(*outcome.warning) : platform::shell::Json(nullptr);
  return json;
}

Result<UnlockOutcome> unlock(const UnlockStates& st, const sync_protocol::SecretText& password) {
  auto section = config::read_sync_section(st.state);
  if (!section) return std::unexpected(section.error());
  if (!section->email) return std::unexpected(CommandError::sync("no account is signed in"));
  const std::string email = *section->email;
  auto keys = credential::derive_wrapping_keys(email, password.view(), 1);
  if (!keys) return std::unexpected(keys.error());

  auto vaults = kernel::config::vaults(st.state);
  if (!vaults) return std::unexpected(vaults.error());
  SupersededCheck superseded(st.relay, email, password);
  VaultKeyList opened;
  auto checked = check_vaults(st, *vaults, keys->wrapping_key, superseded, opened);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Judged before anything is seated, so a wrong password leaves the unlocked keys as they were.
  // One opened vault is enough, even when others failed.
  if (*checked > 0 && opened.empty()) {
    return std::unexpected(CommandError::unlock_password_incorrect());
  }

  UnlockOutcome outcome;
  // With nothing to check, the password is neither proved nor refused: the unlock goes on with
  // `verified` false and the notice set.
  if (*checked == 0) outcome.warning = std::string(kUnverifiedPassword);
  for (auto& [vault, key] : opened) {
    if (auto seated = st.unlocked.insert_key(vault, std::move(key)); !seated) {
      return std::unexpected(std::move(seated.error()));
    }
    outcome.verified = true;
  }
  // The entries were moved from above; the list is emptied here so that it does not live on
  // through the relay work below.
  opened.clear();

  seat_history_keys(st, keys->wrapping_key);
  // A failure here leaves the unlock standing, because the data keys are already seated.
  if (auto r = seat_account_keys(st.session_keys, email, keys->wrapping_key, keys->attest_key,
                                 kernel::clock::unix_now_secs());
      !r) {
    log::warn(kTarget, "keyring cache write failed; unlock will prompt next launch",
              {{"error", r.error().message()}});
  }
  if (auto r =
          password_change::settle_at_sign_in(st.relay, st.sync_db, st.session_keys, st.store, email,
                                             keys->wrapping_key, keys->attest_key, false);
      !r) {
    log::warn(kTarget, "resuming a pending password change after unlock failed",
              {{"error", r.error().message()}});
  }
  return outcome;
}

Result<void> change_master_password(const UnlockStates& st,
                                    const sync_protocol::SecretText& current_password,
                                    const sync_protocol::SecretText& new_password) {
  // Local refusals come first, so a weak new password or an open transition is reported without a
  // relay round trip.
  if (auto r = credential::check_new_password(new_password); !r) return r;
  auto pending = transition::pending_transition_count(st.store);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending) return std::unexpected(CommandError::transition_pending());
  auto section = config::read_sync_section(st.state);
  if (!section) return std::unexpected(section.error());
  if (!section->email) return std::unexpected(CommandError::sync("no account is signed in"));
  auto open_change = account::kdf_change(st.store);
  if (!open_change) return std::unexpected(std::move(open_change.error()));

  auto check =
      password_change::verify_current_password(st.relay, *section->email, current_password);
  // A refused password is not an error at this point: it arrives as a check with `accepted` false.
  // An error means the question got no verdict, and it ends the request even when a change is
  // open.
  if (!check) return std::unexpected(std::move(check.error()));
  std::uint8_t from = check->kdf_version;
  std::uint8_t to = 1;
  // The recorded pair overrides both the relay's version and the default target of 1, so a resumed
  // change keeps the versions it began with.
  if (*open_change) {
    // A change this device has not finished resumes where it stood.
    from = (*open_change)->from;
    to = (*open_change)->to;
  } else if (!check->accepted) {
    auto stored = account::kdf_version(st.store);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Version 1 is the fallback, and the stored version replaces it only when `kdf_versions` lists
    // it. For example, a stored 9 that is not in the list leaves `from` at 1.
    from = 1;
    if (*stored) {
      for (std::uint8_t known : sync_protocol::derive::kdf_versions()) {
        if (known == **stored) from = known;
      }
    }
  }
  const password_change::Context ctx{st.relay, st.sync_db, st.session_keys, st.store, st.state};
  // The last field tells the change that the relay refused the current password, so the refusal is
  // passed on and does not end the request here.
  return password_change::change_master_password(
      ctx, {current_password, new_password, from, to, /*retune=*/false, !check->accepted});
}

}  // namespace nolvi::features::sync::commands
