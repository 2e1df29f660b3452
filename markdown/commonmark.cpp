#include "markdown/commonmark.hpp"

#include "markdown/front_matter.hpp"
#include "markdown/inline.hpp"
#include "markdown/math.hpp"
#include "markdown/parse.hpp"
#include "markdown/table.hpp"
#include "text/text.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace nolvi::markdown::commonmark {

namespace {

// Pipe tables, read the way cmark-gfm's own table extension reads them (its
// rules below), but in time linear in each line: that extension counts a
// row's cells by walking a list to its end for every cell, and checks each
// possible delimiter row against the whole paragraph above it, so a row of
// 20,000 cells or a paragraph of many delimiter-like lines took minutes.
// Only the block structure is needed here, so rows get no cell nodes.
//
// - A delimiter row (dashes with optional colons at either end, cells
//   separated by pipes, optional outer pipes) under a paragraph turns the
//   paragraph into a table when the paragraph's last line has as many cells;
//   not when the line is indented as code.
// - The table takes each following line that has a cell after an optional
//   leading pipe; a blank line, a line with no cell ("|" alone) and any line
//   that opens another block end it (cmark-gfm decides the latter).
// - Cells are separated by pipes not preceded by a backslash; a line of more
//   than 65,535 cells is no row.

constexpr std::size_t MOST_ROW_CELLS = 65535;

bool table_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// The cells of one line (from its first non-blank byte, line ending
// included), counted up to one past MOST_ROW_CELLS. Every cell takes at
// least a byte, so with `only_if_long` a line no longer than
// MOST_ROW_CELLS is only told apart as having a cell or none (1 or 0).
std::size_t count_cells(const unsigned char* s, std::size_t len, bool only_if_long = false) {
  std::size_t end = len;
  while (end > 0 && (s[end - 1] == '\n' || s[end - 1] == '\r')) --end;
  std::size_t cell = 0;  // where the first cell starts
  if (end > 0 && s[0] == '|') {
    cell = 1;
    while (cell < end && table_space(s[cell])) ++cell;
  }
  if (cell >= end) return 0;
  if (only_if_long && end <= MOST_ROW_CELLS) return 1;
  // A pipe splits unless a backslash stands before it (a backslash is never
  // the blank run that follows a splitting pipe, so it is in the cell).
  std::size_t cells = 0;
  std::size_t after = cell;  // the start of the last cell
  for (std::size_t i = cell; i < end; ++i) {
    if (s[i] == '|' && (i == 0 || s[i - 1] != '\\')) {
      ++cells;
      after = i + 1;
    }
  }
  while (after < end && table_space(s[after])) ++after;
  if (after < end) ++cells;
  return std::min(cells, MOST_ROW_CELLS + 1);
}

// The cells of a line read as a row; 0 when it is no row.
std::size_t row_cells(const unsigned char* s, std::size_t len, bool only_if_long = false) {
  const std::size_t cells = count_cells(s, len, only_if_long);
  return cells > MOST_ROW_CELLS ? 0 : cells;
}

// Whether a line (from its first non-blank byte) is a delimiter row.
bool delimiter_row(const unsigned char* s, std::size_t len) {
  std::size_t i = 0;
  auto spaces = [&] {
    while (i < len && table_space(s[i])) ++i;
  };
  auto cell = [&] {
    spaces();
    if (i < len && s[i] == ':') ++i;
    if (i >= len || s[i] != '-') return false;
    while (i < len && s[i] == '-') ++i;
    if (i < len && s[i] == ':') ++i;
    spaces();
    return true;
  };
  if (i < len && s[i] == '|') ++i;
  if (!cell()) return false;
  while (i < len && s[i] == '|') {
    const std::size_t pipe = i++;
    if (!cell()) {
      i = pipe + 1;  // the closing pipe
      break;
    }
  }
  spaces();
  if (i < len && s[i] == '\r') ++i;
  return i < len && s[i] == '\n';
}

struct TableTypes {
  cmark_syntax_extension* reader = nullptr;
  cmark_node_type table = CMARK_NODE_NONE;
  cmark_node_type row = CMARK_NODE_NONE;
};
const TableTypes& table_types();

// What is known of the paragraph the last delimiter row was checked
// against: a paragraph only grows, so its text is measured and its lines
// checked for overflowing rows once, whatever number of delimiter rows
// follow it. Reset for every document read.
struct ParagraphSeen {
  cmark_node* paragraph = nullptr;
  std::size_t length = 0;   // bytes of its text measured so far
  std::size_t checked = 0;  // its lines before this offset have been counted
  bool overflow = false;    // one of them has too many cells to be a row
};
thread_local ParagraphSeen paragraph_seen;

// The document the table reader is called for, found from the first
// container it is handed (the parser does not give its root out before the
// document is finished). Reset for every document read.
thread_local cmark_node* document_seen = nullptr;

// The cells of a paragraph's last line as a header row; 0 when it is none,
// also when an earlier line of the paragraph has too many cells.
std::size_t header_cells(cmark_node* paragraph) {
  const char* text = cmark_node_get_string_content(paragraph);
  if (text == nullptr) return 0;
  ParagraphSeen& seen = paragraph_seen;
  if (seen.paragraph != paragraph) seen = ParagraphSeen{paragraph};
  seen.length += std::strlen(text + seen.length);
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const std::size_t size = seen.length;
  std::size_t last = size > 1 ? size - 1 : 0;
  while (last > 0 && s[last - 1] != '\n') --last;
  // Each earlier line is counted once; only a long one can have too many cells.
  while (seen.checked < last) {
    const std::size_t from = seen.checked;
    const auto* nl = static_cast<const unsigned char*>(std::memchr(s + from, '\n', last - from));
    const std::size_t end = nl == nullptr ? last : static_cast<std::size_t>(nl - s) + 1;
    if (count_cells(s + from, end - from, true) > MOST_ROW_CELLS) seen.overflow = true;
    seen.checked = end;
  }
  if (seen.overflow) return 0;
  return row_cells(s + last, size - last);
}

cmark_node* open_table_block(cmark_syntax_extension* self, int indented, cmark_parser* parser,
                             cmark_node* parent, unsigned char* input, int len) {
  const TableTypes& types = table_types();
  if (document_seen == nullptr) {
    document_seen = parent;
    while (cmark_node* up = cmark_node_parent(document_seen)) document_seen = up;
  }
  if (indented != 0) return nullptr;
  const int first = cmark_parser_get_first_nonspace(parser);
  const auto* line = input + first;
  const std::size_t size = len > first ? static_cast<std::size_t>(len - first) : 0;
  const cmark_node_type type = cmark_node_get_type(parent);
  if (type == CMARK_NODE_PARAGRAPH) {
    // Returning the paragraph itself leaves the line to it.
    if (!delimiter_row(line, size)) return parent;
    const std::size_t columns = row_cells(line, size);
    if (columns == 0 || header_cells(parent) != columns) return parent;
    if (cmark_node_set_type(parent, types.table) == 0) return parent;
    cmark_node_set_syntax_extension(parent, self);
    cmark_node* header =
        cmark_parser_add_child(parser, parent, types.row, cmark_node_get_start_column(parent));
    cmark_node_set_syntax_extension(header, self);
  } else if (type == types.table) {
    if (cmark_parser_is_blank(parser) != 0) return nullptr;
    parent = cmark_parser_add_child(parser, parent, types.row, cmark_node_get_start_column(parent));
    cmark_node_set_syntax_extension(parent, self);
  } else {
    return nullptr;
  }
  // The rest of the line is the row's.
  cmark_parser_advance_offset(parser, reinterpret_cast<const char*>(input),
                              len - 1 - cmark_parser_get_offset(parser), 0);
  return parent;
}

int table_block_matches(cmark_syntax_extension*, cmark_parser* parser, unsigned char* input,
                        int len, cmark_node* container) {
  if (cmark_node_get_type(container) != table_types().table) return 0;
  const int first = cmark_parser_get_first_nonspace(parser);
  const std::size_t size = len > first ? static_cast<std::size_t>(len - first) : 0;
  return row_cells(input + first, size, true) > 0 ? 1 : 0;
}

int table_can_contain(cmark_syntax_extension*, cmark_node* node, cmark_node_type child) {
  const TableTypes& types = table_types();
  return cmark_node_get_type(node) == types.table && child == types.row ? 1 : 0;
}

int table_contains_inlines(cmark_syntax_extension*, cmark_node*) { return 0; }

const TableTypes& table_types() {
  static const TableTypes types = [] {
    TableTypes t;
    t.table = cmark_syntax_extension_add_node(0);
    t.row = cmark_syntax_extension_add_node(0);
    t.reader = cmark_syntax_extension_new("nolvi_table");
    cmark_syntax_extension_set_open_block_func(t.reader, open_table_block);
    cmark_syntax_extension_set_match_block_func(t.reader, table_block_matches);
    cmark_syntax_extension_set_can_contain_func(t.reader, table_can_contain);
    cmark_syntax_extension_set_contains_inlines_func(t.reader, table_contains_inlines);
    return t;
  }();
  return types;
}

// cmark-gfm's own table extension, which reads what the reader above reads
// (tests compare the two).
cmark_syntax_extension* cmark_gfm_tables() {
  static cmark_syntax_extension* const ext = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return cmark_find_syntax_extension("table");
  }();
  return ext;
}

