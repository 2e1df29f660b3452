/*
 * Takes a store through password resets, from the request to completion, undo or cancellation, and
 * through the rebinding, deletion and garbage collection that have to respect them. The tests
 * start from the account and session that fixture makes, and build their requests with start,
 * completion and pair, which turn small numbers into codes and tokens. Time is an argument in
 * seconds, so a deadline is reached by passing a number and not by waiting. Steps within a test
 * build on each other: codes get burned, spent or replaced on the way, so their order matters.
 */
#include "relay/store_conformance/backends.hpp"

namespace nolvi::relay::conformance {

template <class B>
class ResetsConformance : public StoreConformance<B> {};
TYPED_TEST_SUITE(ResetsConformance, Backends);

namespace {

constexpr std::int64_t kDay = 24 * 3600;

// The access token lives 900 seconds and the refresh token 60 days, so a test can outlast the
// first while the second is still good.
TokenPair pair(std::uint8_t access, std::uint8_t refresh, std::int64_t now) {
  return TokenPair{d(access), d(refresh), now + 900, now + 60 * kDay};
}

// Reset code `code`, cancel code `cancel`, filed at `now`.
ResetStart start(std::int64_t account, std::uint8_t code, std::uint8_t cancel, std::int64_t now) {
  // The code lasts 1800 seconds and five tries, the cancel code a day. Filed at 200, the code is
  // already refused at 2000 itself.
  return ResetStart{account, CodeSpec{d(code), now + 1800, 5}, d(cancel), now + kDay, now};
}

// `tokens` fills the verifier and names two tokens, itself and the next number, so callers keep
// their values at least two apart: 10, 20, 30.
ResetCompletion completion(std::int64_t account, std::uint8_t code, std::string password,
                           std::uint8_t tokens, std::int64_t now) {
  return ResetCompletion{account,
                         d(code),
                         std::move(password),
                         std::vector<std::uint8_t>(32, tokens),
                         pair(tokens, tokens + 1, now),
                         now + kDay,
                         now};
}

// An account "a@x" with password "old", verifier 1s and one session whose
// access token is d(1).
std::int64_t fixture(Store& s) {
  // The function returns a value, which gtest's ASSERT macros do not allow, hence the EXPECTs.
  auto id = s.create_verified("a@x", "old", Instance{}, 0);
  EXPECT_TRUE(id.has_value());
  EXPECT_TRUE(s.open_session(*id, std::vector<std::uint8_t>(32, 1), pair(1, 2, 0), 0));
  return *id;
}

}  // namespace

TYPED_TEST(ResetsConformance, CompletionReplacesTheCredentialAndOpensTheWindow) {
  Store& s = *this->store;
  const std::int64_t id = fixture(s);
  ASSERT_TRUE(s.begin_reset(start(id, 7, 70, 100)));
  // Four misses leave the last try; the fifth burns the code.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(*s.complete_reset(completion(id, 9, "new", 10, 101)));
  // The right code, and still in time: it is refused because the misses used up its tries.
  EXPECT_FALSE(*s.complete_reset(completion(id, 7, "new", 10, 101)));
  EXPECT_EQ((*s.account_by_email("a@x"))->password_hash, "old");

  ASSERT_TRUE(s.begin_reset(start(id, 8, 80, 200)));
  EXPECT_FALSE(*s.complete_reset(completion(id, 8, "new", 10, 200 + 1800))) << "expired";
  // The same code filed again counts as a new request with its own deadline, 2100.
  ASSERT_TRUE(s.begin_reset(start(id, 8, 81, 300)));
  auto done = *s.complete_reset(completion(id, 8, "new", 10, 301));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->account.password_hash, "new");
  EXPECT_EQ(done->account.verifier, std::vector<std::uint8_t>(32, 10));
  EXPECT_EQ(done->account.reset_window_until, 301 + kDay);
  // Token d(1) would run until 900, so at 301 only the revocation explains the refusal.
  EXPECT_FALSE(*s.bearer(d(1), 301)) << "earlier sessions revoked";
  EXPECT_TRUE(*s.bearer(d(10), 301));
  EXPECT_FALSE(*s.complete_reset(completion(id, 8, "newer", 20, 302))) << "spent";
}

