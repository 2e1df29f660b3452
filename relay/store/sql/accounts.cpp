// The store operations of accounts and devices: registration, sign-in sessions and tokens, password
// resets, devices, the key epoch and the kit seed.

#include "relay/store/sql/operations.hpp"

namespace nolvi::relay::sql {

// The address is passed to the query as given; no trimming or case folding is done here. An
// address without an account is an empty optional inside a successful result, and an error means
// the database failed.
auto SqlStore::account_by_email(std::string_view email) -> StoreResult<std::optional<AccountRow>> {
  auto lease = read();
  return account_where("email = ?1", email);
}

auto SqlStore::accounts() -> StoreResult<std::vector<AccountRow>> {
  auto lease = read();
  // read_account picks columns by position, so the list must come from account_columns() and not
  // be written out by hand. Ordering by id keeps the listing stable between calls.
  auto st =
      conn().prepare_cached(fmt::format("SELECT {} FROM accounts ORDER BY id", account_columns()));
  if (!st) return std::unexpected(failure(st.error()));
  std::vector<AccountRow> out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) break;
    out.push_back(read_account(**st));
  }
  return out;
}

// The checks run before the first write: invitation, then existing account. After them the account
// is written, the invitation spent and the code replaced, all in one transaction. The result is
// built inside the lambda because the PostgreSQL backend can run the body again after a conflict,
// and a second run must start afresh.
auto SqlStore::register_account(const Registration& r) -> StoreResult<RegisterResult> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<RegisterResult> {
    RegisterResult result;
    if (r.invitation_required) {
      // A refusal is returned as a value, not as an error, so callers can tell it from a database
      // failure. A code that does not exist and one already spent give the same answer.
      if (!r.invitation) return RegisterResult{RegisterOutcome::InvitationRefused, 0};
      auto live = count(
          "SELECT COUNT(*) FROM invitations WHERE code_hash = ?1 AND "
          "spent_by IS NULL",
          std::span<const std::uint8_t>(*r.invitation));
      if (!live) return std::unexpected(live.error());
      if (*live == 0) return RegisterResult{RegisterOutcome::InvitationRefused, 0};
    }
    auto existing = account_where("email = ?1", std::string_view(r.email));
    if (!existing) return std::unexpected(existing.error());
    // A verified account is left as it is: its password hash stays, the invitation remains unspent
    // and no code is written. The id is returned with the outcome.
    if (*existing && (*existing)->verified) {
      return RegisterResult{RegisterOutcome::AlreadyVerified, (*existing)->id};
    }
    // An address registered but not yet verified takes the new password hash and keeps its id,
    // instance and creation time. Registering twice before verifying therefore leaves one account,
    // with the later password.
    if (*existing) {
      result.account_id = (*existing)->id;
      if (auto e = run("UPDATE accounts SET password_hash = ?1 WHERE id = ?2",
                       std::string_view(r.password_hash), result.account_id);
          !e) {
        return std::unexpected(e.error());
      }
    } else {
      // count() hands back the first column of the first row, so with RETURNING id it also serves
      // to insert a row and learn its key in one statement.
      auto id = count(
          "INSERT INTO accounts (email, password_hash, account_instance, created_at) VALUES (?1, "
          "?2, ?3, ?4) RETURNING id",
          std::string_view(r.email), std::string_view(r.password_hash),
          std::span<const std::uint8_t>(r.instance), r.now);
      if (!id) return std::unexpected(id.error());
      result.account_id = *id;
    }
    // Spending waits until here because spent_by needs the account's id, which a new account gets
    // from the insert above. If a later step fails, the transaction takes the spending back too.
    if (r.invitation_required) {
      if (auto e = run("UPDATE invitations SET spent_by = ?1 WHERE code_hash = ?2",
                       result.account_id, std::span<const std::uint8_t>(*r.invitation));
          !e) {
        return std::unexpected(e.error());
      }
    }
    if (auto e = put_code(result.account_id, r.code); !e) return std::unexpected(e.error());
    return result;
  });
}

auto SqlStore::create_verified(std::string_view email, std::string_view password_hash,
                               const Instance& instance, std::int64_t now)
    -> StoreResult<std::int64_t> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<std::int64_t> {
    // When the address is already taken, the conflict branch sets verified and nothing else: the
    // existing password hash, instance and creation time stay, and the password hash passed in is
    // not used.
    if (auto e = run("INSERT INTO accounts (email, password_hash, account_instance, created_at, "
                     "verified) VALUES (?1, ?2, ?3, ?4, 1) ON CONFLICT (email) DO UPDATE SET "
                     "verified = 1",
                     email, password_hash, std::span<const std::uint8_t>(instance), now);
        !e) {
      return std::unexpected(e.error());
    }
    // The id is read back separately because the row may have been inserted now or have existed
    // before; the lookup by address covers both.
    auto row = account_where("email = ?1", email);
    if (!row) return std::unexpected(row.error());
    return (*row)->id;
  });
}

// put_code deletes the old code and inserts the new one. The transaction joins the two, so a
// failed insert brings the old code back.
auto SqlStore::replace_code(std::int64_t account_id, const CodeSpec& code) -> StoreResult<void> {
  auto held = write();
  return in_transaction([&] { return put_code(account_id, code); });
}

