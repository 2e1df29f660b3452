/*
 * Turns collected blocks into HTML rows and records in the census how each came out. produce_rows
 * and produce_row call each other down the tree, so a block's children are finished rows before
 * the block itself is drawn. The block's tag picks a function from transcoder_table, which renders
 * inline items through inlines::render_items, wraps its element with build_row and returns through
 * finish. Parts shown in a lesser form add a DegradationCause, and a single cause is enough to
 * make the block Degraded. Code, math and diagrams are not rendered here but looked up in
 * ctx.outcomes by request id.
 */
#include "client/features/export/producer/producer.hpp"

#include <algorithm>
#include <cassert>
#include <stdexcept>

#include "client/base/base64.hpp"
#include "client/base/path_text.hpp"

namespace nolvi::features::page_export {

namespace producer {

// Puts "ed-block" ahead of the given classes, so "ed-rule" gives class="ed-block ed-rule".
HtmlNode block_element(std::string tag, std::string_view classes) {
  return HtmlNode::element(std::move(tag)).attr("class", "ed-block " + std::string(classes));
}

// Returns the rendered HTML, or the reason there is none. The switched-off capability is tested
// first, so it is the reported reason even if an answer for the id exists. A missing answer counts
// as an unavailable renderer.
std::variant<std::string, DegradationCause> artifact_for(
    const ProducerContext& ctx, Capability capability, std::uint32_t id,
    const std::optional<std::string>& language) {
  if (!ctx.options.has(capability)) return DegradationCause::capability_disabled(capability);
  auto it = ctx.outcomes.find(id);
  if (it == ctx.outcomes.end()) {
    return DegradationCause::simple(DegradationCause::Kind::RendererUnavailable);
  }
  if (const auto* cause = std::get_if<DegradationCause>(&it->second)) return *cause;
  if (const auto* d = std::get_if<DegradedAnswer>(&it->second)) {
    // An unknown language is reported as such only when the caller passed one to name. Math passes
    // none, so the same failure there goes on to the detail below.
    if (d->failure == ProducerFailure::UnknownLanguage && language) {
      return DegradationCause::with_text(DegradationCause::Kind::UnknownLanguage, *language);
    }
    if (d->detail) {
      DegradationCause c = DegradationCause::simple(DegradationCause::Kind::RendererFailed);
      c.failure = *d->detail;
      return c;
    }
    return DegradationCause::simple(DegradationCause::Kind::RendererUnavailable);
  }
  // The two other alternatives have returned by now, so this get finds the artifact.
  return std::get<RenderedArtifact>(it->second).html;
}

}  // namespace producer

namespace {

using K = DegradationCause::Kind;
using Causes = std::vector<DegradationCause>;

HtmlNode text_element(std::string tag, std::string_view cls, std::string text) {
  return HtmlNode::element(std::move(tag))
      .attr("class", std::string(cls))
      .child(HtmlNode::text(std::move(text)));
}

// The outcome's kind follows from the list alone, so a transcoder can't report a cause and still
// count as Rendered. The causes must be complete when this is called: render the inline items in
// an earlier statement, since they are what fills the list.
TranscodeOutcome finish(Causes causes, HtmlNode row) {
  TranscodeOutcome out;
  out.kind = causes.empty() ? RecordedOutcome::Rendered : RecordedOutcome::Degraded;
  out.causes = std::move(causes);
  out.row = std::move(row);
  return out;
}

// Passes on the block's anchor and fold state, so that the transcoders supply only the parts, the
// element and the children.
HtmlNode build_row(const ExportBlock& b, const RowParts& parts, HtmlNode element,
                   std::vector<HtmlNode> children) {
  return fold_tree::row(b.anchor, b.collapsed, parts, std::move(element), std::move(children));
}

// The row of a block handed to a transcoder that does not draw its
// construct: a note in its place.
TranscodeOutcome disagreement(const ExportBlock& b, std::vector<HtmlNode> children) {
  // The children are kept under the note, so a mismatch costs the block its own content but not
  // that of the blocks below it.
  DegradationCause cause =
      DegradationCause::renderer_failed(RendererFailure::Kind::TranscoderDisagreed);
  HtmlNode row = build_row(b, {}, notes::note_for(cause), std::move(children));
  return finish({cause}, std::move(row));
}

// The construct when the block is `Tag`'s and holds a `C`, else none.
template <ConstructTag Tag, class C>
const C* own(const ExportBlock& b) {
  // The tag has to be tested as well as the type, because some constructs share a type: Code and
  // Mermaid both use CodeConstruct, Bullet and Paragraph both use TextConstruct.
  if (b.tag != Tag) return nullptr;
  return std::get_if<C>(&b.construct);
}

// The shared start of list rows: bullets and tasks use the slot "list", numbered items the slot
// "ordered", and all of them are foldable.
RowParts list_row(std::string slot) {
  RowParts p;
  p.attributes.emplace_back("data-slot", std::move(slot));
  p.foldable = true;
  return p;
}

// One body for the two constructs that hold nothing but inline items. The tag is a template
// argument, so the choice of element is made at compile time and each instance fits the plain
// function type of the table.
template <ConstructTag Tag>
TranscodeOutcome text_block(const ExportBlock& b, std::vector<HtmlNode> children,
                            const ProducerContext& ctx) {
  const auto* c = own<Tag, TextConstruct>(b);
  if (c == nullptr) return disagreement(b, std::move(children));
  Causes causes;
  auto items = inlines::render_items(c->inlines, ctx, causes);
  if constexpr (Tag == ConstructTag::Bullet) {
    HtmlNode e = producer::block_element("div", "ed-bullet").children(std::move(items));
    return finish(std::move(causes),
                  build_row(b, list_row("list"), std::move(e), std::move(children)));
  } else {
    HtmlNode e = producer::block_element("p", "ed-paragraph").children(std::move(items));
    return finish(std::move(causes), build_row(b, {}, std::move(e), std::move(children)));
  }
}

TranscodeOutcome ordered(const ExportBlock& b, std::vector<HtmlNode> children,
                         const ProducerContext& ctx) {
  const auto* c = own<ConstructTag::Ordered, OrderedConstruct>(b);
  if (c == nullptr) return disagreement(b, std::move(children));
  Causes causes;
  HtmlNode e = producer::block_element("div", "ed-ordered")
                   .attr("data-ord", std::to_string(c->ordinal))
                   .children(inlines::render_items(c->inlines, ctx, causes));
  RowParts parts = list_row("ordered");
  // The number of digits goes on the row as a custom property while the ordinal itself goes on the
  // element. An item with ordinal 12 and digits 2 gets data-ord="12" and --ed-ord-digits: 2.
  parts.attributes.emplace_back("style", "--ed-ord-digits: " + std::to_string(c->digits));
  return finish(std::move(causes), build_row(b, parts, std::move(e), std::move(children)));
}

TranscodeOutcome task(const ExportBlock& b, std::vector<HtmlNode> children,
                      const ProducerContext& ctx) {
  // The order is the meaning of TaskConstruct's state: 0 is to do, 1 now, 2 done and 3 cancelled.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kStates = {
      {{"todo", "To do"}, {"now", "Now"}, {"done", "Done"}, {"cancelled", "Cancelled"}}};
  const auto* c = own<ConstructTag::Task, TaskConstruct>(b);
  if (c == nullptr) return disagreement(b, std::move(children));
  // A state above 3 is read as the last entry, which keeps the index inside the table.
  const auto& [name, label] = kStates[std::min<std::size_t>(c->state, 3)];
  Causes causes;
  HtmlNode e = producer::block_element("div", "ed-task ed-task-" + std::string(name))
                   .attr("role", "img")
                   .attr("aria-label", std::string(label))
                   .children(inlines::render_items(c->inlines, ctx, causes));
  return finish(std::move(causes),
                build_row(b, list_row("list"), std::move(e), std::move(children)));
}

TranscodeOutcome quote(const ExportBlock& b, std::vector<HtmlNode> children,
                       const ProducerContext& ctx) {
  const auto* c = own<ConstructTag::Quote, QuoteConstruct>(b);
  if (c == nullptr) return disagreement(b, std::move(children));
  Causes causes;
  // The depth written out stops at 3, so a quote nested five deep gets data-qd="3".
  HtmlNode e = producer::block_element("blockquote", "ed-quote")
                   .attr("data-qd", std::to_string(std::min<int>(c->depth, 3)))
                   .children(inlines::render_items(c->inlines, ctx, causes));
  return finish(std::move(causes), build_row(b, {}, std::move(e), std::move(children)));
}

TranscodeOutcome callout(const ExportBlock& b, std::vector<HtmlNode> children,
                         const ProducerContext& ctx) {
  const auto* c = own<ConstructTag::Callout, CalloutConstruct>(b);
  if (c == nullptr) return disagreement(b, std::move(children));
  // A kind outside the table falls back to its first entry, so the attribute always has a known
  // name.
  std::string kind(collect::kCalloutKinds[c->kind < collect::kCalloutKinds.size() ? c->kind : 0]);
  Causes causes;
  HtmlNode e = producer::block_element("blockquote", "ed-quote").attr("data-qd", "1");
  if (c->title) e.children(inlines::render_items(*c->title, ctx, causes));
  RowParts parts;
  parts.attributes = {
      {"data-callout", kind}, {"data-callout-label", c->label}, {"data-callout-head", ""}};
  // With no title the blockquote stays empty and the row is marked untitled; the label is present
  // on the row in both cases.
  if (!c->title) parts.attributes.emplace_back("data-callout-untitled", "");
  // Fold value 0 is collapsed and 1 is expanded. From 2 upward the attribute is left out, which
  // marks a callout that has no fold setting.
  if (c->fold < 2) {
    parts.attributes.emplace_back("data-callout-fold", c->fold == 0 ? "collapsed" : "expanded");
  }
  // The callout's look extends over its child rows, so each direct child gets the kind and the
  // last one the tail mark. This must happen before the children are moved into build_row.
  for (HtmlNode& child : children) child.attr("data-callout", kind);
  if (!children.empty()) children.back().attr("data-callout-tail", "");
  return finish(std::move(causes), build_row(b, parts, std::move(e), std::move(children)));
}

// A rule has no content to read from the construct, so there is no check through own and no way to
// end in a disagreement.
TranscodeOutcome rule(const ExportBlock& b, std::vector<HtmlNode> children,
                      const ProducerContext&) {
  return finish({},
                build_row(b, {}, producer::block_element("hr", "ed-rule"), std::move(children)));
}

TranscodeOutcome heading(const ExportBlock& b, std::vector<HtmlNode> children,
                         const ProducerContext& ctx) {
  const auto* c = own<ConstructTag::Heading, HeadingConstruct>(b);
  if (c == nullptr) return disagreement(b, std::move(children));
  // Levels are brought into 1 to 6, the headings HTML has: 0 gives h1 and 9 gives h6. The tag, the
  // class and data-h all use this one string and so agree.
  std::string level = std::to_string(std::clamp<int>(c->level, 1, 6));
  Causes causes;
  HtmlNode e = producer::block_element("h" + level, "ed-heading ed-h" + level)
                   .attr("id", c->id)
                   .children(inlines::render_items(c->inlines, ctx, causes));
  RowParts parts;
  parts.attributes.emplace_back("data-h", level);
  return finish(std::move(causes), build_row(b, parts, std::move(e), std::move(children)));
}

// A block shown as its source because it could not be drawn: the source,
// then the note that says why.
HtmlNode source_with_note(HtmlNode source, const DegradationCause& cause) {
  // A fragment holds the two side by side without a wrapping element, so they can be passed to
  // build_row as one node.
  return HtmlNode::fragment({std::move(source), notes::note_for(cause)});
}

// <pre class="ed-block ed-codeblock"><code data-lang="…">source</code></pre>
HtmlNode plain_code(const std::string& source, const std::optional<std::string>& lang) {
  HtmlNode code = HtmlNode::element("code");
  if (lang) code.attr("data-lang", *lang);
  code.child(HtmlNode::text(source));
  return producer::block_element("pre", "ed-codeblock").child(std::move(code));
}

TranscodeOutcome code(const ExportBlock& b, std::vector<HtmlNode> children,
                      const ProducerContext& ctx) {
  const auto* c = own<ConstructTag::Code, CodeConstruct>(b);
  if (c == nullptr) return disagreement(b, std::move(children));
  RowParts parts;
  parts.attributes.emplace_back("data-lang", c->language.value_or(""));
  // Code without a language has nothing to be highlighted by, so the plain form is its full
  // rendering. It returns with no causes, before the Code capability or any answer is looked at.
  if (!c->language) {
    return finish({},
                  build_row(b, parts, plain_code(c->source, std::nullopt), std::move(children)));
  }
  auto art = producer::artifact_for(ctx, Capability::Code, c->request_id, c->language);
  if (auto* html = std::get_if<std::string>(&art)) {
    // The artifact is already HTML and goes in as raw markup; as a text node its tags would appear
    // on the page.
    HtmlNode e =
        producer::block_element("div", "ed-codeblock").child(HtmlNode::raw(std::move(*html)));
    return finish({}, build_row(b, parts, std::move(e), std::move(children)));
  }
  const auto& cause = std::get<DegradationCause>(art);
  // The fallback keeps the language on the code element, and the row carries it too, so a reader
  // can still tell what the source is.
  HtmlNode e = source_with_note(plain_code(c->source, c->language), cause);
  return finish({cause}, build_row(b, parts, std::move(e), std::move(children)));
}

// Doesn't use artifact_for, because it needs both drawings of the artifact and has to check that
// the artifact is a diagram. The order of tests is the same: capability, missing answer, stored
// cause, degraded answer.
TranscodeOutcome mermaid(const ExportBlock& b, std::vector<HtmlNode> children,
                         const ProducerContext& ctx) {
  const auto* c = own<ConstructTag::Mermaid, CodeConstruct>(b);
  if (c == nullptr) return disagreement(b, std::move(children));
  RowParts parts;
  parts.attributes.emplace_back("data-lang", "mermaid");
  std::optional<DegradationCause> cause;
  // Set in the last branch of the chain below, which is the only one that can end without a cause.
  // An empty cause therefore means that this pointer is valid.
  const RenderedArtifact* drawn = nullptr;
  auto it = ctx.outcomes.find(c->request_id);
  if (!ctx.options.has(Capability::Diagrams)) {
    cause = DegradationCause::capability_disabled(Capability::Diagrams);
  } else if (it == ctx.outcomes.end()) {
    cause = DegradationCause::simple(K::RendererUnavailable);
  } else if (const auto* failed = std::get_if<DegradationCause>(&it->second)) {
    cause = *failed;
  } else if (const auto* d = std::get_if<DegradedAnswer>(&it->second)) {
    cause = d->detail ? DegradationCause::renderer_failed(d->detail->kind, d->detail->message)
                      : DegradationCause::simple(K::RendererUnavailable);
  } else if (drawn = &std::get<RenderedArtifact>(it->second);
             drawn->kind != ArtifactKind::Diagram) {
    // An answer can come back under the right id with another kind of artifact. Its SVG fields
    // aren't used then, and the block shows its source.
    cause = DegradationCause::renderer_failed(RendererFailure::Kind::WrongArtifactKind);
  }
  if (!cause) {
    // Both drawings go into the document under their own classes, which leaves the choice between
    // light and dark to the style sheet.
    HtmlNode e = HtmlNode::element("div")
                     .attr("class", "ed-block ex-diagram")
                     .child(HtmlNode::element("div")
                                .attr("class", "ex-diagram-light")
                                .child(HtmlNode::raw(drawn->light_svg)))
                     .child(HtmlNode::element("div")
                                .attr("class", "ex-diagram-dark")
                                .child(HtmlNode::raw(drawn->dark_svg)));
    return finish({}, build_row(b, parts, std::move(e), std::move(children)));
  }
  HtmlNode e = source_with_note(plain_code(c->source, "mermaid"), *cause);
  return finish({*cause}, build_row(b, parts, std::move(e), std::move(children)));
}

TranscodeOutcome math(const ExportBlock& b, std::vector<HtmlNode> children,
                      const ProducerContext& ctx) {
  const auto* c = own<ConstructTag::Math, MathConstruct>(b);
  if (c == nullptr) return disagreement(b, std::move(children));
  // Math has no language, so nullopt is passed and a degraded answer comes back as a failure with
  // detail or as an unavailable renderer.
  auto art = producer::artifact_for(ctx, Capability::Math, c->request_id, std::nullopt);
  if (auto* html = std::get_if<std::string>(&art)) {
    HtmlNode e = producer::block_element("div", "ed-math").child(HtmlNode::raw(std::move(*html)));
    return finish({}, build_row(b, {}, std::move(e), std::move(children)));
  }
  const auto& cause = std::get<DegradationCause>(art);
  HtmlNode e = source_with_note(
      producer::block_element("pre", "ed-raw").child(HtmlNode::text("$$" + c->tex + "$$")), cause);
  return finish({cause}, build_row(b, {}, std::move(e), std::move(children)));
}

TranscodeOutcome table(const ExportBlock& b, std::vector<HtmlNode> children,
                       const ProducerContext& ctx) {
  // The index is the alignment value of a column; 0 stands for none and gets no class.
  static constexpr std::array<std::string_view, 4> kAlign = {"", "ex-align-left", "ex-align-center",
                                                             "ex-align-right"};
  const auto* c = own<ConstructTag::Table, TableConstruct>(b);
  if (c == nullptr) return disagreement(b, std::move(children));
  Causes causes;
  // Header and body rows share this lambda and its causes list. A row may have more cells than
  // there are alignments, so the index is checked first, and a cell past the end or with an
  // unknown value is left without a class.
  auto row_of = [&](const std::vector<Inlines>& cells, const char* cell_tag) {
    HtmlNode tr = HtmlNode::element("tr");
    for (std::size_t i = 0; i < cells.size(); ++i) {
      HtmlNode cell = HtmlNode::element(cell_tag);
      if (i < c->alignments.size() && c->alignments[i] > 0 && c->alignments[i] < kAlign.size()) {
        cell.attr("class", std::string(kAlign[c->alignments[i]]));
      }
      cell.children(inlines::render_items(cells[i], ctx, causes));
      tr.child(std::move(cell));
    }
    return tr;
  };
  // The header is rendered in its own statement ahead of the body, so the causes stand in reading
  // order: header first, then the rows from top to bottom.
  HtmlNode thead = HtmlNode::element("thead").child(row_of(c->header, "th"));
  HtmlNode tbody = HtmlNode::element("tbody");
  for (const auto& r : c->rows) tbody.child(row_of(r, "td"));
  HtmlNode e = producer::block_element("div", "ed-raw ed-table")
                   .child(HtmlNode::element("table")
                              .attr("class", "ex-table")
                              .child(std::move(thead))
                              .child(std::move(tbody)));
  return finish(std::move(causes), build_row(b, {}, std::move(e), std::move(children)));
}

TranscodeOutcome frontmatter(const ExportBlock& b, std::vector<HtmlNode> children,
                             const ProducerContext&) {
  const auto* c = own<ConstructTag::Frontmatter, FrontmatterConstruct>(b);
  if (c == nullptr) return disagreement(b, std::move(children));
  HtmlNode e = producer::block_element("div", "ed-frontmatter");
  if (!c->raw.empty()) {
    // The opening fence is the first line as it was written. find returns npos when there is no
    // newline, and substr then takes the whole text. A carriage return at the end is dropped, so
    // "---\r\n" gives "---".
    std::string first = c->raw.substr(0, c->raw.find('\n'));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    e.child(text_element("span", "ed-fm-fence", std::move(first)));
  }
  // A row with a key is split into key and value, with the colon added back: key "title" is shown
  // as "title:". A line without a key is shown whole in the plain style.
  for (const auto& [key, value] : c->rows) {
    if (key) {
      e.child(HtmlNode::element("span")
                  .attr("class", "ed-fm-row")
                  .child(text_element("span", "ed-fm-key", *key + ":"))
                  .child(text_element("span", "ed-fm-val", value)));
    } else {
      e.child(text_element("span", "ed-fm-row ed-fm-plain", value));
    }
  }
  // The closing fence is written out as "---" whatever the source had, even when raw is empty and
  // there is no opening one.
  e.child(text_element("span", "ed-fm-fence", "---"));
  return finish({}, build_row(b, {}, std::move(e), std::move(children)));
}

TranscodeOutcome image(const ExportBlock& b, std::vector<HtmlNode> children,
                       const ProducerContext&) {
  const auto* c = own<ConstructTag::Image, ImageConstruct>(b);
  if (c == nullptr) return disagreement(b, std::move(children));
  RowParts parts;
  parts.classes = {"ed-image-row"};
  HtmlNode figure = HtmlNode::element("figure").attr("class", "ed-image");
  // The file is either the bytes or the reason they are missing, so a picture and a note can't
  // both appear.
  if (const auto* file = std::get_if<EmbeddedFile>(&c->file)) {
    HtmlNode img = HtmlNode::element("img", true)
                       .attr("class", "ed-image-img")
                       .attr("src", "data:" + file->mime + ";base64," + base::base64(file->bytes))
                       .attr("alt", c->alt)
                       .attr("loading", "lazy");
    // With a width alone the browser derives the height from the picture's proportions. With
    // neither alternative no size is written and the picture keeps its own.
    if (const auto* w = std::get_if<markdown::embed::SizeWidth>(&c->size)) {
      img.attr("width", std::to_string(w->width));
    } else if (const auto* wh = std::get_if<markdown::embed::SizeWidthHeight>(&c->size)) {
      img.attr("width", std::to_string(wh->width)).attr("height", std::to_string(wh->height));
    }
    figure.child(std::move(img)).child(text_element("figcaption", "ed-image-alt", c->alt));
    return finish({}, build_row(b, parts, std::move(figure), std::move(children)));
  }
  const auto& cause = std::get<DegradationCause>(c->file);
  // The target takes the place of the picture, so the reader can see which file is meant, and the
  // note gives the reason.
  figure.child(text_element("span", "ed-image-missing", c->target)).child(notes::note_for(cause));
  return finish({cause}, build_row(b, parts, std::move(figure), std::move(children)));
}

TranscodeOutcome audio(const ExportBlock& b, std::vector<HtmlNode> children,
                       const ProducerContext&) {
  const auto* c = own<ConstructTag::Audio, AudioConstruct>(b);
  if (c == nullptr) return disagreement(b, std::move(children));
  RowParts parts;
  parts.classes = {"ed-audio-row"};
  HtmlNode figure = HtmlNode::element("figure").attr("class", "ed-audio");
  // Built once for both results, as the path is shown with the player and with the note alike.
  HtmlNode caption = text_element("figcaption", "ed-audio-path", c->target);
  // The source string goes into src as it stands. No audio bytes are put into the document here,
  // unlike those of an image.
  if (const auto* src = std::get_if<std::string>(&c->source)) {
    figure
        .child(HtmlNode::element("audio")
                   .attr("class", "ed-audio-player")
                   .attr("controls", "")
                   .attr("preload", "metadata")
                   .attr("src", *src))
        .child(std::move(caption));
    return finish({}, build_row(b, parts, std::move(figure), std::move(children)));
  }
  const auto& cause = std::get<DegradationCause>(c->source);
  figure.child(std::move(caption)).child(notes::note_for(cause));
  return finish({cause}, build_row(b, parts, std::move(figure), std::move(children)));
}

TranscodeOutcome transclusion(const ExportBlock& b, std::vector<HtmlNode> children,
                              const ProducerContext&) {
  const auto* c = own<ConstructTag::Transclusion, TransclusionConstruct>(b);
  if (c == nullptr) return disagreement(b, std::move(children));
  // Joins target and anchor as "Plan#Goals", or gives "Plan" when there is no anchor. The same
  // label serves the heading of an inlined embed and the causes that name a target.
  std::string label = c->anchor ? c->target + "#" + *c->anchor : c->target;
  DegradationCause cause;
  switch (c->state) {
    // The only state that draws the embedded content: the blocks of the other page arrive as
    // children and stand under a line that names their origin.
    case TransclusionState::Inlined: {
      RowParts parts;
      parts.classes = {"ex-embed-row"};
      HtmlNode e = HtmlNode::element("div")
                       .attr("class", "ed-block ex-embed")
                       .child(text_element("span", "ex-embed-source", "Embedded from " + label));
      return finish({}, build_row(b, parts, std::move(e), std::move(children)));
    }
    case TransclusionState::NestedInert:
      cause = DegradationCause::with_text(K::NestedTransclusion, label);
      break;
    case TransclusionState::Disabled:
      cause = DegradationCause::capability_disabled(Capability::Transclusions);
      break;
    // The remaining states are failures to resolve the target. The state is kept in the cause, so
    // the note and the report can tell them apart.
    default: cause = DegradationCause::unresolved(label, c->state);
  }
  // Nested, disabled and unresolved embeds share one inert row. It is built by fold_tree directly,
  // so the anchor and fold state that build_row would pass on are given here.
  HtmlNode row = fold_tree::inert_embed(label, cause, b.anchor, b.collapsed, std::move(children));
  return finish({cause}, std::move(row));
}

TranscodeOutcome raw(const ExportBlock& b, std::vector<HtmlNode> children, const ProducerContext&) {
  const auto* c = own<ConstructTag::Raw, RawConstruct>(b);
  if (c == nullptr) return disagreement(b, std::move(children));
  // Showing the source literally is the intended form for this construct, so it returns without
  // causes and counts as Rendered.
  HtmlNode e =
      producer::block_element("pre", "ed-raw").child(HtmlNode::text(base::utf8_lossy(c->text)));
  return finish({}, build_row(b, {}, std::move(e), std::move(children)));
}

// ---- Inline items ----

void render_item(const InlineItem& item, const ProducerContext& ctx, Causes& causes,
                 std::vector<HtmlNode>& out) {
  using I = InlineItem::Kind;
  // Items that hold other items render them with the same causes list, so a cause found deep
  // inside, such as a formula in bold text in a link, still reaches the block.
  auto nested = [&](std::string tag, std::string_view cls) {
    return HtmlNode::element(std::move(tag))
        .attr("class", std::string(cls))
        .children(inlines::render_items(item.children, ctx, causes));
  };
  switch (item.kind) {
    case I::Text: out.push_back(HtmlNode::text(item.text)); return;
    case I::Strong: out.push_back(nested("strong", "ed-strong")); return;
    case I::Emphasis: out.push_back(nested("em", "ed-em")); return;
    case I::Strike: out.push_back(nested("s", "ed-strike")); return;
    case I::Highlight: out.push_back(nested("mark", "ed-highlight")); return;
    case I::Code: out.push_back(text_element("code", "ed-code", item.text)); return;
    case I::Tag: out.push_back(text_element("span", "ed-tag", "#" + item.text)); return;
    case I::Link: {
      HtmlNode e = HtmlNode::element("a");
      switch (item.link_class) {
        case LinkClass::External:
          e.attr("class", "ed-link").attr("href", item.target).attr("rel", "noopener noreferrer");
          break;
        case LinkClass::InPage: e.attr("class", "ed-link").attr("href", item.target); break;
        case LinkClass::OtherNote:
        case LinkClass::Unresolved:
          // The anchor element made above is replaced by a span, so the text stays but can't be
          // followed. The target is kept in data-href for reference.
          e = HtmlNode::element("span")
                  .attr("class", "ed-link ex-inert")
                  .attr("data-href", item.target)
                  .attr("data-inert", item.link_class == LinkClass::OtherNote
                                          ? "cross-note"
                                          : "unresolved-target");
          break;
        case LinkClass::UnsafeScheme:
          // Unlike the other inert links, this one leaves its target out of the output; the
          // attribute and the cause say only what kind of link it was.
          e = HtmlNode::element("span")
                  .attr("class", "ed-link ex-inert")
                  .attr("data-inert", "unsafe-scheme");
          break;
      }
      // The link's own cause comes before those of its content.
      if (item.link_class == LinkClass::OtherNote || item.link_class == LinkClass::Unresolved) {
        causes.push_back(DegradationCause::with_text(K::CrossNoteLink, item.target));
      } else if (item.link_class == LinkClass::UnsafeScheme) {
        // The cause names the scheme alone, in lower case: "FTP:x" gives "ftp". Only A to Z are
        // changed, so the result doesn't depend on the locale. A target without a colon would be
        // taken whole.
        std::string scheme = item.target.substr(0, item.target.find(':'));
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char ch) {
          return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        });
        causes.push_back(DegradationCause::with_text(K::UnsafeScheme, std::move(scheme)));
      }
      // Children are added after the switch because some branches assign a new element to e, which
      // would discard children added earlier.
      e.children(inlines::render_items(item.children, ctx, causes));
      out.push_back(std::move(e));
      return;
    }
    case I::Wikilink:
      switch (item.state) {
        case WikilinkState::InPage:
          out.push_back(HtmlNode::element("a")
                            .attr("class", "ed-wikilink")
                            .attr("href", "#" + item.resolved)
                            .child(HtmlNode::text(item.text)));
          return;
        case WikilinkState::OtherNote:
        case WikilinkState::Unresolved: {
          bool other = item.state == WikilinkState::OtherNote;
          // A link to another note shows where it resolved to; an unresolved one has no such
          // result, so the target is given as written. The same text goes into the attribute and
          // the cause.
          const std::string& target = other ? item.resolved : item.target;
          out.push_back(HtmlNode::element("span")
                            .attr("class", "ed-wikilink ex-inert")
                            .attr("data-target", target)
                            .attr("data-inert", other ? "cross-note" : "unresolved-target")
                            .child(HtmlNode::text(item.text)));
          causes.push_back(DegradationCause::with_text(K::CrossNoteLink, target));
          return;
        }
      }
      return;
    case I::InlineMath: {
      auto art = producer::artifact_for(ctx, Capability::Math, item.request_id, std::nullopt);
      if (auto* html = std::get_if<std::string>(&art)) {
        out.push_back(HtmlNode::element("span")
                          .attr("class", "ed-inlinemath")
                          .child(HtmlNode::raw(std::move(*html))));
      } else {
        // The formula is shown as its source with single dollar signs, so "x^2" becomes "$x^2$".
        // There is no room for a note inside a line, so the reason is passed on in causes alone.
        out.push_back(text_element("code", "ed-code", "$" + item.text + "$"));
        causes.push_back(std::get<DegradationCause>(art));
      }
      return;
    }
    case I::FootnoteRef:
      // The id is made from the document id and the label: "page" and "2" give "page-fnref-2". The
      // visible text is the marker as written, "[^2]", whether or not a definition was found.
      out.push_back(HtmlNode::element("span")
                        .attr("class", "ed-footnoteref")
                        .attr("id", ctx.document_id + "-fnref-" + item.text)
                        .attr("data-footnote-defined", item.defined ? "true" : "false")
                        .child(HtmlNode::text("[^" + item.text + "]")));
      return;
  }
}

}  // namespace

