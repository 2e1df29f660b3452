// The register clock's tick, the registry reads and the register writes,
// including what a rolled-back write must leave behind and the paths a
// peer may not name.

#include <array>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "client/base/debug_quote.hpp"
#include "client/base/log_capture.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;
namespace wire = sync_mappings_wire;

// The saturation case needs a logical counter with no room left to count up.
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

// A name declared in this unnamed namespace is found before the helper of the same name that
// `using namespace test` brings in, so calls below reach this one. A failing statement is reported
// here with its SQL and error text, while the lambda still returns success; the final assert
// therefore speaks only for the surrounding write call.
void exec(SyncDb& db, std::string_view sql) {
  auto r = db.with_conn_write("v1", [&](Connection& c) -> Result<void> {
    auto done = c.exec(sql);
    EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error().text());
    return {};
  });
  ASSERT_TRUE(r);
}

// Always names page(9), so a test that wants the page to be registered already seeds its row with
// page(9) too. The floor and the wall time are what decide the stamp.
RegisterChange change(std::string path, Hlc floor, std::uint64_t now) {
  return {std::move(path), floor, now, 4, page(9), false};
}

TEST(SyncRegisterClock, TickRisesAboveClockAndFloor) {
  struct Case {
    Hlc clock, floor;
    std::uint64_t now;
    Hlc want;
  };
  // The expected stamps start from the higher of clock and floor. A wall time beyond its physical
  // part replaces that part and resets the counter to 0; an equal or earlier wall time only adds
  // one to the counter. So 101 over {100, 9} gives {101, 0}, while time 0 over an empty clock
  // gives {0, 1}.
  const Case cases[] = {
      {{100, 4}, {100, 9}, 100, {100, 10}},  // the floor leads
      {{100, 4}, {100, 9}, 101, {101, 0}},   // the wall clock leads
      {{100, 12}, {100, 9}, 50, {100, 13}},  // the clock leads, wall clock behind
      {{5, kTop}, {}, 3, {5, kTop}},         // saturates instead of wrapping
      {{}, {}, 0, {0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(register_clock::next(c.clock, c.floor, c.now), c.want)
        << c.clock.physical << "," << c.clock.logical << " now " << c.now;
  }
}

TEST(SyncRegisterClock, PutStampsStoresAndMovesTheClock) {
  Fixture f;
  set_clock(*f.db, {100, 4});
  // The floor {100, 9} is above the clock {100, 4} and time 100 is no later, so the stamp must be
  // {100, 10}.
  auto reg = f.db->put_page_registers("v1", change("notes/a.md", {100, 9}, 100));
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->stamp, (Hlc{100, 10}));
  EXPECT_EQ(clock_of(*f.db), (Hlc{100, 10}));
  auto stored = f.db->load_page_register_blob(
      "v1", "SELECT blob FROM sync_page_registers WHERE path = ?1", "notes/a.md");
  // Two layers are checked: the call itself succeeded, and it found a blob for the path.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(wire::codec::decode_register(**stored), *reg);

  // A newer write replaces the blob and never creates a registry row.
  auto again = f.db->put_page_registers("v1", change("notes/a.md", reg->stamp, 100));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->stamp, (Hlc{100, 11}));
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_page_registers"), "1\n");
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM page_registry"), "0\n");
}

TEST(SyncRegisterClock, AFailedCommitLeavesClockAndRegisterAsTheyWere) {
  Fixture f;
  set_clock(*f.db, {100, 4});
  // A deferred foreign key broken by the register insert fails the commit
  // itself, after every statement succeeded.
  break_commit_on(*f.db, "sync_page_registers");
  // Were this to commit, the clock would move to {100, 5}, so finding {100, 4} afterwards shows
  // that the tick was rolled back with the register.
  auto reg = f.db->put_page_registers("v1", change("notes/a.md", {}, 50));
  ASSERT_FALSE(reg);
  EXPECT_EQ(clock_of(*f.db), (Hlc{100, 4}));
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_page_registers"), "0\n");
  // The connection is usable again afterwards.
  exec(*f.db, "DROP TRIGGER temp.break_commit");
  EXPECT_TRUE(f.db->put_page_registers("v1", change("notes/a.md", {}, 50)));
}

