#pragma once

// The other devices' register entries arriving, one relay page at a time:
// each record taken, passed over, or turned into a move or a trash of the
// local file, and the bytes an arriving entry displaces settled (kept,
// found to be the winner's, or moved aside as a conflict copy):
//
//   auto applied = apply::apply_asset_registers(db, lock, exhaustion, vault_id, vault, key, actor,
//                                               root, page, kept, restored, progress);
//   auto told = apply::raise_notices(state, vault_id, kept, restored);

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
#include "client/features/sync/drive/assets/project.hpp"
#include "client/features/sync/drive/assets/scan.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::state {
class SyncState;
}

namespace nolvi::features::sync::drive::assets::apply {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::assets::apply";

// One local asset file as the store records it.
struct LocalFacts {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;  // Unix milliseconds; 0 before 1970
  std::optional<sync_protocol::Digest> hash;
  friend bool operator==(const LocalFacts&, const LocalFacts&) = default;

  // The facts of the file at `path` whose `size` bytes were just read and
  // hashed to `hash`: only the modified time comes from the file (its
  // metadata, the path not followed); a failure to read it is an Io error.
  static Result<LocalFacts> of_file(const std::filesystem::path& path, std::uint64_t size,
                                    const sync_protocol::Digest& hash);
};

// What became of the bytes an arriving register entry displaced.
struct Gone {
  friend bool operator==(const Gone&, const Gone&) = default;
};
struct AlreadyTheWinners {
  LocalFacts facts;
  friend bool operator==(const AlreadyTheWinners&, const AlreadyTheWinners&) = default;
};
struct Kept {  // at the new path when one was given; facts from before the move
  LocalFacts facts;
  friend bool operator==(const Kept&, const Kept&) = default;
};
struct Preserved {  // the conflict copy's vault path
  std::string path;
  friend bool operator==(const Preserved&, const Preserved&) = default;
};
using DisplacedBytes = std::variant<Gone, AlreadyTheWinners, Kept, Preserved>;

// The forms log fields show: "LocalFacts { size: 5, mtime_ms: 0, hash:
// Some([1, 2, ...]) }", "Kept(LocalFacts { ... })", "Preserved(\"a.png\")".
std::string debug_form(const LocalFacts& facts);
std::string debug_form(const DisplacedBytes& outcome);

// Whether the file at `rel` still hashes to `expected`, read under `lock`.
// Never fails: no file (or a link) is false, and a path that can't be
// resolved, locked or read is false after a warning.
bool witness_bytes(std::string_view vault_id, kernel::fs::FileWriteLock& lock,
                   const std::filesystem::path& root, std::string_view rel,
                   const sync_protocol::Digest& expected);

// Settles the file at `rel` under `lock`: none is `Gone`; the winner's
// bytes `AlreadyTheWinners`; a base's bytes `Kept` (moved to `new_rel`
// when given); anything else, a link too, is moved aside as a conflict
// copy named outside `batch` (`Preserved`). The first failure is returned.
Result<DisplacedBytes> settle_displaced_bytes(
    db::SyncDb& db, std::string_view vault_id, kernel::fs::FileWriteLock& lock,
    const std::filesystem::path& root, std::string_view rel, const sync_protocol::Digest& winner,
    const std::optional<sync_protocol::Digest>& base,
    const std::optional<sync_protocol::Digest>& second_base,
    const std::optional<std::string>& new_rel, std::span<const std::string> batch,
    const UnixClock& clock = system_unix_secs);

// Moves the file at the vault path `from` to `to`, first moving an
// occupant there aside as a conflict copy named outside `batch` and making
// the folders on the way. Never replaces anything. The caller holds
// `FileWriteLock`.
Result<void> move_kept_file(db::SyncDb& db, std::string_view vault_id,
                            const std::filesystem::path& root, std::string_view from,
                            std::string_view to, std::span<const std::string> batch,
                            const UnixClock& clock = system_unix_secs);

// One progress report of the asset plane: the path being transferred
// (empty for a report that only says the rows moved) and its counts.
struct AssetProgress {
  std::string path;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  friend bool operator==(const AssetProgress&, const AssetProgress&) = default;
};
using AssetProgressSink = std::function<void(const AssetProgress&)>;

// One page of the relay's asset register as a poll served it.
struct RegisterPage {
  std::vector<relay_client::AssetRecord> records;
  std::optional<std::uint64_t> through;  // the register position the page covers
};

// What applying one page did.
struct RegisterApply {
  std::size_t rows_written = 0;
  // A record did not open under the key, so the cursor stayed where it was
  // and the relay serves the page again; the page counts as incomplete.
  bool cursor_held = false;
};

// Applies one register page to the vault's rows and files, record by
// record in page order: new and newer entries are taken, older ones and
// equal ones already held are passed over, tombstones trash the local file
// when it is provably the deleted bytes, moves follow the identity, and
// local bytes no entry accounts for are kept or moved aside as conflict
// copies. Appends to `kept` the paths where a tombstone left the file, and
// to `restored` the paths where a live entry replaced this device's own
// tombstone (also when the page fails part-way). Records that open but do
// not frame, or name a path the plane may not carry, are dropped and the
// cursor passes them; a record that does not open holds the cursor, while
// the page's other records still apply. A store or file failure ends the
// page at once, earlier rows kept, the cursor unchanged.
Result<RegisterApply> apply_asset_registers(
    db::SyncDb& db, kernel::fs::FileWriteLock& lock,
    const kernel::exhaustion::ExhaustionState& exhaustion, std::string_view vault_id,
    const sync_protocol::Id16& vault, const sync_protocol::Key& key, std::uint64_t actor,
    const std::filesystem::path& root, const RegisterPage& page, std::vector<std::string>& kept,
    std::vector<std::string>& restored, const AssetProgressSink& progress,
    const project::Hooks& hooks = {});

// The notices of what an apply did to the files, whatever its result: each
// attachment a peer's delete left in place ("asset-kept-after-peer-delete"),
// then each a peer's edit brought back over this device's own delete
// ("asset-restored-after-peer-edit"). The first failure ends it.
Result<void> raise_notices(state::SyncState& state, std::string_view vault_id,
                           const std::vector<std::string>& kept,
                           const std::vector<std::string>& restored);

}  // namespace nolvi::features::sync::drive::assets::apply
