// The account operations with a session, device registration and
// attestation, and the binding of a vault to its root, against a real relay
// on loopback in a session the client's own sign-in opened: what each
// sends, how the relay's refusals and conflicts read, and the early answer
// of a relay that stops reading a request body.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/base/log_capture.hpp"
#include "tests/client/features/sync/relay_client/account_fixture.hpp"
#include "tests/client/features/sync/relay_client/head_recorder.hpp"

namespace nolvi::features::sync::relay_client::testing {
namespace {

using Kind = CommandError::Kind;
using sync_protocol::SecretText;
// Each test calls a client operation, then compares its result, turned into a short string by
// describe() or error_text(), with the expected one. Where the relay wouldn't give an answer by
// itself, faults() installs it first, and it has to be in place before the call. The relay's
// journal, read through sent(), then shows how many requests went out and what they carried, and
// pauses_ shows the waits between attempts. The journal grows through a test, so the tables count
// the requests before and after a call or filter them by a target of their own.
constexpr std::string_view kUnreadable =
    "sync error: the relay answered, but its response couldn't be read. Check that the relay and "
    "the app are compatible versions";
constexpr std::string_view kDeviceLimitLine = "the relay refused a device over the account's limit";
// The same text the base fixture signs in with, so this is the account's password hash until a
// test changes it.
const std::string kHash(64, 'a');
const std::string kNewHash(64, 'b');

RootBytes id(std::uint8_t n) {
  RootBytes r;
  r.fill(n);
  return r;
}

// Writes the id the way it stands in a JSON body: decimal numbers without spaces. id(0xa1) gives
// [161,161,…], so the result can be compared with a request body as text.
std::string ids_json(const RootBytes& r) {
  std::string out = "[";
  for (std::size_t i = 0; i < r.size(); ++i) out += (i ? "," : "") + std::to_string(r[i]);
  return out + "]";
}

// Consecutive bytes from n, so keys with different starts differ in every byte.
sync_protocol::Key key_of(std::uint8_t n) {
  sync_protocol::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(n + i);
  return k;
}

// The auth key whose hexadecimal text is the account's auth hash "aa…a".
sync_protocol::Key auth_key() {
  // The key is 32 bytes, so its hexadecimal text has 64 characters, the length of kHash.
  // begin_key_epoch takes this key, while delete_account and rebind take the text.
  sync_protocol::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = 0xaa;
  return k;
}

// A typed error by its kind's name, a plain one by its sentence.
std::string error_text(const CommandError& e) {
  // Errors of kind Sync share that kind, so just their sentence tells them apart. The sentence
  // itself starts with "sync error: ", which is why the tables expect "error: sync error: …". The
  // other kinds give a bare name such as "RootMismatch".
  const CommandError& inner = untraced(e);
  if (inner.kind() == Kind::Sync) return "error: " + inner.message();
  return std::string(inner.kind_name());
}

std::string describe(const Result<void>& r) { return r ? "ok" : error_text(r.error()); }

std::string describe(const Result<KeyEpochBeginOutcome>& r) {
  if (!r) return error_text(r.error());
  using K = KeyEpochBeginOutcome::Kind;
  // Changing is printed without its epoch, unlike the other outcomes, so the tests expect the bare
  // word.
  switch (r->kind) {
    case K::Begun: return "Begun " + std::to_string(r->key_epoch);
    case K::Conflict: return "Conflict " + std::to_string(r->key_epoch);
    case K::Changing: return "Changing";
    case K::NoChange: return "NoChange " + std::to_string(r->key_epoch);
  }
  // Reached just when the kind holds none of the values listed in the switch.
  return "?";
}

// An answer has two levels: the fenced outcome, and inside Done what the relay said about the
// binding. The visitor has one overload for each alternative, so an alternative added to the
// variant stops this from compiling until it is handled here.
std::string describe(const Result<FencedOutcome<BindAnswer>>& r) {
  if (!r) return error_text(r.error());
  struct {
    std::string operator()(const Done<BindAnswer>& d) {
      if (std::holds_alternative<Bound>(d.payload)) return "Bound";
      if (const auto* a = std::get_if<AlreadyBound>(&d.payload))
        return "AlreadyBound " + sync_protocol::session::id_hex(a->root);
      // The two other payloads are ruled out above. std::get throws if the payload is anything
      // else, so a new payload type would show up as a failing test.
      const auto& has = std::get<RootHasCurrent>(d.payload);
      return "RootHasCurrent " +
             (has.current ? sync_protocol::session::id_hex(*has.current) : std::string("none"));
    }
    std::string operator()(const KeyEpochConflict& k) {
      return "KeyEpochConflict " + std::to_string(k.current_key_epoch);
    }
    std::string operator()(const KeyEpochChanging& k) {
      return "KeyEpochChanging " + std::to_string(k.key_epoch) + " " + std::to_string(k.began_at);
    }
    std::string operator()(const NoChangeDeclared& k) {
      return "NoChangeDeclared " + std::to_string(k.key_epoch);
    }
  } v;
  return std::visit(v, *r);
}

// Replaces the session of the base fixture with one opened by the client's own login(), so
// signed_in() hands out clients that carry that token.
class AccountOpsTest : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    // The operations run in a session the client's own sign-in opened.
    RelayClient c = client(relay().url());
    // The hash and verifier are the ones the base fixture signed in with, so this opens a second
    // session of the same account.
    auto tokens = login(c, kEmail, SecretText(kHash), verifier());
    ASSERT_TRUE(tokens) << tokens.error().message();
    // signed_in() and writer_headers() read the token from tokens_, so replacing it here switches
    // both to the new session.
    tokens_.access = std::string(tokens->access_token.view());
  }

