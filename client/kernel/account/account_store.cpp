// The account store's writes that this build's store does not hold yet.

#include "client/kernel/account/account_store.hpp"

#include <string>

namespace nolvi::kernel::account {
namespace {

CommandError not_built(std::string_view what) {
  return CommandError::sync(std::string(what) + " is not available in this build");
}

}  // namespace

Result<void> AccountStore::set_vault_root(std::string_view, const StoredVaultRoot&) {
  return std::unexpected(not_built("storing a vault root"));
}

Result<void> AccountStore::record_pending_transition(std::string_view, const PendingTransition&) {
  return std::unexpected(not_built("recording a pending lineage transition"));
}

Result<void> AccountStore::clear_pending_transition(std::string_view) {
  return std::unexpected(not_built("clearing a pending lineage transition"));
}

}  // namespace nolvi::kernel::account
