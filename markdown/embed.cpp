/*
 * Decides from a block's text whether it is a whole-line embed, an audio embed or an image row,
 * and yields the target with its size or alt text. parse_embed recognises the wikilink form from
 * the scanned inlines; audio_embed and image_row build on it and add their own checks of extension
 * and local target. image_row also takes the inline form with a leading "!" and an optional width
 * attribute. Nothing is kept between calls, and a refusal is an empty optional, so a caller can
 * try one form after another.
 */
#include "markdown/embed.hpp"

#include "markdown/inline.hpp"
#include "text/text.hpp"

namespace nolvi::markdown::embed {

namespace {

constexpr std::size_t npos = std::string_view::npos;

}  // namespace

// Only the last path segment is searched, so "notes.d/readme" has no extension, and neither has
// ".png", whose sole dot comes first. The entries of the list must be lower case, since only the
// path's side is lowered.
bool has_extension(std::string_view path, const std::string_view* list, std::size_t n) {
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == npos || dot == 0) return false;
  std::string ext = text::ascii_lower(name.substr(dot + 1));
  for (std::size_t i = 0; i < n; ++i) {
    if (list[i] == ext) return true;
  }
  return false;
}

bool is_embeddable(std::string_view path) {
  return extension_in(path, IMAGE_EXTENSIONS) || extension_in(path, AUDIO_EXTENSIONS) ||
         extension_in(path, TRANSCRIPT_EXTENSIONS);
}

bool is_local_target(std::string_view target) {
  std::string_view t = text::trim_white_space(target);
  if (t.empty()) return false;
  std::string lower = text::ascii_lower(t);
  for (std::string_view scheme : {"http://", "https://", "file:", "data:"}) {
    if (std::string_view(lower).starts_with(scheme)) return false;
  }
  if (t[0] == '/' || t[0] == '\\') return false;
  bool letter = (t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z');
  if (t.size() >= 2 && letter && t[1] == ':') return false;
  std::size_t start = 0;
  while (true) {
    std::size_t sep = t.find_first_of("/\\", start);
    // Segments are compared whole: "a/../b" is refused but "a..b/c" passes. The last segment has
    // no separator after it and is still tested before the loop ends.
    if (t.substr(start, sep == npos ? npos : sep - start) == "..") return false;
    if (sep == npos) break;
    start = sep + 1;
  }
  return true;
}

std::optional<std::uint32_t> parse_dimension(std::string_view d) {
  // At most six digits keep v below 1000000, so the arithmetic cannot overflow; the range check
  // after the loop then refuses "0" and "100001".
  if (d.empty() || d.size() > 6) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v < 1 || v > 100000) return std::nullopt;
  return v;
}

std::optional<EmbedLine> parse_embed(std::string_view content) {
  std::string_view body = inlines::split_anchor(content).content;
  // An embed is written "![[": a block without one (most blocks) is none,
  // known without scanning its inlines.
  if (body.find("![[") == npos) return std::nullopt;
  std::vector<inlines::InlineRun> runs = inlines::scan_inlines(body);
  const inlines::InlineRun* only = nullptr;
  std::size_t index = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].syntax) continue;
    // A second run that is not syntax means other text stands beside the embed, so it does not
    // fill the line.
    if (only != nullptr) return std::nullopt;
    only = &runs[i];
    index = i;
  }
  if (only == nullptr || only->marks.size() != 1) return std::nullopt;
  const inlines::Mark& m = only->marks[0];
  if (m.kind != inlines::MarkKind::Wikilink || !m.embed) return std::nullopt;
  // The raw target: the aliased "target|" syntax run before the display,
  // or the display itself when no alias was written.
  std::string_view raw = only->text;
  if (index >= 1 && runs[index - 1].syntax && runs[index - 1].text.ends_with('|')) {
    raw = runs[index - 1].text;
    raw.remove_suffix(1);
  }
  EmbedLine line;
  line.target = m.text;
  std::size_t hash = raw.find('#');
  // A trailing "#" with nothing after it gives an empty fragment, not a missing one; audio_embed
  // and image_row refuse either kind of fragment.
  if (hash != npos) line.fragment = std::string(raw.substr(hash + 1));
  if (line.target.empty() && (!line.fragment || line.fragment->empty())) return std::nullopt;
  line.display = only->text;
  line.anchor = m.anchor;
  return line;
}

