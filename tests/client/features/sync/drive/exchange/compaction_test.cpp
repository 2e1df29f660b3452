// Compaction: when a page's confirmed frames trigger it and where it cuts,
// the local turnover of the checkpoint, frames and forest, a stored
// checkpoint's cut kept in the new one; and against a real relay on
// loopback, a page compacted in the push leg, owed republishes with and
// without a checkpoint and a stale staged session.

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "sync-mappings-wire/snapshot.hpp"
#include "tests/client/features/sync/drive/exchange/push_fixture.hpp"

namespace nolvi::features::sync::drive::exchange::testing {
namespace {

using relay_client::testing::message_of;

std::string text(const relay_client::VersionVector& v) {
  std::string out;
  for (const auto& [a, n] : v.counts)
    out += (out.empty() ? "" : " ") + std::to_string(a) + ":" + std::to_string(n);
  return out.empty() ? "-" : out;
}

// A replica of this device whose own tree starts at `base` with `leaves`
// leaves, the relay having confirmed `through` own frames.
replica::PageReplica replica_with(std::uint64_t base, std::uint64_t leaves, std::uint64_t through) {
  // `through` is set apart from the leaves and may lie past the last one, which lets a case
  // confirm more frames than the tree holds. The leaves run without a gap from `base` + 1 to
  // `base` + `leaves`.
  replica::PageReplica r{.engine = std::move(*sync_engine::Engine::create(kOwn))};
  r.actor = kOwn;
  if (base != 0) {
    EXPECT_TRUE(r.forest.set_base(kOwn, base));
  }
  for (std::uint64_t seq = base + 1; seq <= base + leaves; ++seq) {
    const sync_protocol::Bytes frame{static_cast<std::uint8_t>(seq), 2};
    EXPECT_TRUE(r.forest.append_leaf(kOwn, seq, frame));
  }
  r.through = through;
  return r;
}

// The encoded state of a page with nothing in it.
sync_protocol::Bytes empty_state() {
  // Unlike the one-byte states some tests pass, this one can be decoded, so it suits a checkpoint
  // that is read back or sent again.
  return sync_mappings_wire::codec::encode_snapshot(sync_engine::Engine::create(kOwn)->snapshot());
}

// The cut is the smaller of the tree's extent and `through`. It fires only if that number, rounded
// down to a multiple of 64, lies above the base. Base 64 with 36 leaves ends at 100, which rounds
// to 64, so nothing new is there; with 70 leaves and 130 confirmed it rounds to 128 and the cut is
// 130.
TEST(CompactionTrigger, FiresOnANewBlockOfConfirmedFrames) {
  struct Case {
    const char* name;
    std::uint64_t base, leaves, through;
    std::string cut, floor;
  };
  const std::string own = std::to_string(kOwn);
  const Case cases[] = {
      {"63 confirmed of 100", 0, 100, 63, "none", "-"},
      {"64 confirmed", 0, 100, 64, own + ":64", own + ":64"},
      {"127 confirmed", 0, 100, 127, own + ":100", own + ":64"},
      {"127 confirmed of 127", 0, 127, 127, own + ":127", own + ":64"},
      {"the extent below through", 0, 70, 200, own + ":70", own + ":64"},
      {"nothing confirmed", 0, 100, 0, "none", "-"},
      {"no new block above the base", 64, 36, 100, "none", "-"},
      {"a new block above the base", 64, 70, 130, own + ":130", own + ":128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cut = compaction::compaction_trigger(replica_with(c.base, c.leaves, c.through));
    EXPECT_EQ(cut ? text(*cut) : "none", c.cut);
    EXPECT_EQ(cut ? text(compaction::floor_of(*cut)) : "-", c.floor);
  }
  // A coordinate below 64 gives no floor entry.
  EXPECT_EQ(text(compaction::floor_of(vv({{1, 63}, {2, 64}, {3, 191}}))), "2:64 3:128");
}

class CompactionRelay : public PushFixture {
 protected:
  // These are the resident replicas the push leg works on, apart from `pages_`, which `compact`
  // uses. The lock is released on return, so read the map only once the leg has ended.
  state::PageMap& pages() {
    auto map = state_.residency.lock();
    return (*map)[std::string(kLocal)];
  }

  // Runs the compaction step alone, without the push leg before it. The intake answers any
  // registry news with an error, so a run that unexpectedly asks for it does not pass unnoticed.
  Result<void> compact() {
    push::RegistryIntake intake{
        [](std::span<const sync_protocol::Envelope>) -> Result<registry::IntakeReport> {
          return std::unexpected(CommandError::sync("no registry news expected"));
        },
        [](registry::IntakeReport) {}};
    return with_relay([&](relay_client::RoundRelay& round) {
      return compaction::run_compaction(round, *db_, kLocal, pages_, kVault, kOwn, generation_,
                                        armed_, intake);
    });
  }

  // A failed restore is reported and replaced by an empty replica, so the test goes on to its own
  // checks without reading a missing value.
  replica::PageReplica restored(const db::PageId& page) {
    auto r = replica::restore_page(*db_, kLocal, kVault, page, kOwn, generation_);
    EXPECT_TRUE(r) << message_of(r);
    return r ? std::move(*r) : replica_with(0, 0, 0);
  }

  std::size_t containers() {
    return sent("POST", "/vaults/" + sync_protocol::session::id_hex(kVault) + "/blobs").size();
  }

  std::string frame_seqs(const db::PageId& page) {
    return query("SELECT actor, seq FROM sync_frames WHERE page = x'" + hex(page) +
                 "' ORDER BY actor, seq");
  }

  // A "compaction" session every byte of which went up, at `cut`.
  void staged(const db::PageId& page, const relay_client::VersionVector& cut) {
    // The row is written straight into the store and the relay never hears of its token, so tests
    // using it script the commit answer. The floor is derived from the cut, as a real compaction
    // would have it, and the state can be decoded.
    const std::string at = sync_protocol::hex_lower(db::codec::encode_version_vector(cut));
    const std::string floor =
        sync_protocol::hex_lower(db::codec::encode_version_vector(compaction::floor_of(cut)));
    exec(
        "INSERT INTO sync_part_sessions (page, kind, token, sha256, nonce, ciphertext, cut, "
        "floor, state, covered) VALUES (x'" +
        hex(page) + "', 'compaction', 'tok', zeroblob(32), zeroblob(24), x'00', x'" + at + "', x'" +
        floor + "', x'" + sync_protocol::hex_lower(empty_state()) + "', 1)");
  }
  std::string commit_answer(const db::PageId& page, const std::string& outcome) {
    return answer_json(
        {result_json(page, R"("ok")", "{}", R"(,"part_commit":")" + outcome + "\"")});
  }

  // Starts empty, so unless a test fills it, `compact` finds no resident replica and has to work
  // from the stored page.
  state::PageMap pages_;
  std::uint64_t armed_ = 0;
};

TEST_F(CompactionRelay, TurnoverStoresPrunesAndDropsWholeBlocksOfLeaves) {
  const db::PageId page = page_no(1);
  own_frames(page, 100);
  // Base 0 with 100 leaves, floor 64: the first block goes.
  replica::PageReplica r = restored(page);
  // The cut of 70 says what the checkpoint contains, the floor of 64 what may be deleted. Frames
  // 65 to 70 are in the checkpoint and still stay, which leaves 65 to 100: 36 frames and as many
  // leaves.
  ASSERT_TRUE(compaction::turn_over_page(r, *db_, kLocal, vv({{kOwn, 70}}), vv({{kOwn, 64}}),
                                         sync_protocol::Bytes{1}));
  EXPECT_EQ(r.forest.tree(kOwn)->base, 64u);
  EXPECT_EQ(r.forest.tree(kOwn)->leaves.size(), 36u);
  EXPECT_TRUE(r.compacted);
  EXPECT_EQ(query("SELECT COUNT(*), MIN(seq) FROM sync_frames"), "36|65\n");

  // Base 64, 36 leaves (end 100), floor 128: t = 64, no leaf is dropped.
  ASSERT_TRUE(compaction::turn_over_page(r, *db_, kLocal, vv({{kOwn, 128}}), vv({{kOwn, 128}}),
                                         empty_state()));
  // The floor of 128 lies past the tree's end at 100. Only whole blocks inside the tree may go,
  // and 100 rounds down to 64, where the base already is.
  EXPECT_EQ(r.forest.tree(kOwn)->base, 64u);
  EXPECT_EQ(r.forest.tree(kOwn)->leaves.size(), 36u);

  // A cut below the stored one is refused by the store: nothing changes.
  replica::PageReplica before = restored(page);
  // Copied first, because a turnover changes the replica it is given. The stored cut is 128 and
  // the new one 64; the forest may change only once the store has accepted, or the two would
  // disagree after a refusal.
  const auto tree = *before.forest.tree(kOwn);
  EXPECT_FALSE(compaction::turn_over_page(before, *db_, kLocal, vv({{kOwn, 64}}), vv({{kOwn, 64}}),
                                          sync_protocol::Bytes{3}));
  EXPECT_EQ(*before.forest.tree(kOwn), tree);
}

TEST_F(CompactionRelay, AStoredCheckpointsCutIsKeptInTheNewOne) {
  const db::PageId page = page_no(1);
  // The checkpoint holds 70 of the peer's frames; the own frames follow.
  sync_engine::Engine peer = std::move(*sync_engine::Engine::create(kOwn));
  for (const auto& op : replica::test::writer_ops(kPeer, 70))
    ASSERT_TRUE(peer.receive(op, 1, true));
  ASSERT_TRUE(db_->store_gc(kLocal, page, vv({{kPeer, 70}}), vv({{kPeer, 64}}),
                            sync_mappings_wire::codec::encode_snapshot(peer.snapshot())));
  own_frames(page, 64);
  replica::PageReplica r = restored(page);
  // Stands for the relay's confirmation of the 64 own frames, without which the trigger would not
  // fire.
  r.through = 64;
  const auto trigger = compaction::compaction_trigger(r);
  ASSERT_TRUE(trigger);
  auto built = compaction::build_compaction(*db_, kLocal, r, generation_, *trigger);
  ASSERT_TRUE(built) << message_of(built);
  // The trigger gives a cut for this device's own frames only. The peer's 70 come from the stored
  // checkpoint and must be carried over: they exist here in no other form, and a cut without them
  // would fall below the stored one.
  EXPECT_EQ(*built->cut, vv({{kOwn, 64}, {kPeer, 70}}));
  EXPECT_EQ(*built->floor, vv({{kOwn, 64}, {kPeer, 64}}));
  // The store takes it, and the state opens to both writers' blocks.
  ASSERT_TRUE(
      compaction::turn_over_page(r, *db_, kLocal, *built->cut, *built->floor, *built->state));
  auto stored = db_->gc_cut_floor(kLocal, page);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->first, vv({{kOwn, 64}, {kPeer, 70}}));
  auto state = db::drive::decode_stored_compaction(*built->state);
  ASSERT_TRUE(state) << message_of(state);
  // The 64 own frames are all at or below the floor, so none remains as a row.
  EXPECT_EQ(frame_seqs(page), "");
}

TEST_F(CompactionRelay, SixtyFourConfirmedOwnFramesAreCompactedInThePushLeg) {
  const db::PageId page = page_no(1);
  own_frames(page, 64);
  // A single leg does both steps: it uploads the 64 frames, and their confirmation then triggers
  // the compaction. The order matters, since unconfirmed frames don't count towards a block.
  auto ended = leg();
  ASSERT_TRUE(ended) << message_of(ended);
  EXPECT_EQ(*ended, leg::LegEnd::Continue);
  EXPECT_EQ(containers(), 1u);
  auto stored = db_->gc_cut_floor(kLocal, page);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->first, vv({{kOwn, 64}}));
  EXPECT_EQ((*stored)->second, vv({{kOwn, 64}}));
  EXPECT_EQ(frame_seqs(page), "");
  // The relay has taken the floor too, so both sides now prune at the same place.
  EXPECT_EQ(relay_page(page).prune_floor, vv({{kOwn, 64}}));
  // The resident replica turned over with the store.
  auto& resident = pages().at(page);
  EXPECT_TRUE(resident.compacted);
  EXPECT_EQ(resident.forest.tree(kOwn)->base, 64u);
  EXPECT_TRUE(resident.forest.tree(kOwn)->leaves.empty());
  EXPECT_TRUE(resident.outbound.empty());
}

