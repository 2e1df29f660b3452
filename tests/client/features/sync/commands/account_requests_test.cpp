// Register, VerifyAddress and ResetComplete against a real relay on
// loopback: the order in which their inputs are refused, what each sends,
// what Register stores, and what the sign-in is handed.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/commands/commands.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"
#include "tests/client/features/sync/relay_client/relay_fixture.hpp"
#include "tests/client/support/sql_rows.hpp"
#include "text/text.hpp"

namespace nolvi::features::sync::commands {
namespace {

using relay_client::testing::RelayFixture;
using scheduler::Payload;
using sync_protocol::SecretText;
using Kind = CommandError::Kind;

// 21 characters, which clears both the 12-character minimum and the 128-byte limit, so a case that
// uses it is not refused for its password.
const std::string kPassword = "correct horse battery";

// Derives independently the keys a command should arrive at, for comparison with what it sends or
// hands on. The relay's origin is an input, so a result holds for one relay address. Callers pass
// the address already trimmed and in lower case.
sync_protocol::derive::PasswordKeys keys_for(const std::string& email, const std::string& password,
                                             const std::string& origin) {
  auto keys = sync_protocol::derive::password_keys(
      email,
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(password.data()),
                              password.size()),
      1, origin);
  EXPECT_TRUE(keys);
  return std::move(*keys);
}

// The commands run against a real relay and a real store, but both sign-in callbacks are
// recorders. A test therefore sees what would be handed to the sign-in, without a session being
// opened.
class AccountRequests : public RelayFixture {
 protected:
  void SetUp() override {
    // The base goes first because it starts the relay, and relay().url() below reads through the
    // pointer it sets.
    RelayFixture::SetUp();
    fresh_store("store");
    relay_client_ = std::make_unique<relay_client::SharedRelayClient>(client(relay().url()));
    // Returns the value login_answer_ has at the time of the call, so a test can let one login
    // succeed and the next one fail.
    sign_in_.login = [this](std::string_view email, const SecretText& password,
                            std::string_view device) -> Result<void> {
      logins_.emplace_back(email, password.view(), device);
      return login_answer_;
    };
    // This recorder succeeds each time. The wrapping key is kept as lower-case hex, which can be
    // compared with a key the test derives by itself.
    sign_in_.complete_sign_in = [this](std::string_view email,
                                       sync_protocol::derive::PasswordKeys keys,
                                       std::string_view device, relay_client::TokenResponse session,
                                       std::string_view address) -> Result<void> {
      completions_.push_back({std::string(email), std::string(device),
                              std::string(session.access_token.view()), std::string(address),
                              sync_protocol::hex_lower(keys.wrapping_key.span())});
      return {};
    };
  }

  // A store of its own in a new folder, without its account row.
  void fresh_store(const std::string& name) {
    store_ = account::open_or_degrade(data_.path() / name, kernel::exhaustion::ExhaustionState());
    // Opening can yield a degraded store instead of an error, so this has to be asked before row
    // counts mean anything.
    ASSERT_FALSE(store_->degraded());
  }

  // Worked out from the running relay's URL, since keys derived for another origin would not
  // match. If that fails, the test is marked failed and an empty origin is returned.
  std::string origin() {
    auto o = relay_client::relay_origin(relay().url());
    EXPECT_TRUE(o);
    return o ? *o : "";
  }

  // Holds the store's connection for this one query and releases it on return. If the connection
  // can't be had the result is empty, which differs from the row_counts() text the tests expect,
  // as that ends in a newline.
  std::string rows(std::string_view sql) {
    auto conn = store_->lock();
    return conn ? test::sql_rows(**conn, sql) : "";
  }
  // How many rows each table of account.db holds.
  std::string row_counts() {
    // One row with the six counts in this order, joined by bars and ended by a newline.
    // "1|1|0|0|0|0\n" means one account row, one recovery kit and nothing else.
    return rows(
        "SELECT (SELECT count(*) FROM account), (SELECT count(*) FROM recovery_kit), "
        "(SELECT count(*) FROM vault_roots), (SELECT count(*) FROM pending_rewrap), "
        "(SELECT count(*) FROM pending_transition), (SELECT count(*) FROM root_lineage)");
  }

