// The registry window, the stop on an unreadable registry, and the
// registry work that closes a sweep.

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/run/entry/entry.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"

namespace nolvi::features::sync::drive::run::legs_in {
namespace {

// The value-initialised id stands for the registry itself. The request asks for it and the answer
// is searched for it, so both sides must use this one constant; run_tail keeps the same id out of
// the ingest and onboard sets.
const db::PageId kRegistryPage{};

// The replica's vector with this device's own registry frames counted
// too, so the relay serves none of them back.
relay_client::VersionVector window_have(const db::RegistryReplica& replica) {
  // Works on a copy, so counting the own frames leaves the replica's vector as it was.
  relay_client::VersionVector have = replica.version_vector;
  // next_seq is exclusive and the count starts at 1: with next_seq at 4 the frames 1, 2 and 3 are
  // recorded, with next_seq at 1 none are.
  for (std::uint64_t seq = 1; seq < replica.next_seq; ++seq) have.record(replica.actor, seq);
  return have;
}

// Asks for the registry page alone. `from` is empty on the first request of a window; later ones
// carry the last page cursor as the place to continue from.
relay_client::BatchRequest window_request(const db::VaultId& vault,
                                          const relay_client::VersionVector& have,
                                          const std::optional<db::PageCursor>& from) {
  relay_client::BatchRequest request;
  request.vault = vault;
  request.mode = relay_client::batch_mode::Targeted{};
  relay_client::PageRequest& item = request.pages.emplace_back();
  item.page = kRegistryPage;
  item.have = have;
  if (from) item.continue_from = relay_client::FrameCoordinate{from->actor, from->seq};
  return request;
}

// Records the key-refused verdict; the leg's error when the state lock is
// poisoned.
Result<void> refuse_key(state::SyncState& state, std::string_view local_id) {
  return state.record_relay_verdict(local_id, state::RelayVerdict::KeyRefused);
}

}  // namespace

// Pages through the registry until an answer carries no cursor, then hands the collected frames
// over in one go. An error in any request, or from `between`, returns before that, so the replica
// takes in either the whole window or nothing of it.
Result<registry::IntakeReport> fetch_registry_window(const relay_client::RelayScope& relay,
                                                     db::SyncDb& db, const db::VaultId& vault,
                                                     const sync_protocol::Key& key,
                                                     std::string_view local_id,
                                                     db::RegistryReplica& replica,
                                                     const BetweenRequests& between) {
  // Computed once, because the loop does not touch the replica: what changes from one request to
  // the next is the cursor, not the vector.
  const relay_client::VersionVector have = window_have(replica);
  std::vector<sync_protocol::Envelope> frames;
  std::optional<db::PageCursor> from;
  for (;;) {
    auto answer = relay_client::post_sync_batch(relay, window_request(vault, have, from));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (auto ok = relay_client::check_batch_answer(*answer); !ok)
      return std::unexpected(std::move(ok.error()));
    auto result = relay_client::find_page_result(answer->pages, kRegistryPage);
    if (!result) return std::unexpected(std::move(result.error()));
    const relay_client::PageResult& registry = **result;
    // Copied out because the answer lasts only for this pass of the loop.
    frames.insert(frames.end(), registry.download.begin(), registry.download.end());
    // The missing cursor ends the window, not an empty download: an answer with no frames but a
    // cursor is followed by another request.
    if (!registry.page_cursor) break;
    // A relay that names the same place again (or an earlier one) would
    // keep the window open for ever.
    if (from && !(*from < *registry.page_cursor)) {
      return std::unexpected(
          CommandError::sync(fmt::format("the relay's registry window did not advance at ({}, {})",
                                         registry.page_cursor->actor, registry.page_cursor->seq)));
    }
    from = registry.page_cursor;
    // Runs only when another request follows, so a window of three answers calls it twice. An
    // empty function is skipped.
    if (between) {
      if (auto r = between(); !r) return std::unexpected(std::move(r.error()));
    }
  }
  return registry::accept_served_registry_frames(replica, db, local_id, key, frames);
}

// Fails once the elapsed time reaches the budget: with a budget of 30 s, 29.9 s passes and exactly
// 30 s does not. It is a checkpoint between steps and does not interrupt a request that is already
// running.
Result<void> check_round_time(leg::RoundContext& ctx) {
  const auto elapsed = ctx.inputs.clock() - ctx.budget.started;
  if (elapsed < ctx.budget.budget) return {};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  log::warn(leg::kTarget, "sync round exceeded its elapsed budget",
            {{"local_id", ctx.inputs.local_id},
             {"elapsed_ms", static_cast<std::int64_t>(ms)},
             {"relay_requests", ctx.budget.relay_calls}});
  return std::unexpected(CommandError::sync(std::string(leg::kOutOfTime)));
}

// Ends the leg with Stop as an ordinary value; an error comes back only when one of the two steps
// below fails. The verdict is recorded first, so it is in place even if the successor check then
// fails.
Result<leg::LegEnd> unreadable_key_stop(state::SyncState& state, std::string_view local_id,
                                        const db::VaultId& vault,
                                        relay_client::RelayClient& relay) {
  if (auto r = refuse_key(state, local_id); !r) return std::unexpected(std::move(r.error()));
  // The successor check drops a failed listing: the stop stands either way.
  if (auto r = run::entry::offer_successor_with_client(state, local_id, vault, relay); !r)
    return std::unexpected(std::move(r.error()));
  log::warn(kLegsInTarget, kUnreadableVault, {{"local_id", local_id}});
  return leg::LegEnd::Stop;
}

// Brings the store in line with the replica in two phases: registers that differ from the stored
// ones, or have none stored, are queued under a read batch, then applied once the batch has gone
// out of scope. An error while comparing returns before anything is applied.
Result<registry::IntakeReport> reconcile_replica_registers(db::RegistryReplica& replica,
                                                           db::SyncDb& db,
                                                           std::string_view local_id,
                                                           const sync_protocol::Key& key) {
  // Holds copies, since apply_served_register gets the replica by mutable reference and the queue
  // must not depend on what happens to its map.
  std::vector<db::PageRegister> queued;
  {
    // The comparison reads only: one read transaction holds it.
    db::SyncDb::ReadBatch facts = db.batch_reads(local_id);
    // The registry with its registers in one read rather than two
    // statements a page, and no read when the replica holds no register; a
    // page it does not hold is looked up on its own, which meets a row of
    // the wrong kind as an error of its own.
    decltype(db.registered_pages_by_id(local_id)) registered;
    // With no registers the default-constructed result counts as a success, passes the check
    // below, and the loop has nothing to visit.
    if (!replica.registers.empty()) registered = db.registered_pages_by_id(local_id);
    if (!registered) return std::unexpected(std::move(registered.error()));
    for (const auto& [page, reg] : replica.registers) {
      if (auto it = registered->find(page); it != registered->end()) {
        // The page has an identity but no stored register, so there is nothing to compare and the
        // replica's register is queued.
        if (!it->second.blob) {
          queued.push_back(reg);
          continue;
        }
        // The decoded registers are compared, not the blob bytes. One that does not decode ends
        // the whole pass.
        auto stored = registry::decode_local_register(it->second.path, *it->second.blob);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (!(*stored == reg)) queued.push_back(reg);
        continue;
      }
      // Pages missing from the bulk read end up here. Only a page with a path and an equal stored
      // register is left out; one without a path, or without a register, is queued.
      auto path = db.path_for_page(local_id, page);
      if (!path) return std::unexpected(std::move(path.error()));
      if (*path) {
        auto stored = registry::load_page_register(db, local_id, **path);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (*stored && **stored == reg) continue;
      }
      queued.push_back(reg);
    }
  }
  registry::IntakeReport report;
  for (const db::PageRegister& reg : queued) {
    // All registers add to the same report. On an error the caller gets the error alone, without
    // what the report had gathered.
    if (auto r = registry::apply_served_register(replica, db, local_id, key, reg, report); !r)
      return std::unexpected(std::move(r.error()));
  }
  return report;
}

// Closes the sweep in a fixed order: fetch and push the registry if the sweep found it behind,
// reconcile the store with the replica, then mark the registry settled. What comes in adds to
// leg_report, while the push writes to round_report.
Result<leg::LegEnd> close_sweep(leg::RoundContext& ctx, relay_client::RoundRelay& relay,
                                db::RegistryReplica& replica, const SweepOutcome& swept,
                                registry::IntakeReport& leg_report,
                                registry::IntakeReport& round_report) {
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  if (swept.registry_behind) {
    auto window = fetch_registry_window(relay.scope(), db, ctx.vault, ctx.generation_key, local,
                                        replica, [&] { return check_round_time(ctx); });
    if (!window) return std::unexpected(std::move(window.error()));
    leg_report.absorb(std::move(*window));
    // Tests the leg's report rather than the window's, after the two are merged. Stopping here
    // comes before the push, the reconcile and the settled mark.
    if (leg_report.unreadable) {
      return unreadable_key_stop(ctx.inputs.state, local, ctx.vault, relay.scope().client);
    }
    // Read after the window was taken in, so the lane carries the cursor as it stands at the push.
    auto cursor = db.cursor(local);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    registry::RegistryLane lane{relay, db, local, ctx.vault, ctx.generation_key, *cursor};
    if (auto r = registry::push_registry_frames(lane, ctx.device_actor, swept.registry_server_vv,
                                                replica, round_report);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  // Runs whether or not the registry was behind, and after the window, so registers that it
  // brought into the replica are compared too.
  auto reconciled = reconcile_replica_registers(replica, db, local, ctx.generation_key);
  if (!reconciled) return std::unexpected(std::move(reconciled.error()));
  leg_report.absorb(std::move(*reconciled));
  // Comes last because the errors above return early: the registry is marked settled only after a
  // reconcile that went through.
  if (auto r = ctx.inputs.state.mark_registry_settled(local); !r)
    return std::unexpected(state::lock_poisoned_error());
  return leg::LegEnd::Continue;
}

}  // namespace nolvi::features::sync::drive::run::legs_in
