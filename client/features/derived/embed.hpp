#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/features/derived/guard.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"
#include "markdown/inline.hpp"
#include "markdown/page.hpp"

// Embeds.
//
// A whole-line embed "![[Page]]" or "![[Page#^id]]" shows another page, or
// one block of it (a list item with its subtree), in place. The resolver
// answers rows ready to render, with the embeds inside them resolved in
// turn; depth, cycles and the block and text budgets end nesting as kinds
// of answer, never as errors:
//
//   auto shown = derived::resolve_embed(app, state, cache, index, "v1", "Plan",
//                                       "notes/Today.md", "ab12", embeds::kCommandDepth);
//
// The page-name list is loaded once per call; page files are read after the
// store's lock is released, each at most once per call.
namespace nolvi::features::derived {

namespace embeds {

inline constexpr std::uint64_t kBlockBudget = 5000;
inline constexpr std::uint64_t kTextBudget = 2'097'152;  // bytes of block content
// A page file larger than this is not read: its level answers budget.
inline constexpr std::uint64_t kMaxPageBytes = 16 * 1024 * 1024;
// The bytes of page files one resolution reads, all levels together: the
// largest page twice. A page that does not fit in what is left is not read
// and its level answers budget, so thousands of embeds of large pages cost
// no more than this.
inline constexpr std::uint64_t kReadBudget = 2 * kMaxPageBytes;
inline constexpr std::size_t kCommandDepth = 3;
inline constexpr std::size_t kExportDepth = 1;

// One block as the front end renders it; `runs` only for text blocks, their
// marks those of `mark_of_span`.
struct EmbedRow {
  std::string tag;  // "bullet", ..., "raw-table", "raw-frontmatter", "raw-verbatim"
  std::uint64_t depth = 0;
  std::optional<std::uint8_t> heading_level;
  std::optional<std::uint8_t> quote_depth;
  std::optional<std::uint64_t> ordinal;
  std::optional<std::string> state;  // the task state's token
  std::optional<std::string> lang;
  std::string content;
  std::vector<markdown::inlines::InlineRun> runs;
};

struct EmbedResolution;

// An embed inside resolved blocks, with its own answer.
struct NestedEmbed {
  std::uint64_t depth = 0;  // of the block that holds it
  std::string target;
  std::optional<std::string> anchor;
  std::unique_ptr<EmbedResolution> embed;
};

using EmbedNode = std::variant<EmbedRow, NestedEmbed>;

struct EmbedResolution {
  enum class Kind : std::uint8_t { Rows, UnresolvedPage, UnresolvedAnchor, Cycle, Depth, Budget };
  Kind kind = Kind::Rows;
  std::vector<EmbedNode> rows;  // Rows only
};

// The state of one resolution, shared by all its levels.
struct EmbedResolver {
  explicit EmbedResolver(std::size_t depth_limit) : depth_limit(depth_limit) {}
  // (rel_path, anchor) of each level being produced on the current chain.
  std::vector<std::pair<std::string, std::optional<std::string>>> stack;
  // rel_path -> the page's normalised blocks: each page is read once.
  std::unordered_map<std::string, std::vector<markdown::Block>> pages;
  std::uint64_t blocks_left = kBlockBudget;
  std::uint64_t text_left = kTextBudget;
  std::uint64_t read_left = kReadBudget;  // bytes of page files
  std::size_t depth_limit = kCommandDepth;
  std::uint64_t file_reads = 0;
};

// The parsed page's blocks, a blank raw block (one line once its final line
// break is dropped) turned into a paragraph of what remains.
std::vector<markdown::Block> page_blocks(const markdown::MarkdownPage& page);
// The span as a mark, the embed flag dropped; none for task metadata.
std::optional<markdown::inlines::Mark> mark_of_span(const markdown::inlines::Mark& span);
// One level: the target's page (empty: the source page itself), cut at the
// anchor, its blocks and nested embeds resolved. Page files are read below
// `root` without following links, and only regular "md" files of at most
// kMaxPageBytes, while the resolver's read budget lasts.
EmbedResolution resolve_target(const std::filesystem::path& root,
                               const kernel::cache_db::LinkTargets& pages, EmbedResolver& resolver,
                               std::string_view source_rel, std::string_view target,
                               const std::optional<std::string>& anchor);

// {"kind": "rows", "rows": [...]} or {"kind": "unresolved_page" | ...}.
nlohmann::ordered_json to_json(const EmbedResolution& resolution);

}  // namespace embeds

// The vault lookup, the reconcile guard and the page-name list, then the
// resolution of `target` (and `anchor`) from the page `source_rel`.
Result<embeds::EmbedResolution> resolve_embed(
    platform::shell::App& app, kernel::config::AppState& state, kernel::cache_db::CacheDb& cache,
    IndexState& index, std::string_view vault_id, std::string_view target,
    std::string_view source_rel, const std::optional<std::string>& anchor, std::size_t depth_limit);

}  // namespace nolvi::features::derived
