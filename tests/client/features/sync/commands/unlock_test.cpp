// Unlock and the master-password change request through the sync worker's
// dispatcher, against a real relay: which vaults a password opens and
// which keys that seats, when the relay is asked whether the password
// still stands, and what the change request refuses before it asks.

#include <gtest/gtest.h>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/commands/commands.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"
#include "tests/client/features/sync/relay_client/relay_fixture.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::commands {
namespace {

using scheduler::Payload;
using scheduler::Reply;
using scheduler::RequestKind;
using scheduler::testing::SyncApp;
using sync_protocol::Id16;
using sync_protocol::Key;
using sync_protocol::SecretText;

// The address goes into the key derivation, the sign-in, the config text and the account row. All
// four have to agree, or the keys that unlock derives would not match the ones SetUp registered at
// the relay.
constexpr const char* kEmail = "ada@example.com";
const std::string kPassword = "correct horse battery";
const std::string kWrong = "not the password at all";
const std::string kV1 = "1111111111111111";
const std::string kV2 = "2222222222222222";

class UnlockRequest : public relay_client::testing::RelayFixture {
 protected:
  // Derives the account's keys from kPassword, signs in at the relay with them, then starts an
  // application on that relay with two configured vaults and the access token in place. No vault
  // has a saved key yet; each test adds its own through dek_vault or root_vault.
  void SetUp() override {
    RelayFixture::SetUp();
    // The relay's origin is an input to the derivation, so the keys can't be constants: they are
    // worked out once the fixture's relay has its URL.
    auto origin = relay_client::relay_origin(relay().url());
    ASSERT_TRUE(origin);
    auto keys = credential::derive_keys(kEmail, SecretText(kPassword), *origin);
    ASSERT_TRUE(keys);
    // Kept so that tests can seal data keys that kPassword will open.
    wrapping_ = keys->wrapping_key;
    auto write = relay_client::account_write_capability(relay().url(), keys->wrapping_key);
    ASSERT_TRUE(write);
    // The sign-in carries a hash of the write capability, not the capability itself.
    const auto tokens = sign_in(kEmail, sync_protocol::hex_lower(keys->auth_hash.span()),
                                sync_protocol::sha256(write->span()));
    ASSERT_FALSE(tokens.access.empty());
    const std::string config = "version = 1\n[sync]\nrelay_url = \"" + relay().url() +
                               "\"\nemail = \"" + kEmail + "\"\n[[vaults]]\nid = \"" + kV1 +
                               "\"\nname = \"One\"\npath = \"/srv/one\"\n[[vaults]]\nid = \"" +
                               kV2 + "\"\nname = \"Two\"\npath = \"/srv/two\"\n";
    app_ = std::make_unique<SyncApp>(
        config, relay_client::RelayClient(relay().url(),
                                          relay_client::new_relay_transport(lib::kBuildIdentity)));
    app_->scheduler->relay.lock()->access_token.emplace(tokens.access);
    // An UPDATE adds no row, so this relies on the account row being there already. The connection
    // stays locked until SetUp returns.
    auto conn = app_->store->lock();
    ASSERT_TRUE((*conn)->exec(std::string("UPDATE account SET email = '") + kEmail + "'"));
  }

  // The reference stays good after the temporary pointer is gone because the application's states
  // hold the object. It must not be used once app_ is reset.
  db::SyncDb& sync_db() { return *app_->app.states().try_get<db::SyncDb>(); }
  drive::state::SyncState& sync_state() {
    return *app_->app.states().try_get<drive::state::SyncState>();
  }

  // A vault whose sync store holds a data key sealed under `under`.
  Id16 dek_vault(const std::string& id, const Key& under, std::uint8_t n) {
    // Every byte of the id is `n`, so two vaults in one test need different values: with the same
    // one they would share an id, and a key seated for one would count for both. No root is bound
    // here, unlike in root_vault.
    Id16 vault;
    vault.fill(n);
    Key dek;
    dek.data()[0] = n;
    EXPECT_TRUE(sync_db().store_vault_id(id, vault));
    auto wrapped = keys::fenced::seal_with_fresh_nonce(under, vault, dek);
    EXPECT_TRUE(wrapped);
    EXPECT_TRUE(sync_db().store_wrapped_dek(id, *wrapped));
    return vault;
  }
  // A vault turned on for sync on the relay: a root minted and bound. The
  // keys it seated are forgotten again, as a restart forgets them.
  void root_vault(const std::string& id) {
    // Unlocking with the wrapping key mints the root and also seats keys. Without the forget_all
    // that follows, a later check could pass on these keys instead of the ones the unlock under
    // test seated. A failed ASSERT leaves this helper but not the calling test.
    auto r = keys::unlock_vault_key(app_->scheduler->relay, sync_db(), *app_->store,
                                    *app_->unlocked, id, wrapping_);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(app_->unlocked->forget_all());
  }
  // Turns the config's vault id into the id held in the sync store, under which data keys are
  // seated. A failed or empty lookup is recorded as a test failure and gives a zeroed id, so
  // nothing empty is dereferenced.
  Id16 sync_id(const std::string& id) {
    auto v = sync_db().vault_id(id);
    EXPECT_TRUE(v && *v);
    return v && *v ? **v : Id16{};
  }
  // History keys are seated under the vault's root, which the account store holds, so looking one
  // up by sync_id would ask for the wrong entry.
  Id16 root_of(const std::string& id) {
    auto held = app_->store->load_vault_root(id);
    EXPECT_TRUE(held && *held);
    return held && *held ? (*held)->root : Id16{};
  }
  // A lookup that fails reads as false but also records a test failure, so an EXPECT_FALSE on the
  // result can't hide an error.
  bool holds(const Id16& id, kernel::account::UnlockedKeys::Map map) {
    auto held = app_->unlocked->contains(id, map);
    EXPECT_TRUE(held);
    return held && *held;
  }