TYPED_TEST(ResetsConformance, UndoOnceInSevenDays) {
  Store& s = *this->store;
  const std::int64_t id = fixture(s);
  EXPECT_FALSE(*s.undoable_reset(id, 0)) << "nothing to undo";
  ASSERT_TRUE(s.begin_reset(start(id, 7, 70, 100)));
  EXPECT_FALSE(*s.undoable_reset(id, 100)) << "not completed";
  ASSERT_TRUE(*s.complete_reset(completion(id, 7, "new", 10, 100)));
  auto u = *s.undoable_reset(id, 200);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->previous_password_hash, "old");
  // The end is exclusive: completed at 100, the reset can no longer be undone at 86500.
  EXPECT_FALSE(*s.undoable_reset(id, 100 + kDay)) << "the previous credential is gone";
  ASSERT_TRUE(*s.undo_reset(u->reset_id, 200));
  EXPECT_FALSE(*s.undo_reset(u->reset_id, 201)) << "once";
  auto a = *s.account_by_email("a@x");
  EXPECT_EQ(a->password_hash, "old");
  // The undo brings back the verifier along with the password hash, and clears the window the
  // completion had opened.
  EXPECT_EQ(a->verifier, std::vector<std::uint8_t>(32, 1));
  EXPECT_FALSE(a->reset_window_until);
  // Issued at 100, this token would last until 1000; the undo revoked the session that the reset
  // had opened.
  EXPECT_FALSE(*s.bearer(d(10), 200));
  EXPECT_EQ(s.cancel_reset(d(70), 200), CancelOutcome::Refused) << "spent by the undo";

  // The next reset within seven days of the undo stays; after them, a
  // reset may be undone again.
  ASSERT_TRUE(s.begin_reset(start(id, 8, 80, 300)));
  ASSERT_TRUE(*s.complete_reset(completion(id, 8, "second", 20, 300)));
  EXPECT_FALSE(*s.undoable_reset(id, 400));
  EXPECT_EQ(s.cancel_reset(d(80), 400), CancelOutcome::Refused);
  // One second past seven days from the undo at 200, that is 605001.
  const std::int64_t later = 200 + 7 * kDay + 1;
  ASSERT_TRUE(s.begin_reset(start(id, 9, 90, later)));
  ASSERT_TRUE(*s.complete_reset(completion(id, 9, "third", 30, later)));
  EXPECT_EQ(s.cancel_reset(d(80), later), CancelOutcome::Refused) << "not the latest";
  // After completion the cancel code acts as an undo and answers Restored; before it, the same
  // call answers Withdrawn.
  EXPECT_EQ(s.cancel_reset(d(90), later), CancelOutcome::Restored);
  // Back to the password just before the third reset, not to the first one.
  EXPECT_EQ((*s.account_by_email("a@x"))->password_hash, "second");
}

TYPED_TEST(ResetsConformance, CancelBeforeCompletionWithdraws) {
  Store& s = *this->store;
  const std::int64_t id = fixture(s);
  ASSERT_TRUE(s.begin_reset(start(id, 7, 70, 100)));
  EXPECT_EQ(s.cancel_reset(d(71), 100), CancelOutcome::Refused);
  EXPECT_EQ(s.cancel_reset(d(70), 100), CancelOutcome::Withdrawn);
  EXPECT_EQ(s.cancel_reset(d(70), 100), CancelOutcome::Refused);
  // Withdrawing the reset takes its code along, though the code had tries and time left.
  EXPECT_FALSE(*s.complete_reset(completion(id, 7, "new", 10, 101)));
  // A reset that was only requested leaves the existing sessions alone.
  EXPECT_TRUE(*s.bearer(d(1), 101));
  // A new request replaces a pending reset, cancel code and all.
  ASSERT_TRUE(s.begin_reset(start(id, 7, 72, 200)));
  ASSERT_TRUE(s.begin_reset(start(id, 8, 73, 201)));
  EXPECT_EQ(s.cancel_reset(d(72), 202), CancelOutcome::Refused);
  // Filed at 201, the cancel code is refused at 201 + kDay itself.
  EXPECT_EQ(s.cancel_reset(d(73), 201 + kDay), CancelOutcome::Refused) << "expired";
}

