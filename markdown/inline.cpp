/*
 * Cuts block text into runs that carry marks, so that the runs joined in order give the text back,
 * delimiters included. scan_block() and scan_inlines() first set aside the block header, the task
 * metadata and the trailing anchor, then scan_range() finds the math spans of what remains and
 * starts a Scanner on it. The Scanner walks left to right, tries math and then the other
 * constructs at each position, and calls itself for the inside of paired delimiters. Positions are
 * byte offsets into the whole text, and the mark stack is shared by the nested calls.
 */
#include "markdown/inline.hpp"

#include "markdown/commonmark.hpp"
#include "markdown/front_matter.hpp"
#include "markdown/parse.hpp"
#include "markdown/task_meta.hpp"
#include "text/text.hpp"

#include <algorithm>

namespace nolvi::markdown::inlines {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool white_at(std::string_view t, std::size_t i) {
  char32_t cp;
  text::decode_utf8(t, i, cp);
  return text::is_white_space(cp);
}

// The same characters find_block_anchor() accepts in an anchor; the two have to agree for a
// wikilink to reach a block.
bool anchor_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// Keeps a view of the text and a reference to the output, so both must outlive it. The math ranges
// must be sorted by start, since math_at() searches them by halves.
class Scanner {
 public:
  Scanner(std::string_view t, std::vector<ByteRange> math, std::vector<InlineRun>& out)
      : t_(t), math_(std::move(math)), out_(out) {}

  // `pending` marks the start of plain text not yet emitted. It is flushed before a construct's
  // own runs, which keeps the output in text order. `marks` holds the enclosing marks and is the
  // same on return as on entry.
  void scan(std::size_t from, std::size_t to, std::vector<Mark>& marks) {
    std::size_t pending = from;
    std::size_t i = from;
    auto flush = [&](std::size_t upto) { emit(pending, upto, marks, false, false, false); };
    while (i < to) {
      // Math is tested before the constructs, and its inside is emitted unscanned, so a "*" or "#"
      // in a formula stays part of the formula.
      if (const ByteRange* m = math_at(i, to)) {
        flush(i);
        emit(m->start, m->start + 1, marks, true, true, false);
        marks.push_back(make_mark(MarkKind::InlineMath));
        emit(m->start + 1, m->end - 1, marks, false, false, false);
        marks.pop_back();
        emit(m->end - 1, m->end, marks, true, true, false);
        i = pending = m->end;
        continue;
      }
      // The flush is passed in rather than done here: a construct calls it once it is sure to
      // match, so a failed attempt leaves no trace in the output.
      std::size_t next = construct(i, to, marks, [&] { flush(i); });
      if (next != npos) {
        i = pending = next;
        continue;
      }
      // Plain text: an ASCII character is one byte, without decoding.
      if (static_cast<unsigned char>(t_[i]) < 0x80) {
        ++i;
        continue;
      }
      char32_t cp;
      i += text::decode_utf8(t_, i, cp);
    }
    flush(to);
  }

 private:
  void emit(std::size_t a, std::size_t b, const std::vector<Mark>& marks, bool syntax, bool conceal,
            bool reference) {
    // Callers pass ranges without checking them, such as the empty target part of a wikilink
    // without "|"; empty ones yield no run.
    if (b <= a) return;
    out_.push_back(InlineRun{std::string(t_.substr(a, b - a)), marks, syntax, conceal, reference});
  }

  const ByteRange* math_at(std::size_t i, std::size_t to) {
    auto it = std::lower_bound(math_.begin(), math_.end(), i,
                               [](const ByteRange& r, std::size_t pos) { return r.start < pos; });
    // A span that runs past `to` is not math in this scan. In "*a $b*c$" the emphasis closes at
    // byte 5, inside the span from 3 to 8, so "$b" is read as plain text.
    if (it != math_.end() && it->start == i && it->end <= to) return &*it;
    return nullptr;
  }

