/*
 * Turns spoken punctuation in transcript segments into real marks and paragraph breaks, and makes
 * the text plain enough to stand in a Markdown note. apply_spoken_punctuation picks a phrase table
 * by language and feeds the segments to one Rewriter in order. take() cuts a segment into word
 * tokens, matches phrases and builds pieces, which emit() turns into output segments with
 * estimated times. A pending capital or paragraph start carries over to the next segment, so the
 * order of calls matters. finish() runs last and passes the text through sanitise_text.
 */
#include <algorithm>

#include "client/features/voice/transcribe/transcribe.hpp"
#include "markdown/inline.hpp"
#include "markdown/parse.hpp"
#include "text/case.hpp"
#include "text/text.hpp"

namespace nolvi::features::voice::transcribe::dictation {
namespace {

using enum PhraseGuard;

// The French marks open with U+202F NARROW NO-BREAK SPACE, as French
// typography sets them.
constexpr SpokenPhrase kEnglish[] = {
    {"full stop", ".", Always},
    {"period", ".", FullStop},
    {"comma", ",", Numbers},
    {"semicolon", ";", Always},
    {"question mark", "?", Always},
    {"exclamation mark", "!", Always},
    {"new paragraph", std::nullopt, Always},
    {"new line", std::nullopt, Always},
    {"newline", std::nullopt, Always},
};
// Several phrases here begin with "punto"; match() prefers the longest, so "punto y coma" is not
// cut short. An entry without a mark starts a new paragraph.
constexpr SpokenPhrase kSpanish[] = {
    {"punto", ".", FullStop},
    {"coma", ",", Numbers},
    {"punto y coma", ";", Always},
    {"signo de interrogación", "?", Always},
    {"signo de exclamación", "!", Always},
    {"nuevo párrafo", std::nullopt, Always},
    {"punto y aparte", std::nullopt, Always},
    {"nueva línea", std::nullopt, Always},
};
// The plain apostrophe also matches the typographic one, because normalise_word maps both to the
// same character. is_word_char keeps "d'interrogation" together as one word.
constexpr SpokenPhrase kFrench[] = {
    {"point", ".", FullStop},
    {"virgule", ",", Numbers},
    {"point virgule", "\u202F;", Always},
    {"point d'interrogation", "\u202F?", Always},
    {"point d'exclamation", "\u202F!", Always},
    {"nouveau paragraphe", std::nullopt, Always},
    {"à la ligne", std::nullopt, Always},
};
// Capitals do not matter: table words and transcript words are both lower-cased before they are
// compared.
constexpr SpokenPhrase kGerman[] = {
    {"Punkt", ".", FullStop},
    {"Komma", ",", Numbers},
    {"Semikolon", ";", Always},
    {"Fragezeichen", "?", Always},
    {"Ausrufezeichen", "!", Always},
    {"neuer Absatz", std::nullopt, Always},
    {"neue Zeile", std::nullopt, Always},
};

bool is_numeric(char32_t c) { return text::is_alphanumeric(c) && !text::is_letter(c); }
bool is_letter_or_digit(char32_t c) { return text::is_alphabetic(c) || is_numeric(c); }
bool is_word_char(char32_t c) { return is_letter_or_digit(c) || c == U'\'' || c == 0x2019; }
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
bool is_trailing_mark(char32_t c) {
  return c == U'.' || c == U',' || c == U';' || c == U':' || c == U'!' || c == U'?' || c == 0x2026;
}
bool is_sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

char32_t char_at(std::string_view s, std::size_t pos, std::size_t& len) {
  char32_t c = 0;
  len = text::decode_utf8(s, pos, c);
  return c;
}

// Needs text that is not empty. For the French question mark, which opens with a space, it gives
// "?", so that mark counts as a sentence end too.
char32_t last_char(std::string_view s) {
  char32_t c = 0;
  text::decode_utf8(s, s.size() - text::prev_char_len(s, s.size()), c);
  return c;
}

// Full lower-casing, the typographic apostrophe read as the plain one.
std::string normalise_word(std::string_view word) {
  std::string lower = text::to_lower_full(word);
  std::string out;
  for (std::size_t i = 0; i < lower.size();) {
    std::size_t len = 0;
    const char32_t c = char_at(lower, i, len);
    if (c == 0x2019) {
      out.push_back('\'');
    } else {
      out.append(lower, i, len);
    }
    i += len;
  }
  return out;
}

// word serves for comparing, start and end for cutting. They are byte offsets into the original
// text, end exclusive, since normalising can change a word's length.
struct Token {
  std::string word;  // normalised
  std::size_t start = 0;
  std::size_t end = 0;
};

// Splits at characters other than letters, digits and apostrophes. "new-line." gives "new" at 0 to
// 3 and "line" at 4 to 8; the hyphen is left for match() to judge.
std::vector<Token> tokenise(std::string_view s) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    if (!is_word_char(char_at(s, i, len))) {
      i += len;
      continue;
    }
    const std::size_t start = i;
    while (i < s.size() && is_word_char(char_at(s, i, len))) i += len;
    tokens.push_back({normalise_word(s.substr(start, i - start)), start, i});
  }
  return tokens;
}

