#pragma once
// The character sequence of one block: every element hangs on an anchor
// element (or the document start) at a side, siblings sorted by ElemId; the
// text is a depth-first walk. Deleted elements stay as tombstones.

#include <optional>
#include <unordered_map>
#include <vector>

#include "sync-engine/ids.hpp"

namespace nolvi::sync_engine {

struct ElemIdHash {
  std::size_t operator()(const ElemId& e) const noexcept {
    return std::hash<std::uint64_t>()(e.actor * 0x9E3779B97F4A7C15ull ^ e.counter);
  }
};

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

  bool contains(ElemId id) const { return elements_.contains(id); }
  const Element* element(ElemId id) const;
  const std::vector<ElemId>& roots() const { return roots_; }
  std::size_t size() const { return elements_.size(); }

  // The non-deleted elements in document order.
  std::vector<std::pair<ElemId, char32_t>> visible() const;
  // Every element, parent first, for a snapshot.
  std::vector<TextElem> entries() const;

 private:
  std::vector<ElemId> roots_;
  std::unordered_map<ElemId, Element, ElemIdHash> elements_;
};

inline constexpr const char* TEXT_DELETE_ABSENT =
    "a text delete integrates only once its element is present";

}  // namespace nolvi::sync_engine
