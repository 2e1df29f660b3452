// Superseding a relay vault, retiring a root and handing a root over,
// against a real relay on loopback: its own answers where it can be
// brought to give them, its fault script for the rest.

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/relay_client/lineage.hpp"
#include "tests/client/features/sync/relay_client/account_fixture.hpp"

namespace nolvi::features::sync::relay_client::testing {
namespace {

using Kind = CommandError::Kind;
using Bytes = std::vector<std::uint8_t>;
// Expected whenever the status is known but the body can't be turned into an outcome, a conflict
// or a refusal.
constexpr std::string_view kUnreadable =
    "sync error: the relay answered, but its response couldn't be read. Check that the relay and "
    "the app are compatible versions";

// Filling all the bytes with one value lets a single number name an id, and lets describe()
// shorten it to two hex digits without mixing up two ids.
RootBytes id(std::uint8_t n) {
  RootBytes r;
  r.fill(n);
  return r;
}

std::string hex(const RootBytes& r) { return sync_protocol::session::id_hex(r); }

// An id by its first byte: every id here repeats one byte.
std::string describe(const std::optional<RootBytes>& r) {
  return r ? hex(*r).substr(0, 2) : "null";
}

// Flattens the three possible results into one line, so a test can compare the whole answer at
// once and a mismatch prints what came back. A conflict is a value here, not an error: the call
// succeeded and reports the relay's state. The key source is reduced to present or null.
std::string describe(const Result<HandoverAnswer>& r) {
  if (!r) return "error: " + r.error().message();
  if (const auto* o = std::get_if<HandoverOutcome>(&*r))
    return "outcome " + std::to_string(o->epoch) + " current=" + describe(o->current);
  const auto& c = std::get<HandoverConflict>(*r);
  return "conflict " + std::to_string(c.epoch) + " current=" + describe(c.current) +
         " successor=" + describe(c.successor) +
         " key_source=" + (c.key_source ? "derived" : "null");
}

std::string describe(const Result<void>& r) { return r ? "ok" : "error: " + r.error().message(); }

// Adds the set-up steps and short calls that the tests below share. The capability, tokens, relay
// journal and fault script come from AccountFixture. The tests use ids such as 0x11 for roots and
// 0x21 for vaults, so an id in a failure message shows which it is.
class LineageOpsTest : public AccountFixture {
 protected:
  // A root of the account on the relay.
  void put(const RootBytes& root) {
    // Signs in with a client of its own, so the client a test examines starts without any state
    // left by this step. A failed ASSERT leaves this helper only; the test body goes on after it.
    RelayClient c = signed_in();
    auto stored = put_root(c, root, Bytes{4}, {}, std::nullopt, capability_);
    ASSERT_TRUE(stored) << stored.error().message();
  }

