/*
 * Turns a capture record into one lead line and a list of child blocks. compose_capture gathers
 * the record's link, notes, pictures and body lines in queues, takes the first line that passes as
 * the lead and makes the rest children. Cleaning comes first, while the lines are built; make_safe
 * then parses each one back as a bullet and keeps only what returns unchanged, either as it is or
 * after a backslash. The blocks of a Markdown body skip that test and come from body_children.
 * Nothing is kept between calls.
 */
#include <deque>

#include <fmt/format.h>

#include "client/base/ascii.hpp"
#include "client/base/log.hpp"
#include "client/features/capture/capture.hpp"
#include "markdown/inline.hpp"
#include "markdown/parse.hpp"
#include "text/text.hpp"

namespace nolvi::features::capture {

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::capture";

// The C0 controls, DEL and the C1 controls. Tab, CR and LF are among them, so flatten_line turns a
// line break into a space.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Calls f(code point, its bytes) for every character of `text`.
template <class F>
void each_char(std::string_view text, F f) {
  // The step is whatever decode_utf8 returns, so that has to be at least 1 at every position or
  // the loop would not end.
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = text::decode_utf8(text, i, cp);
    f(cp, text.substr(i, n));
    i += n;
  }
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  each_char(text, [&](char32_t, std::string_view) { ++n; });
  return n;
}

// The pieces are views into `text`, which has to outlive them. There is at least one: "a\n" gives
// "a" and "", and the callers drop the blank ones after flattening.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Brackets that would open or close a link become parentheses; the pairs
// "[[" and "]]" of a wikilink stay.
std::string rewrite_brackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Doubled brackets are taken in pairs from the left, so "[[[a]" becomes "[[(a)".
    if ((c == '[' || c == ']') && i + 1 < text.size() && text[i + 1] == c) {
      out += c;
      out += c;
      ++i;
    } else if (c == '[') {
      out += '(';
    } else if (c == ']') {
      out += ')';
    } else {
      out += c;
    }
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    // `from` must not be empty: find would match at `start` again and again without moving on.
    const std::size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

markdown::Block plain_bullet(std::string text) {
  markdown::Block b;
  b.kind = markdown::BlockKind::Bullet;
  b.depth = 1;
  b.content = std::move(text);
  return b;
}

}  // namespace

// Looks only at what stands before the first colon, ignoring case: "HTTPS:x" passes, while a
// leading space or a missing colon fails.
bool is_web_url(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = text.substr(0, colon);
  return base::ascii_iequals(scheme, "http") || base::ascii_iequals(scheme, "https");
}

std::string flatten_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_char(text, [&](char32_t cp, std::string_view bytes) {
    if (is_control(cp)) {
      out += ' ';
    } else {
      out += bytes;
    }
  });
  // Trimming comes last so that spaces put in for controls at either end go too, such as the one
  // for a CR that split_lines left on.
  return std::string(text::trim_white_space(out));
}

// Unlike rewrite_brackets, this changes doubled brackets as well, since the label sits inside
// brackets of its own: "a [[b]]" becomes "a ((b))".
std::string link_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_char(text, [&](char32_t cp, std::string_view bytes) {
    if (cp == '[') {
      out += '(';
    } else if (cp == ']') {
      out += ')';
    } else if (is_control(cp)) {
      out += ' ';
    } else {
      out += bytes;
    }
  });
  return std::string(text::trim_white_space(out));
}

std::string percent_encode_char(char32_t cp) {
  std::string bytes;
  text::append_utf8(bytes, cp);
  std::string out;
  // Works on the UTF-8 bytes, so U+00A0 gives "%C2%A0". The cast keeps bytes above 7F from being
  // formatted as negative numbers.
  for (char c : bytes) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  return out;
}

