// Registry frames: which registers get framed, what a sealed frame holds,
// how frames enter the replica, and what collection ships, in which
// batches, and leaves behind when the store or the push fails.

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "sync-protocol/bounds.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;
using sync_protocol::Envelope;
using sync_protocol::FrameKind;
using sync_protocol::Key;
namespace wire = sync_mappings_wire;

// Exercises how page registers become sealed registry frames, how those enter a device's replica,
// and what a collection pushes. Tests plant registers or ready frames straight into the store,
// call the framing functions or run a whole collection, then compare the pushed envelopes, the
// frames logged under the registry page, and the replica's next seq, registers and per-actor
// forest. A collection ships the journaled seqs it is given first, then walks the stored
// registers, framing those the replica does not hold, logging them, taking them into the replica
// and pushing. Failure cases check which of these stay unchanged.
constexpr ActorId kDevice = 4;
// A stamp with either half at this value is kept in the replica's `out_of_range` map and not in
// `registers`; the tests below try both halves.
constexpr std::uint64_t kBound = sync_protocol::NUMERIC_BOUND;

// A fixed key, so that a frame sealed by a test and one sealed by the collection open under the
// same key.
Key registry_key() {
  Key key;
  std::fill(key.data(), key.data() + key.size(), std::uint8_t{0x5a});
  return key;
}

// Builds a live register: the `false` is the removed flag. Stamps are given as (first half, second
// half), and the actor only matters when two stamps are equal.
PageRegister reg(std::string path, const PageId& id, Hlc stamp, ActorId actor = kDevice) {
  return {stamp, actor, false, id, std::move(path)};
}

// Leaves everything but the actor and vault at its default. The tests rely on that meaning next
// seq 1, no registers and an empty forest.
RegistryReplica fresh_replica() {
  RegistryReplica replica;
  replica.actor = kDevice;
  replica.vault = page(0x77);
  return replica;
}

// Converts the connection's own error into the `Result` error type, so the outcome can be returned
// directly from a `with_conn_write` callback.
Result<void> run_sql(Connection& c, std::string_view sql) {
  if (auto r = c.exec(sql); !r) return std::unexpected(connection::store_error(r.error()));
  return {};
}

// Stores each register's blob at its path (or `blob` in its place), in one
// transaction.
void store_registers(SyncDb& db, const std::vector<PageRegister>& regs,
                     std::optional<Bytes> blob = std::nullopt) {
  auto r = db.with_conn_write("v1", [&](Connection& c) -> Result<void> {
    // Without an open transaction SQLite would commit after every insert, which is slow for the
    // test that stores 2052 registers.
    auto tx = sqlstore::Transaction::begin(c);
    EXPECT_TRUE(tx);
    for (const auto& r : regs) {
      // The upsert matters: a test that stores a second register at the same path replaces the
      // first blob, and the next walk sees only the new one.
      auto st = c.prepare_cached(
          "INSERT INTO sync_page_registers (path, blob) VALUES (?1, ?2)\n"
          " ON CONFLICT(path) DO UPDATE SET blob = excluded.blob");
      // The chain stops at the first failure, so the statement is not dereferenced when preparing
      // it failed.
      EXPECT_TRUE(st && (*st)->bind(1, std::string_view(r.path)) &&
                  (*st)->bind_blob(2, blob.value_or(wire::codec::encode_register(r))) &&
                  (*st)->run());
    }
    EXPECT_TRUE(tx && tx->commit());
    return {};
  });
  // An ASSERT in a helper returns from the helper only; the calling test runs on with a failure
  // already recorded.
  ASSERT_TRUE(r) << r.error().message();
}

