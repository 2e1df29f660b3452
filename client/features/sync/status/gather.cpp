// Gathering one vault's sync facts. Each source is read under its own lock,
// one after another, and only what the rules need is read: a vault without
// a sync identity has its sync store left alone (a missing one is not
// created), and a store that won't open is described rather than failed.

#include <chrono>

#include "client/features/history/for_sync.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/lane.hpp"
#include "client/features/sync/drive/history_lane/publish.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "client/features/sync/drive/state/faults.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/keys/held.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "client/features/sync/status/status.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/platform/shell/app.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::status {
namespace {

using drive::state::SyncState;
using sqlstore::Connection;

// The sync-state reads of one vault; a poisoned lock fails the command.
struct StateFacts {
  // A copy, so the rules work on it after the sync state has been let go.
  drive::state::VaultSyncEntry entry;
  // Lineage questions alone; gather appends the identity questions from the sync store afterwards.
  std::vector<Decision> lineage;
  std::vector<Notice> notices;
};

// Makes three separate reads of the sync state, so a round running alongside may change it between
// them. The first failing read is returned and whatever was collected so far is dropped.
Result<StateFacts> read_state(SyncState& state, std::string_view vault_id) {
  StateFacts out;
  auto entry = state.clone_vault_entry(vault_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  out.entry = std::move(*entry);
  auto decisions = state.page_decisions(vault_id);
  if (!decisions) return std::unexpected(std::move(decisions.error()));
  // The page id of each pair is left behind, since a decision is reported by path and kind.
  for (auto& [path, page] : *decisions) out.lineage.push_back({path, DecisionKind::Lineage});
  auto notices = state.vault_notices(vault_id);
  if (!notices) return std::unexpected(std::move(notices.error()));
  for (auto& [path, kind] : *notices) out.notices.push_back({path, kind});
  return out;
}

// The order of the tests settles overlaps: without an e-mail the answer is NoAccount even if a
// session is stored, and expiry is looked at once a stored session is known to exist.
Result<AccountState> account_state(const Sources& src) {
  auto section = config::read_sync_section(*src.app_state);
  if (!section) return std::unexpected(std::move(section.error()));
  // Read first: a degraded launch fails the command whatever [sync] says.
  auto session = drive::run::session::has_relay_session(*src.account);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!section->email) return AccountState::NoAccount;
  if (!*session) return AccountState::SignedOut;
  if (src.account->session_expired()) return AccountState::SessionExpired;
  return AccountState::SignedIn;
}

// Why the store would not open, when the failure is one the status
// describes; none for any other failure.
std::optional<StoreFailure> store_failure_of(const CommandError& error) {
  // Walks from the outermost error down its sources, because the I/O error that names the refusal
  // may be wrapped in others. The first link with a NewerBuild or Divergent verdict wins.
  for (const CommandError* link = &error; link != nullptr; link = link->source()) {
    const IoError* io = link->io_error();
    if (io == nullptr) continue;
    switch (db::store_open_verdict(*io)) {
      case db::StoreOpenVerdict::NewerBuild: return StoreFailure::NewerBuild;
      case db::StoreOpenVerdict::Divergent: return StoreFailure::Divergent;
      // Leaves the switch, not the loop, so a deeper source still gets its turn.
      case db::StoreOpenVerdict::Other: break;
    }
  }
  // Tested after the whole chain, so an error that shows both a refusal and a store fault is
  // described as the refusal.
  if (sync::drive::state::is_store_fault(error)) return StoreFailure::Corrupt;
  // Tells gather to fail the command with the original error.
  return std::nullopt;
}

// Big-endian bytes of the actor id, the form the history query compares with its actor column. For
// example, 0x0102 gives six zero bytes, then 01, 02.
std::array<std::uint8_t, 8> actor_bytes(std::uint64_t actor) {
  std::array<std::uint8_t, 8> out{};
  // Fills from the last byte back, taking the lowest eight bits each time. The index is signed so
  // that the loop can end below zero.
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(actor & 0xff);
    actor >>= 8;
  }
  return out;
}