bool all_numeric(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (!is_numeric(char_at(s, i, len))) return false;
    i += len;
  }
  return true;
}

std::size_t skip_white_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t len = 0;
    if (!text::is_white_space(char_at(s, i, len))) break;
    i += len;
  }
  return i;
}

// Removes trailing characters while `drop` holds for them.
template <class Drop>
void strip_end(std::string& s, Drop drop) {
  while (!s.empty()) {
    const std::size_t len = text::prev_char_len(s, s.size());
    char32_t c = 0;
    text::decode_utf8(s, s.size() - len, c);
    if (!drop(c)) break;
    s.resize(s.size() - len);
  }
}

struct Row {
  const SpokenPhrase* phrase;
  std::vector<std::string> words;
};

// start and end are byte offsets into the source segment, not into text, and serve to estimate
// times. paragraph marks a break ahead of the piece.
struct Piece {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  bool paragraph = false;
};

// Rewrites one call's segments; the capitalisation and the paragraph flag
// carry from one segment to the next.
class Rewriter {
 public:
  explicit Rewriter(std::span<const SpokenPhrase> table) {
    for (const auto& phrase : table) {
      Row row{&phrase, {}};
      std::string_view rest = phrase.phrase;
      while (!rest.empty()) {
        const auto space = rest.find(' ');
        row.words.push_back(normalise_word(rest.substr(0, space)));
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      }
      rows_.push_back(std::move(row));
    }
  }

