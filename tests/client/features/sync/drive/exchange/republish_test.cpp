// Parked republishes against a real relay on loopback: the probe's three
// answers (empty slot, a slot that has not moved, a slot that moved), the
// references it cannot take, and the fold of the relay's record into this
// device's checkpoint.

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "sync-engine/engine.hpp"
#include "sync-mappings-wire/snapshot.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"
#include "tests/client/features/sync/replica/support.hpp"

namespace nolvi::features::sync::drive::exchange::testing {
namespace {

using relay_client::testing::id;
using relay_client::testing::message_of;
using sync_protocol::Bytes;

// `kA` and `kB` write the op histories; `kOwn` is the probing device and writes none of the ops.
constexpr db::ActorId kA = 10;
constexpr db::ActorId kB = 20;
constexpr db::ActorId kOwn = 99;

// The libsodium length macro counts the terminating zero, so the string starts one byte too long
// and is cut back afterwards: 3 input bytes reserve 5 characters and keep 4.
std::string base64(const Bytes& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

relay_client::VersionVector vv(std::map<std::uint64_t, std::uint64_t> counts) {
  return relay_client::VersionVector{std::move(counts)};
}

// The engine snapshot of the writers' first ops, encoded as a checkpoint.
Bytes snapshot_of(const std::vector<std::vector<sync_engine::OpRecord>>& writers) {
  // The engine belongs to `kOwn`, so the writers' ops come in through `receive` as another actor's
  // would, each writer's in its own order.
  sync_engine::Engine engine = std::move(*sync_engine::Engine::create(kOwn));
  for (const auto& ops : writers)
    for (const auto& op : ops) EXPECT_TRUE(engine.receive(op, 1, true));
  return sync_mappings_wire::codec::encode_snapshot(engine.snapshot());
}

std::vector<sync_engine::OpRecord> ops_of(db::ActorId actor, std::size_t n) {
  return replica::test::writer_ops(actor, n);
}

class ParkedRepublishTest : public relay_client::testing::VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    for (std::size_t i = 0; i < key_.size(); ++i) key_.data()[i] = static_cast<std::uint8_t>(i);
  }

  void park(const db::PageId& page, const relay_client::VersionVector& refused) {
    // Queueing makes the republish owed; parking then holds it back and records the cut the relay
    // refused. The probe later compares that cut with the relay's slot.
    ASSERT_TRUE(store_.db->queue_republish("v1", page));
    ASSERT_TRUE(store_.db->park_republish("v1", page, refused));
  }

