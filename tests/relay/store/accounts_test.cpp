/*
 * Runs the same account rules against every backend in Backends: registration and its codes,
 * invitations, sessions with their token pairs, and garbage collection. Time is an argument of the
 * calls that depend on it, so expiry is reached by passing a later number and never by waiting.
 * reg and pair build the inputs, and within a test each step relies on the state the earlier ones
 * left in the store.
 */
#include "relay/store_conformance/backends.hpp"

namespace nolvi::relay::conformance {

template <class B>
class AccountsConformance : public StoreConformance<B> {};
TYPED_TEST_SUITE(AccountsConformance, Backends);

namespace {

// With the default now of 1000 the code expires at 2800 and allows 5 tries. No invitation is given
// or required unless the caller changes those fields.
Registration reg(std::string email, std::uint8_t code, std::int64_t now = 1000) {
  return Registration{std::move(email),
                      "$argon2id$stand-in",
                      Instance{1, 2, 3},
                      CodeSpec{d(code), now + 1800, 5},
                      std::nullopt,
                      false,
                      now};
}

// With now in seconds, the access token lasts 15 minutes and the refresh token 60 days.
TokenPair pair(std::uint8_t access, std::uint8_t refresh, std::int64_t now) {
  return TokenPair{d(access), d(refresh), now + 900, now + 5'184'000};
}

}  // namespace

TYPED_TEST(AccountsConformance, RegistrationAndVerificationByCode) {
  Store& s = *this->store;
  auto r = s.register_account(reg("a@x", 7));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->outcome, RegisterOutcome::Pending);
  // Four misses leave the last try; the fifth miss spends it.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(*s.verify_address(r->account_id, d(9), 1001));
  // The star unwraps the result of the call, so the check is on the answer inside it: whether the
  // code was accepted.
  EXPECT_TRUE(*s.verify_address(r->account_id, d(7), 1001));
  auto a = *s.account_by_email("a@x");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->verified);
  EXPECT_EQ(a->instance, (Instance{1, 2, 3}));

  auto again = s.register_account(reg("a@x", 8));
  EXPECT_EQ(again->outcome, RegisterOutcome::AlreadyVerified);

  auto b = s.register_account(reg("b@x", 7));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(*s.verify_address(b->account_id, d(9), 1001));
  EXPECT_FALSE(*s.verify_address(b->account_id, d(7), 1001)) << "tries used up";
  auto c = s.register_account(reg("c@x", 7));
  // 2800 is exactly the expiry, so a code holds only strictly before it.
  EXPECT_FALSE(*s.verify_address(c->account_id, d(7), 1000 + 1800)) << "expired";
}

TYPED_TEST(AccountsConformance, InvitationsAreSpentOnce) {
  Store& s = *this->store;
  ASSERT_TRUE(s.add_invitation(d(1), 5).has_value());
  auto with = [](std::string email, std::optional<Digest32> inv) {
    auto r = reg(std::move(email), 3);
    r.invitation = inv;
    r.invitation_required = true;
    return r;
  };
  EXPECT_EQ(s.register_account(with("a@x", std::nullopt))->outcome,
            RegisterOutcome::InvitationRefused);
  EXPECT_EQ(s.register_account(with("a@x", d(2)))->outcome, RegisterOutcome::InvitationRefused);
  // The same address goes through after two refusals, so a refused try neither takes the address
  // nor spends the invitation.
  EXPECT_EQ(s.register_account(with("a@x", d(1)))->outcome, RegisterOutcome::Pending);
  EXPECT_EQ(s.register_account(with("b@x", d(1)))->outcome, RegisterOutcome::InvitationRefused);
  EXPECT_FALSE(*s.account_by_email("b@x"));
}

TYPED_TEST(AccountsConformance, RotationSpendsAndAReplayEndsTheFamily) {
  Store& s = *this->store;
  auto id = s.create_verified("a@x", "$argon2id$stand-in", Instance{}, 100);
  ASSERT_TRUE(id.has_value());
  std::vector<std::uint8_t> verifier(32, 4);
  ASSERT_TRUE(s.open_session(*id, verifier, pair(1, 2, 100), 100).has_value());
  EXPECT_EQ((*s.account_by_email("a@x"))->verifier, verifier);
  ASSERT_TRUE(s.open_session(*id, std::nullopt, pair(11, 12, 100), 100).has_value());
  EXPECT_EQ((*s.account_by_email("a@x"))->verifier, verifier) << "kept without a new one";

  EXPECT_TRUE(*s.bearer(d(1), 100));
  // The pair was made at 100, so its access token ends at exactly 1000, the first moment it no
  // longer counts.
  EXPECT_FALSE(*s.bearer(d(1), 100 + 900)) << "expired";
  EXPECT_FALSE(*s.bearer(d(2), 100)) << "a refresh token is no bearer";

  auto r = s.rotate(d(2), pair(3, 4, 200), 200);
  EXPECT_EQ(r->outcome, RefreshOutcome::Rotated);
  EXPECT_TRUE(*s.bearer(d(3), 200));
  // d(2) was spent by the rotation above. Showing it again ends the whole family, so d(3) stops
  // working as a bearer and d(4), never used, is Refused and not Rotated.
  EXPECT_EQ(s.rotate(d(2), pair(5, 6, 300), 300)->outcome, RefreshOutcome::Replayed);
  EXPECT_FALSE(*s.bearer(d(3), 300)) << "the family ended";
  EXPECT_EQ(s.rotate(d(4), pair(7, 8, 300), 300)->outcome, RefreshOutcome::Refused);
  EXPECT_EQ(s.rotate(d(99), pair(9, 10, 300), 300)->outcome, RefreshOutcome::Refused);
  EXPECT_TRUE(*s.bearer(d(11), 300)) << "another session lives on";

  ASSERT_TRUE(*s.set_suspended("a@x", true, "why"));
  EXPECT_EQ(s.rotate(d(12), pair(13, 14, 300), 300)->outcome, RefreshOutcome::Suspended);
  // Suspension stops rotation but not the lookup: the bearer is still found, and a caller has to
  // read account.suspended to turn it away.
  auto b = *s.bearer(d(11), 300);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->account.suspended);
  EXPECT_EQ(b->account.sentence, "why");
  ASSERT_TRUE(s.end_session(b->session_id).has_value());
  EXPECT_FALSE(*s.bearer(d(11), 300));
  EXPECT_FALSE(*s.set_suspended("nobody@x", true, std::nullopt));
}

// An unverified account goes with what it holds (its code, a session), and
// is counted once.
TYPED_TEST(AccountsConformance, AnUnverifiedAccountIsCountedOnceWithWhatGoesWithIt) {
  Store& s = *this->store;
  auto r = reg("u@x", 7);
  r.code.expires_at = r.now + 30 * 24 * 3600;
  const auto id = s.register_account(r)->account_id;
  ASSERT_TRUE(s.open_session(id, std::nullopt, pair(1, 2, 1000), 1000));
  // Registered at 1000, the account goes at exactly kUnverifiedKeep later, so that bound is
  // inclusive.
  const auto n = *s.collect_garbage(1000 + kUnverifiedKeep, false);
  EXPECT_EQ(n.accounts, 1);
  EXPECT_FALSE(*s.account_by_email("u@x"));
}

}  // namespace nolvi::relay::conformance
