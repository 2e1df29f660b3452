// The sweep against a real relay on loopback: the walk over a thousand
// pages, the answers that end it, the history plane, registered pages the
// relay does not know, the registry follow-up, and the re-shipping of own
// frames.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "client/base/log_capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "sync-mappings/seed.hpp"
#include "sync-protocol/hex.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/drive/asset_vault.hpp"
#include "tests/client/features/sync/drive/run/legs_in_fixture.hpp"

namespace nolvi::features::sync::drive {
namespace {

using relay_client::testing::message_of;
using testing::kLocal;
using testing::kOwn;
using testing::kPeer;
using testing::page_no;
using testing::register_of;

// Fills in a verdict and a page list only where the caller left them out, so a case can script
// just the member it is about. The cursor_over_advanced case relies on this: its own verdict
// survives.
std::string answer(const nlohmann::json& members) {
  nlohmann::json body = members;
  if (!body.contains("verdict")) body["verdict"] = "ok";
  if (!body.contains("pages")) body["pages"] = nlohmann::json::array();
  return body.dump();
}

// Runs single sweeps over the state of the base fixture. Nothing is reset between two sweeps of
// one test: st_, the resident pages, the database and state_ carry over, so a test that sweeps
// twice has to clear the parts it means to observe.
class InboundSweepTest : public testing::LegsInFixture {
 protected:
  // The frame is a pure function of page and seq: nonce and ciphertext repeat the low byte of seq,
  // so frames with different small seqs differ in their bytes. They repeat after 256, which the
  // short logs used here do not reach.
  static sync_protocol::Envelope own_frame(const db::PageId& page, std::uint64_t seq) {
    sync_protocol::Envelope e;
    e.vault = kVault;
    e.page = page;
    e.actor = kOwn;
    e.seq = seq;
    e.nonce.fill(static_cast<std::uint8_t>(seq));
    e.ciphertext.assign(20, static_cast<std::uint8_t>(seq));
    return e;
  }

  // Holds the residency lock for the whole sweep, because `pages` is a reference into the locked
  // map. A test must therefore let go of its own lock on state_.residency before calling this,
  // which is why the helpers that peek at the map lock it in a scope of their own.
  Result<run::legs_in::SweepOutcome> sweep() {
    auto map = state_.residency.lock();
    state::PageMap& pages = exchange::vault_page_map(*map, kLocal);
    const exchange::ResidencyPair pair = exchange::residency_elsewhere(state_, kLocal, *map, 0);
    return with_relay([&](relay_client::RoundRelay& round) {
      return run::legs_in::run_sweep(*ctx_, st_, round, replica_, pair, pages);
    });
  }

  // Pushes a page's own frames to the relay as this device, outside any
  // round.
  void push_outside_a_round(const db::PageId& page,
                            const std::vector<sync_protocol::Envelope>& frames) {
    // A separate signed-in client does the upload, so the frames reach the relay without passing
    // through the context, round or st_ that the next sweep uses. The sweep has to learn from the
    // relay's answer that they arrived.
    relay_client::RelayClient own = signed_in();
    relay_client::BatchRequest push{kVault, relay_client::batch_mode::Push{0}, {}, {}, {}};
    relay_client::PageRequest& p = push.pages.emplace_back();
    p.page = page;
    p.upload = frames;
    auto sent = relay_client::post_sync_batch(scope(own), push);
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_EQ(sent->verdict, relay_client::BatchVerdict::Ok);
  }

  // Scripts the relay's batch answers, one rule an answer in order.
  void script(const std::vector<std::string>& bodies) {
    // Every scripted answer has status 200, so whatever ends a sweep is the content of the body
    // and not a failed request. A test supplies as many bodies as it expects the sweep to send
    // requests.
    nlohmann::json rules = nlohmann::json::array();
    for (const auto& body : bodies) {
      rules.push_back({{"method", "POST"},
                       {"path", "/sync"},
                       {"run", "after"},
                       {"status", 200},
                       {"body", body}});
    }
    faults({{"rules", rules}});
  }

  // Turns the history plane on: a history store and the vault's root key.
  void with_history() {
    // history_ owns the store while inputs_ gets only a plain pointer to it, so the member has to
    // stay in place for as long as sweeps run. Call this before the sweep; without it requests
    // carry no history plane.
    history_ = std::make_unique<history::db::HistoryDb>(data_.path() / "data",
                                                        kernel::exhaustion::ExhaustionState());
    inputs_->history = history_.get();
    ctx_->root_key.emplace();
  }

  // Writes rows straight into the table, with both ends of the range included: 1, 3 stores the
  // seqs 1, 2 and 3. The replica and the confirmation table hear nothing of it, which leaves the
  // page registered with frames that no one has pushed.
  void store_own_frames(const db::PageId& page, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t seq = from; seq <= to; ++seq) {
      // The stored bytes are a real envelope encoding, since re-shipping decodes them again; the
      // undecodable case below shows what happens otherwise.
      const auto bytes = sync_protocol::encode_envelope(own_frame(page, seq));
      ASSERT_TRUE(exec("INSERT INTO sync_frames (page, actor, seq, frame) VALUES (x'" +
                       sync_protocol::hex_lower(page) + "', " + std::to_string(kOwn) + ", " +
                       std::to_string(seq) + ", x'" + sync_protocol::hex_lower(bytes) + "')"));
    }
  }