// Logs own registry frames under the registry page, in one transaction.
void store_frames(SyncDb& db, const std::vector<std::pair<std::uint64_t, Bytes>>& frames) {
  auto r = db.with_conn_write("v1", [&](Connection& c) -> Result<void> {
    auto tx = sqlstore::Transaction::begin(c);
    EXPECT_TRUE(tx);
    for (const auto& [seq, frame] : frames) {
      // The bytes are logged as given, with the seq taken from the pair. That lets a test plant a
      // frame that cannot be decoded.
      EXPECT_TRUE(frame_log::insert(c, kRegistryPage, kDevice, seq, frame));
    }
    EXPECT_TRUE(tx && tx->commit());
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

// The fixture every collection test starts from: an empty store, a replica
// holding nothing and a push that records each batch (or refuses).
struct Collect {
  Fixture f;
  Key key = registry_key();
  RegistryReplica replica = fresh_replica();
  std::vector<std::vector<Envelope>> batches;
  // When set, the push still records the batch and then fails with this text, so a refused batch
  // shows up in `batches` too.
  std::optional<std::string> refusal;

  Collect() {
    // One fsync per walked frame is what production pays; the tests here
    // are about what ships, not about durability.
    EXPECT_TRUE(f.db->with_conn_write(
        "v1", [](Connection& c) { return run_sql(c, "PRAGMA synchronous=OFF"); }));
  }

  // Runs one collection over the fixture's store and replica. Seqs in `journaled` are passed on
  // unchanged, duplicates included, and calling it again continues from the state the last run
  // left.
  Result<void> run(std::vector<std::uint64_t> journaled = {}) {
    RegistryPush push = [this](std::vector<Envelope> batch,
                               RegistryReplica& pushed) -> Result<void> {
      // Compares addresses: the push has to be handed the caller's replica itself, not a copy
      // whose changes would be lost.
      EXPECT_EQ(&pushed, &replica);
      batches.push_back(std::move(batch));
      if (refusal) return std::unexpected(CommandError::sync(*refusal));
      return {};
    };
    return f.db->collect_registry_frames(push, kDevice, key, "v1", std::move(journaled), replica);
  }

  // One entry for each push, in push order, so an empty result means that no push was made at all.
  std::vector<std::size_t> batch_sizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& b : batches) sizes.push_back(b.size());
    return sizes;
  }

  // Reads back the frames logged under the registry page. A failed read is recorded by the EXPECT
  // and then yields an empty list, which keeps the caller from dereferencing an error.
  std::vector<FrameRow> registry_log() {
    auto rows = f.db->page_frames("v1", kRegistryPage);
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<FrameRow>{});
  }

  // An own frame at `seq`, taken into the replica as a registry change does.
  Bytes journal_own(std::uint64_t seq, const PageRegister& r) {
    FramedRegister framed = frames::seal_register_frame(key, replica.vault, kDevice, seq, r);
    // The bytes have to be copied before the next line moves `framed` away. Nothing is written to
    // the store here; a test that wants the frame logged passes these bytes to `store_frames`.
    Bytes bytes = framed.frame;
    frames::apply_own_registry_frame(replica, std::move(framed));
    return bytes;
  }
};

std::vector<std::uint64_t> seqs_of(const std::vector<Envelope>& batch) {
  std::vector<std::uint64_t> seqs;
  for (const auto& e : batch) seqs.push_back(e.seq);
  return seqs;
}

