// The asset and history lanes of the batch exchange: the write tables,
// polls with their cursors, walks with their captures, deletes and the
// reset window, and what a withheld push leaves alone.

#include "relay/store_conformance/sync_fixture.hpp"

namespace nolvi::relay::conformance {

template <class B>
class LanesConformance : public StoreConformance<B> {};
TYPED_TEST_SUITE(LanesConformance, Backends);

namespace {

constexpr std::int64_t kDay = 24 * 3600;

// `fill` sets the content, so two writes with equal revisions and different fills are the same
// entry with other bytes. An entry counts 24 + len bytes against the allowance, 32 by default.
AssetWrite asset_write(std::uint8_t asset, AssetRevision rev, std::uint8_t fill = 1,
                       std::size_t len = 8, bool bytes_follow = true) {
  return AssetWrite{id(asset), rev, Bytes(24, fill), Bytes(len, fill), bytes_follow};
}

// As with assets, a record counts 24 + len bytes, 32 by default; the sums below rest on that.
HistoryRecord record(std::uint64_t actor, std::uint64_t seq, std::uint8_t fill = 1,
                     std::optional<Id16> blob = std::nullopt, std::size_t len = 8) {
  return HistoryRecord{actor, seq, blob, Bytes(24, fill), Bytes(len, fill)};
}

// Drives one bound session through the lanes. Members are initialised in the order they are
// declared, so `s` must stay ahead of `b`, whose initialiser uses it. A test changes budget,
// allowance or now between calls, and the next call picks them up.
struct Lanes {
  Store& s;
  Bound b = with_devices(s);
  LaneBudget budget;
  std::int64_t allowance = kAllowanceBytes;
  std::int64_t now = 10;

  // Overwrites the batch's own limits and time with the struct's, so setting them on the batch
  // before calling has no effect. A failed exchange is recorded and answered with an empty result,
  // which lets the test run on.
  SyncResult run(SyncBatch x) {
    x.lanes = budget;
    x.default_allowance = allowance;
    x.now = now;
    auto r = s.sync_batch(x);
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return r ? *r : SyncResult{};
  }
  SyncBatch push() { return batch(b, SyncMode::Push, {}); }

  // Sends the asset lane with no pages beside it. The lane must be answered; if it is not, the
  // failure is recorded and an empty answer returned.
  AssetLaneAnswer assets(AssetLaneAsk a, SyncMode mode = SyncMode::Push) {
    auto x = batch(b, mode, {});
    x.assets = std::move(a);
    auto r = run(std::move(x));
    EXPECT_TRUE(r.assets.has_value());
    return r.assets.value_or(AssetLaneAnswer{});
  }
  // Keeps the outcomes in the order of the answer and drops the asset ids, so a test can compare
  // them with a plain list.
  std::vector<AssetWriteOutcome> write_assets(std::vector<AssetWrite> w) {
    AssetLaneAsk a;
    a.writes = std::move(w);
    std::vector<AssetWriteOutcome> out;
    for (const auto& [asset, o] : assets(std::move(a)).writes) out.push_back(o);
    return out;
  }
  AssetLaneAnswer asset_poll(std::uint64_t after) {
    AssetLaneAsk a;
    a.after = after;
    return assets(std::move(a), SyncMode::Poll);
  }

  HistoryLaneAnswer history(HistoryLaneAsk h, SyncMode mode = SyncMode::Push) {
    auto x = batch(b, mode, {});
    x.history = std::move(h);
    auto r = run(std::move(x));
    EXPECT_TRUE(r.history.has_value());
    return r.history.value_or(HistoryLaneAnswer{});
  }
  // Returns the whole answer, since the deletes have one outcome together, apart from the outcome
  // of each write.
  HistoryLaneAnswer write_history(std::vector<HistoryRecord> w,
                                  std::vector<Coordinate> deletes = {}) {
    HistoryLaneAsk h;
    h.writes = std::move(w);
    h.deletes = std::move(deletes);
    return history(std::move(h));
  }
  HistoryLaneAnswer history_poll(std::uint64_t after) {
    HistoryLaneAsk h;
    h.after = after;
    return history(std::move(h), SyncMode::Poll);
  }
  // Without `from` and `capture` this starts a walk over the keys; with the values of the last
  // answer it goes on from there.
  HistoryLaneAnswer keys(std::optional<Coordinate> from, std::optional<std::uint64_t> capture) {
    HistoryLaneAsk h;
    h.keys_only = true;
    h.from = from;
    h.capture = capture;
    return history(std::move(h), SyncMode::Poll);
  }