  // In "hello comma world" the text before the phrase is copied, place_mark turns it into
  // "hello,", and the cursor moves to 11, so " world" follows and the result is "hello, world".
  void take(const TranscriptSegment& segment) {
    carried_ = carried_ || segment.paragraph;
    const std::string_view source = segment.text;
    const std::vector<Token> tokens = tokenise(source);
    pieces_.assign(1, Piece{});
    cursor_ = 0;
    bool applied = false;
    std::optional<std::size_t> earlier_target;
    const std::size_t emitted_before = out_.size();

    for (std::size_t j = 0; j < tokens.size();) {
      const Row* row = match(source, tokens, j);
      if (row == nullptr || !accepted(*row, source, tokens, j)) {
        // A refused phrase gives up just one word, so another phrase can still start at the next.
        ++j;
        continue;
      }
      const Token& first = tokens[j];
      const Token& last = tokens[j + row->words.size() - 1];
      append(pieces_.back(), source.substr(cursor_, first.start - cursor_));
      cursor_ = after_phrase(source, last.end);
      if (row->phrase->mark) {
        if (auto target = place_mark(*row->phrase->mark); target) earlier_target = target;
      } else {
        Piece& piece = pieces_.back();
        // A comma before the spoken break goes too: "Milk, new line eggs" gives "Milk" and a new
        // piece "Eggs".
        strip_end(piece.text, [](char32_t c) { return text::is_white_space(c) || c == U','; });
        piece.end = first.start;
        pieces_.push_back(Piece{"", cursor_, cursor_, true});
        capitalise_next_ = true;
      }
      if (pieces_.back().text.empty()) pieces_.back().start = cursor_;
      j += row->words.size();
      applied = true;
    }

    // A segment with no phrase keeps its text and times exactly. A pending capital still needs the
    // longer way, because append() is what applies it.
    if (!applied && !capitalise_next_) {
      TranscriptSegment unchanged = segment;
      unchanged.paragraph = carried_;
      carried_ = false;
      out_.push_back(std::move(unchanged));
      return;
    }
    append(pieces_.back(), source.substr(cursor_));
    pieces_.back().end = source.size();
    emit(segment);
    // A segment that held nothing but a spoken mark leaves no output of its own, so the earlier
    // one that took the mark is stretched over it: an end of 2000 ms becomes 2600 if this segment
    // ends there.
    if (out_.size() == emitted_before && earlier_target) {
      auto& earlier = out_[*earlier_target];
      earlier.end_ms = std::max(earlier.end_ms, segment.end_ms);
    }
  }

  // Moves the segments out of out_, so it is meant to be called once, after the last take().
  std::vector<TranscriptSegment> finish() {
    // Sanitised last; a segment left empty hands its paragraph start on.
    std::vector<TranscriptSegment> kept;
    bool paragraph = false;
    for (auto& segment : out_) {
      paragraph = paragraph || segment.paragraph;
      auto text = sanitise_text(segment.text);
      if (!text) continue;
      segment.text = std::move(*text);
      segment.paragraph = paragraph;
      paragraph = false;
      kept.push_back(std::move(segment));
    }
    return kept;
  }

 private:
  // The longest row whose words stand at `j`, joined by white space or one
  // "-"; the later row of equal length.
  const Row* match(std::string_view source, const std::vector<Token>& tokens, std::size_t j) const {
    const Row* best = nullptr;
    for (const auto& row : rows_) {
      const std::size_t n = row.words.size();
      if (j + n > tokens.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < n && same; ++k) {
        same = tokens[j + k].word == row.words[k];
        if (same && k > 0) {
          // Tokens have at least one character between them, so gap is never empty. In "new, line"
          // it holds a comma, and the phrase does not match.
          const std::string_view gap =
              source.substr(tokens[j + k - 1].end, tokens[j + k].start - tokens[j + k - 1].end);
          same = gap == "-" || text::is_blank(gap);
        }
      }
      if (same && (best == nullptr || n >= best->words.size())) best = &row;
    }
    return best;
  }

  static bool accepted(const Row& row, std::string_view source, const std::vector<Token>& tokens,
                       std::size_t j) {
    const std::size_t after = j + row.words.size();
    switch (row.phrase->guard) {
      case Always: return true;
      case FullStop: {
        // "end period." is a full stop; "a period of time" and "period..." are words.
        const std::size_t at = skip_white_space(source, tokens[after - 1].end);
        // after_phrase later swallows this dot, so the mark is not doubled.
        return at < source.size() && source[at] == '.' &&
               (at + 1 >= source.size() || source[at + 1] != '.');
      }
      // Both neighbours must be numeric and in this segment for a refusal: "three comma 5" still
      // becomes "three, 5". At either end of the segment the comma counts as a mark.
      case Numbers:
        // "3 comma 5" is a number read out.
        return !(j > 0 && after < tokens.size() &&
                 all_numeric(
                     source.substr(tokens[j - 1].start, tokens[j - 1].end - tokens[j - 1].start)) &&
                 all_numeric(
                     source.substr(tokens[after].start, tokens[after].end - tokens[after].start)));
    }
    return true;
  }

