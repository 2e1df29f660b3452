/*
 * Tests the snapshot and compaction slots of a page and the frames beside them: when an offered
 * blob replaces the held one, how a compaction raises the floor below which frames are pruned,
 * what is charged to the allowance, and how blobs are read, committed and purged. An Ask describes
 * what one page sends; page_batch pushes it as a batch of one page and hands back that page's
 * outcome. force writes a slot directly, to set up a state without going through a batch. A test's
 * steps share one store, so floors, slots and bytes carry over from one to the next.
 */
#include "relay/store_conformance/backends.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/merkle.hpp"

namespace nolvi::relay::conformance {

template <class B>
class SlotConformance : public StoreConformance<B> {};
TYPED_TEST_SUITE(SlotConformance, Backends);

namespace {

// The actor of every frame made here; a cut naming 8 or 9 speaks of an actor the page has no
// frames from.
constexpr std::uint64_t kA = 7;

VersionVector vv(std::initializer_list<std::pair<const std::uint64_t, std::uint64_t>> v) {
  return VersionVector{std::map<std::uint64_t, std::uint64_t>(v)};
}

// `seal` is both the blob's identity and its fill byte, so blobs with different seals also differ
// in content.
SlotBlob blob(std::optional<VersionVector> cut, std::size_t len = 10, std::uint8_t seal = 1) {
  SlotBlob b;
  b.cut = std::move(cut);
  b.nonce.fill(3);
  b.ciphertext.assign(len, static_cast<std::uint8_t>(seal));
  b.seal = id(seal);
  return b;
}

// Both ends are included. A frame depends only on its page and number, so a second call yields
// identical frames; the root check in the floor test relies on that.
std::vector<Envelope> frames(std::uint8_t page, std::uint64_t from, std::uint64_t to) {
  std::vector<Envelope> out;
  for (std::uint64_t q = from; q <= to; ++q) {
    Envelope e;
    e.vault = id(50);
    e.page = id(page);
    e.actor = kA;
    e.seq = q;
    e.nonce.fill(static_cast<std::uint8_t>(q));
    e.ciphertext.assign(20, static_cast<std::uint8_t>(q));
    out.push_back(std::move(e));
  }
  return out;
}

// Whatever is left unset is not sent. `upload` has to stay first, since many calls pass the frames
// alone as `{frames(...)}`.
struct Ask {
  std::vector<Envelope> upload;
  std::optional<SlotBlob> snapshot;
  std::optional<SlotBlob> compaction;
  std::optional<SlotCommit> commit;
  std::optional<VersionVector> have;
};

PageOutcome page_batch(Store& s, const Bound& b, std::uint8_t page, Ask a,
                       std::int64_t allowance = kAllowanceBytes) {
  SyncBatch x;
  x.access = b.access;
  x.mode = SyncMode::Push;
  PageAsk p;
  p.page = id(page);
  p.upload = std::move(a.upload);
  p.snapshot = std::move(a.snapshot);
  p.compaction = std::move(a.compaction);
  p.commit = a.commit;
  p.have = std::move(a.have);
  // Always asked for, so the outcome can show what each slot holds even when nothing was offered.
  p.want_snapshot = p.want_compaction = true;
  x.pages.push_back(std::move(p));
  x.default_allowance = allowance;
  auto r = s.sync_batch(x);
  // gtest builds the message only when the check fails, so error() is read only when there is one.
  EXPECT_TRUE(r.has_value()) << r.error().text;
  // An empty outcome lets the caller's own comparisons fail instead of reading a page that is not
  // there.
  if (!r || r->pages.empty()) return PageOutcome{};
  return r->pages[0];
}

// Fills (or with nothing empties) a slot of vault 50 through the test hook.
bool force(Store& s, std::uint8_t page, SlotKind kind, const std::optional<SlotBlob>& b) {
  // False covers both an error, which also fails the test, and a plain refusal such as an unknown
  // vault.
  auto r = s.force_slot(id(50), id(page), kind, b, 0);
  EXPECT_TRUE(r.has_value()) << r.error().text;
  return r && *r;
}

// Reads the account's first vault; at() throws if the account has none.
std::int64_t vault_bytes(Store& s, const Bound& b) {
  return s.vaults(b.account, kAllowanceBytes)->vaults.at(0).bytes;
}

}  // namespace

// The one rule, whichever way a blob comes: a table of slot cuts and
// offered cuts.
TYPED_TEST(SlotConformance, TheSlotRule) {
  Store& s = *this->store;
  Bound b = bound(s);
  using O = SlotOutcome;
  using K = SlotKind;
  const auto none = std::optional<VersionVector>();
  // `held` is put in by force and `offered` comes in a batch. Where `held` is none, nothing is
  // forced and the slot starts empty. {7: 9} strictly covers {7: 5}, but neither of {7: 9} and {8:
  // 1} covers the other, and then the offered blob is stored.
  struct Case {
    const char* name;
    K kind;
    std::optional<VersionVector> held;
    std::optional<VersionVector> offered;
    O want;
  } cases[] = {
      {"a snapshot into an empty slot", K::Snapshot, none, vv({{kA, 5}}), O::Stored},
      {"a snapshot under a strictly covering cut", K::Snapshot, vv({{kA, 9}}), vv({{kA, 5}}),
       O::Superseded},
      {"a snapshot at an equal cut", K::Snapshot, vv({{kA, 9}}), vv({{kA, 9}}), O::Stored},
      {"a snapshot beside an incomparable cut", K::Snapshot, vv({{kA, 9}}), vv({{8, 1}}),
       O::Stored},
      {"a snapshot without a cut under one", K::Snapshot, vv({{kA, 1}}), none, O::Superseded},
      {"a snapshot over a slot without a cut", K::Snapshot, none, none, O::Stored},
      {"a compaction without a cut", K::Compaction, none, none, O::Refused},
      {"a compaction past the version vector", K::Compaction, none, vv({{kA, 101}}), O::Refused},
      {"a compaction of an unknown actor", K::Compaction, none, vv({{9, 1}}), O::Refused},
      {"a compaction under a strictly covering cut", K::Compaction, vv({{kA, 90}}), vv({{kA, 80}}),
       O::Superseded},
      {"a compaction at an equal cut", K::Compaction, vv({{kA, 90}}), vv({{kA, 90}}), O::Stored},
      {"a compaction above", K::Compaction, vv({{kA, 80}}), vv({{kA, 90}}), O::Stored},
  };
  // Raised before use, so the twelve cases run on pages 2 to 13, each with slots of its own.
  std::uint8_t page = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++page;
    // Brings the page's version vector to {7: 100}, the limit for a compaction: 90 lies within it,
    // 101 is past it.
    EXPECT_EQ(page_batch(s, b, page, {frames(page, 1, 100)}).refused, std::nullopt);
    // Seals differ from blob to blob, as the relay draws them.
    const auto held = static_cast<std::uint8_t>(2 * page);
    // Page 2 gets seals 4 and 5, page 13 gets 26 and 27, so no seal occurs in two cases.
    const auto offered = static_cast<std::uint8_t>(2 * page + 1);
    if (c.held) {
      ASSERT_TRUE(force(s, page, c.kind, blob(c.held, 4, held)));
    }
    Ask a;
    (c.kind == K::Snapshot ? a.snapshot : a.compaction) = blob(c.offered, 10, offered);
    const PageOutcome po = page_batch(s, b, page, std::move(a));
    EXPECT_EQ(c.kind == K::Snapshot ? po.snapshot_upload : po.compaction, c.want);
    const auto& ref = c.kind == K::Snapshot ? po.snapshot_ref : po.compaction_ref;
    // Three results: the offered blob is in the slot, the held one stayed, or a refusal left an
    // empty slot empty.
    if (c.want == O::Stored) {
      ASSERT_TRUE(ref);
      EXPECT_EQ(ref->seal, id(offered));
      EXPECT_EQ(ref->total_len, 10);
      EXPECT_EQ(ref->cut, c.offered);
    } else if (c.held) {
      ASSERT_TRUE(ref);
      EXPECT_EQ(ref->seal, id(held)) << "the held blob stays";
    } else {
      EXPECT_FALSE(ref);
    }
  }
}

