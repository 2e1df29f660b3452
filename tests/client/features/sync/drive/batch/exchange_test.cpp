// The targeted exchange against a real relay on loopback (slices, a bad
// verdict in a later slice, truncated pages gathered once), the
// confirmation of a page's own frames from the relay's version vector,
// and the two refusal classifiers.

#include <gtest/gtest.h>

#include "client/features/sync/drive/batch/batch.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"

namespace nolvi::features::sync::drive {
namespace {

using relay_client::testing::id;
using relay_client::testing::ids;

// Runs the targeted exchange against the fixture's relay. Tests build requests with `asks`, may
// plant faults that replace chosen replies, then check the gathered result. The store is a member,
// so each test starts with its own database.
class BatchExchangeTest : public relay_client::testing::VaultFixture {
 protected:
  // `count` pages asking only for their state.
  static std::vector<relay_client::PageRequest> asks(std::size_t count) {
    std::vector<relay_client::PageRequest> out(count);
    // Ids start at 1, so request i asks for page i + 1. The cast to one byte keeps ids distinct
    // only up to 255 pages; a count of 256 would wrap the last one to id 0.
    for (std::size_t i = 0; i < count; ++i) out[i].page = id(static_cast<std::uint8_t>(i + 1));
    return out;
  }

  // Signs in a client and builds a round for this one call. Both are locals, so the returned
  // result must not refer to either.
  Result<batch::ExchangeResult> exchange(std::vector<relay_client::PageRequest> requests) {
    relay_client::RelayClient c = signed_in();
    relay_client::RoundRelay round(c, tally_, write_, kRoot);
    return batch::exchange_batch(round, *store_.db, "v1", kVault, std::move(requests));
  }

  db::test::Fixture store_;
};

TEST_F(BatchExchangeTest, SlicesAreSentInOrderAndTheirResultsGathered) {
  // Counted before the exchange so that the check below measures only the requests the exchange
  // itself adds.
  const std::size_t before = sent("POST", "/sync").size();
  auto exchanged = exchange(asks(70));
  ASSERT_TRUE(exchanged) << relay_client::testing::message_of(exchanged);
  EXPECT_EQ(sent("POST", "/sync").size(), before + 2);
  ASSERT_EQ(exchanged->results.size(), 70u);
  // Position matters as well as content: results of the second slice must follow those of the
  // first, so index 69 holds page 70.
  for (std::size_t i = 0; i < 70; ++i) {
    EXPECT_EQ(exchanged->results[i].page, id(static_cast<std::uint8_t>(i + 1))) << i;
  }
  EXPECT_TRUE(exchanged->truncated.empty());
}

TEST_F(BatchExchangeTest, ASecondSliceOwnedByAnotherAccountFailsTheWholeExchange) {
  // Only the second POST is answered by the rule. The first slice succeeds, which shows that
  // results already gathered are not returned as a partial success.
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/sync"},
             {"nth", 2},
             {"status", 200},
             {"body", R"({"verdict":"foreign_vault"})"}}}}});
  auto exchanged = exchange(asks(70));
  ASSERT_FALSE(exchanged);
  // The trace wrappers are stripped first, so the comparison is with the bare message.
  EXPECT_EQ(relay_client::untraced(exchanged.error()).message(),
            "sync error: relay reports this vault is owned by another account");
}

TEST_F(BatchExchangeTest, APageTruncatedInTwoSlicesIsHeldOnce) {
  // Both slices get this same reply, so pages 9 and 3 are each reported twice. No page is served,
  // which is why the results below are empty.
  const std::string body =
      R"({"verdict":"ok","pages":[],"truncated":[)" + ids(9) + "," + ids(3) + "]}";
  // Run after the relay's handler, which reads each request whole: the
  // next slice goes on the same connection.
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/sync"},
             {"run", "after"},
             {"count", 2},
             {"status", 200},
             {"body", body}}}}});
  // Pages 3 and 9 are asked in both slices.
  auto requests = asks(70);
  // These replace pages 67 and 68, near the end of the list, while the original requests for 3 and
  // 9 stay at indexes 2 and 8.
  requests[66].page = id(3);
  requests[67].page = id(9);
  auto exchanged = exchange(std::move(requests));
  ASSERT_TRUE(exchanged) << relay_client::testing::message_of(exchanged);
  EXPECT_TRUE(exchanged->results.empty());
  EXPECT_EQ(exchanged->truncated, (std::set<relay_client::Id16>{id(3), id(9)}));
}

