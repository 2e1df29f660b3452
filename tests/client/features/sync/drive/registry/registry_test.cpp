// Served registry frames taken into a real sync.db: refusals that let the
// intake go on, each writer's order, the contest over a path, and the
// conflict-copy names a displaced page goes to.

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "client/features/sync/drive/mapping/mapping.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::drive {
namespace {

using db::test::page;
using sync_protocol::Envelope;

// The replica under test writes as kOwn, and kB stands for a second writer whose frames the relay
// serves. Which of the two signed a register decides how the intake treats it: own frames move
// next_seq, the others move the version vector.
constexpr db::ActorId kOwn = 100;
constexpr db::ActorId kB = 200;
// The first physical clock value the intake refuses, 2305843009213693952. One less is still
// accepted, and the refusal table tests both sides of the edge.
constexpr std::uint64_t kBound = std::uint64_t{1} << 61;

// Success reads as "ok", so one expression serves both as the note on a failed assertion and as a
// value to compare with an expected error text.
template <class T>
std::string message_of(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

// Two hex digits make one byte, so "0123..." gives 0x01, 0x23 and so on. The text must hold two
// digits for each byte of a PageId; with a shorter one substr or stoi throws and the test fails
// there.
db::PageId hex_id(std::string_view hex) {
  db::PageId out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

// The logical part of the clock stays 0, so tests order registers by `physical` alone and, where
// that is equal, by actor. Without the last two arguments it is a live register written by kB.
db::PageRegister reg(const db::PageId& id, std::string path, std::uint64_t physical,
                     db::ActorId actor = kB, bool removed = false) {
  return db::PageRegister{{physical, 0}, actor, removed, id, std::move(path)};
}

// Pairs a real store with the in-memory replica that the intake keeps beside it. Tests check both,
// because a replica that has moved past its store would pass over frames the store never received.
class RegistryIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < key_.size(); ++i) key_.data()[i] = static_cast<std::uint8_t>(i + 3);
    replica_.actor = kOwn;
    replica_.vault.fill(1);
    // The vault is a subfolder of the fixture's directory, which leaves room beside it for a
    // folder that lies outside the vault.
    replica_.vault_root = f_.dir.path() / "vault";
    std::filesystem::create_directories(replica_.vault_root);
  }

  // The frame's actor and seq are given apart from the register, so a test can leave gaps, repeat
  // a seq or serve frames out of order. For a frame of this device, kOwn has to be passed here and
  // to reg() as well.
  Envelope frame(db::ActorId actor, std::uint64_t seq, const db::PageRegister& r) {
    return db::frames::seal_register_frame(key_, replica_.vault, actor, seq, r).envelope;
  }

  // Goes the whole way from sealed envelopes: opening, each writer's order, applying and recording
  // in sync_frames.
  Result<registry::IntakeReport> take(const std::vector<Envelope>& frames) {
    return registry::accept_served_registry_frames(replica_, *f_.db, "v1", key_, frames);
  }

  // Starts behind the envelopes, with a register already decoded. The register given here leaves
  // no row in sync_frames, so a row found there after a call is one this device journaled itself.
  Result<void> apply(const db::PageRegister& r, registry::IntakeReport& report) {
    return registry::apply_served_register(replica_, *f_.db, "v1", key_, r, report);
  }

  std::string rows(std::string_view sql) { return db::test::query(*f_.db, "v1", sql); }
  // One line per path, sorted by path, with the first byte of the page id in hex as its second
  // field: page(2) at x.md begins "x.md|02". The short id is enough because tests give their pages
  // different first bytes.
  std::string registry() {
    return rows(
        "SELECT r.path, substr(hex(r.page_id), 1, 2), hex(s.blob) IS NOT NULL FROM page_registry r "
        "LEFT JOIN sync_page_registers s USING (path) ORDER BY r.path");
  }
  std::string every_table() { return tables_of(f_); }
  // Takes the fixture as an argument so that a control store can be dumped in the same form and
  // compared with this one. Each table ends in "--", so a row that landed in the wrong table
  // changes the text. A store that took nothing gives five bare "--" lines, with the clock's row
  // 0|0|0 before the sixth.
  static std::string tables_of(db::test::Fixture& f) {
    std::string out;
    for (std::string_view table : {"page_registry", "sync_page_registers", "sync_frames",
                                   "sync_frontier", "sync_pending_moves", "sync_register_clock"}) {
      out +=
          db::test::query(*f.db, "v1", "SELECT * FROM " + std::string(table) + " ORDER BY 1, 2") +
          "--\n";
    }
    return out;
  }
  // A register stored as an earlier change would have left it.
  void stored(const db::PageRegister& r) {
    // Writes the path's row and its encoded register straight to the store. No frame is recorded
    // and replica_.registers is not filled, so the intake has to find the earlier state in the
    // database.
    db::test::register_row(*f_.db, r.path, r.page);
    db::test::register_blob(*f_.db, r.path, sync_mappings_wire::codec::encode_register(r));
  }

