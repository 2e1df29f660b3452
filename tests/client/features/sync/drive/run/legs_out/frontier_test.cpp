// The frontier check and the frontier leg against a real relay on
// loopback: a pass over 300 live pages, the answers that end the check
// without a claim, the confirmed marks it raises, and the round's
// close-out in the sync state.

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "client/base/log_capture.hpp"
#include "client/features/sync/drive/frontier_check/frontier_check.hpp"
#include "client/features/sync/drive/run/legs_out/legs_out.hpp"
#include "sync-protocol/hex.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/drive/run/legs_in_fixture.hpp"

namespace nolvi::features::sync::drive {
namespace {

using frontier_check::CheckInputs;
using relay_client::testing::message_of;
using testing::kLocal;
using testing::kOwn;
using testing::kPeer;
using testing::page_no;
using testing::register_of;

// Ids with the numbers 0 to `count` - 1. As `page_no` puts the number most significant byte first,
// the list is in ascending byte order, so a test can compare it whole with a claim's live pages
// and name the first page of a chunk by its index.
std::vector<db::PageId> pages_upto(std::uint32_t count) {
  std::vector<db::PageId> out;
  for (std::uint32_t n = 0; n < count; ++n) out.push_back(page_no(n));
  return out;
}

// The page id as a JSON array of its 16 byte values, the form used both in scripted answers and
// when a sent body is compared.
nlohmann::json id_json(const db::PageId& page) {
  return std::vector<int>(page.begin(), page.end());
}

// JSON object keys are strings, so the actor is written in decimal: a count of 4 for actor 200
// becomes {"200": 4}. An empty vector gives {} and not null.
nlohmann::json vv_json(const db::VersionVector& vv) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [actor, n] : vv.counts) out[std::to_string(actor)] = n;
  return out;
}

// A poll answer at `through` with one result per page, each at `vv`.
nlohmann::json answer_for(const std::vector<db::PageId>& pages, std::uint64_t through,
                          const db::VersionVector& vv = {}) {
  // Made an array up front, so an answer for no pages still carries [] and not null.
  nlohmann::json results = nlohmann::json::array();
  for (const auto& page : pages) {
    results.push_back({{"page", id_json(page)},
                       {"summary", {{"actors", nlohmann::json::object()}}},
                       {"server_vv", vv_json(vv)},
                       {"has_snapshot", false}});
  }
  // The answer has neither "changed" nor "truncated"; a test that needs one adds it to the
  // returned body.
  return {{"verdict", "ok"}, {"through", through}, {"pages", results}};
}

// The helpers depend on their order. Pushes come first, as a push moves the relay's `through`;
// then `cursor_at_relay`, so that the store's cursor equals it; then `inputs_for`, which reads the
// rows as they stand at that moment. `batch_count` is taken after the setup, whose own requests go
// to the same path.
class FrontierCheckTest : public testing::LegsInFixture {
 protected:
  // The bytes depend on the page and `seq` alone, so the row in the local log and the copy pushed
  // to the relay are the same frame. The ciphertext is 20 filler bytes and not a sealed body, so
  // these frames serve tests that count frames, not ones that open them.
  static sync_protocol::Envelope own_frame(const db::PageId& page, std::uint64_t seq) {
    sync_protocol::Envelope e;
    e.vault = kVault;
    e.page = page;
    e.actor = kOwn;
    e.seq = seq;
    e.kind = sync_protocol::FrameKind::Op;
    e.nonce.fill(static_cast<std::uint8_t>(seq));
    e.ciphertext.assign(20, static_cast<std::uint8_t>(seq));
    return e;
  }

