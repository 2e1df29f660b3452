#include "relay/json/json.hpp"

#include <set>
#include <vector>

namespace nolvi::relay::json {
namespace {

// Builds the document as nlohmann's own parser does, refusing a member
// named twice in one object and nesting past the bound as it goes: one
// pass over the text, and nothing deeper than the bound is ever built.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictBuilder(Json& root, std::size_t max_depth) : dom_(root, false), max_depth_(max_depth) {}
  std::string repeated;
  bool too_deep = false;

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!deeper()) return false;
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& name) {
    if (!keys_.back().insert(name).second) {
      repeated = name;
      return false;
    }
    return dom_.key(name);
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class E>
  bool parse_error(std::size_t at, const std::string& token, const E& e) {
    return dom_.parse_error(at, token, e);
  }
  bool errored() const { return dom_.is_errored(); }

 private:
  bool deeper() {
    if (++depth_ <= max_depth_) return true;
    too_deep = true;
    return false;
  }
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
};

// The common shape of a request body, read in one tight pass: objects,
// arrays, plain ASCII strings without escapes, decimal integers from 0
// below 10^19 and the three words. Sync bodies are mostly long arrays of
// byte values, which nlohmann's lexer reads a character at a time through
// its general number grammar. Anything outside this shape, and every fault
// (a repeated member, nesting past the bound, malformed or trailing text),
// makes the reader give up, and the whole text is read again by the
// general builder, whose tree and refusals are the only ones there are:
// on what it takes, this reader builds exactly the tree the general one
// would.
class PlainReader {
 public:
  PlainReader(std::string_view text, std::size_t max_depth)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  bool read(Json& out) {
    // A byte-order mark is the general reader's to skip.
    if (!value(out, 0)) return false;
    space();
    return p_ == end_;
  }

 private:
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A value's end: white space, a separator, a closing bracket or the end.
  bool ends_here() const {
    if (p_ == end_) return true;
    const char c = *p_;
    return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\n' || c == '\r' || c == '\t';
  }

  bool value(Json& out, std::size_t depth) {
    space();
    if (p_ == end_) return false;
    const char c = *p_;
    if (c >= '0' && c <= '9') return number(out);
    if (c == '"') {
      std::string s;
      if (!string(s)) return false;
      out = Json(std::move(s));
      return true;
    }
    if (c == '[') return array(out, depth + 1);
    if (c == '{') return object(out, depth + 1);
    if (word("true")) {
      out = Json(true);
      return true;
    }
    if (word("false")) {
      out = Json(false);
      return true;
    }
    if (word("null")) {
      out = Json(nullptr);
      return true;
    }
    return false;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
      return false;
    p_ += w.size();
    return ends_here();
  }

  // 0, or a digit run without a leading zero below 2^64 (devices' actors
  // are random 64-bit numbers, most of them 20 digits long); a fraction, an
  // exponent or anything else joined to it is the general reader's.
  bool number(Json& out) {
    std::uint64_t v = 0;
    if (!digits(v)) return false;
    out = Json(static_cast<Json::number_unsigned_t>(v));
    return true;
  }

  bool digits(std::uint64_t& out) {
    const char* start = p_;
    std::uint64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') v = v * 10 + static_cast<unsigned>(*p_++ - '0');
    const auto digits = p_ - start;
    // A 20-digit run below 2^64 is read without wrapping; past it, not.
    if (digits > 20 || (digits == 20 && std::string_view(start, 20) > "18446744073709551615"))
      return false;
    if ((digits > 1 && *start == '0') || !ends_here()) return false;
    out = v;
    return true;
  }

  // The elements an array of plain values holds, counted ahead so that its
  // vector is sized once: the commas before its closing bracket, when no
  // string or nested container comes first (0 when one does).
  std::size_t plain_elements() const {
    std::size_t commas = 0;
    for (const char* q = p_; q != end_; ++q) {
      const char c = *q;
      if (c == ',')
        ++commas;
      else if (c == ']')
        return commas + 1;
      else if (c == '"' || c == '[' || c == '{')
        return 0;
    }
    return 0;
  }

  // Printable ASCII other than the quote and the backslash.
  bool string(std::string& out) {
    const char* start = ++p_;
    while (p_ != end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out.assign(start, p_);
    ++p_;
    return true;
  }

  bool array(Json& out, std::size_t depth) {
    if (depth > max_depth_) return false;
    ++p_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    items.reserve(plain_elements());
    for (;;) {
      if (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        // Built in place: the common byte value needs no value moved in.
        std::uint64_t v = 0;
        if (!digits(v)) return false;
        items.emplace_back(static_cast<Json::number_unsigned_t>(v));
      } else if (!value(items.emplace_back(), depth)) {
        return false;
      }
      space();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(Json& out, std::size_t depth) {
    if (depth > max_depth_) return false;
    ++p_;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    for (;;) {
      space();
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      space();
      if (p_ == end_ || *p_++ != ':') return false;
      auto [at, fresh] = members.emplace(std::move(key), nullptr);
      if (!fresh) return false;
      if (!value(at->second, depth)) return false;
      space();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  const char* p_;
  const char* end_;
  std::size_t max_depth_;
};

}  // namespace

namespace detail {

std::expected<Json, std::string> parse_strict_general(std::string_view text,
                                                      std::size_t max_depth) {
  Json out;
  StrictBuilder build(out, max_depth);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &build);
  if (!build.repeated.empty()) return std::unexpected("repeated member \"" + build.repeated + "\"");
  if (build.too_deep) return std::unexpected(std::string("nested too deeply"));
  if (!ok || build.errored()) return std::unexpected(std::string("not JSON"));
  return out;
}

}  // namespace detail

std::expected<Json, std::string> parse_strict(std::string_view text, std::size_t max_depth) {
  Json out;
  if (PlainReader(text, max_depth).read(out)) return out;
  return detail::parse_strict_general(text, max_depth);
}

void discard(Json& value) {
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    for (Json& item : items)
      if (item.is_structured()) discard(item);
    items.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    for (auto& member : members)
      if (member.second.is_structured()) discard(member.second);
    members.clear();
  }
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace nolvi::relay::json
