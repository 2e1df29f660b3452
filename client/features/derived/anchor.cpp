/*
 * Gives a block of a note an id in two steps: planning reads and parses the note and decides,
 * applying saves. The plan carries everything between them, including a hash of the bytes read, so
 * planning changes nothing on disk and the save can tell whether the note has moved since. A plan
 * without text means the block was already anchored, and applying it just returns the id. Failures
 * travel as `Result` errors, except a failed re-index, which is logged.
 */
#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/derived/anchor.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/history/history.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/read.hpp"
#include "markdown/inline.hpp"
#include "markdown/page.hpp"
#include "markdown/parse.hpp"
#include "markdown/splice.hpp"

// Block anchors minted for the front end: the block's own anchor when it
// has one, else a new random id appended to its text and written back over
// exactly the bytes that were read.
namespace nolvi::features::derived {
namespace links {

// Digits come out lowest first, so each goes in at the front: 258 gives 6, then 7, and ends as
// "76". The loop tests after its body so that 0 yields "0" and not an empty id.
std::string id_text(std::uint64_t n) {
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n != 0);
  return out;
}

Result<std::string> new_anchor_id(base::RandomFill fill) {
  std::uint8_t draw[8];
  if (!fill(draw, sizeof draw)) {
    return std::unexpected(CommandError::io(
        IoError(IoErrorKind::Other, "the system's random source gave no bytes for an anchor id")));
  }
  std::uint64_t n = 0;
  // The first byte drawn ends up highest: six zero bytes, then 1 and 2, make 1 * 256 + 2 = 258.
  for (std::uint8_t b : draw) n = (n << 8) | b;
  return id_text(n);
}

Result<AnchorPlan> plan_anchor(kernel::config::AppState& state, std::string_view vault_id,
                               std::string_view rel_path, std::uint32_t block_index,
                               base::RandomFill fill) {
  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto file = vaults::resolve_note_path(*root, rel_path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = kernel::fs::read_in_vault(*root, rel_path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!base::is_valid_utf8(*bytes)) {
    return std::unexpected(CommandError::io(vaults::error_into_io(*bytes)));
  }
  // The hash is of the bytes as read, since the save compares it with the file and not with the
  // page rendered again. `root` is moved from only now, after the read has used it.
  AnchorPlan plan{std::move(*root), std::move(*file), base::fnv1a64(*bytes), {}, std::nullopt};

  markdown::MarkdownPage page = markdown::parse::parse_page(*bytes);
  // Indexes count from 0, so a page of 3 blocks refuses index 3.
  if (block_index >= page.blocks.size()) {
    return std::unexpected(
        CommandError::invalid_path(fmt::format("no block {} in {}", block_index, rel_path)));
  }
  const markdown::Block& block = page.blocks[block_index];
  const markdown::ResolvedKind kind = block.resolved_kind(block_index == 0);
  // An id appended to these would change what the block is: code text, a
  // broken table row, or a closing fence that no longer ends the front matter.
  const char* refused = nullptr;
  if (kind == markdown::ResolvedKind::Code) refused = "a code block";
  if (kind == markdown::ResolvedKind::Table) refused = "a table";
  if (kind == markdown::ResolvedKind::FrontMatter) refused = "front matter";
  if (refused != nullptr) {
    return std::unexpected(CommandError::editor(fmt::format(
        "cannot mint an anchor on {} (block {} in {})", refused, block_index, rel_path)));
  }
  // Looked for after the refusals, so a code block whose text happens to end like an anchor is
  // refused rather than answered.
  if (auto anchor = markdown::inlines::find_block_anchor(block.content)) {
    plan.id = std::string(anchor->id);
    return plan;
  }

  auto id = new_anchor_id(fill);
  if (!id) return std::unexpected(std::move(id.error()));
  plan.id = std::move(*id);
  std::vector<markdown::SpliceEntry> edit;
  // `block` refers into `page`, so the new text is built before the splice changes the page.
  edit.push_back({markdown::SpliceEntry::SetContent{block_index, block.content + " ^" + plan.id}});
  if (auto done = page.splice_lines(edit); !done) {
    return std::unexpected(CommandError::editor(markdown::splice::describe(done.error())));
  }
  // The whole page, not the block alone, because the save replaces the file.
  plan.text = page.to_markdown();
  return plan;
}

Result<std::string> apply_anchor(files::PageWrites& writes, std::string_view vault_id,
                                 std::string_view rel_path, const AnchorPlan& plan) {
  if (!plan.text) return plan.id;
  const files::save::SaveTarget target{plan.vault_root, plan.page_file, plan.baseline};
  auto written = files::save::save_locked(
      writes, vault_id, rel_path, *plan.text, target, history::capture::RevisionKind::Save,
      history::capture::Provenance::observed(), files::WriteMode::Replace);
  if (!written) return std::unexpected(std::move(written.error()));
  // The note is already saved here, so a failed re-index only warns: an error would deny the
  // caller an id that the file now holds.
  if (writes.cache != nullptr) {
    auto indexed = writes.cache->reindex_page(vault_id, plan.vault_root, rel_path, *plan.text);
    if (!indexed) {
      log::warn(kernel::cache_db::kLogTarget, "reindex after mint_block_anchor failed",
                {{"vault_id", vault_id}, {"error", indexed.error().message()}});
    }
  }
  history::run_retention_pass(*writes.app, vault_id);
  return plan.id;
}

}  // namespace links

Result<std::string> mint_block_anchor(files::PageWrites& writes, std::string_view vault_id,
                                      std::string_view rel_path, std::uint32_t block_index,
                                      base::RandomFill fill) {
  auto plan = links::plan_anchor(*writes.state, vault_id, rel_path, block_index, fill);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return links::apply_anchor(writes, vault_id, rel_path, *plan);
}

}  // namespace nolvi::features::derived
