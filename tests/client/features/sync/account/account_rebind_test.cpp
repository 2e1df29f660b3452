// Moving the account's credential to another relay origin, against a real
// relay: the session-refresh retry around the rebind, and the suspension
// notice every relay call keeps.

#include <gtest/gtest.h>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "sync-protocol/hex.hpp"
#include "tests/client/features/sync/relay_client/relay_fixture.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::account {
namespace {

using sync_protocol::SecretText;

constexpr const char* kEmail = "alice@example.com";
// Goes into the derived keys and the rebind request. The requests in the journal still go to the
// fixture's relay at origin_.
constexpr std::string_view kNewOrigin = "https://new.example:443";

// The hash that the relay knows the account by, derived for one origin. The same password gives
// another hash for another origin, which is why moving needs a rebind. The password must stay the
// one that move() passes.
std::string auth_hex(std::string_view origin) {
  // A named string because the ByteView below only points at its bytes.
  const std::string pw = "correct horse";
  auto keys = sync_protocol::derive::password_keys(
      kEmail, sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()),
      1, origin);
  EXPECT_TRUE(keys);
  return sync_protocol::hex_lower(keys->auth_hash.span());
}

class RebindCredential : public relay_client::testing::StoreRelayFixture {
 protected:
  // Signs in at the relay under the old origin's hash, then writes that session to the store, so
  // that the client starts out as an account already signed in there. The base SetUp must run
  // first, since the relay and the store are used right after it.
  void SetUp() override {
    StoreRelayFixture::SetUp();
    auto o = relay_client::relay_origin(relay().url());
    ASSERT_TRUE(o);
    origin_ = *o;
    hash_ = auth_hex(origin_);
    tokens_ = sign_in(kEmail, hash_);
    auto conn = store_->lock();
    ASSERT_TRUE(conn);
    auto st = (*conn)->prepare(
        "UPDATE account SET email = ?1, session_origin = ?2, refresh_token = ?3 WHERE id = 0");
    // The chain stops at the first bind that fails, so the update runs only with all three values
    // in place.
    ASSERT_TRUE(st && st->bind(1, std::string_view(kEmail)) &&
                st->bind(2, std::string_view(origin_)) &&
                st->bind(3, std::string_view(tokens_.refresh)) && st->run());
  }

  // The client holds the session's access token, expiring `in` seconds
  // from the client's fixed now.
  void access_for(std::int64_t in) {
    // One guard covers both fields, so the token and its expiry change together.
    auto guard = shared_->lock();
    guard->access_token.emplace(tokens_.access);
    guard->access_expiry = kNow.count() + in;
  }

  // Moves from the relay's own origin to kNewOrigin with the stored session.
  Result<DerivedCredential> move() {
    return rebind_credential(kEmail, SecretText("correct horse"), origin_, kNewOrigin, *shared_,
                             *store_);
  }

  // "<target> <status>" of every request after the first `from`.
  std::vector<std::string> sent_since(std::size_t from) {
    std::vector<std::string> out;
    auto all = journal();
    for (std::size_t i = from; i < all.size(); ++i)
      out.push_back(all[i]["target"].get<std::string>() + " " +
                    std::to_string(all[i]["status"].get<int>()));
    return out;
  }

  // The relay's origin as relay_origin gives it, and below it the hash and the session tokens that
  // belong to it.
  std::string origin_;
  std::string hash_;
  relay_client::testing::Tokens tokens_;
};

TEST_F(RebindCredential, ARefusedSessionIsRefreshedAndTheRebindSentOnceMore) {
  // An hour is long enough that no refresh comes first, so the refresh seen below is caused by the
  // 401.
  access_for(3600);
  // Raised beforehand; otherwise the check at the end would pass without anything being cleared.
  store_->record_suspension("earlier");
  // The rule answers only the first rebind; the second one reaches the relay and gets its 200.
  faults({{"rules", {{{"method", "POST"}, {"path", "/auth/rebind"}, {"status", 401}}}}});
  // The journal already holds the sign-in from SetUp, so the requests are counted from here.
  const std::size_t before = journal().size();
  auto r = move();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sent_since(before), (std::vector<std::string>{"/auth/rebind 401", "/auth/refresh 200",
                                                          "/auth/rebind 200"}));
  EXPECT_EQ(r->kdf_version, 1);
  // The credential handed back is the one for the old origin, as hash_ was derived from origin_.
  EXPECT_EQ(sync_protocol::hex_lower(r->keys.auth_hash.span()), hash_);
  // The last request is the repeated rebind. It must carry the old hash as well as the new one.
  const std::string body = body_of(journal().back());
  EXPECT_NE(body.find(hash_), std::string::npos);
  EXPECT_NE(body.find(auth_hex(kNewOrigin)), std::string::npos);
  // The call succeeded: the notice is cleared.
  EXPECT_FALSE(store_->suspension_notice().raised);
}