  // The bytes counted for the account's first vault. History blobs count too, so tests compare
  // against a value read beforehand.
  std::int64_t stored() { return s.vaults(b.account, kAllowanceBytes)->vaults.at(0).bytes; }
};

std::vector<Id16> assets_of(const AssetLaneAnswer& a) {
  std::vector<Id16> out;
  for (const auto& e : a.records) out.push_back(e.asset);
  return out;
}

std::vector<std::uint64_t> seqs_of(const std::vector<HistoryRecord>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records) out.push_back(r.seq);
  return out;
}

}  // namespace

TYPED_TEST(LanesConformance, TheAssetWriteTable) {
  Lanes l{*this->store};
  using O = AssetWriteOutcome;
  struct Case {
    const char* what;
    AssetWrite write;
    O outcome;
  };
  // The cases run in order on one store, each meeting what the earlier ones left. Revisions
  // compare by counter and then by actor: after {2, 7}, {1, 9} is stale despite its higher actor,
  // {2, 6} is stale, and {2, 8} replaces the entry. An equal revision is accepted only with equal
  // bytes.
  const Case cases[] = {
      {"new", asset_write(1, {2, 7}), O::Stored},
      {"the same again", asset_write(1, {2, 7}), O::Stored},
      {"the same revision, other bytes", asset_write(1, {2, 7}, 2), O::Refused},
      {"a lower revision", asset_write(1, {1, 9}), O::Stale},
      {"the same counter, a lower actor", asset_write(1, {2, 6}), O::Stale},
      {"the same counter, a higher actor", asset_write(1, {2, 8}, 3), O::Stored},
      {"an entry at the cap", asset_write(2, {1, 7}, 1, kAssetEntryCap), O::Stored},
      {"an entry over the cap", asset_write(3, {1, 7}, 1, kAssetEntryCap + 1), O::Refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(l.write_assets({c.write}), std::vector{c.outcome}) << c.what;
  }
  auto held = *l.s.asset_entry(id(50), id(1));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->revision, (AssetRevision{2, 8}));
  EXPECT_EQ(held->ciphertext, Bytes(8, 3));
  EXPECT_FALSE(*l.s.asset_entry(id(50), id(3)));
  // Asset 1 counts 24 + 8 and asset 2 counts 24 + kAssetEntryCap. The replaced version of asset 1
  // and the refused asset 3 count nothing.
  EXPECT_EQ(l.stored(), 2 * 24 + 8 + kAssetEntryCap) << "the sealed entries count";

  // The allowance: a write that would pass it is refused; one that shrinks
  // an entry is not.
  l.allowance = l.stored() + 10;
  // Ten bytes are left and a new entry needs 32, so assets 4 and 5 are refused. The write that
  // shrinks asset 2 comes after them in the same batch, so the room it frees does not help them.
  EXPECT_EQ(l.write_assets({asset_write(4, {1, 7}, 1, 8), asset_write(5, {1, 7}, 1, 8),
                            asset_write(2, {2, 7}, 1, 100)}),
            (std::vector{O::Refused, O::Refused, O::Stored}));
  EXPECT_EQ(l.stored(), 2 * 24 + 8 + 100);
}

TYPED_TEST(LanesConformance, EveryStoredWriteTakesTheNextNumberAndThePollRises) {
  Lanes l{*this->store};
  // An empty register still answers with a cursor, 0, and not with none.
  EXPECT_EQ(l.asset_poll(0).through, 0U) << "an empty register";
  for (std::uint8_t a = 1; a <= 5; ++a) l.write_assets({asset_write(a, {1, 7})});
  l.write_assets({asset_write(2, {2, 7})});  // asset 2 moves to the end
  l.write_assets({asset_write(3, {1, 7})});  // a repeat is not renumbered
  l.budget.asset_records = 2;
  std::vector<Id16> seen;
  std::uint64_t cursor = 0;
  // The entries now hold numbers 1 (asset 1), 3, 4, 5 and 6 (asset 2). Two at a time, the cursor
  // goes to 3, 5 and 6; the fourth poll finds nothing and must leave it at 6.
  for (int step = 0; step < 4; ++step) {
    auto a = l.asset_poll(cursor);
    ASSERT_TRUE(a.through);
    EXPECT_GE(*a.through, cursor);
    cursor = *a.through;
    auto got = assets_of(a);
    seen.insert(seen.end(), got.begin(), got.end());
  }
  EXPECT_EQ(seen, (std::vector{id(1), id(3), id(4), id(5), id(2)}));
  EXPECT_EQ(cursor, 6U);

  // The byte budget stops an answer after its first record at the least.
  l.budget = LaneBudget{};
  // Each entry is 32 bytes: 40 has room for one, and 64 takes exactly two, so the limit itself
  // still fits.
  l.budget.asset_bytes = 40;
  EXPECT_EQ(assets_of(l.asset_poll(0)), (std::vector{id(1)}));
  l.budget.asset_bytes = 64;
  auto two = l.asset_poll(0);
  EXPECT_EQ(assets_of(two), (std::vector{id(1), id(3)}));
  EXPECT_EQ(two.through, 3U) << "the number of the last record served";
}