TEST_F(CompactionRelay, AnOwedPageWithoutACheckpointOnlyLosesItsRow) {
  const db::PageId page = page_no(1);
  ASSERT_TRUE(db_->queue_republish(kLocal, page));
  // With no checkpoint there is nothing to publish again. The owed row must still go, or the page
  // would be taken up on each later run.
  ASSERT_TRUE(compact());
  EXPECT_EQ(containers(), 0u);
  auto owed = db_->republish_owed(kLocal, page);
  ASSERT_TRUE(owed);
  EXPECT_FALSE(*owed);
}

TEST_F(CompactionRelay, AStaleStagedSessionOfAnOwedPageGivesWayToTheCheckpoint) {
  const db::PageId page = page_no(1);
  own_frames(page, 64);
  ASSERT_TRUE(db_->store_gc(kLocal, page, vv({{kOwn, 64}}), vv({{kOwn, 64}}), empty_state()));
  ASSERT_TRUE(db_->queue_republish(kLocal, page));
  // The session's cut of 1 is behind the checkpoint's 64, which is what makes it stale: finishing
  // it would publish less than the store already holds.
  const std::string cut =
      sync_protocol::hex_lower(db::codec::encode_version_vector(vv({{kOwn, 1}})));
  exec(
      "INSERT INTO sync_part_sessions (page, kind, token, sha256, nonce, ciphertext, cut, floor, "
      "state) VALUES (x'" +
      hex(page) + "', 'compaction', 't', zeroblob(32), zeroblob(24), x'00', x'" + cut + "', x'" +
      cut + "', x'00')");

  log::CaptureLog logs;
  ASSERT_TRUE(compact());
  auto lines = logs.with_message(compaction::kStaleSession);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("page"), db::page_id_debug(page));
  EXPECT_EQ(query("SELECT COUNT(*) FROM sync_part_sessions"), "0\n");
  // The checkpoint went up in its place.
  EXPECT_EQ(containers(), 1u);
}

