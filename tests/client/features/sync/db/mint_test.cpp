// Minting a fresh page identity: the stamps of the displaced page's
// tombstone and the new register, when the tombstone is journaled, what a
// damaged stored register stops, and a register written just before the
// change being displaced rather than overwritten.

#include <gtest/gtest.h>

#include "client/kernel/capture/clock.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;
namespace wire = sync_mappings_wire;

// Mints a page identity for a path that may already have a stored register, and checks where the
// result lands: the register table, the registry page's frames, the clock and the path's page id.
// Displacing a register takes two rising stamps, first for the tombstone of the old page and then
// for the new register. Most tests pass a FakeFraming, whose offered and applied lists tell a
// tombstone put forward from one taken up; the last passes a RegistryReplica with a key and opens
// the sealed frame. Wall clocks are injected where exact stamps matter.
constexpr std::string_view kPath = "notes/a.md";
constexpr ActorId kActor = 4;

// The clock stands still at `now`, so stamps that still rise do so through their logical part.
SyncDbOptions wall_clock_at(std::uint64_t now) {
  SyncDbOptions options;
  options.wall_clock_ms = [now] { return now; };
  return options;
}

// Returns nullopt for a path without a register, and also when the read or the decoding fails, but
// those two fail the test as well.
std::optional<PageRegister> stored_at(SyncDb& db, std::string_view path) {
  auto blob = db.load_page_register_blob(
      "v1", "SELECT blob FROM sync_page_registers WHERE path = ?1", path);
  EXPECT_TRUE(blob);
  if (!blob || !*blob) return std::nullopt;
  auto reg = wire::codec::decode_register(**blob);
  EXPECT_TRUE(reg);
  return reg ? std::optional<PageRegister>(*reg) : std::nullopt;
}

// A failed read gives an empty list after failing the test, so a check for no frames can't pass
// unnoticed on an error.
std::vector<FrameRow> registry_frames(SyncDb& db) {
  auto rows = db.page_frames("v1", kRegistryPage);
  EXPECT_TRUE(rows);
  return rows.value_or(std::vector<FrameRow>());
}

TEST(SyncMint, DisplacedTombstoneAndNewRegisterAreStampedAboveTheStoredOne) {
  Fixture f(false, wall_clock_at(12));
  // The stored stamp {20, 3} is ahead of both the clock {15, 0} and the wall time 12. The physical
  // part therefore stays at 20 and the logical part counts on: 4 for the tombstone, 5 for the new
  // register, where the clock also ends.
  const PageRegister before{{20, 3}, 7, false, page(1), std::string(kPath)};
  register_blob(*f.db, kPath, wire::codec::encode_register(before));
  register_row(*f.db, kPath, page(1));
  set_clock(*f.db, {15, 0});
  FakeFraming framing;
  // The journaled sequence number is taken from here, which is why 6 is expected below.
  framing.next_seq = 6;

  auto minted = f.db->mint_page_identity("v1", framing, kPath, kActor);
  ASSERT_TRUE(minted) << minted.error().message();

  // The tombstone keeps the displaced page and path but carries the minting actor, not actor 7 who
  // wrote the stored register.
  const PageRegister tombstone{{20, 4}, kActor, true, page(1), std::string(kPath)};
  EXPECT_EQ(framing.offered, (std::vector<PageRegister>{tombstone}));
  EXPECT_EQ(framing.applied, (std::vector<PageRegister>{tombstone}));
  EXPECT_EQ(minted->journaled, (std::vector<std::uint64_t>{6}));
  // With the fake framing the frame is the encoded register itself, so it can be compared without
  // a key.
  EXPECT_EQ(registry_frames(*f.db),
            (std::vector<FrameRow>{{kActor, 6, wire::codec::encode_register(tombstone)}}));
  EXPECT_EQ(stored_at(*f.db, kPath),
            (PageRegister{{20, 5}, kActor, false, minted->page, std::string(kPath)}));
  EXPECT_EQ(clock_of(*f.db), (Hlc{20, 5}));
  EXPECT_EQ(f.db->page_id_for_path("v1", kPath).value(), minted->page);
  EXPECT_NE(minted->page, page(1));
}

