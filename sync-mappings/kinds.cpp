#include "sync-mappings/kinds.hpp"

#include <charconv>

#include "markdown/parse.hpp"
#include "sync-mappings/render_each.hpp"

namespace nolvi::sync_mappings {

using markdown::Block;
using markdown::BlockKind;

std::string_view ingest::kind_name(std::string_view kind) { return kind.substr(0, kind.find(':')); }

namespace {
// The kind string of a block; nothing when the block travels as raw text.
std::optional<std::string> kind_string(const Block& b) {
  switch (b.kind) {
    case BlockKind::Bullet: return "bullet";
    case BlockKind::Ordered: return "ordered:" + std::to_string(b.number.value_or(1));
    case BlockKind::Task:
      return "task:" + std::string(markdown::token(b.task.value_or(markdown::TaskState::Todo)));
    case BlockKind::Quote: return "quote:" + std::to_string(b.quote_depth.value_or(1));
    case BlockKind::Rule: return "rule";
    case BlockKind::Heading: return "heading:" + std::to_string(b.heading_level.value_or(1));
    case BlockKind::Paragraph: return "paragraph";
    case BlockKind::Code: {
      // The whole info string travels, not only its first word: the
      // rest of the fence line is the user's text too.
      const auto fence =
          markdown::parse::opening_fence(std::string_view(b.prefix).substr(0, b.prefix.find('\n')));
      const std::string info = fence ? std::string(fence->info) : b.lang.value_or("");
      if (info.size() > CODE_INFO_LIMIT) return std::nullopt;
      return "code:" + info;
    }
    case BlockKind::Raw: return "raw";
  }
  return std::string();
}
}  // namespace

ingest::BlockParts ingest::block_parts(const Block& b) {
  std::optional<std::string> kind = kind_string(b);
  if (!kind) return {"raw", b.to_markdown(), "", ""};
  return {std::move(*kind), b.content, b.prefix, b.suffix};
}

ingest::BlockParts ingest::block_parts(Block&& b) {
  std::optional<std::string> kind = kind_string(b);
  if (!kind) return {"raw", b.to_markdown(), "", ""};
  return {std::move(*kind), std::move(b.content), std::move(b.prefix), std::move(b.suffix)};
}

namespace {
// An optional '+' then decimal digits; the value when it fits.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
}  // namespace

std::optional<std::uint8_t> project::parse_level(std::string_view text) {
  auto v = parse_unsigned<unsigned>(text);
  if (!v || *v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

Block project::parse_kind(std::string_view kind) {
  Block b;
  b.kind = BlockKind::Raw;
  const std::size_t colon = kind.find(':');
  const std::string_view name = kind.substr(0, colon);
  const bool has_arg = colon != std::string_view::npos;
  const std::string_view arg = has_arg ? kind.substr(colon + 1) : std::string_view();
  if (name == "bullet") {
    b.kind = BlockKind::Bullet;
  } else if (name == "rule") {
    b.kind = BlockKind::Rule;
  } else if (name == "paragraph") {
    b.kind = BlockKind::Paragraph;
  } else if (name == "raw") {
    b.kind = BlockKind::Raw;
  } else if (!has_arg) {
    // the other kinds need their argument
  } else if (name == "ordered") {
    if (auto n = parse_unsigned<std::uint64_t>(arg)) {
      b.kind = BlockKind::Ordered;
      b.number = *n;
    }
  } else if (name == "task") {
    if (auto s = markdown::task_state_from_token(arg)) {
      b.kind = BlockKind::Task;
      b.task = *s;
    }
  } else if (name == "quote") {
    if (auto l = parse_level(arg)) {
      b.kind = BlockKind::Quote;
      b.quote_depth = *l;
    }
  } else if (name == "heading") {
    if (auto l = parse_level(arg)) {
      b.kind = BlockKind::Heading;
      b.heading_level = *l;
    }
  } else if (name == "code") {
    b.kind = BlockKind::Code;
    if (!arg.empty()) b.lang = std::string(arg);
  }
  return b;
}

Block project::baseline_block_to_block(const BaselineBlock& bb) {
  Block b = parse_kind(bb.kind);
  b.content = bb.text;
  b.prefix = bb.prefix;
  b.suffix = bb.suffix;
  b.depth = static_cast<std::uint32_t>(bb.depth);
  return b;
}

char project::last_markdown_byte(const Block& b) {
  // The suffix's, else the content's (code or raw content indented line by
  // line still ends with its own last byte), else the prefix's, which raw
  // content never writes (only its indentation, before each line).
  if (!b.suffix.empty()) return b.suffix.back();
  if (!b.content.empty()) return b.content.back();
  if (b.kind == BlockKind::Raw || b.prefix.empty()) return '\0';
  return b.prefix.back();
}

std::string project::render_baseline_block(const BaselineBlock& bb) {
  return baseline_block_to_block(bb).to_markdown();
}

namespace {

// Appends each of the baseline blocks' markdown, owned or viewed, to the
// string `out_for(block)` names. Only a block's kind and its three strings
// weigh in its markdown, so they are written into one block whose strings
// keep their room from one block to the next, rather than into a block
// built afresh for each.
template <class Blocks, class OutFor>
void render_each(const Blocks& blocks, OutFor out_for) {
  Block scratch;
  for (const auto& bb : blocks) {
    scratch.kind = project::parse_kind(bb.kind).kind;
    scratch.content.assign(bb.text);
    scratch.prefix.assign(bb.prefix);
    scratch.suffix.assign(bb.suffix);
    scratch.append_markdown(out_for(bb));
  }
}

template <class B>
std::size_t written_size(const B& bb) {
  return bb.prefix.size() + bb.text.size() + bb.suffix.size();
}

// The page text of baseline blocks: each block's markdown, one after
// another.
template <class Blocks>
std::string render_text(const Blocks& blocks) {
  std::size_t size = 0;
  for (const auto& bb : blocks) size += written_size(bb);
  std::string out;
  out.reserve(size);
  render_each(blocks, [&](const auto&) -> std::string& { return out; });
  return out;
}

}  // namespace

std::vector<std::string> project::render_each_block(const std::vector<BaselineBlock>& blocks) {
  std::vector<std::string> out;
  out.reserve(blocks.size());
  render_each(blocks, [&](const BaselineBlock& bb) -> std::string& {
    std::string& md = out.emplace_back();
    md.reserve(written_size(bb));
    return md;
  });
  return out;
}

std::string project::render_blocks_text(const std::vector<BaselineBlock>& blocks) {
  return render_text(blocks);
}

std::string project::render_blocks_text(
    const std::vector<sync_mappings_wire::BaselineBlockView>& blocks) {
  return render_text(blocks);
}

}  // namespace nolvi::sync_mappings
