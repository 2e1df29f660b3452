/*
 * Stores the device and inode numbers of a vault's root folder in one row of its cache database,
 * and later compares them with what stat reports for the folder. record_folder looks the numbers
 * up and hands them to record_identity; store_verdict goes the other way, from
 * read_recorded_identity through verdict_for to verdict_into_result, which turns a verdict into
 * success or a refusal. The functions that take a StoreOpener fold failures into a variant value,
 * while those given an open store pass errors on.
 */
#include "client/kernel/witness/witness.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "client/kernel/fs/names.hpp"
#include "text/hex.hpp"

namespace nolvi::kernel::witness {
namespace {

// Asked before kReadRow because SQLite rejects a SELECT on a missing table, which would turn a
// store without a witness into an error instead of NotRecorded.
constexpr std::string_view kHasTable =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vault_witness'";
constexpr std::string_view kReadRow = "SELECT dev, ino FROM vault_witness WHERE id = 1";
// With the id fixed at 1, OR REPLACE overwrites the earlier record; this relies on id being a
// unique key.
constexpr std::string_view kWriteRow =
    "INSERT OR REPLACE INTO vault_witness (id, dev, ino, sync_vault_id, recorded_ms) "
    "VALUES (1, ?1, ?2, ?3, ?4)";

}  // namespace

Result<RecordedIdentity> read_recorded_identity(WitnessStore& store) {
  auto table = store.query_row(kHasTable);
  if (!table) return std::unexpected(std::move(table.error()));
  if (!*table) return NotRecorded{};
  auto row = store.query_row(kReadRow);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return NotRecorded{};
  const auto& columns = **row;
  std::optional<std::uint64_t> dev, ino;
  // A NULL or missing column leaves both numbers empty, so a damaged row becomes Unparseable,
  // which verdict_for refuses, and not NotRecorded, which it lets pass.
  if (columns.size() >= 2 && columns[0] && columns[1]) {
    dev = nolvi::text::parse_hex_u64(*columns[0]);
    ino = nolvi::text::parse_hex_u64(*columns[1]);
  }
  if (!dev || !ino) return Unparseable{};
  return Recorded{VaultIdentity{*dev, *ino}};
}

RecordedIdentity recorded_identity_for(const std::filesystem::path& data_root,
                                       std::string_view vault_id, const StoreOpener& open) {
  // A vault id names one folder below the data root and nothing else.
  if (!fs::is_storable_name(vault_id)) return Unknown{};
  auto store = open(data_root / vault_id / "cache.db");
  if (!store || !*store) return Unknown{};
  auto read = read_recorded_identity(**store);
  if (!read) return Unknown{};
  return *read;
}

IdentityProbe read_identity_at(const std::filesystem::path& db, const StoreOpener& open) {
  auto store = open(db);
  if (!store || !*store) {
    // Only a file that is not there is absent; one that exists but would
    // not open (a link, no access, another kind of file) is unreadable.
    struct stat st {};
    // lstat looks at the link itself, so a dangling link counts as existing and ends as
    // Unreadable. errno is read only after a failed call, when it is meaningful.
    if (::lstat(db.c_str(), &st) != 0 && errno == ENOENT) return Absent{};
    return Unreadable{};
  }
  auto read = read_recorded_identity(**store);
  if (!read) return Unreadable{};
  if (const auto* recorded = std::get_if<Recorded>(&*read)) return *recorded;
  if (std::holds_alternative<NotRecorded>(*read)) return Absent{};
  return Unreadable{};
}

namespace {
std::atomic<std::uint64_t> recordings_begun_or_done{0};
}  // namespace

std::uint64_t recordings() { return recordings_begun_or_done.load(std::memory_order_acquire); }

Result<void> record_identity(WitnessStore& store, const VaultIdentity& identity,
                             const std::optional<std::string>& sync_vault_id,
                             std::int64_t recorded_ms) {
  // Counted before the write, so a reader comparing counts notices a recording still in progress:
  // from 0, one recording makes it 1 during the write and 2 afterwards.
  recordings_begun_or_done.fetch_add(1, std::memory_order_acq_rel);
  struct Done {
    // The destructor runs after execute has returned, on failure too, so the second count can't
    // come before the write has ended.
    ~Done() { recordings_begun_or_done.fetch_add(1, std::memory_order_acq_rel); }
  } done;
  // The order of the pushes is the order of the placeholders, ?1 to ?4.
  std::vector<WitnessStore::Param> params;
  // Text holds the full unsigned 64-bit range, which the signed integer parameter could not; 2049
  // is stored as 0000000000000801.
  params.emplace_back(fmt::format("{:016x}", identity.dev));
  params.emplace_back(fmt::format("{:016x}", identity.ino));
  if (sync_vault_id)
    params.emplace_back(*sync_vault_id);
  else
    params.emplace_back(nullptr);
  params.emplace_back(recorded_ms);
  return store.execute(kWriteRow, params);
}

Result<VaultIdentity> folder_identity(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return std::unexpected(CommandError::io(IoError::from_errno(errno)));
  return VaultIdentity{static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino)};
}