  // The digest of the capability, the same value the base fixture gave the relay. It has to match,
  // or the relay would refuse writes made with capability_.
  AccountVerifier verifier() const { return sync_protocol::sha256(capability_.span()); }

  // Counts the requests to every target, which lets a test show that nothing at all was sent.
  std::size_t journal_size() { return journal().size(); }
};

// ---- Devices ----

TEST_F(AccountOpsTest, RegisteringPostsTheDeviceWithTheCapabilityAndARepeatIsRegistered) {
  RelayClient c = signed_in();
  for (int round = 0; round < 2; ++round) {
    // The namespace is spelled out because the fixture has a member of the same name, which would
    // otherwise hide the client's function.
    auto r = relay_client::register_device(c, 7, "laptop", capability_);
    ASSERT_EQ(describe(r), "ok");
  }
  auto e = sent("POST", "/devices");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]["status"], 200);
  // The relay answers the repeat with 409, yet both rounds read as "ok": a device that is already
  // registered counts as success, so a caller can repeat the registration.
  EXPECT_EQ(e[1]["status"], 409);
  EXPECT_EQ(body_of(e[0]), R"({"actor_id":7,"label":"laptop"})");
  const std::string cap = header_of(e[0]["headers"], "nolvi-account-write");
  EXPECT_EQ(cap.size(), 64u);
  EXPECT_EQ(cap, capability_hex());
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-relay"), "");
  EXPECT_EQ(header_of(e[0]["headers"], "content-type"), "application/json; charset=utf-8");
  auto listed = list_devices(c);
  ASSERT_TRUE(listed) << listed.error().message();
  // Two accepted calls leave one device, so the repeat added nothing.
  ASSERT_EQ(listed->devices.size(), 1u);
  EXPECT_EQ(listed->devices[0].label, "laptop");
}

TEST_F(AccountOpsTest, DeviceRefusalsReadAsTheLimitTheCapabilityOrTheStatus) {
  // Ten devices: the relay's limit.
  for (std::uint64_t actor = 1; actor <= 10; ++actor) register_device(actor, "device");
  const auto other_key = key_of(0x50);
  struct Case {
    std::string name;
    // A null rule sends the request to the relay with no fault set. Any other rule is completed
    // with its method and path in the loop.
    nlohmann::json rule;  // null: the relay answers itself
    const sync_protocol::Key* key;
    std::optional<Kind> kind;
    std::string text;
    bool limit_line;
    bool write_refused;
  };
  // "another key" is sent while the account already has ten devices and still reads as
  // AccountWriteRefused, so the capability is judged before the limit. "an invitation refusal" is
  // a 403 that reads as the limit as well, log line included.
  const std::vector<Case> cases = {
      {"the eleventh device", nullptr, &capability_, Kind::DeviceLimitReached, "", true, false},
      {"an invitation refusal",
       {{"status", 403}, {"body", R"({"kind":"invitation_refused"})"}},
       &capability_,
       Kind::DeviceLimitReached,
       "",
       true,
       false},
      {"another key", nullptr, &other_key, Kind::AccountWriteRefused, "", false, true},
      {"gone",
       {{"status", 410}},
       &capability_,
       std::nullopt,
       "sync error: the relay refused the request (410 rejected)",
       false,
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.rule.is_null()) {
      // An empty list clears the rule of the row before, which would otherwise still be able to
      // answer.
      faults({{"rules", nlohmann::json::array()}});
    } else {
      nlohmann::json rule = k.rule;
      rule["method"] = "POST";
      rule["path"] = "/devices";
      faults({{"rules", {rule}}});
    }
    // A new client for each row, because account_write_refused is a flag on the client and would
    // carry over from the "another key" row.
    RelayClient c = signed_in();
    // The ten registrations made above are in the journal too, so the count is taken before the
    // call.
    const std::size_t before = sent("POST", "/devices").size();
    log::CaptureLog capture;
    auto r = relay_client::register_device(c, 11, "laptop", *k.key);
    ASSERT_FALSE(r);
    if (k.kind) {
      EXPECT_EQ(untraced(r.error()).kind(), *k.kind);
    }
    if (!k.text.empty()) {
      EXPECT_EQ(r.error().message(), k.text);
    }
    auto lines = capture.with_message(kDeviceLimitLine);
    ASSERT_EQ(lines.size(), k.limit_line ? 1u : 0u);
    if (k.limit_line) {
      EXPECT_EQ(lines[0].level, log::Level::Info);
      EXPECT_EQ(lines[0].field("status"), "403");
    }
    EXPECT_EQ(c.account_write_refused, k.write_refused);
    // One request more and no further: these refusals are final and aren't retried.
    EXPECT_EQ(sent("POST", "/devices").size(), before + 1);
  }
}

