#include "client/platform/shell/call_reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/base/base64.hpp"
#include "text/huge_pages.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nolvi::platform::shell {
namespace {

// A long string value of a call's text with nothing to unescape (a page's
// bytes in base64): the number of its string among the text's value strings
// in text order, and its text.
// A page's bytes given as save_document's "contents" come as their bytes,
// decoded straight from the line, when they are valid base64.
struct LongString {
  std::size_t ordinal = 0;
  std::string text;
  std::optional<std::vector<std::uint8_t>> bytes;
};

// Strings at least this long with nothing to unescape are copied whole
// rather than read a character at a time by the parser.
constexpr std::size_t kMinLongString = 4096;

// Builds the value from the parser's events. The library's own builder
// looks every key up among the members already read, which makes an object
// of n members cost n² comparisons; this one keeps an index of each open
// object's keys.
class Builder {
 public:
  using Members = Json::object_t::Container;

  // `lists`: the byte lists found before parsing, in text order, each
  // under the number of its array among all the text's arrays.
  // `strings`: the long plain strings cut out of the text, in text order,
  // each under the number of its string among the text's value strings.
  Builder(std::vector<ByteList> lists, std::vector<LongString> strings)
      : lists_(std::move(lists)), strings_(std::move(strings)) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) {
    // A long string arrives as an empty one in the text the parser reads.
    const std::size_t ordinal = strings_seen_++;
    if (next_string_ < strings_.size() && strings_[next_string_].ordinal == ordinal) {
      LongString& whole = strings_[next_string_++];
      if (whole.bytes) return put(Json::binary(std::move(*whole.bytes)));
      return put(std::move(whole.text));
    }
    return put(std::move(v));
  }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    open_.push_back(put_value(Json::object()));
    pending_.emplace_back();
    return true;
  }
  bool key(Json::string_t& k) {
    Pending& p = pending_.back();
    auto [at, fresh] = p.index.try_emplace(k, p.members.size());
    if (fresh) {
      p.members.emplace_back(std::move(k), nullptr);
      slot_ = &p.members.back().second;
    } else {
      slot_ = &p.members[at->second].second;
    }
    return true;
  }
  bool end_object() {
    Json& top = *open_.back();
    if (top.is_object()) {
      // The members move into the object once it is whole: the object's own
      // list keeps its keys const, so growing it would copy every value
      // read so far (a page's bytes among them) instead of moving it.
      auto& members = static_cast<Members&>(top.get_ref<Json::object_t&>());
      Pending& p = pending_.back();
      members.reserve(p.members.size());
      for (auto& [k, v] : p.members) members.emplace_back(std::move(k), std::move(v));
    }
    open_.pop_back();
    pending_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    // A byte list arrives as an empty array in the text the parser reads.
    const std::size_t ordinal = arrays_++;
    if (next_list_ < lists_.size() && lists_[next_list_].ordinal == ordinal) {
      open_.push_back(put_value(Json::binary(std::move(lists_[next_list_++].bytes))));
    } else {
      open_.push_back(put_value(Json::array()));
    }
    pending_.emplace_back();
    return true;
  }
  bool end_array() { return end_object(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  Json take() { return std::move(root_); }

 private:
  template <class V>
  bool put(V&& v) {
    put_value(Json(std::forward<V>(v)));
    return true;
  }

  // Places a value where the parser stands; returns where it now lives.
  // Nothing is added to a container (or to an object's pending members)
  // while a child of it is open, so the pointers on the stack stay valid.
  Json* put_value(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      auto& elements = top.get_ref<Json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  Json root_;
  std::vector<Json*> open_;
  // Per open container (arrays keep an empty one): the object's members
  // read so far, and each key's position among them.
  struct Pending {
    std::vector<std::pair<std::string, Json>> members;
    std::unordered_map<std::string, std::size_t> index;
  };
  std::vector<Pending> pending_;
  Json* slot_ = nullptr;
  std::vector<ByteList> lists_;
  std::size_t next_list_ = 0;
  std::size_t arrays_ = 0;
  std::vector<LongString> strings_;
  std::size_t next_string_ = 0;
  std::size_t strings_seen_ = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

constexpr std::size_t kNone = std::string_view::npos;

// The end of the string that opens at `i`; its contents are not checked.
// Each quote after it is found with memchr (a page's base64 holds none
// until its end); a quote ends the string unless an odd run of
// backslashes stands right before it.
std::size_t string_end(std::string_view t, std::size_t i) {
  const char* text = t.data();
  for (std::size_t from = i + 1; from < t.size();) {
    const void* found = std::memchr(text + from, '"', t.size() - from);
    if (found == nullptr) return kNone;
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - text);
    std::size_t run = quote;
    while (run > i + 1 && text[run - 1] == '\\') --run;
    if ((quote - run) % 2 == 0) return quote + 1;
    from = quote + 1;
  }
  return kNone;
}

// The end of the value that starts at `i`: a string, an array or object
// (strings inside skipped, brackets counted), or a bare word such as a
// number, which ends where a delimiter does.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return kNone;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = string_end(t, i);
        if (i == kNone) return kNone;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return kNone;
  }
  std::size_t end = i;
  while (end < t.size() && t[end] != ',' && t[end] != '}' && t[end] != ']' && !is_space(t[end]))
    ++end;
  return end == i ? kNone : end;
}

