/*
 * Builds the exported page as a tree of HtmlNode values and turns that tree into HTML text. Rows
 * are made from the inside out, because fold_tree::row takes the finished rows of its children;
 * the bullet marks follow once the lists are nested, as they depend on depth. Degradation causes
 * become short English notes placed in the tree as ordinary text nodes. Escaping happens only in
 * html::write, so text and attribute values are kept unescaped until then, and escaping them
 * earlier would do it twice.
 */
#include "client/features/export/html/html.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace nolvi::features::page_export {

// ---- Nodes ----

HtmlNode HtmlNode::element(std::string tag, bool is_void) {
  HtmlElement e;
  e.tag = std::move(tag);
  e.is_void = is_void;
  return {std::move(e)};
}

HtmlNode HtmlNode::text(std::string text) { return {HtmlText{std::move(text)}}; }
HtmlNode HtmlNode::raw(std::string text) { return {HtmlRaw{std::move(text)}}; }
HtmlNode HtmlNode::fragment(std::vector<HtmlNode> children) {
  return {HtmlFragment{std::move(children)}};
}

HtmlNode& HtmlNode::attr(std::string name, std::string v) & {
  // The attribute's kind is fixed here from its exact lower-case name, so the writer can choose an
  // escaping without looking at names. Attributes are appended without a search for an earlier
  // one, so setting the same name twice writes it twice.
  if (HtmlElement* e = as_element()) {
    auto kind = (name == "href" || name == "src") ? HtmlAttribute::Kind::Address
                                                  : HtmlAttribute::Kind::Plain;
    // Most elements carry a few attributes: one allocation, not three.
    if (e->attributes.empty()) e->attributes.reserve(4);
    e->attributes.push_back({std::move(name), std::move(v), kind});
  }
  return *this;
}

HtmlNode& HtmlNode::child(HtmlNode node) & {
  if (HtmlElement* e = as_element()) e->children.push_back(std::move(node));
  return *this;
}

HtmlNode& HtmlNode::child(std::optional<HtmlNode> node) & {
  if (node) child(std::move(*node));
  return *this;
}

HtmlNode& HtmlNode::children(std::vector<HtmlNode> nodes) & {
  if (HtmlElement* e = as_element()) {
    // With no children yet, the whole vector is taken over instead of moving its nodes one by one.
    if (e->children.empty()) {
      e->children = std::move(nodes);
    } else {
      e->children.reserve(e->children.size() + nodes.size());
      for (HtmlNode& n : nodes) e->children.push_back(std::move(n));
    }
  }
  return *this;
}

// ---- The fold tree ----