// ---- Attestation ----

TEST_F(AccountOpsTest, AttestationsUpToTheLimitGetTheirSequenceAndLargerOnesAreRefused) {
  SharedRelayClient shared(signed_in());
  {
    // The guard lives just for this block, since put_device_attestation below is given the shared
    // client itself, not a held guard.
    auto guard = shared.lock();
    ASSERT_EQ(describe(relay_client::register_device(*guard, 3, "laptop", capability_)), "ok");
  }
  const std::vector<std::uint8_t> largest(kAttestLimit, 0x41);
  auto seq = put_device_attestation(shared, largest, capability_);
  ASSERT_TRUE(seq) << seq.error().message();
  auto e = sent("PUT", "/devices/attest");
  ASSERT_EQ(e.size(), 1u);
  // Exactly kAttestLimit bytes pass, so the limit is inclusive.
  EXPECT_EQ(e[0]["body_size"], kAttestLimit);
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-account-write"), capability_hex());
  // Attesting names the relay protocol "2", while registering a device sends no such header. The
  // body is raw bytes, so there is no content type either.
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-relay"), "2");
  EXPECT_EQ(header_of(e[0]["headers"], "content-type"), "");
  {
    auto guard = shared.lock();
    auto devices = list_devices(*guard);
    ASSERT_TRUE(devices) << devices.error().message();
    ASSERT_EQ(devices->devices.size(), 1u);
    EXPECT_EQ(devices->devices[0].attest, largest);
  }

  const std::vector<std::uint8_t> over(kAttestLimit + 1, 0x41);
  auto refused = put_device_attestation(shared, over, capability_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(untraced(refused.error()).kind(), Kind::AttestOversize);
  // Still one request: the oversize body was refused by the client and never reached the relay.
  EXPECT_EQ(sent("PUT", "/devices/attest").size(), 1u);

  struct Case {
    std::string name;
    nlohmann::json rule;
    std::string expected;
  };
  // A 413 from the relay gives the same kind as the client's own size check. The sequence is read
  // from "put_seq" alone: {"seq":4} counts as unreadable, while {"other":[1],"put_seq":41} gives
  // 41.
  const std::vector<Case> cases = {
      {"413", {{"status", 413}}, "AttestOversize"},
      {"no put_seq", {{"status", 200}, {"body", R"({"seq":4})"}}, std::string(kUnreadable)},
      {"put_seq among others", {{"status", 200}, {"body", R"({"other":[1],"put_seq":41})"}}, "41"},
      {"gone", {{"status", 410}}, "sync error: the relay refused the request (410 rejected)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    nlohmann::json rule = k.rule;
    rule["method"] = "PUT";
    rule["path"] = "/devices/attest";
    faults({{"rules", {rule}}});
    // Two bytes are far below the limit, so the outcome comes from the rule and not from the
    // client's size check.
    auto r = put_device_attestation(shared, std::vector<std::uint8_t>{1, 2}, capability_);
    // Folds the three possible results into one string: the sequence number, the oversize kind by
    // name, or the error's sentence.
    std::string got =
        r ? std::to_string(*r)
          : (untraced(r.error()).kind() == Kind::AttestOversize ? "AttestOversize"
                                                                : r.error().message());
    EXPECT_EQ(got, k.expected);
  }
}

// A relay that answers 413 after the first 4 KiB of a 2 MiB body and closes
// the connection: the answer reaches the operation, once, and the next
// request goes out on a new connection.
TEST_F(AccountOpsTest, AnEarlyAnswerReachesTheOperationAndItsConnectionIsNotReused) {
  RelayClient c = signed_in(relay().front_url());
  // Used before and after the upload. The journal entries of the two probes show whether they
  // shared a connection.
  auto health = [&] {
    return run_attempts(
        c, ops::kProbeHealth, ProtocolCheck::Full,
        [](const RelayClient& rc) {
          return begin_get(rc, ops::kProbeHealth, join_relay_url(rc.relay, "/health"));
        },
        [](RelayClient& rc, Answer& a) { return status_failure(rc, a.status); });
  };
  // Opens the connection the upload can then use, so there is one that could wrongly be kept.
  ASSERT_TRUE(health());
  faults(
      {{"front", {{{"action", "read_body"}, {"bytes", 4096}, {"method", "PUT"}, {"count", 2}}}}});
  // 2 MiB is 512 times the 4096 bytes that are read, so most of the body is still unsent when the
  // answer comes.
  const std::string big(2 * 1024 * 1024, 'x');
  std::optional<int> status;
  auto put = run_attempts(
      c, ops::kAuthedPutBytes, ProtocolCheck::Full,
      [&](const RelayClient& rc) {
        Request r =
            begin_put(rc, ops::kAuthedPutBytes, join_relay_url(rc.relay, "/devices/attest"));
        r.headers.emplace_back("authorization", *bearer_header(rc));
        r.body = big;
        return r;
      },
      [&](RelayClient& rc, Answer& a) {
        // Records the status the client really parsed. If the broken upload had surfaced as a
        // transport failure, this would have stayed empty.
        status = a.status;
        return status_failure(rc, a.status);
      });
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "sync error: the relay refused the request (413 rejected)");
  EXPECT_EQ(status, 413);
  // The 413 is taken as the relay's answer: no pause for a retry, and no transport failure marked
  // on the client.
  EXPECT_TRUE(pauses_.empty());
  EXPECT_FALSE(c.transport_failure_mark);

  ASSERT_TRUE(health());
  auto e = sent("GET", "/health");
  ASSERT_EQ(e.size(), 2u);
  // The connection was closed with part of the body unsent, so the probe after it has to run on
  // another one.
  EXPECT_NE(e[0]["connection"], e[1]["connection"]);
  // The front gave the answer itself, so the relay's own journal holds no PUT.
  EXPECT_TRUE(sent("PUT", "/devices/attest").empty());
}

// ---- Deleting the account, rebinding and beginning a key epoch ----

TEST_F(AccountOpsTest, AccountOperationRefusalsAndConflictsReadAsTheirErrorsOrOutcomes) {
  using Op = std::function<std::string(SharedRelayClient&)>;
  // These operations take a client that is already locked. begin_key_epoch below takes the shared
  // client and does its own locking, so its lambda must not hold a guard.
  const Op remove = [](SharedRelayClient& s) {
    auto g = s.lock();
    return describe(delete_account(*g, SecretText(kHash)));
  };
  const Op rebind_op = [](SharedRelayClient& s) {
    auto g = s.lock();
    return describe(rebind(*g, SecretText(kHash), SecretText(kNewHash)));
  };
  const Op begin = [](SharedRelayClient& s) { return describe(begin_key_epoch(s, auth_key())); };
  struct Case {
    std::string name;
    Op op;
    std::string method;
    std::string path;
    nlohmann::json rule;  // null: the relay answers itself
    std::string expected;
    std::size_t requests = 1;
    // Milliseconds waited between attempts, in order. Empty means that the first answer was final.
    std::vector<long> pauses = {};
  };
  // Both fields together mark a change under way. With a "kind" added, the same body no longer
  // reads as one, as the first rebind row shows.
  const std::string changing = R"({"key_epoch":4,"began_at":1700})";
  // The fields of a 409 body decide how it reads: "current_key_epoch" is a conflict, "key_epoch"
  // alone is no change, "epoch" with "current" is a mismatch. For a busy relay the retry-after
  // decides: 2 seconds gives four requests with three pauses of 2035 ms, that is 2000 plus 35, and
  // then the error. With 11 seconds the client gives up after one request.
  const std::vector<Case> cases = {
      {"delete, another kind", remove, "DELETE", "/account",
       nlohmann::json{{"status", 409}, {"body", R"({"kind":"other"})"}},
       "error: sync error: the relay refused the request (409 equivocation)"},
      {"delete, 412 of another kind", remove, "DELETE", "/account",
       nlohmann::json{{"status", 412}, {"body", "{}"}},
       "error: sync error: the relay refused the request (412 rejected)"},
      {"rebind, a change with a kind", rebind_op, "POST", "/auth/rebind",
       nlohmann::json{{"status", 409}, {"body", R"({"kind":"x","key_epoch":4,"began_at":1700})"}},
       "error: sync error: the relay refused the request (409 equivocation)"},
      {"rebind, a change", rebind_op, "POST", "/auth/rebind",
       nlohmann::json{{"status", 409}, {"body", changing}}, "KeyEpochChanging"},
      {"begin, a conflict", begin, "POST", "/account/key-epoch/begin",
       nlohmann::json{{"status", 409}, {"body", R"({"current_key_epoch":9})"}}, "Conflict 9"},
      {"begin, no change", begin, "POST", "/account/key-epoch/begin",
       nlohmann::json{{"status", 409}, {"body", R"({"key_epoch":5})"}}, "NoChange 5"},
      {"begin, a kind", begin, "POST", "/account/key-epoch/begin",
       nlohmann::json{{"status", 409}, {"body", R"({"kind":"generation","current_key_epoch":9})"}},
       "error: " + std::string(kUnreadable)},
      {"begin, a mismatch", begin, "POST", "/account/key-epoch/begin",
       nlohmann::json{{"status", 409}, {"body", R"({"epoch":3,"current":null})"}}, "RootMismatch"},
      {"begin, gone", begin, "POST", "/account/key-epoch/begin", nlohmann::json{{"status", 410}},
       "error: sync error: the relay refused the request (410 rejected)"},
      {"begin, busy",
       begin,
       "POST",
       "/account/key-epoch/begin",
       nlohmann::json{{"status", 503}, {"count", 4}, {"set_headers", {{"retry-after", "2"}}}},
       "error: sync error: the relay hit a server error, try again shortly",
       4,
       {2035, 2035, 2035}},
      {"begin, busy too long", begin, "POST", "/account/key-epoch/begin",
       nlohmann::json{{"status", 429}, {"count", 4}, {"set_headers", {{"retry-after", "11"}}}},
       "error: sync error: the relay is busy handling other requests, try again shortly"},
  };
  SharedRelayClient shared(signed_in());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    nlohmann::json rule = k.rule;
    rule["method"] = k.method;
    rule["path"] = k.path;
    faults({{"rules", {rule}}});
    // The recorded pauses pile up across the rows, so they are cleared before each call.
    pauses_.clear();
    const std::size_t before = sent(k.method, k.path).size();
    log::CaptureLog capture;
    const std::string got = k.op(shared);
    EXPECT_EQ(got, k.expected);
    // Outcomes are results: no failure event.
    const bool failed = !got.starts_with("Begun") && !got.starts_with("Conflict") &&
                        !got.starts_with("NoChange") && got != "Changing" && got != "ok";
    // The rebind error KeyEpochChanging logs a failure, while the begin outcome Changing logs
    // none. The busy row makes four requests but logs one event, so the event belongs to the
    // operation and not to the attempt.
    EXPECT_EQ(capture.with_message("relay request failed").size(), failed ? 1u : 0u);
    EXPECT_EQ(sent(k.method, k.path).size(), before + k.requests);
    EXPECT_EQ(pauses_, k.pauses);
  }
}

