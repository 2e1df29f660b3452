#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/kernel/cache_db/links.hpp"
#include "markdown/inline.hpp"

// The inline content of an exported block as a small tree of items, built
// from the inline scanner's runs, with every link and wikilink judged: a
// standalone file cannot follow links to other notes and must not offer
// addresses of unsafe schemes, so each gets a class or state from which
// the producer decides whether it stays live.
//
//   InlineContext ctx{targets, "notes/Plan.md", footnotes, counter};
//   auto items = inlines::collect_inlines(markdown::inlines::scan_block(kind, text), ctx);
namespace nolvi::features::page_export {

enum class LinkClass : std::uint8_t { OtherNote, UnsafeScheme, Unresolved, External, InPage };
enum class WikilinkState : std::uint8_t { InPage, OtherNote, Unresolved };

struct InlineItem {
  enum class Kind : std::uint8_t {
    Wikilink,
    Text,
    Strong,
    Emphasis,
    Strike,
    Highlight,
    Code,
    Link,
    Tag,
    InlineMath,
    FootnoteRef,
  };
  Kind kind = Kind::Text;
  // Text and code: the text; tag: its name; inline maths: the TeX;
  // footnote reference: the label; wikilink: the display text.
  std::string text;
  // Link: the destination; wikilink: the target as written.
  std::string target;
  // Wikilink: the anchor (in-page) or the resolved note's path (other note).
  std::string resolved;
  WikilinkState state = WikilinkState::Unresolved;
  LinkClass link_class = LinkClass::Unresolved;
  bool defined = false;          // footnote reference
  std::uint32_t request_id = 0;  // inline maths
  std::vector<InlineItem> children;
  friend bool operator==(const InlineItem&, const InlineItem&) = default;
};

// What the inline collection reads and the one counter it advances.
struct InlineContext {
  const kernel::cache_db::LinkTargets& pages;
  std::string_view page_rel_path;
  const std::set<std::string>& footnote_labels;
  std::uint32_t& request_counter;
};

namespace inlines {
std::vector<InlineItem> collect_inlines(const std::vector<markdown::inlines::InlineRun>& runs,
                                        InlineContext& ctx);
// The text of the items, as a heading's id is made from it.
std::string plain_text(const std::vector<InlineItem>& items);
}  // namespace inlines

namespace inline_links {

LinkClass classify_destination(std::string_view destination,
                               const kernel::cache_db::LinkTargets& pages);

struct WikilinkView {
  std::string display;
  WikilinkState state = WikilinkState::Unresolved;
  std::string resolved;  // the anchor, or the note's path
  friend bool operator==(const WikilinkView&, const WikilinkView&) = default;
};
WikilinkView resolve_wikilink(std::string_view target, const std::optional<std::string>& anchor,
                              std::string_view shown, const kernel::cache_db::LinkTargets& pages,
                              std::string_view page_rel_path);

}  // namespace inline_links

}  // namespace nolvi::features::page_export
