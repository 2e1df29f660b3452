#pragma once

// A device's own endpoints: its registration with the relay and the
// attestation it puts there.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/features/sync/relay_client/pipeline.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::relay_client {

// ---- Devices: registration and attestation ------------------------------------
//
//   auto guard = relay.lock();
//   auto registered = relay_client::register_device(*guard, actor, "laptop", account_write);
//   guard = {};
//   auto seq = relay_client::put_device_attestation(relay, attestation, account_write);

// The largest attestation the relay keeps.
inline constexpr std::size_t kAttestLimit = 32 * 1024;

// {"put_seq":n}: the relay's sequence number of the stored attestation.
struct PutAttestResponse {
  std::uint64_t put_seq = 0;
  static std::optional<PutAttestResponse> from_body(std::string_view body);
};

// "POST /devices" with {"actor_id":…,"label":…}, inside the caller's hold
// of the lock. A device already registered (409) counts as registered; a
// 403 that is not an account-write refusal or a suspension is the device
// limit (DeviceLimitReached).
Result<void> register_device(RelayClient& client, std::uint64_t actor, std::string_view label,
                             const sync_protocol::Key& account_write);

// "PUT /devices/attest" with the attestation bytes as they are: the
// relay's put_seq. Takes the relay-client lock itself. More than
// kAttestLimit bytes fail with AttestOversize before anything is sent, as
// does the relay's 413.
Result<std::uint64_t> put_device_attestation(SharedRelayClient& relay,
                                             std::span<const std::uint8_t> attestation,
                                             const sync_protocol::Key& account_write);

}  // namespace nolvi::features::sync::relay_client
