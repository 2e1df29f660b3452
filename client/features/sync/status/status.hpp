#pragma once

// One vault's sync state for the front end: `sync_status` gathers the facts
// (the configuration, the account store, the vault's sync and history
// stores, the sync state the rounds keep, the unlocked keys and a few
// process-wide latches), decides one state and what the user may do about
// it, and answers the record as JSON. It never calls the relay and writes
// nothing, except that asking for this device's actor id creates the
// account row when it is missing.
//
//   auto sources = status::sources_of(app);                 // on the blocking pool
//   auto record = status::gather(vault_id, *sources);
//   if (record) reply(status::write_sync_status(*record));
//
// Deciding is separate from gathering, so the rules can be read (and
// tested) as a table: `assemble` takes the facts, `assemble_store_failure`
// the facts left when the sync store would not open. Every source is read
// under its own lock, one at a time; the record is a best-effort snapshot
// while rounds run beside it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/account/status/status.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/platform/shell/invocation.hpp"

namespace nolvi::platform::shell {
class App;
}
namespace nolvi::kernel::account {
class UnlockedKeys;
}
namespace nolvi::features::history::db {
class HistoryDb;
}
namespace nolvi::features::sync::credential {
class SessionKeys;
}

namespace nolvi::features::sync::status {

// ---- The record ----

// The vault's overall state, numbered as the front end knows it.
enum class State : std::uint8_t {
  NoAccount = 0,
  SignedOut = 1,
  SessionExpired = 2,
  Disabled = 3,
  Locked = 4,
  Synced = 5,
  Syncing = 6,
  Pending = 7,
  Error = 8,
  InternalError = 9,
  Decision = 10,
  PasswordChangedElsewhere = 11,
  NeedsAttention = 12,
  Forked = 13,
  StoreRefused = 14,
  Corrupt = 15,
};
// "no-account" ... "corrupt".
std::string_view state_name(State state);

enum class DecisionKind : std::uint8_t { Lineage = 0, Identity = 1 };
enum class DecisionScope : std::uint8_t { None = 0, Vault = 1, Pages = 2, Both = 3 };
std::string_view decision_scope_name(DecisionScope scope);

struct Capabilities {
  bool can_enable = false;
  bool can_disable = false;
  bool can_sync_now = false;
  bool needs_unlock = false;
  bool can_reset = false;
  bool can_rebuild = false;
  bool can_start_new_identity = false;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct Decision {
  std::string path;
  DecisionKind kind = DecisionKind::Lineage;
  friend bool operator==(const Decision&, const Decision&) = default;
};

// `kind` is one of the sync state's notice kinds.
struct Notice {
  std::string path;
  std::uint8_t kind = 0;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// A failed page as the store records it: "retrying", "unattributed" or
// "republishing".
struct Attention {
  std::string path;
  db::FailureCause cause = db::FailureCause::Retrying;
  friend bool operator==(const Attention&, const Attention&) = default;
};

struct Progress {
  std::uint32_t synced = 0;
  std::uint32_t total = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};

struct PageAgreement {
  std::uint32_t agreed = 0;
  std::uint32_t enrolled = 0;
  friend bool operator==(const PageAgreement&, const PageAgreement&) = default;
};

// What the vault's page history still owes the relay, or the relay it.
struct HistorySummary {
  std::uint32_t pending_up = 0;
  std::uint32_t owed_down = 0;
  std::uint32_t unfetchable = 0;
  std::uint32_t skipped = 0;
  std::uint32_t unreadable = 0;
  std::optional<history::db::PauseReason> paused;
  bool no_root_key = false;
  bool draining = false;
  friend bool operator==(const HistorySummary&, const HistorySummary&) = default;
};

struct SyncStatus {
  State state = State::NoAccount;
  Capabilities capabilities;
  std::uint32_t pending = 0;
  std::optional<std::uint64_t> last_sync_ms;
  std::optional<std::uint64_t> last_attempt_ms;
  std::optional<drive::state::SyncErrorSpec> last_error_spec;
  std::optional<std::string> last_error_trace_id;
  std::uint32_t failed_pages = 0;
  bool recovered = false;
  bool recovering = false;
  std::vector<Decision> decisions;
  std::vector<Notice> notices;
  bool vault_key_mismatch = false;
  bool vault_lineage_replaced = false;
  bool vault_root_mismatch = false;
  bool vault_relay_lost = false;
  bool vault_transition_pending = false;
  bool vault_root_lost = false;
  std::optional<drive::state::RejoinOutcome> rejoin_outcome;
  bool offers_reset = false;
  bool password_changed_elsewhere = false;
  std::optional<Progress> progress;
  std::vector<Attention> needs_attention;
  std::optional<account::status::IntegrityAlert> integrity;
  bool storage_full = false;
  bool pinned_frontier = false;
  bool watch_degraded = false;
  std::optional<PageAgreement> pages;
  std::optional<std::uint32_t> local_only_assets;
  std::optional<HistorySummary> history;
  bool decisions_read_only = false;
  DecisionScope decision_scope = DecisionScope::None;
  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

// ---- Writing it ----

// The record as one JSON object, its 32 members in order, an absent
// optional member as null. The nested members each have their writer,
// which writes the member's name, then null or the value.
platform::shell::Json write_sync_status(const SyncStatus& status);
// {"kind", the kind's own members, "failure"}; a failed round nests its
// error's full description under "error" and copies its failure flag.
platform::shell::Json write_error_spec(const drive::state::SyncErrorSpec& spec);
void write_rejoin_outcome(platform::shell::Json& out,
                          const std::optional<drive::state::RejoinOutcome>& outcome);
void write_progress(platform::shell::Json& out, const std::optional<Progress>& progress);
void write_needs_attention(platform::shell::Json& out, std::span<const Attention> list);
void write_integrity(platform::shell::Json& out,
                     const std::optional<account::status::IntegrityAlert>& integrity);
void write_pages(platform::shell::Json& out, const std::optional<PageAgreement>& pages);
void write_history(platform::shell::Json& out, const std::optional<HistorySummary>& history);
void write_decision_scope(platform::shell::Json& out, DecisionScope scope);

// ---- Deciding ----

// Where the account stands, from [sync]'s e-mail, the stored session and
// the relay's refusal of it in this run.
enum class AccountState : std::uint8_t { NoAccount, SignedOut, SessionExpired, SignedIn };

// Everything the rules look at, gathered for one vault.
struct Facts {
  AccountState account = AccountState::NoAccount;
  bool enabled = false;
  bool unlocked = false;
  drive::state::VaultSyncEntry entry;
  // Own unconfirmed frames, pending asset transfers and history owed,
  // already saturated at the largest 32-bit value.
  std::uint32_t pending = 0;
  std::vector<Decision> decisions;
  std::vector<Notice> notices;
  std::vector<Attention> needs_attention;
  bool pinned_frontier = false;
  // None when it was not computed.
  std::optional<PageAgreement> page_agreement;
  std::optional<std::uint32_t> local_only_assets;
  std::optional<HistorySummary> history;
  bool offers_reset = false;
  bool transition_pending = false;
  // A transition is pending and the relay has not accepted its step yet.
  bool transition_uncommitted = false;
  bool storage_full = false;
  bool watch_degraded = false;
  // The vault's folder, or its id when the folder can't be looked up.
  std::string vault_text;
};

// Decides the state (first rule that holds), the capabilities and the
// decision scope, and fills the record from the facts.
SyncStatus assemble(Facts facts);

// Why the vault's sync store would not open.
enum class StoreFailure : std::uint8_t { NewerBuild, Divergent, Corrupt };
// The record of a vault whose sync store refused to open (a newer build's,
// a divergent one) or is corrupt: what the entry keeps, read-only
// decisions, and only `can_reset` and (corrupt) `can_rebuild` offered.
SyncStatus assemble_store_failure(StoreFailure failure, Facts facts);

std::optional<account::status::IntegrityAlert> integrity(const drive::state::VaultSyncEntry& entry,
                                                         std::string_view vault_text);
Capabilities capabilities(State state, bool offers_reset, bool integrity_alarm,
                          bool transition_pending, bool transition_uncommitted, bool root_lost);
DecisionScope decision_scope(const drive::state::VaultSyncEntry& entry, bool has_decisions);

// The frontier has been pinned for 30 days: frames grew since the watch
// began, and at least 2,592,000,000 ms passed (a start later than now
// counts as no time).
bool pinned_frontier(const db::AdvisoryWatch& watch, std::int64_t now_ms);

// `a + b`, or the largest 32-bit value when that overflows it.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b);

// ---- Gathering ----

// Whether the file watcher's current degraded episode names a vault. The
// watcher builds on sync, so the application registers this probe for it.
struct WatchDegradedProbe {
  std::function<bool(std::string_view vault_id)> degraded;
};

// The shared objects `gather` reads. The first six are required; without
// a history store registry there is no history summary, without the
// exhaustion record or the watch probe the two flags read false.
struct Sources {
  kernel::config::AppState* app_state = nullptr;
  kernel::account::AccountStore* account = nullptr;
  db::SyncDb* sync_db = nullptr;
  drive::state::SyncState* sync_state = nullptr;
  kernel::account::UnlockedKeys* unlocked = nullptr;
  credential::SessionKeys* session_keys = nullptr;
  history::db::HistoryDb* history = nullptr;
  const kernel::exhaustion::ExhaustionState* exhaustion = nullptr;
  std::function<bool(std::string_view)> watch_degraded;
  // Milliseconds since the Unix epoch.
  std::function<std::int64_t()> now_ms;
};

// The application's registered objects; Sync "sync state is not
// initialised" when a required one is missing. The pointers live as long
// as the application.
Result<Sources> sources_of(platform::shell::App& app);

// The vault's record; fails for an unknown vault ("unknown vault: <id>"),
// for a failing read the rules do not skip, and for a sync store that
// won't open for any reason but its refusal or damage.
Result<SyncStatus> gather(std::string_view vault_id, const Sources& sources);

// Whether the vault's stored key no longer opens with the signed-in
// account's key: false without a sync identity or the account's key, or
// when the vault's root row (of the vault's generation) opens; else whether
// the stored vault key fails to open (true without one, when a root row of
// the generation was found). An undecodable stored key reads as false.
Result<bool> offers_reset(std::string_view vault_id, const Sources& sources);

// The vault's page history as the relay exchange sees it: null without a
// history registry or a held root; counters 0 and no pause without a
// history store.
Result<std::optional<HistorySummary>> history_summary(std::string_view vault_id,
                                                      const db::VaultId& sync_id,
                                                      const Sources& sources);

// `sync_status`.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::sync::status
