/*
 * Builds the inputs of the replica tests and reads back what a replica makes of them. Ops from
 * writer_ops are sealed and encoded by frames_of, put in the frame log by store_frames, and
 * restored then rebuilds the page from that database. The restore has to be given the key the
 * frames were sealed with, and the steps share kVault and kPage, so a frame meant for another page
 * has to be made with envelope_of directly.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/features/sync/replica/replica.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::replica::test {

using db::test::break_commit_on;
using db::test::Fixture;
using db::test::query;
using sync_engine::OpRecord;

inline constexpr ActorId kOwn = 5;
inline constexpr ActorId kOther = 7;
inline const VaultId kVault = db::test::page(0xa0);
inline const PageId kPage = db::test::page(1);

inline Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return Key{std::span<const std::uint8_t, 32>(bytes)};
}

// `n` ops of one writer, each needing only the ones before it: a block of
// its own, then one character at a time.
inline std::vector<OpRecord> writer_ops(ActorId actor, std::size_t n) {
  using namespace sync_engine;
  Engine engine = std::move(*Engine::create(actor));
  // Deriving the id from the actor keeps two writers' blocks apart: actor 5 gets block 5000 and
  // actor 7 gets 7000.
  const BlockId block = actor * 1000;
  std::vector<OpRecord> ops;
  auto created =
      engine.commit_local(1, CreateBlock{block, Parent::root(), *Pos::between({}, {}, actor), "p"});
  EXPECT_TRUE(created);
  ops.push_back(*created);
  // The text grows at its end: i = 1 inserts at offset 0, i = 2 at offset 1.
  for (std::uint64_t i = 1; ops.size() < n; ++i) {
    auto typed = engine.splice(1 + i, block, i - 1, 0, "x");
    EXPECT_TRUE(typed);
    ops.insert(ops.end(), typed->begin(), typed->end());
  }
  // A splice may add several ops at once and pass n, so the surplus is cut. With n = 0 the create
  // op goes too.
  ops.resize(n);
  return ops;
}

inline Envelope envelope_of(const Key& key, ActorId actor, std::uint64_t seq, const OpRecord& op,
                            const PageId& page = kPage) {
  return seal_op_frame(key, kVault, page, actor, seq, op);
}

// Frames seq 1.. of the writer's ops, as the frame log would hold them.
inline std::vector<FrameRow> frames_of(const Key& key, ActorId actor,
                                       const std::vector<OpRecord>& ops) {
  std::vector<FrameRow> rows;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    rows.push_back(
        {actor, i + 1, sync_protocol::encode_envelope(envelope_of(key, actor, i + 1, ops[i]))});
  }
  return rows;
}

inline void store_frames(SyncDb& db, const std::vector<FrameRow>& rows) {
  // The first insert that fails ends the loop, and its error fails the assertion. The assertion
  // leaves this helper but not the test that called it.
  ASSERT_TRUE(db.with_conn_write("v1", [&](sqlstore::Connection& c) -> Result<void> {
    for (const FrameRow& r : rows) {
      if (auto ok = db::frame_log::insert(c, kPage, r.actor, r.seq, r.frame); !ok) return ok;
    }
    return {};
  }));
}

inline std::vector<std::uint64_t> seqs_of(const std::vector<Envelope>& envelopes) {
  std::vector<std::uint64_t> out;
  for (const Envelope& e : envelopes) out.push_back(e.seq);
  return out;
}

inline std::optional<PageReplica> restored(SyncDb& db, const Key& key) {
  // A failed restore is recorded as a test failure and comes back empty, so the caller must check
  // before it dereferences.
  auto r = restore_page(db, "v1", kVault, kPage, kOwn, key);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace nolvi::features::sync::replica::test