// This device's frames the relay has not confirmed, the registry's own
// frames left out; counted in 64 bits so that the sum saturates rather
// than wraps.
Result<std::uint64_t> own_unconfirmed_frames(db::SyncDb& sync, std::string_view vault_id,
                                             std::uint64_t actor) {
  // The inner value is empty when the vault has no store to connect to, which the last line of the
  // function turns into 0.
  auto n = sync.with_existing_conn(vault_id, [&](Connection& conn) -> Result<std::int64_t> {
    // The left join keeps frames of pages that have no confirmation row, and COALESCE then
    // compares with 0. With through = 5 and frames 4 to 8, the count is 3 (6, 7 and 8); with no
    // row for the page, all five count.
    auto st = conn.prepare_cached(
        "SELECT COUNT(*) FROM sync_frames f "
        "LEFT JOIN sync_confirmed c ON c.page = f.page AND c.actor = f.actor "
        "WHERE f.actor = ?1 AND f.page != ?2 AND f.seq > COALESCE(c.through, 0)");
    if (!st) return std::unexpected(db::connection::store_error(st.error()));
    // The actor is bound as a signed 64-bit integer here, unlike in the history query, which takes
    // it as eight bytes. Ids from 2^63 up become negative with the same bits.
    auto bound = (*st)->bind(1, static_cast<std::int64_t>(actor));
    // Runs after a successful first bind, so the check below reports whichever bind failed first.
    if (bound) bound = (*st)->bind_blob(2, std::span<const std::uint8_t>(db::kRegistryPage));
    if (!bound) return std::unexpected(db::connection::store_error(bound.error()));
    // COUNT(*) without grouping yields one row even when nothing matches, so success of the step
    // is enough and its value isn't looked at.
    auto row = (*st)->step();
    if (!row) return std::unexpected(db::connection::store_error(row.error()));
    return (*st)->column_int64(0);
  });
  if (!n) return std::unexpected(std::move(n.error()));
  // No store counts as 0, and the test for a positive value comes before the cast, which would
  // turn a negative number into a huge one.
  return *n && **n > 0 ? static_cast<std::uint64_t>(**n) : 0;
}

// Copies the store's failed pages into the record's form, in the order the store hands them over.
// An empty list is a normal answer.
Result<std::vector<Attention>> page_failures(db::SyncDb& sync, std::string_view vault_id) {
  auto causes = sync.failed_page_causes(vault_id);
  if (!causes) return std::unexpected(std::move(causes.error()));
  std::vector<Attention> out;
  out.reserve(causes->size());
  for (auto& [path, cause] : *causes) out.push_back({std::move(path), cause});
  return out;
}

// A page counts as enrolled by being in the registry and as agreed when this actor has nothing
// unshipped for it. Ten pages with two unshipped give 8 of 10, and agreed can't exceed enrolled.
Result<PageAgreement> page_agreement(db::SyncDb& sync, std::string_view vault_id,
                                     std::uint64_t actor) {
  auto registry = sync.registry_with_unshipped_flags(vault_id, actor);
  if (!registry) return std::unexpected(std::move(registry.error()));
  PageAgreement out;
  for (const auto& [path, unshipped] : *registry) {
    out.enrolled = saturating_add(out.enrolled, 1);
    if (!unshipped) out.agreed = saturating_add(out.agreed, 1);
  }
  return out;
}