// The floor is the cut rounded down to whole windows, never falls, and
// takes the frames at or below it with their bytes.
TYPED_TEST(SlotConformance, FloorsPruneAndNeverFall) {
  Store& s = *this->store;
  Bound b = bound(s);
  ASSERT_FALSE(page_batch(s, b, 1, {frames(1, 1, 200)}).refused);
  // A frame is charged its 24-byte nonce and its 20 bytes of ciphertext, 44 in all.
  const std::int64_t frame = 24 + 20;
  EXPECT_EQ(vault_bytes(s, b), 200 * frame);
  // Windows are 64 frames long: a cut of 63 completes none, 127 completes one and gives floor 64,
  // 128 gives 128.
  struct Step {
    VersionVector cut;
    VersionVector floor;
  } steps[] = {
      {vv({{kA, 63}}), {}},
      {vv({{kA, 64}}), vv({{kA, 64}})},
      {vv({{kA, 127}}), vv({{kA, 64}})},
      {vv({{kA, 128}}), vv({{kA, 128}})},
  };
  for (const Step& st : steps) {
    const PageOutcome po = page_batch(s, b, 1, {.compaction = blob(st.cut)});
    EXPECT_EQ(po.compaction, SlotOutcome::Stored);
    EXPECT_EQ(po.prune_floor, st.floor);
    ASSERT_EQ(po.summary.size(), 1u);
    // Pruning moves only the lower end: the base follows the floor while the end stays at 200.
    EXPECT_EQ(po.summary[0].base, st.floor.counter(kA));
    EXPECT_EQ(po.summary[0].end, 200u);
    // The root is the one of the frames kept above the floor.
    sync_protocol::Forest kept;
    const std::uint64_t base = st.floor.counter(kA);
    // The base goes in before any leaf, because the kept frames start right above it: at 65 for a
    // floor of 64.
    if (base != 0) {
      ASSERT_TRUE(kept.set_base(kA, base));
    }
    for (const Envelope& e : frames(1, base + 1, 200)) {
      ASSERT_TRUE(kept.append_leaf(kA, e.seq, sync_protocol::encode_envelope(e)));
    }
    EXPECT_EQ(po.summary[0].root, kept.roots().at(0).root) << "floor " << base;
  }
  // Frames 129 to 200 remain: 72 * 44 = 3168, and the blob adds 10 + 24, which makes 3202.
  EXPECT_EQ(vault_bytes(s, b), 72 * frame + 10 + 24) << "the frames pruned and the blob held";
  // A cut below the floor would lose the frames under it: even an emptied
  // slot does not take it, and the floor stays.
  ASSERT_TRUE(force(s, 1, SlotKind::Compaction, std::nullopt));
  PageOutcome po =
      page_batch(s, b, 1, {.compaction = blob(vv({{kA, 127}})), .have = VersionVector{}});
  EXPECT_EQ(po.compaction, SlotOutcome::Superseded);
  EXPECT_FALSE(po.compaction_ref);
  EXPECT_EQ(po.prune_floor, vv({{kA, 128}}));
  ASSERT_FALSE(po.download.empty());
  // The ask claims to have nothing, yet the download begins at 129, since 1 to 128 are pruned.
  EXPECT_EQ(po.download.front().seq, 129u);
  // Stragglers at or below the floor, new frames above it.
  ASSERT_EQ(page_batch(s, b, 1, {.compaction = blob(vv({{kA, 128}}))}).compaction,
            SlotOutcome::Stored);
  // Frame 128 lies at the floor and is the straggler, 129 to 200 are already held, and 201 is new.
  // The straggler does not cause the upload to be refused.
  po = page_batch(s, b, 1, {frames(1, 128, 201)});
  EXPECT_TRUE(po.straggler);
  EXPECT_FALSE(po.refused);
  EXPECT_EQ(po.server_vv, vv({{kA, 201}}));
  ASSERT_TRUE(po.compaction_ref);
  EXPECT_EQ(po.compaction_ref->cut, vv({{kA, 128}}));
}

