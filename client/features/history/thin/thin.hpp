#pragma once

// Which history records retention drops. Every device thins the shared
// history of a vault's current root on its own, so the decision is the
// shared thinning rule over record coordinates and stamps, fed per plane
// and per publication state so that records the relay holds are judged as
// every other device judges them. On top of the rule a store-wide ceiling
// on content bytes drops the oldest local revisions the relay does not hold.
//
//   auto summaries = db::prune::load_record_summaries(conn);
//   auto drops = thin::plan_drops(*summaries, {1, root});   // pure
//   auto queued = thin::apply_forgets(conn, {page}, scope); // inside a transaction

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "client/error/command_error.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::history::thin {

using Id16 = std::array<std::uint8_t, 16>;

// The store-wide ceiling on the bytes of kept content.
inline constexpr std::uint64_t kContentCeiling = 536'870'912;

// The plane argument of every prune.
struct PruneScope {
  // 0: no root (sync off), 1: root known, 2: root could not be determined.
  std::uint8_t mode = 0;
  Id16 plane{};  // the current root, mode 1 only
};

enum class KindCode : std::uint8_t { Revision = 0, Bind = 1, Checkpoint = 2, Forget = 3 };

// One record row as retention reads it.
struct RecordSummary {
  Id16 plane{};
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  Id16 page{};
  std::int64_t minted_at_ms = 0;
  KindCode kind = KindCode::Revision;
  Id16 checkpoint_id{};
  std::uint8_t shared = 2;  // 0 pending, 1 on the relay, 2 local only
  bool own = false;
  std::optional<std::array<std::uint8_t, 32>> content;
  std::uint64_t content_len = 0;
};

// A record's key: plane, actor, seq.
struct Coordinate {
  Id16 plane{};
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  friend auto operator<=>(const Coordinate&, const Coordinate&) = default;
};
using DropSet = std::set<Coordinate>;

// A forget's coordinate that deletions of relay-held records wait for.
struct Gate {
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
};

struct PruneReport {
  std::uint64_t records_dropped = 0;
  std::uint64_t bytes_reclaimed = 0;
  std::uint64_t relay_deletes = 0;
  friend bool operator==(const PruneReport&, const PruneReport&) = default;
};

// Record order: minted_at_ms, actor, seq, all unsigned.
bool precedes(const RecordSummary& a, const RecordSummary& b);

// The records to drop for the whole store. Pure.
DropSet plan_drops(std::span<const RecordSummary> summaries, const PruneScope& scope);

// Deletes each listed page's revisions and checkpoints older than its latest
// forget on each plane, inside the caller's transaction; the relay deletes
// queued.
Result<std::uint64_t> apply_forgets(sqlstore::Connection& conn, std::span<const Id16> pages,
                                    const PruneScope& scope);

}  // namespace nolvi::features::history::thin
