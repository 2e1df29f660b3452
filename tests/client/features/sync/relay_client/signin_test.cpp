// Sign-in, registration, address verification and the reset's completion
// against a real relay on loopback: what each sends, what it reads, and how
// the relay's refusals read.

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/commands/commands.hpp"
#include "client/features/sync/reachability/reachability.hpp"
#include "tests/client/features/sync/relay_client/relay_fixture.hpp"

namespace nolvi::features::sync::relay_client::testing {
namespace {

using Kind = CommandError::Kind;
using sync_protocol::SecretText;

// Two hashes with no character in common, so a check of a sent body shows which of them went out.
const std::string kHash(64, 'a');
const std::string kOtherHash(64, 'b');
// Each byte holds its own index, so a dropped, repeated or reordered byte shows up in the JSON a
// request carries.
const AccountVerifier kVerifier = [] {
  AccountVerifier v{};
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}();
// The same 32 bytes as `kVerifier`, written without spaces because bodies are compared as text.
// The two constants have to change together.
const std::string kVerifierJson =
    "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31]";

// Gives each test a client that isn't signed in, aimed at the fixture's relay. The client sits in
// an optional because its address is known only once the base's SetUp has run.
class SignInTest : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    client_.emplace(client(relay().url()));
  }

  // Matches the whole target, so a target with a query string isn't counted. The journal is read
  // afresh on each call and keeps earlier requests, which is why tests compare counts before and
  // after an operation.
  std::vector<nlohmann::json> sent_to(std::string_view target) {
    std::vector<nlohmann::json> out;
    for (const auto& e : journal())
      if (e["target"] == target) out.push_back(e);
    return out;
  }

  // Registers and verifies `email` through the operations under test.
  void registered(const std::string& email, const std::string& hash = kHash) {
    // Registration has to come first, since it is what puts the code in the spool. A failed ASSERT
    // leaves only this helper; the calling test runs on and fails at its own checks.
    auto reg = register_account(*client_, email, SecretText(hash), std::nullopt);
    ASSERT_TRUE(reg) << reg.error().message();
    auto ok = verify_address(*client_, email, SecretText(spool_code(email)), SecretText(hash));
    ASSERT_TRUE(ok) << ok.error().message();
  }

  // No event of `capture` holds `secret`.
  static void never_logged(const log::CaptureLog& capture, const std::string& secret) {
    // Looks through messages and field values but not field names. The secret must not be empty:
    // an empty string is found in every text, so the check would fail on the first event.
    for (const auto& e : capture.events()) {
      EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
      for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find(secret), std::string::npos) << k;
    }
  }

  std::optional<RelayClient> client_;
};

TEST_F(SignInTest, RegisterVerifyAndSignInAgainstTheRelay) {
  // Opened before the first request, so the search for secrets at the end covers registration, the
  // early sign-in, verification and the final sign-in.
  log::CaptureLog capture;
  auto reg = register_account(*client_, "a@example.com", SecretText(kHash), std::nullopt);
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_TRUE(reg->pending_verification);
  auto sent = sent_to("/auth/register");
  ASSERT_EQ(sent.size(), 1u);
  // The comparison is on the exact text, so it also fixes the order of the fields and that a
  // missing invitation goes out as null instead of being left out.
  EXPECT_EQ(body_of(sent[0]),
            R"({"email":"a@example.com","auth_hash":")" + kHash + R"(","invitation":null})");
  EXPECT_EQ(header_of(sent[0]["headers"], "content-type"), "application/json; charset=utf-8");
  // Registration happens before there is a session, so neither of these headers has a value.
  EXPECT_EQ(header_of(sent[0]["headers"], "authorization"), "");
  EXPECT_EQ(header_of(sent[0]["headers"], "nolvi-relay"), "");

  // Not verified yet: the relay says so, and it is no warning.
  auto early = login(*client_, "a@example.com", SecretText(kHash), kVerifier);
  ASSERT_FALSE(early);
  EXPECT_EQ(untraced(early.error()).kind(), Kind::AddressUnverified);
  auto failed = capture.with_message("relay request failed");
  // The registration succeeded, so the early sign-in is the only failure logged so far.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Debug);
  EXPECT_EQ(failed[0].field("op"), "login");

  // The code comes from the mail that the registration caused, and the refused sign-in in between
  // leaves it valid.
  const std::string code = spool_code("a@example.com");
  auto verified = verify_address(*client_, "a@example.com", SecretText(code), SecretText(kHash));
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(body_of(sent_to("/auth/verify").at(0)),
            R"({"email":"a@example.com","token":")" + code + R"(","auth_hash":")" + kHash + "\"}");

  // Set by hand so that the check after the sign-in proves a successful answer clears the mark,
  // and not merely that nothing ever set it.
  client_->transport_failure_mark = true;
  auto tokens = login(*client_, "a@example.com", SecretText(kHash), kVerifier);
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_FALSE(tokens->access_token.view().empty());
  EXPECT_FALSE(tokens->refresh_token.view().empty());
  EXPECT_GT(tokens->refresh_expires_at, tokens->access_expires_at);
  EXPECT_FALSE(client_->transport_failure_mark);
  auto logins = sent_to("/auth/login");
  // The journal still holds the refused early sign-in at index 0; index 1 is the one that gave the
  // tokens.
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(body_of(logins[1]), R"({"email":"a@example.com","auth_hash":")" + kHash +
                                    R"(","account_verifier":)" + kVerifierJson + "}");
  // Covers what the client sent (hash and code) and what it received (both tokens). The views are
  // copied into strings so that one list can hold all four.
  for (const std::string& secret : {kHash, code, std::string(tokens->access_token.view()),
                                    std::string(tokens->refresh_token.view())}) {
    never_logged(capture, secret);
  }
}

