/*
 * Rebuilds a rendered HTML, SVG or MathML fragment as new markup and offers two coarse text tests
 * that need no parsing. `clean_markup` gives the fragment to a `Cleaner`, which pulls tokens from
 * a `Tokenizer` and writes a tag when the allow-list of the requested kind has its name. The token
 * reader is shared state: dropping an element or reading a style element consumes tokens from it,
 * so the main loop resumes after the skipped part. Entities are decoded once while reading and
 * text is escaped again while writing, so the checks in between see decoded values.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/features/export/fulfil/validate/validate.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace nolvi::features::page_export::validate {

namespace {

// ASCII only and independent of the locale, so the bytes of a UTF-8 sequence stay as they are and
// a lowered copy is as long as its source.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Zero, the surrogates and anything above 0x10ffff become U+FFFD, so `&#0;` and `&#xD800;` both
// give the replacement character.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
  text::append_utf8(out, static_cast<char32_t>(cp));
}

// Every url( target in the lower-cased text is a data: address or a fragment.
bool urls_local(std::string_view low) {
  for (std::size_t at = low.find("url("); at != std::string_view::npos;
       at = low.find("url(", at + 4)) {
    // Skips the four bytes of "url(", then white space, then quotes: `url( '#a')` leaves `#a')`.
    // The beginning of the target alone decides, so its end is not looked for.
    std::string_view target = low.substr(at + 4);
    while (!target.empty() && is_space(target.front())) target.remove_prefix(1);
    while (!target.empty() && (target.front() == '"' || target.front() == '\'')) {
      target.remove_prefix(1);
    }
    if (!target.starts_with("data:") && !target.starts_with('#')) return false;
  }
  return true;
}

Token token(Token::Kind kind) {
  Token t;
  t.kind = kind;
  return t;
}

}  // namespace

bool is_safe_svg(std::string_view text) {
  while (!text.empty()) {
    char32_t cp = 0;
    // White space outside ASCII takes several bytes, so a whole code point is decoded at a time
    // and `n` is the number of bytes to drop.
    std::size_t n = text::decode_utf8(text, 0, cp);
    if (!text::is_white_space(cp)) break;
    text.remove_prefix(n);
  }
  std::string low = lowered(text);
  if (low.size() <= 3) return false;
  return low.starts_with("<svg") && low.find("<script") == std::string::npos;
}

bool stylesheet_passes(std::string_view css) {
  std::string low = lowered(css);
  // An HTML style element ends at the first such end tag, even when it stands inside a CSS string
  // or comment.
  if (low.find("</style") != std::string::npos) return false;
  if (low.find("@import") != std::string::npos) return false;
  return urls_local(low);
}

// Makes one pass and does not look again at what it wrote, so `&amp;lt;` gives the text `&lt;` and
// not `<`. An `&` that starts no known reference is copied as it stands.
std::string decode_entities(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 6> kNamed = {
      {{"amp;", '&'},
       {"lt;", '<'},
       {"gt;", '>'},
       {"quot;", '"'},
       {"apos;", '\''},
       {"nbsp;", 0xa0}}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    std::string_view rest = text.substr(i + 1);
    if (rest.starts_with('#')) {
      bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      std::size_t j = hex ? 2 : 1;
      std::uint64_t cp = 0;
      std::size_t digits = 0;
      for (; j < rest.size(); ++j, ++digits) {
        const char c = rest[j];
        const int d = hex ? nolvi::text::hex_digit_value(c) : (c >= '0' && c <= '9') ? c - '0' : -1;
        if (d < 0) break;
        // Capped at 0x110000, one past the last code point, so a long run of digits can neither
        // overflow nor wrap round to a valid character. `append_code_point` turns the capped value
        // into U+FFFD.
        cp =
            std::min<std::uint64_t>(cp * (hex ? 16 : 10) + static_cast<std::uint64_t>(d), 0x110000);
      }
      if (digits > 0) {
        // The semicolon after a number is optional and consumed only if present. For `&#x41;` `j`
        // ends at 5, so `i` moves on by 6, the length of the reference.
        if (j < rest.size() && rest[j] == ';') ++j;
        append_code_point(out, static_cast<std::uint32_t>(cp));
        i += 1 + j;
        continue;
      }
    } else {
      bool matched = false;
      for (const auto& [name, cp] : kNamed) {
        // The names include their semicolon and are matched in exact case, so `&lt` without one
        // and `&LT;` both stay text.
        if (rest.starts_with(name)) {
          append_code_point(out, cp);
          i += 1 + name.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out += text[i++];
  }
  return out;
}

// ---- Tokenizer ----

std::optional<Token> Tokenizer::next() {
  if (pos_ >= text_.size()) return std::nullopt;
  if (text_[pos_] == '<') {
    std::string_view rest = text_.substr(pos_);
    // Comments and CDATA must be tested before the general `<!` case below, which would end them
    // at the first `>`.
    if (rest.starts_with("<!--")) {
      std::size_t end = text_.find("-->", pos_ + 4);
      pos_ = end == std::string_view::npos ? text_.size() : end + 3;
      return token(Token::Kind::Comment);
    }
    if (rest.starts_with("<![CDATA[")) {
      std::size_t end = text_.find("]]>", pos_);
      pos_ = end == std::string_view::npos ? text_.size() : end + 3;
      return token(Token::Kind::Declaration);
    }
    if (rest.starts_with("<!") || rest.starts_with("<?")) {
      std::size_t end = text_.find('>', pos_);
      pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      return token(Token::Kind::Declaration);
    }
    // A `<` opens a tag only before a letter, or before `/` and a letter. Otherwise, as in `1 <
    // 2`, it is read as text below.
    bool end_tag = rest.size() > 2 && rest[1] == '/' && is_alpha(rest[2]);
    if (end_tag || (rest.size() > 1 && is_alpha(rest[1]))) {
      auto tag = read_tag();
      // Moving to the end makes later calls return nothing as well.
      if (!tag) pos_ = text_.size();
      return tag;
    }
  }
  // Text up to the next "<" that may open markup.
  std::size_t end = pos_ + 1;
  while (end < text_.size() && text_[end] != '<') ++end;
  // The token holds at least one byte even when it begins with a `<` that opens nothing, so
  // reading moves on. `a < b` comes out as two text tokens, `a ` and `< b`.
  Token t = token(Token::Kind::Text);
  t.text = decode_entities(text_.substr(pos_, end - pos_));
  pos_ = end;
  return t;
}

// `next` has already seen `<` and a letter, or `</` and a letter, so the first bytes are indexed
// without a check. `pos_` moves only once the closing `>` is found; an empty result means the text
// ran out first.
std::optional<Token> Tokenizer::read_tag() {
  std::size_t i = pos_ + 1;
  Token t = token(Token::Kind::StartTag);
  if (text_[i] == '/') {
    t.kind = Token::Kind::EndTag;
    ++i;
  }
  std::size_t name_start = i;
  while (i < text_.size() && !is_space(text_[i]) && text_[i] != '/' && text_[i] != '>') ++i;
  t.name = std::string(text_.substr(name_start, i - name_start));
  for (;;) {
    while (i < text_.size() && (is_space(text_[i]) || text_[i] == '/')) {
      // Only a slash directly before `>` marks the tag as self-closing; elsewhere, as in `<g /
      // id="a">`, it merely separates.
      if (text_[i] == '/' && i + 1 < text_.size() && text_[i + 1] == '>') {
        t.self_closing = true;
      }
      ++i;
    }
    if (i >= text_.size()) return std::nullopt;
    if (text_[i] == '>') {
      pos_ = i + 1;
      if (t.kind == Token::Kind::EndTag) {
        t.attributes.clear();
        t.self_closing = false;
      }
      return t;
    }
    t.self_closing = false;
    // Takes the first byte whatever it is, so a stray `=` or quote starts a name instead of
    // stalling the loop. `valid_attribute_name` refuses such a name later.
    std::size_t an = i++;
    while (i < text_.size() && !is_space(text_[i]) && text_[i] != '/' && text_[i] != '>' &&
           text_[i] != '=') {
      ++i;
    }
    Attribute a;
    a.name = std::string(text_.substr(an, i - an));
    // White space may stand before the `=`, so `j` looks ahead while `i` stays behind the name: `a
    // = 1` is one attribute, `a b` is two bare ones.
    std::size_t j = i;
    while (j < text_.size() && is_space(text_[j])) ++j;
    if (j < text_.size() && text_[j] == '=') {
      ++j;
      while (j < text_.size() && is_space(text_[j])) ++j;
      if (j >= text_.size()) return std::nullopt;
      if (text_[j] == '"' || text_[j] == '\'') {
        std::size_t close = text_.find(text_[j], j + 1);
        if (close == std::string_view::npos) return std::nullopt;
        a.value = decode_entities(text_.substr(j + 1, close - j - 1));
        i = close + 1;
      } else {
        // An unquoted value runs to white space or `>` and keeps its slashes: `<use href=#a/>` has
        // the value `#a/` and is not self-closing.
        std::size_t v = j;
        while (j < text_.size() && !is_space(text_[j]) && text_[j] != '>') ++j;
        a.value = decode_entities(text_.substr(v, j - v));
        i = j;
      }
    }
    t.attributes.push_back(std::move(a));
  }
}

// Searches the bytes instead of reading tokens, since tags inside raw text are not tags.
// `lower_name` must already be in lower case.
void Tokenizer::skip_raw_text(std::string_view lower_name) {
  for (std::size_t at = text_.find("</", pos_); at != std::string_view::npos;
       at = text_.find("</", at + 2)) {
    std::string_view rest = text_.substr(at + 2);
    if (rest.size() < lower_name.size()) break;
    if (lowered(rest.substr(0, lower_name.size())) != lower_name) continue;
    // The name has to end here: for `script`, `</scripts>` is passed over while `</SCRIPT >` is
    // taken.
    std::size_t after = at + 2 + lower_name.size();
    if (after < text_.size() && !is_space(text_[after]) && text_[after] != '>' &&
        text_[after] != '/') {
      continue;
    }
    std::size_t close = text_.find('>', after);
    pos_ = close == std::string_view::npos ? text_.size() : close + 1;
    return;
  }
  pos_ = text_.size();
}

// ---- The allow-lists ----

namespace {

// Kept in lower case because names are lowered before the lookup: `linearGradient` is found as
// `lineargradient`.
constexpr std::string_view kSvgElements[] = {"svg",
                                             "g",
                                             "path",
                                             "rect",
                                             "circle",
                                             "ellipse",
                                             "line",
                                             "polyline",
                                             "polygon",
                                             "text",
                                             "tspan",
                                             "textpath",
                                             "defs",
                                             "marker",
                                             "style",
                                             "title",
                                             "desc",
                                             "use",
                                             "symbol",
                                             "clippath",
                                             "mask",
                                             "lineargradient",
                                             "radialgradient",
                                             "stop",
                                             "pattern",
                                             "filter",
                                             "feblend",
                                             "fecolormatrix",
                                             "fecomposite",
                                             "fedropshadow",
                                             "feflood",
                                             "fegaussianblur",
                                             "femerge",
                                             "femergenode",
                                             "femorphology",
                                             "feoffset"};

constexpr std::string_view kMathMlElements[] = {
    "math",     "semantics", "annotation", "mrow",          "mi",
    "mn",       "mo",        "ms",         "mtext",         "mspace",
    "mfrac",    "msqrt",     "mroot",      "msub",          "msup",
    "msubsup",  "munder",    "mover",      "munderover",    "mtable",
    "mtr",      "mtd",       "mlabeledtr", "mpadded",       "mphantom",
    "menclose", "mstyle",    "merror",     "mmultiscripts", "mprescripts",
    "none"};

// Elements whose content a browser reads as raw text outside SVG and MathML.
constexpr std::string_view kRawTextElements[] = {"script",  "style",    "iframe",   "xmp",
                                                 "noembed", "noframes", "noscript", "textarea",
                                                 "title",   "plaintext"};

// Elements that never hold content outside SVG and MathML.
constexpr std::string_view kVoidElements[] = {"area", "base",  "br",     "col",   "embed",
                                              "hr",   "img",   "image",  "input", "link",
                                              "meta", "param", "source", "track", "wbr"};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view name) {
  return std::ranges::find(list, name) != std::end(list);
}

// Names are written out without escaping, so characters that could end the name or the tag, such
// as white space, quotes, `=` and `>`, must be refused here.
bool valid_attribute_name(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':' || c == '.';
  });
}

// Inline style, and an SVG style element's text: the math sheet's rules, and
// no CSS escape, which could spell "url(" past them.
bool style_passes(std::string_view css) {
  return css.find('\\') == std::string_view::npos && stylesheet_passes(css);
}

// Attribute values are written in double quotes, so a single quote needs no escape, and a double
// quote needs one only when `attribute` is set.
void escape_into(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

// An element whose start tag is written and whose end tag is still owed. The end tag repeats the
// written spelling, while comparisons use `low`.
struct Open {
  std::string name;  // as written
  std::string low;
  bool foreign;  // svg or MathML: self-closing tags are honoured inside
};

// Good for one `run`, which moves the result out. The tokenizer holds a view, so the fragment must
// outlive this object.
class Cleaner {
 public:
  Cleaner(std::string_view fragment, MarkupKind kind) : tokens_(fragment), kind_(kind) {}

  // Text goes into the markup escaped and into `text` decoded. Elements still open when the input
  // ends are closed, so `<span>a` becomes `<span>a</span>`.
  CleanMarkup run() {
    while (auto t = tokens_.next()) {
      switch (t->kind) {
        case Token::Kind::Text:
          escape_into(out_.markup, t->text, false);
          out_.text += t->text;
          break;
        case Token::Kind::StartTag: start(*t); break;
        case Token::Kind::EndTag: end(lowered(t->name)); break;
        default: break;  // comments, declarations, CDATA
      }
    }
    while (!open_.empty()) close_top();
    return std::move(out_);
  }

 private:
  bool inside(std::string_view low) const {
    return std::ranges::any_of(open_, [&](const Open& o) { return o.low == low; });
  }
  bool in_foreign() const { return !open_.empty() && open_.back().foreign; }

  // The parts of SVG and MathML count only while their root element is open, so a `path` outside
  // `svg` is refused. In math, a `span` is refused once the innermost open element is foreign.
  bool allowed(std::string_view low) const {
    bool svg = low == "svg" || (listed(kSvgElements, low) && inside("svg"));
    switch (kind_) {
      case MarkupKind::Highlight: return low == "span";
      case MarkupKind::Math:
        return (low == "span" && !in_foreign()) || low == "math" || svg ||
               (listed(kMathMlElements, low) && inside("math"));
      case MarkupKind::Diagram: return svg;
    }
    return false;
  }

  // Drops the element that `t` opens, with everything up to its end tag.
  void drop(const Token& t, std::string_view low) {
    // In SVG and MathML, and on the `svg` and `math` tags themselves, the slash closes the
    // element, so nothing is left to skip. HTML ignores it, so `<div/>` goes on to the search for
    // `</div>` below.
    if (t.self_closing && in_foreign_after(low)) return;
    // A void element has no end tag, and searching for one would swallow the rest of the fragment.
    if (!in_foreign() && listed(kVoidElements, low)) return;
    if (low == "script" || (!in_foreign() && listed(kRawTextElements, low))) {
      tokens_.skip_raw_text(low);
      return;
    }
    // Counts nested elements of the same name: in `<div><div></div>x</div>y` the depth goes 1, 2,
    // 1, 0 and only `y` is left. With no matching end tag, the rest of the fragment is dropped.
    std::size_t depth = 1;
    while (auto u = tokens_.next()) {
      if (u->kind == Token::Kind::StartTag && lowered(u->name) == low && !u->self_closing) {
        ++depth;
      } else if (u->kind == Token::Kind::EndTag && lowered(u->name) == low && --depth == 0) {
        return;
      }
    }
  }

  bool in_foreign_after(std::string_view low) const {
    return in_foreign() || low == "svg" || low == "math";
  }

  void start(const Token& t) {
    std::string low = lowered(t.name);
    if (!allowed(low)) return drop(t, low);
    // Split off before anything is written, as the content must be read before it is known whether
    // the element stays.
    if (low == "style") return style_element(t);
    // `svg` and `math` count as foreign themselves, and the elements inside them inherit this
    // through `in_foreign`.
    bool foreign = in_foreign_after(low);
    out_.markup += '<';
    out_.markup += t.name;
    std::vector<std::string> seen;
    for (const Attribute& a : t.attributes) {
      std::string name = lowered(a.name);
      if (!keep_attribute(name, a.value)) continue;
      // The first kept attribute of a name wins, letter case ignored. Refused ones are not
      // remembered, so of `href="x" href="#a"` the second is written.
      if (std::ranges::find(seen, name) != seen.end()) continue;
      seen.push_back(name);
      out_.markup += ' ';
      out_.markup += a.name;
      out_.markup += "=\"";
      if (a.value) escape_into(out_.markup, *a.value, true);
      out_.markup += '"';
    }
    if (t.self_closing && foreign) {
      out_.markup += "/>";
      return;
    }
    out_.markup += '>';
    if (t.self_closing) {
      // HTML gives the slash on a `span` no meaning, so `<span/>` is written as `<span></span>`.
      // It is closed already and must not go on the stack.
      out_.markup += "</" + t.name + ">";
      return;
    }
    open_.push_back({t.name, std::move(low), foreign});
  }

  // Expects `name` in lower case. The tests use a decoded, lowered value, while `start` writes the
  // value's own letter case. Links accept fragments only, so `href="data:x"` goes, whereas
  // `fill="url(#a)"` stays.
  bool keep_attribute(const std::string& name, const std::optional<std::string>& value) const {
    if (!valid_attribute_name(name) || name.starts_with("on")) return false;
    if (kind_ == MarkupKind::Highlight) return name == "class";
    std::string v = value ? lowered(*value) : std::string();
    if (name == "href" || name == "src" || name.ends_with(":href")) return v.starts_with('#');
    if (name == "style") return style_passes(v);
    return urls_local(v);
  }

  // An SVG style element: kept when its content is text alone and passes
  // the style rules; written as escaped text, which SVG reads back as is.
  void style_element(const Token& t) {
    if (t.self_closing) return;
    std::string css;
    bool text_only = true;
    std::size_t depth = 1;
    // Reads on to the matching end tag even once the content is known to be unfit, so that none of
    // it reaches the main loop.
    while (auto u = tokens_.next()) {
      if (u->kind == Token::Kind::Text) {
        css += u->text;
        continue;
      }
      std::string low = u->kind == Token::Kind::Comment ? "" : lowered(u->name);
      if (u->kind == Token::Kind::EndTag && low == "style" && --depth == 0) break;
      if (u->kind == Token::Kind::StartTag && low == "style" && !u->self_closing) ++depth;
      text_only = false;
    }
    if (!text_only || !style_passes(css)) return;
    // The tag's own attributes are left out.
    out_.markup += '<' + t.name + '>';
    escape_into(out_.markup, css, false);
    out_.markup += "</" + t.name + '>';
  }

  // Closes the innermost element of that name and whatever was opened inside it. With `svg`, `g`
  // and `path` open, `</g>` gives `keep` = 3 - 1 - 1 = 1, so `path` and `g` are closed and `svg`
  // stays.
  void end(const std::string& low) {
    auto at =
        std::find_if(open_.rbegin(), open_.rend(), [&](const Open& o) { return o.low == low; });
    if (at == open_.rend()) return;  // nothing of ours to close
    std::size_t keep = open_.size() - static_cast<std::size_t>(at - open_.rbegin()) - 1;
    while (open_.size() > keep) close_top();
  }

  void close_top() {
    out_.markup += "</" + open_.back().name + '>';
    open_.pop_back();
  }

  Tokenizer tokens_;
  MarkupKind kind_;
  std::vector<Open> open_;
  CleanMarkup out_;
};

}  // namespace

CleanMarkup clean_markup(std::string_view fragment, MarkupKind kind) {
  return Cleaner(fragment, kind).run();
}

}  // namespace nolvi::features::page_export::validate