// A code counts while its expiry is later than now and tries are left: one expiring at 100 is
// refused at 100. With 3 tries, three wrong codes bring the count to 0, after which the right code
// is refused as well.
auto SqlStore::verify_address(std::int64_t account_id, const Digest32& code, std::int64_t now)
    -> StoreResult<bool> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<bool> {
    // The row is read through locked() because the comparison and the count-down below belong
    // together. Two guesses arriving at once could otherwise both be judged against the same
    // remaining count.
    auto st = conn().prepare_cached(
        locked("SELECT id, code_hash FROM auth_codes WHERE account_id = ?1 AND expires_at > ?2 "
               "AND tries_left > 0"));
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, account_id, now); !b) return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return false;
    const std::int64_t code_id = (*st)->column_int64(0);
    if (!same_digest((*st)->column_blob(1), code)) {
      // The wrong guess ends in false, which is a value and not an error, so the transaction
      // commits and the lost try stays lost. Returning an error here would roll the count-down
      // back.
      if (auto e = run("UPDATE auth_codes SET tries_left = tries_left - 1 WHERE id = ?1", code_id);
          !e) {
        return std::unexpected(e.error());
      }
      return false;
    }
    if (auto e = run("UPDATE accounts SET verified = 1 WHERE id = ?1", account_id); !e) {
      return std::unexpected(e.error());
    }
    // Deleting the code makes it good for one verification. It happens in the same transaction as
    // setting the flag, so a failure leaves both undone and the code can be tried again.
    if (auto e = run("DELETE FROM auth_codes WHERE account_id = ?1", account_id); !e) {
      return std::unexpected(e.error());
    }
    return true;
  });
}

// The result tells whether an account has this address. A code still waiting in auth_codes is left
// there, unlike in verify_address.
auto SqlStore::set_verified(std::string_view email) -> StoreResult<bool> {
  auto held = write();
  return changed("UPDATE accounts SET verified = 1 WHERE email = ?1", email);
}

// Flag and sentence are written together on each call, so an earlier sentence is not kept.
// Sessions are not revoked here: rotate refuses a suspended account, while bearer returns the
// account row without filtering on the flag.
auto SqlStore::set_suspended(std::string_view email, bool suspended,
                             std::optional<std::string_view> sentence) -> StoreResult<bool> {
  auto held = write();
  return changed("UPDATE accounts SET suspended = ?1, suspension_sentence = ?2 WHERE email = ?3",
                 std::int64_t{suspended ? 1 : 0}, sentence, email);
}

// The table holds the code's digest, not the code. The new row has no spent_by, which is what
// register_account looks for in a live invitation.
auto SqlStore::add_invitation(const Digest32& code, std::int64_t now) -> StoreResult<void> {
  auto held = write();
  return run("INSERT INTO invitations (code_hash, created_at) VALUES (?1, ?2)",
             std::span<const std::uint8_t>(code), now);
}

// A given verifier overwrites the account's; without one the stored value stays, and an account
// that has none gets it from the first capability that capability_ok sees. The verifier and the
// session are written in one transaction.
auto SqlStore::open_session(std::int64_t account_id,
                            const std::optional<std::vector<std::uint8_t>>& verifier,
                            const TokenPair& tokens, std::int64_t now)
    -> StoreResult<std::int64_t> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<std::int64_t> {
    if (verifier) {
      if (auto e = run("UPDATE accounts SET account_verifier = ?1 WHERE id = ?2",
                       std::span<const std::uint8_t>(*verifier), account_id);
          !e) {
        return std::unexpected(e.error());
      }
    }
    return insert_session(account_id, tokens, now);
  });
}

// A refresh token is good for one exchange: it is marked spent and a new access and refresh pair
// is added to the same session. An unknown token, a revoked session and an expired token all
// return the result's default outcome.
auto SqlStore::rotate(const Digest32& refresh, const TokenPair& next, std::int64_t now)
    -> StoreResult<RefreshResult> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<RefreshResult> {
    // Token, session and account are read in one statement so that they are judged from the same
    // state. The four leading columns are why read_account starts at index 4 below; adding a
    // column before the account's must move that index.
    auto st = conn().prepare_cached(fmt::format(
        "SELECT t.session_id, t.expires_at, t.spent, s.revoked, {} FROM tokens t JOIN "
        "sessions s ON s.id = t.session_id JOIN accounts a ON a.id = s.account_id WHERE "
        "t.token_hash = ?1 AND t.kind = 'refresh'{}",
        account_columns("a"), lock_clause()));
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, std::span<const std::uint8_t>(refresh)); !b) {
      return std::unexpected(b.error());
    }
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    RefreshResult out;
    if (!*row) return out;
    out.session_id = (*st)->column_int64(0);
    const std::int64_t expires = (*st)->column_int64(1);
    const bool spent = (*st)->column_int64(2) != 0;
    const bool revoked = (*st)->column_int64(3) != 0;
    out.account = read_account(**st, 4);
    (void)(*st)->reset();
    // This test comes before expiry and revocation, so a spent token is answered as replayed even
    // when it has since expired. The outcome is a value, so the revocation is committed.
    if (spent) {
      // A spent token came back: whoever holds it is not the session's
      // owner, or the owner lost a race. Either way the family ends.
      if (auto e = run("UPDATE sessions SET revoked = 1 WHERE id = ?1", out.session_id); !e) {
        return std::unexpected(e.error());
      }
      out.outcome = RefreshOutcome::Replayed;
      return out;
    }
    if (revoked || expires <= now) return out;
    // The token is not spent on this path, so the same token can still be exchanged once the
    // suspension is lifted, provided it has not expired by then.
    if (out.account.suspended) {
      out.outcome = RefreshOutcome::Suspended;
      return out;
    }
    // The row is marked and kept instead of deleted. Without it a second use would look like an
    // unknown token, and the session would not be ended.
    if (auto e = run("UPDATE tokens SET spent = 1, spent_at = ?2 WHERE token_hash = ?1",
                     std::span<const std::uint8_t>(refresh), now);
        !e) {
      return std::unexpected(e.error());
    }
    // put_tokens adds rows and removes none, so the access token issued before runs on to its own
    // expiry or to the end of the session.
    if (auto e = put_tokens(out.session_id, next); !e) return std::unexpected(e.error());
    out.outcome = RefreshOutcome::Rotated;
    return out;
  });
}

