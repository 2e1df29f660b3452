// The probe of the relay's "/health" that moves the reachability.

#include "client/features/sync/reachability/reachability.hpp"

namespace nolvi::features::sync::reachability {

Result<std::uint8_t> probe_health(relay_client::SharedRelayClient& relay,
                                  relay_client::Reachability& reachability) {
  // This value stands when no attempt brings an answer.
  Probe outcome = Probe::NoAnswer;
  {
    // The lock covers the request and is released before the shared value is updated.
    auto guard = relay.lock();
    if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
    // Status and body do not matter: only whether the relay itself answered.
    auto answer = relay_client::run_attempts(
        *guard, relay_client::ops::kProbeHealth, relay_client::ProtocolCheck::None,
        [](const relay_client::RelayClient& c) {
          relay_client::Request r = relay_client::begin_get(
              c, relay_client::ops::kProbeHealth, relay_client::join_relay_url(c.relay, "/health"));
          r.body_limit = std::nullopt;
          return r;
        },
        [](relay_client::RelayClient&, relay_client::Answer&) {
          // No answer is judged a failure here, so even an error status counts as the relay's when
          // it carries the header.
          return std::optional<relay_client::RelayFailure>();
        });
    if (answer)
      outcome = answer->header("nolvi-relay") ? Probe::RelayAnswered : Probe::OtherAnswered;
  }
  // The rule may run again if another thread changes the value meanwhile. If the value turns from
  // unknown to offline during a probe without an answer, the result stays offline instead of
  // becoming relay-unreachable.
  return reachability::update(reachability, [outcome](std::uint8_t current) {
    return reachability::after_probe(current, outcome);
  });
}

}  // namespace nolvi::features::sync::reachability