// Whether the string that opens at `i` and ends before `end` is long and
// holds only printable ASCII without an escape: its value is its text, and
// the text is valid UTF-8.
bool is_long_plain_string(std::string_view t, std::size_t i, std::size_t end) {
  if (end - i - 2 < kMinLongString) return false;
  // Eight characters at a time: a byte below 0x20, above 0x7e or equal to
  // a backslash sets the high bit of its place in `bad`.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t bad = 0;
  std::size_t k = i + 1;
  const std::size_t stop = end - 1;
  for (; k + 8 <= stop; k += 8) {
    std::uint64_t w;
    std::memcpy(&w, t.data() + k, 8);
    const std::uint64_t below = (w - kOnes * 0x20) & ~w;
    const std::uint64_t above = (w + kOnes * (0x7f - 0x7e)) | w;
    const std::uint64_t slash = w ^ (kOnes * '\\');
    bad |= (below | above | ((slash - kOnes) & ~slash)) & kHigh;
  }
  for (; k < stop; ++k) {
    const auto c = static_cast<unsigned char>(t[k]);
    bad |= static_cast<unsigned>(c < 0x20 || c > 0x7e || c == '\\');
  }
  return bad == 0;
}

#if defined(__SSE2__)

// Reads the values from `i` on while they stand sixteen characters at a
// time with nothing but a comma between them, as JSON writers write an
// array of numbers: each block of sixteen is looked at in one go, every
// place holding the value of the digits that end before it, and the
// values before its commas are taken. What such a block can't tell (a
// space, the closing bracket, a value that is not one to three digits
// without a leading zero, or past 255) is left to the caller's loop, from
// the start of the value it stands in. `i` is where a value starts (the
// character before it is no digit); the values go to `out` at `count`,
// which has room for `room`. Returns where the caller goes on.
std::size_t read_plain_values(const unsigned char* text, std::size_t n, std::size_t i,
                              std::uint8_t* out, std::size_t& count, std::size_t room) {
  // Each block looks at the four characters before it.
  if (i < 4) return i;
  auto load = [text](std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
  };
  const __m128i zero_char = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  // Whether each character is a digit; `d` gets its value (any, when not).
  auto digits = [&](__m128i chars, __m128i& d) {
    d = _mm_sub_epi8(chars, zero_char);
    return _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);
  };
  const __m128i zero = _mm_setzero_si128();
  const __m128i all = _mm_set1_epi8(-1);
  alignas(16) std::uint8_t values[16];
  std::size_t start = i;
  for (std::size_t at = i; at + 16 <= n && count + 16 <= room; at += 16) {
    const __m128i chars = load(at);
    __m128i d0, d1, d2, d3, d4;
    const __m128i digit = digits(chars, d0);
    // The characters one, two, three and four places back.
    const __m128i digit1 = digits(load(at - 1), d1);
    const __m128i digit2 = digits(load(at - 2), d2);
    const __m128i digit3 = digits(load(at - 3), d3);
    const __m128i digit4 = digits(load(at - 4), d4);
    const __m128i comma = _mm_cmpeq_epi8(chars, _mm_set1_epi8(','));
    const unsigned other =
        ~static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, comma))) & 0xffffu;
    unsigned commas = static_cast<unsigned>(_mm_movemask_epi8(comma));
    // Only the commas before anything else count.
    if (other != 0) commas &= (other & (0u - other)) - 1;
    // Before each place: the value of up to three digits.
    const __m128i three = _mm_and_si128(digit2, digit3);
    const __m128i two = _mm_andnot_si128(digit3, digit2);
    const __m128i twice = _mm_add_epi8(d2, d2);
    const __m128i four_times = _mm_add_epi8(twice, twice);
    const __m128i ten_times = _mm_add_epi8(_mm_add_epi8(four_times, four_times), twice);
    const __m128i last_two = _mm_add_epi8(d1, _mm_and_si128(digit2, ten_times));
    const __m128i one_hundred = _mm_cmpeq_epi8(d3, _mm_set1_epi8(1));
    const __m128i two_hundred = _mm_cmpeq_epi8(d3, _mm_set1_epi8(2));
    const __m128i hundreds = _mm_and_si128(
        three, _mm_or_si128(_mm_and_si128(one_hundred, _mm_set1_epi8(100)),
                            _mm_and_si128(two_hundred, _mm_set1_epi8(static_cast<char>(200)))));
    const __m128i value = _mm_add_epi8(last_two, hundreds);
    // What no byte value is: no digit, four of them, a leading zero, past
    // 255 (three digits from 300 up, or from 256 to 299).
    const __m128i four = _mm_and_si128(three, digit4);
    const __m128i leading_zero = _mm_or_si128(_mm_and_si128(three, _mm_cmpeq_epi8(d3, zero)),
                                              _mm_and_si128(two, _mm_cmpeq_epi8(d2, zero)));
    const __m128i from_three_hundred = _mm_cmpeq_epi8(_mm_max_epu8(d3, _mm_set1_epi8(3)), d3);
    const __m128i past_55 = _mm_cmpeq_epi8(_mm_max_epu8(last_two, _mm_set1_epi8(56)), last_two);
    const __m128i too_big =
        _mm_and_si128(three, _mm_or_si128(from_three_hundred, _mm_and_si128(two_hundred, past_55)));
    const __m128i wrong = _mm_or_si128(_mm_xor_si128(digit1, all),
                                       _mm_or_si128(four, _mm_or_si128(leading_zero, too_big)));
    if ((static_cast<unsigned>(_mm_movemask_epi8(wrong)) & commas) != 0 || commas == 0) break;
    _mm_store_si128(reinterpret_cast<__m128i*>(values), value);
    start = at + static_cast<std::size_t>(31 - __builtin_clz(commas)) + 1;
    for (; commas != 0; commas &= commas - 1) {
      out[count++] = values[__builtin_ctz(commas)];
    }
    if (other != 0) break;
  }
  return start;
}