  // This device's frames 1..`to` of the page in its log, the first
  // `pushed` of them on the relay.
  void own_frames(const db::PageId& page, std::uint64_t to, std::uint64_t pushed) {
    // With `to` 5 and `pushed` 3 the log gets rows 1 to 5 and the relay frames 1 to 3, which
    // leaves this device ahead of the relay by two.
    for (std::uint64_t seq = 1; seq <= to; ++seq) {
      const auto bytes = sync_protocol::encode_envelope(own_frame(page, seq));
      ASSERT_TRUE(exec("INSERT INTO sync_frames (page, actor, seq, frame) VALUES (x'" +
                       sync_protocol::hex_lower(page) + "', " + std::to_string(kOwn) + ", " +
                       std::to_string(seq) + ", x'" + sync_protocol::hex_lower(bytes) + "')"));
    }
    relay_client::RelayClient c = signed_in();
    relay_client::BatchRequest push{kVault, relay_client::batch_mode::Push{0}, {}, {}, {}};
    relay_client::PageRequest& p = push.pages.emplace_back();
    p.page = page;
    for (std::uint64_t seq = 1; seq <= pushed; ++seq) p.upload.push_back(own_frame(page, seq));
    auto sent = relay_client::post_sync_batch(scope(c), push);
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_EQ(sent->verdict, relay_client::BatchVerdict::Ok);
  }

  // The peer's pages on the relay, and this device's store as a poll
  // leaves it: each page's frontier holds the peer's frame.
  void polled_peer_pages(const std::vector<db::PageId>& pages) {
    peer_pages(pages);
    db::VersionVector vv;
    vv.counts[kPeer] = 1;
    // One frame per page was pushed, hence the count of 1. Without this row the relay's vector
    // would name a peer frame that the store does not know, and the check would end in a frontier
    // mismatch.
    for (const auto& page : pages) ASSERT_TRUE(db_->store_frontier(kLocal, page, vv));
  }

  // Polls from 0 with no pages, just to read `through`. A failed poll is recorded as a test
  // failure and gives 0, since a function that returns a value cannot use ASSERT. The poll is
  // itself a POST to /sync, so tests call this before they script answers or after they have read
  // the sent batches.
  std::uint64_t relay_through() {
    relay_client::RelayClient c = signed_in();
    relay_client::BatchRequest poll{kVault, relay_client::batch_mode::Poll{0}, {}, {}, {}};
    auto answer = relay_client::post_sync_batch(scope(c), poll);
    EXPECT_TRUE(answer && answer->through) << message_of(answer);
    return answer && answer->through ? *answer->through : 0;
  }

  // The change cursor this device applied is the relay's own.
  void cursor_at_relay() {
    // A push after this call leaves the cursor behind the relay, and the check then ends with
    // "through moved".
    ASSERT_TRUE(db_->advance_cursor(kLocal, static_cast<std::int64_t>(relay_through())));
  }

  // Gathers what the check is given: the live pages, plus this device's reports and confirmed
  // marks as the store holds them now. Rows written after this call are not in the result.
  CheckInputs inputs_for(const std::vector<db::PageId>& live) {
    CheckInputs in;
    in.live.insert(live.begin(), live.end());
    auto reports = db_->report_rows(kLocal, kOwn);
    EXPECT_TRUE(reports) << message_of(reports);
    if (reports) in.reports = *reports;
    auto confirmed = db_->confirmed_for_actor(kLocal, kOwn);
    EXPECT_TRUE(confirmed) << message_of(confirmed);
    if (confirmed) {
      for (const auto& [page, n] : *confirmed) in.confirmed.emplace(page, n);
    }
    // These two values are markers with no tie to the store; a test finds them again in the claim
    // to see that the check hands them on unchanged.
    in.registry_coordinates.counts[kPeer] = 3;
    in.page_map.assign(32, 0x5a);
    return in;
  }

  // There are three outcomes: an error when the check could not run, an empty optional when it ran
  // and did not pass, and a claim when it passed. Tests therefore assert the result first and look
  // at the optional after that.
  Result<std::optional<state::PageClaim>> check(CheckInputs in) {
    return with_relay([&](relay_client::RoundRelay& round) {
      return frontier_check::check_frontier(round.scope(), *db_, kLocal, kVault, kOwn,
                                            std::move(in));
    });
  }

