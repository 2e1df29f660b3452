/*
 * Lists a vault's deleted pages and forgets chosen ones for good. A command handler reads its
 * arguments, then the shared states, and runs the matching function through `run_blocking` before
 * answering the call. Forgetting one page and forgetting many share a single path, `forget`, so
 * both refuse an unknown vault, a malformed id or an unavailable store in the same order. Failures
 * travel as `std::unexpected` up to the handler, which passes the whole result to `answer`.
 */
#include <vector>

#include "client/features/history/commands/commands.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/history/history.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::history::commands {
namespace {

namespace args = platform::shell::args;
using platform::shell::Json;

// Every id read before anything is forgotten; the first malformed one
// refuses the whole call.
Result<std::vector<capture::PageId>> parse_page_ids(std::span<const std::string> texts) {
  // Order and duplicates are kept: a text given twice yields two equal entries, and an empty span
  // yields an empty list rather than an error.
  std::vector<capture::PageId> ids;
  ids.reserve(texts.size());
  for (const std::string& text : texts) {
    auto id = parse_page_id(text);
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
  return ids;
}

// The steps run from cheap refusal to lasting change: vault, ids, scope, then `forget_pages`. With
// three ids of which the second is malformed, the call ends before the scope is worked out, so the
// first page is not forgotten either.
Result<ForgetOutcome> forget(db::HistoryDb& db, kernel::account::AccountStore* account,
                             std::string_view vault_id, std::span<const std::string> page_ids,
                             const kernel::cache_db::ConfiguredVaultLookup& lookup) {
  // Only the check matters here; the folder itself is not used, since `forget_pages` takes the
  // database and the vault id.
  if (auto dir = resolve_vault_store(db.data_root(), vault_id, lookup); !dir) {
    return std::unexpected(std::move(dir.error()));
  }
  auto ids = parse_page_ids(page_ids);
  if (!ids) return std::unexpected(ids.error());
  // One scope serves the whole batch. `account` may be null at this point and is handed on as it
  // is.
  const ForgetScope scope = forget_scope(db, account, vault_id);
  auto outcome = forget_pages(db, vault_id, *ids, scope);
  if (!outcome) return std::unexpected(outcome.error());
  // `forget_pages` reports an unavailable store inside a successful outcome. Turning it into an
  // error here keeps callers, which read only `forgotten`, from answering false or 0 as if there
  // had been nothing to forget.
  if (outcome->unavailable) return std::unexpected(CommandError::forget_store_unavailable());
  return *outcome;
}

// Shared ownership of what a forget command works with; the handler keeps this alive while the
// work uses plain references and a raw account pointer.
struct ForgetArgs {
  std::shared_ptr<kernel::config::AppState> state;
  std::shared_ptr<db::HistoryDb> db;
  std::shared_ptr<kernel::account::AccountStore> account;
};

// An empty result means the call is already rejected, so the handler just returns. A missing
// account store does not reject here: `account` stays null and `forget` decides the outcome.
std::optional<ForgetArgs> forget_states(platform::shell::Invocation& call) {
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return std::nullopt;
  auto db = args::state_or_reject<db::HistoryDb>(call, "db");
  if (!db) return std::nullopt;
  return ForgetArgs{state, db, call.app->states().try_get<kernel::account::AccountStore>()};
}

}  // namespace

Result<Json> history_deleted(db::HistoryDb& db, std::string_view vault_id,
                             const kernel::cache_db::ConfiguredVaultLookup& lookup) {
  if (auto dir = resolve_vault_store(db.data_root(), vault_id, lookup); !dir) {
    return std::unexpected(std::move(dir.error()));
  }
  // Rows keep the order in which `list_deleted_pages` returns them; with no deleted pages the
  // reply is an empty array, not null.
  auto pages = list_deleted_pages(db, vault_id);
  if (!pages) return std::unexpected(pages.error());
  Json rows = Json::array();
  for (const DeletedPage& page : *pages) {
    Json row = Json::object();
    row["id"] = db::reads::page_identity_text(page.page_id);
    row["path"] = page.retired_path;
    row["retired_at_ms"] = page.retired_at_ms;
    row["revisions"] = page.revisions;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<bool> history_forget(db::HistoryDb& db, kernel::account::AccountStore* account,
                            std::string_view vault_id, std::string_view page_id,
                            const kernel::cache_db::ConfiguredVaultLookup& lookup) {
  // `forget` takes a span of `std::string`, so the view is copied into a local that must outlive
  // the call; the span of length 1 points straight at it.
  const std::string id(page_id);
  auto outcome = forget(db, account, vault_id, std::span<const std::string>(&id, 1), lookup);
  if (!outcome) return std::unexpected(outcome.error());
  // False is a successful answer: the id was well formed but no page was forgotten. A malformed id
  // is an error instead.
  return outcome->forgotten != 0;
}

Result<std::uint32_t> history_forget_all(db::HistoryDb& db, kernel::account::AccountStore* account,
                                         std::string_view vault_id,
                                         std::span<const std::string> page_ids,
                                         const kernel::cache_db::ConfiguredVaultLookup& lookup) {
  auto outcome = forget(db, account, vault_id, page_ids, lookup);
  if (!outcome) return std::unexpected(outcome.error());
  // The count comes from the outcome, not from the number of ids passed in, so 0 is a valid
  // success.
  return outcome->forgotten;
}

void history_deleted_command(platform::shell::Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  // Casting to void lets the rejection and the return share one statement in a function that
  // returns nothing.
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  auto db = args::state_or_reject<db::HistoryDb>(call, "db");
  if (!db) return;
  // The lambda captures locals by reference, so they have to stay in scope until `run_blocking`
  // hands back the result.
  auto rows = platform::shell::run_blocking(call, [&] {
    return history_deleted(*db, *vault_id, kernel::cache_db::configured_vaults(*state));
  });
  platform::shell::answer(call.reply, std::move(rows));
}

void history_forget_command(platform::shell::Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto page_id = args::required<std::string>(call, "pageId");
  if (!page_id) return void(call.reply.reject(page_id.error()));
  auto held = forget_states(call);
  if (!held) return;
  // `held` stays in this frame throughout, which keeps the pointer from `account.get()` valid
  // during the work.
  auto forgotten = platform::shell::run_blocking(call, [&] {
    return history_forget(*held->db, held->account.get(), *vault_id, *page_id,
                          kernel::cache_db::configured_vaults(*held->state));
  });
  // The result is a plain bool, so a converter makes the JSON value; the listing needs none
  // because it already returns `Json`.
  platform::shell::answer(call.reply, std::move(forgotten), [](bool b) { return Json(b); });
}

void history_forget_all_command(platform::shell::Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  // Both arguments are read before any state, so a call lacking one is rejected for the argument
  // first.
  auto page_ids = args::required<std::vector<std::string>>(call, "pageIds");
  if (!page_ids) return void(call.reply.reject(page_ids.error()));
  auto held = forget_states(call);
  if (!held) return;
  auto count = platform::shell::run_blocking(call, [&] {
    return history_forget_all(*held->db, held->account.get(), *vault_id, *page_ids,
                              kernel::cache_db::configured_vaults(*held->state));
  });
  platform::shell::answer(call.reply, std::move(count), [](std::uint32_t n) { return Json(n); });
}

}  // namespace nolvi::features::history::commands
