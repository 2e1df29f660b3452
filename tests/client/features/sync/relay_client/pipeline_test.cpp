/*
 * Drives single GETs through the relay client's request pipeline against a real relay process, and
 * checks the result, the number of requests that arrived, the pauses and the log. The call helper
 * gives the pipeline three steps: begin the request, judge the status, read the body. Faults are
 * scripted before a call, either as rules of the relay or in the front before it, which a client
 * meets only when it is built on front_url(). The journal keeps growing within a test, so looping
 * tests compare its growth with an earlier size. Pauses are recorded and not slept, and looping
 * tests that check them per row clear them first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "client/base/log_capture.hpp"
#include "tests/client/features/sync/relay_client/relay_fixture.hpp"

namespace nolvi::features::sync::relay_client::testing {
namespace {

using Kind = CommandError::Kind;

// How a test operation reads a refused status.
enum class Table { Status, StatusDetail, Rejected, Upload, Transient };

// Tests name only the members they change, as in {.table = Table::Transient}. Designated
// initializers must follow the order of declaration, so moving a member can break callers that set
// several.
struct Call {
  RelayOp op = ops::kAuthedGetJson;
  Table table = Table::Status;
  std::size_t limit = kBodyLimit;
  std::string path = "/health";
};

// The status step returns nullopt to accept the answer, after which the body is read up to
// how.limit. A RelayFailure refuses it, and only the transient kind lets the pipeline send again.
// The lambdas hold `how` by reference, which works because run finishes before call returns.
Result<std::string> call(RelayClient& c, const Call& how) {
  return run<std::string>(
      c, how.op, ProtocolCheck::Full,
      [&](const RelayClient& rc) {
        return begin_get(rc, how.op, join_relay_url(rc.relay, how.path));
      },
      [&](RelayClient& rc, Answer& a) -> std::optional<RelayFailure> {
        if (a.status >= 200 && a.status <= 299) return std::nullopt;
        // Asked before the table, so a 403 whose body names a known account state gets that
        // state's error. Any other 403, such as one with the body "not json", goes on to the
        // table.
        if (auto f = RelayFault::from_forbidden(rc, a.status, a))
          return RelayFailure::terminal(f->into_error(rc.relay));
        switch (how.table) {
          case Table::Transient:
            // Only 503 counts as transient. Any other status falls through and is read as
            // Table::Status would read it, without the detail text.
            if (a.status == 503) {
              std::optional<std::chrono::seconds> after;
              // The header may hold a date as well as a number of seconds, and a date becomes a
              // wait only against the client's clock. When it can't be read, `after` stays empty
              // and the usual pause applies.
              if (auto s = retry_after_secs(a, rc.clock())) after = std::chrono::seconds(*s);
              return RelayFailure::transient(
                  RelayFault::from_status(503, false).into_error(rc.relay), after);
            }
            [[fallthrough]];
          case Table::Status:
          case Table::StatusDetail:
            return RelayFailure::terminal(
                RelayFault::from_status(a.status, how.table == Table::StatusDetail)
                    .into_error(rc.relay));
          case Table::Rejected: return RelayFailure::terminal(rejected_fault(rc, a.status));
          case Table::Upload:
            return RelayFailure::terminal(fault::upload_status_error(rc, a.status));
        }
        // Each enumerator has returned by now. A new one without a case would end up here and have
        // its refusal taken as success.
        return std::nullopt;
      },
      std::function<std::expected<std::string, RelayFailure>(RelayClient&, Answer&)>(
          [&](RelayClient& rc, Answer& a) { return read_body_limited(rc, a, how.limit); }));
}

// Steps through Traced wrappers to the error they carry, so a test can check the kind whether or
// not the answer had a trace id. The reference points into `e`, which has to outlive it.
const CommandError& inner(const CommandError& e) {
  const CommandError* p = &e;
  while (p->kind() == Kind::Traced) p = p->source();
  return *p;
}

std::string unreachable_text(const std::string& url) {
  return "sync error: can't reach the relay at " + url +
         ". Check that it's running and the address is right";
}

using RelayClientTest = RelayFixture;

TEST_F(RelayClientTest, IdentityLoopbackProxyAndLocalhost) {
  ::setenv("ALL_PROXY", "socks5://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  // Both proxy variables name port 1 on loopback, so the call can succeed only by going straight
  // to the relay. They stay set until the call is over, which covers a client that reads them when
  // it is built and one that reads them when it sends.
  RelayClient c = client(relay().url());
  auto ok = call(c, {});
  ::unsetenv("ALL_PROXY");
  ::unsetenv("HTTP_PROXY");
  // Checked only after the variables are removed, since a failed ASSERT returns at once and would
  // leave them set for later tests.
  ASSERT_TRUE(ok) << ok.error().message();
  auto j = journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(header_of(j[0]["headers"], "nolvi-client"), "nolvi-client-v0.65.0+43d9cdd81; linux");

  // The same port under the name localhost is refused. The journal stays at one entry and no pause
  // is recorded, so the request neither reached the relay nor was tried again.
  const std::string named = "http://localhost:" + std::to_string(relay().port());
  RelayClient by_name = client(named);
  auto refused = call(by_name, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), unreachable_text(named));
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(journal().size(), 1u);
}

TEST_F(RelayClientTest, ClosedConnectionsAreReissuedWithGrowingPauses) {
  log::CaptureLog log;
  // The relay handles the request and the front then withholds the answer, so each of the four
  // sends still appears in the journal.
  faults({{"front", {{{"action", "drop_answer"}, {"count", 4}}}}});
  RelayClient c = client(relay().front_url());
  auto r = call(c, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), unreachable_text(relay().front_url()));
  EXPECT_EQ(journal().size(), 4u);
  // The steps are 100, 200 and 300 ms, each with the 35 ms of jitter that the fixed clock gives.
  // Four sends have three pauses between them.
  EXPECT_EQ(pauses_, (std::vector<long>{135, 235, 335}));
  auto failed = log.with_message("relay request failed");
  // The operation as a whole fails once, however many sends it took. The re-issues have their own
  // message, one for each pause.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("fault"), "wire");
  EXPECT_EQ(failed[0].field("trace_id"), "-");
  EXPECT_EQ(failed[0].level, log::Level::Warn);
  EXPECT_EQ(log.with_message("re-issuing a relay operation").size(), 3u);
}

TEST_F(RelayClientTest, OperationsThatAreSentOnce) {
  struct Case {
    const char* name;
    RelayOp op;
    const char* action;
    std::size_t expected_sends;
  };
  // Four sends are the full allowance: the first and three re-issues. The last two rows meet the
  // same cut-off body and differ only in the operation, so the operation decides whether a broken
  // body may be asked for again.
  const Case cases[] = {
      {"no re-issue flag", ops::kProbeHealth, "drop_answer", 1},
      {"class 3", {"class_three", 3, true, false, false}, "drop_answer", 1},
      {"final once answered, broken body", ops::kRetireDevice, "close_after", 1},
      {"broken body may be re-issued", ops::kAuthedGetJson, "close_after", 4},
  };
  std::size_t seen = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    pauses_.clear();
    // The body is padded to 8192 bytes so that close_after, which cuts at 2000, breaks it after
    // the status has arrived. The counts cover the four possible sends, so a re-issue can't
    // succeed by outlasting the fault.
    faults({{"rules", {{{"path", "/health"}, {"run", "after"}, {"pad_to", 8192}, {"count", 10}}}},
            {"front", {{{"action", k.action}, {"bytes", 2000}, {"count", 4}}}}});
    RelayClient c = client(relay().front_url());
    auto r = call(c, {.op = k.op});
    ASSERT_FALSE(r);
    EXPECT_EQ(inner(r.error()).kind(), Kind::RelayUnreachable);
    auto j = journal();
    // The journal runs on across rows, so only its growth since the last row belongs to this one.
    EXPECT_EQ(j.size() - seen, k.expected_sends);
    seen = j.size();
    EXPECT_EQ(pauses_.size(), k.expected_sends - 1);
  }
}

// Gives the HTTP date form, for example "Thu, 01 Jan 1970 00:00:00 GMT" for 0. The time must be
// broken down as UTC, because the text says GMT whatever the local zone is.
std::string http_date(std::chrono::seconds at) {
  std::time_t t = at.count();
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

TEST_F(RelayClientTest, RetryAfterSetsThePause) {
  struct Case {
    std::string value;
    std::vector<long> pauses;
  };
  // Ten seconds is the longest wait the client accepts: "10" pauses for 10000 + 35 ms, while "11"
  // ends the operation without a pause. "5s" is no valid value and falls back to the ordinary
  // first pause of 135 ms. The date is 7 s after the client's fixed clock, hence 7035.
  const Case cases[] = {
      {"10", {10'035}},
      {"11", {}},
      {"5s", {135}},
      {http_date(kNow + std::chrono::seconds(7)), {7'035}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    pauses_.clear();
    faults(
        {{"rules",
          {{{"path", "/health"}, {"status", 503}, {"set_headers", {{"retry-after", k.value}}}}}}});
    RelayClient c = client(relay().url());
    auto r = call(c, {.table = Table::Transient});
    EXPECT_EQ(pauses_, k.pauses);
    // The rule answers 503 once, so a client that pauses and sends again gets the relay's real
    // answer. Success and a recorded pause therefore go together.
    EXPECT_EQ(r.has_value(), !k.pauses.empty());
  }
}

TEST_F(RelayClientTest, ProtocolVersionOfTheAnswer) {
  struct Case {
    std::optional<std::string> version;
    std::string message;
  };
  const std::string prefix = "sync error: the relay's version doesn't match this app: ";
  // The app names itself version 2 yet accepts an answer marked 3, with or without blanks around
  // it. Versions 4 and 1 are refused with opposite advice on which side to update. An answer
  // without the header isn't taken as a relay's at all and reads as unreachable.
  const Case cases[] = {
      {"3", ""},
      {" 3 ", ""},
      {"4", prefix + "this app is out of date, so update the app (the app speaks version 2, the "
                     "relay version 4)"},
      {"1", prefix + "the relay is out of date, so update the relay server (the app speaks "
                     "version 2, the relay version 1)"},
      {"x", prefix + "it reported a version this app doesn't recognise (the app speaks version 2)"},
      {std::nullopt, unreachable_text(relay().url())},
  };
  std::size_t seen = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.version.value_or("(none)"));
    // With "run" set to "after" the relay handles the request normally, and the rule then changes
    // only the finished answer's header.
    nlohmann::json rule = {{"path", "/health"}, {"run", "after"}};
    if (k.version) {
      rule["set_headers"] = {{"nolvi-relay", *k.version}};
    } else {
      rule["drop_headers"] = {"nolvi-relay"};
    }
    faults({{"rules", {rule}}});
    RelayClient c = client(relay().url());
    auto r = call(c, {});
    if (k.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), k.message);
    }
    auto j = journal();
    // A version that doesn't fit is final: one send for each row, including the row that reads as
    // unreachable.
    EXPECT_EQ(j.size() - seen, 1u);
    seen = j.size();
  }
}

TEST_F(RelayClientTest, RefusalsAndTheirErrors) {
  struct Case {
    int status;
    std::string body;
    Table table;
    std::string message;
  };
  const std::string accent(300, 'x');
  std::string long_sentence;
  for (int i = 0; i < 150; ++i) long_sentence += "\xc3\xa9";  // 300 bytes of "é"
  // Each é takes two bytes, so the first 256 bytes are 128 whole characters and the expected text
  // doesn't end inside one.
  const std::string cut = long_sentence.substr(0, 256);
  const std::string server_error = "sync error: the relay hit a server error, try again shortly";
  // The same status can read differently by table: 410 is "gone" under Status but "rejected" under
  // Rejected, and 507 speaks of vault slots under Status but of storage under Upload. Of the 403
  // bodies, an unverified address isn't told apart from a plain refusal.
  const Case cases[] = {
      {401, "", Table::Status, "sync error: relay session unauthorized (401)"},
      {401, "", Table::StatusDetail,
       "sync error: relay session unauthorized (401): the relay didn't accept the session"},
      {410, "", Table::Status,
       "sync error: the relay's copy of this vault was replaced (410 gone)"},
      {410, "", Table::Rejected, "sync error: the relay refused the request (410 rejected)"},
      {403, "", Table::Status, "sync error: the relay refused the request (403 foreign)"},
      {418, "", Table::Status, "sync error: the relay refused the request (418 rejected)"},
      {422, "", Table::Status, "sync error: the relay refused the request (422 gap)"},
      {423, "", Table::Status, "The synced copy can't be read with your key"},
      {304, "", Table::Status, server_error},
      {503, "", Table::Status, server_error},
      {507, "", Table::Status,
       "sync error: this account has no vault slots left. Remove a synced vault to add this one "
       "(507 vault limit)"},
      {507, "", Table::Upload,
       "sync error: the relay has no room for this note's upload. Free space by removing notes or "
       "vaults, or wait for an interrupted upload to expire (507 storage full)"},
      {403, nlohmann::json{{"kind", "suspended"}, {"sentence", long_sentence}}.dump(),
       Table::Status, "this account is suspended. The relay's operator can restore it: " + cut},
      {403, R"({"kind":"suspended"})", Table::Status,
       "this account is suspended. The relay's operator can restore it"},
      {403, R"({"kind":"account_write_refused"})", Table::Status,
       "sync stopped on this device because the password it holds isn't your account's current "
       "one. Sign in again to resume; nothing was changed"},
      {403, R"({"kind":"address_unverified"})", Table::Status,
       "sync error: the relay refused the request (403 foreign)"},
      {403, "not json", Table::Status, "sync error: the relay refused the request (403 foreign)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.status) + " " + k.body.substr(0, 40));
    nlohmann::json rule = {{"path", "/health"}, {"status", k.status}};
    if (!k.body.empty()) rule["body"] = k.body;
    faults({{"rules", {rule}}});
    // A new client for each row, because account_write_refused is kept on the client and would
    // otherwise still be set in the rows that follow.
    RelayClient c = client(relay().url());
    auto r = call(c, {.table = k.table});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k.message);
    EXPECT_EQ(c.account_write_refused, k.body.find("account_write_refused") != std::string::npos);
  }
  // Even the 503 row records no pause, since only Table::Transient makes that status one to try
  // again.
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(RelayClientTest, TracedFailureCarriesTheJournalsTraceId) {
  log::CaptureLog log;
  faults({{"rules", {{{"path", "/health"}, {"status", 418}}}}});
  RelayClient c = client(relay().url());
  auto r = call(c, {});
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), Kind::Traced);
  // This id is the one the relay recorded. The error and the log event must both carry it, so that
  // a failure seen in the app can be found in the relay's journal.
  const std::string trace_id = journal()[0]["trace_id"].get<std::string>();
  EXPECT_EQ(*r.error().text("trace_id"), trace_id);
  auto failed = log.with_message("relay request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("trace_id"), trace_id);
  EXPECT_EQ(failed[0].field("fault"), "terminal");
}

TEST_F(RelayClientTest, TransportWarningOncePerRunOfFailures) {
  log::CaptureLog log;
  RelayClient c = client(relay().front_url());
  // Fresh connections: each request meets the front's rules anew.
  const Call once{.op = {"probe", 0, false, true, true}};
  // Two drops for two calls: if an operation here were re-issued, the first call would use up both
  // and the second would succeed.
  faults({{"front", {{{"action", "drop_request"}, {"count", 2}}}}});
  EXPECT_FALSE(call(c, once));
  EXPECT_FALSE(call(c, once));
  EXPECT_EQ(log.with_message("relay transport failure — no HTTP response").size(), 1u);
  // A successful answer ends the run of failures, so the next drop warns again and brings the
  // total to two.
  EXPECT_TRUE(call(c, once));
  faults({{"front", {{{"action", "drop_request"}, {"count", 1}}}}});
  EXPECT_FALSE(call(c, once));
  EXPECT_EQ(log.with_message("relay transport failure — no HTTP response").size(), 2u);
}

TEST_F(RelayClientTest, AnswerLimitsAndRedirects) {
  faults({{"rules", {{{"path", "/health"}, {"run", "after"}, {"pad_to", 100}, {"count", 2}}}}});
  RelayClient c = client(relay().url());
  // The limit is inclusive: a body of 100 bytes passes at 100 and fails at 99. The rule counts two
  // answers, one for each call.
  EXPECT_TRUE(call(c, {.limit = 100}));
  auto over = call(c, {.limit = 99});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "sync error: the relay answered, but its response couldn't be read. Check that the "
            "relay and the app are compatible versions");

  // Both faults would last for four sends, so a re-issue would show up as further journal entries.
  // A followed redirect would show too, because its target is on the same relay.
  const nlohmann::json scripts[] = {
      {{"rules", {{{"path", "/health"}, {"run", "after"}, {"big_header", 70'000}, {"count", 4}}}}},
      {{"rules", {{{"path", "/health"}, {"redirect", relay().url() + "/x"}, {"count", 4}}}}},
  };
  for (const auto& script : scripts) {
    faults(script);
    const std::size_t before = journal().size();
    auto r = call(c, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(inner(r.error()).kind(), Kind::RelayUnreachable);
    EXPECT_EQ(journal().size() - before, 1u);
  }
  EXPECT_TRUE(pauses_.empty());
}

// libcurl re-sends a request whose reused connection closed without an
// answer; an operation that is never re-issued must not be sent twice.
TEST_F(RelayClientTest, NeverReissuedOperationIsSentOnceAfterAPooledOne) {
  RelayClient c = client(relay().front_url());
  // Leaves an open connection in the pool, which is the one a later request could reuse.
  ASSERT_TRUE(call(c, {}));
  faults({{"front", {{{"action", "drop_answer"}, {"count", 1}}}}});
  EXPECT_FALSE(call(c, {.op = ops::kProbeHealth}));
  // One entry from each call. A silent second send of the probe would make it three, since the
  // relay journals a request even when its answer is dropped.
  EXPECT_EQ(journal().size(), 2u);
}

TEST_F(RelayClientTest, PooledRequestsShareAConnectionFreshOnesNever) {
  RelayClient c = client(relay().url());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(call(c, {}));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(call(c, {.op = ops::kRebind}));
  auto j = journal();
  ASSERT_EQ(j.size(), 4u);
  // peer_port is the client's end of the connection, so equal ports mean a shared connection. The
  // two kRebind requests must differ from the pooled one and from each other, which takes all
  // three comparisons below.
  EXPECT_EQ(j[0]["peer_port"], j[1]["peer_port"]);
  EXPECT_NE(j[2]["peer_port"], j[1]["peer_port"]);
  EXPECT_NE(j[3]["peer_port"], j[2]["peer_port"]);
  EXPECT_NE(j[3]["peer_port"], j[1]["peer_port"]);
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client::testing
