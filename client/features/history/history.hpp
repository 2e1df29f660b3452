#pragma once

// Page history as the other features use it: retiring the history of a
// deleted note, the list of the vault's deleted pages (pages whose note is
// gone but whose revisions history keeps), which the journal asks before
// it creates a day's note at a path a deleted page was known by, and
// forgetting deleted pages for good; and the identity verdict the sync
// round asks of a file found at a path whose page was deleted.
//
//   history::retire_deleted_note(app, vault_id, "notes/a.md");  // after the delete
//   auto deleted = history::list_deleted_pages(db, vault_id);   // newest first
//   auto scope = history::forget_scope(db, account, vault_id);
//   auto outcome = history::forget_pages(db, vault_id, ids, scope);
//   auto verdict = history::identity_mark_verdict(db, vault_id, "notes/a.md", bytes);

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/platform/shell/app.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::history {

// One entry of the deleted-pages list: one alias group of pages.
struct DeletedPage {
  std::string retired_path;                // shown, never resolved
  std::array<std::uint8_t, 16> page_id{};  // the group's smallest id
  std::int64_t retired_at_ms = 0;
  std::uint64_t revisions = 0;  // not covered by a later forget
  friend bool operator==(const DeletedPage&, const DeletedPage&) = default;
};

// The deleted pages, latest retirement first (ties: smaller id first);
// empty without a history.db.
Result<std::vector<DeletedPage>> list_deleted_pages(db::HistoryDb& db, std::string_view vault_id);

// Whether any page of the id's alias group is live at a path.
Result<bool> alias_group_is_live(sqlstore::Connection& conn,
                                 const std::array<std::uint8_t, 16>& page);

// Where the forgets of one call go and how their coordinates are drawn.
struct ForgetScope {
  // The plane, the publication state of its new records and the store
  // their seqs are drawn from.
  capture::CapturePlane capture;
  std::int64_t now_ms = 0;
  // 0: the vault has no root (sync off); 1: it has one; 2: no account
  // store to draw coordinates from, so nothing can be forgotten.
  std::uint8_t mode = 0;
};
// The scope of a forget made now through the registered account store
// (null: none).
ForgetScope forget_scope(db::HistoryDb& db, kernel::account::AccountStore* account,
                         std::string_view vault_id);

// What a forget did: nothing, because it could not be recorded properly,
// or how many of the requested ids were forgotten.
struct ForgetOutcome {
  bool unavailable = false;
  std::uint32_t forgotten = 0;
  friend bool operator==(const ForgetOutcome&, const ForgetOutcome&) = default;
};

// Forgets the deleted pages `pages` names (with their alias groups) in one
// transaction: a forget record for each page of each group, every
// revision and checkpoint before it deleted, its labels cleared. Ids of
// live pages, or of no deleted page, are skipped; an id repeated counts
// each time. Nothing is done without a history.db.
Result<ForgetOutcome> forget_pages(db::HistoryDb& db, std::string_view vault_id,
                                   std::span<const capture::PageId> pages,
                                   const ForgetScope& scope);
// The same for one id: none when unavailable, else whether it was
// forgotten.
Result<std::optional<bool>> forget_page(db::HistoryDb& db, std::string_view vault_id,
                                        const capture::PageId& page, const ForgetScope& scope);

// Retires the deleted note's page and discards its recovery slot, through
// whichever of the two stores the application has registered.
void retire_deleted_note(platform::shell::App& app, std::string_view vault_id,
                         std::string_view path);
// The same for many deleted notes, their pages retired in one transaction.
void retire_deleted_notes(platform::shell::App& app, std::string_view vault_id,
                          std::span<const std::string> paths);

// Thins the vault's history when its gate says a pass is due, through the
// registered stores; nothing without a registered HistoryDb.
void run_retention_pass(platform::shell::App& app, std::string_view vault_id);

// Whether the file now at `path`, whose sync register is a tombstone, is
// the document history last knew there, judged by the identity marks of
// the page live at the path and of the page last retired from it (the
// path-reuse question of db/pages.hpp). A vault without a history.db, or
// without a mark to judge by, answers Ambiguous; so does a mark that
// cannot be read, after a warning. A history store that cannot be opened
// fails the call.
Result<capture::ReuseAnswer> identity_mark_verdict(db::HistoryDb& db, std::string_view vault_id,
                                                   std::string_view path,
                                                   std::span<const std::uint8_t> bytes);

}  // namespace nolvi::features::history
