/*
 * Checks roots, the vaults bound to them and the guard on vault access, against each store
 * backend. An account stores a root, binds vaults to it, and may later hand the root over to a new
 * generation, retire it to a parent, or supersede one vault by another. Each of these writes
 * carries the account's capability, and the vault guard then judges label reads and writes by the
 * state they left. Two accounts take part, so that refusals for another account's roots and vaults
 * are covered. The steps of a test build on one store, so their order matters.
 */
#include "relay/store_conformance/backends.hpp"

namespace nolvi::relay::conformance {

template <class B>
class VaultsConformance : public StoreConformance<B> {};
TYPED_TEST_SUITE(VaultsConformance, Backends);

namespace {

struct Fixture {
  std::int64_t account = 0;
  std::int64_t other = 0;
};

// "a@x" (verifier d(9)) and "b@x" (verifier d(8)), a session each.
Fixture fixture(Store& s) {
  Fixture f;
  f.account = *s.create_verified("a@x", "pw", Instance{}, 0);
  f.other = *s.create_verified("b@x", "pw", Instance{}, 0);
  // The 32 bytes given here are what later writes must present as capability: d(9) for the first
  // account, d(8) for the second. The helpers below default to 9, so a write for `other` has to
  // pass 8 itself.
  EXPECT_TRUE(s.open_session(f.account, Bytes(32, 9), TokenPair{d(1), d(2), 99, 99}, 0));
  EXPECT_TRUE(s.open_session(f.other, Bytes(32, 8), TokenPair{d(3), d(4), 99, 99}, 0));
  return f;
}

// The blob is the single byte `root`, and the kit wrap is empty unless given, which is accepted as
// long as the account has no kit seed.
RootWrite root_write(std::int64_t account, std::uint8_t root, std::uint8_t cap = 9,
                     Bytes kit_wrap = {}, std::uint64_t kit = 0) {
  return RootWrite{FencedWrite{account, 0, 0, 5}, d(cap),       kit,         id(root), Bytes{root},
                   std::move(kit_wrap),           std::nullopt, std::nullopt};
}

Binding binding(std::int64_t account, std::uint8_t vault, std::uint8_t root, std::uint8_t write = 1,
                std::uint8_t cap = 9) {
  return Binding{FencedWrite{account, 0, 0, 5}, d(cap), id(vault), id(root), d(write)};
}

}  // namespace

TYPED_TEST(VaultsConformance, RootsAndBindings) {
  Store& s = *this->store;
  const Fixture f = fixture(s);
  using R = RootWriteResult::Kind;
  using B = BindResult::Kind;
  EXPECT_EQ(s.put_root(root_write(f.account, 1, 8))->kind, R::CapabilityRefused);
  EXPECT_EQ(s.put_root(root_write(f.account, 1))->kind, R::Stored);
  // A root id belongs to the account that stored it first. The second account's own capability is
  // right here, so the refusal is about the root, and its read below finds nothing.
  EXPECT_EQ(s.put_root(root_write(f.other, 1, 8))->kind, R::Foreign);
  EXPECT_FALSE(*s.root(f.other, id(1)));
  EXPECT_EQ(s.bind_vault(binding(f.account, 50, 7))->kind, B::UnknownRoot);
  EXPECT_EQ(s.bind_vault(binding(f.account, 50, 1))->kind, B::Bound);
  auto root = **s.root(f.account, id(1));
  // The first bind made vault 50 the root's generation, without moving the epoch.
  EXPECT_EQ(root.generation, id(50));
  EXPECT_TRUE(root.derived);
  EXPECT_EQ(root.epoch, 0);
  // Same vault and root, but another write verifier: a repeated bind does not replace the one
  // stored.
  EXPECT_EQ(s.bind_vault(binding(f.account, 50, 1, 2))->kind, B::VaultWriteRefused);
  EXPECT_EQ(s.bind_vault(binding(f.other, 50, 1, 1, 8))->kind, B::Foreign);
  ASSERT_EQ(s.put_root(root_write(f.account, 2))->kind, R::Stored);
  auto other = *s.bind_vault(binding(f.account, 50, 2));
  EXPECT_EQ(other.kind, B::BoundElsewhere);
  EXPECT_EQ(other.bound, id(1));

  // Re-wraps keep the lineage; the kit fence holds once a seed is.
  ASSERT_EQ(s.put_kit_seed(KitWrite{FencedWrite{f.account, 0, 0, 5}, d(9), {{1}, 3}})->kind,
            KitWriteResult::Kind::Stored);
  // The kit generation is right, 3, yet a write without a wrap is refused. The next one has a wrap
  // but names generation 2. Both must fit, as in the re-wrap after them.
  auto kit = *s.put_root(root_write(f.account, 1, 9, {}, 3));
  EXPECT_EQ(kit.kind, R::Kit);
  EXPECT_EQ(kit.kit.kind, KitFenceRefusal::Kind::WrapRequired);
  EXPECT_EQ(kit.kit.current, 3);
  EXPECT_EQ(s.put_root(root_write(f.account, 1, 9, {4}, 2))->kit.kind,
            KitFenceRefusal::Kind::Generation);
  auto rewrap = root_write(f.account, 1, 9, {4}, 3);
  rewrap.blob = {7, 7};
  EXPECT_EQ(s.put_root(rewrap)->kind, R::Stored);
  root = **s.root(f.account, id(1));
  EXPECT_EQ(root.blob, (Bytes{7, 7}));
  EXPECT_EQ(root.kit_wrap, Bytes{4});
  EXPECT_EQ(root.generation, id(50));

  // 77 is the allowance answered for an account with none of its own; once set_allowance stores 5,
  // the argument no longer counts.
  auto list = *s.vaults(f.account, 77);
  EXPECT_EQ(list.allowance_bytes, 77);
  ASSERT_EQ(list.vaults.size(), 1u);
  EXPECT_EQ(list.vaults[0].root, id(1));
  ASSERT_TRUE(s.set_allowance("a@x", 5));
  EXPECT_EQ(s.vaults(f.account, 77)->allowance_bytes, 5);
}

TYPED_TEST(VaultsConformance, AnAccountHoldsAThousandRoots) {
  Store& s = *this->store;
  const Fixture f = fixture(s);
  for (int n = 0; n < kRootLimit; ++n) {
    auto w = root_write(f.account, 0);
    // The number goes into the first two bytes, low byte first, so each root gets its own id: 300
    // becomes 44, 1. The other bytes stay 0, so id(0xff) below is a new root, and id(0) is the one
    // stored at n = 0.
    w.root[0] = static_cast<std::uint8_t>(n);
    w.root[1] = static_cast<std::uint8_t>(n >> 8);
    ASSERT_EQ(s.put_root(w)->kind, RootWriteResult::Kind::Stored) << n;
  }
  auto extra = root_write(f.account, 0xff);
  EXPECT_EQ(s.put_root(extra)->kind, RootWriteResult::Kind::LimitReached);
  auto again = root_write(f.account, 0);
  EXPECT_EQ(s.put_root(again)->kind, RootWriteResult::Kind::Stored) << "a re-wrap still goes";
  // The limit is counted per account. The same id was refused above and left nothing behind, or
  // this would be Foreign.
  EXPECT_EQ(s.put_root(root_write(f.other, 0xff, 8))->kind, RootWriteResult::Kind::Stored);
}

TYPED_TEST(VaultsConformance, TheGuardInItsOrder) {
  Store& s = *this->store;
  const Fixture f = fixture(s);
  ASSERT_EQ(s.put_root(root_write(f.account, 1))->kind, RootWriteResult::Kind::Stored);
  ASSERT_EQ(s.bind_vault(binding(f.account, 50, 1))->kind, BindResult::Kind::Bound);
  using K = VaultVerdict::Kind;
  auto verdict = [&](std::int64_t account, std::uint8_t vault, std::optional<Id16> root,
                     std::optional<Digest32> write) {
    return s.put_vault_label(VaultAccess{account, id(vault), root, write}, Bytes{1})->kind;
  };
  EXPECT_EQ(verdict(f.account, 51, id(1), d(1)), K::Unknown);
  EXPECT_EQ(verdict(f.other, 50, id(1), d(1)), K::Foreign);
  // Root and write verifier are both wrong here, and the root is what gets reported: it is checked
  // first.
  EXPECT_EQ(verdict(f.account, 50, std::nullopt, d(2)), K::RootMismatch);
  EXPECT_EQ(verdict(f.account, 50, id(2), d(1)), K::RootMismatch);
  EXPECT_EQ(verdict(f.account, 50, id(1), d(2)), K::VaultWriteRefused);
  // None of the refused writes above left a label. A read passes without a write verifier.
  EXPECT_FALSE(s.vault_label(VaultAccess{f.account, id(50), id(1), std::nullopt})->label);
  EXPECT_EQ(verdict(f.account, 50, id(1), d(1)), K::Pass);
  auto read = *s.vault_label(VaultAccess{f.account, id(50), id(1), std::nullopt});
  EXPECT_EQ(read.verdict.kind, K::Pass);
  EXPECT_EQ(read.label, Bytes{1});
  auto mismatch = s.vault_label(VaultAccess{f.account, id(50), id(3), std::nullopt})->verdict;
  EXPECT_EQ(mismatch.current, id(1));
  EXPECT_EQ(mismatch.epoch, 0);
  EXPECT_FALSE(mismatch.successor);
}

// The new generation's number doubles as the one byte of its record, so the record read back tells
// which hand-over won. The capability is the first account's.
HandOver hand_over(std::int64_t account, std::uint8_t root, std::uint64_t epoch,
                   std::uint8_t generation, std::uint8_t write = 5) {
  return HandOver{account,           d(9),     id(root), id(7), id(generation), epoch,
                  Bytes{generation}, d(write), 5};
}

TYPED_TEST(VaultsConformance, AHandOverIsACompareAndSetOnTheEpoch) {
  Store& s = *this->store;
  const Fixture f = fixture(s);
  using K = LineageResult::Kind;
  ASSERT_EQ(s.put_root(root_write(f.account, 1))->kind, RootWriteResult::Kind::Stored);
  ASSERT_EQ(s.bind_vault(binding(f.account, 50, 1))->kind, BindResult::Kind::Bound);
  struct Case {
    const char* name;
    HandOver h;
    K kind;
    std::int64_t epoch;
  };
  auto capability = hand_over(f.account, 1, 1, 60);
  capability.capability = d(8);
  auto no_record = hand_over(f.account, 1, 1, 60);
  no_record.record.clear();
  // The rows run in order on one root that starts at epoch 0, and a hand-over must name the stored
  // epoch plus one. So 0 and 2 conflict at first, and 1 is accepted. Its exact repeat is accepted
  // again without moving the epoch, while another generation for epoch 1 loses. Once epoch 2 is
  // taken, even the old winner's repeat conflicts.
  const Case cases[] = {
      {"capability", capability, K::CapabilityRefused, 0},
      {"unknown root", hand_over(f.account, 2, 1, 60), K::UnknownRoot, 0},
      {"the stored epoch", hand_over(f.account, 1, 0, 60), K::Conflict, 0},
      {"two ahead", hand_over(f.account, 1, 2, 60), K::Conflict, 0},
      {"no record", no_record, K::CertificateRequired, 0},
      {"onto the bound vault", hand_over(f.account, 1, 1, 50, 1), K::Accepted, 1},
      {"the repeat", hand_over(f.account, 1, 1, 50, 1), K::Accepted, 1},
      {"the loser", hand_over(f.account, 1, 1, 60), K::Conflict, 1},
      {"the next", hand_over(f.account, 1, 2, 60), K::Accepted, 2},
      {"the old repeat", hand_over(f.account, 1, 1, 50, 1), K::Conflict, 2},
  };
  for (const Case& c : cases) {
    auto r = s.hand_over_root(c.h);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->kind, c.kind) << c.name;
    // Epoch and root are compared for these two kinds alone; the 0 in the other rows is not
    // checked.
    if (c.kind == K::Accepted || c.kind == K::Conflict) {
      EXPECT_EQ(r->epoch, c.epoch) << c.name;
      EXPECT_EQ(r->current, id(1)) << c.name;
      EXPECT_FALSE(r->successor) << c.name;
    }
  }
  auto foreign = hand_over(f.other, 1, 1, 60);
  // With its own account's capability the call gets past that check and is refused for the root
  // instead.
  foreign.capability = d(8);
  EXPECT_EQ(s.hand_over_root(foreign)->kind, K::Foreign);
  auto root = **s.root(f.account, id(1));
  EXPECT_EQ(root.epoch, 2);
  EXPECT_EQ(root.generation, id(60));
  EXPECT_EQ(root.parent, id(7));
  EXPECT_EQ(root.record, Bytes{60});
  // The old generation is refused like another root; the new one passes
  // under its write verifier.
  auto old = s.vault_label(VaultAccess{f.account, id(50), id(1), std::nullopt})->verdict;
  EXPECT_EQ(old.kind, VaultVerdict::Kind::RootMismatch);
  // The root named is the very one that was asked with; the epoch is what shows that the lineage
  // moved on.
  EXPECT_EQ(old.current, id(1));
  EXPECT_EQ(old.epoch, 2);
  // Vault 60 was never bound by bind_vault: the hand-over created it with write verifier d(5).
  // That makes two vaults in the list below, as 50 stays.
  EXPECT_EQ(s.put_vault_label(VaultAccess{f.account, id(60), id(1), d(5)}, Bytes{1})->kind,
            VaultVerdict::Kind::Pass);
  EXPECT_EQ(s.vaults(f.account, 0)->vaults.size(), 2u);
}

