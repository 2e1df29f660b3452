// Joining the history pages bound to one note into one alias group, with
// forgets carried across the group, on real history.db and account.db
// files.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <tuple>

#include "client/base/log_capture.hpp"
#include "client/support/sql_rows.hpp"
#include "tests/client/features/sync/drive/history_lane/lane_fixture.hpp"

namespace nolvi::features::sync::drive::history_lane::testing {
namespace {

using bind::JoinOutcome;
using history::test::id;

const Id16 kNote = [] {
  Id16 out{};
  out.fill(0x42);
  return out;
}();

// Upper case, because the results are compared with the text of SQLite's hex(): byte 0x0a has to
// read 0A.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

// Adds raw SQL helpers to the lane, so a test can lay out bindings and aliases directly and then
// see what a join alone made of them.
struct JoinLane : OfflineLane {
  std::string rows(std::string_view sql) { return nolvi::test::sql_rows(conn(), sql); }
  void bind_row(const PageId& page) {
    // OR IGNORE keeps a page row that a test made beforehand, with its display path, and adds a
    // bare one otherwise.
    exec("INSERT OR IGNORE INTO history_pages (id) VALUES (x'" + hex(page) + "')");
    exec("INSERT INTO history_bindings (generation, page_id, page) VALUES (x'" + hex(kGeneration) +
         "', x'" + hex(kNote) + "', x'" + hex(page) + "')");
  }
  void alias(const PageId& alias, const PageId& canonical) {
    exec("INSERT INTO history_aliases (alias, canonical) VALUES (x'" + hex(alias) + "', x'" +
         hex(canonical) + "')");
  }
  std::string aliases() {
    return rows("SELECT hex(alias), hex(canonical) FROM history_aliases ORDER BY alias");
  }
  // page, minted_at_ms of the forgets this device minted.
  std::string minted() {
    // own = 1 leaves out the forgets that peer_forget put there, so an empty text means that the
    // join minted nothing.
    return rows(
        "SELECT hex(page), minted_at_ms, shared FROM history_records WHERE kind = 'forget' AND "
        "own = 1 ORDER BY page");
  }
  Result<JoinOutcome> join() {
    // The plane is resolved anew on each call, so changes that a test made to the account before
    // joining take effect. kNowMs is passed too, yet minted forgets are expected at the group's
    // time.
    const bind::CaptureContext capture{
        history::capture::capture_plane(db, &account, kVaultId, false), kNowMs};
    return bind::join_bound_pages(db, kVaultId, kGeneration, kNote, capture);
  }
};

// One line as sql_rows prints it: columns parted by a bar and ended by a newline, so expected rows
// can simply be added together.
std::string pair_row(const PageId& alias, const PageId& canonical) {
  return hex(alias) + "|" + hex(canonical) + "\n";
}

TEST(HistoryLaneJoin, AliasGroupsSettleUnderTheSmallestId) {
  struct Case {
    const char* name;
    std::function<void(JoinLane&)> setup;
    std::string aliases;
  };
  // A page alone needs no alias row. In a group, each member except the smallest id gets one that
  // points straight at the smallest.
  const Case cases[] = {
      {"one page alone", [](JoinLane& f) { f.bind_row(id(1)); }, ""},
      {"two pages",
       [](JoinLane& f) {
         f.bind_row(id(2));
         f.bind_row(id(1));
       },
       pair_row(id(2), id(1))},
      {"a smaller page joins an old group",
       [](JoinLane& f) {
         // Pages 4, 5 and 6 are already a group under 4. Only 5 and 3 are bound to the note, yet 4
         // and 6 must move under 3 as well, since they are reached through 5.
         f.alias(id(5), id(4));
         f.alias(id(6), id(4));
         f.bind_row(id(5));
         f.bind_row(id(3));
       },
       pair_row(id(4), id(3)) + pair_row(id(5), id(3)) + pair_row(id(6), id(3))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JoinLane f;
    c.setup(f);
    auto joined = f.join();
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(*joined, JoinOutcome(bind::Joined{}));
    EXPECT_EQ(f.aliases(), c.aliases);
    EXPECT_EQ(f.minted(), "");
  }
}

TEST(HistoryLaneJoin, ForgetsReachEveryMemberAtTheGroupsTime) {
  {
    SCOPED_TRACE("a forgotten at 100");
    JoinLane f;
    f.bind_row(id(1));
    f.bind_row(id(2));
    f.peer_forget(id(1), 1, 100);
    auto joined = f.join();
    ASSERT_TRUE(joined) << joined.error().message();
    // Joined names the pages that got a forget minted, not the members of the group: page 1
    // already had its own.
    EXPECT_EQ(*joined, JoinOutcome(bind::Joined{{id(2)}}));
    EXPECT_EQ(f.minted(), hex(id(2)) + "|100|0\n");
    // Joining again must change nothing. A second forget for page 2 would show as an extra row in
    // minted().
    joined = f.join();
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, JoinOutcome(bind::Joined{}));
    EXPECT_EQ(f.minted(), hex(id(2)) + "|100|0\n");
  }
  {
    SCOPED_TRACE("a at 100, b at 150");
    JoinLane f;
    f.bind_row(id(1));
    f.bind_row(id(2));
    f.peer_forget(id(1), 1, 100);
    f.peer_forget(id(2), 2, 150);
    auto joined = f.join();
    ASSERT_TRUE(joined) << joined.error().message();
    // The group's time is the latest forget, here 150 of 100 and 150. Page 2 already has it, so
    // page 1 gets a new forget although it has one at 100.
    EXPECT_EQ(*joined, JoinOutcome(bind::Joined{{id(1)}}));
    EXPECT_EQ(f.minted(), hex(id(1)) + "|150|0\n");
  }
}

TEST(HistoryLaneJoin, AMintedForgetThinsThePageAndRefreshesItsShownPath) {
  JoinLane f;
  f.bind_row(id(1));
  // b has no live path and shows the path of its oldest revision, which its
  // forget will remove.
  f.exec("INSERT INTO history_pages (id, display_path) VALUES (x'" + hex(id(2)) + "', 'old.md')");
  f.bind_row(id(2));
  f.peer_forget(id(1), 1, 100);
  // The two revisions lie on either side of the forget time of 100: the one at 50 has to go and
  // the one at 200 has to stay.
  for (const auto& [seq, at, path] : {std::tuple{2, 50, "old.md"}, std::tuple{3, 200, "new.md"}}) {
    auto r = f.revision(id(2), seq, at);
    r.plane = kPlane;
    r.actor = 3;
    // Another device's revision that has already been shared. Removing it here is not enough, so a
    // delete of the relay's copy, actor 3 and seq 2, has to be queued as well.
    r.own = false;
    r.shared = 1;
    r.path = path;
    f.insert(r);
  }
  auto joined = f.join();
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(*joined, JoinOutcome(bind::Joined{{id(2)}}));
  EXPECT_EQ(f.rows("SELECT seq FROM history_records WHERE kind = 'revision' ORDER BY seq"), "3\n");
  EXPECT_EQ(f.rows("SELECT display_path FROM history_pages WHERE id = x'" + hex(id(2)) + "'"),
            "new.md\n");
  // The relay's copy of the removed revision goes once the forget is there.
  EXPECT_EQ(f.rows("SELECT hex(d.actor), d.seq, f.kind, f.page = x'" + hex(id(2)) +
                   "' FROM history_relay_deletes d JOIN history_records f ON f.plane = d.plane "
                   "AND f.actor = d.gate_actor AND f.seq = d.gate_seq"),
            "0000000000000003|2|forget|1\n");
}

TEST(HistoryLaneJoin, AFullDiskSetsTheLatchAndTheNextJoinClearsIt) {
  JoinLane f;
  // Enough pages that their alias rows need room the store does not have.
  f.exec("BEGIN");
  // The first byte runs from 1 to 120, so the ids differ and the first is the smallest. The
  // finished group has 120 - 1 = 119 alias rows.
  for (int n = 1; n <= 120; ++n) {
    PageId page{};
    page[0] = static_cast<std::uint8_t>(n);
    page[1] = 0x77;
    f.bind_row(page);
  }
  f.exec("COMMIT");
  // An ASSERT inside the helper ends only the helper; this wrapper makes its failure end the test
  // too.
  ASSERT_NO_FATAL_FAILURE(f.fill_the_disk());
  auto full = f.join();
  EXPECT_FALSE(full);
  EXPECT_TRUE(f.exhaustion.is_data_root_full());
  // A join that runs out of room leaves none of its alias rows behind, not even those that still
  // fitted.
  EXPECT_EQ(f.rows("SELECT count(*) FROM history_aliases"), "0\n");

  // The next join needs the same room for its 119 rows as the refused one, so the store is
  // released first.
  f.db.release(kVaultId);
  auto fine = f.join();
  ASSERT_TRUE(fine) << message_of(fine);
  EXPECT_FALSE(f.exhaustion.is_data_root_full());
  EXPECT_EQ(f.rows("SELECT count(*) FROM history_aliases"), "119\n");
}

TEST(HistoryLaneJoin, AJoinThatCannotLandIsOnlyWarnedAbout) {
  {
    SCOPED_TRACE("an unreadable root");
    JoinLane f;
    f.bind_row(id(1));
    f.bind_row(id(2));
    // With the table gone the root cannot be read at all. That differs from a table without a row,
    // which puts the vault on the zero plane.
    f.account.exec("DROP TABLE vault_roots");
    log::CaptureLog log;
    auto cx = f.context();
    // bind_note still succeeds when the join fails; the warning is the one trace of it.
    ASSERT_TRUE(bind::bind_note(cx, kNote));
    EXPECT_EQ(log.with_message(bind::kNotJoined).size(), 1u);
    EXPECT_EQ(f.aliases(), "");
  }
  {
    SCOPED_TRACE("a degraded forget on a real root");
    JoinLane f;
    f.bind_row(id(1));
    f.bind_row(id(2));
    f.peer_forget(id(1), 1, 100);
    // Page 2 needs a forget, but without this table no seq can be drawn for it. The alias row is
    // given up together with the forget, so the group never stands with a member that missed it.
    f.account.exec("DROP TABLE history_seq_floor");
    log::CaptureLog log;
    auto cx = f.context();
    ASSERT_TRUE(bind::bind_note(cx, kNote));
    EXPECT_EQ(log.with_message(bind::kNotJoined).size(), 1u);
    EXPECT_EQ(f.aliases(), "");
    EXPECT_EQ(f.minted(), "");
  }
}

TEST(HistoryLaneJoin, ADegradedForgetOnTheZeroPlaneIsKept) {
  JoinLane f;
  // The table stays readable but has no root for the vault, so capture falls to the zero plane,
  // where the peer's forget is placed too.
  f.account.exec("DELETE FROM vault_roots");
  f.bind_row(id(1));
  f.bind_row(id(2));
  f.peer_forget(id(1), 1, 100, history::capture::Plane{});
  f.account.exec("DROP TABLE history_seq_floor");
  auto joined = f.join();
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(*joined, JoinOutcome(bind::Joined{{id(2)}}));
  // The forget is kept without a coordinate: its actor is zero and shared is 2, where a forget
  // minted on a real root has 0.
  EXPECT_EQ(f.rows("SELECT hex(actor), minted_at_ms, shared FROM history_records WHERE own = 1 "
                   "AND kind = 'forget'"),
            "0000000000000000|100|2\n");
  const auto health = f.db.health_snapshot(kVaultId);
  // Checked first because at() throws on a missing key.
  ASSERT_TRUE(health.causes.contains("no-coordinate"));
  EXPECT_TRUE(health.causes.at("no-coordinate").active);
}

TEST(HistoryLaneJoin, ABoundPageOfTheWrongWidthFailsTheJoin) {
  JoinLane f;
  // Thirty hex digits make 15 bytes. The table accepts them, so the width is checked when the join
  // reads the binding, and the error has to name both 16 and 15.
  f.exec("INSERT INTO history_bindings (generation, page_id, page) VALUES (x'" + hex(kGeneration) +
         "', x'" + hex(kNote) + "', x'" + std::string(30, '1') + "')");
  auto joined = f.join();
  ASSERT_FALSE(joined);
  const std::string text = joined.error().message();
  EXPECT_NE(text.find("history binding page"), std::string::npos) << text;
  EXPECT_NE(text.find("16"), std::string::npos) << text;
  EXPECT_NE(text.find("15"), std::string::npos) << text;
}

TEST(HistoryLaneJoin, ADissolvedDuplicatesPageIsBoundToTheKeptNote) {
  JoinLane f;
  // The duplicate's page is found by its path, so it must be live at copy.md before the call.
  f.page(id(7), std::string("copy.md"));
  bind::bind_dissolved_duplicate(f.db, &f.account, kVaultId, kGeneration, kNote, "copy.md", kNowMs);
  EXPECT_EQ(f.rows("SELECT hex(page) FROM history_bindings"), hex(id(7)) + "\n");
  log::CaptureLog log;
  f.db.release(kVaultId);
  // With no history store on disk there is nothing to bind, and that must pass without a warning.
  // The function returns nothing, so the log is the place to look.
  std::filesystem::remove(f.store());
  bind::bind_dissolved_duplicate(f.db, &f.account, kVaultId, kGeneration, kNote, "copy.md", kNowMs);
  EXPECT_TRUE(log.with_message(bind::kDuplicateUnbound).empty());
}

}  // namespace
}  // namespace nolvi::features::sync::drive::history_lane::testing
