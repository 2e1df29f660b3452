#pragma once

// The lossless page model: a page's text and the blocks it divides into.
// Every block keeps the text written before its content (prefix) and after
// it (suffix), so writing the blocks back reproduces the page byte for byte.

#include "dates/task_date.hpp"
#include "text/text.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nolvi::markdown {

using dates::TaskDate;
using text::IndentStyle;

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class BlockKind : std::uint8_t {
  Bullet = 0,
  Ordered = 1,
  Task = 2,
  Quote = 3,
  Rule = 4,
  Heading = 5,
  Paragraph = 6,
  Code = 7,
  Raw = 8,
};

enum class ResolvedKind : std::uint8_t {
  Bullet = 0,
  Ordered = 1,
  Task = 2,
  Quote = 3,
  Rule = 4,
  Heading = 5,
  Paragraph = 6,
  Code = 7,
  Table = 8,
  FrontMatter = 9,
  Raw = 10,
};

enum class TaskState : std::uint8_t { Todo = 0, Now = 1, Done = 2, Cancelled = 3 };

std::string_view token(BlockKind kind);
std::string_view token(TaskState state);
std::optional<TaskState> task_state_from_token(std::string_view token);
char box_char(TaskState state);
// The box character of an optional state (' ' when absent).
char box_char(std::optional<TaskState> state);

// The affixes a block had in the file, remembered by edit synthesis so a
// re-created block can take its marker text back.
struct AffixMemo {
  std::string source_prefix;
  std::string source_suffix;
  std::string canonical_prefix;
  std::string canonical_suffix;
  friend bool operator==(const AffixMemo&, const AffixMemo&) = default;
};

// An optional value kept on the heap, with value semantics. Only edit
// synthesis gives a block an affix memo, so every parsed block pays one
// pointer for it instead of room for four strings.
template <class T>
class HeapOptional {
 public:
  HeapOptional() = default;
  HeapOptional(std::nullopt_t) {}
  HeapOptional(T value) : p_(std::make_unique<T>(std::move(value))) {}
  HeapOptional(const HeapOptional& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  HeapOptional(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(const HeapOptional& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  void reset() { p_.reset(); }

  friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

struct Affixes {
  std::string prefix;
  std::string suffix;
  friend bool operator==(const Affixes&, const Affixes&) = default;
};

struct Block {
  std::optional<std::uint64_t> number;
  std::string content;
  std::optional<std::string> lang;
  HeapOptional<AffixMemo> source_affixes;
  std::uint32_t depth = 0;
  std::optional<std::uint8_t> heading_level;
  std::optional<std::uint8_t> quote_depth;
  std::optional<TaskState> task;
  BlockKind kind = BlockKind::Paragraph;
  std::optional<ByteRange> origin;
  std::string prefix;
  std::string suffix;

  std::string to_markdown() const;
  void append_markdown(std::string& out) const;
  ResolvedKind resolved_kind(bool first) const;
  Affixes canonical_affixes(IndentStyle style, bool crlf) const;
  Affixes affixes(IndentStyle style, bool crlf) const;
  void end_code_with_newline(bool crlf);
  bool is_list_item() const {
    return kind == BlockKind::Bullet || kind == BlockKind::Ordered || kind == BlockKind::Task;
  }
};

// One block edit of a page.
struct SpliceEntry {
  struct SetContent {
    std::size_t at = 0;
    std::string content;
  };
  struct Insert {
    std::size_t at = 0;
    Block block;
  };
  struct Remove {
    std::size_t at = 0;
  };
  std::variant<SetContent, Insert, Remove> edit;
};

// The position that was out of range and the block count at that moment.
struct SpliceError {
  std::size_t position = 0;
  std::size_t count = 0;
  friend bool operator==(const SpliceError&, const SpliceError&) = default;
};

struct MarkdownPage {
  std::string source;
  std::vector<Block> blocks;
  IndentStyle indent;
  bool crlf = false;

  std::string to_markdown() const;

  // Applies the edits in order; a failing edit leaves the ones before it.
  std::expected<void, SpliceError> splice_lines(const std::vector<SpliceEntry>& entries);
  // Inserts blank lines where a table would run into its neighbour.
  void separate_tables();
  // Moves shallow new nested blocks under their parent item.
  void indent_new_blocks();
  // Fits the indentation of blocks [a, b) to their depths.
  void rebuild_depths(std::size_t a, std::size_t b);
};

// The date of a journal day page path ("journal/2025-03-01" or
// "2025-03-01"), or nothing.
std::optional<TaskDate> journal_day_of_path(std::string_view path);

}  // namespace nolvi::markdown
