// The sign-in body through the sync worker's dispatcher against a real
// relay: what a device that cannot join the account is left with, what
// another e-mail takes away, and a password reset that ends signed in.

#include <gtest/gtest.h>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/commands/commands.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "sync-protocol/hex.hpp"
#include "tests/client/features/sync/relay_client/relay_fixture.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::commands {
namespace {

using scheduler::Payload;
using scheduler::Reply;
using scheduler::RequestKind;
using scheduler::testing::SyncApp;

// make_account derives the relay's auth hash from this password and login sends the same text, so
// the two have to share it for a login to be accepted.
const std::string kPassword = "correct horse battery";

// A test makes its accounts at the relay first and then calls start, which builds the device.
// login and client_holds_access_token dereference app_, so neither may run before start.
class CommandSignIn : public relay_client::testing::RelayFixture {
 protected:
  // A device whose configuration file holds `sync`, the relay's address in
  // `{}`.
  void start(const std::string& sync = "[sync]\nrelay_url = \"{}\"\n") {
    std::string config = "version = 1\n" + sync;
    // Replaces the first placeholder, two characters long. A `sync` text without one would make
    // find return npos and replace throw std::out_of_range.
    config.replace(config.find("{}"), 2, relay().url());
    app_ = std::make_unique<SyncApp>(
        config, relay_client::RelayClient(relay().url(),
                                          relay_client::new_relay_transport(lib::kBuildIdentity)));
  }

  // An account of `email` under the password, verified at the relay.
  void make_account(const std::string& email) {
    auto origin = relay_client::relay_origin(relay().url());
    ASSERT_TRUE(origin);
    // The relay's origin goes into the key derivation along with the e-mail and the password, so
    // it is taken from the same URL that start puts in the configuration. The relay is then given
    // the hash in lower-case hex, not the password.
    auto keys = credential::derive_keys(email, sync_protocol::SecretText(kPassword), *origin);
    ASSERT_TRUE(keys);
    sign_in(email, sync_protocol::hex_lower(keys->auth_hash.span()));
  }

  Reply login(const std::string& email) {
    Payload p;
    p.email = email;
    p.password.emplace(kPassword);
    p.device_name = "laptop";
    return app_->step(RequestKind::Login, std::move(p));
  }

  bool client_holds_access_token() {
    return app_->scheduler->relay.lock()->access_token.has_value();
  }

  std::unique_ptr<SyncApp> app_;
};

TEST_F(CommandSignIn, ADeviceThatCannotJoinTheAccountIsLeftWithoutASession) {
  make_account("ada@example.com");
  // The relay's address comes from an inline table, which [sync]'s writer
  // refuses to touch.
  start("sync = {relay_url = \"{}\"}\n");
  // Counted after make_account, so that only what the login causes can raise the number.
  const std::size_t before = journal().size();
  Reply r = login("ada@example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config error: `sync` is not a table");
  // The login did reach the relay.
  EXPECT_GT(journal().size(), before);
  // The row keeps the address but neither an origin nor a refresh token: "1|1" are the two IS NULL
  // results.
  EXPECT_EQ(app_->rows("SELECT email, session_origin IS NULL, refresh_token IS NULL FROM account"),
            "ada@example.com|1|1\n");
  EXPECT_FALSE(client_holds_access_token());
}

TEST_F(CommandSignIn, AnotherEmailTakesTheOtherAccountsUnfinishedChangeAway) {
  make_account("ada@example.com");
  make_account("bob@example.com");
  start();
  // Writes the pending row straight into the store, as no request here produces one. The
  // connection lives only inside the lambda, so it is given back before the next login needs the
  // store.
  auto unfinished = [&] {
    auto conn = app_->store->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)
                    ->prepare("INSERT INTO pending_rewrap (local_vault_id, vault_id, new_wrapped, "
                              "key_epoch) VALUES ('v', x'00', x'01', 1)")
                    ->run());
  };
  ASSERT_TRUE(login("ada@example.com"));
  EXPECT_TRUE(client_holds_access_token());
  unfinished();
  // Signing in again under the same address must keep the row; only the change to bob below takes
  // it away.
  ASSERT_TRUE(login("ada@example.com"));
  EXPECT_EQ(app_->rows("SELECT count(*) FROM pending_rewrap"), "1\n");
  ASSERT_TRUE(login("bob@example.com"));
  EXPECT_EQ(app_->rows("SELECT count(*) FROM pending_rewrap"), "0\n");
  EXPECT_EQ(app_->rows("SELECT email, session_origin IS NOT NULL FROM account"),
            "bob@example.com|1\n");
}

TEST_F(CommandSignIn, AResetEndsSignedInUnderTheNewPassword) {
  make_account("ada@example.com");
  start();
  Payload request;
  request.email = "ada@example.com";
  ASSERT_TRUE(app_->step(RequestKind::ResetRequest, std::move(request)));
  Payload complete;
  complete.email = " Ada@Example.com ";
  // The code is fetched after the ResetRequest step, which is what makes the relay issue it.
  complete.token.emplace(spool_code("ada@example.com"));
  complete.new_password.emplace("a brand new password");
  complete.device_name = "laptop";
  Reply r = app_->step(RequestKind::ResetComplete, std::move(complete));
  ASSERT_TRUE(r) << r.error().message();
  // The address typed with spaces and capitals is stored trimmed and in lower case. In SQL a
  // comparison with NULL gives NULL, so the 1 also proves that both origins are set.
  EXPECT_EQ(app_->rows("SELECT email, session_origin = bound_origin, device_label FROM account"),
            "ada@example.com|1|laptop\n");
  EXPECT_TRUE(client_holds_access_token());
  std::size_t devices = 0;
  // Each comparison adds 0 or 1. The whole journal is counted, so the account's creation and both
  // reset steps together may register one device.
  for (const auto& e : journal()) devices += e["target"] == "/devices" && e["method"] == "POST";
  EXPECT_EQ(devices, 1u);
}

}  // namespace
}  // namespace nolvi::features::sync::commands