namespace inlines {

// Appends to the caller's causes without clearing them, so that one list can collect over several
// calls, as the cells of a table need. Nodes and causes follow the order of the items.
std::vector<HtmlNode> render_items(const std::vector<InlineItem>& items, const ProducerContext& ctx,
                                   Causes& causes) {
  std::vector<HtmlNode> out;
  out.reserve(items.size());
  for (const InlineItem& item : items) render_item(item, ctx, causes, out);
  return out;
}

}  // namespace inlines

namespace producer {

// Ties each construct tag to the function that draws it. produce_row searches by tag, so the order
// of rows has no effect, but a new tag needs a row here or its first block makes produce_row
// throw. Both uses of text_block take their tag as a template argument, and it has to match the
// tag beside it, or every such block ends as a disagreement.
TranscoderTable transcoder_table() {
  using T = ConstructTag;
  return {{
      {T::Bullet, &text_block<T::Bullet>},
      {T::Ordered, &ordered},
      {T::Task, &task},
      {T::Quote, &quote},
      {T::Callout, &callout},
      {T::Rule, &rule},
      {T::Heading, &heading},
      {T::Paragraph, &text_block<T::Paragraph>},
      {T::Code, &code},
      {T::Mermaid, &mermaid},
      {T::Math, &math},
      {T::Table, &table},
      {T::Frontmatter, &frontmatter},
      {T::Image, &image},
      {T::Audio, &audio},
      {T::Transclusion, &transclusion},
      {T::Raw, &raw},
  }};
}

// Keeps the order of the blocks. A block that gives no row is skipped, so the result may be
// shorter than the input.
std::vector<HtmlNode> produce_rows(const std::vector<ExportBlock>& blocks,
                                   const TranscoderTable& table, const ProducerContext& ctx,
                                   CensusState& census) {
  std::vector<HtmlNode> rows;
  rows.reserve(blocks.size());
  for (const ExportBlock& block : blocks) {
    if (auto row = produce_row(block, table, ctx, census)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::optional<HtmlNode> produce_row(const ExportBlock& block, const TranscoderTable& table,
                                    const ProducerContext& ctx, CensusState& census) {
  // Children come first because a transcoder takes them as finished rows and may still change
  // them, as callout does. It also means the census records a block after all the blocks below it.
  std::vector<HtmlNode> children = produce_rows(block.children, table, ctx, census);
  auto found = std::find_if(table.begin(), table.end(),
                            [&](const TranscoderRow& r) { return r.tag == block.tag; });
  if (found == table.end()) {
    // A missing row is a programming error and not a fault of the page, so it is thrown and not
    // recorded as a degradation.
    throw std::logic_error("the transcoder table covers every ConstructTag");
  }
  TranscodeOutcome outcome = found->transcode(block, std::move(children), ctx);
  // The origin and locator identify the block in the census. The outcome is recorded before its
  // row is moved out to the caller.
  census::record_outcome(census, {block.origin, block.locator}, block.tag, outcome.kind,
                         outcome.causes);
  return std::move(outcome.row);
}

}  // namespace producer

}  // namespace nolvi::features::page_export