  // Puts the relay's compaction slot of `page` at `cut` holding `state`
  // sealed under the page key; no cut leaves the reference without one.
  void relay_holds(const db::PageId& page, std::optional<relay_client::VersionVector> cut,
                   const Bytes& state = Bytes{1, 2, 3}) {
    // The nonce is fixed, and the same one has to go into the request body, or the probe could not
    // open the sealed state.
    sync_protocol::Nonce nonce{};
    nonce.fill(3);
    // The cut is sealed together with the state, so the cut sent below must be the same one.
    // Without a cut an empty map is sealed and the field is left out of the body.
    const Bytes sealed = sync_protocol::seal::seal_compaction(
        key_, nonce, kVault, page,
        cut ? cut->counts : std::map<sync_engine::ActorId, std::uint64_t>{}, state);
    nlohmann::json body{{"vault", std::vector<int>(16, 1)},
                        {"page", std::vector<int>(page.begin(), page.end())},
                        {"kind", "compaction"},
                        {"nonce", std::vector<int>(nonce.begin(), nonce.end())},
                        {"ciphertext", std::vector<int>(sealed.begin(), sealed.end())}};
    if (cut) {
      // JSON object keys are strings, so a cut of {10: 128} is sent as {"10": 128}.
      nlohmann::json c = nlohmann::json::object();
      for (const auto& [a, n] : cut->counts) c[std::to_string(a)] = n;
      body["cut"] = c;
    }
    httplib::Client hooks(relay().url());
    auto res = hooks.Post("/_test/slots", body.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  // Takes the parked list from the database right before probing, so each probe sees what earlier
  // steps left there.
  Result<void> probe(relay_client::RelayClient& c) {
    auto parked = republish::parked_republishes(*store_.db, "v1");
    EXPECT_TRUE(parked) << message_of(parked);
    relay_client::RoundRelay round(c, tally_, write_, kRoot);
    return republish::unpark_probe(round, *store_.db, "v1", pages_, kVault, kOwn, key_,
                                   parked ? *parked : std::vector<republish::ParkedRepublish>{});
  }

  // The page's sync_republish row: "parked|refused cut", or "none".
  std::string row(const db::PageId& page) {
    // A parked page gives "parked " and then "actor:count " for each counter, with the trailing
    // space kept: "parked 10:128 ". An empty cut gives just "parked ". A page that is queued but
    // not parked gives "owed".
    auto parked = republish::parked_republishes(*store_.db, "v1");
    EXPECT_TRUE(parked);
    for (const auto& p : *parked) {
      if (p.page != page) continue;
      std::string cut;
      for (const auto& [a, n] : p.refused.counts)
        cut += std::to_string(a) + ":" + std::to_string(n) + " ";
      return "parked " + cut;
    }
    auto owed = store_.db->republish_owed("v1", page);
    return owed && *owed ? "owed" : "none";
  }

  // Also false when the list cannot be read.
  bool failed(const db::PageId& page) {
    auto list = store_.db->failed_pages("v1");
    return list && std::find(list->begin(), list->end(), page) != list->end();
  }

  db::test::Fixture store_;
  state::PageMap pages_;
  sync_protocol::Key key_;
};

// All three pages were refused at {10: 128}, so the relay's slot alone makes the difference. An
// unchanged slot would refuse again and the page stays parked; an empty or changed one is worth
// another try.
TEST_F(ParkedRepublishTest, TheRelaysSlotDecides) {
  relay_client::RelayClient c = signed_in();
  park(id(2), vv({{kA, 128}}));  // its slot is empty
  park(id(3), vv({{kA, 128}}));  // its slot has not moved
  park(id(4), vv({{kA, 128}}));  // its slot moved; no local checkpoint
  relay_holds(id(3), vv({{kA, 128}}));
  // Actor 10 stands where it did; the one op of actor 20 is enough for the slot to count as moved.
  relay_holds(id(4), vv({{kA, 128}, {kB, 1}}));

  // Captures errors only, so the empty log below means that no page failed, not that nothing was
  // logged.
  log::CaptureLog logs(*log::Filter::parse("error"));
  auto probed = probe(c);
  ASSERT_TRUE(probed) << message_of(probed);
  EXPECT_EQ(row(id(2)), "owed");
  EXPECT_EQ(row(id(3)), "parked 10:128 ");
  EXPECT_EQ(row(id(4)), "owed");
  EXPECT_TRUE(logs.events().empty());
  // Bytes reserved for the downloads must all be given back once the probe ends; a leftover here
  // would shrink the budget of later transfers.
  EXPECT_EQ(relay_client::in_flight_bytes.load(), 0);
}

TEST_F(ParkedRepublishTest, AReferenceWithoutACutIsRejected) {
  relay_client::RelayClient c = signed_in();
  park(id(2), vv({{kA, 128}}));
  // The slot probe answers a record whose reference carries no cut.
  sync_protocol::compact::Writer w(1);
  w.count(1);
  w.fixed(id(2));
  w.variant(1);
  w.variant(1);
  w.tag(true);
  w.variant(1);
  w.fixed(id(9));
  w.u64(40);
  // The missing cut that the test is about; the rest of the record is there to make it readable up
  // to this point.
  w.optional_u64_map(std::nullopt);
  w.fixed(sync_protocol::Nonce{});
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/vaults/" + sync_protocol::session::id_hex(kVault) + "/blobs/read"},
             {"status", 200},
             {"body_base64", base64(w.take())}}}}});
  log::CaptureLog logs;
  auto probed = probe(c);
  // A bad reference costs its page, not the probe: the call succeeds, while the page is listed as
  // failed and stays parked at its old cut.
  ASSERT_TRUE(probed) << message_of(probed);
  auto lines = logs.with_message("un-park probe rejected the relay's compaction ref");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("error"), "sync error: relay named page " +
                                         sync_protocol::session::id_hex(id(2)) +
                                         " a compaction ref with no cut");
  EXPECT_TRUE(failed(id(2)));
  EXPECT_EQ(row(id(2)), "parked 10:128 ");
}

TEST_F(ParkedRepublishTest, FoldsTheRelaysRecordIntoTheCheckpoint) {
  relay_client::RelayClient c = signed_in();
  const auto a = ops_of(kA, 200);
  const auto b = ops_of(kB, 70);
  // The checkpoint holds 150 ops of actor 10 and all 70 of actor 20. The relay's record below has
  // 200 of actor 10 and none of 20, so each side holds ops the other lacks.
  ASSERT_TRUE(store_.db->store_gc("v1", id(2), vv({{kA, 150}, {kB, 70}}), vv({{kA, 128}, {kB, 64}}),
                                  snapshot_of({{a.begin(), a.begin() + 150}, b})));
  park(id(2), vv({{kA, 150}, {kB, 70}}));
  relay_holds(id(2), vv({{kA, 200}}), snapshot_of({a}));
  // Frames on both sides of the new floor.
  for (const auto& [actor, seq] :
       std::vector<std::pair<int, int>>{{kA, 190}, {kA, 192}, {kA, 193}, {kB, 64}, {kB, 65}}) {
    ASSERT_TRUE(db::test::exec(*store_.db,
                               "INSERT INTO sync_frames (page, actor, seq, frame) "
                               "VALUES (x'02020202020202020202020202020202', " +
                                   std::to_string(actor) + ", " + std::to_string(seq) +
                                   ", x'00')"));
  }

  auto probed = probe(c);
  ASSERT_TRUE(probed) << message_of(probed);
  EXPECT_EQ(row(id(2)), "owed");
  EXPECT_FALSE(failed(id(2)));
  auto stored = store_.db->gc_cut_floor("v1", id(2));
  ASSERT_TRUE(stored && *stored);
  // The new cut takes the higher count of each actor: 200 from the relay over 150 here, and 70,
  // which only this device has.
  EXPECT_EQ((*stored)->first, vv({{kA, 200}, {kB, 70}}));
  // The floor is the cut rounded down to a multiple of 64: 200 gives 3 * 64 = 192 and 70 gives 64.
  EXPECT_EQ((*stored)->second, vv({{kA, 192}, {kB, 64}}));
  auto frontier = store_.db->frontier("v1", id(2));
  ASSERT_TRUE(frontier && *frontier);
  EXPECT_EQ(**frontier, vv({{kA, 200}, {kB, 70}}));
  // Frames up to and including the floor are dropped: 190 and 192 of actor 10, and 64 of actor 20.
  // The first frame above each floor stays.
  EXPECT_EQ(db::test::query(*store_.db, "v1", "SELECT actor, seq FROM sync_frames ORDER BY actor"),
            "10|193\n20|65\n");
  auto checkpoint = store_.db->gc_checkpoint("v1", id(2));
  ASSERT_TRUE(checkpoint && *checkpoint);
  // The joined state must still be readable in the stored form, since it replaces the checkpoint
  // that was there.
  auto joined = db::drive::decode_stored_compaction((*checkpoint)->state);
  ASSERT_TRUE(joined) << message_of(joined);
  EXPECT_EQ(relay_client::in_flight_bytes.load(), 0);
}