TEST_F(SignInTest, AWrongPasswordOrAnUnknownAddressIsRefusedAfterOneRequest) {
  registered("a@example.com");
  // The first pair is a known address with the wrong hash, the second an unknown address with a
  // well-formed hash. Both must give the same kind and the same text, so the message doesn't tell
  // which part was wrong.
  for (const auto& [email, hash] :
       {std::pair{"a@example.com", kOtherHash}, std::pair{"nobody@example.com", kHash}}) {
    SCOPED_TRACE(email);
    // Counted anew for each pair, because the second round finds the first round's request already
    // in the journal.
    const std::size_t before = sent_to("/auth/login").size();
    // A fresh capture per round makes `at(0)` this round's record.
    log::CaptureLog capture;
    auto r = login(*client_, email, SecretText(hash), kVerifier);
    ASSERT_FALSE(r);
    EXPECT_EQ(untraced(r.error()).kind(), Kind::SignInRefused);
    EXPECT_EQ(r.error().message(),
              "the relay didn't accept this sign-in. Check the email, the password and the relay "
              "address, then try again");
    EXPECT_EQ(sent_to("/auth/login").size(), before + 1);
    EXPECT_EQ(capture.with_message("relay request failed").at(0).level, log::Level::Warn);
  }
  // Each wait between attempts would be recorded here, so an empty list confirms that a refusal
  // isn't retried.
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(SignInTest, TheMailedResetCodeCompletesTheResetAndAWrongOneIsRefused) {
  registered("a@example.com");
  // The reset is asked for over plain HTTP, since only its completion is under test here.
  httplib::Client http(relay().url());
  auto asked = http.Post("/auth/reset/request", R"({"email":"a@example.com"})", "application/json");
  // An httplib result is false when no answer came, so it has to be tested before its status is
  // read.
  ASSERT_TRUE(asked && asked->status == 200);
  // Has to be read after the reset request: registration has already spooled a code for the same
  // address, and that one was spent on verification.
  const std::string code = spool_code("a@example.com");

  log::CaptureLog capture;
  auto wrong = reset_code_refusal(reset_complete(*client_, "a@example.com", SecretText("WRONG1"),
                                                 SecretText(kOtherHash), kVerifier));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Kind::ResetCodeRefused);
  EXPECT_EQ(wrong.error().message(),
            "this reset code isn't valid for this email. Check both, or send a new reset code and "
            "use the newest");
  ASSERT_EQ(sent_to("/auth/reset/complete").size(), 1u);
  // On the wire this is a plain 401, which elsewhere reads as an unauthorized session.
  // `reset_code_refusal` is what turns it into a message about the code.
  EXPECT_EQ(sent_to("/auth/reset/complete")[0]["status"], 401);

  // The same account and a good code straight after the wrong one: a failed guess doesn't use up
  // the mailed code.
  auto tokens = reset_code_refusal(reset_complete(*client_, "a@example.com", SecretText(code),
                                                  SecretText(kOtherHash), kVerifier));
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_FALSE(tokens->access_token.view().empty());
  auto sent = sent_to("/auth/reset/complete");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(body_of(sent[1]), R"({"email":"a@example.com","token":")" + code +
                                  R"(","new_auth_hash":")" + kOtherHash +
                                  R"(","account_verifier":)" + kVerifierJson + "}");
  // The new password signs in, the old one no longer does.
  EXPECT_TRUE(login(*client_, "a@example.com", SecretText(kOtherHash), kVerifier));
  // The reset replaces the stored hash, so the one used at registration is now refused like any
  // wrong password.
  auto old = login(*client_, "a@example.com", SecretText(kHash), kVerifier);
  ASSERT_FALSE(old);
  EXPECT_EQ(untraced(old.error()).kind(), Kind::SignInRefused);
  never_logged(capture, code);
  never_logged(capture, kOtherHash);
}