TYPED_TEST(LanesConformance, AWalkCapturesWhereItBeganAndThePollTakesOverFromThere) {
  Lanes l{*this->store};
  // Written from 10 down to 1, so asset 10 has number 1 and asset 1 has number 10. A walk in order
  // of number would then be told apart from one in order of id.
  for (std::uint8_t a = 10; a >= 1; --a) l.write_assets({asset_write(a, {1, 7})});
  l.budget.asset_records = 4;
  AssetLaneAsk start;
  start.walk = true;
  auto first = l.assets(start, SyncMode::SweepStart);
  EXPECT_EQ(first.capture, 10U);
  EXPECT_EQ(assets_of(first), (std::vector{id(1), id(2), id(3), id(4)}));
  EXPECT_EQ(first.next, id(4));
  // A walk answers with its capture in place of a poll cursor.
  EXPECT_FALSE(first.through);
  // A write behind the walk and one ahead of it.
  l.write_assets({asset_write(2, {2, 7}), asset_write(8, {2, 7})});
  AssetLaneAsk more;
  more.walk = true;
  more.capture = first.capture;
  more.from = first.next;
  // The two writes took numbers 11 and 12, yet the capture must stay at 10, where the walk began.
  // Asset 8 was still ahead, so this answer already carries its new entry.
  auto second = l.assets(more);
  EXPECT_EQ(second.capture, 10U);
  EXPECT_EQ(assets_of(second), (std::vector{id(5), id(6), id(7), id(8)}));
  more.from = second.next;
  auto third = l.assets(more);
  EXPECT_EQ(assets_of(third), (std::vector{id(9), id(10)}));
  EXPECT_FALSE(third.next);
  // Polling from the capture brings asset 2, whose change the walk had passed, and asset 8 a
  // second time. A repeat does no harm, but polling from 12 would lose the change to asset 2.
  auto after = l.asset_poll(*first.capture);
  EXPECT_EQ(assets_of(after), (std::vector{id(2), id(8)}));
  EXPECT_EQ(after.through, 12U);
}

TYPED_TEST(LanesConformance, TheHistoryWriteTable) {
  Lanes l{*this->store};
  using O = HistoryWriteOutcome;
  // Built here but stored only after the table, so that the case naming a missing blob finds it
  // missing.
  HistoryBlobWrite blob{l.b.access, HistoryBlob{id(9), Bytes(24, 1), Bytes{1, 2, 3}}};
  struct Case {
    const char* what;
    HistoryRecord write;
    O outcome;
    bool sentence;
  };
  // The cases share one store. A stored record never changes: the same bytes are accepted again,
  // while other bytes or another blob are refused. Naming id(9) at the taken coordinate is Refused
  // and not MissingBlob, so the conflict decides first. A seq must stay below 2^63, the first
  // value a signed 64-bit integer cannot hold.
  const Case cases[] = {
      {"new", record(7, 1), O::Stored, false},
      {"the same again", record(7, 1), O::Stored, false},
      {"other bytes at its coordinate", record(7, 1, 2), O::Refused, true},
      {"naming another blob", record(7, 1, 1, id(9)), O::Refused, true},
      {"naming a blob not stored", record(7, 2, 1, id(9)), O::MissingBlob, false},
      {"a ciphertext at the cap", record(7, 3, 1, std::nullopt, kHistoryRecordCap), O::Stored,
       false},
      {"a ciphertext over the cap", record(7, 4, 1, std::nullopt, kHistoryRecordCap + 1),
       O::Refused, true},
      {"a seq from 2^63", record(7, std::uint64_t{1} << 63), O::Refused, true},
  };
  for (const Case& c : cases) {
    auto h = l.write_history({c.write});
    ASSERT_EQ(h.writes.size(), 1U) << c.what;
    EXPECT_EQ(h.writes[0].outcome, c.outcome) << c.what;
    // A sentence comes with a refusal alone; a missing blob is told by its outcome.
    EXPECT_EQ(h.writes[0].sentence.has_value(), c.sentence) << c.what;
    EXPECT_FALSE(h.deletes) << "no deletes asked";
  }
  ASSERT_EQ(l.s.put_history_blob(blob)->kind, HistoryBlobResult::Kind::Done);
  EXPECT_EQ(l.write_history({record(7, 2, 1, id(9))}).writes.at(0).outcome, O::Stored)
      << "once the blob is stored";

  // The cap counts the vault's records; the allowance their bytes.
  l.budget.history_cap = 4;
  auto capped = l.write_history({record(8, 1), record(8, 2)});
  EXPECT_EQ(capped.writes.at(0).outcome, O::Stored);
  EXPECT_EQ(capped.writes.at(1).outcome, O::Capped);
  l.budget = LaneBudget{};
  // Room for exactly one more 32-byte record. The default budget is put back first, or the cap
  // would answer before the allowance does.
  l.allowance = l.stored() + 24 + 8;
  auto quota = l.write_history({record(8, 2), record(8, 3)});
  EXPECT_EQ(quota.writes.at(0).outcome, O::Stored);
  EXPECT_EQ(quota.writes.at(1).outcome, O::Quota);
}

