#include "sync-engine/text_seq.hpp"

#include <algorithm>

namespace nolvi::sync_engine {

const Element* TextSeq::element(ElemId id) const {
  auto it = elements_.find(id);
  return it == elements_.end() ? nullptr : &it->second;
}

EngineResult<void> TextSeq::insert(ElemId id, std::optional<ElemId> anchor, Side side,
                                   char32_t ch) {
  if (!anchor && side == Side::Left) {
    return std::unexpected(
        EngineError{"a document-start insert must anchor Side::Right (malformed op)"});
  }
  if (elements_.contains(id)) {
    return std::unexpected(EngineError{"duplicate element id " + to_text(id) +
                                       ", in a block's sequence (malformed op stream)"});
  }
  std::vector<ElemId>* list = &roots_;
  if (anchor) {
    auto it = elements_.find(*anchor);
    if (it == elements_.end()) {
      return std::unexpected(
          EngineError{"a text insert integrates only once its parent is present"});
    }
    list = side == Side::Left ? &it->second.left : &it->second.right;
  }
  list->insert(std::lower_bound(list->begin(), list->end(), id), id);
  elements_.emplace(id, Element{{}, {}, ch, false});
  return {};
}

EngineResult<void> TextSeq::delete_elem(ElemId target) {
  auto it = elements_.find(target);
  if (it == elements_.end()) return std::unexpected(EngineError{TEXT_DELETE_ABSENT});
  it->second.deleted = true;
  return {};
}

std::vector<std::pair<ElemId, char32_t>> TextSeq::visible() const {
  struct Item {
    const std::vector<ElemId>* list;  // a walk item, or null for an emit item
    ElemId id;
  };
  std::vector<std::pair<ElemId, char32_t>> out;
  std::vector<Item> stack{{&roots_, {}}};
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (!item.list) {
      out.emplace_back(item.id, elements_.at(item.id).ch);
      continue;
    }
    for (auto it = item.list->rbegin(); it != item.list->rend(); ++it) {
      const Element& e = elements_.at(*it);
      if (!e.right.empty()) stack.push_back({&e.right, {}});
      if (!e.deleted) stack.push_back({nullptr, *it});
      if (!e.left.empty()) stack.push_back({&e.left, {}});
    }
  }
  return out;
}

std::vector<TextElem> TextSeq::entries() const {
  std::vector<TextElem> out;
  out.reserve(elements_.size());
  std::vector<TextElem> stack;
  for (auto it = roots_.rbegin(); it != roots_.rend(); ++it)
    stack.push_back({*it, std::nullopt, Side::Right, 0, false});
  while (!stack.empty()) {
    TextElem t = stack.back();
    stack.pop_back();
    const Element& e = elements_.at(t.id);
    t.ch = e.ch;
    t.deleted = e.deleted;
    out.push_back(t);
    for (auto it = e.right.rbegin(); it != e.right.rend(); ++it)
      stack.push_back({*it, t.id, Side::Right, 0, false});
    for (auto it = e.left.rbegin(); it != e.left.rend(); ++it)
      stack.push_back({*it, t.id, Side::Left, 0, false});
  }
  return out;
}

}  // namespace nolvi::sync_engine