// Line starts of a text, with "\n" as the only line break.
class LineIndex {
 public:
  explicit LineIndex(std::string_view t) : size_(t.size()) {
    starts_.push_back(0);
    // Line breaks found a stretch at a time, not byte by byte: a large page
    // spent more here than in much of its parse.
    const char* const begin = t.data();
    const char* const end = begin + t.size();
    for (const char* p = begin; p < end;) {
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (nl == nullptr) break;
      p = static_cast<const char*>(nl) + 1;
      if (p < end) starts_.push_back(static_cast<std::size_t>(p - begin));
    }
  }
  std::size_t count() const { return starts_.size(); }
  // The starts themselves, count() of them (line l starts at starts()[l - 1]).
  const std::size_t* starts() const { return starts_.data(); }
  // 1-based line numbers, clamped to the text.
  std::size_t start(int line) const {
    std::size_t i = static_cast<std::size_t>(std::max(line, 1)) - 1;
    return i < starts_.size() ? starts_[i] : size_;
  }
  // The 1-based line holding a byte offset.
  std::size_t line_of(std::size_t offset) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                                    starts_.begin());
  }
  std::size_t end(int line) const {
    std::size_t i = static_cast<std::size_t>(std::max(line, 1));
    return i < starts_.size() ? starts_[i] : size_;
  }
  // The line starts, each moved on by `offset`, given up: the index is
  // done with.
  std::vector<std::size_t> release(std::size_t offset) && {
    for (std::size_t& s : starts_) s += offset;
    return std::move(starts_);
  }

 private:
  std::vector<std::size_t> starts_;
  std::size_t size_;
};

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};

// cmark-gfm treats a lone "\r" as a line break; the page model does not, so
// it is hidden from cmark to keep both line numberings the same. Empty: the
// text itself is fed.
std::string prepare(std::string_view t) {
  std::string copy;
  if (t.find('\r') == std::string_view::npos) return copy;
  copy.assign(t);
  for (std::size_t i = 0; i < copy.size(); ++i) {
    if (copy[i] == '\r' && (i + 1 >= copy.size() || copy[i + 1] != '\n')) copy[i] = ' ';
  }
  return copy;
}

