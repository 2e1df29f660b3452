// One page's drain answers applied to its replica and the store.

#include <functional>

#include "tests/client/features/sync/replica/support.hpp"

namespace nolvi::features::sync::replica {
namespace {

using namespace test;
using drain::CompactionRef;
using drain::PageAnswer;

// Hand-built page answers are fed to drain::apply_page_answer one after another, and the result,
// the replica slot and the stored rows are checked. A PageDrainState passed along with them holds
// what the progress checks compare against, such as the last cursor and the last adoption, so an
// answer's outcome can depend on those before it. An accepted answer gives the completion map or
// asks for another round. A refused one empties the slot, and the caller has to restore from the
// store before draining again.
const Key kKey = key_of(9);
const std::string kLabel = "the repair drain cursor";

PageAnswer with_cursor(ActorId actor, std::uint64_t seq) {
  PageAnswer a;
  a.page_cursor = PageCursor{actor, seq};
  return a;
}

// The byte fills the whole blob id, so two answers can share a cut and still name different blobs.
PageAnswer attaching(std::optional<VersionVector> cut, std::uint8_t blob) {
  PageAnswer a;
  sync_protocol::blobs::BlobRef ref;
  ref.kind = sync_protocol::blobs::BlobKind::Compaction;
  ref.id.fill(blob);
  a.compaction_ref = CompactionRef{std::move(cut), ref};
  return a;
}

// Stands in for the relay's compaction adoption: adopts whatever cut is
// attached, and counts the calls.
struct FakeAdoption {
  int calls = 0;
  drain::RelayAccess access() {
    // The lambda captures this, so the fake has to outlive the access it hands out. It
    // dereferences the cut, so an answer without one must be refused before it gets here; the case
    // without a cut expects zero calls.
    return {[this](SyncDb&, PageReplica&, const Key&, std::string_view,
                   const CompactionRef& ref) -> Result<drain::Adoption> {
      ++calls;
      // The replica is left untouched, so its frontier stays where the case's `held` put it, even
      // after an adoption.
      return drain::Adoption{*ref.cut, ref.blob.id};
    }};
  }
};

TEST(ApplyPageAnswer, AppliesStoresAndChecksTheRelaysProgress) {
  const auto other = writer_ops(kOther, 3);
  const auto theirs = [&](std::uint64_t seq) {
    return envelope_of(kKey, kOther, seq, other[seq - 1]);
  };
  const std::string page = db::page_id_debug(kPage);
  // A cut of 64 followed by 128 is progress. The same cut under a new blob is adopted once more
  // and refused the next time; the same cut with the same blob, or 64 after 128, is refused at
  // once.
  const VersionVector cut{{{kOther, 64}}};
  const VersionVector later_cut{{{kOther, 128}}};

  PageAnswer complete;
  complete.completion = {{kOther, 9}};
  complete.advisory = VersionVector{{{kOwn, 2}}};
  // The relay reports 20 for kOther where the cases using this hold 12, and a cursor remains, so
  // there is more to fetch.
  PageAnswer behind = with_cursor(kOther, 12);
  behind.relay_vector = VersionVector{{{kOther, 20}}};
  PageAnswer served;
  // Served highest first, so that rows in the order 1, 2, 3 show that the frames were sorted
  // before they were stored.
  served.download = {theirs(3), theirs(2), theirs(1)};

  // Per answer: "done" (the completion map), "again" (none), or the error.
  struct Case {
    const char* name;
    std::vector<PageAnswer> answers;
    std::vector<std::string> outcomes;
    std::function<void(SyncDb&, const std::optional<PageReplica>&, const FakeAdoption&)> check = {};
    VersionVector held = {};  // the replica's frontier before the first answer
    bool break_inserts = false;
    // When true, the drain gets an empty RelayAccess in place of the fake's, so an attached
    // compaction cannot be fetched.
    bool builds_adoption = false;
  };
  const Case cases[] = {
      {.name = "an empty answer stores the frontier and completes",
       .answers = {complete},
       .outcomes = {"done"},
       .check =
           [](SyncDb& db, const std::optional<PageReplica>& r, const FakeAdoption&) {
             EXPECT_EQ(query(db, "v1", "SELECT hex(vv) FROM sync_frontier"), "00\n");
             EXPECT_EQ(r->advisory, (VersionVector{{{kOwn, 2}}}));
             EXPECT_TRUE(r->through_unsaved);
           }},
      {.name = "a cursor that does not advance",
       .answers = {with_cursor(3, 10), with_cursor(3, 10)},
       .outcomes = {"done",
                    "sync error: the repair drain cursor did not advance: the relay returned "
                    "PageCursor { actor: 3, seq: 10 } at or behind PageCursor { actor: 3, seq: "
                    "10 }"}},
      {.name = "cursors compare by actor first",
       .answers = {with_cursor(3, 10), with_cursor(4, 1)},
       .outcomes = {"done", "done"}},
      {.name = "a relay holding more than the replica keeps the page open while a cursor remains",
       .answers = {behind, complete},
       .outcomes = {"again", "done"},
       .held = VersionVector{{{kOther, 12}}}},
      {.name = "frames served out of order are stored in order with the frontier",
       .answers = {served},
       .outcomes = {"done"},
       .check =
           [](SyncDb& db, const std::optional<PageReplica>& r, const FakeAdoption&) {
             EXPECT_EQ(query(db, "v1", "SELECT actor, seq FROM sync_frames ORDER BY rowid"),
                       "7|1\n7|2\n7|3\n");
             // One entry, actor 7 at counter 3: the stored form of the frontier the three frames
             // lead to.
             EXPECT_EQ(query(db, "v1", "SELECT hex(vv) FROM sync_frontier"), "010703\n");
             EXPECT_EQ(r->frontier.counter(kOther), 3u);
           }},
      {.name = "a failed frame insert",
       .answers = {served},
       .outcomes = {"refused"},
       .check =
           [](SyncDb& db, const std::optional<PageReplica>&, const FakeAdoption&) {
             EXPECT_EQ(query(db, "v1", "SELECT count(*) FROM sync_frontier"), "0\n");
           },
       .break_inserts = true},
      {.name = "a compaction re-attached at its cut under a new blob, then again",
       .answers = {attaching(cut, 1), attaching(cut, 2), attaching(cut, 3)},
       .outcomes = {"again", "again",
                    "sync error: page " + page +
                        " was auto-attached 2 compactions at a cut that never advanced: the relay "
                        "is re-sealing the slot rather than pruning past our have"},
       .check = [](SyncDb&, const std::optional<PageReplica>&,
                   const FakeAdoption& fake) { EXPECT_EQ(fake.calls, 2); }},
      {.name = "a compaction at an advancing cut",
       .answers = {attaching(cut, 1), attaching(later_cut, 2), behind},
       .outcomes = {"again", "again", "again"},
       .held = VersionVector{{{kOther, 12}}}},
      {.name = "the same cut and blob again",
       .answers = {attaching(cut, 1), attaching(cut, 1)},
       .outcomes = {"again", "sync error: page " + page +
                                 " re-reported a compaction cut this device has already adopted: "
                                 "the relay's prune floor is not advancing past our have"}},
      {.name = "a cut behind the one adopted",
       .answers = {attaching(later_cut, 1), attaching(cut, 2)},
       .outcomes = {"again", "sync error: page " + page +
                                 " re-reported a compaction cut this device has already adopted: "
                                 "the relay's prune floor is not advancing past our have"}},
      {.name = "a compaction without a cut",
       .answers = {attaching(std::nullopt, 1)},
       .outcomes = {"sync error: relay auto-attached page " + page +
                    " a compaction ref with no cut"},
       .check = [](SyncDb&, const std::optional<PageReplica>&,
                   const FakeAdoption& fake) { EXPECT_EQ(fake.calls, 0); }},
      {.name = "a compaction with no relay to fetch it from",
       .answers = {attaching(cut, 1)},
       .outcomes = {"sync error: page " + page +
                    " was attached a compaction with no relay to fetch it"},
       .builds_adoption = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::optional<PageReplica> slot = restored(*f.db, kKey);
    ASSERT_TRUE(slot);
    // Set in memory after the restore, so a case can hold kOther at 12 without twelve stored
    // frames.
    slot->frontier = c.held;
    if (c.break_inserts) {
      ASSERT_TRUE(db::test::exec(*f.db,
                                 "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.sync_frames "
                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
    FakeAdoption fake;
    const drain::RelayAccess relay = c.builds_adoption ? drain::RelayAccess{} : fake.access();
    // One state serves all answers of a case; a new one per answer would leave nothing to compare
    // a repeated cursor or cut with.
    drain::PageDrainState state;
    ASSERT_EQ(c.answers.size(), c.outcomes.size());
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      SCOPED_TRACE(i);
      // A refused answer empties the slot, so an error has to be the last outcome listed for a
      // case: any answer after it would stop here.
      ASSERT_TRUE(slot);
      auto r =
          drain::apply_page_answer(relay, *f.db, slot, kKey, "v1", state, c.answers[i], kLabel);
      const std::string& want = c.outcomes[i];
      if (want == "done" || want == "again") {
        ASSERT_TRUE(r) << r.error().message();
        // The outer result carries the error and the inner optional the completion map. An
        // accepted answer with an empty optional means the page needs another round.
        ASSERT_EQ(r->has_value(), want == "done");
        if (*r) {
          EXPECT_EQ(**r, c.answers[i].completion);
        }
        EXPECT_TRUE(slot);
        continue;
      }
      ASSERT_FALSE(r);
      if (c.break_inserts) {
        // The trigger's text may sit inside a longer store error, so it is searched for rather
        // than matched whole.
        EXPECT_NE(r.error().message().find(want), std::string::npos) << r.error().message();
      } else {
        EXPECT_EQ(r.error().message(), want);
      }
      // The replica may no longer match the store: the caller restores.
      EXPECT_FALSE(slot);
    }
    // Runs after the last answer. Cases that end in an error get here with an empty slot, so their
    // checks look at the store or the fake and leave the replica alone.
    if (c.check) c.check(*f.db, slot, fake);
  }
}

// An answer's frames and its frontier commit together: a store that fails
// before the commit keeps none of them, and the next drain, from the
// frontier the store holds, takes the whole answer again.
TEST(ApplyPageAnswer, AnAnswerIsStoredWholeOrNotAtAllAndTheNextDrainResumes) {
  const auto other = writer_ops(kOther, 3);
  PageAnswer served;
  for (std::uint64_t seq = 1; seq <= 3; ++seq)
    served.download.push_back(envelope_of(kKey, kOther, seq, other[seq - 1]));
  served.completion = {{kOther, 3}};
  Fixture f;
  // Here the frontier's row is refused, where the failed insert in the table above refuses a
  // frame. Whichever half fails, neither table may keep a row.
  ASSERT_TRUE(db::test::exec(*f.db,
                             "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.sync_frontier "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  FakeAdoption fake;
  {
    std::optional<PageReplica> slot = restored(*f.db, kKey);
    ASSERT_TRUE(slot);
    drain::PageDrainState state;
    auto r =
        drain::apply_page_answer(fake.access(), *f.db, slot, kKey, "v1", state, served, kLabel);
    ASSERT_FALSE(r);
    EXPECT_FALSE(slot);
  }
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_frames"), "0\n");
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_frontier"), "0\n");

  ASSERT_TRUE(db::test::exec(*f.db, "DROP TRIGGER temp.refuse"));
  std::optional<PageReplica> slot = restored(*f.db, kKey);
  ASSERT_TRUE(slot);
  // The counter is 0 rather than 3 because the restore reads what the store holds, so the second
  // drain takes the same answer from frame 1.
  EXPECT_EQ(slot->frontier.counter(kOther), 0u);
  drain::PageDrainState state;
  auto r = drain::apply_page_answer(fake.access(), *f.db, slot, kKey, "v1", state, served, kLabel);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(query(*f.db, "v1", "SELECT actor, seq FROM sync_frames ORDER BY rowid"),
            "7|1\n7|2\n7|3\n");
  EXPECT_EQ(query(*f.db, "v1", "SELECT hex(vv) FROM sync_frontier"), "010703\n");
  // The rebuilt replica holds what the store holds.
  std::optional<PageReplica> again = restored(*f.db, kKey);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->frontier.counter(kOther), 3u);
}

// A cursor and relay vector noted before an adoption describe the page as it was then, so the
// adoption clears both. It records itself in last_adoption, which later attached compactions are
// compared with.
TEST(ApplyPageAnswer, AnAdoptionStartsTheDrainsProgressChecksAfresh) {
  Fixture f;
  std::optional<PageReplica> slot = restored(*f.db, kKey);
  FakeAdoption fake;
  drain::PageDrainState state;
  PageAnswer first = with_cursor(kOther, 5);
  first.relay_vector = VersionVector{{{kOther, 30}}};
  ASSERT_TRUE(
      drain::apply_page_answer(fake.access(), *f.db, slot, kKey, "v1", state, first, kLabel));
  EXPECT_TRUE(state.first_relay_vector);

  const VersionVector cut{{{kOther, 64}}};
  PageAnswer adopt = attaching(cut, 1);
  auto r = drain::apply_page_answer(fake.access(), *f.db, slot, kKey, "v1", state, adopt, kLabel);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(state.last_adoption, (drain::Adoption{cut, adopt.compaction_ref->blob.id}));
  EXPECT_FALSE(state.last_cursor);
  EXPECT_FALSE(state.first_relay_vector);
  // The same cursor as before the adoption is not a step back.
  EXPECT_TRUE(
      drain::apply_page_answer(fake.access(), *f.db, slot, kKey, "v1", state, first, kLabel));
}

// The next seq is one past the last own frame, so 8 reports 7. Right after the restore no own
// frame exists, and the own actor is left out rather than listed at 0.
TEST(ReplicaHave, CountsOwnFramesUpToTheNextSeq) {
  Fixture f;
  std::optional<PageReplica> r = restored(*f.db, kKey);
  ASSERT_TRUE(r);
  r->frontier = VersionVector{{{kOther, 4}}};
  EXPECT_EQ(replica_have(*r), (VersionVector{{{kOther, 4}}}));
  r->next_seq = 8;
  EXPECT_EQ(replica_have(*r), (VersionVector{{{kOwn, 7}, {kOther, 4}}}));

  // An advisory equal to the one held changes nothing.
  note_relay_advisory(*r, VersionVector{});
  EXPECT_FALSE(r->through_unsaved);
}

}  // namespace
}  // namespace nolvi::features::sync::replica