namespace fold_tree {

HtmlNode row(const std::optional<std::string>& anchor, bool collapsed, const RowParts& parts,
             HtmlNode element, std::vector<HtmlNode> children) {
  // A row with nothing beneath it gets no fold button, whatever `parts` says, and `collapsed` then
  // has no effect on it.
  bool fold = parts.foldable && !children.empty();
  std::string classes = "ed-row";
  for (const std::string& c : parts.classes) classes += " " + c;
  if (fold) {
    classes += " ed-has-fold";
    if (collapsed) classes += " ed-collapsed";
  }
  HtmlNode li = HtmlNode::element("li");
  HtmlElement& e = *li.as_element();
  e.children.reserve(3);  // the fold button, the element, the children's list
  e.attributes.reserve(parts.attributes.size() + 3);  // and the class, id and bullet mark
  li.attr("class", std::move(classes));
  if (anchor) li.attr("id", *anchor);
  for (const auto& [name, value] : parts.attributes) li.attr(name, value);
  if (fold) {
    li.child(HtmlNode::element("button")
                 .attr("type", "button")
                 .attr("class", "ed-fold")
                 .attr("aria-label", "Toggle fold")
                 .attr("aria-expanded", collapsed ? "false" : "true"));
  }
  li.child(std::move(element));
  if (!children.empty()) {
    HtmlNode ul = HtmlNode::element("ul");
    // "until-found" hides the list but lets browsers that support it open the list when a page
    // search matches inside. A collapsed row that can't fold keeps its list visible, as it has no
    // button to open it with.
    if (fold && collapsed) ul.attr("hidden", "until-found");
    ul.children(std::move(children));
    li.child(std::move(ul));
  }
  return li;
}

HtmlNode inert_embed(std::string_view label, const DegradationCause& cause,
                     const std::optional<std::string>& anchor, bool collapsed,
                     std::vector<HtmlNode> children) {
  HtmlNode div = HtmlNode::element("div");
  div.attr("class", "ed-block ex-embed");
  div.child(HtmlNode::element("span")
                .attr("class", "ed-wikilink ex-inert")
                .attr("data-target", std::string(label))
                .attr("data-inert", "embed")
                .child(HtmlNode::text(std::string(label))));
  div.child(notes::note_for(cause));
  // `foldable` stays false, so an inert embed gets no button and its children are shown even when
  // `collapsed` is true. The class added next is also what mark looks for to restart the bullet
  // depth.
  RowParts parts;
  parts.classes = {"ex-embed-row"};
  return row(anchor, collapsed, parts, std::move(div), std::move(children));
}

namespace {

bool has_class_word(const HtmlElement& e, std::string_view word) {
  for (const HtmlAttribute& a : e.attributes) {
    if (a.name != "class") continue;
    std::string_view v = a.value;
    while (!v.empty()) {
      // Whole words are compared: for "ed-row ex-embed-row" the first pass sees "ed-row", then
      // seven characters are dropped and "ex-embed-row" remains. Doubled spaces only give an empty
      // word.
      std::size_t sp = v.find(' ');
      if (v.substr(0, sp) == word) return true;
      if (sp == std::string_view::npos) break;
      v.remove_prefix(sp + 1);
    }
  }
  return false;
}

void mark(HtmlNode& node, std::size_t depth);

void mark_children(std::vector<HtmlNode>& nodes, std::size_t depth) {
  for (HtmlNode& n : nodes) mark(n, depth);
}

// Walks fragments, lists and rows, and stops at every other element, so a list inside a row's
// `div` is left unmarked. Depth grows only on entering a `ul`: starting from 0, a top row gets
// "0", a row in its list "1" and a row below that "0" again.
void mark(HtmlNode& node, std::size_t depth) {
  if (auto* f = std::get_if<HtmlFragment>(&node.value)) return mark_children(f->children, depth);
  HtmlElement* e = node.as_element();
  if (e == nullptr) return;
  if (e->tag == "ul") return mark_children(e->children, depth + 1);
  if (e->tag != "li") return;
  // This appends the attribute, so marking the same tree twice would write it twice.
  node.attr("data-bullet-mark", depth % 2 == 0 ? "0" : "1");
  // The embed's own row keeps the mark of its place in the host page, while the rows in its list
  // restart: an embed at depth 1 is marked "1" and its first level "0". Only a `ul` directly
  // inside the row is followed, which is where row puts it.
  if (has_class_word(*e, "ex-embed-row")) {
    // The embedded page's own top level starts again at "0".
    for (HtmlNode& c : e->children) {
      HtmlElement* ce = c.as_element();
      if (ce != nullptr && ce->tag == "ul") mark_children(ce->children, 0);
    }
    return;
  }
  mark_children(e->children, depth);
}

}  // namespace

void mark_bullets(std::vector<HtmlNode>& rows, std::size_t depth) { mark_children(rows, depth); }

}  // namespace fold_tree

// ---- Notes ----

