/*
 * Turns a captured markdown body into the blocks filed under a capture's lead bullet, and checks
 * the result by writing it out and parsing it again. body_children parses the body and runs up to
 * three passes: convert_blocks maps blocks to children and remembers the source of each,
 * cap_blocks cuts the list, and verify_children reports children that do not read back the same.
 * The blocks those came from are flattened to plain one-line bullets in the next pass. Link
 * destinations are re-escaped along the way.
 */
#include <algorithm>

#include "client/base/log.hpp"
#include "client/features/capture/capture.hpp"
#include "markdown/inline.hpp"
#include "markdown/parse.hpp"
#include "text/text.hpp"

namespace nolvi::features::capture::body {

namespace {

using markdown::Block;
using markdown::BlockKind;
using markdown::ResolvedKind;

constexpr std::string_view kTarget = "nolvi_client_lib::features::capture";

std::string_view eol(const PageStyle& style) { return style.crlf ? "\r\n" : "\n"; }

bool kept_whole(const Block& b) {
  switch (b.kind) {
    case BlockKind::Bullet:
    case BlockKind::Ordered:
    case BlockKind::Task:
    case BlockKind::Code: return true;
    case BlockKind::Raw: return b.resolved_kind(false) == ResolvedKind::Table;
    default: return false;
  }
}

bool is_table(const Block& b) {
  return b.kind == BlockKind::Raw && b.resolved_kind(false) == ResolvedKind::Table;
}

// The marker a quote or heading carries in front of its text.
std::string marker_of(const Block& b) {
  std::string m;
  if (b.kind == BlockKind::Quote) {
    // Depth 2 gives "> > ", and a heading of level 3 gives "### ". A missing or zero depth counts
    // as 1.
    for (int i = 0; i < std::max<int>(1, b.quote_depth.value_or(1)); ++i) m += "> ";
  } else if (b.kind == BlockKind::Heading) {
    m.assign(std::clamp<int>(b.heading_level.value_or(1), 1, 6), '#');
    m += ' ';
  }
  return m;
}

// A "\r" is dropped only in front of "\n"; a lone one stays. With "\r\n" as the ending,
// "a\r\nb\nc" becomes "a\r\nb\r\nc", so an ending already in that form is not doubled.
std::string with_line_ending(std::string_view text, std::string_view ending) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') {
      out += ending;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Compares the same eight fields that convert_blocks copies; a field added there goes unverified
// until it is added here.
bool same_fields(const Block& a, const Block& b) {
  return a.kind == b.kind && a.depth == b.depth && a.content == b.content &&
         a.heading_level == b.heading_level && a.quote_depth == b.quote_depth && a.task == b.task &&
         a.number == b.number && a.lang == b.lang;
}

// Where the destination written after "](" at `open` + 1 ends, as the
// inline reader reads it: up to white space or the ")" that closes it.
std::size_t destination_end(std::string_view t, std::size_t open) {
  std::size_t i = open + 1;
  int level = 0;
  while (i < t.size()) {
    char32_t cp;
    // An escaped character is skipped whole, so "\)" does not end the destination and "\(" does
    // not open a level. In "[x](a(b)c)" the bracket at 7 closes the one at 5, and the result is 9.
    if (t[i] == '\\' && i + 1 < t.size()) {
      i += 1 + text::decode_utf8(t, i + 1, cp);
      continue;
    }
    const std::size_t n = text::decode_utf8(t, i, cp);
    if (text::is_white_space(cp)) break;
    if (cp == ')') {
      if (level == 0) break;
      --level;
    } else if (cp == '(') {
      ++level;
    }
    i += n;
  }
  return std::min(i, t.size());
}

}  // namespace

std::string reencode_link_destinations(std::string_view text, BlockKind kind) {
  const bool inline_kind = kind == BlockKind::Bullet || kind == BlockKind::Ordered ||
                           kind == BlockKind::Task || kind == BlockKind::Quote ||
                           kind == BlockKind::Heading || kind == BlockKind::Paragraph;
  if (!inline_kind || text.find("](") == std::string_view::npos) return std::string(text);
  // Offsets found in `limited` are used on `text` too, so the content has to be the front part of
  // the text. A link run that starts behind it, in the trailing anchor, is left alone.
  const std::string_view limited = markdown::inlines::split_anchor(text).content;
  std::string out;
  std::size_t copied = 0;
  std::size_t at = 0;
  for (const markdown::inlines::InlineRun& run : markdown::inlines::scan_inlines(text)) {
    const std::size_t start = at;
    at += run.text.size();
    // The runs tile the text; should they ever not, leave it as written.
    if (text.substr(start, run.text.size()) != run.text) return std::string(text);
    if (!run.syntax || !run.text.starts_with("](") || start >= limited.size()) continue;
    const std::size_t open = start + 1;
    std::size_t end;
    std::string destination;
    if (auto d = markdown::inlines::link_destination(limited, open)) {
      end = destination_end(limited, open);
      destination = std::move(d->destination);
    } else {
      // When link_destination finds none, everything up to the next ")" is taken: in "[a](b c)"
      // `open` is 3 and the bracket is at 7, giving "b c".
      end = limited.find(')', open + 1);
      if (end == std::string_view::npos) continue;
      destination = std::string(limited.substr(open + 1, end - open - 1));
    }
    const std::string_view written = text.substr(open + 1, end - open - 1);
    std::string escaped = escape_link_destination(destination);
    if (escaped == written) continue;
    // Copies the untouched text since the last change, the "(" included; `copied` then skips the
    // old destination, and the ")" comes with the next copy.
    out.append(text.substr(copied, open + 1 - copied));
    out += escaped;
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

Block text_child(std::string_view text) {
  Block b;
  b.kind = BlockKind::Bullet;
  b.depth = 1;
  b.content = reencode_link_destinations(text, BlockKind::Bullet);
  // The content may start with a heading or quote marker. Both fields are filled in by the
  // parser's own functions because verify_children compares them with what parsing yields.
  b.heading_level = markdown::parse::heading_marker(b.content);
  if (auto q = markdown::parse::quote_marker(b.content)) b.quote_depth = q->level;
  return b;
}

std::vector<Block> line_children(std::string_view text) {
  std::vector<Block> out;
  std::size_t start = 0;
  // The last piece sets `start` to size + 1, which ends the loop. Lines that flatten to nothing or
  // that make_safe turns down give no child, so the result may be empty.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string piece = flatten_line(text.substr(start, nl - start));
    start = nl + 1;
    if (piece.empty()) continue;
    const std::string relinked = reencode_link_destinations(piece, BlockKind::Bullet);
    if (std::optional<std::string> safe = make_safe(relinked, "")) {
      Block b;
      b.kind = BlockKind::Bullet;
      b.depth = 1;
      b.content = std::move(*safe);
      out.push_back(std::move(b));
    }
  }
  return out;
}

// A block gives one child when kept whole or turned into a text child, but several or none when
// split into lines; `sources` therefore records the origin per child. A block beyond the end of
// `flatten` counts as not flattened.
Converted convert_blocks(const std::vector<Block>& blocks, const std::vector<bool>& flatten,
                         const PageStyle& style) {
  Converted out;
  auto add = [&](Block b, std::size_t from) {
    out.children.push_back(std::move(b));
    out.sources.push_back(from);
  };
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    const bool flat = i < flatten.size() && flatten[i];
    if (!flat && kept_whole(b)) {
      Block c;
      c.kind = b.kind;
      // The lead sits at depth 0, so a top-level block moves to 1 and the nesting below it is
      // preserved.
      c.depth = b.depth + 1;
      c.content = b.content;
      c.number = b.number;
      c.task = b.task;
      c.lang = b.lang;
      c.heading_level = b.heading_level;
      c.quote_depth = b.quote_depth;
      if (c.content.find('\n') != std::string::npos) {
        c.content = with_line_ending(c.content, eol(style));
      }
      if (c.kind == BlockKind::Code && !c.content.empty() && !c.content.ends_with('\n')) {
        c.content += eol(style);
      }
      if (c.is_list_item()) c.content = reencode_link_destinations(c.content, c.kind);
      add(std::move(c), i);
    } else if (!flat && (b.kind == BlockKind::Quote || b.kind == BlockKind::Heading)) {
      add(text_child(marker_of(b) + b.content), i);
    } else if (!flat && b.kind == BlockKind::Paragraph) {
      add(text_child(b.content), i);
    } else {
      for (Block& c : line_children(marker_of(b) + b.content)) add(std::move(c), i);
    }
  }
  return out;
}

void cap_blocks(std::vector<Block>& children) {
  if (children.size() <= kMaxChildren) return;
  log::warn(kTarget,
            "a capture's body files more blocks than this build writes; its tail was dropped",
            {{"arm", "body"}, {"blocks", children.size()}, {"kept", kMaxChildren}});
  children.resize(kMaxChildren);
}

std::optional<std::vector<std::size_t>> verify_children(const std::vector<Block>& children,
                                                        const PageStyle& style) {
  std::vector<std::size_t> all(children.size());
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
  markdown::MarkdownPage page =
      markdown::parse::parse_page(std::string("- lead") + std::string(eol(style)));
  page.indent = markdown::IndentStyle{style.spaces, style.width};
  page.crlf = style.crlf;
  std::vector<markdown::SpliceEntry> entries;
  entries.reserve(children.size());
  for (std::size_t k = 0; k < children.size(); ++k) {
    entries.push_back(markdown::SpliceEntry{markdown::SpliceEntry::Insert{k + 1, children[k]}});
  }
  if (!page.splice_lines(entries)) return all;
  page.indent_new_blocks();
  page.rebuild_depths(1, page.blocks.size());
  const markdown::MarkdownPage again = markdown::parse::parse_page(page.to_markdown());
  // With a different block count, child k can no longer be matched to block k + 1, so all are
  // reported.
  if (again.blocks.size() != children.size() + 1) return all;
  std::vector<std::size_t> failing;
  for (std::size_t k = 0; k < children.size(); ++k) {
    if (!same_fields(again.blocks[k + 1], children[k])) failing.push_back(k);
  }
  if (failing.empty()) return std::nullopt;
  return failing;
}

std::vector<Block> body_children(std::string_view body, const PageStyle& style) {
  markdown::MarkdownPage page = markdown::parse::parse_page(body);
  std::vector<Block> blocks;
  blocks.reserve(page.blocks.size());
  for (Block& b : page.blocks) {
    if (b.kind == BlockKind::Raw && !is_table(b) && text::is_blank(b.content)) continue;
    blocks.push_back(std::move(b));
  }
  std::vector<bool> flatten(blocks.size(), false);
  for (int pass = 0; pass < 3; ++pass) {
    // Pass 0 converts the blocks as they are, pass 1 flattens those that failed, and pass 2
    // flattens everything. If child 4 fails and came from block 2, flatten[2] is set.
    if (pass == 2) std::fill(flatten.begin(), flatten.end(), true);
    Converted c = convert_blocks(blocks, flatten, style);
    cap_blocks(c.children);
    // The cap may have shortened the children; the sources are cut to match so that both lists
    // stay parallel.
    c.sources.resize(c.children.size());
    const std::optional<std::vector<std::size_t>> failing = verify_children(c.children, style);
    if (!failing) return std::move(c.children);
    for (std::size_t k : *failing) flatten[c.sources[k]] = true;
  }
  return {};
}

}  // namespace nolvi::features::capture::body
