// Replicas that integrate the same operations in any order hold the same
// state.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <random>

#include "sync-engine/engine.hpp"
#include "sync-engine/engine_helpers.hpp"
#include "sync-engine/scenarios.hpp"
#include "sync-engine/utf8.hpp"
#include "sync-mappings-wire/snapshot.hpp"

namespace nolvi::sync_engine {
namespace {

using namespace testing;

TEST(Convergence, EveryDeliveryOrderGivesOneSnapshot) {
  for (const Scenario& sc : scenarios()) {
    const std::vector<OpRecord> ops = sc.ops();
    ASSERT_LE(ops.size(), 7u) << sc.name;
    std::vector<std::size_t> order(ops.size());
    std::iota(order.begin(), order.end(), 0);
    std::optional<Snapshot> first;
    std::size_t orders = 0;
    do {
      Engine e = make(99);
      for (std::size_t i : order) ASSERT_TRUE(e.receive(ops[i], FLOOR, true)) << sc.name;
      ASSERT_TRUE(e.buffered().empty()) << sc.name;
      Snapshot s = e.snapshot();
      if (!first) {
        first = s;
        sc.outcome(e);
      } else {
        ASSERT_EQ(s, *first) << sc.name << " after " << orders << " orders";
      }
      ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// The state every replica must agree on: everything but who holds it.
Snapshot merged_state(Snapshot s) {
  s.actor = 0;
  s.clock = {};
  s.counter = 0;
  return s;
}

// The bytes a replica's state is written as.
std::vector<std::uint8_t> bytes_of(const Snapshot& s) {
  return sync_mappings_wire::codec::encode_snapshot(s);
}

// A replica rebuilt from the bytes of its own snapshot, as after a restart.
Engine restored(const Engine& e) {
  auto decoded = sync_mappings_wire::codec::decode_compaction(bytes_of(e.snapshot()));
  EXPECT_TRUE(decoded);
  auto back = Engine::from_snapshot(e.actor(), decoded->snapshot);
  EXPECT_TRUE(back) << back.error().message;
  return std::move(*back);
}

// The first-sync seed of a small page, the same on every replica: block i at
// the end of its parent's children, with a text that is empty for a rule or
// an empty list item. Only the first `blocks` blocks are seeded.
void seed_page(Engine& e, std::size_t blocks) {
  struct Seeded {
    std::optional<BlockId> parent;
    std::u32string_view text;
  };
  static const Seeded PAGE[] = {
      {std::nullopt, U""}, {std::nullopt, U"ab"}, {1, U""}, {1, U"x\u00e9"}, {std::nullopt, U""},
  };
  std::map<std::optional<BlockId>, Pos> last;
  for (BlockId i = 0; i < blocks && i < std::size(PAGE); ++i) {
    const Seeded& b = PAGE[i];
    auto prev = last.find(b.parent);
    auto pos = Pos::between(prev == last.end() ? std::nullopt : std::optional(prev->second),
                            std::nullopt, BASELINE_ACTOR);
    ASSERT_TRUE(pos);
    last.insert_or_assign(b.parent, *pos);
    const Parent parent = b.parent ? Parent::of(*b.parent) : Parent::root();
    ASSERT_TRUE(
        e.seed(OpRecord{OpId{Hlc{0, i}, BASELINE_ACTOR}, CreateBlock{i, parent, *pos, "p"}}));
    ASSERT_TRUE(e.seed_text(i, b.text));
  }
}

struct Fleet {
  std::mt19937_64 rng;
  std::vector<Engine> replicas;
  std::vector<std::uint64_t> apply_counter;
  std::vector<std::vector<bool>> seen;  // per replica, per op of the log
  std::vector<OpRecord> log;
  BlockId next_block = 1;

  std::uint64_t pick(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  }

  void record(std::size_t r, std::vector<OpRecord> ops) {
    for (OpRecord& op : ops) {
      log.push_back(std::move(op));
      for (std::size_t k = 0; k < replicas.size(); ++k) seen[k].push_back(k == r);
    }
  }

  std::vector<BlockId> placed(const Engine& e) {
    std::vector<BlockId> out;
    for (const auto& [b, loc] : e.tree().locations()) out.push_back(b);
    std::sort(out.begin(), out.end());
    return out;
  }

  Parent random_parent(const Engine& e) {
    auto blocks = placed(e);
    if (blocks.empty() || pick(3) == 0) return Parent::root();
    return Parent::of(blocks[pick(blocks.size())]);
  }

  Pos random_pos(const Engine& e, const Parent& p, std::optional<BlockId> skip) {
    auto kids = e.children_of(p);
    std::erase_if(kids, [&](BlockId b) { return skip && b == *skip; });
    const std::size_t at = pick(kids.size() + 1);
    std::optional<Pos> left, right;
    if (at > 0) left = e.position_of(kids[at - 1]);
    if (at < kids.size()) right = e.position_of(kids[at]);
    if (left && right && !(*left < *right)) right.reset();  // equal positions: mint after
    auto pos = pick(2) ? Pos::after(left, right, e.actor()) : Pos::between(left, right, e.actor());
    EXPECT_TRUE(pos) << pos.error().message;
    return *pos;
  }

  void local_edit(std::size_t r) {
    Engine& e = replicas[r];
    const std::uint64_t now = ++apply_counter[r];
    auto blocks = placed(e);
    const std::uint64_t choice = blocks.empty() ? 0 : pick(10);
    std::vector<OpRecord> made;
    auto one = [&](Op op) {
      auto rec = e.commit_local(now, std::move(op));
      ASSERT_TRUE(rec) << rec.error().message;
      made.push_back(*rec);
    };
    if (choice <= 1) {
      const Parent p = random_parent(e);
      one(CreateBlock{next_block++, p, random_pos(e, p, std::nullopt), "p"});
    } else if (choice == 2) {
      const BlockId b = blocks[pick(blocks.size())];
      const Parent p = random_parent(e);
      one(MoveBlock{b, p, random_pos(e, p, b)});
    } else if (choice == 3) {
      const BlockId b = blocks[pick(blocks.size())];
      one(DeleteBlock{b, frontier_seen_by(e, b)});
    } else if (choice == 4) {
      static const char* kinds[] = {"p", "h1", "ordered:1", "task:todo"};
      one(SetType{blocks[pick(blocks.size())], kinds[pick(4)]});
    } else {
      const BlockId b = blocks[pick(blocks.size())];
      const std::uint64_t len = e.visible_text(b).size();
      const std::uint64_t at = pick(len + 1);
      const std::uint64_t del = std::min<std::uint64_t>(pick(3), len - at);
      static const char* texts[] = {"", "a", "bé", "xyz"};
      auto ops = e.splice(now, b, at, del, texts[pick(4)]);
      ASSERT_TRUE(ops) << ops.error().message;
      made = *ops;
    }
    record(r, std::move(made));
  }

  void deliver(std::size_t r, bool everything) {
    std::vector<std::size_t> unseen;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (!seen[r][i] && (everything || pick(2))) unseen.push_back(i);
    }
    std::shuffle(unseen.begin(), unseen.end(), rng);
    // A few duplicates too: they must change nothing.
    if (!unseen.empty() && pick(2)) unseen.push_back(unseen[pick(unseen.size())]);
    for (std::size_t i : unseen) {
      auto ok = replicas[r].receive(log[i], ++apply_counter[r], true);
      ASSERT_TRUE(ok) << ok.error().message;
      seen[r][i] = true;
    }
  }
};

// What a snapshot does not spell out: where each block sits, in sibling
// order, with its visible text.
std::vector<std::tuple<BlockId, Parent::Kind, BlockId, std::u32string>> shown_state(
    const Engine& e) {
  std::vector<std::tuple<BlockId, Parent::Kind, BlockId, std::u32string>> out;
  std::vector<Parent> parents = {Parent::root(), Parent::trash()};
  for (std::size_t i = 0; i < parents.size(); ++i) {
    for (BlockId b : e.children_of(parents[i])) {
      out.emplace_back(b, parents[i].kind, parents[i].block, e.visible_text(b));
      parents.push_back(Parent::of(b));
    }
  }
  return out;
}

// Replicas start from the same seeded page (blocks without content
// included, none for some seeds); one of them is restarted mid-run from the
// bytes of its snapshot. Once every op is everywhere, every replica writes
// the same bytes for the merged state, and each reloads to its own bytes.
TEST(Convergence, RandomEditsOnSeveralReplicasConverge) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    const std::size_t seeded_blocks = seed % 6;
    Fleet f{std::mt19937_64(seed), {}, {}, {}, {}, seeded_blocks};
    const std::size_t n = 2 + seed % 3;
    for (std::size_t r = 0; r < n; ++r) {
      f.replicas.push_back(make(10 + r * 7));
      seed_page(f.replicas.back(), seeded_blocks);
      f.apply_counter.push_back(0);
      f.seen.emplace_back();
    }
    if (HasFatalFailure()) return;
    const std::size_t restarted = seed % n;
    for (int step = 0; step < 60; ++step) {
      if (step == 30) f.replicas[restarted] = restored(f.replicas[restarted]);
      const std::size_t r = f.pick(n);
      if (f.pick(4) == 0) {
        f.deliver(r, false);
      } else {
        f.local_edit(r);
      }
      if (HasFatalFailure()) return;
    }
    for (std::size_t r = 0; r < n; ++r) f.deliver(r, true);
    if (HasFatalFailure()) return;
    const Snapshot expected = merged_state(f.replicas[0].snapshot());
    const auto expected_bytes = bytes_of(expected);
    const auto shown = shown_state(f.replicas[0]);
    for (std::size_t r = 0; r < n; ++r) {
      ASSERT_EQ(merged_state(f.replicas[r].snapshot()), expected)
          << "seed " << seed << " replica " << r;
      ASSERT_EQ(bytes_of(merged_state(f.replicas[r].snapshot())), expected_bytes)
          << "seed " << seed << " replica " << r;
      ASSERT_EQ(shown_state(f.replicas[r]), shown) << "seed " << seed << " replica " << r;
      ASSERT_EQ(bytes_of(restored(f.replicas[r]).snapshot()), bytes_of(f.replicas[r].snapshot()))
          << "seed " << seed << " replica " << r;
    }
    // A snapshot taken by one replica and loaded by another converges too.
    auto adopted = Engine::from_snapshot(f.replicas[1].actor(), f.replicas[0].snapshot());
    ASSERT_TRUE(adopted);
    EXPECT_EQ(merged_state(adopted->snapshot()), expected) << "seed " << seed;
    EXPECT_EQ(shown_state(*adopted), shown) << "seed " << seed;
  }
}

}  // namespace
}  // namespace nolvi::sync_engine
