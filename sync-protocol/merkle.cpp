/*
 * Keeps a log of leaf digests per actor and reduces it to a single root that two sides can
 * compare. Leaves are hashed in windows of 64, and the window digests are then paired upwards
 * until one is left. Forest guards the logs: leaves arrive in sequence order and a base is a
 * multiple of 64, so window borders fall at the same sequence numbers on both sides. WindowFold
 * reaches the same root while keeping the levels in between, and divergent_actors compares two
 * lists of roots.
 */
#include "sync-protocol/merkle.hpp"
#include "sync-protocol/merkle_divergence.hpp"

#include <limits>

#include <fmt/format.h>

#include "sync-protocol/labels.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::sync_protocol {

Digest merkle::window_digest(std::span<const Digest> leaves) {
  Sha256 h;
  h.update(labels::merkle::LEAF);
  for (const Digest& leaf : leaves) h.update(leaf);
  return h.finish();
}

Digest merkle::node_digest(const Digest& left, const Digest& right) {
  return Sha256().update(labels::merkle::NODE).update(left).update(right).finish();
}

Digest merkle::empty_root() { return Sha256().update(labels::merkle::EMPTY_ROOT).finish(); }

namespace {
std::vector<Digest> windows_of(std::span<const Digest> leaves) {
  std::vector<Digest> out;
  // Rounds up, so 130 leaves give three windows of 64, 64 and 2.
  out.reserve((leaves.size() + MERKLE_WINDOW - 1) / MERKLE_WINDOW);
  for (std::size_t i = 0; i < leaves.size(); i += MERKLE_WINDOW) {
    out.push_back(merkle::window_digest(
        leaves.subspan(i, std::min<std::size_t>(MERKLE_WINDOW, leaves.size() - i))));
  }
  return out;
}
}  // namespace

std::expected<std::vector<Digest>, std::string> merkle::window_digests(
    std::uint64_t start, std::span<const Digest> leaves) {
  if (start % MERKLE_WINDOW != 0) {
    return std::unexpected(fmt::format("a leaf window must start leaf-aligned, got {}", start));
  }
  return windows_of(leaves);
}

// Walks both lists once like a merge, which needs each in strictly ascending actor order. When the
// front actors differ, the smaller one is missing from the other list.
std::vector<ActorId> merkle::divergent_actors(std::span<const RootRecord> ours,
                                              std::span<const RootRecord> theirs) {
  std::vector<ActorId> out;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < ours.size() || j < theirs.size()) {
    if (j == theirs.size() || (i < ours.size() && ours[i].actor < theirs[j].actor)) {
      out.push_back(ours[i++].actor);
    } else if (i == ours.size() || theirs[j].actor < ours[i].actor) {
      out.push_back(theirs[j++].actor);
    } else {
      if (ours[i] != theirs[j]) out.push_back(ours[i].actor);
      ++i;
      ++j;
    }
  }
  return out;
}

Digest MerkleTree::root() const { return merkle::root_of_windows(windows_of(leaves)); }

Digest merkle::root_of_windows(std::vector<Digest> level) {
  if (level.empty()) return empty_root();
  while (level.size() > 1) {
    std::vector<Digest> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < level.size(); i += 2)
      next.push_back(node_digest(level[i], level[i + 1]));
    // The odd digest moves up unhashed: windows a, b, c become ab, c and then the root of ab and
    // c.
    if (level.size() % 2 == 1) next.push_back(level.back());
    level = std::move(next);
  }
  return level.front();
}

namespace {
// The parent `i` of a level: its pair folded, or a last one alone carried.
Digest parent(const std::vector<Digest>& level, std::size_t i) {
  return 2 * i + 1 < level.size() ? merkle::node_digest(level[2 * i], level[2 * i + 1])
                                  : level[2 * i];
}
}  // namespace

merkle::WindowFold::WindowFold(std::vector<Digest> windows) {
  levels_.push_back(std::move(windows));
  while (levels_.back().size() > 1) {
    const auto& below = levels_.back();
    std::vector<Digest> up((below.size() + 1) / 2);
    for (std::size_t i = 0; i < up.size(); ++i) up[i] = parent(below, i);
    levels_.push_back(std::move(up));
  }
}

