// The history poll and the landing of its answers, against a real relay on
// loopback with the vault bound to its root: the exact request, the
// verdicts the relay never gives a poll (through the fault script), and
// records another device stored reaching the merge in order.

#include <gtest/gtest.h>

#include <httplib.h>

#include "tests/client/features/sync/drive/history_lane/lane_fixture.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"

namespace nolvi::features::sync::drive::history_lane::testing {
namespace {

using relay_client::testing::VaultFixture;

constexpr std::string_view kUnreadable =
    "sync error: the relay answered, but its response couldn't be read. Check that the relay and "
    "the app are compatible versions";

std::string poll_body(std::uint64_t page_after, std::uint64_t history_after) {
  return R"({"vault":)" + relay_client::testing::ids(1) + R"(,"mode":"poll","after":)" +
         std::to_string(page_after) + R"(,"pages":[],"history":{"after":)" +
         std::to_string(history_after) +
         R"(,"capture":null,"from":null,"writes":[],"deletes":[],"keys_only":false}})";
}

std::string outcome_of(const HistoryPoll& poll) {
  if (std::holds_alternative<NoPlane>(poll)) return "no plane";
  if (std::holds_alternative<CursorOverAdvanced>(poll)) return "over-advanced";
  return "answer";
}

class HistoryLanePoll : public VaultFixture {
 protected:
  void SetUp() override {
    static_assert(kPlane == kRoot && kGeneration == kVault);
    VaultFixture::SetUp();
    client_.emplace(signed_in());
    relay_.emplace(*client_, tally_, generation_, kRoot);
  }

  HistoryLaneContext lane() { return stores_.context(*relay_); }

  std::vector<std::string> poll_bodies() {
    std::vector<std::string> out;
    for (const auto& e : sent("POST", "/sync")) out.push_back(body_of(e));
    return out;
  }

  // Stores history records of another device of the account on the relay.
  void another_device_stores(std::uint64_t actor, std::uint64_t count) {
    relay_client::RelayClient c = signed_in();
    relay_client::BatchRequest push{kVault, relay_client::batch_mode::Poll{0}, {}, {}, {}};
    push.history.emplace();
    for (std::uint64_t seq = 1; seq <= count; ++seq) {
      relay_client::HistoryWrite w{
          actor, seq, std::nullopt, {}, {static_cast<std::uint8_t>(seq), 9}};
      w.nonce.fill(static_cast<std::uint8_t>(seq));
      push.history->writes.push_back(w);
    }
    auto stored = relay_client::post_sync_batch(scope(c), push);
    ASSERT_TRUE(stored) << message_of(stored);
    ASSERT_TRUE(stored->history);
    ASSERT_EQ(stored->history->writes.size(), count);
    for (const auto& w : stored->history->writes)
      ASSERT_EQ(w.outcome, relay_client::HistoryWriteOutcome::Stored);
  }