  // Scripts the relay's batch answers, one rule an answer in order.
  void script(const std::vector<nlohmann::json>& bodies) {
    // A rule names just the method and the path, so whichever batch request comes next takes the
    // next answer. Once the scripted answers are used up, requests get the relay's own answers
    // again, which the tests with a single scripted answer rely on.
    nlohmann::json rules = nlohmann::json::array();
    for (const auto& body : bodies) {
      rules.push_back({{"method", "POST"},
                       {"path", "/sync"},
                       {"run", "after"},
                       {"status", 200},
                       {"body", body.dump()}});
    }
    faults({{"rules", rules}});
  }

  // The one warning of a check that did not pass: (reason, chunk).
  static std::pair<std::string, std::string> not_passed(const log::CaptureLog& capture) {
    auto events = capture.with_message(frontier_check::kDidNotPass);
    EXPECT_EQ(events.size(), 1u);
    // With no event or several, the empty pair makes the caller's comparison fail as well, and
    // `events[0]` is not read from an empty list.
    if (events.size() != 1) return {};
    EXPECT_EQ(events[0].field("local_id"), std::string(kLocal));
    EXPECT_EQ(events[0].field("vault"), sync_protocol::hex_lower(kVault));
    return {events[0].field("reason").value_or(""), events[0].field("chunk").value_or("")};
  }

  // Writes through plain SQL, for rows a test needs in a state of its own choosing, such as a
  // standing mark or a replaced frame.
  Result<void> exec(const std::string& sql) {
    return db_->with_conn_write(kLocal, [&](auto& conn) -> Result<void> {
      if (auto r = conn.exec(sql); !r)
        return std::unexpected(db::connection::store_error(r.error()));
      return {};
    });
  }
  std::string query(const std::string& sql) { return db::test::query(*db_, kLocal, sql); }
  // One row reads as "through|ADVISORY\n" with the advisory in uppercase hex, for example
  // "3|00\n"; a page without a mark gives the empty string.
  std::string confirmed_row(const db::PageId& page) {
    return query("SELECT through, hex(advisory) FROM sync_confirmed WHERE page = x'" +
                 sync_protocol::hex_lower(page) + "' AND actor = " + std::to_string(kOwn));
  }
};

TEST_F(FrontierCheckTest, ThreeHundredLivePagesThatTheRelayHoldsPassWithAClaim) {
  const auto pages = pages_upto(300);
  polled_peer_pages(pages);
  // One page also has frames of this device, so the check has both a mark to raise and pages where
  // there is none to raise.
  own_frames(pages[7], 3, 3);
  cursor_at_relay();
  const std::size_t before = batch_count();

  auto claim = check(inputs_for(pages));
  ASSERT_TRUE(claim) << message_of(claim);
  ASSERT_TRUE(*claim);

  // Read before `relay_through` below, whose own poll would otherwise be counted as a fourth
  // batch.
  const auto sent = batches(before);
  const std::uint64_t through = relay_through();
  ASSERT_EQ(sent.size(), 3u);  // 128, 128, 44
  for (const auto& body : sent) {
    EXPECT_EQ(body["mode"], "poll");
    // Each chunk polls from the relay's present position, so a quiet relay has no changes to
    // return besides the pages asked about.
    EXPECT_EQ(body["after"], through);
    EXPECT_FALSE(body.contains("assets"));
    EXPECT_FALSE(body.contains("history"));
    const auto& item = body["pages"][0];
    EXPECT_TRUE(item["report"].is_null());
    EXPECT_TRUE(item["have"].is_null());
    EXPECT_TRUE(item["continue"].is_null());
  }
  EXPECT_EQ(sent[0]["pages"].size(), 128u);
  EXPECT_EQ(sent[2]["pages"].size(), 44u);
  // The second chunk starts right behind the first one's 128 pages, at index 128, with no overlap
  // and no gap.
  EXPECT_EQ(sent[1]["pages"][0]["page"], id_json(pages[128]));

  const state::PageClaim& c = **claim;
  EXPECT_EQ(c.live, pages);
  EXPECT_EQ(c.cursor, through);
  EXPECT_EQ(c.registry_coordinates.counter(kPeer), 3u);
  EXPECT_EQ(c.page_map, std::vector<std::uint8_t>(32, 0x5a));
  ASSERT_EQ(c.frontiers.size(), 300u);
  // The page's own entry is the mark the relay just confirmed.
  EXPECT_EQ(c.frontiers.at(pages[7]).counter(kOwn), 3u);
  // The two entries have different sources: the peer's 1 is from the stored frontier, this
  // device's 3 from the mark raised during the check.
  EXPECT_EQ(c.frontiers.at(pages[7]).counter(kPeer), 1u);
  // A page on which this device wrote nothing has no entry for it at all, rather than an entry of
  // 0.
  EXPECT_EQ(c.frontiers.at(pages[8]).counts, (std::map<db::ActorId, std::uint64_t>{{kPeer, 1}}));
  EXPECT_EQ(confirmed_row(pages[7]), "3|00\n");
  EXPECT_EQ(confirmed_row(pages[8]), "");
}