// A page ask that uploads frames and places a compaction at once is
// answered with the state after both: the floor the compaction raised, the
// heads the frames raised, as a later ask of nothing reads them.
TYPED_TEST(SlotConformance, AnUploadWithACompactionIsAnsweredWithTheRaisedFloor) {
  Store& s = *this->store;
  Bound b = bound(s);
  ASSERT_FALSE(page_batch(s, b, 1, {frames(1, 1, 100)}).refused);
  // The cut of 128 is past the 100 frames held so far and would be refused on its own; it is
  // stored because the frames up to 130 count first.
  const PageOutcome both =
      page_batch(s, b, 1, {.upload = frames(1, 101, 130), .compaction = blob(vv({{kA, 128}}))});
  EXPECT_FALSE(both.refused);
  EXPECT_EQ(both.compaction, SlotOutcome::Stored);
  EXPECT_EQ(both.prune_floor, vv({{kA, 128}}));
  EXPECT_EQ(both.server_vv, vv({{kA, 130}}));
  ASSERT_EQ(both.summary.size(), 1u);
  EXPECT_EQ(both.summary[0].base, 128u);
  // An empty ask changes nothing, so it reads back the state the batch before it left.
  const PageOutcome later = page_batch(s, b, 1, {});
  EXPECT_EQ(both.prune_floor, later.prune_floor);
  EXPECT_EQ(both.server_vv, later.server_vv);
  ASSERT_EQ(later.summary.size(), 1u);
  EXPECT_EQ(both.summary[0].base, later.summary[0].base);
  EXPECT_EQ(both.summary[0].end, later.summary[0].end);
  EXPECT_EQ(both.summary[0].root, later.summary[0].root);
}