  void set_history_cursor(const Id16& plane, std::uint64_t after) {
    auto st = stores_.conn().prepare(
        "INSERT OR REPLACE INTO history_cursor (plane, after) VALUES (?1, ?2)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_blob(1, plane));
    ASSERT_TRUE(st->bind(2, static_cast<std::int64_t>(after)));
    ASSERT_TRUE(st->run());
  }

  bool behind() {
    auto taken = stores_.state.take_history_behind(kVaultId);
    EXPECT_TRUE(taken);
    if (!taken) return false;
    if (*taken) {
      EXPECT_TRUE(stores_.state.mark_history_behind(kVaultId));
    }
    return *taken;
  }
  bool catching_up() {
    auto on = stores_.state.history_catching_up(kVaultId);
    EXPECT_TRUE(on);
    return on && *on;
  }

  LaneStores stores_;
  std::optional<relay_client::RelayClient> client_;
  std::optional<RoundHistoryRelay> relay_;
};

// ---- The request ----

TEST_F(HistoryLanePoll, AsksAfterBothCursorsAndPushesNothing) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> history_after;  // none: no row for the plane
    std::optional<std::uint64_t> page_after;     // none: no page cursor
    const char* outcome;
  };
  // The relay has seen no change of the vault yet: a page cursor past 0
  // is ahead of it.
  const Case cases[] = {
      {"no cursor rows", std::nullopt, std::nullopt, "answer"},
      {"only the page cursor", std::nullopt, 4, "over-advanced"},
      {"both cursors", 5, 9, "over-advanced"},
  };
  // Another plane's cursor is never this plane's.
  Id16 other = kPlane;
  other[0] = 0;
  ASSERT_NO_FATAL_FAILURE(set_history_cursor(other, 77));
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.history_after) {
      ASSERT_NO_FATAL_FAILURE(set_history_cursor(kPlane, *c.history_after));
    }
    if (c.page_after) {
      ASSERT_TRUE(stores_.sync.advance_cursor(kVaultId, *c.page_after));
    }
    auto poll = lane::poll_history(lane());
    ASSERT_TRUE(poll) << c.name << ": " << message_of(poll);
    EXPECT_EQ(outcome_of(*poll), c.outcome) << c.name;
    expected.push_back(poll_body(c.page_after.value_or(0), c.history_after.value_or(0)));
  }
  EXPECT_EQ(poll_bodies(), expected);
  EXPECT_TRUE(stores_.folds.empty());
  // The lane's relay writes under the capability derived from the
  // generation key, for the vault's root.
  for (const auto& e : sent("POST", "/sync")) {
    EXPECT_EQ(header_of(e["headers"], "nolvi-vault-write"),
              sync_protocol::hex_lower(write_.span()));
    EXPECT_EQ(header_of(e["headers"], "nolvi-vault-root"), sync_protocol::session::id_hex(kRoot));
  }
}

// ---- The verdicts ----

TEST_F(HistoryLanePoll, EachVerdictIsAnOutcomeOrAnError) {
  struct Case {
    const char* body;
    std::string outcome;  // "no plane", "over-advanced", or the error's text
  };
  const Case cases[] = {
      {R"({"verdict":"ok"})", "no plane"},
      {R"({"verdict":"cursor_over_advanced"})", "over-advanced"},
      {R"({"verdict":"push_withheld"})",
       "sync error: the relay gave an answer that doesn't fit a history poll (PushWithheld)"},
      {R"({"verdict":"foreign_vault"})",
       "sync error: the relay gave an answer that doesn't fit a history poll (ForeignVault)"},
      {R"({"verdict":"refused"})", std::string(kUnreadable)},
      {R"({"verdict":"refused","sentence":"  "})", std::string(kUnreadable)},
      {R"({"verdict":"refused","sentence":"history is off here"})",
       CommandError::relay_refused("history is off here").message()},
      {R"({"verdict":"write_refused"})", CommandError::write_refused().message()},
  };
  for (const Case& c : cases) {
    faults(
        {{"rules", {{{"method", "POST"}, {"path", "/sync"}, {"status", 200}, {"body", c.body}}}}});
    auto poll = lane::poll_history(lane());
    const std::string got = poll ? outcome_of(*poll) : message_of(poll);
    EXPECT_EQ(got, c.outcome) << c.body;
  }
  EXPECT_TRUE(stores_.folds.empty());
}

// ---- The answers ----

