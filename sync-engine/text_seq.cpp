#include "sync-engine/text_seq.hpp"

#include <algorithm>
#include <cstring>

#include "sync-engine/utf8.hpp"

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

// The first flag byte in [at, end) with a bit of `mask` set, or `end`:
// eight bytes a step while none in them has one, since a run's elements
// are mostly neither deleted nor relinked.
std::uint32_t first_flagged(const std::uint8_t* flags, std::uint32_t at, std::uint32_t end,
                            std::uint8_t mask) {
  const std::uint64_t wide = 0x0101010101010101ull * mask;
  while (end - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, flags + at, sizeof word);
    if ((word & wide) != 0) break;
    at += 8;
  }
  while (at < end && (flags[at] & mask) == 0) ++at;
  return at;
}

}  // namespace

ElemId TextSeq::id_at(std::uint32_t at) const {
  if (at < run_size()) return ElemId{run_actor_, at};
  return nodes_[at - run_size()].id;
}

char32_t TextSeq::ch_at(std::uint32_t at) const {
  if (at >= run_size()) return nodes_[at - run_size()].ch;
  const std::uint8_t* bytes = run_.data() + run_size_ + std::size_t{at} * run_width_;
  char32_t ch = 0;
  for (std::uint8_t i = run_width_; i > 0; --i) ch = (ch << 8) | bytes[i - 1];
  return ch;
}

bool TextSeq::deleted_at(std::uint32_t at) const {
  if (at < run_size()) return (run_[at] & kDeleted) != 0;
  return nodes_[at - run_size()].deleted;
}

TextSeq::Links TextSeq::chain_links(std::uint32_t at) const {
  return Links{kNone, at + 1 < run_size() ? at + 1 : kNone, kNone};
}

TextSeq::Links TextSeq::links_at(std::uint32_t at) const {
  if (at >= run_size()) return nodes_[at - run_size()].links;
  if ((run_[at] & kRelinked) == 0) return chain_links(at);
  return run_links_.at(at);
}

void TextSeq::set_link(std::uint32_t at, Link which, std::uint32_t to) {
  Links* links = nullptr;
  if (at >= run_size()) {
    links = &nodes_[at - run_size()].links;
  } else if ((run_[at] & kRelinked) != 0) {
    links = &run_links_.at(at);
  } else {
    links = &run_links_.emplace(at, chain_links(at)).first->second;
    run_[at] |= kRelinked;
  }
  switch (which) {
    case Link::FirstLeft: links->first_left = to; break;
    case Link::FirstRight: links->first_right = to; break;
    case Link::Next: links->next = to; break;
  }
}

std::uint32_t TextSeq::head_of(std::uint32_t parent, Side side) const {
  if (parent == kNone) return first_root_;
  const Links l = links_at(parent);
  return side == Side::Left ? l.first_left : l.first_right;
}

std::uint32_t TextSeq::find(ElemId id) const {
  if (id.actor == run_actor_ && id.counter < run_size())
    return static_cast<std::uint32_t>(id.counter);
  if (index_.empty()) return kNone;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = home_slot(id, mask);; slot = (slot + 1) & mask) {
    const std::uint32_t k = index_[slot];
    if (k == kNone) return kNone;
    if (nodes_[k].id == id) return run_size() + k;
  }
}

void TextSeq::grow_index(std::size_t nodes) {
  std::size_t size = 16;
  while (size < 2 * nodes) size *= 2;
  if (size <= index_.size()) return;
  index_.assign(size, kNone);
  const std::size_t mask = size - 1;
  for (std::uint32_t k = 0; k < nodes_.size(); ++k) {
    std::size_t slot = home_slot(nodes_[k].id, mask);
    while (index_[slot] != kNone) slot = (slot + 1) & mask;
    index_[slot] = k;
  }
}

void TextSeq::reserve(std::size_t n) {
  nodes_.reserve(nodes_.size() + n);
  grow_index(nodes_.size() + n);
}

namespace {

std::uint8_t width_for(char32_t widest) { return widest < 0x100 ? 1 : widest < 0x10000 ? 2 : 4; }

}  // namespace

std::uint8_t* TextSeq::start_run(ActorId actor, std::size_t size, std::uint8_t width) {
  run_actor_ = actor;
  run_width_ = width;
  run_size_ = static_cast<std::uint32_t>(size);
  run_.assign(size * (1 + std::size_t{width}), 0);
  roots_.assign(1, ElemId{actor, 0});
  first_root_ = 0;
  return run_.data() + size;
}

void TextSeq::fill_chain(ActorId actor, std::u32string_view text) {
  if (size() != 0 || text.empty()) return;
  const std::uint8_t width = width_for(*std::ranges::max_element(text));
  std::uint8_t* out = start_run(actor, text.size(), width);
  for (char32_t ch : text) {
    for (std::uint8_t i = 0; i < width; ++i) *out++ = static_cast<std::uint8_t>(ch >> (8 * i));
  }
}