  // Tries every construct at i; returns the position after it, or npos.
  template <class Flush>
  std::size_t construct(std::size_t i, std::size_t to, std::vector<Mark>& marks, Flush flush) {
    char c = t_[i];
    // Every construct opens with one of these; most characters open none,
    // and are passed by at the cost of this one test.
    if (c != '`' && c != '*' && c != '~' && c != '=' && c != '[' && c != '!' && c != '#') {
      return npos;
    }
    // Only the first backtick of a run may open code, and the closing run must have the same
    // length. In "``a`" the run of two finds no partner, and the second backtick is not tried
    // alone, so all of it stays text.
    if (c == '`' && (i == 0 || t_[i - 1] != '`')) {
      std::size_t n = 0;
      while (i + n < to && t_[i + n] == '`') ++n;
      std::size_t close = find_backtick_run(t_, i + n, to, n);
      if (close != npos) {
        flush();
        emit(i, i + n, marks, true, true, false);
        marks.push_back(make_mark(MarkKind::Code));
        // The content of a code span goes out unscanned, so delimiters in it are plain characters.
        emit(i + n, close, marks, false, false, false);
        marks.pop_back();
        emit(close, close + n, marks, true, true, false);
        return close + n;
      }
    }
    // The order matters: "**" comes before "*", or "**a**" would be read as two empty emphases
    // around a plain "a". The wikilink comes before the link because both open with "[".
    if (auto r = paired(i, to, "**", MarkKind::Strong, marks, flush); r != npos) return r;
    if (auto r = paired(i, to, "*", MarkKind::Em, marks, flush); r != npos) return r;
    if (auto r = paired(i, to, "~~", MarkKind::Strike, marks, flush); r != npos) return r;
    if (auto r = paired(i, to, "==", MarkKind::Highlight, marks, flush); r != npos) return r;
    if (auto r = wikilink(i, to, marks, flush); r != npos) return r;
    if (auto r = footnote_ref(i, to, marks, flush); r != npos) return r;
    if (auto r = tag(i, to, marks, flush); r != npos) return r;
    if (auto r = link(i, to, marks, flush); r != npos) return r;
    return npos;
  }

  template <class Flush>
  std::size_t paired(std::size_t i, std::size_t to, std::string_view delim, MarkKind kind,
                     std::vector<Mark>& marks, Flush flush) {
    std::size_t d = delim.size();
    if (t_.substr(i, d) != delim || i + d > to) return npos;
    // The close is looked for before `to` only: one past it is of no use,
    // and an opener that is never closed must not cost the rest of the page.
    std::size_t close = t_.substr(0, to).find(delim, i + d);
    if (close == npos || close + d > to) return npos;
    flush();
    emit(i, i + d, marks, true, true, false);
    marks.push_back(make_mark(kind));
    // The inside is scanned up to the closing delimiter only, so a nested construct cannot reach
    // past it. In "*a ==b* c==" the first "==" has no partner before the "*" and stays text.
    scan(i + d, close, marks);
    marks.pop_back();
    emit(close, close + d, marks, true, true, false);
    return close + d;
  }

  template <class Flush>
  std::size_t wikilink(std::size_t i, std::size_t to, std::vector<Mark>& marks, Flush flush) {
    bool embed = t_.substr(i, 3) == "![[";
    if (!embed && t_.substr(i, 2) != "[[") return npos;
    std::size_t open = i + (embed ? 3 : 2);
    if (open > to) return npos;
    std::size_t close = t_.substr(0, to).find("]]", open);
    if (close == npos || close + 2 > to) return npos;
    std::string_view inner = t_.substr(open, close - open);
    // The first "|" parts target from display text. For "![[Page#^ab1|Shown]]" `open` is 3 and the
    // bar is at 9 in the inner text, so the display starts at 13, the page is "Page" and the
    // anchor "ab1". Without a bar the target itself is the display.
    std::size_t bar = inner.find('|');
    std::string_view target = inner.substr(0, bar);
    std::size_t display_start = bar == npos ? open : open + bar + 1;
    Mark m = make_mark(MarkKind::Wikilink);
    std::size_t hash = target.find('#');
    m.text = std::string(text::trim_white_space(target.substr(0, hash)));
    // What follows "#" is kept only as a "^id" of anchor characters. For "[[Page#Intro]]" the mark
    // holds just "Page", while the run still shows the full text.
    if (hash != npos && hash + 2 < target.size() && target[hash + 1] == '^') {
      std::string_view id = target.substr(hash + 2);
      if (!id.empty() && std::all_of(id.begin(), id.end(), anchor_char)) m.anchor = std::string(id);
    }
    m.embed = embed;
    flush();
    emit(i, open, marks, true, false, true);
    emit(open, display_start, marks, true, false, true);
    marks.push_back(std::move(m));
    emit(display_start, close, marks, false, false, false);
    marks.pop_back();
    emit(close, close + 2, marks, true, false, true);
    return close + 2;
  }

  template <class Flush>
  std::size_t footnote_ref(std::size_t i, std::size_t to, std::vector<Mark>& marks, Flush flush) {
    if (t_.substr(i, 2) != "[^" || i + 2 > to) return npos;
    std::size_t j = i + 2;
    while (j < to) {
      char c = t_[j];
      if (c == ']') break;
      // An escaped character is stepped over whole, so "\]" does not end the label.
      if (c == '\\' && j + 1 < to) {
        char32_t cp;
        j += 1 + text::decode_utf8(t_, j + 1, cp);
        continue;
      }
      if (white_at(t_, j)) return npos;
      char32_t cp;
      j += text::decode_utf8(t_, j, cp);
    }
    // Refuses an unclosed label and the empty "[^]".
    if (j >= to || j == i + 2) return npos;
    // With a "(" next, as in "[^a](b)", the text is left to link(), which is tried later.
    if (j + 1 < to && t_[j + 1] == '(') return npos;
    flush();
    emit(i, i + 2, marks, true, true, false);
    marks.push_back(make_mark(MarkKind::FootnoteRef));
    emit(i + 2, j, marks, false, false, false);
    marks.pop_back();
    emit(j, j + 1, marks, true, true, false);
    return j + 1;
  }

