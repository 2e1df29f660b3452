// The heartbeat leg: the siblings' attestations read from the device list
// and compared with this device's, demand by demand, and the vault's
// integrity alarm settled at the end of the run.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "client/base/log.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/drive/heartbeat/heartbeat.hpp"
#include "client/features/sync/drive/heartbeat/record.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "sync-protocol/forkcheck.hpp"
#include "sync-protocol/heartbeat/compare.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace nolvi::features::sync::drive::heartbeat {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::drive::heartbeat";
namespace hb = sync_protocol::heartbeat;
namespace forkcheck = sync_protocol::forkcheck;

// ---- Table operations, one lock each ----

template <class T>
Result<std::optional<T>> demand_of(state::SyncState& state, std::size_t table,
                                   std::string_view local_id, std::uint64_t sibling) {
  // Copies the record out under the lock. Nothing is held while the calling machine works out its
  // next step, so read, step and store are three separate moments, and two legs over the same
  // vault must not overlap or one would overwrite the other's count.
  return with_record(state, [&](state::HeartbeatRecord& r) {
    std::optional<T> out;
    auto it = r.demands[table].find(local_id);
    if (it == r.demands[table].end()) return out;
    auto found = it->second.find(sibling);
    if (found != it->second.end()) {
      // A record of another alternative than `T` reads as no demand at all, so a table must be
      // used with a single record type: StrikeRecord for registry-digest, Demand for
      // registry-stream and totals, Suspicion for pages.
      if (const T* value = std::get_if<T>(&found->second)) out = *value;
    }
    return out;
  });
}

template <class T>
Result<void> store_demand(state::SyncState& state, std::size_t table, std::string_view local_id,
                          std::uint64_t sibling, T demand) {
  return with_record(state, [&](state::HeartbeatRecord& r) {
    auto it = r.demands[table].find(local_id);
    // The lookup goes by string_view, and the owning key is built just for a vault's first demand.
    if (it == r.demands[table].end())
      it = r.demands[table].emplace(std::string(local_id), state::VaultDemand{}).first;
    // Replaces whatever the sibling had, so a machine must hand over the complete next record and
    // not a change to it.
    it->second.insert_or_assign(sibling, state::SiblingDemand(std::move(demand)));
  });
}

Result<void> remove_demand(state::SyncState& state, std::size_t table, std::string_view local_id,
                           std::uint64_t sibling) {
  return with_record(state, [&](state::HeartbeatRecord& r) {
    auto it = r.demands[table].find(local_id);
    if (it == r.demands[table].end()) return;
    // Erasing a sibling without a record does nothing, which lets the machines call this without
    // checking whether a demand stood.
    it->second.erase(sibling);
    // A vault without demands leaves the table, so the checks read false.
    if (it->second.empty()) r.demands[table].erase(it);
  });
}

// Every demand and suppression mark of the vault whose sibling is not in
// `present`.
Result<void> prune_departed(state::SyncState& state, std::string_view local_id,
                            const std::set<std::uint64_t>& present) {
  return with_record(state, [&](state::HeartbeatRecord& r) {
    // compare_sibling does not run for a sibling that has left the list, so its demands would
    // never be settled there. Left in place, they would keep any_demand true and the alarm could
    // not clear.
    for (auto& table : r.demands) {
      auto it = table.find(local_id);
      if (it == table.end()) continue;
      std::erase_if(it->second, [&](const auto& kv) { return !present.contains(kv.first); });
      if (it->second.empty()) table.erase(it);
    }
    // Suppression marks live outside the demand tables but hold the alarm in the same way, so they
    // are pruned by the same rule, down to dropping a vault whose set is empty.
    if (auto it = r.suppressed.find(local_id); it != r.suppressed.end()) {
      std::erase_if(it->second, [&](std::uint64_t a) { return !present.contains(a); });
      if (it->second.empty()) r.suppressed.erase(it);
    }
  });
}

void offer_cause(std::optional<state::Integrity>& slot, state::Integrity cause) {
  // The first cause stays. Within a sibling the machines run in the order suppression,
  // registry-digest, registry-stream, totals, pages, so an earlier one decides what the alarm
  // shows, and an earlier sibling goes before a later one.
  if (!slot) slot = std::move(cause);
}