// Checks the mapping alone, without a relay: a 401 session error is translated, and other errors
// and values pass through as they are.
TEST(ResetCodeRefusal, OnlyARefusedSessionBecomesTheCodeRefusal) {
  struct Case {
    CommandError error;
    Kind kind;
  };
  // The 401 appears bare and wrapped in a trace, since the mapping must see through the wrapper.
  // The unreachable relay and the 403 keep their kinds, so neither a dead connection nor a foreign
  // refusal is blamed on the code.
  const std::vector<Case> cases = {
      {CommandError::sync("relay session unauthorized (401)"), Kind::ResetCodeRefused},
      {CommandError::traced("0123456789abcdef0123456789abcdef",
                            CommandError::sync("relay session unauthorized (401)")),
       Kind::ResetCodeRefused},
      {CommandError::relay_unreachable("http://127.0.0.1:1"), Kind::RelayUnreachable},
      {CommandError::sync("the relay refused the request (403 foreign)"), Kind::Sync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(reset_code_refusal(Result<int>(std::unexpected(c.error))).error().kind(), c.kind);
  }
  // A success comes out unchanged: 7 goes in and 7 comes back.
  EXPECT_EQ(*reset_code_refusal(Result<int>(7)), 7);
}

// The relay's refusal bodies, scripted on the real relay: each operation
// sends one request and reads the refusal as its own table says.
TEST_F(SignInTest, RefusalsReadAsEachOperationsTableSays) {
  registered("a@example.com");
  enum class Op { Login, Register };
  struct Case {
    std::string name;
    Op op;
    std::optional<std::string> body;  // none: the relay's own answer
    Kind kind;
    // Left empty where the wording isn't checked, as in the suspended cases, which look at the
    // sentence instead.
    std::string message;
    log::Level level;
  };
  // The text for a 403 whose body the operation has no entry for. It is the same for an unknown
  // kind and for a body that isn't JSON.
  const std::string foreign = "sync error: the relay refused the request (403 foreign)";
  // The same body can read differently by operation: `invitation_refused` is foreign to sign-in
  // and logs a warning, but at registration it becomes InvitationRefused at debug level.
  // `address_unverified` is likewise foreign to registration.
  const std::vector<Case> cases = {
      {"invitation refusal to sign-in", Op::Login, R"({"kind":"invitation_refused"})", Kind::Sync,
       foreign, log::Level::Warn},
      {"not JSON", Op::Login, "<html>forbidden</html>", Kind::Sync, foreign, log::Level::Warn},
      {"account-write refusal to sign-in", Op::Login, R"({"kind":"account_write_refused"})",
       Kind::Sync, foreign, log::Level::Warn},
      {"suspended with a sentence", Op::Login,
       R"({"kind":"suspended","sentence":"Unpaid since May."})", Kind::AccountSuspended, "",
       log::Level::Warn},
      {"suspended without one", Op::Login, R"({"kind":"suspended"})", Kind::AccountSuspended, "",
       log::Level::Warn},
      {"invitation refusal to registration", Op::Register, R"({"kind":"invitation_refused"})",
       Kind::InvitationRefused, "this invitation code isn't valid. Check it, or ask for a new one",
       log::Level::Debug},
      {"unverified to registration", Op::Register, R"({"kind":"address_unverified"})", Kind::Sync,
       foreign, log::Level::Warn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.op == Op::Login ? "/auth/login" : "/auth/register";
    faults({{"rules", {{{"path", path}, {"status", 403}, {"body", *c.body}}}}});
    const std::size_t before = sent_to(path).size();
    log::CaptureLog capture;
    // Only a placeholder to assign to; both branches overwrite it before it is read.
    CommandError error = CommandError::sync("");
    if (c.op == Op::Login) {
      auto r = login(*client_, "a@example.com", SecretText(kHash), kVerifier);
      ASSERT_FALSE(r);
      error = r.error();
    } else {
      auto r =
          register_account(*client_, "b@example.com", SecretText(kHash), SecretText("INVITE-1"));
      ASSERT_FALSE(r);
      error = r.error();
    }
    EXPECT_EQ(untraced(error).kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(error.message(), c.message);
    }
    if (c.kind == Kind::AccountSuspended) {
      // A suspension without a sentence gives nullopt, not an empty string, so a caller can tell
      // the two apart.
      auto s = suspension_of(error);
      ASSERT_TRUE(s);
      if (c.name == "suspended with a sentence") {
        EXPECT_EQ(s->sentence, "Unpaid since May.");
      } else {
        EXPECT_EQ(s->sentence, std::nullopt);
      }
    }
    EXPECT_EQ(sent_to(path).size(), before + 1);
    EXPECT_EQ(capture.with_message("relay request failed").at(0).level, c.level);
  }
  // Unscripted, the relay reads the body: the invitation goes as text.
  faults({{"rules", nlohmann::json::array()}});
  ASSERT_TRUE(
      register_account(*client_, "b@example.com", SecretText(kHash), SecretText("INVITE-1")));
  // The last entry is the right one, because the scripted registrations above are in the journal
  // too.
  EXPECT_EQ(body_of(sent_to("/auth/register").back()),
            R"({"email":"b@example.com","auth_hash":")" + kHash + R"(","invitation":"INVITE-1"})");
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(SignInTest, AnUnreadableRegistrationAnswerAndAnUnreachableRelayAreNotResent) {
  // Status 200 with valid JSON that doesn't hold the expected answer. It has to fail as a Sync
  // error after one request, even though the status alone says success.
  faults(
      {{"rules", {{{"path", "/auth/register"}, {"status", 200}, {"body", R"({"pending":1})"}}}}});
  auto odd = register_account(*client_, "c@example.com", SecretText(kHash), std::nullopt);
  ASSERT_FALSE(odd);
  EXPECT_EQ(untraced(odd.error()).kind(), Kind::Sync);
  EXPECT_EQ(sent_to("/auth/register").size(), 1u);

  // The array form reads too.
  faults({{"rules", {{{"path", "/auth/register"}, {"status", 200}, {"body", "[false]"}}}}});
  // Fields are read by position here, so the lone `false` is `pending_verification`.
  auto array = register_account(*client_, "c@example.com", SecretText(kHash), std::nullopt);
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_FALSE(array->pending_verification);

  // Nothing is expected to listen on port 1 of loopback, so the connection fails before any answer
  // arrives.
  RelayClient nowhere = client("http://127.0.0.1:1");
  auto r = login(nowhere, "a@example.com", SecretText(kHash), kVerifier);
  ASSERT_FALSE(r);
  EXPECT_EQ(reachability::verdict_of(r), reachability::Verdict::Unreachable);
  // Covers all three operations above: neither the unreadable answer nor the failed connection led
  // to a wait and another attempt.
  EXPECT_TRUE(pauses_.empty());
}

// The e-mail precondition of verification and the reset: offline sends
// nothing; nothing left of the address is refused.
TEST(EmailPrecondition, OfflineComesFirstThenTheAddress) {
  Reachability reach{kOffline};
  // The address is blank as well, so getting Offline here proves which check runs first.
  auto offline = commands::email_required_error(" ", reach);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind(), Kind::Offline);
  // Any value other than `kOffline` would do here; it lets the call get as far as the address.
  reach.store(3);
  auto blank = commands::email_required_error(" \t ", reach);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "sync error: an email address is required");
  // On success the result is the address to use, trimmed and in lower case, not merely a yes.
  EXPECT_EQ(*commands::email_required_error(" A@Example.COM ", reach), "a@example.com");
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client::testing