TEST_F(ParkedRepublishTest, AnotherOpHistoryIsReparkedAtTheRelaysCut) {
  relay_client::RelayClient c = signed_in();
  const auto a = ops_of(kA, 10);
  // The same actor's first op as a block of another id: another history.
  sync_engine::Engine other = std::move(*sync_engine::Engine::create(kA));
  // Committed as actor 10's first op, so it takes the same place in the history as the first op in
  // `a` but has different content. No join can hold both.
  auto created =
      other.commit_local(1, sync_engine::CreateBlock{77, sync_engine::Parent::root(),
                                                     *sync_engine::Pos::between({}, {}, kA), "p"});
  ASSERT_TRUE(created);
  ASSERT_TRUE(store_.db->store_gc("v1", id(2), vv({{kA, 10}}), vv({}), snapshot_of({a})));
  park(id(2), vv({{kA, 10}}));
  // The slot is at 12, past the refused 10, so the probe goes on to attempt the fold.
  relay_holds(id(2), vv({{kA, 12}}), snapshot_of({{*created}}));

  log::CaptureLog logs;
  auto probed = probe(c);
  ASSERT_TRUE(probed) << message_of(probed);
  auto lines = logs.with_message(
      "a parked republish could not fold in the relay's record; the page stays parked with its "
      "data intact and re-probes when the relay moves again");
  ASSERT_EQ(lines.size(), 1u);
  // Matches up to the opening bracket only; the detail inside it is left free.
  EXPECT_NE(lines[0].field("error")->find(
                "page " + sync_protocol::session::id_hex(id(2)) +
                ": the relay's compaction record and this device's checkpoint are not two views "
                "of one op history ("),
            std::string::npos)
      << *lines[0].field("error");
  // The recorded cut moves from 10 to the relay's 12. Left at 10, the slot would look moved on
  // every probe and the same fold would fail each time.
  EXPECT_EQ(row(id(2)), "parked 10:12 ");
  EXPECT_TRUE(failed(id(2)));
  auto stored = store_.db->gc_cut_floor("v1", id(2));
  ASSERT_TRUE(stored && *stored);
  // The failed fold leaves this device's checkpoint at its own cut.
  EXPECT_EQ((*stored)->first, vv({{kA, 10}}));
  EXPECT_EQ(relay_client::in_flight_bytes.load(), 0);
}

TEST_F(ParkedRepublishTest, ParkingAfterARefusalTakesTheStoredCut) {
  ASSERT_TRUE(store_.db->queue_republish("v1", id(2)));
  ASSERT_TRUE(compaction::park_after_refusal(*store_.db, "v1", id(2)));
  // Without a stored checkpoint there is no cut to record, so the page is parked with an empty
  // one.
  EXPECT_EQ(row(id(2)), "parked ");
  ASSERT_TRUE(store_.db->store_gc("v1", id(2), vv({{kA, 70}}), vv({{kA, 64}}), Bytes{1}));
  ASSERT_TRUE(compaction::park_after_refusal(*store_.db, "v1", id(2)));
  // Parking again replaces the recorded cut with the checkpoint's cut of 70, not its floor of 64.
  EXPECT_EQ(row(id(2)), "parked 10:70 ");
  ASSERT_TRUE(republish::unpark_republish(*store_.db, "v1", id(2)));
  // Lifting the park keeps the republish queued, so the page is still due to be sent.
  EXPECT_EQ(row(id(2)), "owed");
}

}  // namespace
}  // namespace nolvi::features::sync::drive::exchange::testing