  // A relay vault of the account, bound to `root`.
  void vault(const RootBytes& vault, const RootBytes& root) {
    // Goes to the relay by plain HTTP and not through the client under test. The root must have
    // been stored with put() first, as the tests do.
    httplib::Client http(relay().url());
    httplib::Headers headers = writer_headers();
    sync_protocol::Key vault_write;
    // Makes the write key depend on the vault's first byte, so that vaults 0x21 and 0x22 don't
    // share one.
    vault_write.data()[0] = vault[0];
    headers.emplace("nolvi-vault-write", sync_protocol::hex_lower(vault_write.span()));
    headers.emplace("nolvi-vault-root", hex(root));
    headers.emplace("nolvi-key-epoch", "0");
    std::string body = R"({"root":[)";
    for (std::size_t i = 0; i < root.size(); ++i) body += (i ? "," : "") + std::to_string(root[i]);
    body += R"(],"key_source":"derived"})";
    auto res = http.Put("/vaults/" + hex(vault) + "/root", headers, body, "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  // The default certificate is the [7,7] looked for in the request body. Tests pass another to
  // make the same step differ, or an empty one to leave it out.
  Result<HandoverAnswer> retire(RelayClient& c, const RootBytes& root, const RootBytes& parent,
                                const Bytes& certificate = {7, 7}) {
    return retire_root(c, wrapping_, root, parent, certificate);
  }

  // Parent, record and verifier are fixed, so the root, the epoch and the generation are all that
  // tell two hand-overs apart. Repeating a call with the same three values repeats the same
  // request.
  Result<HandoverAnswer> hand_over(RelayClient& c, const RootBytes& root, std::uint64_t epoch,
                                   const RootBytes& generation) {
    std::array<std::uint8_t, 32> verifier{};
    verifier.fill(0x33);
    return hand_over_root(c, wrapping_, root, id(0x70), generation, epoch, Bytes{5, 6}, verifier);
  }
};

// ---- Requests ----

TEST_F(LineageOpsTest, RequestsCarryTheCapabilityAndTheirBodiesInOrder) {
  put(id(0x11));
  put(id(0x12));
  vault(id(0x21), id(0x11));
  vault(id(0x22), id(0x12));
  RelayClient c = signed_in();

  EXPECT_EQ(describe(supersede_vault(c, wrapping_, id(0x21), id(0x22), Bytes{1, 2})), "ok");
  // Each root counts its own epochs from 0. The hand-over moves 0x12 to epoch 1 and leaves it
  // current; the retirement below moves 0x11 to its own epoch 1 and names 0x12 as current.
  EXPECT_EQ(describe(hand_over(c, id(0x12), 1, id(0x23))), "outcome 1 current=12");
  EXPECT_EQ(describe(retire(c, id(0x11), id(0x12))), "outcome 1 current=12");

  struct Expect {
    std::string target;
    std::string body;
  };
  // JSON carries bytes as decimal numbers, so ids(0x22) is 34 written sixteen times.
  const auto ids = [](std::uint8_t n) {
    std::string out = "[";
    for (int i = 0; i < 16; ++i) out += (i ? "," : "") + std::to_string(n);
    return out + "]";
  };
  const std::vector<Expect> expected = {
      {"/vaults/" + hex(id(0x21)) + "/supersede",
       R"({"successor":)" + ids(0x22) + R"(,"certificate":[1,2]})"},
      {"/roots/" + hex(id(0x12)) + "/handover",
       R"({"parent":)" + ids(0x70) + R"(,"generation":)" + ids(0x23) +
           R"(,"epoch":1,"key_source":"derived","record":[5,6],"write_verifier":[)" +
           [] {
             // 51 is 0x33, the byte hand_over() fills its 32-byte verifier with.
             std::string v;
             for (int i = 0; i < 32; ++i) v += (i ? "," : "") + std::string("51");
             return v;
           }() +
           "]}"},
      {"/roots/" + hex(id(0x11)) + "/retire",
       R"({"parent":)" + ids(0x12) + R"(,"certificate":[7,7]})"},
  };
  // Bodies are compared as text, not as parsed JSON, so a changed field order or an added space
  // fails here. The journal must hold exactly one request for each target, which also rules out a
  // silent second send.
  for (const Expect& x : expected) {
    SCOPED_TRACE(x.target);
    auto e = sent("POST", x.target);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(body_of(e[0]), x.body);
    EXPECT_EQ(header_of(e[0]["headers"], "nolvi-account-write"), capability_hex());
    EXPECT_EQ(header_of(e[0]["headers"], "nolvi-relay"), "2");
    EXPECT_EQ(header_of(e[0]["headers"], "content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(header_of(e[0]["headers"], "authorization"), "Bearer " + tokens_.access);
  }
}

// ---- Supersession ----

TEST_F(LineageOpsTest, SupersessionAnswers) {
  put(id(0x11));
  vault(id(0x21), id(0x11));
  vault(id(0x22), id(0x11));
  RelayClient c = signed_in();
  const std::string target = "/vaults/" + hex(id(0x21)) + "/supersede";
  // Has to succeed first: the relay then holds certificate {1} for this step, and it is against
  // this that the {2} below is refused.
  ASSERT_EQ(describe(supersede_vault(c, wrapping_, id(0x21), id(0x22), Bytes{1})), "ok");

  // The relay holds another certificate for this step: its own refusal.
  auto differs = supersede_vault(c, wrapping_, id(0x21), id(0x22), Bytes{2});
  ASSERT_FALSE(differs);
  EXPECT_EQ(untraced(differs.error()).kind(), Kind::LineageRefused);

  struct Case {
    std::string name;
    nlohmann::json rule;
    std::string expected;
  };
  // These answers come from the fault script. Both 409 cases must give the same error, so the body
  // of a conflict has no say in it. The 503 offers a wait of one second and still must not lead to
  // a second request.
  const std::vector<Case> cases = {
      {"an empty conflict",
       {{"status", 409}, {"body", ""}},
       "error: sync error: the relay refused the request (409 equivocation)"},
      {"a conflict of another kind",
       {{"status", 409}, {"body", R"({"kind":"reset_window"})"}},
       "error: sync error: the relay refused the request (409 equivocation)"},
      {"busy",
       {{"status", 503}, {"set_headers", {{"retry-after", "1"}}}},
       "error: sync error: the relay hit a server error, try again shortly"},
      {"an unreadable refusal",
       {{"status", 403}, {"body", "no"}},
       "error: sync error: the relay refused the request (403 foreign)"},
      {"gone",
       {{"status", 410}},
       "error: sync error: the relay's copy of this vault was replaced (410 gone)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    nlohmann::json rule = k.rule;
    rule["method"] = "POST";
    rule["path"] = target;
    faults({{"rules", {rule}}});
    // The journal already holds the requests sent above and in earlier rounds, so the count is
    // taken just before the call and only its growth is compared.
    const std::size_t before = sent("POST", target).size();
    EXPECT_EQ(describe(supersede_vault(c, wrapping_, id(0x21), id(0x22), Bytes{1})), k.expected);
    // Sent once, never re-issued.
    EXPECT_EQ(sent("POST", target).size(), before + 1);
  }
  // Covers all the calls above, including the 503 that came with a retry-after.
  EXPECT_TRUE(pauses_.empty());
}

// ---- Retire and hand-over ----

TEST_F(LineageOpsTest, RetireAndHandOverAnswersFromTheRelayItself) {
  // The epoch of root 0x11 runs through the whole test, so the order of calls matters. It starts
  // at 0, the refused hand-over to 5 leaves it there, the hand-over to 1 is taken, and the
  // retirement makes it 2. A step added in between would shift the later numbers.
  put(id(0x11));
  put(id(0x12));
  vault(id(0x21), id(0x11));
  RelayClient c = signed_in();

  // A hand-over must name the next epoch: any other is a lost
  // compare-and-set, reported as the relay's state.
  EXPECT_EQ(describe(hand_over(c, id(0x11), 5, id(0x24))),
            "conflict 0 current=11 successor=null key_source=derived");
  EXPECT_EQ(describe(hand_over(c, id(0x11), 1, id(0x24))), "outcome 1 current=11");
  // The same hand-over again is answered as it was.
  EXPECT_EQ(describe(hand_over(c, id(0x11), 1, id(0x24))), "outcome 1 current=11");

  // Retiring uses up an epoch like a hand-over does, so this gives 2, and the current root changes
  // from 0x11 to 0x12.
  EXPECT_EQ(describe(retire(c, id(0x11), id(0x12))), "outcome 2 current=12");
  // Retired in favour of another root already: the winner is named.
  EXPECT_EQ(describe(retire(c, id(0x11), id(0x13))),
            "conflict 2 current=12 successor=12 key_source=derived");
  // The same step with another certificate is refused over it.
  auto differs = retire(c, id(0x11), id(0x12), Bytes{9});
  ASSERT_FALSE(differs);
  EXPECT_EQ(untraced(differs.error()).kind(), Kind::LineageRefused);
  // No certificate at all.
  auto bare = retire(c, id(0x12), id(0x13), Bytes{});
  ASSERT_FALSE(bare);
  EXPECT_EQ(untraced(bare.error()).kind(), Kind::LineageRefused);
}

TEST_F(LineageOpsTest, RetireAndHandOverAnswersItCannotTakeAsTheRelayGaveThem) {
  put(id(0x11));
  RelayClient c = signed_in();
  const std::string target = "/roots/" + hex(id(0x11)) + "/retire";
  struct Case {
    std::string name;
    nlohmann::json rule;
    std::string expected;
  };
  // The bytes of id(0x11) as JSON: 0x11 is 17.
  const std::string id11 = [] {
    std::string out = "[";
    for (int i = 0; i < 16; ++i) out += (i ? "," : "") + std::string("17");
    return out + "]";
  }();
  // A conflict is lenient: its epoch alone is enough and the other fields read as null. As arrays
  // the two shapes order their fields differently: a conflict is current, epoch, key source,
  // successor, an outcome is epoch, current. A 409 that names a kind isn't taken as a conflict
  // even with an epoch in it, and an empty body is unreadable under 200 and 409 alike.
  const std::vector<Case> cases = {
      {"only an epoch",
       {{"status", 409}, {"body", R"({"epoch":3})"}},
       "conflict 3 current=null successor=null key_source=null"},
      {"a conflict as an array",
       {{"status", 409}, {"body", "[" + id11 + ",4,\"derived\",null]"}},
       "conflict 4 current=11 successor=null key_source=derived"},
      {"an outcome as an array",
       {{"status", 200}, {"body", "[6," + id11 + "]"}},
       "outcome 6 current=11"},
      {"an outcome without body",
       {{"status", 200}, {"body", ""}},
       "error: " + std::string(kUnreadable)},
      {"a conflict of another kind",
       {{"status", 409}, {"body", R"({"kind":"other","epoch":3})"}},
       "error: " + std::string(kUnreadable)},
      {"an empty conflict", {{"status", 409}, {"body", ""}}, "error: " + std::string(kUnreadable)},
      {"an unreadable refusal",
       {{"status", 403}, {"body", "no"}},
       "error: sync error: the relay refused the request (403 foreign)"},
      {"a suspension",
       {{"status", 403}, {"body", R"({"kind":"suspended","sentence":"Paused."})"}},
       "error: " + CommandError::account_suspended("Paused.").message()},
      {"busy",
       {{"status", 429}},
       "error: sync error: the relay is busy handling other requests, try again shortly"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    nlohmann::json rule = k.rule;
    rule["method"] = "POST";
    rule["path"] = target;
    faults({{"rules", {rule}}});
    const std::size_t before = sent("POST", target).size();
    EXPECT_EQ(describe(retire(c, id(0x11), id(0x12))), k.expected);
    // One more request and no second one, also for the 429: a retirement isn't re-issued by
    // itself.
    EXPECT_EQ(sent("POST", target).size(), before + 1);
  }

  faults({{"rules",
           {{{"method", "POST"},
             {"path", target},
             {"status", 403},
             {"body", R"({"kind":"account_write_refused"})"}}}}});
  // The flag belongs to the client and not to the answer. Checking it here shows that none of the
  // cases above set it, the 403 ones included, so the change seen below comes from this refusal.
  EXPECT_FALSE(c.account_write_refused);
  auto refused = retire(c, id(0x11), id(0x12));
  ASSERT_FALSE(refused);
  EXPECT_EQ(untraced(refused.error()).kind(), Kind::AccountWriteRefused);
  EXPECT_TRUE(c.account_write_refused);
}

// A password reset closes the account to lineage changes for a day; the
// refusal says so in its own words, not in those of deleting the account.
TEST_F(LineageOpsTest, AResetWindowRefusesAChangeOfTheSyncedCopy) {
  put(id(0x11));
  const std::string new_hash(64, 'b');
  httplib::Client http(relay().url());
  auto asked = http.Post("/auth/reset/request", nlohmann::json{{"email", kEmail}}.dump(),
                         "application/json");
  ASSERT_TRUE(asked && asked->status == 200);
  // The code exists only once the reset has been asked for, so the request above must come first.
  // The verifier is made from the same capability_ as before, which leaves the reset itself as the
  // reason for the refusals below.
  const nlohmann::json complete{{"email", kEmail},
                                {"token", spool_code(kEmail)},
                                {"new_auth_hash", new_hash},
                                {"account_verifier", sync_protocol::sha256(capability_.span())}};
  auto done = http.Post("/auth/reset/complete", complete.dump(), "application/json");
  ASSERT_TRUE(done && done->status == 200) << (done ? done->body : "no answer");
  // Logs in by hand, because the account now takes the new hash.
  RelayClient c = client(relay().url());
  auto tokens = login(c, kEmail, sync_protocol::SecretText(new_hash),
                      sync_protocol::sha256(capability_.span()));
  ASSERT_TRUE(tokens) << tokens.error().message();
  c.access_token = std::move(tokens->access_token);

  // Both calls are made, in this order, while the list is built, before the loop body runs. A
  // retirement and a hand-over must give the same sentence.
  for (auto r : {retire(c, id(0x11), id(0x12)), hand_over(c, id(0x11), 1, id(0x24))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "sync error: this account's password was reset less than 24 hours ago, so the "
              "vault's synced copy can't be changed until 24 hours have passed. Nothing was "
              "changed");
  }
  // No fault script is used here, so the relay itself answered 409. That same status can also
  // carry a HandoverConflict, yet this one has to come out as an error.
  EXPECT_EQ(sent("POST", "/roots/" + hex(id(0x11)) + "/retire").back()["status"], 409);
}

// This client has had no login. The ids were never stored on the relay either, so the sign-in
// message shows that the missing session is noticed first.
TEST_F(LineageOpsTest, WithoutASessionNothingIsSent) {
  RelayClient c = client(relay().url());
  for (const std::string& got :
       {describe(supersede_vault(c, wrapping_, id(1), id(2), Bytes{1})),
        describe(retire(c, id(1), id(2))), describe(hand_over(c, id(1), 1, id(3)))}) {
    EXPECT_EQ(got, "error: sync error: you're not signed in. Sign in first");
  }
  EXPECT_TRUE(sent("POST", "/roots/" + hex(id(1)) + "/retire").empty());
}

}  // namespace
}  // namespace nolvi::features::sync::relay_client::testing