TEST_F(FrontierCheckTest, AnotherDevicesPushAfterThePollMovesTheCursor) {
  const auto pages = pages_upto(20);
  polled_peer_pages(pages);
  cursor_at_relay();
  // The pushed page is not among the live ones, yet it is enough: the check compares the relay's
  // position as a whole, not just the pages it asked for.
  peer_pages({page_no(500)});
  log::CaptureLog capture;

  auto claim = check(inputs_for(pages));
  ASSERT_TRUE(claim) << message_of(claim);
  EXPECT_FALSE(*claim);
  // The logged chunk is the chunk size in force, 128, and not the 20 pages that were asked for.
  EXPECT_EQ(not_passed(capture), std::make_pair(std::string("through moved"), std::string("128")));
}

TEST_F(FrontierCheckTest, AShortAnswerHalvesTheChunkForTheRestOfTheCheck) {
  // These pages were never pushed or polled. Both sides then have an empty frontier for them,
  // which counts as agreement, so the check can still pass.
  const auto pages = pages_upto(300);
  cursor_at_relay();
  const std::uint64_t through = relay_through();
  // Part of the first 128: asked again with 64 from the same start.
  script({answer_for({pages.begin(), pages.begin() + 100}, through)});
  const std::size_t before = batch_count();

  auto claim = check(inputs_for(pages));
  ASSERT_TRUE(claim) << message_of(claim);
  ASSERT_TRUE(*claim);
  const auto sent = batches(before);
  // 100 results for 128 ids is short, so the size drops to 64 and nothing of that answer counts as
  // covered: 300 pages are then 4 x 64 + 44, five requests after the first.
  ASSERT_EQ(sent.size(), 6u);  // 128, then 64 x 4 and 44
  EXPECT_EQ(sent[0]["pages"].size(), 128u);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(sent[i]["pages"].size(), 64u) << i;
  EXPECT_EQ(sent[5]["pages"].size(), 44u);
  EXPECT_EQ(sent[1]["pages"][0]["page"], id_json(pages[0]));
  // The second smaller chunk starts at page 64, so the size stays at 64 and does not return to 128
  // after a full answer.
  EXPECT_EQ(sent[2]["pages"][0]["page"], id_json(pages[64]));
}

