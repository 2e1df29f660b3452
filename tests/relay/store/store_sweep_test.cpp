// The relay's view of a whole vault: sweeps walking its pages, and
// descents into a page's Merkle forest.

#include <algorithm>
#include <set>

#include "relay/store_conformance/sync_fixture.hpp"

namespace nolvi::relay::conformance {

template <class B>
class SweepConformance : public StoreConformance<B> {};
TYPED_TEST_SUITE(SweepConformance, Backends);

namespace {

namespace sp = sync_protocol;

// Page n of the sweep tests; ids ascend with n and leave room between.
Id16 nth(int n) {
  Id16 p = id(0xa0);
  p[13] = static_cast<std::uint8_t>(n >> 8);
  p[14] = static_cast<std::uint8_t>(n);
  p[15] = 0;
  return p;
}

std::vector<Envelope> frames_on(const Id16& page, std::uint64_t actor, std::uint64_t first,
                                std::uint64_t last) {
  std::vector<Envelope> out;
  for (std::uint64_t q = first; q <= last; ++q) out.push_back(frame_on(page, actor, q));
  return out;
}

PageAsk upload(const Id16& page, std::vector<Envelope> up) {
  PageAsk a;
  a.page = page;
  a.upload = std::move(up);
  return a;
}

// Pushes the asks 64 a batch.
void push_all(Store& s, const Bound& b, std::vector<PageAsk> asks, std::uint64_t device = 7) {
  for (std::size_t i = 0; i < asks.size(); i += 64) {
    std::vector<PageAsk> slice(
        asks.begin() + static_cast<std::ptrdiff_t>(i),
        asks.begin() + static_cast<std::ptrdiff_t>(std::min(asks.size(), i + 64)));
    auto x = batch(b, SyncMode::Push, std::move(slice), device);
    x.registry_at = UINT64_MAX;
    auto r = s.sync_batch(x);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    for (const auto& p : r->pages) ASSERT_FALSE(p.refused);
  }
}

// A sweep's first answer, or the next after `previous`.
SyncResult sweep(Store& s, const Bound& b, const SyncResult* previous = nullptr) {
  auto x = batch(b, previous ? SyncMode::SweepContinue : SyncMode::SweepStart, {});
  if (previous) {
    x.capture = previous->capture.value_or(0);
    x.walked = previous->next.value_or(Id16{});
  }
  auto r = s.sync_batch(x);
  EXPECT_TRUE(r.has_value()) << r.error().text;
  return r ? *r : SyncResult{};
}

std::vector<sp::RootRecord> forest_of(const std::vector<Envelope>& frames) {
  sp::Forest f;
  for (const Envelope& e : frames)
    EXPECT_TRUE(f.append_leaf(e.actor, e.seq, sp::encode_envelope(e)));
  return f.roots();
}

// The block digests of an actor's frames lo + 1 to hi, as a device
// computes them from its own leaves.
std::vector<sp::Digest> blocks(const Id16& page, std::uint64_t actor, std::uint64_t lo,
                               std::uint64_t hi) {
  std::vector<sp::Digest> leaves;
  for (std::uint64_t q = lo + 1; q <= hi; ++q) {
    leaves.push_back(sp::sha256(sp::encode_envelope(frame_on(page, actor, q))));
  }
  return *sp::merkle::window_digests(lo, leaves);
}

PageAsk descent_ask(const Id16& page, VersionVector want, VersionVector from) {
  PageAsk a;
  a.page = page;
  a.descent = DescentAsk{std::move(want), std::move(from)};
  return a;
}

}  // namespace

// A page new to sync reaches the relay as its snapshot alone, before it has
// a frame; another device learns of it only if the sweep and the poll list
// it. A purge takes it out of the walk again.
TYPED_TEST(SweepConformance, APageHeldOnlyAsItsSnapshotIsListed) {
  Store& s = *this->store;
  const Bound b = with_devices(s);
  PageAsk seeded;
  seeded.page = nth(1);
  seeded.snapshot = SlotBlob{};
  seeded.snapshot->nonce.fill(3);
  seeded.snapshot->ciphertext.assign(40, 9);
  seeded.snapshot->seal = id(9);
  push_all(s, b, {std::move(seeded), upload(nth(2), frames_on(nth(2), 7, 1, 2))});

  const auto listed = [](const std::vector<Id16>& pages, const Id16& page) {
    return std::find(pages.begin(), pages.end(), page) != pages.end();
  };
  const auto walked = [&] {
    std::vector<Id16> out;
    for (const auto& p : sweep(s, b).pages) out.push_back(p.page);
    return out;
  };
  std::vector<Id16> changed;
  for (const auto& c : poll(s, b, 0).changed) changed.push_back(c.page);
  EXPECT_TRUE(listed(changed, nth(1)));
  EXPECT_TRUE(listed(changed, nth(2)));
  EXPECT_TRUE(listed(walked(), nth(1)));
  EXPECT_TRUE(listed(walked(), nth(2)));

  ASSERT_EQ(s.purge_page(b.access, nth(1), 0)->kind, PurgeResult::Kind::Done);
  EXPECT_FALSE(listed(walked(), nth(1)));
  EXPECT_TRUE(listed(walked(), nth(2)));
}

TYPED_TEST(SweepConformance, ASweepWalksEveryPageOnceInIdOrder) {
  Store& s = *this->store;
  const Bound b = with_devices(s);
  constexpr int kPages = 1'000;
  std::map<Id16, std::vector<Envelope>> held;
  std::vector<PageAsk> asks;
  held[kRegistryPage] = frames_on(kRegistryPage, 7, 1, 3);
  asks.push_back(upload(kRegistryPage, held[kRegistryPage]));
  for (int n = 0; n < kPages; ++n) {
    const Id16 p = nth(n);
    auto up = frames_on(p, 7, 1, 1 + static_cast<std::uint64_t>(n % 3));
    // Every seventh page has a second writer across two windows.
    if (n % 7 == 0) {
      auto more = frames_on(p, 12, 1, 70);
      up.insert(up.end(), more.begin(), more.end());
    }
    held[p] = up;
    asks.push_back(upload(p, std::move(up)));
  }
  push_all(s, b, std::move(asks));
  ASSERT_EQ(s.purge_page(b.access, nth(500), 0)->kind, PurgeResult::Kind::Done);
  held.erase(nth(500));
  const std::uint64_t change = *poll(s, b, 0).through;

  std::vector<Id16> walked;
  SyncResult answer = sweep(s, b);
  ASSERT_EQ(answer.kind, SyncResult::Kind::Ok);
  ASSERT_FALSE(answer.pages.empty());
  EXPECT_EQ(answer.pages[0].page, kRegistryPage) << "the registry stream first";
  int answers = 1;
  for (;;) {
    EXPECT_EQ(answer.capture, change) << "every answer carries the capture";
    EXPECT_LE(answer.pages.size(), kSweepLimit);
    for (const PageOutcome& p : answer.pages) {
      walked.push_back(p.page);
      ASSERT_TRUE(held.contains(p.page));
      EXPECT_EQ(p.summary, forest_of(held[p.page]));
      VersionVector heads;
      for (const Envelope& e : held[p.page]) heads.record(e.actor, e.seq);
      EXPECT_EQ(p.server_vv, heads);
      EXPECT_TRUE(p.download.empty()) << "a sweep carries no frames";
      EXPECT_FALSE(p.descent);
    }
    if (!answer.next) break;
    EXPECT_EQ(*answer.next, answer.pages.back().page) << "next is the last page walked";
    answer = sweep(s, b, &answer);
    ++answers;
  }
  EXPECT_EQ(answers, 4) << "1,000 results, 256 an answer";
  std::vector<Id16> want;
  for (const auto& [page, frames] : held) want.push_back(page);
  EXPECT_EQ(walked, want) << "every page once, in id order, the purged one left out";

  // A `from` that names no page continues at the next id.
  SyncResult from;
  from.capture = change;
  from.next = nth(500);
  auto after_purged = sweep(s, b, &from);
  ASSERT_FALSE(after_purged.pages.empty());
  EXPECT_EQ(after_purged.pages[0].page, nth(501));
  Id16 between = nth(10);
  between[15] = 7;
  from.next = between;
  EXPECT_EQ(sweep(s, b, &from).pages[0].page, nth(11));
  from.next = nth(kPages - 1);
  auto past = sweep(s, b, &from);
  EXPECT_TRUE(past.pages.empty());
  EXPECT_FALSE(past.next) << "nothing remains";
  EXPECT_EQ(past.capture, change) << "the capture is echoed";
}

// A sweep reads its pages' state a run at a time; each page it lists must
// carry what a targeted ask of that page alone answers: its vector,
// summary, advisory, prune floor and snapshot flag. The pages cross the
// sweep's answers and the runs it reads, so a row given to a neighbour, or
// lost at a run's edge, shows.
TYPED_TEST(SweepConformance, ASweptPageIsAnsweredAsATargetedAskAnswersIt) {
  Store& s = *this->store;
  const Bound b = with_devices(s);
  constexpr int kPages = 600;
  std::vector<PageAsk> asks;
  for (int n = 0; n < kPages; ++n) {
    // Every page is written by actor 7, every fifth by actor 12 too.
    auto up = frames_on(nth(n), 7, 1, 1 + static_cast<std::uint64_t>(n % 4));
    if (n % 5 == 0) {
      auto more = frames_on(nth(n), 12, 1, 66);
      up.insert(up.end(), more.begin(), more.end());
    }
    asks.push_back(upload(nth(n), std::move(up)));
  }
  push_all(s, b, std::move(asks));
  // Both devices report what they hold of every third page (an advisory);
  // device 7 alone of every fourth (none).
  for (std::uint64_t device : {7, 8}) {
    std::vector<PageAsk> reports;
    for (int n = 0; n < kPages; ++n) {
      if (n % 3 != 0 && (device == 8 || n % 4 != 0)) continue;
      PageAsk a;
      a.page = nth(n);
      VersionVector held = vv({{7, device == 7 ? 1u : 2u}});
      if (n % 5 == 0) held.counts[12] = 66;
      a.report = std::move(held);
      reports.push_back(std::move(a));
    }
    push_all(s, b, std::move(reports), device);
  }
  // Slots: snapshots on some pages, a compaction (and so a prune floor) on
  // others, a page held only as its snapshot, and purged pages.
  std::uint8_t seal = 10;
  const auto slot = [&seal](std::optional<VersionVector> cut) {
    ++seal;
    SlotBlob blob;
    blob.cut = std::move(cut);
    blob.nonce.fill(3);
    blob.ciphertext.assign(30, seal);
    blob.seal = id(seal);
    return blob;
  };
  std::vector<PageAsk> slots;
  for (int n : {1, 255, 256, 257, 300}) {
    PageAsk a;
    a.page = nth(n);
    a.snapshot = slot(std::nullopt);
    slots.push_back(std::move(a));
  }
  for (int n : {0, 250, 260, 595}) {
    PageAsk a;
    a.page = nth(n);
    a.compaction = slot(vv({{12, 64}}));
    slots.push_back(std::move(a));
  }
  PageAsk seeded;
  seeded.page = nth(kPages + 1);
  seeded.snapshot = slot(std::nullopt);
  slots.push_back(std::move(seeded));
  push_all(s, b, std::move(slots));
  for (int n : {2, 254, 258, 259}) {
    ASSERT_EQ(s.purge_page(b.access, nth(n), 0)->kind, PurgeResult::Kind::Done);
  }

  std::vector<Id16> walked;
  std::size_t floors = 0;
  std::size_t snapshots = 0;
  std::size_t advisories = 0;
  for (SyncResult answer = sweep(s, b);; answer = sweep(s, b, &answer)) {
    ASSERT_EQ(answer.kind, SyncResult::Kind::Ok);
    for (const PageOutcome& p : answer.pages) {
      walked.push_back(p.page);
      PageAsk alone;
      alone.page = p.page;
      auto r = s.sync_batch(batch(b, SyncMode::Targeted, {alone}));
      ASSERT_TRUE(r.has_value()) << r.error().text;
      ASSERT_EQ(r->pages.size(), 1u);
      const PageOutcome& want = r->pages[0];
      EXPECT_EQ(p.server_vv, want.server_vv);
      EXPECT_EQ(p.summary, want.summary);
      EXPECT_EQ(p.advisory, want.advisory);
      EXPECT_EQ(p.prune_floor, want.prune_floor);
      EXPECT_EQ(p.has_snapshot, want.has_snapshot);
      EXPECT_FALSE(p.snapshot_ref) << "a sweep names no blob";
      EXPECT_FALSE(p.compaction_ref);
      floors += p.prune_floor.empty() ? 0 : 1;
      snapshots += p.has_snapshot ? 1 : 0;
      advisories += p.advisory.empty() ? 0 : 1;
    }
    if (!answer.next) break;
  }
  // The table reached every kind of page it meant to.
  EXPECT_EQ(floors, 4u);
  EXPECT_EQ(snapshots, 6u);
  EXPECT_GT(advisories, 0u);
  std::vector<Id16> want;
  for (int n = 0; n < kPages; ++n) {
    if (n != 2 && n != 254 && n != 258 && n != 259) want.push_back(nth(n));
  }
  want.push_back(nth(kPages + 1));
  EXPECT_EQ(walked, want) << "every page held once, in id order, the purged ones left out";
}

TYPED_TEST(SweepConformance, ASweepWhileAnotherDevicePushes) {
  Store& s = *this->store;
  const Bound b = with_devices(s);
  // Pages at even n; the other device adds pages at odd n meanwhile.
  std::vector<PageAsk> asks;
  std::set<Id16> present;
  for (int n = 0; n < 600; n += 2) {
    asks.push_back(upload(nth(n), frames_on(nth(n), 7, 1, 1)));
    present.insert(nth(n));
  }
  push_all(s, b, std::move(asks));
  SyncResult answer = sweep(s, b);
  const std::uint64_t capture = *answer.capture;
  std::map<Id16, int> visits;
  std::set<Id16> changed, walked_new;
  // Created with an id after the walk's cursor, and before it.
  std::set<Id16> created_ahead, created_behind;
  int round = 0;
  for (;;) {
    for (const auto& p : answer.pages) ++visits[p.page];
    if (!answer.next) break;
    ASSERT_LT(++round, 10) << "the sweep ends";
    // Behind the cursor and ahead of it: a new page and a new frame on a
    // page present at the capture.
    const int at = answer.next->at(13) * 256 + answer.next->at(14);
    const int behind = std::max(1, at - 101) | 1;
    const int ahead = std::min(599, at + 101) | 1;
    std::vector<PageAsk> more;
    for (int n : {behind, ahead}) {
      if (present.contains(nth(n)) || changed.contains(nth(n))) continue;
      more.push_back(upload(nth(n), frames_on(nth(n), 8, 1, 1)));
      changed.insert(nth(n));
      (n > at ? created_ahead : created_behind).insert(nth(n));
    }
    for (int n : {at - 50, at + 50}) {
      const Id16 p = nth(n & ~1);
      if (!present.contains(p)) continue;
      more.push_back(upload(p, frames_on(p, 8, 1, 1)));
      changed.insert(p);
    }
    push_all(s, b, std::move(more), 8);
    answer = sweep(s, b, &answer);
    EXPECT_EQ(answer.capture, capture);
  }
  ASSERT_GT(round, 0);
  for (const Id16& p : present) EXPECT_EQ(visits[p], 1) << "each page present at the capture";
  ASSERT_FALSE(created_ahead.empty());
  ASSERT_FALSE(created_behind.empty());
  for (const Id16& p : created_ahead) EXPECT_EQ(visits[p], 1) << "a later id is walked";
  for (const Id16& p : created_behind) EXPECT_FALSE(visits.contains(p)) << "left to the poll";
  for (const auto& [page, n] : visits) EXPECT_EQ(n, 1);
  // The poll after the capture lists everything that changed meanwhile.
  std::set<Id16> polled;
  for (const auto& c : poll(s, b, capture).changed) polled.insert(c.page);
  EXPECT_EQ(polled, changed);
}

TYPED_TEST(SweepConformance, TheDescentTable) {
  Store& s = *this->store;
  const Bound b = with_devices(s);
  const Id16 p = nth(1);
  push_all(s, b, {upload(p, frames_on(p, 7, 1, 130))});
  struct Case {
    const char* name;
    std::uint64_t want;
    std::uint64_t from;
    std::uint64_t base;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
  };
  const Case cases[] = {
      {"the device at 128 below the relay's 130", 128, 0, 0, {{0, 64}, {64, 128}}},
      {"want past the relay's extent is cut there", 200, 0, 0, {{0, 64}, {64, 128}, {128, 130}}},
      {"a last block short of its window", 100, 0, 0, {{0, 64}, {64, 100}}},
      {"an aligned from over the relay's base", 130, 64, 64, {{64, 128}, {128, 130}}},
      {"an unaligned from takes the relay's base", 130, 30, 0, {{0, 64}, {64, 128}, {128, 130}}},
      {"a from past the want", 64, 128, 128, {}},
  };
  for (const Case& c : cases) {
    auto r = *s.sync_batch(
        batch(b, SyncMode::Targeted, {descent_ask(p, vv({{7, c.want}}), vv({{7, c.from}}))}));
    ASSERT_TRUE(r.pages[0].descent) << c.name;
    const DescentAnswer& d = *r.pages[0].descent;
    EXPECT_EQ(d.bases, vv({{7, c.base}})) << c.name;
    std::vector<sp::Digest> want;
    for (auto [lo, hi] : c.blocks) {
      auto part = blocks(p, 7, lo, hi);
      want.insert(want.end(), part.begin(), part.end());
    }
    EXPECT_EQ(d.leaves.at(7), want) << c.name;
  }
  // An actor only the device holds is listed without a digest; one the
  // relay holds and the descent does not name is left out.
  auto only = *s.sync_batch(batch(b, SyncMode::Targeted, {descent_ask(p, vv({{5, 100}}), {})}));
  ASSERT_TRUE(only.pages[0].descent);
  EXPECT_EQ(only.pages[0].descent->leaves,
            (std::map<std::uint64_t, std::vector<sp::Digest>>{{5, {}}}));
  EXPECT_EQ(only.pages[0].descent->bases, vv({{5, 0}}));
  auto plain = *s.sync_batch(batch(b, SyncMode::Targeted, {have(1)}));
  EXPECT_FALSE(plain.pages[0].descent) << "no descent asked, none answered";
}

TEST(DescentSpan, OverARelayBase) {
  struct Case {
    const char* name;
    std::uint64_t relay_base, extent, want, from;
    DescentSpan span;
  };
  const Case cases[] = {
      {"from 64 over a relay base of 64", 64, 300, 300, 64, {64, 300}},
      {"from 0 under a relay base of 64", 64, 300, 300, 0, {64, 300}},
      {"an aligned from above the base", 64, 300, 300, 128, {128, 300}},
      {"an unaligned from above the base", 64, 300, 300, 100, {64, 300}},
      {"want past the extent", 64, 300, 500, 64, {64, 300}},
      {"want within the extent", 0, 300, 129, 0, {0, 129}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(descent_span(c.relay_base, c.extent, c.want, c.from), c.span) << c.name;
  }
}

TYPED_TEST(SweepConformance, ADescentPastTheBudgetWaitsForTheNextPass) {
  Store& s = *this->store;
  const Bound b = with_devices(s);
  push_all(
      s, b,
      {upload(nth(1), frames_on(nth(1), 7, 1, 200)), upload(nth(2), frames_on(nth(2), 7, 1, 200))});
  auto asks = [&](std::vector<int> pages) {
    std::vector<PageAsk> out;
    for (int n : pages) out.push_back(descent_ask(nth(n), vv({{7, 200}}), {}));
    return out;
  };
  auto x = batch(b, SyncMode::Targeted, asks({1, 2}));
  x.budget.answer_text = 6 * kDigestText;  // four digests a page
  auto first = *s.sync_batch(x);
  ASSERT_EQ(first.pages.size(), 2u);
  ASSERT_TRUE(first.pages[0].descent);
  EXPECT_EQ(first.pages[0].descent->leaves.at(7).size(), 4u);
  EXPECT_FALSE(first.pages[1].descent);
  EXPECT_TRUE(first.pages[1].truncated);
  x.pages = asks({2});
  auto next = *s.sync_batch(x);
  ASSERT_TRUE(next.pages[0].descent);
  EXPECT_EQ(next.pages[0].descent->leaves.at(7), blocks(nth(2), 7, 0, 200));
  EXPECT_FALSE(next.pages[0].truncated);
  x.budget.answer_text = 1;
  EXPECT_EQ(s.sync_batch(x)->pages[0].descent->digests(), 4u)
      << "the first page is answered whole, whatever its digests weigh";
}

}  // namespace nolvi::relay::conformance