  // Runs raw SQL on the vault's write connection and turns a database error into the store's own
  // error type, so that it fits the Result the connection helper expects.
  Result<void> exec(const std::string& sql) {
    return db_->with_conn_write(kLocal, [&](auto& conn) -> Result<void> {
      if (auto r = conn.exec(sql); !r)
        return std::unexpected(db::connection::store_error(r.error()));
      return {};
    });
  }
  // Returns the result as text with a newline after each row, which is why the expected values end
  // in "\n". Comparing the whole text also pins the number of rows.
  std::string query(const std::string& sql) { return db::test::query(*db_, kLocal, sql); }

  // Null until with_history() is called.
  std::unique_ptr<history::db::HistoryDb> history_;
};

// The peer's thousand pages and its one registry frame make 1,001 results. Three full answers of
// 256 carry 768 of them and the fourth the remaining 233, hence four requests. The test then
// checks that these form one walk: one capture, rising positions, no page lost.
TEST_F(InboundSweepTest, AThousandPagesAreWalkedOnceUnderOneCapture) {
  std::vector<db::PageId> pages;
  for (std::uint32_t n = 0; n < 1'000; ++n) pages.push_back(page_no(n));
  peer_pages(pages);
  peer_registry(1, generation_);
  // Taken after the setup, so that batches(before) returns the sweep's requests alone.
  const std::size_t before = batch_count();

  auto swept = sweep();
  ASSERT_TRUE(swept) << message_of(swept);

  const auto sent = batches(before);
  // 1,001 results (the registry first), 256 an answer.
  ASSERT_EQ(sent.size(), 4u);
  // The opening request cannot name a capture, as the relay picks it in its first answer. The
  // later requests must all repeat that number, or the walk would mix pages from different
  // moments.
  EXPECT_EQ(sent[0]["mode"], "sweep_start");
  EXPECT_FALSE(sent[0].contains("capture"));
  const auto capture = sent[1]["capture"];
  ASSERT_TRUE(capture.is_number());
  // Stays null until request 1, the first with a position, has been seen; the comparison therefore
  // starts with request 2.
  nlohmann::json from = nullptr;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // The relay holds no asset registers: the first answer ends that walk.
    EXPECT_EQ(sent[i].contains("assets"), i == 0) << i;
    EXPECT_FALSE(sent[i].contains("history")) << i;
    if (i == 0) continue;
    EXPECT_EQ(sent[i]["mode"], "sweep_continue") << i;
    EXPECT_EQ(sent[i]["capture"], capture) << i;
    ASSERT_TRUE(sent[i]["from"].is_array()) << i;
    if (!from.is_null()) {
      // As integer vectors the ids compare byte by byte from the front. Strictly less, not just
      // different, is what rules out a page range being walked twice.
      EXPECT_LT(from.get<std::vector<int>>(), sent[i]["from"].get<std::vector<int>>()) << i;
    }
    from = sent[i]["from"];
  }
  // No page here has a baseline: every one waits to be onboarded.
  EXPECT_EQ(st_.onboard_set.size(), 1'000u);
  EXPECT_TRUE(st_.ingest_set.empty());
  EXPECT_TRUE(st_.unsettled_set.empty());
  EXPECT_TRUE(st_.sweep_done);
  EXPECT_FALSE(st_.relay_history_keys_filled);
  // The stored cursor is the capture of the walk, not a position inside it. A sweep that breaks
  // off leaves the cursor at 0, as the cases of broken answers show.
  EXPECT_EQ(db_->cursor(kLocal).value(), capture.get<std::uint64_t>());
  // The peer's registry frame is not in replica_, so the sweep reports the gap together with what
  // the relay holds. It does not fetch the frame itself: close_sweep does that from this outcome.
  EXPECT_TRUE(swept->registry_behind);
  EXPECT_EQ(swept->registry_server_vv.counter(kPeer), 1u);
}

TEST_F(InboundSweepTest, PagesWithABaselineAreComparedAndKeptWithinTheResidencyBudget) {
  std::vector<db::PageId> pages;
  for (std::uint32_t n = 0; n < 300; ++n) {
    pages.push_back(page_no(n));
    auto engine = sync_engine::Engine::create(kOwn);
    ASSERT_TRUE(engine);
    // The stored baseline is what moves these pages from onboard_set to ingest_set. Without it
    // they would end like the thousand pages of the test before.
    auto baseline = sync_mappings::seed::seed_page(*engine, "- note " + std::to_string(n) + "\n");
    ASSERT_TRUE(baseline);
    ASSERT_TRUE(db_->store_baseline(kLocal, pages.back(), *baseline));
  }
  peer_pages(pages);
  // Room for a few dozen replicas at a time.
  constexpr std::uint64_t kBudget = 100'000;
  *state_.residency_budget.lock() = kBudget;

  auto swept = sweep();
  ASSERT_TRUE(swept) << message_of(swept);
  // The relay holds the peer's frame of every page, which none holds here.
  EXPECT_EQ(st_.ingest_set, std::set<db::PageId>(pages.begin(), pages.end()));
  EXPECT_TRUE(st_.onboard_set.empty());
  // The peer sent no snapshots.
  EXPECT_EQ(st_.unsettled_set.size(), 300u);
  // Locked only now that sweep() has returned and released the same lock.
  auto map = state_.residency.lock();
  const state::PageMap& resident = exchange::vault_page_map(*map, kLocal);
  // More than none and fewer than 300 together show that replicas were built and that some were
  // let go again. The sets above still name all 300 pages, so dropping a replica must not drop its
  // page's result.
  EXPECT_GT(resident.size(), 0u);
  EXPECT_LT(resident.size(), 300u);
  std::uint64_t bytes = 0;
  for (const auto& [page, replica] : resident) bytes += exchange::resident_size(replica);
  EXPECT_LE(bytes, kBudget);
}

// A page in step with the relay is built once; later sweeps that find it
// as they left it on both sides leave its state unbuilt, until the relay
// serves something new for it.
TEST_F(InboundSweepTest, APageInStepWithTheRelayIsNotRebuiltUntilTheRelayMoves) {
  const db::PageId page = page_no(7);
  std::size_t framed = 0;
  {
    auto restored = replica::restore_page(*db_, kLocal, kVault, page, kOwn, generation_);
    ASSERT_TRUE(restored) << message_of(restored);
    std::optional<replica::PageReplica> slot(std::move(*restored));
    ASSERT_TRUE(replica::ingest_page_edit(*db_, slot, generation_, kLocal, "- a\n"));
    ASSERT_TRUE(replica::ingest_page_edit(*db_, slot, generation_, kLocal, "- a\n- b\n"));
    ASSERT_TRUE(slot && !slot->outbound.empty());
    // Copied out because the slot ends with this scope. The sweeps below have to work from what
    // the database holds, not from this replica.
    framed = slot->outbound.size();
    push_outside_a_round(page, slot->outbound);
  }
  // Tells whether the last sweep built the page, provided the map was emptied before it.
  const auto resident = [&] {
    auto map = state_.residency.lock();
    return exchange::vault_page_map(*map, kLocal).contains(page);
  };
  // The first sweep has no note of the relay's side and must build the page; the next two may skip
  // it. The third pass shows that skipping does not use up the note that made it possible.
  for (const bool built : {true, false, false}) {
    SCOPED_TRACE(built);
    st_ = {};
    // Emptied before each sweep, or a page left from the previous pass would count as built.
    // state_.swept_pages is left alone on purpose: it holds what lets the later sweeps skip the
    // page.
    exchange::vault_page_map(*state_.residency.lock(), kLocal).clear();
    auto swept = sweep();
    ASSERT_TRUE(swept) << message_of(swept);
    EXPECT_EQ(resident(), built);
    EXPECT_TRUE(st_.ingest_set.empty());
    EXPECT_TRUE(st_.onboard_set.empty());
    // The relay holds no snapshot of the page: it is owed one either way.
    EXPECT_EQ(st_.unsettled_set, std::set<db::PageId>{page});
  }
  // The relay confirmed the own frames on the first sweep.
  EXPECT_EQ(query("SELECT through FROM sync_confirmed"), std::to_string(framed) + "\n");

  // A peer's frame: the page is behind again.
  peer_pages({page});
  st_ = {};
  exchange::vault_page_map(*state_.residency.lock(), kLocal).clear();
  auto swept = sweep();
  ASSERT_TRUE(swept) << message_of(swept);
  EXPECT_TRUE(resident());
  EXPECT_EQ(st_.ingest_set, std::set<db::PageId>{page});
}

// A page edited here after a sweep found it in step: its own frames are
// not pushed yet, which is no reason to catch it up. Whether a sweep knew
// its relay side or has to rebuild it to compare, it stays out of the
// repair set, and no re-ship is armed for frames the push leg sends.
TEST_F(InboundSweepTest, APageAheadOnlyByItsOwnUnpushedFramesIsNotBehind) {
  const db::PageId page = page_no(9);
  // Declared outside the block because the same replica takes another edit after the first sweep,
  // continuing its own seqs from where the pushed frames ended.
  std::optional<replica::PageReplica> slot;
  {
    auto restored = replica::restore_page(*db_, kLocal, kVault, page, kOwn, generation_);
    ASSERT_TRUE(restored) << message_of(restored);
    slot.emplace(std::move(*restored));
  }
  // The first text seeds the page, the second becomes its first frames.
  ASSERT_TRUE(replica::ingest_page_edit(*db_, slot, generation_, kLocal, "- a\n"));
  ASSERT_TRUE(replica::ingest_page_edit(*db_, slot, generation_, kLocal, "- a\n- b\n"));
  ASSERT_TRUE(slot && !slot->outbound.empty());
  push_outside_a_round(page, slot->outbound);
  // Serves both as a count and as the highest pushed seq, since the page's own log starts at 1.
  // That is why it can be compared with `through` and, plus one, with next_seq.
  const std::uint64_t pushed = slot->outbound.size();
  const auto clear_resident = [&] {
    exchange::vault_page_map(*state_.residency.lock(), kLocal).clear();
  };
  const auto resident = [&] {
    auto map = state_.residency.lock();
    return exchange::vault_page_map(*map, kLocal).contains(page);
  };
  // In step once: the relay's side is noted.
  clear_resident();
  ASSERT_TRUE(sweep());
  ASSERT_TRUE(st_.ingest_set.empty());
  ASSERT_EQ(query("SELECT through FROM sync_confirmed"), std::to_string(pushed) + "\n");

  // Edited here, not pushed.
  ASSERT_TRUE(replica::ingest_page_edit(*db_, slot, generation_, kLocal, "- a\n- b\n- c\n"));
  // With every frame pushed, next_seq would be pushed + 1. A higher value proves that the edit
  // framed something new; otherwise both sides would still be equal and the loop below would show
  // nothing about being ahead.
  ASSERT_TRUE(slot && slot->next_seq > pushed + 1);
  // The known pass goes first, while the note from the sweep above still stands; the second pass
  // wipes it.
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known);
    st_ = {};
    clear_resident();
    // Forgets the relay's side of all pages, so the sweep can no longer settle this one from
    // memory and has to build it.
    if (!known) state_.swept_pages.lock()->clear();
    auto swept = sweep();
    ASSERT_TRUE(swept) << message_of(swept);
    EXPECT_TRUE(st_.ingest_set.empty());
    EXPECT_TRUE(st_.onboard_set.empty());
    // Known, the relay side alone settles it; unknown, the page is built
    // to compare its log with the relay's summary.
    EXPECT_EQ(resident(), !known);
    // A null reship_from means that no re-ship is armed; ifnull makes it visible as "-", apart
    // from an armed floor of 0. `through` also stays at the pushed count, as the new frames are
    // not confirmed by being skipped.
    EXPECT_EQ(query("SELECT ifnull(reship_from, '-') FROM sync_confirmed"), "-\n");
    EXPECT_EQ(query("SELECT through FROM sync_confirmed"), std::to_string(pushed) + "\n");
  }

