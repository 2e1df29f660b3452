/*
 * Checks the per-actor Merkle logs by rebuilding their roots from digests combined by hand. The
 * helpers build on one another: frame makes the bytes of a sequence number, leaf hashes them, and
 * forest_with appends them in order to a fresh Forest. Leaves are grouped into windows of 64,
 * window digests are hashed in pairs up to one root, and roots() reports it with the actor, base
 * and extent. The refusal tests compare the forest with a copy taken beforehand, so a refused call
 * must leave it equal.
 */
#include "sync-protocol/merkle.hpp"
#include "sync-protocol/merkle_divergence.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "sync-protocol/labels.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::sync_protocol {
namespace {

// Keeps the low 16 bits of the sequence number, low byte first, so 300 gives 02 2c 01. Frames stay
// distinct within a run of 65,536 numbers.
Bytes frame(std::uint64_t seq) {
  return Bytes{0x02, static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8)};
}

// Leaves run from base + 1 to base + n, so n 36 on base 64 gives 65 to 100. The checks are EXPECT
// because gtest's ASSERT macros need a function that returns void.
Forest forest_with(ActorId actor, std::uint64_t n, std::uint64_t base = 0) {
  Forest f;
  if (base) {
    EXPECT_TRUE(f.set_base(actor, base));
  }
  for (std::uint64_t s = base + 1; s <= base + n; ++s)
    EXPECT_TRUE(f.append_leaf(actor, s, frame(s)));
  return f;
}

Digest leaf(std::uint64_t seq) { return sha256(frame(seq)); }

TEST(Forest, OneLeafIsHashedWithTheLeafLabel) {
  Forest f = forest_with(7, 1);
  auto roots = f.roots();
  ASSERT_EQ(roots.size(), 1u);
  // The frame's digest is hashed once more behind the label, so a one-leaf root differs from the
  // plain frame hash.
  const Digest expected = Sha256().update(labels::merkle::LEAF).update(leaf(1)).finish();
  EXPECT_EQ(roots[0], (RootRecord{7, 0, 1, expected}));
  EXPECT_NE(roots[0].root, leaf(1));
}

TEST(Forest, WindowsAndCarriedDigests) {
  std::vector<Digest> leaves;
  for (std::uint64_t s = 1; s <= 130; ++s) leaves.push_back(leaf(s));
  const std::span<const Digest> all(leaves);
  // The 130 leaves split as 64 + 64 + 2, which leaves a short last window and an odd number of
  // windows.
  const Digest w0 = merkle::window_digest(all.subspan(0, 64));
  const Digest w1 = merkle::window_digest(all.subspan(64, 64));
  const Digest w2 = merkle::window_digest(all.subspan(128, 2));

  EXPECT_EQ(forest_with(1, 64).roots()[0].root, w0);
  const Digest w1_one = merkle::window_digest(all.subspan(64, 1));
  EXPECT_EQ(forest_with(1, 65).roots()[0].root, merkle::node_digest(w0, w1_one));
  // The first two windows pair up, and the third goes up unchanged to join them one level higher,
  // neither duplicated nor hashed alone.
  EXPECT_EQ(forest_with(1, 130).roots()[0].root,
            merkle::node_digest(merkle::node_digest(w0, w1), w2));

  auto windows = merkle::window_digests(0, all);
  ASSERT_TRUE(windows);
  EXPECT_EQ(*windows, (std::vector<Digest>{w0, w1, w2}));
  EXPECT_EQ(*merkle::window_digests(128, all.subspan(0, 0)), std::vector<Digest>{});
  auto misaligned = merkle::window_digests(65, all);
  ASSERT_FALSE(misaligned);
  EXPECT_EQ(misaligned.error(), "a leaf window must start leaf-aligned, got 65");
}

// A fold kept by puts answers the root the whole fold would, through
// appends across every level's odd and even sizes and changes of the first,
// a middle and the last window.
TEST(WindowFold, KeptRootEqualsTheWholeFold) {
  std::vector<Digest> windows;
  merkle::WindowFold fold({});
  EXPECT_EQ(fold.root(), merkle::empty_root());
  std::uint64_t n = 0;
  // The running counter yields a new digest for each write, so a put that failed to update a
  // parent would show as a wrong root.
  auto next = [&] { return sha256(frame(++n)); };
  for (std::size_t size = 1; size <= 70; ++size) {
    windows.push_back(next());
    // Putting at index size() appends; a smaller index replaces that window.
    fold.put(fold.size(), windows.back());
    ASSERT_EQ(fold.root(), merkle::root_of_windows(windows)) << "appended to " << size;
    for (std::size_t i : {std::size_t{0}, size / 2, size - 1}) {
      windows[i] = next();
      fold.put(i, windows[i]);
      ASSERT_EQ(fold.root(), merkle::root_of_windows(windows)) << "window " << i << " of " << size;
    }
    ASSERT_EQ(merkle::WindowFold(windows).root(), fold.root()) << size;
  }
  EXPECT_EQ(fold.size(), 70u);
  // A binary tree over 70 windows has 70 + 69 = 139 digests, so the bound of 138 demands at least
  // that many.
  EXPECT_GT(fold.held(), 2 * 70u - 2);
}

