// One page's descent leg and the verdict on the relay's answer to it, over
// forests built here: where the device and the relay share history, where
// one of them reaches further, and where the relay answers short or from
// elsewhere.

#include <gtest/gtest.h>

#include "client/features/sync/drive/exchange/drain/drain.hpp"
#include "sync-protocol/sha256.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::drive::exchange::drain {
namespace {

using sync_protocol::Digest;
using sync_protocol::Forest;

constexpr sync_protocol::ActorId kActor = 7;

// Frame bytes of `seq`; `fork` gives another frame at the same seq.
sync_protocol::Bytes frame(std::uint64_t seq, bool fork = false) {
  return {0x02, static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(fork)};
}

// The actor's log from `base` to `extent`, forked from `fork_at` on.
Forest forest(std::uint64_t base, std::uint64_t extent, std::uint64_t fork_at = 0) {
  Forest f;
  if (base) {
    EXPECT_TRUE(f.set_base(kActor, base));
  }
  for (std::uint64_t s = base + 1; s <= extent; ++s) {
    EXPECT_TRUE(f.append_leaf(kActor, s, frame(s, fork_at && s >= fork_at)));
  }
  return f;
}

relay_client::Summary summary_of(const Forest& f) {
  relay_client::Summary out;
  for (const auto& r : f.roots()) out.actors[r.actor] = {r.base, r.end, r.root};
  return out;
}

// The relay's answer over (w, min(want, its extent)], as a relay holding
// `relay` computes it.
relay_client::DescentResult answer(const Forest& relay, std::uint64_t w, std::uint64_t want) {
  relay_client::DescentResult out;
  out.bases.counts[kActor] = w;
  auto& list = out.leaves[kActor];
  const auto* tree = relay.tree(kActor);
  if (!tree) return out;
  const std::uint64_t end = std::min(want, tree->extent());
  if (end <= w) return out;
  std::span<const Digest> leaves(tree->leaves);
  list = *sync_protocol::merkle::window_digests(w, leaves.subspan(w - tree->base, end - w));
  return out;
}

std::string outcome(const Result<void>& r) { return r ? "passes" : r.error().message(); }

std::string diverges(std::string_view range) {
  return "sync error: relay history diverges from its own summary for device 7 at " +
         std::string(range) + " (a fork, corruption or omission)";
}

TEST(DescentLegs, AskForEveryDivergentActorFromTheLargerBase) {
  EXPECT_FALSE(build_descent_request(db::PageId{}, forest(0, 100), summary_of(forest(0, 100))));

  db::PageId page{};
  page.fill(3);
  auto only_here = build_descent_request(page, forest(0, 100), relay_client::Summary{});
  ASSERT_TRUE(only_here);
  EXPECT_EQ(only_here->request.page, page);
  ASSERT_TRUE(only_here->request.descent);
  EXPECT_EQ(only_here->request.descent->want, (db::VersionVector{{{kActor, 100}}}));
  EXPECT_EQ(only_here->request.descent->from, (db::VersionVector{{{kActor, 0}}}));
  EXPECT_EQ(only_here->from, only_here->request.descent->from);
  EXPECT_FALSE(only_here->request.have);
  EXPECT_FALSE(only_here->request.continue_from);

  // The relay collected below 128, the device below 64; the device has
  // nothing of another actor the relay holds.
  relay_client::Summary relay = summary_of(forest(128, 200));
  relay.actors[9] = {0, 5, Digest{}};
  auto both = build_descent_request(page, forest(64, 150), relay);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->request.descent->want, (db::VersionVector{{{kActor, 150}, {9, 0}}}));
  EXPECT_EQ(both->from, (db::VersionVector{{{kActor, 128}, {9, 0}}}));
}

