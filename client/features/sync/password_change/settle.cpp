// Settling a password change left unfinished, when the user proves a
// password again at sign-in or unlock: finish it once the relay took its
// flip, let it go when the account moved on under that password without
// it, or leave it open.

#include "client/base/log.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/password_change/password_change.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::password_change {
namespace {

using sync_protocol::Key;

// Whether `key` opens every row's new data-key wrap; a wrap that does not
// decode is an error.
Result<bool> opens_every_row(const std::vector<account::PendingRewrap>& rows, const Key& key) {
  // An empty plan passes here, so the caller's verdict then rests on the staged kit seed alone.
  // One wrap that does not open ends the loop with false, which callers take as "not this
  // password".
  for (const auto& row : rows) {
    auto sealed = keys::decode_saved_vault_key(row.new_wrapped);
    if (!sealed) return std::unexpected(sealed.error());
    if (!sync_protocol::seal::open_dek(key, row.vault_id, *sealed)) return false;
  }
  return true;
}

// The let-go check at sign-in: true when the change was let go.
Result<bool> let_go_if_moved_on(relay_client::SharedRelayClient& relay, db::SyncDb& sync,
                                kernel::account::AccountStore& account, const Key& account_key) {
  auto kit = account::load_recovery_kit(account);
  if (!kit) return std::unexpected(kit.error());
  if (!*kit || !(*kit)->new_wrapped_seed) return false;
  const account::StoredRecoveryKit& row = **kit;
  // The staged seed is sealed for the generation after the row's own: a row at generation 4 is
  // opened with 5. Opening under this key shows that the password just proved is the one the
  // change was heading for.
  if (!keys::open_device_recovery_kit(account_key, row.kit_generation + 1, *row.new_wrapped_seed)) {
    return false;
  }
  auto rows = account::pending_rewraps(account);
  if (!rows) return std::unexpected(rows.error());
  auto open = opens_every_row(*rows, account_key);
  if (!open) return std::unexpected(open.error());
  if (!*open) return false;
  // The relay is asked only once the local checks pass, so a sign-in with nothing to settle costs
  // no request. A failed read answers false instead of an error, so being offline does not fail
  // the sign-in.
  auto record = read_relay_kit(relay, account);
  if (!record) {
    log::debug(kLogTarget,
               "could not read the relay's recovery kit to settle a password change at sign-in; "
               "leaving it open",
               {{"error", record.error().message()}});
    return false;
  }
  // With the row at generation 4, a record at 4 leaves the change open, and so does this device's
  // own staged seed at 5, which means the flip happened and settle_at_sign_in goes on to finish
  // it. Another seed at 5 or later that opens under this key shows the account reached the
  // password by another way.
  if (!*record || compare_relay_kit(row, *record) == RelayKit::Staged ||
      (*record)->kit_generation < static_cast<std::uint64_t>(row.kit_generation) + 1 ||
      !keys::open_device_recovery_kit(
          account_key, static_cast<std::int64_t>((*record)->kit_generation), (*record)->blob)) {
    return false;
  }
  log::debug(kLogTarget,
             "the account already holds this device's unfinished password change's password; "
             "letting the change go",
             {{"generation", (*record)->kit_generation}});
  for (const auto& pending : *rows) {
    auto root = account.load_vault_root(pending.local_vault_id);
    if (!root) return std::unexpected(root.error());
    // A vault with a held root is left alone, since adopt_rewrapped_roots can take its root from
    // the relay again. A vault without one has no such path, so its data-key wrap must come from
    // the plan before the plan is deleted.
    if (*root) continue;
    auto vault_id = sync.open_vault_store(pending.local_vault_id);
    if (!vault_id) return std::unexpected(vault_id.error());
    // The wrap was sealed for the planned vault id, so it is stored only while the local vault
    // still has that identity.
    if (*vault_id && **vault_id == pending.vault_id) {
      if (auto r = sync.store_wrapped_dek(pending.local_vault_id, pending.new_wrapped); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  // The rows go only after their wraps are stored, and the staged seed goes last. This function
  // starts from the staged seed, so a failure between these writes is picked up at the next
  // sign-in, where an already emptied plan passes opens_every_row.
  if (auto r = account::clear_pending_rewraps(account); !r) return std::unexpected(r.error());
  if (auto r = account::reset_kdf_version(account); !r) return std::unexpected(r.error());
  account::StoredRecoveryKit dropped = row;
  dropped.new_wrapped_seed.reset();
  dropped.key_epoch.reset();
  if (auto r = account::store_recovery_kit(account, dropped); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace

Result<std::optional<relay_client::KitSeedRecord>> read_relay_kit(
    relay_client::SharedRelayClient& relay, kernel::account::AccountStore& account) {
  return account::session::with_session_refresh<std::optional<relay_client::KitSeedRecord>>(
      relay, account, [](relay_client::RelayClient& c) { return relay_client::get_kit_seed(c); });
}

Result<bool> relay_shows_flip(relay_client::SharedRelayClient& relay,
                              kernel::account::AccountStore& account, const Key& account_key) {
  auto kit = account::load_recovery_kit(account);
  if (!kit) return std::unexpected(kit.error());
  if (!*kit) return false;
  const account::StoredRecoveryKit& row = **kit;
  // finish_change commits the staged seed, so a row without one may belong to a change already
  // past that step. The row's own seed opening under the key is then the evidence, and no request
  // is made.
  if (!row.new_wrapped_seed) {
    return keys::open_device_recovery_kit(account_key, row.kit_generation, row.wrapped_seed)
        .has_value();
  }
  auto record = read_relay_kit(relay, account);
  if (!record) {
    log::debug(kLogTarget,
               "could not read the relay's recovery kit to resume a password change; leaving it "
               "open",
               {{"error", record.error().message()}});
    return false;
  }
  // Only the staged seed counts as proof, because flip sends it in the same request as the new
  // password.
  return compare_relay_kit(row, *record) == RelayKit::Staged;
}

Result<void> settle_at_sign_in(relay_client::SharedRelayClient& relay, db::SyncDb& sync,
                               credential::SessionKeys& session,
                               kernel::account::AccountStore& account, std::string_view email,
                               const Key& account_key, const Key& attest_key, bool at_sign_in) {
  // This runs before the plan is read because letting go deletes it. After a true answer there is
  // nothing left to finish.
  if (at_sign_in) {
    auto let_go = let_go_if_moved_on(relay, sync, account, account_key);
    if (!let_go) return std::unexpected(let_go.error());
    if (*let_go) return {};
  }

  auto rows = account::pending_rewraps(account);
  if (!rows) return std::unexpected(rows.error());
  auto pair = account::kdf_change(account);
  if (!pair) return std::unexpected(pair.error());
  // A missing record, or one with equal versions such as 1 to 1, is a plain password change.
  const bool retune = *pair && (*pair)->from != (*pair)->to;
  // An open re-tune settles only at sign-in, and only toward version 1.
  if (retune && (!at_sign_in || (*pair)->to != 1)) return {};
  // publish_rows marks every row before the flip is sent, so one unmarked row proves the flip was
  // not reached. All rows marked proves nothing yet, which is why the relay is still asked below.
  for (const auto& row : *rows) {
    // The change did not reach its flip: it stays open.
    if (!row.put_done) return {};
  }
  // Without rows, a staged seed still means an open change and falls through to the checks below.
  // Without a seed either, all that can remain is a version record, here with equal versions; at
  // sign-in a 1 to 1 record is cleared up by finish_change with an empty plan.
  if (rows->empty() && !retune) {
    auto kit = account::load_recovery_kit(account);
    if (!kit) return std::unexpected(kit.error());
    if (!*kit || !(*kit)->new_wrapped_seed) {
      if (at_sign_in && *pair && (*pair)->to == 1) {
        return finish_change(sync, session, account, email, account_key, attest_key, *rows);
      }
      return {};
    }
  }
  std::vector<keys::StagedWrap> wraps;
  wraps.reserve(rows->size());
  for (const auto& row : *rows) wraps.push_back({row.vault_id, row.new_wrapped});
  // The local test comes first, so a password that does not open the planned wraps ends here
  // without a relay request and leaves the change open.
  auto opens = keys::key_opens_staged_wraps(account_key, wraps, account);
  if (!opens) return std::unexpected(opens.error());
  if (!*opens) return {};
  auto flipped = relay_shows_flip(relay, account, account_key);
  if (!flipped) return std::unexpected(flipped.error());
  if (!*flipped) return {};
  return finish_change(sync, session, account, email, account_key, attest_key, *rows);
}

}  // namespace nolvi::features::sync::password_change