// Sets or appends the window, then recomputes just its parent on each level. Appending a fifth
// window grows the level sizes from 4, 2, 1 to 5, 3, 2, 1. An index past size() makes at() throw
// before anything changes.
void merkle::WindowFold::put(std::size_t i, const Digest& window) {
  if (i == levels_[0].size()) {
    levels_[0].push_back(window);
  } else {
    levels_[0].at(i) = window;
  }
  std::size_t k = 0;
  for (; levels_[k].size() > 1; ++k) {
    // The level is added before `up` is taken, because growing levels_ can move its vectors and
    // leave the reference dangling.
    if (k + 1 == levels_.size()) levels_.emplace_back();
    auto& up = levels_[k + 1];
    up.resize((levels_[k].size() + 1) / 2);
    i /= 2;
    up[i] = parent(levels_[k], i);
  }
  levels_.resize(k + 1);
}

Digest merkle::WindowFold::root() const {
  return levels_[0].empty() ? empty_root() : levels_.back().front();
}

std::size_t merkle::WindowFold::held() const {
  std::size_t n = 0;
  for (const auto& l : levels_) n += l.size();
  return n;
}

std::expected<void, std::string> Forest::append_leaf(ActorId actor, std::uint64_t seq,
                                                     ByteView envelope) {
  // An unknown actor has extent 0, so its first frame must be seq 1; after set_base(actor, 128) it
  // must be 129.
  const std::uint64_t have = extent(actor);
  // A log that has reached the largest sequence number takes nothing more
  // (have + 1 would wrap to 0).
  if (have == std::numeric_limits<std::uint64_t>::max() || seq != have + 1) {
    return std::unexpected(
        fmt::format("frame seq {} of actor {} does not follow its extent {}", seq, actor, have));
  }
  trees_[actor].leaves.push_back(sha256(envelope));
  return {};
}

std::expected<void, std::string> Forest::set_base(ActorId actor, std::uint64_t base) {
  if (base % MERKLE_WINDOW != 0) {
    return std::unexpected(fmt::format("a log base must be a multiple of 64, got {}", base));
  }
  if (extent(actor) != 0) {
    return std::unexpected(fmt::format("the log of actor {} already has a base or leaves", actor));
  }
  trees_[actor].base = base;
  return {};
}

std::expected<void, std::string> Forest::drop_through(ActorId actor, std::uint64_t through) {
  if (through % MERKLE_WINDOW != 0) {
    return std::unexpected(fmt::format("a log base must be a multiple of 64, got {}", through));
  }
  auto it = trees_.find(actor);
  if (it == trees_.end() || through <= it->second.base) return {};
  MerkleTree& t = it->second;
  // At this point `through` is above the base, so the subtraction below cannot wrap. With base 64
  // and extent 200, dropping through 128 removes 64 leaves, keeps 72 and leaves the extent at 200.
  if (through > t.extent()) {
    return std::unexpected(
        fmt::format("cannot drop the log of actor {} through {} past its extent {}", actor, through,
                    t.extent()));
  }
  t.leaves.erase(t.leaves.begin(),
                 t.leaves.begin() + static_cast<std::ptrdiff_t>(through - t.base));
  t.base = through;
  return {};
}

std::uint64_t Forest::extent(ActorId actor) const {
  auto it = trees_.find(actor);
  return it == trees_.end() ? 0 : it->second.extent();
}

const MerkleTree* Forest::tree(ActorId actor) const {
  auto it = trees_.find(actor);
  return it == trees_.end() ? nullptr : &it->second;
}

std::vector<RootRecord> Forest::roots() const {
  std::vector<RootRecord> out;
  for (const auto& [actor, t] : trees_) {
    // set_base with 0 leaves an entry that holds nothing; listing it would report a difference
    // from a side without that actor. A log whose leaves were all dropped keeps its base and is
    // still listed.
    if (t.base == 0 && t.leaves.empty()) continue;
    out.push_back({actor, t.base, t.extent(), t.root()});
  }
  return out;
}

}  // namespace nolvi::sync_protocol
