// The relay session in account.db: where its refresh token goes, how it
// ends, and the rule that drops a session made on another relay.

#include "client/features/sync/account/session/session.hpp"

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/platform/keyring/keyring.hpp"
#include "tests/client/support/sql_rows.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::account::session {
namespace {

using kernel::exhaustion::ExhaustionState;
using platform::keyring::MemoryKeyring;

// Both origins carry their port, the form in which the row stores them and in which they are
// compared.
constexpr std::string_view kOrigin = "https://relay.example:443";
constexpr std::string_view kOtherOrigin = "https://old.example:443";

// The keyring exists from the start but is not attached: until a test calls set_keyring, tokens go
// into the account row. That is why several tests below read the token straight from the row.
struct SessionStore : ::testing::Test {
  test::TempDir dir;
  ExhaustionState exhaustion;
  std::shared_ptr<Store> store = open_or_degrade(dir.path() / "data", exhaustion);
  std::shared_ptr<MemoryKeyring> keyring = std::make_shared<MemoryKeyring>();

  std::string rows(std::string_view sql) {
    auto conn = store->lock();
    EXPECT_TRUE(conn);
    return conn ? test::sql_rows(**conn, sql) : "";
  }
  void run(std::string_view sql) {
    auto conn = store->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec(sql)) << sql;
  }
  // The session origin and the bound origin are the same here. The instance bytes are all 0x5a,
  // which come back as sixteen times "5A" in the hex check.
  NewSession fresh(std::string email, std::string_view origin, std::string token) {
    NewSession s;
    s.email = std::move(email);
    s.origin = std::string(origin);
    s.bound_origin = std::string(origin);
    s.refresh_token = sync_protocol::SecretText(token);
    s.account_instance.fill(0x5a);
    return s;
  }
  // The four columns come in the order email, origin, token, refusal, so "a|NULL|NULL|NULL" is an
  // account whose session has ended and which has no refusal on record.
  std::string session_row() {
    return rows("SELECT email, session_origin, refresh_token, key_refused FROM account");
  }
};

TEST_F(SessionStore, TheTokenGoesToTheKeyringWhenOneTakesItElseIntoTheRow) {
  store->set_keyring(bridge(keyring));
  log::CaptureLog capture;
  // The capitals and the trailing space are deliberate: the row keeps the address as typed, while
  // the entry's name is trimmed and lower-cased.
  ASSERT_TRUE(install_session(*store, fresh("Alice@Example.com ", kOrigin, "tok-1")));
  const std::string entry = "alice@example.com\x1f" + std::string(kOrigin);
  EXPECT_EQ(keyring->text(entry), "tok-1");
  // NULL in the token column, because the keyring took it; the token is kept in one place, not in
  // both.
  EXPECT_EQ(session_row(), "Alice@Example.com |https://relay.example:443|NULL|NULL\n");
  EXPECT_EQ(rows("SELECT bound_origin, kdf_version, hex(account_instance) FROM account"),
            "https://relay.example:443|1|5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A\n");
  EXPECT_TRUE(capture.with_message(kTokenInRow).empty());

  // A refusing keyring keeps the token in the row and says so; the entry
  // of the session before is deleted all the same.
  keyring->fail_set = true;
  // The relay changes as well. The origin is part of the entry's name, so a new token could not
  // overwrite the old entry, which has to be deleted on its own.
  ASSERT_TRUE(install_session(*store, fresh("alice@example.com", kOtherOrigin, "tok-2")));
  EXPECT_EQ(keyring->text(entry), std::nullopt);
  EXPECT_EQ(session_row(), "alice@example.com|https://old.example:443|tok-2|NULL\n");
  EXPECT_EQ(capture.with_message(kTokenInRow).size(), 1u);

  // Without a keyring the row keeps it, and nothing is said.
  store->set_keyring(nullptr);
  ASSERT_TRUE(install_session(*store, fresh("bob@example.com", kOrigin, "tok-3")));
  EXPECT_EQ(session_row(), "bob@example.com|https://relay.example:443|tok-3|NULL\n");
  // The capture runs through the whole test, so the count is still the one message of the refusing
  // keyring.
  EXPECT_EQ(capture.with_message(kTokenInRow).size(), 1u);
  EXPECT_TRUE(has_relay_session(*store).value());
}

TEST_F(SessionStore, AnOpenPasswordChangeKeepsItsKdfVersion) {
  // Called for its side effect: it creates the account row, without which the UPDATE would match
  // nothing and still succeed.
  ASSERT_TRUE(store->device_actor_id());
  // The email matches the one installed next; with a different one the change would be dropped
  // together with the other account's data, and the version would not stay 3.
  run("UPDATE account SET email = 'a@example.com', kdf_version = 3, change_from_kdf = 3, "
      "change_to_kdf = 4");
  ASSERT_TRUE(install_session(*store, fresh("a@example.com", kOrigin, "t")));
  EXPECT_EQ(rows("SELECT kdf_version FROM account"), "3\n");
  run("UPDATE account SET change_from_kdf = NULL, change_to_kdf = NULL");
  // With the change columns empty, the same install now writes version 1 over the stored 3.
  ASSERT_TRUE(install_session(*store, fresh("a@example.com", kOrigin, "t")));
  EXPECT_EQ(rows("SELECT kdf_version FROM account"), "1\n");
}

