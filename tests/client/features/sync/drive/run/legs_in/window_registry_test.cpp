// The registry window against a real relay on loopback: what it asks for,
// how it follows the relay's continuations, that it applies nothing short
// of a whole window; the stop when no registry frame opens under the key;
// and the reconciliation of the registry replica with the local registry.

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "tests/client/features/sync/drive/run/legs_in_fixture.hpp"

namespace nolvi::features::sync::drive {
namespace {

using relay_client::testing::message_of;
using testing::kLocal;
using testing::kOwn;
using testing::kPeer;
using testing::page_no;
using testing::register_of;

// The pair is the actor and seq of the stuck cursor, so it has to agree with kPeer and with the
// seq of 2 given to registry_answer_with_cursor below.
constexpr std::string_view kStall = "the relay's registry window did not advance at (200, 2)";

// Builds an accepted answer that carries no frames but still names a cursor to continue from.
// Sending it twice gives a relay that keeps promising more without moving on.
std::string registry_answer_with_cursor(std::uint64_t actor, std::uint64_t seq) {
  nlohmann::json page = {{"page", std::vector<int>(16, 0)},
                         {"summary", {{"actors", nlohmann::json::object()}}},
                         {"server_vv", nlohmann::json::object()},
                         {"has_snapshot", false},
                         {"page_cursor", {{"actor", actor}, {"seq", seq}}}};
  return nlohmann::json{{"verdict", "ok"}, {"pages", {page}}}.dump();
}

class RegistryWindowTest : public testing::LegsInFixture {};

TEST_F(RegistryWindowTest, HaveCountsOwnSeqsBelowTheNextOne) {
  // (next own seq, the own actor's entry in "have"; null: none)
  const std::vector<std::pair<std::uint64_t, nlohmann::json>> cases = {{1, nullptr}, {4, 3}};
  for (const auto& [next, own] : cases) {
    replica_.next_seq = next;
    // Requests pile up in the relay's record over the loop, so each case looks only at those sent
    // after this count.
    const std::size_t before = batch_count();
    auto report = window();
    ASSERT_TRUE(report) << message_of(report);
    const auto sent = batches(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["mode"], "targeted");
    ASSERT_EQ(sent[0]["pages"].size(), 1u);
    const auto& item = sent[0]["pages"][0];
    EXPECT_EQ(item["page"], std::vector<int>(16, 0));
    EXPECT_TRUE(item["continue"].is_null());
    // The window asks for the registry page alone; assets and history must not ride along in its
    // request.
    EXPECT_FALSE(sent[0].contains("assets"));
    EXPECT_FALSE(sent[0].contains("history"));
    const auto& have = item["have"];
    if (own.is_null()) {
      EXPECT_FALSE(have.contains(std::to_string(kOwn))) << have.dump();
    } else {
      EXPECT_EQ(have[std::to_string(kOwn)], own) << have.dump();
    }
  }
}

TEST_F(RegistryWindowTest, ContinuationsAreFollowedAndTheWholeWindowAcceptedOnce) {
  peer_registry(5, generation_);
  // Five frames at two an answer arrive as 2, 2 and 1, which makes the three requests expected
  // below.
  limits({{"page_frames", 2}});
  const std::size_t before = batch_count();
  auto report = window();
  ASSERT_TRUE(report) << message_of(report);
  EXPECT_FALSE(report->unreadable);

  const auto sent = batches(before);
  ASSERT_EQ(sent.size(), 3u);
  // The first request has no cursor to continue from. Each later one carries the cursor of the
  // answer before it, so the two must differ.
  EXPECT_TRUE(sent[0]["pages"][0]["continue"].is_null());
  EXPECT_FALSE(sent[1]["pages"][0]["continue"].is_null());
  EXPECT_FALSE(sent[2]["pages"][0]["continue"].is_null());
  EXPECT_NE(sent[1]["pages"][0]["continue"], sent[2]["pages"][0]["continue"]);
  EXPECT_EQ(replica_.version_vector.counter(kPeer), 5u);
  EXPECT_EQ(replica_.registers.size(), 5u);
  // An accepted window reaches both the in-memory replica and the local registry in the database,
  // so both are checked for the five pages.
  auto paths = db_->registry_paths(kLocal);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->size(), 5u);
}

TEST_F(RegistryWindowTest, AFailedRequestLeavesEveryFrameUnapplied) {
  peer_registry(5, generation_);
  limits({{"page_frames", 2}});
  // Only the second request is refused, so the first has already delivered two good frames. The
  // refusal comes as a verdict in a 200 answer, not as an HTTP error.
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/sync"},
             {"run", "after"},
             {"nth", 2},
             {"status", 200},
             {"body", R"({"verdict":"write_refused"})"}}}}});
  auto report = window();
  ASSERT_FALSE(report);
  EXPECT_EQ(relay_client::untraced(report.error()).kind(), CommandError::Kind::WriteRefused);
  // The two frames from the first answer must be in neither the replica nor the database. A
  // half-applied window would advance the version vector past registers that were never seen.
  EXPECT_TRUE(replica_.version_vector.counts.empty());
  EXPECT_TRUE(replica_.registers.empty());
  auto paths = db_->registry_paths(kLocal);
  ASSERT_TRUE(paths);
  EXPECT_TRUE(paths->empty());
}

