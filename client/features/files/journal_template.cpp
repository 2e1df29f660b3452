/*
 * Reads and creates the vault's journal template, and derives from it the text and the opening
 * mode of a day page. The reader turns each of its failures into "no template", which lets day
 * creation and the mode lookup fall back instead of failing. Creating is the opposite: its errors
 * reach the caller, except that a template already there counts as success.
 */
#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/files/journal.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/read.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "markdown/front_matter.hpp"
#include "markdown/inline.hpp"
#include "markdown/parse.hpp"

namespace nolvi::features::files {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTarget = "nolvi_client_lib::features::files";
constexpr std::string_view kUnreadable = "the journal template could not be read; ignoring it";
constexpr std::string_view kNotUtf8 = "the journal template is not valid UTF-8; ignoring it";

}  // namespace

namespace templates {

std::optional<std::string> read_journal_template(const stdfs::path& root) {
  // Only the check matters here; the read below goes by root and relative path again.
  if (auto file = kernel::fs::resolve_vault_path(root, kJournalTemplatePath); !file) {
    log::warn(kTarget, kUnreadable, {{"error", file.error().message()}});
    return std::nullopt;
  }
  auto bytes = kernel::fs::read_in_vault(root, kJournalTemplatePath);
  if (!bytes) {
    // Not logged, since a vault without a template is an ordinary case.
    if (bytes.error().is_io(IoErrorKind::NotFound)) return std::nullopt;
    log::warn(kTarget, kUnreadable, {{"error", bytes.error().message()}});
    return std::nullopt;
  }
  if (!base::is_valid_utf8(*bytes)) {
    log::warn(kTarget, kNotUtf8);
    return std::nullopt;
  }
  return std::move(*bytes);
}

Result<NoteRef> create_journal_template(PageWrites& writes, std::string_view vault_id) {
  auto root = vaults::resolve_vault_root(*writes.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto file = kernel::fs::resolve_vault_path(*root, kJournalTemplatePath); !file) {
    return std::unexpected(std::move(file.error()));
  }
  // For "templates/journal.md" the last slash is at index 9, which leaves "templates".
  const std::string_view folder = kJournalTemplatePath.substr(0, kJournalTemplatePath.rfind('/'));
  if (auto dir = kernel::fs::open_dir_in_vault(*root, folder, true); !dir) {
    writes.exhaustion.observe_result(vault_id, dir);
    return std::unexpected(std::move(dir.error()));
  }
  // Tried without looking first: an existing file shows up as AlreadyExists, so the user's text
  // can't be overwritten between a check and a write.
  auto created =
      create_copy_indexed(writes, vault_id, *root, kJournalTemplatePath, kOutlinerFrontMatter);
  if (created) return created;
  if (created.error().is_io(IoErrorKind::AlreadyExists)) {
    // The user's template stays as it is.
    return NoteRef{std::string(kJournalTemplatePath), note_title(kJournalTemplatePath)};
  }
  return created;
}

}  // namespace templates

namespace journal {

// Rebuilds the page block by block, in order. Only a block that loses its anchor is pieced
// together from prefix, shortened content and suffix; the others are written out by the parser's
// own append_markdown.
std::string render_template(std::string_view text) {
  const markdown::MarkdownPage page = markdown::parse::parse_page(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < page.blocks.size(); ++i) {
    const markdown::Block& block = page.blocks[i];
    const markdown::inlines::AnchorSplit split = markdown::inlines::split_anchor(block.content);
    // The kind depends on whether the block comes first on the page, which is also where
    // template_mode looks for the mode.
    const markdown::ResolvedKind kind = block.resolved_kind(i == 0);
    // In code and tables, text shaped like an anchor is content and has to survive.
    if (split.anchor.empty() || kind == markdown::ResolvedKind::Code ||
        kind == markdown::ResolvedKind::Table) {
      block.append_markdown(out);
      continue;
    }
    out += block.prefix;
    out += split.content;
    out += block.suffix;
  }
  return out;
}

// Gives None for a missing template, one without a mode and one with an unrecognised mode alike,
// so callers can't tell these apart.
DefaultMode template_mode(const stdfs::path& root) {
  auto text = templates::read_journal_template(root);
  if (!text) return DefaultMode::None;
  const markdown::MarkdownPage page = markdown::parse::parse_page(*text);
  // An empty page has no front block to point at, so null is passed in its place.
  switch (markdown::front_matter::page_mode(page.blocks.empty() ? nullptr : &page.blocks.front())) {
    case markdown::PageMode::Document: return DefaultMode::Document;
    case markdown::PageMode::Outliner: return DefaultMode::Outliner;
    case markdown::PageMode::Absent:
    case markdown::PageMode::Unrecognised: return DefaultMode::None;
  }
  return DefaultMode::None;
}

}  // namespace journal

}  // namespace nolvi::features::files