std::string escape_link_destination(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_char(text, [&](char32_t cp, std::string_view bytes) {
    // '%' is not in this list, so an escape already in the URL is left alone: "a%20(b)" becomes
    // "a%20%28b%29".
    const bool special = cp == '"' || cp == '(' || cp == ')' || cp == '<' || cp == '>' ||
                         cp == '\\' || is_control(cp) || text::is_white_space(cp);
    if (special) {
      out += percent_encode_char(cp);
    } else {
      out += bytes;
    }
  });
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> split_trailing_anchor(
    std::string_view text) {
  const auto anchor = markdown::inlines::find_block_anchor(text);
  if (!anchor) return std::nullopt;
  // The one byte at `pos` belongs to neither half. Both halves are views into `text`.
  return std::pair{text.substr(0, anchor->pos), text.substr(anchor->pos + 1)};
}

std::vector<std::string> note_lines(std::string_view note) {
  std::vector<std::string> out;
  for (std::string_view piece : split_lines(note)) {
    std::string line = flatten_line(piece);
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> plain_body_lines(std::string_view body) {
  std::vector<std::string> out;
  for (std::string_view piece : split_lines(body)) {
    // rewrite_brackets keeps "[[", so "![[" is still there to be parted afterwards; the line keeps
    // its wikilink but no longer has the form used for pictures.
    std::string line = replace_all(rewrite_brackets(flatten_line(piece)), "![[", "! [[");
    if (auto split = split_trailing_anchor(line)) {
      // A line ending in " ^a1" would be read as having an anchor of its own, so it becomes "
      // \^a1". The views point into `line`, but the new string is complete before the assignment
      // replaces it.
      line = fmt::format("{} \\{}", split->first, split->second);
    }
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

bool survives_as_bullet(std::string_view text, std::string_view suffix) {
  std::string line = "- ";
  line += text;
  line += suffix;
  line += '\n';
  const markdown::MarkdownPage page = markdown::parse::parse_page(line);
  if (page.blocks.size() != 1) return false;
  const markdown::Block& b = page.blocks[0];
  // Equal size with a matching start and end means the content is exactly `text` plus `suffix`.
  // The other tests refuse a line that the parser also took for something more than a plain
  // bullet.
  return b.kind == markdown::BlockKind::Bullet && b.depth == 0 &&
         b.content.size() == text.size() + suffix.size() && b.content.starts_with(text) &&
         b.content.ends_with(suffix) && !b.heading_level && !b.quote_depth && !b.task &&
         !b.number && !b.lang;
}

// The suffix takes part in the test only; the returned text does not include it.
std::optional<std::string> make_safe(std::string_view text, std::string_view suffix) {
  if (survives_as_bullet(text, suffix)) return std::string(text);
  std::string escaped = "\\";
  escaped += text;
  if (survives_as_bullet(escaped, suffix)) return escaped;
  return std::nullopt;
}

void push_child(std::vector<markdown::Block>& children, std::string_view label,
                std::string_view text) {
  if (std::optional<std::string> safe = make_safe(text, "")) {
    children.push_back(plain_bullet(std::move(*safe)));
    return;
  }
  // Only the kind of child and its length are logged, not the captured text.
  log::warn(kTarget, "a capture's child could not be made safe to file and was dropped",
            {{"arm", label}, {"chars", char_count(text)}});
}

std::optional<std::string> capture_anchor(std::string_view id) {
  std::string anchor = " ^";
  anchor += id;
  const auto found = markdown::inlines::find_block_anchor(anchor);
  // An id that the parser does not read back whole gives no anchor, and then compose_capture
  // returns nothing.
  if (!found || found->id != id) return std::nullopt;
  return anchor;
}

std::optional<CaptureBlocks> compose_capture(const CaptureRecord& record, const PageStyle& style,
                                             const std::vector<std::string>& picture_paths) {
  const std::optional<std::string> web_url =
      record.url && is_web_url(*record.url) ? record.url : std::nullopt;
  // A Markdown body without a web URL goes through plain_body_lines like a plain one.
  const bool markdown_mode = record.body_format == BodyFormat::Markdown && web_url;

  std::deque<std::string> body_lines;
  if (!markdown_mode && record.body) {
    for (std::string& l : plain_body_lines(*record.body)) body_lines.push_back(std::move(l));
  }
  std::deque<std::string> notes;
  if (record.note) {
    const std::string title = record.title ? flatten_line(*record.title) : std::string();
    // Both sides are flattened, so the note "A\nB" counts as equal to the title "A B" and is left
    // out.
    const bool same_as_title = !title.empty() && flatten_line(*record.note) == title;
    if (!same_as_title) {
      for (std::string& l : note_lines(*record.note)) notes.push_back(std::move(l));
    }
  }
  std::deque<std::string> pictures;
  for (const std::string& path : picture_paths) pictures.push_back("![[" + path + "]]");
  std::deque<std::string> link;
  if (web_url) {
    std::string label = record.title ? link_label(*record.title) : std::string();
    if (label.empty()) label = link_label(*web_url);
    if (label.empty()) label = "Untitled link";
    link.push_back(fmt::format("[{}]({})", label, escape_link_destination(*web_url)));
  }

  const std::optional<std::string> anchor = capture_anchor(record.id);
  if (!anchor) return std::nullopt;

  std::vector<std::deque<std::string>*> order;
  // Without attachments a note can lead only if the record has a URL, of whatever scheme, so a
  // record holding just a note returns nothing.
  if (!record.attachments.empty()) {
    order = {&notes, &body_lines, &pictures, &link};
  } else {
    order = {&link, &body_lines};
    if (record.url) order.push_back(&notes);
  }
  std::optional<std::string> lead;
  for (std::deque<std::string>* list : order) {
    while (!lead && !list->empty()) {
      const std::string candidate = std::move(list->front());
      // Popped whether it passes or not: the lead does not come back as a child, and a refused
      // line is not tried again.
      list->pop_front();
      // Tested with the anchor behind it, because a line that is fine alone might parse
      // differently with the anchor at its end.
      lead = make_safe(candidate, *anchor);
      if (!lead) log::warn(kTarget, "a capture's lead could not be made safe; the next leads");
    }
    if (lead) break;
  }
  if (!lead) return std::nullopt;

  CaptureBlocks out;
  out.lead = std::move(*lead);
  // What is left follows in a fixed order, whichever list gave the lead: notes, pictures, link,
  // body.
  for (const std::string& l : notes) push_child(out.children, "note", l);
  for (const std::string& l : pictures) push_child(out.children, "image", l);
  for (const std::string& l : link) push_child(out.children, "link", l);
  if (markdown_mode) {
    if (record.body) {
      for (markdown::Block& b : body::body_children(*record.body, style)) {
        out.children.push_back(std::move(b));
      }
    }
  } else {
    for (const std::string& l : body_lines) push_child(out.children, "body", l);
  }
  body::cap_blocks(out.children);
  return out;
}

std::optional<std::string> fileable_text(const CaptureRecord& record) {
  // Only the lead is kept, so the style, which reaches body blocks alone, makes no difference. No
  // picture paths are passed, so a capture of pictures alone yields nothing here.
  std::optional<CaptureBlocks> blocks = compose_capture(record, PageStyle{}, {});
  if (!blocks) return std::nullopt;
  return std::move(blocks->lead);
}

}  // namespace nolvi::features::capture
