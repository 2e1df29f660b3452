#pragma once

// What acts on one asset's file at its path: fetched bytes written there
// (never over a file that is not provably the asset's own), and a deleted
// asset's file moved to the trash when it still holds the witnessed bytes.
//
//   auto placed = project::place_fetched_asset(lock, exhaustion, db, vault_id, root, asset,
//                                              "assets/photo.png", bytes, expected, held);
//   auto verdict = project::check_tombstone(exhaustion, db, vault_id, root, asset, rel, witnessed);

#include <sys/stat.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/assets.hpp"
#include "client/features/sync/drive/assets/scan.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "sync-protocol/bytes.hpp"

namespace nolvi::features::sync::drive::assets::project {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::assets::project";

// What a delete of an asset did to the file at its path; the codes are the
// numbers the status and log readers use.
enum class TombstoneVerdict : std::uint8_t {
  Done = 0,                // the file held the witnessed bytes; it is in the trash
  AlreadyGone = 1,         // no file at the path
  DeclinedReused = 2,      // another asset claims the path, or nothing here records a file there
  DeclinedEdited = 3,      // the bytes are not the witnessed ones (a link counts so)
  DeclinedReferenced = 4,  // a note still links the file; set by the lane, never returned here
};
std::string_view verdict_name(TombstoneVerdict verdict);

// What placing fetched bytes did.
struct Placement {
  enum class Kind : std::uint8_t {
    Written,         // the bytes are the file now; an occupant went to `preserved` first
    AlreadyInPlace,  // the file already held the bytes; nothing written
    ReplacedHeld,    // the held predecessor was overwritten
    IdentityMoved,   // the path no longer belongs to this asset
    Deleted,         // a delete intent names the asset, or its held file is gone
  };
  Kind kind = Kind::Written;
  std::optional<std::string> preserved;  // Written only: the occupant's copy
  friend bool operator==(const Placement&, const Placement&) = default;
};

// How writes and trash moves reach the disk, and the conflict copies'
// clock; tests put in failing ones.
using VaultWrite =
    std::function<Result<void>(const std::filesystem::path& root, std::string_view rel,
                               std::string_view bytes, bool create_new)>;
using TrashMove = std::function<Result<void>(const std::filesystem::path& path)>;
// The desktop's trash.
Result<void> move_to_system_trash(const std::filesystem::path& path);
struct Hooks {
  VaultWrite write = kernel::fs::write_atomic_in_vault;
  TrashMove trash = move_to_system_trash;
  UnixClock clock = system_unix_secs;
};

// Writes the fetched `bytes` of `asset` at `rel`, refusing to destroy
// anything that is not provably the asset's own: bytes that do not hash to
// `expected` fail with the Sync error "asset AssetId([...]) opened to bytes
// its own register entry does not describe" before anything is touched;
// under `lock`, a path that another asset (or none) owns is
// `IdentityMoved`, a delete intent or a vanished held predecessor
// `Deleted`, equal bytes `AlreadyInPlace`, the held predecessor is
// overwritten (`ReplacedHeld`), and any other occupant (a link too) is
// moved aside as a conflict copy before the write. A failed write is fed to
// `exhaustion` for the vault and returned; a copy already made stays.
Result<Placement> place_fetched_asset(kernel::fs::FileWriteLock& lock,
                                      const kernel::exhaustion::ExhaustionState& exhaustion,
                                      db::SyncDb& db, std::string_view vault_id,
                                      const std::filesystem::path& root, const AssetId& asset,
                                      std::string_view rel, std::span<const std::uint8_t> bytes,
                                      const sync_protocol::Digest& expected,
                                      const std::optional<sync_protocol::Digest>& held,
                                      const Hooks& hooks = {});

// Whether the delete of `asset` may move the file at `rel` to the trash,
// and does so when it may: only a file that hashes to `witnessed` goes
// (`Done`); a trash failure is fed to `exhaustion` and returned. The
// caller holds `FileWriteLock`.
Result<TombstoneVerdict> check_tombstone(const kernel::exhaustion::ExhaustionState& exhaustion,
                                         db::SyncDb& db, std::string_view vault_id,
                                         const std::filesystem::path& root, const AssetId& asset,
                                         std::string_view rel,
                                         const std::optional<sync_protocol::Digest>& witnessed,
                                         const Hooks& hooks = {});

}  // namespace nolvi::features::sync::drive::assets::project