  db::test::Fixture f_;
  sync_protocol::Key key_;
  db::RegistryReplica replica_;
};

TEST_F(RegistryIntakeTest, RefusedRegistersAreReportedAndTheIntakeGoesOn) {
  // Each case becomes one frame of the same window, so the cases also test each other: a refusal
  // must not keep the frames after it from being taken.
  struct Case {
    std::string path;
    std::uint64_t physical;
    std::string refusal;  // empty: accepted
    std::string stored_at;
  };
  // The explicit length keeps the zero byte inside the string. Built from the literal alone, the
  // path would end at "a" and be a valid one.
  const std::string nul("a\0b.md", 6);
  // The position in this table fixes both seq and page id: the entry at index i is frame i + 1 for
  // page 0x10 + i. So x2.md at index 1 shows up as page 11 and a/b.md at index 14 as page 1E in
  // the registry check; inserting a case shifts those ids.
  const std::vector<Case> cases = {
      {"x1.md", kBound,
       "a list entry's clock Hlc { physical: 2305843009213693952, logical: 0 } was refused (out of "
       "range)",
       ""},
      {"x2.md", kBound - 1, "", "x2.md"},
      {"../x.md", 5, "the note path ../x.md was refused (it leaves the vault)", ""},
      {"/x.md", 5, "the note path /x.md was refused (it leaves the vault)", ""},
      {"C:/x.md", 5, "the note path C:/x.md was refused (it leaves the vault)", ""},
      {"a/../b.md", 5, "the note path a/../b.md was refused (it leaves the vault)", ""},
      {"a\\b.md", 5, "the note path a\\b.md was refused (it leaves the vault)", ""},
      {nul, 5, "the note path " + nul + " was refused (it leaves the vault)", ""},
      {"a//b.md", 5, "the note path a//b.md was refused (it leaves the vault)", ""},
      // A "." part is refused, not dropped: "notes/." would name the
      // folder notes.
      {"notes/.", 5, "the note path notes/. was refused (it leaves the vault)", ""},
      {"a/./b.md", 5, "the note path a/./b.md was refused (it leaves the vault)", ""},
      {"./a/b.md", 5, "the note path ./a/b.md was refused (it leaves the vault)", ""},
      // Through a link in this device's vault folder.
      {"ext/evil.md", 5, "the note path ext/evil.md was refused (it leaves the vault)", ""},
      {"ext", 5, "the note path ext was refused (it leaves the vault)", ""},
      {"a/b.md", 5, "", "a/b.md"},
  };
  const auto outside = f_.dir.path() / "outside";
  std::filesystem::create_directories(outside);
  // Nothing in the text of ext/evil.md points out of the vault. It can be refused because ext is a
  // link on disk, so the check has to look at the folder as well as at the spelling of the path.
  std::filesystem::create_directory_symlink(outside, replica_.vault_root / "ext");
  std::vector<Envelope> frames;
  std::vector<std::string> refusals;
  std::string want_rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    frames.push_back(
        frame(kB, i + 1, reg(page(static_cast<std::uint8_t>(0x10 + i)), k.path, k.physical)));
    // Refusals are expected in the order of the frames, one for each refused register.
    if (!k.refusal.empty()) refusals.push_back(k.refusal);
  }
  auto report = take(frames);
  ASSERT_TRUE(report) << message_of(report);
  EXPECT_EQ(report->refusals, refusals);
  EXPECT_EQ(registry(), "a/b.md|1E|1\nx2.md|11|1\n");
  // The folder behind the link must stay empty: the refusal comes before anything is written
  // through it.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  // Every frame counts as received, refused or not.
  EXPECT_EQ(rows("SELECT count(*) FROM sync_frames"), std::to_string(cases.size()) + "\n");
  // Refused frames move the counter too. The first frame here is refused; if it did not count,
  // every later frame of kB would wait behind a gap at seq 1.
  EXPECT_EQ(replica_.version_vector.counter(kB), cases.size());
}