  // The relay learns of a peer's frame: now the page is behind.
  peer_pages({page});
  st_ = {};
  clear_resident();
  ASSERT_TRUE(sweep());
  EXPECT_EQ(st_.ingest_set, std::set<db::PageId>{page});
}

// The classification a sweep makes of a page against the relay's summary.
TEST(PageStandingTest, OnlyOwnUnpushedFramesBeyondWhatTheRelayHoldsAreAhead) {
  using run::legs_in::page_standing;
  using run::legs_in::Standing;
  constexpr db::ActorId own = kOwn;
  constexpr db::ActorId peer = kPeer;
  // A log of `n` frames of an actor; `fork` changes the bytes of the
  // frames from that seq on.
  const auto log = [](sync_protocol::Forest& forest, db::ActorId actor, std::uint64_t n,
                      std::uint64_t fork = 0) {
    for (std::uint64_t seq = 1; seq <= n; ++seq) {
      // With {own, 3, 2} the frames are filled with 1, 102 and 103, against 1, 2 and 3 without a
      // fork: equal at seq 1, different from seq 2 on. Seqs start at 1, so a fork of 0 can mean
      // none.
      const std::uint8_t fill = static_cast<std::uint8_t>(seq + (fork && seq >= fork ? 100 : 0));
      const std::vector<std::uint8_t> bytes(8, fill);
      ASSERT_TRUE(forest.append_leaf(actor, seq, bytes));
    }
  };
  struct Log {
    db::ActorId actor;
    std::uint64_t frames;
    std::uint64_t fork = 0;
  };
  // `confirmed` is how many of this device's frames the relay had acknowledged earlier. It lets
  // the classification tell frames that were never pushed from frames the relay had and lost.
  struct Case {
    const char* name;
    std::vector<Log> local;
    std::vector<Log> relay;
    std::uint64_t confirmed;
    Standing expected;
  };
  // Own frames 1 to 5 against a relay holding 1 to 3 with 3 confirmed leave 4 and 5 to push:
  // OwnAhead. If the relay holds only 2 while 3 were confirmed, frame 3 is gone there: Behind. A
  // confirmation below the relay's end does no harm, as it may simply lag. For a peer's log, any
  // difference in either direction is Behind, since the push leg sends own frames only.
  const std::vector<Case> cases = {
      {"nothing on either side", {}, {}, 0, Standing::InStep},
      {"the same logs", {{own, 3}, {peer, 2}}, {{own, 3}, {peer, 2}}, 3, Standing::InStep},
      {"own frames past what the relay holds",
       {{own, 5}, {peer, 2}},
       {{own, 3}, {peer, 2}},
       3,
       Standing::OwnAhead},
      {"own frames past a confirmation below the relay's end",
       {{own, 5}},
       {{own, 3}},
       1,
       Standing::OwnAhead},
      {"own frames the relay has none of yet", {{own, 2}}, {}, 0, Standing::OwnAhead},
      {"the relay lost every confirmed own frame", {{own, 2}}, {}, 2, Standing::Behind},
      {"the relay holds less than was confirmed", {{own, 5}}, {{own, 2}}, 3, Standing::Behind},
      {"the relay's own log forks within it", {{own, 5}}, {{own, 3, 2}}, 1, Standing::Behind},
      {"the relay's own log forks at its end", {{own, 3}}, {{own, 3, 3}}, 0, Standing::Behind},
      {"the relay holds more own frames", {{own, 2}}, {{own, 4}}, 2, Standing::Behind},
      {"a peer's frames held only by the relay",
       {{own, 5}},
       {{own, 3}, {peer, 1}},
       3,
       Standing::Behind},
      {"more of a peer's frames on the relay",
       {{own, 3}, {peer, 1}},
       {{own, 3}, {peer, 2}},
       3,
       Standing::Behind},
      {"a peer's frames held only here", {{own, 3}, {peer, 1}}, {{own, 3}}, 3, Standing::Behind},
      {"a peer's log that differs", {{peer, 2}}, {{peer, 2, 2}}, 0, Standing::Behind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sync_protocol::Forest local;
    for (const Log& l : c.local) log(local, l.actor, l.frames, l.fork);
    sync_protocol::Forest relay_forest;
    for (const Log& l : c.relay) log(relay_forest, l.actor, l.frames, l.fork);
    relay_client::Summary relay;
    // The relay's side is reduced to base, end and root for each actor, the form in which a sweep
    // gets it. A fork inside the shared range can thus be noticed only by comparing roots, not
    // frames. An actor the case leaves out has no entry at all.
    for (const auto& root : relay_forest.roots())
      relay.actors[root.actor] = relay_client::SummaryEntry{root.base, root.end, root.root};
    EXPECT_EQ(page_standing(relay, local, own, c.confirmed), c.expected);
  }
}

TEST_F(InboundSweepTest, AnswersThatBreakTheWalkEndIt) {
  const std::string twos = relay_client::testing::ids(2), ones = relay_client::testing::ids(1);
  // Builds the expected error text. `next` is the position the relay just returned, `previous` the
  // one the walk already had; an equal position is refused as well as a smaller one, because
  // either would make the walk loop.
  const auto stalled = [](std::string_view walk, std::uint8_t next, std::uint8_t previous) {
    // "PageId([b, b, ...])", sixteen times the byte.
    const auto shown = [](std::uint8_t b) {
      std::string text = "PageId([";
      for (int i = 0; i < 16; ++i) text += (i ? ", " : "") + std::to_string(b);
      return text + "])";
    };
    return "sync error: " + std::string(walk) + " did not advance: the relay returned " +
           shown(next) + " at or behind " + shown(previous);
  };
  // The register plane ended at once, its cursor stored.
  const nlohmann::json registers = {{"capture", 3}};
  // A register plane with a `next` asks for another step, whereas `registers` above has none and
  // ends that walk in the first answer. Only an ended walk stores its cursor, so the cases using
  // `registers` leave 3 behind and those using this one leave nothing.
  const nlohmann::json walking = {{"capture", 3}, {"next", nlohmann::json::parse(twos)}};
  struct Case {
    const char* name;
    std::vector<std::string> bodies;
    std::string error;
    std::optional<std::int64_t> asset_cursor;  // what the failed sweep leaves
  };
  // The cases get further one by one: first the page capture is absent, then the register plane,
  // then that plane's capture, then a second step that fails to advance. In the one that goes
  // back, the first answer moves the walk to the twos and the second offers the ones, hence
  // stalled(…, 1, 2).
  const Case cases[] = {
      {"no capture", {answer({})}, "sync error: sweep response carries no capture cursor", {}},
      {"no register plane",
       {answer({{"capture", 7}})},
       "sync error: sweep response carries no register plane",
       {}},
      {"a register plane without its capture",
       {answer({{"capture", 7}, {"assets", nlohmann::json::object()}})},
       "sync error: register sweep response carries no capture cursor",
       {}},
      {"a register walk cursor that stands",
       {answer({{"capture", 7}, {"assets", walking}}),
        answer({{"capture", 7}, {"assets", walking}})},
       stalled("the register sweep walk cursor", 2, 2),
       {}},
      {"a page walk cursor that goes back",
       {answer({{"capture", 7}, {"assets", registers}, {"next", nlohmann::json::parse(twos)}}),
        answer({{"capture", 7}, {"next", nlohmann::json::parse(ones)}})},
       stalled("the sweep walk cursor", 1, 2),
       3},
      {"a page walk cursor that stands",
       {answer({{"capture", 7}, {"assets", registers}, {"next", nlohmann::json::parse(twos)}}),
        answer({{"capture", 7}, {"next", nlohmann::json::parse(twos)}})},
       stalled("the sweep walk cursor", 2, 2),
       3},
      {"cursor_over_advanced",
       {answer({{"capture", 7}, {"verdict", "cursor_over_advanced"}})},
       "sync error: relay returned cursor_over_advanced to a non-poll request",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The register cursor is in the database and outlives st_. The page walk cases store 3, which
    // the case after them, expecting none, would otherwise still find.
    ASSERT_TRUE(exec("DELETE FROM sync_asset_cursor"));
    script(c.bodies);
    st_ = {};
    auto swept = sweep();
    EXPECT_EQ(message_of(swept), c.error);
    EXPECT_FALSE(st_.sweep_done);
    // The page cursor stays at its start even where the register cursor was stored: each plane
    // keeps its own, and the page cursor is written only once the walk is complete.
    EXPECT_EQ(db_->cursor(kLocal).value(), 0u);
    EXPECT_EQ(db_->asset_cursor(kLocal).value(), c.asset_cursor);
  }
}

TEST_F(InboundSweepTest, TheRegisterPlaneAppliesTheRelaysRegistersAndEndsAtItsCapture) {
  // A peer's five attachments on the relay, two served a step.
  relay_client::RelayClient peer = signed_in();
  relay_client::BatchRequest push{kVault, relay_client::batch_mode::Push{0}, {}, {}, {}};
  relay_client::AssetLaneRequest& writes = push.assets.emplace();
  for (std::uint8_t n = 1; n <= 5; ++n) {
    db::AssetId asset;
    // Ids filled with 1 to 5 sort in that order, which makes the resume positions checked below
    // predictable.
    asset.fill(n);
    writes.writes.push_back(asset_write(asset, {1, kPeer}, "assets/p" + std::to_string(n) + ".png",
                                        "bytes " + std::to_string(n)));
  }
  auto pushed = relay_client::post_sync_batch(scope(peer), push);
  ASSERT_TRUE(pushed) << pushed.error().message();
  ASSERT_TRUE(pushed->assets);
  ASSERT_EQ(pushed->assets->writes.size(), 5u);
  // Two records a step split five registers into 2, 2 and 1, so three requests are due.
  limits({{"asset_records", 2}});
  const std::size_t before = batch_count();

  auto swept = sweep();
  ASSERT_TRUE(swept) << message_of(swept);
  const auto sent = batches(before);
  // The page plane ends at once; the register plane takes three steps.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0]["assets"]["capture"].is_null());
  EXPECT_TRUE(sent[0]["assets"]["from"].is_null());
  EXPECT_TRUE(sent[0]["assets"]["after"].is_null());
  const auto capture = sent[1]["assets"]["capture"];
  ASSERT_TRUE(capture.is_number());
  EXPECT_EQ(sent[2]["assets"]["capture"], capture);
  // The position is the last id already served: the first answer brings 1 and 2, so the second
  // request resumes from 2, and the third from 4.
  EXPECT_EQ(sent[1]["assets"]["from"], nlohmann::json::parse(relay_client::testing::ids(2)));
  EXPECT_EQ(sent[2]["assets"]["from"], nlohmann::json::parse(relay_client::testing::ids(4)));
  EXPECT_EQ(query("SELECT path FROM sync_assets ORDER BY asset"),
            "assets/p1.png\nassets/p2.png\nassets/p3.png\nassets/p4.png\nassets/p5.png\n");
  EXPECT_EQ(db_->asset_cursor(kLocal).value(), capture.get<std::int64_t>());
  EXPECT_TRUE(st_.sweep_done);
}

TEST_F(InboundSweepTest, TheRegisterPlaneRaisesTheNoticesOfWhatItsApplyKept) {
  // Bytes this device never published, under a peer's older entry; the
  // peer deleted the attachment since.
  const db::AssetId asset = assets::asset_testing::id_of(1);
  std::filesystem::create_directories(folder_ / "assets");
  std::ofstream(folder_ / "assets/mine.png", std::ios::binary) << "mine";
  // The row is set up so that file and register disagree: the disk holds "mine", while the entry,
  // written by the peer at version 3, describes "older". The local bytes therefore exist nowhere
  // else, and a delete must not take them along.
  db::AssetRow mine = assets::asset_testing::local_row(asset, "assets/mine.png", "mine");
  mine.reg = assets::asset_testing::register_at("assets/mine.png", "older", {3, kPeer});
  ASSERT_TRUE(db_->put_asset(kLocal, mine));
  relay_client::RelayClient peer = signed_in();
  relay_client::BatchRequest push{kVault, relay_client::batch_mode::Push{0}, {}, {}, {}};
  // Version 4 outranks the stored 3, so the delete does win over the local entry. What keeps the
  // file is the difference in its bytes, not a stale delete.
  push.assets.emplace().writes.push_back(
      asset_write(asset, {4, kPeer}, "assets/mine.png", "older", true));
  auto pushed = relay_client::post_sync_batch(scope(peer), push);
  ASSERT_TRUE(pushed) << pushed.error().message();

  auto swept = sweep();
  ASSERT_TRUE(swept) << message_of(swept);
  auto notices = state_.vault_notices(kLocal);
  ASSERT_TRUE(notices);
  // Compares the whole map, so a notice for any other path would fail as well.
  EXPECT_EQ(
      *notices,
      (std::map<std::string, std::uint8_t>{{"assets/mine.png", state::kAssetKeptAfterPeerDelete}}));
  // The notice alone would not prove that the file survived; its bytes are read back too.
  std::ifstream kept(folder_ / "assets/mine.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
}

TEST_F(InboundSweepTest, TheHistoryPlaneWalksTheRelaysKeysToTheEnd) {
  with_history();
  const std::size_t before = batch_count();
  auto swept = sweep();
  ASSERT_TRUE(swept) << message_of(swept);
  const auto sent = batches(before);
  // The relay holds no pages, registers or history keys here, so all three planes end in one
  // answer.
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].contains("history"));
  EXPECT_EQ(sent[0]["history"]["keys_only"], true);
  EXPECT_TRUE(sent[0]["history"]["after"].is_null());
  EXPECT_TRUE(st_.shared_history_keys_filled);
  // The flag tells a walk that reached its end and found no keys from one that never ran. Whoever
  // reads the empty set below needs it to know which of the two it is.
  EXPECT_TRUE(st_.relay_history_keys_filled);
  EXPECT_TRUE(st_.relay_history_keys.empty());
  EXPECT_TRUE(st_.history_capture.has_value());
}

TEST_F(InboundSweepTest, TheHistoryPlaneFollowsItsCursorAndRefusesOneThatStands) {
  with_history();
  // Both answers carry this same plane. The first time its `next` is an advance from the start;
  // the second time it equals the position just asked for and is refused.
  const nlohmann::json plane = {{"capture", 3},
                                {"next", {{"actor", 5}, {"seq", 2}}},
                                {"keys", {{{"actor", 5}, {"seq", 1}}, {{"actor", 5}, {"seq", 2}}}}};
  // The page plane has no `next` and the register plane ends in the first answer, so the history
  // plane alone causes the second request, and only that one needs scripting again.
  script({answer({{"capture", 7}, {"assets", {{"capture", 3}}}, {"history", plane}}),
          answer({{"capture", 7}, {"history", plane}})});
  const std::size_t before = batch_count();
  auto swept = sweep();
  EXPECT_EQ(message_of(swept),
            "sync error: the relay did not advance the history sweep walk cursor");
  const auto sent = batches(before);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["history"]["capture"], 3);
  EXPECT_EQ(sent[1]["history"]["from"], (nlohmann::json{{"actor", 5}, {"seq", 2}}));

  // A plane that leaves out its part of the answer.
  script({answer({{"capture", 7}, {"assets", {{"capture", 3}}}})});
  // As history is on, the request asked for this plane, and its absence is an error. Taking it for
  // an empty plane would mark the relay's keys as known when they are not.
  EXPECT_EQ(message_of(sweep()), "sync error: sweep response carries no history plane");
}