namespace notes {

std::string_view capability_label(Capability c) {
  // The labels are found by the enumerator's number, with no range check, so they must stay in the
  // order of Capability.
  static constexpr std::array<std::string_view, 6> kLabels = {
      "Images", "Diagrams", "Code highlighting", "Maths", "Fold state", "Embedded notes"};
  return kLabels[static_cast<std::size_t>(c)];
}

std::string_view failure_text(const RendererFailure& failure) {
  static constexpr std::array<std::string_view, kRendererFailureCount> kTexts = {
      "Diagrams couldn't be loaded.",
      "This diagram couldn't be drawn.",
      "",
      "Code highlighting couldn't be loaded.",
      "Highlighting couldn't keep this code exactly as written.",
      "Maths couldn't be loaded.",
      "This formula couldn't be read.",
      "The maths fonts couldn't be loaded.",
      "the result didn't match what was asked for",
      "the result was the wrong kind of file",
      "the diagram contained more than a drawing",
      "the maths styles couldn't be checked",
      "the renderer answered with the wrong artifact kind",
      "the transcoder table and the construct disagreed"};
  // This kind carries its own message, so its place in the table is not used. The returned view
  // then points into `failure` and must not outlive it; note_text formats it at once.
  if (failure.kind == RendererFailure::Kind::DiagramInvalid) return failure.message;
  return kTexts[static_cast<std::size_t>(failure.kind)];
}

std::string_view state_reason(TransclusionState state) {
  // Indexed by the state's number: a state added in the middle of the enum needs its reason at the
  // same position here.
  static constexpr std::array<std::string_view, 8> kReasons = {
      "it was included",
      "it is embedded inside an embedded note",
      "no note with that name was found",
      "that block was not found in the note",
      "it embeds itself",
      "it is nested too deeply",
      "it is too large",
      "embedded notes were switched off for this export"};
  return kReasons[static_cast<std::size_t>(state)];
}

// Which field of the cause is read depends on its kind; `text`, for example, holds a language, a
// link scheme or a note's name. The result is not escaped, because note_for puts it in a text
// node.
std::string note_text(const DegradationCause& c) {
  using K = DegradationCause::Kind;
  switch (c.kind) {
    case K::CapabilityDisabled:
      return fmt::format("{} was switched off for this export.", capability_label(c.capability));
    case K::RendererUnavailable: return "This couldn't be drawn, so its source is shown instead.";
    case K::RendererTimeout: return "Rendering this took too long, so its source is shown instead.";
    case K::RendererFailed:
      return fmt::format("This couldn't be drawn: {}", failure_text(c.failure));
    case K::UnknownLanguage:
      return fmt::format("No highlighting is available for \u201c{}\u201d.", c.text);
    case K::AssetMissing: return "This file is not in the vault.";
    case K::AssetNotLocal: return "This file hasn't been downloaded to this device yet.";
    case K::AssetOverBudget:
      // Bytes are divided by 1024 × 1024 and shown to one decimal: 2,621,440 becomes "2.5 MiB".
      return fmt::format("This file is too large to include ({:.1f} MiB).",
                         static_cast<double>(c.encoded_bytes) / 1'048'576.0);
    case K::AssetSkipped: return "This file was left out of the export.";
    case K::UnsafeScheme:
      return fmt::format("A \u201c{}:\u201d link was turned into plain text.", c.text);
    case K::CrossNoteLink:
      return fmt::format("\u201c{}\u201d is another note, so it isn't in this file.", c.text);
    case K::NestedTransclusion:
      return fmt::format(
          "\u201c{}\u201d is embedded inside an embedded note, so it isn't included.", c.text);
    case K::TransclusionUnresolved:
      return fmt::format("\u201c{}\u201d couldn't be included: {}", c.text, state_reason(c.state));
  }
  return {};
}

HtmlNode note_for(const DegradationCause& cause) {
  return HtmlNode::element("span").attr("class", "ex-note").child(HtmlNode::text(note_text(cause)));
}

}  // namespace notes

// ---- Writing ----

namespace html {

namespace {

// What each byte is written as in one escaping: nothing when it is written
// as itself.
struct Entities {
  // Seven characters hold the longest entity used, such as "&quot;" with six. The entries are not
  // read as terminated strings, so `length` says how much counts.
  std::array<std::array<char, 7>, 256> text{};
  std::array<std::uint8_t, 256> length{};