// The name is built from the path and the two ids alone, so this needs no store. The mark put in
// is the first 12 hex digits of the moving page's id.
TEST(ConflictCopyNames, NameKeepsFolderAndExtension) {
  const db::PageId moving = hex_id("0123456789abcdef0123456789abcdef");
  const db::PageId other = hex_id("fedcba9876543210fedcba9876543210");
  struct Case {
    std::string path, name;
  };
  // The mark goes before the extension, and what counts as one is the point here: the dot that
  // starts .hidden does not begin an extension, nor does the dot in the folder a.b. A path that
  // already carries the moving page's mark gets the other page's digits added instead of the same
  // mark twice.
  const std::vector<Case> cases = {
      {"notes/Plan.md", "notes/Plan.conflict-0123456789ab.md"},
      {"Plan", "Plan.conflict-0123456789ab"},
      {".hidden", ".hidden.conflict-0123456789ab"},
      {"notes/Plan.conflict-0123456789ab.md", "notes/Plan.conflict-0123456789ab-fedcba987654.md"},
      {"a.b/c", "a.b/c.conflict-0123456789ab"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(mapping::conflict_copy_name(k.path, moving, other), k.name) << k.path;
  }
}

// The search goes on from a taken name by adding the digits of the page that holds it. The first
// try ends in 0123456789ab and belongs to `third`, so the next ends in 0123456789ab-aaaaaaaaaaaa;
// the digits of `other` are not used.
TEST_F(RegistryIntakeTest, AConflictNameAThirdPageHoldsGivesTheNextOne) {
  const db::PageId moving = hex_id("0123456789abcdef0123456789abcdef");
  const db::PageId other = hex_id("fedcba9876543210fedcba9876543210");
  const db::PageId third = hex_id("aaaaaaaaaaaabbbbbbbbbbbbbbbbbbbb");
  stored(reg(third, "notes/Plan.conflict-0123456789ab.md", 40));
  auto free = mapping::free_conflict_name(*f_.db, "v1", "notes/Plan.md", moving, other);
  ASSERT_TRUE(free) << message_of(free);
  EXPECT_EQ(free->path, "notes/Plan.conflict-0123456789ab-aaaaaaaaaaaa.md");
  // The result also carries the stamp met at the names tried, here 40 from the third page. Once
  // the moving page holds the second name at 41, that later stamp is the one returned.
  EXPECT_EQ(free->newest, (db::Hlc{40, 0}));
  // A name the moving page holds itself is free for it.
  stored(reg(moving, "notes/Plan.conflict-0123456789ab-aaaaaaaaaaaa.md", 41));
  free = mapping::free_conflict_name(*f_.db, "v1", "notes/Plan.md", moving, other);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->path, "notes/Plan.conflict-0123456789ab-aaaaaaaaaaaa.md");
  EXPECT_EQ(free->newest, (db::Hlc{41, 0}));
}

// With equal clocks the actor decides, 301 over 300. Both orders of arrival have to end at
// high.md, since devices may receive the two registers in either order and must still agree.
TEST_F(RegistryIntakeTest, EqualStampsGoToTheHigherActorInEitherOrder) {
  for (bool high_first : {false, true}) {
    ASSERT_TRUE(
        db::test::exec(*f_.db, "DELETE FROM page_registry; DELETE FROM sync_page_registers"));
    // Emptying the tables is not enough. The replica keeps registers in memory, and the winner of
    // the first round would still stand against those of the second.
    replica_.registers.clear();
    const db::PageRegister low = reg(page(2), "low.md", 9, 300);
    const db::PageRegister high = reg(page(2), "high.md", 9, 301);
    registry::IntakeReport report;
    ASSERT_TRUE(apply(high_first ? high : low, report));
    ASSERT_TRUE(apply(high_first ? low : high, report));
    EXPECT_EQ(registry(), "high.md|02|1\n") << high_first;
  }
}