// The sibling as the machines see it.
struct Sibling {
  std::uint64_t actor = 0;
  std::string device;
  std::uint64_t issued_at = 0;
  std::uint64_t gap = 0;
  // Points into the report passed to compare_sibling and is valid just for that call. It is null
  // when the sibling does not attest this vault; stream_machine, registry_stream, totals and pages
  // dereference it unchecked and so run only behind the null test there.
  const hb::AttestationRecord* entry = nullptr;  // its record of this vault
};

DemandSubject subject_of(const LegRun& run, const Sibling& s) {
  // The subject holds views and a reference into `run` and `s`, so it must not outlive either of
  // them.
  return DemandSubject{run.local_id, run.vault, s.actor, s.device};
}

state::Integrity cause_of(std::uint32_t kind, const Sibling& s, std::uint64_t missing = 0) {
  // `missing` is dropped for kinds other than withheld frames, so those causes carry the value 0.
  return state::Integrity{kind, kind == state::kWithheldFrames ? missing : 0, s.device};
}

// ---- The machines ----

Result<void> suppression(state::SyncState& state, LegRun& run, const Sibling& s,
                         const hb::HeartbeatFrame& report) {
  // The mark means that this sibling's silence was already reported. It is read first because both
  // the "not heard" path below and the later clearing depend on it.
  auto armed = with_record(state, [&](state::HeartbeatRecord& r) {
    auto it = r.suppressed.find(run.local_id);
    return it != r.suppressed.end() && it->second.contains(s.actor);
  });
  if (!armed) return std::unexpected(armed.error());
  // A sibling that read the device list after this device's attestation
  // was stored must have heard it.
  if (s.gap > hb::COMPARISON_WINDOW_S || !run.own || !report.marker ||
      *report.marker < run.own->second)
    return {};
  // A pair with a later time than our last attestation counts as heard too. With our issued_at at
  // 5000, a pair of our actor and 5000 or 5010 passes, while 4990 shows that the sibling still saw
  // an older attestation.
  const bool heard = std::any_of(report.pairs.begin(), report.pairs.end(), [&](const auto& p) {
    return p.first == run.own_actor && p.second >= run.own->first;
  });
  // Being heard again takes the mark away, so a later silence is reported anew. The early return
  // above leaves the mark as it was, since an old report or a marker below our put_seq proves
  // nothing either way.
  if (heard) {
    return with_record(state, [&](state::HeartbeatRecord& r) {
      auto it = r.suppressed.find(run.local_id);
      if (it == r.suppressed.end()) return;
      it->second.erase(s.actor);
      if (it->second.empty()) r.suppressed.erase(it);
    });
  }
  // A repeated silence records no new cause. The alarm raised the first time still stays up,
  // because the mark makes any_demand true and settle_alarm then does not clear it.
  if (*armed) return {};
  log::warn(kTarget, "the heartbeat-suppression leg caught the relay",
            {{"local_id", run.local_id},
             {"vault", nolvi::text::hex_lower(run.vault)},
             {"sibling_actor", s.actor},
             {"device", s.device},
             {"arm", "HiddenSlot"}});
  auto inserted = with_record(
      state, [&](state::HeartbeatRecord& r) { r.suppressed[run.local_id].insert(s.actor); });
  if (!inserted) return inserted;
  // This cause goes straight to the slot without gate_verdict: this device's failed pages do not
  // bar it, and a single miss is enough.
  offer_cause(run.cause, cause_of(state::kHeartbeatSuppressed, s));
  return {};
}

