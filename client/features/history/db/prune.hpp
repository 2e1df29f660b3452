#pragma once

// Deleting what the thinning plan drops, inside the caller's transaction:
// the records, relay deletes owed for those the relay held, then content
// and page rows nothing references any more, and the labels of forgotten
// pages. Free file pages are given back after the commit.
//
//   auto tx = sqlstore::Transaction::begin(conn);
//   auto report = prune::prune_history(conn, scope);
//   tx->commit();
//   prune::reclaim_free_pages(conn);

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/history/thin/thin.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::history::db::prune {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::history::db::prune";

// Every readable record of the store; malformed rows are left out.
Result<std::vector<thin::RecordSummary>> load_record_summaries(sqlstore::Connection& conn);

// Plans and deletes; mode 2 touches nothing.
Result<thin::PruneReport> prune_history(sqlstore::Connection& conn, const thin::PruneScope& scope);

// Deletes the set's records and sweeps what they held alone.
Result<thin::PruneReport> delete_records(sqlstore::Connection& conn, const thin::DropSet& drops,
                                         const thin::PruneScope& scope,
                                         const std::optional<thin::Gate>& gate);

// Owes the relay the deletion of one record; an ungated request makes an
// owed delete ungated.
Result<void> queue_relay_delete(sqlstore::Connection& conn, const thin::Id16& plane,
                                std::uint64_t actor, std::int64_t seq,
                                const std::optional<thin::Gate>& gate);

// A record of this device the relay answered stored.
struct StoredRecord {
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  thin::Id16 page{};
};

// Marks the records shared, inside the caller's transaction. A record
// whose row went before its mark (a retention pass or a forget took it for
// one the relay never had) is owed its relay delete instead, held behind
// the page's latest forget that is on the relay or still to reach it.
// Answers how many deletes it owed.
Result<std::uint64_t> mark_stored(sqlstore::Connection& conn, const thin::Id16& plane,
                                  std::span<const StoredRecord> records);

// A forgotten page without a live path shows the path of its oldest
// revision left.
Result<void> refresh_display_paths(sqlstore::Connection& conn);

// Runs the incremental vacuum; a failure is logged and dropped.
void reclaim_free_pages(sqlstore::Connection& conn);

}  // namespace nolvi::features::history::db::prune