// The incoming register at 5 beats the occupant's 1, but the occupant has a baseline, so the
// intake leaves the decision to its caller. The call still succeeds.
TEST_F(RegistryIntakeTest, AnOlderOccupantWithABaselineIsReportedNotWritten) {
  stored(reg(page(3), "x.md", 1));
  ASSERT_TRUE(f_.db->store_baseline("v1", page(3), db::Baseline{}));
  const std::string before = every_table();
  registry::IntakeReport report;
  const db::PageRegister incoming = reg(page(2), "x.md", 5);
  ASSERT_TRUE(apply(incoming, report));
  // The displacement carries the whole incoming register along with the occupant's id. The
  // register is not stored at this point, so the report is where the caller gets it from.
  EXPECT_EQ(report.displacements, (std::vector<registry::Displacement>{{incoming, page(3)}}));
  EXPECT_EQ(every_table(), before);
}

// The same contest as with a baseline, 5 against 1, but here the intake settles it alone: page 3
// takes its conflict name and page 2 takes x.md.
TEST_F(RegistryIntakeTest, AnOlderOccupantWithoutABaselineMovesAsideInTheSameChange) {
  stored(reg(page(3), "x.md", 1));
  registry::IntakeReport report;
  ASSERT_TRUE(apply(reg(page(2), "x.md", 5), report));
  EXPECT_EQ(registry(), "x.conflict-030303030303.md|03|1\nx.md|02|1\n");
  // The move aside is this device's own change, journaled as its frame.
  EXPECT_EQ(report.journaled, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(rows("SELECT actor, seq FROM sync_frames"), "100|1\n");
  // Journaling the move used seq 1, so the next own frame must be 2. Using a seq twice would give
  // two different frames of this device the same place in its history.
  EXPECT_EQ(replica_.next_seq, 2u);
  auto moved = registry::load_page_register(*f_.db, "v1", "x.conflict-030303030303.md");
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->actor, kOwn);
  // The move is stamped later than the register at 5 that caused it, not with the 1 that page 3
  // had before, so it ranks as the newer change wherever stamps are compared.
  EXPECT_GT((*moved)->stamp, (db::Hlc{5, 0}));
}

// Both tombstones at 3 lose to live registers at 5, yet one path is reported. The tombstone at
// n.md was written by this device, so its own delete is being undone; the one at m.md came from
// kB.
TEST_F(RegistryIntakeTest, ALiveRegisterOverAnOwnTombstoneSupersedesTheDelete) {
  stored(reg(page(2), "n.md", 3, kOwn, true));
  stored(reg(page(4), "m.md", 3, kB, true));
  registry::IntakeReport report;
  ASSERT_TRUE(apply(reg(page(2), "n.md", 5), report));
  ASSERT_TRUE(apply(reg(page(4), "m.md", 5), report));
  EXPECT_EQ(report.superseded_deletes, (std::vector<std::string>{"n.md"}));
}

// The row keeps the path the file is moving from and the SHA-256 of the content found there. The
// expected mark is taken over the 4 bytes of "text", without the literal's closing zero.
TEST_F(RegistryIntakeTest, AMoveRecordsThePendingFileMoveWithItsMark) {
  stored(reg(page(2), "old.md", 3));
  db::test::write_file(replica_.vault_root / "old.md", "text");
  registry::IntakeReport report;
  ASSERT_TRUE(apply(reg(page(2), "new.md", 5), report));
  // Each entry of moves is a pair, the old path first and the new one second.
  EXPECT_EQ(report.moves, (std::vector<std::pair<std::string, std::string>>{{"old.md", "new.md"}}));
  EXPECT_EQ(rows("SELECT from_path, lower(hex(mark)) FROM sync_pending_moves"),
            "old.md|" +
                sync_protocol::hex_lower(sync_protocol::sha256(
                    sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>("text"), 4))) +
                "\n");
}

