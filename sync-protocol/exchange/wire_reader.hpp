#pragma once

// A one-pass reader of relay answers in JSON, for answers too large for a
// value tree (a device reads the batch answer and every other relay
// record with it): it walks the text once, reads byte arrays straight into
// their buffers and skips what the caller does not name. It checks the
// whole text as JSON all the same (strings, escapes, UTF-8, numbers,
// nesting up to 128 levels). The first fault stops it; every later call
// fails at once, and `error()` tells the fault with its byte offset.
//
// Relay records are declared once, as a table of their members in
// declaration order (name, required or defaulted, reader of the value),
// and every record is read by the one routine over such a table: members
// in any order, unknown members skipped, a repeated or missing member a
// fault, the record also accepted as an array of its members in order.
//
//   template <> struct Record<PageCursor> {
//     static constexpr RecordTable<PageCursor, 2> table{
//         "struct PageCursor", "struct PageCursor with 2 elements",
//         {{required<&PageCursor::actor>("actor"), required<&PageCursor::seq>("seq")}}};
//   };
//   auto cursor = read_whole<PageCursor>(R"({"seq":3,"actor":7})");
//
// Integer readers take decimal integers only: a fraction, an exponent, a
// sign or a value past 64 bits is a wrong type. The fault texts follow one
// pattern: "invalid type: <what was found>, expected <what the reader
// wanted>", "invalid length <n>, expected <arity>", "missing field `x`",
// "duplicate field `x`", "unknown variant `x`, expected one of ...".

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sync-protocol/version_vector.hpp"

namespace nolvi::sync_protocol::exchange::wire {

class WireReader {
 public:
  explicit WireReader(std::string_view text) : text_(text) {}

  bool failed() const { return !error_.empty(); }
  // The first fault, with the offset where it was met.
  std::string error() const;
  // Records a fault (the first one only); always false.
  bool fail(std::string message);

  // Only white space remains.
  bool finish();

  // Reads an object, calling `member(key)` with the reader at each value;
  // the callback reads the value and returns false on a fault.
  template <class F>
  bool object(F&& member) {
    if (!enter('{', "a map")) return false;
    if (peek_after_space() == '}') return leave_empty();
    for (;;) {
      if (peek_after_space() != '"') return fail("expected a member name");
      if (!string_into(key_)) return false;
      if (!expect(':')) return false;
      // The callback may read nested objects, which reuse the key buffer.
      const std::string key = key_;
      if (!member(std::string_view(key))) return fail_if_quiet("a member's value does not read");
      const char c = peek_after_space();
      ++pos_;
      if (c == ',') continue;
      if (c == '}') return leave();
      --pos_;
      return fail("expected \",\" or \"}\"");
    }
  }

  // Reads an array, calling `element()` with the reader at each element.
  template <class F>
  bool array(F&& element) {
    if (!enter('[', "a sequence")) return false;
    if (peek_after_space() == ']') return leave_empty();
    for (;;) {
      if (!element()) return fail_if_quiet("an element does not read");
      const char c = peek_after_space();
      ++pos_;
      if (c == ',') continue;
      if (c == ']') return leave();
      --pos_;
      return fail("expected \",\" or \"]\"");
    }
  }

  // The first character of the next value, '\0' at the end.
  char peek() { return failed() ? '\0' : peek_after_space(); }
  // Whether the next value is null, which it then consumes.
  bool null();
  bool skip();
  bool boolean(bool& out);
  bool u64(std::uint64_t& out);
  bool i64(std::int64_t& out);
  bool string(std::string& out);
  // An array of numbers 0 to 255 of any length, or of exactly N.
  bool bytes(std::vector<std::uint8_t>& out);
  template <std::size_t N>
  bool fixed(std::array<std::uint8_t, N>& out) {
    return fixed_into(out.data(), N);
  }
  bool id16(std::array<std::uint8_t, 16>& out) { return fixed(out); }
  // An object of decimal actor keys to counters.
  bool vector(sync_protocol::VersionVector& out);
  // An object key that names an actor: decimal digits without sign or
  // leading zero, below 2^64.
  bool actor_key(std::string_view key, std::uint64_t& out);
  // The fault of a value of the wrong kind: "invalid type: " with what the
  // next value is and `expected`. Always false.
  bool invalid_type(std::string_view expected);
  // "missing field `key`". Always false.
  bool missing(std::string_view key);
  // One of `names`, as a string or as an object whose only member is the
  // name with the value null: its index.
  bool variant(std::span<const std::string_view> names, std::size_t& index);
  // "unknown variant `name`, expected ..." with the names in order.
  bool unknown_variant(std::string_view name, std::span<const std::string_view> names);
  // The value of `text` inside an array of the whole text, for keeping a
  // member as written: reads the value and returns its text.
  std::optional<std::string_view> raw();

  // A member this reader does not name: its value is skipped; the name
  // still counts for the duplicate test.
  bool unknown_member(std::string_view key);

