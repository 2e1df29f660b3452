#include "client/features/sync/drive/frontier_check/frontier_check.hpp"

#include <algorithm>
#include <string>

#include "client/base/log.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "sync-protocol/hex.hpp"

namespace nolvi::features::sync::drive::frontier_check {
namespace {

namespace codec = sync_mappings_wire::codec;

// Kept as the larger of the two as unsigned values: a seq of 2^63 or more
// is stored negative, and a plain MAX would let a smaller one replace it.
// The advisory is written for a new row only; a standing row keeps its own.
constexpr std::string_view kRaiseConfirmed =
    "INSERT INTO sync_confirmed (page, actor, through, advisory) VALUES (?1, ?2, ?3, ?4)\n"
    "  ON CONFLICT(page, actor) DO UPDATE SET\n"
    "    through = CASE WHEN (through < 0) = (excluded.through < 0)\n"
    "        THEN MAX(through, excluded.through)\n"
    "        WHEN through < 0 THEN through ELSE excluded.through END";

std::optional<state::PageClaim> not_passed(std::string_view local_id, const db::VaultId& vault,
                                           std::string_view reason, std::size_t chunk) {
  log::warn(kTarget, kDidNotPass,
            {{"local_id", local_id},
             {"vault", sync_protocol::hex_lower(vault)},
             {"reason", reason},
             {"chunk", chunk}});
  return std::nullopt;
}

Result<void> raise_confirmed(db::SyncDb& db, std::string_view local_id, const db::PageId& page,
                             db::ActorId actor, std::uint64_t through) {
  // A new row's advisory is the empty vector: a single zero byte.
  db::Bytes advisory;
  codec::encode_version_vector(db::VersionVector{}, advisory);
  return db.with_conn_write(local_id, [&](sqlstore::Connection& conn) {
    return db::rows::run(
        conn, kRaiseConfirmed,
        {page, static_cast<std::int64_t>(actor), static_cast<std::int64_t>(through), advisory});
  });
}

}  // namespace

Result<std::optional<state::PageClaim>> check_frontier(const relay_client::RelayScope& relay,
                                                       db::SyncDb& db, std::string_view local_id,
                                                       const db::VaultId& vault, db::ActorId actor,
                                                       CheckInputs inputs) {
  auto cursor = db.cursor(local_id);
  if (!cursor) return std::unexpected(std::move(cursor.error()));

  // The set is ordered already; the registry asks nothing of itself.
  std::vector<db::PageId> ids;
  ids.reserve(inputs.live.size());
  for (const db::PageId& page : inputs.live) {
    if (page != db::kRegistryPage) ids.push_back(page);
  }

  std::map<db::PageId, db::VersionVector> served;
  std::size_t chunk = kFirstChunk;
  for (std::size_t start = 0; start < ids.size();) {
    const std::size_t count = std::min(chunk, ids.size() - start);
    relay_client::BatchRequest request{.vault = vault,
                                       .mode = relay_client::batch_mode::Poll{*cursor}};
    request.pages.reserve(count);
    for (std::size_t i = start; i < start + count; ++i) request.pages.push_back({.page = ids[i]});
    auto answer = relay_client::post_sync_batch(relay, request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->verdict != relay_client::BatchVerdict::Ok)
      return not_passed(local_id, vault, "verdict", chunk);
    if (!answer->through || *answer->through != *cursor)
      return not_passed(local_id, vault, "through moved", chunk);
    if (!answer->changed.empty()) return not_passed(local_id, vault, "changed", chunk);
    if (answer->pages.size() >= count && answer->truncated.empty()) {
      for (relay_client::PageResult& result : answer->pages)
        served.insert_or_assign(result.page, std::move(result.server_vv));
      start += count;
    } else if (chunk <= kLastChunk) {
      return not_passed(local_id, vault, "coverage exhausted", chunk);
    } else {
      // Asked again from the same start; the smaller chunk stays.
      chunk /= 2;
    }
  }

  // What the relay holds of this device's frames, and this device still
  // holds too, is confirmed; a mark never goes down.
  for (const auto& [page, vv] : served) {
    auto row = inputs.reports.find(page);
    const std::uint64_t local = row == inputs.reports.end() ? 0 : row->second.counter(actor);
    const std::uint64_t through = std::min(local, vv.counter(actor));
    std::uint64_t& mark = inputs.confirmed[page];
    if (mark >= through) continue;
    if (auto r = raise_confirmed(db, local_id, page, actor, through); !r)
      return std::unexpected(std::move(r.error()));
    mark = through;
  }

  const std::set<db::PageId> live(ids.begin(), ids.end());
  std::map<db::PageId, std::uint64_t> covered;
  for (const auto& [page, mark] : inputs.confirmed) {
    if (mark != 0) covered.emplace(page, mark);
  }
  sync_mappings_wire::FrontierMap expected =
      codec::attested_frontiers(inputs.reports, live, covered, actor);

  static const db::VersionVector kEmpty;
  for (const db::PageId& page : ids) {
    auto got = served.find(page);
    if (got == served.end()) return not_passed(local_id, vault, "coverage exhausted", chunk);
    auto want = expected.find(page);
    if (got->second != (want == expected.end() ? kEmpty : want->second))
      return not_passed(local_id, vault, "frontier mismatch", chunk);
  }

  return state::PageClaim{.live = std::move(ids),
                          .registry_coordinates = std::move(inputs.registry_coordinates),
                          .page_map = std::move(inputs.page_map),
                          .frontiers = std::move(expected),
                          .cursor = *cursor};
}

}  // namespace nolvi::features::sync::drive::frontier_check