TEST_F(RegistryWindowTest, AContinuationThatDoesNotAdvanceEndsTheWindow) {
  const std::string body = registry_answer_with_cursor(kPeer, 2);
  // Two canned answers with the same cursor. The first is followed like any continuation; the
  // second repeats (200, 2) and shows that nothing moved.
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/sync"},
             {"run", "after"},
             {"count", 2},
             {"status", 200},
             {"body", body}}}}});
  const std::size_t before = batch_count();
  auto report = window();
  EXPECT_EQ(message_of(report), "sync error: " + std::string(kStall));
  // Exactly two requests: the repeat is noticed at once, where following it would ask for the same
  // window again and again.
  EXPECT_EQ(batch_count() - before, 2u);
}

TEST_F(RegistryWindowTest, TheRoundsTimeIsCheckedBetweenRequests) {
  peer_registry(3, generation_);
  // One frame an answer makes the window need several requests, so there is a gap between them for
  // the time check to act in.
  limits({{"page_frames", 1}});
  int checks = 0;
  auto report = with_relay([&](relay_client::RoundRelay& round) {
    // Calls the fetch directly in order to pass a time check of its own, which lets the first call
    // through and fails the second. Its error must come back unchanged and end the window with
    // nothing applied.
    return run::legs_in::fetch_registry_window(
        round.scope(), *db_, kVault, generation_, kLocal, replica_, [&]() -> Result<void> {
          if (++checks == 2) return std::unexpected(CommandError::sync("late"));
          return {};
        });
  });
  EXPECT_EQ(message_of(report), "sync error: late");
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(replica_.registers.empty());
}

TEST_F(RegistryWindowTest, TheRoundRunsOutOfTimeAtItsBudget) {
  // An invented start time, with the clock replaced below, so the test never waits and does not
  // depend on how fast it runs.
  const auto started = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  budget_.started = started;
  // (elapsed, out of time)
  for (const auto& [elapsed, late] : std::vector<std::pair<std::chrono::seconds, bool>>{
           {std::chrono::seconds(119), false}, {std::chrono::seconds(120), true}}) {
    // The time is captured by value because the clock stays in inputs_ after this turn of the
    // loop, when the loop's own variables are gone.
    inputs_->clock = [&, at = started + elapsed] { return at; };
    auto checked = run::legs_in::check_round_time(*ctx_);
    // message_of gives "ok" for a result without an error, so one comparison serves both cases.
    EXPECT_EQ(message_of(checked), late ? "sync error: " + std::string(leg::kOutOfTime) : "ok");
  }
}

