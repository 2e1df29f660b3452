// Token upkeep and successor offers against a real relay.

#include <gtest/gtest.h>

#include <sodium.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/drive/run/entry/entry.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "tests/client/features/sync/relay_client/relay_fixture.hpp"

namespace nolvi::features::sync::drive::run {
namespace {

using relay_client::testing::StoreRelayFixture;
using relay_client::testing::Tokens;

// Expiries below are written as offsets from this value, so the seconds a token has left are exact
// and don't depend on when the test runs.
constexpr std::int64_t kNowSecs = 1'800'000'000;  // the fixture client's clock

// A session lives in two places, the client in shared_ and the account row in store_. install()
// makes them agree, and the tests then check which of the two the upkeep changed and what the
// relay's journal saw.
class TokenUpkeepTest : public StoreRelayFixture {
 protected:
  // The session as sign-in leaves it: the account row's e-mail, origin and
  // refresh token, and the client's access token with `expiry`.
  Tokens install(std::optional<std::int64_t> expiry, const std::string& email = "ada@example.com",
                 const std::optional<std::array<std::uint8_t, 32>>& verifier = std::nullopt) {
    Tokens t = sign_in(email, std::string(64, 'a'), verifier);
    {
      // The inner block gives up the store lock before the client lock is taken, so the two are
      // never held together here.
      auto conn = store_->lock();
      EXPECT_TRUE(conn);
      // An UPDATE creates no row, so the account row with id 0 must be there before this runs.
      auto st = (*conn)->prepare(
          "UPDATE account SET email = ?1, session_origin = ?2, refresh_token = ?3 WHERE id = 0");
      EXPECT_TRUE(st && st->bind(1, std::string_view(email)) &&
                  st->bind(2, std::string_view(relay().url())) &&
                  st->bind(3, std::string_view(t.refresh)) && st->run());
    }
    // Token and expiry are set under one lock, so a reader of the client can't see the new token
    // with the old expiry.
    auto guard = shared_->lock();
    guard->access_token.emplace(t.access);
    guard->access_expiry = expiry;
    return t;
  }

  // EXPECT_TRUE records a failure and carries on, so the dereference needs its own guard. A
  // session without a refresh token also reads as nullopt.
  std::optional<std::string> row_token() {
    auto session = store_->installed_session();
    EXPECT_TRUE(session);
    if (!session || !session->refresh_token) return std::nullopt;
    return std::string(session->refresh_token->view());
  }

  // The target is compared whole, so "/vaults" doesn't count "/vaults/<id>/root". The journal
  // keeps growing through a test, which is why looping tests subtract an earlier count.
  std::size_t sent(std::string_view method, std::string_view target) {
    std::size_t n = 0;
    for (const auto& e : journal())
      if (e["method"] == method && e["target"] == target) ++n;
    return n;
  }

