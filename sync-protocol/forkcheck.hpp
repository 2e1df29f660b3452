#pragma once
// The fork check: reads the sibling devices' sealed attestations and tells,
// per sibling, whether it is attested, how old its attestation is, and
// whether it holds frames this device lacks.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sync-protocol/bytes.hpp"
#include "sync-protocol/heartbeat/frame.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::sync_protocol::forkcheck {

using heartbeat::Counts;

// Seconds after which an attestation counts as stale (30 days or more).
inline constexpr std::uint64_t STALE_AFTER_S = 2'591'999;

// Sum of the counts, saturating at 2^64 - 1.
std::uint64_t sum_counts(const Counts& counts);

// For every actor x of `b` with b[x] > a[x] (absent counts 0): x -> b[x] - a[x],
// the seqs `a` lacks; `excluded` is left out.
Counts missing_counts_excluding(const Counts& a, const Counts& b,
                                std::optional<std::uint64_t> excluded);
inline Counts missing_counts(const Counts& a, const Counts& b) {
  return missing_counts_excluding(a, b, std::nullopt);
}

// One device of the relay's device list.
struct DeviceEntry {
  std::uint64_t actor = 0;
  std::string name;
  std::optional<Bytes> attestation;  // 24-byte nonce, then the sealed heartbeat frame
  std::uint64_t last_seen_s = 0;
};

// This device's record of each vault it syncs (its totals are compared).
using LocalView = std::map<VaultId, heartbeat::AttestationRecord>;

enum class Standing : std::uint8_t { SiblingAhead, NotAhead, NoCommonVault };

struct SiblingStatus {
  std::uint64_t last_seen_ms = 0;
  bool attested = false;
  std::uint64_t issued_s = 0;
  std::string actor_text;  // 16 lowercase hex digits
  std::string name;
  bool stale = false;
  Standing standing = Standing::NoCommonVault;
  friend bool operator==(const SiblingStatus&, const SiblingStatus&) = default;
};

struct ForkCheckResult {
  std::vector<SiblingStatus> siblings;  // in device-list order
  std::optional<std::string> own_name;
};

// The sibling's heartbeat frame, or nothing when the entry has no
// attestation, it does not open under the attestation associated data of
// the entry's actor, or it does not decode.
std::optional<heartbeat::HeartbeatFrame> open_attestation(const Key& attest_key,
                                                          const DeviceEntry& entry);

// Never fails: a sibling whose attestation is missing or unreadable is
// reported unattested.
ForkCheckResult run_fork_check(std::uint64_t own_actor, std::span<const DeviceEntry> devices,
                               const Key* attest_key, const LocalView& local, std::uint64_t now_s);

}  // namespace nolvi::sync_protocol::forkcheck