// Pits one incoming register against different held ones, first through the framing call alone and
// then through a full collection, which have to agree.
TEST(SyncRegistryFraming, OnlyARegisterNewerThanTheHeldOneIsFramed) {
  const PageRegister incoming = reg("a.md", page(1), {7, 3}, 2);
  struct Case {
    const char* name;
    std::optional<PageRegister> held;
    bool framed;
  };
  // Stamps are compared first, then actors. Against (7, 3)/2, a held (7, 2)/2 loses on the second
  // half and (7, 3)/1 loses on the actor, while (8, 0)/0 wins on the first half despite its lower
  // actor. That last register sits at another path, so what is compared is the page's register and
  // not the path's.
  const Case cases[] = {
      {"nothing held", std::nullopt, true},
      {"held (7, 2)/2", reg("a.md", page(1), {7, 2}, 2), true},
      {"held (7, 3)/1: the actor breaks the tie", reg("a.md", page(1), {7, 3}, 1), true},
      {"held (7, 3)/2: the same register", reg("a.md", page(1), {7, 3}, 2), false},
      {"held (7, 3)/9", reg("a.md", page(1), {7, 3}, 9), false},
      {"held (8, 0)", reg("old.md", page(1), {8, 0}, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collect k;
    if (c.held) k.replica.registers[page(1)] = *c.held;
    // A full copy, to show below that framing by itself changes neither the seq nor the registers.
    const RegistryReplica before = k.replica;

    auto framed = frames::collect_register_changes(k.replica, k.key, incoming);
    ASSERT_EQ(framed.has_value(), c.framed);
    if (framed) {
      EXPECT_EQ(framed->envelope.seq, 1u);
      EXPECT_EQ(framed->reg, incoming);
    }
    // Framing only proposes seq 1. The seq is used up when the frame is applied, which is why the
    // collection below can still start from 1 on this same replica.
    EXPECT_EQ(k.replica.next_seq, before.next_seq);
    EXPECT_EQ(k.replica.registers, before.registers);

    // The walk over the stored register decides the same way.
    store_registers(*k.f.db, {incoming});
    ASSERT_TRUE(k.run());
    EXPECT_EQ(k.batches.size(), c.framed ? 1u : 0u);
    EXPECT_EQ(k.replica.next_seq, c.framed ? 2u : 1u);
  }
}

TEST(SyncRegistryFraming, FramingAdvancesOnlyTheContextsSeq) {
  Collect k;
  // The context carries its own counter, starting at 3 here, so several changes can be framed in a
  // row before any of them is applied to the replica.
  FramingContext context{k.key, k.replica.registers, k.replica.vault, kDevice, 3};
  auto first = frames::frame_register_change(context, reg("a.md", page(1), {1, 0}));
  auto second = frames::frame_register_change(context, reg("b.md", page(2), {1, 0}));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->envelope.seq, 3u);
  EXPECT_EQ(second->envelope.seq, 4u);
  EXPECT_EQ(context.next_seq, 5u);
  EXPECT_EQ(k.replica.next_seq, 1u);
  // Both frames are sealed under one key, so they must not share a nonce.
  EXPECT_NE(first->envelope.nonce, second->envelope.nonce);
}

TEST(SyncRegistryFraming, ASealedFrameOpensUnderTheRegistryKeyAtTheAllZeroPage) {
  Collect k;
  const PageRegister stored = reg("notes/a.md", page(1), {40, 2});
  store_registers(*k.f.db, {stored});
  ASSERT_TRUE(k.run());
  ASSERT_EQ(k.batch_sizes(), std::vector<std::size_t>{1});
  const Envelope& e = k.batches[0][0];
  // The default page id is all zeros and stands for the registry itself; the page the register
  // describes travels only inside the ciphertext.
  EXPECT_EQ(e.page, PageId{});
  EXPECT_EQ(e.vault, k.replica.vault);
  EXPECT_EQ(e.actor, kDevice);
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(e.kind, FrameKind::Register);

  namespace seal = sync_protocol::seal;
  auto opened = seal::open_frame(k.key, e.nonce, FrameKind::Register, e.vault, kRegistryPage,
                                 e.actor, e.seq, e.ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(wire::codec::decode_register(*opened), stored);
  // The same inputs with page 1 in place of the registry page do not open, so the page is bound
  // into the seal and a frame cannot be passed off as another page's.
  EXPECT_FALSE(seal::open_frame(k.key, e.nonce, FrameKind::Register, e.vault, page(1), e.actor,
                                e.seq, e.ciphertext));

  // Stored as it travels, before the push saw it, and taken into the replica.
  EXPECT_EQ(k.registry_log(),
            (std::vector<FrameRow>{{kDevice, 1, sync_protocol::encode_envelope(e)}}));
  // The collection applied its own frame: seq 1 is used up, the device's tree has grown to 1 and
  // the register is held, so the next walk will not frame it again.
  EXPECT_EQ(k.replica.next_seq, 2u);
  EXPECT_EQ(k.replica.forest.extent(kDevice), 1u);
  EXPECT_EQ(k.replica.registers.at(page(1)), stored);
}

TEST(SyncRegistryApply, FramesEnterTheForestTheRecordsAndTheMerge) {
  Collect k;
  // One register has the bound in its second half and the next has it in its first half. Either is
  // enough to keep the register out of the ordinary merge.
  const PageRegister first = reg("a.md", page(1), {1, kBound});
  const PageRegister second = reg("a.md", page(1), {kBound, 0});
  const PageRegister plain = reg("b.md", page(2), {9, 0});

  // Applying the own frame with seq 1 returns 1 and moves the replica's next seq past it.
  EXPECT_EQ(frames::apply_own_registry_frame(
                k.replica, frames::seal_register_frame(k.key, k.replica.vault, kDevice, 1, first)),
            1u);
  EXPECT_EQ(k.replica.out_of_range.at(page(1)), first);
  frames::apply_own_registry_frame(
      k.replica, frames::seal_register_frame(k.key, k.replica.vault, kDevice, 2, second));
  // The out-of-range map holds one register for the page, and the later one has replaced the
  // first.
  EXPECT_EQ(k.replica.out_of_range.at(page(1)), second);
  EXPECT_TRUE(k.replica.registers.empty());

  // A peer's frame leaves the own seq alone.
  frames::apply_registry_frame(k.replica,
                               frames::seal_register_frame(k.key, k.replica.vault, 8, 1, plain));
  EXPECT_EQ(k.replica.registers.at(page(2)), plain);
  // Own seqs 1 and 2 were applied, so 3 comes next. The peer's frame had seq 1 in its own
  // numbering and counts only towards actor 8's tree.
  EXPECT_EQ(k.replica.next_seq, 3u);
  EXPECT_EQ(k.replica.forest.extent(kDevice), 2u);
  EXPECT_EQ(k.replica.forest.extent(8), 1u);

  // Raising never lowers.
  k.replica.next_seq = 10;
  frames::apply_own_registry_frame(
      k.replica, frames::seal_register_frame(k.key, k.replica.vault, kDevice, 3, plain));
  // Seq 3 alone would ask for 4, but the counter keeps the higher value. Lowering it could hand
  // out a seq that is already in use.
  EXPECT_EQ(k.replica.next_seq, 10u);
}

TEST(SyncRegistryApply, AFrameOutOfItsActorsOrderIsLoggedAndStillMerged) {
  Collect k;
  // The capture has to exist before the frame is applied, or the log line would be missed.
  log::CaptureLog capture;
  const PageRegister r = reg("a.md", page(1), {3, 0}, 8);
  frames::apply_registry_frame(k.replica,
                               frames::seal_register_frame(k.key, k.replica.vault, 8, 4, r));
  auto logged = capture.with_message("a registry frame does not extend its actor's tree");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("seq"), "4");
  // Actor 8's tree is empty, so seq 1 would extend it and seq 4 does not. The tree stays at 0
  // while the register is merged anyway, so a gap in frames does not hold back the registry's
  // content.
  EXPECT_EQ(k.replica.forest.extent(8), 0u);
  EXPECT_EQ(k.replica.registers.at(page(1)), r);
}

// The out-of-range map is what stops repeats: the page never enters `registers`, so a walk that
// looked only there would frame the same register on every run.
TEST(SyncRegistryCollect, AStampHalfAt2To61IsFramedOnce) {
  Collect k;
  const PageRegister high = reg("a.md", page(1), {5, kBound});
  store_registers(*k.f.db, {high});
  ASSERT_TRUE(k.run());
  ASSERT_EQ(k.batch_sizes(), std::vector<std::size_t>{1});
  EXPECT_EQ(k.replica.out_of_range.at(page(1)), high);
  EXPECT_FALSE(k.replica.registers.contains(page(1)));

  // The stored register equals the one held out of range, so this run pushes nothing and the batch
  // count stays at 1.
  ASSERT_TRUE(k.run());
  EXPECT_EQ(k.batches.size(), 1u);

  // A different out-of-range register at the page is framed again.
  store_registers(*k.f.db, {reg("a.md", page(1), {6, kBound})});
  ASSERT_TRUE(k.run());
  EXPECT_EQ(k.batches.size(), 2u);
  EXPECT_EQ(k.registry_log().size(), 2u);
}

TEST(SyncRegistryCollect, NothingOwedMakesNoPush) {
  Collect k;
  // An empty store and an empty journal succeed without calling the push.
  ASSERT_TRUE(k.run());
  const PageRegister a = reg("a.md", page(1), {5, 0});
  const PageRegister b = reg("b.md", page(2), {5, 1}, 9);
  store_registers(*k.f.db, {a, b});
  // Neither stored register is owed: `a` is held as it is, and for page 2 the held (6, 0)/1 beats
  // the stored (5, 1)/9 on the first half of the stamp, whatever the actors.
  k.replica.registers = {{page(1), a}, {page(2), reg("b.md", page(2), {6, 0}, 1)}};
  ASSERT_TRUE(k.run());
  EXPECT_TRUE(k.batches.empty());
  EXPECT_TRUE(k.registry_log().empty());
  EXPECT_EQ(k.replica.next_seq, 1u);
}

TEST(SyncRegistryCollect, MissingJournaledFramesAreWarnedAboutAndTheRestShipped) {
  Collect k;
  const Bytes five = k.journal_own(5, reg("a.md", page(1), {1, 0}));
  // Only seq 5 reaches the log. Seq 6, asked for below, exists nowhere.
  store_frames(*k.f.db, {{5, five}});
  log::CaptureLog capture;
  // Duplicates are dropped before counting: 5, 5, 6 is two seqs asked for, of which the log holds
  // one. The gap does not fail the call.
  ASSERT_TRUE(k.run({5, 5, 6}));
  auto warned = capture.with_message(
      "the durable log is missing journaled registry frames; shipping what it holds");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].field("found"), "1");
  EXPECT_EQ(warned[0].field("asked"), "2");
  ASSERT_EQ(k.batch_sizes(), std::vector<std::size_t>{1});
  // The journaled frame goes out byte for byte as it was logged; it is not sealed again.
  EXPECT_EQ(sync_protocol::encode_envelope(k.batches[0][0]), five);

  // A seq journaled twice is one frame, shipped once, and nothing is missing.
  ASSERT_TRUE(k.run({5, 5}));
  // The capture is still running, so a count of 1 is the warning from the first run and the second
  // run added none.
  EXPECT_EQ(capture.with_message(warned[0].message).size(), 1u);
  EXPECT_EQ(k.batch_sizes(), (std::vector<std::size_t>{1, 1}));
}