// The commas of `t` from `from` to `to`, sixteen characters at a time.
std::size_t count_commas(std::string_view t, std::size_t from, std::size_t to) {
  std::size_t found = 0;
  const __m128i comma = _mm_set1_epi8(',');
  while (to - from >= 16) {
    // Each lane counts up to 255 commas before the lanes are summed.
    const std::size_t blocks = std::min<std::size_t>((to - from) / 16, 255);
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t b = 0; b < blocks; ++b, from += 16) {
      const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + from));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(chars, comma));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    found += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
  return found +
         static_cast<std::size_t>(std::count(t.begin() + static_cast<std::ptrdiff_t>(from),
                                             t.begin() + static_cast<std::ptrdiff_t>(to), ','));
}

#else

std::size_t read_plain_values(const unsigned char*, std::size_t, std::size_t i, std::uint8_t*,
                              std::size_t&, std::size_t) {
  return i;
}

std::size_t count_commas(std::string_view t, std::size_t from, std::size_t to) {
  return static_cast<std::size_t>(std::count(t.begin() + static_cast<std::ptrdiff_t>(from),
                                             t.begin() + static_cast<std::ptrdiff_t>(to), ','));
}

#endif

// How many values a byte list holds at most from `i` on (`i` stands after
// a value): one more than the commas before its closing bracket, each of
// which stands after a value. None without a closing bracket, where no
// byte list ends. Each value but the first takes a comma and a digit, so a
// line of commas is never taken for that many values.
std::optional<std::size_t> values_left(std::string_view t, std::size_t i) {
  const std::size_t close = t.find(']', i);
  if (close == std::string_view::npos) return std::nullopt;
  return std::min(count_commas(t, i, close), (close - i) / 2) + 1;
}

