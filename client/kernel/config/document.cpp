/*
 * Edits TOML text in place, so that whatever an edit doesn't touch keeps its spacing, comments and
 * order. toml++ checks the text first, then Scanner cuts it into a Cst whose pieces render_cst
 * joins back into the same bytes. Questions about values are answered by rendering the tree,
 * parsing that text with toml++ and walking the result along a path. Edits change the tree itself,
 * at places found through header_paths and key_values; those places are plain indices, so they
 * have to be worked out again once lines or sections were added or removed. TableRef and
 * ArrayOfTables carry a document and a path and share that document's one tree. Edits that may
 * fail halfway copy the tree first and put the copy back.
 */
#include "client/kernel/config/document.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <variant>

#include <fmt/format.h>

#include "text/hex.hpp"

namespace nolvi::kernel::config {
namespace detail {

// The text of a document as a tree of pieces whose concatenation is the
// text itself. Each piece keeps its spacing and comments beside it.

// One part of a (dotted) key, with the spacing around it.
struct KeySeg {
  std::string lead;   // spacing before the part
  // Rendering writes raw while path lookup compares name, so an edit has to change the two
  // together, as rename() does.
  std::string raw;    // the part as written (bare, "basic" or 'literal')
  std::string name;   // the part's decoded name
  std::string trail;  // spacing after the part
};
using KeySegs = std::vector<KeySeg>;

// Value holds vectors of these and they hold a Value, so they are declared first; std::vector
// accepts an incomplete element type as a member as long as it is complete before the vector is
// used.
struct ArrayItem;
struct InlineEntry;

// A value of any form. `kind` says which members count; the brackets and braces are not stored but
// added by render_value.
struct Value {
  enum class Kind : std::uint8_t { Scalar, Array, Inline };
  Kind kind = Kind::Scalar;
  std::string raw;                   // Scalar: the whole value as written
  std::vector<ArrayItem> items;      // Array
  std::vector<InlineEntry> entries;  // Inline
  // For an empty array or table this is all the text between the brackets. After a last item
  // without a comma it stays empty, since that text is in the item's `post`: `[1 ]` has post " ",
  // while `[1, ]` has tail " ".
  std::string tail;                  // Array, Inline: text before the closing bracket
};

struct ArrayItem {
  std::string pre;  // spacing, comments and newlines before the value
  Value value;
  std::string post;  // the same after it, up to the comma or the bracket
  // True on the last item means the array has a trailing comma, which append_item keeps up.
  bool comma = false;
};

struct InlineEntry {
  std::string pre;
  KeySegs key;
  // Spacing between the `=` and the value. The spacing before the `=` is the `trail` of the key's
  // last part.
  std::string after_eq;
  Value value;
  std::string post;
  bool comma = false;
};

// A blank or comment-only line, newline included.
struct Trivia {
  std::string text;
};

struct KeyValue {
  std::string indent;
  KeySegs key;
  std::string after_eq;
  Value value;
  std::string trailer;  // spacing and comment after the value
  std::string newline;  // empty only on a last line without one
};

using Item = std::variant<Trivia, KeyValue>;

struct Header {
  std::string indent;
  // True for `[[key]]`, false for `[key]`.
  bool array = false;
  KeySegs key;
  std::string trailer;
  std::string newline;
};

// A header line and the lines below it, up to the next header. Comments written above a header are
// therefore items of the section before it, which is why inserting and erasing sections has to
// look after them.
struct Section {
  std::optional<Header> header;  // none for the lines before the first header
  std::vector<Item> items;
};

struct Cst {
  std::string bom;
  // The tree starts with one section without a header, for the lines before the first `[table]`.
  // Loops over headers start at index 1 because of it, and erase_all doesn't drop it.
  std::vector<Section> sections{Section{}};
  // The line ending given to added lines; Scanner::document switches it to "\r\n" when the first
  // line ends that way. Lines already there keep their own ending.
  std::string nl = "\n";
};

namespace {

// ---------------------------------------------------------------- rendering

void render_key(const KeySegs& key, std::string& out) {
  for (std::size_t j = 0; j < key.size(); ++j) {
    // The dots aren't stored in the parts: `a . b` is kept as trail " " on a and lead " " on b,
    // and the dot goes between them.
    if (j != 0) out += '.';
    out += key[j].lead;
    out += key[j].raw;
    out += key[j].trail;
  }
}

// Writes the pieces in the order Scanner::array and Scanner::inline_table cut them. A piece added
// to one side has to be added to the other, or the comparison in Document::parse refuses the text.
void render_value(const Value& v, std::string& out) {
  switch (v.kind) {
    case Value::Kind::Scalar: out += v.raw; return;
    case Value::Kind::Array:
      out += '[';
      for (const auto& it : v.items) {
        out += it.pre;
        render_value(it.value, out);
        out += it.post;
        if (it.comma) out += ',';
      }
      out += v.tail;
      out += ']';
      return;
    case Value::Kind::Inline:
      out += '{';
      for (const auto& e : v.entries) {
        out += e.pre;
        render_key(e.key, out);
        out += '=';
        out += e.after_eq;
        render_value(e.value, out);
        out += e.post;
        if (e.comma) out += ',';
      }
      out += v.tail;
      out += '}';
      return;
  }
}

void render_item(const Item& item, std::string& out) {
  if (const auto* t = std::get_if<Trivia>(&item)) {
    out += t->text;
    return;
  }
  const auto& kv = std::get<KeyValue>(item);
  out += kv.indent;
  render_key(kv.key, out);
  out += '=';
  out += kv.after_eq;
  render_value(kv.value, out);
  out += kv.trailer;
  out += kv.newline;
}

// For a tree fresh from the Scanner this gives the input back byte for byte. values_of() also
// reads the document through it, so an edit counts as made once it shows in this text.
std::string render_cst(const Cst& d) {
  std::string out = d.bom;
  for (const auto& s : d.sections) {
    if (s.header) {
      const auto& h = *s.header;
      out += h.indent;
      out += h.array ? "[[" : "[";
      render_key(h.key, out);
      out += h.array ? "]]" : "]";
      out += h.trailer;
      out += h.newline;
    }
    for (const auto& item : s.items) render_item(item, out);
  }
  return out;
}

// ------------------------------------------------------------------ reading

bool is_bare_key_char(char c) {
  // Serves both directions: the Scanner reads unquoted keys with it and format_key decides with it
  // whether a key needs quotes. '\0' isn't in the set, so a key at the end of the text stops
  // there.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

void append_utf8(std::uint32_t cp, std::string& out) {
  // Expects a valid code point. Two-byte example: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
  // 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The short escapes of basic strings: the letter after the backslash and
// the character it stands for.
constexpr std::pair<char, char> kEscapes[] = {{'b', '\b'}, {'t', '\t'}, {'n', '\n'}, {'f', '\f'},
                                              {'r', '\r'}, {'"', '"'},  {'\\', '\\'}};

// The content of a one-line basic string (without its quotes), unescaped.
std::string decode_basic(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash with nothing after it is kept as it stands, so the read of the next character
    // below stays inside the string.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char e = s[++i];
    if (auto it = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                               [&](const auto& p) { return p.first == e; });
        it != std::end(kEscapes)) {
      out += it->second;
      continue;
    }
    if (e != 'u' && e != 'U') {
      out += e;
      continue;
    }
    std::size_t len = e == 'u' ? 4 : 8;
    std::uint32_t cp = 0;
    std::size_t j = 0;
    for (; j < len && i + 1 + j < s.size(); ++j) {
      const int d = nolvi::text::hex_digit_value(s[i + 1 + j]);
      if (d < 0) break;
      cp = cp * 16 + static_cast<std::uint32_t>(d);
    }
    // `i` is on the `u`, so adding the digits read leaves it on the last one, and the loop's own
    // ++i steps past it.
    i += j;
    append_utf8(cp, out);
  }
  return out;
}

// Reads the text into pieces. The text has already been checked by toml++,
// so this only has to cut it correctly; it still refuses what it can't cut.
class Scanner {
 public:
  // Keeps a view, not a copy: the text has to outlive the scanner.
  explicit Scanner(std::string_view s) : s_(s) {}
  std::size_t pos() const { return i_; }