TEST(SyncRegistry, ReadsListEveryRegistryRowWithItsRemovedFlag) {
  Fixture f;
  {
    // No store: nothing listed, nothing created.
    auto none = f.db->registry_with_registers("v1");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // A read on a vault without a store must not create its database file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(f.store()));
  }
  // Inserted out of path order, so the sorted result below cannot come from insertion order.
  register_row(*f.db, "b.md", page(2));
  register_row(*f.db, "a.md", page(1));
  register_row(*f.db, "c.md", page(3));
  register_row(*f.db, "d.md", page(4));
  // The four rows cover the possible register states: a.md is removed, b.md has no register at
  // all, c.md is live, and d.md holds a byte that does not decode. Only a.md may be listed as
  // removed.
  register_blob(*f.db, "a.md", wire::codec::encode_register({{1, 0}, 4, true, page(1), "a.md"}));
  register_blob(*f.db, "c.md", wire::codec::encode_register({{1, 0}, 4, false, page(3), "c.md"}));
  register_blob(*f.db, "d.md", Bytes{0x01});
  log::CaptureLog capture;
  auto listed = f.db->registry_with_registers("v1");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, (std::vector<std::pair<std::string, bool>>{
                         {"a.md", true}, {"b.md", false}, {"c.md", false}, {"d.md", false}}));
  auto warned =
      capture.with_message("a stored page register does not decode; treating the page as live");
  // Exactly one warning means that a missing register, as for b.md, counts as live without being
  // reported as damage.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("path"), "d.md");
}

TEST(SyncRegistry, LookupsBothWays) {
  Fixture f;
  register_row(*f.db, "a.md", page(1));
  EXPECT_EQ(f.db->page_id_for_path("v1", "a.md").value(), page(1));
  // An unknown path is a successful lookup with an empty result, not an error.
  EXPECT_EQ(f.db->page_id_for_path("v1", "b.md").value(), std::nullopt);
  EXPECT_EQ(f.db->path_for_page("v1", page(1)).value(), "a.md");
  EXPECT_EQ(f.db->path_for_page("v1", page(2)).value(), std::nullopt);
  // One byte short of a page id. A damaged row must surface as an error, so that it is not
  // mistaken for a path that has no page.
  exec(*f.db, "INSERT INTO page_registry (path, page_id) VALUES ('short.md', zeroblob(15))");
  auto bad = f.db->page_id_for_path("v1", "short.md");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "io error: page_registry.page_id is not 16 bytes");
}

TEST(SyncRegistry, DeleteJournalsAndRemovesBothRows) {
  Fixture f;
  register_row(*f.db, "a.md", page(1));
  register_blob(*f.db, "a.md", Bytes{1, 1});
  // Seeds a frame under the same page, actor 2 and sequence 5 that the delete below will journal.
  ASSERT_TRUE(f.db->with_conn_write("v1", [](Connection& c) {
    return frame_log::insert(c, kRegistryPage, 2, 5, Bytes{'o', 'l', 'd'});
  }));
  JournalFrame journal{Bytes{'n', 'e', 'w'}, 2, 5};
  ASSERT_TRUE(f.db->delete_page_register("v1", "a.md", journal));
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM page_registry"), "0\n");
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_page_registers"), "0\n");
  // The frame already stored under that key keeps its bytes, and the clash does not stop the
  // delete from removing its rows.
  EXPECT_EQ(query(*f.db, "v1", "SELECT actor, seq, CAST(frame AS TEXT) FROM sync_frames"),
            "2|5|old\n");
  // Without a journal frame, and for a path with no rows: nothing logged.
  ASSERT_TRUE(f.db->delete_page_register("v1", "b.md", std::nullopt));
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_frames"), "1\n");
}