auto SqlStore::bearer(const Digest32& access, std::int64_t now)
    -> StoreResult<std::optional<BearerRow>> {
  // Tokens, sessions and accounts: no batch writes them, so the answer
  // never waits for a batch's sync.
  auto lease = read(false);
  // The session's revoked flag is read on each call, so ending a session takes effect at the next
  // one without touching its tokens. The kind test keeps a refresh token from being accepted here.
  auto st = conn().prepare_cached(fmt::format(
      "SELECT t.session_id, s.actor, {} FROM tokens t JOIN sessions s ON s.id = t.session_id "
      "JOIN accounts a ON a.id = s.account_id WHERE t.token_hash = ?1 AND t.kind = 'access' "
      "AND t.expires_at > ?2 AND s.revoked = 0",
      account_columns("a")));
  if (!st) return std::unexpected(failure(st.error()));
  if (auto b = bind_all(**st, std::span<const std::uint8_t>(access), now); !b) {
    return std::unexpected(b.error());
  }
  auto row = (*st)->step();
  if (!row) return std::unexpected(failure(row.error()));
  if (!*row) return std::optional<BearerRow>();
  std::optional<std::uint64_t> actor;
  // A session has no actor until register_device sets one, so the column can be null. The unsigned
  // actor is stored as a signed integer through actor_bits, and actor_of turns it back.
  if (auto bits = column_opt(**st, 1)) actor = actor_of(*bits);
  return BearerRow{(*st)->column_int64(0), read_account(**st, 2), actor};
}

// The session's row and tokens stay in place; bearer and rotate both look at the flag. Ending a
// session twice changes nothing further.
auto SqlStore::end_session(std::int64_t session_id) -> StoreResult<void> {
  auto held = write();
  return run("UPDATE sessions SET revoked = 1 WHERE id = ?1", session_id);
}

// Starting a reset removes the account's resets that were not completed, withdrawn ones included,
// so an earlier code and cancel token stop working. Completed rows must stay, because undoable
// reads the previous credential and the last undo from them.
auto SqlStore::begin_reset(const ResetStart& r) -> StoreResult<void> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<void> {
    if (auto e =
            run("DELETE FROM resets WHERE account_id = ?1 AND completed_at IS NULL", r.account_id);
        !e) {
      return e;
    }
    return run(
        "INSERT INTO resets (account_id, code_hash, code_expires_at, tries_left, cancel_hash, "
        "cancel_expires_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        r.account_id, std::span<const std::uint8_t>(r.code.hash), r.code.expires_at,
        std::int64_t{r.code.tries}, std::span<const std::uint8_t>(r.cancel), r.cancel_expires_at,
        r.now);
  });
}

// The right code swaps the credential, opens the reset window, ends the existing sessions and
// signs the caller in, in one transaction. An empty result covers a wrong code as well as a reset
// that is missing, expired, withdrawn or out of tries.
auto SqlStore::complete_reset(const ResetCompletion& c)
    -> StoreResult<std::optional<CompletedReset>> {
  auto held = write();
  using Out = std::optional<CompletedReset>;
  return in_transaction([&]() -> StoreResult<Out> {
    auto st = conn().prepare_cached(
        locked("SELECT id, code_hash FROM resets WHERE account_id = ?1 AND completed_at IS NULL "
               "AND ended_at IS NULL AND code_expires_at > ?2 AND tries_left > 0"));
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, c.account_id, c.now); !b) return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return Out();
    const std::int64_t reset_id = (*st)->column_int64(0);
    if (!same_digest((*st)->column_blob(1), c.code)) {
      // As in verify_address, the empty result is a success to the transaction, so the lost try is
      // committed.
      if (auto e = run("UPDATE resets SET tries_left = tries_left - 1 WHERE id = ?1", reset_id);
          !e) {
        return std::unexpected(e.error());
      }
      return Out();
    }
    (void)(*st)->reset();
    // The credential it replaces stays beside the reset for the undo.
    if (auto e = run("UPDATE resets SET completed_at = ?2, tries_left = 0, "
                     "previous_password_hash = a.password_hash, previous_verifier = "
                     "a.account_verifier, previous_until = ?3 FROM (SELECT password_hash, "
                     "account_verifier FROM accounts WHERE id = ?4) AS a WHERE resets.id = ?1",
                     reset_id, c.now, c.window_until, c.account_id);
        !e) {
      return std::unexpected(e.error());
    }
    // This update has to follow the one that copies the old credential into the reset. In the
    // other order the new hash and verifier would be saved as the previous ones, and an undo would
    // restore nothing. A completed reset also marks the address verified.
    if (auto e = run("UPDATE accounts SET password_hash = ?1, account_verifier = ?2, "
                     "reset_window_until = ?3, verified = 1 WHERE id = ?4",
                     std::string_view(c.password_hash), std::span<const std::uint8_t>(c.verifier),
                     c.window_until, c.account_id);
        !e) {
      return std::unexpected(e.error());
    }
    // Revocation covers the account's open sessions without exception, so it must come before the
    // insert. Afterwards it would end the session just opened for the caller.
    if (auto e = revoke_sessions(c.account_id); !e) return std::unexpected(e.error());
    auto session = insert_session(c.account_id, c.tokens, c.now);
    if (!session) return std::unexpected(session.error());
    auto acc = account_where("id = ?1", c.account_id);
    if (!acc) return std::unexpected(acc.error());
    if (!*acc) return Out();
    return Out(CompletedReset{std::move(**acc), *session});
  });
}

auto SqlStore::undoable_reset(std::int64_t account_id, std::int64_t now)
    -> StoreResult<std::optional<UndoableReset>> {
  auto lease = read();
  return undoable(account_id, now);
}

// The reset is looked up again inside the write transaction because an answer from undoable_reset
// may be out of date by now: the window may have closed or another undo may have run.
auto SqlStore::undo_reset(std::int64_t reset_id, std::int64_t now) -> StoreResult<bool> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<bool> {
    auto account = count("SELECT account_id FROM resets WHERE id = ?1", reset_id);
    if (!account) return std::unexpected(account.error());
    auto live = undoable(*account, now);
    if (!live) return std::unexpected(live.error());
    // The reset asked for must still be the account's latest completed one. If resets 7 and 9 were
    // both completed, undoing 7 answers false even while its own window is open.
    if (!*live || (*live)->reset_id != reset_id) return false;
    if (auto e = restore(reset_id, *account, now); !e) return std::unexpected(e.error());
    return true;
  });
}

