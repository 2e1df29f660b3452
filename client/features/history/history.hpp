#pragma once

// Page history as the other features use it: retiring the history of a
// deleted note, and the list of the vault's deleted pages (pages whose
// note is gone but whose revisions history keeps), which the journal asks
// before it creates a day's note at a path a deleted page was known by.
//
//   history::retire_deleted_note(app, vault_id, "notes/a.md");  // after the delete
//   auto deleted = history::list_deleted_pages(db, vault_id);   // newest first

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/history/db/conns.hpp"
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

// Retires the deleted note's page and discards its recovery slot, through
// whichever of the two stores the application has registered.
void retire_deleted_note(platform::shell::App& app, std::string_view vault_id,
                         std::string_view path);

// Thins the vault's history when its gate says a pass is due, through the
// registered stores; nothing without a registered HistoryDb.
void run_retention_pass(platform::shell::App& app, std::string_view vault_id);

}  // namespace nolvi::features::history