bool TextSeq::fill_chain(ActorId actor, std::string_view utf8_text) {
  const std::optional<utf8::Extent> extent = utf8::measure(utf8_text);
  if (!extent) return false;
  if (size() != 0 || extent->length == 0) return true;
  const std::uint8_t width = width_for(extent->widest);
  std::uint8_t* out = start_run(actor, extent->length, width);
  for (std::size_t i = 0; i < utf8_text.size();) {
    // ASCII bytes are their own characters, one byte each and the rest of
    // a wider character's bytes zero (as the run was made).
    const std::size_t ascii = utf8::ascii_run(utf8_text, i);
    if (width == 1) {
      std::memcpy(out, utf8_text.data() + i, ascii);
      out += ascii;
    } else {
      for (std::size_t k = 0; k < ascii; ++k, out += width)
        *out = static_cast<std::uint8_t>(utf8_text[i + k]);
    }
    i += ascii;
    if (i == utf8_text.size()) break;
    const char32_t ch = *utf8::next(utf8_text, i);
    for (std::uint8_t b = 0; b < width; ++b) *out++ = static_cast<std::uint8_t>(ch >> (8 * b));
  }
  return true;
}

std::size_t TextSeq::heap_bytes() const {
  // An unordered_map entry is a heap node (next pointer, key, value,
  // cached hash) plus its bucket slot.
  constexpr std::size_t kMapEntry = 48;
  return roots_.capacity() * sizeof(ElemId) + run_.capacity() + run_links_.size() * kMapEntry +
         run_links_.bucket_count() * sizeof(void*) + nodes_.capacity() * sizeof(Node) +
         index_.capacity() * sizeof(std::uint32_t);
}

void TextSeq::link(std::uint32_t parent, Side side, std::uint32_t at) {
  const ElemId id = id_at(at);
  std::uint32_t before = kNone;
  std::uint32_t after = head_of(parent, side);
  while (after != kNone && id_at(after) < id) {
    before = after;
    after = links_at(after).next;
  }
  set_link(at, Link::Next, after);
  if (before != kNone) {
    set_link(before, Link::Next, at);
  } else if (parent == kNone) {
    first_root_ = at;
  } else {
    set_link(parent, side == Side::Left ? Link::FirstLeft : Link::FirstRight, at);
  }
}

std::optional<Element> TextSeq::element(ElemId id) const {
  const std::uint32_t at = find(id);
  if (at == kNone) return std::nullopt;
  const Links l = links_at(at);
  Element out{{}, {}, ch_at(at), deleted_at(at)};
  for (std::uint32_t c = l.first_left; c != kNone; c = links_at(c).next)
    out.left.push_back(id_at(c));
  for (std::uint32_t c = l.first_right; c != kNone; c = links_at(c).next)
    out.right.push_back(id_at(c));
  return out;
}

std::optional<ElemId> TextSeq::first_child(ElemId id, Side side) const {
  const std::uint32_t at = find(id);
  if (at == kNone) return std::nullopt;
  const std::uint32_t c = head_of(at, side);
  if (c == kNone) return std::nullopt;
  return id_at(c);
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
  const auto k = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back(Node{id, Links{}, ch, false});
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = home_slot(id, mask);
  while (index_[slot] != kNone) slot = (slot + 1) & mask;
  index_[slot] = k;
  if (parent == kNone) roots_.insert(std::lower_bound(roots_.begin(), roots_.end(), id), id);
  link(parent, side, run_size() + k);
  return {};
}

EngineResult<void> TextSeq::delete_elem(ElemId target) {
  const std::uint32_t at = find(target);
  if (at == kNone) return std::unexpected(EngineError{TEXT_DELETE_ABSENT});
  if (at < run_size()) {
    run_[at] |= kDeleted;
  } else {
    nodes_[at - run_size()].deleted = true;
  }
  return {};
}

