/*
 * Runs the same account-key scenarios against each store listed in Backends: registering and
 * retiring devices, adopting a first capability, holding the key-change lease, and flipping the
 * password. Most tests start from fixture(), which makes one account with two sessions, and then
 * drive the store through its public calls. The current time is an argument of those calls, so a
 * lease can be tested one second either side of its end without waiting. The steps within a test
 * build on each other, so their order matters.
 */
#include "relay/store_conformance/backends.hpp"

namespace nolvi::relay::conformance {

// The derived class is empty and serves to give these tests a suite name of their own. Its base
// depends on B, which is why the tests must write this->store.
template <class B>
class KeysConformance : public StoreConformance<B> {};
TYPED_TEST_SUITE(KeysConformance, Backends);

namespace {

// The account row holds its verifier as a byte vector, so a digest is converted before it is
// passed in or compared.
std::vector<std::uint8_t> v(const Digest32& x) { return {x.begin(), x.end()}; }

// Both times lie far past the moments at which these tests look up a bearer, 0 and 5, so a missing
// bearer means its session was ended and not that its token ran out.
TokenPair pair(std::uint8_t access, std::uint8_t refresh) {
  return TokenPair{d(access), d(refresh), 1'000'000, 1'000'000};
}

// An aggregate, so a test with a different account can fill it by hand and still use device().
struct Fixture {
  std::int64_t account = 0;
  std::int64_t one = 0;  // sessions; access tokens d(1) and d(3)
  std::int64_t two = 0;
};

// "a@x" with password "old", verifier d(9) and two sessions.
Fixture fixture(Store& s) {
  // The account must exist before its sessions. The first session brings the verifier; the second
  // passes none and leaves it in place, as its later registrations with d(9) show.
  Fixture f;
  f.account = *s.create_verified("a@x", "old", Instance{}, 0);
  f.one = *s.open_session(f.account, v(d(9)), pair(1, 2), 0);
  f.two = *s.open_session(f.account, std::nullopt, pair(3, 4), 0);
  return f;
}

// The default capability matches the fixture's verifier. The 2 is the device limit that holds
// until set_device_limit changes it.
DeviceRegistration device(const Fixture& f, std::int64_t session, std::uint64_t actor,
                          std::optional<Capability> cap = d(9)) {
  return DeviceRegistration{f.account, session, actor, "label", cap, 2, 0};
}

}  // namespace

TYPED_TEST(KeysConformance, DevicesBindSessionsAndRetireWithThem) {
  Store& s = *this->store;
  const Fixture f = fixture(s);
  EXPECT_EQ(s.register_device(device(f, f.one, UINT64_MAX, d(8))),
            DeviceOutcome::CapabilityRefused);
  // A refused registration must not bind the session to the actor it asked for.
  EXPECT_FALSE((*s.bearer(d(1), 0))->actor);
  // The largest actor number would be -1 as a signed 64-bit value, so this also checks that it
  // survives storage unchanged.
  EXPECT_EQ(s.register_device(device(f, f.one, UINT64_MAX)), DeviceOutcome::Registered);
  EXPECT_EQ((*s.bearer(d(1), 0))->actor, UINT64_MAX);
  // Known adds no device but still binds the second session to the existing one.
  EXPECT_EQ(s.register_device(device(f, f.two, UINT64_MAX)), DeviceOutcome::Known);
  EXPECT_EQ((*s.bearer(d(3), 0))->actor, UINT64_MAX);
  EXPECT_EQ(s.register_device(device(f, f.two, 0)), DeviceOutcome::Registered);
  // Actors UINT64_MAX and 0 already fill the limit of two, and leaving out the capability does not
  // get round it.
  EXPECT_EQ(s.register_device(device(f, f.two, 1)), DeviceOutcome::LimitReached);
  EXPECT_EQ(s.register_device(device(f, f.two, 1, std::nullopt)), DeviceOutcome::LimitReached);
  ASSERT_TRUE(s.set_device_limit("a@x", 3));
  EXPECT_EQ(s.register_device(device(f, f.two, 1)), DeviceOutcome::Registered);

  auto put = [&](std::uint64_t actor, Capability cap, std::uint8_t fill) {
    return *s.put_attestation(
        Attestation{f.account, actor, cap, std::vector<std::uint8_t>(3, fill), 50});
  };
  EXPECT_EQ(put(UINT64_MAX, d(8), 1).kind, AttestResult::Kind::CapabilityRefused);
  EXPECT_EQ(put(77, d(9), 1).kind, AttestResult::Kind::UnknownDevice);
  // The two refused calls above took no number, so counting starts at 1. The count is shared by
  // the account's devices: the third put replaces the first one's bytes and still takes 3.
  EXPECT_EQ(put(UINT64_MAX, d(9), 1).put_seq, 1u);
  EXPECT_EQ(put(0, d(9), 2).put_seq, 2u);
  EXPECT_EQ(put(UINT64_MAX, d(9), 3).put_seq, 3u);
  auto list = *s.devices(f.account);
  EXPECT_EQ(list.read_seq, 3u);
  ASSERT_EQ(list.devices.size(), 3u);
  EXPECT_EQ(list.devices[0].actor, UINT64_MAX) << "in the order they registered";
  EXPECT_EQ(list.devices[0].attest, std::vector<std::uint8_t>(3, 3));
  EXPECT_EQ(list.devices[0].last_seen_s, 50);
  EXPECT_FALSE(list.devices[2].attest);

  EXPECT_EQ(s.retire_device(f.account, 0, d(8)), RetireOutcome::CapabilityRefused);
  EXPECT_EQ(s.retire_device(f.account, 5, d(9)), RetireOutcome::Unknown);
  EXPECT_EQ(s.retire_device(f.account, UINT64_MAX, d(9)), RetireOutcome::Retired);
  EXPECT_FALSE(*s.bearer(d(1), 0)) << "both sessions of the retired device end";
  EXPECT_EQ(s.devices(f.account)->devices.size(), 2u);
  EXPECT_TRUE(s.delete_account(f.account, std::nullopt, 0));
  EXPECT_TRUE(s.devices(f.account)->devices.empty());
}

TYPED_TEST(KeysConformance, AnAccountWithoutAVerifierTakesTheFirstCapability) {
  Store& s = *this->store;
  const std::int64_t id = *s.create_verified("b@x", "pw", Instance{}, 0);
  const std::int64_t session = *s.open_session(id, std::nullopt, pair(1, 2), 0);
  // The account has a single session, so it stands in both places.
  Fixture f{id, session, session};
  EXPECT_EQ(s.register_device(device(f, session, 1, d(5))), DeviceOutcome::Registered);
  EXPECT_EQ((*s.account_by_email("b@x"))->verifier, v(d(5)));
  EXPECT_EQ(s.register_device(device(f, session, 2, d(6))), DeviceOutcome::CapabilityRefused);
}

TYPED_TEST(KeysConformance, TheLeaseIsHeldUntilItsHolderFallsSilent) {
  Store& s = *this->store;
  const Fixture f = fixture(s);
  // A write made under the lease, which also renews it: the expiry below is counted from the last
  // such write and not from the begin.
  auto fenced = [&](std::int64_t session, std::uint64_t epoch, std::int64_t now) {
    return *s.put_kit_seed(KitWrite{FencedWrite{f.account, session, epoch, now}, d(9), {{1}, 0}});
  };
  EXPECT_FALSE(s.key_epoch(f.account, 0)->lease);
  auto begun = *s.begin_key_epoch(f.account, f.one, 100);
  EXPECT_TRUE(begun.begun);
  EXPECT_EQ(begun.lease.key_epoch, 1);
  auto again = *s.begin_key_epoch(f.account, f.one, 200);
  EXPECT_TRUE(again.begun);
  EXPECT_EQ(again.lease.began_at, 100) << "the holder's own lease, unchanged";
  auto other = *s.begin_key_epoch(f.account, f.two, 200);
  EXPECT_FALSE(other.begun);
  EXPECT_EQ(other.lease.holder, f.one);

  EXPECT_EQ(fenced(f.one, 1, 100 + kLeaseIdle - 1).kind, KitWriteResult::Kind::Stored);
  const std::int64_t touched = 100 + kLeaseIdle - 1;
  // The lease lives while now is below the last touch plus kLeaseIdle. One second before that sum
  // it is still there; at the sum it is gone.
  EXPECT_TRUE(s.key_epoch(f.account, touched + kLeaseIdle - 1)->lease);
  EXPECT_FALSE(s.key_epoch(f.account, touched + kLeaseIdle)->lease);
  auto refused = fenced(f.one, 1, touched + kLeaseIdle);
  EXPECT_EQ(refused.kind, KitWriteResult::Kind::Fenced);
  EXPECT_EQ(refused.fence.kind, FenceRefusal::Kind::NoChange);
  // The lease ran out with no flip, so the account is still at epoch 0 although epoch 1 had been
  // begun.
  EXPECT_EQ(refused.fence.key_epoch, 0);
  EXPECT_TRUE(s.begin_key_epoch(f.account, f.two, touched + kLeaseIdle)->begun);

  ASSERT_TRUE(s.set_key_epoch("a@x", 7));
  // Asked at time 0, before the lease could have run out, so its absence is due to set_key_epoch.
  auto state = *s.key_epoch(f.account, 0);
  EXPECT_EQ(state.key_epoch, 7);
  EXPECT_FALSE(state.lease) << "moving C drops the lease";
  ASSERT_TRUE(s.open_unheld_lease("a@x", 10));
  // The epoch in progress is 7 + 1 = 8, but no session holds this lease, so even a write naming
  // epoch 8 is fenced and no session can begin.
  auto hooked = fenced(f.one, 8, 10);
  EXPECT_EQ(hooked.fence.kind, FenceRefusal::Kind::Changing);
  EXPECT_EQ(hooked.fence.key_epoch, 8);
  EXPECT_EQ(hooked.fence.began_at, 10);
  EXPECT_FALSE(s.begin_key_epoch(f.account, f.one, 10)->begun);
  EXPECT_FALSE(*s.set_key_epoch("nobody@x", 1));
}

TYPED_TEST(KeysConformance, TheFlipIsOneTransactionUnderTheLease) {
  Store& s = *this->store;
  const Fixture f = fixture(s);
  ASSERT_EQ(s.put_kit_seed(KitWrite{FencedWrite{f.account, f.one, 0, 0}, d(9), {{1}, 0}})->kind,
            KitWriteResult::Kind::Stored);
  // `expected` is the password hash the caller believes is stored. The new hash, verifier and
  // digest are fixed, so the checks after the flip can name them.
  auto flip = [&](std::int64_t session, std::uint64_t epoch, std::string expected,
                  std::optional<KitSeed> seed) {
    return *s.change_password(
        PasswordFlip{FencedWrite{f.account, session, epoch, 5}, std::move(expected), "new",
                     std::vector<std::uint8_t>(32, 2), std::move(seed), d(4)});
  };
  auto no_lease = flip(f.one, 0, "old", std::nullopt);
  EXPECT_EQ(no_lease.kind, FlipResult::Kind::Fenced);
  EXPECT_EQ(no_lease.fence.kind, FenceRefusal::Kind::NoChange);
  ASSERT_TRUE(s.begin_key_epoch(f.account, f.one, 5)->begun);
  EXPECT_EQ(flip(f.one, 1, "other", std::nullopt).kind, FlipResult::Kind::Changed);
  EXPECT_EQ(flip(f.two, 1, "old", std::nullopt).fence.kind, FenceRefusal::Kind::Changing);
  // The stored seed has generation 0, so the next must carry 1. Sending 0 again is refused, and
  // the answer tells the current generation.
  auto kit = flip(f.one, 1, "old", KitSeed{{2}, 0});
  EXPECT_EQ(kit.kind, FlipResult::Kind::Kit);
  EXPECT_EQ(kit.kit.current, 0);
  // None of the refused flips may leave a part of itself behind.
  auto before = *s.account_by_email("a@x");
  EXPECT_EQ(before->password_hash, "old");
  EXPECT_EQ(before->key_epoch, 0);

  auto done = flip(f.one, 1, "old", KitSeed{{2}, 1});
  EXPECT_EQ(done.kind, FlipResult::Kind::Flipped);
  EXPECT_EQ(done.key_epoch, 1);
  auto after = *s.account_by_email("a@x");
  EXPECT_EQ(after->password_hash, "new");
  EXPECT_EQ(after->superseded_password_hash, "old");
  EXPECT_EQ(after->verifier, std::vector<std::uint8_t>(32, 2));
  EXPECT_EQ(after->key_epoch, 1);
  EXPECT_EQ(after->flip_session, f.one);
  EXPECT_EQ(after->flip_digest, std::vector<std::uint8_t>(32, 4));
  EXPECT_FALSE(s.key_epoch(f.account, 5)->lease);
  auto seed = *s.kit_seed(f.account);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->blob, std::vector<std::uint8_t>{2});
  EXPECT_EQ(seed->kit_generation, 1);
  EXPECT_TRUE(*s.bearer(d(3), 5)) << "other sessions live on";
  // The rebind is guarded by the hash as it stands after the flip, "new".
  EXPECT_EQ(s.rebind(f.account, "new", "x", 5)->outcome, GuardOutcome::Done);
}

}  // namespace nolvi::relay::conformance
