#pragma once
// The Merkle forest of a page: per writing actor, the SHA-256 of every frame's
// envelope bytes, folded in windows of 64 leaves into one root. Equal roots
// over equal ranges mean equal logs.

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "sync-engine/ids.hpp"
#include "sync-protocol/bytes.hpp"

namespace nolvi::sync_protocol {

using sync_engine::ActorId;

inline constexpr std::uint64_t MERKLE_WINDOW = 64;

struct MerkleTree {
  std::uint64_t base = 0;      // frames before the first kept leaf; a multiple of 64
  std::vector<Digest> leaves;  // leaf i belongs to seq base + i + 1
  std::uint64_t extent() const { return base + leaves.size(); }
  Digest root() const;
  friend bool operator==(const MerkleTree&, const MerkleTree&) = default;
};

struct RootRecord {
  ActorId actor = 0;
  std::uint64_t base = 0;
  std::uint64_t end = 0;
  Digest root{};
  friend bool operator==(const RootRecord&, const RootRecord&) = default;
};

class Forest {
 public:
  // Appends the digest of a frame's envelope bytes; `seq` must be exactly
  // the actor's extent + 1.
  std::expected<void, std::string> append_leaf(ActorId actor, std::uint64_t seq, ByteView envelope);
  // Sets where a collected log begins: a multiple of 64, on an empty tree.
  std::expected<void, std::string> set_base(ActorId actor, std::uint64_t base);
  // Forgets the actor's leaves up to `through` once a checkpoint covers
  // them: the first through - base leaves go and the base becomes
  // `through`, a multiple of 64 no further than the extent. A `through` at
  // or below the base, or an actor without a tree, changes nothing.
  std::expected<void, std::string> drop_through(ActorId actor, std::uint64_t through);
  std::uint64_t extent(ActorId actor) const;
  // Root records of every non-empty tree, by actor.
  std::vector<RootRecord> roots() const;
  const MerkleTree* tree(ActorId actor) const;
  const std::map<ActorId, MerkleTree>& trees() const { return trees_; }
  friend bool operator==(const Forest&, const Forest&) = default;

 private:
  std::map<ActorId, MerkleTree> trees_;
};

namespace merkle {
// Digest of one window of up to 64 leaves.
Digest window_digest(std::span<const Digest> leaves);
Digest node_digest(const Digest& left, const Digest& right);
Digest empty_root();
// The root over an actor's window digests, in order: paired level by level,
// an odd last one carried up; the empty root for none. A store that keeps
// window digests folds them here without its leaves.
Digest root_of_windows(std::vector<Digest> windows);
// The fold of root_of_windows kept level by level, so that changing one
// window or appending the next costs one path to the root instead of the
// whole fold (a store answering a page's root after every upload):
//
//   merkle::WindowFold fold(windows);  // root() == root_of_windows(windows)
//   fold.put(fold.size(), next);       // appended
//   fold.put(3, changed);              // window 3 changed
class WindowFold {
 public:
  explicit WindowFold(std::vector<Digest> windows);
  std::size_t size() const { return levels_.front().size(); }
  // Sets window `i` (below size()) or appends the next one (at size()).
  void put(std::size_t i, const Digest& window);
  Digest root() const;
  // Digests held, every level counted.
  std::size_t held() const;

 private:
  // levels_[0] the windows; each next level their fold's pairs, an odd
  // last one carried up; the last level holds the root alone.
  std::vector<std::vector<Digest>> levels_;
};
// The window digests of leaves that begin `start` leaves into an actor's log;
// `start` must be a multiple of 64.
std::expected<std::vector<Digest>, std::string> window_digests(std::uint64_t start,
                                                               std::span<const Digest> leaves);
}  // namespace merkle

}  // namespace nolvi::sync_protocol
