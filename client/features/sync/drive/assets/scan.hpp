#pragma once

// The asset lane's view of the disk: which files of a vault folder are
// attachments, what their bytes hash to, and how the vault's `sync_assets`
// rows follow the folder. A sync round (and enabling sync on a vault) runs
// one scan on the sync worker thread before acting on the rows it returns:
//
//   fs::FileWriteLock& lock = ...;
//   auto rows = scan::scan_assets(db, lock, vault_id, vault_folder);
//   if (!rows) return std::unexpected(rows.error());
//
// The scan hashes a file only when its size or modified time changed, keeps
// an identity across a rename when the bytes say so without doubt, and
// never overwrites a file the user may want: where two identities claim one
// path and the file there is not the owner's, the file is moved aside under
// a conflict-copy name (`preserve_conflict_copy`), which later scans find
// as a new file.
//
// Files at asset paths come from peers, so they are opened without
// following a link in any component. A link at an asset path counts as
// bytes that are not the asset's: it is declined or moved aside as a link,
// and its target is never read, written or trashed. Files are hashed as a
// stream, so a file of any size costs one chunk of memory.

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
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "client/kernel/fs/walk.hpp"
#include "client/kernel/witness/witness.hpp"
#include "sync-protocol/bytes.hpp"

namespace nolvi::platform::shell {
class App;
}

namespace nolvi::features::sync::drive::assets {

using db::AssetCause;
using db::AssetId;
using db::AssetRow;

// Wall-clock time in whole seconds since 1970 (0 before); tests fix it.
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_secs();

// The conflict-copy name of the vault-relative `rel` for `attempt` (0 to
// 999) at `unix_secs`: same folder, the stem, ".conflict-YYYYMMDD-HHMMSS",
// "-N" from attempt 1 on, then the extension when the name has one
// ("assets/photo.png" -> "assets/photo.conflict-20250303-140509-1.png"). A
// leading "." does not start an extension.
std::string conflict_copy_name(std::string_view rel, std::int64_t unix_secs, unsigned attempt);

// Moves the file at `rel` aside to the first conflict-copy name that no
// `reserved` path, no live asset row and no entry on disk holds, without
// ever replacing anything; the copy's vault-relative path. The stamp is
// taken once. The caller holds `FileWriteLock`. Failures: a path the vault
// refuses, the store's errors, a failed move (the file stays), or after
// 1000 taken names InvalidPath "too many conflict-copy name collisions for
// {rel}" (the file stays).
Result<std::string> preserve_conflict_copy(db::SyncDb& db, std::string_view vault_id,
                                           const std::filesystem::path& root, std::string_view rel,
                                           std::span<const std::string> reserved,
                                           const UnixClock& clock = system_unix_secs);

// Files are hashed in chunks of this many bytes.
inline constexpr std::size_t kReadChunk = 65'536;

// A stream of bytes passed through SHA-256.
struct StreamedHash {
  sync_protocol::Digest digest{};
  std::uint64_t size = 0;   // the bytes streamed
  bool over_limit = false;  // stopped once more than the limit was read
};

// Reads `fd` to its end in chunks of `kReadChunk`, hashing as it goes;
// stops early, marked over the limit, once more than `limit` bytes were
// read. A read failure is an Io error naming `shown`.
Result<StreamedHash> hash_stream(int fd, std::string_view shown, std::uint64_t limit = UINT64_MAX);

// The path of the entry at the vault-relative `rel`: the refusals of
// `fs::resolve_vault_path`, except that the last component may itself be a
// link, which is then meant as an entry (moved aside as a link, never
// followed). Links among the folders above are refused.
Result<std::filesystem::path> resolve_asset_entry(const std::filesystem::path& root,
                                                  std::string_view rel);

// What the vault-relative `rel` holds, looked at without following a link.
struct FileAtPath {
  enum class Kind : std::uint8_t { Absent, Link, File };
  Kind kind = Kind::Absent;
  StreamedHash hashed;  // File only
};

// The entry at `rel`: nothing, a link (never followed or read), or a
// regular file and its streamed hash. A link in a folder above, or a path
// the vault refuses, is the refusal; anything there that is not a regular
// file (a folder, a FIFO) is an InvalidInput Io error; read failures are
// Io errors.
Result<FileAtPath> hash_file_at(const std::filesystem::path& root, std::string_view rel);

}  // namespace nolvi::features::sync::drive::assets