// ---- The unreadable-key stop ----

class KeyStopTest : public testing::LegsInFixture {
 protected:
  // The relay lists the vault as superseded by a bound successor.
  void supersede() {
    // Three requests that build on each other: create the root, bind the successor vault to that
    // root, then mark kVault as superseded by the successor. The order matters because each later
    // request names what the one before it set up.
    const db::VaultId successor = relay_client::testing::id(0x0b);
    const db::VaultId root = relay_client::testing::id(0x0c);
    const auto hex = [](const db::VaultId& v) { return sync_protocol::session::id_hex(v); };
    httplib::Client http(relay().url());
    httplib::Headers h = writer_headers();
    h.emplace("nolvi-key-epoch", "0");
    h.emplace("nolvi-kit-generation", "0");
    auto put = http.Put("/roots/" + hex(root), h,
                        nlohmann::json{{"blob", {9}},
                                       {"kit_wrap", nlohmann::json::array()},
                                       {"certificate", nullptr},
                                       {"founding", nullptr}}
                            .dump(),
                        "application/json");
    // The result is empty when no answer came at all, so it is tested before the status is read,
    // and again when the message is built.
    ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");
    // Starts again from the writer's headers, since the bind needs a different set from the one
    // used for the root.
    httplib::Headers bind = writer_headers();
    bind.emplace("nolvi-key-epoch", "0");
    bind.emplace("nolvi-vault-write", std::string(64, 'c'));
    bind.emplace("nolvi-vault-root", hex(root));
    auto bound = http.Put("/vaults/" + hex(successor) + "/root", bind,
                          nlohmann::json{{"root", std::vector<int>(root.begin(), root.end())},
                                         {"key_source", "derived"}}
                              .dump(),
                          "application/json");
    ASSERT_TRUE(bound && bound->status == 200) << (bound ? bound->body : "no answer");
    auto moved = http.Post(
        "/vaults/" + hex(kVault) + "/supersede", writer_headers(),
        nlohmann::json{{"successor", std::vector<int>(successor.begin(), successor.end())},
                       {"certificate", {1}}}
            .dump(),
        "application/json");
    ASSERT_TRUE(moved && moved->status == 200) << (moved ? moved->body : "no answer");
  }

  Result<leg::LegEnd> stop() {
    // The guard keeps the relay client locked for the whole call, as the stop may send a request
    // of its own through it.
    auto guard = relay_client_->lock();
    return run::legs_in::unreadable_key_stop(state_, kLocal, kVault, *guard);
  }

  // Returns a copy, so it must be called again after each stop to see the flags that stop has set.
  state::VaultSyncEntry entry() { return state_.clone_vault_entry(kLocal).value(); }
};

TEST_F(KeyStopTest, FramesUnderAnotherKeyStopTheRoundAndANamedSuccessorIsOfferedOnce) {
  sync_protocol::Key other;
  other.data()[0] = 0x99;
  // The frames are sealed under a key that differs from the one the window reads with. That is no
  // error of the window: it succeeds and reports unreadable, and the caller is left to run the
  // stop.
  peer_registry(2, other);
  auto report = window();
  ASSERT_TRUE(report) << message_of(report);
  EXPECT_TRUE(report->unreadable);

  supersede();
  log::CaptureLog log;
  auto ended = stop();
  ASSERT_TRUE(ended) << message_of(ended);
  // Stop is an ordinary result. What the user has to know is kept in the two vault flags, which
  // outlast the round.
  EXPECT_EQ(*ended, leg::LegEnd::Stop);
  EXPECT_TRUE(entry().vault_key_mismatch);
  EXPECT_TRUE(entry().vault_lineage_replaced);
  EXPECT_EQ(log.with_message("the relay names a successor for this generation — offering a "
                             "rejoin, not a restart")
                .size(),
            1u);
  EXPECT_EQ(log.with_message(run::legs_in::kUnreadableVault).size(), 1u);

  // The next round's stop asks the relay nothing: the offer stands.
  const std::size_t listed = sent("GET", "/vaults").size();
  // The lineage flag set by the first stop is what spares the second one the vault list. The
  // warning about the unreadable vault is still logged each time, which is why its count rises to
  // 2 while the request count stays the same.
  ASSERT_TRUE(stop());
  EXPECT_EQ(sent("GET", "/vaults").size(), listed);
  EXPECT_EQ(log.with_message(run::legs_in::kUnreadableVault).size(), 2u);
}