Result<void> registry_digest(state::SyncState& state, LegRun& run, const Sibling& s) {
  constexpr std::size_t table = state::kRegistryDigestDemands;
  // When the sibling does not report the vault, or this device has no digest kept for it, the
  // match keeps its default and still goes through demand_strike, so a standing demand is stepped
  // and not forgotten.
  hb::RegistryMatch match;
  if (s.entry && run.registry) {
    match = hb::registry_match(
        hb::RegistryRecord{run.registry->registry_digest, run.registry->registry_clock}, *s.entry,
        s.issued_at, run.now);
  }
  auto prev = demand_of<hb::StrikeRecord>(state, table, run.local_id, s.actor);
  if (!prev) return std::unexpected(prev.error());
  const hb::StrikeOutcome out =
      hb::demand_strike(match, *prev, run.digest_mark, hb::Subject{run.vault, s.actor});
  const DemandSubject who = subject_of(run, s);
  // The demand ends with its verdict, so a further mismatch has to arm a new one and count from
  // the start. As with suppression, the cause is offered without passing the failed-pages gate.
  if (out.fired) {
    offer_cause(run.cause, cause_of(state::kRegistryDiverged, s));
    return remove_demand(state, table, run.local_id, s.actor);
  }
  if (!out.record) {
    if (*prev) log_demand_transition(who, "registry-digest", "satisfied", 0);
    return remove_demand(state, table, run.local_id, s.actor);
  }
  // Only changes are logged. Going from no record to one logs "armed", strikes from 1 to 2 log
  // "incremented" with 2, and a round that leaves them at 1 stores the record silently.
  if (!*prev) {
    log_demand_transition(who, "registry-digest", "armed", 0);
  } else if (out.record->strikes > (*prev)->strikes) {
    log_demand_transition(who, "registry-digest", "incremented", out.record->strikes);
  }
  return store_demand(state, table, run.local_id, s.actor, *out.record);
}

// The registry-stream and totals machines share their step; `leg` names
// the machine in the barred-verdict log.
Result<void> stream_machine(state::SyncState& state, LegRun& run, const Sibling& s,
                            std::size_t table, std::string_view machine, std::string_view leg,
                            const hb::Counts& ours, const hb::Counts& wanted, bool lapse_unhears) {
  auto prev = demand_of<hb::Demand>(state, table, run.local_id, s.actor);
  if (!prev) return std::unexpected(prev.error());
  // `wanted` is the map the demand is about, while the sibling's side_counts are passed along in
  // both uses: for registry-stream the two are the same map, for totals they differ.
  const hb::DemandOutcome out =
      hb::demand_step(*prev, ours, wanted, s.entry->side_counts, s.issued_at, run.now,
                      run.stream_mark, run.own_actor, hb::Subject{run.vault, s.actor});
  const DemandSubject who = subject_of(run, s);
  using Kind = hb::DemandOutcome::Kind;
  switch (out.kind) {
    case Kind::Lapsed:
      if (*prev) log_demand_transition(who, machine, "lapsed", 0);
      // The totals machine runs only when the clocks are equal, where compare_sibling has not
      // cleared every_heard, so it must do so itself to keep a lapse from reading as agreement.
      // For registry-stream the clocks differ and the flag is already false.
      if (lapse_unhears) run.every_heard = false;
      return remove_demand(state, table, run.local_id, s.actor);
    case Kind::Satisfied:
      if (*prev) log_demand_transition(who, machine, "satisfied", 0);
      return remove_demand(state, table, run.local_id, s.actor);
    case Kind::Open:
      if (!*prev) {
        log_demand_transition(who, machine, "armed", 0);
      } else if (out.demand->strikes > (*prev)->strikes) {
        log_demand_transition(who, machine, "incremented", out.demand->strikes);
      }
      return store_demand(state, table, run.local_id, s.actor, *out.demand);
    case Kind::Fired: {
      // The demand is removed before the gate, so a barred verdict loses its count as well and has
      // to be reached again from a fresh demand. If the removal fails, no cause is recorded.
      if (auto removed = remove_demand(state, table, run.local_id, s.actor); !removed)
        return removed;
      const bool barred = gate_verdict(who, cause_of(state::kWithheldFrames, s, out.missing),
                                       run.local_failures, leg, run.cause);
      if (barred && lapse_unhears) run.every_heard = false;
      return {};
    }
  }
  return {};
}

Result<void> registry_stream(state::SyncState& state, LegRun& run, const Sibling& s,
                             bool clocks_equal) {
  const hb::Counts& ours = run.ours.side_counts;
  const hb::Counts& theirs = s.entry->side_counts;
  // An actor missing on our side counts as 0. With ours {A:5}, theirs {A:5, B:2} is ahead because
  // 2 > 0, while theirs {A:4} is not, as the sibling then holds nothing we lack.
  const bool ahead = std::any_of(theirs.begin(), theirs.end(), [&](const auto& kv) {
    auto it = ours.find(kv.first);
    return kv.second > (it == ours.end() ? 0 : it->second);
  });
  if (clocks_equal || !ahead) {
    auto prev = demand_of<hb::Demand>(state, state::kRegistryStreamDemands, run.local_id, s.actor);
    if (!prev) return std::unexpected(prev.error());
    // Once the sibling is no longer ahead there is nothing left to wait for, so the demand is
    // settled here without a demand_step.
    if (*prev) log_demand_transition(subject_of(run, s), "registry-stream", "satisfied", 0);
    return remove_demand(state, state::kRegistryStreamDemands, run.local_id, s.actor);
  }
  return stream_machine(state, run, s, state::kRegistryStreamDemands, "registry-stream",
                        "registry-stream", ours, theirs, false);
}