TYPED_TEST(SlotConformance, TheAllowanceCountsWhatAReplacementFrees) {
  Store& s = *this->store;
  Bound b = bound(s);
  const std::int64_t allowance = 1'000;
  // A blob is charged its length and 24 bytes of nonce: 924 of the 1000 here.
  PageOutcome po = page_batch(s, b, 1, {.snapshot = blob(std::nullopt, 900, 1)}, allowance);
  EXPECT_EQ(po.snapshot_upload, SlotOutcome::Stored);
  // 974 fits only because the 924 of the replaced blob are given back first; together they would
  // be 1898.
  po = page_batch(s, b, 1, {.snapshot = blob(std::nullopt, 950, 2)}, allowance);
  EXPECT_EQ(po.snapshot_upload, SlotOutcome::Stored) << "the replaced blob's bytes count";
  // 974 + 54 = 1028, over the allowance, and page 2 has nothing to give back.
  po = page_batch(s, b, 2, {.snapshot = blob(std::nullopt, 30, 3)}, allowance);
  EXPECT_EQ(po.snapshot_upload, SlotOutcome::Refused);
  EXPECT_EQ(vault_bytes(s, b), 950 + 24);
  // Each entry costs 25. The first brings the vault to 999 and fits, the second would make 1024;
  // its refusal does not undo the first.
  auto w = s.put_slots(SlotWrite{b.access,
                                 {SlotEntry{id(3), SlotKind::Snapshot, blob(std::nullopt, 1, 4)},
                                  SlotEntry{id(4), SlotKind::Snapshot, blob(std::nullopt, 1, 5)}},
                                 allowance,
                                 0});
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->outcomes, (std::vector{SlotOutcome::Stored, SlotOutcome::Refused}));
}

TYPED_TEST(SlotConformance, ReadsAndParts) {
  Store& s = *this->store;
  Bound b = bound(s);
  const std::int64_t big = 2 * 1024 * 1024 + 500;
  SlotBlob large = blob(std::nullopt, static_cast<std::size_t>(big), 1);
  // The pattern repeats only every 256 bytes, so a part read from a wrong offset differs unless it
  // is off by a multiple of that.
  for (std::size_t i = 0; i < large.ciphertext.size(); ++i) {
    large.ciphertext[i] = static_cast<std::uint8_t>(i * 7);
  }
  ASSERT_TRUE(force(s, 1, SlotKind::Snapshot, large));
  // Exactly at the limit, the length still comes back inline as a Blob; the larger blob on page 1
  // is answered as Large.
  ASSERT_TRUE(force(s, 2, SlotKind::Snapshot, blob(std::nullopt, kBlobReadInline, 2)));
  using T = SlotRead::Tag;
  // The first four names draw one answer each: inline, too large, an empty slot, and a seal the
  // slot does not hold.
  std::vector<SlotName> names = {{id(2), SlotKind::Snapshot, id(2)},
                                 {id(1), SlotKind::Snapshot, id(1)},
                                 {id(2), SlotKind::Compaction, id(2)},
                                 {id(2), SlotKind::Snapshot, id(9)}};
  for (int i = 0; i < 16; ++i) names.push_back({id(2), SlotKind::Snapshot, id(2)});
  auto r = s.read_slots(b.access, names);
  ASSERT_TRUE(r.has_value());
  std::vector<T> tags;
  for (const auto& x : r->reads) tags.push_back(x.tag);
  // 16 blobs of 256 KiB fill the 4 MiB: the 17th and every later read
  // are deferred.
  std::vector<T> want = {T::Blob, T::Large, T::Other, T::Other};
  for (int i = 0; i < 15; ++i) want.push_back(T::Blob);
  want.push_back(T::Deferred);
  EXPECT_EQ(tags, want);
  EXPECT_EQ(r->reads[0].ciphertext.size(), static_cast<std::size_t>(kBlobReadInline));
  EXPECT_EQ(r->reads[1].ref->total_len, big);
  EXPECT_FALSE(r->reads[2].ref) << "an empty slot";
  EXPECT_EQ(r->reads[3].ref->seal, id(2)) << "another seal: the current reference";
  // Parts across the chunks the blob is kept in.
  for (std::int64_t offset : {std::int64_t{0}, std::int64_t{1'000'000}, big - 10}) {
    // The length is a maximum: from big - 10 only the last ten bytes come back.
    auto p = s.slot_part(b.access, {id(1), SlotKind::Snapshot, id(1)}, offset, 1'048'576);
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->named);
    EXPECT_EQ(p->total, big);
    const auto end = std::min<std::int64_t>(big, offset + 1'048'576);
    EXPECT_EQ(p->bytes, Bytes(large.ciphertext.begin() + offset, large.ciphertext.begin() + end));
  }
  // A seal that is not the current one is no error: `named` is false and the reference to the blob
  // now held comes back.
  auto other = s.slot_part(b.access, {id(1), SlotKind::Snapshot, id(5)}, 0, 10);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->named);
  EXPECT_EQ(other->current->seal, id(1));
}