TYPED_TEST(VaultsConformance, ARetireMovesTheEpochOnce) {
  Store& s = *this->store;
  const Fixture f = fixture(s);
  using K = LineageResult::Kind;
  ASSERT_EQ(s.put_root(root_write(f.account, 1))->kind, RootWriteResult::Kind::Stored);
  ASSERT_EQ(s.put_root(root_write(f.other, 3, 8))->kind, RootWriteResult::Kind::Stored);
  auto retire = [&](std::uint8_t parent, Bytes certificate) {
    return *s.retire_root(
        RootRetire{f.account, d(9), id(1), id(parent), std::move(certificate), 5});
  };
  // Root 3 is the other account's. Root 2, used from here on, is stored by nobody, and a retire to
  // it is accepted all the same.
  EXPECT_EQ(retire(3, {1}).kind, K::ForeignParent);
  EXPECT_EQ(retire(2, {}).kind, K::CertificateRequired);
  EXPECT_EQ(retire(2, Bytes(kCertificateLimit + 1, 1)).kind, K::CertificateMalformed);
  // A certificate of exactly kCertificateLimit bytes is allowed. The second round repeats the
  // first and gets the same answer, with the epoch still 1.
  for (int n = 0; n < 2; ++n) {
    auto r = retire(2, Bytes(kCertificateLimit, 1));
    EXPECT_EQ(r.kind, K::Accepted) << n;
    EXPECT_EQ(r.epoch, 1) << n;
    EXPECT_EQ(r.current, id(2)) << n;
  }
  EXPECT_EQ(retire(2, {2}).kind, K::CertificateDiffers);
  // Another parent is a conflict, whatever the certificate, and the answer names the successor
  // that stands.
  auto lost = retire(4, {1});
  EXPECT_EQ(lost.kind, K::Conflict);
  EXPECT_EQ(lost.epoch, 1);
  EXPECT_EQ(lost.current, id(2));
  EXPECT_EQ(lost.successor, id(2));
  // Epoch 2 would be the next one, so it is the retirement that stops this hand-over.
  EXPECT_EQ(s.hand_over_root(hand_over(f.account, 1, 2, 60))->kind, K::Conflict);
  auto root = **s.root(f.account, id(1));
  EXPECT_TRUE(root.retired);
  EXPECT_EQ(root.successor_certificate, Bytes(kCertificateLimit, 1));
}