// One cancel token serves two stages. Before completion it withdraws the reset and the credential
// stays as it was; after completion it restores the previous credential, if undoable still allows
// that.
auto SqlStore::cancel_reset(const Digest32& cancel, std::int64_t now)
    -> StoreResult<CancelOutcome> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<CancelOutcome> {
    auto st = conn().prepare_cached(
        locked("SELECT id, account_id, completed_at IS NOT NULL FROM resets WHERE cancel_hash = "
               "?1 AND cancel_expires_at > ?2 AND ended_at IS NULL"));
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, std::span<const std::uint8_t>(cancel), now); !b) {
      return std::unexpected(b.error());
    }
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return CancelOutcome::Refused;
    const std::int64_t reset_id = (*st)->column_int64(0);
    const std::int64_t account = (*st)->column_int64(1);
    const bool completed = (*st)->column_int64(2) != 0;
    (void)(*st)->reset();
    if (!completed) {
      // Setting ended_at is enough to stop the code, since complete_reset requires it to be null.
      // It also stops a second use of this cancel token.
      if (auto e = run("UPDATE resets SET ended_at = ?2 WHERE id = ?1", reset_id, now); !e) {
        return std::unexpected(e.error());
      }
      return CancelOutcome::Withdrawn;
    }
    auto live = undoable(account, now);
    if (!live) return std::unexpected(live.error());
    // The cancel token has its own expiry, apart from the undo window. A token still valid after
    // that window has closed, or after a newer reset was completed, is refused here.
    if (!*live || (*live)->reset_id != reset_id) return CancelOutcome::Refused;
    if (auto e = restore(reset_id, account, now); !e) return std::unexpected(e.error());
    return CancelOutcome::Restored;
  });
}

// The hash is replaced only if it still equals the expected one, so two callers that read the same
// old hash cannot silently overwrite each other one after the other. Sessions, verifier and key
// epoch are left alone.
auto SqlStore::rebind(std::int64_t account_id, std::string_view expected,
                      std::string_view password_hash, std::int64_t now)
    -> StoreResult<RebindResult> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<RebindResult> {
    auto guard = check_guard(account_id, expected, now);
    if (!guard) return std::unexpected(guard.error());
    if (*guard != GuardOutcome::Done) return RebindResult{*guard, {}};
    auto state = epoch_state(account_id, now);
    if (!state) return std::unexpected(state.error());
    // A live lease refuses the rebind even for the session that holds it. change_password compares
    // the stored hash with the one its caller expects, so replacing the hash during a key change
    // would make that final step fail.
    if (state->lease) return RebindResult{GuardOutcome::KeyEpochChanging, *state->lease};
    if (auto e =
            run("UPDATE accounts SET password_hash = ?1 WHERE id = ?2", password_hash, account_id);
        !e) {
      return std::unexpected(e.error());
    }
    return RebindResult{};
  });
}

auto SqlStore::delete_account(std::int64_t account_id, std::optional<std::string_view> expected,
                              std::int64_t now) -> StoreResult<GuardOutcome> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<GuardOutcome> {
    // Without an expected hash, both the password comparison and the reset window test are
    // skipped, and the account is deleted unconditionally.
    if (expected) {
      auto guard = check_guard(account_id, *expected, now);
      // This passes on a database failure and a refusal alike, since the guard has the same result
      // type as this method.
      if (!guard || *guard != GuardOutcome::Done) return guard;
    }
    // An invitation the account spent goes with it: set free again, it
    // would let a second account in on the same code.
    if (auto e = run("DELETE FROM invitations WHERE spent_by = ?1", account_id); !e) {
      return std::unexpected(e.error());
    }
    // Codes, sessions, tokens and resets follow by ON DELETE CASCADE.
    auto gone = changed("DELETE FROM accounts WHERE id = ?1", account_id);
    if (!gone) return std::unexpected(gone.error());
    // With no expected hash this is where a missing account shows: no row was deleted, so the
    // answer is Changed, the same as check_guard gives for one.
    return *gone ? GuardOutcome::Done : GuardOutcome::Changed;
  });
}

// The device is added if it is new and fits the limit, and the session is then tied to it.
// Registering a known device again succeeds even at the limit, and leaves its label and times as
// they were.
auto SqlStore::register_device(const DeviceRegistration& r) -> StoreResult<DeviceOutcome> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<DeviceOutcome> {
    if (r.capability) {
      auto ok = capability_ok(r.account_id, *r.capability);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return DeviceOutcome::CapabilityRefused;
    }
    auto known = count("SELECT COUNT(*) FROM devices WHERE account_id = ?1 AND actor = ?2",
                       r.account_id, actor_bits(r.actor));
    if (!known) return std::unexpected(known.error());
    DeviceOutcome out = DeviceOutcome::Known;
    if (*known == 0) {
      auto held = count("SELECT COUNT(*) FROM devices WHERE account_id = ?1", r.account_id);
      if (!held) return std::unexpected(held.error());
      // The account's own limit wins over the default when it is set. With a limit of 5 and 5
      // devices held, a sixth is refused.
      auto limit = count("SELECT COALESCE(device_limit, ?2) FROM accounts WHERE id = ?1",
                         r.account_id, r.default_limit);
      if (!limit) return std::unexpected(limit.error());
      if (*held >= *limit) return DeviceOutcome::LimitReached;
      if (auto e = run("INSERT INTO devices (account_id, actor, label, created_s, last_seen_s) "
                       "VALUES (?1, ?2, ?3, ?4, ?4)",
                       r.account_id, actor_bits(r.actor), std::string_view(r.label), r.now);
          !e) {
        return std::unexpected(e.error());
      }
      out = DeviceOutcome::Registered;
    }
    // This runs for known devices too, because each sign-in makes a session without an actor.
    // bearer reports the actor from here, and retire_device finds the sessions to end by it.
    if (auto e =
            run("UPDATE sessions SET actor = ?2 WHERE id = ?1", r.session_id, actor_bits(r.actor));
        !e) {
      return std::unexpected(e.error());
    }
    return out;
  });
}