TYPED_TEST(LanesConformance, DeletesFreeTheBlobAndTheWindowDefersBoth) {
  Lanes l{*this->store};
  using O = HistoryWriteOutcome;
  ASSERT_EQ(
      l.s.put_history_blob(HistoryBlobWrite{l.b.access, {id(9), Bytes(24, 1), Bytes{1}}})->kind,
      HistoryBlobResult::Kind::Done);
  // The starting point already includes the stored blob, so the differences below are records
  // alone.
  const auto empty = l.stored();
  EXPECT_EQ(l.write_history({record(7, 1, 1, id(9)), record(7, 2)}).writes.at(0).outcome,
            O::Stored);
  EXPECT_EQ(l.stored(), empty + 2 * 32);
  // A blob cannot be deleted while a record names it.
  EXPECT_EQ(l.s.delete_history_blob(l.b.access, id(9), l.now)->kind,
            HistoryBlobResult::Kind::Named);

  // A completed password reset opens the window.
  ASSERT_TRUE(l.s.begin_reset(ResetStart{l.b.account, CodeSpec{d(7), 1800, 5}, d(8), kDay, 0}));
  ASSERT_TRUE(
      *l.s.complete_reset(ResetCompletion{l.b.account, d(7), "new", Bytes(32, 1),
                                          TokenPair{d(20), d(21), 900, kDay}, 100 + kDay, 100}));
  // The reset completed at 100 and its window ends at 100 + kDay = 86500, so 200 lies inside it.
  l.now = 200;
  auto held = l.write_history({record(7, 3)}, {{7, 1}});
  EXPECT_EQ(held.writes.at(0).outcome, O::Deferred);
  EXPECT_EQ(held.deletes, HistoryDeleteOutcome::Deferred);
  // The new record was not added and the deleted one was not removed.
  EXPECT_EQ(l.history_poll(0).records.size(), 2U) << "nothing changed";

  // 86501, just past the end of the window.
  l.now = 101 + kDay;
  // Seq 99 was never stored. Deleting it still counts as applied, so a client may repeat a delete
  // whose answer it lost.
  auto applied = l.write_history({}, {{7, 1}, {7, 99}});
  EXPECT_EQ(applied.deletes, HistoryDeleteOutcome::Applied) << "absent records count";
  EXPECT_EQ(l.stored(), empty + 32);
  // Its one naming record is gone, so the blob can now be deleted.
  EXPECT_EQ(l.s.delete_history_blob(l.b.access, id(9), l.now)->kind, HistoryBlobResult::Kind::Done);
  EXPECT_EQ(seqs_of(l.history_poll(0).records), (std::vector<std::uint64_t>{2}));
}