template <class One, class Stretch>
void TextSeq::walk_visible(One&& one, Stretch&& stretch) const {
  // In order: for each sibling, ascending, its left subtree, itself, then
  // its right subtree. A frame is a sibling whose left subtree is walked
  // (or not yet); the sibling after it is pushed once it is emitted. A
  // chain of successive characters keeps the stack at one or two frames,
  // so a few slots on the stack of the call hold it without the heap.
  //
  // A run element no edit relinked has no left child, no next sibling and
  // the run's next element as its one right child: the walk goes from it
  // straight to that element. So a stretch of such elements is handed
  // over whole, and the walk goes on at the first element past it.
  struct Frame {
    std::uint32_t at;
    bool left_walked;
  };
  constexpr std::size_t kInline = 32;
  Frame inline_frames[kInline];
  std::vector<Frame> spilled;
  std::size_t depth = 0;
  auto push = [&](Frame frame) {
    if (depth < kInline) {
      inline_frames[depth] = frame;
    } else {
      if (spilled.size() < depth - kInline + 1) spilled.resize(depth - kInline + 1);
      spilled[depth - kInline] = frame;
    }
    ++depth;
  };
  auto top = [&]() -> Frame& {
    return depth <= kInline ? inline_frames[depth - 1] : spilled[depth - 1 - kInline];
  };
  if (first_root_ != kNone) push({first_root_, false});
  while (depth > 0) {
    Frame& frame = top();
    const std::uint32_t at = frame.at;
    if (!frame.left_walked && at < run_size_ && (run_[at] & kRelinked) == 0) {
      const std::uint32_t end = first_flagged(run_.data(), at + 1, run_size_, kRelinked);
      stretch(at, end);
      if (end < run_size_) {
        frame.at = end;
      } else {
        --depth;
      }
      continue;
    }
    const Links l = links_at(at);
    if (!frame.left_walked) {
      frame.left_walked = true;
      if (l.first_left != kNone) push({l.first_left, false});
      continue;
    }
    --depth;
    if (!deleted_at(at)) one(at);
    if (l.next != kNone) push({l.next, false});
    if (l.first_right != kNone) push({l.first_right, false});
  }
}

template <class F>
void TextSeq::for_each_visible(F&& f) const {
  walk_visible(f, [&](std::uint32_t first, std::uint32_t end) {
    for (std::uint32_t at = first; at < end; ++at) {
      if ((run_[at] & kDeleted) == 0) f(at);
    }
  });
}

std::vector<std::pair<ElemId, char32_t>> TextSeq::visible() const {
  std::vector<std::pair<ElemId, char32_t>> out;
  out.reserve(size());
  for_each_visible([&](std::uint32_t at) { out.emplace_back(id_at(at), ch_at(at)); });
  return out;
}

std::u32string TextSeq::visible_chars() const {
  std::u32string out;
  out.reserve(size());
  for_each_visible([&](std::uint32_t at) { out.push_back(ch_at(at)); });
  return out;
}

std::string TextSeq::visible_utf8() const {
  std::string out;
  // Prose is mostly one byte a character; a wider run says so.
  out.reserve(size() * (run_width_ == 1 ? 1 : 3));
  const auto one = [&](std::uint32_t at) { utf8::append(out, ch_at(at)); };
  walk_visible(one, [&](std::uint32_t first, std::uint32_t end) {
    if (run_width_ != 1) {
      for (std::uint32_t at = first; at < end; ++at) {
        if ((run_[at] & kDeleted) == 0) one(at);
      }
      return;
    }
    // One byte a character: what is ASCII between two deletes goes in as
    // it stands.
    const std::string_view chars(reinterpret_cast<const char*>(run_.data()) + run_size_, run_size_);
    for (std::uint32_t at = first; at < end;) {
      if ((run_[at] & kDeleted) != 0) {
        ++at;
        continue;
      }
      const std::uint32_t kept = first_flagged(run_.data(), at + 1, end, kDeleted);
      const std::string_view piece = chars.substr(at, kept - at);
      for (std::size_t i = 0; i < piece.size();) {
        const std::size_t ascii = utf8::ascii_run(piece, i);
        out.append(piece.data() + i, ascii);
        i += ascii;
        if (i < piece.size()) utf8::append(out, static_cast<unsigned char>(piece[i++]));
      }
      at = kept;
    }
  });
  return out;
}

std::size_t TextSeq::visible_size() const {
  // Every element hangs on one present before it, so each is reached by
  // the walk: the visible ones are those not deleted.
  std::size_t n = 0;
  for (std::uint32_t at = 0; at < run_size_; ++at) n += (run_[at] & kDeleted) == 0 ? 1 : 0;
  for (const Node& node : nodes_) n += node.deleted ? 0 : 1;
  return n;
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
  out.reserve(size());
  std::vector<Item> stack;
  if (first_root_ != kNone) stack.push_back({first_root_, kNone, Side::Right});
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    const Links l = links_at(item.at);
    std::optional<ElemId> anchor;
    if (item.anchor != kNone) anchor = id_at(item.anchor);
    out.push_back({id_at(item.at), anchor, item.side, ch_at(item.at), deleted_at(item.at)});
    if (l.next != kNone) stack.push_back({l.next, item.anchor, item.side});
    if (l.first_right != kNone) stack.push_back({l.first_right, item.at, Side::Right});
    if (l.first_left != kNone) stack.push_back({l.first_left, item.at, Side::Left});
  }
  return out;
}

}  // namespace nolvi::sync_engine