TEST_F(KeyStopTest, AFailedVaultListStillStops) {
  // The fault lasts for 20 requests, so a repeated try would meet it as well.
  faults({{"rules",
           {{{"method", "GET"},
             {"path", "/vaults"},
             {"count", 20},
             {"status", 500},
             {"body", "{}"}}}}});
  log::CaptureLog log;
  auto ended = stop();
  ASSERT_TRUE(ended) << message_of(ended);
  EXPECT_EQ(*ended, leg::LegEnd::Stop);
  // The mismatch is known without asking the relay and is recorded anyway. Whether a successor
  // exists could not be learned, so no rejoin is offered.
  EXPECT_TRUE(entry().vault_key_mismatch);
  EXPECT_FALSE(entry().vault_lineage_replaced);
  const auto warned = log.with_message(run::legs_in::kUnreadableVault);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("local_id"), std::string(kLocal));
}

// ---- Reconciliation ----

using ReplicaReconcileTest = testing::LegsInFixture;

TEST_F(ReplicaReconcileTest, OnlyRegistersTheLocalRegistryLacksGoToTheIntake) {
  // Equal to the stored register at its path: skipped.
  const db::PageId same = page_no(1);
  const auto same_reg = register_of(same, "a.md", kPeer, 10);
  ASSERT_TRUE(db_->apply_registry_entry(kLocal, "a.md", same,
                                        sync_mappings_wire::codec::encode_register(same_reg),
                                        std::nullopt, std::nullopt, std::nullopt));
  // Stored, but older than the replica's: applied.
  const db::PageId older = page_no(2);
  // The stored stamp is 10 and the replica's is 20 for the same page and path. Having some
  // register at the path is therefore not enough to skip it; the two must be equal.
  const auto old_reg = register_of(older, "b.md", kPeer, 10);
  ASSERT_TRUE(db_->apply_registry_entry(kLocal, "b.md", older,
                                        sync_mappings_wire::codec::encode_register(old_reg),
                                        std::nullopt, std::nullopt, std::nullopt));
  // No registered path: applied.
  const db::PageId fresh = page_no(3);
  replica_.registers[same] = same_reg;
  replica_.registers[older] = register_of(older, "b.md", kPeer, 20);
  replica_.registers[fresh] = register_of(fresh, "c.md", kPeer, 10);

  auto report = run::legs_in::reconcile_replica_registers(replica_, *db_, kLocal, generation_);
  ASSERT_TRUE(report) << message_of(report);
  // An equal register handed to the intake would come back refused.
  EXPECT_TRUE(report->refused.empty());
  EXPECT_EQ(db_->page_id_for_path(kLocal, "c.md").value(), fresh);
  auto b = registry::load_page_register(*db_, kLocal, "b.md");
  ASSERT_TRUE(b && *b);
  // A stamp of 20 shows that the newer register replaced the stored one.
  EXPECT_EQ((*b)->stamp.physical, 20u);
}