  // Past the phrase and the engine's own marks right after it.
  static std::size_t after_phrase(std::string_view source, std::size_t end) {
    std::size_t i = skip_white_space(source, end);
    std::optional<std::size_t> after_mark;
    while (i < source.size()) {
      std::size_t len = 0;
      if (!is_trailing_mark(char_at(source, i, len))) break;
      i += len;
      after_mark = i;
    }
    // With no mark found, the phrase's own end leaves the following white space in place to
    // separate the next word.
    return after_mark.value_or(end);
  }

  // Puts the mark at the end of the text before it; the index of an
  // earlier output segment when that took it.
  std::optional<std::size_t> place_mark(std::string_view mark) {
    // Blank pieces are emptied first, so the search below passes over them instead of putting the
    // mark on bare white space.
    for (auto& piece : pieces_)
      if (text::is_blank(piece.text)) piece.text.clear();
    if (is_sentence_end(last_char(mark))) capitalise_next_ = true;
    std::string* target = nullptr;
    std::optional<std::size_t> earlier;
    for (auto it = pieces_.rbegin(); it != pieces_.rend() && target == nullptr; ++it)
      if (!it->text.empty()) target = &it->text;
    // With no text in this segment or before it, the mark is dropped, though a sentence end has
    // already asked for a capital.
    if (target == nullptr && !out_.empty()) {
      earlier = out_.size() - 1;
      target = &out_.back().text;
    }
    if (target == nullptr) return std::nullopt;
    // Marks already there give way: "Hello." followed by a spoken question mark becomes "Hello?".
    // Text made of marks alone ends up empty and gets nothing.
    strip_end(*target, [](char32_t c) { return text::is_white_space(c) || is_trailing_mark(c); });
    if (!target->empty()) target->append(mark);
    return earlier;
  }

  // Drops white space at the start of a piece and spends a pending capital on the first letter or
  // digit. A digit uses it up, so "3 apples" keeps its small letter. If the text holds neither,
  // the capital stays pending for the next call.
  void append(Piece& piece, std::string_view more) {
    if (text::is_blank(piece.text)) more = text::trim_white_space_start(more);
    if (!capitalise_next_) {
      piece.text.append(more);
      return;
    }
    for (std::size_t i = 0; i < more.size();) {
      std::size_t len = 0;
      const char32_t c = char_at(more, i, len);
      if (is_letter_or_digit(c)) {
        piece.text.append(more.substr(0, i));
        for (char32_t u : text::to_upper_full(c)) text::append_utf8(piece.text, u);
        piece.text.append(more.substr(i + len));
        capitalise_next_ = false;
        return;
      }
      i += len;
    }
    piece.text.append(more);
  }

  // Estimates times by the share of characters. In a segment from 1000 to 3000 ms with 20
  // characters, a piece starting after 10 of them begins at 1000 + 10 * 2000 / 20 = 2000 ms.
  // Characters are counted, not bytes, so accented letters do not skew the result.
  void emit(const TranscriptSegment& source) {
    // At least 1, so that empty text does not lead to a division by zero.
    const std::uint64_t chars = std::max<std::uint64_t>(1, text::scalar_count(source.text));
    const std::uint64_t span =
        source.end_ms >= source.start_ms ? source.end_ms - source.start_ms : 0;
    auto at = [&](std::size_t byte) {
      const std::uint64_t before =
          text::scalar_count(std::string_view(source.text).substr(0, byte));
      return source.start_ms + before * span / chars;
    };
    for (auto& piece : pieces_) {
      // Comes before the empty check, so the break of a piece without text moves on to the next
      // output segment.
      carried_ = carried_ || piece.paragraph;
      if (piece.text.empty()) continue;
      TranscriptSegment segment = source;
      segment.text = std::move(piece.text);
      segment.start_ms = at(piece.start);
      segment.end_ms = at(piece.end);
      segment.paragraph = carried_;
      carried_ = false;
      out_.push_back(std::move(segment));
    }
  }

