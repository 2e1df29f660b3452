/*
 * Turns flat runs of text, each with its list of marks, into a nested tree of items, and settles
 * where every link and wikilink leads. collect_inlines keeps a stack of open spans and hands each
 * one to close_span once the marks no longer cover it. close_span picks the item's shape and asks
 * classify_destination or resolve_wikilink about links, which look pages up in the context's link
 * targets. Maths ids come from the caller's counter, so they run on across calls that share it.
 */
#include "client/features/export/collect/inlines/inlines.hpp"

#include <array>

#include <fmt/format.h>

#include "client/base/ascii.hpp"
#include "markdown/normalize.hpp"
#include "markdown/page.hpp"

namespace nolvi::features::page_export {

namespace md = markdown::inlines;

namespace {

using Kind = InlineItem::Kind;

// Decides whether a span opened by an earlier run goes on in the next one. Marks with a payload
// must agree on it, so two adjacent links with different targets stay two items, while under
// default the kind alone is enough.
bool same_span(const md::Mark& a, const md::Mark& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case md::MarkKind::Link:
    case md::MarkKind::Tag: return a.text == b.text;
    case md::MarkKind::Wikilink:
      return a.text == b.text && a.anchor == b.anchor && a.embed == b.embed;
    default: return true;
  }
}

struct OpenSpan {
  md::Mark mark;
  std::vector<InlineItem> items;
};

std::string direct_text(const std::vector<InlineItem>& items) {
  std::string out;
  for (const InlineItem& i : items) {
    if (i.kind == Kind::Text) out += i.text;
  }
  return out;
}

// A page path or link target compared as the page-name rule compares paths.
std::string path_key(std::string_view path) {
  std::string key = markdown::normalize_page(path);
  if (key.ends_with(".md")) key.resize(key.size() - 3);
  return key;
}

// Consumes the span. Kinds that return early leave children empty, and those that break hand their
// items on as children. plain_text counts on this split to take each piece of text once.
InlineItem close_span(OpenSpan span, InlineContext& ctx) {
  InlineItem item;
  switch (span.mark.kind) {
    case md::MarkKind::Strong: item.kind = Kind::Strong; break;
    case md::MarkKind::Em: item.kind = Kind::Emphasis; break;
    case md::MarkKind::Strike: item.kind = Kind::Strike; break;
    case md::MarkKind::Highlight: item.kind = Kind::Highlight; break;
    case md::MarkKind::Code:
      item.kind = Kind::Code;
      item.text = direct_text(span.items);
      return item;
    case md::MarkKind::InlineMath:
      item.kind = Kind::InlineMath;
      item.text = direct_text(span.items);
      // With the counter at 4 this item gets 4 and the next formula to close gets 5.
      item.request_id = ctx.request_counter++;
      return item;
    case md::MarkKind::FootnoteRef:
      item.kind = Kind::FootnoteRef;
      item.text = direct_text(span.items);
      item.defined = ctx.footnote_labels.contains(item.text);
      return item;
    case md::MarkKind::Tag:
      item.kind = Kind::Tag;
      item.text = span.mark.text;
      return item;
    case md::MarkKind::Link:
      item.kind = Kind::Link;
      item.target = span.mark.text;
      item.link_class = inline_links::classify_destination(item.target, ctx.pages);
      break;
    case md::MarkKind::Wikilink: {
      item.kind = Kind::Wikilink;
      item.target = span.mark.text;
      auto view = inline_links::resolve_wikilink(item.target, span.mark.anchor,
                                                 inlines::plain_text(span.items), ctx.pages,
                                                 ctx.page_rel_path);
      item.text = std::move(view.display);
      item.state = view.state;
      item.resolved = std::move(view.resolved);
      return item;
    }
    default:  // kinds the export does not draw (task metadata) are text
      item.kind = Kind::Text;
      item.text = direct_text(span.items);
      return item;
  }
  item.children = std::move(span.items);
  return item;
}

}  // namespace

