#pragma once
// The compact encoding: fields in order with no tags or padding, unsigned
// integers as LEB128 varints, byte and text strings with a varint length,
// optional values behind a 0/1 tag, enumerations as a varint variant index,
// lists and maps behind a varint count. Writers cannot fail; readers return
// a ReadError and never allocate more than the input can supply.
//
// A Writer appends to a growing buffer; a Measure takes the same calls and
// counts the bytes a Writer would append. An encoder written once as a
// template over the writer measures a large value first, then writes it
// into a buffer reserved to that size:
//
//   compact::Measure size;
//   write_value(size, value);
//   compact::Writer w(FORMAT);
//   w.buffer().reserve(1 + size.size());
//   write_value(w, value);

#include <algorithm>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sync-protocol/bytes.hpp"

namespace nolvi::sync_protocol::compact {

// Why a read failed.
enum class ReadError : std::uint8_t {
  Eof,         // the input ended early
  BadVarint,   // a varint was too long or overflowed its width
  BadBool,     // a bool byte was not 0 or 1
  BadUtf8,     // a text was not valid UTF-8
  BadTag,      // an optional tag was not 0 or 1
  BadVariant,  // a variant index was past the last variant
};

// The reason as a text ("Hit the end of buffer, expected more data" for Eof).
std::string_view to_text(ReadError e);

template <class T>
using ReadResult = std::expected<T, ReadError>;

// Most memory a reader reserves ahead of decoded elements.
inline constexpr std::size_t RESERVE_CAP_BYTES = 1 << 20;

// Appends the shortest varint form of `v` to `out`.
void put_varint(Bytes& out, std::uint64_t v);

// Number of bytes of the shortest varint form of `v`.
std::size_t varint_size(std::uint64_t v);

// The fields every writer writes the same way, over its sink's three
// primitives: `u8` (one byte), `varint` and `fixed` (bytes as they are).
template <class Sink>
class Fields {
 public:
  void u32(std::uint32_t v) { sink().varint(v); }
  void u64(std::uint64_t v) { sink().varint(v); }
  void boolean(bool v) { sink().u8(v ? 1 : 0); }
  // Byte string: varint length, then the bytes.
  void bytes(ByteView bytes) {
    sink().varint(bytes.size());
    sink().fixed(bytes);
  }
  // Text string: varint byte length, then the UTF-8 bytes.
  void text(std::string_view text) {
    bytes(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Optional value: the tag byte; the caller writes the value when present.
  void tag(bool present) { sink().u8(present ? 1 : 0); }
  void variant(std::uint32_t index) { sink().varint(index); }
  void count(std::uint64_t n) { sink().varint(n); }

 private:
  Sink& sink() { return static_cast<Sink&>(*this); }
};

class Writer : public Fields<Writer> {
 public:
  Writer() = default;
  explicit Writer(std::uint8_t version) { buf_.push_back(version); }

  void u8(std::uint8_t v) { buf_.push_back(v); }
  // Most varints are one byte (lengths, counts, small ids): that byte is
  // appended here, the longer forms by `put_varint`.
  void varint(std::uint64_t v) {
    if (v < 0x80) {
      buf_.push_back(static_cast<std::uint8_t>(v));
    } else {
      put_varint(buf_, v);
    }
  }
  // Fixed arrays: the bytes themselves, no length.
  void fixed(ByteView bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // Ordered map u64 -> u64 (version vectors, frontiers).
  void u64_map(const std::map<std::uint64_t, std::uint64_t>& map);
  void optional_u64_map(const std::optional<std::map<std::uint64_t, std::uint64_t>>& map);
  void optional_text(const std::optional<std::string>& text);

  const Bytes& buffer() const { return buf_; }
  Bytes& buffer() { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  Bytes buf_;
};

// Counts the bytes a Writer appends for the same calls. An encoder written
// once over both (a template on the writer) runs it first to reserve the
// Writer's buffer, so that a value of some hundred fields is written into
// one allocation.
class Measure : public Fields<Measure> {
 public:
  void u8(std::uint8_t) { ++size_; }
  void varint(std::uint64_t v) { size_ += v < 0x80 ? 1 : varint_size(v); }
  void fixed(ByteView bytes) { size_ += bytes.size(); }

  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

class Reader {
 public:
  explicit Reader(ByteView input) : in_(input) {}
  // The reader borrows its input: a temporary buffer would dangle.
  explicit Reader(const Bytes&&) = delete;

  std::size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }
  std::size_t position() const { return pos_; }

  ReadResult<std::uint8_t> u8();
  // Varints of width 10 (u64) and 5 (u32).
  ReadResult<std::uint64_t> u64();
  ReadResult<std::uint32_t> u32();
  ReadResult<bool> boolean();
  template <std::size_t N>
  ReadResult<std::array<std::uint8_t, N>> fixed() {
    if (remaining() < N) return std::unexpected(ReadError::Eof);
    std::array<std::uint8_t, N> out;
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), N, out.begin());
    pos_ += N;
    return out;
  }
  ReadResult<Bytes> bytes();
  // A byte string's bytes in place, without copying.
  ReadResult<ByteView> bytes_view();
  ReadResult<std::string> text();
  // A text checked as `text` checks it, left in place: valid while the
  // input is.
  ReadResult<std::string_view> text_view();
  ReadResult<std::optional<std::string>> optional_text();
  // An optional tag: false absent, true present.
  ReadResult<bool> tag();
  // A variant index below `count`.
  ReadResult<std::uint32_t> variant(std::uint32_t count);
  ReadResult<std::uint64_t> count() { return u64(); }
  ReadResult<std::map<std::uint64_t, std::uint64_t>> u64_map();
  ReadResult<std::optional<std::map<std::uint64_t, std::uint64_t>>> optional_u64_map();
  ReadResult<std::vector<Id16>> id16_list();

  // How many elements of `elem_size` bytes to reserve for a declared
  // count: nothing when the count exceeds the bytes left, else at most the
  // count and at most 1 MiB of elements.
  std::size_t reserve_for(std::uint64_t count, std::size_t elem_size) const;

  // A list: a count, then `read_elem(*this)` that many times.
  template <class T, class F>
  ReadResult<std::vector<T>> list(F&& read_elem) {
    auto n = count();
    if (!n) return std::unexpected(n.error());
    std::vector<T> out;
    out.reserve(reserve_for(*n, sizeof(T)));
    for (std::uint64_t i = 0; i < *n; ++i) {
      ReadResult<T> e = read_elem(*this);
      if (!e) return std::unexpected(e.error());
      out.push_back(std::move(*e));
    }
    return out;
  }

 private:
  ReadResult<std::uint64_t> varint(unsigned width, std::uint8_t last_limit);

  ByteView in_;
  std::size_t pos_ = 0;
};

}  // namespace nolvi::sync_protocol::compact
