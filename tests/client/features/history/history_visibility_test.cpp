/*
 * Stores small sets of history records and checks which of them the history list would show as
 * rows. Each table case starts from a fresh AliasedPage store, writes its records, reads them back
 * in seq order, decodes them and compares one verdict per record with the expected list. Revisions
 * go through list::is_hidden, which looks at the other records in the store. Checkpoints go
 * through list::checkpoint_listed, which also needs the states that label::current_checkpoints
 * returns, so those are loaded first. The last test looks up a named checkpoint directly by stamp
 * and content.
 */
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/features/history/commands/label.hpp"
#include "client/features/history/commands/list.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/history/timeline/timeline.hpp"
#include "history_fixture.hpp"

namespace nolvi::features::history {
namespace {

using capture::PageId;
using db::decode::HistoryCheckpoint;
using db::decode::HistoryRevision;
using test::HistoryFixture;
using test::id;
using Rec = test::AliasedPage::Rec;

struct Visibility : test::AliasedPage {
  // The kind is pasted into the SQL as it stands, so it has to be a plain word such as "revision".
  // Ordering by seq fixes which verdict belongs to which record, whatever order the case stored
  // them in.
  std::vector<db::RecordRow> rows(std::string_view kind) {
    auto st = conn().prepare(
        fmt::format("SELECT {} WHERE r.kind = '{}' ORDER BY r.seq", db::kRecordSelect, kind));
    EXPECT_TRUE(st);
    auto rows = db::collect_record_rows(*st, {});
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<db::RecordRow>{};
  }
  // Whether each revision (by seq) is hidden.
  std::vector<bool> hidden(std::span<const std::uint64_t> machine_actors) {
    std::vector<bool> out;
    for (auto& row : rows("revision")) {
      auto rev = db::decode::decode_revision(std::move(row));
      EXPECT_TRUE(rev);
      auto h = list::is_hidden(conn(), *rev, machine_actors);
      EXPECT_TRUE(h) << h.error().message();
      // An error has already failed the expectation above; it then counts as false, so the list
      // keeps one entry per record and the error is not dereferenced.
      out.push_back(h && *h);
    }
    return out;
  }
  // Whether each checkpoint record (by seq) is a row of its own.
  std::vector<bool> listed() {
    // Loaded once, after all records are stored, so that the checkpoints of a case are judged
    // against the same states.
    auto states = label::current_checkpoints(db, "v1", id(1));
    EXPECT_TRUE(states);
    std::vector<bool> out;
    for (auto& row : rows("checkpoint")) {
      auto cp = db::decode::decode_checkpoint(std::move(row));
      EXPECT_TRUE(cp);
      auto l = list::checkpoint_listed(*states, db, "v1", id(1), *cp);
      EXPECT_TRUE(l) << l.error().message();
      out.push_back(l && *l);
    }
    return out;
  }
};

TEST(HistoryVisibility, WhichRevisionsAreHidden) {
  struct Case {
    std::string_view what;
    std::vector<Rec> records;  // in seq order
    // Passed to is_hidden as this machine's actors. With 7 in it, a record by actor 0 can stand
    // for actor 7 and hide the projection; with an empty list it can't.
    std::vector<std::uint64_t> machine_actors;
    std::vector<bool> hidden;
  };
  // Unset fields give a save of "x" at 1000 in plane 0 on page 1. In the first case peer 5 saved
  // "x" at 1000 and actor 2's projection at 2000 names actor 5 with the same bytes, so only the
  // projection is hidden: the stamps need not agree. With "y" in the save both stay. Copies of one
  // moment are different: stamp, content and plane must all agree, and then the record at seq 2 is
  // hidden and the one at seq 9 stays.
  const std::vector<Case> cases = {
      {"a projection of a peer's own save",
       {{.actor = 5, .seq = 1, .own = false},
        {.actor = 2, .seq = 2, .at = 2000, .kind = "projection", .actors = {5}}},
       {},
       {false, true}},
      {"the peer's save on an alias page",
       {{.actor = 5, .seq = 1, .own = false, .page = 2},
        {.actor = 2, .seq = 2, .at = 2000, .kind = "projection", .actors = {5}}},
       {},
       {false, true}},
      {"a projection nobody else recorded",
       {{.actor = 5, .seq = 1, .text = "y", .own = false},
        {.actor = 2, .seq = 2, .kind = "projection", .actors = {5}}},
       {},
       {false, false}},
      {"a projection whose bytes are owed",
       {{.actor = 5, .seq = 1, .own = false},
        {.actor = 2, .seq = 2, .kind = "projection", .held = "owed", .actors = {5}}},
       {},
       {false, false}},
      {"this machine's edit recorded under actor 0",
       {{.actor = 0, .seq = 1},
        {.actor = 2, .seq = 2, .at = 2000, .kind = "projection", .actors = {7}}},
       {7},
       {false, true}},
      {"actor 0 does not stand for another machine",
       {{.actor = 0, .seq = 1},
        {.actor = 2, .seq = 2, .at = 2000, .kind = "projection", .actors = {7}}},
       {},
       {false, false}},
      {"a projection naming no actor beside a peer's record of its plane",
       {{.actor = 5, .seq = 1, .own = false}, {.actor = 2, .seq = 2, .kind = "projection"}},
       {},
       {false, true}},
      {"a projection naming no actor beside an own record",
       {{.actor = 5, .seq = 1}, {.actor = 2, .seq = 2, .kind = "projection"}},
       {},
       {false, false}},
      {"a projection naming no actor beside a peer's record of another plane",
       {{.plane = 3, .actor = 5, .seq = 1, .own = false},
        {.actor = 2, .seq = 2, .kind = "projection"}},
       {},
       {false, false}},
      {"two copies of one moment in one plane",
       {{.actor = 7, .seq = 2}, {.actor = 5, .seq = 9}},
       {},
       {true, false}},
      {"two copies of one moment in two planes",
       {{.actor = 7, .seq = 2}, {.plane = 3, .actor = 5, .seq = 9}},
       {},
       {false, false}},
      {"one content at two moments",
       {{.actor = 5, .seq = 1}, {.actor = 5, .seq = 2, .at = 2000}},
       {},
       {false, false}},
      {"owed copies of one moment",
       {{.actor = 7, .seq = 2, .held = "owed"}, {.actor = 5, .seq = 9, .held = "owed"}},
       {},
       {true, false}},
      {"copies that hold no bytes",
       {{.actor = 7, .seq = 2, .held = "none"}, {.actor = 5, .seq = 9, .held = "none"}},
       {},
       {false, false}},
      {"a copy beside an earlier projection",
       {{.actor = 5, .seq = 1, .kind = "projection", .actors = {9}}, {.actor = 5, .seq = 2}},
       {},
       {false, false}},
  };
  for (const Case& c : cases) {
    Visibility f;
    // A failed ASSERT inside add leaves only that helper, so the case goes on and the comparison
    // below may fail as well.
    for (const Rec& r : c.records) f.add(r);
    EXPECT_EQ(f.hidden(c.machine_actors), c.hidden) << c.what;
  }
}

TEST(HistoryVisibility, WhichCheckpointsAreRowsOfTheirOwn) {
  struct Case {
    std::string_view what;
    std::function<void(Visibility&)> build;
    // Revisions take no place here: a revision at seq 1 and a checkpoint at seq 2 give a list of
    // one.
    std::vector<bool> listed;  // by checkpoint seq
  };
  // By default both add and checkpoint use moment 1000 and text "x", so they match unless a case
  // changes one of them. The second argument of checkpoint is when the record was minted, not the
  // moment it names.
  const std::vector<Case> cases = {
      {"its revision is listed",
       [](Visibility& f) {
         f.add({.seq = 1});
         f.checkpoint(2, 5000, 1, "name");
       },
       {false}},
      {"renamed while its revision is listed",
       [](Visibility& f) {
         f.add({.seq = 1});
         f.checkpoint(2, 5000, 1, "name");
         f.checkpoint(3, 6000, 1, "renamed");
       },
       {false, false}},
      {"its revision was thinned away",
       [](Visibility& f) {
         // The checkpoint names moment 1000, so a revision at 900 with the same text does not
         // count as its revision.
         f.add({.seq = 1, .at = 900});
         f.checkpoint(2, 5000, 1, "name");
       },
       {true}},
      {"renamed after its revision was thinned away",
       [](Visibility& f) {
         f.checkpoint(2, 5000, 1, "name");
         // Same checkpoint id as above, so this record replaces the first name and only the later
         // one is a row.
         f.checkpoint(3, 6000, 1, "renamed");
       },
       {false, true}},
      {"cleared",
       [](Visibility& f) {
         f.checkpoint(2, 5000, 1, "name");
         f.checkpoint(3, 6000, 1, std::nullopt);
       },
       {false, false}},
      {"two names of one moment and content",
       [](Visibility& f) {
         f.checkpoint(2, 5000, 1, "older");
         // A different checkpoint id on the same moment and content: two names compete for one row
         // and the newer is expected to win.
         f.checkpoint(3, 6000, 2, "newer");
       },
       {false, true}},
      {"a revision of the moment with other content",
       [](Visibility& f) {
         f.add({.seq = 1, .text = "other"});
         f.checkpoint(2, 5000, 1, "name");
       },
       {true}},
      {"its revision is hidden",
       [](Visibility& f) {
         // The save at 500 hides the projection at 1000 that follows. The checkpoint names moment
         // 1000, where the only revision is now hidden, so it needs a row of its own.
         f.add({.actor = 5, .seq = 1, .at = 500, .own = false});
         f.add({.actor = 2, .seq = 2, .kind = "projection", .actors = {5}});
         f.checkpoint(3, 5000, 1, "name");
       },
       {true}},
  };
  for (const Case& c : cases) {
    Visibility f;
    c.build(f);
    EXPECT_EQ(f.listed(), c.listed) << c.what;
  }
}

TEST(HistoryVisibility, NamedCheckpointAtMatchesStampAndContent) {
  Visibility f;
  f.checkpoint(1, 5000, 1, "a");
  // Shares moment 1000 and content "x" with the first checkpoint but has no label. The lookups
  // below must still find "a".
  f.checkpoint(2, 6000, 2, std::nullopt);
  auto states = label::current_checkpoints(f.db, "v1", id(1));
  ASSERT_TRUE(states);
  using db::decode::ContentRef;
  const ContentRef x{ContentRef::Kind::Present, capture::content_address(test::bytes_of("x"))};
  const ContentRef owed_x{ContentRef::Kind::Owed, x.hash};
  const ContentRef none{ContentRef::Kind::NoBytes, {}};
  auto named = [&](std::int64_t stamp, const ContentRef& c) {
    auto cp = timeline::named_checkpoint_at(*states, stamp, c);
    // A checkpoint found without a label would give "?", so it can't be mistaken for finding none,
    // which gives an empty string.
    return cp ? cp->label.value_or("?") : "";
  };
  EXPECT_EQ(named(1000, x), "a");
  EXPECT_EQ(named(1000, owed_x), "a");  // an owed blob's hash names the same bytes
  EXPECT_EQ(named(1000, none), "");
  // The stamp has to be equal; one millisecond off finds nothing.
  EXPECT_EQ(named(999, x), "");
}

}  // namespace
}  // namespace nolvi::features::history