// The attestation replaces the device's earlier one and raises the account's attestation number by
// one. Nothing is counted when the capability is refused or the account has no such device.
auto SqlStore::put_attestation(const Attestation& a) -> StoreResult<AttestResult> {
  auto held = write();
  using K = AttestResult::Kind;
  return in_transaction([&]() -> StoreResult<AttestResult> {
    auto ok = capability_ok(a.account_id, a.capability);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return AttestResult{K::CapabilityRefused, 0};
    auto stored = changed(
        "UPDATE devices SET attest = ?3, last_seen_s = ?4 WHERE account_id = "
        "?1 AND actor = ?2",
        a.account_id, actor_bits(a.actor), bytes(a.bytes), a.now);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return AttestResult{K::UnknownDevice, 0};
    if (auto e = run("UPDATE accounts SET attest_seq = attest_seq + 1 WHERE id = ?1", a.account_id);
        !e) {
      return std::unexpected(e.error());
    }
    // The read sees this transaction's own increase, and the update before it holds the account's
    // row until commit, so two attestations stored at once get different numbers.
    auto seq = count(locked("SELECT attest_seq FROM accounts WHERE id = ?1"), a.account_id);
    if (!seq) return std::unexpected(seq.error());
    return AttestResult{K::Stored, static_cast<std::uint64_t>(*seq)};
  });
}

auto SqlStore::devices(std::int64_t account_id) -> StoreResult<DeviceList> {
  auto lease = read();
  // The attestation number and the device list must describe the same state. On PostgreSQL the
  // read lease has already opened a snapshot and the body runs inside it; the transaction asks for
  // the same from any backend.
  return in_transaction([&]() -> StoreResult<DeviceList> {
    DeviceList out;
    auto seq = count("SELECT attest_seq FROM accounts WHERE id = ?1", account_id);
    if (!seq) return std::unexpected(seq.error());
    out.read_seq = static_cast<std::uint64_t>(*seq);
    auto st = conn().prepare_cached(
        "SELECT actor, label, created_s, last_seen_s, attest FROM devices WHERE account_id = "
        "?1 ORDER BY id");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, account_id); !b) return std::unexpected(b.error());
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      out.devices.push_back(DeviceRow{actor_of((*st)->column_int64(0)),
                                      (*st)->column_text(1).value_or(""), (*st)->column_int64(2),
                                      (*st)->column_int64(3), (*st)->column_blob(4)});
    }
    return out;
  });
}

// The device is deleted and the sessions tied to its actor are revoked together, so it cannot go
// on with tokens it already holds. Sessions that were not tied to an actor are not matched.
auto SqlStore::retire_device(std::int64_t account_id, std::uint64_t actor,
                             const Capability& capability) -> StoreResult<RetireOutcome> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<RetireOutcome> {
    auto ok = capability_ok(account_id, capability);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return RetireOutcome::CapabilityRefused;
    auto gone = changed("DELETE FROM devices WHERE account_id = ?1 AND actor = ?2", account_id,
                        actor_bits(actor));
    if (!gone) return std::unexpected(gone.error());
    if (!*gone) return RetireOutcome::Unknown;
    if (auto e = run("UPDATE sessions SET revoked = 1 WHERE account_id = ?1 AND actor = ?2",
                     account_id, actor_bits(actor));
        !e) {
      return std::unexpected(e.error());
    }
    return RetireOutcome::Retired;
  });
}

// Lowering the limit removes no device: an account with 5 devices and a new limit of 3 keeps them,
// and register_device refuses further ones until fewer than 3 are left.
auto SqlStore::set_device_limit(std::string_view email, std::int64_t limit) -> StoreResult<bool> {
  auto held = write();
  return changed("UPDATE accounts SET device_limit = ?2 WHERE email = ?1", email, limit);
}

auto SqlStore::key_epoch(std::int64_t account_id, std::int64_t now) -> StoreResult<KeyEpochState> {
  auto lease = read();
  return epoch_state(account_id, now);
}

auto SqlStore::begin_key_epoch(std::int64_t account_id, std::int64_t session_id, std::int64_t now)
    -> StoreResult<BeginResult> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<BeginResult> {
    auto state = epoch_state(account_id, now);
    if (!state) return std::unexpected(state.error());
    // A live lease is returned unchanged, with true if this session holds it and false otherwise.
    // Asking again is therefore harmless for the holder, but it does not extend the lease; a write
    // that passes fence does.
    if (state->lease) return BeginResult{state->lease->holder == session_id, *state->lease};
    // The lease names the epoch the change will lead to: with the account at 4 it is 5. The
    // account's own epoch stays at 4 until change_password, so a lapsed lease can be taken over
    // under the same number.
    const Lease lease{state->key_epoch + 1, now, session_id};
    if (auto e = run("UPDATE accounts SET lease_epoch = ?2, lease_began_at = ?3, lease_holder = "
                     "?4, lease_touched_at = ?3 WHERE id = ?1",
                     account_id, lease.key_epoch, now, session_id);
        !e) {
      return std::unexpected(e.error());
    }
    return BeginResult{true, lease};
  });
}

auto SqlStore::kit_seed(std::int64_t account_id) -> StoreResult<std::optional<KitSeed>> {
  auto lease = read();
  return held_seed(account_id);
}

