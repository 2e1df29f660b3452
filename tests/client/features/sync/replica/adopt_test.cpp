// A relay compaction adopted into a page's replica, against a real relay
// on loopback: the compaction is put in the page's slot the way a
// compacting device puts it there, then fetched and adopted.

#include <gtest/gtest.h>

#include <algorithm>

#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "sync-mappings-wire/snapshot.hpp"
#include "sync-mappings/project.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"
#include "tests/client/features/sync/replica/support.hpp"

namespace nolvi::features::sync::replica {
namespace {

using relay_client::RelayClient;
using relay_client::untraced;
using relay_client::testing::message_of;
using sync_engine::OpRecord;

// Compactions are built from known op lists, uploaded to a relay, and adopted into a replica
// restored from a local store; the replica and the stored rows are then compared with expected
// values. Frames and a frontier have to be stored before restored() is called, since the replica
// is read from them. Whether the cut covers a frame decides if it is pruned, kept as a leaf or
// applied again over the adopted state. Refusals are checked by comparing an Observed taken before
// with one taken after.
constexpr ActorId kOwn = test::kOwn;
constexpr ActorId kOther = test::kOther;
constexpr ActorId kThird = 9;
const Key kKey = test::key_of(9);

// Passes no baseline blocks, so the text depends on the engine alone. A failed projection is
// reported and gives an empty string, which lets the caller go on to its own checks.
std::string text_of(const sync_engine::Engine& engine) {
  auto projected = sync_mappings::project::project_page(engine, {});
  EXPECT_TRUE(projected);
  return projected ? projected->text : "";
}

// What a failed adoption must leave alone: the stored rows of the page and
// the replica's bookkeeping.
struct Observed {
  std::string frames;
  std::string gc;
  std::string frontier;
  std::uint64_t next_seq;
  VersionVector replica_frontier;
  std::uint64_t own_extent;
  std::uint64_t other_extent;
  std::string text;
  friend bool operator==(const Observed&, const Observed&) = default;
};

// Pairs the relay that signed_in() reaches with a local store of its own. The helpers seal
// everything for one page, so a frame stored here and one pushed to the relay under the same actor
// and seq carry the same op, though each sealing draws its own nonce.
class AdoptRelayCompaction : public relay_client::testing::VaultFixture {
 protected:
  const PageId page_ = relay_client::testing::id(2);

  Envelope frame(ActorId actor, std::uint64_t seq, const OpRecord& op) {
    return seal_op_frame(kKey, kVault, page_, actor, seq, op);
  }

  std::vector<Envelope> frames(ActorId actor, const std::vector<OpRecord>& ops,
                               std::uint64_t first = 1) {
    std::vector<Envelope> out;
    // Seqs count from 1 while the list counts from 0, so seq 131 carries ops[130].
    for (std::uint64_t seq = first; seq <= ops.size(); ++seq)
      out.push_back(frame(actor, seq, ops[seq - 1]));
    return out;
  }

  void store(const std::vector<Envelope>& envelopes) {
    ASSERT_TRUE(store_.db->with_conn_write("v1", [&](sqlstore::Connection& c) -> Result<void> {
      for (const Envelope& e : envelopes) {
        auto ok =
            db::frame_log::insert(c, page_, e.actor, e.seq, sync_protocol::encode_envelope(e));
        if (!ok) return ok;
      }
      return {};
    }));
  }

  // The frames reach the relay in pushes of 64.
  void push(RelayClient& c, const std::vector<Envelope>& envelopes) {
    for (std::size_t at = 0; at < envelopes.size(); at += 64) {
      relay_client::BatchRequest request{kVault, relay_client::batch_mode::Push{0}, {}, {}, {}};
      relay_client::PageRequest& p = request.pages.emplace_back();
      p.page = page_;
      // The end is exclusive and the last push takes what is left: 130 frames go as 0 to 64, 64 to
      // 128 and 128 to 130.
      const std::size_t end = std::min(envelopes.size(), at + 64);
      p.upload.assign(envelopes.begin() + static_cast<long>(at),
                      envelopes.begin() + static_cast<long>(end));
      auto answer = relay_client::post_sync_batch(scope(c), request);
      ASSERT_TRUE(answer) << message_of(answer);
    }
  }

