#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The checks every rendered artifact passes before an export uses it: the
// front end's markup is untrusted. `is_safe_svg` and `stylesheet_passes`
// are the first, coarse tests; `clean_markup` then reads the fragment with a
// small HTML/SVG tokenizer and writes back only what an allow-list of ours
// keeps, every text and attribute value escaped again, so what comes out
// can hold no script, event handler, outside address or foreign content,
// however the input was spelled.
//
//   if (!validate::is_safe_svg(svg)) refuse();
//   auto clean = validate::clean_markup(svg, validate::MarkupKind::Diagram);
//
// Its source needs only the standard library and the text library, so the
// fuzz target builds it on its own.
namespace nolvi::features::page_export::validate {

// Begins with "<svg" after leading white space, ASCII case ignored, and
// holds no "<script" anywhere.
bool is_safe_svg(std::string_view text);

// The math style sheet's rules, on a lower-cased copy: no "</style", no
// "@import", and every url( target a data: address or a "#" fragment
// (quotes and leading white space skipped; an empty target fails).
bool stylesheet_passes(std::string_view css);

// ---- Tokenizer ----

struct Attribute {
  std::string name;                  // as written
  std::optional<std::string> value;  // entities decoded; none when written bare
};

struct Token {
  enum class Kind : std::uint8_t { Text, StartTag, EndTag, Comment, Declaration };
  Kind kind = Kind::Text;
  std::string name;  // tags: as written
  std::vector<Attribute> attributes;
  bool self_closing = false;
  std::string text;  // Text: entities decoded
};

// A pull reader over one fragment. A tag left unfinished at the end of the
// text is dropped with everything after it, as a browser drops it.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}
  std::optional<Token> next();
  // Skips the raw content of an element such as script up to and with its
  // end tag ("</name", any case), or to the end.
  void skip_raw_text(std::string_view lower_name);

 private:
  std::optional<Token> read_tag();
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Entities decoded: numeric ones, and amp, lt, gt, quot, apos and nbsp.
std::string decode_entities(std::string_view text);

// ---- The allow-lists ----

enum class MarkupKind : std::uint8_t {
  Highlight,  // span with class, and text
  Math,       // KaTeX's HTML with its MathML and SVG
  Diagram,    // one SVG drawing
};

struct CleanMarkup {
  std::string markup;  // what was kept, written again
  std::string text;    // the kept character data, decoded
};

CleanMarkup clean_markup(std::string_view fragment, MarkupKind kind);

}  // namespace nolvi::features::page_export::validate
