// The sync status record as the front end reads it: members in a fixed
// order, every absent value written as null so the reader never has to
// ask whether a member is there.

#include "client/features/sync/status/status.hpp"

namespace nolvi::features::sync::status {
namespace {

using drive::state::SyncErrorSpec;
using platform::shell::Json;

// Zero is a real value and is written as 0; just an absent one becomes null.
Json optional_number(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); }

// Identity is the one kind tested for, so a kind added to the enum would be written as "lineage"
// until it gets its own case.
std::string_view decision_kind_name(DecisionKind kind) {
  return kind == DecisionKind::Identity ? "identity" : "lineage";
}

// An empty list is written as an empty array, not null, and the order of the input is kept.
Json write_decisions(std::span<const Decision> list) {
  Json out = Json::array();
  for (const Decision& d : list) {
    Json row = Json::object();
    row["path"] = d.path;
    row["kind"] = std::string(decision_kind_name(d.kind));
    out.push_back(std::move(row));
  }
  return out;
}

Json write_notices(std::span<const Notice> list) {
  Json out = Json::array();
  for (const Notice& n : list) {
    Json row = Json::object();
    row["path"] = n.path;
    // The kind is a bare number here, and the sync state owns its names.
    row["kind"] = std::string(drive::state::notice_kind_name(n.kind));
    out.push_back(std::move(row));
  }
  return out;
}

// The keys repeat the field names and are part of what the front end reads, so renaming a field
// here must not change its key.
Json write_capabilities(const Capabilities& c) {
  Json out = Json::object();
  out["can_enable"] = c.can_enable;
  out["can_disable"] = c.can_disable;
  out["can_sync_now"] = c.can_sync_now;
  out["needs_unlock"] = c.needs_unlock;
  out["can_reset"] = c.can_reset;
  out["can_rebuild"] = c.can_rebuild;
  out["can_start_new_identity"] = c.can_start_new_identity;
  return out;
}

}  // namespace

// The front end reads these strings, so they must stay stable even if an enumerator is renamed.
std::string_view state_name(State state) {
  // Without a default case, compilers that warn about unhandled enumerators can point out a new
  // state that has no name yet.
  switch (state) {
    case State::NoAccount: return "no-account";
    case State::SignedOut: return "signed-out";
    case State::SessionExpired: return "session-expired";
    case State::Disabled: return "disabled";
    case State::Locked: return "locked";
    case State::Synced: return "synced";
    case State::Syncing: return "syncing";
    case State::Pending: return "pending";
    case State::Error: return "error";
    case State::InternalError: return "internal-error";
    case State::Decision: return "decision";
    case State::PasswordChangedElsewhere: return "password-changed-elsewhere";
    case State::NeedsAttention: return "needs-attention";
    case State::Forked: return "forked";
    case State::StoreRefused: return "store-refused";
    case State::Corrupt: return "corrupt";
  }
  // Reached by a number outside the enum, which still gets a name the reader knows.
  return "internal-error";
}

std::string_view decision_scope_name(DecisionScope scope) {
  switch (scope) {
    case DecisionScope::None: return "none";
    case DecisionScope::Vault: return "vault";
    case DecisionScope::Pages: return "pages";
    case DecisionScope::Both: return "both";
  }
  return "none";
}

// Writes the kind first, then the member that belongs to it, then the failure flag. The reader
// picks the member by kind.
Json write_error_spec(const SyncErrorSpec& spec) {
  Json out = Json::object();
  out["kind"] = std::string(spec.name());
  switch (spec.kind) {
    case SyncErrorSpec::Kind::PageFailed:
    // Both kinds concern one page, so they share the path.
    case SyncErrorSpec::Kind::NameUnstorable: out["path"] = spec.path; break;
    case SyncErrorSpec::Kind::RoundFailed:
      // A failed round that carries no error still writes the member, as null.
      out["error"] = spec.error ? spec.error->plain_json() : Json();
      break;
    case SyncErrorSpec::Kind::Internal: out["detail"] = spec.detail; break;
    // The remaining kinds say everything through their name and add no member.
    default: break;
  }
  out["failure"] = spec.is_failure();
  return out;
}

void write_rejoin_outcome(Json& out, const std::optional<drive::state::RejoinOutcome>& outcome) {
  // The name is wrapped in Json so that both branches of the conditional have the same type.
  out["rejoin_outcome"] =
      outcome ? Json(std::string(drive::state::rejoin_outcome_name(*outcome))) : Json();
}