Result<void> totals(state::SyncState& state, LegRun& run, const Sibling& s, bool clocks_equal) {
  // Totals are compared only at equal side counts. While these differ, a standing totals demand is
  // neither counted nor removed, and through any_demand it keeps the alarm from clearing.
  if (!clocks_equal) return {};
  return stream_machine(state, run, s, state::kTotalsDemands, "totals", "diff-demand",
                        run.ours.totals, s.entry->totals, true);
}

Result<void> pages(state::SyncState& state, LegRun& run, const Sibling& s, bool clocks_equal) {
  constexpr std::size_t table = state::kPagesDemands;
  const state::PageSummary current = page_summary(run.ours);
  const state::PageSummary theirs = page_summary(*s.entry);
  auto record_of = [](const state::PageSummary& p) {
    return hb::StateRecord{p.total, p.pages_digest, p.claim_seq, p.registry_clock, p.page_claim};
  };
  // Our current summary first, then the published ones, oldest first.
  std::vector<hb::StateRecord> ours{record_of(current)};
  // The sibling may have attested against an earlier state of ours, so its summary is checked
  // against our kept ones too. With three published summaries the list has four records: the
  // current one, then the oldest to the newest.
  for (const auto& p : run.published) ours.push_back(record_of(p));
  const bool fresh = s.gap <= hb::COMPARISON_WINDOW_S;
  const hb::DigestVerdict verdict = hb::digest_verdict(record_of(theirs), ours, fresh);
  // This takes more than the verdict code: a report inside the window, equal side counts,
  // different totals, and a page claim on both sides.
  const bool both_claimed = verdict.code == 4 && fresh && clocks_equal &&
                            current.total != theirs.total && current.page_claim &&
                            theirs.page_claim;

  auto prev = demand_of<hb::Suspicion>(state, table, run.local_id, s.actor);
  if (!prev) return std::unexpected(prev.error());
  // A suspicion that meets this verdict again is unresolved, so the run must not count as one in
  // which everybody agreed.
  if (verdict.code == 4 && *prev) run.every_heard = false;
  const hb::SuspicionOutcome out = hb::suspicion_step(
      *prev, verdict, both_claimed, run.ours.side_counts, hb::Subject{run.vault, s.actor});
  const DemandSubject who = subject_of(run, s);
  // Unlike the stream machines, a fired pages verdict keeps a record. It holds the alarm through
  // any_demand in later rounds, until suspicion_step returns no record for this sibling.
  if (out.fired) {
    const bool barred = gate_verdict(who, cause_of(state::kPagesDiverged, s), run.local_failures,
                                     "pages", run.cause);
    if (barred) run.every_heard = false;
    // An unbarred verdict stands until the summaries agree again; a barred
    // one counts again at the next comparison.
    return store_demand(state, table, run.local_id, s.actor,
                        hb::Suspicion{run.ours.side_counts, 3, 0, !barred});
  }
  if (!out.record) {
    if (out.event == hb::Event::Lapsed) {
      log_demand_transition(who, "pages", "lapsed", 0);
    } else if (*prev) {
      log_demand_transition(who, "pages", "satisfied", 0);
    }
    return remove_demand(state, table, run.local_id, s.actor);
  }
  if (!*prev) {
    log_demand_transition(who, "pages", "armed", 0);
  } else if (out.record->strikes > (*prev)->strikes) {
    log_demand_transition(who, "pages", "incremented", out.record->strikes);
  }
  return store_demand(state, table, run.local_id, s.actor, *out.record);
}

