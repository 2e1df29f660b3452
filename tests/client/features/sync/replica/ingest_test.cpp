// Baselines and turning a page's text into stored own frames.

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <tuple>

#include "client/support/child_process.hpp"
#include "sync-mappings-wire/snapshot.hpp"
#include "sync-mappings/ingest.hpp"
#include "sync-mappings/project.hpp"
#include "tests/client/features/sync/replica/support.hpp"

namespace nolvi::features::sync::replica {
namespace {

using namespace test;

const Key kKey = key_of(9);

std::string frame_seqs(SyncDb& db) {
  return query(db, "v1",
               "SELECT coalesce(group_concat(seq, ','), '') FROM "
               "(SELECT seq FROM sync_frames ORDER BY actor, seq)");
}

sync_mappings_wire::Baseline stored_baseline(SyncDb& db) {
  auto b = db.load_decoded_baseline("v1", kPage);
  EXPECT_TRUE(b && *b);
  return b && *b ? **b : sync_mappings_wire::Baseline{};
}

// The merge state's bytes, clock aside: a restore ticks once per stored
// frame where ingestion ticked once per edit, so only the clock reading
// differs, and it only ever rises.
Bytes snapshot_bytes(const PageReplica& r) {
  sync_engine::Snapshot s = r.engine.snapshot();
  s.clock = {};
  return sync_mappings_wire::codec::encode_snapshot(s);
}

// A restored replica whose page was first ingested as `text`.
std::optional<PageReplica> seeded(SyncDb& db, std::string_view text) {
  auto slot = restored(db, kKey);
  EXPECT_TRUE(slot && ingest_page_edit(db, slot, kKey, "v1", text));
  return slot;
}

TEST(PageBaselines, StoreLoadAndReplace) {
  Fixture f;
  auto none = f.db->load_baseline("v1", kPage);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  sync_mappings_wire::Baseline first;
  first.spans.push_back({1, "a\n", "a", "p", std::nullopt});
  sync_mappings_wire::Baseline second = first;
  second.spans[0].markdown = "b\n";
  for (const auto& b : {first, second}) {
    ASSERT_TRUE(f.db->store_baseline("v1", kPage, b));
    EXPECT_EQ(stored_baseline(*f.db), b);
    auto raw = f.db->load_baseline("v1", kPage);
    ASSERT_TRUE(raw && *raw);
    EXPECT_EQ(**raw, sync_mappings_wire::codec::encode_baseline(b));
  }
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_baselines"), "1\n");
}

TEST(IngestPageEdit, SeedsThenStoresOnlyTheRefreshedBaselineForUnchangedText) {
  Fixture f;
  auto slot = restored(*f.db, kKey);
  ASSERT_TRUE(slot);
  const std::string text = "# T\n\n- a\n- c\n";
  ASSERT_TRUE(ingest_page_edit(*f.db, slot, kKey, "v1", text));
  ASSERT_TRUE(slot);
  const sync_mappings_wire::Baseline seeded = stored_baseline(*f.db);
  EXPECT_EQ(sync_mappings::ingest::spans_markdown(seeded.spans), text);

  // A stale baseline is replaced by the projection's, with no frame made.
  sync_mappings_wire::Baseline stale = seeded;
  stale.spans.clear();
  ASSERT_TRUE(f.db->store_baseline("v1", kPage, stale));
  ASSERT_TRUE(ingest_page_edit(*f.db, slot, kKey, "v1", text));
  ASSERT_TRUE(slot);
  EXPECT_EQ(stored_baseline(*f.db), seeded);

  EXPECT_EQ(frame_seqs(*f.db), "\n");
  EXPECT_EQ(slot->next_seq, 1u);
  EXPECT_EQ(slot->tick, 1u);
  EXPECT_TRUE(slot->outbound.empty());
  EXPECT_TRUE(slot->forest.trees().empty());
}

TEST(IngestPageEdit, StoresAnEditsFramesWithItsBaselineAndSurvivesARestart) {
  Fixture f;
  auto slot = seeded(*f.db, "- a\n- c\n");
  ASSERT_TRUE(slot);
  std::string tail = "c";
  // Nine one-character edits make frames 1 to 9.
  for (char digit = '1'; digit <= '9'; ++digit) {
    tail += digit;
    ASSERT_TRUE(ingest_page_edit(*f.db, slot, kKey, "v1", "- a\n- " + tail + "\n"));
  }
  ASSERT_EQ(slot->next_seq, 10u);
  const std::uint64_t tick = slot->tick;

  // A new block: its creation, its place and its one character.
  const std::string text = "- a\n- b\n- " + tail + "\n";
  ASSERT_TRUE(ingest_page_edit(*f.db, slot, kKey, "v1", text));
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->next_seq, 13u);
  EXPECT_EQ(slot->tick, tick + 1);
  EXPECT_EQ(frame_seqs(*f.db), "1,2,3,4,5,6,7,8,9,10,11,12\n");
  EXPECT_EQ(sync_mappings::ingest::spans_markdown(stored_baseline(*f.db).spans), text);
  EXPECT_EQ(slot->forest.extent(kOwn), 12u);
  ASSERT_EQ(slot->outbound.size(), 12u);
  EXPECT_EQ(seqs_of(std::vector<Envelope>(slot->outbound.end() - 3, slot->outbound.end())),
            (std::vector<std::uint64_t>{10, 11, 12}));
  // The stored frames are the outbound envelopes, and each has its own nonce.
  std::set<sync_protocol::Nonce> nonces;
  for (const Envelope& e : slot->outbound) nonces.insert(e.nonce);
  EXPECT_EQ(nonces.size(), 12u);
  auto stored = f.db->page_frames("v1", kPage);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->back().frame, sync_protocol::encode_envelope(slot->outbound.back()));

