// The page verbs: adopt and supersede one page outside a round, and both
// over every open decision of a vault.

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/drive/leg/leg.hpp"
#include "client/features/sync/drive/page/page.hpp"
#include "client/features/sync/drive/page_write/page_write.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/features/sync/drive/resolution/resolution.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "client/features/sync/drive/state/faults.hpp"
#include "client/features/sync/handover/handover.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::onboarding {
namespace {

using drive::exchange::PageContext;
using drive::exchange::ResidencyPair;
using drive::registry::IntakeReport;
using drive::state::PageFailure;
using drive::state::PageMap;
using drive::state::SyncState;

// Settles single pages outside a normal sync round, either by merging the local file into the
// relay's page or by replacing that page with a new one built from the local file. Both verbs
// check the gates and read the file first, then run their steps in a shared round object while the
// relay client stays locked. They work on a page map of their own and hand it back to the vault's
// resident pages near the end, after which the page's decision is cleared. The bulk forms repeat
// the single verb for each open decision and gather the failures into one summary error.
constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::drive::onboarding";

// The relay's answer counts as held in memory for as long as the verb
// runs, and is taken off again on every way out.
class HeldAnswer {
 public:
  // The size is kept signed, so the destructor subtracts exactly the amount added here.
  explicit HeldAnswer(std::size_t bytes) : bytes_(static_cast<std::int64_t>(bytes)) {
    relay_client::in_flight_bytes += bytes_;
  }
  ~HeldAnswer() { relay_client::in_flight_bytes -= bytes_; }
  // A copy would subtract the same bytes a second time when it is destroyed.
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