  std::vector<Row> rows_;
  std::vector<TranscriptSegment> out_;
  std::vector<Piece> pieces_;
  std::size_t cursor_ = 0;
  // Not reset by take(): a spoken "full stop" that ends one segment capitalises the start of the
  // next.
  bool capitalise_next_ = false;
  bool carried_ = false;
};

bool plain_fields(const markdown::Block& block) {
  return block.depth == 0 && !block.heading_level && !block.quote_depth && !block.task &&
         !block.number && !block.lang;
}

}  // namespace

// "es-MX" and "es_MX" both give "es". Another language gives an empty table: no phrase matches,
// but the segments can still pass through the Rewriter and be sanitised.
std::span<const SpokenPhrase> phrase_table(std::string_view language) {
  const std::string primary = text::ascii_lower(language.substr(0, language.find_first_of("-_")));
  if (primary == "en") return kEnglish;
  if (primary == "es") return kSpanish;
  if (primary == "fr") return kFrench;
  if (primary == "de") return kGerman;
  return {};
}

std::vector<TranscriptSegment> apply_spoken_punctuation(std::span<const TranscriptSegment> segments,
                                                        std::optional<std::string_view> language,
                                                        bool enabled) {
  // Here the segments are copied as they are and do not pass through finish().
  if (!enabled || !language) return {segments.begin(), segments.end()};
  Rewriter rewriter(phrase_table(*language));
  for (const auto& segment : segments) rewriter.take(segment);
  return rewriter.finish();
}

// Parses the text as a list item and as a paragraph, two forms that transcript_blocks can insert,
// and wants one plain block with the same content both times. "# title" fails, because on its own
// line it is a heading.
bool is_inert_text(std::string_view text) {
  const std::string as_item = "- " + std::string(text) + "\n";
  const auto item = markdown::parse::parse_page(as_item);
  if (item.blocks.size() != 1) return false;
  const auto& bullet = item.blocks.front();
  if (bullet.kind != markdown::BlockKind::Bullet || bullet.content != text ||
      !plain_fields(bullet)) {
    return false;
  }
  const auto paragraph = markdown::parse::parse_page(std::string(text) + "\n");
  if (paragraph.blocks.size() != 1) return false;
  const auto& block = paragraph.blocks.front();
  return block.kind == markdown::BlockKind::Paragraph && block.content == text &&
         plain_fields(block);
}

std::optional<std::string> sanitise_text(std::string_view input) {
  std::string spaced;
  for (std::size_t i = 0; i < input.size();) {
    std::size_t len = 0;
    const char32_t c = char_at(input, i, len);
    // Line breaks and tabs are control characters too, so they become spaces.
    if (is_control(c)) {
      spaced.push_back(' ');
    } else {
      spaced.append(input.substr(i, len));
    }
    i += len;
  }
  std::string out(text::trim_white_space(spaced));
  if (out.empty()) return std::nullopt;
  if (out.find("[[") != std::string::npos || out.find("]]") != std::string::npos) {
    // One double bracket changes the single ones as well: "[[a]] [b]" becomes "((a)) (b)".
    // Replacing bytes cannot damage other characters, since ASCII values do not occur inside
    // multi-byte UTF-8 sequences.
    std::replace(out.begin(), out.end(), '[', '(');
    std::replace(out.begin(), out.end(), ']', ')');
    out = std::string(text::trim_white_space(out));
  }
  if (auto anchor = markdown::inlines::find_block_anchor(out)) {
    // The byte at pos gives way to a space and a backslash, so the text grows by one byte.
    out = out.substr(0, anchor->pos) + " \\" + out.substr(anchor->pos + 1);
  }
  if (is_inert_text(out)) return out;
  // One leading backslash is tried. If the parser still does not take the text as plain, it is
  // given up and finish() leaves the segment out.
  std::string escaped = "\\" + out;
  if (is_inert_text(escaped)) return escaped;
  return std::nullopt;
}

}  // namespace nolvi::features::voice::transcribe::dictation