// The relay's own answers: a reset's window, a password another device
// changed, a change of the key epoch another device holds.
TEST_F(AccountOpsTest, TheRelaysOwnRefusalsReadAsTheirErrors) {
  SharedRelayClient shared(signed_in());
  // Opens a change that no session holds, so this client can neither rebind nor begin one of its
  // own.
  set_key_epoch({{"changing", true}});
  {
    auto g = shared.lock();
    EXPECT_EQ(describe(rebind(*g, SecretText(kHash), SecretText(kNewHash))), "KeyEpochChanging");
  }
  // The same state reads differently for each operation: an error for the rebind above, an outcome
  // here, though the relay answers 409.
  EXPECT_EQ(describe(begin_key_epoch(shared, auth_key())), "Changing");
  EXPECT_EQ(sent("POST", "/account/key-epoch/begin").back()["status"], 409);

  // A reset: for a day the account can be neither deleted nor rebound.
  httplib::Client http(relay().url());
  auto asked = http.Post("/auth/reset/request", nlohmann::json{{"email", kEmail}}.dump(),
                         "application/json");
  ASSERT_TRUE(asked && asked->status == 200);
  // The code comes from the spool, where the request above left it, so the request has to come
  // first. The verifier stays the same, so the account keeps its write capability.
  const nlohmann::json complete{{"email", kEmail},
                                {"token", spool_code(kEmail)},
                                {"new_auth_hash", kNewHash},
                                {"account_verifier", verifier()}};
  auto done = http.Post("/auth/reset/complete", complete.dump(), "application/json");
  ASSERT_TRUE(done && done->status == 200) << (done ? done->body : "no answer");
  // The password is now kNewHash, so a client signs in with that before it tries to delete or
  // rebind.
  RelayClient reset = client(relay().url());
  auto tokens = login(reset, kEmail, SecretText(kNewHash), verifier());
  ASSERT_TRUE(tokens) << tokens.error().message();
  reset.access_token = std::move(tokens->access_token);
  auto refused = delete_account(reset, SecretText(kNewHash));
  ASSERT_FALSE(refused);
  EXPECT_EQ(untraced(refused.error()).kind(), Kind::ResetWindowActive);
  EXPECT_EQ(
      refused.error().message(),
      "this account's password was reset less than 24 hours ago, so it can't be deleted until "
      "24 hours have passed");
  // The hash given is the right one, so the refusal comes from the reset window and not from the
  // password.
  EXPECT_EQ(describe(rebind(reset, SecretText(kNewHash), SecretText(kHash))), "ResetWindowActive");
  EXPECT_EQ(sent("DELETE", "/account").back()["status"], 409);
}