TEST_F(RebindCredential, AFailedRefreshIsTheResultAndNothingIsSentAgain) {
  access_for(3600);
  // Both the rebind and the refresh that follows it are refused, with different statuses so that
  // the two errors can be told apart.
  faults({{"rules",
           {{{"method", "POST"}, {"path", "/auth/rebind"}, {"status", 401}},
            {{"method", "POST"}, {"path", "/auth/refresh"}, {"status", 500}}}}});
  const std::size_t before = journal().size();
  auto r = move();
  ASSERT_FALSE(r);
  EXPECT_EQ(sent_since(before),
            (std::vector<std::string>{"/auth/rebind 401", "/auth/refresh 500"}));
  // The caller must see the failed refresh, a 500, and not the 401 that led to it, which would
  // read as a refused session.
  EXPECT_FALSE(relay_client::is_unauthorized(r.error())) << r.error().message();
}

TEST_F(RebindCredential, ATokenAboutToExpireIsRefreshedFirst) {
  // 100 seconds left is already too close to expiry, while the 3600 of the other tests is not. The
  // token is renewed before the rebind, so no 401 comes first.
  access_for(100);
  const std::size_t before = journal().size();
  auto r = move();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sent_since(before),
            (std::vector<std::string>{"/auth/refresh 200", "/auth/rebind 200"}));
}

TEST(SuspensionTracking, TheNoticeFollowsEachOutcome) {
  test::TempDir dir;
  auto store = open_or_degrade(dir.path(), kernel::exhaustion::ExhaustionState());
  const CommandError unauthorized = CommandError::sync("relay session unauthorized (401)");
  struct Case {
    std::string name;
    // The inner optional is the sentence: an outer value with an empty inside would be a notice
    // without one.
    std::optional<std::optional<std::string>> before;  // none: no notice
    Result<void> outcome;
    bool raised;
    std::optional<std::string> sentence;
  };
  // Three outcomes change the notice: success and a refused session clear it, a suspension raises
  // it. A suspension that brings no sentence must not erase one already known. Other failures say
  // nothing about the account and leave the notice as it was. A traced error has to act like the
  // error it wraps.
  const std::vector<Case> cases = {
      {"success clears", std::optional<std::string>("old"), {}, false, std::nullopt},
      {"a suspension is recorded", std::nullopt,
       std::unexpected(CommandError::account_suspended("over quota")), true, "over quota"},
      {"a traced suspension is recorded", std::nullopt,
       std::unexpected(CommandError::traced("abc", CommandError::account_suspended(std::nullopt))),
       true, std::nullopt},
      {"a suspension without a sentence keeps the one given", std::optional<std::string>("old"),
       std::unexpected(CommandError::account_suspended(std::nullopt)), true, "old"},
      {"a refused session clears", std::optional<std::string>("old"), std::unexpected(unauthorized),
       false, std::nullopt},
      {"a traced refused session clears", std::optional<std::string>("old"),
       std::unexpected(CommandError::traced("abc", unauthorized)), false, std::nullopt},
      {"any other failure leaves it", std::optional<std::string>("old"),
       std::unexpected(CommandError::sync("the relay is down")), true, "old"},
      {"any other failure leaves none", std::nullopt,
       std::unexpected(CommandError::sync("the relay is down")), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one store, so what the last one left has to go first.
    store->clear_suspension_notice();
    if (c.before) store->record_suspension(*c.before);
    track_suspension(*store, c.outcome);
    const auto notice = store->suspension_notice();
    EXPECT_EQ(notice.raised, c.raised);
    EXPECT_EQ(notice.sentence, c.sentence);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::account