Result<void> verdict_into_result(PresenceVerdict verdict, const std::filesystem::path& folder) {
  // The sentence reaches the front end as text: bytes of the folder's name
  // that are not UTF-8 are shown as U+FFFD.
  const std::string text = base::utf8_lossy(folder.native());
  switch (verdict) {
    case PresenceVerdict::Present: return {};
    case PresenceVerdict::Unavailable:
      return std::unexpected(CommandError::vault(
          fmt::format("this vault's folder isn't available, so nothing was written: {}", text)));
    case PresenceVerdict::Mismatch:
      return std::unexpected(
          CommandError::vault(fmt::format("this folder isn't the vault Nolvi recorded, so nothing "
                                          "was written. Reconnect the drive, "
                                          "then confirm the vault again: {}",
                                          text)));
    // Leaves the switch for the final return, so a value outside the enum is refused as well.
    case PresenceVerdict::Unreadable: break;
  }
  return std::unexpected(CommandError::vault_presence_unreadable(text));
}

PresenceVerdict compare_with_folder(const VaultIdentity& recorded,
                                    const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    // ENOENT and ENOTDIR mean that the path leads to nothing. Other errors, such as EACCES, leave
    // open what is there.
    return errno == ENOENT || errno == ENOTDIR ? PresenceVerdict::Unavailable
                                               : PresenceVerdict::Unreadable;
  }
  if (!S_ISDIR(st.st_mode)) return PresenceVerdict::Unavailable;
  const VaultIdentity now{static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino)};
  // Both numbers must match, since an inode number is unique only within its device.
  return now == recorded ? PresenceVerdict::Present : PresenceVerdict::Mismatch;
}

PresenceVerdict verdict_for(const RecordedIdentity& recorded, const std::filesystem::path& folder) {
  if (const auto* r = std::get_if<Recorded>(&recorded)) {
    return compare_with_folder(r->identity, folder);
  }
  if (std::holds_alternative<Unparseable>(recorded)) return PresenceVerdict::Unreadable;
  // NotRecorded and Unknown both end here: without a record there is nothing to compare, and the
  // folder itself is not looked at.
  return PresenceVerdict::Present;
}

Result<void> store_verdict(WitnessStore& store, const std::filesystem::path& folder) {
  auto read = read_recorded_identity(store);
  if (!read) return std::unexpected(std::move(read.error()));
  return verdict_into_result(verdict_for(*read, folder), folder);
}

Result<void> record_folder(WitnessStore& store, const std::filesystem::path& folder,
                           const std::optional<std::string>& sync_vault_id,
                           std::int64_t recorded_ms) {
  // Looked up first, so when stat fails the stored row and the recording count stay as they were.
  auto identity = folder_identity(folder);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return record_identity(store, *identity, sync_vault_id, recorded_ms);
}

}  // namespace nolvi::kernel::witness