TYPED_TEST(LanesConformance, HistoryPollsCutShortAndKeysWalkInActorOrder) {
  Lanes l{*this->store};
  // Above 2^63, this actor would be negative as a signed number and sort first. The key walk must
  // place it last.
  const std::uint64_t high = (std::uint64_t{1} << 63) + 5;
  // Numbers follow the order of the push: (9, 1) is 1, (high, 1) is 2, (5, 2) is 3, (5, 1) is 4
  // and (9, 2) is 5. Polls read in that order, while key walks read by actor and then seq.
  l.write_history({record(9, 1), record(high, 1), record(5, 2), record(5, 1), record(9, 2)});
  auto none = l.history_poll(5);
  EXPECT_TRUE(none.records.empty());
  // With nothing new, the cursor comes back as it was sent.
  EXPECT_EQ(none.through, 5U);
  EXPECT_FALSE(none.cut);

  l.budget.history_records = 2;
  auto first = l.history_poll(0);
  // These are (9, 1) and (high, 1), two actors that share seq 1. `cut` tells the client to poll
  // again from 2.
  EXPECT_EQ(seqs_of(first.records), (std::vector<std::uint64_t>{1, 1}));
  EXPECT_TRUE(first.cut);
  EXPECT_EQ(first.through, 2U);
  auto rest = l.history_poll(4);
  EXPECT_EQ(rest.records.size(), 1U);
  EXPECT_FALSE(rest.cut);
  EXPECT_EQ(rest.through, 5U);
  l.budget = LaneBudget{};
  // One record takes 32 bytes and a second would reach 64, past the 40 allowed.
  l.budget.history_bytes = 40;
  EXPECT_EQ(l.history_poll(0).records.size(), 1U) << "the first record whatever its size";

  l.budget = LaneBudget{};
  l.budget.history_keys = 2;
  std::vector<Coordinate> keys;
  std::optional<Coordinate> from;
  std::optional<std::uint64_t> capture;
  // Five keys at two to an answer need three steps: actor 5's pair, actor 9's pair, then the high
  // actor alone. `next` is present after the first two and absent at the end.
  for (int step = 0; step < 3; ++step) {
    auto k = l.keys(from, capture);
    EXPECT_TRUE(k.records.empty());
    // The records written between the steps take numbers 6 and 7, and the capture must still read
    // 5.
    EXPECT_EQ(k.capture, 5U);
    capture = k.capture;
    keys.insert(keys.end(), k.keys.begin(), k.keys.end());
    EXPECT_EQ(k.next.has_value(), step < 2) << step;
    if (!k.next) break;
    from = k.next;
    // Actor 3 sorts before actor 5, so these records never show up in the keys. They are numbered
    // past the capture, where a poll from it would find them.
    l.write_history({record(3, step + 1)});  // behind the walk
  }
  EXPECT_EQ(keys, (std::vector<Coordinate>{{5, 1}, {5, 2}, {9, 1}, {9, 2}, {high, 1}}));
}

TYPED_TEST(LanesConformance, AWithheldPushAppliesNoLaneAndAnOverAdvancedPollServesNone) {
  Lanes l{*this->store};
  ASSERT_EQ(push(l.s, l.b, {ask(0, {frame(0, 8, 1)})}, 0).kind, SyncResult::Kind::Ok);
  // One push carries a page frame, an asset write, a history write and a history delete, so a
  // partly applied batch would show.
  auto x = l.push();
  x.device = 7;
  x.pages = {ask(0, {frame(0, 7, 1)})};
  x.assets = AssetLaneAsk{};
  x.assets->writes = {asset_write(1, {1, 7})};
  x.history = HistoryLaneAsk{};
  x.history->writes = {record(7, 1)};
  x.history->deletes = {{8, 1}};
  auto r = l.run(x);
  EXPECT_EQ(r.kind, SyncResult::Kind::Withheld);
  // Lanes that were not applied are absent from the result, which a client can tell from a lane
  // answered with nothing.
  EXPECT_FALSE(r.assets);
  EXPECT_FALSE(r.history);
  EXPECT_FALSE(*l.s.asset_entry(id(50), id(1)));
  EXPECT_TRUE(l.history_poll(0).records.empty());

  auto over = batch(l.b, SyncMode::Poll, {});
  // A cursor beyond what the store has given out. The poll stops there, and the asset write riding
  // on it is not applied either.
  over.after = 99;
  over.assets = AssetLaneAsk{};
  over.assets->writes = {asset_write(1, {1, 7})};
  auto o = l.run(over);
  EXPECT_EQ(o.kind, SyncResult::Kind::CursorOverAdvanced);
  EXPECT_FALSE(o.assets);
  EXPECT_FALSE(*l.s.asset_entry(id(50), id(1)));

  // Both lanes ride on a sweep beside its pages.
  auto sweep = batch(l.b, SyncMode::SweepStart, {});
  sweep.assets = AssetLaneAsk{};
  sweep.assets->walk = true;
  sweep.history = HistoryLaneAsk{};
  sweep.history->keys_only = true;
  auto s = l.run(sweep);
  EXPECT_EQ(s.pages.size(), 1U);
  ASSERT_TRUE(s.assets && s.history);
  // Both captures are 0: the writes turned away above stored nothing and used up no numbers.
  EXPECT_EQ(s.assets->capture, 0U);
  EXPECT_EQ(s.history->capture, 0U);
}

}  // namespace nolvi::relay::conformance