TEST_F(FrontierCheckTest, AnswersThatDisagreeEndTheCheckWithTheirReason) {
  const auto pages = pages_upto(10);
  cursor_at_relay();
  const std::uint64_t t = relay_through();
  const std::vector<db::PageId> ten = pages;
  // Takes the body by value, so that a case changes its own copy of the answer.
  auto with = [](nlohmann::json body, const char* key, nlohmann::json value) {
    body[key] = std::move(value);
    return body;
  };
  const auto empty = answer_for({}, t);
  // The store has no frontier for these pages, so a relay vector with four peer frames cannot
  // match.
  db::VersionVector other;
  other.counts[kPeer] = 4;
  struct Case {
    std::string name;
    std::vector<nlohmann::json> answers;
    std::string reason;
    std::string chunk;
  };
  // A short or truncated answer is asked again with half the chunk, 128, 64, 32, 16, 8, and 8 is
  // the last size tried: hence five answers in those two cases. The page returned twice does not
  // lead to a retry, because ten results for ten ids look complete by count; the missing page is
  // noticed at the end, with the chunk still at 128.
  const std::vector<Case> cases = {
      {"verdict", {with(answer_for(ten, t), "verdict", "refused")}, "verdict", "128"},
      {"through one past the cursor", {answer_for(ten, t + 1)}, "through moved", "128"},
      {"no through", {with(answer_for(ten, t), "through", nullptr)}, "through moved", "128"},
      {"changed",
       {with(answer_for(ten, t), "changed",
             nlohmann::json::array(
                 {{{"page", id_json(page_no(900))}, {"server_vv", nlohmann::json::object()}}}))},
       "changed",
       "128"},
      // 10 ids fit each chunk: every halving asks all ten again.
      {"short at 8", {empty, empty, empty, empty, empty}, "coverage exhausted", "8"},
      {"truncated at 8",
       std::vector<nlohmann::json>(
           5, with(answer_for(ten, t), "truncated", nlohmann::json::array({id_json(pages[3])}))),
       "coverage exhausted", "8"},
      // As many results as ids, one page twice and one never.
      {"a live page never returned",
       {answer_for({pages[0], pages[0], pages[1], pages[2], pages[3], pages[4], pages[5], pages[6],
                    pages[7], pages[8]},
                   t)},
       "coverage exhausted",
       "128"},
      {"frontier mismatch", {answer_for(ten, t, other)}, "frontier mismatch", "128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.answers);
    const std::size_t before = batch_count();
    log::CaptureLog capture;
    auto claim = check(inputs_for(pages));
    // A disagreement is a normal outcome, not an error: the result holds an empty optional and the
    // reason goes to the log.
    ASSERT_TRUE(claim) << message_of(claim);
    EXPECT_FALSE(*claim);
    EXPECT_EQ(not_passed(capture), std::make_pair(c.reason, c.chunk));
    // The check has to stop right at the deciding answer. One request more would reach the relay
    // itself, one fewer would leave a scripted answer behind for the next case.
    EXPECT_EQ(batch_count() - before, c.answers.size());
  }
}

TEST_F(FrontierCheckTest, AShortAnswerWithATruncatedPageIsAskedAgainHalved) {
  const auto pages = pages_upto(10);
  cursor_at_relay();
  const std::uint64_t t = relay_through();
  auto truncated = answer_for(pages, t);
  // All ten results are there, so the count alone would pass; the listed page is what makes the
  // answer incomplete. The retry gets the relay's own answer and passes, two requests in total.
  truncated["truncated"] = nlohmann::json::array({id_json(pages[9])});
  script({truncated});
  const std::size_t before = batch_count();

  auto claim = check(inputs_for(pages));
  ASSERT_TRUE(claim) << message_of(claim);
  EXPECT_TRUE(*claim);
  EXPECT_EQ(batch_count() - before, 2u);
}

TEST_F(FrontierCheckTest, TheRelayRaisesConfirmedMarksThatNeverGoDown) {
  const auto pages = pages_upto(3);
  polled_peer_pages(pages);
  own_frames(pages[0], 5, 3);  // the relay holds less than this device
  own_frames(pages[1], 2, 2);
  cursor_at_relay();
  // A standing mark above what the relay now shows, with its own advisory.
  ASSERT_TRUE(exec("INSERT INTO sync_confirmed (page, actor, through, advisory) VALUES (x'" +
                   sync_protocol::hex_lower(pages[1]) + "', " + std::to_string(kOwn) +
                   ", 9, x'0101c80101')"));

  // The inputs now hold the standing mark of 9 for page 1. Erasing it below makes the check work
  // from the relay's 2 while the store still has 9.
  CheckInputs stale = inputs_for(pages);
  // Read before the standing row: the store still keeps the larger value.
  stale.confirmed.erase(pages[1]);
  log::CaptureLog capture;
  auto claim = check(std::move(stale));
  ASSERT_TRUE(claim) << message_of(claim);

  EXPECT_EQ(confirmed_row(pages[0]), "3|00\n");          // the smaller of relay 3 and own 5
  EXPECT_EQ(confirmed_row(pages[1]), "9|0101C80101\n");  // neither lowered nor re-advised
  EXPECT_EQ(confirmed_row(pages[2]), "");
  // Page 1's expected own entry is the mark 2 the check believed, the
  // relay's too: the claim stands.
  ASSERT_TRUE(*claim);
  // The claim states 3, what the relay is known to hold, and not the 5 frames in this device's
  // log.
  EXPECT_EQ((*claim)->frontiers.at(pages[0]).counter(kOwn), 3u);
}

TEST_F(FrontierCheckTest, NoLivePagesClaimsWithoutAnExchange) {
  // This page has frames but is not live, so it tests what is left out of the claim. The push
  // comes before the count is taken.
  own_frames(page_no(3), 1, 1);
  const std::size_t before = batch_count();
  // An arbitrary cursor that need not match the relay: with no pages to ask about there is no
  // answer to compare it with, and the claim takes it as it is.
  ASSERT_TRUE(db_->advance_cursor(kLocal, 7));

  // The registry's own id is never asked about.
  auto claim = check(inputs_for({db::kRegistryPage}));
  ASSERT_TRUE(claim) << message_of(claim);
  ASSERT_TRUE(*claim);
  EXPECT_EQ(batch_count(), before);
  EXPECT_TRUE((*claim)->live.empty());
  EXPECT_EQ((*claim)->cursor, 7u);
  // A page that is not live is left out of the expected frontiers.
  EXPECT_TRUE((*claim)->frontiers.empty());
}

// ---- The frontier leg ----

class FrontierLegTest : public FrontierCheckTest {
 protected:
  // The registry view: live pages and one tombstone, folded from the
  // peer's registry frames at the registry frontier.
  void registry_of(const std::vector<db::PageId>& live) {
    // The page at index i gets path "p<i>.md", physical time 1000 + i and frame number i + 1, as
    // `seq` goes up between the register and its frame. Four live pages take frames 1 to 4 and the
    // tombstone takes 5.
    std::uint64_t seq = 0;
    for (const auto& page : live) {
      auto reg = register_of(page, "p" + std::to_string(seq) + ".md", kPeer, 1'000 + seq);
      ++seq;
      auto framed = db::frames::seal_register_frame(generation_, kVault, kPeer, seq, reg);
      ASSERT_TRUE(db_->store_registry_frame(kLocal, kPeer, seq, framed.frame, reg));
    }
    // Page 77 is outside the small live sets used here, so it would show up in a claim's live list
    // if removed entries were not dropped.
    auto gone = register_of(page_no(77), "gone.md", kPeer, 5'000);
    gone.removed = true;
    ++seq;
    auto framed = db::frames::seal_register_frame(generation_, kVault, kPeer, seq, gone);
    ASSERT_TRUE(db_->store_registry_frame(kLocal, kPeer, seq, framed.frame, gone));
    // The frontier has to reach the tombstone's frame too, so it is set from the last number used.
    db::VersionVector at;
    at.counts[kPeer] = seq;
    ASSERT_TRUE(db_->store_frontier(kLocal, db::kRegistryPage, at));
  }

  // Puts a default demand from the peer into one of the four tables. The lock is held until the
  // helper returns, so a caller must not hold it already.
  void demand(std::size_t table) {
    auto record = state_.heartbeat.lock();
    record->demands[table][std::string(kLocal)][kPeer] = state::SiblingDemand{};
  }

  // The cursor of 1 marks this claim as the old one, so a test can tell whether the leg replaced
  // it, removed it or left it.
  void earlier_claim() { ASSERT_TRUE(state_.store_claim(kLocal, state::PageClaim{.cursor = 1})); }
  std::optional<state::PageClaim> stored_claim() {
    auto record = state_.heartbeat.lock();
    // Looks up with `find`, as indexing the map would create the very claim whose absence is being
    // tested.
    auto it = record->claims.find(kLocal);
    if (it == record->claims.end()) return std::nullopt;
    return it->second;
  }

  Result<void> leg() { return run::legs_out::run_frontier_leg(*ctx_, st_, nullptr); }

  state::VaultSyncEntry entry() { return *state_.clone_vault_entry(kLocal); }
};

TEST_F(FrontierLegTest, EachDemandTableRunsTheCheckAndStoresItsClaim) {
  const auto pages = pages_upto(4);
  polled_peer_pages(pages);
  registry_of(pages);
  cursor_at_relay();
  for (std::size_t table = 0; table < 4; ++table) {
    SCOPED_TRACE(table);
    // Empties the tables, so that the demand of the pass before cannot be what triggers the check.
    // The lock taken here is released at the end of the statement, before `demand` takes it again.
    state_.heartbeat.lock()->demands = {};
    demand(table);
    earlier_claim();
    const std::size_t before = batch_count();
    ASSERT_TRUE(leg());
    EXPECT_EQ(batch_count() - before, 1u);
    auto claim = stored_claim();
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->live, pages);
    EXPECT_EQ(claim->cursor, relay_through());
    // Four live pages and one tombstone make five registry frames.
    EXPECT_EQ(claim->registry_coordinates.counter(kPeer), 5u);
    EXPECT_EQ(claim->page_map.size(), 32u);
  }
}

// A claim holds for the round that made it. When nobody asks for a new one the leg still succeeds,
// but it removes the old claim rather than leave it standing.
TEST_F(FrontierLegTest, WithoutADemandNothingIsAskedAndAnEarlierClaimGoes) {
  registry_of(pages_upto(2));
  earlier_claim();
  const std::size_t before = batch_count();
  ASSERT_TRUE(leg());
  EXPECT_EQ(batch_count(), before);
  EXPECT_FALSE(stored_claim());
}

TEST_F(FrontierLegTest, AFailingDemandTestCountsAsNo) {
  state_.heartbeat.poison();
  // The function returns a plain bool, so a lock it cannot take reads as no demand.
  EXPECT_FALSE(run::legs_out::heartbeat_demands_vault(state_, kLocal));
  // The claim cannot be stored under the poisoned lock: the leg fails.
  auto done = leg();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "sync error: sync-state lock poisoned");
}

TEST_F(FrontierLegTest, ACheckThatCannotRunLeavesNoClaimAndTheRoundSuccessful) {
  const auto pages = pages_upto(2);
  registry_of(pages);
  // Has to run before the faults are set, since it polls the same path that is about to answer
  // 403.
  cursor_at_relay();
  // Without a demand the leg would skip the check, and the 403 would never be met.
  demand(3);
  earlier_claim();
  faults({{"rules", nlohmann::json::array({{{"method", "POST"},
                                            {"path", "/sync"},
                                            {"status", 403},
                                            {"body", R"({"error":"refused"})"}}})}});
  log::CaptureLog capture;
  ASSERT_TRUE(leg());
  EXPECT_FALSE(stored_claim());
  auto events = capture.with_message(run::legs_out::kCheckIncomplete);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("local_id"), std::string(kLocal));
  EXPECT_EQ(events[0].field("vault"), sync_protocol::hex_lower(kVault));
  EXPECT_TRUE(events[0].field("error").has_value());
  // The leg still closes the round out as a success: the refused check costs the claim, not the
  // time of the last sync.
  EXPECT_TRUE(entry().last_sync_ms);
}