TEST_F(InboundSweepTest, AFailedHistorySnapshotSweepsWithoutThePlane) {
  with_history();
  auto path = history::db::history_db_path(data_.path() / "data", kLocal);
  ASSERT_TRUE(path);
  // A folder where the store's file belongs: it cannot be opened.
  std::filesystem::create_directories(*path);
  // Has to exist before the sweep to catch its warning.
  log::CaptureLog log;
  const std::size_t before = batch_count();
  auto swept = sweep();
  ASSERT_TRUE(swept) << message_of(swept);
  const auto warned = log.with_message(run::legs_in::kNoSnapshot);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("local_id"), std::string(kLocal));
  // The sweep still succeeds: an unreadable history store costs only its own plane, and pages and
  // registers go on. The two flags below stay false so that the empty key sets are not taken for
  // complete ones.
  for (const auto& body : batches(before)) EXPECT_FALSE(body.contains("history"));
  EXPECT_FALSE(st_.shared_history_keys_filled);
  EXPECT_FALSE(st_.relay_history_keys_filled);
}

TEST_F(InboundSweepTest, RegisteredPagesTheRelayDoesNotKnowAreArmedForReshipping) {
  // Own frames, not resident, a gc checkpoint: armed at 0, republished.
  const db::PageId kept = db_->ensure_page_id(kLocal, "kept.md").value();
  store_own_frames(kept, 1, 3);
  ASSERT_TRUE(exec("INSERT INTO sync_gc (page, cut, floor, state) VALUES (x'" +
                   sync_protocol::hex_lower(kept) + "', x'00', x'00', x'00')"));
  // No own frames: unsettled only.
  const db::PageId bare = db_->ensure_page_id(kLocal, "bare.md").value();

  auto swept = sweep();
  ASSERT_TRUE(swept) << message_of(swept);
  EXPECT_EQ(st_.unsettled_set, (std::set<db::PageId>{kept, bare}));
  const std::string kept_hex = sync_protocol::hex_lower(kept);
  // The literal 100 has to equal kOwn, under which store_own_frames wrote the rows. Re-shipping
  // takes frames above the floor, so a floor of 0 covers all three, seqs 1 to 3.
  EXPECT_EQ(query("SELECT reship_from FROM sync_confirmed WHERE actor = 100 AND page = x'" +
                  kept_hex + "'"),
            "0\n");
  EXPECT_EQ(query("SELECT COUNT(*) FROM sync_confirmed WHERE page = x'" +
                  sync_protocol::hex_lower(bare) + "'"),
            "0\n");
  // No page filter, so the result also shows that `bare` was not queued for republishing.
  EXPECT_EQ(query("SELECT lower(hex(page)) FROM sync_republish"), kept_hex + "\n");
}

