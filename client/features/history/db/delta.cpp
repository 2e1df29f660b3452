#include "client/features/history/db/delta.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <zlib.h>

namespace nolvi::features::history::db::delta {
namespace {

// A run shorter than this is cheaper as literal bytes than as a copy.
constexpr std::size_t kShortestCopy = 16;

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::optional<std::uint64_t> get_varint(std::span<const std::uint8_t> in, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= in.size()) return std::nullopt;
    const std::uint8_t b = in[at++];
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// The operations as they are made: adjacent copies of adjacent base bytes
// and adjacent literals merge.
class Writer {
 public:
  explicit Writer(std::span<const std::uint8_t> target) : target_(target) {}

  void copy(std::uint64_t offset, std::uint64_t len) {
    if (len == 0) return;
    flush_literal();
    if (copy_len_ != 0 && copy_offset_ + copy_len_ == offset) {
      copy_len_ += len;
      return;
    }
    flush_copy();
    copy_offset_ = offset;
    copy_len_ = len;
  }
  // The target's bytes [from, to) as they are.
  void literal(std::size_t from, std::size_t to) {
    if (from == to) return;
    flush_copy();
    if (literal_to_ != literal_from_ && literal_to_ == from) {
      literal_to_ = to;
      return;
    }
    flush_literal();
    literal_from_ = from;
    literal_to_ = to;
  }
  std::vector<std::uint8_t> finish() {
    flush_copy();
    flush_literal();
    return std::move(out_);
  }
  std::size_t size() const { return out_.size() + (literal_to_ - literal_from_); }

 private:
  void flush_copy() {
    if (copy_len_ == 0) return;
    put_varint(out_, copy_len_ << 1);
    put_varint(out_, copy_offset_);
    copy_len_ = 0;
  }
  void flush_literal() {
    if (literal_to_ == literal_from_) return;
    put_varint(out_, (static_cast<std::uint64_t>(literal_to_ - literal_from_) << 1) | 1);
    out_.insert(out_.end(), target_.begin() + static_cast<std::ptrdiff_t>(literal_from_),
                target_.begin() + static_cast<std::ptrdiff_t>(literal_to_));
    literal_from_ = literal_to_ = 0;
  }

  std::span<const std::uint8_t> target_;
  std::vector<std::uint8_t> out_;
  std::uint64_t copy_offset_ = 0;
  std::uint64_t copy_len_ = 0;
  std::size_t literal_from_ = 0;
  std::size_t literal_to_ = 0;
};

std::size_t line_end(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to) {
  const void* nl = std::memchr(bytes.data() + from, '\n', to - from);
  return nl == nullptr
             ? to
             : static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - bytes.data()) + 1;
}

// How many bytes `a` and `b` agree on from their starts (or, with
// `backwards`, from their ends), up to `n`: whole blocks compared first.
std::size_t agreeing(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, bool backwards) {
  constexpr std::size_t kBlock = 64;
  std::size_t done = 0;
  if (!backwards) {
    while (done + kBlock <= n && std::memcmp(a + done, b + done, kBlock) == 0) done += kBlock;
    while (done < n && a[done] == b[done]) ++done;
    return done;
  }
  while (done + kBlock <= n && std::memcmp(a - done - kBlock, b - done - kBlock, kBlock) == 0) {
    done += kBlock;
  }
  while (done < n &&
         a[-1 - static_cast<std::ptrdiff_t>(done)] == b[-1 - static_cast<std::ptrdiff_t>(done)]) {
    ++done;
  }
  return done;
}

std::string_view view(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to) {
  return {reinterpret_cast<const char*>(bytes.data()) + from, to - from};
}

// The base's middle cut in blocks of the shortest copy, found by a rolling
// hash of their bytes: what a changed line still shares with the base (a
// word fixed in a paragraph, a mark added to a task line) is copied rather
// than repeated.
class Blocks {
 public:
  Blocks(std::span<const std::uint8_t> base, std::size_t from, std::size_t to)
      : base_(base), from_(from), to_(to) {
    for (std::size_t at = from; at + kShortestCopy <= to; at += kShortestCopy) {
      offsets_.emplace(hash_of(base.data() + at), at);
    }
  }

  // The target's bytes [from, to): copies of the base where a block of it
  // recurs (grown both ways as far as the bytes agree), literal elsewhere.
  void cover(Writer& w, std::span<const std::uint8_t> target, std::size_t from,
             std::size_t to) const {
    std::size_t literal_from = from;
    std::size_t at = from;
    if (to - from >= kShortestCopy && !offsets_.empty()) {
      std::uint64_t h = hash_of(target.data() + at);
      for (;;) {
        auto found = offsets_.find(h);
        if (found != offsets_.end() &&
            std::memcmp(base_.data() + found->second, target.data() + at, kShortestCopy) == 0) {
          std::size_t start = at;
          std::size_t offset = found->second;
          while (start > literal_from && offset > from_ && base_[offset - 1] == target[start - 1]) {
            --start;
            --offset;
          }
          const std::size_t ahead = agreeing(base_.data() + found->second, target.data() + at,
                                             std::min(to_ - found->second, to - at), false);
          w.literal(literal_from, start);
          w.copy(offset, (at - start) + ahead);
          at += ahead;
          literal_from = at;
          if (to - at < kShortestCopy) break;
          h = hash_of(target.data() + at);
          continue;
        }
        if (to - at <= kShortestCopy) break;
        h = (h - target[at] * kTop) * kMultiplier + target[at + kShortestCopy];
        ++at;
      }
    }
    w.literal(literal_from, to);
  }