// The assets whose transfer the lane still owes, either way.
Result<std::uint64_t> pending_asset_transfers(db::SyncDb& sync, std::string_view vault_id,
                                              std::uint64_t actor) {
  auto rows = sync.asset_rows(vault_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // With no assets there is nothing to classify, so the intents and the sets are not read at all.
  if (rows->empty()) return 0;
  auto intents = sync.asset_intents(vault_id);
  if (!intents) return std::unexpected(std::move(intents.error()));
  // Built once from the same rows and intents, so all rows below are judged against one view of
  // the store.
  auto sets = db::AssetSets::gather(sync, vault_id, *rows, *intents, actor);
  if (!sets) return std::unexpected(std::move(sets.error()));
  std::uint64_t n = 0;
  for (const auto& row : *rows) {
    // A row adds one whatever its class, as long as it isn't Nothing; uploads and downloads are
    // not told apart here.
    if (drive::assets::lane::classify_asset_row(*sets, row) !=
        drive::assets::lane::AssetClass::Nothing) {
      ++n;
    }
  }
  return n;
}

// Returns whether a transition is pending and sets the flag beside it. The flag is written after a
// successful read, so on failure the caller's value stays as it was.
Result<bool> transition_facts(kernel::account::AccountStore& account, std::string_view vault_id,
                              bool& uncommitted) {
  auto stored = transition::pending_transition(account, vault_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // With no stored transition the left side is false, so relay_committed is not touched and the
  // flag reads false.
  uncommitted = *stored && !(*stored)->relay_committed;
  return stored->has_value();
}

bool storage_full(const Sources& src, std::string_view vault_id) {
  return src.exhaustion != nullptr && src.exhaustion->is_vault_full(vault_id);
}

bool watch_degraded(const Sources& src, std::string_view vault_id) {
  // The function is tested before the call because calling an empty std::function throws.
  return src.watch_degraded && src.watch_degraded(vault_id);
}

// A failed lookup does not fail the command, since this text serves as a label.
std::string vault_text(const Sources& src, std::string_view vault_id) {
  auto path = kernel::cache_db::configured_vault_path(*src.app_state, vault_id);
  return path ? path->string() : std::string(vault_id);
}

// Whether a row of this device's unshared records can be published: a row
// that cannot be read or typed counts as skipped with the unpublishable.
bool publishable_history_row(sqlstore::Statement& st) {
  namespace publish = drive::history_lane::publish;
  // The statement must already stand on a row; stepping is left to the caller's loop.
  auto row = history::db::read_record_row(st);
  if (!row) return false;
  // The row is moved into the typed record and must not be used after this.
  auto typed = publish::typed_record(std::move(*row));
  return typed && publish::is_publishable(*typed);
}

// Brings a SQL count into 32 bits: -1 gives 0, 7 gives 7, and 5,000,000,000 gives 4,294,967,295.
// Testing the sign first keeps a negative number from becoming a large unsigned one.
std::uint32_t count_u32(std::int64_t n) {
  return n <= 0 ? 0 : saturating_add(0, static_cast<std::uint64_t>(n));
}

// The query must take the plane as its first parameter and return one count in its first column,
// as the three callers' queries do.
Result<std::uint32_t> count_rows(Connection& conn, std::string_view sql, const db::RootId& plane) {
  namespace hsql = history::db::sql;
  auto st = hsql::prepare(conn, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = hsql::lift(st->bind_blob(1, std::span<const std::uint8_t>(plane))); !b) {
    return std::unexpected(std::move(b.error()));
  }
  if (auto row = hsql::lift(st->step()); !row) return std::unexpected(std::move(row.error()));
  return count_u32(st->column_int64(0));
}

// Fills the counters and the pause, and leaves no_root_key and draining to history_summary. An
// error may leave the summary half filled, so the caller must drop it then, as history_summary
// does.
Result<void> read_history_counters(Connection& conn, const db::RootId& plane, std::uint64_t actor,
                                   HistorySummary& out) {
  namespace hsql = history::db::sql;
  // Picks the plane's unshared records that carry this actor's id or are marked as own. The left
  // join keeps records whose content row is absent, so that they are still counted, as publishable
  // or as skipped.
  auto st = hsql::prepare(
      conn,
      "SELECT r.plane, r.actor, r.seq, r.kind, r.page, r.minted_at_ms, r.at_ms, r.own, r.shared, "
      "r.path, r.revision_kind, r.actors, r.provenance, r.source_page, r.source_actor, "
      "r.source_seq, r.content, r.content_state, r.checkpoint_id, r.label, r.generation, "
      "r.page_id, c.utf8, c.hash, r.blob_sha FROM history_records r LEFT JOIN history_content c "
      "ON c.hash = r.content WHERE r.plane = ?1 AND r.shared = 0 AND (r.actor = ?2 OR r.own = 1)");
  if (!st) return std::unexpected(std::move(st.error()));
  // Kept in a named local so that the bytes stay alive through the loop that steps the statement.
  const auto me = actor_bytes(actor);
  auto bound = st->bind_blob(1, std::span<const std::uint8_t>(plane));
  if (bound) bound = st->bind_blob(2, std::span<const std::uint8_t>(me));
  if (!bound) return std::unexpected(hsql::store_error(bound.error()));
  for (;;) {
    auto row = hsql::lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    // Rows are judged one by one in code, as the test needs the typed record. A row lands in one
    // of the two counters, so one bad row raises skipped instead of failing the command.
    if (publishable_history_row(*st)) {
      out.pending_up = saturating_add(out.pending_up, 1);
    } else {
      out.skipped = saturating_add(out.skipped, 1);
    }
  }
  // Owed content is counted with blob_missing = 0 and unfetchable content with blob_missing = 1,
  // so no record is in both. Only the first of the two goes into gather's pending total.
  auto owed = count_rows(conn,
                         "SELECT COUNT(*) FROM history_records WHERE plane = ?1 AND "
                         "content_state = 'owed' AND blob_missing = 0",
                         plane);
  if (!owed) return std::unexpected(std::move(owed.error()));
  out.owed_down = *owed;
  auto unfetchable = count_rows(
      conn, "SELECT COUNT(*) FROM history_records WHERE plane = ?1 AND blob_missing = 1", plane);
  if (!unfetchable) return std::unexpected(std::move(unfetchable.error()));
  out.unfetchable = *unfetchable;
  // Counts rows of a separate table and is not the same as skipped, which comes from the loop
  // above.
  auto unreadable =
      count_rows(conn, "SELECT COUNT(*) FROM history_skipped WHERE plane = ?1", plane);
  if (!unreadable) return std::unexpected(std::move(unreadable.error()));
  out.unreadable = *unreadable;
  auto pause = drive::history_lane::publish::read_pause(conn, plane);
  if (!pause) return std::unexpected(std::move(pause.error()));
  if (*pause) out.paused = (*pause)->reason;
  return {};
}

}  // namespace

// Looks up the objects without creating them. The six required ones are checked together, so the
// error is the same whichever is missing.
Result<Sources> sources_of(platform::shell::App& app) {
  auto& states = app.states();
  Sources src;
  auto app_state = states.try_get<kernel::config::AppState>();
  auto account = states.try_get<kernel::account::AccountStore>();
  auto sync_db = states.try_get<db::SyncDb>();
  auto sync_state = states.try_get<SyncState>();
  auto unlocked = states.try_get<kernel::account::UnlockedKeys>();
  auto session = states.try_get<credential::SessionKeys>();
  if (!app_state || !account || !sync_db || !sync_state || !unlocked || !session) {
    return std::unexpected(seat::not_initialised());
  }
  src.app_state = app_state.get();
  src.account = account.get();
  src.sync_db = sync_db.get();
  src.sync_state = sync_state.get();
  src.unlocked = unlocked.get();
  src.session_keys = session.get();
  // The two optional objects are not checked: a missing one leaves a null pointer, which the
  // readers test for.
  src.history = states.try_get<history::db::HistoryDb>().get();
  src.exhaustion = states.try_get<kernel::exhaustion::ExhaustionState>().get();
  if (auto probe = states.try_get<WatchDegradedProbe>()) src.watch_degraded = probe->degraded;
  // The clock is a function in the sources, so whoever builds them chooses the time gather sees.
  // The system clock is used because the value is compared as time since the Unix epoch.
  src.now_ms = [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  };
  return src;
}

// Tries the signed-in key first on the vault's root row, then on the saved vault key. A root that
// opens ends the search with no offer; one that doesn't leaves the decision to the saved key.
Result<bool> offers_reset(std::string_view vault_id, const Sources& src) {
  auto identity = src.sync_db->load_identity(vault_id);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity || !(*identity)->vault_id) return false;
  const db::VaultId sync_id = *(*identity)->vault_id;

  auto key = sync::seat::require_signed_in(*src.session_keys, *src.app_state);
  // Any failure to get the account's key means no offer rather than a failed command, since
  // nothing can be tested without it.
  if (!key) return false;

  auto row = src.account->load_vault_root(vault_id);
  if (!row) return std::unexpected(std::move(row.error()));
  bool row_of_generation = false;
  // A row of another generation says nothing about this vault identity, so it is passed over as if
  // there were none.
  if (*row && (*row)->generation == sync_id) {
    row_of_generation = true;
    if (keys::open_wrapped_with_key(*key, (*row)->root, (*row)->wrapped_root)) return false;
  }

  const auto& wrapped = (*identity)->wrapped_dek;
  // Without a saved key the root row is the sole evidence: true here means a row of this
  // generation was found and did not open.
  if (!wrapped) return row_of_generation;
  auto sealed = keys::decode_saved_vault_key(*wrapped);
  if (!sealed) return false;
  // The opened key wipes itself as it goes.
  return !sync_protocol::seal::open_dek(*key, sync_id, *sealed).has_value();
}

