// The resident page replicas: which replicas eviction takes and in what
// order, what it writes before a replica goes, and what a resident load
// leaves alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "client/lib/build_info.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::drive {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

db::PageId page_of(std::uint8_t b) {
  db::PageId p{};
  p.fill(b);
  return p;
}

std::string hex_of(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

struct Spec {
  std::uint8_t page;
  std::uint64_t stamp;
  bool compacted = false;
  // Confirmations changed in memory and not yet written.
  bool dirty = false;
};

replica::PageReplica replica_of(const Spec& s) {
  replica::PageReplica r{.engine = sync_engine::Engine::create(7).value(),
                         .forest = {},
                         .frontier = {},
                         .outbound = {},
                         .actor = 7,
                         .vault = {},
                         .page = page_of(s.page),
                         .next_seq = 1,
                         .tick = 1,
                         .through = s.dirty ? 5u : 0u,
                         .advisory = {},
                         .reship_from = {},
                         .through_unsaved = s.dirty,
                         .compacted = s.compacted,
                         .residency_stamp = s.stamp,
                         .held_back = {},
                         .applied_actors = {}};
  sync_protocol::Envelope frame;
  frame.ciphertext.assign(1000, s.page);
  r.outbound.push_back(std::move(frame));
  return r;
}

std::string confirmed(db::SyncDb& db) {
  return db::test::query(db, "v1",
                         "SELECT substr(hex(page), 1, 2), actor, through FROM sync_confirmed "
                         "ORDER BY page");
}

// The store refuses to write the confirmations of `page`.
void refuse_confirmations_of(db::SyncDb& db, std::uint8_t page) {
  ASSERT_TRUE(db::test::exec(db,
                             "CREATE TRIGGER refuse BEFORE INSERT ON sync_confirmed WHEN "
                             "NEW.page = X'" +
                                 hex_of(page) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
}

std::string text_of(const Result<void>& r) {
  if (r) return "";
  return r.error().text() ? *r.error().text() : r.error().message();
}

class ResidencyTest : public ::testing::Test {
 protected:
  db::test::Fixture f_;
};

// Mid-leg (one vault, with an in-use list) and at the round boundary (every
// vault), the budget set `over` bytes below what the replicas, the
// transfers in flight and the bytes elsewhere weigh.
TEST_F(ResidencyTest, EvictionTakesTheSmallestKeysUntilTheTotalFits) {
  struct Case {
    std::string name;
    std::vector<Spec> replicas;
    std::vector<std::uint8_t> in_use;
    std::uint64_t over;  // kMax: a budget of 0
    bool boundary;
    std::optional<std::uint8_t> refused_write;
    std::string kept;  // page bytes of the replicas left, ascending
    std::string error;
    std::string rows;  // sync_confirmed afterwards
  };
  const std::vector<Case> cases = {
      {"a total equal to the budget", {{1, 10}, {2, 11}, {3, 12}}, {}, 0, false, {}, "123", "", ""},
      {"the same at the boundary", {{1, 10}, {2, 11}}, {}, 0, true, {}, "12", "", ""},
      {"in use while over budget", {{1, 10}, {2, 11}}, {1, 2}, kMax, false, {}, "12", "", ""},
      {"in use left, the rest goes",
       {{1, 10}, {2, 11}, {3, 12}},
       {2},
       kMax,
       false,
       {},
       "2",
       "",
       ""},
      {"the newer compacted goes before the older",
       {{1, 100}, {2, 110, true}},
       {},
       1,
       false,
       {},
       "1",
       "",
       ""},
      {"63 stamps newer and compacted still goes first",
       {{1, 100}, {2, 163, true}},
       {},
       1,
       true,
       {},
       "1",
       "",
       ""},
      {"65 stamps newer and compacted stays",
       {{1, 100}, {2, 165, true}},
       {},
       1,
       false,
       {},
       "2",
       "",
       ""},
      {"equal keys go by page id", {{2, 100, true}, {1, 36}}, {}, 1, false, {}, "2", "", ""},
      {"a dirty replica is written before it goes",
       {{1, 10, false, true}, {2, 20, false, true}},
       {},
       1,
       false,
       {},
       "2",
       "",
       "01|7|5\n"},
      {"a clean replica writes nothing", {{1, 10}, {2, 20}}, {}, 1, false, {}, "2", "", ""},
      {"a failed write keeps it and every later candidate",
       {{1, 10, false, true}, {2, 20}, {3, 30}},
       {},
       kMax,
       false,
       1,
       "123",
       "refused",
       ""},
      {"after an evicted one, a failed write stops the leg",
       {{1, 10, false, true}, {2, 20, false, true}, {3, 30}},
       {},
       kMax,
       false,
       2,
       "23",
       "refused",
       "01|7|5\n"},
      {"at the boundary the next goes instead",
       {{1, 10, false, true}, {2, 20}, {3, 30}},
       {},
       1,
       true,
       1,
       "13",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::test::Fixture f;
    if (c.refused_write) refuse_confirmations_of(*f.db, *c.refused_write);
    state::SyncState state;
    // Another vault's replica weighs as bytes elsewhere; it is newer than
    // every case's replica so the boundary leaves it to the last.
    auto other = replica_of({9, kMax - 100, true});
    const std::uint64_t other_size = exchange::resident_size(other);
    std::uint64_t total = exchange::transfer_bytes_in_flight() + other_size + 40;
    {
      auto map = state.residency.lock();
      (*map)["w2"].emplace(other.page, std::move(other));
      auto& pages = exchange::vault_page_map(*map, "v1");
      for (const auto& s : c.replicas) {
        auto r = replica_of(s);
        total += exchange::resident_size(r);
        pages.emplace(r.page, std::move(r));
      }
    }
    *state.residency_budget.lock() = c.over == kMax ? 0 : total - c.over;
    Result<void> done;
    if (c.boundary) {
      done = exchange::evict_to_residency_budget(state, *f.db, 40);
    } else {
      auto map = state.residency.lock();
      auto pair = exchange::residency_elsewhere(state, "v1", *map, 40);
      EXPECT_EQ(pair.elsewhere, other_size + 40);
      // These cases rank by the key alone, as outside any leg.
      pair.walk_from = 0;
      std::vector<db::PageId> in_use;
      for (auto b : c.in_use) in_use.push_back(page_of(b));
      done = exchange::evict_resident_pages(pair, *f.db, "v1", exchange::vault_page_map(*map, "v1"),
                                            in_use);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(done) << text_of(done);
    } else {
      EXPECT_NE(text_of(done).find(c.error), std::string::npos) << text_of(done);
    }
    std::string kept;
    auto map = state.residency.lock();
    for (const auto& [page, r] : (*map)["v1"]) kept += std::to_string(page[0]);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ((*map)["w2"].size(), 1u);
    EXPECT_EQ(confirmed(*f.db), c.rows);
    // A replica still resident keeps its unwritten confirmations marked.
    for (const auto& s : c.replicas) {
      auto it = (*map)["v1"].find(page_of(s.page));
      if (it != (*map)["v1"].end() && c.refused_write == s.page) {
        EXPECT_TRUE(it->second.through_unsaved);
      }
    }
  }
}

TEST_F(ResidencyTest, AnUncompactedKeySaturatesAtTheTop) {
  struct Case {
    std::uint64_t stamp;
    bool compacted;
    std::uint64_t key;
  };
  for (const auto& c : std::vector<Case>{{kMax - 40, false, kMax},
                                         {kMax - 64, false, kMax},
                                         {kMax - 65, false, kMax - 1},
                                         {kMax - 40, true, kMax - 40},
                                         {0, false, 64},
                                         {0, true, 0}}) {
    EXPECT_EQ(exchange::eviction_key(replica_of({1, c.stamp, c.compacted})), c.key) << c.stamp;
  }
}

// The estimate is kept between calls; every change it counts must show in
// the next one, as a replica measured afresh would give it.
TEST_F(ResidencyTest, TheSizeEstimateFollowsEveryChangeOfTheReplica) {
  replica::PageReplica r = replica_of({1, 1});
  // Measured afresh on the replica itself: a copy would not keep its
  // buffers' capacities, which the estimate counts.
  auto fresh = [](replica::PageReplica& of) {
    const std::uint64_t kept = of.size_estimate;
    const auto counts = of.size_counts;
    of.size_estimate = 0;
    of.size_counts = {};
    const std::uint64_t measured = exchange::resident_size(of);
    of.size_estimate = kept;
    of.size_counts = counts;
    return measured;
  };
  std::uint64_t before = exchange::resident_size(r);
  EXPECT_EQ(before, fresh(r));
  EXPECT_EQ(exchange::resident_size(r), before);

  sync_protocol::Envelope frame;
  frame.ciphertext.assign(5000, 2);
  r.outbound.push_back(std::move(frame));
  EXPECT_GT(exchange::resident_size(r), before);
  {
    const std::uint64_t kept = exchange::resident_size(r);
    EXPECT_EQ(kept, fresh(r));
  }

  before = exchange::resident_size(r);
  r.outbound.back().ciphertext.reserve(20000);
  EXPECT_GT(exchange::resident_size(r), before);
  {
    const std::uint64_t kept = exchange::resident_size(r);
    EXPECT_EQ(kept, fresh(r));
  }

  before = exchange::resident_size(r);
  r.held_back.emplace(std::pair<std::uint64_t, std::uint64_t>{9, 3},
                      replica::HeldFrame{{}, replica::Bytes(700, 1)});
  EXPECT_GT(exchange::resident_size(r), before);
  {
    const std::uint64_t kept = exchange::resident_size(r);
    EXPECT_EQ(kept, fresh(r));
  }

  before = exchange::resident_size(r);
  r.applied_actors.insert(9);
  EXPECT_GT(exchange::resident_size(r), before);
  {
    const std::uint64_t kept = exchange::resident_size(r);
    EXPECT_EQ(kept, fresh(r));
  }

  before = exchange::resident_size(r);
  r.outbound.clear();
  EXPECT_LT(exchange::resident_size(r), before);
  {
    const std::uint64_t kept = exchange::resident_size(r);
    EXPECT_EQ(kept, fresh(r));
  }
}

TEST_F(ResidencyTest, AResidentLoadReadsNoStoreAndTakesTheNewestStamp) {
  sync_protocol::Key key;
  state::PageMap pages;
  const exchange::PageContext context{page_of(0xaa), 7, key};
  auto first = exchange::load_resident_page(pages, *f_.db, "v1", context, page_of(1));
  ASSERT_TRUE(first) << first.error().message();
  const std::uint64_t stamp = (*first)->residency_stamp;
  (*first)->through = 42;  // only the resident replica has it
  ASSERT_TRUE(db::test::exec(*f_.db, "DROP TABLE sync_frames"));
  auto again = exchange::load_resident_page(pages, *f_.db, "v1", context, page_of(1));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ((*again)->through, 42u);
  EXPECT_GT((*again)->residency_stamp, stamp);
  // A page that is not resident is restored, and fails with the store; it
  // is not left resident.
  auto missing = exchange::load_resident_page(pages, *f_.db, "v1", context, page_of(2));
  EXPECT_FALSE(missing);
  EXPECT_EQ(pages.size(), 1u);
}

// Legs walk all of a vault's pages one after another. With room for
// `kRoom` of `kPages`, the pages a walk has not reached stay and the ones it
// used go, so each walk after the first restores about the pages that do
// not fit, not every page: mid-leg and at the leg's boundaries, whichever
// order the next walk takes.
TEST_F(ResidencyTest, RepeatedWalksOverMorePagesThanFitRestoreOnlyTheOverflow) {
  constexpr int kPages = 12;
  constexpr int kRoom = 8;
  sync_protocol::Key key;
  const exchange::PageContext context{page_of(0xaa), 7, key};
  // A page of an empty store weighs next to nothing: each one loaded is
  // given a queued frame of its own, which leaves with it.
  auto load = [&](state::PageMap& pages, db::SyncDb& db, std::uint8_t p) -> replica::PageReplica* {
    auto r = exchange::load_resident_page(pages, db, "v1", context, page_of(p));
    if (!r) return nullptr;
    if ((*r)->outbound.empty()) {
      sync_protocol::Envelope frame;
      frame.ciphertext.assign(1000, p);
      (*r)->outbound.push_back(std::move(frame));
    }
    return *r;
  };
  struct Case {
    std::string name;
    bool boundary;
    bool reversed;  // every other walk goes from the last page to the first
  };
  for (const auto& c : std::vector<Case>{{"mid-leg, one order", false, false},
                                         {"mid-leg, back and forth", false, true},
                                         {"at the boundary, one order", true, false},
                                         {"at the boundary, back and forth", true, true}}) {
    SCOPED_TRACE(c.name);
    db::test::Fixture f;
    state::SyncState state;
    std::uint64_t one = 0;
    {
      auto map = state.residency.lock();
      auto& pages = exchange::vault_page_map(*map, "v1");
      auto* r = load(pages, *f.db, 1);
      ASSERT_NE(r, nullptr);
      one = exchange::resident_size(*r);
      pages.clear();
    }
    *state.residency_budget.lock() = exchange::transfer_bytes_in_flight() + kRoom * one + one / 2;
    for (int walk = 0; walk < 5; ++walk) {
      std::vector<std::uint8_t> order;
      for (int p = 1; p <= kPages; ++p) order.push_back(static_cast<std::uint8_t>(p));
      if (c.reversed && walk % 2 == 1) std::ranges::reverse(order);
      int restores = 0;
      const std::uint64_t walk_from = replica::access_tick.load();
      std::optional<exchange::ResidencyPair> pair;
      for (std::uint8_t p : order) {
        {
          auto map = state.residency.lock();
          if (!pair) pair = exchange::residency_elsewhere(state, "v1", *map, 0);
          auto& pages = exchange::vault_page_map(*map, "v1");
          if (!pages.contains(page_of(p))) ++restores;
          ASSERT_NE(load(pages, *f.db, p), nullptr);
          if (!c.boundary)
            ASSERT_TRUE(exchange::evict_resident_pages(*pair, *f.db, "v1", pages, {}));
        }
        if (c.boundary)
          ASSERT_TRUE(exchange::evict_to_residency_budget(state, *f.db, 0, walk_from));
      }
      auto map = state.residency.lock();
      EXPECT_EQ(exchange::vault_page_map(*map, "v1").size(), std::size_t{kRoom}) << walk;
      if (walk == 0) {
        EXPECT_EQ(restores, kPages);
      } else {
        EXPECT_LE(restores, kPages - kRoom + 1) << walk;
      }
    }
  }
}

// A walk that keeps its candidates in a queue between evictions takes the
// same pages, step by step, as one that ranks every resident replica at
// each eviction: over a seeded walk of loads that restore or hit, changes
// of size and of the compaction flag, and changes made behind the queue's
// back (a page dropped, a page loaded without telling it). The bytes kept
// for the map stay the sum over the pages resident, so nothing left is
// lost from the count or counted twice.
TEST_F(ResidencyTest, AQueuedWalkEvictsWhatAFullRankingEvicts) {
  constexpr int kPages = 30;
  sync_protocol::Key key;
  const exchange::PageContext context{page_of(0xaa), 7, key};
  struct Case {
    std::string name;
    std::uint64_t seed;
    bool behind_the_back;
  };
  for (const auto& c :
       std::vector<Case>{{"told of every change", 1, false},
                         {"told of every change, another walk", 2, false},
                         {"with changes it is not told of", 3, true},
                         {"with changes it is not told of, another walk", 4, true}}) {
    SCOPED_TRACE(c.name);
    // Each side starts from the same access tick, so both hold the same
    // stamps and rank alike.
    const std::uint64_t start = replica::access_tick.load();
    std::uint64_t end = start;
    auto run = [&](bool queued) {
      replica::access_tick.store(start);
      db::test::Fixture f;
      state::PageMap pages;
      std::uint64_t state = c.seed;
      auto below = [&](std::uint64_t n) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return (state >> 33) % n;
      };
      std::uint64_t map_bytes = 0;
      exchange::ResidencyPair pair;
      pair.walk_from = start + 40;
      pair.budget = exchange::transfer_bytes_in_flight() + 8 * 3000;
      exchange::EvictionQueue queue(pair.walk_from);
      std::vector<std::string> steps;
      std::size_t evicted = 0;
      for (int step = 0; step < 400; ++step) {
        const db::PageId page = page_of(static_cast<std::uint8_t>(1 + below(kPages)));
        const std::uint64_t op = below(10);
        std::vector<db::PageId> in_use;
        if (c.behind_the_back && op == 0 && !pages.empty()) {
          auto it = std::next(pages.begin(), static_cast<std::ptrdiff_t>(below(pages.size())));
          map_bytes -= exchange::resident_size(it->second);
          pages.erase(it);
        } else {
          if (auto it = pages.find(page); it != pages.end())
            map_bytes -= exchange::resident_size(it->second);
          const bool was_resident = pages.contains(page);
          auto loaded = exchange::load_resident_page(pages, *f.db, "v1", context, page);
          if (!loaded) ADD_FAILURE() << loaded.error().message();
          if (!loaded) return steps;
          replica::PageReplica& r = **loaded;
          if (!was_resident || below(3) == 0) {
            sync_protocol::Envelope frame;
            frame.ciphertext.assign(500 + 500 * below(6), 1);
            r.outbound.push_back(std::move(frame));
          }
          if (below(4) == 0) r.compacted = !r.compacted;
          map_bytes += exchange::resident_size(r);
          if (!(c.behind_the_back && op == 1)) {
            if (queued) queue.touched(pages, page);
            in_use.push_back(page);
          }
        }
        const std::size_t before = pages.size();
        auto done =
            queued
                ? exchange::evict_resident_pages(pair, *f.db, "v1", pages, in_use, map_bytes, queue)
                : exchange::evict_resident_pages(pair, *f.db, "v1", pages, in_use, map_bytes);
        EXPECT_TRUE(done) << text_of(done);
        evicted += before - pages.size();
        EXPECT_EQ(map_bytes, exchange::resident_total(pages)) << step;
        std::string kept;
        for (const auto& [p, r] : pages) kept += std::to_string(p[0]) + " ";
        steps.push_back(kept);
      }
      EXPECT_GT(evicted, 100u);
      end = std::max(end, replica::access_tick.load());
      return steps;
    };
    const auto plain = run(false);
    const auto queued = run(true);
    replica::access_tick.store(end);
    ASSERT_EQ(plain.size(), queued.size());
    for (std::size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(plain[i], queued[i]) << "step " << i;
  }
}

TEST_F(ResidencyTest, FlushWritesOnlyChangedConfirmations) {
  auto r = replica_of({1, 0, false, true});
  r.advisory.record(9, 4);
  ASSERT_TRUE(exchange::flush_page_confirmations(r, *f_.db, "v1"));
  EXPECT_FALSE(r.through_unsaved);
  EXPECT_EQ(confirmed(*f_.db), "01|7|5\n");
  // Written once: a later change of the store is not overwritten by a
  // replica that has nothing new.
  ASSERT_TRUE(db::test::exec(*f_.db, "UPDATE sync_confirmed SET through = 8"));
  r.through = 6;
  ASSERT_TRUE(exchange::flush_page_confirmations(r, *f_.db, "v1"));
  EXPECT_EQ(confirmed(*f_.db), "01|7|8\n");
}

TEST(ResidencyLocks, PoisonedLocksAreRefusedOrReadThrough) {
  state::SyncState state;
  db::test::Fixture f;
  auto poison = [](auto& member) {
    try {
      auto guard = member.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  };
  poison(state.residency_budget);
  {
    auto map = state.residency.lock();
    EXPECT_EQ(exchange::residency_elsewhere(state, "v1", *map, 3).budget, state::kResidencyBudget);
  }
  EXPECT_TRUE(exchange::evict_to_residency_budget(state, *f.db, 0));
  poison(state.residency);
  auto refused = exchange::evict_to_residency_budget(state, *f.db, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused), "sync-state lock poisoned");

  relay_client::SharedRelayClient relay(relay_client::RelayClient(
      "http://127.0.0.1:9", relay_client::new_relay_transport(lib::kBuildIdentity)));
  EXPECT_TRUE(run::session::lock_relay_client(relay));
  poison(relay);
  auto locked = run::session::lock_relay_client(relay);
  ASSERT_FALSE(locked);
  ASSERT_NE(locked.error().text(), nullptr);
  EXPECT_EQ(*locked.error().text(), "relay client lock poisoned");
}

}  // namespace
}  // namespace nolvi::features::sync::drive
