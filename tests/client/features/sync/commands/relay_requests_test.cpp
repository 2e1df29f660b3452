// The relay requests outside a session (health probe, address
// verification, the reset family) and the move to another relay, each
// against a real relay on loopback.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "build_dirs.hpp"
#include "client/base/log_capture.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/commands/commands.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/reachability/reachability.hpp"
#include "client/support/config_file.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/hex.hpp"
#include "tests/client/features/sync/relay_client/relay_fixture.hpp"

namespace nolvi::features::sync::relay_client::testing {
namespace {

namespace fs = std::filesystem;
using Kind = CommandError::Kind;
using sync_protocol::SecretText;

// Opened as binary so that contents can be compared byte for byte. A file that can't be opened
// reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An address on loopback where nothing listens.
std::string dead_url() {
  // The port is left at 0, so the system picks a free one when the socket is bound. Its number is
  // read back, and the socket closes without ever listening, so a connection to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Hex of the hash a client should send for this password. Callers pass the relay's URL as the
// origin, which works because the origin of a loopback address keeps its port. A failed derivation
// marks the test failed and gives "".
std::string auth_hash_hex(const std::string& email, const std::string& password,
                          const std::string& origin) {
  auto keys = sync_protocol::derive::password_keys(
      email,
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(password.data()),
                              password.size()),
      1, origin);
  EXPECT_TRUE(keys);
  if (!keys) return "";
  return sync_protocol::hex_lower(keys->auth_hash.span());
}

// Adds a config file and a reachability value to the relay and store of the base. The config names
// ada as the account, and tests that need other settings call configure() again.
class RequestsTest : public StoreRelayFixture {
 protected:
  void SetUp() override {
    StoreRelayFixture::SetUp();
    configure("[sync]\nemail = \"ada@example.com\"\n");
  }

  fs::path config_path() const { return config_->path(); }
  kernel::config::AppState& state() { return config_->state(); }

  // A fresh config.toml holding `text` after its version line.
  void configure(std::string_view text) { config_.emplace(text); }

  // Reads from the row with id 0. "NULL" stands for a null column, for no such row and for a
  // failed query alike, while a lock that can't be had gives "".
  std::string account_row(std::string_view columns) {
    auto conn = store_->lock();
    EXPECT_TRUE(conn);
    if (!conn) return "";
    auto v = (*conn)->query_text("SELECT " + std::string(columns) + " FROM account WHERE id = 0");
    return v && *v ? **v : "NULL";
  }

  // The requests the relay answered for `target`, oldest first.
  std::vector<nlohmann::json> sent_to(std::string_view target) {
    std::vector<nlohmann::json> out;
    for (const auto& e : journal())
      if (e["target"] == target) out.push_back(e);
    return out;
  }

