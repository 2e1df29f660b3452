// The scheduled round's vault-folder check: the folder's identity as it is
// now against the one the vault's cache database recorded.

#include <system_error>

#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/witness/witness.hpp"

namespace nolvi::features::sync::scheduler {
namespace {

using kernel::witness::PresenceVerdict;

// The folder is examined before any record is looked up, so a missing folder comes back
// Unavailable even when there is no data root to compare against.
PresenceVerdict folder_verdict(const std::optional<std::filesystem::path>& data_root,
                               const std::string& local_id, const std::filesystem::path& folder) {
  namespace witness = kernel::witness;
  // The folder must be there whether or not its identity was recorded.
  auto now = witness::folder_identity(folder);
  // Only a path that is absent or runs through a non-directory counts as Unavailable; another
  // failure, such as denied access, gives Unreadable.
  if (!now) {
    return now.error().is_io(IoErrorKind::NotFound) || now.error().is_io(IoErrorKind::NotADirectory)
               ? PresenceVerdict::Unavailable
               : PresenceVerdict::Unreadable;
  }
  // With an error code passed in, is_directory returns false on failure instead of throwing, so a
  // folder that vanishes between the two checks also ends as Unavailable.
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return PresenceVerdict::Unavailable;
  if (!data_root) return PresenceVerdict::Present;
  auto db = kernel::cache_db::cache_db_path(*data_root, local_id);
  if (!db) return PresenceVerdict::Unreadable;
  const witness::IdentityProbe recorded = witness::read_identity_at(*db);
  if (std::holds_alternative<witness::Unreadable>(recorded)) return PresenceVerdict::Unreadable;
  // A probe that is neither Unreadable nor Recorded has no identity to hold the folder to, so
  // presence alone decides.
  if (const auto* r = std::get_if<witness::Recorded>(&recorded))
    return witness::compare_with_folder(r->identity, folder);
  return PresenceVerdict::Present;
}

}  // namespace

WitnessProbe vault_witness_probe(std::optional<std::filesystem::path> data_root,
                                 std::string local_id) {
  // The closure owns both values, so the probe can outlive this call, and each use checks the
  // folder afresh.
  return [data_root = std::move(data_root),
          local_id = std::move(local_id)](const std::filesystem::path& folder) {
    return kernel::witness::verdict_into_result(folder_verdict(data_root, local_id, folder),
                                                folder);
  };
}

}  // namespace nolvi::features::sync::scheduler