TYPED_TEST(VaultsConformance, Supersession) {
  Store& s = *this->store;
  const Fixture f = fixture(s);
  using O = SupersedeOutcome;
  ASSERT_EQ(s.put_root(root_write(f.account, 1))->kind, RootWriteResult::Kind::Stored);
  ASSERT_EQ(s.put_root(root_write(f.other, 3, 8))->kind, RootWriteResult::Kind::Stored);
  for (std::uint8_t v : {50, 51, 52}) {
    ASSERT_EQ(s.bind_vault(binding(f.account, v, 1))->kind, BindResult::Kind::Bound);
  }
  ASSERT_EQ(s.bind_vault(binding(f.other, 53, 3, 1, 8))->kind, BindResult::Kind::Bound);
  auto supersede = [&](std::uint8_t vault, std::uint8_t successor, Bytes certificate) {
    return *s.supersede_vault(
        Supersession{f.account, d(9), id(vault), id(successor), std::move(certificate)});
  };
  EXPECT_EQ(supersede(49, 51, {1}), O::Unknown);
  EXPECT_EQ(supersede(53, 51, {1}), O::Foreign);
  // A successor of another account is answered like one that does not exist, while such a vault as
  // the subject, in the line above, is Foreign.
  EXPECT_EQ(supersede(50, 53, {1}), O::UnknownSuccessor);
  EXPECT_EQ(supersede(50, 51, {}), O::CertificateRequired);
  EXPECT_EQ(supersede(50, 51, Bytes(kCertificateLimit + 1, 1)), O::CertificateMalformed);
  EXPECT_EQ(supersede(50, 51, {1}), O::Superseded);
  EXPECT_EQ(supersede(50, 51, {1}), O::Superseded);
  EXPECT_EQ(supersede(50, 51, {2}), O::CertificateDiffers);
  // The certificate is the one stored, but the successor is not; this gets the same answer as a
  // changed certificate.
  EXPECT_EQ(supersede(50, 52, {1}), O::CertificateDiffers);
  EXPECT_EQ(s.vault_label(VaultAccess{f.account, id(50), id(1), std::nullopt})->verdict.kind,
            VaultVerdict::Kind::Superseded);
  const auto list = s.vaults(f.account, 0)->vaults;
  // The superseded vault stays in the list. These checks rely on vault 50 being listed first.
  EXPECT_EQ(list[0].superseded_by, id(51));
  EXPECT_EQ(list[0].superseded_by_certificate, Bytes{1});
  EXPECT_FALSE(list[1].superseded_by);
}

}  // namespace nolvi::relay::conformance