  // Keeps the journal's order, so with a refused attempt followed by a good one, index 0 is the
  // refused request and index 1 the good one.
  std::vector<nlohmann::json> sent_to(std::string_view target) {
    std::vector<nlohmann::json> out;
    for (const auto& e : journal())
      if (e["target"] == target) out.push_back(e);
    return out;
  }

  // Puts the same password in both password and new_password, so one builder serves all three
  // requests. Without a token argument the payload's token stays unset, which is how the Register
  // cases are built.
  static Payload payload(std::string email, std::string password,
                         std::optional<std::string> token = std::nullopt,
                         std::string device = "laptop") {
    Payload p;
    p.email = std::move(email);
    p.password.emplace(password);
    p.new_password.emplace(password);
    if (token) p.token.emplace(*token);
    p.device_name = std::move(device);
    return p;
  }

  // What complete_sign_in was given, as strings of its own: the views it receives need not outlive
  // the call, and the keys and session are moved into it.
  struct Completion {
    std::string email, device, access_token, address, wrapping_key;
  };

  std::shared_ptr<account::Store> store_;
  std::unique_ptr<relay_client::SharedRelayClient> relay_client_;
  // Starts as a relay that answered, so the offline refusal stays out of the way until a test
  // stores kOffline.
  relay_client::Reachability reach_{relay_client::kRelayAnswered};
  SignIn sign_in_;
  // Default-constructed, which is success. Storing an error here makes later logins fail with it.
  Result<void> login_answer_;
  // Email, password and device name, in that order, as the login callback received them.
  std::vector<std::tuple<std::string, std::string, std::string>> logins_;
  std::vector<Completion> completions_;
  ::nolvi::relay::testing::TempFolder data_;
};

// ---- Input rules ----

TEST_F(AccountRequests, InputsAreRefusedInOrderBeforeAnythingIsSentOrStored) {
  // The three requests share one table, so their common rules for password, offline state and
  // blanks are checked by the same loop.
  enum class Req { Register, Verify, Reset };
  struct Case {
    std::string name;
    Req req;
    Payload payload;
    bool offline = false;
    // The refusal, or none when the inputs pass and the request is sent.
    std::optional<std::string> refusal = std::nullopt;
  };
  const std::string at = "@example.com";
  // The domain has 12 bytes, so this is 242 letters and the whole address comes to 254 bytes, the
  // longest one accepted.
  const std::string long_local(254 - at.size(), 'a');
  // A blank invitation must not get a registration refused, so the passing password case carries
  // one as well.
  auto with_invitation = [](Payload p) {
    p.invitation = "   ";
    return p;
  };
  std::vector<Case> cases;
  cases.push_back({"email of spaces", Req::Register, payload("   ", kPassword), false,
                   "sync error: an email address is required"});
  // 255 bytes as typed, but 254 once the leading space is trimmed. It passes, so the length is
  // taken after trimming.
  cases.push_back({"254-byte email", Req::Register, payload(" " + long_local + at, kPassword)});
  // 243 letters and the 12-byte domain make 255 bytes, one over the limit, with no space to trim
  // away.
  cases.push_back({"255-byte email", Req::Register, payload(long_local + "a" + at, kPassword),
                   false, "sync error: this email address is too long"});
  cases.push_back({"11 characters", Req::Register, payload("a" + at, "elevenchars"), false,
                   "sync error: password must be at least 12 characters"});
  // 13 characters as typed, but 11 without the outer spaces. It passes because a password is
  // measured as typed; trimming it first would put it under the minimum of 12.
  cases.push_back({"12 characters with spaces", Req::Register,
                   with_invitation(payload("b" + at,
                                           " pass word "
                                           "x "))});
  // One byte over the limit. This refusal is compared by its kind and its limit, not by its
  // message, hence the different form of the expected text.
  cases.push_back({"129 bytes", Req::Register, payload("c" + at, std::string(129, 'p')), false,
                   "PasswordTooLong 128"});
  // Two things are wrong here, the blank email and the missing connection. Expecting the offline
  // text pins down that the connection is looked at first.
  cases.push_back({"offline before the email", Req::Register, payload("   ", kPassword), true,
                   "sync error: you're offline, and this needs a connection to the relay"});
  // The email and password are good, so the blank code alone causes the refusal.
  cases.push_back({"verification code of spaces", Req::Verify, payload("d" + at, kPassword, "  "),
                   false, "sync error: a verification code is required"});
  cases.push_back({"verification while offline", Req::Verify,
                   payload("d" + at, kPassword, "123456"), true,
                   "sync error: you're offline, and this needs a connection to the relay"});
  cases.push_back({"verification password too short", Req::Verify,
                   payload("d" + at, "short", "123456"), false,
                   "sync error: password must be at least 12 characters"});
  cases.push_back({"reset code of spaces", Req::Reset, payload("e" + at, kPassword, " \t "), false,
                   "sync error: a reset code is required"});
  // Exactly at the limit of 64, so the request goes out. The code is made up, and the loop doesn't
  // care what the relay replies to it.
  cases.push_back({"64-character device name", Req::Reset,
                   payload("e" + at, kPassword, "123456", std::string(64, 'd'))});
  cases.push_back({"65-character device name", Req::Reset,
                   payload("e" + at, kPassword, "123456", std::string(65, 'd')), false,
                   "sync error: a device name must be at most 64 characters"});
  cases.push_back({"device name of spaces", Req::Reset,
                   payload("e" + at, kPassword, "123456", "   "), false,
                   "sync error: give this device a name"});

  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A numbered folder gives each case an empty store; otherwise the account row of an earlier
    // passing registration would spoil the zero counts expected below.
    fresh_store("case" + std::to_string(n++));
    // Stored for each case, since an offline case would otherwise leave its state to the next one.
    reach_.store(c.offline ? relay_client::kOffline : relay_client::kRelayAnswered);
    // The relay and its journal live through the whole table, so a case compares with the count at
    // its own start.
    const std::size_t before = journal().size();
    Result<void> r;
    // Brings the three replies to one Result<void>. Register's reply also carries a value, which
    // is dropped here because the table is about refusals.
    switch (c.req) {
      case Req::Register: {
        auto reg = registration::handle(*relay_client_, *store_, reach_, c.payload, sign_in_);
        if (!reg) r = std::unexpected(reg.error());
        break;
      }
      case Req::Verify: r = verify::handle(*relay_client_, reach_, c.payload); break;
      case Req::Reset: r = reset::complete(*relay_client_, reach_, c.payload, sign_in_); break;
    }
    if (c.refusal) {
      ASSERT_FALSE(r);
      const CommandError& e = relay_client::untraced(r.error());
      // The limit travels in the error as the field max_bytes. It is spelled out next to the kind,
      // so the table's one text column can hold "PasswordTooLong 128" beside ordinary messages.
      if (e.kind() == Kind::PasswordTooLong) {
        const auto* max = e.field("max_bytes");
        ASSERT_NE(max, nullptr);
        EXPECT_EQ("PasswordTooLong " + std::to_string(std::get<std::uint64_t>(*max)), *c.refusal);
      } else {
        EXPECT_EQ(e.message(), *c.refusal);
      }
      // A refusal has to come before any request and any write. An unchanged count and six empty
      // tables show both.
      EXPECT_EQ(journal().size(), before);
      EXPECT_EQ(row_counts(), "0|0|0|0|0|0\n");
    } else {
      // Past the rules: one request reached the relay, whatever it answered.
      EXPECT_EQ(journal().size(), before + 1);
    }
  }
  // The passing cases must stop short of the sign-in too, including the reset, whose code is made
  // up.
  EXPECT_TRUE(logins_.empty());
  EXPECT_TRUE(completions_.empty());
}

