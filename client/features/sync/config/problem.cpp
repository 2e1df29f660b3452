/*
 * Runs the configured relay address through the relay client's own parser and turns a refusal into
 * a sentence to show; the parsed origin itself is dropped.
 */
#include "client/error/error_enums.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/relay_client/client.hpp"

namespace nolvi::features::sync::config {

std::optional<std::string> relay_url_problem(const SyncConfig& config) {
  if (!config.relay_url) return std::nullopt;
  auto origin = relay_client::relay_origin(*config.relay_url);
  if (origin) return std::nullopt;
  const CommandError& error = origin.error();
  if (error.kind() == CommandError::Kind::RelayAddressInvalid) {
    if (const auto* reason = error.field("reason")) {
      if (const auto* problem = std::get_if<RelayAddressProblem>(reason)) {
        // The enum value is the index into the sentence table, so the two must keep the same
        // order.
        return std::string(
            EnumWords<RelayAddressProblem>::sentence[static_cast<std::size_t>(*problem)]);
      }
    }
  }
  // Also reached when an invalid-address error carries no reason of the expected type.
  return error.message();
}

}  // namespace nolvi::features::sync::config