 private:
  static constexpr std::uint64_t kMultiplier = 0x100000001b3ull;
  static constexpr std::uint64_t kTop = [] {
    std::uint64_t top = 1;
    for (std::size_t i = 1; i < kShortestCopy; ++i) top *= kMultiplier;
    return top;
  }();

  static std::uint64_t hash_of(const std::uint8_t* bytes) {
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < kShortestCopy; ++i) h = h * kMultiplier + bytes[i];
    return h;
  }

  std::span<const std::uint8_t> base_;
  std::size_t from_;
  std::size_t to_;
  std::unordered_map<std::uint64_t, std::size_t> offsets_;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> make(std::span<const std::uint8_t> base,
                                              std::span<const std::uint8_t> target) {
  const std::size_t shorter = std::min(base.size(), target.size());
  const std::size_t prefix = agreeing(base.data(), target.data(), shorter, false);
  const std::size_t suffix =
      agreeing(base.data() + base.size(), target.data() + target.size(), shorter - prefix, true);
  const std::size_t base_end = base.size() - suffix;
  const std::size_t target_end = target.size() - suffix;

  Writer w(target);
  w.copy(0, prefix);
  if (base_end - prefix < kShortestCopy || target_end - prefix < kShortestCopy) {
    w.literal(prefix, target_end);
  } else {
    // The middle: each target line looked up among the base's lines, and a
    // match followed as far as the bytes agree.
    std::unordered_map<std::string_view, std::size_t> lines;
    for (std::size_t at = prefix; at < base_end;) {
      const std::size_t end = line_end(base, at, base_end);
      lines.emplace(view(base, at, end), at);
      at = end;
    }
    // Made when a line first differs.
    std::optional<Blocks> blocks;
    const auto changed = [&](std::size_t from, std::size_t to) {
      if (!blocks) blocks.emplace(base, prefix, base_end);
      blocks->cover(w, target, from, to);
    };
    std::size_t at = prefix;
    while (at < target_end) {
      const std::size_t end = line_end(target, at, target_end);
      auto found = lines.find(view(target, at, end));
      if (found == lines.end()) {
        changed(at, end);
        at = end;
        continue;
      }
      const std::size_t from = found->second;
      const std::size_t len = agreeing(base.data() + from, target.data() + at,
                                       std::min(base_end - from, target_end - at), false);
      if (len < kShortestCopy) {
        changed(at, end);
        at = end;
        continue;
      }
      w.copy(from, len);
      at += len;
      // A copy that stopped inside a line leaves the rest of it changed.
      if (at < target_end && target[at - 1] != '\n') {
        const std::size_t rest = line_end(target, at, target_end);
        changed(at, rest);
        at = rest;
      }
      if (w.size() >= target.size() / 2) return std::nullopt;
    }
  }
  w.copy(base_end, suffix);
  if (w.size() >= target.size() / 2) return std::nullopt;
  return w.finish();
}

std::optional<std::vector<std::uint8_t>> apply(std::span<const std::uint8_t> base,
                                               std::span<const std::uint8_t> ops,
                                               std::uint64_t size) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, std::uint64_t{1} << 30)));
  std::size_t at = 0;
  while (at < ops.size()) {
    auto head = get_varint(ops, at);
    if (!head) return std::nullopt;
    const std::uint64_t len = *head >> 1;
    if (len == 0 || len > size - out.size()) return std::nullopt;
    if ((*head & 1) != 0) {
      if (len > ops.size() - at) return std::nullopt;
      out.insert(out.end(), ops.begin() + static_cast<std::ptrdiff_t>(at),
                 ops.begin() + static_cast<std::ptrdiff_t>(at + len));
      at += len;
    } else {
      auto offset = get_varint(ops, at);
      if (!offset || *offset > base.size() || len > base.size() - *offset) return std::nullopt;
      out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(*offset),
                 base.begin() + static_cast<std::ptrdiff_t>(*offset + len));
    }
  }
  if (out.size() != size) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> pack(std::span<const std::uint8_t> text) {
  if (text.empty() || text.size() > std::numeric_limits<uLong>::max() / 2) return std::nullopt;
  std::vector<std::uint8_t> out(compressBound(static_cast<uLong>(text.size())));
  uLongf made = static_cast<uLongf>(out.size());
  // The fastest level: it costs a fraction of writing the text, and the
  // stronger ones save little more on page text.
  if (compress2(out.data(), &made, text.data(), static_cast<uLong>(text.size()), Z_BEST_SPEED) !=
      Z_OK) {
    return std::nullopt;
  }
  if (made > text.size() - text.size() / 8) return std::nullopt;
  out.resize(made);
  return out;
}

std::optional<std::vector<std::uint8_t>> unpack(std::span<const std::uint8_t> packed,
                                                std::uint64_t size) {
  if (size > std::numeric_limits<uLong>::max() ||
      packed.size() > std::numeric_limits<uLong>::max()) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  uLongf made = static_cast<uLongf>(size);
  uLong used = static_cast<uLong>(packed.size());
  // A stream that would make more than `size` bytes stops short of its end
  // and is refused: the output never grows past what the row claims.
  if (uncompress2(out.data(), &made, packed.data(), &used) != Z_OK || made != size ||
      used != packed.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace nolvi::features::history::db::delta
