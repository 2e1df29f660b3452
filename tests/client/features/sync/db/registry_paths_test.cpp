// The registry as the round and the status read and grow it: paths and
// orphan baselines, adoptions, first registration (also under a race),
// ruled registers, the unshipped flags, identity questions and move
// sources, and the paths every writer here refuses.

#include <algorithm>
#include <barrier>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/base/debug_quote.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;
namespace wire = sync_mappings_wire;

// Checks the store's registry reads and writes on a fresh fixture in each test or case. Rows are
// planted by helpers or raw SQL, one method is called, and the tables are read back as text to see
// what it changed. Writes that touch several tables are made to fail with a trigger, after which
// the old rows must all still be there. Where a test has to know whether anything was written, it
// first marks the disk as full: a write that goes through clears the mark, a call that writes
// nothing leaves it.
void sql(SyncDb& db, std::string_view text) {
  auto r = exec(db, text);
  ASSERT_TRUE(r) << text << ": " << r.error().message();
}

// Uses capital digits because SQLite's `hex()` does, so the result compares equal to query output.
// It also serves inside x'...' literals when rows are planted.
std::string hex(const PageId& id) {
  std::string out;
  for (auto b : id) out += fmt::format("{:02X}", b);
  return out;
}

// A clock that stands still at `ms`, which makes the stamps given to ruled registers predictable
// to the exact value.
SyncDbOptions wall_clock(std::uint64_t ms) {
  SyncDbOptions options;
  options.wall_clock_ms = [ms] { return ms; };
  return options;
}

// Each row reads as path, a bar, the page in hex and a newline; an empty string means that nothing
// is registered.
std::string registry_rows(SyncDb& db) {
  return query(db, "v1", "SELECT path, hex(page_id) FROM page_registry ORDER BY path");
}

TEST(SyncRegistryPaths, ListsPathsBytewise) {
  Fixture f;
  // A store with no rows gives an empty list and not an error.
  auto empty = f.db->registry_paths("v1");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  // Registered in an order that differs from the expected one, so the result cannot be right by
  // insertion order alone.
  register_row(*f.db, "a/b.md", page(1));
  register_row(*f.db, "a.md", page(2));
  register_row(*f.db, "B.md", page(3));
  auto paths = f.db->registry_paths("v1");
  ASSERT_TRUE(paths) << paths.error().message();
  // "." sorts below "/", capitals below small letters.
  EXPECT_EQ(*paths, (std::vector<std::string>{"B.md", "a.md", "a/b.md"}));
}

