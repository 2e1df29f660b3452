#pragma once
// The attestation comparison steps with which the heartbeat raises or
// clears the integrity alarm, once per sibling and vault per heartbeat.
// Each step is a pure function: the heartbeat keeps the record a step
// returns and hands it back as the previous one next time. A strike count
// fires (or, for the pages leg's second count, lapses) on the third
// consecutive strike, never earlier.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sync-protocol/bytes.hpp"
#include "sync-protocol/heartbeat/frame.hpp"

namespace nolvi::sync_protocol::heartbeat {

// Sibling attestations further apart than this from the time they are
// compared against are not compared.
inline constexpr std::uint64_t COMPARISON_WINDOW_S = 86'400;

inline constexpr std::string_view ALARM_TEXT =
    "the integrity alarm FIRED: the vault is forked against a sibling";

// What a step did, for the heartbeat's log: "armed" (a record newly opened),
// "incremented" (a strike count grew), "satisfied" (a record that existed is
// no longer needed), "lapsed", or the alarm.
enum class Event : std::uint8_t { None, Armed, Incremented, Satisfied, Lapsed, Fired };
std::string_view event_text(Event event);  // "" for None, "FIRED" for Fired

// The vault and sibling a fired outcome carries.
struct Subject {
  VaultId vault{};
  std::uint64_t sibling = 0;
  friend bool operator==(const Subject&, const Subject&) = default;
};

// ---- registry-digest leg --------------------------------------------------------

struct RegistryRecord {
  Digest digest{};
  Counts counts;
};

struct RegistryMatch {
  enum class Kind : std::uint8_t { NoComparison = 0, Match = 1, Mismatch = 2 };
  Kind kind = Kind::NoComparison;
  // Mismatch: copies of the sibling's side counts and side digest.
  Counts counts;
  Digest digest{};
};

RegistryMatch registry_match(const std::optional<RegistryRecord>& local,
                             const AttestationRecord& sibling, std::uint64_t attested_s,
                             std::uint64_t now_s);

struct StrikeRecord {
  Counts counts;
  Digest digest{};
  std::uint32_t strikes = 0;
  friend bool operator==(const StrikeRecord&, const StrikeRecord&) = default;
};

struct StrikeOutcome {
  std::optional<StrikeRecord> record;  // what to track next time
  Event event = Event::None;
  std::optional<Subject> fired;
};

StrikeOutcome demand_strike(const RegistryMatch& match, const std::optional<StrikeRecord>& previous,
                            bool strike, const Subject& subject);

// ---- diff-demand leg ------------------------------------------------------------

struct Demand {
  Counts claimed;   // the sibling's claimed counts when the demand opened
  Counts compared;  // the map the demand was opened against
  std::uint32_t strikes = 0;
  friend bool operator==(const Demand&, const Demand&) = default;
};

struct DemandOutcome {
  enum class Kind : std::uint8_t { Lapsed, Satisfied, Open, Fired };
  Kind kind = Kind::Satisfied;
  std::optional<Demand> demand;  // Open: the demand to keep
  Event event = Event::None;
  std::optional<Subject> fired;
  std::uint64_t missing = 0;  // Fired: the missing sum
};

DemandOutcome demand_step(const std::optional<Demand>& previous, const Counts& own_counts,
                          const Counts& claimed, const Counts& compared, std::uint64_t sibling_s,
                          std::uint64_t against_s, bool strike, std::uint64_t own_actor,
                          const Subject& subject);

// ---- pages leg --------------------------------------------------------------------

// A device's registry state as the pages leg compares it.
struct StateRecord {
  std::uint64_t counter = 0;
  Digest digest{};
  std::uint64_t second = 0;
  Counts map;
  bool flag = false;
};

struct DigestVerdict {
  // 0 same counts, different states; 1, 2, 3 ordering findings; 4 no
  // comparison; 5 same counter, different digest; 7 in step.
  std::uint8_t code = 4;
  std::uint64_t second = 0;  // code 0: the deciding record's second counter
  friend bool operator==(const DigestVerdict&, const DigestVerdict&) = default;
};

// `sibling` holds the sibling's records, latest first.
DigestVerdict digest_verdict(const StateRecord& own, std::span<const StateRecord> sibling,
                             bool enabled);

struct Suspicion {
  Counts map;
  std::uint32_t strikes = 0;
  std::uint32_t idle_strikes = 0;  // consecutive verdicts without a comparison
  bool done = false;
  friend bool operator==(const Suspicion&, const Suspicion&) = default;
};

struct SuspicionOutcome {
  std::optional<Suspicion> record;
  Event event = Event::None;
  std::optional<Subject> fired;
};

SuspicionOutcome suspicion_step(const std::optional<Suspicion>& previous,
                                const DigestVerdict& verdict, bool reset, const Counts& current,
                                const Subject& subject);

}  // namespace nolvi::sync_protocol::heartbeat