TEST_F(InboundSweepTest, ARegistryBehindIsFetchedAndOwnFramesTheRelayLacksPushed) {
  peer_registry(1, generation_);
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    const auto reg = register_of(page_no(seq), "own/" + std::to_string(seq) + ".md", kOwn, seq);
    // These three register frames are sealed and stored here but never sent, which makes the
    // relay's count for this device 0.
    auto framed = db::frames::seal_register_frame(generation_, kVault, kOwn, seq, reg);
    ASSERT_TRUE(db_->store_registry_frame(kLocal, kOwn, seq, framed.frame, reg));
  }
  auto restored =
      registry::restore_registry_replica(*db_, kLocal, kVault, folder_, kOwn, generation_);
  ASSERT_TRUE(restored) << message_of(restored);
  // Must happen before the sweep, which gets replica_ and compares its version vector with the
  // relay's. The replica from the fixture does not know the frames just stored.
  replica_ = std::move(*restored);

  auto swept = sweep();
  ASSERT_TRUE(swept) << message_of(swept);
  ASSERT_TRUE(swept->registry_behind);
  EXPECT_EQ(swept->registry_server_vv.counter(kOwn), 0u);
  // Counted anew after the sweep, so that sent[0] is the first request of close_sweep.
  const std::size_t before = batch_count();
  registry::IntakeReport leg, round;
  // Continues from the sweep's outcome: registry_server_vv says what the relay has, from which
  // follow both what to fetch and which own frames to push.
  auto ended = with_relay([&](relay_client::RoundRelay& relay) {
    return run::legs_in::close_sweep(*ctx_, relay, replica_, *swept, leg, round);
  });
  ASSERT_TRUE(ended) << message_of(ended);
  EXPECT_EQ(*ended, leg::LegEnd::Continue);
  const auto sent = batches(before);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["mode"], "targeted");
  EXPECT_EQ(replica_.version_vector.counter(kPeer), 1u);
  // Asks the relay itself instead of trusting the local state, so a count of 3 means that the
  // frames arrived. The peer's 1 shows that the push left its log as it was.
  auto served = with_relay(
      [&](relay_client::RoundRelay& relay) { return registry::probe_served_vv(relay, kVault); });
  ASSERT_TRUE(served) << message_of(served);
  EXPECT_EQ(served->counter(kOwn), 3u);
  EXPECT_EQ(served->counter(kPeer), 1u);
}