// A settled page is noted in step (so the descent leaves it unloaded) only
// when the replica the answer was applied to agrees with the relay's
// summary, exactly when the descent would have nothing to ask of it.
// Noting the page again follows the newer verdict.
TEST(DescentLegs, ASettledPageIsInStepOnlyWhenItsReplicaAgrees) {
  db::PageId page{};
  page.fill(3);
  // A replica restored from an empty store, given the case's forest.
  db::test::Fixture store;
  sync_protocol::Key key;
  const PageContext context{db::PageId{}, kActor, key};
  auto resident = [&](Forest f) {
    state::PageMap pages;
    auto loaded = load_resident_page(pages, *store.db, "v1", context, page);
    EXPECT_TRUE(loaded);
    if (loaded) (*loaded)->forest = std::move(f);
    return pages;
  };
  struct Case {
    std::string name;
    std::optional<Forest> replica;  // none: not resident
    relay_client::Summary relay;
    bool was_in_step;
    bool in_step;
  };
  const std::vector<Case> cases = {
      {"agrees", forest(0, 100), summary_of(forest(0, 100)), false, true},
      {"the relay reaches further", forest(0, 90), summary_of(forest(0, 100)), false, false},
      {"the device reaches further", forest(0, 100), summary_of(forest(0, 90)), false, false},
      {"forked", forest(0, 100, 50), summary_of(forest(0, 100)), false, false},
      {"not resident", std::nullopt, summary_of(forest(0, 100)), false, false},
      {"in step before, not now", forest(0, 90), summary_of(forest(0, 100)), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::PageMap pages = c.replica ? resident(*c.replica) : state::PageMap{};
    DrainState drained;
    if (c.was_in_step) drained.in_step.insert(page);
    note_settled(drained, pages, page, c.relay);
    EXPECT_EQ(drained.in_step.contains(page), c.in_step);
    ASSERT_TRUE(drained.settled.contains(page));
    EXPECT_EQ(drained.settled.at(page).actors.size(), c.relay.actors.size());
    // In step exactly when the descent would have nothing to ask.
    if (c.replica) {
      EXPECT_EQ(c.in_step, !build_descent_request(page, *c.replica, c.relay));
    }
  }
}

TEST(DescentVerdict, JudgesTheSharedWindowAndWhatLiesBeyondIt) {
  struct Case {
    const char* name;
    Forest device;
    Forest relay;
    // Changes the relay's answer before it is judged.
    std::function<void(relay_client::DescentResult&)> tamper = {};
    std::string want;
    bool no_descent = false;
  };
  const Case cases[] = {
      {.name = "an actor only on the device",
       .device = forest(0, 100),
       .relay = {},
       .want = "passes"},
      {.name = "the relay reaches past the device over an equal prefix",
       .device = forest(0, 128),
       .relay = forest(0, 130),
       .want = diverges("129..=130")},
      {.name = "the device reaches past the relay over an equal prefix",
       .device = forest(0, 130),
       .relay = forest(0, 128),
       .want = "passes"},
      {.name = "a block that differs inside the shared window",
       .device = forest(64, 100),
       .relay = forest(64, 100, 70),
       .want = diverges("65..=100")},
      {.name = "the first differing block decides",
       .device = forest(0, 200),
       .relay = forest(0, 200, 130),
       .want = diverges("129..=192")},
      {.name = "a digest short",
       .device = forest(0, 128),
       .relay = forest(0, 128, 100),
       .tamper = [](relay_client::DescentResult& d) { d.leaves[kActor].pop_back(); },
       .want = "sync error: relay returned 1 leaf hashes for actor 7, expected 2 over the shared "
               "window (0, 128]"},
      {.name = "no digests for the actor",
       .device = forest(0, 128),
       .relay = forest(0, 128, 100),
       .tamper = [](relay_client::DescentResult& d) { d.leaves.clear(); },
       .want = "sync error: relay omitted leaf hashes for divergent actor 7"},
      {.name = "a relay that compacted since the leg was sent answers its own base",
       .device = forest(0, 128),
       .relay = forest(0, 128, 100),
       .tamper = [](relay_client::DescentResult& d) { d.bases.counts[kActor] = 64; },
       .want = "passes"},
      {.name = "no descent in the answer",
       .device = forest(0, 128),
       .relay = forest(0, 128, 100),
       .want = "sync error: relay omitted the descent leg for a "
               "divergent page",
       .no_descent = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const relay_client::Summary relay = summary_of(c.relay);
    auto leg = build_descent_request(db::PageId{}, c.device, relay);
    ASSERT_TRUE(leg);
    std::optional<relay_client::DescentResult> served;
    if (!c.no_descent) {
      served =
          answer(c.relay, leg->from.counter(kActor), leg->request.descent->want.counter(kActor));
      if (c.tamper) c.tamper(*served);
    }
    EXPECT_EQ(outcome(descend_divergent_page(c.device, relay, leg->from, served)), c.want);
  }
}

TEST(DescentVerdict, AWindowThatIsNotLeafAlignedIsTheDevicesOwnFault) {
  const Forest device = forest(0, 100, 0);
  const relay_client::Summary relay = summary_of(forest(0, 100, 50));
  relay_client::DescentResult served;
  served.bases.counts[kActor] = 10;
  served.leaves[kActor].resize(2);
  EXPECT_EQ(
      outcome(descend_divergent_page(device, relay, db::VersionVector{{{kActor, 10}}}, served)),
      "sync error: local descent base for actor 7: a leaf window must start leaf-aligned, "
      "got 10");
}

}  // namespace
}  // namespace nolvi::features::sync::drive::exchange::drain
