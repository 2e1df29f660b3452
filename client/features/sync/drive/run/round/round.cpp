/*
 * Runs a sync round as a fixed sequence of legs taken from a slot table, and supplies the checks
 * those legs share. The entry point settles what can refuse a round (folder, vault, key, actor),
 * gathers the vault's keys and root into a context, and hands it to the leg runner with a fresh
 * state that carries results from leg to leg. The stored cursor is read only after the
 * registered-page ingest, and the registry replica is restored before the inbound leg. Between
 * units of work, boundary checks test elapsed time, serve waiting requests, evict resident pages
 * and notice a replaced vault. Errors end the round with a failure; a leg's plain stop ends it
 * successfully or is ignored, depending on the slot.
 */
#include "client/features/sync/drive/run/round/round.hpp"

#include "client/base/log.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/features/sync/drive/run/entry/entry.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "client/features/sync/drive/run/legs_out/legs_out.hpp"
#include "client/features/sync/drive/run/prep/prep.hpp"
#include "client/features/sync/drive/run/push/push.hpp"
#include "client/features/sync/drive/run/repair/repair.hpp"
#include "client/features/sync/keys/held.hpp"
#include "client/kernel/sqlite_failure.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::features::sync::drive::leg {
namespace {

// Matched as a substring by is_round_scoped, so an error counts as a poisoned lock only while its
// text contains exactly these words.
constexpr std::string_view kPoisoned = "lock poisoned";

// Compares against UINT64_MAX - b before adding, so the test itself can't wrap: a = UINT64_MAX - 5
// with b = 10 gives UINT64_MAX, where a plain sum would give 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

void RoundCallbacks::report_asset(const std::string& path, std::uint64_t transferred,
                                  std::uint64_t total_bytes, std::uint64_t done,
                                  std::uint64_t total) const {
  if (!asset_progress) return;
  // An ordered object keeps insertion order, so the callback sees the fields in the order they are
  // set here.
  nlohmann::ordered_json report;
  report["path"] = path;
  report["transferred_bytes"] = transferred;
  report["total_bytes"] = total_bytes;
  report["done"] = done;
  report["total"] = total;
  asset_progress(report);
}

// `now` must come from the same clock as the round's inputs, because check_elapsed_budget
// subtracts `started` from that clock's reading. The budget's own clock is set later, by
// run_round.
RoundBudget open_budget(Instant now) {
  RoundBudget budget;
  budget.started = now;
  budget.budget = kRoundLimit;
  return budget;
}

// ---- Boundaries ----

Result<void> check_elapsed_budget(RoundContext& ctx, std::uint64_t bytes_in_use) {
  const auto elapsed = ctx.inputs.clock() - ctx.budget.started;
  // Reaching the limit exactly already counts as out of time. The test comes first, so an expired
  // round neither serves requests nor evicts before it fails.
  if (elapsed >= ctx.budget.budget) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    log::warn(kTarget, "sync round exceeded its elapsed budget",
              {{"local_id", ctx.inputs.local_id},
               {"elapsed_ms", static_cast<std::int64_t>(ms)},
               {"relay_requests", ctx.budget.relay_calls}});
    return std::unexpected(CommandError::sync(std::string(kOutOfTime)));
  }
  if (ctx.inputs.callbacks.serve_requests) ctx.inputs.callbacks.serve_requests();
  // `leg_from` is the access tick run_on took when the current leg began. A failed eviction is
  // only logged: the round goes on, and the next boundary tries again.
  if (auto r = exchange::evict_to_residency_budget(ctx.inputs.state, ctx.inputs.sync_db,
                                                   bytes_in_use, ctx.leg_from);
      !r) {
    log::warn(kTarget, "residency eviction skipped this boundary",
              {{"local_id", ctx.inputs.local_id}, {"error", r.error().message()}});
  }
  return {};
}

// Without a serving callback nothing could be served, so the answer is false. With one but no
// probe to ask, the answer is true, since waiting requests can't be ruled out.
bool requests_waiting(const RoundContext& ctx) {
  const RoundCallbacks& calls = ctx.inputs.callbacks;
  if (!calls.serve_requests) return false;
  return !calls.requests_waiting || calls.requests_waiting();
}

// True when the local id has no stored vault, has another vault, or carries the supersede mark. A
// store error is returned as an error and never read as gone.
Result<bool> vault_gone(db::SyncDb& db, state::SyncState& state, std::string_view local_id,
                        const db::VaultId& vault) {
  auto stored = db.vault_id(local_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored || **stored != vault) return true;
  // A local id without a mark counts as not superseded.
  auto mark = state.round_mark(local_id);
  return mark && *mark == state::kSupersedeMark;
}

