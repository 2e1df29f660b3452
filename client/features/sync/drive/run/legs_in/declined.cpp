// New, declined and onboard pages: what still waits for a first ingest or
// an onboarding decision once the inbound leg has polled the relay.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "client/features/sync/drive/run/prep/prep.hpp"
#include "client/features/sync/drive/run/stretch/stretch.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::sync::drive::run::legs_in {

namespace {

// Whether the register stored at `path` (a page's registry path, none for
// a page without one) is a tombstone.
Result<bool> path_register_tombstoned(db::SyncDb& db, std::string_view local_id,
                                      const std::optional<std::string>& path) {
  if (!path) return false;
  auto reg = registry::load_page_register(db, local_id, *path);
  if (!reg) return std::unexpected(std::move(reg.error()));
  return *reg && (*reg)->removed;
}

}  // namespace

Result<bool> page_register_tombstoned(db::SyncDb& db, std::string_view local_id,
                                      const db::PageId& page) {
  auto path = db.path_for_page(local_id, page);
  if (!path) return std::unexpected(std::move(path.error()));
  return path_register_tombstoned(db, local_id, *path);
}

Result<bool> has_baseline(db::SyncDb& db, std::string_view local_id, const db::PageId& page) {
  // An existence query: decoding a baseline (often many kilobytes, read
  // through its overflow pages) only to learn that there is one costs a
  // pull a read of every changed page's baseline more than it needs.
  return db.has_baseline(local_id, page);
}

