// The vault reset and the new vault identity, which this build refuses.

#include "client/features/sync/drive/onboarding/onboarding.hpp"

namespace nolvi::features::sync::onboarding {

Result<void> reset_vault_key(const sync_protocol::Key&, std::string_view,
                             const std::filesystem::path&) {
  return std::unexpected(CommandError::sync("resetting a vault is not available in this build"));
}

Result<void> new_vault_identity(const sync_protocol::Key&, std::string_view,
                                const std::filesystem::path&) {
  return std::unexpected(CommandError::sync("a new vault identity is not available in this build"));
}

}  // namespace nolvi::features::sync::onboarding