  // Dropped and restored through a new handle on the same data root.
  const Bytes snapshot = snapshot_bytes(*slot);
  const std::vector<Envelope> outbound = slot->outbound;
  const sync_protocol::Forest forest = slot->forest;
  f.db.reset();
  auto db = f.reopen();
  auto again = restored(*db, kKey);
  ASSERT_TRUE(again);
  EXPECT_EQ(snapshot_bytes(*again), snapshot);
  EXPECT_EQ(again->next_seq, 13u);
  EXPECT_GE(again->engine.clock(), slot->engine.clock());
  EXPECT_EQ(again->outbound, outbound);
  EXPECT_EQ(again->forest, forest);
}

TEST(IngestPageEdit, AFailedStoreKeepsNeitherFramesNorBaselineAndEmptiesTheSlot) {
  Fixture f;
  auto slot = seeded(*f.db, "- a\n- c\n");
  ASSERT_TRUE(slot);
  const sync_mappings_wire::Baseline before = stored_baseline(*f.db);
  break_commit_on(*f.db, "sync_frames");

  auto r = ingest_page_edit(*f.db, slot, kKey, "v1", "- a\n- b\n- c\n");
  ASSERT_FALSE(r);
  EXPECT_FALSE(slot);
  EXPECT_EQ(frame_seqs(*f.db), "\n");
  EXPECT_EQ(stored_baseline(*f.db), before);

  // Without a replica there is nothing to ingest into.
  auto empty = ingest_page_edit(*f.db, slot, kKey, "v1", "- a\n");
  ASSERT_FALSE(empty);
  EXPECT_FALSE(slot);

  // A restore rebuilds a replica that matches the store, and the same edit
  // then goes through at seq 1.
  ASSERT_TRUE(db::test::exec(*f.db, "DROP TRIGGER temp.break_commit"));
  slot = restored(*f.db, kKey);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->next_seq, 1u);
  ASSERT_TRUE(ingest_page_edit(*f.db, slot, kKey, "v1", "- a\n- b\n- c\n"));
  EXPECT_EQ(frame_seqs(*f.db), "1,2,3\n");
}

TEST(IngestPageEdit, AReplicaBehindItsStoredSeqsStoresNothingAndEmptiesTheSlot) {
  Fixture f;
  auto slot = seeded(*f.db, "- a\n- c\n");
  ASSERT_TRUE(slot);
  ASSERT_TRUE(ingest_page_edit(*f.db, slot, kKey, "v1", "- a\n- b\n- c\n"));
  ASSERT_TRUE(slot);
  ASSERT_EQ(slot->next_seq, 4u);
  auto frames_before = f.db->page_frames("v1", kPage);
  ASSERT_TRUE(frames_before);
  const sync_mappings_wire::Baseline baseline_before = stored_baseline(*f.db);

  // A replica whose next seq falls behind the log would reuse seq 3.
  slot->next_seq = 3;
  auto r = ingest_page_edit(*f.db, slot, kKey, "v1", "- a\n- b\n- cd\n");
  ASSERT_FALSE(r);
  EXPECT_FALSE(slot);
  auto frames_after = f.db->page_frames("v1", kPage);
  ASSERT_TRUE(frames_after);
  EXPECT_EQ(*frames_after, *frames_before);
  EXPECT_EQ(stored_baseline(*f.db), baseline_before);
}

