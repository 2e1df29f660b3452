// Logout through the sync worker's dispatcher against a real relay: how the
// relay session is ended whatever state the access token is in, and that
// the device is signed out locally even when the relay could not be told.

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/commands/commands.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "sync-protocol/hex.hpp"
#include "tests/client/features/sync/relay_client/relay_fixture.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::commands {
namespace {

using scheduler::Payload;
using scheduler::Reply;
using scheduler::RequestKind;
using scheduler::testing::SyncApp;

constexpr const char* kEmail = "ada@example.com";
const std::string kPassword = "correct horse battery";
// In seconds, like Case::advance_s: 61 * kDay moves the relay's clock by 5,270,400.
constexpr std::uint64_t kDay = 86'400;

class LogoutRequest : public relay_client::testing::RelayFixture {
 protected:
  // The base SetUp comes first because the relay's URL is needed for the key derivation, the
  // configuration and the client. The account is made here, but the device stays signed out until
  // a test calls login.
  void SetUp() override {
    RelayFixture::SetUp();
    auto origin = relay_client::relay_origin(relay().url());
    ASSERT_TRUE(origin);
    auto keys = credential::derive_keys(kEmail, sync_protocol::SecretText(kPassword), *origin);
    ASSERT_TRUE(keys);
    sign_in(kEmail, sync_protocol::hex_lower(keys->auth_hash.span()));
    // key_ttl_days is set so that the test can see sign-out leave the other [sync] settings alone.
    app_ = std::make_unique<SyncApp>(
        "version = 1\n[sync]\nrelay_url = \"" + relay().url() + "\"\nkey_ttl_days = 7\n",
        relay_client::RelayClient(relay().url(),
                                  relay_client::new_relay_transport(lib::kBuildIdentity)));
  }

  void login() {
    Payload p;
    p.email = kEmail;
    p.password.emplace(kPassword);
    p.device_name = "laptop";
    Reply r = app_->step(RequestKind::Login, std::move(p));
    ASSERT_TRUE(r) << r.error().message();
  }

  // "METHOD /path status" of the relay's answers since `from`, the test
  // hooks left out.
  std::vector<std::string> since(std::size_t from) {
    std::vector<std::string> out;
    // One copy of the journal serves the whole loop, so the bound and the entries agree. An entry
    // comes out as, for example, "POST /auth/logout 200"; a `from` at the end gives an empty list.
    const auto all = journal();
    for (std::size_t i = from; i < all.size(); ++i) {
      std::string target = all[i]["target"];
      if (target.starts_with("/_test/")) continue;
      out.push_back(std::string(all[i]["method"]) + " " + target + " " +
                    std::to_string(all[i]["status"].get<int>()));
    }
    return out;
  }

  std::unique_ptr<SyncApp> app_;
};

// The cases share one device and one relay, so each begins with a fresh login to replace the
// session the case before it ended.
TEST_F(LogoutRequest, TheRelaySessionEndsWhateverTheTokenIsAndTheDeviceSignsOut) {
  constexpr std::string_view kNotEnded =
      "sign-out could not end the session on the relay; signing out locally anyway";
  struct Case {
    std::string name;
    std::uint64_t advance_s;  // the relay's clock after the sign-in
    bool drop_token;          // the client holds no access token
    std::vector<std::string> calls;
    bool not_ended;
  };
  // The expected calls show the rule. A held token is tried first; a 401, or no token at all,
  // leads to a refresh, and a renewed token to another logout. After 901 seconds the refresh still
  // works; after 61 days it is refused too, so no second logout follows and the message is logged.
  const std::vector<Case> cases = {
      {"a live token", 0, false, {"POST /auth/logout 200"}, false},
      {"a token the relay saw expire",
       901,
       false,
       {"POST /auth/logout 401", "POST /auth/refresh 200", "POST /auth/logout 200"},
       false},
      {"no token held", 0, true, {"POST /auth/refresh 200", "POST /auth/logout 200"}, false},
      {"a session the relay no longer renews",
       61 * kDay,
       false,
       {"POST /auth/logout 401", "POST /auth/refresh 401"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    login();
    if (c.advance_s) advance_clock(c.advance_s);
    // Only the client forgets the token. The session at the relay is untouched, which is why the
    // refresh in this case succeeds.
    if (c.drop_token) app_->scheduler->relay.lock()->access_token.reset();
    // Taken after the login and the clock change, so their entries stay out of the compared calls.
    const std::size_t from = journal().size();
    std::size_t not_ended = 0;
    {
      // The capture covers the logout alone, and its count is copied to not_ended before the block
      // ends and the capture goes away.
      log::CaptureLog capture;
      Reply r = app_->step(RequestKind::Logout);
      ASSERT_TRUE(r) << r.error().message();
      // The reply is a plain success with no value, even in the case where the relay refused both
      // calls.
      EXPECT_TRUE(std::holds_alternative<std::monostate>(*r));
      not_ended = capture.with_message(kNotEnded).size();
    }
    EXPECT_EQ(since(from), c.calls);
    EXPECT_EQ(not_ended, c.not_ended ? 1u : 0u);
    // Signed out here whatever the relay heard.
    EXPECT_EQ(
        app_->rows("SELECT email, session_origin IS NULL, refresh_token IS NULL FROM account"),
        std::string(kEmail) + "|1|1\n");
    // Sign-out removes the e-mail from [sync] but must leave the relay's address and the key
    // lifetime, so that a later login goes to the same relay.
    auto section =
        config::read_sync_section(*app_->app.states().try_get<kernel::config::AppState>());
    ASSERT_TRUE(section);
    EXPECT_FALSE(section->email);
    EXPECT_EQ(section->relay_url, relay().url());
    EXPECT_EQ(section->key_ttl_days, 7u);
    EXPECT_FALSE(app_->scheduler->relay.lock()->access_token);
    // The check that other commands can use agrees with the stored state: without a session it
    // refuses with its own message.
    auto signed_in = seat::require_signed_in(
        *app_->session, *app_->app.states().try_get<kernel::config::AppState>());
    ASSERT_FALSE(signed_in);
    EXPECT_EQ(signed_in.error().message(), "sync error: no account is signed in");
  }
}

}  // namespace
}  // namespace nolvi::features::sync::commands