TEST(SyncRegistryPaths, OrphanBaselinesAscendByBytes) {
  Fixture f;
  auto none = f.db->orphan_baseline_pages("v1");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  // Out of order on purpose, and with 0x80 among them: compared as a signed byte it would sort
  // before 1.
  for (std::uint8_t b : {9, 1, 0x80, 4}) {
    // Settling without an adoption just stores a baseline, which makes it a short way to plant
    // one.
    ASSERT_TRUE(f.db->settle_adoption("v1", page(b), Bytes{2, b}));
  }
  // Page 4 now has both a baseline and a path, so it is no orphan and is missing from the first
  // result.
  register_row(*f.db, "kept.md", page(4));
  auto orphans = f.db->orphan_baseline_pages("v1");
  ASSERT_TRUE(orphans) << orphans.error().message();
  EXPECT_EQ(*orphans, (std::vector<PageId>{page(1), page(9), page(0x80)}));

  // The path goes; its page keeps a starting point and no path.
  sql(*f.db, "DELETE FROM page_registry WHERE path = 'kept.md'");
  orphans = f.db->orphan_baseline_pages("v1");
  ASSERT_TRUE(orphans);
  // Page 4 appears in its sorted place between 1 and 9, so orphans are worked out from the current
  // rows on each call.
  EXPECT_EQ(*orphans, (std::vector<PageId>{page(1), page(4), page(9), page(0x80)}));

  // A two-byte page fails the whole call instead of being skipped. The expected text is the same
  // one that short pages in the other tables give.
  sql(*f.db, "INSERT INTO sync_baselines (page, blob) VALUES (x'0202', x'02')");
  auto bad = f.db->orphan_baseline_pages("v1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "io error: page_registry.page_id is not 16 bytes");
}

// The left join keeps a baseline that has no adoption and shows its hash as 'none'. There is no
// ORDER BY, so it suits the tests here, which hold a single page.
std::string adoption_rows(SyncDb& db) {
  return query(db, "v1",
               "SELECT hex(b.page), hex(b.blob), ifnull(a.adopted_hash, 'none') "
               "FROM sync_baselines b LEFT JOIN sync_adoptions a ON a.page = b.page");
}

TEST(SyncAdoptions, RecordReplacesAndSettleEnds) {
  Fixture f;
  const std::string p1 = hex(page(1));
  ASSERT_TRUE(f.db->record_adoption("v1", page(1), Bytes{2, 1}, 11));
  // The second recording replaces both the baseline blob and the hash; one row remains, with 0202
  // and 22.
  ASSERT_TRUE(f.db->record_adoption("v1", page(1), Bytes{2, 2}, 22));
  EXPECT_EQ(adoption_rows(*f.db), p1 + "|0202|22\n");

  // Settling stores the fresh baseline and ends the adoption.
  ASSERT_TRUE(f.db->settle_adoption("v1", page(1), Bytes{2, 3}));
  EXPECT_EQ(adoption_rows(*f.db), p1 + "|0203|none\n");
  // Without an adoption it only stores the baseline.
  ASSERT_TRUE(f.db->settle_adoption("v1", page(1), Bytes{2, 4}));
  EXPECT_EQ(adoption_rows(*f.db), p1 + "|0204|none\n");
}

TEST(SyncAdoptions, TheEmptyFilesHashKeepsItsBits) {
  Fixture f;
  // This value has its top bit set, and SQLite integers are signed 64-bit. It is therefore stored
  // as the value minus 2^64, which is the negative number expected below.
  const std::uint64_t empty_file = 0xcbf29ce484222325;
  ASSERT_TRUE(f.db->record_adoption("v1", page(1), Bytes{2}, empty_file));
  EXPECT_EQ(query(*f.db, "v1", "SELECT adopted_hash FROM sync_adoptions"),
            "-3750763034362895579\n");
  auto back = f.db->adopted_hash("v1", page(1));
  // Two layers are checked before the double dereference: whether the read worked, and whether the
  // page has an adoption at all.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(static_cast<std::uint64_t>(**back), empty_file);
}

TEST(SyncAdoptions, AFailedAdoptionKeepsTheOldBaseline) {
  Fixture f;
  ASSERT_TRUE(f.db->settle_adoption("v1", page(1), Bytes{2, 1}));
  // Recording an adoption writes a baseline and an adoption row. Only the adoption insert is
  // refused, so the baseline write has to be undone along with it.
  sql(*f.db,
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.sync_adoptions "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_FALSE(f.db->record_adoption("v1", page(1), Bytes{2, 9}, 5));
  // Still 0201: the new blob 0209 did not survive, so the page cannot end up with a new baseline
  // and no adoption to explain it.
  EXPECT_EQ(adoption_rows(*f.db), hex(page(1)) + "|0201|none\n");
}

TEST(SyncEnsurePageId, RegisteredPathWritesNothing) {
  Fixture f;
  register_row(*f.db, "notes/a.md", page(7));
  // Marks the disk as full beforehand. The next test shows that a successful registration clears
  // this mark, so finding it still set below means that nothing was written.
  f.exhaustion.set_disk_full(std::nullopt, true);
  auto id = f.db->ensure_page_id("v1", "notes/a.md");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, page(7));
  EXPECT_TRUE(f.exhaustion.is_data_root_full());
  EXPECT_EQ(registry_rows(*f.db), "notes/a.md|" + hex(page(7)) + "\n");
}

TEST(SyncEnsurePageId, NewPathKeepsItsFirstId) {
  Fixture f;
  f.exhaustion.set_disk_full(std::nullopt, true);
  auto first = f.db->ensure_page_id("v1", "notes/b.md");
  ASSERT_TRUE(first) << first.error().message();
  // The registration is a write that went through.
  EXPECT_FALSE(f.exhaustion.is_data_root_full());
  // The second call finds the stored id and returns it instead of making a new one.
  auto second = f.db->ensure_page_id("v1", "notes/b.md");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // The all-zero id is the registry's own page, so a note must not be given it.
  EXPECT_NE(*first, PageId{});
  EXPECT_EQ(registry_rows(*f.db), "notes/b.md|" + hex(*first) + "\n");

  // Cuts the stored id to two bytes. The lookup then has to fail rather than treat the path as new
  // and replace the id.
  sql(*f.db, "UPDATE page_registry SET page_id = x'0101'");
  auto bad = f.db->ensure_page_id("v1", "notes/b.md");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "io error: page_registry.page_id is not 16 bytes");
}