TYPED_TEST(ResetsConformance, RebindAndDeletionAreGuarded) {
  Store& s = *this->store;
  const std::int64_t id = fixture(s);
  ASSERT_TRUE(s.add_invitation(d(50), 0));
  auto other = s.register_account(
      Registration{"b@x", "b", Instance{2}, CodeSpec{d(60), 1800, 5}, d(50), true, 0});
  ASSERT_EQ(other->outcome, RegisterOutcome::Pending);
  ASSERT_TRUE(s.open_session(other->account_id, std::nullopt, pair(40, 41, 0), 0));

  // The second argument is the hash the caller believes is stored. On a mismatch the answer is
  // Changed.
  EXPECT_EQ(s.rebind(id, "wrong", "moved", 0)->outcome, GuardOutcome::Changed);
  EXPECT_EQ(s.rebind(id, "old", "moved", 0)->outcome, GuardOutcome::Done);
  EXPECT_EQ((*s.account_by_email("a@x"))->verifier, std::vector<std::uint8_t>(32, 1));
  ASSERT_TRUE(s.begin_reset(start(id, 7, 70, 100)));
  ASSERT_TRUE(*s.complete_reset(completion(id, 7, "new", 10, 100)));
  // Completed at 100, the window ends at 86500. The second before is still refused even with the
  // right hash; at 86500 the hash alone decides.
  EXPECT_EQ(s.rebind(id, "new", "x", 100 + kDay - 1)->outcome, GuardOutcome::ResetWindow);
  EXPECT_EQ(s.delete_account(id, "new", 100 + kDay - 1), GuardOutcome::ResetWindow);
  EXPECT_EQ(s.delete_account(id, "old", 100 + kDay), GuardOutcome::Changed);
  EXPECT_TRUE(*s.account_by_email("a@x"));
  EXPECT_EQ(s.delete_account(id, "new", 100 + kDay), GuardOutcome::Done);
  EXPECT_FALSE(*s.account_by_email("a@x"));
  EXPECT_FALSE(*s.bearer(d(10), 100 + kDay));
  // Without a hash nothing is compared, yet an account that no longer exists still answers Changed
  // and not an error.
  EXPECT_EQ(s.delete_account(id, std::nullopt, 0), GuardOutcome::Changed) << "gone";

  // The operator's deletion; the invitation it spent stays spent.
  EXPECT_EQ(s.delete_account(other->account_id, std::nullopt, 0), GuardOutcome::Done);
  auto again = s.register_account(
      Registration{"c@x", "c", Instance{3}, CodeSpec{d(61), 1800, 5}, d(50), true, 0});
  EXPECT_EQ(again->outcome, RegisterOutcome::InvitationRefused);
  auto gc = *s.collect_garbage(0, false);
  EXPECT_EQ(gc.tokens + gc.sessions + gc.codes + gc.resets, 0) << "nothing left behind";
}

TYPED_TEST(ResetsConformance, GarbageCollection) {
  Store& s = *this->store;
  const std::int64_t id = fixture(s);               // tokens 1, 2 at 0
  ASSERT_TRUE(s.rotate(d(2), pair(3, 4, 10), 10));  // 2 spent at 10
  auto late = s.open_session(id, std::nullopt, pair(5, 6, 0), 0);
  ASSERT_TRUE(late);
  ASSERT_TRUE(s.end_session(*late));
  ASSERT_TRUE(s.begin_reset(start(id, 7, 70, 0)));
  auto pending = s.register_account(
      Registration{"b@x", "b", Instance{}, CodeSpec{d(8), 1800, 5}, std::nullopt, false, 0});
  ASSERT_TRUE(pending);

  // At 1000: access tokens 1, 3 and 5 expired; the revoked session goes
  // with its token 6; token 2 is spent too recently; the code lives.
  GcCounts want{4, 0, 1, 0};
  auto dry = *s.collect_garbage(1000, true);
  EXPECT_EQ(std::tie(dry.tokens, dry.codes, dry.sessions, dry.resets),
            std::tie(want.tokens, want.codes, want.sessions, want.resets));
  auto real = *s.collect_garbage(1000, false);
  EXPECT_EQ(std::tie(real.tokens, real.codes, real.sessions, real.resets),
            std::tie(want.tokens, want.codes, want.sessions, want.resets))
      << "the dry run removed nothing";
  // Token 2 is still on record, which is how its reuse is recognised. The replay also revokes the
  // session, and the collection a week later counts on that.
  EXPECT_EQ(s.rotate(d(2), pair(11, 12, 1000), 1000)->outcome, RefreshOutcome::Replayed);

  // Seven days after the spending: token 2 goes; the session, revoked by
  // the replay, with token 4; the code and the reset are old.
  auto week = *s.collect_garbage(10 + kSpentTokenKeep, false);
  // Tokens 2 and 4. Token 4 had most of its 60 days left and goes only because its session does;
  // the refused rotation left no tokens 11 and 12 behind.
  EXPECT_EQ(week.tokens, 2);
  EXPECT_EQ(week.sessions, 1);
  EXPECT_EQ(week.codes, 1);
  EXPECT_EQ(week.resets, 1);
  // The account registered at 0 never verified its address: a week on, it
  // goes; the verified one stays.
  EXPECT_EQ(week.accounts, 1);
  EXPECT_FALSE(*s.account_by_email("b@x"));
  EXPECT_EQ(real.accounts, 0) << "not before the week is out";
}

}  // namespace nolvi::relay::conformance