  // Seals the state of `ops` as the compaction at `cut`, stores it in the
  // page's slot and gives the reference the relay then attaches.
  drain::CompactionRef put_compaction(RelayClient& c, const std::vector<OpRecord>& ops,
                                      const VersionVector& cut, const Key& key = kKey) {
    auto engine = sync_engine::Engine::create(99);
    EXPECT_TRUE(engine);
    std::uint64_t now = 1;
    for (const OpRecord& op : ops) EXPECT_TRUE(engine->receive(op, ++now, true));
    const Bytes payload = sync_mappings_wire::codec::encode_snapshot(engine->snapshot());
    relay_client::CompactionPayload compaction{cut, {}, {}};
    compaction.nonce.fill(6);
    compaction.ciphertext = sync_protocol::seal::seal_compaction(key, compaction.nonce, kVault,
                                                                 page_, cut.counts, payload);
    relay_client::BatchRequest put{kVault, relay_client::batch_mode::Push{0}, {}, {}, {}};
    put.pages.emplace_back().page = page_;
    put.pages.back().compaction = compaction;
    auto stored = relay_client::post_sync_batch(scope(c), put);
    EXPECT_TRUE(stored) << message_of(stored);

    // A second request, because the reference is read from the answer to want_compaction; the
    // first one is there to store the payload.
    relay_client::BatchRequest ask{kVault, relay_client::batch_mode::Targeted{}, {}, {}, {}};
    ask.pages.emplace_back().page = page_;
    ask.pages.back().want_compaction = true;
    auto answer = relay_client::post_sync_batch(scope(c), ask);
    EXPECT_TRUE(answer && !answer->pages.empty() && answer->pages[0].compaction_ref)
        << message_of(answer);
    // The expectation above does not stop the helper, so this check keeps the dereference below
    // away from an empty answer. The caller then gets a reference without a cut.
    if (!answer || answer->pages.empty() || !answer->pages[0].compaction_ref) return {};
    return ref_of(*answer->pages[0].compaction_ref);
  }

  // The cut ends up in two places, whole beside the blob and as bare counts within it. Without a
  // cut both stay empty.
  static drain::CompactionRef ref_of(const relay_client::BlobRef& ref) {
    sync_protocol::blobs::BlobRef blob{ref.kind, ref.seal, ref.total_len,
                                       ref.cut ? std::optional(ref.cut->counts) : std::nullopt,
                                       ref.nonce};
    return {ref.cut, blob};
  }

  PageReplica restored() {
    auto r = restore_page(*store_.db, "v1", kVault, page_, kOwn, kKey);
    EXPECT_TRUE(r) << message_of(r);
    return std::move(r).value();
  }

  Result<VersionVector> adopt(RelayClient& c, PageReplica& replica, const drain::CompactionRef& ref,
                              const Key& key = kKey) {
    return adopt_relay_compaction(scope(c), *store_.db, replica, key, "v1", ref);
  }

  std::string stored_frames() {
    // The inner query sorts so that group_concat joins the pairs in a fixed order. With no frames
    // stored the aggregate is NULL, and the result reads "NULL" rather than an empty string.
    return test::query(*store_.db, "v1",
                       "SELECT group_concat(actor || ':' || seq, ' ') FROM "
                       "(SELECT actor, seq FROM sync_frames ORDER BY actor, seq)");
  }

  Observed observe(const PageReplica& r) {
    // The values have to stand in the order of the fields in Observed: several neighbours share a
    // type, so a swap would compile and mislabel a difference.
    return {stored_frames(),
            test::query(*store_.db, "v1", "SELECT hex(cut) || hex(floor) FROM sync_gc"),
            test::query(*store_.db, "v1", "SELECT hex(vv) FROM sync_frontier"),
            r.next_seq,
            r.frontier,
            r.forest.extent(kOwn),
            r.forest.extent(kOther),
            text_of(r.engine)};
  }

