/*
 * Checks on every backend how an asset's bytes are uploaded, tied to its register entry and read
 * back. An entry names a revision and says whether bytes follow; an upload session gathers those
 * bytes under a token; the commit judges the session against the entry as it then stands and
 * attaches the bytes under a seal; reads name both revision and seal. The Vault fixture prepares
 * the account, root and binding that these calls need and wraps each step. Steps within a test
 * build on one another, so their order matters.
 */
#include <algorithm>

#include "relay/store_conformance/backends.hpp"

namespace nolvi::relay::conformance {

template <class B>
class AssetsConformance : public StoreConformance<B> {};
TYPED_TEST_SUITE(AssetsConformance, Backends);

namespace {

// Nothing is encrypted here; the bytes are a pattern that differs at every position between two
// seeds. sealed(100, 1) begins 1, 32, 63 and sealed(100, 2) begins 2, 33, 64: same length,
// different digest.
Bytes sealed(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

constexpr std::uint8_t kAsset = 7;
// The stored size of the fixture's sealed entry: its nonce and ciphertext.
constexpr std::int64_t kEntry = 24 + 2;

// An account with vault 50 bound to root 1 under vault-write d(1), and
// helpers for asset 7 of it.
struct Vault {
  // Held by reference, so the store must outlive the fixture.
  Store& s;
  std::int64_t account = 0;
  VaultAccess access;

  explicit Vault(Store& store) : s(store) {
    account = *s.create_verified("a@x", "pw", Instance{}, 0);
    // The root is stored before the vault is bound, because the binding names root id(1). The
    // access used by later calls repeats the same vault, root and d(1).
    RootWrite root{FencedWrite{account, 0, 0, 5}, d(9), 0, id(1), Bytes{1}, {}, {}, {}};
    EXPECT_EQ(s.put_root(root)->kind, RootWriteResult::Kind::Stored);
    EXPECT_EQ(s.bind_vault(Binding{FencedWrite{account, 0, 0, 5}, d(9), id(50), id(1), d(1)})->kind,
              BindResult::Kind::Bound);
    access = VaultAccess{account, id(50), id(1), d(1)};
  }

  // With bytes_follow false the entry is a tombstone that no upload can be committed to. The
  // answer is whether the store took the entry.
  bool entry(AssetRevision rev, bool bytes_follow = true) {
    return *s.put_asset_entry(
        AssetEntryWrite{id(50), id(kAsset), rev, Bytes(24, 4), Bytes{9, 9}, bytes_follow});
  }
  std::optional<AssetEntry> read() { return *s.asset_entry(id(50), id(kAsset)); }

  // Opens session `token` for `whole` at `rev` and sends it all (or, with
  // `gap`, all but its first byte).
  void upload(std::uint8_t token, AssetRevision rev, const Bytes& whole, bool gap = false,
              std::optional<Bytes> claimed = std::nullopt) {
    UploadOpen o;
    o.access = access;
    o.plane = "asset";
    o.key = id(kAsset);
    o.total_len = static_cast<std::int64_t>(whole.size());
    // The length comes from whole and the digest from claimed, so a claimed text of equal length
    // makes the digest the only thing wrong.
    o.sha256 = digest_of(claimed.value_or(whole));
    // Filling the nonce with the token's number lets a later check tell which upload a blob came
    // from.
    o.nonce = Bytes(24, token);
    o.token = d(token);
    o.now = 10;
    o.revision = rev;
    ASSERT_EQ(s.open_upload(o)->kind, UploadResult::Kind::Done);
    // The part is sent at the same offset its bytes are taken from, so a gap leaves byte 0 missing
    // and nothing shifted.
    const std::size_t from = gap ? 1 : 0;
    ASSERT_EQ(s.put_upload_part(UploadPart{access, "asset", id(kAsset), d(token),
                                           static_cast<std::int64_t>(from),
                                           Bytes(whole.begin() + from, whole.end()), 10})
                  ->kind,
              UploadResult::Kind::Done);
  }

  AssetCommitResult commit(std::uint8_t token, std::uint8_t seal,
                           std::int64_t allowance = kAllowanceBytes) {
    return *s.commit_asset_upload(
        AssetCommit{access, id(kAsset), d(token), id(seal), allowance, 10});
  }

  AssetPart part(AssetRevision rev, std::uint8_t seal, std::int64_t offset,
                 std::int64_t limit = 1'048'576) {
    return *s.asset_part(AssetPartRead{access, id(kAsset), rev, id(seal), offset, limit});
  }

  std::int64_t stored() { return s.vaults(account, kAllowanceBytes)->vaults.at(0).bytes; }
};

}  // namespace

TYPED_TEST(AssetsConformance, TheCommitIsJudgedAgainstTheRegister) {
  Vault v(*this->store);
  using O = AssetCommitOutcome;
  const AssetRevision r35{3, 5};
  const Bytes whole = sealed(100, 1);
  ASSERT_TRUE(v.entry(r35));
  const std::int64_t before = v.read()->number;

  struct Case {
    const char* name;
    std::uint8_t token;
    AssetRevision session;
    bool gap;
    Bytes claimed;  // the whole the session was opened for
    O outcome;
  };
  // Each row has one thing wrong and a token of its own, so an outcome can only come from that
  // row's session.
  const Case cases[] = {
      {"a gap", 1, r35, true, whole, O::MissingParts},
      {"another revision", 2, {4, 5}, false, whole, O::Superseded},
      {"another digest", 3, r35, false, sealed(100, 2), O::HashMismatch},
  };
  for (const Case& c : cases) {
    v.upload(c.token, c.session, whole, c.gap, c.claimed);
    EXPECT_EQ(v.commit(c.token, 1).outcome, c.outcome) << c.name;
  }
  EXPECT_FALSE(v.read()->blob);
  EXPECT_EQ(
      v.s.put_upload_part(UploadPart{v.access, "asset", id(kAsset), d(3), 0, whole, 10})->kind,
      UploadResult::Kind::Gone)
      << "a mismatch drops the session";

  v.upload(4, r35, whole);
  EXPECT_EQ(v.commit(4, 20).outcome, O::Committed);
  auto e = v.read();
  ASSERT_TRUE(e->blob);
  EXPECT_EQ(e->blob->seal, id(20));
  EXPECT_EQ(e->blob->total_len, 100);
  EXPECT_EQ(e->blob->nonce, Bytes(24, 4));
  EXPECT_GT(e->number, before) << "the next asset number";
  EXPECT_EQ(v.stored(), 100 + kEntry) << "the bytes and the sealed entry";
  // Repeating a commit that went through is answered as a success but changes nothing: the new
  // seal 21 is ignored and 20 stays.
  EXPECT_EQ(v.commit(4, 21).outcome, O::Committed) << "the same commit again";
  EXPECT_EQ(v.read()->blob->seal, id(20));
  EXPECT_EQ(v.commit(99, 21).outcome, O::MissingParts) << "an unknown token";

  // The entry moves on; a session for the old revision is superseded, and
  // so is one for an asset the register does not hold.
  v.upload(5, r35, whole);
  // The upload must come before this step: its session is opened while {3, 5} is current, and only
  // then does the entry move past it.
  ASSERT_TRUE(v.entry({4, 5}));
  EXPECT_EQ(v.commit(5, 22).outcome, O::Superseded);
  v.upload(6, {4, 5}, whole);
  ASSERT_TRUE(v.entry({5, 5}, false));
  EXPECT_EQ(v.commit(6, 22).outcome, O::Superseded) << "a tombstone";
  // The count falls from 126 to 26: the 100 bytes go, while the tombstone's own nonce and
  // ciphertext still count.
  EXPECT_EQ(v.stored(), kEntry) << "the bytes no entry names are gone";
}

TYPED_TEST(AssetsConformance, PartsByTheRevisionAndSealThatNameThem) {
  Vault v(*this->store);
  const Bytes two = sealed(2 * 1'048'576 + 500, 2);  // three chunks
  ASSERT_TRUE(v.entry({2, 1}));
  v.upload(1, {2, 1}, two);
  ASSERT_EQ(v.commit(1, 0x22).outcome, AssetCommitOutcome::Committed);

  // Revision 3 waits for its bytes; revision 2's are its kept slot.
  ASSERT_TRUE(v.entry({3, 1}));
  auto e = v.read();
  EXPECT_FALSE(e->blob);
  ASSERT_TRUE(e->kept);
  EXPECT_EQ(e->kept->revision, (AssetRevision{2, 1}));
  EXPECT_EQ(e->kept->blob.seal, id(0x22));

  struct Case {
    const char* name;
    std::int64_t offset;
    std::int64_t limit;
  };
  // Chunks end at 1048576 and 2097152. The second slice runs from 1000000 to 2048576 and so
  // crosses the first of these; the third starts 100 bytes into the last chunk.
  const Case slices[] = {
      {"the first chunk", 0, 1'048'576},
      {"across two chunks", 1'000'000, 1'048'576},
      {"the tail", 2 * 1'048'576 + 100, 1'048'576},
      {"a few bytes", 5, 3},
  };
  for (const Case& c : slices) {
    auto p = v.part({2, 1}, 0x22, c.offset, c.limit);
    ASSERT_TRUE(p.named) << c.name;
    EXPECT_EQ(p.total, static_cast<std::int64_t>(two.size())) << c.name;
    // A limit that reaches past the total is cut to it: the tail starts at 2097252 of 2097652 and
    // yields 400 bytes, not 1048576.
    const auto end = std::min<std::int64_t>(c.offset + c.limit, two.size());
    EXPECT_TRUE(
        std::equal(p.bytes.begin(), p.bytes.end(), two.begin() + c.offset, two.begin() + end) &&
        static_cast<std::int64_t>(p.bytes.size()) == end - c.offset)
        << c.name;
  }
  // Reading at exactly the total yields no bytes, so a reader going forward can stop there.
  EXPECT_TRUE(v.part({2, 1}, 0x22, two.size()).bytes.empty()) << "at the total";

  auto other = v.part({2, 1}, 0x23, 0);
  EXPECT_FALSE(other.named) << "another seal";
  EXPECT_FALSE(other.current) << "the entry has no bytes";
  EXPECT_FALSE(v.part({3, 1}, 0x22, 0).named) << "another revision";

  const Bytes three = sealed(10, 3);
  v.upload(2, {3, 1}, three);
  ASSERT_EQ(v.commit(2, 0x33).outcome, AssetCommitOutcome::Committed);
  EXPECT_FALSE(v.read()->kept) << "the kept slot goes with the commit";
  // The revision and seal that worked before the commit now name nothing. The answer carries a
  // reference to the current blob instead, whose nonce of 2s shows that it came from upload 2.
  auto old = v.part({2, 1}, 0x22, 0);
  EXPECT_FALSE(old.named);
  ASSERT_TRUE(old.current);
  EXPECT_EQ(*old.current, (AssetBlobRef{id(0x33), 10, Bytes(24, 2)}));
  EXPECT_EQ(v.stored(), 10 + kEntry) << "revision 2's bytes are gone";
  EXPECT_EQ(v.part({3, 1}, 0x33, 0).bytes, three);
}

TYPED_TEST(AssetsConformance, ACommitPastTheAllowanceIsRefused) {
  Vault v(*this->store);
  auto absent = v.part({1, 1}, 1, 0);
  EXPECT_FALSE(absent.named || absent.current) << "no entry: superseded, with no reference";
  ASSERT_TRUE(v.entry({1, 1}));
  v.upload(1, {1, 1}, sealed(100, 1));
  // The commit needs 100 + 26 = 126 bytes. An allowance of 125 is refused and 126 is enough, so
  // the bound is inclusive. Unlike a digest mismatch, this refusal keeps the session, and the same
  // token commits without another upload.
  EXPECT_EQ(v.commit(1, 1, 99 + kEntry).kind, AssetCommitResult::Kind::Quota);
  EXPECT_FALSE(v.read()->blob);
  EXPECT_EQ(v.commit(1, 1, 100 + kEntry).outcome, AssetCommitOutcome::Committed)
      << "the session stays";
  EXPECT_FALSE(*v.s.put_asset_entry(AssetEntryWrite{id(51), id(1), {1, 1}, {}, {}, true}))
      << "no such vault";
}

}  // namespace nolvi::relay::conformance
