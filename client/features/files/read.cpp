/*
 * Answers page requests by vault id: the id is looked up to a vault folder, the page path is
 * checked against it, and the file is then read by root and relative path. A missing file counts
 * as no bytes for read_note and file_hash, but is an error for read_file and list_page_blocks,
 * which go through read_text. Hashes cover the raw bytes, while anything returned as text or
 * blocks must first be valid UTF-8.
 */
#include "client/kernel/fs/read.hpp"
#include "client/base/path_text.hpp"
#include "client/features/files/journal.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/read.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "markdown/parse.hpp"

namespace nolvi::features::files {
namespace {

namespace stdfs = std::filesystem;

// The vault's folder and the page path resolved under it: the path rules
// first, so a refused path reports its own error rather than whatever the
// open would say.
Result<stdfs::path> vault_of_page(kernel::config::AppState& state, std::string_view vault_id,
                                  std::string_view rel_path) {
  auto root = vaults::lookup_vault_path(state, vault_id);
  if (!root) return root;
  // Only the error matters here: the resolved path is dropped, and callers read again by root and
  // relative path.
  if (auto file = kernel::fs::resolve_vault_path(*root, rel_path); !file) {
    return std::unexpected(std::move(file.error()));
  }
  return root;
}

}  // namespace

Result<std::string> read_text(const stdfs::path& root, std::string_view rel_path) {
  auto bytes = kernel::fs::read_in_vault(root, rel_path);
  if (!bytes) return bytes;
  if (!base::is_valid_utf8(*bytes)) {
    return std::unexpected(CommandError::io(vaults::error_into_io(*bytes)));
  }
  return bytes;
}

Result<NotePage> read_note(kernel::config::AppState& state, std::string_view vault_id,
                           std::string_view rel_path) {
  auto root = vault_of_page(state, vault_id, rel_path);
  if (!root) return std::unexpected(std::move(root.error()));
  auto bytes = kernel::fs::read_if_present_in_vault(*root, rel_path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Taken over the same bytes that are parsed below, so hash and page can't disagree. A missing
  // page gives cbf29ce484222325, a baseline that a Create write accepts and a Replace write
  // refuses as Gone.
  std::string hash = content_hash(*bytes);
  if (!base::is_valid_utf8(*bytes)) {
    return std::unexpected(CommandError::io(vaults::error_into_io(*bytes)));
  }
  return NotePage{markdown::parse::parse_page(*bytes), std::move(hash)};
}

nlohmann::ordered_json to_json(const FileRead& read) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["source"] = read.source;
  switch (read.default_mode) {
    case DefaultMode::Document: out["default_mode"] = "document"; break;
    case DefaultMode::Outliner: out["default_mode"] = "outliner"; break;
    // Written as null, so the key is present for every page.
    case DefaultMode::None: out["default_mode"] = nullptr; break;
  }
  return out;
}

// For "journal/2025-03-05.md" the mode comes from the vault's template; for "notes/Plan.md" it is
// None and the template isn't looked at.
Result<FileRead> read_file(kernel::config::AppState& state, std::string_view vault_id,
                           std::string_view rel_path) {
  auto root = vault_of_page(state, vault_id, rel_path);
  if (!root) return std::unexpected(std::move(root.error()));
  auto text = read_text(*root, rel_path);
  if (!text) return std::unexpected(std::move(text.error()));
  // Only after the page itself was read: its failure is the one reported.
  const DefaultMode mode =
      journal::note_day(rel_path) ? journal::template_mode(*root) : DefaultMode::None;
  return FileRead{std::move(*text), mode};
}

Result<std::string> file_hash(kernel::config::AppState& state, std::string_view vault_id,
                              std::string_view rel_path) {
  auto root = vault_of_page(state, vault_id, rel_path);
  if (!root) return std::unexpected(std::move(root.error()));
  auto bytes = kernel::fs::read_if_present_in_vault(*root, rel_path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // With no UTF-8 check, a binary file gets a hash here although read_note refuses it.
  return content_hash(*bytes);
}

Result<nlohmann::ordered_json> list_page_blocks(kernel::config::AppState& state,
                                                std::string_view vault_id,
                                                std::string_view rel_path) {
  auto root = vault_of_page(state, vault_id, rel_path);
  if (!root) return std::unexpected(std::move(root.error()));
  auto text = read_text(*root, rel_path);
  if (!text) return std::unexpected(std::move(text.error()));
  const markdown::MarkdownPage page = markdown::parse::parse_page(*text);
  // Built from the file as just parsed, so the rows include a save whose re-indexing still waits
  // on its lane.
  return kernel::cache_db::to_json(kernel::cache_db::page_block_rows(page.blocks));
}

}  // namespace nolvi::features::files