// cmark-gfm allocates every node, string buffer and inline on its own and
// frees them one by one; on a large page that is most of its time, and the
// freed pieces make the allocator's later work slower for the whole
// process. Its allocations for one piece of a page come instead from a few
// large chunks that are dropped together once the piece is read. cmark-gfm
// hands its allocator no context, so the arena in use is per thread.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (Chunk& c : chunks_) std::free(c.data);
  }

  void* allocate(std::size_t size) {
    const std::size_t need = HEADER + round_up(size);
    if (chunks_.empty() || chunks_[current_].size - used_ < need) next_chunk(need);
    std::byte* at = chunks_[current_].data + used_;
    used_ += need;
    std::memcpy(at, &size, sizeof size);
    last_ = at + HEADER;
    return last_;
  }

  void* reallocate(void* p, std::size_t size) {
    if (p == nullptr) return allocate(size);
    std::size_t old = 0;
    std::memcpy(&old, static_cast<std::byte*>(p) - HEADER, sizeof old);
    if (size <= old) return p;
    // The newest allocation grows where it stands while its chunk has room.
    if (p == last_) {
      const std::size_t start = static_cast<std::size_t>(last_ - chunks_[current_].data);
      if (chunks_[current_].size - start >= round_up(size)) {
        used_ = start + round_up(size);
        std::memcpy(static_cast<std::byte*>(p) - HEADER, &size, sizeof size);
        return p;
      }
    }
    void* q = allocate(size);
    std::memcpy(q, p, old);
    return q;
  }

  // Everything allocated so far is given up; the chunks are kept for reuse.
  void reset() {
    current_ = 0;
    used_ = 0;
    last_ = nullptr;
  }

  // Gives up everything and frees the chunks past the first `keep` bytes.
  void trim(std::size_t keep) {
    reset();
    std::size_t kept = 0, count = 0;
    while (count < chunks_.size() && kept + chunks_[count].size <= keep) {
      kept += chunks_[count++].size;
    }
    for (std::size_t k = count; k < chunks_.size(); ++k) std::free(chunks_[k].data);
    chunks_.resize(count);
  }

 private:
  struct Chunk {
    std::byte* data;
    std::size_t size;
  };
  static constexpr std::size_t HEADER = 16;  // the size, keeping 16-byte alignment
  // Chunks start small for short pages and double up to a limit.
  static constexpr std::size_t FIRST_CHUNK_BYTES = std::size_t{16} << 10;
  static constexpr std::size_t LARGEST_CHUNK_BYTES = std::size_t{1} << 20;
  static std::size_t round_up(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

  void next_chunk(std::size_t need) {
    while (!chunks_.empty() && current_ + 1 < chunks_.size()) {
      ++current_;
      used_ = 0;
      if (chunks_[current_].size >= need) return;
    }
    const std::size_t grown =
        chunks_.size() < 6 ? FIRST_CHUNK_BYTES << chunks_.size() : LARGEST_CHUNK_BYTES;
    const std::size_t size = std::max(need, std::min(LARGEST_CHUNK_BYTES, grown));
    auto* data = static_cast<std::byte*>(std::malloc(size));
    if (data == nullptr) {
      // As cmark-gfm's own allocator does: it has no way to report it.
      std::fputs("out of memory while reading markdown\n", stderr);
      std::abort();
    }
    chunks_.push_back({data, size});
    current_ = chunks_.size() - 1;
    used_ = 0;
  }

  std::vector<Chunk> chunks_;
  std::size_t current_ = 0;
  std::size_t used_ = 0;
  std::byte* last_ = nullptr;
};

thread_local Arena* current_arena = nullptr;

// Each thread keeps its arena's chunks from one page to the next, up to
// this much: reading the next page then writes to memory already mapped
// instead of faulting fresh pages in. It is about what the allocator kept
// back of the freed nodes before.
constexpr std::size_t KEPT_ARENA_BYTES = std::size_t{32} << 20;
thread_local Arena kept_arena;
thread_local bool kept_arena_in_use = false;

// The arena one walk over a page reads with: the thread's kept one, or a
// fresh one for a walk started while another is under way on the thread.
class ArenaLease {
 public:
  ArenaLease() : kept_(!kept_arena_in_use) {
    if (kept_) {
      kept_arena_in_use = true;
    } else {
      own_.emplace();
    }
  }
  ArenaLease(const ArenaLease&) = delete;
  ArenaLease& operator=(const ArenaLease&) = delete;
  ~ArenaLease() {
    if (!kept_) return;
    kept_arena.trim(KEPT_ARENA_BYTES);
    kept_arena_in_use = false;
  }
  Arena& arena() { return kept_ ? kept_arena : *own_; }

 private:
  bool kept_;
  std::optional<Arena> own_;
};

void* arena_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > static_cast<std::size_t>(-1) / size) {
    std::fputs("out of memory while reading markdown\n", stderr);
    std::abort();
  }
  void* p = current_arena->allocate(count * size);
  std::memset(p, 0, count * size);
  return p;
}
void* arena_realloc(void* p, std::size_t size) { return current_arena->reallocate(p, size); }
void arena_free(void*) {}

cmark_mem arena_mem{arena_calloc, arena_realloc, arena_free};

// Makes `arena` the one cmark-gfm allocates from on this thread while it
// lives.
class ArenaScope {
 public:
  explicit ArenaScope(Arena& arena) : before_(current_arena) { current_arena = &arena; }
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;
  ~ArenaScope() { current_arena = before_; }

 private:
  Arena* before_;
};

// Paragraphs and headings given this extension get no inline nodes: only
// where blocks stand is read here, and on a page of prose cmark-gfm's
// inline pass, which makes a node for every run of text and line break,
// cost more than finding the blocks. Which blocks there are and where they
// stand is settled before that pass (link reference definitions included).
cmark_syntax_extension* blocks_only() {
  static cmark_syntax_extension* const ext = [] {
    cmark_syntax_extension* e = cmark_syntax_extension_new("nolvi_blocks_only");
    cmark_syntax_extension_set_contains_inlines_func(e, table_contains_inlines);
    return e;
  }();
  return ext;
}

bool takes_inlines(cmark_node* n) {
  const cmark_node_type type = cmark_node_get_type(n);
  return (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING) &&
         cmark_node_get_syntax_extension(n) == nullptr;
}

// Marks the paragraphs and headings of a document fed but not yet finished
// so that finishing it reads no inlines. The blocks still open, down the
// chain of last children, are left alone: finishing may read one more line
// into them (the text's last, without a line break), and the parser asks a
// block's extension whether a line continues it.
void skip_inlines(cmark_node* doc) {
  cmark_syntax_extension* const mark = blocks_only();
  cmark_node* n = cmark_node_first_child(doc);
  while (n != nullptr) {
    if (takes_inlines(n)) cmark_node_set_syntax_extension(n, mark);
    if (cmark_node* child = cmark_node_first_child(n)) {
      n = child;
      continue;
    }
    while (n != nullptr && n != doc && cmark_node_next(n) == nullptr) n = cmark_node_parent(n);
    n = n == nullptr || n == doc ? nullptr : cmark_node_next(n);
  }
  for (cmark_node* open = cmark_node_last_child(doc); open != nullptr;
       open = cmark_node_last_child(open)) {
    if (cmark_node_get_syntax_extension(open) == mark) {
      cmark_node_set_syntax_extension(open, nullptr);
    }
  }
}