namespace nolvi::features::sync::drive::assets::scan {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::assets::scan";

// Files above this many bytes stay local-only.
inline constexpr std::uint64_t kAssetSizeCap = 26'214'400;
enum class AssetPathVerdict : std::uint8_t {
  Malformed,
  Hidden,
  OwnTempFile,
  NotEmbeddable,
  Counts
};

// Whether the vault-relative `rel` names an attachment, judged component by
// component from the left: a malformed path (empty, leading or trailing
// "/", an empty component, a backslash), a hidden folder or file, one of
// the program's temporary files, a file no page can embed, or `Counts`.
AssetPathVerdict classify_asset_path(std::string_view rel);

// One attachment the walk found.
struct WalkedFile {
  std::string path;  // vault-relative
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  friend bool operator==(const WalkedFile&, const WalkedFile&) = default;
};

// A file's modified time in Unix milliseconds; a time before 1970 is 0.
std::int64_t mtime_to_unix_ms(const struct timespec& mtime);

struct Excluded {  // the file stays local-only, unhashed
  AssetCause cause;
  friend bool operator==(const Excluded&, const Excluded&) = default;
};
struct Hashed {
  sync_protocol::Digest digest{};
  friend bool operator==(const Hashed&, const Hashed&) = default;
};
struct Vanished {  // gone when it was opened
  friend bool operator==(const Vanished&, const Vanished&) = default;
};
using AssetReadOutcome = std::variant<Excluded, Hashed, Vanished>;

// Opens a vault file for reading without following links; tests put in one
// that watches or changes the file first.
using Opener = std::function<Result<kernel::fs::UniqueFd>(const std::filesystem::path& root,
                                                          std::string_view rel)>;
Result<kernel::fs::UniqueFd> open_for_read(const std::filesystem::path& root, std::string_view rel);

// Reads one walked file: over the cap or with a path too long for the
// register it is excluded without being opened; otherwise its bytes are
// streamed through SHA-256, and a file that grows past the cap while being
// read is excluded after all. A file gone at the open is `Vanished`; other
// open and read failures are Io errors.
Result<AssetReadOutcome> read_and_hash(const std::filesystem::path& root, const WalkedFile& file,
                                       const Opener& open = open_for_read);

struct ScanOptions {
  UnixClock clock = system_unix_secs;  // stamps conflict copies
  Opener open = open_for_read;
  // Lists the vault's folders (the file system's own when null); tests put
  // in one that changes a folder right after listing it.
  kernel::fs::DirReader* folders = nullptr;
};

// Brings the vault's asset rows up to date with its folder and returns all
// of them in identity order. Changed rows are written in one transaction at
// the end; a scan that changes nothing writes nothing. An error ends the
// scan: conflict copies already made and orphan rows already deleted stay
// so, nothing else is written.
Result<std::vector<AssetRow>> scan_assets(db::SyncDb& db, kernel::fs::FileWriteLock& write_lock,
                                          std::string_view vault_id,
                                          const std::filesystem::path& root,
                                          const ScanOptions& options = {});

// The vault folder identity recorded in the vault's cache database, read
// from the data root the application's cache state holds; none when that
// state is not registered.
std::optional<kernel::witness::RecordedIdentity> recorded_vault_witness(platform::shell::App& app,
                                                                        std::string_view vault_id);

// The same lookup as a callable bound to the application.
using WitnessLookup =
    std::function<std::optional<kernel::witness::RecordedIdentity>(std::string_view vault_id)>;
WitnessLookup witness_lookup(platform::shell::App& app);

}  // namespace nolvi::features::sync::drive::assets::scan
