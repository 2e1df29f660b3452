#include "sync-engine/text_seq.hpp"

#include <algorithm>

namespace nolvi::sync_engine {
namespace {

// The index slot an id starts probing from: the ids of one block are
// mostly consecutive counters of a few actors, so the bits are mixed
// before the mask keeps the low ones.
std::size_t home_slot(const ElemId& id, std::size_t mask) {
  std::uint64_t x = id.actor * 0x9E3779B97F4A7C15ull ^ id.counter;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<std::size_t>(x) & mask;
}

}  // namespace

std::uint32_t TextSeq::find(ElemId id) const {
  if (index_.empty()) return kNone;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = home_slot(id, mask);; slot = (slot + 1) & mask) {
    const std::uint32_t at = index_[slot];
    if (at == kNone || nodes_[at].id == id) return at;
  }
}

void TextSeq::grow_index(std::size_t elements) {
  std::size_t size = 16;
  while (size < 2 * elements) size *= 2;
  if (size <= index_.size()) return;
  index_.assign(size, kNone);
  const std::size_t mask = size - 1;
  for (std::uint32_t at = 0; at < nodes_.size(); ++at) {
    std::size_t slot = home_slot(nodes_[at].id, mask);
    while (index_[slot] != kNone) slot = (slot + 1) & mask;
    index_[slot] = at;
  }
}

void TextSeq::reserve(std::size_t n) {
  nodes_.reserve(nodes_.size() + n);
  grow_index(nodes_.size() + n);
}

void TextSeq::fill_chain(ActorId actor, std::u32string_view text) {
  if (!nodes_.empty() || text.empty()) return;
  const auto n = static_cast<std::uint32_t>(text.size());
  nodes_.reserve(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    const std::uint32_t right = j + 1 < n ? j + 1 : kNone;
    nodes_.push_back(Node{ElemId{actor, j}, kNone, right, kNone, text[j], false});
  }
  roots_.assign(1, nodes_.front().id);
  first_root_ = 0;
  // Enters the ids in array order, as the inserts would have.
  grow_index(n);
}

void TextSeq::link(std::uint32_t& head, std::uint32_t at) {
  const ElemId& id = nodes_[at].id;
  std::uint32_t* slot = &head;
  while (*slot != kNone && nodes_[*slot].id < id) slot = &nodes_[*slot].next;
  nodes_[at].next = *slot;
  *slot = at;
}

std::optional<Element> TextSeq::element(ElemId id) const {
  const std::uint32_t at = find(id);
  if (at == kNone) return std::nullopt;
  const Node& n = nodes_[at];
  Element out{{}, {}, n.ch, n.deleted};
  for (std::uint32_t c = n.first_left; c != kNone; c = nodes_[c].next)
    out.left.push_back(nodes_[c].id);
  for (std::uint32_t c = n.first_right; c != kNone; c = nodes_[c].next)
    out.right.push_back(nodes_[c].id);
  return out;
}

std::optional<ElemId> TextSeq::first_child(ElemId id, Side side) const {
  const std::uint32_t at = find(id);
  if (at == kNone) return std::nullopt;
  const std::uint32_t c = side == Side::Left ? nodes_[at].first_left : nodes_[at].first_right;
  if (c == kNone) return std::nullopt;
  return nodes_[c].id;
}

EngineResult<void> TextSeq::insert(ElemId id, std::optional<ElemId> anchor, Side side,
                                   char32_t ch) {
  if (!anchor && side == Side::Left) {
    return std::unexpected(
        EngineError{"a document-start insert must anchor Side::Right (malformed op)"});
  }
  if (contains(id)) {
    return std::unexpected(EngineError{"duplicate element id " + to_text(id) +
                                       ", in a block's sequence (malformed op stream)"});
  }
  std::uint32_t parent = kNone;
  if (anchor) {
    parent = find(*anchor);
    if (parent == kNone) {
      return std::unexpected(
          EngineError{"a text insert integrates only once its parent is present"});
    }
  }
  if (2 * (nodes_.size() + 1) > index_.size()) grow_index(nodes_.size() + 1);
  const auto at = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back(Node{id, kNone, kNone, kNone, ch, false});
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = home_slot(id, mask);
  while (index_[slot] != kNone) slot = (slot + 1) & mask;
  index_[slot] = at;
  if (parent == kNone) {
    roots_.insert(std::lower_bound(roots_.begin(), roots_.end(), id), id);
    link(first_root_, at);
  } else {
    link(side == Side::Left ? nodes_[parent].first_left : nodes_[parent].first_right, at);
  }
  return {};
}

EngineResult<void> TextSeq::delete_elem(ElemId target) {
  const std::uint32_t at = find(target);
  if (at == kNone) return std::unexpected(EngineError{TEXT_DELETE_ABSENT});
  nodes_[at].deleted = true;
  return {};
}

std::vector<std::pair<ElemId, char32_t>> TextSeq::visible() const {
  // In order: for each sibling, ascending, its left subtree, itself, then
  // its right subtree. A frame is a sibling whose left subtree is walked
  // (or not yet); the sibling after it is pushed once it is emitted.
  struct Frame {
    std::uint32_t at;
    bool left_walked;
  };
  std::vector<std::pair<ElemId, char32_t>> out;
  out.reserve(nodes_.size());
  std::vector<Frame> stack;
  if (first_root_ != kNone) stack.push_back({first_root_, false});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Node& n = nodes_[top.at];
    if (!top.left_walked) {
      top.left_walked = true;
      if (n.first_left != kNone) stack.push_back({n.first_left, false});
      continue;
    }
    stack.pop_back();
    if (!n.deleted) out.emplace_back(n.id, n.ch);
    if (n.next != kNone) stack.push_back({n.next, false});
    if (n.first_right != kNone) stack.push_back({n.first_right, false});
  }
  return out;
}

std::vector<TextElem> TextSeq::entries() const {
  // Pre-order: an element, then the subtrees of its left children, then
  // those of its right children, then its following siblings.
  struct Item {
    std::uint32_t at;
    std::uint32_t anchor;
    Side side;
  };
  std::vector<TextElem> out;
  out.reserve(nodes_.size());
  std::vector<Item> stack;
  if (first_root_ != kNone) stack.push_back({first_root_, kNone, Side::Right});
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    const Node& n = nodes_[item.at];
    std::optional<ElemId> anchor;
    if (item.anchor != kNone) anchor = nodes_[item.anchor].id;
    out.push_back({n.id, anchor, item.side, n.ch, n.deleted});
    if (n.next != kNone) stack.push_back({n.next, item.anchor, item.side});
    if (n.first_right != kNone) stack.push_back({n.first_right, item.at, Side::Right});
    if (n.first_left != kNone) stack.push_back({n.first_left, item.at, Side::Left});
  }
  return out;
}

}  // namespace nolvi::sync_engine
