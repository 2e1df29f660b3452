#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/features/export/census/census.hpp"

// The small HTML model an export builds its page in, and its writer. The
// page is a fold tree: each block is one row (an `li`) holding the block's
// element, an optional fold button and the list of its children's rows.
// Degraded blocks carry a note that says why; embeds that could not be
// included become inert rows.
//
//   HtmlNode row = fold_tree::row(block.anchor, block.collapsed, parts, element, children);
//   fold_tree::mark_bullets(rows, 0);
//   std::string out;
//   html::write(row, out);
namespace nolvi::features::page_export {

struct HtmlNode;

struct HtmlAttribute {
  enum class Kind : std::uint8_t { Plain, Address };
  std::string name;
  std::string value;
  Kind kind = Kind::Plain;
  friend bool operator==(const HtmlAttribute&, const HtmlAttribute&) = default;
};

struct HtmlElement {
  std::string tag;
  std::vector<HtmlAttribute> attributes;
  std::vector<HtmlNode> children;
  bool is_void = false;
  friend bool operator==(const HtmlElement&, const HtmlElement&) = default;
};
struct HtmlText {
  std::string text;  // escaped when written
  friend bool operator==(const HtmlText&, const HtmlText&) = default;
};
struct HtmlRaw {
  std::string text;  // written unchanged: checked artifacts only
  friend bool operator==(const HtmlRaw&, const HtmlRaw&) = default;
};
struct HtmlFragment {
  std::vector<HtmlNode> children;
  friend bool operator==(const HtmlFragment&, const HtmlFragment&) = default;
};

struct HtmlNode {
  std::variant<HtmlElement, HtmlText, HtmlRaw, HtmlFragment> value;

  // An element; "href" and "src" attributes are addresses.
  static HtmlNode element(std::string tag, bool is_void = false);
  static HtmlNode text(std::string text);
  static HtmlNode raw(std::string text);
  static HtmlNode fragment(std::vector<HtmlNode> children = {});

  // Each of these does nothing on a node that is not an element.
  HtmlNode& attr(std::string name, std::string value);
  HtmlNode& child(HtmlNode node);
  HtmlNode& child(std::optional<HtmlNode> node);
  HtmlNode& children(std::vector<HtmlNode> nodes);

  HtmlElement* as_element() { return std::get_if<HtmlElement>(&value); }
  const HtmlElement* as_element() const { return std::get_if<HtmlElement>(&value); }
  friend bool operator==(const HtmlNode&, const HtmlNode&) = default;
};

// What a construct adds to its block's row.
struct RowParts {
  std::vector<std::string> classes;  // after "ed-row"
  std::vector<std::pair<std::string, std::string>> attributes;
  bool foldable = false;
};

namespace fold_tree {
HtmlNode row(const std::optional<std::string>& anchor, bool collapsed, const RowParts& parts,
             HtmlNode element, std::vector<HtmlNode> children);
// The row of an embed that was not included: its label, inert, and the note.
HtmlNode inert_embed(std::string_view label, const DegradationCause& cause,
                     const std::optional<std::string>& anchor, bool collapsed,
                     std::vector<HtmlNode> children);
// data-bullet-mark "0"/"1" by list depth; a transcluded page starts at "0".
void mark_bullets(std::vector<HtmlNode>& rows, std::size_t depth);
}  // namespace fold_tree

namespace notes {
std::string_view capability_label(Capability c);
std::string_view failure_text(const RendererFailure& failure);
std::string_view state_reason(TransclusionState state);
std::string note_text(const DegradationCause& cause);
// <span class="ex-note">…</span>
HtmlNode note_for(const DegradationCause& cause);
}  // namespace notes

namespace html {
void write(const HtmlNode& node, std::string& out);
}  // namespace html

namespace document {
// "nolvi-" and the first eight characters of the content hash.
std::string document_id(std::string_view content_hash);
}  // namespace document

}  // namespace nolvi::features::page_export