// Reads `t` with memory from the current arena. The tree is never freed
// node by node: it lives until the arena is next reset, which drops it
// whole. Paragraphs and headings come without their inline nodes.
cmark_node* parse_document(std::string_view t, cmark_syntax_extension* tables) {
  std::unique_ptr<cmark_parser, ParserDeleter> parser(
      cmark_parser_new_with_mem(CMARK_OPT_SOURCEPOS, &arena_mem));
  cmark_parser_attach_syntax_extension(parser.get(), tables);
  paragraph_seen = ParagraphSeen{};
  document_seen = nullptr;
  cmark_parser_feed(parser.get(), t.data(), t.size());
  if (document_seen != nullptr) skip_inlines(document_seen);
  document_seen = nullptr;
  return cmark_parser_finish(parser.get());
}

enum class Leaf { FencedCode, IndentedCode, Html, Table, ThematicBreak, Inline };

struct LeafNode {
  Leaf kind;
  ByteRange span;           // whole lines
  std::size_t inline_from;  // first byte of inline content (Inline only)
};

// Blank: only spaces and tabs before the line ending.
bool blank_line(std::string_view line) {
  for (char c : text::trim_line_ending(line)) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

// A line without the markers of `quotes` enclosing block quotes (and the
// indentation around them), which is what the block inside them sees.
std::string_view inside_quotes(std::string_view line, int quotes) {
  std::size_t i = 0;
  for (int q = 0; q < quotes; ++q) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '>') break;
    ++i;
  }
  return line.substr(i);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ci(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return lower(a) == b; });
  return it != hay.end();
}

// What closes an HTML block, by its opening text. Blocks opened by a tag
// name end at a blank line, which cmark-gfm reports correctly; the five
// kinds that end on a line holding a closing marker it reports one line
// short, so their end is looked up in the source.
enum class HtmlEnd { BlankLine, RawTag, Comment, Processing, Declaration, CData };

HtmlEnd html_end_kind(std::string_view opening) {
  if (opening.starts_with("<!--")) return HtmlEnd::Comment;
  if (opening.starts_with("<?")) return HtmlEnd::Processing;
  if (opening.starts_with("<![CDATA[")) return HtmlEnd::CData;
  if (opening.size() > 2 && opening[0] == '<' && opening[1] == '!' &&
      (lower(opening[2]) >= 'a' && lower(opening[2]) <= 'z')) {
    return HtmlEnd::Declaration;
  }
  for (std::string_view tag : {"<script", "<pre", "<style"}) {
    if (opening.size() < tag.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < tag.size() && same; ++i) {
      same = lower(opening[i]) == tag[i];
    }
    if (!same) continue;
    if (opening.size() == tag.size()) return HtmlEnd::RawTag;
    char next = opening[tag.size()];
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') {
      return HtmlEnd::RawTag;
    }
  }
  return HtmlEnd::BlankLine;
}

bool closes_html(HtmlEnd kind, std::string_view line) {
  switch (kind) {
    case HtmlEnd::RawTag:
      return contains_ci(line, "</script>") || contains_ci(line, "</pre>") ||
             contains_ci(line, "</style>");
    case HtmlEnd::Comment: return line.find("-->") != std::string_view::npos;
    case HtmlEnd::Processing: return line.find("?>") != std::string_view::npos;
    case HtmlEnd::Declaration: return line.find('>') != std::string_view::npos;
    case HtmlEnd::CData: return line.find("]]>") != std::string_view::npos;
    case HtmlEnd::BlankLine: return false;
  }
  return false;
}

// A block cmark-gfm reported, waiting for the start of the next block,
// which bounds where it can end.
struct Reported {
  Leaf kind;
  int start_line;
  int end_line;       // as reported, less a final line of column 0
  int reported_end;   // as reported: column 0 of a final blank line of the text
  int container_end;  // the reported end of the block holding it
  int start_column;   // 1-based
  int quotes;         // enclosing block quotes
};

// The line a reported block truly ends on. cmark-gfm 0.29 closes some
// blocks while looking at the line after them and then reports that line
// (an unclosed fence whose container ends) or the line before the one that
// closed them (HTML blocks with an end marker); a thematic break and an
// indented code block may take the blank lines after them. So the end is
// read again from the source lines, never past the line before the next
// block (`bound`).
// A fence or HTML block left open runs to its container's end, with the
// blank lines the container holds. (A closed fence is reported exactly.)
int open_end(const Reported& r, int bound) {
  return std::max(std::min({r.reported_end, bound, r.container_end}), r.start_line);
}

int true_end(std::string_view t, const LineIndex& lines, const Reported& r, int bound) {
  auto line = [&](int l) {
    std::size_t s = lines.start(l);
    return t.substr(s, lines.end(l) - s);
  };
  int end = std::max(std::min(r.end_line, bound), r.start_line);
  switch (r.kind) {
    case Leaf::ThematicBreak: return r.start_line;
    case Leaf::FencedCode: return open_end(r, bound);
    case Leaf::IndentedCode:
      while (end > r.start_line && blank_line(inside_quotes(line(end), r.quotes))) --end;
      return end;
    case Leaf::Html: {
      std::string_view first = line(r.start_line);
      std::size_t col = std::min(static_cast<std::size_t>(r.start_column - 1), first.size());
      HtmlEnd kind = html_end_kind(first.substr(col));
      if (kind == HtmlEnd::BlankLine) return end;
      if (closes_html(kind, first.substr(col))) return r.start_line;
      for (int l = r.start_line + 1; l <= bound; ++l) {
        if (closes_html(kind, inside_quotes(line(l), r.quotes))) return l;
      }
      return open_end(r, bound);
    }
    default: return end;
  }
}

int container_end(cmark_node* n, int fallback) {
  cmark_node* p = cmark_node_parent(n);
  int end = p == nullptr ? 0 : cmark_node_get_end_line(p);
  return end > 0 ? end : fallback;
}

int enclosing_quotes(cmark_node* n) {
  int q = 0;
  for (cmark_node* p = cmark_node_parent(n); p != nullptr; p = cmark_node_parent(p)) {
    if (cmark_node_get_type(p) == CMARK_NODE_BLOCK_QUOTE) ++q;
  }
  return q;
}

// cmark-gfm holds a whole document's tree, some thirty times the text, until
// it is done; read in pieces, only one piece's tree is alive at a time. A
// piece ends after a blank line, before a line that starts in column 0, or
// before a heading line or a bullet item with text in column 0 (no list
// item, quote, table or paragraph takes such a line in, blank line or not):
// nothing but an open fence or HTML block carries on past either, and a
// piece that ends inside one is read again, longer. Pages written without
// blank lines are long lists, and reading them whole costs more than linear
// time once the tree no longer fits the caches.
constexpr std::size_t PIECE_BYTES = 64 * 1024;