  // Takes one line per round: a blank or comment line, a header, or a pair, whose value may run
  // over several lines. On false, pos() is left near the place it couldn't cut, and
  // Document::parse turns it into a line and column.
  bool document(Cst& d) {
    if (s_.starts_with("\xEF\xBB\xBF")) {
      d.bom = std::string(s_.substr(0, 3));
      i_ = 3;
    }
    // The first newline decides for the whole document: in "a=1\r\n" the '\n' is at 4 and the '\r'
    // at 3, so added lines will end in "\r\n".
    auto crlf = s_.find('\n');
    if (crlf != std::string_view::npos && crlf > 0 && s_[crlf - 1] == '\r') d.nl = "\r\n";
    while (!at_end()) {
      std::size_t begin = i_;
      std::string indent = ws();
      // The indent is read before the kind of line is known. For a blank or comment line the text
      // is taken from `begin`, so the indent is part of it; spaces at the very end of the text
      // land here too.
      if (at_end() || c() == '#' || at_newline()) {
        comment();
        newline();
        d.sections.back().items.push_back(Trivia{std::string(s_.substr(begin, i_ - begin))});
        continue;
      }
      if (c() == '[') {
        Header h;
        h.indent = std::move(indent);
        ++i_;
        if (c() == '[') {
          h.array = true;
          ++i_;
        }
        // key() also takes the spacing around the parts, so the closing bracket has to come next.
        if (!key(h.key) || c() != ']') return false;
        ++i_;
        if (h.array) {
          if (c() != ']') return false;
          ++i_;
        }
        h.trailer = ws();
        h.trailer += comment();
        h.newline = newline();
        // A missing newline is fine at the end of the text. Anywhere else something follows on the
        // line that hasn't been cut, and going on would lose track of the lines.
        if (h.newline.empty() && !at_end()) return false;
        d.sections.push_back(Section{std::move(h), {}});
        continue;
      }
      KeyValue kv;
      kv.indent = std::move(indent);
      if (!key_value(kv.key, kv.after_eq, kv.value)) return false;
      kv.trailer = ws();
      kv.trailer += comment();
      kv.newline = newline();
      if (kv.newline.empty() && !at_end()) return false;
      // A pair belongs to the header read last, or to the first section when there was none yet.
      d.sections.back().items.push_back(std::move(kv));
    }
    return true;
  }

  // Picks the reader by the first character. Arrays and inline tables fill `v` themselves, piece
  // by piece; the other values are kept as one slice of the text, so a number such as 0x10 or
  // 1_000 keeps its spelling.
  bool value(Value& v) {
    std::size_t begin = i_;
    bool ok = false;
    switch (c()) {
      // Three quotes in a row open a multi-line string. For the empty string `""` the third
      // character is something else, and basic_string stops at the second quote.
      case '"': ok = c(1) == '"' && c(2) == '"' ? multi_line('"') : basic_string(); break;
      case '\'': ok = c(1) == '\'' && c(2) == '\'' ? multi_line('\'') : literal_string(); break;
      case '[': return array(v);
      case '{': return inline_table(v);
      default: ok = scalar();
    }
    if (!ok) return false;
    v.kind = Value::Kind::Scalar;
    v.raw = std::string(s_.substr(begin, i_ - begin));
    return true;
  }

  bool at_end() const { return i_ >= s_.size(); }

 private:
  // Gives '\0' past the end, so looking ahead with c(1) to c(3) needs no check of the length.
  char c(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  // A '\r' counts as part of a newline when a '\n' follows it; newline() applies the same rule.
  bool at_newline() const { return c() == '\n' || (c() == '\r' && c(1) == '\n'); }

  std::string ws() {
    std::size_t b = i_;
    while (c() == ' ' || c() == '\t') ++i_;
    return std::string(s_.substr(b, i_ - b));
  }
  // Stops before the newline, which the caller reads as a piece of its own. Returns an empty
  // string and stays put when there is no `#`.
  std::string comment() {
    std::size_t b = i_;
    if (c() == '#') {
      while (!at_end() && !at_newline()) ++i_;
    }
    return std::string(s_.substr(b, i_ - b));
  }
  // Returns the newline as written, so a file with mixed line endings is rendered unchanged. Empty
  // means there was none here.
  std::string newline() {
    if (c() == '\n') {
      ++i_;
      return "\n";
    }
    if (c() == '\r' && c(1) == '\n') {
      i_ += 2;
      return "\r\n";
    }
    return "";
  }
  // Spacing, comments and newlines, as found between array items.
  std::string gap() {
    // The text is sliced from start to end at once; the helpers are called just to move forward,
    // and their results are dropped.
    std::size_t b = i_;
    for (;;) {
      ws();
      comment();
      if (!at_newline()) break;
      newline();
    }
    return std::string(s_.substr(b, i_ - b));
  }

  // Starts on the opening quote and ends just after the closing one. False means that the line or
  // the text ended first.
  bool basic_string() {
    ++i_;
    while (!at_end()) {
      char ch = c();
      if (ch == '\\') {
        // Skips the escaped character too, so that `\"` doesn't end the string. This can step one
        // past the end, which at_end() and c() both allow for.
        i_ += 2;
        continue;
      }
      ++i_;
      if (ch == '"') return true;
      if (ch == '\n') return false;
    }
    return false;
  }
  // Literal strings have no escapes, so a backslash is an ordinary character and the next single
  // quote ends the string.
  bool literal_string() {
    ++i_;
    while (!at_end()) {
      char ch = c();
      ++i_;
      if (ch == '\'') return true;
      if (ch == '\n') return false;
    }
    return false;
  }
  // """…""" or '''…'''; up to two quotes right before the closing three
  // belong to the content.
  bool multi_line(char q) {
    i_ += 3;
    while (!at_end()) {
      // Escapes count in the `"""` form alone; between `'''` a backslash is content.
      if (q == '"' && c() == '\\') {
        i_ += 2;
        continue;
      }
      if (c() == q && c(1) == q && c(2) == q) {
        // Counts the whole run of quotes, because the last three of it close the string. In
        // `"""a"""""` the run is five: two belong to the content and three close it. Six or more
        // can't be read that way and are refused.
        std::size_t n = 0;
        while (c(n) == q) ++n;
        if (n > 5) return false;
        i_ += n;
        return true;
      }
      ++i_;
    }
    return false;
  }

  static bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
  // Checks the shape alone, ten characters with dashes at 4 and 7 as in 2001-02-03; whether such a
  // day exists is for toml++ to say.
  static bool is_date(std::string_view t) {
    return t.size() == 10 && is_digit(t[0]) && is_digit(t[1]) && is_digit(t[2]) && is_digit(t[3]) &&
           t[4] == '-' && is_digit(t[5]) && is_digit(t[6]) && t[7] == '-' && is_digit(t[8]) &&
           is_digit(t[9]);
  }
  // Moves to the next delimiter or to the end of the text, without looking at what the characters
  // mean.
  void scalar_run() {
    while (!at_end()) {
      char ch = c();
      if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == ',' || ch == ']' ||
          ch == '}' || ch == '#')
        break;
      ++i_;
    }
  }
  // Numbers, booleans and dates: everything up to a delimiter. A date and
  // a time may be joined by one space.
  bool scalar() {
    std::size_t b = i_;
    scalar_run();
    // In `2001-02-03 04:05:06` the first run ends at the space; two digits and a colon after it
    // show that a time follows, so the space and the next run join the value. A date followed by a
    // space and a comment stays as it is.
    if (is_date(s_.substr(b, i_ - b)) && c() == ' ' && is_digit(c(1)) && is_digit(c(2)) &&
        c(3) == ':') {
      ++i_;
      scalar_run();
    }
    // An empty run means there is no value here, as in a pair with nothing after the `=`.
    return i_ > b;
  }

  // Reads one part of a key and fills in both raw and name; key() adds the spacing.
  bool simple_key(KeySeg& k) {
    std::size_t b = i_;
    if (c() == '"') {
      if (!basic_string()) return false;
      k.raw = std::string(s_.substr(b, i_ - b));
      // A quoted string is accepted once its closing quote was read, so raw is at least two
      // characters long and cutting one off each end is within bounds.
      k.name = decode_basic(std::string_view(k.raw).substr(1, k.raw.size() - 2));
      return true;
    }
    if (c() == '\'') {
      if (!literal_string()) return false;
      k.raw = std::string(s_.substr(b, i_ - b));
      k.name = k.raw.substr(1, k.raw.size() - 2);
      return true;
    }
    while (is_bare_key_char(c())) ++i_;
    if (i_ == b) return false;
    k.raw = k.name = std::string(s_.substr(b, i_ - b));
    return true;
  }

  // Goes on as long as a dot follows a part. The spacing after a part is read before that test, so
  // `a . b` is one key of two parts.
  bool key(KeySegs& out) {
    for (;;) {
      KeySeg k;
      k.lead = ws();
      if (!simple_key(k)) return false;
      k.trail = ws();
      out.push_back(std::move(k));
      if (c() != '.') return true;
      ++i_;
    }
  }