  db::test::Fixture store_;
};

// Frame 131 is stored while the frontier stops at 130, and the three own frames are neither pushed
// nor part of the compaction. One adoption thus shows frames pruned with the base, frames kept as
// leaves above it, and own frames applied again over a snapshot that lacks them.
TEST_F(AdoptRelayCompaction, ACutOf130SetsBase128PrunesAndKeepsTheLeavesAbove) {
  RelayClient c = signed_in();
  const auto other = test::writer_ops(kOther, 131);
  const auto own = test::writer_ops(kOwn, 3);
  store(frames(kOther, other));
  store(frames(kOwn, own));
  ASSERT_TRUE(store_.db->store_frontier("v1", page_, VersionVector{{{kOther, 130}}}));
  PageReplica replica = restored();
  const std::string before = text_of(replica.engine);

  auto pushed = frames(kOther, other);
  pushed.pop_back();
  push(c, pushed);
  const VersionVector cut{{{kOther, 130}}};
  auto ref = put_compaction(c, {other.begin(), other.begin() + 130}, cut);

  auto adopted = adopt(c, replica, ref);
  ASSERT_TRUE(adopted) << message_of(adopted);
  EXPECT_EQ(*adopted, cut);
  // Frames 1 to 128 went with the base; 131, never integrated, stays
  // stored and unapplied; own frames above every entry are applied again.
  EXPECT_EQ(stored_frames(), "5:1 5:2 5:3 7:129 7:130 7:131\n");
  const sync_protocol::MerkleTree* tree = replica.forest.tree(kOther);
  ASSERT_NE(tree, nullptr);
  // The base is the cut's counter rounded down to a multiple of 64: 130 gives 2 × 64 = 128, which
  // leaves 129 and 130 as leaves.
  EXPECT_EQ(tree->base, 128u);
  EXPECT_EQ(tree->extent(), 130u);
  EXPECT_EQ(replica.forest.extent(kOwn), 3u);
  EXPECT_EQ(replica.frontier, (VersionVector{{{kOther, 130}}}));
  EXPECT_EQ(text_of(replica.engine), before);
  EXPECT_EQ(replica.next_seq, 4u);
  EXPECT_TRUE(replica.compacted);

  auto gc = store_.db->gc_checkpoint("v1", page_);
  ASSERT_TRUE(gc && *gc);
  EXPECT_EQ((*gc)->cut, cut);
  EXPECT_EQ((*gc)->floor, (VersionVector{{{kOther, 128}}}));
  // A restart restores the same page from the new checkpoint.
  PageReplica again = restored();
  EXPECT_EQ(text_of(again.engine), before);
  EXPECT_EQ(again.forest.extent(kOther), 130u);
}

// The counters 10 and 2 both round down to a base of 0, so no frame is pruned and the floor stays
// empty. The engine must change all the same: kThird's two ops reach this device through the
// snapshot alone.
TEST_F(AdoptRelayCompaction, CountersBelow64SetNoBaseButStillReplaceTheEngine) {
  RelayClient c = signed_in();
  const auto other = test::writer_ops(kOther, 10);
  const auto third = test::writer_ops(kThird, 2);
  store(frames(kOther, other));
  ASSERT_TRUE(store_.db->store_frontier("v1", page_, VersionVector{{{kOther, 10}}}));
  PageReplica replica = restored();
  const std::string before = text_of(replica.engine);

  push(c, frames(kOther, other));
  push(c, frames(kThird, third));
  // The compaction holds a device's edits this one never stored.
  std::vector<OpRecord> all = other;
  all.insert(all.end(), third.begin(), third.end());
  const VersionVector cut{{{kOther, 10}, {kThird, 2}}};
  auto adopted = adopt(c, replica, put_compaction(c, all, cut));
  ASSERT_TRUE(adopted) << message_of(adopted);

  EXPECT_EQ(stored_frames(), "7:1 7:2 7:3 7:4 7:5 7:6 7:7 7:8 7:9 7:10\n");
  EXPECT_EQ(replica.forest.tree(kOther)->base, 0u);
  EXPECT_EQ(replica.forest.extent(kOther), 10u);
  EXPECT_NE(text_of(replica.engine), before);
  // The frontier gains no kThird entry although the cut counts 2 for it; none of that actor's
  // frames are stored here.
  EXPECT_EQ(replica.frontier, (VersionVector{{{kOther, 10}}}));
  auto gc = store_.db->gc_checkpoint("v1", page_);
  ASSERT_TRUE(gc && *gc);
  EXPECT_TRUE((*gc)->floor.counts.empty());
}

// The store knows own frames 1 to 3 while the compaction covers 70. Going on at 4 would give a new
// edit a seq that another own op already holds, so the adopted cut moves the next seq to 70 + 1 =
// 71.
TEST_F(AdoptRelayCompaction, TheNextOwnSeqPassesTheCut) {
  RelayClient c = signed_in();
  const auto own = test::writer_ops(kOwn, 70);
  store(frames(kOwn, {own.begin(), own.begin() + 3}));
  PageReplica replica = restored();
  ASSERT_EQ(replica.next_seq, 4u);

  push(c, frames(kOwn, own));
  const VersionVector cut{{{kOwn, 70}}};
  auto adopted = adopt(c, replica, put_compaction(c, own, cut));
  ASSERT_TRUE(adopted) << message_of(adopted);
  EXPECT_EQ(replica.next_seq, 71u);
  // Own frames at or below the new base are gone with it.
  EXPECT_EQ(stored_frames(), "NULL\n");
  // 70 rounds down to 64, which lies above all three stored frames, so no row is left.
  EXPECT_EQ(replica.forest.tree(kOwn)->base, 64u);
}

// Each case restores over newly written local rows, then expects an exact error and no change. The
// relay is not reset between cases, so the empty slot has to come first: the cases after it upload
// to that slot.
TEST_F(AdoptRelayCompaction, RefusalsLeaveTheReplicaAndTheStoreAsTheyWere) {
  RelayClient c = signed_in();
  const auto other = test::writer_ops(kOther, 5);
  const auto own = test::writer_ops(kOwn, 4);
  push(c, frames(kOther, other));
  const VersionVector cut{{{kOther, 5}}};
  const std::string page = db::page_id_debug(page_);

  // An own frame at seq 4 sealed over the payload `payload_of` makes.
  auto own_frame_with_format = [&](std::uint8_t format) {
    Bytes payload = sync_mappings_wire::codec::encode_op_payload(own[3]);
    // The first payload byte is the format. Changing it before sealing gives a frame that opens
    // under the key and then fails to decode, which is a different error from a seal that does not
    // open.
    payload[0] = format;
    Envelope e = frame(kOwn, 4, own[3]);
    e.ciphertext = sync_protocol::seal::seal_frame(kKey, e.nonce, sync_protocol::FrameKind::Op,
                                                   kVault, page_, kOwn, 4, payload);
    return e;
  };

  struct Case {
    std::string name;
    std::function<drain::CompactionRef()> ref;
    std::string error;
    std::function<void()> prepare = {};  // after the restore
  };
  const std::vector<Case> cases = {
      {"an empty slot",
       // Before any compaction reached the slot.
       [&] {
         sync_protocol::blobs::BlobRef blob{
             sync_protocol::blobs::BlobKind::Compaction, {}, 40, cut.counts, {}};
         blob.id.fill(0x77);
         return drain::CompactionRef{cut, blob};
       },
       "sync error: relay auto-attached page " + page +
           " a compaction ref whose slot no longer holds a record"},
      {"a cut below the stored checkpoint", [&] { return put_compaction(c, other, cut); },
       "sync error: page " + page +
           " was auto-attached a compaction whose cut does not cover this device's checkpoint: "
           "adopting it would replace the engine with a state below coordinates this device has "
           "already reclaimed",
       [&] {
         // The checkpoint stands at 6 for kOther and the compaction's cut at 5, so adopting it
         // would go back by one op.
         auto engine = sync_engine::Engine::create(kOther);
         const Bytes state = sync_mappings_wire::codec::encode_snapshot(engine->snapshot());
         ASSERT_TRUE(store_.db->store_gc("v1", page_, VersionVector{{{kOther, 6}}}, VersionVector{},
                                         state));
       }},
      {"a compaction sealed under another key",
       [&] { return put_compaction(c, other, cut, test::key_of(8)); },
       "sync error: relay served an unreadable compaction"},
      {"a stored payload of format 3", [&] { return put_compaction(c, other, cut); },
       "sync error: stored frame unreadable at adoption: op blob undecodable: unsupported blob "
       "version Some(3)",
       [&] { store({own_frame_with_format(3)}); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A checkpoint or an altered frame left by one case would change how the next one restores, so
    // all three tables are emptied.
    ASSERT_TRUE(db::test::exec(*store_.db,
                               "DELETE FROM sync_frames; DELETE FROM sync_gc; "
                               "DELETE FROM sync_frontier"));
    store(frames(kOther, other));
    store(frames(kOwn, {own.begin(), own.begin() + 3}));
    ASSERT_TRUE(store_.db->store_frontier("v1", page_, cut));
    PageReplica replica = restored();
    // Running this after the restore lets the replica be built from the plain rows, so the
    // adoption is the first to meet the changed ones.
    if (k.prepare) k.prepare();
    const drain::CompactionRef ref = k.ref();
    // Taken after prepare and the upload, so the rows that prepare wrote are part of the state
    // that must be kept.
    const Observed before = observe(replica);
    auto adopted = adopt(c, replica, ref);
    ASSERT_FALSE(adopted);
    EXPECT_EQ(untraced(adopted.error()).message(), k.error);
    EXPECT_EQ(observe(replica), before);
  }
}

// The compaction holds the other actor's ops alone, so after adoption the own op can come from
// nowhere but its stored frame. Format 1 is converted on that path, where the refusal test's
// format 3 stops the adoption.
TEST_F(AdoptRelayCompaction, AFormat1StoredPayloadOpensAndIsConverted) {
  RelayClient c = signed_in();
  const auto other = test::writer_ops(kOther, 5);
  const auto own = test::writer_ops(kOwn, 1);
  store(frames(kOther, other));
  ASSERT_TRUE(store_.db->store_frontier("v1", page_, VersionVector{{{kOther, 5}}}));
  Bytes payload = sync_mappings_wire::codec::encode_op_payload(own[0]);
  payload[0] = 1;
  Envelope e = frame(kOwn, 1, own[0]);
  // Sealed again over the changed payload under the nonce the envelope already carries, so that
  // the envelope's nonce still opens it.
  e.ciphertext = sync_protocol::seal::seal_frame(kKey, e.nonce, sync_protocol::FrameKind::Op,
                                                 kVault, page_, kOwn, 1, payload);
  store({e});
  PageReplica replica = restored();
  const std::string before = text_of(replica.engine);

  push(c, frames(kOther, other));
  auto adopted = adopt(c, replica, put_compaction(c, other, VersionVector{{{kOther, 5}}}));
  ASSERT_TRUE(adopted) << message_of(adopted);
  EXPECT_EQ(replica.forest.extent(kOwn), 1u);
  // The block the own op creates is there again.
  const auto blocks = replica.engine.children_of(sync_engine::Parent::root());
  // The own op's block has the id 5 × 1000 = 5000.
  EXPECT_NE(std::find(blocks.begin(), blocks.end(), kOwn * 1000), blocks.end());
  EXPECT_EQ(text_of(replica.engine), before);
}

}  // namespace
}  // namespace nolvi::features::sync::replica
