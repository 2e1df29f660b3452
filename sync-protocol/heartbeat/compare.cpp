/*
 * Judges a sibling's attestation in three separate legs that share one strike limit.
 * registry_match feeds demand_strike, demand_step works on counts alone, and digest_verdict feeds
 * suspicion_step. Nothing is stored here, so strikes add up only if the caller passes each
 * returned record back in.
 */
#include "sync-protocol/heartbeat/compare.hpp"

#include "sync-protocol/forkcheck.hpp"

namespace nolvi::sync_protocol::heartbeat {
namespace {

constexpr std::uint32_t FIRE_ABOVE = 2;

// The smaller value is subtracted from the larger because an unsigned difference would wrap below
// zero. A gap of exactly 86400 seconds is still compared, 86401 is not.
bool too_far_apart(std::uint64_t a, std::uint64_t b) {
  return (a > b ? a - b : b - a) > COMPARISON_WINDOW_S;
}

}  // namespace

std::string_view event_text(Event event) {
  switch (event) {
    case Event::None: return "";
    case Event::Armed: return "armed";
    case Event::Incremented: return "incremented";
    case Event::Satisfied: return "satisfied";
    case Event::Lapsed: return "lapsed";
    case Event::Fired: return "FIRED";
  }
  return "";
}

RegistryMatch registry_match(const std::optional<RegistryRecord>& local,
                             const AttestationRecord& sibling, std::uint64_t attested_s,
                             std::uint64_t now_s) {
  if (!local || too_far_apart(attested_s, now_s)) return {};
  // Digests are weighed only under equal counts; with unequal ones a differing digest would prove
  // nothing.
  if (local->counts != sibling.side_counts) return {};
  if (local->digest == sibling.side_digest) return {RegistryMatch::Kind::Match, {}, {}};
  return {RegistryMatch::Kind::Mismatch, sibling.side_counts, sibling.side_digest};
}

StrikeOutcome demand_strike(const RegistryMatch& match, const std::optional<StrikeRecord>& previous,
                            bool strike, const Subject& subject) {
  // NoComparison clears the record just as Match does, so one heartbeat without a comparison drops
  // the strikes gathered so far.
  if (match.kind != RegistryMatch::Kind::Mismatch) {
    return {std::nullopt, previous ? Event::Satisfied : Event::None, std::nullopt};
  }
  if (previous && strike) {
    std::uint32_t strikes = previous->strikes + 1;
    // Firing drops the record, so a mismatch that persists arms a new one at zero.
    if (strikes > FIRE_ABOVE) return {std::nullopt, Event::Fired, subject};
    return {StrikeRecord{match.counts, match.digest, strikes}, Event::Incremented, std::nullopt};
  }
  // Without a strike the count is carried over while counts and digest are refreshed. A first
  // mismatch starts at 0 even when strike is set.
  std::uint32_t strikes = previous ? previous->strikes : 0;
  return {StrikeRecord{match.counts, match.digest, strikes}, previous ? Event::None : Event::Armed,
          std::nullopt};
}

DemandOutcome demand_step(const std::optional<Demand>& previous, const Counts& own_counts,
                          const Counts& claimed, const Counts& compared, std::uint64_t sibling_s,
                          std::uint64_t against_s, bool strike, std::uint64_t own_actor,
                          const Subject& subject) {
  using Kind = DemandOutcome::Kind;
  if (too_far_apart(sibling_s, against_s))
    return {Kind::Lapsed, std::nullopt, Event::Lapsed, std::nullopt, 0};

  auto missing_against = [&](const Counts& theirs) {
    return forkcheck::sum_counts(
        forkcheck::missing_counts_excluding(own_counts, theirs, own_actor));
  };
  const std::uint64_t missing = missing_against(claimed);
  const Event satisfied = previous ? Event::Satisfied : Event::None;

  if (previous && previous->compared == compared) {
    if (missing == 0) return {Kind::Satisfied, std::nullopt, satisfied, std::nullopt, 0};
    if (!strike) return {Kind::Open, previous, Event::None, std::nullopt, 0};
    // The strike is judged on the claim stored when the demand opened, so counts the sibling has
    // claimed since then cannot add strikes.
    const std::uint64_t still_missing = missing_against(previous->claimed);
    if (still_missing == 0) return {Kind::Satisfied, std::nullopt, satisfied, std::nullopt, 0};
    if (previous->strikes + 1 > FIRE_ABOVE)
      return {Kind::Fired, std::nullopt, Event::Fired, subject, still_missing};
    Demand kept = *previous;
    kept.strikes += 1;
    return {Kind::Open, std::move(kept), Event::Incremented, std::nullopt, 0};
  }
  if (!previous && missing == 0)
    return {Kind::Satisfied, std::nullopt, Event::None, std::nullopt, 0};
  // A changed compared map starts the demand over with the new claim and no strikes.
  return {Kind::Open, Demand{claimed, compared, 0}, Event::Armed, std::nullopt, 0};
}

DigestVerdict digest_verdict(const StateRecord& own, std::span<const StateRecord> sibling,
                             bool enabled) {
  if (!enabled || sibling.empty() || sibling.front().map != own.map) return {4, 0};
  if (own.flag) {
    for (const auto& record : sibling) {
      if (!record.flag || record.map != own.map) continue;
      if (record.counter == own.counter) {
        if (record.digest != own.digest) return {0, record.second};
        continue;
      }
      // Second and counter must rise together. With own at counter 5, second 10, a record at
      // counter 4, second 12 gives 2, counter 6, second 8 gives 1, and counter 6, second 10 gives
      // 3.
      if (record.second >= own.second) {
        if (record.second == own.second) return {3, 0};
        if (record.counter < own.counter) return {2, 0};
      } else if (record.counter > own.counter) {
        return {1, 0};
      }
    }
  }
  // Differing digests give 5 here and not 0, because at least one of the two records lacks flag;
  // otherwise the loop would have returned.
  const StateRecord& latest = sibling.front();
  if (latest.counter == own.counter)
    return {static_cast<std::uint8_t>(latest.digest == own.digest ? 7 : 5), 0};
  return {4, 0};
}

SuspicionOutcome suspicion_step(const std::optional<Suspicion>& previous,
                                const DigestVerdict& verdict, bool reset, const Counts& current,
                                const Subject& subject) {
  if (verdict.code == 7)
    return {std::nullopt, previous ? Event::Satisfied : Event::None, std::nullopt};
  // A done record stays unchanged until verdict 7 removes it above.
  if (previous && previous->done) return {previous, Event::None, std::nullopt};
  if (verdict.code == 4) {
    if (!previous) return {};
    Suspicion kept = *previous;
    if (reset) {
      kept.idle_strikes = 0;
      return {std::move(kept), Event::None, std::nullopt};
    }
    // Only idle strikes grow here; the real strikes wait unchanged for the next comparison.
    kept.idle_strikes += 1;
    if (kept.idle_strikes > FIRE_ABOVE) return {std::nullopt, Event::Lapsed, std::nullopt};
    return {std::move(kept), Event::Incremented, std::nullopt};
  }
  if (!previous) {
    // Codes 0 to 3 count as the first strike at once, so the third such verdict under one map
    // fires. Code 5 only opens the record.
    return {Suspicion{current, verdict.code == 5 ? 0u : 1u, 0, false}, Event::Armed, std::nullopt};
  }
  // Strikes belong to one map: when it changes, counting restarts at 0. Code 5 then keeps the
  // count without adding to it.
  std::uint32_t strikes = previous->map == current ? previous->strikes : 0;
  if (verdict.code != 5) {
    strikes += 1;
    // Kept as done so one fork raises the alarm once.
    if (strikes > FIRE_ABOVE) return {Suspicion{current, strikes, 0, true}, Event::Fired, subject};
  }
  return {Suspicion{current, strikes, 0, false},
          verdict.code != 5 ? Event::Incremented : Event::None, std::nullopt};
}

}  // namespace nolvi::sync_protocol::heartbeat