// A stored register always has its tombstone offered, but it is journaled only if the replica's
// own register for that page isn't newer. Held at {90, 0}, the replica outranks a tombstone
// stamped just above {20, 3}, so nothing is applied or written. The mint itself succeeds in all of
// these cases.
TEST(SyncMint, TheTombstoneIsJournaledOnlyWhenTheReplicaHoldsAnOlderRegister) {
  struct Case {
    const char* name;
    std::optional<PageRegister> stored;
    std::optional<PageRegister> held;  // the replica's register for the stored page
    bool journaled;
  };
  const PageRegister live{{20, 3}, 7, false, page(1), std::string(kPath)};
  // A stored tombstone is displaced like a live register: the new tombstone is stamped above it
  // and journaled again.
  PageRegister dead = live;
  dead.removed = true;
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, false},
      {"live, replica never saw the page", live, std::nullopt, true},
      {"live, replica holds it", live, live, true},
      {"live, replica already holds a newer one", live,
       PageRegister{{90, 0}, 1, true, page(1), std::string(kPath)}, false},
      {"already a tombstone", dead, dead, true},
  };
  for (const auto& c : cases) {
    Fixture f(false, wall_clock_at(12));
    set_clock(*f.db, {15, 0});
    // The displaced page keeps its registry row at another path.
    register_row(*f.db, "elsewhere.md", page(1));
    if (c.stored) register_blob(*f.db, kPath, wire::codec::encode_register(*c.stored));
    FakeFraming framing;
    framing.held = c.held;

    auto minted = f.db->mint_page_identity("v1", framing, kPath, kActor);
    ASSERT_TRUE(minted) << c.name << ": " << minted.error().message();
    EXPECT_EQ(framing.offered.size(), c.stored ? 1u : 0u) << c.name;
    EXPECT_EQ(minted->journaled.size(), c.journaled ? 1u : 0u) << c.name;
    EXPECT_EQ(framing.applied.size(), c.journaled ? 1u : 0u) << c.name;
    EXPECT_EQ(registry_frames(*f.db).size(), c.journaled ? 1u : 0u) << c.name;
    auto now = stored_at(*f.db, kPath);
    ASSERT_TRUE(now) << c.name;
    EXPECT_FALSE(now->removed) << c.name;
    EXPECT_EQ(now->page, minted->page) << c.name;
    // Even with nothing stored the stamp has to pass the clock's {15, 0}, although the wall clock
    // reads only 12.
    EXPECT_GT(now->stamp, (Hlc{15, 0})) << c.name;
    EXPECT_EQ(clock_of(*f.db), now->stamp) << c.name;
    EXPECT_EQ(f.db->page_id_for_path("v1", kPath).value(), minted->page) << c.name;
    // Minting changes the page id of kPath alone; the old page stays registered at its other path.
    EXPECT_EQ(f.db->page_id_for_path("v1", "elsewhere.md").value(), page(1)) << c.name;
  }
}

TEST(SyncMint, ADamagedStoredRegisterFailsAndChangesNothing) {
  Fixture f(false, wall_clock_at(12));
  set_clock(*f.db, {15, 0});
  register_row(*f.db, kPath, page(1));
  register_blob(*f.db, kPath, Bytes{0x01, 0x01, 0xff});
  // The same bytes are decoded here to get the decoder's own error text, so that the expected
  // message follows its wording.
  const auto decoded = wire::codec::decode_register(Bytes{0x01, 0x01, 0xff});
  ASSERT_FALSE(decoded);
  FakeFraming framing;

  auto minted = f.db->mint_page_identity("v1", framing, kPath, kActor);
  ASSERT_FALSE(minted);
  EXPECT_EQ(minted.error().message(),
            "sync error: corrupt local register for notes/a.md: " + decoded.error().text());
  // The mint has to stop before it offers a tombstone, advances the clock or remaps the path.
  EXPECT_TRUE(framing.offered.empty());
  EXPECT_EQ(clock_of(*f.db), (Hlc{15, 0}));
  EXPECT_EQ(f.db->page_id_for_path("v1", kPath).value(), page(1));
  // The blob is read as hex because stored_at would fail on bytes that don't decode.
  EXPECT_EQ(query(*f.db, "v1", "SELECT hex(blob) FROM sync_page_registers"), "0101FF\n");
  EXPECT_TRUE(registry_frames(*f.db).empty());
}