TEST_F(AccountOpsTest, APasswordChangedElsewhereStopsTheDeletionAndTheRightOneDeletes) {
  SharedRelayClient shared(signed_in());
  // The flip below names epoch 1 in its header, so the change has to be begun first.
  EXPECT_EQ(describe(begin_key_epoch(shared, auth_key())), "Begun 1");
  auto e = sent("POST", "/account/key-epoch/begin");
  ASSERT_EQ(e.size(), 1u);
  // The client was given a key, and its hexadecimal text is what goes out as the hash.
  EXPECT_EQ(body_of(e[0]), R"({"auth_hash":")" + kHash + R"("})");
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-relay"), "2");

  // The flip, as another device of the account makes it.
  httplib::Client http(relay().url());
  const nlohmann::json flip{{"old_auth_hash", kHash},
                            {"new_auth_hash", kNewHash},
                            {"retune", false},
                            {"kit_seed", nullptr},
                            {"account_verifier", verifier()}};
  auto flipped =
      http.Post("/auth/change-password",
                {{"authorization", "Bearer " + tokens_.access}, {"nolvi-key-epoch", "1"}},
                flip.dump(), "application/json");
  ASSERT_TRUE(flipped && flipped->status == 200) << (flipped ? flipped->body : "no answer");

  // Held to the end of the test: both deletions take the locked client, and nothing after this
  // line locks the shared one again.
  auto g = shared.lock();
  auto stale = delete_account(*g, SecretText(kHash));
  ASSERT_FALSE(stale);
  // The 412 means that the password was changed since. It has its own kind, unlike the 412 with an
  // empty object in the table above, which reads as a plain refusal.
  EXPECT_EQ(untraced(stale.error()).kind(), Kind::MasterPasswordSuperseded);
  EXPECT_EQ(sent("DELETE", "/account").back()["status"], 412);

  // Same client and same token as the failed attempt, so the hash alone made the difference.
  ASSERT_EQ(describe(delete_account(*g, SecretText(kNewHash))), "ok");
  auto d = sent("DELETE", "/account");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1]["status"], 200);
  EXPECT_EQ(body_of(d[1]), R"({"auth_hash":")" + kNewHash + R"("})");
  RelayClient again = client(relay().url());
  auto signed_in_again = login(again, kEmail, SecretText(kNewHash), verifier());
  ASSERT_FALSE(signed_in_again);
  // A deleted account refuses the sign-in with the same kind as a wrong password does in the next
  // test.
  EXPECT_EQ(untraced(signed_in_again.error()).kind(), Kind::SignInRefused);
}