 private:
  std::int64_t bytes_;
};

// Looks only at the outermost error; a trace id wrapped further inside is not found.
std::optional<std::string> trace_of(const CommandError& error) {
  if (error.kind() != CommandError::Kind::Traced) return std::nullopt;
  const std::string* id = error.text("trace_id");
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

// The page registered at `path`, or Sync "no page registered for {path}".
Result<db::PageId> registered_page(const VerbContext& verb, std::string_view path) {
  auto page = verb.sync_db.page_id_for_path(verb.local_id, path);
  if (!page) return std::unexpected(std::move(page.error()));
  // A failed lookup has already returned its own error, so this message means only that the path
  // has no page.
  if (!*page)
    return std::unexpected(CommandError::sync(fmt::format("no page registered for {}", path)));
  return **page;
}

// The page file's bytes; a missing file is Sync `missing`.
Result<std::string> read_page_file(const VerbContext& verb, std::string_view path,
                                   std::string missing) {
  // The resolved path is not used. The call is made so that a path it refuses returns that error
  // before the read is tried.
  if (auto resolved = kernel::fs::resolve_vault_path(verb.folder, path); !resolved)
    return std::unexpected(std::move(resolved.error()));
  auto read = kernel::fs::read_in_vault(verb.folder, path);
  if (read) return std::move(*read);
  // Only a missing file gets the verb's own message; other read errors pass through unchanged.
  if (read.error().is_io(IoErrorKind::NotFound))
    return std::unexpected(CommandError::sync(std::move(missing)));
  return std::unexpected(std::move(read.error()));
}

// The residency budget and what the vault's other pages weigh, read once
// before the relay client is locked.
Result<ResidencyPair> residency_pair(SyncState& state, std::string_view local_id) {
  // The residency lock ends with this function, so it is not held while the caller waits for the
  // relay client. seat_page_state takes the same lock later.
  auto map = state.residency.lock();
  if (map.poisoned()) return std::unexpected(drive::state::lock_poisoned_error());
  return drive::exchange::residency_elsewhere(state, local_id, *map, 0);
}

// The round-shaped inputs the page effects and the late-effects pass work
// with; no leg of them runs.
drive::leg::RoundInputs verb_inputs(const VerbContext& verb) {
  // The context may come without an exhaustion state, in which case a default one is used.
  return drive::leg::RoundInputs{
      .relay = verb.relay,
      .sync_db = verb.sync_db,
      .unlocked = verb.unlocked,
      .account = verb.account,
      .state = verb.state,
      .write_lock = verb.write_lock,
      .history = verb.history,
      .exhaustion = verb.exhaustion ? *verb.exhaustion : kernel::exhaustion::ExhaustionState(),
      .local_id = verb.local_id,
      .folder = verb.folder,
      .name = {},
  };
}

// What both single-page verbs hold once the relay client is locked: the
// verb budget, the relay handle (its write capability wiped when it goes),
// the round-shaped context and the restored registry replica, with the
// registry news the exchanges bring.
struct VerbRound {
  // Members are built in the order they are declared at the end of the struct, not in the order
  // listed here. `relay` takes `budget` and `ctx` takes `inputs`, so each source must stay
  // declared before its user. `replica` starts empty: with_verb_round fills it before the body
  // runs, and intake() and late_effects() must not be called earlier.
  VerbRound(const VerbContext& verb, const VerbGates& gates, relay_client::RelayClient& client,
            std::optional<sync_protocol::Id16> root, ResidencyPair residency)
      : budget(drive::leg::open_budget(std::chrono::steady_clock::now())),
        relay(client, budget, sync_protocol::derive::write_capability(gates.key), root),
        inputs(verb_inputs(verb)),
        ctx{.vault = gates.vault,
            .inputs = inputs,
            .budget = budget,
            .generation_key = gates.key,
            .root_key = std::nullopt,
            .root_named = root.has_value(),
            .root_id = root,
            .device_actor = gates.actor},
        pair(residency) {}

  db::SyncDb& db() { return inputs.sync_db; }
  const std::string& local() const { return inputs.local_id; }
  PageContext context() const {
    return PageContext{ctx.vault, ctx.device_actor, ctx.generation_key};
  }

  // The push intake: registry news a withheld push brings goes through
  // the replica into the report the late-effects pass works off.
  drive::exchange::push::RegistryIntake intake() {
    // Both callbacks capture `this`, so the intake must not outlive the round, and the round must
    // not be moved while one is in use.
    return drive::exchange::push::RegistryIntake{
        [this](std::span<const sync_protocol::Envelope> frames) {
          return drive::registry::accept_served_registry_frames(*replica, db(), local(),
                                                                ctx.generation_key, frames);
        },
        [this](IntakeReport news) { report.absorb(std::move(news)); }};
  }

  // Pushes the page's resolution from the current change cursor.
  Result<void> push(PageMap& pages, const db::PageId& page) {
    // The cursor is read anew for each push, so the second push of an adopt starts from where the
    // store stands by then.
    auto armed = db().cursor(local());
    if (!armed) return std::unexpected(std::move(armed.error()));
    const auto feed = intake();
    const PageContext page_context = context();
    const drive::resolution::ResolutionPush push{relay,        db(), local(), ctx.vault,
                                                 page_context, pair, *armed,  feed};
    return drive::resolution::push_page_resolution(push, pages, page);
  }

  // Turns `text` into an edit of the page in `pages`; the state goes back
  // into the map unless a failed store write gave it up.
  Result<void> ingest(PageMap& pages, const db::PageId& page, std::string_view text) {
    // The returned pointer refers into `pages`, so the replica is moved into `slot` before its
    // entry is erased. The slot is optional because the edit can give the replica up. If it does,
    // the map is left without the page, and a later step has to load it again. If the edit fails
    // but keeps the replica, the replica still goes back before the error is returned.
    auto resident = drive::exchange::load_resident_page(pages, db(), local(), context(), page);
    if (!resident) return std::unexpected(std::move(resident.error()));
    std::optional<replica::PageReplica> slot(std::move(**resident));
    pages.erase(page);
    auto done = replica::ingest_page_edit(db(), slot, ctx.generation_key, local(), text);
    if (slot) pages.insert_or_assign(page, std::move(*slot));
    return done;
  }

  Result<void> serve_snapshots(std::span<const db::PageId> owed) {
    auto armed = db().cursor(local());
    if (!armed) return std::unexpected(std::move(armed.error()));
    // A local copy of the cursor is passed on, and its value is dropped when the call returns.
    std::uint64_t at = *armed;
    const auto feed = intake();
    return drive::exchange::snapshots::serve_owed_snapshots(
        relay, db(), local(), inputs.state, ctx.vault, ctx.generation_key, at, owed, feed);
  }

  // The late-effects pass over `pages` in its out-of-round form.
  Result<void> late_effects(PageMap& pages, std::vector<PageFailure>& failures) {
    std::vector<std::uint64_t> journaled;
    drive::page::EffectsContext fx{ctx, relay, *replica, failures, journaled, report};
    // The effects may touch pages other than the verb's own, and these stay in the same map, which
    // is why the caller hands back the whole map afterwards.
    fx.pages = &pages;
    fx.pair = pair;
    return drive::page::run_late_effects(relay, db(), local(), ctx.generation_key, *replica, fx,
                                         report, failures, false);
  }

  // The order of these members matters, as the constructor builds later ones from earlier ones.
  relay_client::RoundTally budget;
  relay_client::RoundRelay relay;
  drive::leg::RoundInputs inputs;
  drive::leg::RoundContext ctx;
  ResidencyPair pair;
  // Optional because it is restored only after the relay client is locked and the round exists.
  std::optional<db::RegistryReplica> replica;
  IntakeReport report;
};

// Everything up to the locked relay client, shared by both verbs: the
// gates, the registered page, the file and its text, the residency pair
// and the bound root; then `body` with the verb round.
struct ReadPage {
  db::PageId page{};
  std::string bytes;
};

template <class Body>
Result<void> with_verb_round(const VerbContext& verb, const VerbGates& gates, Body&& body) {
  // Taken before the relay lock, so the two locks are not held together here.
  auto pair = residency_pair(verb.state, verb.local_id);
  if (!pair) return std::unexpected(std::move(pair.error()));
  // An unconfirmed root is no error here; the round then runs with `root_named` false.
  const auto root = bound_root(verb.sync_db, verb.account, verb.local_id, gates.vault);
  // Done before the lock is taken, as the refresh is given the shared relay client itself.
  if (auto fresh = drive::run::session::refresh_token_if_expiring(verb.relay, verb.account); !fresh)
    return fresh;
  auto guard = drive::run::session::lock_relay_client(verb.relay);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Declared after the guard, so the round and its relay handle are destroyed while the client is
  // still locked. The lock lasts through the whole body, which therefore must not lock the client
  // again.
  VerbRound round(verb, gates, **guard, root, *pair);
  auto replica = drive::registry::restore_registry_replica(verb.sync_db, verb.local_id, gates.vault,
                                                           verb.folder, gates.actor, gates.key);
  if (!replica) return std::unexpected(std::move(replica.error()));
  round.replica.emplace(std::move(*replica));
  return std::forward<Body>(body)(round);
}

// Hands the verb's page state back and settles the rest of the pass.
Result<void> hand_back(VerbRound& round, PageMap pages, const db::PageId& page,
                       const std::vector<PageFailure>& failures) {
  SyncState& state = round.inputs.state;
  // The verb's own page is taken out first, so settle_late_effects sees only the others. The node
  // is empty when the page is no longer in the map, and then there is nothing to seat.
  if (auto node = pages.extract(page); !node.empty()) {
    if (auto seated = seat_page_state(state, round.local(), std::move(node.mapped())); !seated)
      return seated;
  }
  return settle_late_effects(state, round.local(), std::move(pages), failures);
}

// Merges in a fixed order: the relay's snapshot becomes the baseline, the local text is applied as
// an edit on top, and the merged result is written to the file. Applying the text before the
// baseline would leave no relay state to compare it with.
Result<void> adopt_steps(const VerbContext& verb, std::string_view path) {
  auto gates = check_verb_gates(verb.sync_db, verb.unlocked, verb.account, verb.local_id);
  if (!gates) return std::unexpected(std::move(gates.error()));
  auto page = registered_page(verb, path);
  if (!page) return std::unexpected(std::move(page.error()));
  auto bytes =
      read_page_file(verb, path, fmt::format("cannot adopt {}: no local file to merge", path));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto text = drive::page::page_text_utf8(path, *bytes);
  if (!text) return std::unexpected(std::move(text.error()));
  // Hashes the raw bytes before the hook and the relay calls. The later write compares the file
  // with this value, so a change made in between is noticed.
  const std::uint64_t read_hash = base::fnv1a64(*bytes);
  if (verb.after_read) verb.after_read();

  return with_verb_round(verb, *gates, [&](VerbRound& round) -> Result<void> {
    db::SyncDb& db = round.db();
    const std::string& local = round.local();
    auto restored = replica::restore_page(db, local, gates->vault, *page, gates->actor, gates->key);
    if (!restored) return std::unexpected(std::move(restored.error()));

    auto fetched = relay_client::fetch_page_targeted(round.relay.scope(), gates->vault, *page);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    // Declared in the body's own scope, so the snapshot bytes stay counted until the verb ends.
    // Without a snapshot it counts 0 and the verb fails just below.
    const HeldAnswer held(fetched->snapshot ? fetched->snapshot->bytes.size() : 0);
    if (!fetched->snapshot) {
      return std::unexpected(CommandError::sync(
          fmt::format("cannot adopt {}: the relay holds no lineage for this page", path)));
    }

    // Optional because seating resets it when the seed or the store write fails.
    std::optional<replica::PageReplica> slot(std::move(*restored));
    if (auto seated = seat_relay_baseline(slot, gates->key, db, local, fetched->snapshot->bytes,
                                          fetched->snapshot->ref.nonce);
        !seated) {
      return seated;
    }
    PageMap pages;
    if (slot) pages = single_page_map(std::move(*slot));
    // The first push runs on the relay baseline alone; the second, after the ingest, carries the
    // local text as well.
    if (auto pushed = round.push(pages, *page); !pushed) return pushed;
    if (auto ingested = round.ingest(pages, *page, *text); !ingested) return ingested;
    if (auto pushed = round.push(pages, *page); !pushed) return pushed;

    // Looked up again because ingest took the page out of the map and put it back, which ended
    // earlier pointers to it.
    auto resident = drive::exchange::load_resident_page(pages, db, local, round.context(), *page);
    if (!resident) return std::unexpected(std::move(resident.error()));
    const drive::page_write::PageWriteStores stores{verb.write_lock, db, round.inputs.exhaustion,
                                                    verb.history, &verb.account};
    // A file that changed since it was read is left alone: its bytes are
    // the next round's edit.
    auto wrote = drive::page_write::write_page_from_register(**resident, stores, local, verb.folder,
                                                             path, read_hash, true);
    // The outcome of a successful write is not examined, so a file left alone because it changed
    // does not fail the verb.
    if (!wrote) return std::unexpected(std::move(wrote.error()));

    if (auto served = round.serve_snapshots({}); !served) return served;
    std::vector<PageFailure> failures;
    if (auto pass = round.late_effects(pages, failures); !pass) return pass;
    // Until this point the resident pages of the vault have not been given the verb's replica; an
    // earlier return simply drops the local map.
    if (auto back = hand_back(round, std::move(pages), *page, failures); !back) return back;
    // An error return above leaves the decision open, so the page can be tried again. Late-effect
    // failures that were recorded successfully do not count as an error here, and the decision is
    // still cleared.
    if (auto cleared = verb.state.clear_decision(local, path); !cleared)
      return std::unexpected(std::move(cleared.error()));
    if (verb.history) history::capture::retention_pass(*verb.history, &verb.account, local);
    return {};
  });
}

Result<void> supersede_steps(const VerbContext& verb, std::string_view path) {
  auto gates = check_verb_gates(verb.sync_db, verb.unlocked, verb.account, verb.local_id);
  if (!gates) return std::unexpected(std::move(gates.error()));
  // Set before anything else is checked, and left set whatever follows:
  // command threads that record file moves and deletes read it.
  verb.state.set_round_mark(verb.local_id, drive::state::kSupersedeMark - 1);
  // The old page's id is taken before a new one is minted for the same path, because the purge and
  // the eviction below still need it.
  auto old_page = registered_page(verb, path);
  if (!old_page) return std::unexpected(std::move(old_page.error()));
  auto bytes = read_page_file(verb, path, fmt::format("cannot supersede {}: no local file", path));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto text = drive::page::page_text_utf8(path, *bytes);
  if (!text) return std::unexpected(std::move(text.error()));
  if (verb.after_read) verb.after_read();

  return with_verb_round(verb, *gates, [&](VerbRound& round) -> Result<void> {
    db::SyncDb& db = round.db();
    const std::string& local = round.local();
    // From here an interruption leaves the purge for ordinary rounds.
    if (auto owed = db.add_pending_purge(local, *old_page); !owed) return owed;
    auto minted = db.mint_page_identity(local, *round.replica, gates->key, path, gates->actor);
    if (!minted) return std::unexpected(std::move(minted.error()));
    const db::PageId page = minted->page;

    auto armed = db.cursor(local);
    if (!armed) return std::unexpected(std::move(armed.error()));
    // One lane serves both registry pushes and the acknowledgement check, all starting from the
    // cursor read just above.
    drive::registry::RegistryLane lane{round.relay, db, local, gates->vault, gates->key, *armed};
    // The frames journaled by the mint are handed over here, so the new page's registration is
    // shipped before the purge is considered.
    if (auto shipped = db.collect_registry_frames(
            drive::registry::registry_push(lane, round.report), gates->actor, gates->key, local,
            std::move(minted->journaled), *round.replica);
        !shipped) {
      return shipped;
    }
    // Another device must learn the path's new page before the old one
    // disappears from the relay.
    if (auto held = drive::registry::check_registry_acknowledged(lane, gates->actor, *round.replica,
                                                                 round.report);
        !held) {
      return held;
    }
    const relay_client::RelayScope& scope = round.relay.scope();
    if (auto purged = relay_client::purge_page(scope.client, gates->vault, scope.bound_root,
                                               scope.write_capability, *old_page);
        !purged) {
      return purged;
    }
    // The local page is forgotten first and the purge record goes last. In the other order, a stop
    // in between would leave the old page stored with nothing to say it still had to go.
    if (auto forgot = db.forget_page(local, *old_page); !forgot) return forgot;
    if (auto cleared = db.clear_pending_purge(local, *old_page); !cleared) return cleared;

    auto restored = replica::restore_page(db, local, gates->vault, page, gates->actor, gates->key);
    if (!restored) return std::unexpected(std::move(restored.error()));
    // The map starts with the new page alone; the old page's replica is not carried over, and the
    // file text is what fills the new one.
    PageMap pages = single_page_map(std::move(*restored));
    if (auto ingested = round.ingest(pages, page, *text); !ingested) return ingested;
    if (auto pushed = round.push(pages, page); !pushed) return pushed;

    // The new page is named as owed a snapshot, whereas adopt passes an empty list.
    const db::PageId owed[] = {page};
    if (auto served = round.serve_snapshots(owed); !served) return served;
    // A second pass with no journaled entries of its own gives registry changes made since the
    // first push a way out.
    if (auto shipped =
            db.collect_registry_frames(drive::registry::registry_push(lane, round.report),
                                       gates->actor, gates->key, local, {}, *round.replica);
        !shipped) {
      return shipped;
    }

    std::vector<PageFailure> failures;
    if (auto pass = round.late_effects(pages, failures); !pass) return pass;
    // The new page is taken out of the map so that it can be seated after the old one is evicted.
    // It may be missing if a failed store write gave it up, and then only the eviction happens.
    std::optional<replica::PageReplica> fresh;
    if (auto node = pages.extract(page); !node.empty()) fresh.emplace(std::move(node.mapped()));
    if (auto evicted = evict_page_state(verb.state, local, *old_page); !evicted) return evicted;
    if (fresh) {
      if (auto seated = seat_page_state(verb.state, local, std::move(*fresh)); !seated)
        return seated;
    }
    // Seats whatever other pages the late effects brought into the map, then records their
    // failures.
    if (auto settled = settle_late_effects(verb.state, local, std::move(pages), failures); !settled)
      return settled;
    if (auto cleared = verb.state.clear_decision(local, path); !cleared)
      return std::unexpected(std::move(cleared.error()));
    return {};
  });
}

// A failure caused by the relay's refusal of the write capability is
// also recorded against the vault; a failed record replaces the error.
Result<void> with_key_refusal(const VerbContext& verb, Result<void> outcome) {
  if (outcome) return outcome;
  // Called for every failure; the original error is returned when recording succeeds.
  auto recorded = drive::state::on_key_refusal(verb.state, verb.local_id, outcome.error());
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return outcome;
}

using SingleVerb = Result<void> (*)(const VerbContext&, std::string_view);

Result<void> run_bulk(const VerbContext& verb, std::string_view word, SingleVerb single) {
  // The loop walks this returned collection, while each verb that succeeds clears its own decision
  // in the state. With no decisions the loop does nothing and the result is success.
  auto decisions = verb.state.page_decisions(verb.local_id);
  if (!decisions) return std::unexpected(std::move(decisions.error()));
  std::size_t failed = 0;
  std::string last_path;
  std::string last_error;
  std::optional<std::string> last_trace;
  for (const auto& [path, page] : *decisions) {
    auto done = single(verb, path);
    // One failing page does not stop the rest; each verb takes and releases the relay lock by
    // itself.
    if (done) continue;
    const std::string shown = done.error().message();
    log::warn(kTarget, "bulk resolution failed for a page; its decision stands",
              {{"local_id", verb.local_id}, {"path", path}, {"verb", word}, {"error", shown}});
    ++failed;
    last_path = path;
    last_error = shown;
    // Overwritten even with nothing, so the trace id belongs to the same failure as the path and
    // the message.
    last_trace = trace_of(done.error());
  }
  if (failed == 0) return {};
  // With five decisions of which the second and fourth fail, all five are tried and the text
  // begins "2 of 5 notes failed to adopt", followed by the fourth page's path and error.
  CommandError summary = CommandError::sync(
      fmt::format("{} of {} notes failed to {}; their decisions still stand (last: {}: {})", failed,
                  decisions->size(), word, last_path, last_error));
  if (last_trace) summary = CommandError::traced(*last_trace, std::move(summary));
  return std::unexpected(std::move(summary));
}

}  // namespace

std::optional<sync_protocol::Id16> bound_root(db::SyncDb& db,
                                              kernel::account::AccountStore& account,
                                              std::string_view local_vault_id,
                                              const sync_protocol::VaultId& vault) {
  auto held = handover::held_root_check(db, account, local_vault_id, vault);
  // The reason for a failed check is dropped, so callers cannot tell an absent root from an
  // unreadable one.
  if (!held) return std::nullopt;
  return held->row.root;
}

Result<void> settle_late_effects(SyncState& state, std::string_view local_vault_id, PageMap pages,
                                 const std::vector<PageFailure>& failures) {
  // Every page is tried even after one fails, so a single error does not cost the others their
  // state. The first error is the one returned, and in that case the late-effect failures are
  // neither logged nor recorded.
  std::optional<CommandError> first;
  for (auto& [page, resident] : pages) {
    auto seated = seat_page_state(state, local_vault_id, std::move(resident));
    if (!seated && !first) first = std::move(seated.error());
  }
  if (first) return std::unexpected(std::move(*first));
  if (failures.empty()) return {};
  // Only the last failure is described. With three failures the log names the third and gives a
  // count of 3, and the state records the third alone.
  const PageFailure& last = failures.back();
  log::warn(
      kTarget,
      fmt::format("late effects failed in an out-of-round verb: {}: {}", last.path, last.detail),
      {{"local_id", std::string(local_vault_id)},
       {"failed", static_cast<std::uint64_t>(failures.size())}});
  CommandError error = CommandError::sync(fmt::format("{}: {}", last.path, last.detail));
  if (last.trace_id) error = CommandError::traced(*last.trace_id, std::move(error));
  // The result is that of recording, so late-effect failures that were recorded leave the calling
  // verb successful.
  return state.record_error(local_vault_id, error.message(),
                            drive::state::SyncErrorSpec::from_page_failure(last), last.trace_id);
}

// The steps run first as the argument, so the refusal check sees their final outcome.
Result<void> adopt_page(const VerbContext& verb, std::string_view path) {
  return with_key_refusal(verb, adopt_steps(verb, path));
}

Result<void> supersede_page(const VerbContext& verb, std::string_view path) {
  return with_key_refusal(verb, supersede_steps(verb, path));
}

Result<void> adopt_all_pages(const VerbContext& verb) {
  // Passes the public verb rather than its steps, so each page's failure goes through the key
  // refusal check. The word appears in the log and in the summary text.
  return run_bulk(verb, "adopt", &adopt_page);
}

Result<void> supersede_all_pages(const VerbContext& verb) {
  return run_bulk(verb, "supersede", &supersede_page);
}

}  // namespace nolvi::features::sync::onboarding