// The end of the array that opens at `i` when it is a byte list: at least
// kMinByteList JSON integers from 0 to 255, each written as JSON writes it
// (no sign, fraction, exponent or leading zero), commas and white space
// between. The values go to `bytes`. Anything else is left to the parser.
std::size_t byte_list_end(std::string_view t, std::size_t i, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  const std::size_t n = t.size();
  const auto* text = reinterpret_cast<const unsigned char*>(t.data());
  // The values are written through a plain pointer: writing through a
  // vector of bytes would reload its ends after every byte (a byte store
  // may alias anything). The first kMinByteList go to a small buffer of
  // their own, so an array too short to be a byte list costs no
  // allocation; a longer one goes straight into `bytes`, sized once for
  // as many values as the commas before its closing bracket allow.
  std::array<std::uint8_t, kMinByteList> first;
  std::uint8_t* out = first.data();
  std::size_t room = first.size();
  std::size_t count = 0;
  auto digit = [&](std::size_t at) { return at < n ? text[at] - 0x30u : 10u; };
  i = skip_space(t, i + 1);
  for (;;) {
    i = skip_space(t, read_plain_values(text, n, i, out, count, room));
    // One to three digits, no leading zero, at most 255. Away from the
    // end, the four characters from `i` are read at once and the value is
    // chosen without a branch on its length, which varies from byte to
    // byte of a page and would be mispredicted.
    unsigned value;
    if (i + 4 <= n) {
      const unsigned d0 = text[i] - 0x30u, d1 = text[i + 1] - 0x30u, d2 = text[i + 2] - 0x30u,
                     d3 = text[i + 3] - 0x30u;
      const unsigned two = static_cast<unsigned>(d1 <= 9);
      const unsigned three = two & static_cast<unsigned>(d2 <= 9);
      const unsigned v2 = d0 * 10 + d1;
      const unsigned v3 = v2 * 10 + d2;
      value = (d0 & (two - 1)) | (v2 & (0u - (two & ~three))) | (v3 & (0u - three));
      const unsigned bad = static_cast<unsigned>(d0 > 9) | (two & static_cast<unsigned>(d0 == 0)) |
                           static_cast<unsigned>(value > 255) |
                           (three & static_cast<unsigned>(d3 <= 9));
      if (bad != 0) return kNone;
      i += 1 + two + three;
    } else {
      value = digit(i);
      if (value > 9) return kNone;
      ++i;
      if (unsigned d = digit(i); d <= 9) {
        if (value == 0) return kNone;
        value = value * 10 + d;
        ++i;
        if (d = digit(i); d <= 9) {
          value = value * 10 + d;
          ++i;
          if (value > 255 || digit(i) <= 9) return kNone;
        }
      }
    }
    if (count == room) {
      if (out == bytes.data()) return kNone;  // more values than its commas allow: never
      const std::optional<std::size_t> left = values_left(t, i);
      if (!left) return kNone;
      // Its room is advised before it is filled, so that it lands in huge pages.
      bytes.reserve(count + *left);
      text::advise_huge_pages(bytes.data(), bytes.capacity());
      bytes.resize(count + *left);
      std::memcpy(bytes.data(), first.data(), count);
      out = bytes.data();
      room = bytes.size();
    }
    out[count++] = static_cast<std::uint8_t>(value);
    if (i >= n) return kNone;
    if (text[i] == ',') {
      ++i;
      if (i < n && is_space(static_cast<char>(text[i]))) i = skip_space(t, i);
      continue;
    }
    i = skip_space(t, i);
    if (i >= n) return kNone;
    if (text[i] == ']') break;
    if (text[i] != ',') return kNone;
    i = skip_space(t, i + 1);
  }
  if (count < kMinByteList) return kNone;
  if (out == bytes.data()) {
    bytes.resize(count);
  } else {
    bytes.assign(out, out + count);
  }
  return i + 1;
}