TEST(SyncRegistryCollect, JournaledSeqsShipInFullBatchesBeforeTheWalk) {
  Collect k;
  std::vector<std::pair<std::uint64_t, Bytes>> frames;
  std::vector<std::uint64_t> journaled;
  for (std::uint64_t seq = 1; seq <= 2100; ++seq) {
    // Splits the seq over two bytes so that each page is distinct: 2100 is 0x0834 and gives 8 and
    // 0x34. One byte would repeat after 256 pages.
    const PageId id{static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 1};
    frames.emplace_back(seq, k.journal_own(seq, reg("p" + std::to_string(seq), id, {1, seq})));
    journaled.push_back(seq);
  }
  store_frames(*k.f.db, frames);
  store_registers(*k.f.db, {reg("walked.md", page(0xee), {3, 0})});

  ASSERT_TRUE(k.run(journaled));
  // A batch takes at most 2048 envelopes. The 2100 journaled frames fill the first and leave 52
  // for the second, where the one walked register makes 53.
  ASSERT_EQ(k.batch_sizes(), (std::vector<std::size_t>{2048, 53}));
  EXPECT_EQ(k.batches[0].front().seq, 1u);
  EXPECT_EQ(k.batches[0].back().seq, 2048u);
  const auto second = seqs_of(k.batches[1]);
  EXPECT_EQ(second.front(), 2049u);
  // Index 51 is the last journaled frame, 2049 + 51 = 2100.
  EXPECT_EQ(second[51], 2100u);
  // The walk waited for the pass with room, and framed after the journal.
  EXPECT_EQ(second.back(), 2101u);
  EXPECT_EQ(k.replica.next_seq, 2102u);
}

