// Deciding a vault's sync state from its gathered facts. The rules are
// ordered: the first that holds names the state, so a vault that is both
// forked and failing shows the fork, and one that needs the password shows
// that before anything a round could say.

#include <limits>

#include "client/features/sync/status/status.hpp"

namespace nolvi::features::sync::status {
namespace {

using drive::state::SyncErrorSpec;
using drive::state::VaultSyncEntry;

// In milliseconds: 30 days of 86,400,000 each.
constexpr std::int64_t kPinnedAfterMs = 2'592'000'000;

// The flags that call for a decision about the vault as a whole. vault_root_lost is not among
// them: it doesn't change the state, but assemble passes it on to withhold syncing and a new
// identity.
bool any_vault_flag(const VaultSyncEntry& e) {
  return e.vault_key_mismatch || e.vault_lineage_replaced || e.vault_root_mismatch ||
         e.vault_relay_lost;
}

std::optional<Progress> progress_of(const VaultSyncEntry& e) {
  if (!e.progress) return std::nullopt;
  return Progress{e.progress->first, e.progress->second};
}

// Any one of the three keeps an otherwise finished vault at Pending; an absent summary holds
// nothing back.
bool history_holds_back(const std::optional<HistorySummary>& h) {
  return h && (h->draining || h->no_root_key || h->paused.has_value());
}

// Reads the facts without changing them, and must run before assemble moves the lists out of them,
// since empty lists would change the answer. Moving a test up or down changes what the user sees
// when several hold.
State decide(const Facts& f, bool alarm) {
  switch (f.account) {
    case AccountState::NoAccount: return State::NoAccount;
    case AccountState::SignedOut: return State::SignedOut;
    case AccountState::SessionExpired: return State::SessionExpired;
    case AccountState::SignedIn: break;
  }
  const VaultSyncEntry& e = f.entry;
  if (!f.enabled) return State::Disabled;
  if (!f.unlocked) return State::Locked;
  if (e.password_changed_elsewhere) return State::PasswordChangedElsewhere;
  // An internal error is tested ahead of the alarm and so hides a fork, while a plain last_error
  // is tested after it and does not.
  if (e.last_error_spec && e.last_error_spec->kind == SyncErrorSpec::Kind::Internal) {
    return State::InternalError;
  }
  // Listed items win over the alarm: with both present the state is NeedsAttention, and Forked is
  // left for an alarm with an empty list.
  if (alarm || !f.needs_attention.empty()) {
    return f.needs_attention.empty() ? State::Forked : State::NeedsAttention;
  }
  if (e.last_error) return State::Error;
  if (any_vault_flag(e) || e.rejoin_outcome || !f.decisions.empty()) return State::Decision;
  // Progress shows only once no error or decision is waiting, so a running round does not cover
  // either.
  if (e.progress) return State::Syncing;
  if (f.pending > 0 || history_holds_back(f.history)) return State::Pending;
  return State::Synced;
}

// The states in which page agreement may be shown. Syncing and Forked are among those left out.
bool shows_pages(State s) {
  switch (s) {
    case State::Synced:
    case State::Pending:
    case State::Error:
    case State::InternalError:
    case State::Decision:
    case State::PasswordChangedElsewhere:
    case State::NeedsAttention: return true;
    default: return false;
  }
}

// The members every record copies from the entry.
void copy_entry(SyncStatus& s, const VaultSyncEntry& e) {
  s.last_sync_ms = e.last_sync_ms;
  s.last_attempt_ms = e.last_attempt_ms;
  s.failed_pages = e.failed_pages;
  s.recovered = e.recovered;
  s.recovering = e.recovering;
  s.vault_key_mismatch = e.vault_key_mismatch;
  s.vault_lineage_replaced = e.vault_lineage_replaced;
  s.vault_root_mismatch = e.vault_root_mismatch;
  s.vault_relay_lost = e.vault_relay_lost;
  s.password_changed_elsewhere = e.password_changed_elsewhere;
  s.rejoin_outcome = e.rejoin_outcome;
  s.progress = progress_of(e);
}

}  // namespace

// Compares against the room left before adding, so the sum cannot wrap. With a = 4294967290 the
// room is 5: b = 4 gives 4294967294, while b = 5 or more gives the maximum, 4294967295.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (b >= kMax - a) return static_cast<std::uint32_t>(kMax);
  return static_cast<std::uint32_t>(a + b);
}

// True when the frame count has grown since the watch began and the full waiting time has passed.
// From since_ms = 1,000, the first moment that qualifies is now_ms = 2,592,001,000.
bool pinned_frontier(const db::AdvisoryWatch& watch, std::int64_t now_ms) {
  if (watch.frames_now <= watch.frames_since) return false;
  // A start that lies in the future, as after the clock was set back, counts as no time elapsed.
  const std::int64_t elapsed = watch.since_ms > now_ms ? 0 : now_ms - watch.since_ms;
  return elapsed >= kPinnedAfterMs;
}

std::optional<account::status::IntegrityAlert> integrity(const VaultSyncEntry& entry,
                                                         std::string_view vault_text) {
  return account::status::integrity_alert_of(entry, vault_text);
}