  template <class Flush>
  std::size_t tag(std::size_t i, std::size_t to, std::vector<Mark>& marks, Flush flush) {
    if (t_[i] != '#') return npos;
    // A tag stands at the start of the text or after white space, so the "#" in "a#b" opens none.
    // The look-back uses the whole text, not the scanned range: in "**#a**" the character before
    // is "*", and there is no tag.
    if (i > 0) {
      std::size_t n = text::prev_char_len(t_, i);
      if (!white_at(t_, i - n)) return npos;
    }
    std::size_t j = i + 1;
    bool non_digit = false;
    while (j < to) {
      char32_t cp;
      std::size_t n = text::decode_utf8(t_, j, cp);
      if (!(text::is_alphanumeric(cp) || cp == '-' || cp == '/' || cp == '_')) break;
      if (!(cp >= '0' && cp <= '9')) non_digit = true;
      j += n;
    }
    // One character other than 0 to 9 is required: "#12" stays text, "#12a" is a tag.
    if (j == i + 1 || !non_digit || j > to) return npos;
    flush();
    emit(i, i + 1, marks, true, false, true);
    marks.push_back(make_mark(MarkKind::Tag, std::string(t_.substr(i + 1, j - i - 1))));
    emit(i + 1, j, marks, false, false, false);
    marks.pop_back();
    return j;
  }

  template <class Flush>
  std::size_t link(std::size_t i, std::size_t to, std::vector<Mark>& marks, Flush flush) {
    if (t_[i] != '[') return npos;
    // The label ends at the first "]", with "(" directly after it. It is later emitted as one run
    // without a scan, so "[*a*](b)" keeps its stars as text.
    std::size_t close = t_.substr(0, to).find(']', i + 1);
    if (close == npos || close + 1 >= to || t_[close + 1] != '(') return npos;
    std::string_view limited = t_.substr(0, to);
    std::string destination;
    std::size_t end;
    if (auto d = link_destination(limited, close + 1)) {
      destination = std::move(d->destination);
      end = d->end;
    } else {
      // When the strict reading fails, everything up to the next ")" is taken as it stands: "[a](b
      // c)" links to "b c".
      std::size_t paren = limited.find(')', close + 2);
      if (paren == npos) return npos;
      destination = std::string(limited.substr(close + 2, paren - close - 2));
      end = paren + 1;
    }
    flush();
    emit(i, i + 1, marks, true, true, false);
    marks.push_back(make_mark(MarkKind::Link, std::move(destination)));
    emit(i + 1, close, marks, false, false, false);
    marks.pop_back();
    emit(close, end, marks, true, true, false);
    return end;
  }

  std::string_view t_;
  std::vector<ByteRange> math_;
  std::vector<InlineRun>& out_;
};

void scan_range(std::string_view t, std::size_t from, std::size_t to, std::vector<InlineRun>& out) {
  if (to <= from) return;
  std::vector<ByteRange> spans;
  // The spans are found in the range alone, so they count from its start and are moved by `from`
  // to fit the Scanner's text.
  for (ByteRange r : math_spans(t.substr(from, to - from))) {
    spans.push_back(ByteRange{r.start + from, r.end + from});
  }
  // The text is cut at `to` but keeps what lies before `from`: offsets stay those of the full
  // text, and tag() and the backtick test can see the character before the range.
  Scanner s(t.substr(0, to), std::move(spans), out);
  std::vector<Mark> marks;
  s.scan(from, to, marks);
}

}  // namespace

