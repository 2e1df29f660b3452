// The probe of the relay's "/health" that moves the reachability.

#include "client/features/sync/reachability/reachability.hpp"

namespace nolvi::features::sync::reachability {

Result<std::uint8_t> probe_health(client::SharedRelayClient& relay,
                                  client::Reachability& reachability) {
  Probe outcome = Probe::NoAnswer;
  {
    auto guard = relay.lock();
    if (guard.poisoned()) return std::unexpected(client::lock_poisoned_error());
    // Status and body do not matter: only whether the relay itself answered.
    auto answer = client::run_attempts(
        *guard, client::ops::kProbeHealth, client::ProtocolCheck::None,
        [](const client::RelayClient& c) {
          client::Request r = client::begin_get(c, client::ops::kProbeHealth,
                                                client::join_relay_url(c.relay, "/health"));
          r.body_limit = std::nullopt;
          return r;
        },
        [](client::RelayClient&, client::Answer&) {
          return std::optional<client::RelayFailure>();
        });
    if (answer)
      outcome = answer->header("nolvi-relay") ? Probe::RelayAnswered : Probe::OtherAnswered;
  }
  return reachability::update(reachability, [outcome](std::uint8_t current) {
    return reachability::after_probe(current, outcome);
  });
}

}  // namespace nolvi::features::sync::reachability