  // Marks a known member `bit` as read; false (and a fault) when it was
  // read before.
  bool first(std::uint32_t& seen, unsigned bit, std::string_view key);

 private:
  char peek_after_space();
  bool expect(char c);
  bool enter(char open, std::string_view what);
  bool leave();
  // Past the closing bracket of an empty container.
  bool leave_empty() {
    ++pos_;
    return leave();
  }
  bool string_into(std::string& out);
  bool fixed_into(std::uint8_t* out, std::size_t n);
  bool compact_fixed_into(std::uint8_t* out, std::size_t n);
  bool number_text(std::string_view& out);
  bool fail_if_quiet(std::string message);
  bool literal(std::string_view word);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::string key_;
  std::string error_;
  std::size_t error_at_ = 0;
  // The unknown member names of each open object, for the duplicate test.
  std::vector<std::vector<std::string>> unknown_;
};

// ---- Records as member tables ------------------------------------------------

// One member of a record: its name, whether it must be present (a member
// that need not keeps the value the record is constructed with), and the
// reader of its value into the record.
template <class T>
struct Member {
  std::string_view name;
  bool required = true;
  bool (*read)(WireReader&, T&) = nullptr;
};

// A record's members in declaration order (the order of its array form),
// with its expectation text ("struct Envelope") and arity text ("struct
// Envelope with 7 elements"; empty when every member has a default).
template <class T, std::size_t N>
struct RecordTable {
  std::string_view expecting;
  std::string_view arity;
  std::array<Member<T>, N> members;
};

// How a type is read: specialised below for the plain forms and through
// Record<T> (a `table`) and Names<E> (`names` and `values`) for records
// and enumerations.
template <class T, class = void>
struct Form;
template <class T>
struct Record;
template <class E>
struct Names;

template <class T>
bool read_value(WireReader& r, T& out) {
  return Form<T>::read(r, out);
}

namespace detail {
template <class C, class V>
C owner_of(V C::*);
template <auto M>
bool at(WireReader& r, decltype(owner_of(M))& out) {
  return read_value(r, out.*M);
}
}  // namespace detail

template <auto M>
constexpr Member<decltype(detail::owner_of(M))> required(std::string_view name) {
  return {name, true, &detail::at<M>};
}
template <auto M>
constexpr Member<decltype(detail::owner_of(M))> defaulted(std::string_view name) {
  return {name, false, &detail::at<M>};
}

// "invalid length <n>, expected <what>".
bool invalid_length(WireReader& r, std::size_t found, std::string_view expected);

template <class T, std::size_t N>
bool read_record(WireReader& r, const RecordTable<T, N>& table, T& out) {
  static_assert(N <= 32, "the seen-members mask holds 32");
  if (r.failed()) return false;
  out = T{};
  const char c = r.peek();
  if (c == '{') {
    std::uint32_t seen = 0;
    const bool ok = r.object([&](std::string_view key) {
      for (std::size_t i = 0; i < N; ++i) {
        const Member<T>& m = table.members[i];
        if (m.name == key) return r.first(seen, static_cast<unsigned>(i), key) && m.read(r, out);
      }
      return r.unknown_member(key);
    });
    if (!ok) return false;
    for (std::size_t i = 0; i < N; ++i)
      if (table.members[i].required && (seen & (1U << i)) == 0)
        return r.missing(table.members[i].name);
    return true;
  }
  if (c == '[') {
    const std::string_view arity = table.arity.empty() ? table.expecting : table.arity;
    std::size_t count = 0;
    const bool ok = r.array([&] {
      if (count == N) return invalid_length(r, N + 1, arity);
      return table.members[count++].read(r, out);
    });
    if (!ok) return false;
    for (std::size_t i = count; i < N; ++i)
      if (table.members[i].required) return invalid_length(r, count, arity);
    return true;
  }
  return r.invalid_type(table.expecting);
}

// An externally tagged enumeration whose variants may carry a record: a
// unit variant as its name or as {"name":null}; a carrying one as
// {"name":record}, the record in object or array form. `carries[i]` tells
// which variants carry; `carried(i)` reads the record of variant i.
// `index` is the variant read.
template <std::size_t N, class F>
bool tagged_variant(WireReader& r, const std::array<std::string_view, N>& names,
                    const std::array<bool, N>& carries, std::string_view expecting,
                    std::size_t& index, F&& carried) {
  if (r.failed()) return false;
  if (r.peek() == '"') {
    if (!r.variant(names, index)) return false;
    if (carries[index]) return r.fail("invalid type: unit variant, expected struct variant");
    return true;
  }
  if (r.peek() != '{') return r.invalid_type(expecting);
  std::size_t members = 0;
  const bool ok = r.object([&](std::string_view key) {
    if (++members > 1) return r.fail("invalid length: expected a map with a single key");
    std::size_t i = 0;
    while (i < N && names[i] != key) ++i;
    if (i == N) return r.unknown_variant(key, names);
    index = i;
    if (carries[i]) return carried(i);
    if (r.null()) return true;
    return r.invalid_type("unit variant");
  });
  if (!ok) return false;
  if (members == 0) return r.fail("invalid length 0, expected a map with a single key");
  return true;
}

// Exactly one value and white space around it.
template <class T>
std::expected<T, std::string> read_whole(std::string_view text) {
  WireReader r(text);
  T out{};
  if (!read_value(r, out) || !r.finish()) return std::unexpected(r.error());
  return out;
}

template <class T>
struct Form<T, std::void_t<decltype(Record<T>::table)>> {
  static bool read(WireReader& r, T& out) { return read_record(r, Record<T>::table, out); }
};

template <class E>
struct Form<E, std::void_t<decltype(Names<E>::names)>> {
  static bool read(WireReader& r, E& out) {
    std::size_t i = 0;
    if (!r.variant(Names<E>::names, i)) return false;
    out = Names<E>::values[i];
    return true;
  }
};

// A std::variant read as a tagged enumeration through Variants<V> (its
// `names` in alternative order and its `expecting` text): an alternative
// with a Record carries it, any other is a unit variant.
template <class V>
struct Variants;

namespace detail {
template <class T, class = void>
struct has_record : std::false_type {};
template <class T>
struct has_record<T, std::void_t<decltype(Record<T>::table)>> : std::true_type {};

template <class V, std::size_t... I>
constexpr std::array<bool, sizeof...(I)> carrying(std::index_sequence<I...>) {
  return {has_record<std::variant_alternative_t<I, V>>::value...};
}
template <std::size_t I, class V>
bool alternative(WireReader& r, V& out) {
  std::variant_alternative_t<I, V> value{};
  if constexpr (has_record<std::variant_alternative_t<I, V>>::value) {
    if (!read_value(r, value)) return false;
  }
  out.template emplace<I>(std::move(value));
  return true;
}
template <class V, std::size_t... I>
bool alternative_at(WireReader& r, std::size_t index, V& out, std::index_sequence<I...>) {
  bool ok = false;
  (void)((I == index && (ok = alternative<I>(r, out), true)) || ...);
  return ok;
}
}  // namespace detail

template <class V>
struct Form<V, std::void_t<decltype(Variants<V>::names)>> {
  static bool read(WireReader& r, V& out) {
    using Order = std::make_index_sequence<std::variant_size_v<V>>;
    static constexpr auto carries = detail::carrying<V>(Order{});
    std::size_t index = 0;
    const bool ok =
        tagged_variant(r, Variants<V>::names, carries, Variants<V>::expecting, index,
                       [&](std::size_t i) { return detail::alternative_at(r, i, out, Order{}); });
    if (!ok) return false;
    if (!carries[index]) return detail::alternative_at(r, index, out, Order{});
    return true;
  }
};

template <>
struct Form<std::uint64_t> {
  static bool read(WireReader& r, std::uint64_t& out) { return r.u64(out); }
};
template <>
struct Form<std::int64_t> {
  static bool read(WireReader& r, std::int64_t& out) { return r.i64(out); }
};
template <>
struct Form<bool> {
  static bool read(WireReader& r, bool& out) { return r.boolean(out); }
};
template <>
struct Form<std::string> {
  static bool read(WireReader& r, std::string& out) { return r.string(out); }
};
template <>
struct Form<std::vector<std::uint8_t>> {
  static bool read(WireReader& r, std::vector<std::uint8_t>& out) { return r.bytes(out); }
};
template <std::size_t N>
struct Form<std::array<std::uint8_t, N>> {
  static bool read(WireReader& r, std::array<std::uint8_t, N>& out) { return r.fixed(out); }
};
template <>
struct Form<sync_protocol::VersionVector> {
  static bool read(WireReader& r, sync_protocol::VersionVector& out) { return r.vector(out); }
};

// Null is none.
template <class T>
struct Form<std::optional<T>> {
  static bool read(WireReader& r, std::optional<T>& out) {
    if (r.null()) {
      out.reset();
      return true;
    }
    if (r.failed()) return false;
    out.emplace();
    return read_value(r, *out);
  }
};

// A list: a JSON array and nothing else.
template <class T>
struct Form<std::vector<T>> {
  static bool read(WireReader& r, std::vector<T>& out) {
    out.clear();
    if (r.peek() != '[') return r.invalid_type("a sequence");
    return r.array([&] { return read_value(r, out.emplace_back()); });
  }
};

// An object keyed by actors' decimal digits, held ordered by actor; a key
// repeated later replaces the earlier value.
template <class V>
struct Form<std::map<std::uint64_t, V>> {
  static bool read(WireReader& r, std::map<std::uint64_t, V>& out) {
    out.clear();
    if (r.peek() != '{') return r.invalid_type("a map");
    return r.object([&](std::string_view key) {
      std::uint64_t actor = 0;
      if (!r.actor_key(key, actor)) return false;
      V value{};
      if (!read_value(r, value)) return false;
      out.insert_or_assign(actor, std::move(value));
      return true;
    });
  }
};

}  // namespace nolvi::sync_protocol::exchange::wire
