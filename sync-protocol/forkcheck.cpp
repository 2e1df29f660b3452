/*
 * Turns the relay's device list into one status per sibling and picks this device's own name out
 * of the same list. Each sibling's attestation is opened and decoded, then its per-vault totals
 * are compared with the local ones in both directions to give a single standing. An attestation
 * that can't be read leaves the defaults in place, so one bad entry doesn't stop the rest.
 */
#include "sync-protocol/forkcheck.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "sync-protocol/seal.hpp"
#include "text/text.hpp"

namespace nolvi::sync_protocol::forkcheck {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? u64_max : out;
}

enum class VaultVerdict : std::uint8_t { SiblingAhead, DeviceAhead, Level, OnlySibling, OnlyLocal };

// A vault known to one side only sets neither flag, so if there are no others the result is
// NoCommonVault. One vault where the sibling is ahead outweighs the rest.
Standing standing_of(const heartbeat::HeartbeatFrame& frame, const LocalView& local) {
  std::map<VaultId, const heartbeat::AttestationRecord*> attested;
  // A vault listed twice counts by its later record, as a repeated key does
  // everywhere in the encoding.
  for (const auto& record : frame.vaults) attested.insert_or_assign(record.vault, &record);
  std::set<VaultId> vaults;
  for (const auto& [vault, record] : attested) vaults.insert(vault);
  for (const auto& [vault, record] : local) vaults.insert(vault);

  bool any_ahead = false, any_common = false;
  for (const auto& vault : vaults) {
    auto theirs = attested.find(vault);
    auto ours = local.find(vault);
    VaultVerdict verdict;
    if (theirs == attested.end()) {
      verdict = VaultVerdict::OnlyLocal;
    } else if (ours == local.end()) {
      // The sibling's lead is tested first, so diverged vaults count as SiblingAhead: ours {1:5,
      // 2:3} against theirs {1:4, 2:4} lacks one seq of actor 2, although we lead on actor 1.
      verdict = VaultVerdict::OnlySibling;
    } else if (sum_counts(missing_counts(ours->second.totals, theirs->second->totals)) > 0) {
      verdict = VaultVerdict::SiblingAhead;
    } else if (sum_counts(missing_counts(theirs->second->totals, ours->second.totals)) > 0) {
      verdict = VaultVerdict::DeviceAhead;
    } else {
      verdict = VaultVerdict::Level;
    }
    any_ahead |= verdict == VaultVerdict::SiblingAhead;
    any_common |= verdict == VaultVerdict::Level || verdict == VaultVerdict::DeviceAhead;
  }
  if (any_ahead) return Standing::SiblingAhead;
  return any_common ? Standing::NotAhead : Standing::NoCommonVault;
}

}  // namespace

std::uint64_t sum_counts(const Counts& counts) {
  std::uint64_t sum = 0;
  for (const auto& [actor, n] : counts) {
    // On overflow the builtin stores the wrapped sum, so the maximum is returned in its place.
    if (__builtin_add_overflow(sum, n, &sum)) return u64_max;
  }
  return sum;
}

Counts missing_counts_excluding(const Counts& a, const Counts& b,
                                std::optional<std::uint64_t> excluded) {
  Counts out;
  for (const auto& [actor, theirs] : b) {
    if (excluded && actor == *excluded) continue;
    auto it = a.find(actor);
    std::uint64_t ours = it == a.end() ? 0 : it->second;
    // The strict test keeps the unsigned subtraction from wrapping and leaves out zero entries.
    if (theirs > ours) out.emplace_hint(out.end(), actor, theirs - ours);
  }
  return out;
}

std::optional<heartbeat::HeartbeatFrame> open_attestation(const Key& attest_key,
                                                          const DeviceEntry& entry) {
  // Must precede the copy and the subspan, which would run past the end of a shorter buffer.
  if (!entry.attestation || entry.attestation->size() < std::tuple_size_v<Nonce>)
    return std::nullopt;
  ByteView bytes(*entry.attestation);
  Nonce nonce;
  std::copy_n(bytes.begin(), nonce.size(), nonce.begin());
  auto plain = seal::open_attestation(attest_key, nonce, entry.actor, bytes.subspan(nonce.size()));
  if (!plain) return std::nullopt;
  auto frame = heartbeat::decode_heartbeat(*plain);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

ForkCheckResult run_fork_check(std::uint64_t own_actor, std::span<const DeviceEntry> devices,
                               const Key* attest_key, const LocalView& local, std::uint64_t now_s) {
  ForkCheckResult result;
  for (const auto& entry : devices) {
    if (entry.actor == own_actor) {
      // A blank name leaves own_name as it was; the trimming serves the test only, and the name is
      // stored as given.
      if (!text::trim_white_space(entry.name).empty()) result.own_name = entry.name;
      continue;
    }
    SiblingStatus status;
    status.last_seen_ms = saturating_mul(entry.last_seen_s, 1000);
    status.actor_text = fmt::format("{:016x}", entry.actor);
    status.name = entry.name;
    std::optional<heartbeat::HeartbeatFrame> frame;
    // Without a key every sibling is reported unattested.
    if (attest_key != nullptr) frame = open_attestation(*attest_key, entry);
    if (frame) {
      status.attested = true;
      status.issued_s = frame->issued_s;
      status.standing = standing_of(*frame, local);
      // The first test guards the subtraction: a frame issued after now_s would wrap to a huge
      // age. An age of 2,591,999 is still fresh, 2,592,000 is stale.
      status.stale = now_s > frame->issued_s && now_s - frame->issued_s > STALE_AFTER_S;
    }
    result.siblings.push_back(std::move(status));
  }
  return result;
}

}  // namespace nolvi::sync_protocol::forkcheck
