#include "sync-protocol/exchange/wire_reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "sync-protocol/exchange/text.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

// The one-pass JSON reader of large relay answers.
namespace nolvi::sync_protocol::exchange::wire {
namespace {

// Nesting deeper than this is refused.
constexpr std::size_t kDepthLimit = 128;

// The length of the well-formed UTF-8 sequence at s[i] (no overlong forms,
// no surrogates), or 0 when the bytes there are not one. Only called on a
// byte of 0x80 or more, which a well-formed sequence never holds alone.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  const std::size_t n = text::decode_utf8(s, i, cp);
  return n == 1 ? 0 : n;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The compact form of a byte at s[p]: one to three digits without a
// leading zero, at most 255, not followed by a fraction or an exponent.
// Moves `p` past the digits it read, whether or not they form one.
bool compact_u8(const char* s, std::size_t n, std::size_t& p, unsigned& value) {
  value = 0;
  const std::size_t from = p;
  while (p < n && is_digit(s[p]) && p - from < 4) value = value * 10 + (s[p++] - '0');
  const std::size_t len = p - from;
  return !(len == 0 || len > 3 || value > 255 || (len > 1 && s[from] == '0') ||
           (p < n && (s[p] == '.' || s[p] == 'e' || s[p] == 'E')));
}

// One element of the common form at s[p], read a word at a time: one to
// three digits without a leading zero, at most 255, then "," or "]" right
// after them, which goes to `end`. Four bytes must be readable at s[p].
// False on anything else, which the caller reads the general way; on true
// the element and its "," or "]" take `len` + 1 characters.
bool tight_u8(const char* s, std::size_t p, unsigned& value, unsigned& len, char& end) {
  std::uint32_t w = 0;
  std::memcpy(&w, s + p, 4);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  // Each byte's digit value, 10 or more for a byte that is not a digit; a
  // byte's top bit of `other` tells the latter.
  const std::uint32_t x = w ^ 0x30303030U;
  const std::uint32_t other = (((x & 0x7F7F7F7FU) + 0x76767676U) | x) & 0x80808080U;
  // Four digits leave `other` empty: 32 / 8 is past the three allowed.
  len = static_cast<unsigned>(std::countr_zero(other)) / 8;
  if (len == 0 || len > 3) return false;
  // The digits moved up to end at the third byte, zeros before them.
  const std::uint32_t z = x << (8 * (3 - len));
  value = (z & 0xFF) * 100 + ((z >> 8) & 0xFF) * 10 + ((z >> 16) & 0xFF);
  end = static_cast<char>(w >> (8 * len));
  const bool leading_zero = len > 1 && (x & 0xFF) == 0;
  return value <= 255 && !leading_zero && (end == ',' || end == ']');
}

// A text as a fault shows it: in double quotes, quotes, backslashes and
// control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string WireReader::error() const { return fmt::format("{} at byte {}", error_, error_at_); }

bool WireReader::fail(std::string message) {
  if (error_.empty()) {
    error_ = std::move(message);
    error_at_ = pos_;
  }
  return false;
}

bool WireReader::fail_if_quiet(std::string message) { return fail(std::move(message)); }

char WireReader::peek_after_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool WireReader::expect(char c) {
  if (failed()) return false;
  if (peek_after_space() != c) return fail(fmt::format("expected \"{}\"", c));
  ++pos_;
  return true;
}

bool WireReader::enter(char open, std::string_view what) {
  if (failed()) return false;
  if (peek_after_space() != open) return invalid_type(what);
  if (++depth_ >= kDepthLimit) return fail("recursion limit exceeded");
  ++pos_;
  unknown_.emplace_back();
  return true;
}

bool WireReader::leave() {
  --depth_;
  unknown_.pop_back();
  return true;
}

bool WireReader::finish() {
  if (failed()) return false;
  if (peek_after_space() != '\0' || pos_ != text_.size())
    return fail("trailing characters after the value");
  return true;
}

bool WireReader::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail("expected a value");
  pos_ += word.size();
  return true;
}

bool WireReader::null() {
  if (failed()) return false;
  if (peek_after_space() != 'n') return false;
  return literal("null");
}

bool WireReader::boolean(bool& out) {
  if (failed()) return false;
  const char c = peek_after_space();
  if (c == 't') {
    out = true;
    return literal("true");
  }
  if (c == 'f') {
    out = false;
    return literal("false");
  }
  return invalid_type("a boolean");
}

bool WireReader::string_into(std::string& out) {
  out.clear();
  if (peek_after_space() != '"') return fail("invalid type: expected a string");
  ++pos_;
  for (;;) {
    // The plain run up to the next quote, escape or byte to look at.
    std::size_t run = pos_;
    while (run < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[run]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++run;
    }
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    const auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '"') {
      ++pos_;
      return true;
    }
    if (b < 0x20) return fail("control character in a string");
    if (b >= 0x80) {
      const std::size_t n = utf8_sequence(text_, pos_);
      if (n == 0) return fail("invalid unicode in a string");
      out.append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    // An escape.
    if (pos_ + 1 >= text_.size()) return fail("EOF while parsing a string");
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case '/': out.push_back('/'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: return fail("invalid escape");
    }
    auto four = [&](std::uint32_t& v) {
      if (pos_ + 4 > text_.size()) return fail("EOF while parsing a string");
      v = 0;
      for (std::size_t i = 0; i < 4; ++i) {
        const int h = nolvi::text::hex_digit_value(text_[pos_ + i]);
        if (h < 0) return fail("invalid escape");
        v = (v << 4) | static_cast<std::uint32_t>(h);
      }
      pos_ += 4;
      return true;
    };
    std::uint32_t cp = 0;
    if (!four(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in a string");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in a string");
      pos_ += 2;
      std::uint32_t low = 0;
      if (!four(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in a string");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_utf8(out, static_cast<char32_t>(cp));
  }
}

bool WireReader::string(std::string& out) {
  if (failed()) return false;
  if (peek_after_space() != '"') return invalid_type("a string");
  return string_into(out);
}

// The text of one JSON number at the reader.
bool WireReader::number_text(std::string_view& out) {
  const std::size_t start = pos_;
  std::size_t p = pos_;
  auto digits = [&] {
    const std::size_t from = p;
    while (p < text_.size() && is_digit(text_[p])) ++p;
    return p > from;
  };
  if (p < text_.size() && text_[p] == '-') ++p;
  if (p < text_.size() && text_[p] == '0') {
    ++p;
  } else if (!digits()) {
    return fail("invalid number");
  }
  if (p < text_.size() && text_[p] == '.') {
    ++p;
    if (!digits()) return fail("invalid number");
  }
  if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
    ++p;
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
    if (!digits()) return fail("invalid number");
  }
  out = text_.substr(start, p - start);
  pos_ = p;
  return true;
}

bool WireReader::u64(std::uint64_t& out) {
  if (failed()) return false;
  const char c = peek_after_space();
  if (c != '-' && !is_digit(c)) return invalid_type("u64");
  const std::size_t start = pos_;
  std::string_view number;
  if (!number_text(number)) return false;
  if (number.find_first_of(".eE") != std::string_view::npos) {
    pos_ = start;
    return fail(fmt::format("invalid type: floating point `{}`, expected u64", number));
  }
  if (number.starts_with('-')) {
    pos_ = start;
    return fail(fmt::format("invalid value: integer `{}`, expected u64", number));
  }
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
  if (ec != std::errc() || end != number.data() + number.size()) {
    pos_ = start;
    return fail(fmt::format("invalid value: number `{}` is out of range, expected u64", number));
  }
  return true;
}

bool WireReader::i64(std::int64_t& out) {
  if (failed()) return false;
  const char c = peek_after_space();
  if (c != '-' && !is_digit(c)) return invalid_type("i64");
  const std::size_t start = pos_;
  std::string_view number;
  if (!number_text(number)) return false;
  if (number.find_first_of(".eE") != std::string_view::npos) {
    pos_ = start;
    return fail(fmt::format("invalid type: floating point `{}`, expected i64", number));
  }
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
  if (ec != std::errc() || end != number.data() + number.size()) {
    pos_ = start;
    return fail(fmt::format("invalid value: number `{}` is out of range, expected i64", number));
  }
  return true;
}

bool WireReader::invalid_type(std::string_view expected) {
  if (failed()) return false;
  const std::size_t start = pos_;
  const char c = peek_after_space();
  std::string found;
  switch (c) {
    case '{': found = "map"; break;
    case '[': found = "sequence"; break;
    case 'n': found = "null"; break;
    case 't': found = "boolean `true`"; break;
    case 'f': found = "boolean `false`"; break;
    case '"': {
      std::string text;
      if (!string_into(text)) return false;
      found = fmt::format("string {}", quoted(text));
      break;
    }
    default: {
      if (c != '-' && !is_digit(c)) return fail("expected value");
      std::string_view number;
      if (!number_text(number)) return false;
      const bool fraction = number.find_first_of(".eE") != std::string_view::npos;
      found = fmt::format("{} `{}`", fraction ? "floating point" : "integer", number);
    }
  }
  pos_ = start;
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool WireReader::missing(std::string_view key) {
  return fail(fmt::format("missing field `{}`", key));
}

bool invalid_length(WireReader& r, std::size_t found, std::string_view expected) {
  return r.fail(fmt::format("invalid length {}, expected {}", found, expected));
}

bool WireReader::unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string expected;
  if (names.size() == 1) {
    expected = fmt::format("expected `{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("expected `{}` or `{}`", names[0], names[1]);
  } else {
    expected = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i)
      expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  }
  return fail(fmt::format("unknown variant `{}`, {}", name, expected));
}

bool WireReader::variant(std::span<const std::string_view> names, std::size_t& index) {
  if (failed()) return false;
  auto pick = [&](std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        index = i;
        return true;
      }
    }
    return unknown_variant(name, names);
  };
  const char c = peek_after_space();
  if (c == '"') {
    std::string name;
    return string_into(name) && pick(name);
  }
  if (c != '{') return invalid_type("a variant name");
  std::size_t members = 0;
  const bool ok = object([&](std::string_view key) {
    if (++members > 1) return fail("invalid length: expected a map with a single key");
    if (!pick(key)) return false;
    if (null()) return true;
    return invalid_type("unit variant");
  });
  if (!ok) return false;
  if (members == 0) return fail("invalid length 0, expected a map with a single key");
  return true;
}

bool WireReader::bytes(std::vector<std::uint8_t>& out) {
  out.clear();
  if (failed()) return false;
  if (peek_after_space() != '[') return invalid_type("a sequence");
  // Every element but the last takes at least two characters: the closing
  // bracket bounds the count from above.
  const std::size_t close = text_.find(']', pos_);
  if (close != std::string_view::npos) out.reserve((close - pos_) / 2 + 1);
  ++pos_;
  if (peek_after_space() == ']') {
    ++pos_;
    return true;
  }
  const char* s = text_.data();
  const std::size_t n = text_.size();
  for (;;) {
    // The common form, element after element, while four bytes remain to
    // read a word from; the first element of any other form is read below
    // from its start, as if this loop had not run.
    {
      std::size_t p = pos_;
      unsigned value = 0;
      unsigned len = 0;
      char end = '\0';
      while (n - p >= 4 && tight_u8(s, p, value, len, end)) {
        out.push_back(static_cast<std::uint8_t>(value));
        p += len + 1;
        if (end == ']') {
          pos_ = p;
          return true;
        }
      }
      pos_ = p;
      if (pos_ < n && is_space(s[pos_])) peek_after_space();
    }
    std::size_t p = pos_;
    // The compact form first: up to three digits without a leading zero.
    unsigned value = 0;
    const std::size_t from = p;
    if (!compact_u8(s, n, p, value)) {
      const std::size_t len = p - from;
      pos_ = from;
      if (len == 0 && peek_after_space() != '-' && !is_digit(peek_after_space()))
        return invalid_type("u8");
      std::uint64_t ignored = 0;
      if (!u64(ignored)) return false;
      pos_ = from;
      return fail(fmt::format("invalid value: integer `{}`, expected u8", ignored));
    }
    out.push_back(static_cast<std::uint8_t>(value));
    pos_ = p;
    char c = p < n ? s[p] : '\0';
    if (is_space(c)) c = peek_after_space();
    if (c == ',') {
      ++pos_;
      if (pos_ < n && is_space(s[pos_])) peek_after_space();
      continue;
    }
    if (c == ']') {
      ++pos_;
      return true;
    }
    return fail("expected \",\" or \"]\"");
  }
}

// Reads the common form of a fixed array in one pass: exactly `count`
// numbers of one to three digits without a leading zero, each at most 255,
// with optional spaces. False, with the reader where it was and nothing
// reported, on anything else, which the general reading then judges.
bool WireReader::compact_fixed_into(std::uint8_t* out, std::size_t count) {
  if (depth_ + 1 >= kDepthLimit) return false;
  const char* s = text_.data();
  const std::size_t n = text_.size();
  std::size_t p = pos_;
  auto skip_space = [&] {
    while (p < n && is_space(s[p])) ++p;
  };
  skip_space();
  if (p >= n || s[p] != '[') return false;
  ++p;
  // Without spaces, a word at a time: each element ends in "," but the
  // last, which ends in "]".
  {
    const std::size_t start = p;
    std::size_t got = 0;
    unsigned value = 0;
    unsigned len = 0;
    char end = '\0';
    while (got < count && n - p >= 4 && tight_u8(s, p, value, len, end) &&
           (end == ']') == (got + 1 == count)) {
      out[got++] = static_cast<std::uint8_t>(value);
      p += len + 1;
    }
    if (got == count) {
      pos_ = p;
      return true;
    }
    p = start;
  }
  for (std::size_t got = 0; got < count; ++got) {
    skip_space();
    if (got > 0) {
      if (p >= n || s[p] != ',') return false;
      ++p;
      skip_space();
    }
    unsigned value = 0;
    if (!compact_u8(s, n, p, value)) return false;
    out[got] = static_cast<std::uint8_t>(value);
  }
  skip_space();
  if (p >= n || s[p] != ']') return false;
  pos_ = p + 1;
  return true;
}

bool WireReader::fixed_into(std::uint8_t* out, std::size_t count) {
  if (failed()) return false;
  if (count > 0 && compact_fixed_into(out, count)) return true;
  const std::string expected = fmt::format("an array of length {}", count);
  if (peek_after_space() != '[') return invalid_type(expected);
  std::size_t got = 0;
  const bool ok = array([&] {
    const std::size_t at = pos_;
    std::uint64_t v = 0;
    if (!u64(v)) return false;
    if (v > 255) {
      pos_ = at;
      return fail(fmt::format("invalid value: integer `{}`, expected u8", v));
    }
    if (got < count) out[got] = static_cast<std::uint8_t>(v);
    ++got;
    return true;
  });
  if (!ok) return false;
  if (got != count) return fail(fmt::format("invalid length {}, expected {}", got, expected));
  return true;
}

bool WireReader::actor_key(std::string_view key, std::uint64_t& out) {
  auto actor = sync_protocol::exchange::actor_key(key);
  if (!actor) return fail("expected key to be a number in quotes");
  out = *actor;
  return true;
}

bool WireReader::vector(sync_protocol::VersionVector& out) {
  out.counts.clear();
  if (failed()) return false;
  if (peek_after_space() != '{') return invalid_type("a map");
  // A key repeated later in the object replaces the earlier value.
  return object([&](std::string_view key) {
    std::uint64_t actor = 0;
    std::uint64_t counter = 0;
    if (!actor_key(key, actor) || !u64(counter)) return false;
    out.counts.insert_or_assign(actor, counter);
    return true;
  });
}

bool WireReader::skip() {
  if (failed()) return false;
  const char c = peek_after_space();
  switch (c) {
    case '{': return object([&](std::string_view key) { return unknown_member(key); });
    case '[': return array([&] { return skip(); });
    case '"': return string_into(key_);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: {
      if (c != '-' && !is_digit(c)) return fail("expected a value");
      std::string_view number;
      return number_text(number);
    }
  }
}

std::optional<std::string_view> WireReader::raw() {
  if (failed()) return std::nullopt;
  peek_after_space();
  const std::size_t start = pos_;
  if (!skip()) return std::nullopt;
  return text_.substr(start, pos_ - start);
}

bool WireReader::unknown_member(std::string_view key) {
  auto& names = unknown_.back();
  if (std::ranges::find(names, key) != names.end())
    return fail(fmt::format("duplicate field `{}`", key));
  names.emplace_back(key);
  return skip();
}

bool WireReader::first(std::uint32_t& seen, unsigned bit, std::string_view key) {
  if ((seen & (1U << bit)) != 0) return fail(fmt::format("duplicate field `{}`", key));
  seen |= 1U << bit;
  return true;
}

}  // namespace nolvi::sync_protocol::exchange::wire