  bool key_value(KeySegs& k, std::string& after_eq, Value& v) {
    if (!key(k) || c() != '=') return false;
    ++i_;
    after_eq = ws();
    return value(v);
  }

  // Starts on the opening bracket and calls value() for each item, which comes back here for
  // nested arrays.
  bool array(Value& v) {
    v.kind = Value::Kind::Array;
    ++i_;
    for (;;) {
      std::string pre = gap();
      // Reached with an empty array or after a trailing comma. The gap just read has no item to
      // belong to, so it becomes the tail.
      if (c() == ']') {
        v.tail = std::move(pre);
        ++i_;
        return true;
      }
      ArrayItem it;
      it.pre = std::move(pre);
      if (!value(it.value)) return false;
      it.post = gap();
      if (c() == ',') {
        it.comma = true;
        ++i_;
        v.items.push_back(std::move(it));
        continue;
      }
      v.items.push_back(std::move(it));
      // An item without a comma has to be the last, so anything but the closing bracket is
      // refused.
      if (c() != ']') return false;
      ++i_;
      return true;
    }
  }

  bool inline_table(Value& v) {
    v.kind = Value::Kind::Inline;
    ++i_;
    // Reads spaces and tabs here and between entries, not gap() as arrays do: an inline table with
    // a newline or a comment between its entries is refused.
    std::string pre = ws();
    for (;;) {
      if (c() == '}') {
        v.tail = std::move(pre);
        ++i_;
        return true;
      }
      InlineEntry e;
      e.pre = std::move(pre);
      if (!key_value(e.key, e.after_eq, e.value)) return false;
      e.post = ws();
      if (c() == ',') {
        e.comma = true;
        ++i_;
        v.entries.push_back(std::move(e));
        // Read before the loop turns, because the test for the closing brace at the top needs the
        // spacing in hand, either for the next entry or for the tail.
        pre = ws();
        continue;
      }
      v.entries.push_back(std::move(e));
      if (c() != '}') return false;
      ++i_;
      return true;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ------------------------------------------------------------------ paths

std::string path_text(const TablePath& p, std::size_t n) {
  std::string out;
  for (std::size_t j = 0; j < n && j < p.size(); ++j) {
    if (j != 0) out += '.';
    // Keys are written without quotes, so a key with a dot in it looks like two steps. That will
    // do for messages; path_id is there for telling paths apart.
    out += p[j].key;
    if (p[j].index) out += fmt::format("[{}]", *p[j].index);
  }
  return out;
}
std::string path_text(const TablePath& p) { return path_text(p, p.size()); }

// Takes the path by value and extends that copy, so the caller's own path stays as it was.
TablePath child(TablePath p, std::string_view key,
                std::optional<std::size_t> index = std::nullopt) {
  p.push_back(PathSegment{std::string(key), index});
  return p;
}

bool is_prefix(const TablePath& a, const TablePath& b) {
  // The sizes are compared first because this form of std::equal reads as many segments from `b`
  // as `a` has.
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}
bool is_proper_prefix(const TablePath& a, const TablePath& b) {
  return a.size() < b.size() && is_prefix(a, b);
}

// True when `path` lies at or under `target`; a last target segment without
// an index stands for every element of an array of tables.
bool covers(const TablePath& target, const TablePath& path) {
  if (target.size() > path.size()) return false;
  for (std::size_t j = 0; j < target.size(); ++j) {
    if (target[j].key != path[j].key) return false;
    // Target `a` covers `a[1].b`, and target `a[0]` doesn't. An index left out before the last
    // segment isn't a wildcard: target `a.b` doesn't cover `a[0].b`.
    bool any_index = j + 1 == target.size() && !target[j].index;
    if (!any_index && target[j].index != path[j].index) return false;
  }
  return true;
}

// Builds a string that differs for different paths. The length in front keeps odd characters in a
// key from looking like a separator, and the added 1 keeps "no index" apart from index 0: `a`
// gives "1:a#0/" and `a[0]` gives "1:a#1/".
std::string path_id(const TablePath& p) {
  std::string id;
  for (const auto& s : p)
    id += fmt::format("{}:{}#{}/", s.key.size(), s.key, s.index ? *s.index + 1 : 0);
  return id;
}

// The table path each section's header names; the lines before the first
// header have the root's empty path. A header under an array of tables
// belongs to its latest element.
std::vector<TablePath> header_paths(const Cst& d) {
  // Holds one path per section, in the same order, so hp[s] belongs to d.sections[s] until
  // sections are added or removed.
  std::vector<TablePath> out;
  // Number of `[[...]]` headers seen so far for each array, under the id of its path.
  std::map<std::string, std::size_t> elements;
  for (const auto& s : d.sections) {
    TablePath p;
    if (s.header) {
      const auto& key = s.header->key;
      for (std::size_t j = 0; j < key.size(); ++j) {
        p.push_back(PathSegment{key[j].name, std::nullopt});
        bool last = j + 1 == key.size();
        if (last && s.header->array) {
          // The id is taken while the last segment has no index yet, so all elements of an array
          // count under one id. `[[a]]`, `[[a]]`, `[a.b]` give a[0], a[1] and, through the branch
          // below, a[1].b.
          p.back().index = elements[path_id(p)]++;
        } else if (!last) {
          auto it = elements.find(path_id(p));
          // An id is in the map from its first element on, so the count is at least 1 and this
          // doesn't wrap around.
          if (it != elements.end()) p.back().index = it->second - 1;
        }
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Where a key-value pair is written: a line of a section, and for an entry
// of an inline table, the entries leading to it.
struct KvLoc {
  std::size_t section = 0;
  std::size_t item = 0;
  // One entry index for each level of inline table, outermost first; empty for a pair that is a
  // line of its own.
  std::vector<std::size_t> inner;
  TablePath path;        // the pair's full path
  // For `b.c = 1` under `[a]` the path is a.b.c and base is 1; path[base] is the first part of the
  // pair's own key.
  std::size_t base = 0;  // length of the path before the pair's own key
};

// Points into the tree, so it must not be kept across an edit that adds or removes lines, entries
// or sections.
struct KvRef {
  KeySegs* key;
  Value* value;
};

// Expects a location from key_values on this same tree. std::get throws if the item at that index
// isn't a pair.
KvRef at(Cst& d, const KvLoc& l) {
  auto& kv = std::get<KeyValue>(d.sections[l.section].items[l.item]);
  KvRef r{&kv.key, &kv.value};
  for (auto j : l.inner) {
    auto& e = r.value->entries[j];
    r = KvRef{&e.key, &e.value};
  }
  return r;
}

void collect_inline(const Value& v, const KvLoc& parent, std::vector<KvLoc>& out) {
  // Goes into inline tables but not into arrays: `a = { b = { c = 1 } }` gives locations for a,
  // a.b and a.b.c, while `a = [{ b = 1 }]` gives one for a alone.
  if (v.kind != Value::Kind::Inline) return;
  for (std::size_t j = 0; j < v.entries.size(); ++j) {
    KvLoc l = parent;
    l.inner.push_back(j);
    l.base = parent.path.size();
    for (const auto& k : v.entries[j].key) l.path.push_back(PathSegment{k.name, std::nullopt});
    out.push_back(l);
    collect_inline(v.entries[j].value, l, out);
  }
}

// Lists the pairs in the order of the text, each one before the entries inside its value;
// erase_all needs the outer one to come first.
std::vector<KvLoc> key_values(const Cst& d, const std::vector<TablePath>& hp) {
  std::vector<KvLoc> out;
  for (std::size_t s = 0; s < d.sections.size(); ++s) {
    const auto& items = d.sections[s].items;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto* kv = std::get_if<KeyValue>(&items[i]);
      if (kv == nullptr) continue;
      KvLoc l{s, i, {}, hp[s], hp[s].size()};
      for (const auto& k : kv->key) l.path.push_back(PathSegment{k.name, std::nullopt});
      out.push_back(l);
      collect_inline(kv->value, l, out);
    }
  }
  return out;
}

// Returns a copy of the location, so it outlives the list it was found in.
std::optional<KvLoc> find_kv(const std::vector<KvLoc>& kvs, const TablePath& p) {
  for (const auto& l : kvs)
    if (l.path == p) return l;
  return std::nullopt;
}

// Quotes each name where it has to be and leaves the spacing empty; insert_entry adds the space
// before the `=`.
KeySegs make_key(const std::vector<std::string>& names) {
  KeySegs out;
  for (const auto& n : names) out.push_back(KeySeg{"", format_key(n), n, ""});
  return out;
}

bool is_blank(const Item& item) {
  const auto* t = std::get_if<Trivia>(&item);
  return t != nullptr && t->text.find_first_not_of(" \t\r\n") == std::string::npos;
}
bool is_comment(const Item& item) {
  const auto* t = std::get_if<Trivia>(&item);
  return t != nullptr && !is_blank(item);
}

// The comment lines right above item `i` (no blank line between): they
// describe it and go wherever it goes.
std::size_t comments_above(const std::vector<Item>& items, std::size_t i) {
  // Gives back `i` itself when there is no comment right above, so the range from here to `i` can
  // be empty.
  std::size_t b = i;
  while (b > 0 && is_comment(items[b - 1])) --b;
  return b;
}

// The comment lines after the last pair of a section, from the first one
// on (with the blank lines among them): they stand above the next table.
std::vector<Item> closing_comments(const std::vector<Item>& items) {
  // The first loop goes back to just after the last pair, the second past the blank lines up to a
  // comment. After a pair come a blank line, `# x` and another blank line: `# x` and the second
  // blank line are returned.
  std::size_t after = items.size();
  while (after > 0 && std::holds_alternative<Trivia>(items[after - 1])) --after;
  while (after < items.size() && !is_comment(items[after])) ++after;
  return {items.begin() + static_cast<std::ptrdiff_t>(after), items.end()};
}

// Makes the last line of section `s` end with a newline.
void end_last_line(Cst& d, std::size_t s) {
  // Call this before adding anything after section `s`. Text that ends without a newline would
  // otherwise run together with the added line.
  auto& sec = d.sections[s];
  if (!sec.items.empty()) {
    auto& last = sec.items.back();
    if (auto* t = std::get_if<Trivia>(&last)) {
      if (!t->text.empty() && t->text.back() != '\n') t->text += d.nl;
    } else {
      auto& kv = std::get<KeyValue>(last);
      if (kv.newline.empty()) kv.newline = d.nl;
    }
  } else if (sec.header && sec.header->newline.empty()) {
    sec.header->newline = d.nl;
  }
}

// The text before section `s` ends with a newline, and with a blank line
// unless the document has nothing before it.
void separate_before(Cst& d, std::size_t s) {
  if (s == 0) return;
  std::size_t prev = s - 1;
  end_last_line(d, prev);
  const auto& sec = d.sections[prev];
  // True when a new header will be the document's first line, where a blank line above it would
  // look odd.
  bool empty_doc = prev == 0 && sec.items.empty();
  if (!empty_doc && (sec.items.empty() || !is_blank(sec.items.back()))) {
    d.sections[prev].items.push_back(Trivia{d.nl});
  }
}

// Inserts a header section for `p` (`[p]`, or `[[p]]` for an element) at
// section index `at`, and returns that index.
std::size_t insert_header(Cst& d, const TablePath& p, bool array, std::size_t at) {
  Header h;
  h.array = array;
  std::vector<std::string> names;
  // Indices can't be written in a header, so `a[1].b` becomes `[a.b]`, and that means the latest
  // element of `a` above it. The caller has to choose `at` after that element's header and before
  // the next one's.
  for (const auto& s : p) names.push_back(s.key);
  h.key = make_key(names);
  h.newline = d.nl;
  Section sec{std::move(h), {}};
  // Sections follow, so a blank line is put below the new header. It stays last in the section
  // because new keys are inserted above it.
  if (at < d.sections.size()) sec.items.push_back(Trivia{d.nl});
  d.sections.insert(d.sections.begin() + static_cast<std::ptrdiff_t>(at), std::move(sec));
  separate_before(d, at);
  return at;
}

// Where a new header section for `p` goes: before the first section under
// it, else after the last section of its parent table, else at the end.
std::size_t header_position(const Cst& d, const std::vector<TablePath>& hp, const TablePath& p) {
  // With `[a]`, `[a.b.c]` and `[d]`, a header for a.b goes before `[a.b.c]`, and one for a.x goes
  // after it, before `[d]`.
  for (std::size_t s = 1; s < hp.size(); ++s)
    if (is_proper_prefix(p, hp[s])) return s;
  if (p.size() > 1) {
    TablePath parent(p.begin(), p.end() - 1);
    std::optional<std::size_t> last;
    for (std::size_t s = 1; s < hp.size(); ++s)
      if (is_prefix(parent, hp[s])) last = s;
    if (last) return *last + 1;
  }
  return d.sections.size();
}

// Where a new key of table `p` is written.
struct Slot {
  bool in_inline = false;
  // Taken from the same tree, so it holds until the next edit.
  KvLoc inline_at;          // in_inline: the pair whose value is the inline table
  std::size_t section = 0;  // else: the section and the line index to insert at
  std::size_t position = 0;
  // insert_entry writes the steps from here on as a dotted key: with base 1, a new key c of table
  // a.b is written as `b.c`.
  std::size_t base = 0;      // length of the path the new key is relative to
  bool blank_after = false;  // add a blank line after the new line
};

std::size_t after_last_kv(const std::vector<Item>& items) {
  // Zero when there are no pairs, that is, right below the header. A new key then goes above the
  // section's closing comments, which belong to the next table.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (std::holds_alternative<KeyValue>(items[i])) pos = i + 1;
  return pos;
}

// Finds (creating the header when the table has no place yet) where keys of
// table `p` go.
EditResult<Slot> find_slot(Cst& d, const TablePath& p) {
  // Tries four places in turn: the table's own section, the inline table it lies in, the dotted
  // keys that make it, and a new header. The last one changes the tree, so a caller that fails
  // later has to put back its own copy.
  auto hp = header_paths(d);
  for (std::size_t s = 0; s < hp.size(); ++s) {
    if (hp[s] != p || (s != 0 && !d.sections[s].header)) continue;
    Slot slot;
    slot.section = s;
    slot.base = p.size();
    const auto& items = d.sections[s].items;
    // The root's path is empty and equals that of section 0, so for the root the search ends here
    // and `p` isn't empty further down.
    slot.position = after_last_kv(items);
    if (s == 0 && slot.position == 0) {
      // A first key above the headers goes after the file's opening
      // comments but stays clear of the comments that open the first table.
      std::size_t end = items.size();
      // With the lines `# file`, a blank one and `# about a` above `[a]`, this gives 2: the new
      // key goes between the blank line and `# about a`, and blank_after sets it apart from the
      // latter.
      slot.position = d.sections.size() > 1 ? comments_above(items, end) : end;
      slot.blank_after = d.sections.size() > 1;
    }
    return slot;
  }
  auto kvs = key_values(d, hp);
  std::optional<KvLoc> inline_at;
  for (const auto& l : kvs) {
    // The longest match wins: in `a = { b = {} }` both a and a.b lead to a.b, and the key belongs
    // in the inner one.
    if (is_prefix(l.path, p) && at(d, l).value->kind == Value::Kind::Inline &&
        (!inline_at || l.path.size() > inline_at->path.size()))
      inline_at = l;
  }
  if (inline_at) {
    Slot slot;
    slot.in_inline = true;
    slot.inline_at = *inline_at;
    slot.base = inline_at->path.size();
    return slot;
  }
  // A table made by dotted keys (`a.b = 1`) takes its new keys the same way,
  // beside its other keys.
  for (std::size_t len = p.size(); len > 0; --len) {
    TablePath q(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(len));
    bool has_header = false;
    for (std::size_t s = 1; s < hp.size(); ++s) has_header = has_header || hp[s] == q;
    // This step has a header of its own, so the missing tables below it can have one too, and the
    // search for dotted keys ends.
    if (has_header) break;
    std::optional<KvLoc> last;
    for (const auto& l : kvs) {
      // Stays in the first section that has such a line and takes the last one there, so the new
      // key lands below the others.
      if (l.inner.empty() && is_proper_prefix(q, l.path) && is_proper_prefix(hp[l.section], q) &&
          (!last || l.section == last->section))
        last = l;
    }
    if (last) {
      Slot slot;
      slot.section = last->section;
      slot.position = last->item + 1;
      slot.base = hp[last->section].size();
      return slot;
    }
  }
  // A `[p]` header can't stand for an array element; had the element a section, the first loop
  // would have found it.
  if (!p.empty() && p.back().index)
    return std::unexpected(EditError{EditError::Kind::Missing, path_text(p)});
  // An element of an array of tables on the way exists only as its section.
  for (std::size_t j = 0; j + 1 < p.size(); ++j) {
    // `[a.b]` meant for a[3] would fall to some other element when a[3] has no section, so that is
    // refused.
    if (!p[j].index) continue;
    TablePath q(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(j) + 1);
    if (std::find(hp.begin(), hp.end(), q) == hp.end())
      return std::unexpected(EditError{EditError::Kind::Missing, path_text(q)});
  }
  Slot slot;
  // The position stays 0, directly below the new header and above the blank line that may follow
  // it.
  slot.section = insert_header(d, p, false, header_position(d, hp, p));
  slot.base = p.size();
  return slot;
}

// Meant for the one-line text of format_value. Cutting it up instead of storing it whole lets
// later edits reach the items and entries of the new value.
Value parse_value(std::string_view text) {
  Value v;
  Scanner sc(text);
  sc.value(v);
  return v;
}

std::vector<std::string> names_from(const TablePath& p, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t j = from; j < p.size(); ++j) out.push_back(p[j].key);
  return out;
}

// Adds `key = value` to table `p`, with `comments` above it and `trailer`
// after it.
EditResult<> insert_entry(Cst& d, const TablePath& p, std::string_view key, Value value,
                          std::string trailer = {}, std::vector<Item> comments = {}) {
  auto slot = find_slot(d, p);
  if (!slot) return std::unexpected(slot.error());
  // A dotted key can't name an array element, so an index after the base can't be written.
  // find_slot may have added a header by now, which is why callers hold on to a copy of the tree.
  for (std::size_t j = slot->base; j < p.size(); ++j)
    if (p[j].index) return std::unexpected(EditError{EditError::Kind::Unsupported, path_text(p)});
  auto names = names_from(p, slot->base);
  names.emplace_back(key);
  KeySegs segs = make_key(names);
  segs.back().trail = " ";
  if (slot->in_inline) {
    Value& table = *at(d, slot->inline_at).value;
    InlineEntry e;
    e.key = std::move(segs);
    e.after_eq = " ";
    e.value = std::move(value);
    auto& es = table.entries;
    // Turns `{}` into `{ key = value }`. The tail is cleared because the entry's post now holds
    // the spacing before the brace.
    if (es.empty()) {
      e.pre = " ";
      e.post = " ";
      table.tail.clear();
    } else {
      // Follows the spacing of the last entry: `{a = 1}` becomes `{a = 1, c = 3}`, with a space
      // where that entry had none.
      e.pre = es.back().pre.empty() ? " " : es.back().pre;
      if (es.back().comma) {
        e.comma = true;
      } else {
        // The old last entry hands over its spacing before the brace, so `{ a = 1 }` becomes `{ a
        // = 1, c = 3 }` without a space before the comma.
        e.post = std::move(es.back().post);
        es.back().post.clear();
        es.back().comma = true;
      }
    }
    es.push_back(std::move(e));
    return {};
  }
  auto& items = d.sections[slot->section].items;
  KeyValue kv;
  // Takes the indent of the nearest pair above in the same section. Without one the line starts at
  // the margin.
  for (std::size_t i = slot->position; i-- > 0;) {
    if (const auto* prev = std::get_if<KeyValue>(&items[i])) {
      kv.indent = prev->indent;
      break;
    }
  }
  kv.key = std::move(segs);
  kv.after_eq = " ";
  kv.value = std::move(value);
  kv.trailer = std::move(trailer);
  kv.newline = d.nl;
  std::size_t pos = slot->position;
  // The new line becomes the last of its section, so the line above it may still lack a newline.
  if (pos > 0 && pos == items.size()) end_last_line(d, slot->section);
  if (pos == 0) {
    auto& sec = d.sections[slot->section];
    // The new line goes right below the header, which may be the file's last line without a
    // newline.
    if (sec.header && sec.header->newline.empty()) sec.header->newline = d.nl;
  }
  // A comment moved from the end of a file can lack its newline, and the pair would then become
  // part of the comment.
  for (auto& c : comments) {
    if (auto* t = std::get_if<Trivia>(&c); t && (t->text.empty() || t->text.back() != '\n'))
      t->text += d.nl;
  }
  std::vector<Item> lines = std::move(comments);
  lines.push_back(std::move(kv));
  if (slot->blank_after) lines.push_back(Trivia{d.nl});
  // Comments, pair and blank line go in together, so the comments end up right above their pair.
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(pos),
               std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  return {};
}

// Removes the entry at `l`; a line goes with the comment lines above it.
void erase_kv(Cst& d, const KvLoc& l) {
  if (l.inner.empty()) {
    auto& items = d.sections[l.section].items;
    std::size_t from = comments_above(items, l.item);
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(from),
                items.begin() + static_cast<std::ptrdiff_t>(l.item) + 1);
    return;
  }
  // Without its last index the location means the pair whose value is the inline table. at() reads
  // the indices alone, so the stale path and base do no harm.
  KvLoc parent = l;
  parent.inner.pop_back();
  Value& table = *at(d, parent).value;
  auto& es = table.entries;
  std::size_t j = l.inner.back();
  if (es.size() == 1) {
    es.clear();
    table.tail.clear();
    return;
  }
  // The entry before takes over the comma and closing spacing: without b, `{ a = 1, b = 2 }`
  // becomes `{ a = 1 }`. Otherwise the entry after takes over the leading spacing: without a, `{a
  // = 1, b = 2}` becomes `{b = 2}`.
  if (j + 1 == es.size()) {
    es[j - 1].comma = es[j].comma;
    es[j - 1].post = std::move(es[j].post);
  } else {
    es[j + 1].pre = std::move(es[j].pre);
  }
  es.erase(es.begin() + static_cast<std::ptrdiff_t>(j));
}

// Removes everything at or under `target`: pairs, inline entries and
// header sections.
void erase_all(Cst& d, const TablePath& target) {
  auto hp = header_paths(d);
  std::vector<bool> drop_section(d.sections.size(), false);
  // Worked out before anything is erased. Erasing pairs leaves the number of sections alone, so
  // these marks still fit when the sections go, at the end.
  for (std::size_t s = 1; s < hp.size(); ++s) drop_section[s] = covers(target, hp[s]);
  std::vector<KvLoc> drop;
  for (const auto& l : key_values(d, hp)) {
    if (drop_section[l.section] || !covers(target, l.path)) continue;
    // An entry inside a pair or entry already listed goes with it. Erasing both would use a
    // location that no longer exists.
    bool parent_dropped = std::any_of(drop.begin(), drop.end(), [&](const KvLoc& o) {
      return o.section == l.section && o.item == l.item && o.inner.size() < l.inner.size() &&
             std::equal(o.inner.begin(), o.inner.end(), l.inner.begin());
    });
    if (!parent_dropped) drop.push_back(l);
  }
  // From the back to the front: erasing an item moves the ones behind it, so the locations still
  // to come stay right. The same holds for entries within one inline table.
  std::sort(drop.begin(), drop.end(), [](const KvLoc& a, const KvLoc& b) {
    return std::tie(a.section, a.item, a.inner) > std::tie(b.section, b.item, b.inner);
  });
  for (const auto& l : drop) erase_kv(d, l);
  // Comment lines belong to what follows them, and a user's comments are
  // not lost with a table: those that end a dropped section stand above the
  // next table and stay there, at the end of the section kept before it.
  // Those above the first dropped header are in a kept section already.
  std::vector<Item> carried;
  std::size_t kept_before = 0;
  for (std::size_t s = 1; s < d.sections.size(); ++s) {
    if (!drop_section[s]) {
      // A kept section ends a run of dropped ones, and what those left behind goes to the end of
      // the last section kept before them.
      auto& into = d.sections[kept_before].items;
      into.insert(into.end(), std::make_move_iterator(carried.begin()),
                  std::make_move_iterator(carried.end()));
      carried.clear();
      kept_before = s;
      continue;
    }
    auto closing = closing_comments(d.sections[s].items);
    carried.insert(carried.end(), std::make_move_iterator(closing.begin()),
                   std::make_move_iterator(closing.end()));
  }
  // Again from the back, so that the marks keep matching the sections in front.
  for (std::size_t s = d.sections.size(); s-- > 1;) {
    if (drop_section[s]) d.sections.erase(d.sections.begin() + static_cast<std::ptrdiff_t>(s));
  }
}

// Where the line of `pre` starts: from its last newline (with a carriage
// return before it) to its end, or empty when it has no newline.
std::string line_start(const std::string& pre) {
  // Leaves out whatever stands before that newline, such as earlier comment lines: "\n  # x\n  "
  // gives "\n  ".
  auto nl = pre.rfind('\n');
  if (nl == std::string::npos) return {};
  if (nl > 0 && pre[nl - 1] == '\r') --nl;
  return pre.substr(nl);
}

// Cuts `text` before its first newline: what stays on the current line, and
// the rest (empty when there is no newline).
std::pair<std::string, std::string> cut_line(const std::string& text) {
  auto nl = text.find('\n');
  if (nl == std::string::npos) return {text, {}};
  // Keeps "\r\n" in one piece, at the start of the rest.
  if (nl > 0 && text[nl - 1] == '\r') --nl;
  return {text.substr(0, nl), text.substr(nl)};
}

// Appends `value` to the array written at `v`, in the array's own layout:
// on its own line in a multi-line array, after a comma and a space in a
// one-line array. Comments stay on the lines they were on.
void append_item(Value& v, Value value) {
  ArrayItem it;
  it.value = std::move(value);
  auto& items = v.items;
  if (items.empty()) {
    // A comment between the brackets of an empty array ends with a newline, so the value can
    // follow it on the next line. Without a comment the spacing goes, and `[ ]` becomes `[value]`.
    if (v.tail.find('#') != std::string::npos) it.pre = std::move(v.tail);
    v.tail.clear();
    items.push_back(std::move(it));
    return;
  }
  auto& last = items.back();
  // Not empty when the last item begins a line of its own; the new item then begins with the same
  // newline and indent.
  std::string start = line_start(last.pre);
  bool multi_line = !start.empty();
  if (last.comma) {
    // A trailing comma: the new item gets one too; the rest of the last
    // item's line (a comment) stays there.
    it.comma = true;
    if (multi_line) {
      auto [same_line, rest] = cut_line(v.tail);
      // For the lines `[`, `  1, # one` and `]`, the comment stays behind the 1 and the new item
      // gets the next line: `  2,`. The tail keeps the newline before the bracket.
      it.pre = same_line + start;
      v.tail = rest;
    } else {
      it.pre = last.pre.empty() ? " " : last.pre;
    }
  } else {
    auto [same_line, rest] = cut_line(last.post);
    last.post.clear();
    last.comma = true;
    if (rest.empty()) {
      it.pre = last.pre.empty() ? " " : last.pre;
      // One-line arrays: `[1, 2]` becomes `[1, 2, 3]`, and `[ 1 ]` becomes `[ 1, 2 ]`, as the
      // spacing before the bracket moves on to the new item.
      it.post = same_line;
    } else {
      // The comma goes right behind the old value and its comment stays on that line: `1 # one`
      // becomes `1, # one`. When the old item shares the bracket's line, the newline that ended
      // its line is used, since the new item must not fall into the comment.
      it.pre = same_line + (multi_line ? start : rest.substr(0, rest.find('\n') + 1));
      it.post = rest;
    }
  }
  items.push_back(std::move(it));
}

// Toml++ reading of the current text.
toml::table values_of(const Cst& d) {
  // Renders and parses the whole document on each call, so call it once per step and keep the
  // result. Text that toml++ refuses reads as an empty table.
  try {
    return toml::parse(render_cst(d));
  } catch (const toml::parse_error&) {
    return {};
  }
}

// The node at `p`; `blocked` names the first step that holds a value where
// a table was needed.
struct Walk {
  // Points into the table that was walked, so that table has to stay alive while this is in use.
  const toml::node* node = nullptr;
  std::optional<std::string> blocked;
};

// Ends in one of three ways: a node, neither member set when a step is missing, or `blocked` when
// a value is in the way. With `a = 1`, the path a.b is blocked at "a". The node at the end may be
// of any type.
Walk walk(const toml::table& root, const TablePath& p) {
  const toml::node* cur = &root;
  for (std::size_t j = 0; j < p.size(); ++j) {
    const auto* t = cur->as_table();
    if (t == nullptr) return {nullptr, path_text(p, j)};
    const toml::node* n = t->get(p[j].key);
    if (n == nullptr) return {};
    if (p[j].index) {
      const auto* a = n->as_array();
      if (a == nullptr) return {nullptr, path_text(p, j + 1)};
      if (*p[j].index >= a->size()) return {};
      n = a->get(*p[j].index);
    }
    cur = n;
  }
  return {cur, std::nullopt};
}

// Refuses when the table path `p` runs into a value that is not a table.
EditResult<> check_table(const toml::table& root, const TablePath& p) {
  // A missing table passes, because the edits create it when they need it.
  auto w = walk(root, p);
  if (w.blocked) return std::unexpected(EditError{EditError::Kind::NotATable, *w.blocked});
  if (w.node != nullptr && !w.node->is_table())
    return std::unexpected(EditError{EditError::Kind::NotATable, path_text(p)});
  return {};
}

}  // namespace
}  // namespace detail

using namespace detail;

// ------------------------------------------------------------------ errors

std::string describe_at(std::string_view text, std::size_t line, std::size_t column,
                        std::string_view description) {
  if (line == 0) line = 1;
  if (column == 0) column = 1;
  std::string_view content;
  std::size_t start = 0;
  for (std::size_t n = 1; n < line && start <= text.size(); ++n) {
    // Going past the last line sets start to size() + 1, which leaves the content empty instead of
    // reading outside the text.
    auto nl = text.find('\n', start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
  }
  if (start <= text.size()) {
    auto end = text.find('\n', start);
    content =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (content.ends_with('\r')) content.remove_suffix(1);
  }
  // As wide as the line number and the space after it, so that the bars stand under each other.
  std::string gutter(fmt::formatted_size("{}", line) + 1, ' ');
  // The text begins one space after the bar, so `column` spaces put the caret under that column:
  // three spaces point at the third character.
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}^\n{}", line,
                     column, gutter, line, content, gutter, std::string(column, ' '), description);
}

// ----------------------------------------------------------------- document

Document::Document() : cst_(std::make_unique<Cst>()) {}
// Defined here because destroying the tree needs the full definition of Cst, which this is the
// place for.
Document::~Document() = default;
// Copies the whole tree, so that edits to one document don't show in the other.
Document::Document(const Document& other) : cst_(std::make_unique<Cst>(*other.cst_)) {}
Document& Document::operator=(const Document& other) {
  if (this != &other) cst_ = std::make_unique<Cst>(*other.cst_);
  return *this;
}
// The document moved from has no tree left; it may be destroyed or assigned to, but not read or
// edited.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

std::expected<Document, ParseError> Document::parse(std::string_view text) {
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    std::string desc(e.description());
    return std::unexpected(
        ParseError{at.line, at.column, desc, describe_at(text, at.line, at.column, desc)});
  }
  Document doc;
  Scanner sc(text);
  // The comparison makes sure that an unedited document is written back exactly as it was. It runs
  // after the scan, which fills the tree.
  if (!sc.document(*doc.cst_) || render_cst(*doc.cst_) != text) {
    // Valid TOML that the layout reader can't cut: report where it stopped.
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < sc.pos() && i < text.size(); ++i) {
      if (text[i] == '\n') {
        // Columns count characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are passed
        // over, so a two-byte letter adds one.
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    std::string desc = "this layout can't be kept when the file is rewritten";
    return std::unexpected(ParseError{line, column, desc, describe_at(text, line, column, desc)});
  }
  return doc;
}

std::string Document::render() const { return render_cst(*cst_); }
toml::table Document::values() const { return values_of(*cst_); }

// ------------------------------------------------------------------- tables

std::optional<toml::node_type> TableRef::kind(std::string_view key) const {
  auto root = values_of(*doc_->cst_);
  auto w = walk(root, child(path_, key));
  // A missing key and a path blocked by a plain value give the same answer here.
  if (w.node == nullptr) return std::nullopt;
  return w.node->type();
}

std::unique_ptr<toml::node> TableRef::get(std::string_view key) const {
  auto root = values_of(*doc_->cst_);
  auto w = walk(root, child(path_, key));
  if (w.node == nullptr) return nullptr;
  return w.node->visit([](const auto& n) -> std::unique_ptr<toml::node> {
    // Copies the node as its concrete type, because the parsed table it lies in ends with this
    // function. The caller owns the copy.
    return std::unique_ptr<toml::node>(new std::decay_t<decltype(n)>(n));
  });
}

toml::table TableRef::value() const {
  auto root = values_of(*doc_->cst_);
  auto w = walk(root, path_);
  if (w.node == nullptr || !w.node->is_table()) return {};
  return *w.node->as_table();
}

bool TableRef::written_inline(std::string_view key) const {
  const Cst& d = *doc_->cst_;
  // True for a line or inline entry with exactly this path. A table under its own header, or one
  // made just by dotted keys such as `a.b = 1`, has no such pair.
  return find_kv(key_values(d, header_paths(d)), child(path_, key)).has_value();
}

bool TableRef::exists() const {
  auto root = values_of(*doc_->cst_);
  auto w = walk(root, path_);
  return w.node != nullptr && w.node->is_table();
}

EditResult<> TableRef::set(std::string_view key, const toml::node& value) {
  Cst& d = *doc_->cst_;
  auto root = values_of(d);
  // Refused before anything changes, so a failure here leaves the tree alone.
  if (auto ok = check_table(root, path_); !ok) return ok;
  auto target = child(path_, key);
  Value v = parse_value(format_value(value));
  auto hp = header_paths(d);
  // The pair is there, so its value alone is replaced; the key's spelling, the spacing and the
  // comment after it stay.
  if (auto l = find_kv(key_values(d, hp), target)) {
    *at(d, *l).value = std::move(v);
    return {};
  }
  // The key is new or is spread over headers or dotted keys. What there is has to go before the
  // pair is added, or the key would be defined twice; the copy brings it back when the insert is
  // refused.
  Cst before = d;
  erase_all(d, target);
  auto r = insert_entry(d, path_, key, std::move(v));
  if (!r) d = std::move(before);
  return r;
}

// This and the overloads below wrap the value in a toml++ node, so all of them are written by the
// same code.
EditResult<> TableRef::set(std::string_view key, std::string_view value) {
  return set(key, toml::value<std::string>(std::string(value)));
}
EditResult<> TableRef::set(std::string_view key, std::int64_t value) {
  return set(key, toml::value<std::int64_t>(value));
}
EditResult<> TableRef::set(std::string_view key, double value) {
  return set(key, toml::value<double>(value));
}
EditResult<> TableRef::set(std::string_view key, bool value) {
  return set(key, toml::value<bool>(value));
}

EditResult<> TableRef::remove(std::string_view key) {
  Cst& d = *doc_->cst_;
  auto root = values_of(d);
  if (auto ok = check_table(root, path_); !ok) return ok;
  // A key that doesn't exist is no error: there is nothing to erase, and the call succeeds.
  erase_all(d, child(path_, key));
  return {};
}

EditResult<> TableRef::push(std::string_view key, const toml::node& value) {
  Cst& d = *doc_->cst_;
  auto root = values_of(d);
  if (auto ok = check_table(root, path_); !ok) return ok;
  auto target = child(path_, key);
  auto w = walk(root, target);
  if (w.node == nullptr) {
    // The key doesn't exist yet, so it starts as an array of one item.
    toml::array a;
    a.push_back(value);
    return set(key, a);
  }
  if (!w.node->is_array())
    return std::unexpected(EditError{EditError::Kind::NotAnArray, path_text(target)});
  auto l = find_kv(key_values(d, header_paths(d)), target);
  // An array without a pair of its own, such as one written as `[[key]]` sections, has no brackets
  // to append in; ArrayOfTables extends those.
  if (!l) return std::unexpected(EditError{EditError::Kind::Unsupported, path_text(target)});
  append_item(*at(d, *l).value, parse_value(format_value(value)));
  return {};
}

// Works for a table that doesn't exist as well. Nothing is written until an edit through the
// result needs it.
EditResult<TableRef> TableRef::table(std::string_view key) const {
  auto root = values_of(*doc_->cst_);
  auto p = child(path_, key);
  if (auto ok = check_table(root, p); !ok) return std::unexpected(ok.error());
  return TableRef(doc_, std::move(p));
}

EditResult<ArrayOfTables> TableRef::array_of_tables(std::string_view key) const {
  auto root = values_of(*doc_->cst_);
  if (auto ok = check_table(root, path_); !ok) return std::unexpected(ok.error());
  auto p = child(path_, key);
  auto w = walk(root, p);
  // An empty array is accepted separately, since toml++ doesn't count it as an array of tables.
  if (w.node != nullptr && !(w.node->is_array() && w.node->as_array()->is_array_of_tables()) &&
      !(w.node->is_array() && w.node->as_array()->empty()))
    return std::unexpected(EditError{EditError::Kind::NotAnArray, path_text(p)});
  return ArrayOfTables(doc_, std::move(p));
}

EditResult<> TableRef::ensure() {
  Cst& d = *doc_->cst_;
  auto root = values_of(d);
  if (auto ok = check_table(root, path_); !ok) return ok;
  if (walk(root, path_).node != nullptr || path_.empty()) return {};
  Cst before = d;
  auto slot = find_slot(d, path_);
  if (!slot) return std::unexpected(slot.error());
  // This means find_slot has just inserted the table's header, and nothing more is needed.
  if (!slot->in_inline && slot->base == path_.size()) return {};
  d = std::move(before);
  // The table lies in an inline table or among dotted keys, where it can't have a header, so it is
  // written as `key = {}` through its parent.
  TableRef parent(doc_, TablePath(path_.begin(), path_.end() - 1));
  return parent.set(path_.back().key, toml::table{});
}

// Changes as little as it can: keys absent from `value` are removed, equal ones keep their text,
// and tables are compared key by key through recursion. Any failure on the way brings back the
// tree as it was before the call.
EditResult<> TableRef::assign(const toml::table& value) {
  Cst& d = *doc_->cst_;
  Cst before = d;
  auto fail = [&](EditError e) -> EditResult<> {
    d = std::move(before);
    return std::unexpected(std::move(e));
  };
  auto root = values_of(d);
  if (auto ok = check_table(root, path_); !ok) return ok;
  auto w = walk(root, path_);
  // check_table has passed, so a node that exists is a table and as_table() isn't null.
  toml::table current = w.node != nullptr ? *w.node->as_table() : toml::table{};
  for (const auto& [k, _] : current) {
    if (!value.contains(k.str())) {
      if (auto r = remove(k.str()); !r) return fail(r.error());
    }
  }
  auto hp = header_paths(d);
  // Whether `[[key]]` sections can be written for this table: it is the root, doesn't exist yet or
  // has a header. Otherwise arrays of tables are written as inline values.
  bool header_form =
      path_.empty() || w.node == nullptr ||
      std::any_of(hp.begin() + 1, hp.end(), [&](const TablePath& h) { return h == path_; });
  for (const auto& [k, v] : value) {
    std::string key(k.str());
    const toml::node* cur = current.get(key);
    // Compares the canonical text, so a value spelled 0x10 in the file is left alone when the new
    // value is 16, while 1 and 1.0 count as different.
    if (cur != nullptr && format_value(*cur) == format_value(v)) continue;
    EditResult<> r;
    if (v.is_table() && (cur == nullptr || cur->is_table())) {
      auto sub = table(key);
      if (!sub) return fail(sub.error());
      r = sub->assign(*v.as_table());
      // Assigning an empty table to a missing one writes nothing, so the table itself has to be
      // made here.
      if (r && v.as_table()->empty()) r = sub->ensure();
    } else if (const auto* arr = v.as_array();
               arr != nullptr && header_form && !arr->empty() && arr->is_array_of_tables() &&
               !find_kv(key_values(d, header_paths(d)), child(path_, key)) &&
               (cur == nullptr || cur->is_array())) {
      auto aot = array_of_tables(key);
      if (!aot) return fail(aot.error());
      std::size_t have = aot->size();
      // Surplus elements go from the end, which leaves the indices of the others as they were.
      // Below, the first `have` elements are updated and the rest are added.
      while (have > arr->size()) {
        if (r = aot->erase(--have); !r) return fail(r.error());
      }
      for (std::size_t i = 0; i < arr->size() && r; ++i) {
        if (i < have) {
          auto el = aot->at(i);
          r = el.assign(*arr->get(i)->as_table());
        } else {
          auto el = aot->push_back();
          if (!el) return fail(el.error());
          r = el->assign(*arr->get(i)->as_table());
        }
      }
    } else {
      r = set(key, v);
    }
    if (!r) return fail(r.error());
  }
  return {};
}

EditResult<> TableRef::rename(std::string_view from, std::string_view to) {
  Cst& d = *doc_->cst_;
  auto root = values_of(d);
  if (auto ok = check_table(root, path_); !ok) return ok;
  auto source = child(path_, from);
  auto target = child(path_, to);
  if (walk(root, source).node == nullptr)
    return std::unexpected(EditError{EditError::Kind::Missing, path_text(source)});
  // Comes after the check above, so renaming a missing key to itself is still an error.
  if (from == to) return {};
  if (walk(root, target).node != nullptr)
    return std::unexpected(EditError{EditError::Kind::Exists, path_text(target)});
  auto hp = header_paths(d);
  std::size_t at_index = path_.size();
  KeySeg renamed{"", format_key(to), std::string(to), ""};
  // Replaces the name alone; the spacing around the part stays.
  auto rename_seg = [&](KeySeg& seg) {
    seg.raw = renamed.raw;
    seg.name = renamed.name;
  };
  for (const auto& l : key_values(d, hp)) {
    // One table can be spelled in several lines and headers, and this loop covers the pairs. When
    // base lies past the renamed step, the name isn't in this pair's key but in its header or an
    // outer entry, which are handled on their own.
    if (!covers(source, l.path) || l.base > at_index) continue;
    auto& key = *at(d, l).key;
    // For b in table a, the line `b.c = 1` under `[a]` has base 1, so part 0 is renamed. Under
    // `[a.b]` the base is 2, and the header's part 1 is renamed below instead.
    std::size_t j = at_index - l.base;
    if (j < key.size()) rename_seg(key[j]);
  }
  for (std::size_t s = 1; s < hp.size(); ++s) {
    if (covers(source, hp[s])) rename_seg(d.sections[s].header->key[at_index]);
  }
  return {};
}

EditResult<> TableRef::move(std::string_view key, const TableRef& dest, std::string_view new_key) {
  Cst& d = *doc_->cst_;
  auto root = values_of(d);
  if (auto ok = check_table(root, path_); !ok) return ok;
  // The destination is looked up in this document's tree, so `dest` has to belong to the same
  // document.
  if (auto ok = check_table(root, dest.path_); !ok) return ok;
  auto source = child(path_, key);
  auto target = child(dest.path_, new_key);
  if (source == target) return {};
  auto w = walk(root, source);
  if (w.node == nullptr)
    return std::unexpected(EditError{EditError::Kind::Missing, path_text(source)});
  if (walk(root, target).node != nullptr)
    return std::unexpected(EditError{EditError::Kind::Exists, path_text(target)});
  // A table can't go into itself: moving a to a.b.x would erase the destination along with the
  // source.
  if (is_prefix(source, dest.path_))
    return std::unexpected(EditError{EditError::Kind::Unsupported, path_text(target)});
  Cst before = d;
  auto l = find_kv(key_values(d, header_paths(d)), source);
  EditResult<> r;
  if (l && l->inner.empty()) {
    // A line: it travels with its comment lines and its trailing comment.
    auto& items = d.sections[l->section].items;
    std::size_t from = comments_above(items, l->item);
    // Copied before the erase, which takes the comment lines away together with the pair.
    std::vector<Item> comments(items.begin() + static_cast<std::ptrdiff_t>(from),
                               items.begin() + static_cast<std::ptrdiff_t>(l->item));
    KeyValue kv = std::get<KeyValue>(items[l->item]);
    erase_kv(d, *l);
    r = insert_entry(d, dest.path_, new_key, std::move(kv.value), std::move(kv.trailer),
                     std::move(comments));
  } else if (l) {
    // An entry of an inline table has no comment lines of its own, so the value alone is taken
    // along, in its own layout.
    Value v = *at(d, *l).value;
    erase_kv(d, *l);
    r = insert_entry(d, dest.path_, new_key, std::move(v));
  } else {
    toml::table t = *w.node->as_table();
    erase_all(d, source);
    TableRef to(dest.doc_, target);
    r = to.assign(t);
    if (r && t.empty()) r = to.ensure();
  }
  // The source has been erased by now, so a refused insert has to bring it back.
  if (!r) d = std::move(before);
  return r;
}

// ---------------------------------------------------------- arrays of tables

std::size_t ArrayOfTables::size() const {
  // Counts in the parsed values, so an array written with brackets is counted as well as one made
  // of sections.
  auto root = values_of(*doc_->cst_);
  auto w = walk(root, path_);
  if (w.node == nullptr || !w.node->is_array()) return 0;
  return w.node->as_array()->size();
}

TableRef ArrayOfTables::at(std::size_t index) const {
  TablePath p = path_;
  // The index isn't checked against size(); one past the end names an element that doesn't exist.
  p.back().index = index;
  return TableRef(doc_, std::move(p));
}

EditResult<TableRef> ArrayOfTables::push_back() {
  Cst& d = *doc_->cst_;
  auto hp = header_paths(d);
  // TOML doesn't let `[[key]]` extend an array that was written as a value.
  if (find_kv(key_values(d, hp), path_))
    return std::unexpected(EditError{EditError::Kind::Unsupported, path_text(path_)});
  TablePath parent(path_.begin(), path_.end() - 1);
  bool parent_ok = parent.empty() || std::any_of(hp.begin() + 1, hp.end(),
                                                 [&](const TablePath& h) { return h == parent; });
  // The parent exists but has no header of its own, so this is refused; a parent that doesn't
  // exist at all is fine. The parsed table ends with this expression, so the node is just compared
  // with null.
  if (!parent_ok && walk(values_of(d), parent).node != nullptr)
    return std::unexpected(EditError{EditError::Kind::Unsupported, path_text(path_)});
  std::size_t n = size();
  std::size_t pos;
  // The new element goes after the last one and the tables under it: with `[[a]]`, `[a.x]` and
  // `[b]` it gets index 3, just before `[b]`. Placed earlier, it would take `[a.x]` over.
  if (n > 0) {
    TablePath last = path_;
    last.back().index = n - 1;
    pos = 0;
    for (std::size_t s = 1; s < hp.size(); ++s)
      if (is_prefix(last, hp[s])) pos = s + 1;
  } else {
    pos = header_position(d, hp, path_);
  }
  insert_header(d, path_, true, pos);
  // `n` was counted before the insert, so it is the index of the new element.
  return at(n);
}

EditResult<> ArrayOfTables::erase(std::size_t index) {
  if (index >= size()) {
    TablePath p = path_;
    p.back().index = index;
    return std::unexpected(EditError{EditError::Kind::Missing, path_text(p)});
  }
  TablePath p = path_;
  p.back().index = index;
  // The index in the path limits this to one element and the tables under it. The elements behind
  // it move down by one, so a TableRef held for one of them now means its neighbour.
  erase_all(*doc_->cst_, p);
  return {};
}

// --------------------------------------------------------------- formatting

namespace {

void format_string(std::string_view s, std::string& out) {
  out += '"';
  for (char ch : s) {
    // Searches the table of decode_basic the other way round, so that a string written here reads
    // back the same.
    auto it = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                           [&](const auto& p) { return p.second == ch; });
    if (it != std::end(kEscapes)) {
      out += '\\';
      out += it->first;
    } else if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(ch)));
    } else {
      out += ch;
    }
  }
  out += '"';
}

template <class T>
std::string streamed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Writes a value on a single line, nested ones included. Strings have their newlines escaped, so
// the result fits into an inline table too.
void format_node(const toml::node& n, std::string& out) {
  switch (n.type()) {
    case toml::node_type::string: format_string(n.as_string()->get(), out); return;
    case toml::node_type::integer: out += fmt::format("{}", n.as_integer()->get()); return;
    case toml::node_type::floating_point: {
      double v = n.as_floating_point()->get();
      if (std::isnan(v)) {
        out += std::signbit(v) ? "-nan" : "nan";
      } else if (std::isinf(v)) {
        out += v > 0 ? "inf" : "-inf";
      } else {
        std::string s = fmt::format("{}", v);
        // A whole number such as 3.0 is printed as "3", which TOML would read back as an integer,
        // so ".0" is added. Forms like 1e+20 are floats already.
        if (s.find_first_of(".eE") == std::string::npos) s += ".0";
        out += s;
      }
      return;
    }
    case toml::node_type::boolean: out += n.as_boolean()->get() ? "true" : "false"; return;
    case toml::node_type::date: out += streamed(*n.as_date()); return;
    case toml::node_type::time: out += streamed(*n.as_time()); return;
    case toml::node_type::date_time: out += streamed(*n.as_date_time()); return;
    case toml::node_type::array: {
      out += '[';
      bool first = true;
      for (const auto& e : *n.as_array()) {
        if (!first) out += ", ";
        first = false;
        format_node(e, out);
      }
      out += ']';
      return;
    }
    case toml::node_type::table: {
      const auto& t = *n.as_table();
      if (t.empty()) {
        out += "{}";
        return;
      }
      out += "{ ";
      bool first = true;
      // Entries come in the key order of toml::table, which is sorted, so equal tables give equal
      // text; assign() compares values this way.
      for (const auto& [k, v] : t) {
        if (!first) out += ", ";
        first = false;
        out += format_key(k.str());
        out += " = ";
        format_node(v, out);
      }
      out += " }";
      return;
    }
    case toml::node_type::none: return;
  }
}

}  // namespace

std::string format_value(const toml::node& value) {
  std::string out;
  format_node(value, out);
  return out;
}

std::string format_key(std::string_view key) {
  // The empty key is tested on its own because all_of is true for it, yet it has to be written as
  // `""`. A key such as `a b` is written in quotes.
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char))
    return std::string(key);
  std::string out;
  format_string(key, out);
  return out;
}

}  // namespace nolvi::kernel::config