  // Optional so that configure() can build a new file in place. That destroys the former one, so a
  // reference taken from state() before the call is no longer valid.
  std::optional<test::ConfigFile> config_;
  Reachability reach_{kRelayAnswered};
};

// ---- The health probe ----

TEST_F(RequestsTest, TheProbeJudgesOnlyTheRelayHeader) {
  // `before` and `after` are reachability values. `answered` says whether an HTTP answer arrived
  // from whatever server, not whether it was a relay.
  struct Case {
    std::string name;
    nlohmann::json script;
    std::uint8_t before;
    std::uint8_t after;
    bool answered;
  };
  const nlohmann::json server_error = {{"rules", {{{"path", "/health"}, {"status", 500}}}}};
  // A 200 without the relay's header, as some other web server would send. The status alone must
  // not count as a relay.
  const nlohmann::json web_server = {
      {"rules", {{{"path", "/health"}, {"status", 200}, {"drop_headers", {"nolvi-relay"}}}}}};
  // Acts in the front, so the client gets no HTTP answer at all.
  const nlohmann::json silent = {{"front", {{{"action", "drop_answer"}}}}};
  // Without an answer the outcome depends on the state before: offline stays offline, the others
  // become unreachable. With an answer the old state doesn't matter, and a missing header turns
  // even offline into unreachable.
  const std::vector<Case> cases = {
      {"relay answering 500", server_error, kRelayUnreachable, kRelayAnswered, true},
      {"relay answering 200", nlohmann::json::object(), 3, kRelayAnswered, true},
      {"relay answering while offline", nlohmann::json::object(), kOffline, kRelayAnswered, true},
      {"web server", web_server, kRelayAnswered, kRelayUnreachable, true},
      {"web server while offline", web_server, kOffline, kRelayUnreachable, true},
      {"no answer while offline", silent, kOffline, kOffline, false},
      {"no answer after an answer", silent, kRelayAnswered, kRelayUnreachable, false},
      {"no answer after none", silent, kRelayUnreachable, kRelayUnreachable, false},
  };
  // Goes through the front, without which the dropped answer could not be staged. The journal and
  // the scripts use the relay's own URL and are not affected.
  shared_ = std::make_unique<SharedRelayClient>(client(relay().front_url()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faults(c.script);
    // Set to the opposite of what is expected afterwards, so the probe has to write the mark;
    // leaving it alone fails the case.
    shared_->lock()->transport_failure_mark = c.answered;
    reach_.store(c.before);
    const std::size_t before = sent_to("/health").size();
    log::CaptureLog capture;

    auto r = reachability::probe_health(*shared_, reach_);
    // Success even when nothing answered: the probe's result is the new state, and a silent relay
    // is one of its outcomes.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.after);
    EXPECT_EQ(reach_.load(), c.after);
    EXPECT_EQ(shared_->lock()->transport_failure_mark, !c.answered);
    // An answer, even a 500, is not logged as a failed request; the log entry belongs to the case
    // where none came.
    auto failed = capture.with_message("relay request failed");
    if (c.answered) {
      EXPECT_TRUE(failed.empty());
      EXPECT_EQ(sent_to("/health").size(), before + 1);
    } else {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].field("op"), "probe_health");
    }
  }
  // The client records its pauses here, so an empty list shows that a silent relay wasn't waited
  // for and asked again.
  EXPECT_TRUE(pauses_.empty());
  for (const auto& e : sent_to("/health")) {
    EXPECT_EQ(e["method"], "GET");
    // header_of gives "" for a header that isn't there, so this and the next check mean the probe
    // sent neither a credential nor the version header.
    EXPECT_EQ(header_of(e["headers"], "authorization"), "");
    EXPECT_EQ(header_of(e["headers"], "nolvi-relay"), "");
  }
}

// A probe that can't get the client must report that and leave the reachability value alone,
// rather than take the failure for a silent relay.
TEST_F(RequestsTest, AProbeWithAPoisonedLockChangesNothing) {
  try {
    auto guard = shared_->lock();
    // Thrown while the guard is held. Unwinding out of the block releases it, and from then on the
    // lock reports itself as poisoned.
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  reach_.store(kOffline);
  auto r = reachability::probe_health(*shared_, reach_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sync error: relay client lock poisoned");
  EXPECT_EQ(reach_.load(), kOffline);
  EXPECT_TRUE(sent_to("/health").empty());
}

// ---- E-mail requests ----

TEST_F(RequestsTest, EmailRequestsSendTheNormalisedAddressOnceOrNothing) {
  using Handler = Result<void> (*)(std::string_view, SharedRelayClient&, const Reachability&);
  // Both handlers have the same signature and the same rules for the address, so they run through
  // one table of cases.
  struct Route {
    std::string target;
    Handler handler;
  };
  const std::vector<Route> routes = {
      {"/auth/request-verification", &commands::request_address_verification},
      {"/auth/reset/request", &commands::reset_request},
  };
  const std::string domain = "@example.com";
  // 242 letters and the 12-byte domain make 254 bytes, the limit; `too_long` has one letter more.
  const std::string longest(254 - domain.size(), 'l');
  const std::string too_long(255 - domain.size(), 'l');
  struct Case {
    std::string name;
    std::string email;
    std::uint8_t reach;
    std::string error;  // empty: sent
    std::string sent;
  };
  std::string upper_longest = longest;
  for (char& ch : upper_longest) ch = 'L';
  // The blank address contains a no-break space, which has to be trimmed like a tab. The longest
  // one is 257 bytes as typed and passes because the limit applies after trimming. Being
  // unreachable, unlike being offline, doesn't hold a request back.
  const std::vector<Case> cases = {
      {"offline", "ada@example.com", kOffline,
       "sync error: you're offline, and this needs a connection to the relay", ""},
      {"blank", " \t\u00a0 ", kRelayAnswered, "sync error: an email address is required", ""},
      {"255 bytes once normalised", "  " + too_long + domain + " ", kRelayAnswered,
       "sync error: this email address is too long", ""},
      {"254 bytes once normalised", "  " + upper_longest + domain + " ", kRelayUnreachable, "",
       longest + domain},
      {"typed loosely", " Ada@Example.COM ", 3, "", "ada@example.com"},
  };
  for (const Route& route : routes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(route.target + ": " + c.name);
      reach_.store(c.reach);
      const std::size_t before = sent_to(route.target).size();
      auto r = route.handler(c.email, *shared_, reach_);
      // The handlers read the reachability value to decide and leave it as it was, whether they
      // send or refuse.
      EXPECT_EQ(reach_.load(), c.reach);
      auto sent = sent_to(route.target);
      if (!c.error.empty()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(sent.size(), before);
        continue;
      }
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(sent.size(), before + 1);
      const auto& e = sent.back();
      // The whole body is compared, so an extra field would fail the case as well as a wrong
      // address.
      EXPECT_EQ(body_of(e), R"({"email":")" + c.sent + R"("})");
      EXPECT_EQ(header_of(e["headers"], "content-type"), "application/json; charset=utf-8");
      EXPECT_EQ(header_of(e["headers"], "authorization"), "");
      EXPECT_EQ(header_of(e["headers"], "nolvi-relay"), "");
    }
  }
}

TEST_F(RequestsTest, ARefusedEmailRequestIsTheStatusFaultAndIsNotSentAgain) {
  // The rule would answer 503 four times, so a client that tried again would fail again and show
  // up as more than one entry in the journal.
  faults({{"rules", {{{"path", "/auth/reset/request"}, {"status", 503}, {"count", 4}}}}});
  auto r = commands::reset_request("ada@example.com", *shared_, reach_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Traced);
  EXPECT_EQ(r.error().message(), "sync error: the relay hit a server error, try again shortly");
  EXPECT_EQ(sent_to("/auth/reset/request").size(), 1u);
  EXPECT_TRUE(pauses_.empty());

  // The full version check: an answer from a relay too new is refused.
  faults({{"rules",
           {{{"path", "/auth/request-verification"},
             {"status", 200},
             {"set_headers", {{"nolvi-relay", "9"}}}}}}});
  // The answer is a 200, so the refusal comes from the version in its header alone.
  auto v = commands::request_address_verification("ada@example.com", *shared_, reach_);
  ASSERT_FALSE(v);
  EXPECT_EQ(untraced(v.error()).kind(), Kind::VersionMismatch);
}

// ---- The reset family ----

TEST_F(RequestsTest, ACancelCodeIsTrimmedAndARefusalSaysWhyWithoutTheStatus) {
  reach_.store(kOffline);
  // The code itself is good here, so being offline is what refuses it; the blank code after it is
  // tried with a relay that answered.
  auto offline = commands::reset_cancel(SecretText("AB1"), *shared_, reach_);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind(), Kind::Offline);
  reach_.store(kRelayAnswered);
  auto blank = commands::reset_cancel(SecretText(" \t "), *shared_, reach_);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "sync error: a cancel code is required");
  EXPECT_TRUE(sent_to("/auth/reset/cancel").empty());

