// A poll's commit, the report coordinates with the own coordinate folded
// in, the confirmations and the cursors, over real store files.

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "client/support/child_process.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;

// Both numbers are also written out in SQL text, in expected rows such as 02|5|1|p2-1 and in
// encoded vectors such as x'010803', so changing one here means changing those too.
constexpr ActorId kOwn = 5;
constexpr ActorId kPeer = 8;

// The const key matches the element type of std::map, so the list can be handed straight to the
// map's constructor.
VersionVector vv(std::initializer_list<std::pair<const ActorId, std::uint64_t>> entries) {
  return VersionVector{std::map<ActorId, std::uint64_t>(entries)};
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A failure ends this helper only. The test that called it goes on with the failure recorded.
void ok(const Result<void>& r) { ASSERT_TRUE(r) << r.error().message(); }

// The store as the sqlite3 tool dumps it.
std::string dump(const std::filesystem::path& store) {
  // The tool runs as a process of its own and reads the file through its own connection, so it
  // shows committed content only, and none of the temporary objects of the test's connection.
  const std::string cmd = "sqlite3 '" + store.string() + "' .dump";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // The exit status matters because a tool that could not run would give empty text, and two empty
  // dumps would compare as equal.
  EXPECT_EQ(::pclose(pipe), 0);
  return out;
}

// Page 2 has a frontier of 8:4 but no frame of the peer, so a frontier derived from the stored
// frames would differ from the one given. Only page 1 is acknowledged, which leaves page 2 to show
// what a page without a report reads as.
IngestBatch two_pages(std::int64_t through) {
  return IngestBatch{
      .received = {ReceivedPage{.frames = {{kPeer, 1, bytes("p1-1")}, {kPeer, 2, bytes("p1-2")}},
                                .page = page(1),
                                .frontier = vv({{kPeer, 2}})},
                   ReceivedPage{.frames = {{kOwn, 1, bytes("p2-1")}},
                                .page = page(2),
                                .frontier = vv({{kOwn, 1}, {kPeer, 4}})}},
      .acked = {AckedReport{.page = page(1), .last_acked = vv({{kPeer, 2}})}},
      .through = through};
}

// The page is cut to its first byte to keep rows short: frame 1 of actor 8 on page 1 prints as
// 01|8|1|p1-1.
constexpr std::string_view kFrames =
    "SELECT hex(substr(page, 1, 1)), actor, seq, CAST(frame AS TEXT) FROM sync_frames "
    "ORDER BY page, actor, seq";

TEST(SyncCommitIngest, TwoPagesAReportAndTheCursorLandTogether) {
  Fixture f;
  ok(f.db->commit_ingest("v1", two_pages(9)));
  EXPECT_EQ(query(*f.db, "v1", kFrames), "01|8|1|p1-1\n01|8|2|p1-2\n02|5|1|p2-1\n");
  EXPECT_EQ(f.db->frontier("v1", page(1)).value(), vv({{kPeer, 2}}));
  EXPECT_EQ(f.db->frontier("v1", page(2)).value(), vv({{kOwn, 1}, {kPeer, 4}}));
  EXPECT_EQ(f.db->last_acked("v1", page(1)).value(), vv({{kPeer, 2}}));
  // Without a report row the answer is no value, not an empty vector.
  EXPECT_EQ(f.db->last_acked("v1", page(2)).value(), std::nullopt);
  EXPECT_EQ(f.db->cursor("v1").value(), 9u);
}

TEST(SyncCommitIngest, AFailureAtTheSecondFrontierLeavesTheFileAsItWas) {
  Fixture f;
  // The cursor at 2 and a frontier for page 9 give the file earlier content that the failed commit
  // must leave alone.
  ok(f.db->commit_ingest("v1", IngestBatch{.received = {}, .acked = {}, .through = 2}));
  ok(f.db->store_frontier("v1", page(9), vv({{1, 1}})));
  const std::string before = dump(f.store());
  // A TEMP trigger lives in the connection and not in the file, so it cannot make the two dumps
  // differ. RAISE(ABORT) undoes only the failing statement and leaves the transaction open; the
  // rows written before it go away only if the commit path rolls back.
  ok(exec(*f.db,
          "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.sync_frontier "
          "WHEN NEW.page = x'02020202020202020202020202020202' "
          "BEGIN SELECT RAISE(ABORT, 'injected'); END"));
  auto r = f.db->commit_ingest("v1", two_pages(9));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: injected");
  EXPECT_EQ(dump(f.store()), before);
}

TEST(SyncCommitIngest, ARedeliveredFrameKeepsItsBytesAndTheFrontierIsReplaced) {
  Fixture f;
  ok(f.db->commit_ingest("v1", two_pages(9)));
  // This batch disagrees with the first in three ways: other bytes for a stored frame, a frontier
  // that is lower for actor 8 (1 against 2) and names a new actor 3, and a cursor position of 3
  // behind 9.
  IngestBatch again{.received = {ReceivedPage{.frames = {{kPeer, 1, bytes("other")}},
                                              .page = page(1),
                                              .frontier = vv({{kPeer, 1}, {3, 3}})}},
                    .acked = {},
                    .through = 3};
  ok(f.db->commit_ingest("v1", again));
  EXPECT_EQ(query(*f.db, "v1", kFrames), "01|8|1|p1-1\n01|8|2|p1-2\n02|5|1|p2-1\n");
  // Replaced, not merged.
  EXPECT_EQ(f.db->frontier("v1", page(1)).value(), vv({{kPeer, 1}, {3, 3}}));
  // The cursor never moves back.
  EXPECT_EQ(f.db->cursor("v1").value(), 9u);
}

TEST(SyncCommitIngest, AnEmptyBatchOnlyCreatesTheCursorRow) {
  Fixture f;
  ok(f.db->commit_ingest("v1", IngestBatch{.received = {}, .acked = {}, .through = 5}));
  ok(f.db->commit_ingest("v1", IngestBatch{.received = {}, .acked = {}, .through = 3}));
  // Read from the left: no frames, frontiers or reports, then row id 0, through 5 and no probe
  // position. The query prints a line per cursor row, so the single line also shows that the
  // second batch added none.
  EXPECT_EQ(query(*f.db, "v1",
                  "SELECT (SELECT COUNT(*) FROM sync_frames), (SELECT COUNT(*) FROM "
                  "sync_frontier), (SELECT COUNT(*) FROM sync_reports), id, through, "
                  "probe_after IS NULL FROM sync_cursor"),
            "0|0|0|0|5|1\n");
}

// SQLite calls the commit hook before the transaction becomes durable. SIGKILL cannot be caught,
// so no destructor or rollback runs and the file is left as a crash would leave it.
int kill_on_commit(void*) {
  ::raise(SIGKILL);
  return 0;
}

TEST(SyncCommitIngest, AProcessKilledBeforeCommitLeavesNothing) {
  Fixture f;
  ok(f.db->commit_ingest("v1", IngestBatch{.received = {}, .acked = {}, .through = 1}));
  // An SQLite connection must not be carried across a fork, so the vault is closed first and the
  // child opens the store for itself.
  ok(f.db->close_vault("v1"));
  const std::string before = dump(f.store());
  const pid_t child = nolvi::test::fork_quietly();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The hook belongs to one connection. The kill therefore depends on commit_ingest using the
    // same handle that with_conn passed to the callback.
    SyncDb db(f.root(), {}, false);
    (void)db.with_conn("v1", [](Connection& c) -> Result<void> {
      ::sqlite3_commit_hook(c.handle(), kill_on_commit, nullptr);
      return {};
    });
    (void)db.commit_ingest("v1", two_pages(9));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // If the hook never fired, the child would reach its plain exit with status 0 and this check
  // would fail.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // The next open rolls the hot journal back.
  auto reopened = f.reopen();
  EXPECT_EQ(reopened->cursor("v1").value(), 1u);
  EXPECT_EQ(query(*reopened, "v1", kFrames), "");
  // The vault is closed again before the dump, so the comparison reads a store that this process
  // no longer holds open.
  ASSERT_TRUE(reopened->close_vault("v1"));
  EXPECT_EQ(dump(f.store()), before);
}

// ---- Report coordinates ----

struct Seed {
  // Kept as raw bytes, unlike the cut, so that a case can store a frontier that does not decode.
  std::optional<Bytes> frontier;
  std::vector<std::pair<ActorId, std::uint64_t>> frames;
  std::optional<VersionVector> cut;
};

void seed_page(SyncDb& db, const PageId& p, const Seed& s) {
  ok(db.with_conn_write("v1", [&](Connection& c) -> Result<void> {
    // A part that is not set writes no row at all, which is different from storing an empty
    // vector.
    if (s.frontier) {
      if (auto r = rows::run(c, "INSERT INTO sync_frontier (page, vv) VALUES (?1, ?2)",
                             {p, *s.frontier});
          !r) {
        return r;
      }
    }
    for (auto [actor, seq] : s.frames) {
      // Each seeded frame has the same one-byte body, since the reports depend on actors and
      // sequence numbers alone.
      if (auto r = frame_log::insert(c, p, actor, seq, bytes("f")); !r) return r;
    }
    if (s.cut) {
      const Bytes cut = codec::encode_version_vector(*s.cut);
      // The cut is the only part of this row a seed chooses; the floor is an encoded empty vector
      // and the state an empty blob.
      const Bytes floor = codec::encode_version_vector({});
      return rows::run(c, "INSERT INTO sync_gc (page, cut, floor, state) VALUES (?1, ?2, ?3, x'')",
                       {p, cut, floor});
    }
    return {};
  }));
}

// Turns either outcome into one comparable string. The comma after the last entry stays, so own 5
// and peer 3 read as {5:5,8:3,}.
std::string describe(const Result<VersionVector>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out = "{";
  for (auto [actor, counter] : r->counts) {
    out += std::to_string(actor) + ":" + std::to_string(counter) + ",";
  }
  return out + "}";
}

TEST(SyncReportCoordinates, OneTable) {
  // Announces two entries but ends after the first actor number, so decoding must fail.
  const Bytes truncated = {0x02, 0x05};
  struct Case {
    std::string name;
    std::optional<Seed> seed;  // none: no rows at all for the page
    std::string expected;
  };
  // The own coordinate is the larger of the highest own frame and the cut's own entry, and it
  // replaces the frontier's entry even when lower: frames to 5 and a cut of 4 turn 9 into 5. The
  // frontier's 9 stands only when both sources are missing. Other actors come from the frontier
  // alone, so peer frame 7 does not raise 8:3, and a cut that names only the peer gives an empty
  // report.
  const std::vector<Case> cases = {
      {"frontier own 9, own frames to 5, cut own 4",
       Seed{codec::encode_version_vector(vv({{kOwn, 9}, {kPeer, 3}})),
            {{kOwn, 4}, {kOwn, 5}, {kPeer, 7}},
            vv({{kOwn, 4}})},
       "{5:5,8:3,}"},
      {"own frames pruned, cut own 12",
       Seed{codec::encode_version_vector(vv({{kPeer, 1}})), {}, vv({{kOwn, 12}, {kPeer, 1}})},
       "{5:12,8:1,}"},
      {"only a gc row with an own entry", Seed{std::nullopt, {}, vv({{kOwn, 3}})}, "{5:3,}"},
      {"only a gc row without one", Seed{std::nullopt, {}, vv({{kPeer, 3}})}, "{}"},
      {"only own frames", Seed{std::nullopt, {{kOwn, 1}, {kOwn, 2}}, std::nullopt}, "{5:2,}"},
      {"no own coordinate leaves the frontier",
       Seed{codec::encode_version_vector(vv({{kOwn, 9}})), {{kPeer, 1}}, std::nullopt}, "{5:9,}"},
      {"a corrupt frontier", Seed{truncated, {}, std::nullopt},
       "error: sync error: decode page frontier: "},
      {"no rows", std::nullopt, "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A page of the report rows...
    Fixture pages;
    if (c.seed) seed_page(*pages.db, page(3), *c.seed);
    auto rows = pages.db->report_rows("v1", kOwn);
    std::string got;
    // A frontier that does not decode fails the whole map, so the error is taken from the result
    // and not from the page's entry.
    if (!rows) {
      got = "error: " + rows.error().message();
    } else if (auto it = rows->find(page(3)); it != rows->end()) {
      got = describe(it->second);
    } else {
      got = "<absent>";
    }
    // ... and the registry page's own report, folded the same way.
    Fixture registry;
    // The same rows go under the registry page in a second store, so neither reading can pick up
    // rows seeded for the other.
    if (c.seed) seed_page(*registry.db, kRegistryPage, *c.seed);
    std::string reg = describe(registry.db->page_report_coordinates("v1", kOwn));
    if (c.expected.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
      EXPECT_NE(got.size(), c.expected.size()) << "the decoder's text follows";
      EXPECT_TRUE(reg.starts_with("error: sync error: decode registry frontier: ")) << reg;
    } else {
      EXPECT_EQ(got, c.expected);
      // The one difference for a page without rows: it is missing from the map, while the registry
      // page still gets an empty report.
      EXPECT_EQ(reg, c.expected == "<absent>" ? "{}" : c.expected);
    }
  }
}

// Pages of every kind in one store: each report page is in the map once,
// with its own rows only, and the acked reports are those of the same
// pages.
TEST(SyncReportCoordinates, EachReportPageOnceAmongOthers) {
  Fixture f;
  seed_page(*f.db, page(1),
            Seed{codec::encode_version_vector(vv({{kPeer, 3}})), {{kOwn, 1}, {kOwn, 2}}, {}});
  seed_page(*f.db, page(2), Seed{std::nullopt, {{kOwn, 4}, {kPeer, 9}}, std::nullopt});
  seed_page(*f.db, page(3), Seed{std::nullopt, {}, vv({{kOwn, 6}})});
  // A peer's frame alone does not make a page part of the report, so page 4 must be missing below.
  seed_page(*f.db, page(4), Seed{std::nullopt, {{kPeer, 5}}, std::nullopt});
  seed_page(*f.db, page(5),
            Seed{codec::encode_version_vector(vv({{kPeer, 2}})), {{kPeer, 1}}, vv({{kOwn, 7}})});
  seed_page(*f.db, page(6), Seed{std::nullopt, {{kOwn, 3}}, vv({{kOwn, 2}})});
  auto rows = f.db->report_rows("v1", kOwn);
  ASSERT_TRUE(rows) << rows.error().message();
  std::string got;
  for (const auto& [p, report] : *rows) got += std::to_string(p[0]) + describe(report) + ";";
  // Page 1 takes 8:3 from its frontier and 5:2 from its frames. Page 2 has no frontier, so peer
  // frame 9 leaves no trace. On page 5 the cut's 7 supplies the own entry, and on page 6 own frame
  // 3 beats the cut's 2.
  EXPECT_EQ(got, "1{5:2,8:3,};2{5:4,};3{5:6,};5{5:7,8:2,};6{5:3,};");

  for (std::uint8_t n = 1; n <= 7; ++n) {
    std::string hex;
    // Sixteen repeats of a two-digit byte spell the id of page(n); the leading zero holds only for
    // n below 10.
    for (int i = 0; i < 16; ++i) hex += "0" + std::to_string(n);
    ok(exec(*f.db, "INSERT INTO sync_reports (page, last_acked) VALUES (x'" + hex + "', x'00')"));
  }
  auto acked = f.db->acked_reports("v1", kOwn);
  ASSERT_TRUE(acked) << acked.error().message();
  std::string listed;
  for (const auto& [p, report] : *acked) listed += std::to_string(p[0]) + ";";
  // Reports were stored for pages 1 to 7. Page 4 has only a peer's frame and page 7 has no rows,
  // so both are left out.
  EXPECT_EQ(listed, "1;2;3;5;6;");
}

TEST(SyncReportCoordinates, ACorruptCutAndAMalformedPageFailTheWholeMap) {
  Fixture f;
  seed_page(*f.db, page(1), Seed{std::nullopt, {{kOwn, 1}}, std::nullopt});
  // The page id has two bytes instead of 16. Page 1 is well formed, yet it must not come back as a
  // partial answer.
  ok(exec(*f.db,
          "INSERT INTO sync_gc (page, cut, floor, state) VALUES (x'0202', x'00', x'00', x'')"));
  auto r = f.db->report_rows("v1", kOwn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: page_registry.page_id is not 16 bytes");
  // This table holds one row, so no WHERE is needed. The id now has its full length, and the cut
  // x'0105' names actor 5 without a counter, which moves the failure on to decoding.
  ok(exec(*f.db, "UPDATE sync_gc SET page = x'03030303030303030303030303030303', cut = x'0105'"));
  r = f.db->report_rows("v1", kOwn);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("sync error: decode gc cut: "))
      << r.error().message();
}

// A write batch that stores an own frame of page 3, asks for the shared
// rows inside it (they hold the frame) and then fails through `fail`, so
// that the frame is rolled back: a rollback moves none of the counters the
// kept rows are judged by.
void rolled_back_ask(Fixture& f, const std::function<void(SyncDb::WriteBatch&)>& fail) {
  // The batch has to be open before the seeding, so that the frame becomes part of what is later
  // rolled back.
  auto batch = f.db->batch_writes("v1");
  seed_page(*f.db, page(3), Seed{std::nullopt, {{kOwn, 7}}, std::nullopt});
  // This ask reads the uncommitted frame, so the rows it leaves behind describe a state that the
  // store never keeps.
  auto inside = f.db->shared_report_rows("v1", kOwn);
  ASSERT_TRUE(inside) << inside.error().message();
  ASSERT_TRUE((*inside)->contains(page(3)));
  fail(batch);
  // Both ways of failing must show here: a guard that refuses, and a transaction that is already
  // gone.
  EXPECT_FALSE(batch.commit());
  EXPECT_FALSE(f.db->report_rows("v1", kOwn).value().contains(page(3)));
}

// The shared report rows answer again only while the store holds what
// they were read from: each change below lands between two asks, and the
// second answer must be what a fresh read gives (a change of a row they
// were read from, by this handle or by another connection, drops them; a
// cursor's move does not; rows read inside a write batch that was rolled
// back are not served again).
TEST(SyncReportCoordinates, SharedRowsAreReadAgainOnceTheStoreChangedBetweenTwoAsks) {
  struct Case {
    std::string_view name;
    std::function<void(Fixture&)> change;
    // True when the second ask must return the very same object, false when it must return a new
    // one.
    bool served_again;
  };
  // Emptying a table is a case apart because SQLite can drop all rows of a DELETE without WHERE at
  // once, without calling the update hook for each. Each of the other changes reaches the store by
  // a different route: this handle, a second connection, or a batch that is undone.
  const std::vector<Case> cases = {
      {"nothing", [](Fixture&) {}, true},
      {"the cursor moved", [](Fixture& f) { ok(f.db->advance_cursor("v1", 9)); }, true},
      {"a frame of the actor stored",
       [](Fixture& f) {
         seed_page(*f.db, page(1), Seed{std::nullopt, {{kOwn, 4}}, std::nullopt});
       },
       false},
      {"a frontier replaced",
       [](Fixture& f) {
         // Only page 1 has a frontier row, so the update without WHERE changes that one from 8:3
         // to 8:9.
         ok(f.db->with_conn_write("v1", [&](Connection& c) {
           return rows::run(c, "UPDATE sync_frontier SET vv = ?1",
                            {codec::encode_version_vector(vv({{kPeer, 9}}))});
         }));
       },
       false},
      {"a checkpoint written",
       [](Fixture& f) {
         seed_page(*f.db, page(4), Seed{std::nullopt, {}, vv({{kOwn, 6}})});
       },
       false},
      {"a table emptied whole", [](Fixture& f) { ok(exec(*f.db, "DELETE FROM sync_gc")); }, false},
      {"another connection committed a frontier",
       [](Fixture& f) {
         // Writes of a second connection do not show in this handle's own change counts, so they
         // have to be noticed some other way. The row gives page 7 the vector 8:3.
         Connection other = raw(f.store());
         ASSERT_TRUE(other
                         .exec("INSERT INTO sync_frontier (page, vv) VALUES "
                               "(x'07070707070707070707070707070707', x'010803')")
                         .has_value());
       },
       false},
      {"a batch its guard refused at the commit",
       [](Fixture& f) {
         rolled_back_ask(f, [](SyncDb::WriteBatch& batch) {
           // The guard lets the writes through and refuses only when the batch is committed, so
           // the ask inside the batch has already seen the frame.
           ASSERT_TRUE(batch.guard([]() -> Result<void> {
             return std::unexpected(CommandError::sync("the guard says no"));
           }));
         });
       },
       false},
      {"a batch a failed write rolled back",
       [](Fixture& f) {
         // RAISE(ROLLBACK) ends the whole transaction, not just the statement. The trigger is
         // created before the batch opens; created inside, it would be undone along with it.
         ok(exec(*f.db,
                 "CREATE TRIGGER refuse BEFORE INSERT ON sync_frontier WHEN NEW.page = "
                 "x'09090909090909090909090909090909' BEGIN SELECT RAISE(ROLLBACK, 'refused'); "
                 "END"));
         rolled_back_ask(f, [&](SyncDb::WriteBatch&) {
           EXPECT_FALSE(exec(*f.db,
                             "INSERT INTO sync_frontier (page, vv) VALUES "
                             "(x'09090909090909090909090909090909', x'00')"));
           // The next write finds the batch rolled back; it changes no
           // row the kept rows were read from.
           ok(f.db->advance_cursor("v1", 9));
         });
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Fixture f;
    // Together the two pages put rows in the frame, frontier and checkpoint tables, so the cases
    // that replace or empty something have a row to act on.
    seed_page(*f.db, page(1),
              Seed{codec::encode_version_vector(vv({{kPeer, 3}})), {{kOwn, 2}}, std::nullopt});
    seed_page(*f.db, page(2), Seed{std::nullopt, {{kOwn, 1}}, vv({{kOwn, 1}})});
    // This result stays alive until the end of the pass, so a new object cannot land at its
    // address and look like the old one.
    auto first = f.db->shared_report_rows("v1", kOwn);
    ASSERT_TRUE(first) << first.error().message();
    c.change(f);
    auto again = f.db->shared_report_rows("v1", kOwn);
    ASSERT_TRUE(again) << again.error().message();
    auto fresh = f.db->report_rows("v1", kOwn);
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(**again, *fresh);
    // Compares the pointers, not the maps: equal contents in a new object still count as read
    // again. The line above compares the contents.
    EXPECT_EQ(*again == *first, c.served_again);
    // Another actor's rows are its own, never the kept ones.
    auto peer = f.db->shared_report_rows("v1", kPeer);
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_EQ(**peer, f.db->report_rows("v1", kPeer).value());
  }
}

// The shared acknowledged reports answer again only while this handle
// changed no row at all and no other connection committed: a stored
// report is no fact row, so each change below (a cursor's move among
// them) must drop them, and the second answer must be what a fresh read
// gives.
TEST(SyncReportCoordinates, SharedAckedReportsAreReadAgainOnceAnyRowChangedBetweenTwoAsks) {
  // Stores a report by way of a real commit, which also carries a cursor position of 1.
  const auto ack = [](Fixture& f, const PageId& p, VersionVector acked) {
    ok(f.db->commit_ingest(
        "v1",
        IngestBatch{.received = {}, .acked = {AckedReport{p, std::move(acked)}}, .through = 1}));
  };
  struct Case {
    std::string_view name;
    std::function<void(Fixture&)> change;
    bool served_again;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Fixture&) {}, true},
      {"the cursor moved", [](Fixture& f) { ok(f.db->advance_cursor("v1", 9)); }, false},
      {"a report acknowledged",
       [&](Fixture& f) {
         ack(f, page(2), vv({{kOwn, 1}}));
       },
       false},
      {"a report table emptied whole",
       [](Fixture& f) { ok(exec(*f.db, "DELETE FROM sync_reports")); }, false},
      {"another connection committed a report",
       [](Fixture& f) {
         // Replaces the report 8:3 of page 1 with 8:4 while this handle writes nothing, so its own
         // counters stay where they were.
         Connection other = raw(f.store());
         ASSERT_TRUE(other
                         .exec("UPDATE sync_reports SET last_acked = x'010804' WHERE page = "
                               "x'01010101010101010101010101010101'")
                         .has_value());
       },
       false},
      {"a batch a failed write rolled back",
       [&](Fixture& f) {
         ok(exec(*f.db,
                 "CREATE TRIGGER refuse BEFORE INSERT ON sync_frontier WHEN NEW.page = "
                 "x'09090909090909090909090909090909' BEGIN SELECT RAISE(ROLLBACK, 'refused'); "
                 "END"));
         // Opened after the trigger is in place, so the rollback takes away only the
         // acknowledgement of page 2.
         auto batch = f.db->batch_writes("v1");
         ack(f, page(2), vv({{kOwn, 1}}));
         // Fills the kept reports with one for page 2 that is about to disappear; serving them
         // again afterwards would report an acknowledgement the store does not have.
         auto inside = f.db->shared_acked_reports("v1", kOwn);
         ASSERT_TRUE(inside) << inside.error().message();
         ASSERT_TRUE((*inside)->contains(page(2)));
         EXPECT_FALSE(exec(*f.db,
                           "INSERT INTO sync_frontier (page, vv) VALUES "
                           "(x'09090909090909090909090909090909', x'00')"));
         EXPECT_FALSE(batch.commit());
         EXPECT_FALSE(f.db->acked_reports("v1", kOwn).value().contains(page(2)));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Fixture f;
    seed_page(*f.db, page(1),
              Seed{codec::encode_version_vector(vv({{kPeer, 3}})), {{kOwn, 2}}, std::nullopt});
    seed_page(*f.db, page(2), Seed{std::nullopt, {{kOwn, 1}}, vv({{kOwn, 1}})});
    // Page 1 needs a stored report before the first ask, or emptying the table and the other
    // connection's update would change nothing.
    ack(f, page(1), vv({{kPeer, 3}}));
    auto first = f.db->shared_acked_reports("v1", kOwn);
    ASSERT_TRUE(first) << first.error().message();
    c.change(f);
    auto again = f.db->shared_acked_reports("v1", kOwn);
    ASSERT_TRUE(again) << again.error().message();
    auto fresh = f.db->acked_reports("v1", kOwn);
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(**again, *fresh);
    EXPECT_EQ(*again == *first, c.served_again);
    // Another actor's reports are read for it, never the kept ones.
    auto peer = f.db->shared_acked_reports("v1", kPeer);
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_EQ(**peer, f.db->acked_reports("v1", kPeer).value());
  }
}

// ---- Frames, confirmations and cursors ----

TEST(SyncPollReads, FramesAfterAnActorsSeq) {
  Fixture f;
  // The peer's frame 4 here and own frame 4 on page 2 both lie past the positions asked for, so a
  // read that ignored the actor or the page would count too many.
  seed_page(*f.db, page(1), Seed{std::nullopt, {{kOwn, 1}, {kOwn, 2}, {kOwn, 3}, {kPeer, 4}}, {}});
  seed_page(*f.db, page(2), Seed{std::nullopt, {{kOwn, 4}}, {}});
  // The position is exclusive and a limit of -1 means no limit: after 1 leaves frames 2 and 3. A
  // limit of 0 is taken literally and gives none.
  auto count = [&](std::uint64_t after, std::int64_t limit) {
    auto r = f.db->frames_after("v1", page(1), kOwn, after, limit);
    EXPECT_TRUE(r) << r.error().message();
    // No case expects 99, so a failed read cannot pass as a count.
    return r ? r->size() : 99;
  };
  EXPECT_EQ(count(1, -1), 2u);
  EXPECT_EQ(count(0, -1), 3u);
  EXPECT_EQ(count(0, 0), 0u);
  EXPECT_EQ(count(0, 2), 2u);
  EXPECT_EQ(count(3, -1), 0u);
  EXPECT_TRUE(f.db->has_frames_after("v1", page(1), kOwn, 2).value());
  EXPECT_FALSE(f.db->has_frames_after("v1", page(1), kOwn, 3).value());
  // A page without frames answers false rather than failing.
  EXPECT_FALSE(f.db->has_frames_after("v1", page(3), kOwn, 0).value());
}

TEST(SyncPollReads, TheCursors) {
  Fixture f;
  // Setting the probe position in a store with no cursor row creates the row, with the change
  // cursor at 0.
  ok(f.db->set_probe_after("v1", page(4)));
  EXPECT_EQ(query(*f.db, "v1", "SELECT through FROM sync_cursor"), "0\n");
  ok(f.db->advance_cursor("v1", 6));
  EXPECT_EQ(f.db->probe_after("v1").value(), page(4));
  EXPECT_EQ(f.db->cursor("v1").value(), 6u);
  // Advancing to a lower position succeeds but changes nothing.
  ok(f.db->advance_cursor("v1", 2));
  EXPECT_EQ(f.db->cursor("v1").value(), 6u);
  // The reset does take the cursor back, to 0, and leaves the probe position at page 4. Later
  // advances count from there.
  ok(f.db->reset_change_cursor("v1"));
  EXPECT_EQ(f.db->cursor("v1").value(), 0u);
  ok(f.db->advance_cursor("v1", 7));
  EXPECT_EQ(f.db->cursor("v1").value(), 7u);
  EXPECT_EQ(f.db->probe_after("v1").value(), page(4));

  Fixture fresh;
  // The reset creates the row when there is none, which the update below relies on to have
  // something to change.
  ok(fresh.db->reset_change_cursor("v1"));
  EXPECT_EQ(fresh.db->probe_after("v1").value(), std::nullopt);
  // Fifteen bytes are one short of a page id, so the read must fail instead of returning no
  // position.
  ok(exec(*fresh.db, "UPDATE sync_cursor SET probe_after = zeroblob(15)"));
  auto bad = fresh.db->probe_after("v1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "io error: page_registry.page_id is not 16 bytes");
}

TEST(SyncPollReads, UnconfirmedOwnFramesAndConfirmations) {
  Fixture f;
  seed_page(*f.db, page(1), Seed{std::nullopt, {{kOwn, 1}, {kOwn, 2}, {kOwn, 3}, {kOwn, 4}}, {}});
  seed_page(*f.db, page(2), Seed{std::nullopt, {{kOwn, 1}, {kOwn, 2}, {kPeer, 3}}, {}});
  seed_page(*f.db, kRegistryPage, Seed{std::nullopt, {{kOwn, 1}, {kOwn, 2}}, {}});
  ok(f.db->confirm_through("v1", page(1), kOwn, 3, {}));
  // A re-ship floor below `through` plays no part in the count.
  ok(f.db->set_reship_from("v1", page(1), kOwn, 1));
  // A confirmation of the peer's frames, far past any sequence here, must not confirm own frames
  // of the same page.
  ok(f.db->confirm_through("v1", page(2), kPeer, 9, {}));
  // Page 1 has frame 4 left after 3, and page 2 has both own frames, which makes 3. The two own
  // frames of the registry page are not counted; with them it would be 5.
  EXPECT_EQ(f.db->unconfirmed_frame_count("v1", kOwn).value(), 3u);
  auto confirmed = f.db->confirmed_for_actor("v1", kOwn);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(*confirmed, (std::map<PageId, std::int64_t>{{page(1), 3}}));
  // The page id is a single byte, and the error it causes replaces the whole map, including the
  // good entry of page 1.
  ok(exec(*f.db,
          "INSERT INTO sync_confirmed (page, actor, through, advisory) VALUES "
          "(x'01', 5, 1, x'00')"));
  confirmed = f.db->confirmed_for_actor("v1", kOwn);
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().message(), "io error: page_registry.page_id is not 16 bytes");
}

TEST(SyncPollReads, ACorruptLastAckedNamesItsColumn) {
  Fixture f;
  // The byte announces three entries and nothing follows, so the decoder runs out of input.
  ok(exec(*f.db,
          "INSERT INTO sync_reports (page, last_acked) VALUES "
          "(x'01010101010101010101010101010101', x'03')"));
  auto r = f.db->last_acked("v1", page(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("sync error: decode last_acked: "))
      << r.error().message();
}

TEST(SyncPollReads, TheAckedReportsOfTheReportPagesInOneRead) {
  Fixture f;
  ok(f.db->commit_ingest("v1", two_pages(9)));
  // A report of a page the report rows no longer list is left out, even
  // one that does not decode.
  ok(exec(*f.db,
          "INSERT INTO sync_reports (page, last_acked) VALUES "
          "(x'03030303030303030303030303030303', x'03')"));
  auto acked = f.db->acked_reports("v1", kOwn);
  ASSERT_TRUE(acked) << acked.error().message();
  // Page 2 is a report page without a stored report, so it is missing from the map and not listed
  // with an empty vector.
  EXPECT_EQ(*acked, (std::map<PageId, VersionVector>{{page(1), vv({{kPeer, 2}})}}));
  // The single read must agree with the map for both pages, with a missing entry matching no
  // value.
  for (const PageId& p : {page(1), page(2)}) {
    auto one = f.db->last_acked("v1", p);
    ASSERT_TRUE(one);
    EXPECT_EQ(acked->contains(p) ? std::optional(acked->at(p)) : std::nullopt, *one);
  }

  // The same undecodable byte on page 1, which is a report page, now fails the whole read.
  ok(exec(*f.db,
          "UPDATE sync_reports SET last_acked = x'03' WHERE page = "
          "x'01010101010101010101010101010101'"));
  acked = f.db->acked_reports("v1", kOwn);
  ASSERT_FALSE(acked);
  EXPECT_TRUE(acked.error().message().starts_with("sync error: decode last_acked: "))
      << acked.error().message();
}

TEST(SyncPollReads, FoldingTheOwnCoordinate) {
  VersionVector v = vv({{kOwn, 9}});
  // With neither an own frame nor a cut there is nothing to fold, so the 9 stays.
  ok(fold_own_coordinate(v, kOwn, std::nullopt, std::nullopt));
  EXPECT_EQ(v, vv({{kOwn, 9}}));
  // The highest own frame replaces the entry even though 2 is lower than 9.
  ok(fold_own_coordinate(v, kOwn, 2, std::nullopt));
  EXPECT_EQ(v, vv({{kOwn, 2}}));
  const Bytes cut = codec::encode_version_vector(vv({{kOwn, 6}}));
  // The cut is passed in encoded form, and the larger value wins: 6 over 2.
  ok(fold_own_coordinate(v, kOwn, 2, cut));
  EXPECT_EQ(v, vv({{kOwn, 6}}));
  // One entry is announced and none follows. The valid frame number 2 does not hide the error in
  // the cut.
  const Bytes bad = {0x01};
  auto r = fold_own_coordinate(v, kOwn, 2, bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("sync error: decode gc cut: "));
}

}  // namespace
}  // namespace nolvi::features::sync::db