namespace inlines {

// A run's marks are read from the outermost inwards. Runs "a" with Strong, "b" with Strong and Em,
// and "c" without marks give a Strong item holding "a" and an Emphasis with "b", followed by the
// plain text "c".
std::vector<InlineItem> collect_inlines(const std::vector<md::InlineRun>& runs,
                                        InlineContext& ctx) {
  std::vector<InlineItem> top;
  std::vector<OpenSpan> open;
  auto close_above = [&](std::size_t keep) {
    while (open.size() > keep) {
      OpenSpan span = std::move(open.back());
      open.pop_back();
      InlineItem item = close_span(std::move(span), ctx);
      (open.empty() ? top : open.back().items).push_back(std::move(item));
    }
  };
  for (const md::InlineRun& run : runs) {
    if (run.syntax) continue;
    // j ends as the number of leading marks the stack and this run share. Spans beyond it close,
    // so a difference at one depth also closes what is nested below it.
    std::size_t j = 0;
    while (j < open.size() && j < run.marks.size() && same_span(open[j].mark, run.marks[j])) ++j;
    close_above(j);
    for (std::size_t k = j; k < run.marks.size(); ++k) open.push_back({run.marks[k], {}});
    // Tested after the marks are opened, so a span without text still yields an item.
    if (run.text.empty()) continue;
    InlineItem text;
    text.text = run.text;
    (open.empty() ? top : open.back().items).push_back(std::move(text));
  }
  close_above(0);
  return top;
}

// Tags, maths and footnote references add nothing, since they fall to default and have no
// children.
std::string plain_text(const std::vector<InlineItem>& items) {
  std::string out;
  for (const InlineItem& i : items) {
    switch (i.kind) {
      case Kind::Text:
      case Kind::Code:
      case Kind::Wikilink: out += i.text; break;
      default: out += plain_text(i.children);
    }
  }
  return out;
}

}  // namespace inlines

namespace inline_links {

// The tests run in order: fragment, scheme, page lookup. "mailto:x" is External and "data:x" is
// UnsafeScheme, while "a/b:c" is looked up as a page because a slash cannot be part of a scheme.
LinkClass classify_destination(std::string_view destination,
                               const kernel::cache_db::LinkTargets& pages) {
  if (destination.starts_with('#')) return LinkClass::InPage;
  std::size_t colon = destination.find(':');
  if (colon != std::string_view::npos && colon >= 1 && base::ascii_lower(destination[0]) >= 'a' &&
      base::ascii_lower(destination[0]) <= 'z') {
    std::string scheme;
    bool valid = true;
    for (char c : destination.substr(0, colon)) {
      char l = base::ascii_lower(c);
      valid = valid && ((l >= 'a' && l <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                        c == '.');
      scheme += l;
    }
    if (valid) {
      return (scheme == "http" || scheme == "https" || scheme == "mailto")
                 ? LinkClass::External
                 : LinkClass::UnsafeScheme;
    }
  }
  return pages.pick(markdown::normalize_page(destination)) != nullptr ? LinkClass::OtherNote
                                                                      : LinkClass::Unresolved;
}

WikilinkView resolve_wikilink(std::string_view target, const std::optional<std::string>& anchor,
                              std::string_view shown, const kernel::cache_db::LinkTargets& pages,
                              std::string_view page_rel_path) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  std::string_view base = target;
  if (auto slash = base.find_last_of("/\\"); slash != std::string_view::npos) {
    base.remove_prefix(slash + 1);
  }
  if (base.ends_with(".md")) base.remove_suffix(3);

  WikilinkView out;
  // Only a shown text that differs from both the whole target and its last segment counts as an
  // alias. For target "notes/Plan.md" base is "Plan", so a shown "Plan" falls through to the
  // branches below.
  if (!shown.empty() && shown != target && shown != base) {
    out.display = shown;
  } else if (anchor) {
    out.display = std::string(base) + "\u00b6";
  } else if (auto day = markdown::journal_day_of_path(target)) {
    out.display = fmt::format("{} {} {}", day->day, kMonths[day->month - 1], day->year);
  } else if (!target.empty()) {
    out.display = base;
  } else {
    out.display = shown;
  }

  bool own_page = !target.empty() && path_key(target) == path_key(page_rel_path);
  // The page's own path is tested before the lookup, so an anchor into this page does not depend
  // on pages listing it. Without an anchor, a link to the page itself takes the lookup like other
  // targets.
  if (anchor && (target.empty() || own_page)) {
    out.state = WikilinkState::InPage;
    out.resolved = *anchor;
  } else if (const auto* page = pages.pick(markdown::normalize_page(target))) {
    // A link by name that resolves to the exported page itself (one in a
    // folder, linked without its folder) points into this document.
    if (anchor && path_key(page->rel_path) == path_key(page_rel_path)) {
      out.state = WikilinkState::InPage;
      out.resolved = *anchor;
      return out;
    }
    out.state = WikilinkState::OtherNote;
    out.resolved = page->rel_path;
  } else {
    out.state = WikilinkState::Unresolved;
  }
  return out;
}

}  // namespace inline_links

}  // namespace nolvi::features::page_export