  log::CaptureLog capture;
  auto refused = commands::reset_cancel(SecretText(" AB1 "), *shared_, reach_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(untraced(refused.error()).kind(), Kind::ResetCancelRefused);
  // The sentence offers both possible causes and leaves out the 401 that the relay answered with,
  // which the journal confirms below.
  EXPECT_EQ(refused.error().message(),
            "the reset wasn't cancelled: more than 24 hours have passed, or the cancel code isn't "
            "the one from this reset's email");
  auto sent = sent_to("/auth/reset/cancel");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["status"], 401);
  EXPECT_EQ(body_of(sent[0]), R"({"token":"AB1"})");
  // The code is a secret, so it must appear neither in a log message nor in the value of a logged
  // field.
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find("AB1"), std::string::npos);
    for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find("AB1"), std::string::npos);
  }
}

// The password is the account's right one and no reset has taken place, so the relay's 401 is
// about the missing reset.
TEST_F(RequestsTest, AnUndoWithoutAResetIsRefusedAndProvesThePreviousPassword) {
  const std::string email = "ada@example.com";
  const std::string password = "an old password";
  sign_in(email, auth_hash_hex(email, password, relay().url()));
  log::CaptureLog capture;

  auto r = commands::reset_undo(" ADA@example.com", SecretText(password), *shared_, *store_,
                                state(), reach_);
  ASSERT_FALSE(r);
  EXPECT_EQ(untraced(r.error()).kind(), Kind::ResetUndoRefused);
  EXPECT_EQ(r.error().message().find("401"), std::string::npos) << r.error().message();
  auto sent = sent_to("/auth/reset/undo");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["status"], 401);
  const std::string hash = auth_hash_hex(email, password, relay().url());
  EXPECT_EQ(body_of(sent[0]),
            R"({"email":"ada@example.com","previous_auth_hash":")" + hash + R"("})");
  // A refused undo must not record a KDF version for the account.
  EXPECT_EQ(account_row("kdf_version"), "NULL");
  for (const auto& e : capture.events()) {
    // The hash is looked for as well as the password, since the relay takes it as proof of the
    // password.
    for (const auto& secret : {password, hash}) {
      EXPECT_EQ(e.message.find(secret), std::string::npos);
      for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find(secret), std::string::npos);
    }
  }

  reach_.store(kOffline);
  auto offline =
      commands::reset_undo(email, SecretText(password), *shared_, *store_, state(), reach_);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind(), Kind::Offline);
  // Still the one request from before: the offline call added none.
  EXPECT_EQ(sent_to("/auth/reset/undo").size(), 1u);
}