TEST_F(FrontierLegTest, AnUnreadableRegistryViewIsACheckThatDidNotComplete) {
  registry_of(pages_upto(2));
  demand(0);
  // Frame 1 sealed under another key does not open.
  sync_protocol::Key other;
  other.data()[0] = 9;
  // The same register that `registry_of` stored as frame 1, so the key is the one thing that
  // differs.
  auto reg = register_of(page_no(0), "p0.md", kPeer, 1'000);
  auto framed = db::frames::seal_register_frame(other, kVault, kPeer, 1, reg);
  ASSERT_TRUE(exec("UPDATE sync_frames SET frame = x'" + sync_protocol::hex_lower(framed.frame) +
                   "' WHERE page = x'" + sync_protocol::hex_lower(db::kRegistryPage) +
                   "' AND seq = 1"));
  log::CaptureLog capture;
  const std::size_t before = batch_count();
  ASSERT_TRUE(leg());
  // The registry view is folded before the exchange, so an unreadable frame ends the check with no
  // request sent.
  EXPECT_EQ(batch_count(), before);
  auto events = capture.with_message(run::legs_out::kCheckIncomplete);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("error"),
            "sync error: stored registry frame unreadable on a coordinate fold: AEAD open failed");
}

TEST_F(FrontierLegTest, TheCloseOutSumsUpThePageFailures) {
  using F = state::PageFailure;
  struct Case {
    std::string name;
    std::vector<F> failures;
    std::optional<std::string> error;
    std::optional<state::SyncErrorSpec> spec;
    std::optional<std::string> trace;
  };
  // Two rules choose the failure that is reported: the last one flagged as an unstorable name, or
  // else simply the last. The trace id comes from the chosen failure alone, so "b.md" reports none
  // although "a.md" before it carried "t1".
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt, std::nullopt, std::nullopt},
      {"the last wins",
       {{"a.md", "one", "t1", false}, {"b.md", "two", std::nullopt, false}},
       "b.md: two",
       state::SyncErrorSpec::page_failed("b.md", "two"),
       std::nullopt},
      {"an unstorable name wins over later ones",
       {{"a.md", "one", std::nullopt, false},
        {"b?.md", "bad", "t2", true},
        {"c:.md", "worse", "t3", true},
        {"d.md", "late", std::nullopt, false}},
       "c:.md: worse",
       state::SyncErrorSpec::name_unstorable("c:.md"),
       "t3"},
  };
  ctx_->inputs.wall_ms = [] { return std::uint64_t{1'700'000'000'123}; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass starts with leftovers of an earlier round: an error, a reset of the offers, the
    // recovering flag, progress and, further down, a round mark. The case without failures thus
    // shows that they are cleared, not merely never set.
    ASSERT_TRUE(state_.record_error(kLocal, "old", state::SyncErrorSpec::internal("x"), "t0"));
    ASSERT_TRUE(state_.mark_offers_reset(kLocal));
    ASSERT_TRUE(state_.set_recovering(kLocal, true));
    state_.report_progress(kLocal, 1, 9, nullptr);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> events;
    // Set after the progress above, which was reported without a callback, so `events` receives
    // just what the leg itself sends.
    ctx_->inputs.callbacks.progress = [&](std::uint32_t synced, std::uint32_t total) {
      events.emplace_back(synced, total);
    };
    state_.set_round_mark(kLocal, 1);
    st_.page_failures = c.failures;
    st_.progress = {3, 12};

    // Page failures do not make the leg fail; they are told through the vault's entry.
    ASSERT_TRUE(leg());
    const auto e = entry();
    EXPECT_EQ(e.last_sync_ms, 1'700'000'000'123u);
    EXPECT_EQ(e.last_error, c.error);
    EXPECT_EQ(e.last_error_spec, c.spec);
    EXPECT_EQ(e.last_error_trace_id, c.trace);
    // Counts each failed page, although the error names just one of them.
    EXPECT_EQ(e.failed_pages, c.failures.size());
    // Cleared only by a round without failures.
    EXPECT_EQ(e.offers_reset, !c.failures.empty());
    EXPECT_FALSE(e.recovering);
    EXPECT_FALSE(e.progress);
    // The round stood at 3 of 12, and the close-out reports 12 of 12 exactly once, even when pages
    // failed.
    EXPECT_EQ(events, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{12, 12}}));
    EXPECT_EQ(*state_.round_mark(kLocal), state::kNoRoundMark);
  }
}

TEST_F(FrontierLegTest, AnEvictionFailureIsLoggedAndTheLegSucceeds) {
  // Poisons the residency lock and not the heartbeat's, so the claim can still be dropped and
  // eviction is the step that fails.
  state_.residency.poison();
  log::CaptureLog capture;
  ASSERT_TRUE(leg());
  auto events = capture.with_message(run::legs_out::kEvictionSkipped);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("error"), "sync error: sync-state lock poisoned");
  // The close-out is still recorded, so a skipped eviction does not hold back the time of the last
  // sync.
  EXPECT_TRUE(entry().last_sync_ms);
}

}  // namespace
}  // namespace nolvi::features::sync::drive