Capabilities capabilities(State state, bool offers_reset, bool integrity_alarm,
                          bool transition_pending, bool transition_uncommitted, bool root_lost) {
  Capabilities c;
  switch (state) {
    case State::Disabled: c.can_enable = true; break;
    case State::Locked:
    case State::PasswordChangedElsewhere: c.needs_unlock = true; break;
    case State::Synced:
    case State::Syncing:
    case State::Pending:
    case State::Error:
    case State::InternalError:
    case State::NeedsAttention:
      // An uncommitted transition blocks disabling, but on its own leaves syncing available.
      c.can_disable = !transition_uncommitted;
      c.can_sync_now = !integrity_alarm && !root_lost;
      break;
    case State::Decision: c.can_disable = !transition_uncommitted; break;
    default: break;
  }
  c.can_reset = offers_reset;
  c.can_rebuild = state == State::Corrupt;
  // Kept apart from the first switch because the sets differ: InternalError may sync but not start
  // a new identity, and Decision the reverse.
  switch (state) {
    case State::Synced:
    case State::Syncing:
    case State::Pending:
    case State::Error:
    case State::Decision:
    case State::NeedsAttention: c.can_start_new_identity = !transition_pending && !root_lost; break;
    default: break;
  }
  return c;
}

// Vault covers the entry's flags and a rejoin outcome, Pages the listed decisions. A rejoin
// outcome with an empty list gives Vault; with one listed decision it gives Both.
DecisionScope decision_scope(const VaultSyncEntry& entry, bool has_decisions) {
  if (any_vault_flag(entry)) return has_decisions ? DecisionScope::Both : DecisionScope::Vault;
  const bool vault = entry.rejoin_outcome.has_value();
  if (has_decisions) return vault ? DecisionScope::Both : DecisionScope::Pages;
  return vault ? DecisionScope::Vault : DecisionScope::None;
}

// Owns its facts, so the lists are moved into the record. The alarm comes first because the state,
// the pages and the capabilities depend on it.
SyncStatus assemble(Facts f) {
  SyncStatus s;
  s.integrity = integrity(f.entry, f.vault_text);
  const bool alarm = s.integrity.has_value();
  s.state = decide(f, alarm);
  const VaultSyncEntry& e = f.entry;
  copy_entry(s, e);
  s.pending = f.pending;
  // decide returns InternalError only when the entry has an error spec, so the dereference below
  // relies on that rule.
  if (s.state == State::InternalError) {
    s.last_error_spec = SyncErrorSpec::internal(e.last_error_spec->detail);
  } else {
    s.last_error_spec = e.last_error_spec;
  }
  s.last_error_trace_id = e.last_error_trace_id;
  // Must come before the next line, which empties the list it looks at.
  s.decision_scope = decision_scope(e, !f.decisions.empty());
  s.decisions = std::move(f.decisions);
  s.notices = std::move(f.notices);
  s.vault_transition_pending = f.transition_pending;
  s.vault_root_lost = e.vault_root_lost;
  s.offers_reset = f.offers_reset;
  s.needs_attention = std::move(f.needs_attention);
  s.storage_full = f.storage_full;
  s.pinned_frontier = f.pinned_frontier;
  s.watch_degraded = f.watch_degraded;
  // Agreement is passed on only after a recorded sync and without an integrity alarm; otherwise
  // the field keeps its default.
  if (f.page_agreement && !alarm && e.last_sync_ms && shows_pages(s.state)) {
    s.pages = f.page_agreement;
  }
  s.local_only_assets = f.local_only_assets;
  s.history = f.history;
  s.decisions_read_only = false;
  s.capabilities = capabilities(s.state, f.offers_reset, alarm, f.transition_pending,
                                f.transition_uncommitted, e.vault_root_lost);
  return s;
}

// The failure alone picks the state and error spec here; decide is not consulted, so a signed-out
// or locked vault still shows its store failure.
SyncStatus assemble_store_failure(StoreFailure failure, Facts f) {
  SyncStatus s;
  s.integrity = integrity(f.entry, f.vault_text);
  switch (failure) {
    case StoreFailure::NewerBuild:
      s.state = State::StoreRefused;
      s.last_error_spec = SyncErrorSpec::of_kind(SyncErrorSpec::Kind::StoreNewerBuild);
      break;
    case StoreFailure::Divergent:
      s.state = State::StoreRefused;
      s.last_error_spec = SyncErrorSpec::of_kind(SyncErrorSpec::Kind::StoreDivergent);
      break;
    case StoreFailure::Corrupt:
      s.state = State::Corrupt;
      s.last_error_spec = SyncErrorSpec::of_kind(SyncErrorSpec::Kind::StoreCorrupt);
      break;
  }
  copy_entry(s, f.entry);
  // Only the lineage decisions: the identity questions live in the store
  // that would not open.
  std::erase_if(f.decisions, [](const Decision& d) { return d.kind != DecisionKind::Lineage; });
  // Computed after the filter, so a dropped decision no longer counts: with only non-lineage
  // decisions, no flag and no rejoin outcome, the scope is None.
  s.decision_scope = decision_scope(f.entry, !f.decisions.empty());
  s.decisions = std::move(f.decisions);
  s.notices = std::move(f.notices);
  s.storage_full = f.storage_full;
  s.watch_degraded = f.watch_degraded;
  s.decisions_read_only = true;
  // Rebuilding is offered for a corrupt store but not for a refused one; the other capabilities
  // keep their defaults.
  s.capabilities.can_rebuild = s.state == State::Corrupt;
  return s;
}

}  // namespace nolvi::features::sync::status