// A real reset, completed, then taken back with the previous password: the
// KDF version is recorded only for the account [sync] names.
TEST_F(RequestsTest, UndoingARealResetRecordsTheKdfVersionOnlyForTheConfiguredAccount) {
  // Spaces, a capital and a comment in the config, so the account can be matched only if the
  // configured address is normalised first.
  configure("[sync]\n# the signed-in account\nemail = \" Ada@Example.com \"\n");
  struct Case {
    std::string email;
    std::string kdf_version;
  };
  // Bob has to come first. Both cases look at the same row, and after ada's undo its value is 1,
  // which would hide whether bob's left it alone.
  const std::vector<Case> cases = {{"bob@example.com", "NULL"}, {"ada@example.com", "1"}};
  const std::string password = "the previous password";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    sign_in(c.email, auth_hash_hex(c.email, password, relay().url()));
    ASSERT_TRUE(commands::reset_request(c.email, *shared_, reach_));
    httplib::Client http(relay().url());
    // The reset is finished by a plain HTTP request, so the client's own completion code plays no
    // part. The new hash is a filler of 64 hex digits; the undo has to prove the previous password
    // instead.
    const nlohmann::json complete{{"email", c.email},
                                  {"token", spool_code(c.email)},
                                  {"new_auth_hash", std::string(64, 'b')},
                                  {"account_verifier", std::vector<int>(32, 0)}};
    auto done = http.Post("/auth/reset/complete", complete.dump(), "application/json");
    ASSERT_TRUE(done && done->status == 200) << (done ? done->body : "no answer");

    auto r =
        commands::reset_undo(c.email, SecretText(password), *shared_, *store_, state(), reach_);
    ASSERT_TRUE(r) << r.error().message();
    // The journal already holds the undo of the earlier case, so the last entry is the one to look
    // at.
    EXPECT_EQ(sent_to("/auth/reset/undo").back()["status"], 200);
    EXPECT_EQ(account_row("kdf_version"), c.kdf_version);
  }
}

// ---- The move to another relay ----

