/*
 * Checks the relay client's small helpers without any relay: answers, URLs and instants are built
 * by hand and passed straight in. The first tests cover what goes into a request or a retry,
 * namely the Retry-After value, the pause before a re-issue, loopback and joined URLs, and
 * headers. The later ones cover JSON, from the lenient object reader and the compact body writer
 * to the bodies of conflicts and refusals. Time is passed as an argument, so results that depend
 * on a clock stay exact.
 */
#include <gtest/gtest.h>

#include "client/features/sync/relay_client/client.hpp"

namespace nolvi::features::sync::relay_client {
namespace {

using Time = std::chrono::system_clock::time_point;
// 2027-01-15 08:00:00 UTC, on a whole second.
constexpr Time kNow{std::chrono::seconds(1'800'000'000)};

Answer with_header(std::string name, std::string value) {
  Answer a;
  a.status = 200;
  a.headers.emplace_back(std::move(name), std::move(value));
  return a;
}

TEST(RelayHelpers, RetryAfterValues) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> secs;
  };
  // Seconds may carry surrounding spaces and a leading plus, but no unit, minus sign or control
  // character. 18446744073709551616 is 2^64, one more than the result type holds, so it must give
  // no value rather than wrap to 0. A date counts as its distance from kNow: 08:00:07 less
  // 08:00:00 is 7. A date at or before kNow gives no value, not a pause of zero.
  const Case cases[] = {
      {"10", 10},
      {" +5 ", 5},
      {"5s", std::nullopt},
      {"+", std::nullopt},
      {"-3", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"Fri, 15 Jan 2027 08:00:07 GMT", 7},
      {"Xyz, 15 Jan 2027 08:00:07 GMT", 7},             // the weekday is ignored
      {"Fri, 15 Jan 2027 08:00:00 GMT", std::nullopt},  // now
      {"Fri, 15 Jan 2027 07:59:00 GMT", std::nullopt},  // past
      {"Fri, 15 Foo 2027 08:00:07 GMT", std::nullopt},
      {"Fri, 15 Jan 2027 24:00:07 GMT", std::nullopt},
      {"Fri, 15 Jan 2027 08:00:07 UTC", std::nullopt},
      {"1\x01", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    EXPECT_EQ(retry_after_secs(with_header("retry-after", k.value), kNow), k.secs);
  }
  EXPECT_EQ(retry_after_secs(Answer{}, kNow), std::nullopt);
}

TEST(RelayHelpers, JitterAndPauses) {
  // Two instants on whole seconds, one of them before 1970, must give the same 35 ms. The exact
  // pauses below rest on that figure.
  EXPECT_EQ(reissue_jitter_ms(kNow), 35u);
  EXPECT_EQ(reissue_jitter_ms(Time(std::chrono::seconds(-5))), 35u);
  EXPECT_LT(reissue_jitter_ms(kNow + std::chrono::nanoseconds(123456789)), 250u);

  const RelayFailure wire = RelayFailure::wire({"connection refused", false});
  // Without a wait named by the relay the pause grows with the attempt: 100 + 35 ms at attempt 0,
  // 300 + 35 ms at attempt 2, and none at attempt 3, which ends the retrying.
  EXPECT_EQ(retry_delay(ops::kBatch, wire, 0, kNow), std::chrono::milliseconds(135));
  EXPECT_EQ(retry_delay(ops::kBatch, wire, 2, kNow), std::chrono::milliseconds(335));
  EXPECT_EQ(retry_delay(ops::kBatch, wire, 3, kNow), std::nullopt);
  // The same kind of failure with its second field true is not retried even at attempt 0.
  EXPECT_EQ(retry_delay(ops::kBatch, RelayFailure::wire({"tls", true}), 0, kNow), std::nullopt);
  const RelayFailure ten =
      RelayFailure::transient(CommandError::sync("busy"), std::chrono::seconds(10));
  // A wait that comes with the failure takes the place of the 100 ms step, and the jitter is still
  // added: 10 000 + 35.
  EXPECT_EQ(retry_delay(ops::kBatch, ten, 0, kNow), std::chrono::milliseconds(10'035));
  EXPECT_EQ(retry_delay(ops::kBatch, RelayFailure::terminal(CommandError::sync("x")), 0, kNow),
            std::nullopt);
}

TEST(RelayHelpers, LoopbackHosts) {
  struct Case {
    const char* url;
    bool loopback;
  };
  // Only literal addresses count: the whole 127.x.x.x range, ::1, and an IPv4 loopback address
  // mapped into IPv6. The name localhost is turned down, and so is text that doesn't parse as a
  // URL or has no host.
  const Case cases[] = {
      {"http://127.0.0.1:8470", true},
      {"http://127.9.8.7/x", true},
      {"http://[::1]:8470", true},
      {"http://[::ffff:127.0.0.2]:1", true},
      {"http://[::ffff:10.0.0.1]:1", false},
      {"http://localhost:8470", false},
      {"http://128.0.0.1", false},
      {"not a url", false},
      {"http://", false},
  };
  for (const Case& k : cases) EXPECT_EQ(is_loopback_url(k.url), k.loopback) << k.url;
}

TEST(RelayHelpers, VersionHeaderIsTrimmedBeforeItIsJudged) {
  RelayClient c("http://127.0.0.1:1", new_relay_transport("nolvi-client-vtest"));
  EXPECT_TRUE(check_relay_version(c, with_header("nolvi-relay", " 3 ")));
  EXPECT_TRUE(check_relay_version(c, with_header("nolvi-relay", "\t2")));
  EXPECT_FALSE(check_relay_version(c, with_header("nolvi-relay", "3\x01")));
  // A missing header is an error of its own kind, so an answer that names no version reads as no
  // relay at all.
  auto absent = check_relay_version(c, Answer{});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), CommandError::Kind::RelayUnreachable);
}

TEST(RelayHelpers, UrlsAndHeaders) {
  // Both trailing slashes go, while a path such as /base is kept in front of the joined one.
  EXPECT_EQ(join_relay_url("https://r.example//", "/health"), "https://r.example/health");
  EXPECT_EQ(join_relay_url("https://r.example/base", "/sync"), "https://r.example/base/sync");
  EXPECT_EQ(require_bound_root(std::nullopt), "unbound");
  std::array<std::uint8_t, 16> root{};
  // Setting just the first and last byte shows the byte order and that small values keep their
  // leading zero: 0x01 must end the text as 01.
  root[0] = 0xab;
  root[15] = 0x01;
  EXPECT_EQ(require_bound_root(root), "ab000000000000000000000000000001");
  RelayClient c(" https://r.example ", new_relay_transport("nolvi-client-vtest"));
  EXPECT_EQ(c.relay, "https://r.example");
  // This has to run before the token is set below, since the same call then succeeds.
  EXPECT_EQ(bearer_header(c).error().message(), "sync error: you're not signed in. Sign in first");
  c.access_token.emplace("tok");
  EXPECT_EQ(*bearer_header(c), "Bearer tok");
  EXPECT_EQ(begin_post(c, ops::kLogin, "u").headers.front().second, "nolvi-client-vtest; linux");
  EXPECT_TRUE(begin_post(c, ops::kLogin, "u").fresh_connection);
}

TEST(RelayHelpers, PoisonedClientLock) {
  // Poisoning doesn't stop lock() from returning; the caller has to ask poisoned().
  SharedRelayClient shared(RelayClient("http://127.0.0.1:1", new_relay_transport("v")));
  EXPECT_FALSE(shared.lock().poisoned());
  shared.poison();
  EXPECT_TRUE(shared.lock().poisoned());
  EXPECT_EQ(lock_poisoned_error().message(), "sync error: relay client lock poisoned");
}

TEST(RelayReaders, LenientAnswersAndCompactBodies) {
  auto o = AnswerObject::parse(R"({"b":null,"a":7,"zz":[1,{"x":2}]})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->u64("a"), 7u);
  // The outer optional says whether the field could be read, the inner one whether it holds a
  // value. A plain std::nullopt would empty the outer one, which means a wrong type.
  const std::optional<std::optional<std::string>> none(std::in_place, std::nullopt);
  EXPECT_EQ(o->opt_text("b"), none);  // null reads as none
  EXPECT_EQ(o->opt_text("missing"), none);
  EXPECT_EQ(o->text("a"), std::nullopt);  // wrong type
  // Leniency ends here: a repeated key, a top level that isn't an object and text after the object
  // each fail the parse.
  EXPECT_FALSE(AnswerObject::parse(R"({"a":1,"a":2})"));
  EXPECT_FALSE(AnswerObject::parse(R"([1])"));
  EXPECT_FALSE(AnswerObject::parse(R"({"a":1} x)"));

  const std::uint8_t bytes[] = {0, 255};
  // Fields come out in call order without spaces, and an absent text is written as null instead of
  // being left out.
  EXPECT_EQ(BodyWriter()
                .text("email", "a\"b")
                .opt_text("n", std::nullopt)
                .u64("k", 3)
                .bytes("s", bytes, 2)
                .finish(),
            R"({"email":"a\"b","n":null,"k":3,"s":[0,255]})");
}

TEST(RelayReaders, ConflictBodies) {
  const std::string ids = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";
  RelayClient c("http://127.0.0.1:1", new_relay_transport("nolvi-client-vtest"));
  Answer a;
  a.status = 409;
  a.body = R"({"epoch":4,"current":)" + ids + R"(,"successor":null})";
  auto m = RootMismatch::from_body(a.body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->epoch, 4u);
  EXPECT_EQ((*m->current)[15], 16);
  EXPECT_FALSE(m->successor);
  auto e = root_mismatch_from_conflict(c, 409, a);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), CommandError::Kind::RootMismatch);
  // The body is the one just accepted; the status alone decides against it.
  EXPECT_FALSE(root_mismatch_from_conflict(c, 412, a));

