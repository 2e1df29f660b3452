#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/witness/witness.hpp"

// Runs the file watcher's vault-presence bookkeeping under the file write
// lock, so it never interleaves with a save, a move or a sync apply.
namespace nolvi::kernel::fs {

// What the bookkeeping borrows from the application's shared state.
struct LifecycleContext {
  // The registered write lock; null when none is managed.
  FileWriteLock* write_lock = nullptr;
  // Whether a vault's first synchronisation is under way; empty answers no.
  std::function<bool(std::string_view vault_id)> is_seeding;
  // The data root, when it is known.
  std::optional<std::filesystem::path> data_root;
  // Reads a vault's recorded presence identity from its cache database.
  std::function<witness::RecordedIdentity(const std::filesystem::path& data_root,
                                          std::string_view vault_id)>
      read_identity = [](const std::filesystem::path& root, std::string_view id) {
        return witness::recorded_identity_for(root, id);
      };
};

// The lifecycle register's update: given the seeding flag and the recorded
// identity (absent when the data root is unknown), applies the change.
template <class Outcome>
using LifecycleUpdate = std::function<Result<Outcome>(
    bool seeding, const std::optional<witness::RecordedIdentity>& identity)>;

// An error in `prior` is returned unchanged. Otherwise: asks whether the
// vault is being seeded, reads its recorded identity, takes the write lock
// and runs `update` while holding it.
template <class Outcome>
Result<Outcome> lifecycle_update_locked(const Result<void>& prior, std::string_view vault_id,
                                        const LifecycleContext& context,
                                        const LifecycleUpdate<Outcome>& update) {
  if (!prior) return std::unexpected(prior.error());
  const bool seeding = context.is_seeding ? context.is_seeding(vault_id) : false;
  std::optional<witness::RecordedIdentity> identity;
  if (context.data_root) identity = context.read_identity(*context.data_root, vault_id);
  if (context.write_lock == nullptr) {
    return std::unexpected(CommandError::editor(
        "no file write lock is managed; refusing an unlocked lifecycle transition"));
  }
  auto held = context.write_lock->lock();
  if (!held) return std::unexpected(std::move(held.error()));
  return update(seeding, identity);
}

}  // namespace nolvi::kernel::fs