  constexpr void set(unsigned char b, std::string_view entity) {
    for (std::size_t i = 0; i < entity.size(); ++i) text[b][i] = entity[i];
    length[b] = static_cast<std::uint8_t>(entity.size());
  }
};

constexpr Entities text_entities() {
  Entities e;
  e.set('&', "&amp;");
  e.set('<', "&lt;");
  e.set('>', "&gt;");
  return e;
}

constexpr Entities plain_entities() {
  Entities e = text_entities();
  e.set('"', "&quot;");
  e.set('\'', "&#39;");
  return e;
}

// An address's control characters and space are percent-encoded.
constexpr Entities address_entities() {
  Entities e = text_entities();
  e.set('"', "&#x22;");
  e.set('\'', "&#x27;");
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (unsigned b = 0; b < 256; ++b) {
    // The high and low halves of the byte pick the two digits: a line feed, 0x0A, becomes "%0A"
    // and a space "%20". "%" itself is left alone, so an address that is already encoded is not
    // encoded again, and bytes from 0x80 up pass through, which keeps UTF-8 as it is.
    if (b < 0x20 || b == 0x7f || b == ' ') {
      const char code[3] = {'%', kHex[b >> 4], kHex[b & 0xf]};
      e.set(static_cast<unsigned char>(b), std::string_view(code, 3));
    }
  }
  return e;
}

constexpr Entities kText = text_entities();
constexpr Entities kPlain = plain_entities();
constexpr Entities kAddress = address_entities();

// Runs without a special character are copied whole.
void escape_with(const Entities& entities, std::string_view s, std::string& out) {
  // `from` is the start of what has not been copied yet. For "a<b", the "<" at 1 appends "a" and
  // "&lt;" and moves `from` to 2; the append after the loop adds "b". `s` must not view `out`
  // itself, since growing `out` may move its characters.
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A plain char may be signed, and a byte of 0x80 or more would then be a negative index.
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = entities.length[b];
    if (n == 0) continue;
    out.append(s.data() + from, i - from);
    out.append(entities.text[b].data(), n);
    from = i + 1;
  }
  out.append(s.data() + from, s.size() - from);
}

void escape_address(std::string_view s, std::string& out) { escape_with(kAddress, s, out); }

}  // namespace

// Whether any of the word's eight bytes is `c`.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
// The XOR turns each byte equal to `c` into zero, and taking one from a zero byte sets its top
// bit: 0x00 becomes 0xFF. `~x` discards bytes whose top bit was set beforehand. A borrow can also
// flag the byte above a match, so only zero or non-zero means anything, not which bit is set.
constexpr std::uint64_t has_byte(std::uint64_t word, unsigned char c) {
  const std::uint64_t x = word ^ (kOnes * c);
  return (x - kOnes) & ~x & (kOnes << 7);
}

void escape_text(std::string_view s, std::string& out) {
  // Most text needs no entity: it is read eight bytes at a time up to the
  // first word that holds one.
  std::size_t i = 0;
  // The loop stops at the start of the word that holds a special character, or when fewer than
  // eight bytes remain. For 20 plain bytes it passes two words, 16 bytes are copied whole and the
  // last four go through the table.
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word = 0;
    // Copying the bytes allows a read at any alignment.
    std::memcpy(&word, s.data() + i, 8);
    if ((has_byte(word, '&') | has_byte(word, '<') | has_byte(word, '>')) != 0) break;
  }
  out.append(s.data(), i);
  escape_with(kText, s.substr(i), out);
}

void escape_plain(std::string_view s, std::string& out) { escape_with(kPlain, s, out); }

// Appends to `out` without clearing it, and recurses once per level of nesting. Tag and attribute
// names are written as they stand, with only text and attribute values escaped, so callers must
// supply valid names.
void write(const HtmlNode& node, std::string& out) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, HtmlText>) {
          escape_text(n.text, out);
        } else if constexpr (std::is_same_v<N, HtmlRaw>) {
          out += n.text;
        } else if constexpr (std::is_same_v<N, HtmlFragment>) {
          for (const HtmlNode& c : n.children) write(c, out);
        } else {
          out += '<';
          out += n.tag;
          for (const HtmlAttribute& a : n.attributes) {
            out += ' ';
            out += a.name;
            out += "=\"";
            if (a.kind == HtmlAttribute::Kind::Address) {
              escape_address(a.value, out);
            } else {
              escape_plain(a.value, out);
            }
            out += '"';
          }
          out += '>';
          // This leaves the visitor for this node: a void element such as "<br>" has no closing
          // tag, and children given to it are not written.
          if (n.is_void) return;
          for (const HtmlNode& c : n.children) write(c, out);
          out += "</";
          out += n.tag;
          out += '>';
        }
      },
      node.value);
}

}  // namespace html

namespace document {

std::string document_id(std::string_view content_hash) {
  // A hash shorter than eight characters is used whole; "0123456789ab" gives "nolvi-01234567".
  return "nolvi-" + std::string(content_hash.substr(0, 8));
}

}  // namespace document

}  // namespace nolvi::features::page_export