TEST_F(AccountOpsTest, ARebindMovesTheSignInToTheNewHash) {
  RelayClient c = signed_in();
  ASSERT_EQ(describe(rebind(c, SecretText(kHash), SecretText(kNewHash))), "ok");
  auto e = sent("POST", "/auth/rebind");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(body_of(e[0]),
            R"({"current_auth_hash":")" + kHash + R"(","new_auth_hash":")" + kNewHash + R"("})");
  RelayClient fresh = client(relay().url());
  // The verifier is unchanged here, so the rebind moved the password hash and nothing else the
  // login depends on.
  EXPECT_TRUE(login(fresh, kEmail, SecretText(kNewHash), verifier()));
  auto old = login(fresh, kEmail, SecretText(kHash), verifier());
  ASSERT_FALSE(old);
  EXPECT_EQ(untraced(old.error()).kind(), Kind::SignInRefused);
}

// Beginning a key epoch holds the relay client through its pauses: an
// operation of another thread runs only once it has returned.
TEST_F(AccountOpsTest, BeginningAKeyEpochHoldsTheClientThroughItsPauses) {
  SharedRelayClient shared(signed_in());
  std::mutex mu;
  std::condition_variable cv;
  bool paused = false;
  bool released = false;
  // The guard is a temporary and is released at the end of this statement, before the first thread
  // needs the client.
  shared.lock()->sleep = [&](std::chrono::milliseconds) {
    std::unique_lock lock(mu);
    paused = true;
    cv.notify_all();
    // The pause lasts until the test sets `released`, so the first thread can be held inside it
    // for as long as needed. The predicate makes a spurious wake-up harmless.
    cv.wait(lock, [&] { return released; });
  };
  // Answers the first begin with 503 and the retry not at all, so there is exactly one pause and
  // then the relay's own answer.
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/account/key-epoch/begin"},
             {"status", 503},
             {"set_headers", {{"retry-after", "1"}}}}}}});
  std::string outcome;
  std::thread first([&] { outcome = describe(begin_key_epoch(shared, auth_key())); });
  {
    std::unique_lock lock(mu);
    // The second thread must start while the first is inside its pause. Started earlier, it could
    // get the lock first and the test would show nothing.
    cv.wait(lock, [&] { return paused; });
  }
  // Atomic because this thread reads it while the second may be writing. begins_seen needs no such
  // care: it is read after the join.
  std::atomic<bool> second_ran{false};
  std::size_t begins_seen = 0;
  std::thread second([&] {
    auto g = shared.lock();
    begins_seen = sent("POST", "/account/key-epoch/begin").size();
    second_ran = true;
  });
  // Gives the second thread time to run if the lock were free. Without this wait the check below
  // could pass merely because the thread hadn't started.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_ran);
  {
    std::lock_guard lock(mu);
    // Set under the mutex the sleeper waits with, so the change can't slip in between its test of
    // the predicate and its wait.
    released = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(outcome, "Begun 1");
  // Both the refused begin and its retry were in the journal when the second thread got the
  // client. A count of 1 would mean that it got in during the pause.
  EXPECT_EQ(begins_seen, 2u);
}

