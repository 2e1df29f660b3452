// Deleting the account at a real relay: the request, and the session
// refresh when the relay no longer takes the access token.

#include <gtest/gtest.h>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "tests/client/features/sync/relay_client/relay_fixture.hpp"

namespace nolvi::features::sync::account {
namespace {

// Runs delete_remote_account against the relay fixture and checks the exact sequence of requests
// that reached it. SetUp signs in, then puts the email, relay origin and refresh token in the
// account row and the access token in the shared state, so the call finds a live session. Each
// test notes the journal length, makes the call and compares just the entries added after that
// point.
constexpr const char* kEmail = "alice@example.com";

class RemoteAccountDeletion : public relay_client::testing::StoreRelayFixture {
 protected:
  void SetUp() override {
    StoreRelayFixture::SetUp();
    auto origin = relay_client::relay_origin(relay().url());
    ASSERT_TRUE(origin);
    tokens_ = sign_in(kEmail, hash_);
    auto conn = store_->lock();
    ASSERT_TRUE(conn);
    auto st = (*conn)->prepare(
        "UPDATE account SET email = ?1, session_origin = ?2, refresh_token = ?3 WHERE id = 0");
    ASSERT_TRUE(st && st->bind(1, std::string_view(kEmail)) &&
                st->bind(2, std::string_view(*origin)) &&
                st->bind(3, std::string_view(tokens_.refresh)) && st->run());
    // The client believes its access token good for an hour.
    auto guard = shared_->lock();
    guard->access_token.emplace(tokens_.access);
    // Expiry is set far enough ahead that the client sends its stored token without refreshing
    // first, so a stale token shows up as a 401 from the relay.
    guard->access_expiry = kNow.count() + 3600;
  }

  Result<void> remove() {
    return delete_remote_account(*shared_, *store_, sync_protocol::SecretText(hash_));
  }

  // "<method> <target> <status>" of every request after the first `from`.
  std::vector<std::string> sent_since(std::size_t from) {
    std::vector<std::string> out;
    auto all = journal();
    for (std::size_t i = from; i < all.size(); ++i)
      out.push_back(all[i]["method"].get<std::string>() + " " +
                    all[i]["target"].get<std::string>() + " " +
                    std::to_string(all[i]["status"].get<int>()));
    return out;
  }

  const std::string hash_ = std::string(64, 'c');
  relay_client::testing::Tokens tokens_;
};

TEST_F(RemoteAccountDeletion, TheAccountIsDeletedWithItsAuthHash) {
  const std::size_t before = journal().size();
  auto r = remove();
  ASSERT_TRUE(r) << r.error().message();
  // The exact match also shows that no refresh is sent while the token is still accepted.
  EXPECT_EQ(sent_since(before), (std::vector<std::string>{"DELETE /account 200"}));
  const nlohmann::json body = nlohmann::json::parse(body_of(journal().back()));
  // Comparing the whole object means an extra field in the body fails the test too.
  EXPECT_EQ(body, (nlohmann::json{{"auth_hash", hash_}}));
}

TEST_F(RemoteAccountDeletion, AnExpiredAccessTokenIsRefreshedOnceThenTheDeleteSent) {
  // The relay's clock moves past the access token's life, not the client's.
  advance_clock(1000);
  const std::size_t before = journal().size();
  auto r = remove();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sent_since(before),
            (std::vector<std::string>{"DELETE /account 401", "POST /auth/refresh 200",
                                      "DELETE /account 200"}));
}

TEST_F(RemoteAccountDeletion, ASecond401IsTheResult) {
  // The rule answers two DELETE requests with 401, so the retry fails even though the refresh
  // before it succeeded. With a count of 1 the retry would go through. The three journal entries
  // show that the second 401 starts no further refresh.
  faults(
      {{"rules", {{{"method", "DELETE"}, {"path", "/account"}, {"status", 401}, {"count", 2}}}}});
  const std::size_t before = journal().size();
  auto r = remove();
  ASSERT_FALSE(r);
  EXPECT_TRUE(relay_client::is_unauthorized(r.error())) << r.error().message();
  EXPECT_EQ(sent_since(before),
            (std::vector<std::string>{"DELETE /account 401", "POST /auth/refresh 200",
                                      "DELETE /account 401"}));
}

}  // namespace
}  // namespace nolvi::features::sync::account