// One to six "#" in column 0 followed by a blank or the line's end.
bool heading_line(std::string_view t, std::size_t at) {
  std::size_t i = at;
  while (i < t.size() && i - at < 7 && t[i] == '#') ++i;
  if (i == at || i - at > 6) return false;
  return i == t.size() || t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r';
}

// "-", "*" or "+" in column 0, a blank, then text that is not another such
// mark. An item with no text is left out: under a paragraph it is read as
// the paragraph's underline or as its text. So are lines of marks and
// blanks alone, which may be rules.
bool bullet_item_line(std::string_view t, std::size_t at) {
  if (at + 2 >= t.size()) return false;
  const char mark = t[at];
  if (mark != '-' && mark != '*' && mark != '+') return false;
  if (t[at + 1] != ' ' && t[at + 1] != '\t') return false;
  for (std::size_t i = at + 2; i < t.size(); ++i) {
    const char c = t[i];
    if (c == ' ' || c == '\t' || c == '-' || c == '*' || c == '+' || c == '_') continue;
    return c != '\n' && c != '\r';
  }
  return false;
}

// Whether the line at `at` starts with text in column 0: not with white
// space, a line ending, or a byte order mark, which cmark-gfm reads away at
// the start of what it is given (so a piece starting there would not read
// as the same line within the page).
bool column_zero_text(std::string_view t, std::size_t at) {
  const char c = t[at];
  return c != ' ' && c != '\t' && c != '\r' && c != '\n' &&
         !t.substr(at).starts_with("\xEF\xBB\xBF");
}

// The start of the first line at or after `from` that starts in column 0
// with something other than white space and follows a blank line, or that
// is a heading line or a bullet item with text; the text's size when there
// is none.
std::size_t piece_end(std::string_view t, std::size_t from) {
  std::size_t nl = t.find('\n', from);
  while (nl != std::string_view::npos) {
    std::size_t next = nl + 1;
    if (next < t.size() && (heading_line(t, next) || bullet_item_line(t, next))) return next;
    std::size_t after = t.find('\n', next);
    if (after == std::string_view::npos) break;
    if (blank_line(t.substr(next, after + 1 - next)) && after + 1 < t.size() &&
        column_zero_text(t, after + 1)) {
      return after + 1;
    }
    nl = after;
  }
  return t.size();
}

// Whether cmark-gfm would find no region in a piece of text read on its
// own, and no display math: only paragraphs, headings, lists and quotes.
// Such a piece need not be read by it at all where the events asked for
// are only the regions (a page of prose is read several times faster).
// Only how a line starts can open a region, up to its first byte that
// neither marks a container (">", list markers, digits, ".", ")") nor can
// stand in a thematic break or a delimiter row ("-", "*", "_", ":", "=",
// "|", white space): from there on the line is a paragraph's or a
// heading's text. So it holds when every line (read_prose_line says)
// - is blank (only spaces and tabs: a blank line opens nothing), or has
//   such a byte: a line of markers alone may be a rule or a delimiter row,
//   and no table starts without a delimiter row;
// - has no run of four spaces and no tab before it (indented code needs
//   four columns of white space past where its container's content starts,
//   on its own line or after a marker), but for the white space the line
//   opens with when a paragraph is open above it (below);
// - does not start with "<" (every HTML block does), "`" or "~" (fences)
//   there;
// and the piece holds no "$$". Lone carriage returns are line breaks to
// cmark-gfm; the text read has them replaced.
//
// Indented code cannot interrupt a paragraph. Under an open paragraph a
// line that is indented by four columns or more past the containers it is
// in is the paragraph's text, whichever containers those are; a line
// indented less opens whatever its text after the white space opens, as a
// line indented by fewer than four spaces would. Either way, a line whose
// text after its opening white space passes the rules above opens no
// region, so nested list items and an item's continuation lines need no
// knowledge of their container's column. A line leaves a paragraph open
// when its text is not a heading's. (A paragraph of link reference
// definitions is still one until it is finished, so it too keeps indented
// code out.)
enum class ProseRead {
  Region,     // may open a region: cmark-gfm must read the piece
  Paragraph,  // paragraph text: a paragraph is open after it
  Closed,     // blank or a heading: no paragraph is open after it
};

[[gnu::always_inline]] inline ProseRead read_prose_line(std::string_view line,
                                                        bool paragraph_open) {
  static constexpr auto marks = [] {
    std::array<bool, 256> k{};
    for (unsigned char c : std::string_view(">-+*_:.)=|\v\f")) k[c] = true;
    for (unsigned char c = '0'; c <= '9'; ++c) k[c] = true;
    return k;
  }();
  const std::size_t n = line.size();
  // The opening white space, read once: a line that is nothing more before
  // its line ending is blank.
  std::size_t i = 0;
  bool tab = false;
  for (; i < n && (line[i] == ' ' || line[i] == '\t'); ++i) tab = tab || line[i] == '\t';
  const std::string_view rest = line.substr(i);
  if (rest.empty() || rest == "\n" || rest == "\r" || rest == "\r\n") return ProseRead::Closed;
  // Where no paragraph is open, it counts: a tab or four spaces may open
  // indented code.
  if (!paragraph_open && (tab || i >= 4)) return ProseRead::Region;
  std::size_t spaces = 0;
  for (; i < n; ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (++spaces == 4) return ProseRead::Region;
      continue;
    }
    spaces = 0;
    if (!marks[static_cast<unsigned char>(c)]) break;
  }
  // Not blank, so the line holds marks before its end.
  if (i == n) return ProseRead::Region;
  const char c = line[i];
  if (c == '\n' || c == '\r' || c == '<' || c == '`' || c == '~' || c == '\t') {
    return ProseRead::Region;
  }
  return heading_line(line, i) ? ProseRead::Closed : ProseRead::Paragraph;
}

// Where the first "$$" at or after `from` starts (the text's size when there
// is none): display math may open there.
std::size_t display_mark(std::string_view t, std::size_t from) {
  const char* const begin = t.data();
  const char* const end = begin + t.size();
  for (const char* p = begin + std::min(from, t.size());
       (p = static_cast<const char*>(std::memchr(p, '$', static_cast<std::size_t>(end - p))));) {
    if (++p < end && *p == '$') return static_cast<std::size_t>(p - 1 - begin);
  }
  return t.size();
}

