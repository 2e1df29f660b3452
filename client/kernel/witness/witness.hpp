#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/error/command_error.hpp"
#include "sqlstore/connection.hpp"

// The vault presence witness: the identity of a vault's root folder as a
// file-system object, recorded in the vault's cache database when the vault
// is activated, so that writers can refuse when the folder is gone or is
// another folder at the same path.
namespace nolvi::kernel::witness {

struct VaultIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const VaultIdentity&) const = default;
};

// What reading a witness found.
struct NotRecorded {
  bool operator==(const NotRecorded&) const = default;
};
struct Recorded {
  VaultIdentity identity;
  bool operator==(const Recorded&) const = default;
};
struct Unparseable {
  bool operator==(const Unparseable&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
using RecordedIdentity = std::variant<NotRecorded, Recorded, Unparseable, Unknown>;

enum class PresenceVerdict : std::uint8_t {
  Present = 0,
  Unavailable = 1,
  Mismatch = 2,
  Unreadable = 3
};

// The part of the vault's cache database the witness uses: single-row
// queries and one parameterised statement.
class WitnessStore {
 public:
  using Row = std::vector<std::optional<std::string>>;
  using Param = std::variant<std::nullptr_t, std::int64_t, std::string>;

  virtual ~WitnessStore() = default;
  // The first row of `sql` with every column read as text (NULL as nothing),
  // or nothing when it yields no row.
  virtual Result<std::optional<Row>> query_row(std::string_view sql) = 0;
  // Runs `sql` with `params` bound to its placeholders in order.
  virtual Result<void> execute(std::string_view sql, const std::vector<Param>& params) = 0;
};

// Opens the cache database at a path read-only; fails when it can't.
using StoreOpener =
    std::function<Result<std::unique_ptr<WitnessStore>>(const std::filesystem::path&)>;

// A read-only SQLite connection to an existing database file.
Result<std::unique_ptr<WitnessStore>> open_sqlite_read_only(const std::filesystem::path& db);

// The witness's view of a cache connection that is already open (the cache
// handle's own); the connection must outlive it. Store failures come out as
// the cache store's Io errors, so corruption met here is seen as such.
std::unique_ptr<WitnessStore> connection_store(sqlstore::Connection& conn);

// Reads the witness row: `NotRecorded` without the table or the row,
// `Recorded` or `Unparseable` otherwise (never `Unknown`); fails when a
// query fails.
Result<RecordedIdentity> read_recorded_identity(WitnessStore& store);

// Opens "cache.db" in the vault's folder under the data root and reads its
// witness; any failure (an unusable vault id, no file, a failed read) gives
// `Unknown`. Never fails.
RecordedIdentity recorded_identity_for(const std::filesystem::path& data_root,
                                       std::string_view vault_id,
                                       const StoreOpener& open = open_sqlite_read_only);

// What a cache database file says about the folder it was built for, read
// on a connection of its own. `Recorded` (above) carries the identity.
struct Absent {  // no file at the path, or no identity recorded in it
  bool operator==(const Absent&) const = default;
};
struct Unreadable {  // the file or its record could not be read
  bool operator==(const Unreadable&) const = default;
};
using IdentityProbe = std::variant<Recorded, Absent, Unreadable>;

// Opens the cache database at `db` read-only (creating nothing, not even a
// journal) and reads its witness. A record that does not parse counts as
// unreadable. Never fails and logs nothing: the caller decides what an
// unreadable identity means.
IdentityProbe read_identity_at(const std::filesystem::path& db,
                               const StoreOpener& open = open_sqlite_read_only);

// How many identities this process has begun or finished recording (each
// recording counts before and after its write). A reader may keep what it
// read of a store while this count stays the same and the store is the
// same file.
std::uint64_t recordings();

// Records the identity as the one witness row (dev and ino as 16 lowercase
// hexadecimal digits).
Result<void> record_identity(WitnessStore& store, const VaultIdentity& identity,
                             const std::optional<std::string>& sync_vault_id,
                             std::int64_t recorded_ms);

// The identity of the folder at `folder` as it is now.
Result<VaultIdentity> folder_identity(const std::filesystem::path& folder);

// Success for `Present`, else the refusal that stops the calling write.
Result<void> verdict_into_result(PresenceVerdict verdict, const std::filesystem::path& folder);

// The folder at `folder` now against the identity recorded for it:
// `Unavailable` when nothing or no folder is there, `Mismatch` when another
// folder is, `Unreadable` when it can't be looked at, else `Present`.
PresenceVerdict compare_with_folder(const VaultIdentity& recorded,
                                    const std::filesystem::path& folder);

// The verdict on `folder` from what its cache database recorded: nothing
// recorded is `Present` (a rebuilt store records again at the next
// activation), a record that does not parse `Unreadable`, a record
// compared with the folder as it is now.
PresenceVerdict verdict_for(const RecordedIdentity& recorded, const std::filesystem::path& folder);

// The verdict the index writers check before they write and before they
// commit, read on their own connection: a witness that can't be read fails
// with the read's error; else the verdict's refusal, or success.
Result<void> store_verdict(WitnessStore& store, const std::filesystem::path& folder);

// Records the identity of `folder` as it is now (the vault was activated
// against it), with the sync vault id it syncs under and the time.
Result<void> record_folder(WitnessStore& store, const std::filesystem::path& folder,
                           const std::optional<std::string>& sync_vault_id,
                           std::int64_t recorded_ms);

}  // namespace nolvi::kernel::witness