TEST_F(HistoryLanePoll, AnotherDevicesRecordsReachTheMergeInOrderWithTheirCursor) {
  ASSERT_NO_FATAL_FAILURE(another_device_stores(9, 3));
  // Two records an answer: the relay cuts the first answer short.
  httplib::Client hooks(relay().url());
  auto lowered =
      hooks.Post("/_test/limits", R"({"sync":{"history_records":2}})", "application/json");
  ASSERT_TRUE(lowered && lowered->status == 200) << (lowered ? lowered->body : "no answer");

  auto first = lane::poll_history(lane());
  ASSERT_TRUE(first) << message_of(first);
  ASSERT_TRUE(std::holds_alternative<HistoryResponse>(*first));
  const auto& cut = std::get<HistoryResponse>(*first);
  ASSERT_TRUE(cut.through);
  auto landed = lane::apply_history_answer(lane(), cut);
  ASSERT_TRUE(landed) << message_of(landed);
  EXPECT_EQ(*landed, std::pair(true, true));
  ASSERT_EQ(stores_.folds.size(), 1u);
  EXPECT_EQ(stores_.folds[0].records,
            (std::vector<Folded>{{9, 1, {1, 9}, std::nullopt}, {9, 2, {2, 9}, std::nullopt}}));
  EXPECT_EQ(stores_.folds[0].cursor, cut.through);
  EXPECT_TRUE(behind());
  EXPECT_TRUE(catching_up());

  // The merge moved the cursor; the next answer is the rest, and complete.
  ASSERT_NO_FATAL_FAILURE(set_history_cursor(kPlane, *cut.through));
  auto second = lane::poll_history(lane());
  ASSERT_TRUE(second) << message_of(second);
  ASSERT_TRUE(std::holds_alternative<HistoryResponse>(*second));
  const auto& rest = std::get<HistoryResponse>(*second);
  landed = lane::apply_history_answer(lane(), rest);
  ASSERT_TRUE(landed) << message_of(landed);
  EXPECT_EQ(*landed, std::pair(true, false));
  ASSERT_EQ(stores_.folds.size(), 2u);
  EXPECT_EQ(stores_.folds[1].records, (std::vector<Folded>{{9, 3, {3, 9}, std::nullopt}}));
  EXPECT_EQ(stores_.folds[1].cursor, rest.through);
  EXPECT_FALSE(catching_up());
  // Leaving the behind set is the scheduler's, after the round.
  EXPECT_TRUE(behind());
  EXPECT_EQ(poll_bodies()[1], poll_body(0, 0));
  EXPECT_EQ(poll_bodies()[2], poll_body(0, *cut.through));

  // Nothing new: an answer without records still reaches the merge with
  // its cursor, and the merge says it stored nothing.
  ASSERT_NO_FATAL_FAILURE(set_history_cursor(kPlane, *rest.through));
  stores_.fold_answer = FoldResult{false, false};
  auto third = lane::poll_history(lane());
  ASSERT_TRUE(third) << message_of(third);
  const auto& none = std::get<HistoryResponse>(*third);
  EXPECT_TRUE(none.records.empty());
  EXPECT_EQ(none.through, rest.through);
  landed = lane::apply_history_answer(lane(), none);
  ASSERT_TRUE(landed) << message_of(landed);
  EXPECT_EQ(*landed, std::pair(false, false));
  ASSERT_EQ(stores_.folds.size(), 3u);
  EXPECT_TRUE(stores_.folds[2].records.empty());
  EXPECT_EQ(stores_.folds[2].cursor, rest.through);
}

TEST_F(HistoryLanePoll, AMergeThatFailsChangesNoMark) {
  HistoryResponse more;
  more.cut = true;
  more.through = 4;
  stores_.fold_answer = std::unexpected(CommandError::sync("merge failed"));
  auto landed = lane::apply_history_answer(lane(), more);
  EXPECT_EQ(message_of(landed), "sync error: merge failed");
  EXPECT_FALSE(behind());
  EXPECT_FALSE(catching_up());

  // Without a merge in this build nothing is landed either.
  HistoryLaneContext bare = lane();
  bare.fold = nullptr;
  landed = lane::apply_history_answer(bare, more);
  EXPECT_EQ(message_of(landed), "sync error: " + std::string(lane::kNoMerge));
  EXPECT_FALSE(behind());
  EXPECT_EQ(stores_.folds.size(), 1u);
}

TEST_F(HistoryLanePoll, APoisonedMarkSetFailsTheLanding) {
  HistoryResponse more;
  more.cut = true;
  stores_.state.history_behind_vaults.poison();
  auto landed = lane::apply_history_answer(lane(), more);
  EXPECT_EQ(message_of(landed), "sync error: sync-state lock poisoned");
}

}  // namespace
}  // namespace nolvi::features::sync::drive::history_lane::testing