// A stretch of prose from a piece start: the lines before `region`, the
// first one that may open a region or holds "$$", which is the text's size
// when none does. `end` is the last piece start at or before that line (the
// text's size when there is none), so t[from, end) is a piece of prose:
// read on its own it holds no region, and within the page it reads as it
// does on its own.
struct ProseRun {
  std::size_t end;
  std::size_t region;
};

// `fed` is the text as cmark-gfm reads it, `t` the text itself (piece
// starts are judged on it, as piece_end judges them); `from` is a piece
// start and `mark` the first "$$" at or after it. When the line that may
// open a region starts less than `least` bytes past `from`, `end` is
// `from`: the prose before it is too short to be passed over.
ProseRun prose_run(std::string_view fed, std::string_view t, const LineIndex& lines,
                   std::size_t from, std::size_t mark, std::size_t least = 0) {
  const int first = static_cast<int>(lines.line_of(from));
  const int count = static_cast<int>(lines.count());
  bool paragraph_open = false;
  // cmark-gfm reads a piece's first line past a byte order mark.
  std::size_t skip = fed.substr(lines.start(first)).starts_with("\xEF\xBB\xBF") ? 3 : 0;
  // Each line's start and end read straight from the index: this loop
  // runs over every line of prose a page holds.
  const std::size_t* const starts = lines.starts();
  for (int l = first; l <= count; ++l) {
    const std::size_t line_start = starts[l - 1];
    const std::size_t end = l < count ? starts[l] : fed.size();
    const std::size_t start = std::min(line_start + skip, end);
    skip = 0;
    const ProseRead read =
        read_prose_line(std::string_view(fed.data() + start, end - start), paragraph_open);
    if (read == ProseRead::Region || mark < end) {
      if (line_start - from < least) return ProseRun{from, line_start};
      // The piece start nearest above (as piece_may_start finds them): few
      // lines up, as a page goes.
      for (; l > first; --l) {
        const std::size_t at = lines.start(l);
        const std::size_t above = lines.start(l - 1);
        if (heading_line(t, at) || bullet_item_line(t, at) ||
            (column_zero_text(t, at) && blank_line(t.substr(above, at - above)))) {
          return ProseRun{at, line_start};
        }
      }
      return ProseRun{from, line_start};
    }
    paragraph_open = read == ProseRead::Paragraph;
  }
  return ProseRun{t.size(), t.size()};
}

// A stretch of prose shorter than this between two regions is read by
// cmark-gfm with them: a piece of its own would cost more to set up and
// finish than reading it does.
constexpr std::size_t LEAST_PROSE_SKIPPED = 256;

// Once regions and short prose have filled this share of a piece, or this
// many regions have followed each other that closely, the rest of the
// piece is read whole, unsearched: where regions stand this close, looking
// for prose between them costs more than it saves.
constexpr std::size_t DENSE_SHARE = 8;
constexpr int DENSE_REGIONS = 8;

}  // namespace

bool piece_may_start(std::string_view t, std::size_t at) {
  if (at == 0 || at >= t.size() || t[at - 1] != '\n') return false;
  if (heading_line(t, at) || bullet_item_line(t, at)) return true;
  if (!column_zero_text(t, at)) return false;
  const std::size_t prev = at >= 2 ? t.rfind('\n', at - 2) : std::string_view::npos;
  const std::size_t start = prev == std::string_view::npos ? 0 : prev + 1;
  return blank_line(t.substr(start, at - start));
}

