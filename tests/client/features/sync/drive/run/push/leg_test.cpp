// The push leg against a real relay on loopback: which pages qualify, 130
// pages in three chunks confirmed, the relay's refusals and stragglers as
// scripted answers, and the stages around a failure, a spent budget and a
// vault gone.

#include <gtest/gtest.h>

#include <algorithm>

#include "client/base/log_capture.hpp"
#include "tests/client/features/sync/drive/exchange/push_fixture.hpp"

namespace nolvi::features::sync::drive::exchange::testing {
namespace {

using leg::LegEnd;
using relay_client::testing::ids;
using relay_client::testing::message_of;

class PushLegRelay : public PushFixture {
 protected:
  // The page counts of the batches that uploaded frames, in order.
  std::vector<std::size_t> pushes(std::size_t from = 0) {
    std::vector<std::size_t> out;
    for (const auto& body : batches(from)) {
      std::size_t uploading = 0;
      for (const auto& p : body["pages"])
        if (p.contains("upload") && !p["upload"].empty()) ++uploading;
      if (uploading) out.push_back(uploading);
    }
    return out;
  }

  std::string failure_of(const db::PageId& page) {
    return query("SELECT reason, length(sentence), sentence FROM sync_failures WHERE page = x'" +
                 hex(page) + "'");
  }
  std::string confirmed(const db::PageId& page) {
    return query("SELECT through FROM sync_confirmed WHERE page = x'" + hex(page) + "'");
  }
  std::string own_vv(std::uint64_t n) {
    return R"({")" + std::to_string(kOwn) + R"(":)" + std::to_string(n) + "}";
  }
};

TEST_F(PushLegRelay, PagesQualifyWithUnconfirmedOwnFrames) {
  own_frames(db::kRegistryPage, 1);     // the registry's own page: never
  own_frames(page_no(1), 1);            // confirmed
  own_frames(page_no(2), 2);            // confirmed, re-ship floor armed below
  own_frames(page_no(3), 1, 1, kPeer);  // another device's frame
  own_frames(page_no(4), 2);            // one frame above the confirmed point
  own_frames(page_no(5), 1);            // re-ship floor above the confirmed point
  ASSERT_TRUE(db_->confirm_through(kLocal, page_no(1), kOwn, 1, {}));
  ASSERT_TRUE(db_->confirm_through(kLocal, page_no(2), kOwn, 2, {}));
  ASSERT_TRUE(db_->set_reship_from(kLocal, page_no(2), kOwn, 1));
  ASSERT_TRUE(db_->confirm_through(kLocal, page_no(4), kOwn, 1, {}));
  ASSERT_TRUE(db_->confirm_through(kLocal, page_no(5), kOwn, 1, {}));
  ASSERT_TRUE(db_->set_reship_from(kLocal, page_no(5), kOwn, 3));
  auto pages = run::push::pages_to_push(*db_, kLocal, kOwn);
  ASSERT_TRUE(pages) << message_of(pages);
  EXPECT_EQ(*pages, (std::vector<db::PageId>{page_no(2), page_no(4)}));
}

TEST_F(PushLegRelay, OnlyRegistryFramesPushNothing) {
  // Two of this device's registry frames, the relay never told of them.
  ASSERT_TRUE(db_->with_conn_write(kLocal, [&](sqlstore::Connection& c) -> Result<void> {
    for (std::uint64_t seq = 1; seq <= 2; ++seq) {
      const auto reg =
          drive::testing::register_of(page_no(static_cast<std::uint32_t>(seq)),
                                      "p" + std::to_string(seq) + ".md", kOwn, 1'000 + seq);
      const auto framed = db::frames::seal_register_frame(generation_, kVault, kOwn, seq, reg);
      if (auto ok = db::frame_log::insert(c, db::kRegistryPage, kOwn, seq,
                                          sync_protocol::encode_envelope(framed.envelope));
          !ok)
        return ok;
    }
    return {};
  }));
  auto ended = leg();
  ASSERT_TRUE(ended) << message_of(ended);
  EXPECT_TRUE(pushes().empty());
}

TEST_F(PushLegRelay, HundredThirtyPagesGoInThreeChunksAndAreConfirmed) {
  for (std::uint32_t n = 0; n < 130; ++n) own_frames(page_no(n), 1);
  auto ended = leg();
  ASSERT_TRUE(ended) << message_of(ended);
  EXPECT_EQ(*ended, LegEnd::Continue);
  EXPECT_EQ(pushes(), (std::vector<std::size_t>{64, 64, 2}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM sync_confirmed WHERE through = 1"), "130\n");
  auto more = run::push::pages_to_push(*db_, kLocal, kOwn);
  ASSERT_TRUE(more);
  EXPECT_TRUE(more->empty());
  auto map = state_.residency.lock();
  for (const auto& [page, replica] : (*map)[std::string(kLocal)]) {
    EXPECT_TRUE(replica.outbound.empty());
    EXPECT_EQ(replica.through, 1u);
  }
}

// Once an eviction took pages, a page that is not resident is pushed from
// its stored rows and stays out of the map; its answer's confirmation and
// advisory are stored with the answer all the same.
TEST_F(PushLegRelay, PastTheBudgetPagesArePushedFromTheirStoredRows) {
  // No room for any replica: the first chunk's pages are evicted after it.
  *state_.residency_budget.lock() = 1;
  std::vector<std::string> first;
  for (std::uint32_t n = 0; n < 65; ++n) {
    own_frames(page_no(n), 1);
    if (n < 64) first.push_back(result_json(page_no(n), R"("ok")", own_vv(1)));
  }
  const db::PageId last = page_no(64);
  script({answer_json(first),
          answer_json({result_json(last, R"("ok")", own_vv(1), R"(,"advisory":{"7":3})")})});
  auto ended = leg();
  ASSERT_TRUE(ended) << message_of(ended);
  EXPECT_EQ(query("SELECT COUNT(*) FROM sync_confirmed WHERE through = 1"), "65\n");
  auto stored = replica::restore_page(*db_, kLocal, kVault, last, kOwn, generation_);
  ASSERT_TRUE(stored) << message_of(stored);
  EXPECT_EQ(stored->advisory, (db::VersionVector{{{7, 3}}}));
  EXPECT_TRUE(stored->outbound.empty());
  auto map = state_.residency.lock();
  EXPECT_TRUE((*map)[std::string(kLocal)].empty());
}

// A page past the budget whose frames go out over several slices is
// confirmed through its last frame: each slice's answer applies to the page
// pushed from its stored rows, not only the first.
TEST_F(PushLegRelay, PastTheBudgetAPageOfManySlicesIsConfirmedWhole) {
  *state_.residency_budget.lock() = 1;
  for (std::uint32_t n = 0; n < 64; ++n) own_frames(page_no(n), 1);
  const db::PageId large = page_no(64);
  const std::uint64_t frames = chunking::kSliceFrameLimit * 2 + 10;
  own_frames(large, frames);
  auto ended = leg();
  ASSERT_TRUE(ended) << message_of(ended);
  EXPECT_EQ(confirmed(large), std::to_string(frames) + "\n");
  auto more = run::push::pages_to_push(*db_, kLocal, kOwn);
  ASSERT_TRUE(more);
  EXPECT_TRUE(more->empty());
}

TEST_F(PushLegRelay, AnAnswerThatFailsLeavesTheAnswersBeforeItAndTheNextLegFinishes) {
  for (std::uint32_t n = 0; n < 130; ++n) own_frames(page_no(n), 1);
  // The second chunk's answer does not decode.
  faults(
      {{"rules",
        {{{"method", "POST"}, {"path", "/sync"}, {"nth", 2}, {"status", 200}, {"body", "{}"}}}}});
  auto ended = leg();
  faults({{"rules", nlohmann::json::array()}});
  ASSERT_FALSE(ended);
  // The first answer's rows are in the store, none of the second's.
  EXPECT_EQ(query("SELECT COUNT(*) FROM sync_confirmed WHERE through = 1"), "64\n");
  auto rest = run::push::pages_to_push(*db_, kLocal, kOwn);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 66u);
  {
    auto map = state_.residency.lock();
    for (const auto& [page, replica] : (*map)[std::string(kLocal)]) {
      const bool answered = std::find(rest->begin(), rest->end(), page) == rest->end();
      EXPECT_EQ(replica.outbound.empty(), answered);
    }
  }

  // The next leg pushes the rest and confirms every page.
  const std::size_t before = batch_count();
  auto again = leg();
  ASSERT_TRUE(again) << message_of(again);
  EXPECT_EQ(pushes(before), (std::vector<std::size_t>{64, 2}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM sync_confirmed WHERE through = 1"), "130\n");
}

// A chunk's answers commit together once its last slice is answered: a
// slice that fails after others were answered leaves their rows in the
// store and their replicas confirmed, and only its own pages to push again.
TEST_F(PushLegRelay, ASliceThatFailsLeavesTheChunksAnswersBeforeIt) {
  for (std::uint32_t n = 0; n < 40; ++n) own_frames(page_no(n), 20);
  // The chunk's pages are too many for one slice; the second slice's
  // answer does not decode.
  faults(
      {{"rules",
        {{{"method", "POST"}, {"path", "/sync"}, {"nth", 2}, {"status", 200}, {"body", "{}"}}}}});
  ASSERT_FALSE(leg());
  faults({{"rules", nlohmann::json::array()}});
  auto rest = run::push::pages_to_push(*db_, kLocal, kOwn);
  ASSERT_TRUE(rest);
  ASSERT_GT(rest->size(), 0u);
  ASSERT_LT(rest->size(), 40u);
  // The first slice's pages are confirmed in the store and in memory.
  EXPECT_EQ(query("SELECT COUNT(*) FROM sync_confirmed WHERE through = 20"),
            std::to_string(40 - rest->size()) + "\n");
  std::size_t sent = 0;
  for (std::uint32_t n = 0; n < 40; ++n) {
    const bool left = std::find(rest->begin(), rest->end(), page_no(n)) != rest->end();
    auto map = state_.residency.lock();
    auto& pages = (*map)[std::string(kLocal)];
    auto resident = pages.find(page_no(n));
    ASSERT_NE(resident, pages.end());
    EXPECT_EQ(resident->second.outbound.empty(), !left) << n;
    sent += left ? 0 : 1;
  }
  EXPECT_EQ(sent, 40 - rest->size());

  auto again = leg();
  ASSERT_TRUE(again) << message_of(again);
  EXPECT_EQ(query("SELECT COUNT(*) FROM sync_confirmed WHERE through = 20"), "40\n");
}

// A chunk of 40 pages of 20 frames each goes out in slices, one of more
// than 64 KiB: every frame reaches the relay, which holds all 20 of every
// page, and the journal shows each body whole.
TEST_F(PushLegRelay, ASliceOverSixtyFourKibibytesReachesTheRelayWhole) {
  for (std::uint32_t n = 0; n < 40; ++n) own_frames(page_no(n), 20);
  auto ended = leg();
  ASSERT_TRUE(ended) << message_of(ended);
  const auto entries = sent("POST", "/sync");
  ASSERT_FALSE(entries.empty());
  std::size_t largest = 0;
  for (const auto& e : entries) {
    largest = std::max(largest, e["body_size"].get<std::size_t>());
    EXPECT_EQ(body_of(e).size(), e["body_size"].get<std::size_t>());
  }
  EXPECT_GT(largest, std::size_t{64} << 10);
  std::size_t frames = 0;
  for (const auto& body : batches())
    for (const auto& p : body["pages"])
      if (p.contains("upload")) frames += p["upload"].size();
  EXPECT_EQ(frames, 800u);
  for (std::uint32_t n = 0; n < 40; ++n)
    EXPECT_EQ(relay_page(page_no(n)).server_vv, vv({{kOwn, 20}})) << n;
  EXPECT_EQ(query("SELECT COUNT(*) FROM sync_confirmed WHERE through = 20"), "40\n");
}

// A chunk answered over two slices whose one commit fails: every replica
// that took an answer in memory leaves the map, not only the last slice's,
// so none believes itself confirmed with nothing in the store, and the
// next leg pushes and confirms them all.
TEST_F(PushLegRelay, AChunkWhoseCommitFailsLeavesNoPageConfirmedUntilTheNextLeg) {
  for (std::uint32_t n = 0; n < 40; ++n) own_frames(page_no(n), 20);
  // Every statement succeeds; the commit fails on a deferred foreign key.
  exec(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY); CREATE TABLE child (x REFERENCES "
      "parent(id) DEFERRABLE INITIALLY DEFERRED); CREATE TRIGGER break_insert AFTER INSERT ON "
      "sync_confirmed BEGIN INSERT INTO child VALUES (1); END; CREATE TRIGGER break_update "
      "AFTER UPDATE ON sync_confirmed BEGIN INSERT INTO child VALUES (1); END");
  ASSERT_FALSE(leg());
  EXPECT_EQ(batch_count(), 2u);  // the chunk's two slices
  EXPECT_EQ(query("SELECT COUNT(*) FROM sync_confirmed"), "0\n");
  {
    auto map = state_.residency.lock();
    EXPECT_TRUE((*map)[std::string(kLocal)].empty());
  }

  exec("DROP TRIGGER break_insert; DROP TRIGGER break_update");
  auto again = leg();
  ASSERT_TRUE(again) << message_of(again);
  EXPECT_EQ(query("SELECT COUNT(*) FROM sync_confirmed WHERE through = 20"), "40\n");
  auto rest = run::push::pages_to_push(*db_, kLocal, kOwn);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
}

TEST_F(PushLegRelay, RefusalsAreRecordedAndOkClearsTheFailure) {
  for (std::uint32_t n = 1; n <= 3; ++n) own_frames(page_no(n), 1);
  ASSERT_TRUE(db_->mark_page_failed(kLocal, page_no(3)));
  // 299 bytes of "a", then a two-byte character across byte 300.
  const std::string long_sentence = std::string(255, 'a') + "\xc3\xa9" + std::string(43, 'b');
  script({answer_json({result_json(page_no(1), R"({"refused":{"reason":"other"}})", "{}",
                                   R"(,"sentence":")" + long_sentence + "\""),
                       result_json(page_no(2), R"({"refused":{"reason":"quota"}})", "{}",
                                   R"(,"sentence":"over quota")"),
                       result_json(page_no(3), R"("ok")", own_vv(1))})});
  auto ended = leg();
  ASSERT_TRUE(ended) << message_of(ended);
  EXPECT_EQ(failure_of(page_no(1)), "other|255|" + std::string(255, 'a') + "\n");
  EXPECT_EQ(failure_of(page_no(2)), "quota|NULL|NULL\n");
  EXPECT_EQ(failure_of(page_no(3)), "");
  EXPECT_EQ(confirmed(page_no(3)), "1\n");
  EXPECT_EQ(confirmed(page_no(1)), "");
}

TEST_F(PushLegRelay, StragglersOnTheirCoordinates) {
  const db::PageId again = page_no(1);    // truncated again on the re-ask
  const db::PageId bare = page_no(2);     // a straggler without a ref
  const db::PageId missing = page_no(3);  // a ref to a record the relay does not hold
  for (const auto& page : {again, bare, missing}) own_frames(page, 1);
  const std::string ref = R"({"straggler":{"compaction_ref":{"kind":"compaction","seal":)" +
                          ids(9) + R"(,"total_len":10,"nonce":)" + ids(6, 24) + R"(,"cut":)" +
                          own_vv(64) + "}}}";
  script({answer_json({result_json(again, R"({"straggler":{}})", own_vv(1)),
                       result_json(bare, R"({"straggler":{}})", own_vv(1)),
                       result_json(missing, ref, own_vv(1))},
                      {again}),
          answer_json({result_json(again, R"("ok")", own_vv(1))}, {again})});

  log::CaptureLog logs(*log::Filter::parse("debug"));
  auto ended = leg();
  ASSERT_TRUE(ended) << message_of(ended);
  EXPECT_EQ(confirmed(again), "");
  EXPECT_EQ(failure_of(again), "");
  EXPECT_EQ(query("SELECT COUNT(*) FROM sync_republish"), "0\n");

  auto withheld = logs.with_message(run::push::kStragglerWithoutRef);
  ASSERT_EQ(withheld.size(), 1u);
  EXPECT_EQ(withheld[0].field("page"), db::page_id_debug(bare));
  EXPECT_EQ(confirmed(bare), "");

  auto unfetched = logs.with_message(run::push::kStragglerUnfetched);
  ASSERT_EQ(unfetched.size(), 1u);
  EXPECT_EQ(unfetched[0].field("page"), db::page_id_debug(missing));
  EXPECT_EQ(failure_of(missing), "NULL|NULL|NULL\n");
  EXPECT_EQ(confirmed(missing), "");
}

// ---- Stages ----

TEST_F(PushLegRelay, LateEffectsRunWhenTheFirstStageFails) {
  own_frames(page_no(1), 1);
  st_.news.refusals.push_back("a refused register");
  exec("DROP TABLE sync_cursor");
  auto ended = leg();
  ASSERT_FALSE(ended);
  ASSERT_FALSE(st_.page_failures.empty());
  EXPECT_EQ(st_.page_failures.front().detail, "a refused register");
  EXPECT_TRUE(pushes().empty());
}

TEST_F(PushLegRelay, LateEffectsRunAfterTheBudgetRanOut) {
  own_frames(page_no(1), 1);
  st_.news.refusals.push_back("a refused register");
  budget_.started = std::chrono::steady_clock::now() - std::chrono::seconds(121);
  auto ended = leg();
  ASSERT_FALSE(ended);
  EXPECT_EQ(relay_client::untraced(ended.error()).message(),
            "sync error: " + std::string(leg::kOutOfTime));
  ASSERT_FALSE(st_.page_failures.empty());
  EXPECT_EQ(st_.page_failures.front().detail, "a refused register");
  // The push itself went out before the boundary.
  EXPECT_EQ(pushes(), (std::vector<std::size_t>{1}));
}

// Replicas resident before the leg, of pages with nothing to push, weigh
// at every chunk's end as much as the chunk's own pages: the map is evicted
// down to the budget with them counted in, at the end of the chunk that
// went past it.
TEST_F(PushLegRelay, PastTheBudgetThePagesThePushDoesNotNameStillWeigh) {
  std::vector<db::PageId> held;
  for (std::uint32_t n = 200; n < 210; ++n) {
    own_frames(page_no(n), 40);
    ASSERT_TRUE(db_->confirm_through(kLocal, page_no(n), kOwn, 40, {}));
    held.push_back(page_no(n));
  }
  std::uint64_t weight = 0;
  {
    auto map = state_.residency.lock();
    state::PageMap& pages = vault_page_map(*map, kLocal);
    for (const db::PageId& page : held) {
      auto loaded = load_resident_page(pages, *db_, kLocal, {kVault, kOwn, generation_}, page);
      ASSERT_TRUE(loaded) << message_of(loaded);
    }
    weight = resident_total(pages);
  }
  *state_.residency_budget.lock() = weight;
  for (std::uint32_t n = 0; n < 130; ++n) own_frames(page_no(n), 1);
  auto ended = leg();
  ASSERT_TRUE(ended) << message_of(ended);
  EXPECT_EQ(pushes(), (std::vector<std::size_t>{64, 64, 2}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM sync_confirmed WHERE through = 1"), "130\n");
  // The first chunk's end took that chunk's replicas, the newest, to make
  // room (so the later chunks went out from their stored rows); the pages
  // resident before the leg stayed, and the map fits the budget.
  auto map = state_.residency.lock();
  const state::PageMap& pages = (*map)[std::string(kLocal)];
  for (const db::PageId& page : held) EXPECT_TRUE(pages.contains(page));
  for (std::uint32_t n = 0; n < 130; ++n) EXPECT_FALSE(pages.contains(page_no(n))) << n;
  EXPECT_LE(resident_total(pages), weight);
}

TEST_F(PushLegRelay, AVaultGoneAtABoundaryEndsTheLegQuietly) {
  own_frames(page_no(1), 1);
  state_.report_progress(kLocal, 1, 2, {});
  ASSERT_TRUE(db_->store_vault_id(kLocal, relay_client::testing::id(42)));
  auto ended = leg();
  ASSERT_TRUE(ended) << message_of(ended);
  EXPECT_EQ(*ended, LegEnd::Stop);
  auto entry = state_.clone_vault_entry(kLocal);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->progress);
}

}  // namespace
}  // namespace nolvi::features::sync::drive::exchange::testing