namespace {

using leg::IngestScratch;
using leg::LegEnd;
using leg::RoundContext;
using leg::RoundState;

// The most new pages whose first ingest shares one commit. A vault's first
// upload ingests every page it holds, and each commit flushes the store
// about four times, so the stretch is long; what it holds in memory is
// bounded all the same: the store's page cache is fixed (a longer
// transaction spills to its journal), and the replicas the pages leave
// resident, which the residency budget weighs only between stretches, by
// kNewResidentTogether.
constexpr std::size_t kNewPagesTogether = 512;
// The most pages a stretch may leave in the resident map before it ends:
// a page whose seed comes back as its text leaves none.
constexpr std::size_t kNewResidentTogether = 64;
// The most onboard pages whose store reads share one read transaction
// (a writer of another connection waits for it meanwhile).
constexpr std::size_t kSettleReadsTogether = 64;

constexpr std::string_view kDeclined = "SELECT page FROM sync_declined ORDER BY page";
constexpr std::string_view kUndecline = "DELETE FROM sync_declined WHERE page = ?1";
constexpr std::string_view kDecline = "INSERT OR IGNORE INTO sync_declined (page) VALUES (?1)";
// Registered pages this device holds no baseline of, has not declined and
// decides no adoption for.
constexpr std::string_view kUnseeded =
    "SELECT r.page_id FROM page_registry r WHERE NOT EXISTS (SELECT 1 FROM sync_baselines b "
    "WHERE b.page = r.page_id) AND NOT EXISTS (SELECT 1 FROM sync_declined d WHERE d.page = "
    "r.page_id) AND NOT EXISTS (SELECT 1 FROM sync_adoptions a WHERE a.page = r.page_id) ORDER BY "
    "r.page_id";

Result<std::vector<db::PageId>> page_list(db::SyncDb& db, std::string_view local,
                                          std::string_view sql) {
  auto blobs = db.with_conn(local, [sql](sqlstore::Connection& c) {
    return db::rows::collect<db::Bytes>(
        c, sql, {}, [](sqlstore::Statement& st) { return db::rows::read_required_blob(st, 0); });
  });
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  return db::SyncDb::collect_page_ids(*blobs);
}

// Each write is observed for the data root's disk-full latch.
Result<void> write_declined(db::SyncDb& db, std::string_view local, std::string_view sql,
                            const db::PageId& page) {
  return db.with_conn_write(local, [&](sqlstore::Connection& c) {
    return db::rows::run(c, sql, {std::span<const std::uint8_t>(page)});
  });
}

// How many of the vault's pages are resident now (none when the map's
// lock is poisoned: the ingest meets that itself).
std::size_t resident_pages(RoundContext& ctx) {
  auto map = ctx.inputs.state.residency.lock();
  if (map.poisoned()) return 0;
  return exchange::vault_page_map(*map, ctx.inputs.local_id).size();
}

// The paths from `at` on that pass 1 will ingest, as many as a window of
// births reads.
std::vector<std::string_view> next_paths(const RoundState& st, std::span<const std::string> paths,
                                         std::size_t at) {
  std::vector<std::string_view> next;
  for (; at < paths.size() && next.size() < page::BirthsAhead::kPages; ++at) {
    if (!st.skipped_paths.contains(paths[at])) next.push_back(paths[at]);
  }
  return next;
}

// Pass 1: the pages the leg registered as new in this round. True when
// the vault went away between two of them.
//
// The seeds and first frames of a stretch of pages commit together (a
// vault's first round ingests every page it holds, and a commit of each
// would flush the store twice a page); the round's boundary, where
// waiting requests are served, comes after each commit. Nothing leaves
// the device before the push, so a crash before a commit loses only rows
// the files still hold: the next round finds the stretch's pages
// registered without a baseline and seeds them from the same files.
Result<bool> ingest_new_pages(RoundContext& ctx, RoundState& st, IngestScratch& scratch,
                              const db::RegistryReplica& replica) {
  std::vector<std::string> paths = std::exchange(st.new_page_paths, {});
  // The vault's resident pages when the open stretch began.
  std::size_t resident_at_start = resident_pages(ctx);
  stretch::PageStretch stretch(ctx, {kLegsInTarget, kRoundScopedIngest, kPageIngestFailed},
                               stretch::Dropped::Vault, true);
  auto boundary = [&]() -> Result<bool> {
    if (auto r = stretch.commit(st); !r) return std::unexpected(std::move(r.error()));
    if (auto r = leg::check_elapsed_budget(ctx, leg::frames_payload_estimate(replica)); !r)
      return std::unexpected(std::move(r.error()));
    resident_at_start = resident_pages(ctx);
    return false;
  };
  // Nearly every page here is new to sync and reads its birth: a window
  // of the next pages' births is read together.
  page::BirthsAhead births;
  for (std::size_t at = 0; at < paths.size(); ++at) {
    const std::string& path = paths[at];
    if (st.skipped_paths.contains(path)) continue;
    if (!births.covers(path))
      births.read(ctx.inputs.history, ctx.inputs.local_id, next_paths(st, paths, at));
    stretch.begin(path);
    if (auto r = ingest_page(ctx, st, path, scratch, nullptr, &births); !r) {
      (void)stretch.commit(st);
      return std::unexpected(std::move(r.error()));
    }
    const bool out_of_time = ctx.inputs.clock() - ctx.budget.started >= ctx.budget.budget;
    const bool resident_full = resident_pages(ctx) >= resident_at_start + kNewResidentTogether;
    if (stretch.size() >= kNewPagesTogether || resident_full || out_of_time ||
        leg::requests_waiting(ctx)) {
      if (auto r = boundary(); !r) return r;
    }
    auto replaced = leg::stop_if_replaced(ctx, kLegsInTarget);
    if (!replaced || *replaced) {
      if (auto r = stretch.commit(st); !r) return std::unexpected(std::move(r.error()));
      return replaced;
    }
  }
  return boundary();
}

// Pass 2: a declined page whose register is live again is onboarded.
Result<void> revisit_declined(RoundContext& ctx, RoundState& st) {
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  auto declined = page_list(db, local, kDeclined);
  if (!declined) return std::unexpected(std::move(declined.error()));
  for (const db::PageId& page : *declined) {
    auto tombstoned = page_register_tombstoned(db, local, page);
    if (!tombstoned) return std::unexpected(std::move(tombstoned.error()));
    if (*tombstoned) continue;
    if (auto r = write_declined(db, local, kUndecline, page); !r) return r;
    st.onboard_set.insert(page);
  }
  return {};
}

// Pass 2b: the registered pages without a baseline whose file this round
// found missing (or did not look at) wait for onboarding. They are read
// from the store, not carried over in memory: a round that stopped before
// its drain onboarded them leaves them to the next round.
Result<void> revisit_unseeded(RoundContext& ctx, RoundState& st) {
  static const std::uint64_t kNoBytes = base::fnv1a64("");
  auto pages = page_list(ctx.inputs.sync_db, ctx.inputs.local_id, kUnseeded);
  if (!pages) return std::unexpected(std::move(pages.error()));
  for (const db::PageId& page : *pages) {
    if (auto it = st.ingest.find(page);
        it != st.ingest.end() && it->second.content_hash != kNoBytes)
      continue;
    st.onboard_set.insert(page);
  }
  return {};
}

// Pass 3: each onboard page is declined, moved to repair, ingested from
// its local file, or left for the batch round.
Result<void> settle_onboard(RoundContext& ctx, RoundState& st, IngestScratch& scratch) {
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  const std::set<db::PageId> pages = st.onboard_set;
  // A recovery settles every page of the vault here, most of them with
  // nothing to do: no file yet, left to the onboarding lane. Their reads
  // (path, register, baseline) share one read transaction from page to
  // page rather than one each, so the store's lock is taken and its file
  // checked once for many pages. What they read is the store as it is: no
  // other connection commits while the transaction holds, and a write of
  // this one (a decline, an ingest, another thread's call) gives it back
  // first, after which the reads run one by one. The page's file is read
  // afresh either way.
  std::optional<db::SyncDb::ReadBatch> reads;
  std::size_t read_together = 0;
  for (const db::PageId& page : pages) {
    if (!reads || read_together >= kSettleReadsTogether) {
      reads.reset();
      reads.emplace(db.batch_reads(local));
      read_together = 0;
    }
    ++read_together;
    auto path = db.path_for_page(local, page);
    if (!path) return std::unexpected(std::move(path.error()));
    auto tombstoned = path_register_tombstoned(db, local, *path);
    if (!tombstoned) return std::unexpected(std::move(tombstoned.error()));
    if (*tombstoned) {
      st.onboard_set.erase(page);
      reads.reset();
      if (auto r = write_declined(db, local, kDecline, page); !r) return r;
      continue;
    }
    auto based = has_baseline(db, local, page);
    if (!based) return std::unexpected(std::move(based.error()));
    if (*based) {
      st.onboard_set.erase(page);
      st.ingest_set.insert(page);
      continue;
    }
    if (!*path || st.skipped_paths.contains(**path)) continue;
    auto read = kernel::fs::read_in_vault(ctx.inputs.folder, **path);
    if (!read) {
      if (read.error().is_io(IoErrorKind::NotFound)) continue;
      log::warn(kLegsInTarget, kPageReadFailed,
                {{"path", **path}, {"error", read.error().message()}});
      st.skipped_paths.insert(**path);
      st.page_failures.push_back(state::PageFailure::from_error(**path, read.error()));
      continue;
    }
    st.onboard_set.erase(page);
    reads.reset();
    if (auto r = ingest_page(ctx, st, **path, scratch); !r) return r;
  }
  return {};
}

}  // namespace

Result<bool> run_new_and_declined_pages(RoundContext& ctx, RoundState& st,
                                        const db::RegistryReplica& replica) {
  // The hashes collected here are not the round's: the projection expects
  // what the registered-page ingest read.
  IngestScratch scratch;
  auto stop = ingest_new_pages(ctx, st, scratch, replica);
  if (!stop || *stop) return stop;
  if (auto r = revisit_declined(ctx, st); !r) return std::unexpected(std::move(r.error()));
  if (auto r = revisit_unseeded(ctx, st); !r) return std::unexpected(std::move(r.error()));
  if (auto r = settle_onboard(ctx, st, scratch); !r) return std::unexpected(std::move(r.error()));
  return false;
}

Result<LegEnd> new_and_declined_leg(RoundContext& ctx, RoundState& st) {
  // Without a restored replica nothing counts as held at the boundary.
  static const db::RegistryReplica kNone{};
  auto stop = run_new_and_declined_pages(ctx, st, st.replica ? *st.replica : kNone);
  if (!stop) return std::unexpected(std::move(stop.error()));
  return *stop ? LegEnd::Stop : LegEnd::Continue;
}

}  // namespace nolvi::features::sync::drive::run::legs_in