TEST_F(AccountOpsTest, WithoutASessionNothingIsSent) {
  SharedRelayClient shared(client(relay().url()));
  const std::string expected = "error: sync error: you're not signed in. Sign in first";
  // The setup's own sign-ins are already in the journal, so the comparison is with this count and
  // not with zero.
  const std::size_t before = journal_size();
  {
    // Released at the end of the block, because begin_key_epoch below locks the client itself.
    auto g = shared.lock();
    EXPECT_EQ(describe(delete_account(*g, SecretText(kHash))), expected);
    EXPECT_EQ(describe(rebind(*g, SecretText(kHash), SecretText(kNewHash))), expected);
    EXPECT_EQ(describe(relay_client::register_device(*g, 1, "laptop", capability_)), expected);
    EXPECT_EQ(describe(bind_root(*g, id(1), id(2), key_of(3), capability_)), expected);
  }
  EXPECT_EQ(describe(begin_key_epoch(shared, auth_key())), expected);
  auto attest = put_device_attestation(shared, std::vector<std::uint8_t>{1}, capability_);
  ASSERT_FALSE(attest);
  EXPECT_EQ(error_text(attest.error()), expected);
  // All six operations were refused by the client before a request was made.
  EXPECT_EQ(journal_size(), before);
}

// ---- Binding a vault to its root ----

class BindRootTest : public AccountOpsTest {
 protected:
  // Puts a new root on the relay, at index 0, for a binding to name. Bindings that the relay
  // answers itself depend on it.
  void publish(RelayClient& c, const RootBytes& root) {
    auto put = put_root(c, root, std::vector<std::uint8_t>{4}, {}, std::nullopt, capability_);
    ASSERT_TRUE(put) << put.error().message();
    ASSERT_EQ(put->index(), 0u);
  }
  // The path a binding is sent to. It contains the vault's id, so sent() can pick out the requests
  // for one vault.
  std::string vault_target(const RootBytes& vault) {
    return "/vaults/" + sync_protocol::session::id_hex(vault) + "/root";
  }
  // Different from capability_, so a binding that swapped the two write headers would fail the
  // header checks.
  const sync_protocol::Key vault_write_ = key_of(0x60);
};

TEST_F(BindRootTest, BindingSendsItsHeadersInOrderAndTheIndexListsTheRoot) {
  // Stands between the client and the relay and keeps the request heads as they were sent, which
  // is how the order of the headers can be checked. The port is the text after the last colon of
  // the relay's URL: a URL ending in ":4000" gives 4000.
  HeadRecorder recorder(std::stoi(relay().url().substr(relay().url().rfind(':') + 1)));
  RelayClient c = signed_in(recorder.url());
  publish(c, id(0xa1));
  EXPECT_EQ(describe(bind_root(c, id(0x0f), id(0xa1), vault_write_, capability_)), "Bound");

  auto e = sent("PUT", vault_target(id(0x0f)));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(body_of(e[0]), R"({"root":)" + ids_json(id(0xa1)) + R"(,"key_source":"derived"})");
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-vault-root"),
            sync_protocol::session::id_hex(id(0xa1)));
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-vault-write"),
            sync_protocol::hex_lower(vault_write_.span()));
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-account-write"), capability_hex());
  // No key epoch has been begun for this account, so the binding is fenced with 0.
  EXPECT_EQ(header_of(e[0]["headers"], "nolvi-key-epoch"), "0");
  auto heads = recorder.heads();
  // One head for the published root and one for the binding, in that order, so heads[1] is the
  // binding.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[1].starts_with("PUT " + vault_target(id(0x0f)) + " HTTP/1.1\r\n"));
  const std::vector<std::string> order = {
      "authorization",       "nolvi-relay",     "nolvi-vault-root", "nolvi-vault-write",
      "nolvi-account-write", "nolvi-key-epoch", "content-type"};
  EXPECT_EQ(names_in(heads[1]), order);

  auto vaults = list_vaults(c);
  ASSERT_TRUE(vaults) << vaults.error().message();
  ASSERT_EQ(vaults->vaults.size(), 1u);
  EXPECT_EQ(vaults->vaults[0].vault, id(0x0f));
  EXPECT_EQ(vaults->vaults[0].root, id(0xa1));

  // Another root for the same vault: the relay names the one it holds.
  publish(c, id(0xa2));
  // The answer names 0xa1, the root that stays bound, and not the 0xa2 that was asked for. A
  // second binding doesn't replace the first.
  EXPECT_EQ(describe(bind_root(c, id(0x0f), id(0xa2), vault_write_, capability_)),
            "AlreadyBound " + sync_protocol::session::id_hex(id(0xa1)));
}