// A part session's commit in a batch, and a purge.
TYPED_TEST(SlotConformance, CommitsAndPurges) {
  Store& s = *this->store;
  Bound b = bound(s);
  ASSERT_FALSE(page_batch(s, b, 1, {frames(1, 1, 70)}).refused);
  const Bytes whole(3000, 5);
  // Positional, so the values must keep the order of UploadOpen's fields. The cut of 70 matches
  // the frames uploaded above.
  UploadOpen o{b.access,         "compaction", id(1), 3000,
               digest_of(whole), Bytes(24, 3), d(40), kAllowanceBytes,
               kUploadSessions,  kStagedBytes, 0,     {},
               vv({{kA, 70}})};
  ASSERT_EQ(s.open_upload(o)->kind, UploadResult::Kind::Done);
  // Committing too early does not end the session: the part can still be put and the same commit
  // then succeeds.
  EXPECT_EQ(page_batch(s, b, 1, {.commit = SlotCommit{d(40), id(6)}}).part_commit,
            PartCommitOutcome::MissingParts);
  ASSERT_EQ(s.put_upload_part(UploadPart{b.access, "compaction", id(1), d(40), 0, whole, 0})->kind,
            UploadResult::Kind::Done);
  // d(40) names the session, id(6) becomes the seal of the blob in the slot. The cut of 70 rounds
  // down to floor 64.
  PageOutcome po = page_batch(s, b, 1, {.commit = SlotCommit{d(40), id(6)}});
  EXPECT_EQ(po.part_commit, PartCommitOutcome::Committed);
  EXPECT_EQ(po.prune_floor, vv({{kA, 64}}));
  ASSERT_TRUE(po.compaction_ref);
  EXPECT_EQ(po.compaction_ref->seal, id(6));
  EXPECT_EQ(po.compaction_ref->cut, vv({{kA, 70}}));
  EXPECT_EQ(page_batch(s, b, 1, {.commit = SlotCommit{d(40), id(7)}}).part_commit,
            PartCommitOutcome::Replayed);
  // A token that no session was opened with gets the same answer as a session still lacking parts.
  EXPECT_EQ(page_batch(s, b, 1, {.commit = SlotCommit{d(41), id(7)}}).part_commit,
            PartCommitOutcome::MissingParts);
  // Fills the other slot too, so the purge has frames, a snapshot and a compaction to clear, and
  // the byte count must drop to 0.
  ASSERT_TRUE(force(s, 1, SlotKind::Snapshot, blob(std::nullopt)));
  EXPECT_EQ(s.purge_page(b.access, id(1), 0)->kind, PurgeResult::Kind::Done);
  po = page_batch(s, b, 1, {.have = VersionVector{}});
  EXPECT_FALSE(po.has_snapshot);
  EXPECT_FALSE(po.snapshot_ref);
  EXPECT_FALSE(po.compaction_ref);
  EXPECT_TRUE(po.prune_floor.empty());
  EXPECT_EQ(vault_bytes(s, b), 0);
  EXPECT_FALSE(*s.force_slot(id(51), id(1), SlotKind::Snapshot, std::nullopt, 0))
      << "no such vault";
}

}  // namespace nolvi::relay::conformance
