#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "client/features/derived/graph.hpp"
#include "client/features/vaults/vaults.hpp"

// The text inside a wikilink to one note: its bare name where no other page
// of the index shares it, else its path.
namespace nolvi::features::derived {
namespace {

namespace cache_db = kernel::cache_db;

CommandError not_a_note(std::string_view rel_path) {
  return CommandError::invalid_path(fmt::format("not a note: {}", rel_path));
}

// The note must be a plain file named "*.md": the entry itself is examined,
// so a link (planted after the path check) or a folder is refused, and the
// extension is compared exactly, as the link rule's path form drops only a
// lower-case ".md".
Result<void> require_note_file(const std::filesystem::path& file, std::string_view rel_path) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0)
    return std::unexpected(CommandError::io(IoError::from_errno(errno)));
  if (!S_ISREG(st.st_mode) || file.extension() != ".md") {
    return std::unexpected(not_a_note(rel_path));
  }
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const LinkTarget& target) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["insert_target"] = target.insert_target;
  return out;
}

Result<LinkTarget> link_target(platform::shell::App& app, kernel::config::AppState& state,
                               cache_db::CacheDb& cache, IndexState& index,
                               std::string_view vault_id, std::string_view rel_path) {
  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto file = vaults::resolve_note_path(*root, rel_path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto note = require_note_file(*file, rel_path); !note) {
    return std::unexpected(std::move(note.error()));
  }
  if (auto reconciled = index.ensure_reconciled(app, cache, vault_id, *root); !reconciled) {
    return std::unexpected(std::move(reconciled.error()));
  }
  auto pages = cache.with_conn_recovering(vault_id, *root, &cache_db::list_page_titles);
  if (!pages) return std::unexpected(std::move(pages.error()));
  // The names are counted on the rows read, with the store's lock released.
  auto page = std::find_if(pages->begin(), pages->end(),
                           [&](const PageRef& p) { return p.rel_path == rel_path; });
  if (page == pages->end()) return LinkTarget{cache_db::path_form(rel_path)};
  return LinkTarget{cache_db::insert_target(cache_db::title_counts(*pages), *page)};
}

}  // namespace nolvi::features::derived
