#include "client/features/sync/commands/commands.hpp"

namespace nolvi::features::sync::commands {

Result<void> set_relay_url(std::string_view) {
  // The sync worker owns the relay client and the [sync] section's address;
  // until it exists no relay change can complete a move.
  return std::unexpected(CommandError::sync("moving an account is not available in this build"));
}

}  // namespace nolvi::features::sync::commands