TEST(SyncRegistryCollect, TheWalkResumesWhereTheFullBatchStopped) {
  Collect k;
  std::vector<PageRegister> regs;
  // The five-digit padding makes the bytewise order of the paths match the index, which the sorted
  // check below depends on.
  for (int i = 0; i < 2052; ++i) {
    const PageId id{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 2};
    regs.push_back(reg(fmt::format("p{:05}.md", i), id, {1, 0}));
  }
  // Registers the replica already holds are skipped without taking room.
  k.replica.registers[regs[3].page] = regs[3];
  // One held register lies inside the first batch and one at the very end, so skipping is tested
  // both before the batch fills and after the walk resumes.
  k.replica.registers[regs[2051].page] = regs[2051];
  store_registers(*k.f.db, regs);

  ASSERT_TRUE(k.run());
  // Of 2052 registers two are held, leaving 2050. The first batch covers indexes 0 to 2048 without
  // 3, which is 2048 frames; the walk then resumes at 2049 and ships 2049 and 2050.
  ASSERT_EQ(k.batch_sizes(), (std::vector<std::size_t>{2048, 2}));
  std::vector<std::string> paths;
  for (const auto& batch : k.batches) {
    for (const auto& e : batch) {
      // The path is visible only inside the sealed register, so each envelope is opened to learn
      // what was shipped and in what order.
      auto opened = sync_protocol::seal::open_frame(k.key, e.nonce, e.kind, e.vault, e.page,
                                                    e.actor, e.seq, e.ciphertext);
      ASSERT_TRUE(opened);
      paths.push_back(wire::codec::decode_register(*opened)->path);
    }
  }
  ASSERT_EQ(paths.size(), 2050u);
  // Sorted over both batches together, so the walk goes by path and does not step back at the
  // batch boundary.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // A sorted list may still hold equal neighbours; the set's size rules out a register framed
  // twice where the walk stopped.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 2050u);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), regs[3].path), 0);
  EXPECT_EQ(k.registry_log().size(), 2050u);
  EXPECT_EQ(k.replica.next_seq, 2051u);

  // Everything stored is now held: the next call ships nothing.
  ASSERT_TRUE(k.run());
  EXPECT_EQ(k.batches.size(), 2u);
}

