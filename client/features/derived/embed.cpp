/*
 * Turns an embed target and optional anchor into rows, or into an answer that says why there are
 * none, and writes the resulting tree as JSON. resolve_embed gets the vault root and page names;
 * resolve_target then handles one level and calls itself for embed lines inside it. One
 * EmbedResolver goes by reference through the whole recursion, so sibling and nested embeds draw
 * on the same page cache and budgets. A level stands on the resolver's stack while its blocks are
 * walked and must leave it on both ways out of that walk.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "client/base/path_text.hpp"
#include "client/features/derived/embed.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "markdown/embed.hpp"
#include "markdown/normalize.hpp"
#include "markdown/parse.hpp"
#include "text/text.hpp"

// Embeds resolved for the front end: rows of blocks cut from the embedded
// page, with the embeds inside them resolved in turn until the depth
// limit, a cycle or the shared budgets stop them.
namespace nolvi::features::derived {
namespace embeds {
namespace {

namespace cache_db = kernel::cache_db;
using markdown::Block;
using markdown::BlockKind;
using markdown::ResolvedKind;
using Json = nlohmann::ordered_json;

// Makes an answer without rows, so a level that stops part way shows nothing of what it had
// gathered.
EmbedResolution answer(EmbedResolution::Kind kind) { return EmbedResolution{kind, {}}; }

std::string_view row_tag(ResolvedKind kind) {
  switch (kind) {
    case ResolvedKind::Bullet: return "bullet";
    case ResolvedKind::Ordered: return "ordered";
    case ResolvedKind::Task: return "task";
    case ResolvedKind::Quote: return "quote";
    case ResolvedKind::Rule: return "rule";
    case ResolvedKind::Heading: return "heading";
    case ResolvedKind::Paragraph: return "paragraph";
    case ResolvedKind::Code: return "code";
    case ResolvedKind::Table: return "raw-table";
    case ResolvedKind::FrontMatter: return "raw-frontmatter";
    case ResolvedKind::Raw: return "raw-verbatim";
  }
  return "raw-verbatim";
}

// Rules, code, tables, front matter and raw blocks go out with empty runs, so marks are not looked
// for in their content.
bool has_runs(ResolvedKind kind) {
  switch (kind) {
    case ResolvedKind::Bullet:
    case ResolvedKind::Ordered:
    case ResolvedKind::Task:
    case ResolvedKind::Quote:
    case ResolvedKind::Heading:
    case ResolvedKind::Paragraph: return true;
    default: return false;
  }
}

// The kind is passed in because it depends on the block's place in the page, which the block alone
// does not tell. It chooses the tag and whether runs are made, while the scan itself goes by
// block.kind.
EmbedRow row_of(const Block& block, ResolvedKind kind) {
  EmbedRow row;
  row.tag = std::string(row_tag(kind));
  row.depth = block.depth;
  row.heading_level = block.heading_level;
  row.quote_depth = block.quote_depth;
  row.ordinal = block.number;
  if (block.task) row.state = std::string(markdown::token(*block.task));
  row.lang = block.lang;
  row.content = block.content;
  if (has_runs(kind)) {
    for (markdown::inlines::InlineRun& run :
         markdown::inlines::scan_block(block.kind, block.content)) {
      // Only marks are filtered: a run whose sole mark is dropped stays with its text, so no text
      // is lost from the row.
      std::vector<markdown::inlines::Mark> marks;
      for (const markdown::inlines::Mark& span : run.marks) {
        if (auto mark = mark_of_span(span)) marks.push_back(std::move(*mark));
      }
      run.marks = std::move(marks);
      row.runs.push_back(std::move(run));
    }
  }
  return row;
}

// What reading an embedded page came to.
enum class PageRead : std::uint8_t { Read, Unreachable, TooLarge };

// The page's text, read only when it is a regular "md" file below the
// vault of at most kMaxPageBytes and of no more than `read_left` bytes,
// opened without following links (the empty target names the page the
// front end sent, which nothing else checks). The note check takes "md" in
// any case; pages are "md" exactly. Anything else is not read at all. The
// bytes read are taken from `read_left`.
PageRead read_page(const std::filesystem::path& root, std::string_view rel_path,
                   std::uint64_t& read_left, std::string& text) {
  if (!rel_path.ends_with(".md") || !vaults::resolve_note_path(root, rel_path)) {
    return PageRead::Unreachable;
  }
  // O_NONBLOCK matters for a FIFO with the right name: a plain read-only open would wait for a
  // writer before the type check below could refuse it.
  auto fd = kernel::fs::open_in_vault(root, rel_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return PageRead::Unreachable;
  struct stat st {};
  // Type and size are taken from the open descriptor, not from the path, so they describe the very
  // file that is read even if the path is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return PageRead::Unreachable;
  // With 32 MiB left the ceiling is the 16 MiB page limit; after two pages of 10 MiB only 12 MiB
  // are left, so a page of 13 MiB is then too large.
  const std::uint64_t ceiling = std::min(kMaxPageBytes, read_left);
  if (static_cast<std::uint64_t>(st.st_size) > ceiling) return PageRead::TooLarge;
  // The file may grow after the look: read one byte past the ceiling.
  auto bytes = kernel::fs::read_at_most(*fd, ceiling + 1);
  if (!bytes) return PageRead::Unreachable;
  // The extra byte can make the read one longer than `read_left`; the min keeps the unsigned
  // subtraction from wrapping round to a huge budget. The bytes are charged even if the page is
  // refused below.
  read_left -= std::min<std::uint64_t>(bytes->size(), read_left);
  if (bytes->size() > ceiling) return PageRead::TooLarge;
  text.assign(bytes->begin(), bytes->end());
  if (!base::is_valid_utf8(text)) return PageRead::Unreachable;
  return PageRead::Read;
}

bool is_blank(std::string_view s) { return text::trim_white_space(s).empty(); }

}  // namespace

// Gives one block for each block of the page, in the same order, so positions still match the
// parsed page. Raw "  \r\n" becomes a paragraph of two spaces, while raw "\n\n" still holds a line
// break after the trim and stays raw.
std::vector<Block> page_blocks(const markdown::MarkdownPage& page) {
  std::vector<Block> out;
  out.reserve(page.blocks.size());
  for (const Block& block : page.blocks) {
    if (block.kind != BlockKind::Raw || !is_blank(block.content)) {
      out.push_back(block);
      continue;
    }
    std::string_view rest = block.content;
    if (rest.ends_with('\n')) {
      rest.remove_suffix(1);
      if (rest.ends_with('\r')) rest.remove_suffix(1);
    }
    if (rest.find('\n') != std::string_view::npos) {
      out.push_back(block);
      continue;
    }
    Block paragraph;
    paragraph.kind = BlockKind::Paragraph;
    paragraph.content = std::string(rest);
    out.push_back(std::move(paragraph));
  }
  return out;
}

std::optional<markdown::inlines::Mark> mark_of_span(const markdown::inlines::Mark& span) {
  // mark_name has no name for task metadata, so a mark let through here would reach the JSON with
  // an empty kind.
  if (span.kind == markdown::inlines::MarkKind::TaskMeta) return std::nullopt;
  markdown::inlines::Mark mark = span;
  mark.embed = false;
  return mark;
}

// The checks that need no file come first. The cycle test precedes the depth test, so a repeated
// target at the limit answers cycle. The page that holds the outermost embed is not on the stack:
// if A embeds B and B embeds A, resolving B from A shows A once inside B, and the B within that
// answers cycle.
EmbedResolution resolve_target(const std::filesystem::path& root,
                               const cache_db::LinkTargets& pages, EmbedResolver& resolver,
                               std::string_view source_rel, std::string_view target,
                               const std::optional<std::string>& anchor) {
  using Kind = EmbedResolution::Kind;
  std::string rel_path(source_rel);
  if (!target.empty()) {
    const cache_db::PageRef* page = pages.pick(markdown::normalize_page(target));
    if (page == nullptr) return answer(Kind::UnresolvedPage);
    rel_path = page->rel_path;
  }
  // Path and anchor must both match, so a whole page may embed one of its own blocks. Finished
  // levels have left the stack, so the same embed twice side by side is no cycle.
  for (const auto& [on_path, on_anchor] : resolver.stack) {
    if (on_path == rel_path && on_anchor == anchor) return answer(Kind::Cycle);
  }
  // With a limit of 3, stacks of 0, 1 and 2 entries pass and a fourth level answers depth; with a
  // limit of 1, embeds inside the embedded page do.
  if (resolver.stack.size() >= resolver.depth_limit) return answer(Kind::Depth);

  auto cached = resolver.pages.find(rel_path);
  if (cached == resolver.pages.end()) {
    std::string text;
    // Counts tries, refused ones included. Only a page that was read enters the map.
    ++resolver.file_reads;
    switch (read_page(root, rel_path, resolver.read_left, text)) {
      case PageRead::Unreachable: return answer(Kind::UnresolvedPage);
      case PageRead::TooLarge: return answer(Kind::Budget);
      case PageRead::Read: break;
    }
    cached = resolver.pages.emplace(rel_path, page_blocks(markdown::parse::parse_page(text))).first;
  }
  // Nested calls may add pages and rehash the map, which voids iterators such as `cached` but not
  // references to its elements. A container that moves its values would break the loop below.
  const std::vector<Block>& blocks = cached->second;

  std::size_t first = 0, last = blocks.size();
  if (anchor) {
    // When several blocks carry the same anchor, the first one wins.
    auto found = std::find_if(blocks.begin(), blocks.end(), [&](const Block& b) {
      auto id = markdown::inlines::find_block_anchor(b.content);
      return id && id->id == *anchor;
    });
    if (found == blocks.end()) return answer(Kind::UnresolvedAnchor);
    first = static_cast<std::size_t>(found - blocks.begin());
    last = first + 1;
    // The subtree runs to the first block that is not deeper. For an item at position 4 with
    // depths 1, 2, 3, 1 from there on, `last` ends at 7 and blocks 4 to 6 are shown.
    if (found->is_list_item()) {
      while (last < blocks.size() && blocks[last].depth > found->depth) ++last;
    }
  }

  // Pushed after the early returns above, so none of them has to pop.
  resolver.stack.emplace_back(rel_path, anchor);
  EmbedResolution out;
  for (std::size_t i = first; i < last; ++i) {
    const Block& block = blocks[i];
    // An embed line costs what a block costs. A level that runs out gives
    // up its rows; the level above goes on with what is left.
    bool fits = resolver.blocks_left > 0;
    if (fits) {
      --resolver.blocks_left;
      fits = resolver.text_left >= block.content.size();
    }
    // What the dropped rows cost is not given back. With 100 bytes of text left, a nested block of
    // 150 ends its level with budget, yet a block of 40 in the level above still fits.
    if (!fits) {
      resolver.stack.pop_back();
      return answer(Kind::Budget);
    }
    resolver.text_left -= block.content.size();
    // `i` counts from the start of the page, not of the cut, so a cut at an anchor further down is
    // not taken for the page's beginning.
    const ResolvedKind kind = block.resolved_kind(i == 0);
    // Image and audio lines are ruled out before the embed parse, so they stay plain rows. An
    // embed written in a list item or heading stays a row too.
    if (kind == ResolvedKind::Paragraph && !markdown::embed::image_row(block.content) &&
        !markdown::embed::audio_embed(block.content)) {
      if (auto line = markdown::embed::parse_embed(block.content)) {
        auto nested = std::make_unique<EmbedResolution>(
            resolve_target(root, pages, resolver, rel_path, line->target, line->anchor));
        // Target and anchor are moved only now because the nested call read them in place.
        // Whatever it answered is kept as a node, and this level goes on.
        out.rows.emplace_back(NestedEmbed{block.depth, std::move(line->target),
                                          std::move(line->anchor), std::move(nested)});
        continue;
      }
    }
    out.rows.emplace_back(row_of(block, kind));
  }
  resolver.stack.pop_back();
  return out;
}

namespace {

std::string_view kind_token(EmbedResolution::Kind kind) {
  using Kind = EmbedResolution::Kind;
  switch (kind) {
    case Kind::Rows: return "rows";
    case Kind::UnresolvedPage: return "unresolved_page";
    case Kind::UnresolvedAnchor: return "unresolved_anchor";
    case Kind::Cycle: return "cycle";
    case Kind::Depth: return "depth";
    case Kind::Budget: return "budget";
  }
  return "rows";
}

std::string_view mark_name(markdown::inlines::MarkKind kind) {
  using markdown::inlines::MarkKind;
  switch (kind) {
    case MarkKind::Strong: return "Strong";
    case MarkKind::Em: return "Em";
    case MarkKind::Code: return "Code";
    case MarkKind::Strike: return "Strike";
    case MarkKind::Highlight: return "Highlight";
    case MarkKind::Link: return "Link";
    case MarkKind::Wikilink: return "Wikilink";
    case MarkKind::Tag: return "Tag";
    case MarkKind::InlineMath: return "InlineMath";
    case MarkKind::FootnoteRef: return "FootnoteRef";
    case MarkKind::TaskMeta: break;
  }
  return "";
}

// An absent value is written as null, so the member is present either way and an empty string
// stays distinct from none.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The mark's text means something different by kind: href for a link, target for a wikilink, name
// for a tag. Other kinds write their name alone.
Json to_json(const markdown::inlines::Mark& mark) {
  using markdown::inlines::MarkKind;
  Json out = Json::object();
  out["kind"] = mark_name(mark.kind);
  if (mark.kind == MarkKind::Link) out["href"] = mark.text;
  if (mark.kind == MarkKind::Wikilink) {
    out["target"] = mark.text;
    out["anchor"] = or_null(mark.anchor);
  }
  if (mark.kind == MarkKind::Tag) out["name"] = mark.text;
  return out;
}

Json to_json(const EmbedRow& row) {
  Json runs = Json::array();
  for (const markdown::inlines::InlineRun& run : row.runs) {
    Json marks = Json::array();
    for (const markdown::inlines::Mark& mark : run.marks) marks.push_back(to_json(mark));
    Json r = Json::object();
    r["text"] = run.text;
    r["marks"] = std::move(marks);
    r["syntax"] = run.syntax;
    r["conceal"] = run.conceal;
    r["reference"] = run.reference;
    runs.push_back(std::move(r));
  }
  Json out = Json::object();
  out["tag"] = row.tag;
  out["depth"] = row.depth;
  out["heading_level"] = or_null(row.heading_level);
  out["quote_depth"] = or_null(row.quote_depth);
  out["ordinal"] = or_null(row.ordinal);
  out["state"] = or_null(row.state);
  out["lang"] = or_null(row.lang);
  out["content"] = row.content;
  out["runs"] = std::move(runs);
  return out;
}

}  // namespace

// Recurses through nested embeds, whose pointer must not be null; resolve_target fills it for each
// one. An empty page gives "rows": [], while the other kinds have no "rows" member.
Json to_json(const EmbedResolution& resolution) {
  Json out = Json::object();
  out["kind"] = kind_token(resolution.kind);
  if (resolution.kind != EmbedResolution::Kind::Rows) return out;
  Json rows = Json::array();
  for (const EmbedNode& node : resolution.rows) {
    Json n = Json::object();
    if (const auto* row = std::get_if<EmbedRow>(&node)) {
      n["node"] = "Block";
      n["row"] = to_json(*row);
    } else {
      const auto& nested = std::get<NestedEmbed>(node);
      n["node"] = "Embed";
      n["depth"] = nested.depth;
      n["target"] = nested.target;
      n["anchor"] = or_null(nested.anchor);
      n["embed"] = to_json(*nested.embed);
    }
    rows.push_back(std::move(n));
  }
  out["rows"] = std::move(rows);
  return out;
}

}  // namespace embeds

// Errors come only from the guard and the page-name list; a missing page, cycle or spent budget is
// a successful result of that kind. The resolver is made anew for each call, so budgets and parsed
// pages do not carry over.
Result<embeds::EmbedResolution> resolve_embed(platform::shell::App& app,
                                              kernel::config::AppState& state,
                                              kernel::cache_db::CacheDb& cache, IndexState& index,
                                              std::string_view vault_id, std::string_view target,
                                              std::string_view source_rel,
                                              const std::optional<std::string>& anchor,
                                              std::size_t depth_limit) {
  auto root = reconciled_vault_root(app, state, cache, index, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto pages = cache.page_names(vault_id, *root);
  if (!pages) return std::unexpected(std::move(pages.error()));
  // The store's lock is released: the page files are read without it.
  embeds::EmbedResolver resolver(depth_limit);
  // `pages` stays in scope until the resolution is done, since the targets are used by reference
  // all the way down.
  return embeds::resolve_target(*root, (*pages)->targets(), resolver, source_rel, target, anchor);
}

}  // namespace nolvi::features::derived
