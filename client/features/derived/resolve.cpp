#include "client/features/derived/links.hpp"
#include "client/features/files/journal.hpp"
#include "client/features/files/new_notes.hpp"
#include "client/features/files/writes.hpp"
#include "dates/task_date.hpp"
#include "markdown/normalize.hpp"

// Resolving one link for the front end, and following it: to the page it
// names, to a journal day, or to a note made for it.
namespace nolvi::features::derived {
namespace {

namespace cache_db = kernel::cache_db;
using Json = nlohmann::ordered_json;

// Where a link that names no page leads: the journal day its text names
// exactly as sent ("YYYY-MM-DD", optionally after "journal/"), opened or
// made, else a new note named after it at the top of the vault.
Result<FollowTarget> open_or_create(files::PageWrites& writes, std::string_view vault_id,
                                    std::string_view target) {
  if (auto day = markdown::journal_day_of_path(target)) {
    auto path = files::journal::open_or_create_day(writes, vault_id, dates::format_date(*day),
                                                   files::journal::Deletions::Honour);
    if (!path) return std::unexpected(std::move(path.error()));
    return FollowTarget{std::move(*path), std::nullopt};
  }
  auto note = files::create_named_note(writes, vault_id, target);
  if (!note) return std::unexpected(std::move(note.error()));
  return FollowTarget{std::move(note->rel_path), std::nullopt};
}

}  // namespace

Json to_json(const FollowTarget& target) {
  Json out = Json::object();
  out["rel_path"] = target.rel_path;
  out["seq"] = target.seq ? Json(*target.seq) : Json(nullptr);
  return out;
}

Json to_json(const std::optional<PageRef>& page) {
  return page ? cache_db::to_json(*page) : Json(nullptr);
}

Result<std::optional<PageRef>> resolve_link(platform::shell::App& app,
                                            kernel::config::AppState& state,
                                            cache_db::CacheDb& cache, IndexState& index,
                                            std::string_view vault_id, std::string_view target) {
  const std::string key = markdown::normalize_page(target);
  return query_reconciled(app, state, cache, index, vault_id,
                          [&](sqlstore::Connection& conn) -> Result<std::optional<PageRef>> {
                            auto pages = cache_db::load_page_names(conn);
                            if (!pages) return std::unexpected(std::move(pages.error()));
                            return cache_db::pick_link_target(key, *pages);
                          });
}

Result<FollowTarget> follow_link(platform::shell::App& app, kernel::config::AppState& state,
                                 cache_db::CacheDb& cache, IndexState& index,
                                 files::PageWrites& writes, std::string_view vault_id,
                                 std::string_view target) {
  auto page = resolve_link(app, state, cache, index, vault_id, target);
  if (!page) return std::unexpected(std::move(page.error()));
  if (*page) return FollowTarget{std::move((*page)->rel_path), std::nullopt};
  // The store's lock is released here: the writers below take it again.
  return open_or_create(writes, vault_id, target);
}

Result<FollowTarget> follow_block_ref(platform::shell::App& app, kernel::config::AppState& state,
                                      cache_db::CacheDb& cache, IndexState& index,
                                      files::PageWrites& writes, std::string_view vault_id,
                                      std::string_view page, std::string_view anchor) {
  const std::string key = markdown::normalize_page(page);
  auto found = query_reconciled(
      app, state, cache, index, vault_id,
      [&](sqlstore::Connection& conn) { return cache_db::find_block_ref(conn, key, anchor); });
  if (!found) return std::unexpected(std::move(found.error()));
  // The page found without the anchor opens at its top.
  if (*found) return FollowTarget{std::move((*found)->page.rel_path), (*found)->seq};
  // The store's lock is released here: the writers below take it again.
  return open_or_create(writes, vault_id, page);
}

}  // namespace nolvi::features::derived