TEST(SyncRegistry, WritersRefuseUnsafePeerPathsBeforeAnyStatement) {
  // Covers empty, absolute, backslash and NUL-holding paths, and empty, "." or ".." segments. The
  // NUL entry passes its length of 6 explicitly; built from the bare literal, the string would end
  // at the NUL and become the acceptable path "a".
  const std::string paths[] = {
      "",        "/abs.md",   "a//b.md", "./a.md",  "a/./b.md",
      "../a.md", "a/../b.md", "a/",      "a\\b.md", std::string("a\0b.md", 6),
      "..",      ".",
  };
  Fixture f;
  // An accepted change at time 100 would move this clock to {100, 0}, so the check after the loop
  // would notice a tick from any of the refused writes.
  set_clock(*f.db, {7, 1});
  for (const auto& p : paths) {
    auto put = f.db->put_page_registers("v1", change(p, {}, 100));
    ASSERT_FALSE(put) << p;
    EXPECT_EQ(put.error().message(),
              "sync error: unsafe page path in the registry: " + base::debug_quote(p));
    auto del = f.db->delete_page_register("v1", p, JournalFrame{Bytes{1}, 1, 1});
    ASSERT_FALSE(del) << p;
    EXPECT_FALSE(f.db->write_registry_entry("v1", change(p, {}, 100), std::nullopt,
                                            JournalFrame{Bytes{1}, 1, 1}))
        << p;
    // The new path is fine here; an unsafe old path alone must be enough to refuse the rename.
    EXPECT_FALSE(f.db->write_registry_entry("v1", change("ok.md", {}, 100),
                                            Relocation{p, Relocation::Move::Pending, {}},
                                            JournalFrame{Bytes{1}, 1, 1}))
        << p;
    EXPECT_FALSE(f.db->apply_registry_entry("v1", p, page(3), Bytes{1, 1}, std::nullopt,
                                            JournalFrame{Bytes{1}, 1, 1}, std::nullopt))
        << p;
    FakeFraming framing;
    auto minted = f.db->mint_page_identity("v1", framing, p, 4);
    ASSERT_FALSE(minted) << p;
    EXPECT_EQ(minted.error().message(), put.error().message());
  }
  EXPECT_EQ(clock_of(*f.db), (Hlc{7, 1}));
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_frames"), "0\n");
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_page_registers"), "0\n");
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM page_registry"), "0\n");
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_pending_moves"), "0\n");
  // Dots are refused only as a whole segment. "..a" and "b..md" merely contain them, and a leading
  // dot or a space is allowed.
  for (std::string_view ok : {"a.md", "notes/a b.md", "..a/b..md", ".hidden/x.md"}) {
    EXPECT_TRUE(registry::check_path(ok)) << ok;
  }
}