void write_progress(Json& out, const std::optional<Progress>& progress) {
  // Null means there is no progress to show, which differs from an object with 0 of 0.
  if (!progress) {
    out["progress"] = nullptr;
    return;
  }
  Json value = Json::object();
  value["synced"] = progress->synced;
  value["total"] = progress->total;
  out["progress"] = std::move(value);
}

// Takes the whole record and sets its own member, so the call's place in write_sync_status decides
// where the member stands.
void write_needs_attention(Json& out, std::span<const Attention> list) {
  Json value = Json::array();
  for (const Attention& a : list) {
    Json row = Json::object();
    row["path"] = a.path;
    row["cause"] = std::string(db::failure_cause_label(a.cause));
    value.push_back(std::move(row));
  }
  out["needs_attention"] = std::move(value);
}

void write_integrity(Json& out, const std::optional<account::status::IntegrityAlert>& integrity) {
  out["integrity"] = integrity ? to_json(*integrity) : Json();
}

void write_pages(Json& out, const std::optional<PageAgreement>& pages) {
  // Null stands for an agreement that was not computed; a registry without pages gives 0 and 0.
  if (!pages) {
    out["pages"] = nullptr;
    return;
  }
  Json value = Json::object();
  value["agreed"] = pages->agreed;
  value["enrolled"] = pages->enrolled;
  out["pages"] = std::move(value);
}

// There are two levels of absence: the whole member is null without a summary, while inside a
// summary only paused may be null. The counters and flags are then written even when they are 0 or
// false.
void write_history(Json& out, const std::optional<HistorySummary>& history) {
  if (!history) {
    out["history"] = nullptr;
    return;
  }
  Json value = Json::object();
  value["pending_up"] = history->pending_up;
  value["owed_down"] = history->owed_down;
  value["unfetchable"] = history->unfetchable;
  value["skipped"] = history->skipped;
  value["unreadable"] = history->unreadable;
  // Written as the reason's label, so the reader sees a pause and its cause in one member.
  value["paused"] = history->paused
                        ? Json(std::string(history::db::pause_reason_label(*history->paused)))
                        : Json();
  value["no_root_key"] = history->no_root_key;
  value["draining"] = history->draining;
  out["history"] = std::move(value);
}

void write_decision_scope(Json& out, DecisionScope scope) {
  out["decision_scope"] = std::string(decision_scope_name(scope));
}

// The statements run in the order of the members, and the write_ helpers that take the record add
// theirs in between. Moving a line therefore moves a member, and a new field in SyncStatus is not
// sent until it gets a line here.
Json write_sync_status(const SyncStatus& s) {
  Json out = Json::object();
  out["state"] = std::string(state_name(s.state));
  out["capabilities"] = write_capabilities(s.capabilities);
  out["pending"] = s.pending;
  out["last_sync_ms"] = optional_number(s.last_sync_ms);
  out["last_attempt_ms"] = optional_number(s.last_attempt_ms);
  // The optional is tested before it is opened; without an error the member is null rather than an
  // empty object.
  out["last_error_spec"] = s.last_error_spec ? write_error_spec(*s.last_error_spec) : Json();
  out["last_error_trace_id"] = s.last_error_trace_id ? Json(*s.last_error_trace_id) : Json();
  out["failed_pages"] = s.failed_pages;
  out["recovered"] = s.recovered;
  out["recovering"] = s.recovering;
  out["decisions"] = write_decisions(s.decisions);
  out["notices"] = write_notices(s.notices);
  out["vault_key_mismatch"] = s.vault_key_mismatch;
  out["vault_lineage_replaced"] = s.vault_lineage_replaced;
  out["vault_root_mismatch"] = s.vault_root_mismatch;
  out["vault_relay_lost"] = s.vault_relay_lost;
  out["vault_transition_pending"] = s.vault_transition_pending;
  out["vault_root_lost"] = s.vault_root_lost;
  write_rejoin_outcome(out, s.rejoin_outcome);
  out["offers_reset"] = s.offers_reset;
  out["password_changed_elsewhere"] = s.password_changed_elsewhere;
  write_progress(out, s.progress);
  write_needs_attention(out, s.needs_attention);
  write_integrity(out, s.integrity);
  out["storage_full"] = s.storage_full;
  out["pinned_frontier"] = s.pinned_frontier;
  out["watch_degraded"] = s.watch_degraded;
  write_pages(out, s.pages);
  // Null keeps a count that was not taken apart from a count of 0.
  out["local_only_assets"] = s.local_only_assets ? Json(*s.local_only_assets) : Json();
  write_history(out, s.history);
  out["decisions_read_only"] = s.decisions_read_only;
  write_decision_scope(out, s.decision_scope);
  return out;
}

}  // namespace nolvi::features::sync::status
