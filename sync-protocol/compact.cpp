/*
 * Encodes and decodes the primitive values that the record formats are built from: varints,
 * length-prefixed bytes and texts, tagged optionals and maps. A `Reader` walks its input with a
 * single position, and larger reads are chains of smaller ones that pass the first error up. The
 * position is not restored after an error, so a failed read cannot simply be tried again as
 * another type.
 */
#include "sync-protocol/compact.hpp"

#include <fmt/format.h>

#include "sync-engine/utf8.hpp"

namespace nolvi::sync_protocol {

std::string option_text(std::optional<std::uint8_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace nolvi::sync_protocol

namespace nolvi::sync_protocol::compact {

std::string_view to_text(ReadError e) {
  switch (e) {
    case ReadError::Eof: return "Hit the end of buffer, expected more data";
    case ReadError::BadVarint: return "unterminated or overlong varint";
    case ReadError::BadBool: return "a bool byte was neither 0 nor 1";
    case ReadError::BadUtf8: return "a text was not valid UTF-8";
    case ReadError::BadTag: return "an optional tag was neither 0 nor 1";
    case ReadError::BadVariant: return "a variant index was past the last variant";
  }
  // Reached only by a value outside the enumerators listed above.
  return "unknown read error";
}

// Seven bits a byte, lowest group first, with the top bit set on each byte but the last. 300 is
// written as AC 02: the low seven bits 2C with the top bit set, then 300 >> 7 = 2.
void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Must match the loop in `put_varint`: 127 takes 1 byte, 128 takes 2, and the largest 64-bit value
// takes 10.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void Writer::u64_map(const std::map<std::uint64_t, std::uint64_t>& map) {
  count(map.size());
  // `std::map` iterates in ascending key order, so equal maps encode to equal bytes.
  for (const auto& [k, v] : map) {
    varint(k);
    varint(v);
  }
}

void Writer::optional_u64_map(const std::optional<std::map<std::uint64_t, std::uint64_t>>& map) {
  tag(map.has_value());
  if (map) u64_map(*map);
}

void Writer::optional_text(const std::optional<std::string>& t) {
  tag(t.has_value());
  if (t) text(*t);
}

ReadResult<std::uint8_t> Reader::u8() {
  if (at_end()) return std::unexpected(ReadError::Eof);
  return in_[pos_++];
}

// `width` is the most bytes the value may take, and `last_limit` the largest value the byte at
// that width may hold, so that no bits overflow the type. Shorter forms padded with zeros are
// accepted: 80 00 reads as 0.
ReadResult<std::uint64_t> Reader::varint(unsigned width, std::uint8_t last_limit) {
  std::uint64_t value = 0;
  for (unsigned i = 0;; ++i) {
    if (at_end()) return std::unexpected(ReadError::Eof);
    const std::uint8_t b = in_[pos_++];
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      if (i + 1 == width && b > last_limit) return std::unexpected(ReadError::BadVarint);
      return value;
    }
    // A continuation bit on the last allowed byte is refused at once, which also keeps the shift
    // at 63 or less.
    if (i + 1 == width) return std::unexpected(ReadError::BadVarint);
  }
}

// Nine bytes carry 63 bits, which leaves one for the tenth, hence the limit 1.
ReadResult<std::uint64_t> Reader::u64() { return varint(10, 1); }

ReadResult<std::uint32_t> Reader::u32() {
  // Four bytes carry 28 bits, which leaves four for the fifth, hence the limit 15; the cast below
  // therefore loses nothing.
  auto v = varint(5, 15);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

ReadResult<bool> Reader::boolean() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(ReadError::BadBool);
  return *b == 1;
}

// Accepts the same bytes as `boolean` but reports `BadTag`, so the error tells a broken optional
// from a broken bool.
ReadResult<bool> Reader::tag() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(ReadError::BadTag);
  return *b == 1;
}

ReadResult<std::uint32_t> Reader::variant(std::uint32_t count) {
  auto v = u32();
  if (!v) return v;
  if (*v >= count) return std::unexpected(ReadError::BadVariant);
  return v;
}

ReadResult<ByteView> Reader::bytes_view() {
  auto n = u64();
  if (!n) return std::unexpected(n.error());
  // The length is compared while still 64 bits wide, before the cast, and against what is left
  // rather than added to the position, so a huge length cannot wrap around.
  if (*n > remaining()) return std::unexpected(ReadError::Eof);
  // The view points into the reader's input and is valid only as long as those bytes are; `bytes`
  // and `text` make copies.
  ByteView out = in_.subspan(pos_, static_cast<std::size_t>(*n));
  pos_ += out.size();
  return out;
}

ReadResult<Bytes> Reader::bytes() {
  auto v = bytes_view();
  if (!v) return std::unexpected(v.error());
  return Bytes(v->begin(), v->end());
}

ReadResult<std::string> Reader::text() {
  auto v = text_view();
  if (!v) return std::unexpected(v.error());
  return std::string(*v);
}

ReadResult<std::string_view> Reader::text_view() {
  auto v = bytes_view();
  if (!v) return std::unexpected(v.error());
  const std::string_view out(reinterpret_cast<const char*>(v->data()), v->size());
  if (!sync_engine::utf8::is_valid(out)) return std::unexpected(ReadError::BadUtf8);
  return out;
}

ReadResult<std::optional<std::string>> Reader::optional_text() {
  auto present = tag();
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::optional<std::string>();
  auto t = text();
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

ReadResult<std::map<std::uint64_t, std::uint64_t>> Reader::u64_map() {
  auto n = count();
  if (!n) return std::unexpected(n.error());
  std::map<std::uint64_t, std::uint64_t> out;
  // The count is not checked up front; one that is too large ends with `Eof` once the input runs
  // out.
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto k = u64();
    if (!k) return std::unexpected(k.error());
    auto v = u64();
    if (!v) return std::unexpected(v.error());
    out.insert_or_assign(*k, *v);  // a repeated key keeps the later value
  }
  return out;
}

ReadResult<std::optional<std::map<std::uint64_t, std::uint64_t>>> Reader::optional_u64_map() {
  auto present = tag();
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::optional<std::map<std::uint64_t, std::uint64_t>>();
  auto m = u64_map();
  if (!m) return std::unexpected(m.error());
  return std::optional<std::map<std::uint64_t, std::uint64_t>>(std::move(*m));
}

ReadResult<std::vector<Id16>> Reader::id16_list() {
  return list<Id16>([](Reader& r) { return r.fixed<16>(); });
}

std::size_t Reader::reserve_for(std::uint64_t count, std::size_t elem_size) const {
  // For elements of at least one byte, such a count cannot be met. Zero only means no room is
  // reserved ahead; it does not report an error.
  if (count > remaining()) return 0;
  // The cap is in bytes of memory, so larger elements get fewer slots; the `max` keeps an element
  // size of 0 from dividing by zero.
  const std::size_t cap = RESERVE_CAP_BYTES / std::max<std::size_t>(elem_size, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

}  // namespace nolvi::sync_protocol::compact