// Finds the vault's held root, reads the counters from the history store, then adds what the
// unlocked keys and the sync state know about it.
Result<std::optional<HistorySummary>> history_summary(std::string_view vault_id,
                                                      const db::VaultId& sync_id,
                                                      const Sources& src) {
  if (src.history == nullptr) return std::optional<HistorySummary>();
  auto held = keys::held::verify_root_consistency(*src.sync_db, *src.account, vault_id, sync_id);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::optional<HistorySummary>();
  // The root serves as the plane: it selects the history rows and, below, the unlocked history
  // key.
  const db::RootId plane = (*held)->row.root;

  auto actor = src.account->device_actor_id();
  if (!actor) return std::unexpected(std::move(actor.error()));

  HistorySummary out;
  {
    // The inner block lets go of the history connection before the unlocked keys and the sync
    // state are asked, so that no two sources are held at once.
    auto conn = history::db::sql::hold_existing(*src.history, vault_id, false);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (*conn) {
      if (auto read = read_history_counters((*conn)->conn(), plane, *actor, out); !read) {
        return std::unexpected(std::move(read.error()));
      }
    }
  }
  auto has_key = src.unlocked->contains(plane, kernel::account::UnlockedKeys::Map::History);
  if (!has_key) return std::unexpected(std::move(has_key.error()));
  out.no_root_key = !*has_key;
  auto draining = src.sync_state->history_catching_up(vault_id);
  if (!draining) return std::unexpected(std::move(draining.error()));
  out.draining = *draining;
  return std::optional<HistorySummary>(out);
}