Result<bool> stop_if_replaced(RoundContext& ctx, std::string_view log_target) {
  const std::string& local = ctx.inputs.local_id;
  auto gone = vault_gone(ctx.inputs.sync_db, ctx.inputs.state, local, ctx.vault);
  // Errors and a plain false both leave here, so progress is cleared only for a vault found to be
  // gone.
  if (!gone || !*gone) return gone;
  (void)ctx.inputs.state.clear_progress(local);
  log::info(log_target, kLineageReplaced, {{"local_id", local}});
  return true;
}

// True tells the caller to stop without an error. The budget is checked first, so a round that is
// both late and replaced reports the time-out.
Result<bool> boundary(RoundContext& ctx, std::uint64_t bytes_in_use) {
  if (auto r = check_elapsed_budget(ctx, bytes_in_use); !r)
    return std::unexpected(std::move(r.error()));
  return stop_if_replaced(ctx, kTarget);
}

// The history mark is cleared only when both key fills completed; with either one unfinished it
// stays for a later round.
Result<void> finish_early(RoundContext& ctx, RoundState& state) {
  if (state.shared_history_keys_filled && state.relay_history_keys_filled)
    return ctx.inputs.state.clear_history_mark(ctx.inputs.local_id);
  return {};
}

// Logs the failure without returning it, so the ending round keeps its own result.
void log_late_effects_failure(std::string_view local_id, const Result<void>& pass) {
  if (pass) return;
  log::warn(kTarget, "the late-effects drain failed on an ending round",
            {{"local_id", local_id}, {"error", pass.error().message()}});
}

// Drops the store's success value and passes on only whether the write failed.
Result<void> put_fresh_register(db::SyncDb& db, std::string_view local_id,
                                const db::RegisterChange& change) {
  auto stored = db.put_page_registers(local_id, change);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

}  // namespace nolvi::features::sync::drive::leg

namespace nolvi::features::sync::drive::run::round {
namespace {

using leg::kLocked;
using leg::kNotEnabled;
using leg::kTarget;
using leg::Leg;
using leg::LegEnd;
using leg::Legs;
using leg::LegSlot;
using leg::RoundBudget;
using leg::RoundContext;
using leg::RoundInputs;
using leg::RoundState;

// An error is also reported as Stop, with `out` holding it; callers must look at `out` to tell a
// failure from a quiet stop. An empty slot counts as Continue.
LegEnd run_on(const Leg& leg, RoundContext& ctx, RoundState& st, Result<LegEnd>& out) {
  // Taken before the leg starts, so evictions at the leg's boundaries are given the tick at which
  // this leg began.
  ctx.leg_from = replica::access_tick.load();
  out = leg ? leg(ctx, st) : Result<LegEnd>(LegEnd::Continue);
  return out ? *out : LegEnd::Stop;
}

// The legs past preparation, in order; the round's result.
Result<void> run_legs(RoundContext& ctx, RoundState& st) {
  const Legs& legs = ctx.inputs.legs;
  auto leg = [&](LegSlot slot) -> const Leg& { return legs[static_cast<std::size_t>(slot)]; };
  Result<LegEnd> out;

  // A stop here ends the round at once, successfully.
  for (LegSlot slot : {LegSlot::Prepare, LegSlot::IngestRegistered}) {
    if (run_on(leg(slot), ctx, st, out) == LegEnd::Stop)
      return out ? Result<void>() : std::unexpected(std::move(out.error()));
  }
  // Read after the ingest leg, so the later legs start from the cursor as stored at that point.
  auto cursor = ctx.inputs.sync_db.cursor(ctx.inputs.local_id);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  st.cursor = *cursor;
  // The restore goes first because it fills `st.replica` for the legs after it.
  for (LegSlot slot :
       {LegSlot::RestoreReplica, LegSlot::Inbound, LegSlot::NewAndDeclined, LegSlot::Repair}) {
    if (run_on(leg(slot), ctx, st, out) == LegEnd::Stop)
      return out ? Result<void>() : std::unexpected(std::move(out.error()));
  }
  // A stop of the push or the projection still settles the history mark.
  for (LegSlot slot : {LegSlot::Push, LegSlot::Projection}) {
    if (run_on(leg(slot), ctx, st, out) == LegEnd::Stop) {
      // A failure returns before finish_early, so the history mark is left as it was.
      if (!out) return std::unexpected(std::move(out.error()));
      return finish_early(ctx, st);
    }
  }
  // The asset and history legs never stop the round.
  for (LegSlot slot : {LegSlot::Asset, LegSlot::History}) {
    // The returned LegEnd is dropped on purpose: after a Stop the next leg still runs, but an
    // error ends the round.
    run_on(leg(slot), ctx, st, out);
    if (!out) return std::unexpected(std::move(out.error()));
  }
  run_on(leg(LegSlot::Frontier), ctx, st, out);
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

// A failed restore ends the round before the inbound leg, so the legs after it find a replica in
// the state.
Result<LegEnd> restore_replica_leg(RoundContext& ctx, RoundState& st) {
  auto replica = drive::registry::restore_registry_replica(ctx.inputs.sync_db, ctx.inputs.local_id,
                                                           ctx.vault, ctx.inputs.folder,
                                                           ctx.device_actor, ctx.generation_key);
  if (!replica) return std::unexpected(std::move(replica.error()));
  st.replica.emplace(std::move(*replica));
  return LegEnd::Continue;
}

// The projection writes a page over the bytes the registered-page ingest
// read and framed; without that ingest in the round, a local edit made
// since the last ingest would be overwritten before it became a frame.
Result<LegEnd> projection_leg(RoundContext& ctx, RoundState& st) {
  // An empty ingest slot makes this leg a no-op that continues, so the asset, history and frontier
  // legs still run.
  if (!ctx.inputs.legs[static_cast<std::size_t>(LegSlot::IngestRegistered)])
    return LegEnd::Continue;
  return legs_out::run_projection_leg(ctx, st);
}

}  // namespace

// Every refusal below comes before the first leg. Lookups whose failure ends the round return
// their error unchanged; only the root lookup is allowed to fail quietly.
Result<void> run_round(RoundInputs& inputs, RoundBudget& budget) {
  // Every budget check of the round, in its legs, lanes and relay calls,
  // reads the round's own clock.
  budget.clock = inputs.clock;
  state::SyncState& sync_state = inputs.state;
  const std::string& local = inputs.local_id;
  // Done ahead of the checks, so even a round refused below leaves no sets from an earlier round
  // behind.
  if (auto r = sync_state.clear_round_sets(local); !r) return r;

  // A vault folder that is gone, or another folder at the vault's path (a
  // drive mounted in its place), stops the round before any leg writes a
  // page, a store row or an attachment; the poll's tail checks again.
  if (inputs.callbacks.witness_probe) {
    if (auto present = inputs.callbacks.witness_probe(inputs.folder); !present) return present;
  }

  auto vault = inputs.sync_db.vault_id(local);
  if (!vault) return std::unexpected(std::move(vault.error()));
  if (!*vault) return std::unexpected(CommandError::sync(std::string(kNotEnabled)));

  auto key = inputs.unlocked.vault_key(**vault);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) {
    // Set before the relay is involved, so the mismatch stays recorded even if offering the
    // successor fails, in which case that error is returned instead of the locked one.
    if (auto r = sync_state.set_key_mismatch(local, true); !r) return r;
    if (auto r = entry::offer_successor(sync_state, inputs.relay, inputs.account, local, **vault);
        !r)
      return r;
    return std::unexpected(CommandError::sync(std::string(kLocked)));
  }