TEST(SyncMint, ARegisterStoredJustBeforeTheChangeIsDisplacedNotOverwritten) {
  // The file lifecycle stores the path's register while the wall clock is
  // read, between any earlier look at the path and the change itself.
  SyncDb* db = nullptr;
  std::optional<PageRegister> slipped_in;
  SyncDbOptions options;
  options.wall_clock_ms = [&] {
    // This write lands in the middle of the mint. A register looked up before the clock was read
    // would be out of date, and page(2) would be overwritten without a tombstone.
    auto put = db->put_page_registers("v1", {std::string(kPath), {}, 30, 9, page(2), false});
    EXPECT_TRUE(put);
    if (put) slipped_in = *put;
    return std::uint64_t{30};
  };
  Fixture f(false, options);
  db = f.db.get();
  FakeFraming framing;

  auto minted = f.db->mint_page_identity("v1", framing, kPath, kActor);
  ASSERT_TRUE(minted) << minted.error().message();
  ASSERT_TRUE(slipped_in);
  EXPECT_EQ(slipped_in->stamp, (Hlc{30, 0}));
  // Its page is tombstoned above it and journaled; the new register rises
  // above both.
  const PageRegister tombstone{{30, 1}, kActor, true, page(2), std::string(kPath)};
  EXPECT_EQ(framing.applied, (std::vector<PageRegister>{tombstone}));
  EXPECT_EQ(minted->journaled, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(registry_frames(*f.db).size(), 1u);
  EXPECT_EQ(stored_at(*f.db, kPath),
            (PageRegister{{30, 2}, kActor, false, minted->page, std::string(kPath)}));
}

TEST(SyncMint, FreshIdsDifferAndTheSystemClockStampsByDefault) {
  Fixture f;
  FakeFraming framing;
  // The two readings bracket both mints. The fresh store has no later stamp that could push the
  // physical part past the system clock, so it must fall between them.
  const auto before = static_cast<std::uint64_t>(kernel::capture::now_ms());
  auto a = f.db->mint_page_identity("v1", framing, "a.md", kActor);
  auto b = f.db->mint_page_identity("v1", framing, "b.md", kActor);
  const auto after = static_cast<std::uint64_t>(kernel::capture::now_ms());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->page, b->page);
  // The registry page's id is taken by the page that carries the register frames, so a minted page
  // must not get it.
  EXPECT_NE(a->page, kRegistryPage);
  auto stamped = stored_at(*f.db, "a.md");
  ASSERT_TRUE(stamped);
  EXPECT_GE(stamped->stamp.physical, before);
  EXPECT_LE(stamped->stamp.physical, after);
}

// Runs the mint with a real replica and key. When the tombstone is journaled, the replica's
// register, its next sequence number and the stored frame must agree; when the replica holds a
// newer register, all three stay as they were.
TEST(SyncMint, TheRoundsReplicaTakesTheSealedTombstoneOnlyAfterTheCommit) {
  sync_protocol::Key key;
  std::fill(key.data(), key.data() + key.size(), std::uint8_t{0x5a});
  const PageRegister before{{20, 3}, 7, false, page(1), std::string(kPath)};
  struct Case {
    const char* name;
    PageRegister held;
    bool journaled;
  };
  const Case cases[] = {
      {"replica holds the displaced register", before, true},
      {"replica holds a newer one", {{90, 0}, 7, true, page(1), std::string(kPath)}, false},
  };
  for (const auto& c : cases) {
    Fixture f(false, wall_clock_at(12));
    set_clock(*f.db, {15, 0});
    register_blob(*f.db, kPath, wire::codec::encode_register(before));
    RegistryReplica replica;
    replica.actor = kActor;
    replica.vault = page(0x77);
    replica.registers[page(1)] = c.held;

    auto minted = f.db->mint_page_identity("v1", replica, key, kPath, kActor);
    ASSERT_TRUE(minted) << c.name << ": " << minted.error().message();
    const auto frames = registry_frames(*f.db);
    // No frame was written, so no sequence number may be used up either: next_seq stays at 1 and
    // the newer register remains.
    if (!c.journaled) {
      EXPECT_TRUE(minted->journaled.empty()) << c.name;
      EXPECT_TRUE(frames.empty()) << c.name;
      EXPECT_EQ(replica.next_seq, 1u) << c.name;
      EXPECT_EQ(replica.registers.at(page(1)), c.held) << c.name;
      continue;
    }
    EXPECT_EQ(minted->journaled, (std::vector<std::uint64_t>{1})) << c.name;
    EXPECT_EQ(replica.next_seq, 2u) << c.name;
    const PageRegister tombstone{{20, 4}, kActor, true, page(1), std::string(kPath)};
    EXPECT_EQ(replica.registers.at(page(1)), tombstone) << c.name;
    // This has to be an ASSERT, since frames[0] is read next.
    ASSERT_EQ(frames.size(), 1u) << c.name;
    auto envelope = sync_protocol::decode_envelope(frames[0].frame);
    ASSERT_TRUE(envelope) << c.name;
    EXPECT_EQ(envelope->page, kRegistryPage);
    // The frame must open under the replica's vault, the registry page, the minting actor and
    // sequence 1, the number reported as journaled. What comes out has to decode to the same
    // tombstone that the replica now holds.
    auto opened = sync_protocol::seal::open_frame(key, envelope->nonce,
                                                  sync_protocol::FrameKind::Register, replica.vault,
                                                  kRegistryPage, kActor, 1, envelope->ciphertext);
    ASSERT_TRUE(opened) << c.name;
    EXPECT_EQ(wire::codec::decode_register(*opened), tombstone) << c.name;
  }
}

}  // namespace
}  // namespace nolvi::features::sync::db
