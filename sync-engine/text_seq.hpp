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
// Most of a page's elements are its seeded text, one chain {actor, 0..n-1}
// each after the one before, which later edits touch in few places. That
// chain is held as a run: its characters, each in as few bytes as the
// widest of them needs (one for most prose), and a flag byte each, the ids
// and links implied by the position, and only the links an edit changed
// kept apart. A resident page then weighs about two bytes a seeded
// character instead of a node and index slots each, so a vault's edited
// pages stay resident through a round rather than being rebuilt by every
// leg that walks them.
//
//   TextSeq s;
//   s.insert({1, 0}, std::nullopt, Side::Right, U'a');
//   s.insert({1, 1}, ElemId{1, 0}, Side::Right, U'b');
//   s.visible();   // [({1,0}, 'a'), ({1,1}, 'b')]

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // many inserts would leave it, held as a run. Nothing when the sequence
  // is not empty.
  void fill_chain(ActorId actor, std::u32string_view text);
  // The same chain from UTF-8 text, read straight into the run. False,
  // with the sequence unchanged, when the text is not valid UTF-8.
  bool fill_chain(ActorId actor, std::string_view utf8_text);

  bool contains(ElemId id) const { return find(id) != kNone; }
  // A copy of the element with its child lists, none when it is absent.
  std::optional<Element> element(ElemId id) const;
  // The smallest child on one side, none when the element has none there
  // or is absent.
  std::optional<ElemId> first_child(ElemId id, Side side) const;
  const std::vector<ElemId>& roots() const { return roots_; }
  std::size_t size() const { return run_size_ + nodes_.size(); }
  // The bytes the sequence holds on the heap, near enough to weigh a
  // resident page by.
  std::size_t heap_bytes() const;

  // The non-deleted elements in document order.
  std::vector<std::pair<ElemId, char32_t>> visible() const;
  // Their characters alone, and the same in UTF-8: what a page projects
  // for every block, read without a list of ids in between.
  std::u32string visible_chars() const;
  std::string visible_utf8() const;
  // How many elements are not deleted: the length of the visible text.
  std::size_t visible_size() const;
  // Every element, parent first, for a snapshot.
  std::vector<TextElem> entries() const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // Heads of the sibling lists anchored on an element, and the next
  // sibling in the list the element belongs to.
  struct Links {
    std::uint32_t first_left = kNone;
    std::uint32_t first_right = kNone;
    std::uint32_t next = kNone;
  };
  enum class Link : std::uint8_t { FirstLeft, FirstRight, Next };

  // An element outside the run.
  struct Node {
    ElemId id;
    Links links;
    char32_t ch = 0;
    bool deleted = false;
  };

  // Flags of a run element.
  static constexpr std::uint8_t kDeleted = 1;
  static constexpr std::uint8_t kRelinked = 2;  // its links are in run_links_

  // Positions: the run's elements first (position j is {run_actor_, j}),
  // then nodes_ in order.
  std::uint32_t run_size() const { return run_size_; }
  ElemId id_at(std::uint32_t at) const;
  char32_t ch_at(std::uint32_t at) const;
  bool deleted_at(std::uint32_t at) const;
  Links links_at(std::uint32_t at) const;
  // The links a run element has until an edit changes one.
  Links chain_links(std::uint32_t at) const;
  void set_link(std::uint32_t at, Link which, std::uint32_t to);
  // Makes the run `size` elements of `width` bytes, all flags clear, the
  // chain's first element the one root; gives where the characters go.
  std::uint8_t* start_run(ActorId actor, std::size_t size, std::uint8_t width);
  // The head of the list anchored on `parent` at `side`, the roots for kNone.
  std::uint32_t head_of(std::uint32_t parent, Side side) const;

  // Calls `f(at)` for every non-deleted position in document order.
  template <class F>
  void for_each_visible(F&& f) const;
  // The same walk, handing each stretch [first, end) of run elements whose
  // links no edit changed to `stretch(first, end)` (deleted ones among
  // them), and every other non-deleted position to `one(at)`.
  template <class One, class Stretch>
  void walk_visible(One&& one, Stretch&& stretch) const;

  // The element's position, or kNone.
  std::uint32_t find(ElemId id) const;
  // Links the node at `at` into the ascending list anchored on `parent`.
  void link(std::uint32_t parent, Side side, std::uint32_t at);
  // Makes the index at least twice `nodes` and re-enters every node.
  void grow_index(std::size_t nodes);

  std::vector<ElemId> roots_;
  std::uint32_t first_root_ = kNone;
  ActorId run_actor_ = 0;
  // The run in one heap block: a flag byte per element, then its
  // characters, run_width_ bytes each (1, 2 or 4), least significant byte
  // first.
  std::vector<std::uint8_t> run_;
  std::uint32_t run_size_ = 0;
  std::uint8_t run_width_ = 1;
  std::unordered_map<std::uint32_t, Links> run_links_;
  std::vector<Node> nodes_;
  // Open addressing with linear probing over positions in nodes_; its size
  // is zero or a power of two at least twice the node count. The run's
  // elements are found by their id alone.
  std::vector<std::uint32_t> index_;
};

inline constexpr const char* TEXT_DELETE_ABSENT =
    "a text delete integrates only once its element is present";

}  // namespace nolvi::sync_engine
