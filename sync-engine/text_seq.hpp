#pragma once
// The character sequence of one block: every element hangs on an anchor
// element (or the document start) at a side, siblings sorted by ElemId; the
// text is a depth-first walk. Deleted elements stay as tombstones.
//
// A page's blocks hold thousands of elements, and a replica is rebuilt from
// its stored state whenever it is loaded, so the sequence keeps no heap
// block of its own per element: the elements live in one array, each
// sibling list is threaded through it, and ids find their element through
// one open-addressed index of array positions.
//
//   TextSeq s;
//   s.insert({1, 0}, std::nullopt, Side::Right, U'a');
//   s.insert({1, 1}, ElemId{1, 0}, Side::Right, U'b');
//   s.visible();   // [({1,0}, 'a'), ({1,1}, 'b')]

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "sync-engine/ids.hpp"

namespace nolvi::sync_engine {

struct ElemIdHash {
  std::size_t operator()(const ElemId& e) const noexcept {
    return std::hash<std::uint64_t>()(e.actor * 0x9E3779B97F4A7C15ull ^ e.counter);
  }
};

// One element as a caller sees it: its children on each side, ascending.
struct Element {
  std::vector<ElemId> left;   // anchored on this element at Side::Left, ascending
  std::vector<ElemId> right;  // anchored on this element at Side::Right, ascending
  char32_t ch = 0;
  bool deleted = false;
};

// The written-out form of one element.
struct TextElem {
  ElemId id;
  std::optional<ElemId> anchor;
  Side side = Side::Right;
  char32_t ch = 0;
  bool deleted = false;
  friend bool operator==(const TextElem&, const TextElem&) = default;
};

struct TextEntry {
  BlockId block = 0;
  std::vector<TextElem> elems;  // parent first: no element before its anchor
  friend bool operator==(const TextEntry&, const TextEntry&) = default;
};

class TextSeq {
 public:
  // Integrates one element. Refuses a document-start insert on the left, a
  // duplicate id and a missing anchor, leaving the sequence unchanged.
  EngineResult<void> insert(ElemId id, std::optional<ElemId> anchor, Side side, char32_t ch);
  // Marks one element deleted; deleting twice changes nothing.
  EngineResult<void> delete_elem(ElemId target);
  // Room for `n` more elements, for a caller that knows how many follow.
  void reserve(std::size_t n);
  // Fills an empty sequence with one chain: text[j] becomes element
  // {actor, j}, the first a root and each after the one before, as that
  // many inserts would leave it but without looking any id up. Nothing
  // when the sequence is not empty.
  void fill_chain(ActorId actor, std::u32string_view text);

  bool contains(ElemId id) const { return find(id) != kNone; }
  // A copy of the element with its child lists, none when it is absent.
  std::optional<Element> element(ElemId id) const;
  // The smallest child on one side, none when the element has none there
  // or is absent.
  std::optional<ElemId> first_child(ElemId id, Side side) const;
  const std::vector<ElemId>& roots() const { return roots_; }
  std::size_t size() const { return nodes_.size(); }

  // The non-deleted elements in document order.
  std::vector<std::pair<ElemId, char32_t>> visible() const;
  // Every element, parent first, for a snapshot.
  std::vector<TextElem> entries() const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  struct Node {
    ElemId id;
    // Heads of the sibling lists anchored on this element, and the next
    // sibling in the list this element belongs to.
    std::uint32_t first_left = kNone;
    std::uint32_t first_right = kNone;
    std::uint32_t next = kNone;
    char32_t ch = 0;
    bool deleted = false;
  };

  // The element's position in nodes_, or kNone.
  std::uint32_t find(ElemId id) const;
  // Links `at` into the ascending list whose head is `head`.
  void link(std::uint32_t& head, std::uint32_t at);
  // Makes the index at least twice `elements` and re-enters every element.
  void grow_index(std::size_t elements);

  std::vector<ElemId> roots_;
  std::uint32_t first_root_ = kNone;
  std::vector<Node> nodes_;
  // Open addressing with linear probing over positions in nodes_; its size
  // is zero or a power of two at least twice the element count.
  std::vector<std::uint32_t> index_;
};

inline constexpr const char* TEXT_DELETE_ABSENT =
    "a text delete integrates only once its element is present";

}  // namespace nolvi::sync_engine