// The checks run from capability to fence to generation, and the first that fails decides the
// answer. The fence also passes without a lease when the current epoch is declared, so a seed can
// be stored outside a password change.
auto SqlStore::put_kit_seed(const KitWrite& w) -> StoreResult<KitWriteResult> {
  auto held = write();
  using K = KitWriteResult::Kind;
  return in_transaction([&]() -> StoreResult<KitWriteResult> {
    KitWriteResult out;
    auto ok = capability_ok(w.fence.account_id, w.capability);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return KitWriteResult{K::CapabilityRefused, {}, {}};
    auto fenced = fence(w.fence);
    if (!fenced) return std::unexpected(fenced.error());
    if (fenced->refusal) return KitWriteResult{K::Fenced, *fenced->refusal, {}};
    auto held = held_seed(w.fence.account_id);
    if (!held) return std::unexpected(held.error());
    const KitSeed& next = w.seed;
    // An account without a seed takes one of whatever generation is sent. With generation 3 held,
    // 4 is stored, 3 with the same bytes succeeds without a write, 3 with other bytes is a
    // conflict, and 2 or 5 is refused with 3 as the held generation.
    if (*held && !follows(**held, next)) {
      const KitSeed& k = **held;
      if (k.kit_generation != next.kit_generation) {
        return KitWriteResult{K::Kit, {}, {KitRefusal::Kind::Generation, k.kit_generation}};
      }
      if (k.blob != next.blob) {
        return KitWriteResult{K::Kit, {}, {KitRefusal::Kind::SeedConflict, k.kit_generation}};
      }
      return out;  // the seed held already
    }
    if (auto e = store_seed(w.fence.account_id, next); !e) return std::unexpected(e.error());
    return out;
  });
}

// This is the closing step of a change begun by begin_key_epoch: in one transaction it checks the
// old hash and the lease, stores the seed if one is sent, replaces the credential, moves the epoch
// on and clears the lease.
auto SqlStore::change_password(const PasswordFlip& f) -> StoreResult<FlipResult> {
  auto held = write();
  using K = FlipResult::Kind;
  return in_transaction([&]() -> StoreResult<FlipResult> {
    FlipResult out;
    auto acc = account_where("id = ?1", f.fence.account_id);
    if (!acc) return std::unexpected(acc.error());
    if (!*acc || (*acc)->password_hash != f.expected_password_hash) {
      out.kind = K::Changed;
      return out;
    }
    auto fenced = fence(f.fence);
    if (!fenced) return std::unexpected(fenced.error());
    if (fenced->refusal || !fenced->lease) {
      // Passing without a lease declared C: no change was begun.
      out.kind = K::Fenced;
      // Two cases meet here. A refusal from the fence is passed on as it is; when the fence passed
      // without a lease, a refusal is built from the account's current epoch.
      out.fence = fenced->refusal.value_or(
          FenceRefusal{FenceRefusal::Kind::NoChange, (*acc)->key_epoch, 0});
      return out;
    }
    if (f.seed) {
      auto held = held_seed(f.fence.account_id);
      if (!held) return std::unexpected(held.error());
      // The rule is stricter than in put_kit_seed: a held seed must be followed by the next
      // generation, and sending the held one again is refused, even with equal bytes.
      if (*held && !follows(**held, *f.seed)) {
        out.kind = K::Kit;
        out.kit = {KitRefusal::Kind::Generation, (*held)->kit_generation};
        return out;
      }
      if (auto e = store_seed(f.fence.account_id, *f.seed); !e) {
        return std::unexpected(e.error());
      }
    }
    out.key_epoch = fenced->lease->key_epoch;
    // In an UPDATE the right-hand sides read the row as it was, so superseded_password_hash
    // receives the old hash although password_hash is assigned in the same statement. Splitting
    // this in two would need the old hash copied first.
    if (auto e = run("UPDATE accounts SET password_hash = ?2, account_verifier = ?3, "
                     "superseded_password_hash = password_hash, key_epoch = ?4, lease_epoch = "
                     "NULL, lease_began_at = NULL, lease_holder = NULL, lease_touched_at = NULL, "
                     "flip_session = ?5, flip_digest = ?6 WHERE id = ?1",
                     f.fence.account_id, std::string_view(f.password_hash), bytes(f.verifier),
                     out.key_epoch, f.fence.session_id, std::span<const std::uint8_t>(f.digest));
        !e) {
      return std::unexpected(e.error());
    }
    return out;
  });
}

// The epoch is set directly and a running lease is dropped with it. A session that was in the
// middle of a change then fails the fence, or finds no lease in change_password.
auto SqlStore::set_key_epoch(std::string_view email, std::int64_t key_epoch) -> StoreResult<bool> {
  auto held = write();
  return changed(
      "UPDATE accounts SET key_epoch = ?2, lease_epoch = NULL, lease_began_at = NULL, "
      "lease_holder = NULL, lease_touched_at = NULL WHERE email = ?1",
      email, key_epoch);
}

// A lease without a holder matches no session, so fence and begin_key_epoch turn everyone away.
// Nothing renews it, as fence touches a lease only for its holder, so it lapses kLeaseIdle after
// now.
auto SqlStore::open_unheld_lease(std::string_view email, std::int64_t now) -> StoreResult<bool> {
  auto held = write();
  return changed(
      "UPDATE accounts SET lease_epoch = key_epoch + 1, lease_began_at = ?2, "
      "lease_holder = NULL, lease_touched_at = ?2 WHERE email = ?1",
      email, now);
}