namespace {

// Whether a document ends inside a fence or HTML block that a later line
// could still belong to: its last block runs to its last line.
bool ends_open(cmark_node* doc) {
  int last = cmark_node_get_end_line(doc);
  cmark_node* n = doc;
  for (cmark_node* c = cmark_node_last_child(n); c != nullptr; c = cmark_node_last_child(n)) {
    if ((cmark_node_get_type(c) & CMARK_NODE_TYPE_MASK) != CMARK_NODE_TYPE_BLOCK) break;
    n = c;
  }
  cmark_node_type type = cmark_node_get_type(n);
  if (type != CMARK_NODE_CODE_BLOCK && type != CMARK_NODE_HTML_BLOCK) return false;
  return cmark_node_get_end_line(n) >= last;
}

bool is_block(cmark_node* n) {
  return (cmark_node_get_type(n) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK;
}

// The block after `n` in document order within `root`, passing over inline
// nodes and all below them: they hold no blocks, and they outnumber the
// blocks.
cmark_node* next_block(cmark_node* n, cmark_node* root) {
  for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) {
    if (is_block(c)) return c;
  }
  for (; n != root && n != nullptr; n = cmark_node_parent(n)) {
    for (cmark_node* s = cmark_node_next(n); s != nullptr; s = cmark_node_next(s)) {
      if (is_block(s)) return s;
    }
  }
  return nullptr;
}

// Calls f(LeafNode) for every block of interest, in document order.
template <class F>
void walk_blocks(std::string_view t, const LineIndex& lines, F&& f,
                 std::size_t piece_bytes = PIECE_BYTES,
                 cmark_syntax_extension* tables = table_types().reader, bool skip_prose = false) {
  const std::string fed = prepare(t);
  const std::string_view fed_text = fed.empty() ? t : std::string_view(fed);
  cmark_syntax_extension* const table = tables;
  std::optional<Reported> pending;
  auto emit = [&](const Reported& r, int bound) {
    int el = true_end(t, lines, r, bound);
    ByteRange span{lines.start(r.start_line), lines.end(el)};
    if (span.start >= span.end) return;
    std::size_t from = 0;
    if (r.kind == Leaf::Inline) {
      from = std::min(span.start + static_cast<std::size_t>(r.start_column - 1), span.end);
    }
    f(LeafNode{r.kind, span, from});
  };
  ArenaLease lease;
  Arena& arena = lease.arena();
  const ArenaScope scope(arena);
  std::size_t from = 0;
  // The first "$$" at or after `from`, looked for again once passed.
  std::size_t mark = skip_prose ? display_mark(fed_text, 0) : t.size();
  // The stretch of prose from `ahead_from`, a piece start, once read.
  ProseRun ahead{};
  std::size_t ahead_from = std::string_view::npos;
  while (from < t.size()) {
    std::size_t want = piece_bytes;
    std::size_t to = 0;
    if (!skip_prose) {
      to = want >= t.size() - from ? t.size() : piece_end(t, from + want);
    } else {
      // Only the stretches around the lines that may open a region are
      // read: from the last piece start before such a line to the first
      // piece start after it, taking in the short prose between regions
      // that follow closely, up to about a piece's size.
      if (ahead_from != from) {
        if (mark < from) mark = display_mark(fed_text, from);
        ahead = prose_run(fed_text, t, lines, from, mark);
      }
      if (ahead.end == t.size()) break;
      from = ahead.end;
      to = piece_end(t, ahead.region);
      for (int taken = 1; to < t.size() && to - from < piece_bytes; ++taken) {
        if (to - from >= piece_bytes / DENSE_SHARE || taken == DENSE_REGIONS) {
          to = piece_bytes >= t.size() - from ? t.size() : piece_end(t, from + piece_bytes);
          break;
        }
        if (mark < to) mark = display_mark(fed_text, to);
        ahead = prose_run(fed_text, t, lines, to, mark, LEAST_PROSE_SKIPPED);
        ahead_from = to;
        if (ahead.end == t.size() || ahead.end - to >= LEAST_PROSE_SKIPPED) break;
        to = piece_end(t, ahead.region);
      }
      want = to - from;
    }
    cmark_node* doc = nullptr;
    while (true) {
      arena.reset();
      doc = parse_document(fed_text.substr(from, to - from), tables);
      if (to == t.size() || !ends_open(doc)) break;
      want *= 2;  // doubling keeps the rereading linear
      to = want >= t.size() - from ? t.size() : piece_end(t, from + want);
    }
    const int off = static_cast<int>(lines.line_of(from)) - 1;
    const int last = static_cast<int>(lines.line_of(to - 1));
    for (cmark_node* n = doc; n != nullptr; n = next_block(n, doc)) {
      cmark_node_type type = cmark_node_get_type(n);
      bool in_table = table != nullptr && cmark_node_get_syntax_extension(n) == table;
      if (in_table) {
        cmark_node* parent = cmark_node_parent(n);
        if (parent != nullptr && cmark_node_get_syntax_extension(parent) == table) continue;
      }
      if (cmark_node_get_start_line(n) <= 0) continue;
      int sl = cmark_node_get_start_line(n) + off;
      if (pending && sl > pending->start_line) {
        emit(*pending, sl - 1);
        pending.reset();
      }
      std::optional<Leaf> kind;
      if (in_table) {
        kind = Leaf::Table;
      } else {
        switch (type) {
          case CMARK_NODE_CODE_BLOCK: {
            int len = 0, offset = 0;
            char ch = 0;
            kind = cmark_node_get_fenced(n, &len, &offset, &ch) != 0 ? Leaf::FencedCode
                                                                     : Leaf::IndentedCode;
            break;
          }
          case CMARK_NODE_HTML_BLOCK: kind = Leaf::Html; break;
          case CMARK_NODE_THEMATIC_BREAK: kind = Leaf::ThematicBreak; break;
          case CMARK_NODE_PARAGRAPH:
          case CMARK_NODE_HEADING: kind = Leaf::Inline; break;
          default: break;
        }
      }
      if (!kind) continue;
      if (pending) emit(*pending, pending->end_line);
      int reported = cmark_node_get_end_line(n) + off;
      int el = reported;
      if (cmark_node_get_end_column(n) == 0 && el > sl) --el;
      pending = Reported{*kind,
                         sl,
                         std::max(el, sl),
                         std::max(reported, sl),
                         container_end(n, reported - off) + off,
                         std::max(cmark_node_get_start_column(n), 1),
                         *kind == Leaf::Inline ? 0 : enclosing_quotes(n)};
    }
    if (pending) {
      emit(*pending, last);
      pending.reset();
    }
    from = to;
  }
}

bool ascii_white(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return text::is_ascii_space(c); });
}

// Display math that stands alone on its lines: only white space before it on
// its first line, and only white space (and a block anchor) after it.
bool stands_alone(std::string_view t, const math::MathSpan& m) {
  std::size_t line_start = parse::line_span(t, ByteRange{m.start, m.start}).start;
  if (!ascii_white(t.substr(line_start, m.start - line_start))) return false;
  std::size_t nl = t.find('\n', m.end);
  std::size_t line_end = nl == std::string_view::npos ? t.size() : nl + 1;
  std::string_view tail = t.substr(m.end, line_end - m.end);
  if (tail.ends_with("\r\n")) {
    tail.remove_suffix(2);
  } else if (tail.ends_with('\n')) {
    tail.remove_suffix(1);
  }
  return ascii_white(inlines::split_anchor(tail).content);
}

// "[^label]:" after at most three spaces.
bool footnote_start(std::string_view line) {
  std::size_t i = 0;
  while (i < 3 && i < line.size() && line[i] == ' ') ++i;
  if (line.substr(i, 2) != "[^") return false;
  std::size_t close = line.find(']', i + 2);
  if (close == std::string_view::npos || close == i + 2) return false;
  std::string_view label = line.substr(i + 2, close - i - 2);
  if (text::contains_white_space(label)) return false;
  return line.size() > close + 1 && line[close + 1] == ':';
}

// A line that opens a block of its own and so ends a lazy paragraph.
bool opens_block(std::string_view line) {
  std::string_view ind = text::leading_indent(line);
  std::string_view rest = text::trim_line_ending(line.substr(ind.size()));
  if (rest.empty()) return true;
  char c = rest[0];
  if (c == '#' || c == '>' || c == '`' || c == '~' || c == '<') return true;
  if ((c == '-' || c == '*' || c == '+') &&
      (rest.size() == 1 || rest[1] == ' ' || rest[1] == '\t')) {
    return true;
  }
  if (c == '-' || c == '*' || c == '_') {
    std::size_t n = 0;
    for (char d : rest) {
      if (d == c) {
        ++n;
      } else if (d != ' ' && d != '\t') {
        n = 0;
        break;
      }
    }
    if (n >= 3) return true;
  }
  std::size_t d = 0;
  while (d < rest.size() && d < 9 && rest[d] >= '0' && rest[d] <= '9') ++d;
  if (d > 0 && d < rest.size() && (rest[d] == '.' || rest[d] == ')')) return true;
  return footnote_start(line);
}