std::optional<LinkDestination> link_destination(std::string_view t, std::size_t open) {
  if (open >= t.size() || t[open] != '(') return std::nullopt;
  std::size_t i = open + 1;
  // Open parentheses inside the destination. A ")" ends it only at zero, so "(a(b)c)" gives
  // "a(b)c" with the end at 7.
  int level = 0;
  std::string dest;
  while (true) {
    if (i >= t.size()) return std::nullopt;
    char c = t[i];
    // Tested before the parentheses so that an escaped one is not counted. The backslash is
    // dropped and the next character kept, whatever it is: "(a\)b)" gives "a)b".
    if (c == '\\' && i + 1 < t.size()) {
      char32_t cp;
      std::size_t n = text::decode_utf8(t, i + 1, cp);
      dest.append(t.substr(i + 1, n));
      i += 1 + n;
      continue;
    }
    if (white_at(t, i)) {
      // White space ends the destination, but not while a parenthesis in it is still open; then
      // the whole reading fails.
      if (level > 0) return std::nullopt;
      break;
    }
    if (c == ')') {
      if (level == 0) break;
      --level;
    } else if (c == '(') {
      ++level;
    }
    char32_t cp;
    std::size_t n = text::decode_utf8(t, i, cp);
    dest.append(t.substr(i, n));
    i += n;
  }
  auto skip_white = [&](std::size_t& p) {
    std::size_t start = p;
    while (p < t.size() && white_at(t, p)) {
      char32_t cp;
      p += text::decode_utf8(t, p, cp);
    }
    return p > start;
  };
  bool skipped = skip_white(i);
  if (i < t.size() && t[i] == ')') return LinkDestination{std::move(dest), i + 1};
  // A title needs white space between it and the destination.
  if (!skipped || i >= t.size()) return std::nullopt;
  char q = t[i];
  char closing = q == '"' ? '"' : q == '\'' ? '\'' : q == '(' ? ')' : 0;
  if (closing == 0) return std::nullopt;
  ++i;
  // The title is stepped over, not returned. A backslash hides the next byte, so an escaped quote
  // does not close it, and after the title only white space may come before the ")".
  while (i < t.size() && t[i] != closing) {
    i += (t[i] == '\\' && i + 1 < t.size()) ? 2 : 1;
  }
  if (i >= t.size()) return std::nullopt;
  ++i;
  skip_white(i);
  if (i < t.size() && t[i] == ')') return LinkDestination{std::move(dest), i + 1};
  return std::nullopt;
}

std::vector<ByteRange> math_spans(std::string_view t) {
  // Without a dollar sign there can be no math, which spares most text the CommonMark pass.
  if (t.find('$') == npos) return {};
  std::string_view trimmed = text::trim_white_space_start(t);
  // The ranges found count from the trimmed text. For "  $x$" the shift is 2, and 0 to 3 becomes 2
  // to 5, dollar signs included.
  std::size_t shift = t.size() - trimmed.size();
  std::vector<ByteRange> out = commonmark::inline_math(trimmed);
  for (ByteRange& r : out) {
    r.start += shift;
    r.end += shift;
  }
  return out;
}

std::vector<InlineRun> scan_inlines(std::string_view t) {
  std::vector<InlineRun> out;
  // The anchor is split off before the scan, so no construct can swallow it; it goes out last as a
  // concealed run without marks.
  AnchorSplit split = split_anchor(t);
  scan_range(t, 0, split.content.size(), out);
  if (!split.anchor.empty())
    out.push_back(InlineRun{std::string(split.anchor), {}, true, true, false});
  return out;
}

std::vector<InlineRun> scan_block(BlockKind kind, std::string_view content) {
  std::vector<InlineRun> out;
  std::size_t start = 0;
  // A list item may hold a heading or a quote behind its own marker, and the heading is tried
  // first. That prefix becomes a concealed run, as the callout header of a quote does.
  if (kind == BlockKind::Bullet || kind == BlockKind::Ordered || kind == BlockKind::Task) {
    if (auto h = parse::heading_marker(content)) {
      start = *h + 1;
    } else if (auto q = parse::quote_marker(content)) {
      start = q->len;
    }
  } else if (kind == BlockKind::Quote) {
    if (auto c = callout::parse(content)) start = c->header_len;
  }
  if (start > 0)
    out.push_back(InlineRun{std::string(content.substr(0, start)), {}, true, true, false});
  std::string_view rest = content.substr(start);
  // Split after the header is removed, so sizes here count from `start`. For the quote "[!note] Hi
  // ^a1" `start` is 7, the content " Hi" has 3 bytes, and the body ends at 10, where the anchor
  // begins.
  AnchorSplit split = split_anchor(rest);
  std::size_t body_end = start + split.content.size();
  // Equal to the body's end unless a task has metadata, so the metadata run below is skipped by
  // default.
  std::size_t meta_start = body_end;
  if (kind == BlockKind::Task) {
    // The reader gets the text after the header, so its position is moved by `start`.
    if (auto run = task_meta::read(rest)) meta_start = start + run->start;
  }
  scan_range(content, start, meta_start, out);
  // The metadata lies between body and anchor and is one run outside the scan, so nothing in it is
  // read as a tag or link.
  if (meta_start < body_end) {
    out.push_back(InlineRun{std::string(content.substr(meta_start, body_end - meta_start)),
                            {make_mark(MarkKind::TaskMeta)},
                            false,
                            false,
                            false});
  }
  if (!split.anchor.empty())
    out.push_back(InlineRun{std::string(split.anchor), {}, true, true, false});
  return out;
}

}  // namespace nolvi::markdown::inlines