// The stamps are 1 for the page at old.md, 5 for the incoming register and 10 for the occupant of
// x.md. The register is new enough to take the page away from old.md but too old to win x.md.
TEST_F(RegistryIntakeTest, APageThatLosesItsTargetGivesWayWhereItIs) {
  // The page lives at old.md; a newer occupant holds x.md, where a register
  // newer than the page's own but older than the occupant sends it.
  for (bool removed : {false, true}) {
    ASSERT_TRUE(db::test::exec(*f_.db,
                               "DELETE FROM page_registry; DELETE FROM sync_page_registers; "
                               "DELETE FROM sync_frames; DELETE FROM sync_pending_moves"));
    // Clearing the tables leaves next_seq and the registers in memory as they were, so each round
    // starts with a new replica. The database and its folder are kept, which is why vault and
    // vault_root are carried over.
    db::RegistryReplica fresh;
    fresh.actor = kOwn;
    fresh.vault = replica_.vault;
    fresh.vault_root = replica_.vault_root;
    replica_ = std::move(fresh);
    stored(reg(page(2), "old.md", 1));
    stored(reg(page(3), "x.md", 10));
    registry::IntakeReport report;
    ASSERT_TRUE(apply(reg(page(2), "x.md", 5, kB, removed), report)) << removed;
    if (removed) {
      // A removal needs no place to go: the row at old.md disappears, no conflict copy is made and
      // nothing is journaled.
      EXPECT_EQ(registry(), "x.md|03|1\n");
      EXPECT_TRUE(report.is_empty());
    } else {
      EXPECT_EQ(registry(), "x.conflict-020202020202.md|02|1\nx.md|03|1\n");
      // The move goes straight from old.md to the conflict name. x.md does not appear as a stop in
      // between, since the page never held it.
      EXPECT_EQ(report.moves, (std::vector<std::pair<std::string, std::string>>{
                                  {"old.md", "x.conflict-020202020202.md"}}));
      EXPECT_EQ(report.journaled, (std::vector<std::uint64_t>{1}));
      EXPECT_EQ(rows("SELECT from_path FROM sync_pending_moves"), "old.md\n");
    }
  }
}

// Uses the contest that writes the most, where the occupant moves aside and a frame is journaled,
// so a change that is stored in part would show in one of the tables.
TEST_F(RegistryIntakeTest, AFailingStoreLeavesEveryTableAsItWas) {
  stored(reg(page(3), "x.md", 1));
  const std::string before = every_table();
  db::test::break_commit_on(*f_.db, "page_registry");
  registry::IntakeReport report;
  EXPECT_FALSE(apply(reg(page(2), "x.md", 5), report));
  EXPECT_EQ(every_table(), before);
  // The report has to stay empty too; a caller would otherwise act on moves and journaled frames
  // that the store does not have.
  EXPECT_TRUE(report.is_empty());
}

// A window's rows commit together: a failed commit stores nothing of it
// and leaves the replica as the store has it, and the next intake of the
// same window stores what an intake that never failed does.
TEST_F(RegistryIntakeTest, AWindowWhoseCommitFailsIsTakenWholeByTheNextIntake) {
  // Both stores start from the same row, register and file, so a difference at the end can come
  // from the failed commit alone.
  auto prepare = [](db::test::Fixture& f, db::RegistryReplica& replica) {
    db::test::register_row(*f.db, "old.md", page(2));
    db::test::register_blob(*f.db, "old.md",
                            sync_mappings_wire::codec::encode_register(reg(page(2), "old.md", 3)));
    db::test::write_file(replica.vault_root / "old.md", "text");
  };
  // A move, a new page from the other writer and this device's own frame.
  const std::vector<Envelope> window = {
      frame(kB, 1, reg(page(2), "new.md", 5)), frame(kB, 2, reg(page(3), "b.md", 6)),
      frame(kOwn, 1, reg(page(4), "c.md", 7, kOwn)), frame(kB, 3, reg(page(5), "d.md", 8))};

  db::test::Fixture control;
  // Copied before any intake, so it starts out equal to replica_. It needs a vault folder of its
  // own, or the two intakes would share the file old.md.
  db::RegistryReplica untroubled = replica_;
  untroubled.vault_root = control.dir.path() / "vault";
  std::filesystem::create_directories(untroubled.vault_root);
  prepare(control, untroubled);
  auto clean = registry::accept_served_registry_frames(untroubled, *control.db, "v1", key_, window);
  ASSERT_TRUE(clean) << message_of(clean);

  prepare(f_, replica_);
  // Taken after prepare, so the failed intake is measured against a store that already holds
  // old.md.
  const std::string before = every_table();
  db::test::break_commit_on(*f_.db, "page_registry");
  EXPECT_FALSE(take(window));
  EXPECT_EQ(every_table(), before);
  // The replica in memory must fall back together with the tables. If kB's counter stayed at 3 or
  // next_seq at 2, the second intake would take these frames for ones it already has and the store
  // would never receive them.
  EXPECT_EQ(replica_.version_vector.counter(kB), 0u);
  EXPECT_EQ(replica_.next_seq, 1u);
  EXPECT_TRUE(replica_.registers.empty());
  EXPECT_TRUE(replica_.stash.empty());

  // The trigger lives in the connection's temp schema. Dropping it lets commits through again on
  // the same connection, without reopening the store.
  ASSERT_TRUE(db::test::exec(*f_.db, "DROP TRIGGER temp.break_commit;"));
  auto again = take(window);
  ASSERT_TRUE(again) << message_of(again);
  // Both stores took the very same sealed envelopes, not frames sealed twice, so the dumps can be
  // compared byte for byte.
  EXPECT_EQ(every_table(), tables_of(control));
  EXPECT_EQ(rows("SELECT actor, group_concat(seq) FROM sync_frames GROUP BY actor ORDER BY actor"),
            "100|1\n200|1,2,3\n");
  EXPECT_EQ(again->moves, clean->moves);
  EXPECT_EQ(again->moves, (std::vector<std::pair<std::string, std::string>>{{"old.md", "new.md"}}));
  EXPECT_EQ(replica_.version_vector, untroubled.version_vector);
  EXPECT_EQ(replica_.next_seq, 2u);
  EXPECT_EQ(replica_.registers, untroubled.registers);
}