Result<bool> any_demand(state::SyncState& state, std::string_view local_id) {
  return with_record(state, [&](state::HeartbeatRecord& r) {
    // Only the presence of the vault's key is tested. This holds because remove_demand,
    // prune_departed and suppression drop a vault as soon as its last sibling goes; an empty map
    // left behind would block the clearing for good.
    for (const auto& table : r.demands)
      if (table.contains(local_id)) return true;
    return r.suppressed.contains(local_id);
  });
}

std::uint64_t times_1000(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping: 5 gives 5000, and anything above 18446744073709551 gives the
  // largest 64-bit value.
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

}  // namespace

std::string device_display_name(std::uint64_t actor, std::string_view label) {
  // The label is trimmed just for the test and returned as it came. A label of spaces falls
  // through to the actor, so 255 is shown as 00000000000000ff.
  if (!text::trim_white_space(label).empty()) return std::string(label);
  return fmt::format("{:016x}", actor);
}

std::string cause_debug_form(const state::Integrity& cause) {
  switch (cause.kind) {
    case state::kWithheldFrames:
      // The doubled braces print as single ones: a count of 3 gives "WithheldFrames {
      // missing_count: 3 }".
      return fmt::format("WithheldFrames {{ missing_count: {} }}", cause.value);
    case state::kRegistryDiverged: return "RegistryDiverged";
    case state::kPagesDiverged: return "PagesDiverged";
    case state::kHeartbeatSuppressed: return "HeartbeatSuppressed";
  }
  // The kind is a plain number, so a value outside the four cases can arrive and is still printed.
  return fmt::format("Unknown({})", cause.kind);
}

void log_demand_transition(const DemandSubject& subject, std::string_view machine,
                           std::string_view transition, std::uint32_t rounds) {
  log::warn(kTarget, "a fork-detection demand changed state",
            {{"local_id", subject.local_id},
             {"vault", nolvi::text::hex_lower(subject.vault)},
             {"sibling_actor", subject.sibling_actor},
             {"device", subject.device},
             {"machine", machine},
             {"transition", transition},
             {"rounds_completed", transition == "incremented" ? rounds : 0u}});
}

bool gate_verdict(const DemandSubject& subject, const state::Integrity& cause,
                  std::uint64_t local_failures, std::string_view leg,
                  std::optional<state::Integrity>& slot) {
  // False means not barred, not that this cause was kept: an earlier one in the slot stays. With
  // even one failed page, the disagreement may come from this device's own missing work, so the
  // slot is left alone.
  if (local_failures == 0) {
    offer_cause(slot, cause);
    return false;
  }
  log::warn(kTarget, "a relay verdict is barred by this device's own undone work",
            {{"local_id", subject.local_id},
             {"vault", nolvi::text::hex_lower(subject.vault)},
             {"sibling_actor", subject.sibling_actor},
             {"device", subject.device},
             {"cause", cause_debug_form(cause)},
             {"local_failures", local_failures},
             {"leg", leg}});
  return true;
}

Result<void> compare_sibling(state::SyncState& state, LegRun& run, std::uint64_t actor,
                             std::string_view label, const hb::HeartbeatFrame& report) {
  Sibling s;
  s.actor = actor;
  s.device = device_display_name(actor, label);
  s.issued_at = report.issued_s;
  // The distance is taken in either direction, as a sibling's clock may run ahead. With now at
  // 1000 and an attestation from 1060 the gap is 60, where a plain unsigned subtraction would wrap
  // to a huge number.
  s.gap = run.now > report.issued_s ? run.now - report.issued_s : report.issued_s - run.now;
  for (const auto& v : report.vaults) {
    if (v.vault == run.vault) {  // the first entry of a vault counts
      s.entry = &v;
      break;
    }
  }
  // These two run even without an entry for the vault, since suppression reads only the report's
  // pairs and marker, and registry_digest handles the null entry.
  if (auto r = suppression(state, run, s, report); !r) return r;
  if (auto r = registry_digest(state, run, s); !r) return r;
  if (s.entry) {
    const bool clocks_equal = s.entry->side_counts == run.ours.side_counts;
    // Different side counts mean that one side has yet to catch up, which is no fault but rules
    // out clearing the alarm in this run.
    if (!clocks_equal) run.every_heard = false;
    if (auto r = registry_stream(state, run, s, clocks_equal); !r) return r;
    if (auto r = totals(state, run, s, clocks_equal); !r) return r;
    if (auto r = pages(state, run, s, clocks_equal); !r) return r;
  }
  // Reached only when all the machines succeeded. An error above ends the whole run in
  // classify_siblings before the alarm is settled.
  run.processed_any = true;
  return {};
}

