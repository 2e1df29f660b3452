/*
 * Drives the relay store through batches of pushes, polls and targeted asks, repeating each test
 * for every backend in the typed list. A test takes the fixture's store, binds a vault with
 * with_devices, pushes frames and then checks the answers or what a later poll reports. Many
 * expectations rest on change numbers: an accepted frame takes the next one, a purge takes one
 * too, and a poll or a push's registry_at is a position in that sequence. The steps within a test
 * therefore build on each other, and an extra accepted frame early on shifts the numbers expected
 * after it.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "relay/store_conformance/sync_fixture.hpp"

namespace nolvi::relay::conformance {

template <class B>
class SyncConformance : public StoreConformance<B> {};
TYPED_TEST_SUITE(SyncConformance, Backends);

// One store serves the whole table, so each row starts from what the rows before it left behind,
// and reordering or inserting rows changes the vectors expected further down.
TYPED_TEST(SyncConformance, TheUploadTable) {
  Store& s = *this->store;
  const Bound b = with_devices(s);
  using R = UploadRefusal;
  // The three altered copies of page 1 or registry frames carry the sequence number that is next
  // when their row runs (3 on the page, 1 on the registry), so the refusal can only come from the
  // altered field and not from a gap.
  Envelope foreign = frame(1, 7, 3);
  foreign.vault = id(51);
  Envelope register_on_page = frame(1, 7, 3);
  register_on_page.kind = FrameKind::Register;
  Envelope op_on_registry = frame(0, 7, 1);
  op_on_registry.kind = FrameKind::Op;
  // This frame is well formed for page 2; its row sends it inside an ask for page 1, so the page
  // named in the frame disagrees with the page asked.
  Envelope other_page = frame(2, 7, 1);
  struct Case {
    const char* name;
    PageAsk page;
    std::optional<R> refused;
    VersionVector server_vv;
  };
  // Two rows differ in what survives a refusal. An oversized frame refuses the page before
  // anything is stored: actor 8's good frame 1 comes first in that ask, yet the vector stays {7:
  // 3}. A gap stops at the offending frame and keeps those before it: 8/1 is stored, 8/3 is
  // refused, and 8/2 behind it is not tried, which leaves {7: 3, 8: 1}.
  const Case cases[] = {
      {"two frames", ask(1, frames(1, 7, 1, 2)), std::nullopt, vv({{7, 2}})},
      {"the same again", ask(1, frames(1, 7, 1, 2)), std::nullopt, vv({{7, 2}})},
      {"other bytes", ask(1, {frame(1, 7, 2, 9)}), R::Equivocation, vv({{7, 2}})},
      {"past the next", ask(1, {frame(1, 7, 4)}), R::Gap, vv({{7, 2}})},
      {"another vault", ask(1, {foreign}), R::Mismatch, vv({{7, 2}})},
      {"another page", ask(1, {other_page}), R::Mismatch, vv({{7, 2}})},
      {"a register on a page", ask(1, {register_on_page}), R::Mismatch, vv({{7, 2}})},
      {"an op on the registry", ask(0, {op_on_registry}), R::Mismatch, {}},
      {"the cap exactly", ask(1, {frame(1, 7, 3, 0, kFrameCiphertextCap)}), std::nullopt,
       vv({{7, 3}})},
      {"one byte over the cap, after a good frame",
       ask(1, {frame(1, 8, 1), frame(1, 7, 4, 0, kFrameCiphertextCap + 1)}), R::Other,
       vv({{7, 3}})},
      {"the first refusal stops the page", ask(1, {frame(1, 8, 1), frame(1, 8, 3), frame(1, 8, 2)}),
       R::Gap, vv({{7, 3}, {8, 1}})},
      {"a register on the registry", ask(0, {frame(0, 8, 1)}), std::nullopt, vv({{8, 1}})},
  };
  for (const Case& c : cases) {
    auto r = push(s, b, {c.page});
    ASSERT_EQ(r.kind, SyncResult::Kind::Ok) << c.name;
    ASSERT_EQ(r.pages.size(), 1u) << c.name;
    // An ask that carried frames is marked uploaded even when it was refused; the refusal is told
    // by its own field.
    EXPECT_TRUE(r.pages[0].uploaded) << c.name;
    EXPECT_EQ(r.pages[0].refused, c.refused) << c.name;
    EXPECT_EQ(r.pages[0].server_vv, c.server_vv) << c.name;
  }
  // Every accepted frame took one change number: 2 + 1 + 1 + 1.
  EXPECT_EQ(poll(s, b, 0).through, 5u);
  // The allowance: a frame counts its nonce and ciphertext.
  const auto used = s.vaults(b.account, kAllowanceBytes)->vaults[0].bytes;
  // Four small frames of 24 nonce and 20 ciphertext bytes (7/1, 7/2 and 8/1 on the page, 8/1 on
  // the registry) plus the one at the cap. Repeats and refused frames add nothing.
  EXPECT_EQ(used, 4 * (24 + 20) + 24 + static_cast<std::int64_t>(kFrameCiphertextCap));
  auto tight = batch(b, SyncMode::Push, {ask(1, frames(1, 8, 2, 3))});
  // Leaves room for exactly one more 44-byte frame: 8/2 fills the allowance to the byte and is
  // stored, 8/3 is refused.
  tight.default_allowance = used + 44;
  tight.registry_at = 5;  // past device 8's register
  auto quota = *s.sync_batch(tight);
  ASSERT_EQ(quota.kind, SyncResult::Kind::Ok);
  EXPECT_EQ(quota.pages[0].refused, R::Quota);
  EXPECT_EQ(quota.pages[0].server_vv, vv({{7, 3}, {8, 2}})) << "the frame within it is kept";
}

// A refused verdict must leave no trace, so the poll at cursor 0 comes after both refusals and
// before the first good push.
TYPED_TEST(SyncConformance, VerdictsBeforeAnything) {
  Store& s = *this->store;
  const Bound b = with_devices(s);
  auto wrong = batch(b, SyncMode::Push, {ask(1, frames(1, 7, 1, 1))});
  wrong.access.vault_write = d(2);
  auto r = *s.sync_batch(wrong);
  EXPECT_EQ(r.kind, SyncResult::Kind::Guard);
  EXPECT_EQ(r.verdict.kind, VaultVerdict::Kind::VaultWriteRefused);
  // A second account with valid credentials of its own names the first account's vault and gets a
  // verdict different from that for a wrong write key.
  auto other = *s.create_verified("b@x", "pw", Instance{}, 0);
  auto foreign = batch(b, SyncMode::Poll, {});
  foreign.access.account_id = other;
  EXPECT_EQ(s.sync_batch(foreign)->verdict.kind, VaultVerdict::Kind::Foreign);
  EXPECT_EQ(poll(s, b, 0).through, 0u) << "nothing was applied";
  // With nothing stored the highest change number is 0, so a cursor of 1 claims changes that never
  // happened. A cursor equal to the highest number is fine, as 5 is after the five frames below.
  EXPECT_EQ(poll(s, b, 1).kind, SyncResult::Kind::CursorOverAdvanced);
  push(s, b, {ask(1, frames(1, 7, 1, 5))});
  EXPECT_EQ(poll(s, b, 5).kind, SyncResult::Kind::Ok);
  EXPECT_EQ(poll(s, b, 7).kind, SyncResult::Kind::CursorOverAdvanced);
}

TYPED_TEST(SyncConformance, DownloadsInCoordinateOrderWithCursors) {
  Store& s = *this->store;
  const Bound b = with_devices(s);
  // Actor 9's frames are stored before actor 7's, so an answer in storage order would differ from
  // the order by actor and then sequence expected below.
  push(s, b, {ask(1, frames(1, 9, 1, 5)), ask(2, frames(2, 7, 1, 3))});
  push(s, b, {ask(1, frames(1, 7, 1, 4))});
  auto x = batch(b, SyncMode::Targeted, {have(1, vv({{7, 1}}))});
  // Eight frames are due, 7/2 to 7/4 and 9/1 to 9/5. A limit of four ends the first answer at 9/1,
  // which becomes the cursor.
  x.budget.page_frames = 4;
  auto first = *s.sync_batch(x);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
  for (const auto& e : first.pages[0].download) got.emplace_back(e.actor, e.seq);
  EXPECT_EQ(got,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{7, 2}, {7, 3}, {7, 4}, {9, 1}}));
  ASSERT_TRUE(first.pages[0].cursor);
  EXPECT_EQ(*first.pages[0].cursor, (Coordinate{9, 1}));
  EXPECT_EQ(first.pages[0].download[0], frame(1, 7, 2)) << "the bytes as uploaded";
  // The have is unchanged; the cursor alone moves the download past what was served. The remaining
  // 9/2 to 9/5 fill the limit exactly, and still no cursor comes back.
  x.pages = {have(1, vv({{7, 1}}), first.pages[0].cursor)};
  auto second = *s.sync_batch(x);
  ASSERT_EQ(second.pages[0].download.size(), 4u);
  EXPECT_EQ(second.pages[0].download.back().seq, 5u);
  EXPECT_FALSE(second.pages[0].cursor) << "nothing remains";

  // The answer's budget: the first page is served past it; a later page
  // that gets nothing is truncated, and a page with nothing due is not.
  x.budget = AnswerBudget{};
  x.budget.answer_frames = 2;
  x.pages = {have(1), have(2), ask(3)};
  auto cut = *s.sync_batch(x);
  ASSERT_EQ(cut.pages.size(), 3u);
  EXPECT_EQ(cut.pages[0].download.size(), 9u);
  EXPECT_TRUE(cut.pages[1].download.empty());
  EXPECT_TRUE(cut.pages[1].truncated);
  EXPECT_FALSE(cut.pages[1].cursor);
  EXPECT_EQ(cut.pages[1].server_vv, vv({{7, 3}})) << "a truncated page still has its result";
  EXPECT_FALSE(cut.pages[2].truncated);
  x.pages = {have(2), have(1)};
  x.budget.answer_bytes = 50;
  auto partly = *s.sync_batch(x);
  EXPECT_EQ(partly.pages[0].download.size(), 3u);
  EXPECT_EQ(partly.pages[1].download.size(), 0u) << "20 + 20 + 20 bytes are past 50";
  // The answer's text: each frame weighs what its encoding takes; the
  // first frame of the first page is served whatever it weighs.
  x.budget = AnswerBudget{};
  // Unlike the frame and byte budgets above, the text budget cuts even the first page: two frames
  // weigh 2,000, a third would make 3,000, so the download stops at two with a cursor.
  x.budget.answer_text = 2'500;
  x.weigh = [](const Envelope&) -> std::int64_t { return 1'000; };
  x.pages = {have(2)};
  auto heavy = *s.sync_batch(x);
  EXPECT_EQ(heavy.pages[0].download.size(), 2u);
  EXPECT_TRUE(heavy.pages[0].cursor);
  x.budget.answer_text = 10;
  EXPECT_EQ(s.sync_batch(x)->pages[0].download.size(), 1u);
  x.weigh = nullptr;
  // A page with a report and no have downloads above the report.
  auto reported = ask(2);
  reported.report = vv({{7, 2}});
  x.budget = AnswerBudget{};
  x.pages = {reported};
  EXPECT_EQ(s.sync_batch(x)->pages[0].download, frames(2, 7, 3, 3));
  x.pages = {ask(2)};
  EXPECT_TRUE(s.sync_batch(x)->pages[0].download.empty()) << "neither report nor have";
}

TYPED_TEST(SyncConformance, TheSummaryIsTheForests) {
  Store& s = *this->store;
  const Bound b = with_devices(s);
  // A local forest is fed the same encoded frames the store receives and serves as the reference
  // for its roots.
  sync_protocol::Forest forest;
  // Across three windows, in uneven pushes, for two actors.
  const std::pair<std::uint64_t, std::uint64_t> pushes[] = {{1, 1}, {2, 63}, {64, 65}, {66, 150}};
  for (auto [from, to] : pushes) {
    for (std::uint64_t actor : {7, 12}) {
      auto up = frames(1, actor, from, to);
      const SyncResult pushed = push(s, b, {ask(1, up)});
      for (const auto& e : up) {
        ASSERT_TRUE(forest.append_leaf(actor, e.seq, sync_protocol::encode_envelope(e)));
      }
      // The ask has neither report nor have, so this reads the summary back without a download. At
      // this point the two actors may stand at different extents, since actor 7 is pushed first in
      // each round.
      auto r = *s.sync_batch(batch(b, SyncMode::Targeted, {ask(1)}));
      std::vector<sync_protocol::RootRecord> want;
      for (const auto& root : forest.roots()) want.push_back(root);
      EXPECT_EQ(r.pages[0].summary, want) << actor << " at " << to;
      // The push's own answer, from the writer, says the same.
      ASSERT_EQ(pushed.pages.size(), 1u);
      EXPECT_EQ(pushed.pages[0].summary, want) << "pushed, " << actor << " at " << to;
    }
  }
}

TYPED_TEST(SyncConformance, ReportsAndTheAdvisory) {
  Store& s = *this->store;
  const Bound b = with_devices(s);
  push(s, b, {ask(1, frames(1, 7, 1, 5)), ask(1, frames(1, 8, 1, 5))});
  // Sends one report for page 1 as the given device, or as a session with none, and returns that
  // page's outcome.
  auto report = [&](std::optional<std::uint64_t> device, VersionVector v) {
    auto p = ask(1);
    p.report = std::move(v);
    auto r = *s.sync_batch(batch(b, SyncMode::Targeted, {p}, device));
    return r.pages[0];
  };
  auto none = report(std::nullopt, vv({{7, 5}}));
  EXPECT_FALSE(none.report_acked) << "a session without a device";
  EXPECT_TRUE(none.advisory.empty());
  auto one = report(7, vv({{7, 5}, {8, 3}}));
  EXPECT_TRUE(one.report_acked);
  EXPECT_TRUE(one.advisory.empty()) << "device 8 never reported";
  auto two = report(8, vv({{7, 2}, {8, 4}}));
  // The advisory is the lowest count per actor over both devices' reports: min(5, 2) = 2 for actor
  // 7 and min(3, 4) = 3 for actor 8.
  EXPECT_EQ(two.advisory, vv({{7, 2}, {8, 3}}));
  auto again = report(8, vv({{7, 4}}));
  // Device 8's new report does not mention actor 8, which counts as 0 there, so the minimum is 0
  // and the entry disappears. Had the reports been merged, actor 8 would still stand at 3.
  EXPECT_EQ(again.advisory, vv({{7, 4}})) << "the last report replaces, and zeros are left out";
}

TYPED_TEST(SyncConformance, AWithheldPushAndTheRegistry) {
  Store& s = *this->store;
  const Bound b = with_devices(s);
  // Device 8's registry frames at change numbers 1 to 4; a page frame at 5.
  auto other =
      batch(b, SyncMode::Push, {ask(0, frames(0, 8, 1, 4)), ask(1, frames(1, 8, 1, 1))}, 8);
  ASSERT_EQ(s.sync_batch(other)->kind, SyncResult::Kind::Ok);
  auto armed = batch(b, SyncMode::Push, {ask(1, frames(1, 7, 1, 1))});
  armed.budget.page_frames = 2;
  // The device says it has seen the registry up to change 1, so frames 2 to 4 are owed before its
  // push may apply. Two frames fit an answer, hence registry_seq 3, the change number of the last
  // one carried. The same push is then sent again with that value until nothing is owed.
  armed.registry_at = 1;
  auto first = *s.sync_batch(armed);
  ASSERT_EQ(first.kind, SyncResult::Kind::Withheld);
  EXPECT_EQ(first.registry_seq, 3u);
  ASSERT_EQ(first.pages.size(), 1u);
  EXPECT_EQ(first.pages[0].page, kRegistryPage);
  EXPECT_EQ(first.pages[0].download, frames(0, 8, 2, 3));
  armed.registry_at = *first.registry_seq;
  auto second = *s.sync_batch(armed);
  ASSERT_EQ(second.kind, SyncResult::Kind::Withheld);
  EXPECT_EQ(second.registry_seq, 4u);
  EXPECT_EQ(second.pages[0].download, frames(0, 8, 4, 4));
  EXPECT_EQ(poll(s, b, 0).through, 5u) << "nothing applied";
  armed.registry_at = 4;
  auto ok = *s.sync_batch(armed);
  EXPECT_EQ(ok.kind, SyncResult::Kind::Ok) << "page frames above it do not hold a push back";
  EXPECT_EQ(ok.pages[0].server_vv, vv({{7, 1}, {8, 1}}));
  // Its own registry frames never hold a device back.
  ASSERT_EQ(push(s, b, {ask(0, frames(0, 7, 1, 1))}, 6).kind, SyncResult::Kind::Ok);
  armed.pages = {};
  // The device's own register took change 7, after the push applied at 6, so it lies past this
  // registry_at and would withhold the batch if own frames counted.
  armed.registry_at = 6;
  EXPECT_EQ(s.sync_batch(armed)->kind, SyncResult::Kind::Ok);

  // A poll carries the registry frames numbered after its cursor.
  auto p = poll(s, b, 3);
  ASSERT_EQ(p.pages.size(), 1u);
  EXPECT_EQ(p.pages[0].page, kRegistryPage);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
  for (const auto& e : p.pages[0].download) got.emplace_back(e.actor, e.seq);
  // The frames come in coordinate order, not change order: 7/1 was stored at change 7 and 8/4 at
  // change 4.
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{7, 1}, {8, 4}}));
  EXPECT_EQ(p.registry_seq, 7u);
  EXPECT_TRUE(poll(s, b, 7).pages.empty());
}

// Batches from many devices at once: each push is answered as it would be
// alone (a new frame stored, the same frame again taken as stored, other
// bytes at a taken coordinate refused), every frame takes one change number
// once, and a poll sent after a push's answer sees what the push stored.
TYPED_TEST(SyncConformance, BatchesAtOnceAreEachAnsweredAsAlone) {
  Store& s = *this->store;
  const Bound b = with_devices(s);
  constexpr int kDevices = 8;
  constexpr std::uint64_t kFrames = 20;
  // The threads only count mismatches; the total is checked once all of them have joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> devices;
  for (int t = 0; t < kDevices; ++t) {
    devices.emplace_back([&, t] {
      // Devices alternate between two pages, so four threads write to each page at once, each
      // under an actor number of its own.
      const std::uint8_t page = static_cast<std::uint8_t>(1 + t % 2);
      const std::uint64_t actor = 100 + static_cast<std::uint64_t>(t);
      // Looks at this thread's actor alone, because the other actors' counts on the same page move
      // while the thread runs.
      auto holds = [&](const PageOutcome& po, std::uint64_t seq) {
        auto it = po.server_vv.counts.find(actor);
        return it != po.server_vv.counts.end() && it->second == seq;
      };
      for (std::uint64_t q = 1; q <= kFrames; ++q) {
        const struct {
          Envelope frame;
          std::optional<UploadRefusal> refused;
        } sends[] = {
            {frame(page, actor, q), std::nullopt},
            {frame(page, actor, q), std::nullopt},
            {frame(page, actor, q, 9), UploadRefusal::Equivocation},
        };
        for (const auto& send : sends) {
          auto r = push(s, b, {ask(page, {send.frame})});
          if (r.kind != SyncResult::Kind::Ok || r.pages.size() != 1 ||
              r.pages[0].refused != send.refused || !holds(r.pages[0], q)) {
            ++wrong;
          }
        }
        // Naming the page in the poll puts it among the answered pages rather than the changed
        // ones, with its vector as of now.
        auto seen = poll(s, b, 0, {have(page)});
        if (seen.pages.size() != 1 || !holds(seen.pages[0], q)) ++wrong;
      }
    });
  }
  for (auto& d : devices) d.join();
  EXPECT_EQ(wrong.load(), 0);
  auto last = poll(s, b, 0, {have(1), have(2)});
  // Of the three sends per frame only the first takes a change number, so 8 devices with 20 frames
  // end at 160 and not 480.
  EXPECT_EQ(last.through, kDevices * kFrames);
  ASSERT_EQ(last.pages.size(), 2u);
  for (const PageOutcome& po : last.pages) {
    EXPECT_EQ(po.server_vv.counts.size(), kDevices / 2u);
    for (const auto& [actor, seq] : po.server_vv.counts) EXPECT_EQ(seq, kFrames) << actor;
  }
}

TYPED_TEST(SyncConformance, ChangedPagesThroughAndAPurge) {
  Store& s = *this->store;
  const Bound b = with_devices(s);
  push(s, b, {ask(1, frames(1, 7, 1, 2)), ask(2, frames(2, 7, 1, 1))});
  push(s, b, {ask(3, frames(3, 7, 1, 1)), ask(1, frames(1, 7, 3, 3))});
  // Changes: page 1 at 2 and 5, page 2 at 3, page 3 at 4.
  auto p = poll(s, b, 2, {ask(3)});
  ASSERT_EQ(p.changed.size(), 2u);
  // A page is listed once, at its latest change: page 1 changed at 2 and again at 5, so it comes
  // after page 2, which changed at 3.
  EXPECT_EQ(p.changed[0].page, id(2)) << "oldest first, asked pages left out";
  EXPECT_EQ(p.changed[1].page, id(1));
  EXPECT_EQ(p.changed[1].server_vv, vv({{7, 3}}));
  EXPECT_EQ(p.through, 5u);
  auto quiet = poll(s, b, 5, {ask(1)});
  EXPECT_TRUE(quiet.changed.empty());
  EXPECT_EQ(quiet.through, 5u) << "nothing changed: through is after";

  const auto before = s.vaults(b.account, kAllowanceBytes)->vaults[0].bytes;
  ASSERT_EQ(s.purge_page(b.access, id(1), 0)->kind, PurgeResult::Kind::Done);
  // The purge gives back the page's three frames of 24 + 20 bytes each.
  EXPECT_EQ(s.vaults(b.account, kAllowanceBytes)->vaults[0].bytes, before - 3 * 44);
  auto purged = poll(s, b, 5);
  ASSERT_EQ(purged.changed.size(), 1u);
  EXPECT_EQ(purged.changed[0].page, id(1));
  EXPECT_TRUE(purged.changed[0].server_vv.empty());
  EXPECT_EQ(purged.through, 6u) << "one change number";
  EXPECT_TRUE(push(s, b, {ask(1, frames(1, 7, 1, 1))}).pages[0].refused == std::nullopt)
      << "the page starts afresh";
  auto wrong = b.access;
  wrong.vault_write = d(3);
  EXPECT_EQ(s.purge_page(wrong, id(1), 0)->kind, PurgeResult::Kind::Guard);
}

// Every listed page carries its own whole vector, of one actor or several,
// and a purged page none, however many pages the list holds.
TYPED_TEST(SyncConformance, ChangedPagesEachWithItsVector) {
  Store& s = *this->store;
  const Bound b = with_devices(s);
  push(s, b, {ask(1, frames(1, 7, 1, 2)), ask(2, frames(2, 7, 1, 1)), ask(3, frames(3, 9, 1, 3))});
  push(s, b, {ask(1, frames(1, 9, 1, 1)), ask(4, frames(4, 7, 1, 1))});
  ASSERT_EQ(s.purge_page(b.access, id(4), 0)->kind, PurgeResult::Kind::Done);
  auto p = poll(s, b, 0, {ask(2)});
  // Page 3 last changed at 6, page 1 at 7 and page 4 at 9 by its purge; page 2 is left out because
  // the poll asks for it.
  ASSERT_EQ(p.changed.size(), 3u);
  EXPECT_EQ(p.changed[0].page, id(3));
  EXPECT_EQ(p.changed[0].server_vv, vv({{9, 3}}));
  EXPECT_EQ(p.changed[1].page, id(1));
  EXPECT_EQ(p.changed[1].server_vv, vv({{7, 2}, {9, 1}}));
  EXPECT_EQ(p.changed[2].page, id(4));
  EXPECT_TRUE(p.changed[2].server_vv.empty()) << "a purged page holds nothing";
  auto later = poll(s, b, 6);
  ASSERT_EQ(later.changed.size(), 2u) << "only what changed after the cursor";
  EXPECT_EQ(later.changed[0].page, id(1));
  // Actor 7's frames on this page are older than the cursor, yet they are in the vector: the
  // cursor selects pages, not the entries within them.
  EXPECT_EQ(later.changed[0].server_vv, vv({{7, 2}, {9, 1}}));
}

TYPED_TEST(SyncConformance, ACutChangedList) {
  Store& s = *this->store;
  const Bound b = with_devices(s);
  // One frame per page gives page j change number j + 1. Polling after 1 leaves kChangedLimit + 1
  // pages to list, one more than an answer holds.
  const std::size_t pages = kChangedLimit + 2;
  for (std::size_t i = 0; i < pages; i += 64) {
    std::vector<PageAsk> slice;
    for (std::size_t j = i; j < std::min(pages, i + 64); ++j) {
      PageAsk a;
      a.page = id(1);
      // The index goes into the first two bytes, high byte first, which keeps the ids distinct for
      // up to 65,536 pages.
      a.page[0] = static_cast<std::uint8_t>(j >> 8);
      a.page[1] = static_cast<std::uint8_t>(j);
      Envelope e = frame(1, 7, 1);
      // The frame was built for page 1 and must name the page it is uploaded to, or it is refused
      // as a mismatch.
      e.page = a.page;
      a.upload = {e};
      slice.push_back(std::move(a));
    }
    push(s, b, std::move(slice));
  }
  auto p = poll(s, b, 1);
  EXPECT_EQ(p.changed.size(), kChangedLimit);
  EXPECT_EQ(p.through, kChangedLimit + 1) << "the last listed change";
  // Continuing from the returned through picks up the one page that was cut. If a cut answer gave
  // the vault's highest change number instead, this poll would skip that page.
  auto rest = poll(s, b, *p.through);
  EXPECT_EQ(rest.changed.size(), 1u);
  EXPECT_EQ(rest.through, pages);
}

}  // namespace nolvi::relay::conformance