// A recovery's window is the whole registry stream, stored a few thousand
// frames a commit. Here the second commit fails: what the first stored
// stays, with a frontier no further than the frames stored, even where the
// cut falls inside a run of one writer's frames released together; the next
// intake of the same window stores every frame, as one that never failed.
TEST_F(RegistryIntakeTest, ARecoveryOverTheCommitBoundStoresEveryFrameBehindItsFrontier) {
  // A second foreign writer, whose 300 frames fill the start of the first commit so that its cut
  // falls inside B's run.
  constexpr db::ActorId kC = 300;
  // The number goes into two bytes, high byte first: 300 is 0x012C and gives A0 01 2C. This keeps
  // all 2,900 ids apart, where a single byte would repeat after 256.
  auto numbered = [](std::uint32_t n) {
    db::PageId id{};
    id[0] = 0xA0;
    id[1] = static_cast<std::uint8_t>(n >> 8);
    id[2] = static_cast<std::uint8_t>(n);
    return id;
  };
  // 300 frames of C, then B's 2 to 2,600, held back until B's first comes
  // last and releases them all at once.
  std::vector<Envelope> window;
  // Runs on through both loops, so each frame has a page and a path of its own and a stamp above
  // the one before. No two registers compete, and rows can be counted one per frame.
  std::uint32_t n = 0;
  for (std::uint64_t seq = 1; seq <= 300; ++seq, ++n) {
    window.push_back(frame(kC, seq, reg(numbered(n), fmt::format("c{}.md", seq), 10 + n, kC)));
  }
  for (std::uint64_t seq = 2; seq <= 2'601; ++seq, ++n) {
    // The last round, seq 2,601, is turned into seq 1. The loop makes 2,600 frames in the order 2,
    // 3, ... 2,600, 1.
    const std::uint64_t at = seq == 2'601 ? 1 : seq;
    window.push_back(frame(kB, at, reg(numbered(n), fmt::format("b{}.md", at), 10 + n)));
  }

  db::test::Fixture control;
  db::RegistryReplica untroubled = replica_;
  untroubled.vault_root = control.dir.path() / "vault";
  std::filesystem::create_directories(untroubled.vault_root);
  auto clean = registry::accept_served_registry_frames(untroubled, *control.db, "v1", key_, window);
  ASSERT_TRUE(clean) << message_of(clean);
  EXPECT_EQ(db::test::query(*control.db, "v1",
                            "SELECT actor, count(*), max(seq) FROM sync_frames GROUP BY actor"),
            "200|2600|2600\n300|300|300\n");

  // Every commit after the first breaks.
  ASSERT_TRUE(db::test::exec(
      *f_.db,
      "PRAGMA foreign_keys = ON;"
      "CREATE TEMP TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TEMP TABLE child (x REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TEMP TRIGGER break_commit AFTER INSERT ON main.sync_frames "
      "WHEN (SELECT count(*) FROM main.sync_frames) > 2048 BEGIN INSERT INTO child VALUES (1); "
      "END;"));
  // The trigger adds a child row with no parent. Because that foreign key is deferred, the insert
  // itself succeeds and the commit is what fails. With exactly 2,048 frames the condition is still
  // false, so the first commit passes.
  EXPECT_FALSE(take(window));
  // The first commit holds 2,048 frames: the 300 of C and then 2,048 - 300 = 1,748 of B, although
  // all 2,600 of B had been released by then.
  EXPECT_EQ(rows("SELECT actor, count(*), max(seq) FROM sync_frames GROUP BY actor"),
            "200|1748|1748\n300|300|300\n");
  auto frontier = f_.db->frontier("v1", db::kRegistryPage);
  ASSERT_TRUE(frontier && *frontier);
  EXPECT_EQ(frontier.value()->counter(kB), 1'748u);
  EXPECT_EQ(frontier.value()->counter(kC), 300u);
  EXPECT_EQ(rows("SELECT count(*) FROM page_registry"), "2048\n");
  // Memory and store must name the same frontier. Were the replica already at 2,600, the next
  // intake would skip B's frames from 1,749 on.
  EXPECT_TRUE(replica_.version_vector == **frontier);
  // The frames that were not stored are not held in memory either; they come back with the next
  // window.
  EXPECT_TRUE(replica_.stash.empty());

  ASSERT_TRUE(db::test::exec(*f_.db, "DROP TRIGGER temp.break_commit;"));
  // The same window again: the 2,048 frames behind the frontier are passed over and the 852 others
  // are stored.
  auto again = take(window);
  ASSERT_TRUE(again) << message_of(again);
  EXPECT_EQ(rows("SELECT actor, count(*), max(seq) FROM sync_frames GROUP BY actor"),
            "200|2600|2600\n300|300|300\n");
  // Thousands of rows: compared whole, shown only by the counts above.
  EXPECT_TRUE(every_table() == tables_of(control));
  EXPECT_EQ(replica_.version_vector.counter(kB), 2'600u);
  EXPECT_EQ(replica_.version_vector.counter(kC), 300u);
  EXPECT_TRUE(replica_.version_vector == untroubled.version_vector);
  EXPECT_TRUE(replica_.registers == untroubled.registers);
}

TEST_F(RegistryIntakeTest, EachWritersFramesAreReleasedInOrder) {
  const std::vector<db::PageRegister> regs = {reg(page(2), "p1.md", 1), reg(page(2), "p2.md", 2),
                                              reg(page(2), "p3.md", 3)};
  // Frame 3 arrives without 1 and 2. It waits in the stash and leaves the registry untouched,
  // since applying it now would put it ahead of its writer's earlier changes.
  auto first = take({frame(kB, 3, regs[2])});
  ASSERT_TRUE(first) << message_of(first);
  EXPECT_EQ(registry(), "");
  EXPECT_EQ(replica_.stash.size(), 1u);
  // Frame 1 fits at once, frame 2 follows and frees the waiting 3, and the second copy of frame 1
  // is ignored.
  auto rest = take({frame(kB, 1, regs[0]), frame(kB, 2, regs[1]), frame(kB, 1, regs[0])});
  ASSERT_TRUE(rest) << message_of(rest);
  // Two steps and not one jump from p1.md to p3.md: released frames are applied one after the
  // other, and each reports its own move.
  EXPECT_EQ(rest->moves, (std::vector<std::pair<std::string, std::string>>{{"p1.md", "p2.md"},
                                                                           {"p2.md", "p3.md"}}));
  EXPECT_EQ(registry(), "p3.md|02|1\n");
  EXPECT_TRUE(replica_.stash.empty());
  EXPECT_EQ(rows("SELECT actor, seq FROM sync_frames ORDER BY seq"), "200|1\n200|2\n200|3\n");
  auto frontier = f_.db->frontier("v1", db::kRegistryPage);
  ASSERT_TRUE(frontier && *frontier);
  EXPECT_EQ(**frontier, (db::VersionVector{{{kB, 3}}}));
  // A frame served again is taken once.
  auto again = take({frame(kB, 2, regs[1])});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_empty());
  EXPECT_EQ(rows("SELECT count(*) FROM sync_frames"), "3\n");
}

// A gap in kB's frames is waited out, but a gap in this device's own frames is an error, because
// the replica knows from next_seq exactly which one has to come.
TEST_F(RegistryIntakeTest, OwnFramesMustComeInSeqOrder) {
  // Page, path and stamp all follow from the seq, so own(3) is page(3) at p3.md with stamp 3 and
  // no two of these registers meet.
  auto own = [&](std::uint64_t seq) {
    return frame(
        kOwn, seq,
        reg(page(static_cast<std::uint8_t>(seq)), "p" + std::to_string(seq) + ".md", seq, kOwn));
  };
  ASSERT_TRUE(take({own(1), own(2), own(3), own(4)}));
  ASSERT_EQ(replica_.next_seq, 5u);
  EXPECT_EQ(message_of(take({own(7)})),
            "sync error: relay served own registry frame seq 7 out of order (expected 5)");
  // The expected one is taken; one already held is passed over.
  auto next = take({own(5), own(4)});
  ASSERT_TRUE(next) << message_of(next);
  // Frame 5 was the expected one and moves next_seq to 6; frame 4 lies below it and changes
  // nothing.
  EXPECT_EQ(replica_.next_seq, 6u);
  EXPECT_EQ(rows("SELECT actor, group_concat(seq) FROM sync_frames GROUP BY actor"),
            "100|1,2,3,4,5\n");
  // Own frames are not part of the frontier of other writers.
  auto frontier = f_.db->frontier("v1", db::kRegistryPage);
  ASSERT_TRUE(frontier && *frontier);
  EXPECT_TRUE((*frontier)->empty());
}

TEST_F(RegistryIntakeTest, FramesThatDoNotBelongOrDoNotOpenStoreNothing) {
  sync_protocol::Key wrong;
  wrong.data()[0] = 0xEE;
  // Only the key varies here. Vault, writer and seq are those of a proper frame, so a failure
  // comes from opening it and not from its header.
  auto sealed_with = [&](const sync_protocol::Key& k, std::uint64_t seq) {
    return db::frames::seal_register_frame(k, replica_.vault, kB, seq,
                                           reg(page(static_cast<std::uint8_t>(seq)), "a.md", seq))
        .envelope;
  };
  std::vector<Envelope> some;
  std::vector<Envelope> none;
  for (std::uint64_t seq = 1; seq <= 5; ++seq) {
    // `some` has seqs 2 and 4 under the wrong key, which gives the "2 of 5" in the error. In
    // `none` all five fail, and that is not an error but a successful result marked unreadable.
    some.push_back(sealed_with(seq == 2 || seq == 4 ? wrong : key_, seq));
    none.push_back(sealed_with(wrong, seq));
  }
  Envelope snapshot = frame(kB, 1, reg(page(2), "a.md", 1));
  // Changed after sealing, so the header no longer fits what is expected of a registry frame. The
  // good frame served ahead of it in the table must not be stored either.
  snapshot.kind = sync_protocol::FrameKind::Snapshot;
  Envelope other_page = frame(kB, 1, reg(page(2), "a.md", 1));
  other_page.page = page(9);
  // Sealed with the right key and a matching header, so it opens; what fails is decoding the two
  // bytes inside.
  Envelope undecodable =
      db::frames::seal_envelope(key_, sync_protocol::FrameKind::Register, replica_.vault,
                                db::kRegistryPage, kB, 1, std::vector<std::uint8_t>{9, 9});
  struct Case {
    std::string name;
    std::vector<Envelope> frames;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"two of five", some,
       "sync error: 2 of 5 entries in the relay's list of notes couldn't be read. Some, not all, "
       "failing means tampering rather than a wrong key"},
      {"none of five", none, "unreadable"},
      {"a snapshot frame",
       {some[0], snapshot},
       "sync error: relay served a mismatched registry frame"},
      {"another page", {other_page}, "sync error: relay served a mismatched registry frame"},
      {"undecodable", {undecodable}, "sync error: relay served an undecodable register: "},
  };
  for (const auto& k : cases) {
    auto r = take(k.frames);
    std::string outcome =
        r ? (r->unreadable && r->is_empty() ? "unreadable" : "taken") : r.error().message();
    // The expected text for this case ends at the colon, and the detail behind it is cut off
    // before comparing.
    if (k.name == "undecodable") outcome = outcome.substr(0, k.outcome.size());
    EXPECT_EQ(outcome, k.outcome) << k.name;
    // All cases share one store, so this also shows that none of them left anything behind for the
    // next.
    EXPECT_EQ(every_table(), "--\n--\n--\n--\n--\n0|0|0\n--\n") << k.name;
  }
}

}  // namespace
}  // namespace nolvi::features::sync::drive