  Result<void> upkeep() { return session::refresh_token_if_expiring(*shared_, *store_); }
};

// ---- Token upkeep ----

TEST_F(TokenUpkeepTest, ATokenWithinTheMarginIsRefreshedOnceAndOneBeyondIsLeft) {
  struct Case {
    std::string name;
    std::int64_t left;
    std::size_t refreshes;
  };
  // The margin includes its end: a token expiring at kNowSecs + 120 is refreshed, and one second
  // more leaves it alone.
  const std::vector<Case> cases = {{"120 s left", 120, 1}, {"121 s left", 121, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case signs in under its own address, ada0 and then ada1, so the second doesn't reuse
    // the account of the first.
    Tokens t = install(kNowSecs + c.left, "ada" + std::to_string(n++) + "@example.com");
    // Counted after install(), so only what the upkeep sends enters the difference.
    const std::size_t before = sent("POST", "/auth/refresh");
    auto r = upkeep();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(sent("POST", "/auth/refresh") - before, c.refreshes);
    if (c.refreshes == 1) {
      // A refresh replaces both tokens: the new refresh token must reach the account row and the
      // new access token the client.
      EXPECT_NE(row_token(), t.refresh);
      EXPECT_NE(std::string(shared_->lock()->access_token->view()), t.access);
    } else {
      EXPECT_EQ(row_token(), t.refresh);
    }
  }
}

TEST_F(TokenUpkeepTest, WithoutAClientSessionAStoredOriginStillRefreshes) {
  // With 900 s left the expiry gives no reason to refresh, so the missing access token must be
  // what causes it.
  Tokens t = install(kNowSecs + 900);
  // The guard is a temporary that dies at the end of this statement, leaving the lock free for
  // upkeep().
  shared_->lock()->access_token.reset();
  auto r = upkeep();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sent("POST", "/auth/refresh"), 1u);
  EXPECT_NE(row_token(), t.refresh);
  EXPECT_TRUE(shared_->lock()->access_token);
}

// install() is not called, so neither the client nor the row has a session. Comparing the size of
// the whole journal catches a request of any kind.
TEST_F(TokenUpkeepTest, WithNoSessionAnywhereNothingIsSent) {
  const std::size_t before = journal().size();
  auto r = upkeep();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(journal().size(), before);
}

TEST_F(TokenUpkeepTest, AFailedRefreshIsForgivenOnlyWhileTheTokenLives) {
  struct Case {
    std::string name;
    std::int64_t left;
    bool succeeds;
  };
  // The relay fails alike in both cases; only the sign of the time left decides whether the upkeep
  // reports success or an error.
  const std::vector<Case> cases = {{"30 s before expiry", 30, true}, {"after expiry", -1, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tokens t = install(kNowSecs + c.left, "bo" + std::to_string(n++) + "@example.com");
    // The rule holds four 503 answers while one request is expected, so a retry would also fail
    // and show up in the count.
    faults({{"rules", {{{"path", "/auth/refresh"}, {"status", 503}, {"count", 4}}}}});
    const std::size_t before = sent("POST", "/auth/refresh");
    log::CaptureLog capture;
    auto r = upkeep();
    EXPECT_EQ(sent("POST", "/auth/refresh") - before, 1u);
    // A failed refresh must leave the stored refresh token as it was, or the next attempt would
    // have nothing valid to present.
    EXPECT_EQ(row_token(), t.refresh);
    bool logged = false;
    for (const auto& e : capture.events()) {
      if (e.message == "proactive refresh failed; the current access token is still live") {
        logged = true;
        EXPECT_EQ(e.level, log::Level::Debug);
        EXPECT_TRUE(e.field("error"));
      }
    }
    // The forgiving message belongs to the live token only; with the token expired the error is
    // returned instead of being logged this way.
    EXPECT_EQ(logged, c.succeeds);
    if (c.succeeds) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      // Checks that the error comes from the refresh itself and not from a client lock that an
      // earlier step poisoned.
      EXPECT_NE(r.error().message(), "sync error: relay client lock poisoned");
    }
    // One request uses one of the four faults, so the remaining three would reach the next case
    // unless the rules are emptied.
    faults({{"rules", nlohmann::json::array()}});
  }
}

TEST_F(TokenUpkeepTest, APoisonedClientLockFailsTheUpkeep) {
  try {
    // The guard has to be alive when the exception is thrown: its destructor runs during
    // unwinding, and that is what poisons the lock.
    auto guard = shared_->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto r = upkeep();
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), "relay client lock poisoned");
}

// ---- Successor offers ----

db::VaultId id_of(std::uint8_t b) {
  // Every byte is b, so ids built from different values differ and are easy to recognise in
  // output.
  db::VaultId v{};
  v.fill(b);
  return v;
}

std::string hex(const std::uint8_t* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // The high four bits come first: 0xab gives 10 and 11, hence "ab", and 0x0a keeps its leading
    // zero as "0a".
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// Going through int makes the JSON an array of numbers, so an id of 0x0a bytes becomes [10, 10,
// ...].
nlohmann::json id_json(const db::VaultId& id) { return std::vector<int>(id.begin(), id.end()); }

// Adds an account capability to the signed-in session, which lets a test build vaults and their
// succession on the relay with call(), bind() and supersede() before it asks for an offer.
class SuccessorOfferTest : public TokenUpkeepTest {
 protected:
  static constexpr std::string_view kLocal = "work";

  void SetUp() override {
    TokenUpkeepTest::SetUp();
    for (std::size_t i = 0; i < cap_.size(); ++i) cap_[i] = i % 2 == 0 ? 1 : 0xab;
    std::array<std::uint8_t, 32> verifier{};
    // Sign-in hands over only the SHA-256 of the capability, while call() sends the capability
    // itself in hex. The two must come from the same cap_, so it is filled first.
    crypto_hash_sha256(verifier.data(), cap_.data(), cap_.size());
    // 900 s is far beyond the 120 s margin, so a refresh seen in these tests has another cause
    // than expiry.
    tokens_ = install(kNowSecs + 900, "ann@example.com", verifier);
  }

  // A relay call of the signed-in account with its account-write capability.
  int call(const std::string& method, const std::string& path, const nlohmann::json& body,
           httplib::Headers extra = {}) {
    httplib::Client http(relay().url());
    httplib::Headers h{{"authorization", "Bearer " + tokens_.access},
                       {"nolvi-account-write", hex(cap_.data(), cap_.size())}};
    // Headers is a multimap: insert adds to the two headers above and doesn't replace them.
    h.insert(extra.begin(), extra.end());
    auto res = method == "PUT" ? http.Put(path, h, body.dump(), "application/json")
                               : http.Post(path, h, body.dump(), "application/json");
    EXPECT_TRUE(res);
    // No response becomes 0, which can't equal the 200 that callers assert.
    return res ? res->status : 0;
  }

  // Binds `vault` to a fresh root `root`, with a vault-write capability of its own.
  void bind(const db::VaultId& vault, const db::VaultId& root, std::uint8_t write) {
    const std::string r = hex(root.data(), root.size());
    // The root is stored first because the vault's binding below refers to it by id.
    ASSERT_EQ(call("PUT", "/roots/" + r,
                   {{"blob", nlohmann::json::array({9})},
                    {"kit_wrap", nlohmann::json::array()},
                    {"certificate", nullptr},
                    {"founding", nullptr}},
                   {{"nolvi-key-epoch", "0"}, {"nolvi-kit-generation", "0"}}),
              200);
    std::array<std::uint8_t, 32> wcap{};
    // Callers pass a different `write` for each vault, so no two vaults share a capability.
    for (std::size_t i = 0; i < wcap.size(); ++i) wcap[i] = i % 2 == 0 ? write : 0xcd;
    ASSERT_EQ(call("PUT", "/vaults/" + hex(vault.data(), vault.size()) + "/root",
                   {{"root", id_json(root)}, {"key_source", "derived"}},
                   {{"nolvi-key-epoch", "0"},
                    {"nolvi-vault-write", hex(wcap.data(), wcap.size())},
                    {"nolvi-vault-root", r}}),
              200);
  }

  void supersede(const db::VaultId& old_vault, const db::VaultId& successor) {
    // The request goes to the old vault's path and the successor travels in the body; swapping
    // them would reverse the succession.
    ASSERT_EQ(
        call("POST", "/vaults/" + hex(old_vault.data(), old_vault.size()) + "/supersede",
             {{"successor", id_json(successor)}, {"certificate", nlohmann::json::array({1})}}),
        200);
  }

  // Raises the two flags an offer clears.
  void raise_moot_flags() {
    ASSERT_TRUE(state_.record_relay_verdict(kLocal, state::RelayVerdict::RootMismatch));
    ASSERT_TRUE(state_.record_relay_verdict(kLocal, state::RelayVerdict::RelayLost));
  }

  Result<void> offer(const db::VaultId& vault) {
    // The entry() method below doesn't hide the namespace here, since a name before :: is looked
    // up only among namespaces and types.
    return entry::offer_successor(state_, *shared_, *store_, kLocal, vault);
  }

  // Returns a copy, so one taken before an offer can be compared as a whole with one taken after
  // it.
  state::VaultSyncEntry entry() { return state_.clone_vault_entry(kLocal).value(); }

  std::array<std::uint8_t, 32> cap_{};
  Tokens tokens_;
  state::SyncState state_;
  const db::VaultId a_ = id_of(0x0a), b_ = id_of(0x0b);
};

TEST_F(SuccessorOfferTest, ANamedSuccessorOffersARejoinOnceAndClearsTheMootFlags) {
  bind(a_, id_of(1), 1);
  bind(b_, id_of(2), 2);
  supersede(a_, b_);
  raise_moot_flags();
  log::CaptureLog capture;
  auto r = offer(a_);
  ASSERT_TRUE(r) << r.error().message();
  auto e = entry();
  EXPECT_TRUE(e.vault_lineage_replaced);
  EXPECT_FALSE(e.vault_root_mismatch);
  EXPECT_FALSE(e.vault_relay_lost);
  bool logged = false;
  for (const auto& ev : capture.events()) {
    if (ev.message ==
        "the relay names a successor for this generation — offering a rejoin, not a restart") {
      logged = true;
      EXPECT_EQ(ev.level, log::Level::Info);
      EXPECT_EQ(ev.field("local_id"), "work");
    }
  }
  EXPECT_TRUE(logged);
  // One listing was enough to find the successor.
  EXPECT_EQ(sent("GET", "/vaults"), 1u);

  // An offer on the table asks the relay nothing more.
  ASSERT_TRUE(offer(a_));
  EXPECT_EQ(sent("GET", "/vaults"), 1u);
}

TEST_F(SuccessorOfferTest, AnIndexWithoutASuccessorForTheVaultChangesNothing) {
  bind(a_, id_of(1), 1);
  bind(b_, id_of(2), 2);
  supersede(a_, b_);
  raise_moot_flags();
  const auto before = entry();
  // B is listed, but it is A that names a successor.
  ASSERT_TRUE(offer(b_));
  EXPECT_EQ(entry(), before);
  // A vault the index does not hold at all.
  ASSERT_TRUE(offer(id_of(0x0c)));
  EXPECT_EQ(entry(), before);
  // Neither call left an offer behind, so each asked the relay again, unlike a repeat after a
  // successful offer.
  EXPECT_EQ(sent("GET", "/vaults"), 2u);
}

TEST_F(SuccessorOfferTest, ARefusedSessionGetsOneRefreshAndOneMoreListing) {
  bind(a_, id_of(1), 1);
  bind(b_, id_of(2), 2);
  supersede(a_, b_);
  // The single 401 meets the first listing; the second, sent after the refresh, gets the relay's
  // real answer.
  faults({{"rules", {{{"method", "GET"}, {"path", "/vaults"}, {"status", 401}, {"count", 1}}}}});
  auto r = offer(a_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sent("POST", "/auth/refresh"), 1u);
  EXPECT_EQ(sent("GET", "/vaults"), 2u);
  EXPECT_TRUE(entry().vault_lineage_replaced);
}

TEST_F(SuccessorOfferTest, ARefusedSecondListingIsDropped) {
  // Two 401 answers refuse the first listing and the one after the refresh. A third request would
  // get through and break the count of 2 below.
  faults({{"rules", {{{"method", "GET"}, {"path", "/vaults"}, {"status", 401}, {"count", 2}}}}});
  raise_moot_flags();
  const auto before = entry();
  // The refusal is not an error for the caller: the offer succeeds and simply changes nothing.
  ASSERT_TRUE(offer(a_));
  EXPECT_EQ(sent("POST", "/auth/refresh"), 1u);
  EXPECT_EQ(sent("GET", "/vaults"), 2u);
  EXPECT_EQ(entry(), before);
}

TEST_F(SuccessorOfferTest, AStoppedRelayChangesNoFlagAndFailsNothing) {
  raise_moot_flags();
  const auto before = entry();
  // Stopped only now, because SetUp needs a running relay to sign in.
  relay().terminate();
  ASSERT_TRUE(offer(a_));
  EXPECT_EQ(entry(), before);
}

TEST_F(SuccessorOfferTest, APoisonedStateFailsTheOffer) {
  try {
    // Poisons the entries lock by throwing while the guard is held. Unlike a relay failure, this
    // must reach the caller.
    auto guard = state_.entries.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto r = offer(a_);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), "sync-state lock poisoned");
}

TEST_F(SuccessorOfferTest, TheLockedFormListsWithTheCallersClient) {
  bind(a_, id_of(1), 1);
  bind(b_, id_of(2), 2);
  supersede(a_, b_);
  {
    auto guard = shared_->lock();
    // The caller already holds the client lock and passes the client in, so this form must work
    // with it and not lock shared_ again.
    ASSERT_TRUE(entry::offer_successor_with_client(state_, kLocal, a_, *guard));
  }
  EXPECT_TRUE(entry().vault_lineage_replaced);
  EXPECT_EQ(sent("POST", "/auth/refresh"), 0u);
}

}  // namespace
}  // namespace nolvi::features::sync::drive::run