// Fills the facts step by step and decides nothing about the state itself. Identity, enabled and
// unlocked, found early, control which later reads happen, so steps 3 to 5 must stay ahead of the
// rest. A step that is skipped leaves its fact at the default.
Result<SyncStatus> gather(std::string_view vault_id, const Sources& src) {
  // 1. The vault must be known here.
  auto dir = kernel::cache_db::vault_store_dir(src.sync_db->data_root(), vault_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Comes before the stores are read, so an unknown id fails here.
  if (auto known = kernel::cache_db::require_known_vault(
          *dir, vault_id, kernel::cache_db::configured_vaults(*src.app_state));
      !known) {
    return std::unexpected(std::move(known.error()));
  }

  // 2. Where the account stands.
  Facts f;
  auto account = account_state(src);
  if (!account) return std::unexpected(std::move(account.error()));
  f.account = *account;

  // 3. The sync identity, read from an existing store only.
  auto identity = src.sync_db->load_identity(vault_id);
  // From here on only sources outside the sync store are used, since it did not open. Counters,
  // agreement and history keep their defaults.
  if (!identity) {
    auto failure = store_failure_of(identity.error());
    if (!failure) return std::unexpected(std::move(identity.error()));
    auto state = read_state(*src.sync_state, vault_id);
    if (!state) return std::unexpected(std::move(state.error()));
    f.entry = std::move(state->entry);
    f.decisions = std::move(state->lineage);
    f.notices = std::move(state->notices);
    f.storage_full = storage_full(src, vault_id);
    f.watch_degraded = watch_degraded(src, vault_id);
    f.vault_text = vault_text(src, vault_id);
    return assemble_store_failure(*failure, std::move(f));
  }
  std::optional<db::VaultId> sync_id;
  // An identity may exist without a vault id. Then enabled stays false, while the steps that test
  // just the identity still run.
  if (*identity) sync_id = (*identity)->vault_id;

  // 4. Enabled, and the vault's key held.
  if (sync_id) {
    f.enabled = (*identity)->enabled;
    auto held = src.unlocked->contains(*sync_id);
    if (!held) return std::unexpected(std::move(held.error()));
    f.unlocked = *held;
  }
  // The page and asset reads below depend on this: a disabled or locked vault reports none of
  // them.
  const bool open = f.enabled && f.unlocked;

  // 5. This device's unconfirmed frames; an actor id that can't be read
  // only leaves them (and what needs it below) out.
  std::uint64_t pending = 0;
  auto actor = src.account->device_actor_id();
  // The identity is tested too, so that a vault without one doesn't have its frames counted.
  if (actor && *identity) {
    auto frames = own_unconfirmed_frames(*src.sync_db, vault_id, *actor);
    if (!frames) return std::unexpected(std::move(frames.error()));
    pending = *frames;
  }

  // 6. Decisions (lineage, then the identity questions by path), notices
  // and the entry.
  auto state = read_state(*src.sync_state, vault_id);
  if (!state) return std::unexpected(std::move(state.error()));
  f.decisions = std::move(state->lineage);
  if (*identity) {
    auto questions = src.sync_db->unruled_pending_identities(vault_id);
    if (!questions) return std::unexpected(std::move(questions.error()));
    // Appended without merging, so a path with both questions appears twice, once for each kind.
    for (auto& [path, page] : *questions) f.decisions.push_back({path, DecisionKind::Identity});
  }
  f.notices = std::move(state->notices);
  f.entry = std::move(state->entry);

  // 7. The store's failed pages stand for the entry's list.
  if (open) {
    auto failures = page_failures(*src.sync_db, vault_id);
    if (!failures) return std::unexpected(std::move(failures.error()));
    f.needs_attention = std::move(*failures);
  }

  // 8. The pinned frontier.
  if (f.enabled) {
    // Needs sync to be enabled but not unlocked, so a locked vault can still report a pinned
    // frontier.
    auto watch = src.sync_db->advisory_watch(vault_id);
    if (!watch) return std::unexpected(std::move(watch.error()));
    if (*watch) f.pinned_frontier = pinned_frontier(**watch, src.now_ms());
  }

  // 9. Page agreement.
  if (open && actor) {
    // Left out, the agreement stays empty, which differs from 0 of 0 for an empty registry.
    auto agreement = page_agreement(*src.sync_db, vault_id, *actor);
    if (!agreement) return std::unexpected(std::move(agreement.error()));
    f.page_agreement = *agreement;
  }

  // 10. Assets kept on this device only.
  if (open) {
    auto local_only = src.sync_db->refused_asset_count(vault_id);
    if (!local_only) return std::unexpected(std::move(local_only.error()));
    f.local_only_assets = *local_only;
  }

  // 11. Asset transfers still owed.
  std::uint32_t total = saturating_add(0, pending);
  if (open && actor) {
    auto transfers = pending_asset_transfers(*src.sync_db, vault_id, *actor);
    if (!transfers) return std::unexpected(std::move(transfers.error()));
    total = saturating_add(total, *transfers);
  }

  // 12. The history summary.
  if (sync_id) {
    // Asked for whenever there is a sync id, even when disabled or locked. In that case the
    // summary is reported but its numbers stay out of the total.
    auto history = history_summary(vault_id, *sync_id, src);
    if (!history) return std::unexpected(std::move(history.error()));
    f.history = *history;
    if (open && f.history) {
      total = saturating_add(total, f.history->pending_up);
      total = saturating_add(total, f.history->owed_down);
    }
  }
  f.pending = total;

  // 13. The reset offer, the open transition, the two latches and the
  // vault's name in the integrity alert.
  auto reset = offers_reset(vault_id, src);
  if (!reset) return std::unexpected(std::move(reset.error()));
  f.offers_reset = *reset;
  // The call writes transition_uncommitted itself and returns the pending flag, which is stored
  // two steps below.
  auto transition = transition_facts(*src.account, vault_id, f.transition_uncommitted);
  if (!transition) return std::unexpected(std::move(transition.error()));
  f.transition_pending = *transition;
  f.storage_full = storage_full(src, vault_id);
  f.watch_degraded = watch_degraded(src, vault_id);
  f.vault_text = vault_text(src, vault_id);

  // 14.
  return assemble(std::move(f));
}

}  // namespace nolvi::features::sync::status