// Inside a stretch's write batch the page's transaction is a savepoint: a
// frame refused there takes back the page's baseline, written before the
// frames, and nothing else the stretch holds.
TEST(IngestPageEdit, ARefusedEditInAStretchTakesBackItsBaselineAndKeepsTheStretchsOtherRows) {
  Fixture f;
  auto slot = seeded(*f.db, "- a\n- c\n");
  ASSERT_TRUE(slot && ingest_page_edit(*f.db, slot, kKey, "v1", "- a\n- b\n- c\n") && slot);
  auto page_rows = [&] {
    auto frames = f.db->page_frames("v1", kPage);
    EXPECT_TRUE(frames);
    return std::pair(frames.value_or(std::vector<FrameRow>()), stored_baseline(*f.db));
  };
  const auto before = page_rows();
  const PageId other = db::test::page(2);
  sync_mappings_wire::Baseline other_baseline;
  other_baseline.spans.push_back({1, "z\n", "z", "p", std::nullopt});
  {
    auto batch = f.db->batch_writes("v1");
    ASSERT_TRUE(f.db->store_baseline("v1", other, other_baseline));
    // Seq 3 is stored: the edit's first frame is refused.
    slot->next_seq = 3;
    ASSERT_FALSE(ingest_page_edit(*f.db, slot, kKey, "v1", "- a\n- b\n- cd\n"));
    ASSERT_TRUE(batch.commit());
  }
  EXPECT_EQ(page_rows(), before);
  auto kept = f.db->load_decoded_baseline("v1", other);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, other_baseline);
}

TEST(IngestPageEdit, AProcessKilledBeforeTheCommitLeavesTheStoreAsItWas) {
  Fixture f;
  auto slot = seeded(*f.db, "- a\n- c\n");
  ASSERT_TRUE(slot);
  const sync_mappings_wire::Baseline before = stored_baseline(*f.db);

  const pid_t child = nolvi::test::fork_quietly();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A restarted process of its own over the same data root.
    kernel::exhaustion::ExhaustionState exhaustion;
    SyncDb db(f.root(), exhaustion, false);
    auto replica = restore_page(db, "v1", kVault, kPage, kOwn, kKey);
    if (!replica) _exit(2);
    std::optional<PageReplica> own(std::move(*replica));
    (void)ingest_page_edit(db, own, kKey, "v1", "- a\n- b\n- c\n", [] { ::raise(SIGKILL); });
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_EQ(frame_seqs(*f.db), "\n");
  EXPECT_EQ(stored_baseline(*f.db), before);
}

// A baseline without its block ids, which a new block draws at random: what
// two stores can share when their pages gained blocks.
std::vector<std::tuple<std::string, std::string, std::string, bool>> span_shapes(
    const sync_mappings_wire::Baseline& b) {
  std::vector<std::tuple<std::string, std::string, std::string, bool>> out;
  for (const auto& s : b.spans) out.emplace_back(s.markdown, s.text, s.kind, s.parent.has_value());
  return out;
}

