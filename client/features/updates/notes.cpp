/*
 * Turns a release's notes text into blocks of styled runs, and those blocks into JSON. The check
 * reads the front matter, then walks the body line by line with a small state machine that
 * collects the accepted lines. Blocks are built only after the whole body has passed, so a failure
 * yields no partial notes. The build's own notes go through the same check and are kept for the
 * life of the process, next to the running version.
 */
#include <utf8proc.h>

#include <fmt/format.h>

#include "client/base/build_version.hpp"
#include "client/features/updates/build_settings.hpp"
#include "client/features/updates/embedded.hpp"
#include "client/features/updates/updates.hpp"
#include "markdown/inline.hpp"

namespace nolvi::features::updates {

namespace {

using platform::shell::Json;
namespace inl = markdown::inlines;

// Unicode White_Space, which the summary and the padding test use.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code points of `text` (a byte that begins no valid sequence reads as
// itself, which is never white space).
template <class F>
void each_code_point(std::string_view text, F&& f) {
  // The callback gets the code point, its byte offset and its length in bytes. An undecodable byte
  // moves the position on by one, so the loop ends on malformed text too.
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    if (n <= 0) {
      f(static_cast<char32_t>(static_cast<unsigned char>(text[i])), i, std::size_t{1});
      ++i;
    } else {
      f(static_cast<char32_t>(c), i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    }
  }
}

// An empty text counts as blank, since no code point sets the flag.
bool blank(std::string_view text) {
  bool any = false;
  each_code_point(text, [&](char32_t c, std::size_t, std::size_t) { any |= !is_white_space(c); });
  return !any;
}

// Empty, or white space at either end.
bool empty_or_padded(std::string_view text) {
  if (text.empty()) return true;
  bool first_white = false;
  bool last_white = false;
  // `first_white` is set once and `last_white` at each code point, so after the walk it describes
  // the last one. For a single code point both describe the same one.
  bool first = true;
  each_code_point(text, [&](char32_t c, std::size_t, std::size_t) {
    if (first) first_white = is_white_space(c);
    first = false;
    last_white = is_white_space(c);
  });
  return first_white || last_white;
}

// Judges from the opening characters alone whether a text would read as a Markdown block, which
// neither a bullet nor a paragraph may hold.
bool looks_like_block(std::string_view text) {
  // "12. x" has the lead "12" and counts as a numbered item. Without ". " the lead is the whole
  // text, so a line of digits alone counts too, while "3 fixes" does not.
  const std::size_t stop = text.find(". ");
  const std::string_view lead = text.substr(0, stop);
  if (!lead.empty() && lead.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  if (!text.empty() && std::string_view("#>|<-").find(text.front()) != std::string_view::npos) {
    return true;
  }
  // The space is required here because a line may well begin with emphasis, as "**New** view"
  // does.
  if (text.size() > 1 && (text.starts_with("* ") || text.starts_with("+ "))) return true;
  if (text.size() > 2 && (text.starts_with("```") || text.starts_with("~~~"))) return true;
  return text.starts_with("![");
}

// Flattens inline Markdown into runs that each carry their own style flags; nested marks simply
// set several flags on one run.
NotesRuns runs_of(std::string_view text, std::string_view site) {
  NotesRuns out;
  for (const inl::InlineRun& span : inl::scan_inlines(text)) {
    if (span.syntax) continue;
    NotesRun run{span.text, false, false, false, std::nullopt};
    for (const inl::Mark& m : span.marks) {
      switch (m.kind) {
        case inl::MarkKind::Strong: run.strong = true; break;
        case inl::MarkKind::Em: run.em = true; break;
        case inl::MarkKind::Code: run.code = true; break;
        // The slash after the site keeps out an address whose host merely begins with the same
        // text. The size test comes first so that the index stays in range. A link that is refused
        // keeps its text and loses only its target.
        case inl::MarkKind::Link:
          // The first link mark decides; only the product site's pages
          // keep their address.
          if (!run.href.has_value() && !site.empty() && m.text.size() > site.size() &&
              m.text.starts_with(site) && m.text[site.size()] == '/') {
            run.href = m.text;
          }
          break;
        default: break;
      }
    }
    out.push_back(std::move(run));
  }
  return out;
}

enum class LineKind : std::uint8_t { Blank, Heading2, Heading3, Bullet, SubBullet, Paragraph };
// What the previous body line was. Both heading levels share one state, and so do bullets and
// sub-bullets; Start lasts until the first body line is accepted.
enum class State : std::uint8_t { Start, Blank, Heading, Paragraph, Bullet };

// An accepted body line without its marker. The text is a view into the caller's notes, so items
// must not outlive `check_notes`.
struct Item {
  LineKind kind;
  std::string_view text;
};

std::string with_line(std::string_view message, std::string_view line) {
  return fmt::format("{}{}", message, line);
}

}  // namespace

std::expected<ReleaseNotes, std::string> check_notes(std::string_view text, std::string_view site) {
  std::vector<std::string_view> lines;
  // The split gives at least one line even for an empty text, so `lines[0]` below exists. A text
  // that ends in "\n" gets an empty last line, which the check for a blank ending later refuses.
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  if (lines[0] != "---") return std::unexpected("line 1 is not `---`");
  constexpr std::string_view kSummary = "summary: ";
  if (lines.size() < 2 || !lines[1].starts_with(kSummary)) {
    return std::unexpected("line 2 does not start with `summary: `");
  }
  ReleaseNotes notes;
  notes.summary = std::string(lines[1].substr(kSummary.size()));
  if (blank(notes.summary)) return std::unexpected("the summary is empty");
  // Index of the first body line: 3 when the front matter holds only the summary, 4 when a date
  // line follows it. The date's own text is not examined.
  std::size_t body = 0;
  if (lines.size() > 2 && lines[2] == "---") {
    body = 3;
  } else if (lines.size() > 3 && lines[2].size() >= 6 && lines[2].starts_with("date: ") &&
             lines[3] == "---") {
    body = 4;
  } else {
    return std::unexpected("the front matter does not close with `---` after the summary");
  }

  State state = State::Start;
  bool fixes_seen = false;
  std::vector<Item> items;
  for (std::size_t i = body; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    LineKind kind = LineKind::Paragraph;
    std::string_view rest = line;
    // Only a truly empty line is Blank; one made of spaces falls through to Paragraph and is
    // refused as padded. "#### x" also falls through and is refused there for its leading "#".
    if (line.empty()) {
      kind = LineKind::Blank;
    } else if (line.starts_with("## ")) {
      kind = LineKind::Heading2;
      rest = line.substr(3);
    } else if (line.starts_with("### ")) {
      kind = LineKind::Heading3;
      rest = line.substr(4);
    } else if (line.starts_with("- ")) {
      kind = LineKind::Bullet;
      rest = line.substr(2);
    } else if (line.starts_with("  - ")) {
      kind = LineKind::SubBullet;
      rest = line.substr(4);
    }
    switch (kind) {
      case LineKind::Blank:
        // The body must start right after the closing `---`, and two blank lines in a row are
        // refused. One blank line after a heading, paragraph or bullet is allowed.
        if (state == State::Start || state == State::Blank) {
          return std::unexpected("the body holds a blank line where none belongs");
        }
        state = State::Blank;
        break;
      case LineKind::Heading2:
      case LineKind::Heading3:
        if (empty_or_padded(rest)) {
          return std::unexpected(with_line("the body holds an empty or padded line: ", line));
        }
        // Tested before the flag is updated, so the "Fixed" heading itself passes and a later
        // heading of either level does not. Only a level 2 heading that reads exactly "Fixed" sets
        // the flag.
        if (fixes_seen) return std::unexpected(with_line("a heading follows the fixes: ", line));
        fixes_seen = kind == LineKind::Heading2 && rest == "Fixed";
        items.push_back({kind, rest});
        state = State::Heading;
        break;
      case LineKind::Bullet:
      case LineKind::SubBullet:
        if (empty_or_padded(rest)) {
          return std::unexpected(with_line("the body holds an empty or padded line: ", line));
        }
        if (rest.size() >= 7 && rest.starts_with("Fixed: ")) {
          return std::unexpected(with_line("a fix belongs under `## Fixed`: ", line));
        }
        if (looks_like_block(rest))
          return std::unexpected(with_line("a bullet holds a block: ", line));
        // A bullet needs a blank line after a paragraph but may follow a heading directly. A
        // sub-bullet must come right after a bullet or another sub-bullet, because a blank line in
        // between changes the state.
        if (state == State::Paragraph || (kind == LineKind::SubBullet && state != State::Bullet)) {
          return std::unexpected(with_line("a bullet is out of place: ", line));
        }
        items.push_back({kind, rest});
        state = State::Bullet;
        break;
      case LineKind::Paragraph:
        if (empty_or_padded(line)) {
          return std::unexpected(with_line("the body holds an empty or padded line: ", line));
        }
        if (looks_like_block(line)) {
          return std::unexpected(with_line("the body holds a block it may not: ", line));
        }
        // Without a blank line before it, this text would continue the paragraph or bullet above,
        // so it is refused.
        if (state == State::Paragraph || state == State::Bullet) {
          return std::unexpected(with_line("a paragraph is one line: ", line));
        }
        items.push_back({kind, line});
        state = State::Paragraph;
        break;
    }
  }
  // Start means that there is no body at all; Heading means that the text stops on a heading. A
  // heading followed directly by another heading passes, since only the end of the body is tested
  // here.
  if (state == State::Start || state == State::Heading) {
    return std::unexpected("the body has nothing to read under its last heading");
  }
  if (state == State::Blank) return std::unexpected("the body ends in a blank line");

  for (const Item& item : items) {
    switch (item.kind) {
      case LineKind::Heading2:
      case LineKind::Heading3:
        notes.blocks.emplace_back(
            NotesHeading{static_cast<std::uint8_t>(item.kind == LineKind::Heading2 ? 2 : 3),
                         runs_of(item.text, site)});
        break;
      case LineKind::Paragraph:
        notes.blocks.emplace_back(NotesParagraph{runs_of(item.text, site)});
        break;
      case LineKind::Bullet: {
        // Blank lines leave no item behind, so "- a", a blank line and "- b" join into one list of
        // two items. A heading or paragraph in between makes the next bullet open a new list.
        NotesList* list =
            notes.blocks.empty() ? nullptr : std::get_if<NotesList>(&notes.blocks.back());
        if (list == nullptr) list = &std::get<NotesList>(notes.blocks.emplace_back(NotesList{}));
        list->items.push_back(NotesItem{runs_of(item.text, site), {}});
        break;
      }
      case LineKind::SubBullet:
        // The state rules put a sub-bullet only after a bullet.
        std::get<NotesList>(notes.blocks.back())
            .items.back()
            .children.push_back(runs_of(item.text, site));
        break;
      case LineKind::Blank: break;
    }
  }
  return notes;
}

namespace {

Json runs_json(const NotesRuns& runs) {
  Json out = Json::array();
  for (const NotesRun& r : runs) {
    Json run = Json::object();
    run["text"] = r.text;
    run["strong"] = r.strong;
    run["em"] = r.em;
    run["code"] = r.code;
    // The key is present in each run, with null for no link, so readers find the same five keys
    // every time.
    run["href"] = r.href ? Json(*r.href) : Json(nullptr);
    out.push_back(std::move(run));
  }
  return out;
}

}  // namespace

// "kind" tells the reader which other keys to expect: level and runs for a heading, runs for a
// paragraph, items for a list.
Json blocks_json(const std::vector<NotesBlock>& blocks) {
  Json out = Json::array();
  for (const NotesBlock& block : blocks) {
    Json b = Json::object();
    if (const auto* h = std::get_if<NotesHeading>(&block)) {
      b["kind"] = "heading";
      b["level"] = h->level;
      b["runs"] = runs_json(h->runs);
    } else if (const auto* p = std::get_if<NotesParagraph>(&block)) {
      b["kind"] = "paragraph";
      b["runs"] = runs_json(p->runs);
    } else {
      // A list is the one alternative left in the variant, so the `std::get` below finds it.
      b["kind"] = "list";
      Json items = Json::array();
      for (const NotesItem& item : std::get<NotesList>(block).items) {
        Json children = Json::array();
        for (const NotesRuns& child : item.children) children.push_back(runs_json(child));
        Json i = Json::object();
        i["runs"] = runs_json(item.runs);
        i["children"] = std::move(children);
        items.push_back(std::move(i));
      }
      b["items"] = std::move(items);
    }
    out.push_back(std::move(b));
  }
  return out;
}

CurrentRelease release_of(std::string_view build_version, std::string_view notes_text,
                          std::string_view site) {
  CurrentRelease out;
  out.version = running_version(build_version);
  if (!out.version) return out;
  // The text of a failed check is dropped: the caller sees a version without notes.
  if (auto notes = check_notes(notes_text, site)) out.notes = std::move(*notes);
  return out;
}

const CurrentRelease& current_release_notes() {
  // Initialised on the first call, once even with several threads; the reference stays valid until
  // the process ends.
  static const CurrentRelease release = release_of(
      base::build::kVersionString, embedded::kReleaseNotes, build_settings::kProductSite);
  return release;
}

}  // namespace nolvi::features::updates
