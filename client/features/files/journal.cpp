/*
 * Opens or makes the page of a journal day, and lists the days that exist or could be brought
 * back. Opening checks the date, asks history about a deletion, prepares the folder, takes the
 * write lock, asks again and then attempts an exclusive create whose "already exists" failure
 * means the day was found. Listing reads the vault first and history second, and a page on disk
 * hides deleted ones of the same date.
 */
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/files/journal.hpp"
#include "client/features/files/new_notes.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/history/history.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "markdown/page.hpp"

namespace nolvi::features::files::journal {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::files::journal";
constexpr std::string_view kJournalFolder = "journal";

// The shape alone lets 2025-02-30 through; the calendar does not.
bool is_journal_date(std::string_view date) {
  return is_day_shape(date) && markdown::journal_day_of_path(date).has_value();
}

// The first text of a new day: the template without its block anchors,
// else what the new-file mode says. A day is made even when the editor
// section can't be read, then empty.
std::string new_day_text(PageWrites& writes, const std::filesystem::path& root) {
  // An empty template still counts as one: the optional holds a value, so the day starts empty and
  // the new-file mode is not consulted.
  if (auto text = templates::read_journal_template(root)) return render_template(*text);
  auto text = new_note_text(*writes.state);
  if (text) return std::string(*text);
  log::warn(kTarget,
            "the configured new-file mode could not be read; seeding the journal day empty",
            {{"error", text.error().message()}});
  return {};
}

}  // namespace

// Compares the whole path byte for byte with where each deleted page was last seen. False can also
// mean that history could not answer, so it is no proof that the day never existed.
bool is_deleted_day(history::db::HistoryDb* history, std::string_view vault_id,
                    std::string_view rel_path) {
  if (history == nullptr) return false;
  auto deleted = history::list_deleted_pages(*history, vault_id);
  if (!deleted) return false;
  return std::any_of(deleted->begin(), deleted->end(), [&](const history::DeletedPage& page) {
    return page.retired_path == rel_path;
  });
}

Result<std::string> open_or_create_day(PageWrites& writes, std::string_view vault_id,
                                       std::string_view date, Deletions deletions,
                                       const kernel::fs::FileWriteLock::Guard* held) {
  if (!is_journal_date(date)) {
    return std::unexpected(CommandError::invalid_path(
        fmt::format("not a valid journal date (expected YYYY-MM-DD): {}", date)));
  }
  const std::string rel_path = fmt::format("{}/{}.md", kJournalFolder, date);
  auto history = writes.app->states().try_get<history::db::HistoryDb>();
  // With Recreate the first test fails and history is not read at all.
  auto stays_deleted = [&] {
    return deletions == Deletions::Honour && is_deleted_day(history.get(), vault_id, rel_path);
  };
  // Answered before the vault is resolved or a folder opened, so the returned path may name a page
  // that isn't there.
  if (stays_deleted()) return rel_path;

  auto root = vaults::resolve_vault_root(*writes.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // Checked before the folder is opened, so a refused path stops here without reaching the folder
  // step.
  if (auto file = kernel::fs::resolve_vault_path(*root, rel_path); !file) {
    return std::unexpected(std::move(file.error()));
  }
  auto folder = kernel::fs::open_dir_in_vault(*root, kJournalFolder, true);
  // Reported before the early return, so the observer sees successes as well as failures.
  writes.exhaustion.observe_result(vault_id, folder);
  if (!folder) return std::unexpected(std::move(folder.error()));

  // Held from the look at the disk to the history capture; when the day
  // was there already, to the end.
  std::optional<std::pair<std::uint64_t, kernel::fs::FileWriteLock::Guard>> taken;
  // `held` is only tested for null. A caller's guard stands in for ours, since taking the same
  // lock twice on one path could wait on itself.
  if (held == nullptr) {
    auto lock = writes.lock->lock();
    if (!lock) return std::unexpected(std::move(lock.error()));
    taken.emplace(std::move(*lock));
  }
  // The day may have been deleted while the lock was awaited.
  if (stays_deleted()) return rel_path;

  // Built even when the day turns out to exist, because only the create below finds that out.
  const std::string text = new_day_text(writes, *root);
  auto made = create_and_capture(writes, vault_id, *root, rel_path, text);
  // The create itself is the existence test, so no gap opens between looking and writing. Any
  // other failure ends the call.
  if (!made && !made.error().is_io(IoErrorKind::AlreadyExists)) {
    return std::unexpected(std::move(made.error()));
  }
  const bool created = made.has_value();
  if (created) {
    // Released before indexing so that other writers need not wait for it. If the caller holds the
    // lock this does nothing, and indexing runs under the caller's guard.
    taken.reset();
    reindex_after_mutation(writes, vault_id, *root, rel_path, text);
  }
  log::info(kTarget, "ensured a journal day", {{"day", date}, {"created", created}});
  history::run_retention_pass(*writes.app, vault_id);
  return rel_path;
}

nlohmann::ordered_json to_json(const JournalDays& days) {
  // Starting from array() makes an empty list come out as [] and not null.
  nlohmann::ordered_json deleted = nlohmann::ordered_json::array();
  for (const DeletedJournalDay& day : days.deleted) {
    deleted.push_back(nlohmann::ordered_json{
        {"date", day.date}, {"page_id", day.page_id}, {"revisions", day.revisions}});
  }
  return nlohmann::ordered_json{{"days", days.days}, {"deleted", std::move(deleted)}};
}

Result<JournalDays> list_journal_days(kernel::config::AppState& state,
                                      history::db::HistoryDb* history, std::string_view vault_id) {
  auto root = vaults::lookup_vault_path(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto notes = collect_note_paths(*root);
  if (!notes) return std::unexpected(std::move(notes.error()));
  JournalDays out;
  for (const NoteRef& note : *notes) {
    if (auto day = day_of_path(note.rel_path)) out.days.emplace_back(*day);
  }
  // The binary search below needs this order. For YYYY-MM-DD, byte order is date order.
  std::sort(out.days.begin(), out.days.end());
  if (history == nullptr) return out;

  auto pages = history::list_deleted_pages(*history, vault_id);
  if (!pages) {
    log::warn(kTarget, "the deleted journal days could not be read",
              {{"error", pages.error().message()}});
    return out;
  }
  // By date, the latest deleted page; on equal times the one met first.
  std::map<std::string_view, const history::DeletedPage*> latest;
  // The map borrows from `pages`, which has to stay alive and unchanged until the last loop is
  // done.
  for (const history::DeletedPage& page : *pages) {
    auto day = day_of_path(page.retired_path);
    // A day deleted and later made again has a page on disk, so its old deletion is not listed.
    if (!day || std::binary_search(out.days.begin(), out.days.end(), *day)) continue;
    auto [at, fresh] = latest.try_emplace(*day, &page);
    // With deletion times 100, 300 and 300 for one day, the second page replaces the first and the
    // third changes nothing.
    if (!fresh && page.retired_at_ms > at->second->retired_at_ms) at->second = &page;
  }
  // The map iterates in key order, so `deleted` needs no sort of its own.
  for (const auto& [day, page] : latest) {
    out.deleted.push_back(DeletedJournalDay{
        std::string(day), history::db::reads::page_identity_text(page->page_id), page->revisions});
  }
  return out;
}

}  // namespace nolvi::features::files::journal