  auto actor = inputs.account.device_actor_id();
  if (!actor) return std::unexpected(std::move(actor.error()));

  // The relay refuses every write to a vault bound to a root unless the
  // request names it. A lookup that fails reads as no root: the relay then
  // refuses the writes, and the round reports that.
  std::optional<db::RootId> root_id;
  std::optional<kernel::account::StoredVaultRoot> held_root;
  if (auto held = keys::held::reseed_vault_root(inputs.sync_db, inputs.account, local, **vault);
      held && *held) {
    // Copied before the next line moves the row away; the other order would read a moved-from row.
    root_id = (*held)->row.root;
    held_root = std::move((*held)->row);
  }

  auto entry = sync_state.clone_vault_entry(local);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Recovering wins over having synced: an entry with both gives 2, one with only `last_sync_ms`
  // gives 1, and a new one gives 0. vault_gone later looks for the supersede mark in this same
  // place.
  sync_state.set_round_mark(local, entry->recovering ? 2 : entry->last_sync_ms ? 1 : 0);

  // The named root's key is the vault's history key; without it the round
  // shares no history.
  std::optional<sync_protocol::Key> root_key;
  if (root_id) {
    // A failed lookup ends the round, while a key this device doesn't hold just leaves `root_key`
    // empty.
    auto held = inputs.unlocked.get_history_key(*root_id);
    if (!held) return std::unexpected(std::move(held.error()));
    root_key = std::move(*held);
  }
  // The root's id is kept even when its key is absent, so requests can still name the root in a
  // round that shares no history. The generation key is moved in, so `key` must not be read after
  // this.
  RoundContext ctx{.vault = **vault,
                   .inputs = inputs,
                   .budget = budget,
                   .generation_key = std::move(**key),
                   .root_key = std::move(root_key),
                   .root_named = root_id.has_value(),
                   .root_id = root_id,
                   .device_actor = *actor,
                   .held_root = std::move(held_root)};
  if (ctx.root_named && !ctx.root_key) {
    log::debug(kTarget,
               "this device holds the vault's generation key but not its root key, so history is "
               "not shared this round",
               {{"local_id", local}});
  }
  RoundState st;
  // The legs record many pages' history (projections, bindings, merged
  // records): their seqs are drawn ahead a block at a time rather than one
  // account-store commit a stretch.
  const history::capture::SeqReserveSpan draws(&inputs.account);
  // Runs while `draws` is in scope, so the reservation covers every leg and ends when this
  // function returns.
  return run_legs(ctx, st);
}

}  // namespace nolvi::features::sync::drive::run::round

