// The relay client's address, read under its lock.

#include "client/features/sync/seat/seat.hpp"

namespace nolvi::features::sync::seat {

Result<std::string> relay_client(relay_client::SharedRelayClient& relay) {
  auto guard = relay.lock();
  if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
  return guard->relay;
}

}  // namespace nolvi::features::sync::seat