  Reply unlock(const std::string& password) {
    Payload p;
    p.password.emplace(password);
    return app_->step(RequestKind::Unlock, std::move(p));
  }
  // SetUp's own sign-in may already be in the journal, so callers note its length before the step
  // and count from there. Each comparison adds 0 or 1.
  std::size_t logins_since(std::size_t from) {
    std::size_t n = 0;
    const auto all = journal();
    for (std::size_t i = from; i < all.size(); ++i) {
      n += all[i]["method"] == "POST" && all[i]["target"] == "/auth/login";
    }
    return n;
  }

  Key wrapping_;
  std::unique_ptr<SyncApp> app_;
};

// One matching vault is enough to prove the password: in the first case v1 opens and v2 does not,
// and the reply is still a verified success with v2 left without a key. With no saved key at all
// there is nothing to test against, so unlock succeeds unverified and warns.
TEST_F(UnlockRequest, WhatAPasswordOpensAndWhatItSeats) {
  using Map = kernel::account::UnlockedKeys::Map;
  // A key unrelated to the password, so a data key sealed under it stays shut for kPassword.
  const Key other = scheduler::testing::key_of(9);
  struct Case {
    std::string name;
    // Each vault's saved key: under the password's key, another key, or none.
    std::optional<bool> v1_right, v2_right;
    std::string error;  // empty: success
    bool verified;
    bool v1_seated, v2_seated;
  };
  const std::vector<Case> cases = {
      {"one of two opens", true, false, "", true, true, false},
      {"neither opens", false, false, "sync error: wrong password", false, false, false},
      {"no synced vault", std::nullopt, std::nullopt, "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Vault ids repeat from case to case (v1 is always filled with 1), so a key left from the
    // first case would make the second look as if v1 had been seated.
    ASSERT_TRUE(app_->unlocked->forget_all());
    std::optional<Id16> ids[2];
    for (int i = 0; i < 2; ++i) {
      const std::string& id = i == 0 ? kV1 : kV2;
      // Drops the saved key of the previous case; otherwise the case without synced vaults would
      // still find one.
      ASSERT_TRUE(sync_db().discard_store(id));
      const auto right = i == 0 ? c.v1_right : c.v2_right;
      if (right)
        ids[i] = dek_vault(id, *right ? wrapping_ : other, static_cast<std::uint8_t>(i + 1));
    }
    Reply r = unlock(kPassword);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().kind(), CommandError::Kind::UnlockPasswordIncorrect);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      const auto& json = std::get<platform::shell::Json>(*r);
      EXPECT_EQ(json["verified"], c.verified);
      // Checking v1 alone is enough, because each row of the table gives both vaults a saved key
      // or neither.
      if (ids[0]) {
        EXPECT_TRUE(json["warning"].is_null());
      } else {
        EXPECT_EQ(json["warning"], kUnverifiedPassword);
        // Comparing the whole text also shows that the reply has no further fields.
        EXPECT_EQ(json.dump(), std::string("{\"verified\":false,\"warning\":\"") +
                                   std::string(kUnverifiedPassword) + "\"}");
      }
    }
    for (int i = 0; i < 2; ++i) {
      // A vault without a saved key has no id to look up.
      if (!ids[i]) continue;
      EXPECT_EQ(holds(*ids[i], Map::Data), i == 0 ? c.v1_seated : c.v2_seated) << i;
    }
  }
}