// Spells out the hex text of a blob filled with one byte: repeat("09", 16) is page(9). A count of
// zero or less gives an empty string.
std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(SyncRegistryChange, ARenameMovesBothRowsAndRecordsWhatTheFileOwes) {
  struct Case {
    const char* name;
    Relocation::Move move;
    std::string want_moves;
  };
  // The same filled mark goes into each case, so the kind of move, and not the content of the
  // mark, must decide whether it is stored.
  std::array<std::uint8_t, 32> mark{};
  mark.fill(0xab);
  const Case cases[] = {
      {"nothing owed", Relocation::Move::Nothing, ""},
      {"unmarked", Relocation::Move::Pending, "old.md|NULL\n"},
      {"marked", Relocation::Move::PendingMarked, "old.md|" + repeat("AB", 32) + "\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    register_row(*f.db, "old.md", page(9));
    register_blob(*f.db, "old.md", Bytes{1, 1});
    Relocation moved{"old.md", c.move, mark};
    auto reg = f.db->write_registry_entry("v1", change("new.md", {}, 10), moved,
                                          JournalFrame{Bytes{'j'}, 4, 1});
    ASSERT_TRUE(reg) << c.name << ": " << reg.error().message();
    EXPECT_EQ(query(*f.db, "v1", "SELECT path, hex(page_id) FROM page_registry"),
              "new.md|" + repeat("09", 16) + "\n")
        << c.name;
    EXPECT_EQ(query(*f.db, "v1", "SELECT path FROM sync_page_registers"), "new.md\n") << c.name;
    EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_frames"), "1\n") << c.name;
    // SQLite's hex() turns NULL into an empty string, so the CASE is needed to tell an absent mark
    // from an empty one.
    EXPECT_EQ(query(*f.db, "v1",
                    "SELECT from_path, CASE WHEN mark IS NULL THEN 'NULL' ELSE hex(mark) END "
                    "FROM sync_pending_moves"),
              c.want_moves)
        << c.name;
  }
}

TEST(SyncRegistryChange, TheFirstPendingMoveOfAPageStands) {
  Fixture f;
  Relocation first{"a.md", Relocation::Move::Pending, {}};
  Relocation second{"b.md", Relocation::Move::PendingMarked, {}};
  second.mark.fill(0xcd);
  ASSERT_TRUE(f.db->write_registry_entry("v1", change("b.md", {}, 10), first, std::nullopt));
  // The same page moves again, from b.md to c.md, while its move from a.md is still pending. The
  // registry row follows to c.md, but the pending row keeps a.md and its NULL mark; the second
  // origin and mark are not recorded.
  ASSERT_TRUE(f.db->write_registry_entry("v1", change("c.md", {}, 10), second, std::nullopt));
  EXPECT_EQ(query(*f.db, "v1", "SELECT from_path, mark IS NULL FROM sync_pending_moves"),
            "a.md|1\n");
  EXPECT_EQ(query(*f.db, "v1", "SELECT path FROM page_registry"), "c.md\n");
}

TEST(SyncRegistryChange, ARelocationFromThePathItselfKeepsBothRowsThere) {
  Fixture f;
  register_row(*f.db, "a.md", page(9));
  register_blob(*f.db, "a.md", Bytes{1, 1});
  // Old and new path are the same, so clearing the old path's rows after writing the new ones
  // would erase the entry just made.
  auto reg =
      f.db->write_registry_entry("v1", change("a.md", {}, 10),
                                 Relocation{"a.md", Relocation::Move::Nothing, {}}, std::nullopt);
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(f.db->page_id_for_path("v1", "a.md").value(), page(9));
  auto stored = f.db->load_page_register_blob(
      "v1", "SELECT blob FROM sync_page_registers WHERE path = ?1", "a.md");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(wire::codec::decode_register(**stored), *reg);
}

TEST(SyncRegistryChange, APageRegisteredElsewhereRollsTheWholeChangeBack) {
  Fixture f;
  set_clock(*f.db, {3, 3});
  register_row(*f.db, "taken.md", page(9));
  // page(9) already belongs to taken.md and no relocation is given, so a second path for it must
  // be refused. The clock, journal frame and register must all go back together; a kept tick would
  // show as {10, 0}.
  auto reg = f.db->write_registry_entry("v1", change("new.md", {}, 10), std::nullopt,
                                        JournalFrame{Bytes{'j'}, 4, 1});
  ASSERT_FALSE(reg);
  EXPECT_EQ(clock_of(*f.db), (Hlc{3, 3}));
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_frames"), "0\n");
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(*) FROM sync_page_registers"), "0\n");
  EXPECT_EQ(query(*f.db, "v1", "SELECT path FROM page_registry"), "taken.md\n");
}

TEST(SyncRegistryChange, ACompanionIsStampedAboveAndStoredWithTheEntry) {
  Fixture f;
  set_clock(*f.db, {50, 0});
  // The peer's stamp is far ahead of the local clock, which makes any influence on that clock
  // visible.
  const Bytes peer = wire::codec::encode_register({{900, 0}, 8, false, page(1), "a.md"});
  RegisterChange companion{"b.md", {}, 10, 4, page(2), false};
  ASSERT_TRUE(f.db->apply_registry_entry("v1", "a.md", page(1), peer, std::nullopt, std::nullopt,
                                         companion));
  auto stored = f.db->load_page_register_blob(
      "v1", "SELECT blob FROM sync_page_registers WHERE path = ?1", "a.md");
  ASSERT_TRUE(stored && *stored);
  // The peer's register is stored byte for byte, without a new stamp.
  EXPECT_EQ(**stored, peer);
  // Only the companion ticks the clock: time 10 is behind {50, 0}, so it becomes {50, 1}. The
  // peer's 900 is not taken over.
  EXPECT_EQ(clock_of(*f.db), (Hlc{50, 1}));
  EXPECT_EQ(f.db->page_id_for_path("v1", "b.md").value(), page(2));
  // An unsafe companion or old path is refused before anything is written.
  RegisterChange bad = companion;
  bad.path = "../b.md";
  EXPECT_FALSE(
      f.db->apply_registry_entry("v1", "c.md", page(3), peer, std::nullopt, std::nullopt, bad));
  // The old path is checked even when the move leaves nothing owed.
  EXPECT_FALSE(f.db->apply_registry_entry("v1", "c.md", page(3), peer,
                                          Relocation{"/etc/x.md", Relocation::Move::Nothing, {}},
                                          std::nullopt, std::nullopt));
  EXPECT_EQ(f.db->page_id_for_path("v1", "c.md").value(), std::nullopt);
}

// Everything a registry change can touch, as text.
std::string registry_state(SyncDb& db) {
  std::string out;
  for (std::string_view sql : {
           "SELECT physical, logical FROM sync_register_clock",
           "SELECT path, hex(blob) FROM sync_page_registers ORDER BY path",
           "SELECT path, hex(page_id) FROM page_registry ORDER BY path",
           "SELECT hex(page), actor, seq, hex(frame) FROM sync_frames ORDER BY page, actor, seq",
           "SELECT hex(page), from_path, hex(mark) FROM sync_pending_moves ORDER BY page",
       }) {
    out += query(db, "v1", sql) + "--\n";
  }
  return out;
}

TEST(SyncRegistryChange, AFailedCommitLeavesEveryRowAndTheReplicaAsTheyWere) {
  struct Case {
    const char* name;
    std::function<bool(SyncDb&, FakeFraming&)> write;
  };
  // Sequence 2 differs from the seeded frame of actor 4, which has sequence 1. The journal insert
  // must add a new row, since the trigger that breaks the commit runs after an insert.
  const JournalFrame journal{Bytes{'j'}, 4, 2};
  const Case cases[] = {
      {"rename with a pending move",
       [&](SyncDb& db, FakeFraming&) {
         return db
             .write_registry_entry("v1", change("new.md", {}, 10),
                                   Relocation{"old.md", Relocation::Move::Pending, {}}, journal)
             .has_value();
       }},
      {"peer register with a companion",
       [&](SyncDb& db, FakeFraming&) {
         const Bytes peer = wire::codec::encode_register({{900, 0}, 8, false, page(1), "p.md"});
         return db
             .apply_registry_entry("v1", "p.md", page(1), peer, std::nullopt, journal,
                                   RegisterChange{"q.md", {}, 10, 4, page(2), false})
             .has_value();
       }},
      {"delete",
       [&](SyncDb& db, FakeFraming&) {
         return db.delete_page_register("v1", "old.md", journal).has_value();
       }},
      {"mint",
       [](SyncDb& db, FakeFraming& framing) {
         return db.mint_page_identity("v1", framing, "old.md", 4).has_value();
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    set_clock(*f.db, {100, 4});
    register_row(*f.db, "old.md", page(9));
    register_blob(*f.db, "old.md",
                  wire::codec::encode_register({{100, 4}, 4, false, page(9), "old.md"}));
    ASSERT_TRUE(f.db->with_conn_write(
        "v1", [](Connection& c) { return frame_log::insert(c, kRegistryPage, 4, 1, Bytes{'o'}); }));
    const std::string before = registry_state(*f.db);
    // A deferred foreign key broken by the journal insert fails the commit
    // itself, after every statement of the change succeeded.
    break_commit_on(*f.db, "sync_frames");
    FakeFraming framing;
    // Keeps the frame made by the mint case off the seeded sequence 1.
    framing.next_seq = 2;
    EXPECT_FALSE(c.write(*f.db, framing)) << c.name;
    EXPECT_EQ(registry_state(*f.db), before) << c.name;
    // The replica may be asked for a frame before the commit, but the frame must not be applied to
    // it once that commit has failed.
    EXPECT_TRUE(framing.applied.empty()) << c.name;
  }
}

}  // namespace
}  // namespace nolvi::features::sync::db