// A long plain string's value, in room advised before the copy so that it
// lands in huge pages.
std::string whole_string(std::string_view inside) {
  std::string whole;
  whole.reserve(inside.size());
  text::advise_huge_pages(whole.data(), whole.capacity());
  whole.append(inside);
  return whole;
}

// Finds, in the walk over a call line, the long strings that are a save's
// page in base64 (the "contents" member of the "args" of a call whose
// "cmd" is save_document), so that they are decoded straight from the line
// into the page's bytes instead of copied first. Only that argument of
// that command: every other string, a secret one of another command
// among them, is read as it always was. Keys and the command are compared
// as written; one written with escapes is not recognised, and its string
// is read as any other (the argument reader decodes it the same).
struct PageArgument {
  struct Candidate {
    std::size_t string = 0;  // its place among the long strings
    std::string_view inside;
  };
  std::vector<Candidate> candidates;
  std::string_view top_key;   // the last key of the call object
  std::string_view args_key;  // the last key of the open "args" object
  bool in_args = false;
  bool saves = false;  // the last "cmd" seen is save_document
  bool cmd_value = false;

  // `depth` counts the containers open around the text (the call object
  // is depth 1).
  void key(std::size_t depth, std::string_view name) {
    if (depth == 1) {
      top_key = name;
      if (name == "cmd") saves = false;
    } else if (depth == 2 && in_args) {
      args_key = name;
    }
    cmd_value = depth == 1 && name == "cmd";
  }
  void string_value(std::size_t depth, std::string_view value) {
    if (cmd_value && depth == 1) saves = value == "save_document";
    cmd_value = false;
  }
  // A container opens inside `depth` open ones.
  void open(std::size_t depth, char c) {
    if (depth == 1) {
      in_args = c == '{' && top_key == "args";
      args_key = {};
    }
    cmd_value = false;
  }
  bool is_contents(std::size_t depth) const {
    return depth == 2 && in_args && args_key == "contents";
  }
  // Decodes the candidates of a save; any other's, or one that is not
  // valid base64, is the string it was written as.
  void settle(std::vector<LongString>& strings) const {
    for (const Candidate& c : candidates) {
      LongString& s = strings[c.string];
      if (saves) s.bytes = base::unbase64(c.inside);
      if (!s.bytes) s.text = whole_string(c.inside);
    }
  }
};

}  // namespace

std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Json read_call_id(std::string_view text, std::size_t max_nesting) {
  Json id = nullptr;
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return id;
  i = skip_space(text, i + 1);
  // Member by member; a key written twice takes its last value, as when
  // the line is read whole. Where the walk loses its way, what it found
  // so far stands.
  while (i < text.size() && text[i] == '"') {
    const std::size_t key_end = string_end(text, i);
    if (key_end == kNone) break;
    const std::string_view key = text.substr(i, key_end - i);
    i = skip_space(text, key_end);
    if (i >= text.size() || text[i] != ':') break;
    i = skip_space(text, i + 1);
    const std::size_t end = value_end(text, i);
    if (end == kNone) break;
    if (key == R"("id")") {
      const std::string_view value = text.substr(i, end - i);
      std::optional<Json> read;
      if (nesting_depth(value) <= max_nesting) read = read_call_json(value);
      id = read ? with_plain_byte_lists(*read) : Json(nullptr);
    }
    i = skip_space(text, end);
    if (i >= text.size() || text[i] != ',') break;
    i = skip_space(text, i + 1);
  }
  return id;
}

