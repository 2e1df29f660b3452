// This device's registry frames against a real relay on loopback: the
// probe, the push in runs, the verdicts on a registry upload, the check
// that the relay holds every own frame, and the replica a round restores
// from the stored stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "sync-protocol/bounds.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"

namespace nolvi::features::sync::drive {
namespace {

using sync_protocol::Envelope;

// Both ids fit in one byte, which register_for relies on to keep the two devices' pages apart.
constexpr db::ActorId kOwn = 100;
constexpr db::ActorId kPeer = 200;

// Gives the error's own text when it has one and message() otherwise, read from the untraced error
// so the tests can compare exact sentences or their beginnings.
std::string sentence(const CommandError& e) {
  const CommandError& plain = relay_client::untraced(e);
  return plain.text() ? *plain.text() : plain.message();
}

// Builds the same register for the same arguments, so a test can call it again to get the expected
// value. The page id holds the actor in byte 0 and seq in bytes 1 and 2, high byte first: seq 4097
// is 0x1001, giving 0x10 and 0x01. Ids stay distinct up to seq 65,535. The stamp's first part
// grows with seq, and `logical` lets a test push the stamp out of range.
db::PageRegister register_for(std::uint64_t seq, db::ActorId actor, std::uint64_t logical = 0) {
  db::PageId page{};
  page[0] = static_cast<std::uint8_t>(actor);
  page[1] = static_cast<std::uint8_t>(seq >> 8);
  page[2] = static_cast<std::uint8_t>(seq);
  return {{1'000 + seq, logical}, actor, false, page, "p" + std::to_string(seq) + ".md"};
}

// Joins a signed-in relay client to a local store and a replica. Tests write frames into the store
// under "v1", run a registry call through one of the wrappers, and then judge it by the batches
// logged for /sync and by what a new probe says the relay holds.
class RegistryPushTest : public relay_client::testing::VaultFixture {
 protected:
  // The base SetUp runs first because registering the device and signing in both need the relay it
  // prepares.
  void SetUp() override {
    VaultFixture::SetUp();
    root_ = store_.dir.path() / "vault";
    std::filesystem::create_directories(root_);
    replica_.actor = kOwn;
    replica_.vault = kVault;
    replica_.vault_root = root_;
    // The session is this device's: the relay withholds a push only for
    // other devices' registry frames.
    register_device(kOwn, "own");
    relay_client_.emplace(signed_in());
  }

  // Logs a registry frame of `actor` sealed under `key` for `vault`.
  void store_frame(db::ActorId actor, std::uint64_t seq, const db::PageRegister& reg,
                   const db::VaultId& vault = kVault) {
    // `vault` goes into the sealing alone, while the row is always stored under "v1". That is how
    // a test gets a frame that is locally in place but sealed for a different vault.
    auto framed = db::frames::seal_register_frame(generation_, vault, actor, seq, reg);
    ASSERT_TRUE(store_.db->store_registry_frame("v1", actor, seq, framed.frame, reg));
  }
  // Stores frames from..to, both ends included, as raw rows inside one transaction, so thousands
  // of frames do not each pay for a commit. The frame bytes travel as a hex blob literal.
  void own_frames(std::uint64_t from, std::uint64_t to) {
    ASSERT_TRUE(db::test::exec(*store_.db, "BEGIN"));
    for (std::uint64_t seq = from; seq <= to; ++seq) {
      auto reg = register_for(seq, kOwn);
      auto framed = db::frames::seal_register_frame(generation_, kVault, kOwn, seq, reg);
      ASSERT_TRUE(db::test::exec(
          *store_.db, "INSERT INTO sync_frames (page, actor, seq, frame) VALUES (zeroblob(16), " +
                          std::to_string(kOwn) + ", " + std::to_string(seq) + ", x'" +
                          sync_protocol::hex_lower(framed.frame) + "')"));
    }
    ASSERT_TRUE(db::test::exec(*store_.db, "COMMIT"));
  }

  // Each call opens its own RoundRelay on the shared client and sends a batch to /sync, so a test
  // that counts batches has to take its count before probing.
  Result<relay_client::VersionVector> probe() {
    relay_client::RoundRelay round(*relay_client_, tally_, write_, kRoot);
    return registry::probe_served_vv(round, kVault);
  }

  // `served` is what the relay is taken to hold, not what it does hold: the push starts after its
  // counter for kOwn. An empty vector therefore means from seq 1.
  Result<void> push_all(const relay_client::VersionVector& served) {
    relay_client::RoundRelay round(*relay_client_, tally_, write_, kRoot);
    registry::RegistryLane lane{round, *store_.db, "v1", kVault, generation_, std::nullopt};
    return registry::push_registry_frames(lane, kOwn, served, replica_, report_);
  }

  // Takes no served vector, unlike push_all, because the check asks the relay itself before it
  // decides whether to push.
  Result<void> acknowledged() {
    relay_client::RoundRelay round(*relay_client_, tally_, write_, kRoot);
    registry::RegistryLane lane{round, *store_.db, "v1", kVault, generation_, std::nullopt};
    return registry::check_registry_acknowledged(lane, kOwn, replica_, report_);
  }

  // Per batch sent since `from`: whether it was a push, and the first
  // uploaded seq its body names (0 for none).
  std::vector<std::pair<bool, std::uint64_t>> batches_since(std::size_t from) {
    // `from` is an earlier result of batches(), used as an index into the whole request log. A
    // body that mentions registry_at counts as a push.
    std::vector<std::pair<bool, std::uint64_t>> out;
    auto all = sent("POST", "/sync");
    // The [^}] keeps the match inside the first uploaded object, so a seq further along cannot be
    // taken for the first one. Frames in these tests are numbered from 1, which leaves 0 free to
    // mean that nothing was uploaded.
    static const std::regex first_seq(R"re("upload":\[\{[^}]*?"seq":(\d+))re");
    for (std::size_t i = from; i < all.size(); ++i) {
      const std::string body = body_of(all[i]);
      std::smatch m;
      const std::uint64_t seq = std::regex_search(body, m, first_seq) ? std::stoull(m[1].str()) : 0;
      out.emplace_back(body.find("registry_at") != std::string::npos, seq);
    }
    return out;
  }
  std::size_t batches() { return sent("POST", "/sync").size(); }

  db::test::Fixture store_;
  std::filesystem::path root_;
  db::RegistryReplica replica_;
  registry::IntakeReport report_;
  std::optional<relay_client::RelayClient> relay_client_;
};

// 4,097 is two full runs of 2,048 plus one frame, so the runs start at 1, 2,049 and 4,097 and the
// last holds a single frame.
TEST_F(RegistryPushTest, OwnFramesGoUpInRunsFromWhatTheRelayHolds) {
  own_frames(1, 4097);
  auto served = probe();
  ASSERT_TRUE(served) << sentence(served.error());
  EXPECT_EQ(served->counter(kOwn), 0u);
  const std::size_t before = batches();
  ASSERT_TRUE(push_all(*served));
  // Runs of 2,048 from seq 1; the push slicing may cut a run into pieces
  // the relay's request size takes, but never joins two runs.
  const auto pushes = batches_since(before);
  ASSERT_FALSE(pushes.empty());
  std::vector<std::uint64_t> firsts;
  for (const auto& [push, first] : pushes) {
    EXPECT_TRUE(push);
    // Strictly rising first seqs show that the pieces go up in order and that none is sent twice.
    if (!firsts.empty()) {
      EXPECT_GT(first, firsts.back());
    }
    firsts.push_back(first);
  }
  EXPECT_EQ(firsts.front(), 1u);
  EXPECT_EQ(firsts.back(), 4097u);
  // A push that joined the first two runs would carry 2,049 in the middle of a batch, and it would
  // be missing from the firsts.
  EXPECT_NE(std::ranges::find(firsts, 2049u), firsts.end());
  auto after = probe();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->counter(kOwn), 4097u);

  // Nothing owed: one read, nothing sent.
  const std::size_t settled = batches();
  ASSERT_TRUE(push_all(*after));
  EXPECT_EQ(batches(), settled);

  // Held up to 4,000: the push starts after it.
  own_frames(4098, 4100);
  relay_client::VersionVector part = *after;
  // The relay really holds 4,097, so this vector understates it. The push sends 4,001 to 4,100 in
  // one batch, 97 of them already stored there, and the relay must accept the overlap and end at
  // 4,100. It also shows that a run starts right after the served counter, not at a multiple of
  // 2,048.
  part.counts[kOwn] = 4000;
  const std::size_t again = batches();
  ASSERT_TRUE(push_all(part));
  using Sent = std::vector<std::pair<bool, std::uint64_t>>;
  EXPECT_EQ(batches_since(again), (Sent{{true, 4001}}));
  EXPECT_EQ(probe()->counter(kOwn), 4100u);
}

TEST_F(RegistryPushTest, AFailedRunStopsThePush) {
  struct Case {
    std::string name;
    std::function<void()> stored;
    std::string error;
    // How many batches the push sends before it fails: 0 when the failure is found locally, 1 when
    // the relay gives the refusal.
    std::size_t batches;
  };
  const std::vector<Case> cases = {
      {"a stored frame that does not decode",
       [this] {
         // Frame 1 is good and frame 2 is not, yet no batch is expected: the run is decoded before
         // it is sent, so the good frame does not go up alone.
         store_frame(kOwn, 1, register_for(1, kOwn));
         ASSERT_TRUE(db::test::exec(*store_.db,
                                    "INSERT INTO sync_frames (page, actor, seq, frame) VALUES "
                                    "(zeroblob(16), 100, 2, x'090909')"));
       },
       "corrupt stored registry frame: ", 0},
      {"a frame sealed for another vault",
       [this] { store_frame(kOwn, 1, register_for(1, kOwn), relay_client::testing::id(0x55)); },
       "relay refused this device's registry frames (Mismatch); the register push did not land "
       "and is re-shipped by the registry lane's backstop",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use own seq 1, so the rows of the previous case have to go first.
    ASSERT_TRUE(db::test::exec(*store_.db, "DELETE FROM sync_frames"));
    c.stored();
    const std::size_t before = batches();
    auto pushed = push_all({});
    ASSERT_FALSE(pushed);
    // Only the beginning is compared, since the decoding error adds its own detail after the
    // colon.
    EXPECT_TRUE(sentence(pushed.error()).starts_with(c.error)) << sentence(pushed.error());
    // Counted before the probe below, which sends a batch of its own. That probe then shows that
    // nothing landed in either case.
    EXPECT_EQ(batches(), before + c.batches);
    EXPECT_EQ(probe()->counter(kOwn), 0u);
  }
}

TEST_F(RegistryPushTest, TheStorePushesGatheredFramesThroughTheRegistryPush) {
  own_frames(1, 2);
  relay_client::RoundRelay round(*relay_client_, tally_, write_, kRoot);
  registry::RegistryLane lane{round, *store_.db, "v1", kVault, generation_, std::nullopt};
  // One past the two stored frames, as a replica that had issued seqs 1 and 2 would have it.
  replica_.next_seq = 3;
  // Here the store drives the push: it gets the seqs to send and a callback made from the lane,
  // where the other tests call push_registry_frames directly.
  ASSERT_TRUE(store_.db->collect_registry_frames(registry::registry_push(lane, report_), kOwn,
                                                 generation_, "v1", {1, 2}, replica_));
  EXPECT_EQ(probe()->counter(kOwn), 2u);
}

TEST_F(RegistryPushTest, AcknowledgementProbesPushesOnceAndProbesAgain) {
  own_frames(1, 3);
  ASSERT_TRUE(push_all({}));
  std::size_t before = batches();
  ASSERT_TRUE(acknowledged());
  using Sent = std::vector<std::pair<bool, std::uint64_t>>;
  // The relay already holds all three frames, so the first probe settles the check and no push
  // follows.
  EXPECT_EQ(batches_since(before), (Sent{{false, 0}}));

  // The push is answered "ok" and nothing is stored.
  own_frames(4, 5);
  // The check sends a probe first and its push second, so nth 2 hits the push. The script answers
  // in place of the relay, so frames 4 and 5 stay unstored and the second probe still reports 3.
  // An "ok" verdict alone must not count as acknowledgement.
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/sync"},
             {"nth", 2},
             {"status", 200},
             {"body", R"({"verdict":"ok"})"}}}}});
  before = batches();
  auto checked = acknowledged();
  ASSERT_FALSE(checked);
  EXPECT_EQ(sentence(checked.error()),
            "the relay has not acknowledged this device's registry frames; the purge they retire "
            "waits for a later round");
  // A probe, the push the script answered, and a probe.
  const auto answered = batches_since(before);
  ASSERT_EQ(answered.size(), 3u);
  EXPECT_EQ(answered[0], (std::pair<bool, std::uint64_t>{false, 0}));
  EXPECT_EQ(answered[2], (std::pair<bool, std::uint64_t>{false, 0}));
  // A logged rule marks a request answered by the script, which proves that the fault hit the push
  // and not one of the probes.
  EXPECT_FALSE(sent("POST", "/sync")[before + 1]["rule"].is_null());

  // Left to the relay, the next check lands them.
  ASSERT_TRUE(acknowledged());
  EXPECT_EQ(probe()->counter(kOwn), 5u);
}