TEST(Forest, BasesAndExtents) {
  Forest f;
  EXPECT_EQ(f.extent(3), 0u);
  ASSERT_TRUE(f.set_base(3, 128));
  EXPECT_EQ(f.extent(3), 128u);
  auto roots = f.roots();
  ASSERT_EQ(roots.size(), 1u);
  // A log with a base but no leaves is still reported, with its extent equal to the base.
  EXPECT_EQ(roots[0], (RootRecord{3, 128, 128, merkle::empty_root()}));
  EXPECT_EQ(merkle::empty_root(), Sha256().update(labels::merkle::EMPTY_ROOT).finish());

  Forest g = forest_with(4, 5);
  EXPECT_EQ(g.extent(4), 5u);
  Forest h = forest_with(4, 1, 64);
  EXPECT_EQ(h.extent(4), 65u);

  Forest empty;
  // Base 0 without leaves is the same as having no log, so no record appears.
  ASSERT_TRUE(empty.set_base(9, 0));
  EXPECT_TRUE(empty.roots().empty());
}

TEST(Forest, RootsAreOrderedByActorAndDependOnlyOnBaseAndLeaves) {
  Forest a, b;
  for (ActorId actor : {ActorId{9}, ActorId{2}}) {
    for (std::uint64_t s = 1; s <= 3; ++s) ASSERT_TRUE(a.append_leaf(actor, s, frame(s)));
  }
  for (std::uint64_t s = 1; s <= 3; ++s) {
    for (ActorId actor : {ActorId{2}, ActorId{9}}) ASSERT_TRUE(b.append_leaf(actor, s, frame(s)));
  }
  auto ra = a.roots();
  ASSERT_EQ(ra.size(), 2u);
  EXPECT_EQ(ra[0].actor, 2u);
  EXPECT_EQ(ra[1].actor, 9u);
  EXPECT_EQ(ra, b.roots());
}

TEST(Forest, RefusalsLeaveTheForestUnchanged) {
  Forest f = forest_with(1, 1);
  const Forest before = f;
  auto gap = f.append_leaf(1, 3, frame(3));
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error(), "frame seq 3 of actor 1 does not follow its extent 1");
  // Actor 2 has no log yet and so an extent of 0; its first leaf would have to be 1.
  auto fresh = f.append_leaf(2, 2, frame(2));
  ASSERT_FALSE(fresh);
  auto misaligned = f.set_base(5, 65);
  ASSERT_FALSE(misaligned);
  EXPECT_EQ(misaligned.error(), "a log base must be a multiple of 64, got 65");
  auto late_base = f.set_base(1, 64);
  ASSERT_FALSE(late_base);
  EXPECT_EQ(late_base.error(), "the log of actor 1 already has a base or leaves");
  EXPECT_EQ(f, before);

  // A log based just below the largest sequence number fills up instead
  // of wrapping around to 0.
  Forest top;
  // The base is 2^64 - 64, a multiple of 64, which leaves room for 63 leaves. The loop stops when
  // seq wraps to 0 after the largest value.
  const std::uint64_t base = std::numeric_limits<std::uint64_t>::max() - 63;
  ASSERT_TRUE(top.set_base(4, base));
  for (std::uint64_t seq = base + 1; seq != 0; ++seq)
    ASSERT_TRUE(top.append_leaf(4, seq, frame(seq)));
  const Forest full = top;
  EXPECT_FALSE(top.append_leaf(4, 0, frame(0)));
  EXPECT_EQ(top, full);
  EXPECT_EQ(top.extent(4), std::numeric_limits<std::uint64_t>::max());
}

TEST(Forest, DroppingThroughACheckpointKeepsTheLaterLeavesAndTheirRoot) {
  // 130 leaves dropped through 128: the two left equal a log based at 128.
  Forest f = forest_with(1, 130);
  ASSERT_TRUE(f.drop_through(1, 128));
  EXPECT_EQ(f, forest_with(1, 2, 128));
  EXPECT_EQ(f.tree(1)->base, 128u);
  EXPECT_EQ(f.extent(1), 130u);
  // Then appending goes on from the extent.
  ASSERT_TRUE(f.append_leaf(1, 131, frame(131)));

  // At or below the base, and an actor without a tree: nothing changes.
  Forest g = forest_with(1, 36, 64);
  const Forest before = g;
  ASSERT_TRUE(g.drop_through(1, 64));
  ASSERT_TRUE(g.drop_through(2, 64));
  EXPECT_EQ(g, before);
  // Refused: off a window, and past the extent.
  auto misaligned = g.drop_through(1, 96);
  ASSERT_FALSE(misaligned);
  EXPECT_EQ(misaligned.error(), "a log base must be a multiple of 64, got 96");
  // 128 is aligned, so the extent of 100 is what refuses it, while 96 lies inside the log and
  // fails on alignment alone.
  auto past = g.drop_through(1, 128);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "cannot drop the log of actor 1 through 128 past its extent 100");
  EXPECT_EQ(g, before);
}

TEST(Forest, DivergentActorsAreThoseOnlyOneSideHasOrWhoseRecordsDiffer) {
  const Digest a{};
  Digest b{};
  b[0] = 1;
  // Actor 1 is only ours and 5 only theirs; 3 differs in its root, 4 in its base and 6 in its
  // extent. Actor 2 matches in all fields and is left out.
  const std::vector<RootRecord> ours = {
      {1, 0, 10, a}, {2, 0, 10, a}, {3, 0, 10, a}, {4, 64, 70, a}, {6, 0, 5, a}};
  const std::vector<RootRecord> theirs = {
      {2, 0, 10, a}, {3, 0, 10, b}, {4, 0, 70, a}, {5, 0, 1, a}, {6, 0, 6, a}};
  EXPECT_EQ(merkle::divergent_actors(ours, theirs), (std::vector<ActorId>{1, 3, 4, 5, 6}));
  EXPECT_EQ(merkle::divergent_actors(ours, ours), std::vector<ActorId>{});
  EXPECT_EQ(merkle::divergent_actors({}, theirs), (std::vector<ActorId>{2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace nolvi::sync_protocol
