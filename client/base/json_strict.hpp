#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// A small strict JSON reader for formats that must see what a lenient
// parser hides: every member of an object in text order (duplicates kept, so
// the format refuses them itself), integers exactly as written (unsigned,
// signed, or not an integer), a fixed nesting limit, and faults with exact
// messages and positions. It reads a whole text into a Value, or lets the
// caller walk the outermost levels itself with a Reader, so that a format can
// refuse at the first fault in text order.
namespace nolvi::base::json_strict {

struct Position {
  std::size_t line = 1;    // counted from 1
  std::size_t column = 0;  // bytes read on that line
  friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
  std::string message;
  std::optional<Position> position;  // set for faults found while reading text
  // The message, followed by " at line {line} column {column}" when placed.
  std::string text() const;
};

template <class T>
using Expected = std::expected<T, Error>;

class Value;
using Array = std::vector<Value>;
struct Member;
using Object = std::vector<Member>;

// One JSON value. A non-negative integer that fits 64 bits is Unsigned, a
// negative one that fits is Signed; every other number (a fraction, an
// exponent, or an integer out of range) is a Float.
class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Value() : data_(nullptr) {}
  explicit Value(bool b) : data_(b) {}
  explicit Value(std::uint64_t n) : data_(n) {}
  explicit Value(std::int64_t n) : data_(n) {}
  explicit Value(double x) : data_(x) {}
  explicit Value(std::string s) : data_(std::move(s)) {}
  explicit Value(Array a);
  explicit Value(Object o);

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::Null; }
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  const std::uint64_t* as_unsigned() const { return std::get_if<std::uint64_t>(&data_); }
  const std::int64_t* as_signed() const { return std::get_if<std::int64_t>(&data_); }
  const double* as_float() const { return std::get_if<double>(&data_); }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
};

struct Member {
  std::string key;
  Value value;
};

inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

// How a type fault names the value it met: null, boolean `true`, integer
// `5`, floating point `5.0`, string "text", sequence, map.
std::string describe(const Value& value);
// A number in its shortest form that reads back the same, in plain decimal
// digits with at least one fractional digit ("5.0", "2.5", "100000000000000000000.0").
std::string format_float(double x);

// `text` as well-formed UTF-8: each byte that does not belong to a valid
// sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The nesting limit: objects and arrays may nest this deep less one.
inline constexpr std::size_t kDefaultDepthLimit = 128;

// A pull reader over one text. Faults carry the position where they were met.
class Reader {
 public:
  explicit Reader(std::string_view text, std::size_t depth_limit = kDefaultDepthLimit)
      : text_(text), depth_limit_(depth_limit) {}

  // Skips white space and returns the first byte of the next value without
  // reading it; a fault at the end of the text.
  Expected<char> peek_value();
  // Reads a whole value.
  Expected<Value> read_value();

  // Reads "{"; then next_key() gives each member's name (none after the
  // closing "}"), and read_member_value() reads the ":" and the value.
  Expected<void> begin_object();
  Expected<std::optional<std::string>> next_key();
  Expected<Value> read_member_value();

  // Reads "["; then next_element() tells whether an element follows (false
  // after the closing "]"), to be read with read_value().
  Expected<void> begin_array();
  Expected<bool> next_element();

  // Only white space may remain.
  Expected<void> finish();

  // Where the reader stands: the position of the last byte read.
  Position position() const;
  // A fault with the reader's position.
  Error fault(std::string message) const;

 private:
  Expected<std::string> read_string();
  Expected<Value> read_number();
  Expected<void> read_literal(std::string_view word);
  Expected<void> enter();
  void skip_space();
  bool at_end() const { return pos_ >= text_.size(); }
  // A fault at the byte about to be read.
  Error fault_at_next(std::string message) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t depth_limit_;
  // Per open container: whether a member or element has been read yet.
  std::vector<bool> started_;
};

// Reads a whole text holding one value.
Expected<Value> parse(std::string_view text, std::size_t depth_limit = kDefaultDepthLimit);

}  // namespace nolvi::base::json_strict