// An edit ingested with its projection after it stores what the frames and
// then that projection's baseline, written one after the other, store: the
// projection's baseline when it shows the text, the ingest's own when it
// does not (another device's block the text never saw); and a failed
// write stores neither.
TEST(IngestPageEdit, AnEditProjectedAfterStoresWhatItsProjectionWouldStore) {
  struct Case {
    const char* name;
    std::string first, edited;
    bool other_device;  // another writer's block received before the edit
    bool new_blocks;    // the edit adds blocks, whose ids are drawn at random
    IngestOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"a word", "# T\n\nsome words here\n\n- a\n- c\n",
       "# T\n\nsome more words here\n\n- a\n- c\n", false, false, IngestOutcome::FramedAgreeing},
      {"a retyped block", "# T\n\n- a\n- c\n", "## T\n\n- a\n- c\n", false, false,
       IngestOutcome::FramedAgreeing},
      {"a removed block", "# T\n\n- a\n- b\n- c\n", "# T\n\n- a\n- c\n", false, false,
       IngestOutcome::FramedAgreeing},
      {"moved blocks", "- a\n- b\n- c\n", "- c\n- a\n- b\n", false, false,
       IngestOutcome::FramedAgreeing},
      {"a new nested block", "- a\n- c\n", "- a\n  - b\n- c\n", false, true,
       IngestOutcome::FramedAgreeing},
      {"another device's block", "- a\n- c\n", "- a\n- cd\n", true, false, IngestOutcome::Framed},
      {"crlf", "# Title\r\n\r\n- a\r\n- b\r\n", "# Title\r\n\r\n- a\r\n- b2\r\n- c\r\n", false,
       true, IngestOutcome::FramedAgreeing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `project_after` in the ingest, or the frames first and the
    // projection's baseline stored by a second write.
    struct Run {
      Fixture f;
      std::optional<PageReplica> slot;
      Result<IngestOutcome> outcome = IngestOutcome::Seeded;
    };
    auto run = [&](Run& r, bool project_after) {
      r.slot = seeded(*r.f.db, c.first);
      ASSERT_TRUE(r.slot);
      if (c.other_device) {
        // Received into the merge state, not yet shown in the file.
        for (const OpRecord& op : writer_ops(kOther, 3))
          ASSERT_TRUE(r.slot->engine.receive(op, 2, true));
      }
      r.outcome = ingest_page_text(*r.f.db, r.slot, kKey, "v1", c.edited, {}, true, project_after);
      ASSERT_TRUE(r.outcome) << r.outcome.error().message();
      ASSERT_TRUE(r.slot);
      if (project_after) return;
      ASSERT_EQ(*r.outcome, IngestOutcome::Framed);
      auto shown =
          sync_mappings::project::project_page(r.slot->engine, stored_baseline(*r.f.db).blocks);
      if (shown && shown->text == c.edited) {
        ASSERT_TRUE(r.f.db->store_baseline("v1", kPage, shown->next));
        r.outcome = IngestOutcome::FramedAgreeing;
      }
    };
    Run joined, apart;
    run(joined, true);
    run(apart, false);
    ASSERT_TRUE(joined.slot && apart.slot && joined.outcome && apart.outcome);
    EXPECT_EQ(*joined.outcome, c.outcome);
    EXPECT_EQ(*apart.outcome, c.outcome);
    const sync_mappings_wire::Baseline got = stored_baseline(*joined.f.db);
    const sync_mappings_wire::Baseline want = stored_baseline(*apart.f.db);
    EXPECT_EQ(span_shapes(got), span_shapes(want));
    if (!c.new_blocks) {
      EXPECT_EQ(got, want);
      EXPECT_EQ(snapshot_bytes(*joined.slot), snapshot_bytes(*apart.slot));
    }
    EXPECT_EQ(frame_seqs(*joined.f.db), frame_seqs(*apart.f.db));
    EXPECT_EQ(seqs_of(joined.slot->outbound), seqs_of(apart.slot->outbound));
    EXPECT_EQ(joined.slot->forest.extent(kOwn), apart.slot->forest.extent(kOwn));
    // The replica's state projects to the edited text exactly when the
    // outcome says it agrees, and a restore from the store matches the
    // replica (the other device's block lives in memory alone).
    auto shown = sync_mappings::project::project_page(joined.slot->engine, got.blocks);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->text == c.edited, c.outcome == IngestOutcome::FramedAgreeing);
    if (c.other_device) continue;
    auto again = restored(*joined.f.db, kKey);
    ASSERT_TRUE(again);
    EXPECT_EQ(snapshot_bytes(*again), snapshot_bytes(*joined.slot));

    // A write that fails keeps neither the frames nor the projection's
    // baseline, and empties the slot for a restore that matches the store.
    Fixture failing;
    auto slot = seeded(*failing.db, c.first);
    ASSERT_TRUE(slot);
    const sync_mappings_wire::Baseline before = stored_baseline(*failing.db);
    break_commit_on(*failing.db, "sync_frames");
    EXPECT_FALSE(ingest_page_text(*failing.db, slot, kKey, "v1", c.edited, {}, true, true));
    EXPECT_FALSE(slot);
    EXPECT_EQ(frame_seqs(*failing.db), "\n");
    EXPECT_EQ(stored_baseline(*failing.db), before);
  }
}

TEST(SealOpFrame, EqualPayloadsSealToDifferentCiphertexts) {
  const OpRecord op = writer_ops(kOwn, 1)[0];
  const Envelope a = seal_op_frame(kKey, kVault, kPage, kOwn, 4, op);
  const Envelope b = seal_op_frame(kKey, kVault, kPage, kOwn, 4, op);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  auto opened = db::keys::open_stored_frame(kKey, kVault, kPage, a);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->record, op);
  EXPECT_EQ(a.kind, sync_protocol::FrameKind::Op);
}

}  // namespace
}  // namespace nolvi::features::sync::replica