// Both the epoch and a lease are read from the account's row, through locked(), so that a writer's
// decision holds until it commits. An account that does not exist gives the default state and no
// error.
auto SqlStore::epoch_state(std::int64_t account_id, std::int64_t now)
    -> StoreResult<KeyEpochState> {
  auto st = conn().prepare_cached(
      locked("SELECT key_epoch, lease_epoch, lease_began_at, lease_holder, lease_touched_at "
             "FROM accounts WHERE id = ?1"));
  if (!st) return std::unexpected(failure(st.error()));
  if (auto b = bind_all(**st, account_id); !b) return std::unexpected(b.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(failure(row.error()));
  KeyEpochState out;
  if (*row) {
    out.key_epoch = (*st)->column_int64(0);
    auto epoch = column_opt(**st, 1);
    auto touched = column_opt(**st, 4);
    // A lease is live while less than kLeaseIdle has passed since it was last touched; at exactly
    // that distance it has lapsed. Lapsing is decided here on reading and not written, so the old
    // columns stay until a later write replaces them.
    if (epoch && touched && *touched + kLeaseIdle > now) {
      out.lease = Lease{*epoch, (*st)->column_int64(2), column_opt(**st, 3)};
    }
  }
  (void)(*st)->reset();
  return out;
}

// Decides whether a session may write under the epoch it declares. With the account at 4 and no
// lease, 4 passes, 3 is stale and 5 is refused because no change was begun. With a lease to 5, its
// holder declaring 5 passes and everything else is refused as changing.
auto SqlStore::fence(const FencedWrite& w) -> StoreResult<Fenced> {
  using K = FenceRefusal::Kind;
  auto state = epoch_state(w.account_id, w.now);
  if (!state) return std::unexpected(state.error());
  if (const auto& lease = state->lease) {
    if (lease->holder != w.session_id ||
        w.declared_epoch != static_cast<std::uint64_t>(lease->key_epoch)) {
      return Fenced{FenceRefusal{K::Changing, lease->key_epoch, lease->began_at}, std::nullopt};
    }
    // Each fenced write that passes extends the lease, so a long change stays alive as long as its
    // holder keeps writing. The extension is part of the caller's transaction and is lost if that
    // fails.
    if (auto e =
            run("UPDATE accounts SET lease_touched_at = ?2 WHERE id = ?1", w.account_id, w.now);
        !e) {
      return std::unexpected(e.error());
    }
    // The lease goes back to the caller so that it can tell a pass under a lease from a pass at
    // the current epoch; change_password accepts just the first.
    return Fenced{std::nullopt, lease};
  }
  const auto c = static_cast<std::uint64_t>(state->key_epoch);
  if (w.declared_epoch == c) return Fenced{};
  return Fenced{FenceRefusal{w.declared_epoch < c ? K::Stale : K::NoChange, state->key_epoch, 0},
                std::nullopt};
}

// The window is open while its end is later than now. An account without a window, or no account
// at all, counts as not being in one.
auto SqlStore::in_reset_window(std::int64_t account_id, std::int64_t now) -> StoreResult<bool> {
  auto window = count(
      "SELECT COUNT(*) FROM accounts WHERE id = ?1 AND reset_window_until IS NOT NULL AND "
      "reset_window_until > ?2",
      account_id, now);
  if (!window) return std::unexpected(window.error());
  return *window > 0;
}

// Without a seed, the caller must declare generation 0 and send no wrap. With a seed of generation
// 3, it must declare 3 and send a wrap. An empty optional means the write may go on.
auto SqlStore::kit_fence(std::int64_t account_id, std::uint64_t declared, const Bytes& kit_wrap)
    -> StoreResult<std::optional<KitFenceRefusal>> {
  using K = KitFenceRefusal::Kind;
  auto held = held_seed(account_id);
  if (!held) return std::unexpected(held.error());
  std::optional<KitFenceRefusal> out;
  if (!*held) {
    if (declared != 0 || !kit_wrap.empty()) out = KitFenceRefusal{K::SeedRequired, 0};
    return out;
  }
  const std::int64_t k = (*held)->kit_generation;
  // The generation is tested before the wrap, so a caller wrong on both is told the held
  // generation first.
  if (declared != static_cast<std::uint64_t>(k)) {
    out = KitFenceRefusal{K::Generation, k};
  } else if (kit_wrap.empty()) {
    out = KitFenceRefusal{K::WrapRequired, k};
  }
  return out;
}

// This can write: an account without a verifier takes the capability presented as its verifier and
// accepts it. It therefore belongs inside a write transaction, and the enrolment stays even when
// the caller later refuses by value, such as at the device limit.
auto SqlStore::capability_ok(std::int64_t account_id, const Capability& capability)
    -> StoreResult<bool> {
  auto st = conn().prepare_cached("SELECT account_verifier FROM accounts WHERE id = ?1");
  if (!st) return std::unexpected(failure(st.error()));
  if (auto b = bind_all(**st, account_id); !b) return std::unexpected(b.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(failure(row.error()));
  if (!*row) return false;
  auto verifier = (*st)->column_blob(0);
  (void)(*st)->reset();
  if (verifier) return same_digest(verifier, capability);
  if (auto e = run("UPDATE accounts SET account_verifier = ?2 WHERE id = ?1", account_id,
                   std::span<const std::uint8_t>(capability));
      !e) {
    return std::unexpected(e.error());
  }
  return true;
}

// A null seed column means no seed is held, whatever kit_generation says. The values are copied
// out before the statement is reset, so the caller can write to the same row afterwards.
auto SqlStore::held_seed(std::int64_t account_id) -> StoreResult<std::optional<KitSeed>> {
  auto st = conn().prepare_cached(
      locked("SELECT kit_seed, kit_generation FROM accounts WHERE id = ?1 AND kit_seed IS NOT "
             "NULL"));
  if (!st) return std::unexpected(failure(st.error()));
  if (auto b = bind_all(**st, account_id); !b) return std::unexpected(b.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(failure(row.error()));
  std::optional<KitSeed> out;
  if (*row) {
    out = KitSeed{(*st)->column_blob(0).value_or(std::vector<std::uint8_t>{}),
                  (*st)->column_int64(1)};
  }
  (void)(*st)->reset();
  return out;
}

auto SqlStore::follows(const KitSeed& held, const KitSeed& next) -> bool {
  // One is subtracted from the new generation instead of added to the held one, so the largest
  // possible held value cannot overflow. Testing for above 0 first keeps the subtraction in range:
  // held 0 and next 1 follows, next 0 does not.
  return next.kit_generation > 0 && next.kit_generation - 1 == held.kit_generation;
}

// No generation is checked here. Callers compare with held_seed and follows first, in the same
// transaction.
auto SqlStore::store_seed(std::int64_t account_id, const KitSeed& seed) -> StoreResult<void> {
  return run("UPDATE accounts SET kit_seed = ?2, kit_generation = ?3 WHERE id = ?1", account_id,
             bytes(seed.blob), seed.kit_generation);
}

// Finds the reset that may be undone now, if there is one. Once an undo has happened, no further
// reset of the account can be undone until kResetKeep has passed since it.
auto SqlStore::undoable(std::int64_t account_id, std::int64_t now)
    -> StoreResult<std::optional<UndoableReset>> {
  using Out = std::optional<UndoableReset>;
  auto recent = count(
      "SELECT COUNT(*) FROM resets WHERE account_id = ?1 AND undone = 1 AND "
      "ended_at > ?2",
      account_id, now - kResetKeep);
  if (!recent) return std::unexpected(recent.error());
  if (*recent > 0) return Out();
  // Whether the reset is still open to undo is a selected column and not part of the WHERE clause.
  // In the WHERE clause, a newest reset that had ended would be skipped and an older one offered,
  // bringing back a credential from further back.
  auto st = conn().prepare_cached(
      "SELECT id, previous_password_hash, ended_at IS NULL AND previous_until > ?2 FROM resets "
      "WHERE account_id = ?1 AND completed_at IS NOT NULL ORDER BY completed_at DESC, id DESC "
      "LIMIT 1");
  if (!st) return std::unexpected(failure(st.error()));
  if (auto b = bind_all(**st, account_id, now); !b) return std::unexpected(b.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(failure(row.error()));
  Out out;
  if (*row && (*st)->column_int64(2) != 0) {
    out = UndoableReset{(*st)->column_int64(0), (*st)->column_text(1).value_or("")};
  }
  (void)(*st)->reset();
  return out;
}

// Puts back the hash and verifier saved at completion and closes the reset window. If the account
// had no verifier then, it has none again, and capability_ok enrols the next one presented.
// Callers establish through undoable that the reset qualifies.
auto SqlStore::restore(std::int64_t reset_id, std::int64_t account_id, std::int64_t now)
    -> StoreResult<void> {
  if (auto e = run("UPDATE accounts SET password_hash = r.previous_password_hash, "
                   "account_verifier = r.previous_verifier, reset_window_until = NULL FROM "
                   "(SELECT previous_password_hash, previous_verifier FROM resets WHERE id = ?1) "
                   "AS r WHERE accounts.id = ?2",
                   reset_id, account_id);
      !e) {
    return e;
  }
  // ended_at stops a second undo of this reset, and undone together with it starts the kResetKeep
  // pause that undoable enforces.
  if (auto e = run("UPDATE resets SET ended_at = ?2, undone = 1 WHERE id = ?1", reset_id, now);
      !e) {
    return e;
  }
  // The sessions opened since the reset go too, including the one complete_reset gave its caller,
  // so everyone signs in again with the restored credential.
  return revoke_sessions(account_id);
}

auto SqlStore::revoke_sessions(std::int64_t account_id) -> StoreResult<void> {
  return run("UPDATE sessions SET revoked = 1 WHERE account_id = ?1 AND revoked = 0", account_id);
}

// A missing account and a different hash both answer Changed, and this is tested before the reset
// window. A caller with an outdated hash therefore does not learn that a window is open.
auto SqlStore::check_guard(std::int64_t account_id, std::string_view expected, std::int64_t now)
    -> StoreResult<GuardOutcome> {
  auto acc = account_where("id = ?1", account_id);
  if (!acc) return std::unexpected(acc.error());
  if (!*acc || (*acc)->password_hash != expected) return GuardOutcome::Changed;
  if ((*acc)->reset_window_until && *(*acc)->reset_window_until > now) {
    return GuardOutcome::ResetWindow;
  }
  return GuardOutcome::Done;
}

// The session and its two tokens take three inserts, so callers run this inside a transaction. The
// session starts without an actor.
auto SqlStore::insert_session(std::int64_t account_id, const TokenPair& tokens, std::int64_t now)
    -> StoreResult<std::int64_t> {
  auto id = count("INSERT INTO sessions (account_id, created_at) VALUES (?1, ?2) RETURNING id",
                  account_id, now);
  if (!id) return std::unexpected(id.error());
  const std::int64_t session = *id;
  if (auto e = put_tokens(session, tokens); !e) return std::unexpected(e.error());
  return session;
}

// Removing the old rows first keeps one code per account, and the new code starts with its own
// full count of tries. Both statements rely on the caller's transaction.
auto SqlStore::put_code(std::int64_t account_id, const CodeSpec& code) -> StoreResult<void> {
  if (auto e = run("DELETE FROM auth_codes WHERE account_id = ?1", account_id); !e) return e;
  return run(
      "INSERT INTO auth_codes (account_id, code_hash, expires_at, tries_left) VALUES (?1, ?2, "
      "?3, ?4)",
      account_id, std::span<const std::uint8_t>(code.hash), code.expires_at,
      std::int64_t{code.tries});
}

// The kind strings must match those in the queries of bearer and rotate; with another spelling the
// tokens would be stored but not found. Token digests are stored, not the tokens, and each of the
// two has its own expiry.
auto SqlStore::put_tokens(std::int64_t session, const TokenPair& t) -> StoreResult<void> {
  constexpr const char* kInsert =
      "INSERT INTO tokens (token_hash, session_id, kind, expires_at) VALUES (?1, ?2, ?3, ?4)";
  if (auto e = run(kInsert, std::span<const std::uint8_t>(t.access), session,
                   std::string_view("access"), t.access_expires_at);
      !e) {
    return e;
  }
  return run(kInsert, std::span<const std::uint8_t>(t.refresh), session,
             std::string_view("refresh"), t.refresh_expires_at);
}

}  // namespace nolvi::relay::sql