CallLine read_call_line(std::string_view text, std::size_t max_nesting) {
  // Byte lists are read here, a tight loop a byte, and the parser is handed
  // the text with each one written as an empty array; the builder puts the
  // bytes in its place. The arrays are numbered in text order, which is the
  // order the parser opens them in, so the builder knows which is which.
  // The same walk counts the nesting as nesting_depth does (a byte list is
  // one level), so a long line is read once before it is parsed.
  // Long strings with nothing to unescape are cut out the same way, each
  // written as an empty string; keys (a string followed by a colon) stay.
  std::vector<ByteList> lists;
  std::vector<LongString> strings;
  std::string reduced;
  std::vector<std::uint8_t> bytes;
  std::size_t copied = 0, arrays = 0, values = 0, depth = 0, deepest = 0;
  PageArgument page;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t end = string_end(text, i);
      if (end == kNone) break;
      const std::size_t next = skip_space(text, end);
      const std::string_view inside = text.substr(i + 1, end - i - 2);
      if (next < text.size() && text[next] == ':') {
        page.key(depth, inside);
        i = end;
        continue;
      }
      page.string_value(depth, inside);
      if (is_long_plain_string(text, i, end)) {
        reduced.append(text.substr(copied, i - copied));
        reduced.append(R"("")");
        if (page.is_contents(depth)) {
          // Copied or decoded once the walk knows the command.
          page.candidates.push_back({strings.size(), inside});
          strings.push_back({values, {}, {}});
        } else {
          strings.push_back({values, whole_string(inside), {}});
        }
        copied = end;
      }
      ++values;
      i = end;
      continue;
    }
    if (c == '{' || c == '[') page.open(depth, c);
    if (c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
    if (c != '[') {
      ++i;
      continue;
    }
    deepest = std::max(deepest, depth + 1);
    const std::size_t end = byte_list_end(text, i, bytes);
    if (end == kNone) {
      ++depth;
      ++arrays;
      ++i;
      continue;
    }
    reduced.append(text.substr(copied, i - copied));
    reduced.append("[]");
    lists.push_back({arrays++, std::move(bytes)});
    bytes = {};
    copied = i = end;
  }
  if (deepest > max_nesting) return CallLine{std::nullopt, true};
  page.settle(strings);
  std::string_view parsed = text;
  if (!lists.empty() || !strings.empty()) {
    reduced.append(text.substr(copied));
    parsed = reduced;
  }
  Builder builder(std::move(lists), std::move(strings));
  if (!Json::sax_parse(parsed, &builder)) return {};
  return CallLine{builder.take(), false};
}

std::optional<Json> read_call_json(std::string_view text) {
  return read_call_line(text, std::numeric_limits<std::size_t>::max()).value;
}

bool holds_byte_list(const Json& value) {
  if (value.is_binary()) return true;
  if (!value.is_structured()) return false;
  for (const Json& item : value) {
    if (holds_byte_list(item)) return true;
  }
  return false;
}

Json with_plain_byte_lists(const Json& value) {
  if (value.is_binary()) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(value.get_binary().size());
    for (std::uint8_t b : value.get_binary()) items.emplace_back(static_cast<std::uint64_t>(b));
    return out;
  }
  if (!holds_byte_list(value)) return value;
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(with_plain_byte_lists(item));
    return out;
  }
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    out[it.key()] = with_plain_byte_lists(it.value());
  }
  return out;
}

}  // namespace nolvi::platform::shell