// ---- Re-shipping own frames ----

class ReshipOwnFramesTest : public InboundSweepTest {
 protected:
  // Makes a replica by hand, without the database, so stored frames and pending ones can be set
  // apart from each other. The outbound queue keeps the order given, sorted or not.
  replica::PageReplica pending(std::initializer_list<std::uint64_t> seqs) {
    replica::PageReplica r{.engine = sync_engine::Engine::create(kOwn).value()};
    r.actor = kOwn;
    r.vault = kVault;
    r.page = page_;
    for (std::uint64_t seq : seqs) r.outbound.push_back(own_frame(page_, seq));
    return r;
  }
  // Keeps the queue's order, so comparing with the expected list checks order and duplicates along
  // with membership.
  static std::vector<std::uint64_t> seqs(const replica::PageReplica& r) {
    std::vector<std::uint64_t> out;
    for (const auto& e : r.outbound) out.push_back(e.seq);
    return out;
  }
  const db::PageId page_ = page_no(77);
};

TEST_F(ReshipOwnFramesTest, StoredFramesAboveTheFloorJoinThePendingOnesOnceInOrder) {
  store_own_frames(page_, 1, 7);
  // (pending seqs, armed floor, the relay's own count, pending after, floor after)
  struct Case {
    std::vector<std::uint64_t> pending;
    std::optional<std::uint64_t> armed;
    std::uint64_t served;
    std::vector<std::uint64_t> after;
    std::uint64_t floor;
  };
  // The floor is the armed one if there is one, else the relay's count. First row: floor 4, so 5,
  // 6 and 7 are due, and the pending 5 is not doubled. Second row: the same from an unsorted
  // queue. Third: armed at 2, which wins over the relay's 6, so 3 to 7 go again. Fourth: floor 7,
  // nothing is above it.
  const std::vector<Case> cases = {
      {{5}, std::nullopt, 4, {5, 6, 7}, 4},
      {{7, 5}, std::nullopt, 4, {5, 6, 7}, 4},
      {{}, 2, 6, {3, 4, 5, 6, 7}, 2},
      {{}, std::nullopt, 7, {}, 7},
  };
  for (const Case& c : cases) {
    replica::PageReplica r = pending({});
    // Filled in a loop because pending() takes an initializer list, which cannot be made from the
    // case's vector.
    for (std::uint64_t seq : c.pending) r.outbound.push_back(own_frame(page_, seq));
    r.reship_from = c.armed;
    relay_client::VersionVector served;
    served.record(kOwn, c.served);
    ASSERT_TRUE(run::legs_in::reship_own_frames(r, *db_, kLocal, served));
    EXPECT_EQ(seqs(r), c.after) << c.served;
    EXPECT_EQ(r.reship_from, c.floor);
  }
  // One row remains, overwritten by each case. The third case had stored 2, and the fourth still
  // came out at 7, so an unarmed replica takes its floor from the relay's count and not from this
  // table.
  EXPECT_EQ(query("SELECT reship_from FROM sync_confirmed WHERE actor = 100"), "7\n");
}

TEST_F(ReshipOwnFramesTest, AnUndecodableStoredFrameFails) {
  ASSERT_TRUE(exec("INSERT INTO sync_frames (page, actor, seq, frame) VALUES (x'" +
                   sync_protocol::hex_lower(page_) + "', 100, 1, x'09')"));
  replica::PageReplica r = pending({});
  // The empty version vector counts 0 own frames, which puts the floor below seq 1 and forces the
  // stored frame to be read.
  auto done = run::legs_in::reship_own_frames(r, *db_, kLocal, {});
  ASSERT_FALSE(done);
  // Only the start of the message is pinned; the rest is the decoder's own wording.
  EXPECT_TRUE(done.error().message().starts_with("sync error: corrupt stored frame: "))
      << done.error().message();
}

}  // namespace
}  // namespace nolvi::features::sync::drive