TEST_F(BindRootTest, ConflictsAndBusyAnswersReadInTheirOrder) {
  RelayClient c = signed_in();
  const std::string some = ids_json(id(5));
  struct Case {
    std::string name;
    nlohmann::json rule;
    std::string expected;
    std::size_t requests = 1;
    std::vector<long> pauses = {};
  };
  // When several readings fit, the order decides: "epoch" with "current" is a mismatch even though
  // "bound_root" is there too. An empty object is a valid answer without a current root, while
  // zero bytes are unreadable. "key_epoch" means a change under way with "began_at" and no change
  // without it. A retry-after of 3 seconds is waited out, 3035 ms, and the second request binds.
  // One of 30 seconds ends the call at once.
  const std::vector<Case> cases = {
      {"an empty object", {{"status", 409}, {"body", "{}"}}, "RootHasCurrent none"},
      {"a current root",
       {{"status", 409}, {"body", R"({"current":)" + some + "}"}},
       "RootHasCurrent " + sync_protocol::session::id_hex(id(5))},
      {"zero bytes", {{"status", 409}, {"body", ""}}, "error: " + std::string(kUnreadable)},
      {"a kit refusal",
       {{"status", 409}, {"body", R"({"kind":"generation","current_kit_generation":2})"}},
       "error: " + std::string(kUnreadable)},
      {"a change under way",
       {{"status", 409}, {"body", R"({"key_epoch":7,"began_at":1700})"}},
       "KeyEpochChanging 7 1700"},
      {"no change", {{"status", 409}, {"body", R"({"key_epoch":7})"}}, "NoChangeDeclared 7"},
      {"a stale epoch",
       {{"status", 409}, {"body", R"({"current_key_epoch":3})"}},
       "KeyEpochConflict 3"},
      {"a mismatch beside a bound root",
       {{"status", 409},
        {"body", R"({"epoch":2,"current":)" + some + R"(,"bound_root":)" + some + "}"}},
       "RootMismatch"},
      {"a bound root",
       {{"status", 409}, {"body", R"({"bound_root":)" + some + "}"}},
       "AlreadyBound " + sync_protocol::session::id_hex(id(5))},
      {"busy for 3 s",
       {{"status", 503}, {"set_headers", {{"retry-after", "3"}}}},
       "Bound",
       2,
       {3035}},
      {"busy for 30 s",
       {{"status", 503}, {"set_headers", {{"retry-after", "30"}}}},
       "error: sync error: the relay hit a server error, try again shortly"},
      {"a refused capability",
       {{"status", 403}, {"body", R"({"kind":"account_write_refused"})"}},
       "AccountWriteRefused"},
  };
  // Vaults count up from 0x20 and roots from 0xa0: the first row binds vault 0x20 to root 0xa0,
  // the twelfth 0x2b to 0xab. The two ranges don't meet, and no row sees a binding made by
  // another.
  std::uint8_t n = 0x20;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A root of its own: only the re-issued binding reaches the relay.
    const RootBytes root = id(static_cast<std::uint8_t>(n + 0x80));
    // Clears the rule of the row before, so the relay itself answers the publishing.
    faults({{"rules", nlohmann::json::array()}});
    publish(c, root);
    nlohmann::json rule = k.rule;
    rule["method"] = "PUT";
    // The rule names just the start of the path, yet it applies to the binding's full target with
    // the vault's id in it.
    rule["path"] = "/vaults/";
    faults({{"rules", {rule}}});
    // Cleared after the publishing, so what is left belongs to the binding alone.
    pauses_.clear();
    // Incremented here, after the root was derived from the same n, so vault and root stay paired
    // within a row.
    const RootBytes vault = id(n++);
    EXPECT_EQ(describe(bind_root(c, vault, root, vault_write_, capability_)), k.expected);
    // The vault is new in each row, so its requests can be counted without a count taken
    // beforehand.
    EXPECT_EQ(sent("PUT", vault_target(vault)).size(), k.requests);
    EXPECT_EQ(pauses_, k.pauses);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client::testing