TEST_F(SessionStore, AnotherAccountsUnfinishedChangeGoesWithItsEmail) {
  ASSERT_TRUE(store->device_actor_id());
  // Leaves a half-done change from version 3 to 4, a refusal and a waiting rewrap, all of which an
  // install either keeps or drops together.
  auto leave_open = [&](std::string_view email) {
    run(std::string("UPDATE account SET ") +
        (email.empty() ? "email = NULL" : "email = '" + std::string(email) + "'") +
        ", kdf_version = 3, change_from_kdf = 3, change_to_kdf = 4, key_refused = "
        "'master-password'");
    // The first case keeps its waiting row, so the next case replaces it under the same vault name
    // instead of adding a second one.
    run("INSERT OR REPLACE INTO pending_rewrap (local_vault_id, vault_id, new_wrapped, "
        "key_epoch) VALUES ('v', x'00', x'01', 1)");
  };
  // The expected text reads version, target version, refusal, number of waiting rewraps. The same
  // account keeps "3|4|master-password|1"; a row without an email is treated like another
  // account's and ends as "1|NULL|NULL|0".
  const struct {
    const char* what;
    std::string_view stored;  // empty: none
    const char* after;
  } cases[] = {
      {"the same account", "a@example.com", "3|4|master-password|1\n"},
      {"another account", "b@example.com", "1|NULL|NULL|0\n"},
      {"no account yet", "", "1|NULL|NULL|0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    leave_open(c.stored);
    ASSERT_TRUE(install_session(*store, fresh("a@example.com", kOrigin, "t")));
    EXPECT_EQ(rows("SELECT kdf_version, change_to_kdf, key_refused, (SELECT count(*) FROM "
                   "pending_rewrap) FROM account"),
              c.after);
  }
}

TEST_F(SessionStore, TheRefusedPasswordIsKeptByItsEndingAndClearedByAPlainSignOut) {
  store->set_keyring(bridge(keyring));
  ASSERT_TRUE(install_session(*store, fresh("alice@example.com", kOrigin, "tok")));
  // Both notices are set so that ending the session has something to clear.
  store->set_session_expired(true);
  store->record_suspension("held");

  ASSERT_TRUE(discard_session(*store, KeyRefused::PasswordBeforeChange));
  // The email stays although the session is gone, so the refusal can still be tied to its account.
  EXPECT_EQ(session_row(), "alice@example.com|NULL|NULL|password-before-change\n");
  EXPECT_TRUE(keyring->entries.empty());
  EXPECT_FALSE(store->session_expired());
  EXPECT_FALSE(store->suspension_notice().raised);
  EXPECT_FALSE(has_relay_session(*store).value());

  // There is no session left to end at this point, yet the sign-out still clears the refusal.
  ASSERT_TRUE(sign_out_locally(*store));
  EXPECT_EQ(session_row(), "alice@example.com|NULL|NULL|NULL\n");
}

TEST_F(SessionStore, ASessionWithoutAnEmailEndsWithoutTouchingTheKeyring) {
  store->set_keyring(bridge(keyring));
  ASSERT_TRUE(store->device_actor_id());
  run("UPDATE account SET session_origin = 'https://relay.example:443', refresh_token = 't'");
  // An entry's name needs an email, so the call succeeds with no name to hand back: the outer
  // result is good, the inner value empty.
  auto name = end_session(*store, std::nullopt);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, std::nullopt);
  ASSERT_TRUE(sign_out_locally(*store));
  // The keyring is attached, so the empty list means it was not asked at all, not that it was
  // missing.
  EXPECT_TRUE(keyring->calls.empty());
  EXPECT_EQ(session_row(), "NULL|NULL|NULL|NULL\n");
}

TEST_F(SessionStore, AKeyringThatWillNotDeleteNeverStopsASignOut) {
  store->set_keyring(bridge(keyring));
  ASSERT_TRUE(install_session(*store, fresh("alice@example.com", kOrigin, "tok")));
  // Set after the install, which has to store the entry that the sign-out then fails to delete.
  keyring->fail_remove = true;
  log::CaptureLog capture;
  // The row decides whether there is a session. The keyring's refusal is logged with its error and
  // does not turn the sign-out into a failure.
  ASSERT_TRUE(sign_out_locally(*store));
  EXPECT_EQ(session_row(), "alice@example.com|NULL|NULL|NULL\n");
  auto warned = capture.with_message(kKeyringDeleteFailed);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "io error: the keyring refused");
  // The stale entry stays where it was.
  EXPECT_EQ(keyring->entries.size(), 1u);
}

TEST_F(SessionStore, TwoSpellingsOfOneAddressShareAnEntry) {
  EXPECT_EQ(keyring_entry_name(" ALICE@example.COM", kOrigin),
            keyring_entry_name("alice@example.com", kOrigin));
  // The same address on two relays must not share an entry, or one relay's token would replace the
  // other's.
  EXPECT_NE(keyring_entry_name("alice@example.com", kOrigin),
            keyring_entry_name("alice@example.com", kOtherOrigin));
}