class RebindTest : public RequestsTest {
 protected:
  void SetUp() override {
    RequestsTest::SetUp();
    // A second relay process as the destination, with a journal and a script of its own, so
    // requests to the old and the new relay can be told apart.
    next_ = std::make_unique<relay::testing::Process>(NOLVI_BINARY_DIR "/relay/nolvi-relay");
    ASSERT_TRUE(next_->started());
    // Comments, a key the client doesn't know, another section and a loosely typed address:
    // anything a rewrite would lose or tidy up shows when the file is compared.
    config_text_ = "# sync settings\n[sync]\nrelay_url = \"" + relay().url() +
                   "\" # the current relay\nemail = \" Ada@Example.com \"\nkey_ttl_days = 7\n"
                   "unknown = true\n\n[editor]\nfont = \"mono\"\n";
    configure(config_text_);
    sign_in("ada@example.com");
    // Stands in for the step that moves the account on the relay. It records its arguments and
    // returns move_answer_, so a test decides whether the move is granted.
    steps_.move_account = [this](std::string_view email, const SecretText& password,
                                 std::string_view current, std::string_view origin,
                                 SharedRelayClient&, kernel::account::AccountStore&) {
      moves_.push_back({std::string(email), std::string(password.view()), std::string(current),
                        std::string(origin)});
      return move_answer_;
    };
    // Records the address the worker would be told and switches nothing, so the shared client
    // keeps pointing at the current relay.
    steps_.set_relay_url = [this](std::string_view address) {
      worker_calls_.emplace_back(address);
      return Result<void>();
    };
  }

  // account.db with its write-ahead log, as bytes.
  std::string db_bytes() {
    // SQLite can leave committed changes in the write-ahead log until a checkpoint, so comparing
    // the main file alone could miss a write.
    std::string bytes = slurp(db_path());
    if (fs::exists(db_path().string() + "-wal")) bytes += slurp(db_path().string() + "-wal");
    return bytes;
  }

  Result<void> rebind(std::string_view address) {
    return commands::rebind_relay(address, SecretText("pw"), *shared_, *store_, state(), reach_,
                                  steps_);
  }

  struct Move {
    std::string email, password, current, origin;
  };
  std::unique_ptr<relay::testing::Process> next_;
  std::string config_text_;
  commands::RebindSteps steps_;
  // Granted by default. The 1 is the KDF version that a successful move writes to the account row.
  Result<std::uint8_t> move_answer_ = std::uint8_t{1};
  std::vector<Move> moves_;
  std::vector<std::string> worker_calls_;
};

TEST_F(RebindTest, AFailedMoveChangesNothing) {
  const std::string trace = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::string address;
    nlohmann::json next_script;  // for the new relay
    std::optional<CommandError> move_error;
    std::string error;
    // Whether the move step was reached. The first four cases end before it, at the address or the
    // probe.
    bool moved;
  };
  const std::string next = next_->url();
  const nlohmann::json none = nlohmann::json::object();
  // Unlike the health probe, a move needs more than the version header: a 404 that carries it is
  // refused too. Of the errors from the move step, the first three get wording about the move,
  // while the last passes through as it is.
  const std::vector<Case> cases = {
      {"health 404 with a good version",
       next,
       {{"rules", {{{"path", "/health"}, {"status", 404}}}}},
       std::nullopt,
       "sync error: the relay refused the request (404 rejected)",
       false},
      {"health without a version",
       next,
       {{"rules", {{{"path", "/health"}, {"drop_headers", {"nolvi-relay"}}}}}},
       std::nullopt,
       "sync error: can't reach the relay at " + next +
           ". Check that it's running and the address is right",
       false},
      {"nothing listening", dead_url(), none, std::nullopt, "", false},
      {"an address without a usable origin", "http://relay.example", none, std::nullopt,
       "sync error: the relay address must start with https:// (http:// is only for a relay on "
       "this device)",
       false},
      {"password refused", next, none,
       CommandError::traced(trace, CommandError::sync("relay session unauthorized (401)")),
       "that isn't this account's password. The account wasn't moved", true},
      {"password change", next, none, CommandError::key_epoch_changing(),
       "sync error: a password change is in progress on this account. Move it once the change "
       "finishes",
       true},
      {"reset window", next, none, CommandError::reset_window_active(),
       "this account's password was reset less than 24 hours ago; it cannot move to a new address "
       "until the window closes",
       true},
      {"another refusal", next, none, CommandError::sync("the relay is busy"),
       "sync error: the relay is busy", true},
  };
  const std::string config_before = slurp(config_path());
  const std::string db_before = db_bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    moves_.clear();
    // Sent for each case, with an empty script for a new relay that behaves, so the rules of an
    // earlier case don't carry over.
    faults_on(*next_, c.next_script);
    move_answer_ = c.move_error ? Result<std::uint8_t>(std::unexpected(*c.move_error))
                                : Result<std::uint8_t>(std::uint8_t{1});
    auto r = rebind(c.address);
    ASSERT_FALSE(r);
    // An empty text marks the case with nothing listening, whose port differs from run to run. It
    // is judged by the kind of error instead.
    if (c.error.empty()) {
      EXPECT_EQ(r.error().kind(), Kind::RelayUnreachable) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(moves_.size(), c.moved ? 1u : 0u);
    EXPECT_TRUE(worker_calls_.empty());
    // Compared by content after each case, so a partial write by one refusal can't be put down to
    // a later one.
    EXPECT_EQ(slurp(config_path()), config_before);
    EXPECT_EQ(db_bytes(), db_before);
  }
  // The trace id of the refusal stays with the move's own sentence.
  move_answer_ = std::unexpected(
      CommandError::traced(trace, CommandError::sync("relay session unauthorized (401)")));
  auto r = rebind(next);
  ASSERT_FALSE(r);
  // The message of a traced error reads like that of the error inside it, so the wrapper has to be
  // checked by kind.
  ASSERT_EQ(r.error().kind(), Kind::Traced);
  EXPECT_EQ(untraced(r.error()).kind(), Kind::RelayMovePasswordRejected);
}

