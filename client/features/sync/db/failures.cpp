// The failures set read back for the round, the heartbeat and the status
// (which pages failed, and for each a label and a cause), and the advisory
// watch over a pinned frontier.

#include <sqlite3.h>

#include <algorithm>
#include <iterator>

#include "client/base/log.hpp"
#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

// Reads the stored failure rows and turns them into page ids or into labelled causes for display.
// Rows are first copied out raw inside one connection callback, then parsed, and only then matched
// with paths and republish debts, which need store calls of their own. A malformed row fails the
// whole listing instead of being dropped, whereas an unfamiliar reason string is tolerated. The
// advisory watch is independent of this path and reads a single fixed row.
struct FailureRow {
  Bytes page;
  std::optional<std::string> reason;
};

bool is_registry_page(const PageId& page) { return page == kRegistryPage; }

}  // namespace

std::string_view failure_cause_label(FailureCause cause) {
  switch (cause) {
    case FailureCause::Retrying: return "retrying";
    case FailureCause::Unattributed: return "unattributed";
    case FailureCause::Republishing: return "republishing";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new cause is added without a label.
  return "retrying";
}

// A NULL reason and the literal "other" both become `Unattributed` silently, while an unknown
// string gives the same result with a warning. The page blob is checked in each case, so a blob of
// 15 bytes is an error whatever the reason says.
Result<std::pair<PageId, RefusalReason>> parse_refusal_reason(
    std::span<const std::uint8_t> page, const std::optional<std::string>& reason) {
  RefusalReason parsed = RefusalReason::Unattributed;
  if (reason && *reason != "other") {
    static constexpr std::pair<std::string_view, RefusalReason> kKnown[] = {
        {"equivocation", RefusalReason::Equivocation},
        {"gap", RefusalReason::Gap},
        {"quota", RefusalReason::Quota},
        {"mismatch", RefusalReason::Mismatch},
        {"compaction_refused", RefusalReason::CompactionRefused},
    };
    // Searches by the pair's first member; the end pointer means the string is not in the table. A
    // new reason needs an entry here, or it will be read as unattributed.
    const auto* known = std::ranges::find(kKnown, std::string_view(*reason),
                                          &std::pair<std::string_view, RefusalReason>::first);
    if (known != std::end(kKnown)) {
      parsed = known->second;
    } else {
      // A later build's reason must not fail this one's listing.
      log::warn(kLogTarget,
                "stored failure has an unknown refusal reason; reading it as the unattributed "
                "cause",
                {{"reason", *reason}});
    }
  }
  auto id = connection::page_id_from_blob(page);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::pair{*id, parsed};
}

// All or nothing: one blob that is not 16 bytes fails the call, and the ids gathered before it are
// discarded. Input order is kept.
Result<std::vector<PageId>> SyncDb::collect_page_ids(const std::vector<Bytes>& blobs) {
  std::vector<PageId> pages;
  pages.reserve(blobs.size());
  for (const Bytes& blob : blobs) {
    auto page = connection::page_id_from_blob(blob);
    if (!page) return std::unexpected(std::move(page.error()));
    pages.push_back(*page);
  }
  return pages;
}

// The registry page is included here when it has failed, though `failed_page_causes` leaves it
// out, so the two results can differ in length.
Result<std::vector<PageId>> SyncDb::failed_pages(std::string_view vault_id) {
  auto blobs = with_conn(vault_id, [](Connection& conn) -> Result<std::vector<Bytes>> {
    return rows::collect<Bytes>(
        conn, "SELECT page FROM sync_failures ORDER BY page", {},
        [](sqlstore::Statement& st) { return rows::read_required_blob(st, 0); });
  });
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  return collect_page_ids(*blobs);
}

Result<std::vector<std::pair<std::string, FailureCause>>> SyncDb::failed_page_causes(
    std::string_view vault_id) {
  auto read = with_conn(vault_id, [](Connection& conn) -> Result<std::vector<FailureRow>> {
    return rows::collect<FailureRow>(
        conn, "SELECT page, reason FROM sync_failures ORDER BY page", {},
        [](sqlstore::Statement& st) -> Result<FailureRow> {
          auto page = rows::read_required_blob(st, 0);
          if (!page) return std::unexpected(std::move(page.error()));
          const int type = st.column_type(1);
          // SQLite would convert an integer or blob to text on request, so the stored type is
          // checked first. NULL is allowed, as it means no reason was recorded.
          if (type != SQLITE_NULL && type != SQLITE_TEXT) {
            return std::unexpected(connection::store_error(st.invalid_column_type(1)));
          }
          return FailureRow{std::move(*page), st.column_text(1)};
        });
  });
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<std::pair<PageId, RefusalReason>> parsed;
  // Every row is parsed before the first path lookup, so a corrupt page id ends the call before
  // any label is built.
  for (const FailureRow& row : *read) {
    auto r = parse_refusal_reason(row.page, row.reason);
    if (!r) return std::unexpected(std::move(r.error()));
    parsed.push_back(*r);
  }
  std::vector<std::pair<std::string, FailureCause>> causes;
  for (const auto& [page, reason] : parsed) {
    if (is_registry_page(page)) continue;
    auto path = path_for_page(vault_id, page);
    if (!path) return std::unexpected(std::move(path.error()));
    // A page with no known path still gets an entry, labelled by its id, so the failure stays
    // visible.
    std::string label = *path ? std::move(**path) : "page " + page_id_debug(page);
    FailureCause cause = FailureCause::Retrying;
    // The stored reason alone doesn't settle these two. A "gap" row reads as `Republishing` while
    // `sync_republish` holds the page, parked or not, and as `Retrying` once that row is gone.
    // Equivocation, quota and mismatch keep the `Retrying` default.
    if (reason == RefusalReason::Gap || reason == RefusalReason::CompactionRefused) {
      auto owed = republish_owed(vault_id, page);
      if (!owed) return std::unexpected(std::move(owed.error()));
      if (*owed) cause = FailureCause::Republishing;
    } else if (reason == RefusalReason::Unattributed) {
      cause = FailureCause::Unattributed;
    }
    causes.emplace_back(std::move(label), cause);
  }
  return causes;
}

// The watch lives in the row with id 0; if that row is absent, the result is an empty optional,
// not an error.
Result<std::optional<AdvisoryWatch>> SyncDb::advisory_watch(std::string_view vault_id) {
  return with_conn(vault_id, [](Connection& conn) -> Result<std::optional<AdvisoryWatch>> {
    auto st = conn.prepare_cached(
        "SELECT since_ms, frames_since, frames_now FROM sync_advisory_watch WHERE id = 0");
    if (!st) return std::unexpected(connection::store_error(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(connection::store_error(row.error()));
    if (!*row) return std::optional<AdvisoryWatch>();
    for (int i = 0; i < 3; ++i) {
      // SQLite's integer read turns NULL or non-numeric text into 0, which would pass for a real
      // time or frame count, so any other column type is reported as an error.
      if ((*st)->column_type(i) != SQLITE_INTEGER) {
        return std::unexpected(connection::store_error((*st)->invalid_column_type(i)));
      }
    }
    return std::optional(AdvisoryWatch{.since_ms = (*st)->column_int64(0),
                                       .frames_since = (*st)->column_int64(1),
                                       .frames_now = (*st)->column_int64(2)});
  });
}

}  // namespace nolvi::features::sync::db