TEST_F(CompactionRelay, ACommittedSessionTurnsTheStoredPageOver) {
  const db::PageId page = page_no(1);
  own_frames(page, 70);
  staged(page, vv({{kOwn, 70}}));
  // The relay reports the staged upload as committed, so no container is needed. The turnover
  // takes its cut, floor and state from the session row, and that row is then removed.
  script({commit_answer(page, "committed")});
  ASSERT_TRUE(compact());
  EXPECT_EQ(containers(), 0u);
  auto stored = db_->gc_cut_floor(kLocal, page);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->first, vv({{kOwn, 70}}));
  EXPECT_EQ((*stored)->second, vv({{kOwn, 64}}));
  // The floor is 64 though the cut is 70, so frames 65 to 70 are kept.
  EXPECT_EQ(query("SELECT COUNT(*), MIN(seq) FROM sync_frames"), "6|65\n");
  EXPECT_EQ(query("SELECT COUNT(*) FROM sync_part_sessions"), "0\n");
}

TEST_F(CompactionRelay, ACommitBelowTheCheckpointIsRefusedLocally) {
  const db::PageId page = page_no(1);
  own_frames(page, 70);
  // The empty floor leaves all 70 frames in place. Had the session's floor of 64 been applied,
  // only 6 would remain, so the count below shows that nothing was pruned.
  ASSERT_TRUE(db_->store_gc(kLocal, page, vv({{kOwn, 65}}), vv({}), empty_state()));
  staged(page, vv({{kOwn, 64}}));
  script({commit_answer(page, "committed")});
  log::CaptureLog logs;
  // The refusal concerns one page and does not fail the call: the page is logged and listed as
  // failed, and its checkpoint stays at 65.
  ASSERT_TRUE(compact());
  auto lines = logs.with_message(compaction::kCommitBelowCheckpoint);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("page"), db::page_id_debug(page));
  auto stored = db_->gc_cut_floor(kLocal, page);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->first, vv({{kOwn, 65}}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM sync_frames"), "70\n");
  EXPECT_EQ(failed(), std::vector<db::PageId>{page});
}

TEST_F(CompactionRelay, ASupersededRepublishInFlightIsParked) {
  const db::PageId page = page_no(1);
  ASSERT_TRUE(db_->store_gc(kLocal, page, vv({{kOwn, 64}}), vv({{kOwn, 64}}), empty_state()));
  ASSERT_TRUE(db_->queue_republish(kLocal, page));
  // The session has the same cut as the checkpoint, so it is not stale and its commit goes ahead.
  // The answer "superseded" then parks the republish, and the refused cut is kept with it.
  staged(page, vv({{kOwn, 64}}));
  script({commit_answer(page, "superseded")});
  ASSERT_TRUE(compact());
  EXPECT_EQ(query("SELECT reason FROM sync_failures"), "compaction_refused\n");
  auto parked = republish::parked_republishes(*db_, kLocal);
  ASSERT_TRUE(parked);
  ASSERT_EQ(parked->size(), 1u);
  EXPECT_EQ((*parked)[0].refused, vv({{kOwn, 64}}));
}

}  // namespace
}  // namespace nolvi::features::sync::drive::exchange::testing
