// The inbound leg over a real sync.db and a real relay on loopback: the
// poll's request, its reports and probes, the answers it takes in and the
// one transaction that lands them.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "tests/client/features/sync/drive/run/legs_in_fixture.hpp"

namespace nolvi::features::sync::drive {
namespace {

using relay_client::testing::message_of;
using testing::kLocal;
using testing::kOwn;
using testing::kPeer;
using testing::page_no;

// Drives run_inbound through a fixture and checks the batches it sent, what the store holds
// afterwards and the sets and flags left in st_. A test usually sets up the store first, notes
// batch_count() and then reads back the requests sent after that point. Where the relay's own
// answer is not wanted, script puts a fixed body in its place. The leg's result has three
// outcomes: an error is a failed leg, false lets the round go on, and true ends it without an
// error. st_ carries over from one call to the next, so tests that check its sets case by case
// reset it first.
relay_client::VersionVector vv(std::map<std::uint64_t, std::uint64_t> counts) { return {counts}; }

// A baseline of one paragraph block. Storing it is how a test makes a page known to this device;
// its text is not compared in these tests.
db::Baseline text_baseline(std::string text) {
  db::Baseline b;
  b.blocks.push_back({1, "paragraph", std::move(text), std::nullopt, 0, "", ""});
  return b;
}

// Checks three helpers on plain values, without a store or a relay: the order of pages after a
// cursor, whether the relay is ahead of the device, and whether the offered downloads would close
// that distance.
TEST(InboundPollOps, RotationComparisonAndCover) {
  const db::PageId a = page_no(1), b = page_no(2), c = page_no(3);
  using Pages = std::vector<db::PageId>;
  // Without a cursor the order stays as it is.
  EXPECT_EQ(run::legs_in::rotate_after({a, b, c}, std::nullopt), (Pages{a, b, c}));
  // The page after the cursor comes first and the cursor's own page last, so the page asked about
  // most recently waits longest.
  EXPECT_EQ(run::legs_in::rotate_after({a, b, c}, b), (Pages{c, a, b}));
  // Nothing follows the last page, so the order starts again from the front.
  EXPECT_EQ(run::legs_in::rotate_after({a, b, c}, c), (Pages{a, b, c}));
  // The cursor's page may have left the list. b is compared, not looked up: the first page above
  // it is c, and a follows after the wrap.
  EXPECT_EQ(run::legs_in::rotate_after({a, c}, b), (Pages{c, a}));

  struct Beyond {
    relay_client::VersionVector relay, device;
    bool beyond;
  };
  // One actor with a higher count on the relay is enough. An actor the device lacks counts as
  // zero, so {2: 1} goes beyond {1: 9} however far ahead the device is on actor 1. A device ahead
  // of the relay, 3 against 2, is not behind.
  for (const Beyond& t : std::vector<Beyond>{{vv({}), vv({}), false},
                                             {vv({{1, 2}}), vv({{1, 2}}), false},
                                             {vv({{1, 2}}), vv({{1, 3}}), false},
                                             {vv({{1, 3}}), vv({{1, 2}}), true},
                                             {vv({{2, 1}}), vv({{1, 9}}), true}}) {
    EXPECT_EQ(run::legs_in::served_goes_beyond(t.relay, t.device), t.beyond);
  }

  replica::PageReplica replica{.engine = sync_engine::Engine::create(kOwn).value()};
  replica.actor = kOwn;
  replica.next_seq = 3;  // own frames 1 and 2 are held here
  // The own actor has no entry here: what is held of it follows from next_seq, so 3 means own
  // frames up to 2.
  replica.frontier = vv({{kPeer, 4}});
  auto frame = [](db::ActorId actor, std::uint64_t seq) {
    sync_protocol::Envelope e;
    e.actor = actor;
    e.seq = seq;
    return e;
  };
  struct Cover {
    const char* name;
    relay_client::VersionVector relay;
    std::vector<sync_protocol::Envelope> frames;
    bool covers;
  };
  // The peer is held up to 4. Frames 5 and 6 therefore reach 6 in either order but not 7, and
  // frame 7 cannot be applied while 5 or 6 is missing. An own frame 3 continues the held sequence,
  // yet it does not count as cover because this replica has not minted it.
  for (const Cover& t : std::vector<Cover>{
           {"held already", vv({{kOwn, 2}, {kPeer, 4}}), {}, true},
           {"the downloads reach it", vv({{kPeer, 6}}), {frame(kPeer, 5), frame(kPeer, 6)}, true},
           {"one short", vv({{kPeer, 7}}), {frame(kPeer, 5), frame(kPeer, 6)}, false},
           {"served out of order", vv({{kPeer, 6}}), {frame(kPeer, 6), frame(kPeer, 5)}, true},
           // The relay pruned 5 and 6 below its compaction's floor: 7 and 8
           // would be held back, not applied.
           {"past a gap", vv({{kPeer, 8}}), {frame(kPeer, 7), frame(kPeer, 8)}, false},
           {"a gap inside the downloads",
            vv({{kPeer, 7}}),
            {frame(kPeer, 5), frame(kPeer, 7)},
            false},
           {"an own seq not minted here", vv({{kOwn, 3}}), {frame(kOwn, 3)}, false},
           {"an actor never seen", vv({{300, 1}}), {}, false}}) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(run::legs_in::downloads_cover_served(replica, t.relay, t.frames), t.covers);
  }
}

// Shared helpers of the leg's tests. Some write the rows that decide whether a page is reported or
// probed, others turn the sent JSON back into values that can be compared.
class InboundLegTest : public testing::LegsInFixture {
 protected:
  // Works on ctx_, st_ and replica_ as the test left them, so repeated calls build on each other.
  // The tests here keep cursor_is_zero at false, also where the stored cursor is 0.
  Result<bool> inbound(bool cursor_is_zero = false) {
    return run::legs_in::run_inbound(*ctx_, st_, replica_, cursor_is_zero);
  }
  // The poll requests sent from the `from`th batch on.
  std::vector<nlohmann::json> polls(std::size_t from) {
    std::vector<nlohmann::json> out;
    // Batches of other modes, such as sweep_start, are dropped, so the size of the result counts
    // polls and not requests.
    for (auto& b : batches(from))
      if (b["mode"] == "poll") out.push_back(std::move(b));
    return out;
  }
  // A page id is written in JSON as an array of its bytes as numbers, the form that items reads
  // back.
  static nlohmann::json id_json(const db::PageId& page) {
    return std::vector<int>(page.begin(), page.end());
  }
  // The page ids of a request's items, and whether each carried a report.
  static std::vector<std::pair<db::PageId, bool>> items(const nlohmann::json& request) {
    std::vector<std::pair<db::PageId, bool>> out;
    for (const auto& item : request["pages"]) {
      db::PageId page{};
      for (std::size_t i = 0; i < 16; ++i) page[i] = item["page"][i].get<std::uint8_t>();
      // A report that is absent and one that is null both mean the page was only probed. The items
      // keep the request's order, which the rotation test depends on.
      out.emplace_back(page, item.contains("report") && !item["report"].is_null());
    }
    return out;
  }
  // A page with a baseline but no frontier has nothing to report, so a poll can only probe it.
  void orphan(const db::PageId& page) {
    ASSERT_TRUE(db_->store_baseline(kLocal, page, text_baseline("x")));
  }
  // Stores a frontier for the page (and an own frame when `own_seq`), as
  // a poll would.
  void land(const db::PageId& page, const relay_client::VersionVector& frontier,
            std::uint64_t own_seq = 0) {
    db::IngestBatch batch;
    db::ReceivedPage& received = batch.received.emplace_back();
    received.page = page;
    received.frontier = frontier;
    // Zero means that no own frame is stored.
    if (own_seq)
      received.frames.push_back(
          {kOwn, own_seq, sync_protocol::encode_envelope(op_frame(page, kOwn))});
    ASSERT_TRUE(db_->commit_ingest(kLocal, batch));
  }
  // The rows of the four tables a poll commits to, as text.
  std::string poll_tables() {
    std::string out;
    for (const char* table : {"sync_cursor", "sync_frames", "sync_frontier", "sync_reports"}) {
      auto rows = db_->with_conn(kLocal, [&](sqlstore::Connection& c) {
        return db::rows::collect<std::string>(
            c, std::string("SELECT quote(") + table + ".*) FROM " + table, {},
            [](sqlstore::Statement& st) { return db::rows::read_required_text(st, 0); });
      });
      out += table;
      out += ":";
      if (rows) {
        for (const auto& r : *rows) out += r + ";";
      }
      out += "\n";
    }
    return out;
  }
  void script(std::string body) {
    // The rule matches on method and path and not on the batch's mode, so it is not limited to
    // polls.
    faults({{"rules", {{{"method", "POST"}, {"path", "/sync"}, {"status", 200}, {"body", body}}}}});
  }
};

TEST_F(InboundLegTest, TheFirstPollOfAnEmptyVault) {
  open_history();
  start_round(kRoot, kOwn);
  // The vault stays empty, so the second pass also starts from cursor 0 and differs from the first
  // only in the root key.
  for (bool with_key : {false, true}) {
    SCOPED_TRACE(with_key);
    if (with_key) ctx_->root_key = generation_;
    // Taken anew in each pass, so that polls(before) holds just that pass's request.
    const std::size_t before = batch_count();
    auto stop = inbound();
    ASSERT_TRUE(stop) << message_of(stop);
    EXPECT_FALSE(*stop);
    const auto sent = polls(before);
    ASSERT_EQ(sent.size(), 1u);
    const auto& poll = sent[0];
    EXPECT_EQ(poll["after"], 0) << poll.dump();
    EXPECT_EQ(poll["pages"], nlohmann::json::array());
    ASSERT_TRUE(poll.contains("assets")) << poll.dump();
    EXPECT_EQ(poll["assets"]["after"], 0);
    // The history part is asked for only with a root key, while the assets part is sent in both
    // passes.
    EXPECT_EQ(poll.contains("history"), with_key) << poll.dump();
    if (with_key) {
      EXPECT_EQ(poll["history"]["after"], 0);
    }
    EXPECT_TRUE(st_.cursor_committed);
  }
}

TEST_F(InboundLegTest, AnAcknowledgedReportIsNotSentAgainUntilItChanges) {
  const db::PageId page = page_no(5);
  ASSERT_NO_FATAL_FAILURE(peer_pages({page}));
  // A frontier that was never acknowledged makes the page due for a report.
  land(page, vv({{kPeer, 1}}));
  // (poll, whether the page was reported)
  std::size_t before = batch_count();
  ASSERT_TRUE(inbound());
  auto sent = polls(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(items(sent[0]), (std::vector<std::pair<db::PageId, bool>>{{page, true}}));
  // The answered poll stores the reported frontier as acknowledged; the next poll compares against
  // it.
  EXPECT_EQ(db_->last_acked(kLocal, page).value(), vv({{kPeer, 1}}));

  before = batch_count();
  ASSERT_TRUE(inbound());
  sent = polls(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(items(sent[0]).empty()) << sent[0].dump();

  // The peer's count stays at 1, so the own frame is the only reason to report the page again.
  land(page, vv({{kPeer, 1}}), 1);  // a new own frame
  before = batch_count();
  ASSERT_TRUE(inbound());
  sent = polls(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(items(sent[0]), (std::vector<std::pair<db::PageId, bool>>{{page, true}}));
  // A report is keyed by the actor's number as a decimal string.
  EXPECT_EQ(sent[0]["pages"][0]["report"][std::to_string(kOwn)], 1);
}

TEST_F(InboundLegTest, ProbesRotateAfterTheCursorAndSkipReportedPages) {
  const db::PageId a = page_no(1), b = page_no(2), c = page_no(3);
  for (const auto& p : {a, b, c}) orphan(p);
  // With the cursor on b the probes go out as c, a, b.
  ASSERT_TRUE(db_->set_probe_after(kLocal, b));
  std::size_t before = batch_count();
  ASSERT_TRUE(inbound());
  auto sent = polls(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(items(sent[0]),
            (std::vector<std::pair<db::PageId, bool>>{{c, false}, {a, false}, {b, false}}));
  // The cursor moves to the last page probed. All three fitted in one request, so it has come full
  // circle to b.
  EXPECT_EQ(db_->probe_after(kLocal).value(), b);

  // A reported page is not probed as well.
  land(a, vv({{kPeer, 1}}));
  before = batch_count();
  ASSERT_TRUE(inbound());
  sent = polls(before);
  ASSERT_EQ(sent.size(), 1u);
  // Reports come before probes. Page a now has a frontier and leaves the rotation, and the other
  // two still follow the cursor on b: c, then b.
  EXPECT_EQ(items(sent[0]),
            (std::vector<std::pair<db::PageId, bool>>{{a, true}, {c, false}, {b, false}}));
}

TEST_F(InboundLegTest, TheProbeCursorMovesWithTheFirstSliceEvenWhenTheSendFails) {
  for (std::uint32_t n = 0; n < 70; ++n) orphan(page_no(n));
  // With the relay gone the request cannot be answered, so whatever the store holds afterwards
  // does not depend on an answer.
  ASSERT_EQ(relay().terminate(), 0);
  auto stop = inbound();
  ASSERT_FALSE(stop);
  // A slice holds 64 items: the last probe inside it is the 64th page.
  EXPECT_EQ(db_->probe_after(kLocal).value(), page_no(63));
}

TEST_F(InboundLegTest, TheCursorCommittedIsTheRelaysOrTheOneSent) {
  struct Case {
    const char* name;
    std::int64_t stored;
    std::string body;
    std::uint64_t after;
  };
  // The cursor does not go back: with 17 stored, an answer of 12 leaves 17. An answer without
  // "through" keeps the cursor that was sent, here 9.
  for (const Case& c : std::vector<Case>{
           {"through 17", 0, R"({"verdict":"ok","through":17})", 17},
           {"through 12 after 17", 17, R"({"verdict":"ok","through":12})", 17},
           {"no through", 9, R"({"verdict":"ok"})", 9},
       }) {
    SCOPED_TRACE(c.name);
    // Each case needs its own starting point: the last one starts at 9, below the 17 that the case
    // before it leaves behind.
    ASSERT_TRUE(db_->reset_change_cursor(kLocal));
    ASSERT_TRUE(db_->advance_cursor(kLocal, c.stored));
    script(c.body);
    auto stop = inbound();
    ASSERT_TRUE(stop) << message_of(stop);
    EXPECT_EQ(db_->cursor(kLocal).value(), c.after);
  }
}

TEST_F(InboundLegTest, AFailingCommitStoresNothing) {
  const db::PageId page = page_no(5);
  ASSERT_NO_FATAL_FAILURE(peer_pages({page}));
  land(page, vv({}));
  // The cursor row may be inserted or updated, depending on whether it exists, so each way gets
  // its own trigger. RAISE(ABORT) fails the statement with the given text.
  ASSERT_TRUE(db_->with_conn_write(kLocal, [](sqlstore::Connection& c) {
    return db::rows::run(c,
                         "CREATE TRIGGER refuse_cursor BEFORE INSERT ON sync_cursor BEGIN SELECT "
                         "RAISE(ABORT, 'refused by the test'); END",
                         {});
  }));
  ASSERT_TRUE(db_->with_conn_write(kLocal, [](sqlstore::Connection& c) {
    return db::rows::run(c,
                         "CREATE TRIGGER refuse_cursor_update BEFORE UPDATE ON sync_cursor BEGIN "
                         "SELECT RAISE(ABORT, 'refused by the test'); END",
                         {});
  }));
  const std::string before = poll_tables();
  auto stop = inbound();
  ASSERT_FALSE(stop);
  // Looking for the trigger's text shows that the leg failed on the cursor write and not on
  // something earlier.
  EXPECT_NE(message_of(stop).find("refused by the test"), std::string::npos) << message_of(stop);
  EXPECT_EQ(poll_tables(), before);
}

TEST_F(InboundLegTest, ACursorAboveTheRelaysStartsAgainWithASweep) {
  // Far above any position this relay has handed out, as if the device had last synced with a
  // relay that was further on.
  ASSERT_TRUE(db_->advance_cursor(kLocal, 1'000));
  const std::size_t before = batch_count();
  auto stop = inbound();
  ASSERT_TRUE(stop) << message_of(stop);
  EXPECT_FALSE(*stop);
  const auto sent = batches(before);
  // A lower bound, because the sweep may take more than one batch.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0]["mode"], "poll");
  // The sweep follows the poll within the same leg; no further round is needed to start it.
  EXPECT_EQ(sent[1]["mode"], "sweep_start") << sent[1].dump();
  EXPECT_TRUE(st_.sweep_done);
  EXPECT_FALSE(st_.asset_answer);
  // The sweep raised the cursor again to its capture, never above it.
  EXPECT_LT(db_->cursor(kLocal).value(), 1'000u);
}

TEST_F(InboundLegTest, AnswersThatDoNotFitEndTheLeg) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // Both verdicts are well-formed answers, yet the leg ends with an error and not with a stop. The
  // texts are compared whole, so a change of wording has to be made here too.
  for (const Case& c : std::vector<Case>{
           {"push_withheld", R"({"verdict":"push_withheld"})",
            "the relay gave an answer that doesn't fit the request (push_withheld on a poll)"},
           {"foreign_vault", R"({"verdict":"foreign_vault"})",
            "relay reports this vault is owned by another account"},
       }) {
    SCOPED_TRACE(c.name);
    script(c.body);
    auto stop = inbound();
    ASSERT_FALSE(stop);
    EXPECT_EQ(*stop.error().text(), c.error);
    EXPECT_EQ(db_->cursor(kLocal).value(), 0u);
  }
}

TEST_F(InboundLegTest, UnreadableRegistryFramesCommitNothingAndStop) {
  sync_protocol::Key other{};
  // The registry frames are sealed under a key of the test's own, not the round's generation_, so
  // this device cannot open them.
  std::fill_n(other.data(), 32, std::uint8_t{9});
  ASSERT_NO_FATAL_FAILURE(peer_registry(2, other));
  ASSERT_TRUE(db_->advance_cursor(kLocal, 0));
  const std::string before = poll_tables();
  auto stop = inbound();
  ASSERT_TRUE(stop) << message_of(stop);
  // This is not a failure of the leg: the result holds a value, and true tells the round to stop.
  EXPECT_TRUE(*stop);
  EXPECT_EQ(poll_tables(), before);
}

TEST_F(InboundLegTest, TruncatedPagesArePlacedAndTheRegistryWindowIsDrained) {
  const db::PageId known = page_no(5), fresh = page_no(6);
  ASSERT_NO_FATAL_FAILURE(peer_pages({known, fresh}));
  // Only this page gets a baseline. That is what sends it to the ingest set, while the page
  // without one is onboarded.
  ASSERT_TRUE(db_->store_baseline(kLocal, known, text_baseline("x")));
  struct Case {
    const char* name;
    nlohmann::json truncated;
    std::size_t windows;
  };
  // A default PageId in the list names the registry stream. Listing it costs one more request, for
  // the registry's window; ordinary pages cost none within this leg.
  for (const Case& c : std::vector<Case>{
           {"ordinary pages only", {id_json(known), id_json(fresh)}, 0},
           {"the registry stream too", {id_json(db::PageId{}), id_json(known), id_json(fresh)}, 1},
       }) {
    SCOPED_TRACE(c.name);
    // Without the reset the sets filled by the first case would satisfy the second.
    st_ = {};
    script(nlohmann::json{{"verdict", "ok"}, {"through", 3}, {"truncated", c.truncated}}.dump());
    const std::size_t before = batch_count();
    auto stop = inbound();
    ASSERT_TRUE(stop) << message_of(stop);
    // The scripted poll, then the window's request when asked for.
    EXPECT_EQ(batch_count() - before, 1 + c.windows);
    EXPECT_TRUE(st_.ingest_set.contains(known));
    EXPECT_TRUE(st_.onboard_set.contains(fresh));
  }
}

// A poll whose answer may leave out some of what the relay holds (as many
// changed pages as the relay lists at once, or pages cut short) marks the
// round as cut; one that told all does not.
TEST_F(InboundLegTest, APollWhoseAnswerMayLeaveNewsOutMarksTheRoundCut) {
  const auto changed = [](std::size_t pages) {
    nlohmann::json list = nlohmann::json::array();
    // Page numbers are split over the last two bytes, high byte first: 4096 becomes 16 and 0.
    // Starting at 1 avoids the default id, which names the registry stream.
    for (std::size_t n = 1; n <= pages; ++n) {
      db::PageId page{};
      page[14] = static_cast<std::uint8_t>(n >> 8);
      page[15] = static_cast<std::uint8_t>(n);
      list.push_back({{"page", id_json(page)}, {"server_vv", nlohmann::json::object()}});
    }
    return list;
  };
  struct Case {
    const char* name;
    nlohmann::json answer;
    bool cut;
  };
  // The boundary is 4096 changed pages. A list of exactly that length counts as cut, since a full
  // list cannot be told from one that had more to say; 4095 is taken as complete.
  const Case cases[] = {
      {"nothing changed", {{"verdict", "ok"}, {"through", 3}}, false},
      {"a short list", {{"verdict", "ok"}, {"through", 3}, {"changed", changed(4'095)}}, false},
      {"a list as long as the relay lists",
       {{"verdict", "ok"}, {"through", 3}, {"changed", changed(4'096)}},
       true},
      {"a page cut short",
       {{"verdict", "ok"}, {"through", 3}, {"truncated", {id_json(page_no(5))}}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st_ = {};
    // Starts from the opposite of the expected value, so the leg has to write the flag in both
    // directions and cannot pass by leaving it alone.
    st_.poll_cut = !c.cut;
    script(c.answer.dump());
    auto stop = inbound();
    ASSERT_TRUE(stop) << message_of(stop);
    EXPECT_EQ(st_.poll_cut, c.cut);
  }
}

TEST_F(InboundLegTest, TheRelaysAdvisoryIsFoldedIntoAResidentPageAndStored) {
  const db::PageId page = page_no(5);
  ASSERT_NO_FATAL_FAILURE(peer_pages({page}));
  ASSERT_TRUE(db_->store_baseline(kLocal, page, text_baseline("x")));
  land(page, vv({{kPeer, 1}}));
  const exchange::PageContext context{kVault, kOwn, generation_};
  {
    // The inner scope releases the residency lock before the leg runs, because the leg works on
    // the same map.
    auto map = state_.residency.lock();
    ASSERT_TRUE(exchange::load_resident_page(exchange::vault_page_map(*map, kLocal), *db_, kLocal,
                                             context, page));
  }
  auto stop = inbound();
  ASSERT_TRUE(stop) << message_of(stop);
  // Every device of the account reported the peer's first frame.
  const relay_client::VersionVector advisory = vv({{kPeer, 1}});
  {
    auto map = state_.residency.lock();
    state::PageMap& pages = exchange::vault_page_map(*map, kLocal);
    ASSERT_TRUE(pages.contains(page));
    EXPECT_EQ(pages.at(page).advisory, advisory);
    // False means that the resident copy holds no confirmation that the store lacks.
    EXPECT_FALSE(pages.at(page).through_unsaved);
  }
  // Rebuilt from the store alone, so the advisory found here was written and not merely kept in
  // memory.
  auto restored = replica::restore_page(*db_, kLocal, kVault, page, kOwn, generation_);
  ASSERT_TRUE(restored) << message_of(restored);
  EXPECT_EQ(restored->advisory, advisory);
}

// The confirmations an answer moves (here the relay's advisory for three
// resident pages) commit with the poll, once for the answer. A commit that
// fails stores none of them and takes those pages out of the resident
// map: a replica left there would count its advisory as stored, and the
// next poll, served the same advisory, would never store it.
TEST_F(InboundLegTest, TheAnswersConfirmationsCommitOnceWithThePoll) {
  const std::vector<db::PageId> pages = {page_no(5), page_no(6), page_no(7)};
  ASSERT_NO_FATAL_FAILURE(peer_pages(pages));
  for (const db::PageId& page : pages) {
    ASSERT_TRUE(db_->store_baseline(kLocal, page, text_baseline("x")));
    land(page, vv({{kPeer, 1}}));
  }
  const exchange::PageContext context{kVault, kOwn, generation_};
  // Called before each of the two runs, since the failed one takes the pages out of the map.
  const auto load_all = [&] {
    auto map = state_.residency.lock();
    for (const db::PageId& page : pages)
      ASSERT_TRUE(exchange::load_resident_page(exchange::vault_page_map(*map, kLocal), *db_, kLocal,
                                               context, page));
  };
  const auto resident = [&](const db::PageId& page) {
    auto map = state_.residency.lock();
    return exchange::vault_page_map(*map, kLocal).contains(page);
  };
  const auto stored_advisory = [&](const db::PageId& page) {
    auto restored = replica::restore_page(*db_, kLocal, kVault, page, kOwn, generation_);
    EXPECT_TRUE(restored) << message_of(restored);
    // If the restore fails, this returns a vector that no caller expects, so the comparison fails
    // as well.
    return restored ? restored->advisory : vv({{0, 0}});
  };
  // Counts the connection's commits; once a confirmation row was written,
  // with `refuse` set, each commit is turned into a rollback.
  struct Commits {
    int count = 0;
    bool refuse = false;
    // Set from SQL: the temporary trigger calls note_confirmed when a row goes into
    // sync_confirmed.
    bool confirmed = false;
  } commits;
  // Installs the watch for a given Commits and removes it for nullptr. SQLite keeps the raw
  // pointer, so the struct must outlive the installed hook.
  const auto hook = [&](Commits* into) {
    ASSERT_TRUE(db_->with_conn(kLocal, [&](sqlstore::Connection& c) -> Result<void> {
      const auto on_commit = [](void* p) {
        auto* n = static_cast<Commits*>(p);
        ++n->count;
        // A nonzero return makes SQLite roll the commit back. Commits made before a confirmation
        // was written still pass, so the refusal falls on the transaction that carries the
        // confirmations.
        return n->refuse && n->confirmed ? 1 : 0;
      };
      const auto on_confirmed = [](sqlite3_context* f, int, sqlite3_value**) {
        static_cast<Commits*>(sqlite3_user_data(f))->confirmed = true;
        sqlite3_result_null(f);
      };
      if (into == nullptr) {
        sqlite3_commit_hook(c.handle(), nullptr, nullptr);
        // The commit hook is already off at this point, so dropping the trigger is neither counted
        // nor refused.
        return db::rows::run(c, "DROP TRIGGER temp.confirmed_seen", {});
      }
      // The function is registered before the trigger that calls it. The unary plus turns the
      // captureless lambda into the plain function pointer that SQLite takes.
      EXPECT_EQ(sqlite3_create_function(c.handle(), "note_confirmed", 0, SQLITE_UTF8, into,
                                        +on_confirmed, nullptr, nullptr),
                SQLITE_OK);
      // A TEMP trigger belongs to this connection and leaves the schema in the file as it was.
      auto made = db::rows::run(c,
                                "CREATE TEMP TRIGGER confirmed_seen AFTER INSERT ON "
                                "main.sync_confirmed BEGIN SELECT note_confirmed(); END",
                                {});
      // Installed last, so that setting up the trigger does not add to the count of 1 expected
      // below.
      sqlite3_commit_hook(c.handle(), +on_commit, into);
      return made;
    }));
  };

  ASSERT_NO_FATAL_FAILURE(load_all());
  const std::string before = poll_tables();
  commits.refuse = true;
  ASSERT_NO_FATAL_FAILURE(hook(&commits));
  EXPECT_FALSE(inbound());
  ASSERT_NO_FATAL_FAILURE(hook(nullptr));
  // Without this check the leg could have failed before writing any confirmation, and the empty
  // advisories below would show nothing.
  EXPECT_TRUE(commits.confirmed);
  EXPECT_EQ(poll_tables(), before);
  for (const db::PageId& page : pages) {
    EXPECT_FALSE(resident(page));
    EXPECT_EQ(stored_advisory(page), vv({}));
  }

  ASSERT_NO_FATAL_FAILURE(load_all());
  // Also clears refuse and confirmed, so this run's commits go through.
  commits = {};
  ASSERT_NO_FATAL_FAILURE(hook(&commits));
  auto stop = inbound();
  // Removed before the next assertion can leave the test, because the hook points at a local
  // variable.
  ASSERT_NO_FATAL_FAILURE(hook(nullptr));
  ASSERT_TRUE(stop) << message_of(stop);
  // One commit for three pages: the confirmations share the poll's transaction and do not get one
  // each.
  EXPECT_EQ(commits.count, 1);
  for (const db::PageId& page : pages) {
    EXPECT_EQ(stored_advisory(page), vv({{kPeer, 1}}));
    EXPECT_TRUE(resident(page));
  }
}

TEST_F(InboundLegTest, APageHeldOnlyAsItsSnapshotReachesADeviceAlreadyInSync) {
  const db::PageId first = page_no(4), fresh = page_no(6), held = page_no(7);
  ASSERT_NO_FATAL_FAILURE(peer_pages({first}));
  // A first poll brings the device up to date, so the pages seeded below are news that arrives
  // after in_sync.
  ASSERT_TRUE(inbound());
  const std::uint64_t in_sync = db_->cursor(kLocal).value();
  ASSERT_GT(in_sync, 0u);

  // Another device seeds two pages: only their snapshots reach the relay.
  // This device already holds one of them.
  ASSERT_TRUE(db_->store_baseline(kLocal, held, text_baseline("x")));
  relay_client::RelayClient peer = signed_in();
  // The pages added to this push carry a snapshot and no frames, so the relay has no frame of them
  // to serve.
  relay_client::BatchRequest push{kVault, relay_client::batch_mode::Push{0}, {}, {}, {}};
  for (const db::PageId& page : {fresh, held}) {
    relay_client::PageRequest& p = push.pages.emplace_back();
    p.page = page;
    // Arbitrary bytes take the place of the ciphertext; this test does not open them.
    p.snapshot = relay_client::SealedPayload{{}, std::vector<std::uint8_t>(40, 9)};
    p.snapshot->nonce.fill(3);
  }
  auto sent = relay_client::post_sync_batch(scope(peer), push);
  ASSERT_TRUE(sent) << message_of(sent);
  ASSERT_EQ(sent->verdict, relay_client::BatchVerdict::Ok);

  st_ = {};
  auto stop = inbound();
  ASSERT_TRUE(stop) << message_of(stop);
  EXPECT_GT(db_->cursor(kLocal).value(), in_sync);
  // Only the page without a baseline is onboarded. The one already held is neither onboarded nor
  // ingested, though the relay names both.
  EXPECT_EQ(st_.onboard_set, (std::set<db::PageId>{fresh}));
  EXPECT_FALSE(st_.ingest_set.contains(held));
}

// A page the relay serves nothing of, its frames above what this device
// holds all pruned into a compaction, and its change already behind the
// cursor: only the page's own result says the device is behind.
TEST_F(InboundLegTest, APageServedNothingButHeldFurtherOnTheRelayGoesToRepair) {
  const db::PageId page = page_no(5);
  ASSERT_NO_FATAL_FAILURE(peer_pages({page}));
  ASSERT_TRUE(db_->store_baseline(kLocal, page, text_baseline("x")));
  land(page, vv({{kPeer, 1}}));
  struct Case {
    const char* name;
    nlohmann::json server_vv, prune_floor;
    bool repaired;
  };
  // The device holds the peer's frame 1. With the relay at 3 and its prune floor at 3, frames 2
  // and 3 can no longer be downloaded, so the page must be repaired. With the relay at 1 nothing
  // is missing, and the same empty download list means nothing.
  for (const Case& c : std::vector<Case>{
           {"pruned above what it holds", {{"200", 3}}, {{"200", 3}}, true},
           {"nothing beyond what it holds", {{"200", 1}}, nlohmann::json::object(), false},
       }) {
    SCOPED_TRACE(c.name);
    st_ = {};
    nlohmann::json result{
        {"page", id_json(page)},        {"server_vv", c.server_vv},
        {"prune_floor", c.prune_floor}, {"summary", {{"actors", nlohmann::json::object()}}},
        {"has_snapshot", true},         {"download", nlohmann::json::array()}};
    script(nlohmann::json{{"verdict", "ok"}, {"through", 3}, {"pages", {result}}}.dump());
    auto stop = inbound();
    ASSERT_TRUE(stop) << message_of(stop);
    EXPECT_EQ(st_.ingest_set.contains(page), c.repaired);
    // The page has a baseline, so it goes to the ingest even when it needs repair, not to
    // onboarding.
    EXPECT_TRUE(st_.onboard_set.empty());
  }
}

// A stored baseline that no longer decodes does not hold up the poll: the
// answer commits, a truncated page goes to the ingest (whose read of the
// baseline fails that page alone), a page the relay names only by its
// snapshot is known to this device and is not onboarded again, and a
// page without a baseline is onboarded as ever.
TEST_F(InboundLegTest, ABaselineThatNoLongerDecodesDoesNotHoldUpThePoll) {
  const db::PageId known = page_no(5), fresh = page_no(6);
  ASSERT_NO_FATAL_FAILURE(peer_pages({known, fresh}));
  ASSERT_TRUE(db_->store_baseline(kLocal, known, text_baseline("x")));
  // The row stays and only its contents are spoiled. Whether a page is known must therefore be
  // answered without decoding its baseline.
  ASSERT_TRUE(db_->with_conn_write(kLocal, [&](sqlstore::Connection& c) {
    return db::rows::run(c, "UPDATE sync_baselines SET blob = x'09' WHERE page = ?1",
                         {std::span<const std::uint8_t>(known)});
  }));
  struct Case {
    const char* name;
    nlohmann::json answer;
    std::uint64_t through;
    bool known_ingested;
  };
  // The "through" values rise from 3 to 4, so the second case cannot pass on the cursor that the
  // first one committed.
  const Case cases[] = {
      {"truncated",
       {{"verdict", "ok"}, {"through", 3}, {"truncated", {id_json(known), id_json(fresh)}}},
       3,
       true},
      {"named by its snapshot",
       {{"verdict", "ok"},
        {"through", 4},
        {"changed",
         {{{"page", id_json(known)}, {"server_vv", nlohmann::json::object()}},
          {{"page", id_json(fresh)}, {"server_vv", nlohmann::json::object()}}}}},
       4,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st_ = {};
    script(c.answer.dump());
    auto stop = inbound();
    ASSERT_TRUE(stop) << message_of(stop);
    EXPECT_EQ(db_->cursor(kLocal).value(), c.through);
    // A truncated page needs the ingest. One that is named with an empty server_vv offers no
    // frames beyond the baseline, so a known page is left alone.
    EXPECT_EQ(st_.ingest_set.contains(known), c.known_ingested);
    EXPECT_FALSE(st_.onboard_set.contains(known));
    EXPECT_TRUE(st_.onboard_set.contains(fresh));
  }
}

}  // namespace
}  // namespace nolvi::features::sync::drive