TEST_F(BatchExchangeTest, TheResultsOnlyFormDropsTheTruncatedSet) {
  relay_client::RelayClient c = signed_in();
  relay_client::RoundRelay round(c, tally_, write_, kRoot);
  auto results = batch::exchange_batch_results(round, *store_.db, "v1", kVault, asks(2));
  ASSERT_TRUE(results) << relay_client::testing::message_of(results);
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[1].page, id(2));
}

// ---- Confirmation ----

sync_protocol::Envelope own_frame(std::uint64_t seq) {
  // Actor 7 has to match the replica's actor and the key in the version vector, or the frame would
  // not count as the page's own.
  sync_protocol::Envelope e;
  e.actor = 7;
  e.seq = seq;
  return e;
}

std::vector<std::uint64_t> seqs(const replica::PageReplica& r) {
  std::vector<std::uint64_t> out;
  for (const auto& e : r.outbound) out.push_back(e.seq);
  return out;
}

// The mark becomes the larger of the stored mark and the served value capped at next_seq - 1. With
// next_seq 4 and 10 served, the cap gives 3; with 5 stored and 2 served, it stays 5. Outbound
// frames at or below the resulting mark are dropped, even when the mark did not move.
TEST(RelayHoldingsConfirmation, ConfirmsWhatTheRelayHoldsUpToTheLastWritten) {
  struct Case {
    std::string name;
    std::uint64_t next_seq;
    std::uint64_t through;
    std::vector<std::uint64_t> outbound;
    std::optional<std::uint64_t> reship;
    std::uint64_t served;
    std::uint64_t want_through;
    std::vector<std::uint64_t> want_outbound;
    // Empty means no row: the store is new for each case, and a mark that does not rise is not
    // written.
    std::string want_row;  // through|reship_from
  };
  const std::vector<Case> cases = {
      {"relay above the last written", 4, 0, {1, 2, 3}, std::nullopt, 10, 3, {}, "3|NULL\n"},
      {"relay below the stored mark", 8, 5, {5, 6, 7}, std::nullopt, 2, 5, {6, 7}, ""},
      {"relay in between", 8, 2, {3, 4, 5, 6, 7}, std::nullopt, 5, 5, {6, 7}, "5|NULL\n"},
      {"caught up clears the re-ship floor", 4, 0, {1, 2, 3}, 1, 3, 3, {}, "3|NULL\n"},
      {"not caught up keeps it", 4, 0, {1, 2, 3}, 1, 2, 2, {3}, "2|1\n"},
      {"nothing written", 1, 0, {}, std::nullopt, 4, 0, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::test::Fixture store;
    replica::PageReplica r{.engine = sync_engine::Engine::create(7).value()};
    r.actor = 7;
    r.page = id(4);
    r.next_seq = c.next_seq;
    r.through = c.through;
    for (auto s : c.outbound) r.outbound.push_back(own_frame(s));
    r.reship_from = c.reship;
    // The floor is put in the store as well as in the replica, so the row check can tell a floor
    // that was cleared from one that was never stored.
    if (c.reship) {
      ASSERT_TRUE(store.db->set_reship_from("v1", r.page, 7, c.reship));
    }
    auto confirmed = batch::confirm_relay_holdings(r, *store.db, "v1",
                                                   relay_client::VersionVector{{{7, c.served}}});
    ASSERT_TRUE(confirmed) << confirmed.error().message();
    EXPECT_EQ(r.through, c.want_through);
    EXPECT_EQ(seqs(r), c.want_outbound);
    EXPECT_FALSE(r.through_unsaved);
    // The floor survives only while the mark is below the last written frame. With next_seq 4, a
    // mark of 3 clears it and a mark of 2 keeps it. next_seq must be at least 1 here, since the
    // subtraction is unsigned.
    EXPECT_EQ(r.reship_from.has_value(), c.reship && c.want_through < c.next_seq - 1);
    EXPECT_EQ(db::test::query(*store.db, "v1", "SELECT through, reship_from FROM sync_confirmed"),
              c.want_row);
  }
}

TEST(RelayHoldingsConfirmation, AFailedWriteKeepsTheRaisedMarkUnsaved) {
  db::test::Fixture store;
  replica::PageReplica r{.engine = sync_engine::Engine::create(7).value()};
  r.actor = 7;
  r.page = id(4);
  r.next_seq = 4;
  for (auto s : {1, 2, 3}) r.outbound.push_back(own_frame(s));
  // The trigger aborts the insert, so the database write fails after the call has worked out the
  // new mark.
  ASSERT_TRUE(db::test::exec(*store.db,
                             "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.sync_confirmed "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ASSERT_FALSE(
      batch::confirm_relay_holdings(r, *store.db, "v1", relay_client::VersionVector{{{7, 2}}}));
  // Memory moves ahead of the database: the mark rises from 0 to 2 and frames 1 and 2 leave the
  // outbound list despite the error. The unsaved flag is what records that the row is still owed.
  EXPECT_EQ(r.through, 2u);
  EXPECT_TRUE(r.through_unsaved);
  EXPECT_EQ(seqs(r), (std::vector<std::uint64_t>{3}));

  // The next call writes it, even when the relay says nothing new.
  ASSERT_TRUE(db::test::exec(*store.db, "DROP TRIGGER refuse"));
  ASSERT_TRUE(batch::confirm_relay_holdings(r, *store.db, "v1", relay_client::VersionVector{}));
  EXPECT_FALSE(r.through_unsaved);
  EXPECT_EQ(db::test::query(*store.db, "v1", "SELECT through FROM sync_confirmed"), "2\n");
}

// ---- Classifiers ----

TEST(RelayRefusalClassifiers, TheFixedTextAtTheStartOfTheInnermostSyncError) {
  const std::string expired(relay_client::kUploadExpired);
  const std::string replaced(relay_client::kVaultReplaced);
  // Puts two trace layers around an error, so a classifier that looked only at the outer error
  // would miss it.
  auto wrap = [](CommandError e) {
    return CommandError::traced("t1", CommandError::traced("t2", std::move(e)));
  };
  struct Case {
    std::string name;
    CommandError error;
    bool expired;
    bool replaced;
  };
  // The text must match from its start and in full, though more words may follow. The same text in
  // another error variant does not count, and neither text sets off the other classifier.
  const std::vector<Case> cases = {
      {"the fixed text", CommandError::sync(expired), true, false},
      {"with more words, wrapped twice", wrap(CommandError::sync(expired + " for part 3")), true,
       false},
      {"one byte short", CommandError::sync(expired.substr(0, expired.size() - 1)), false, false},
      {"another variant", CommandError::relay_refused(expired), false, false},
      {"replaced, wrapped", wrap(CommandError::sync(replaced)), false, true},
      {"replaced, one byte short", CommandError::sync(replaced.substr(0, replaced.size() - 1)),
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(batch::is_upload_expired(c.error), c.expired);
    EXPECT_EQ(batch::is_vault_replaced(c.error), c.replaced);
  }
  // Pins the lengths of both fixed texts, so a rewording that changes a length fails here. The
  // one-byte-short cases above are therefore 55 and 53 bytes long.
  EXPECT_EQ(expired.size(), 56u);
  EXPECT_EQ(replaced.size(), 54u);
}

}  // namespace
}  // namespace nolvi::features::sync::drive