TEST(SyncEnsurePageId, RacingRegistrationsShareOneId) {
  // Two threads register the same new path at once, many times over: each
  // must come back with the id that is stored, never one that a racing
  // registration replaced.
  Fixture f;
  constexpr int kPaths = 200;
  // Each thread appends only to its own vector, so the results need no lock.
  std::array<std::vector<PageId>, 2> got;
  std::barrier start(2);
  auto worker = [&](int t) {
    for (int i = 0; i < kPaths; ++i) {
      // Both threads meet here before every path, so the two calls for the same new path start as
      // close together as possible.
      start.arrive_and_wait();
      auto id = f.db->ensure_page_id("v1", "race/" + std::to_string(i) + ".md");
      // A failed call still adds an entry, which keeps both vectors in step with the path index.
      // The all-zero id then counts as differing below.
      got[t].push_back(id ? *id : PageId{});
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  // Both joins have to come before `got` is read.
  a.join();
  b.join();
  int differing = 0;
  for (int i = 0; i < kPaths; ++i) {
    auto stored = f.db->page_id_for_path("v1", "race/" + std::to_string(i) + ".md");
    ASSERT_TRUE(stored && *stored);
    // Either thread holding an id other than the stored one counts, which is what happens if the
    // slower registration overwrites the faster one after its id was returned.
    if (got[0][i] != **stored || got[1][i] != **stored) ++differing;
  }
  EXPECT_EQ(differing, 0);
  // One row for each path, so the loser of a race has added nothing.
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM page_registry"),
            std::to_string(kPaths) + "\n");
}

// A question at `path` about page 5, and the path's clock at (20, 3).
void question_at(Fixture& f, std::string_view path) {
  // The clock is set so that a ruling has an earlier stamp to stay above, and so that a failed
  // ruling can be seen to leave it alone.
  set_clock(*f.db, {20, 3});
  ASSERT_TRUE(f.db->record_pending_identity("v1", path, page(5)));
}

// Reads the register stored at `path`. If it is missing or cannot be decoded, the EXPECTs record
// that and a default register is returned, so the caller's comparison fails without a bad
// dereference.
PageRegister stored_register(SyncDb& db, std::string_view path) {
  auto blob = db.load_page_register_blob(
      "v1", "SELECT blob FROM sync_page_registers WHERE path = ?1", path);
  EXPECT_TRUE(blob && *blob);
  auto reg = wire::codec::decode_register(blob && *blob ? **blob : Bytes{});
  EXPECT_TRUE(reg);
  return reg.value_or(PageRegister{});
}

TEST(SyncRuledRegister, SameResurrectsWithoutRegistering) {
  Fixture f(false, wall_clock(12));
  question_at(f, "notes/a.md");
  // The trailing (25, 1) is the register's own earlier stamp; the new one has to come out above
  // it.
  const UnstampedRegister reg{"notes/a.md", page(5), 4, false, {25, 1}};
  // `false` leaves the page registry alone: only the register, the clock and the question change.
  ASSERT_TRUE(f.db->write_ruled_register("v1", "notes/a.md", false, reg));
  // Above the own stamp (25, 1) and the clock (20, 3); the wall clock is
  // behind both.
  EXPECT_EQ(stored_register(*f.db, "notes/a.md"),
            (PageRegister{{25, 2}, 4, false, page(5), "notes/a.md"}));
  // The clock moves to the stamp just given, so the next one will be above it. From the highest
  // known (25, 1), with the wall clock only at 12, the second half goes up by one.
  EXPECT_EQ(clock_of(*f.db), (Hlc{25, 2}));
  EXPECT_EQ(registry_rows(*f.db), "");
  // Writing the ruled register also removes the question it answers.
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_pending_identity"), "0\n");
}

TEST(SyncRuledRegister, NewPointsThePathAtTheNewPage) {
  Fixture f(false, wall_clock(90));
  register_row(*f.db, "notes/a.md", page(5));
  question_at(f, "notes/a.md");
  const UnstampedRegister reg{"notes/a.md", page(6), 4, false, {25, 1}};
  // `true` moves the path from page 5 to page 6. With the wall clock at 90 above both 25 and 20,
  // the stamp takes 90 as its first half and starts the second at 0.
  ASSERT_TRUE(f.db->write_ruled_register("v1", "notes/a.md", true, reg));
  EXPECT_EQ(registry_rows(*f.db), "notes/a.md|" + hex(page(6)) + "\n");
  // The wall clock leads.
  EXPECT_EQ(stored_register(*f.db, "notes/a.md").stamp, (Hlc{90, 0}));
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_pending_identity"), "0\n");
}

TEST(SyncRuledRegister, AFailedRegisterWriteLeavesEverything) {
  Fixture f(false, wall_clock(90));
  register_row(*f.db, "notes/a.md", page(5));
  question_at(f, "notes/a.md");
  // Refuses only the register insert, which leaves the other writes of the same call to be rolled
  // back.
  sql(*f.db,
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.sync_page_registers "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const UnstampedRegister reg{"notes/a.md", page(6), 4, false, {25, 1}};
  auto r = f.db->write_ruled_register("v1", "notes/a.md", true, reg);
  ASSERT_FALSE(r);
  EXPECT_EQ(registry_rows(*f.db), "notes/a.md|" + hex(page(5)) + "\n");
  // Still (20, 3) and not (90, 0): no stamp is used up by a register that was never stored.
  EXPECT_EQ(clock_of(*f.db), (Hlc{20, 3}));
  // The question is still open, so the ruling can be tried again.
  EXPECT_EQ(query(*f.db, "v1",
                  "SELECT path, hex(page), ifnull(ruled, 'NULL') "
                  "FROM sync_pending_identity"),
            "notes/a.md|" + hex(page(5)) + "|NULL\n");
}

// Page 1 at "p.md", with frames of actors 7 (this device) and 8 and the
// confirmations each case sets up.
TEST(SyncUnshippedFlags, OneTableOfCases) {
  const std::string p1 = "x'" + hex(page(1)) + "'";
  // Builds one insert for each seq from `from` to `to`, both included, as a single string of
  // statements that a case can join with others.
  auto frames = [&](std::int64_t actor, int from, int to) {
    std::string out;
    for (int s = from; s <= to; ++s) {
      out += fmt::format(
          "INSERT INTO sync_frames (page, actor, seq, frame) VALUES ({}, {}, {}, "
          "x'00');",
          p1, actor, s);
    }
    return out;
  };
  // `reship` is passed as text because it goes into the SQL as it stands, either a number or NULL
  // for no floor.
  auto confirmed = [&](std::int64_t actor, int through, std::string reship) {
    return fmt::format(
        "INSERT INTO sync_confirmed (page, actor, through, advisory, reship_from) "
        "VALUES ({}, {}, {}, x'00', {});",
        p1, actor, through, reship);
  };
  // A path is flagged when this device has frames still to ship. With own frames 1 to 5, a
  // confirmation through 3 leaves 4 and 5. One through 5 leaves none, unless the re-ship floor is
  // 3, which puts frames from 3 on back in line; a floor of 9 changes nothing. Frames and
  // confirmations of actor 8 count neither for nor against.
  const struct {
    const char* name;
    std::string setup;
    bool flag;
  } cases[] = {
      {"re-ship floor below the confirmed point", frames(7, 1, 5) + confirmed(7, 5, "3"), true},
      {"everything confirmed", frames(7, 1, 5) + confirmed(7, 5, "NULL"), false},
      {"part confirmed", frames(7, 1, 5) + confirmed(7, 3, "NULL"), true},
      {"re-ship floor above the confirmed point", frames(7, 1, 5) + confirmed(7, 5, "9"), false},
      {"nothing confirmed", frames(7, 1, 5), true},
      {"no frames", confirmed(7, 0, "NULL"), false},
      {"another actor's frames", frames(8, 1, 5), false},
      {"another actor's unconfirmed frames beside confirmed own ones",
       frames(7, 1, 5) + confirmed(7, 5, "NULL") + frames(8, 6, 9), false},
      {"another actor's confirmation does not count for this one",
       frames(7, 1, 5) + confirmed(8, 5, "NULL"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store, so rows from one cannot affect the flag of the next.
    Fixture f;
    register_row(*f.db, "p.md", page(1));
    sql(*f.db, c.setup);
    auto flags = f.db->registry_with_unshipped_flags("v1", 7);
    ASSERT_TRUE(flags) << flags.error().message();
    // The path is listed in each case, even with no frames; only the flag varies.
    EXPECT_EQ(*flags, (std::vector<std::pair<std::string, bool>>{{"p.md", c.flag}}));
  }
}

TEST(SyncUnshippedFlags, RegistersDecideWhichPathsShow) {
  Fixture f;
  auto empty = f.db->registry_with_unshipped_flags("v1", 7);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  // Encodes a register of actor 7 whose removed flag is chosen by the caller, since that flag
  // decides whether the path shows.
  auto reg = [](std::string path, std::uint8_t b, bool removed) {
    return wire::codec::encode_register(PageRegister{{5, 0}, 7, removed, page(b), path});
  };
  register_row(*f.db, "live.md", page(1));
  register_blob(*f.db, "live.md", reg("live.md", 1, false));
  register_row(*f.db, "gone.md", page(2));
  // A readable register marked as removed hides its path, although the registry row is still
  // there.
  register_blob(*f.db, "gone.md", reg("gone.md", 2, true));
  register_row(*f.db, "damaged.md", page(3));
  // These bytes do not decode as a register. The path still shows, so damage does not make a page
  // vanish from the list.
  register_blob(*f.db, "damaged.md", Bytes{9, 9, 9});
  // No register is stored for this path, and it shows all the same.
  register_row(*f.db, "bare.md", page(4));
  // This device's actor has its top bit set: bound with the same bits.
  const ActorId actor = ~std::uint64_t{0};
  // All 64 bits set is -1 as a signed integer, which is how the frame's actor is planted. The flag
  // on damaged.md is found only if the lookup binds the actor by its bits.
  sql(*f.db, "INSERT INTO sync_frames (page, actor, seq, frame) VALUES (x'" + hex(page(3)) +
                 "', -1, 1, x'00')");
  auto flags = f.db->registry_with_unshipped_flags("v1", actor);
  ASSERT_TRUE(flags) << flags.error().message();
  // Sorted here because this test is about which paths appear, not their order.
  std::sort(flags->begin(), flags->end());
  EXPECT_EQ(*flags, (std::vector<std::pair<std::string, bool>>{
                        {"bare.md", false}, {"damaged.md", true}, {"live.md", false}}));
}

std::string question_rows(SyncDb& db) {
  return query(db, "v1",
               "SELECT path, hex(page), ifnull(ruled, 'NULL') FROM sync_pending_identity "
               "ORDER BY path");
}

TEST(SyncIdentityQuestions, TheFirstRecordingAndTheFirstRulingStand) {
  Fixture f;
  const std::string p1 = hex(page(1));
  ASSERT_TRUE(f.db->record_pending_identity("v1", "a.md", page(1)));
  // The path already has a question about page 1, so this call succeeds but changes nothing.
  ASSERT_TRUE(f.db->record_pending_identity("v1", "a.md", page(2)));
  EXPECT_EQ(question_rows(*f.db), "a.md|" + p1 + "|NULL\n");

  auto ruled = f.db->rule_pending_identity("v1", "a.md", IdentityRuling::New);
  ASSERT_TRUE(ruled) << ruled.error().message();
  EXPECT_TRUE(*ruled);
  // Repeating the same ruling and giving a different one both return false: a question is ruled
  // once, and the result tells whether this call did it.
  for (auto again : {IdentityRuling::New, IdentityRuling::Delete}) {
    auto r = f.db->rule_pending_identity("v1", "a.md", again);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  // Recording over a ruled question does not reopen it.
  ASSERT_TRUE(f.db->record_pending_identity("v1", "a.md", page(3)));
  EXPECT_EQ(question_rows(*f.db), "a.md|" + p1 + "|new\n");
  auto open = f.db->unruled_pending_identities("v1");
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());

  ASSERT_TRUE(f.db->delete_pending_identity("v1", "a.md"));
  // Deleting a question that is already gone succeeds, so the caller need not check first.
  ASSERT_TRUE(f.db->delete_pending_identity("v1", "a.md"));
  EXPECT_EQ(question_rows(*f.db), "");
}

TEST(SyncIdentityQuestions, RulingNothingTouchesNothing) {
  Fixture f;
  // A question at another path, so the table is not empty and the ruling has to miss because of
  // the path.
  ASSERT_TRUE(f.db->record_pending_identity("v1", "other.md", page(1)));
  f.exhaustion.set_disk_full(std::nullopt, true);
  auto r = f.db->rule_pending_identity("v1", "a.md", IdentityRuling::Same);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // No row matched, so the call does not count as a write that went through and the mark stays.
  EXPECT_TRUE(f.exhaustion.is_data_root_full());
}

TEST(SyncIdentityQuestions, ForeignLabelsAndShortPages) {
  Fixture f;
  // Plants a label that differs from the expected ones in case alone, along with two open
  // questions in unsorted order.
  sql(*f.db,
      "INSERT INTO sync_pending_identity (path, page, ruled) VALUES "
      "('b.md', x'" +
          hex(page(2)) + "', 'Same'), ('a.md', x'" + hex(page(1)) + "', NULL), ('c.md', x'" +
          hex(page(3)) + "', NULL)");
  auto open = f.db->unruled_pending_identities("v1");
  ASSERT_TRUE(open) << open.error().message();
  // b.md is left out because its label is not NULL, even though nobody can read it. The open ones
  // come back sorted by path.
  EXPECT_EQ(*open,
            (std::vector<std::pair<std::string, PageId>>{{"a.md", page(1)}, {"c.md", page(3)}}));
  // "Same" is no ruling anyone can read, and none can replace it.
  auto r = f.db->rule_pending_identity("v1", "b.md", IdentityRuling::Same);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto read = f.db->pending_identity("v1", "b.md");
  ASSERT_TRUE(read && *read);
  // An unreadable label reads as no ruling, yet the question is neither listed as open nor open to
  // a new ruling.
  EXPECT_EQ((*read)->second, std::nullopt);

  // Dropping two hex digits drops one byte, so the page is 15 bytes long. It fails the whole
  // listing, the readable questions included.
  sql(*f.db, "INSERT INTO sync_pending_identity (path, page) VALUES ('d.md', x'" +
                 hex(page(4)).substr(2) + "')");
  auto bad = f.db->unruled_pending_identities("v1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "io error: page_registry.page_id is not 16 bytes");
}

TEST(SyncPendingMoves, SourcesAsASet) {
  Fixture f;
  auto none = f.db->pending_move_sources("v1");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  // Two pages moved away from a.md, and the set names that path once.
  sql(*f.db, "INSERT INTO sync_pending_moves (page, from_path) VALUES (x'" + hex(page(1)) +
                 "', 'a.md'), (x'" + hex(page(2)) + "', 'a.md'), (x'" + hex(page(3)) +
                 "', 'b/c.md')");
  auto sources = f.db->pending_move_sources("v1");
  ASSERT_TRUE(sources);
  EXPECT_EQ(*sources, (std::set<std::string>{"a.md", "b/c.md"}));
}

TEST(SyncRegistryPaths, WritersRefuseUnsafePaths) {
  using Write = std::function<Result<void>(SyncDb&, std::string_view)>;
  // Drops the value of a successful result and keeps the error, so calls that return an id or a
  // flag fit the same signature as those that return nothing.
  auto ignore = [](auto r) -> Result<void> {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  };
  const std::pair<const char*, Write> writers[] = {
      {"ensure_page_id", [&](SyncDb& db, auto p) { return ignore(db.ensure_page_id("v1", p)); }},
      {"write_ruled_register at the path",
       [](SyncDb& db, auto p) {
         // The unsafe path is the argument here and the register names a good one; the next entry
         // swaps them. Both are checked, since either alone would let a bad path into a table.
         return db.write_ruled_register("v1", p, true, {"ok.md", page(1), 4, false, {}});
       }},
      {"write_ruled_register of a register naming it",
       [](SyncDb& db, auto p) {
         return db.write_ruled_register("v1", "ok.md", true,
                                        {std::string(p), page(1), 4, false, {}});
       }},
      {"record_pending_identity",
       [](SyncDb& db, auto p) { return db.record_pending_identity("v1", p, page(1)); }},
      {"rule_pending_identity",
       [&](SyncDb& db, auto p) {
         return ignore(db.rule_pending_identity("v1", p, IdentityRuling::Same));
       }},
      {"delete_pending_identity",
       [](SyncDb& db, auto p) { return db.delete_pending_identity("v1", p); }},
  };
  // Covers empty, absolute, dot and dot-dot parts, doubled and trailing slashes, a backslash and
  // an embedded NUL. The last needs its explicit length, because a view made from the literal
  // alone would stop at the NUL and become plain "a".
  const std::string_view paths[] = {
      "",       "/abs.md", ".",  "..",      "a/../b.md",
      "./a.md", "a//b",    "a/", "a\\b.md", std::string_view("a\0b", 3),
  };
  for (const auto& [name, write] : writers) {
    for (std::string_view path : paths) {
      // Quoting keeps the empty path and the one with a NUL readable in the failure output.
      SCOPED_TRACE(std::string(name) + " " + base::debug_quote(path));
      // A new fixture for each pair, since the check at the end only means something if no earlier
      // call could have created the store.
      Fixture f;
      auto r = write(*f.db, path);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "sync error: unsafe page path in the registry: " + base::debug_quote(path));
      // Refused before the store was touched: not even created.
      EXPECT_FALSE(std::filesystem::exists(f.store()));
    }
  }
}

}  // namespace
}  // namespace nolvi::features::sync::db