// Both vaults are flagged, yet each unlock logs in once: the question is about the account's
// password, not about a single vault.
TEST_F(UnlockRequest, APasswordChangedElsewhereIsCheckedAtTheRelayOnce) {
  dek_vault(kV1, wrapping_, 1);
  dek_vault(kV2, wrapping_, 2);
  // The flags are set once, ahead of the loop. The second case also expects a login, so they must
  // still call for one after the relay has accepted the password in the first.
  ASSERT_TRUE(sync_state().set_password_changed_elsewhere(kV1, true));
  ASSERT_TRUE(sync_state().set_password_changed_elsewhere(kV2, true));
  struct Case {
    std::string name;
    bool relay_refuses;
  };
  for (const Case& c : {Case{"the relay takes it", false}, Case{"the relay refuses it", true}}) {
    SCOPED_TRACE(c.name);
    // The accepted case seats keys, and the refused case asserts that v1 has none.
    ASSERT_TRUE(app_->unlocked->forget_all());
    if (c.relay_refuses) {
      faults({{"rules",
               {{{"method", "POST"}, {"path", "/auth/login"}, {"status", 401}, {"count", 5}}}}});
    }
    const std::size_t before = journal().size();
    Reply r = unlock(kPassword);
    EXPECT_EQ(logins_since(before), 1u);
    if (c.relay_refuses) {
      ASSERT_FALSE(r);
      // The saved data keys do open with this password, so it is the relay's refusal that decides.
      // The kind therefore differs from the one for a password that opens nothing, and no data key
      // may stay seated.
      EXPECT_EQ(r.error().kind(), CommandError::Kind::UnlockPasswordSuperseded);
      EXPECT_FALSE(holds(sync_id(kV1), kernel::account::UnlockedKeys::Map::Data));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(holds(sync_id(kV2), kernel::account::UnlockedKeys::Map::Data));
    }
    // An empty rule list takes the fault away again.
    faults({{"rules", nlohmann::json::array()}});
  }
}

TEST_F(UnlockRequest, OnlyEnabledVaultsGetTheirHistoryKey) {
  using Map = kernel::account::UnlockedKeys::Map;
  root_vault(kV1);
  root_vault(kV2);
  // Turned off only after root_vault has enabled it, so the root and the saved data key remain and
  // just the enabled flag differs between the two vaults.
  ASSERT_TRUE(sync_db().set_enabled(kV2, false));
  Reply r = unlock(kPassword);
  ASSERT_TRUE(r) << r.error().message();
  // The disabled vault still proves the password and has its data key.
  EXPECT_TRUE(holds(sync_id(kV1), Map::Data));
  EXPECT_TRUE(holds(sync_id(kV2), Map::Data));
  EXPECT_TRUE(holds(root_of(kV1), Map::History));
  EXPECT_FALSE(holds(root_of(kV2), Map::History));
  // The account keys are seated too: the signed-in check passes.
  EXPECT_TRUE(seat::require_signed_in(*app_->session,
                                      *app_->app.states().try_get<kernel::config::AppState>()));
}

// Each refusal must leave the relay's journal at the same length, which shows that the input was
// turned down before any request went out.
TEST_F(UnlockRequest, APasswordChangeRefusesItsInputsBeforeAskingTheRelay) {
  struct Case {
    std::string name;
    std::string next;
    bool pending_transition;
    std::string current;
    std::string error;  // the message, or the kind's name
  };
  const std::vector<Case> cases = {
      {"eleven characters", std::string(11, 'x'), false, kPassword,
       "sync error: password must be at least 12 characters"},
      // 100 characters, 129 bytes: 29 two-byte ones among 71 plain ones.
      {"past 128 bytes",
       std::string(71, 'x') +
           [] {
             std::string s;
             // 29 times 2 bytes is 58, and 71 more makes 129, one over the limit. A check that
             // counted characters would see 100 and let it through.
             for (int i = 0; i < 29; ++i) s += "\xc3\xa9";
             return s;
           }(),
       false, kPassword, "sync error: password must be at most 128 bytes"},
      {"a transition pending", "a long enough new password", true, kWrong,
       "a sync restart is still finishing on this device. Try again shortly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This row stays in the store for the rest of the test, so the case has to come last. Its
    // current password is wrong on purpose: getting the transition message shows that the pending
    // row is checked before the password.
    if (c.pending_transition) {
      // The lock ends with this block, before the step runs and may need the store itself.
      auto conn = app_->store->lock();
      ASSERT_TRUE(
          (*conn)->exec("INSERT INTO pending_transition (local_vault_id, kind, payload) VALUES "
                        "('v', 'enable', x'00')"));
    }
    const std::size_t before = journal().size();
    Payload p;
    p.password.emplace(c.current);
    p.new_password.emplace(c.next);
    Reply r = app_->step(RequestKind::ChangeMasterPassword, std::move(p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(journal().size(), before);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::commands