std::optional<std::string> audio_embed(std::string_view content) {
  auto e = parse_embed(content);
  if (!e || e->fragment || !extension_in(e->target, AUDIO_EXTENSIONS) ||
      !is_local_target(e->target)) {
    return std::nullopt;
  }
  return e->target;
}

namespace {

// "300x200" gives both dimensions and "300" a width. Once an "x" is present both sides must parse,
// so "300x" gives no size rather than a width of 300.
ImageSize alias_size(std::string_view alias) {
  std::size_t x = alias.find('x');
  if (x != npos) {
    auto w = parse_dimension(alias.substr(0, x));
    auto h = parse_dimension(alias.substr(x + 1));
    if (w && h) return SizeWidthHeight{*w, *h};
    return SizeNone{};
  }
  if (auto w = parse_dimension(alias)) return SizeWidth{*w};
  return SizeNone{};
}

std::optional<ImageSize> attribute_size(std::string_view attr) {
  if (!attr.starts_with("{width=") || !attr.ends_with('}')) return std::nullopt;
  // The prefix has 7 characters and the closing brace is one more, hence 8. For "{width=300
  // height=200}" inner is "300 height=200", sp is 3, and the height starts 8 characters later, at
  // 11.
  std::string_view inner = attr.substr(7, attr.size() - 8);
  std::size_t sp = inner.find(" height=");
  if (sp == npos) {
    auto w = parse_dimension(inner);
    if (!w) return std::nullopt;
    return SizeWidth{*w};
  }
  auto w = parse_dimension(inner.substr(0, sp));
  auto h = parse_dimension(inner.substr(sp + 8));
  if (!w || !h) return std::nullopt;
  return SizeWidthHeight{*w, *h};
}

}  // namespace

std::optional<ImageEmbed> image_row(std::string_view content) {
  if (auto e = parse_embed(content)) {
    // Text that parses as an embed is settled here; a refusal does not fall through to the inline
    // form.
    if (e->fragment || !extension_in(e->target, IMAGE_EXTENSIONS) || !is_local_target(e->target)) {
      return std::nullopt;
    }
    ImageEmbed img;
    img.target = e->target;
    // A display that differs from the target is an alias and is read only as a size; any other
    // alias is dropped, and alt stays empty.
    img.size = e->display != e->target ? alias_size(e->display) : ImageSize{SizeNone{}};
    return img;
  }
  std::string_view body = inlines::split_anchor(content).content;
  if (!body.starts_with('!')) return std::nullopt;
  std::string_view link = body.substr(1);
  ImageSize size = SizeNone{};
  if (link.ends_with('}')) {
    std::size_t open = link.rfind('{');
    if (open == npos) return std::nullopt;
    auto s = attribute_size(link.substr(open));
    // A closing brace must end a valid size attribute, or the whole row is refused.
    if (!s) return std::nullopt;
    size = *s;
    link = link.substr(0, open);
  }
  // One plain inline link over the whole text: "[", its text, "](...)".
  std::vector<inlines::InlineRun> runs = inlines::scan_inlines(link);
  if (runs.size() < 2 || runs.front().text != "[" || !runs.front().syntax || !runs.back().syntax ||
      !runs.back().text.starts_with("](") || !runs.back().marks.empty()) {
    return std::nullopt;
  }
  if (runs.size() > 3) return std::nullopt;
  std::string alt, target;
  if (runs.size() == 3) {
    const inlines::InlineRun& text = runs[1];
    if (text.syntax || text.marks.size() != 1 || text.marks[0].kind != inlines::MarkKind::Link) {
      return std::nullopt;
    }
    alt = text.text;
    target = text.marks[0].text;
  } else if (auto dest = inlines::link_destination(link, 2)) {
    target = dest->destination;
  } else {
    std::string_view tail = runs.back().text;  // "](" destination ")"
    target = std::string(tail.substr(2, tail.size() - 3));
  }
  if (!is_local_target(target)) return std::nullopt;
  return ImageEmbed{std::move(target), std::move(alt), size};
}

}  // namespace nolvi::markdown::embed