Result<forkcheck::LocalView> fork_local_view(db::SyncDb& db, state::SyncState& state) {
  auto entries = state.heartbeat_entries();
  if (!entries) return std::unexpected(entries.error());
  forkcheck::LocalView view;
  for (const auto& [id, entry] : *entries) {
    auto resolved = db.vault_id(id);
    if (!resolved) return std::unexpected(resolved.error());
    // A vault whose local id no longer resolves is left out of the view and is no error.
    if (*resolved) view.emplace(**resolved, entry);
  }
  return view;
}

Result<void> settle_alarm(state::SyncState& state, const LegRun& run) {
  // The vault's alarm set to `to`; whether it held something else before.
  auto swap_alarm = [&](const std::optional<state::Integrity>& to) -> Result<bool> {
    // The alarm lives in the sync entries under their own lock, apart from the heartbeat record.
    // The old and new values are compared and swapped under one hold, so the log below matches
    // what was replaced.
    auto entries = state.entries.lock();
    if (entries.poisoned()) return std::unexpected(state::lock_poisoned_error());
    auto& entry = (*entries)[run.local_id];
    const bool changed = entry.integrity != to;
    entry.integrity = to;
    return changed;
  };
  // A cause replaces whatever alarm stood, also one of another kind or device. The same cause in a
  // later round changes nothing and is not logged again.
  if (run.cause) {
    auto changed = swap_alarm(run.cause);
    if (!changed) return std::unexpected(changed.error());
    if (*changed) {
      const state::Integrity& c = *run.cause;
      log::warn(kTarget, hb::ALARM_TEXT,
                {{"local_id", run.local_id},
                 {"vault", nolvi::text::hex_lower(run.vault)},
                 {"device", c.text},
                 {"cause", cause_debug_form(c)},
                 {"missing_count",
                  c.kind == state::kWithheldFrames ? fmt::format("{}", c.value) : "none"}});
    }
    return {};
  }
  // Silence is no proof of agreement: when no sibling's attestation could be opened, processed_any
  // is false and a standing alarm stays.
  if (!run.processed_any || !run.every_heard) return {};
  auto standing = any_demand(state, run.local_id);
  if (!standing) return std::unexpected(standing.error());
  if (*standing) return {};
  auto had = swap_alarm(std::nullopt);
  if (!had) return std::unexpected(had.error());
  if (*had) {
    log::warn(kTarget, "the integrity alarm CLEARED: every sibling is heard and no demand stands",
              {{"local_id", run.local_id}, {"vault", nolvi::text::hex_lower(run.vault)}});
  }
  return {};
}

Result<relay_client::DevicesResponse> list_devices_with_refresh(
    relay_client::SharedRelayClient& relay, kernel::account::AccountStore& store) {
  return account::session::retry_after_refresh<relay_client::DevicesResponse>(
      relay, store, [&]() -> Result<relay_client::DevicesResponse> {
        // The guard lives inside the callback, so the client is unlocked between the first attempt
        // and the second, while the session is refreshed.
        auto guard = run::session::lock_relay_client(relay);
        if (!guard) return std::unexpected(guard.error());
        return relay_client::list_devices(**guard);
      });
}