namespace nolvi::features::sync::drive::leg {

// Slots are indexed by enum value, so the order of these assignments has no effect; run_legs
// decides the running order. A leg added here also needs a place there, or it never runs.
Legs default_legs() {
  Legs legs;
  legs[static_cast<std::size_t>(LegSlot::Prepare)] = run::prep::prepare_leg;
  legs[static_cast<std::size_t>(LegSlot::IngestRegistered)] = run::legs_in::ingest_registered_leg;
  legs[static_cast<std::size_t>(LegSlot::RestoreReplica)] = run::round::restore_replica_leg;
  legs[static_cast<std::size_t>(LegSlot::Inbound)] = run::legs_in::inbound_leg;
  legs[static_cast<std::size_t>(LegSlot::NewAndDeclined)] = run::legs_in::new_and_declined_leg;
  legs[static_cast<std::size_t>(LegSlot::Repair)] = run::repair::run_repair_leg;
  legs[static_cast<std::size_t>(LegSlot::Push)] = run::push::push_leg;
  legs[static_cast<std::size_t>(LegSlot::Projection)] = run::round::projection_leg;
  legs[static_cast<std::size_t>(LegSlot::Asset)] = run::legs_out::asset_leg;
  legs[static_cast<std::size_t>(LegSlot::History)] = run::legs_out::run_history_leg;
  legs[static_cast<std::size_t>(LegSlot::Frontier)] = run::legs_out::frontier_leg;
  return legs;
}

// Decides whether an error ends the whole round or stays with one page. Relay faults are judged
// with any trace stripped, lock and database contention on the error as given.
bool is_round_scoped(const CommandError& error) {
  using Kind = CommandError::Kind;
  if (relay_client::is_unauthorized(error)) return true;
  const CommandError& inner = relay_client::untraced(error);
  switch (inner.kind()) {
    case Kind::RelayUnreachable:
    case Kind::VersionMismatch:
    case Kind::RelayRefused:
    case Kind::WriteRefused: return true;
    default: break;
  }
  if (inner.kind() == Kind::Sync) {
    static constexpr std::string_view kRelayFaults[] = {
        "the relay hit a server error",
        "the relay answered, but its response couldn't be read. Check that the relay and the app "
        "are compatible versions",
        "the relay is busy handling other requests",
    };
    const std::string& text = *inner.text();
    // Only the start has to match, so a message with detail appended still counts, while one that
    // quotes the same words further in does not.
    for (std::string_view prefix : kRelayFaults)
      if (text.starts_with(prefix)) return true;
  }
  // Contention is read on the error itself: a poisoned lock inside a
  // trace belongs to the page it was met on.
  if (error.kind() == Kind::Sync) return error.text()->find(leg::kPoisoned) != std::string::npos;
  if (error.kind() == Kind::Io) {
    // An Io error is round-wide only for SQLite contention or a poisoned lock; other Io failures
    // stay with their page.
    return holds_sqlite_contention(error) ||
           error.message().find(leg::kPoisoned) != std::string::npos;
  }
  return false;
}

// Adds up stashed frames, both register maps and the forest's version vector. Sums saturate, so a
// huge replica reads as the maximum and not as a small wrapped number.
std::uint64_t frames_payload_estimate(const db::RegistryReplica& replica) {
  using leg::saturating_add;
  std::uint64_t total = 0;
  // Each stashed frame counts 224 bytes on top of its own size, so a 1000-byte frame adds 1224.
  for (const auto& [key, stashed] : replica.stash)
    total = saturating_add(total, 64 + 160 + stashed.frame.size());
  // Registers in and out of range weigh the same: 96 bytes plus the encoded size, so one encoding
  // to 50 bytes adds 146.
  for (const auto* map : {&replica.registers, &replica.out_of_range}) {
    for (const auto& [page, reg] : *map)
      total = saturating_add(total, 96 + sync_mappings_wire::codec::encoded_register_size(reg));
  }
  // One entry per actor holding its tree's extent, which is the shape the version vector estimate
  // takes.
  std::map<sync_engine::ActorId, std::uint64_t> leaves;
  for (const auto& [actor, tree] : replica.forest.trees()) leaves[actor] = tree.extent();
  return saturating_add(total, sync_protocol::session::estimated_wire_size(leaves));
}

}  // namespace nolvi::features::sync::drive::leg