// ---- Restore ----

TEST_F(RegistryPushTest, RestoreReplaysOwnFramesAndForeignOnesWithinTheFrontier) {
  auto empty =
      registry::restore_registry_replica(*store_.db, "v1", kVault, root_, kOwn, generation_);
  ASSERT_TRUE(empty) << sentence(empty.error());
  // Sequence numbers start at 1, so an empty store restores to 1 as the next free one.
  EXPECT_EQ(empty->next_seq, 1u);
  EXPECT_TRUE(empty->registers.empty());
  EXPECT_TRUE(empty->forest.trees().empty());

  store_frame(kOwn, 1, register_for(1, kOwn));
  // The logical part puts this stamp out of range. The frame still counts towards next_seq and the
  // forest, but its register is set aside in out_of_range.
  store_frame(kOwn, 2, register_for(2, kOwn, sync_protocol::NUMERIC_BOUND));
  store_frame(kPeer, 1, register_for(1, kPeer));
  store_frame(kPeer, 2, register_for(2, kPeer));
  // The frontier names one peer frame and none of the own.
  ASSERT_TRUE(store_.db->store_frontier("v1", db::kRegistryPage,
                                        relay_client::VersionVector{{{kPeer, 1}}}));
  auto replica =
      registry::restore_registry_replica(*store_.db, "v1", kVault, root_, kOwn, generation_);
  ASSERT_TRUE(replica) << sentence(replica.error());
  EXPECT_EQ(replica->actor, kOwn);
  EXPECT_EQ(replica->vault, kVault);
  EXPECT_EQ(replica->vault_root, root_);
  // Own frames are replayed whether or not the frontier names them: seqs 1 and 2 are stored, so
  // the next is 3.
  EXPECT_EQ(replica->next_seq, 3u);
  // The vector is the stored frontier as it stands; replaying own frames adds no entry for kOwn.
  EXPECT_EQ(replica->version_vector, (relay_client::VersionVector{{{kPeer, 1}}}));
  EXPECT_EQ(replica->forest.extent(kOwn), 2u);
  // Peer frame 2 is stored but lies past the frontier's 1, so it enters neither the forest nor, as
  // checked below, the registers.
  EXPECT_EQ(replica->forest.extent(kPeer), 1u);
  const auto high = register_for(2, kOwn, sync_protocol::NUMERIC_BOUND);
  ASSERT_EQ(replica->out_of_range.size(), 1u);
  EXPECT_EQ(replica->out_of_range.at(high.page), high);
  EXPECT_FALSE(replica->registers.contains(high.page));
  EXPECT_TRUE(replica->registers.contains(register_for(1, kOwn).page));
  EXPECT_TRUE(replica->registers.contains(register_for(1, kPeer).page));
  EXPECT_FALSE(replica->registers.contains(register_for(2, kPeer).page));
}

