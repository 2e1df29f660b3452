#pragma once
// A block of a kind, text and depth, as the editing tests build pages from:
//
//   page.splice_lines({SpliceEntry{SpliceEntry::Insert{1, make(BlockKind::Paragraph, "new")}}});
//
// A task block starts unticked.

#include <cstdint>
#include <string>
#include <utility>

#include "markdown/page.hpp"

namespace nolvi::markdown::fixture {

inline Block make(BlockKind kind, std::string content, std::uint32_t depth = 0) {
  Block b;
  b.kind = kind;
  b.content = std::move(content);
  b.depth = depth;
  if (kind == BlockKind::Task) b.task = TaskState::Todo;
  return b;
}

}  // namespace nolvi::markdown::fixture