  EXPECT_TRUE(body_has_kind(R"({"kind":null})"));
  EXPECT_FALSE(body_has_kind(R"(["kind"])"));
  EXPECT_FALSE(body_has_kind("not json"));
  // A body with a kind belongs to another sort of conflict, even though it has an epoch too.
  a.body = R"({"kind":"generation","epoch":4})";
  EXPECT_FALSE(root_mismatch_from_conflict(c, 409, a));
  EXPECT_FALSE(RootMismatch::from_body(R"({"epoch":4,"current":[1,2]})"));
}

TEST(RelayReaders, RefusalBodies) {
  auto arr = fault::from_forbidden_body(R"(["suspended","why"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->sentence, "why");
  EXPECT_FALSE(fault::from_forbidden_body(R"({"kind":"other"})"));
  EXPECT_FALSE(fault::from_forbidden_body(R"({"kind":"suspended","kind":"suspended"})"));
  EXPECT_EQ(fault::unrecognised_refusal(std::string("  ")).message(),
            "sync error: the relay answered, but its response couldn't be read. Check that the "
            "relay and the app are compatible versions");
  std::string many;
  for (int i = 0; i < 100; ++i) many += "\xe2\x82\xac";  // 300 bytes of the euro sign
  // Each sign takes three bytes, so the 255 kept bytes are 85 whole signs. A cut at 256 would
  // split the next one and leave broken UTF-8.
  auto refused = fault::unrecognised_refusal(many);
  EXPECT_EQ(refused.kind(), CommandError::Kind::RelayRefused);
  EXPECT_EQ(refused.message(), many.substr(0, 255));
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client