// ---- Register and VerifyAddress ----

TEST_F(AccountRequests, RegisterWaitingForTheAddressStoresOnlyTheAccountRow) {
  Payload p = payload(" Ada@Example.COM ", kPassword);
  p.invitation = "   ";
  auto r = registration::handle(*relay_client_, *store_, reach_, p, sign_in_);
  ASSERT_TRUE(r) << r.error().message();
  // The reply names the address still to be verified, normalised. An empty optional would mean the
  // account was registered at once, as in the next test.
  EXPECT_EQ(*r, std::optional<std::string>("ada@example.com"));

  auto sent = sent_to("/auth/register");
  ASSERT_EQ(sent.size(), 1u);
  const std::string hash =
      sync_protocol::hex_lower(keys_for("ada@example.com", kPassword, origin()).auth_hash.span());
  // Compared as raw text, so the order of the fields counts as well. The invitation of spaces
  // becomes null, not an empty string.
  EXPECT_EQ(body_of(sent[0]),
            R"({"email":"ada@example.com","auth_hash":")" + hash + R"(","invitation":null})");
  // No recovery kit yet: the row at this stage is the account's alone, while a registration
  // completed at once also leaves a kit.
  EXPECT_EQ(row_counts(), "1|0|0|0|0|0\n");
  EXPECT_TRUE(logins_.empty());

  // The code the relay mailed, sent without the spaces around it.
  Payload verify = payload("ada@example.com", kPassword, "  " + spool_code("ada@example.com"));
  // The wrong code goes first, so the test also shows that one refused attempt doesn't use up the
  // mailed code.
  auto wrong =
      verify::handle(*relay_client_, reach_, payload("ada@example.com", kPassword, "000000"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(relay_client::untraced(wrong.error()).kind(), Kind::VerificationCodeRefused);
  auto ok = verify::handle(*relay_client_, reach_, verify);
  ASSERT_TRUE(ok) << ok.error().message();
  auto verified = sent_to("/auth/verify");
  // Both attempts reached the relay, and index 1 is the one with the mailed code.
  ASSERT_EQ(verified.size(), 2u);
  const auto body = nlohmann::json::parse(body_of(verified[1]));
  EXPECT_EQ(body["token"], std::string(text::trim_white_space(verify.token->view())));
  EXPECT_EQ(body["auth_hash"], hash);
  // Verifying signs nothing in and stores nothing more.
  EXPECT_TRUE(logins_.empty());
  EXPECT_EQ(row_counts(), "1|0|0|0|0|0\n");
}

TEST_F(AccountRequests, RegisteredAtOnceMintsThePendingKitAndSignsInAsTyped) {
  // Makes the relay report the address as needing no verification. The count of 2 covers both
  // registrations below, ada's and bob's.
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/auth/register"},
             {"run", "after"},
             {"count", 2},
             {"status", 200},
             {"body", R"({"pending_verification":false})"}}}}});
  Payload p = payload(" Ada@Example.COM ", kPassword, std::nullopt, " laptop ");
  p.invitation = " invite-1 ";
  auto r = registration::handle(*relay_client_, *store_, reach_, p, sign_in_);
  ASSERT_TRUE(r) << r.error().message();
  // An empty optional inside a successful result: registered, with no address to wait for.
  EXPECT_FALSE(r->has_value());
  auto sent = sent_to("/auth/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(body_of(sent[0]))["invitation"], "invite-1");

  auto kit = account::load_recovery_kit(*store_);
  // Two layers: the outer result says the read worked, the inner optional that a kit is there.
  // Both must hold before the kit's fields are read.
  ASSERT_TRUE(kit && *kit);
  EXPECT_EQ((*kit)->email, "ada@example.com");
  EXPECT_EQ((*kit)->kit_generation, 0);
  EXPECT_EQ((*kit)->kit_rotation, 0);
  EXPECT_TRUE((*kit)->kit_pending);
  EXPECT_FALSE((*kit)->seed_published);
  EXPECT_FALSE((*kit)->new_wrapped_seed.has_value());
  EXPECT_FALSE((*kit)->key_epoch.has_value());
  // The seed opens under the account's wrapping key for generation 0.
  auto keys = keys_for("ada@example.com", kPassword, origin());
  EXPECT_TRUE(keys::open_device_recovery_kit(keys.wrapping_key, 0, (*kit)->wrapped_seed));
  // The same key with generation 1 must fail, which shows that the generation is bound into the
  // wrapped seed and not merely stored beside it.
  EXPECT_FALSE(keys::open_device_recovery_kit(keys.wrapping_key, 1, (*kit)->wrapped_seed));

  ASSERT_EQ(logins_.size(), 1u);
  // The login gets the email and device name with their spaces and capitals, although the kit and
  // the request used the normalised address.
  EXPECT_EQ(logins_[0],
            std::make_tuple(std::string(" Ada@Example.COM "), kPassword, std::string(" laptop ")));

  // A sign-in that fails is the reply; the kit stays, the account exists.
  login_answer_ = std::unexpected(CommandError::sync("signing in failed"));
  // The first store already holds ada's account and kit, so bob needs an empty one for the counts
  // below to be his alone.
  fresh_store("again");
  auto failed = registration::handle(*relay_client_, *store_, reach_,
                                     payload("bob@example.com", kPassword), sign_in_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sync error: signing in failed");
  // The failed login doesn't roll back the account row or the pending kit.
  EXPECT_EQ(row_counts(), "1|1|0|0|0|0\n");
}

// ---- ResetComplete ----

TEST_F(AccountRequests, ResetCompleteHandsTheNewSessionToTheSignIn) {
  const std::string email = "ada@example.com";
  // Sets the account up under the old password, so there is something to reset.
  sign_in(email, sync_protocol::hex_lower(keys_for(email, kPassword, origin()).auth_hash.span()));
  // Has to come before spool_code, which reads the code this request makes the relay mail.
  ASSERT_TRUE(commands::reset_request(email, *relay_client_, reach_));
  const std::string code = spool_code(email);
  const std::string new_password = "a brand new password";

  auto wrong =
      reset::complete(*relay_client_, reach_, payload(email, new_password, "000000"), sign_in_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(relay_client::untraced(wrong.error()).kind(), Kind::ResetCodeRefused);
  // A code the relay refuses must not lead to a sign-in with the new keys.
  EXPECT_TRUE(completions_.empty());

  auto ok = reset::complete(*relay_client_, reach_,
                            payload(" ADA@example.com", new_password, " " + code + " ", " phone "),
                            sign_in_);
  ASSERT_TRUE(ok) << ok.error().message();
  auto keys = keys_for(email, new_password, origin());
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_EQ(completions_[0].email, email);
  // Trimmed here, whereas Register passes the device name to its login as typed.
  EXPECT_EQ(completions_[0].device, "phone");
  EXPECT_FALSE(completions_[0].access_token.empty());
  EXPECT_EQ(completions_[0].address, relay().url());
  // Equal to the key derived from the new password, so the sign-in continues with the new keys and
  // not with those of the password being replaced.
  EXPECT_EQ(completions_[0].wrapping_key, sync_protocol::hex_lower(keys.wrapping_key.span()));

  auto sent = sent_to("/auth/reset/complete");
  ASSERT_EQ(sent.size(), 2u);
  const auto body = nlohmann::json::parse(body_of(sent[1]));
  EXPECT_EQ(body["token"], code);
  EXPECT_EQ(body["new_auth_hash"], sync_protocol::hex_lower(keys.auth_hash.span()));
  // Kept in a named string because the ByteView below only points at its bytes.
  const std::string o = origin();
  const auto account_write = sync_protocol::derive::account_write_key(
      keys.wrapping_key,
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(o.data()), o.size()));
  // The relay is sent the SHA-256 digest of the account write key as its verifier, written as a
  // JSON array of byte values rather than as hex like the auth hash.
  const auto digest =
      sync_protocol::sha256(sync_protocol::ByteView(account_write.data(), account_write.size()));
  EXPECT_EQ(body["account_verifier"],
            nlohmann::json(std::vector<int>(digest.begin(), digest.end())));
}

}  // namespace
}  // namespace nolvi::features::sync::commands