// Footnote definitions: a "[^label]:" line, then lines indented by four
// columns (blank lines between them included), and lazy continuation lines
// of its text.
void scan_footnotes(std::string_view t, const LineIndex& lines, const std::vector<ByteRange>& skip,
                    std::vector<ByteRange>& out) {
  std::size_t k = 0;  // next skip range
  std::size_t n = lines.count();
  auto line_at = [&](std::size_t i) {
    std::size_t s = lines.start(static_cast<int>(i + 1));
    return t.substr(s, lines.end(static_cast<int>(i + 1)) - s);
  };
  // Only lines holding "[^" can start one: they are found by searching the
  // text for it, not line by line.
  for (std::size_t i = 0, at = t.find("[^"); at != std::string_view::npos && i < n;
       at = t.find("[^", lines.end(static_cast<int>(i + 1)))) {
    i = std::max(i, lines.line_of(at) - 1);
    std::size_t start = lines.start(static_cast<int>(i + 1));
    while (k < skip.size() && skip[k].end <= start) ++k;
    if (k < skip.size() && skip[k].start <= start) continue;
    std::string_view line = line_at(i);
    if (!footnote_start(line)) continue;
    std::size_t last = i;
    bool prev_blank = false;
    for (std::size_t j = i + 1; j < n; ++j) {
      std::string_view l = line_at(j);
      if (blank_line(l)) {
        prev_blank = true;
        continue;
      }
      bool indented = text::indent_columns(text::leading_indent(l)) >= 4;
      if (indented || (!prev_blank && !opens_block(l))) {
        last = j;
        prev_blank = false;
        continue;
      }
      break;
    }
    out.push_back(ByteRange{start, lines.end(static_cast<int>(last + 1))});
    i = last;
  }
}

// Where front matter at the top of the text ends (0 without front matter).
// The CommonMark layer reads only what follows it.
std::size_t front_matter_end(std::string_view text) { return front_matter::end_of(text); }

}  // namespace

BlockEvents block_events(std::string_view text) { return block_events(text, PIECE_BYTES); }

namespace {

// The regions of `text`; `skip_prose` leaves pieces of prose unread (the
// reading beside cmark-gfm's own table extension reads every piece, and so
// checks that nothing is missed).
BlockEvents read_events(std::string_view text, std::size_t piece_bytes,
                        cmark_syntax_extension* tables, bool skip_prose) {
  BlockEvents ev;
  std::size_t base = front_matter_end(text);
  if (base > 0) ev.raw.push_back(ByteRange{0, base});
  std::string_view body = text.substr(base);
  if (body.empty()) return ev;
  LineIndex lines(body);
  std::vector<ByteRange> code_like;
  auto shift = [base](ByteRange r) { return ByteRange{r.start + base, r.end + base}; };
  walk_blocks(
      body, lines,
      [&](const LeafNode& leaf) {
        switch (leaf.kind) {
          case Leaf::FencedCode:
            ev.fenced.push_back(shift(leaf.span));
            ev.raw.push_back(shift(leaf.span));
            code_like.push_back(leaf.span);
            break;
          case Leaf::Table:
            ev.tables.push_back(shift(leaf.span));
            ev.raw.push_back(shift(leaf.span));
            break;
          case Leaf::IndentedCode:
          case Leaf::Html:
            code_like.push_back(leaf.span);
            ev.raw.push_back(shift(leaf.span));
            break;
          case Leaf::ThematicBreak: ev.raw.push_back(shift(leaf.span)); break;
          case Leaf::Inline: {
            std::string_view region =
                body.substr(leaf.inline_from, leaf.span.end - leaf.inline_from);
            if (region.find("$$") == std::string_view::npos) break;
            for (const math::MathSpan& m : math::scan(body, leaf.inline_from, leaf.span.end)) {
              if (m.display && stands_alone(body, m)) {
                ev.raw.push_back(shift(parse::line_span(body, ByteRange{m.start, m.end})));
              }
            }
            break;
          }
        }
      },
      std::max<std::size_t>(piece_bytes, 1), tables, skip_prose);
  std::sort(code_like.begin(), code_like.end(),
            [](ByteRange a, ByteRange b) { return a.start < b.start; });
  std::vector<ByteRange> notes;
  scan_footnotes(body, lines, code_like, notes);
  for (ByteRange r : notes) ev.raw.push_back(shift(r));
  ev.line_starts = std::move(lines).release(base);
  return ev;
}

}  // namespace

BlockEvents block_events(std::string_view text, std::size_t piece_bytes) {
  return read_events(text, piece_bytes, table_types().reader, true);
}

namespace detail {
BlockEvents block_events_with_cmark_tables(std::string_view text) {
  return read_events(text, text.size() + 1, cmark_gfm_tables(), false);
}
}  // namespace detail

std::vector<ByteRange> display_math(std::string_view text) {
  std::vector<ByteRange> out;
  std::size_t base = front_matter_end(text);
  std::string_view body = text.substr(base);
  if (body.find("$$") == std::string_view::npos) return out;
  LineIndex lines(body);
  walk_blocks(body, lines, [&](const LeafNode& leaf) {
    if (leaf.kind != Leaf::Inline) return;
    for (const math::MathSpan& m : math::scan(body, leaf.inline_from, leaf.span.end)) {
      if (m.display) out.push_back(ByteRange{m.start + base, m.end + base});
    }
  });
  return out;
}

std::vector<ByteRange> inline_math(std::string_view text) {
  std::vector<ByteRange> out;
  std::size_t base = front_matter_end(text);
  std::string_view body = text.substr(base);
  if (body.find('$') == std::string_view::npos) return out;
  LineIndex lines(body);
  auto take = [&](std::size_t from, std::size_t to) {
    for (const math::MathSpan& m : math::scan(body, from, to)) {
      if (m.display) continue;
      if (body.substr(m.start, m.end - m.start).find('\n') != std::string_view::npos) continue;
      out.push_back(ByteRange{m.start + base, m.end + base});
    }
  };
  walk_blocks(body, lines, [&](const LeafNode& leaf) {
    if (leaf.kind == Leaf::Inline) {
      take(leaf.inline_from, leaf.span.end);
    } else if (leaf.kind == Leaf::Table) {
      std::size_t s = leaf.span.start;
      while (s < leaf.span.end) {
        std::size_t nl = body.find('\n', s);
        std::size_t e =
            nl == std::string_view::npos || nl >= leaf.span.end ? leaf.span.end : nl + 1;
        std::string_view line = text::trim_line_ending(body.substr(s, e - s));
        std::size_t cell = 0;
        for (std::size_t p : table::pipe_positions(line)) {
          take(s + cell, s + p);
          cell = p + 1;
        }
        take(s + cell, s + line.size());
        s = e;
      }
    }
  });
  std::sort(out.begin(), out.end(), [](ByteRange a, ByteRange b) { return a.start < b.start; });
  return out;
}

}  // namespace nolvi::markdown::commonmark