TEST_F(RebindTest, RefusalsBeforeTheProbeSendNothing) {
  reach_.store(kOffline);
  auto offline = rebind(next_->url());
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind(), Kind::Offline);
  reach_.store(kRelayAnswered);
  // A config with a relay but no account, to reach the refusal that comes after the offline one.
  configure("[sync]\nrelay_url = \"" + relay().url() + "\"\n");
  auto nobody = rebind(next_->url());
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "sync error: no account is signed in");
  // Looks at the new relay's journal: neither refusal may get as far as asking it for its health.
  for (const auto& e : journal_of(*next_)) EXPECT_NE(e["target"], "/health");
  EXPECT_TRUE(moves_.empty());
}

TEST_F(RebindTest, AMoveRecordsTheCredentialAndRewritesOnlyTheRelayAddress) {
  const std::string next = next_->url();
  // Typed with spaces and a newline around it. The address that is stored, handed to the worker
  // and moved to must be the trimmed one.
  auto r = rebind("  " + next + " \n");
  ASSERT_TRUE(r) << r.error().message();

  ASSERT_EQ(moves_.size(), 1u);
  // Comes from the config, which has it with spaces and capitals, so it was normalised on the way
  // to the move step.
  EXPECT_EQ(moves_[0].email, "ada@example.com");
  EXPECT_EQ(moves_[0].password, "pw");
  EXPECT_EQ(moves_[0].current, relay().url());
  EXPECT_EQ(moves_[0].origin, next);  // a loopback address names its port
  EXPECT_EQ(account_row("kdf_version"), "1");
  EXPECT_EQ(account_row("bound_origin"), next);
  // Built from the original text by exchanging the address alone, so comments, spacing, the
  // unknown key and the editor section have to survive.
  std::string expected = config_text_;
  expected.replace(expected.find(relay().url()), relay().url().size(), next);
  EXPECT_EQ(config_->text(), expected);
  // Told once, and with the new address.
  EXPECT_EQ(worker_calls_, std::vector<std::string>{next});

  auto probes = journal_of(*next_);
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes.back()["target"], "/health");
  // The new relay is probed before the account has moved, so no credential may go to it.
  EXPECT_EQ(header_of(probes.back()["headers"], "authorization"), "");
  // The current relay's client was not used for the probe.
  EXPECT_EQ(shared_->lock()->relay, relay().url());
}

// Uses the built-in steps in place of the recorders, with a sync state that holds no session, to
// show that the real move step refuses before it writes.
TEST_F(RebindTest, WithoutASessionTheBuiltInMoveChangesNothing) {
  const std::string config_before = slurp(config_path());
  const std::string db_before = db_bytes();
  const std::size_t before = journal().size();
  drive::state::SyncState sync_state;
  auto r = commands::rebind_relay(
      next_->url(), SecretText("pw"), *shared_, *store_, state(), reach_,
      commands::RebindSteps::built_in(*shared_, *store_, sync_state, state(), reach_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sync error: you're not signed in. Sign in first");
  // The current relay got no request either: the missing session is noticed on this side.
  EXPECT_EQ(journal().size(), before);
  EXPECT_EQ(slurp(config_path()), config_before);
  EXPECT_EQ(db_bytes(), db_before);
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client::testing
