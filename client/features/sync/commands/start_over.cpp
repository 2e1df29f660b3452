// StartOver: gathering every vault this device may have synced and making
// sure each one's sync store can be looked at, before the start-over's body
// changes anything; then the body, which drops this device's sync state,
// its account standing and its actor identity, and signs out.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "client/base/log.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/commands/sign_out.hpp"
#include "client/features/sync/commands/start_over.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/db/folders.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/kernel/config/app_state.hpp"

namespace nolvi::features::sync::commands {
namespace {

// A data-root entry that names a vault store: 16 lower-case hexadecimal
// digits, the form vault ids are written in.
bool is_store_folder_name(std::string_view name) {
  return name.size() == 16 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<bool> stat_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  const int code = errno;
  // A path through a file (the data-root entry is not a folder) has no
  // store either.
  if (code == ENOENT || code == ENOTDIR) return false;
  return std::unexpected(CommandError::io(IoError::from_errno(code, path.string())));
}

}  // namespace

std::string_view start_over_outcome_name(StartOverOutcome outcome) {
  return outcome == StartOverOutcome::SavedKeyKept ? "SavedKeyKept" : "Complete";
}

StartOverSteps StartOverSteps::built_in() {
  return StartOverSteps{
      &stat_exists,
      [](StartOverInputs& in, const std::optional<std::string>& email,
         const std::vector<kernel::config::Vault>&, const std::vector<std::string>& candidates,
         const std::vector<std::string>& closed, bool& key_kept) -> Result<void> {
        bool discarded = false;
        // The flag is read only once the body has set it.
        Result<bool> done = start_over_locally(in, candidates, closed, email, discarded);
        auto outcome = start_over_outcome(std::move(done), discarded);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        key_kept = *outcome == StartOverOutcome::SavedKeyKept;
        return {};
      },
  };
}

Result<bool> start_over_locally(StartOverInputs& in, const std::vector<std::string>& vault_ids,
                                const std::vector<std::string>& closed,
                                const std::optional<std::string>& email, bool& discarded) {
  const std::set<std::string_view> closed_ids(closed.begin(), closed.end());
  for (const std::string& id : vault_ids) {
    auto removed = in.sync_db.discard_store(id);
    if (!removed) return std::unexpected(std::move(removed.error()));
    if (*removed) discarded = true;
    if (!closed_ids.contains(id)) continue;
    if (auto r = kernel::config::commit_document(in.state,
                                                 [&](kernel::config::Document& doc) {
                                                   return kernel::config::remove_closed_vault_id(
                                                       doc, id);
                                                 });
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (email) {
    if (auto r = account::wipe_account(in.store, *email); !r) return std::unexpected(r.error());
  }
  if (auto r = account::renew_device_actor_id(in.store); !r) return std::unexpected(r.error());
  sign_out(in.scheduler, in.store);
  if (auto r = account::session::forget_session_keys(in.scheduler.relay, in.store, in.unlocked,
                                                     in.session_keys, std::nullopt, std::nullopt);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  bool key_kept = false;
  if (email) {
    if (auto cleared = account::session::forget_keyring_session(in.session_keys, *email);
        !cleared) {
      log::warn("nolvi_client_lib::features::sync::commands",
                "starting sync over could not delete the saved key from the keyring",
                {{"error", cleared.error().message()}});
      // The leftover entry is filed under this address: keep it findable.
      if (auto r = account::restore_email_if_cleared(in.store, *email); !r) {
        return std::unexpected(r.error());
      }
      key_kept = true;
    }
  }
  auto section = config::read_sync_section(in.state);
  if (!section) return std::unexpected(section.error());
  section->email.reset();
  if (auto r = config::write_sync_section(in.state, *section); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = in.sync_state.reset_account_entries(); !r) return std::unexpected(r.error());
  return key_kept;
}

Result<StartOverOutcome> start_over_outcome(Result<bool> result, bool discarded) {
  if (result) return *result ? StartOverOutcome::SavedKeyKept : StartOverOutcome::Complete;
  if (!discarded) return std::unexpected(std::move(result.error()));
  return std::unexpected(CommandError::start_over_incomplete(std::move(result.error())));
}

Result<StartOverOutcome> start_over(StartOverInputs& in, const StartOverSteps& steps) {
  // A store that did not open at launch is told apart before anything is
  // read: the start-over could not forget what it cannot see.
  if (auto* store = dynamic_cast<account::Store*>(&in.store); store && store->degraded()) {
    return std::unexpected(CommandError::start_over_store_unavailable());
  }
  auto section = config::read_sync_section(in.state);
  if (!section) return std::unexpected(section.error());
  std::optional<std::string> email = section->email;
  if (!email) {
    auto stored = account::load_email(in.store);
    if (!stored) return std::unexpected(stored.error());
    email = std::move(*stored);
  }
  auto vaults = kernel::config::vaults(in.state);
  if (!vaults) return std::unexpected(vaults.error());
  auto closed = kernel::config::closed_vault_ids(in.state);
  if (!closed) return std::unexpected(closed.error());
  const std::filesystem::path& data_root = in.sync_db.data_root();
  auto entries = db::list_dir_names(data_root);
  if (!entries) return std::unexpected(entries.error());
  auto open = in.sync_db.open_vault_ids();
  if (!open) return std::unexpected(open.error());

  std::set<std::string, std::less<>> ids(closed->begin(), closed->end());
  for (const auto& name : *entries)
    if (is_store_folder_name(name)) ids.insert(name);
  for (const auto& vault : *vaults) ids.insert(vault.id);
  ids.insert(open->begin(), open->end());

  std::vector<std::string> candidates;
  for (const auto& id : ids) {
    // An id no store path can be formed from has no store to cover.
    auto path = db::connection::sync_db_path(data_root, id);
    if (!path) continue;
    if (auto known = steps.store_exists(*path); !known) return std::unexpected(known.error());
    candidates.push_back(id);
  }

  bool key_kept = false;
  if (auto done = steps.body(in, email, *vaults, candidates, *closed, key_kept); !done) {
    return std::unexpected(done.error());
  }
  return key_kept ? StartOverOutcome::SavedKeyKept : StartOverOutcome::Complete;
}

}  // namespace nolvi::features::sync::commands