Result<void> classify_siblings(relay_client::SharedRelayClient& relay, db::SyncDb& db,
                               kernel::account::AccountStore& store, state::SyncState& state,
                               const sync_protocol::Key& attestation_key, std::string_view local_id,
                               bool stream_mark, bool digest_mark, std::uint64_t now) {
  auto actor = store.device_actor_id();
  if (!actor) return std::unexpected(actor.error());
  auto vault = db.vault_id(local_id);
  if (!vault) return std::unexpected(vault.error());
  // A vault without a sync id, or below without an attested entry of its own, has nothing to
  // compare, so the run ends without touching any demand or the alarm.
  if (!*vault) return {};
  auto entries = state.heartbeat_entries();
  if (!entries) return std::unexpected(entries.error());
  auto mine = std::find_if(entries->begin(), entries->end(),
                           [&](const auto& e) { return e.first == local_id; });
  if (mine == entries->end()) return {};

  LegRun run;
  run.local_id = std::string(local_id);
  run.vault = **vault;
  run.own_actor = *actor;
  run.stream_mark = stream_mark;
  run.digest_mark = digest_mark;
  run.now = now;
  run.ours = mine->second;
  auto published = with_record(state, [&](state::HeartbeatRecord& r) {
    auto it = r.published_summaries.find(local_id);
    return it == r.published_summaries.end() ? std::vector<state::PageSummary>{} : it->second;
  });
  if (!published) return std::unexpected(published.error());
  run.published = std::move(*published);

  auto listing = list_devices_with_refresh(relay, store);
  if (!listing) {
    // Said out loud: a relay that never lets the list be read would
    // otherwise turn fork detection off without a trace.
    log::warn(kTarget,
              "heartbeat could not read the device list; fork detection skipped this round",
              {{"local_id", local_id}, {"error", listing.error().message()}});
    return {};
  }
  auto failures = db.failed_pages(local_id);
  if (!failures) return std::unexpected(failures.error());
  run.local_failures = failures->size();

  // The fork check over every vault this device attests.
  std::vector<forkcheck::DeviceEntry> devices;
  devices.reserve(listing->devices.size());
  for (const auto& d : listing->devices) {
    forkcheck::DeviceEntry e;
    e.actor = d.actor;
    e.name = d.label;
    if (d.attest) e.attestation = sync_protocol::Bytes(d.attest->begin(), d.attest->end());
    e.last_seen_s = d.last_seen_s;
    devices.push_back(std::move(e));
  }
  auto view = fork_local_view(db, state);
  if (!view) return std::unexpected(view.error());
  {
    // The check runs before the slot's lock is taken, so the lock is held just for the swap, and a
    // poisoned lock leaves the previous verdict in place.
    state::ForkCheck verdict{
        0, times_1000(now),
        forkcheck::run_fork_check(*actor, devices, &attestation_key, *view, now)};
    auto slot = state.fork_check.lock();
    if (slot.poisoned()) return std::unexpected(state::lock_poisoned_error());
    *slot = std::move(verdict);
  }

  // Built from all listed devices, including those whose attestation is absent or does not open.
  // Such a sibling keeps its demands; only leaving the list drops them.
  std::set<std::uint64_t> present;
  for (const auto& d : devices) present.insert(d.actor);
  if (auto pruned = prune_departed(state, local_id, present); !pruned) return pruned;

  // Both values are copied under one lock so that they belong to the same moment. Before the first
  // publication `run.own` stays empty, and suppression then decides nothing.
  auto kept = with_record(state, [&](state::HeartbeatRecord& r) {
    std::pair<std::optional<state::RegistryDigestRecord>,
              std::optional<std::pair<std::uint64_t, std::uint64_t>>>
        out;
    if (auto it = r.registry_digests.find(local_id); it != r.registry_digests.end())
      out.first = it->second;
    if (r.published_attestation)
      out.second = std::pair(r.published_attestation->issued_at, r.published_attestation->put_seq);
    return out;
  });
  if (!kept) return std::unexpected(kept.error());
  run.registry = std::move(kept->first);
  run.own = kept->second;

  state::HeardSiblings heard{listing->read_seq, {}};
  constexpr std::size_t kHeardLimit = 32;
  for (const auto& d : devices) {
    if (d.actor == *actor) continue;
    auto report = forkcheck::open_attestation(attestation_key, d);
    if (!report) continue;
    // The limit bounds only the remembered list. With 40 siblings that open, 32 are remembered in
    // listing order and all 40 are compared.
    if (heard.heard.size() < kHeardLimit) heard.heard.emplace_back(d.actor, report->issued_s);
    if (auto r = compare_sibling(state, run, d.actor, d.name, *report); !r) return r;
  }
  auto stored =
      with_record(state, [&](state::HeartbeatRecord& r) { r.heard_siblings = std::move(heard); });
  if (!stored) return stored;
  // Must come last, since the cause and the flags in `run` are complete only after the loop over
  // the siblings.
  return settle_alarm(state, run);
}

}  // namespace nolvi::features::sync::drive::heartbeat