TEST_F(RegistryPushTest, RestoreFailsOnAFrameItCannotRead) {
  struct Case {
    std::string name;
    std::string frame_hex;  // empty: sealed under another key
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another key", "", "stored registry frame unreadable on restore: AEAD open failed"},
      {"not an envelope", "090909", "corrupt stored registry frame: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::test::exec(*store_.db, "DELETE FROM sync_frames"));
    std::string hex = c.frame_hex;
    if (hex.empty()) {
      // Same root key but a different second input, so the frame is well formed yet does not open
      // under generation_. That separates the AEAD failure from the decoding failure of the other
      // case.
      sync_protocol::Key other = sync_protocol::derive::generation_key(root_key_, kRoot);
      hex = sync_protocol::hex_lower(
          db::frames::seal_register_frame(other, kVault, kOwn, 1, register_for(1, kOwn)).frame);
    }
    ASSERT_TRUE(db::test::exec(*store_.db,
                               "INSERT INTO sync_frames (page, actor, seq, frame) VALUES "
                               "(zeroblob(16), 100, 1, x'" +
                                   hex + "')"));
    auto replica =
        registry::restore_registry_replica(*store_.db, "v1", kVault, root_, kOwn, generation_);
    ASSERT_FALSE(replica);
    EXPECT_TRUE(sentence(replica.error()).starts_with(c.error)) << sentence(replica.error());
  }
}

// What a restore gives, as text: the replica's every field, or the error.
std::string restored(const Result<db::RegistryReplica>& r) {
  // An error becomes text too, so two failed restores can be compared just like two replicas.
  if (!r) return "error: " + sentence(r.error());
  std::string out = "actor " + std::to_string(r->actor) + " root " + r->vault_root.string() +
                    " vault " + sync_protocol::hex_lower(r->vault) + " next " +
                    std::to_string(r->next_seq) + "\nvv";
  for (const auto& [actor, seq] : r->version_vector.counts)
    out += " " + std::to_string(actor) + ":" + std::to_string(seq);
  // Tree roots are included so that replicas with equal registers but different frames behind them
  // do not compare equal.
  for (const auto& root : r->forest.roots()) {
    out += "\ntree " + std::to_string(root.actor) + " " + std::to_string(root.base) + "-" +
           std::to_string(root.end) + " " + sync_protocol::hex_lower(root.root);
  }
  for (const auto* map : {&r->registers, &r->out_of_range}) {
    out += map == &r->registers ? "\nregisters" : "\nout of range";
    for (const auto& [page, reg] : *map) {
      out += "\n  " + sync_protocol::hex_lower(page) + " " + reg.path + " " +
             registry::hlc_debug(reg.stamp) + " by " + std::to_string(reg.actor) +
             (reg.removed ? " removed" : "");
    }
  }
  // Only the stash's size is printed, so a difference in its contents alone would not show.
  out += "\nstash " + std::to_string(r->stash.size());
  return out;
}

// A restore after the replica was kept gives what a rebuild from the store
// gives, after every kind of change to what the replica is built from: a
// write by this device or of another device's frames, the frontier moving,
// frames pruned or rewritten in place, a transaction rolled back, the store
// emptied as a replaced one is, a restart's second handle, and another
// key, actor or vault folder (or the folder's name) asked for.
TEST_F(RegistryPushTest, AKeptReplicaIsHandedOutOnlyWhileWhatItIsBuiltFromIsUnchanged) {
  // The arguments of the restore made after the change. The defaults are those the replica was
  // kept under, and a case alters one of them or the store.
  struct Asked {
    db::ActorId actor = kOwn;
    std::filesystem::path root;
    bool other_key = false;
    db::VaultId vault = kVault;
  };
  struct Case {
    std::string name;
    std::function<void(Asked&)> change;
    // Whether the change leaves the replica as it was (a frame the
    // frontier does not cover, nothing at all).
    bool same = false;
  };
  // Returns void because gtest's fatal assertions need that. A failure leaves this lambda only,
  // not the test.
  const auto exec = [&](const std::string& sql) {
    ASSERT_TRUE(db::test::exec(*store_.db, sql)) << sql;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](Asked&) {}, true},
      {"an own frame stored", [&](Asked&) { store_frame(kOwn, 3, register_for(3, kOwn)); }},
      {"a peer frame past the frontier",
       [&](Asked&) { store_frame(kPeer, 3, register_for(3, kPeer)); }, true},
      {"a peer frame and the frontier over it",
       [&](Asked&) {
         store_frame(kPeer, 3, register_for(3, kPeer));
         // Storing the peer frame alone changes nothing, as the case above shows; moving the
         // frontier from 2 to 3 is what brings it into the replica.
         ASSERT_TRUE(store_.db->store_frontier("v1", db::kRegistryPage,
                                               relay_client::VersionVector{{{kPeer, 3}}}));
       }},
      {"the frontier moved back",
       [&](Asked&) {
         // Peer frame 2 is still stored but no longer covered, so it has to drop out of the
         // replica.
         ASSERT_TRUE(store_.db->store_frontier("v1", db::kRegistryPage,
                                               relay_client::VersionVector{{{kPeer, 1}}}));
       }},
      {"the frontier row gone", [&](Asked&) { exec("DELETE FROM sync_frontier"); }},
      {"own frames pruned",
       [&](Asked&) {
         ASSERT_TRUE(store_.db->prune_frames("v1", db::kRegistryPage,
                                             relay_client::VersionVector{{{kOwn, 1}}}));
       }},
      {"a frame rewritten in place",
       [&](Asked&) {
         // Page, actor, seq and the number of rows all stay the same and only the frame's bytes
         // differ, so a comparison of counts or highest seqs would miss this change.
         auto reg = register_for(2, kOwn);
         reg.path = "moved.md";
         const auto framed = db::frames::seal_register_frame(generation_, kVault, kOwn, 2, reg);
         exec("UPDATE sync_frames SET frame = x'" + sync_protocol::hex_lower(framed.frame) +
              "' WHERE actor = " + std::to_string(kOwn) + " AND seq = 2");
       }},
      {"a write rolled back after a restore inside it",
       [&](Asked&) {
         exec("BEGIN");
         const auto framed =
             db::frames::seal_register_frame(generation_, kVault, kOwn, 3, register_for(3, kOwn));
         exec("INSERT INTO sync_frames (page, actor, seq, frame) VALUES (zeroblob(16), " +
              std::to_string(kOwn) + ", 3, x'" + sync_protocol::hex_lower(framed.frame) + "')");
         // This restore sees the uncommitted frame 3, hence next_seq 4. After the rollback the
         // next is 3 again, so a replica kept from inside the transaction must not be handed out.
         auto inside =
             registry::restore_registry_replica(*store_.db, "v1", kVault, root_, kOwn, generation_);
         EXPECT_EQ(restored(inside), restored(registry::rebuild_registry_replica(
                                         *store_.db, "v1", kVault, root_, kOwn, generation_)));
         EXPECT_EQ(inside->next_seq, 4u);
         exec("ROLLBACK");
       },
       true},
      {"the store emptied, as a replaced one is",
       [&](Asked&) {
         exec("DELETE FROM sync_frames");
         exec("DELETE FROM sync_frontier");
       }},
      {"a restart's second handle",
       [&](Asked&) {
         // The helpers reach the store through store_.db, so from here on they all use the new
         // handle, and the write below is made through it.
         store_.db = store_.reopen();
         store_frame(kOwn, 3, register_for(3, kOwn));
       }},
      {"another key", [&](Asked& asked) { asked.other_key = true; }},
      {"another actor", [&](Asked& asked) { asked.actor = kPeer; }},
      {"another vault", [&](Asked& asked) { asked.vault[0] ^= 1; }},
      {"another vault folder", [&](Asked& asked) { asked.root = root_ / "elsewhere"; }},
      // Equal as paths, but the replica carries the folder as it was named.
      {"the same folder named with a doubled slash",
       [&](Asked& asked) {
         // Path comparison goes by elements and ignores the doubled slash, while restored() prints
         // the string as given. A replica matched by path equality alone would come back with the
         // old spelling.
         asked.root = root_.parent_path().string() + "//" + root_.filename().string();
       }},
  };
  const sync_protocol::Key other = sync_protocol::derive::generation_key(root_key_, kRoot);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same state: own frames 1 and 2, peer frames 1 and 2, and a
    // frontier at peer 2.
    exec("DELETE FROM sync_frames");
    exec("DELETE FROM sync_frontier");
    store_frame(kOwn, 1, register_for(1, kOwn));
    store_frame(kOwn, 2, register_for(2, kOwn));
    store_frame(kPeer, 1, register_for(1, kPeer));
    store_frame(kPeer, 2, register_for(2, kPeer));
    ASSERT_TRUE(store_.db->store_frontier("v1", db::kRegistryPage,
                                          relay_client::VersionVector{{{kPeer, 2}}}));
    // Kept here.
    const std::string before = restored(
        registry::restore_registry_replica(*store_.db, "v1", kVault, root_, kOwn, generation_));
    // Had this restore failed, the comparisons below could pass on equal error texts without any
    // replica having been kept.
    ASSERT_FALSE(before.starts_with("error"));
    Asked asked{.root = root_};
    c.change(asked);
    const sync_protocol::Key& key = asked.other_key ? other : generation_;
    // The rebuild after the change is the reference that both restores below must match, error
    // text included.
    const std::string rebuilt = restored(registry::rebuild_registry_replica(
        *store_.db, "v1", asked.vault, asked.root, asked.actor, key));
    // Checks the case itself: a change that had no effect on the replica would otherwise pass
    // without testing anything.
    EXPECT_EQ(rebuilt == before, c.same) << rebuilt;
    // Handed out twice on the same inputs, with the first copy changed as a
    // round changes its own: the kept replica is neither moved out nor shared.
    auto first = registry::restore_registry_replica(*store_.db, "v1", asked.vault, asked.root,
                                                    asked.actor, key);
    EXPECT_EQ(restored(first), rebuilt);
    // Some cases may end in an error, which leaves no replica to alter. Otherwise the copy is
    // emptied and its next_seq moved, so a second restore sharing its data would differ from the
    // rebuilt text.
    if (first) {
      first->registers.clear();
      first->out_of_range.clear();
      first->version_vector.counts.clear();
      first->next_seq += 7;
    }
    EXPECT_EQ(restored(registry::restore_registry_replica(*store_.db, "v1", asked.vault, asked.root,
                                                          asked.actor, key)),
              rebuilt);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::drive