TEST_F(ReplicaReconcileTest, AStoredRegisterMissingOrUnreadableIsMetAsBefore) {
  // The local row at "a.md" is rewritten to each case after the page is
  // registered with the replica's own register; the whole registry is read
  // in one statement, and none of these may read as "equal, skip".
  struct Case {
    std::string_view what;
    std::string_view sql;    // run over the registered row
    std::string_view error;  // empty: the replica's register is applied
  };
  // A missing register is simply filled in from the replica. Damaged ones must surface as errors,
  // since treating them as missing would overwrite the row and hide the damage. The last case
  // works because SQLite lets a text value sit in the blob column.
  const std::vector<Case> cases = {
      {"no register at the path", "DELETE FROM sync_page_registers WHERE path = 'a.md'", ""},
      {"a register that does not decode",
       "UPDATE sync_page_registers SET blob = x'ff00' WHERE path = 'a.md'",
       "corrupt local register for a.md"},
      {"a register stored as text", "UPDATE sync_page_registers SET blob = 'x' WHERE path = 'a.md'",
       "Invalid column type Text"},
  };
  const db::PageId page = page_no(1);
  const auto reg = register_of(page, "a.md", kPeer, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    // Both tables are emptied first, as the previous case left its altered row behind. The
    // register is then applied in the normal way, and only after that does the case's own
    // statement change it.
    ASSERT_TRUE(db_->with_conn_write(kLocal, [&](sqlstore::Connection& conn) -> Result<void> {
      if (auto r = conn.exec("DELETE FROM page_registry; DELETE FROM sync_page_registers"); !r)
        return std::unexpected(db::connection::store_error(r.error()));
      return {};
    }));
    ASSERT_TRUE(db_->apply_registry_entry(kLocal, "a.md", page,
                                          sync_mappings_wire::codec::encode_register(reg),
                                          std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(db_->with_conn_write(kLocal, [&](sqlstore::Connection& conn) -> Result<void> {
      if (auto r = conn.exec(c.sql); !r)
        return std::unexpected(db::connection::store_error(r.error()));
      return {};
    }));
    replica_.registers.clear();
    // The replica holds the very register that was stored, so without the change made above it
    // would count as equal and be skipped.
    replica_.registers[page] = reg;

    auto report = run::legs_in::reconcile_replica_registers(replica_, *db_, kLocal, generation_);
    if (!c.error.empty()) {
      ASSERT_FALSE(report);
      EXPECT_NE(report.error().message().find(c.error), std::string::npos)
          << report.error().message();
      // A failed report has no value to look at, so the checks for an applied register are left
      // out.
      continue;
    }
    ASSERT_TRUE(report) << message_of(report);
    auto stored = registry::load_page_register(*db_, kLocal, "a.md");
    ASSERT_TRUE(stored && *stored) << c.what;
    // Compares the whole register, not just its page or stamp, with the one the replica holds.
    EXPECT_TRUE(**stored == reg);
  }
}

TEST_F(ReplicaReconcileTest, ASweepCloseWithTheRegistryCurrentSettlesTheVault) {
  // The replica knows a register that the local registry lacks, so the close has something to
  // reconcile before it may call the vault settled.
  replica_.registers[page_no(3)] = register_of(page_no(3), "c.md", kPeer, 10);
  registry::IntakeReport leg, round;
  auto ended = with_relay([&](relay_client::RoundRelay& relay) {
    return run::legs_in::close_sweep(*ctx_, relay, replica_, {}, leg, round);
  });
  ASSERT_TRUE(ended) << message_of(ended);
  EXPECT_EQ(*ended, leg::LegEnd::Continue);
  EXPECT_EQ(db_->page_id_for_path(kLocal, "c.md").value(), page_no(3));
  // The missing register came from the replica alone, without a single sync request to the relay.
  EXPECT_EQ(batch_count(), 0u);
  auto beat = state_.heartbeat.lock();
  // The settled mark lives in the shared heartbeat state, which is read here under its lock.
  EXPECT_TRUE(beat->registry_settled.contains(kLocal));
}

}  // namespace
}  // namespace nolvi::features::sync::drive
