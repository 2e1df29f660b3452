/*
 * Reads JSON text with one cursor that moves forward only, and stops at the first fault with a
 * message and a place. read_value builds a whole value by recursion; it goes through arrays and
 * objects with next_element, next_key and read_member_value, the steps that also follow
 * begin_array and begin_object when no container value is to be built. These steps share the
 * cursor, the nesting depth and a stack with one flag for each open container, so they must be
 * called in the order of the text. An error undoes nothing: a reader that has failed is not to be
 * used further. Helpers check, write and repair UTF-8 and put values into words for messages.
 */
#include "client/base/json_strict.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "client/base/debug_quote.hpp"
#include "client/base/json_text.hpp"
#include "text/hex.hpp"

namespace nolvi::base::json_strict {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Picks the sequence length from the size of cp and spreads its bits, six to each continuation
// byte: 0x20AC becomes E2 82 AC. The range is not checked here; read_string joins surrogate pairs
// before it calls this.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Returns the length in bytes of the well-formed character starting at i, or 0 when there is none.
// The caller must make sure that i is inside s, since s[i] is read at once.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t cp;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // A character cut off by the end of the text is malformed. This has to come before the loop,
  // which reads the bytes up to i + len.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The bit patterns alone let through encodings longer than needed: C0 AF decodes to 0x2F, below
  // the minimum of 0x80 for two bytes, and is refused. Surrogates such as ED A0 80 (0xD800) are
  // refused too.
  const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

namespace {

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

// Copies good characters and puts U+FFFD in place of each byte that starts none. Only one byte is
// skipped after a failure, so E2 82 41 gives two replacement characters and then "A". The result
// can be up to three times as long as the input.
std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string Error::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// Writes x in plain decimal, without an exponent and with at least one digit after the point. The
// digits are the shortest that read back as the same double, taken from the scientific form. x
// must be finite, as the numbers from read_number are.
std::string format_float(double x) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // to_chars writes a plus sign, as in "1.5e+03", but from_chars does not accept one.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const long point = 1L + exponent;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  std::string whole;
  std::string fraction;
  // Three places for the point: 1500 has digits "15" and point 4, so zeros fill up to "1500.0";
  // 0.00025 has digits "25" and point -3, giving "0.00025"; 12.5 has digits "125" and point 2,
  // which splits them.
  if (point >= n) {
    whole = digits + std::string(static_cast<std::size_t>(point - n), '0');
    fraction = "0";
  } else if (point <= 0) {
    whole = "0";
    fraction = std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else {
    whole = digits.substr(0, static_cast<std::size_t>(point));
    fraction = digits.substr(static_cast<std::size_t>(point));
  }
  return sign + whole + "." + fraction;
}

// Scalars are shown with their value, containers by kind alone, so a large array or object does
// not swell the message. Each accessor is dereferenced only under its own type.
std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return fmt::format("boolean `{}`", *value.as_bool() ? "true" : "false");
    case Value::Type::Unsigned: return fmt::format("integer `{}`", *value.as_unsigned());
    case Value::Type::Signed: return fmt::format("integer `{}`", *value.as_signed());
    case Value::Type::Float:
      return fmt::format("floating point `{}`", format_float(*value.as_float()));
    case Value::Type::String: return "string " + debug_quote(*value.as_string());
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

// Counts lines again from the start of the text, so the cost grows with the cursor; it is paid
// when an error is made, not while reading. The column is the number of bytes, not characters,
// consumed on the current line.
Position Reader::position() const {
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = pos_ - line_start;
  return p;
}

Error Reader::fault(std::string message) const { return Error{std::move(message), position()}; }

// Points at the unread byte under the cursor instead of the last one consumed. In "[1 x" the
// cursor is at 3 when x is met, and the column becomes 4. At the end of the text there is no such
// byte and the column stays.
Error Reader::fault_at_next(std::string message) const {
  Error e = fault(std::move(message));
  if (!at_end()) ++e.position->column;
  return e;
}

void Reader::skip_space() {
  while (!at_end()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Skips white space but leaves the value's first byte unread, so the caller can choose by it and
// the reading methods can start on it.
Expected<char> Reader::peek_value() {
  skip_space();
  if (at_end()) return std::unexpected(fault("EOF while parsing a value"));
  return text_[pos_];
}

// Steps over the opening bracket, which the caller has already checked. A container that brings
// the depth up to the limit is itself refused, and this also bounds the recursion of read_value.
Expected<void> Reader::enter() {
  ++pos_;
  if (++depth_ >= depth_limit_) return std::unexpected(fault("recursion limit exceeded"));
  // False means that nothing has been read in this container yet, so no comma is expected before
  // the first entry.
  started_.push_back(false);
  return {};
}

Expected<void> Reader::begin_object() {
  auto c = peek_value();
  if (!c) return std::unexpected(c.error());
  if (*c != '{') return std::unexpected(fault_at_next("expected value"));
  return enter();
}

Expected<void> Reader::begin_array() {
  auto c = peek_value();
  if (!c) return std::unexpected(c.error());
  if (*c != '[') return std::unexpected(fault_at_next("expected value"));
  return enter();
}

// Gives the next key, or an empty optional once the closing brace is consumed. After a key,
// read_member_value must be called before the next call here. Keys are not compared, so a repeated
// one is returned again.
Expected<std::optional<std::string>> Reader::next_key() {
  skip_space();
  if (at_end()) return std::unexpected(fault("EOF while parsing an object"));
  if (text_[pos_] == '}') {
    // Undoes what enter did, so the flag on top of the stack is again that of the surrounding
    // container.
    ++pos_;
    --depth_;
    started_.pop_back();
    return std::optional<std::string>();
  }
  if (started_.back()) {
    if (text_[pos_] != ',') return std::unexpected(fault_at_next("expected `,` or `}`"));
    ++pos_;
    skip_space();
    if (at_end()) return std::unexpected(fault("EOF while parsing a value"));
    // Without this test, "{"a":1,}" would be reported as a key that is not a string.
    if (text_[pos_] == '}') return std::unexpected(fault_at_next("trailing comma"));
  }
  started_.back() = true;
  // read_string steps over its first byte without looking at it, so the quote must be checked
  // here.
  if (text_[pos_] != '"') return std::unexpected(fault_at_next("key must be a string"));
  auto key = read_string();
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string>(std::move(*key));
}

Expected<Value> Reader::read_member_value() {
  skip_space();
  if (at_end()) return std::unexpected(fault("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(fault_at_next("expected `:`"));
  ++pos_;
  return read_value();
}

// On true the cursor stands where an element should begin, but that is not checked: for "[,1]"
// this returns true and read_value then reports the comma. On false the closing bracket has been
// consumed.
Expected<bool> Reader::next_element() {
  skip_space();
  if (at_end()) return std::unexpected(fault("EOF while parsing a list"));
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    started_.pop_back();
    return false;
  }
  if (started_.back()) {
    if (text_[pos_] != ',') return std::unexpected(fault_at_next("expected `,` or `]`"));
    ++pos_;
    skip_space();
    if (at_end()) return std::unexpected(fault("EOF while parsing a value"));
    if (text_[pos_] == ']') return std::unexpected(fault_at_next("trailing comma"));
  }
  started_.back() = true;
  return true;
}

Expected<void> Reader::finish() {
  skip_space();
  if (!at_end()) return std::unexpected(fault_at_next("trailing characters"));
  return {};
}

// What follows the word is not looked at: "nullx" reads as null, and the x is refused by the next
// step, such as finish.
Expected<void> Reader::read_literal(std::string_view word) {
  for (char expected : word) {
    if (at_end()) return std::unexpected(fault("EOF while parsing a value"));
    if (text_[pos_] != expected) return std::unexpected(fault_at_next("expected ident"));
    ++pos_;
  }
  return {};
}

Expected<std::string> Reader::read_string() {
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    if (at_end()) return std::unexpected(fault("EOF while parsing a string"));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      // Raw bytes are copied one at a time, so their encoding can be judged only once the string
      // is complete. The reported place is therefore the closing quote, not the bad byte.
      if (!valid_utf8(out)) return std::unexpected(fault("invalid unicode code point"));
      return out;
    }
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without the cast.
    if (static_cast<unsigned char>(c) < 0x20) {
      return std::unexpected(
          fault_at_next("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    ++pos_;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (at_end()) return std::unexpected(fault("EOF while parsing a string"));
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto read_hex = [this]() -> Expected<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (at_end()) return std::unexpected(fault("EOF while parsing a string"));
            const int h = nolvi::text::hex_digit_value(text_[pos_]);
            if (h < 0) return std::unexpected(fault_at_next("invalid escape"));
            ++pos_;
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto unit = read_hex();
        if (!unit) return std::unexpected(unit.error());
        std::uint32_t cp = *unit;
        // A low surrogate may only come second in a pair, where the code below reads it itself.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(fault("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return std::unexpected(fault("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto low = read_hex();
          if (!low) return std::unexpected(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(fault("lone leading surrogate in hex escape"));
          }
          // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      // The escape letter is already consumed, so fault, not fault_at_next, gives its column.
      default: return std::unexpected(fault("invalid escape"));
    }
  }
}

// Checks the JSON grammar by hand, since from_chars is laxer and takes "1." or "007". The result
// is unsigned for 7, signed for -7 and floating point for 7.0, 7e0 or an integer too large for 64
// bits.
Expected<Value> Reader::read_number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  auto digits = [this] {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  };
  if (at_end()) return std::unexpected(fault("EOF while parsing a value"));
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return std::unexpected(fault_at_next("invalid number"));
  } else if (is_digit(text_[pos_])) {
    digits();
  } else {
    return std::unexpected(fault_at_next("invalid number"));
  }
  bool integer = true;
  if (!at_end() && text_[pos_] == '.') {
    ++pos_;
    integer = false;
    if (at_end()) return std::unexpected(fault("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(fault_at_next("invalid number"));
    digits();
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    integer = false;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) return std::unexpected(fault("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(fault_at_next("invalid number"));
    digits();
  }
  const std::string_view number = text_.substr(start, pos_ - start);
  if (integer) {
    const std::string_view magnitude = negative ? number.substr(1) : number;
    std::uint64_t m = 0;
    const auto r = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), m);
    if (r.ec == std::errc()) {
      if (!negative) return Value(m);
      // "-0" is not an integer but the number negative zero.
      if (m != 0 && m <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // Subtracting in unsigned arithmetic wraps without overflow, so a magnitude of 2^63 gives
        // the smallest int64, whose positive counterpart int64 cannot hold. One more than that
        // falls through to floating point.
        return Value(static_cast<std::int64_t>(0 - m));
      }
    }
  }
  double x = 0;
  const auto r = std::from_chars(number.data(), number.data() + number.size(), x);
  // from_chars reports too large and too small with the same code and leaves x as it was, so the
  // exponent's sign decides: 1e400 is an error, -1e-400 becomes -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    const auto e = number.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < number.size() && number[e + 1] == '-';
    if (!tiny) return std::unexpected(fault("number out of range"));
    x = negative ? -0.0 : 0.0;
  }
  return Value(x);
}

// On success the cursor stands just past the value, with containers opened here closed again. Text
// after it is left for the caller to judge.
Expected<Value> Reader::read_value() {
  auto c = peek_value();
  if (!c) return std::unexpected(c.error());
  switch (*c) {
    case 'n': {
      if (auto r = read_literal("null"); !r) return std::unexpected(r.error());
      return Value();
    }
    case 't': {
      if (auto r = read_literal("true"); !r) return std::unexpected(r.error());
      return Value(true);
    }
    case 'f': {
      if (auto r = read_literal("false"); !r) return std::unexpected(r.error());
      return Value(false);
    }
    case '"': {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return Value(std::move(*s));
    }
    case '[': {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      Array items;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto item = read_value();
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
      }
      return Value(std::move(items));
    }
    case '{': {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      Object members;
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        auto value = read_member_value();
        if (!value) return std::unexpected(value.error());
        // Members keep the order of the text, and repeated keys are all kept.
        members.push_back(Member{std::move(**key), std::move(*value)});
      }
      return Value(std::move(members));
    }
    default:
      if (*c == '-' || is_digit(*c)) return read_number();
      return std::unexpected(fault_at_next("expected value"));
  }
}

// The text must hold exactly one value, with nothing but white space around it; an empty text is
// an error.
Expected<Value> parse(std::string_view text, std::size_t depth_limit) {
  Reader reader(text, depth_limit);
  auto value = reader.read_value();
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return value;
}

}  // namespace nolvi::base::json_strict