TEST_F(SessionStore, OnlyAUsableOriginThatDiffersSignsOut) {
  struct Case {
    std::string name;
    std::optional<std::string> installed;  // the row's session origin
    std::optional<std::string_view> current;
    bool signed_out;
  };
  // Signing out needs both an installed origin and a usable current one, and the two must differ.
  // A change of port alone, 443 to 8443, is enough; a missing value on either side leaves the row
  // as it is.
  const std::vector<Case> cases = {
      {"no session", std::nullopt, kOrigin, false},
      {"the same relay", std::string(kOrigin), kOrigin, false},
      {"another relay", std::string(kOtherOrigin), kOrigin, true},
      // Compared byte for byte: another spelling is another origin.
      {"another port", std::string(kOrigin), "https://relay.example:8443", true},
      // An address without a usable origin says nothing about the relay.
      {"no usable origin", std::string(kOrigin), std::nullopt, false},
  };
  ASSERT_TRUE(store->device_actor_id());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->set_keyring(bridge(keyring));
    // A case that keeps its session also leaves its entry behind, so the keyring is emptied before
    // the next one.
    keyring->entries.clear();
    // The token is put in the row even though a keyring is attached, so that one read shows
    // whether the row was cleared or left alone.
    run("UPDATE account SET email = 'a@example.com', refresh_token = 'tok', key_refused = "
        "'master-password', session_origin = " +
        (c.installed ? "'" + *c.installed + "'" : std::string("NULL")));
    // The content does not matter; the checks ask only whether the entry is still there.
    if (c.installed) keyring->entries[keyring_entry_name("a@example.com", *c.installed)] = {1};
    log::CaptureLog capture;
    auto r = sign_out_if_other_relay(*store, c.current);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.signed_out);
    EXPECT_EQ(capture.with_message(kOtherRelay).size(), c.signed_out ? 1u : 0u);
    const std::string kept =
        c.installed ? "a@example.com|" + *c.installed + "|tok|master-password\n" : "";
    // Three outcomes: a sign-out clears origin, token and refusal; a kept session is unchanged;
    // and without an origin even the leftover token and refusal stay, since nothing was signed
    // out.
    EXPECT_EQ(session_row(), c.signed_out  ? "a@example.com|NULL|NULL|NULL\n"
                             : c.installed ? kept
                                           : "a@example.com|NULL|tok|master-password\n");
    // Empty after a sign-out, and also where no entry was put in to begin with.
    EXPECT_EQ(keyring->entries.empty(), c.signed_out || !c.installed);
  }
}

TEST_F(SessionStore, BeforeARefreshAnUnusableAddressIsRefusedAndTheSessionKept) {
  ASSERT_TRUE(install_session(*store, fresh("a@example.com", kOrigin, "tok")));
  // Unlike the free function, which takes an absent origin as "no change", the store's own method
  // gets the raw address and reports an unusable one as an error, before it touches the row.
  auto r = store->sign_out_if_other_relay("http://relay.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "RelayAddressInvalid");
  EXPECT_EQ(session_row(), "a@example.com|https://relay.example:443|tok|NULL\n");
  // A usable address of another relay signs out through the same rule.
  EXPECT_EQ(store->sign_out_if_other_relay("https://other.example"), true);
  // Takes the origin first and the email second, the reverse of keyring_entry_name, and has to
  // build the same name or the token would not be found.
  EXPECT_EQ(store->session_key_name(kOrigin, "A@example.com"),
            keyring_entry_name("a@example.com", kOrigin));
}

TEST_F(SessionStore, WithoutTheAccountRowNothingIsSignedOutOrWritten) {
  // No account row has been created here, and reading gives a session with every field empty, not
  // an error.
  auto session = store->installed_session();
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->email || session->origin || session->refresh_token);
  EXPECT_EQ(sign_out_if_other_relay(*store, kOrigin), false);
  // Asking must not create the row as a side effect.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM account"), "0\n");
}

TEST(SessionDegraded, EveryOperationSaysTheLaunchIsDegraded) {
  // A store without a database, as after a launch that could not open one. No directory is needed,
  // so this test stands outside the fixture.
  Store store(std::nullopt, ExhaustionState());
  const std::string degraded = "io error: account DB unavailable this session (degraded launch)";
  EXPECT_EQ(has_relay_session(store).error().message(), degraded);
  EXPECT_EQ(end_session(store, std::nullopt).error().message(), degraded);
  EXPECT_EQ(sign_out_locally(store).error().message(), degraded);
  EXPECT_EQ(sign_out_if_other_relay(store, kOrigin).error().message(), degraded);
  // Filled just enough to be a plausible session, so the error comes from the missing database and
  // not from an empty email or origin.
  NewSession s;
  s.email = "a@example.com";
  s.origin = std::string(kOrigin);
  EXPECT_EQ(install_session(store, s).error().message(), degraded);
}

}  // namespace
}  // namespace nolvi::features::sync::account::session