TEST(SyncRegistryCollect, ARefusedPushReturnsItsTextAndTheFramesStayStored) {
  Collect k;
  const std::string text =
      "relay refused this device's registry frames (quota); the register push did not land and "
      "is re-shipped by the registry lane's backstop";
  k.refusal = text;
  store_registers(*k.f.db, {reg("a.md", page(1), {1, 0}), reg("b.md", page(2), {1, 0})});
  auto r = k.run();
  ASSERT_FALSE(r);
  // `text()` returns a pointer that may be null, so it is checked before the comparison
  // dereferences it.
  ASSERT_NE(r.error().text(), nullptr);
  // The push's error comes back with its text unaltered.
  EXPECT_EQ(*r.error().text(), text);
  EXPECT_EQ(k.batch_sizes(), std::vector<std::size_t>{2});
  // Frames are logged before they are pushed, so a refusal leaves both in the store.
  EXPECT_EQ(k.registry_log().size(), 2u);
}

TEST(SyncRegistryCollect, UnreadableStoredStateFailsTheCall) {
  struct Case {
    const char* name;
    bool damaged_frame;
    // Only the start of the message is compared; what follows it is not fixed by this test.
    std::string_view prefix;
  };
  const Case cases[] = {
      {"journaled frame", true, "corrupt stored registry frame: "},
      {"stored register", false, "corrupt local register: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collect k;
    const PageRegister r = reg("a.md", page(1), {1, 0});
    if (c.damaged_frame) {
      store_frames(*k.f.db, {{1, Bytes{0x02, 0x01}}});
      // This register is readable and not held, so the walk would frame it if it were reached. The
      // empty batches below show that the damaged journal frame ends the call before that.
      store_registers(*k.f.db, {r});
    } else {
      store_registers(*k.f.db, {r}, Bytes{0x01, 0x01, 0xff});
    }
    // Only the first case passes a journaled seq; in the second the failure has to come from the
    // walk itself.
    auto done =
        k.run(c.damaged_frame ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{});
    ASSERT_FALSE(done);
    ASSERT_NE(done.error().text(), nullptr);
    EXPECT_EQ(done.error().text()->substr(0, c.prefix.size()), c.prefix) << *done.error().text();
    EXPECT_TRUE(k.batches.empty());
    // No seq is used up by a call that failed on what it read.
    EXPECT_EQ(k.replica.next_seq, 1u);
  }
}

TEST(SyncRegistryCollect, AFrameTheStoreRefusesGivesItsSeqBack) {
  Collect k;
  store_registers(*k.f.db, {reg("a.md", page(1), {1, 0})});
  // A TEMP trigger belongs to the connection that creates it and leaves the store's own schema
  // alone. ABORT makes the insert fail with an ordinary SQL error, which the collection has to
  // report.
  ASSERT_TRUE(exec(*k.f.db,
                   "CREATE TEMP TRIGGER refuse_frames BEFORE INSERT ON main.sync_frames "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ASSERT_FALSE(k.run());
  // The frame was sealed under seq 1 before the store refused it. The replica must look untouched,
  // or it would hold a register that no logged frame carries.
  EXPECT_EQ(k.replica.next_seq, 1u);
  EXPECT_TRUE(k.replica.registers.empty());
  EXPECT_EQ(k.replica.forest.extent(kDevice), 0u);
  EXPECT_TRUE(k.batches.empty());

  ASSERT_TRUE(exec(*k.f.db, "DROP TRIGGER temp.refuse_frames"));
  ASSERT_TRUE(k.run());
  ASSERT_EQ(k.batch_sizes(), std::vector<std::size_t>{1});
  // Seq 1 is used again. Had it been skipped, the next frame would carry seq 2 and would not
  // extend the device's empty tree.
  EXPECT_EQ(k.batches[0][0].seq, 1u);
  EXPECT_EQ(k.replica.forest.extent(kDevice), 1u);
}

// A walk step's frames are logged together: a frame the store refuses, or
// a commit that fails, keeps none of the step's frames, takes none into
// the replica and gives every seq back, so the next collection frames the
// same registers under the same seqs.
TEST(SyncRegistryCollect, AStepTheStoreRefusesKeepsNoneOfItsFrames) {
  struct Case {
    const char* name;
    // Breaks the store in the way the case needs; `mend` is the SQL that drops the trigger again,
    // so the same store can be collected a second time.
    std::function<void(SyncDb&)> break_store;
    std::string_view mend;
  };
  const Case cases[] = {
      {"the second frame refused",
       [](SyncDb& db) {
         // Fires on seq 2 only, so the first frame has already been inserted when the step fails.
         // An empty log afterwards proves that it was rolled back, not merely never written.
         ASSERT_TRUE(exec(db,
                          "CREATE TEMP TRIGGER refuse_frames BEFORE INSERT ON main.sync_frames "
                          "WHEN NEW.seq = 2 BEGIN SELECT RAISE(ABORT, 'refused'); END"));
       },
       "DROP TRIGGER temp.refuse_frames"},
      {"the commit fails", [](SyncDb& db) { break_commit_on(db, "sync_frames"); },
       "DROP TRIGGER temp.break_commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collect k;
    store_registers(*k.f.db, {reg("a.md", page(1), {1, 0}), reg("b.md", page(2), {1, 0}),
                              reg("c.md", page(3), {1, 0})});
    c.break_store(*k.f.db);
    ASSERT_FALSE(k.run());
    // The log and the replica have to agree that nothing happened, although in the commit case all
    // three inserts had gone through before the failure.
    EXPECT_TRUE(k.registry_log().empty());
    EXPECT_EQ(k.replica.next_seq, 1u);
    EXPECT_TRUE(k.replica.registers.empty());
    EXPECT_EQ(k.replica.forest.extent(kDevice), 0u);
    EXPECT_TRUE(k.batches.empty());

    ASSERT_TRUE(exec(*k.f.db, c.mend));
    ASSERT_TRUE(k.run());
    ASSERT_EQ(k.batch_sizes(), std::vector<std::size_t>{3});
    // The second run frames all three registers under the seqs the failed run gave back, and the
    // tree grows to 3 without a gap.
    EXPECT_EQ(seqs_of(k.batches[0]), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(k.registry_log().size(), 3u);
    EXPECT_EQ(k.replica.forest.extent(kDevice), 3u);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::db
