/*
 * Runs the doctor's checks on one vault and gathers them into a report. run_checks picks the
 * vault, reads the sync store through a read-only handle, tries to unlock the vault's data key,
 * then runs the sync checks followed by the local ones. A missing or unreadable sync store, or a
 * key that stays locked, doesn't end the run; failing to choose a vault does. Account values read
 * on the way are optional, since a failed read counts as none.
 */
#include "client/features/sync/doctor/doctor.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "client/base/path_text.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/kernel/paths.hpp"

namespace nolvi::features::sync::doctor {

namespace {

// How long a read waits on another connection's lock before SQLite reports the database as busy.
constexpr std::chrono::seconds kBusyTimeout{5};

// stat follows links, so a link to a missing file counts as absent, and so does a path that can't
// be examined.
bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::filesystem::path account_db_path(const std::filesystem::path& data_root) {
  return data_root / account::kStoreName;
}

// One value of the account row read from an existing "account.db"; any
// failure reads as none.
template <class Read>
auto read_account_value(const std::filesystem::path& data_root, std::string_view sql, Read read)
    -> decltype(read(std::declval<const sqlstore::Statement&>())) {
  const auto path = account_db_path(data_root);
  if (!file_exists(path)) return std::nullopt;
  auto conn = open_read_only(path);
  if (!conn) return std::nullopt;
  auto st = conn->prepare(sql);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  // `read` must return an optional, because the failures above return nullopt as its type. It has
  // to take the value out while the statement still stands on its row.
  return read(*st);
}

}  // namespace

sqlstore::StoreResult<sqlstore::Connection> open_read_only(const std::filesystem::path& path) {
  auto conn = sqlstore::Connection::open(path, sqlstore::OpenMode::ReadOnly);
  if (!conn) return conn;
  if (auto ok = conn->set_busy_timeout(kBusyTimeout); !ok) return std::unexpected(ok.error());
  return conn;
}

std::expected<ChosenVault, std::string> choose_vault(kernel::config::AppState& state,
                                                     const std::optional<std::string>& vault_path) {
  if (vault_path) {
    std::error_code ec;
    // An empty path has no canonical form either.
    auto canonical =
        vault_path->empty() ? std::filesystem::path() : std::filesystem::canonical(*vault_path, ec);
    if (vault_path->empty() || ec) return std::unexpected("no such directory: " + *vault_path);
    // The id comes from the canonical path, so a link and its target give the same id, and the
    // vault need not be registered.
    return ChosenVault{fmt::format("{:016x}", base::fnv1a64(canonical.string())), canonical};
  }
  auto configured = kernel::config::vaults(state);
  if (!configured) return std::unexpected(configured.error().message());
  // Relative vault paths are resolved against the config file's directory, not the working
  // directory.
  const auto base = state.config_path().parent_path();
  auto chosen = [&](const kernel::config::Vault& v) {
    return ChosenVault{v.id, kernel::config::absolutize_root(v.path, base)};
  };
  // A single vault is taken wherever the command runs; the working directory counts only with two
  // or more.
  if (configured->size() == 1) return chosen(configured->front());
  if (configured->empty())
    return std::unexpected(std::string("no vaults are registered; pass --vault <path>"));
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  // `ec` holds the failure of either step; the search is then skipped and the caller is asked for
  // --vault.
  if (!ec) here = std::filesystem::canonical(here, ec);
  if (!ec) {
    for (const auto& v : *configured) {
      if (chosen(v).path.string() == here.string()) return chosen(v);
    }
  }
  return std::unexpected(fmt::format("{} vaults are registered; pass --vault <path> to choose one",
                                     configured->size()));
}

std::optional<std::uint64_t> read_actor_id(const std::filesystem::path& data_root) {
  return read_account_value(data_root, "SELECT device_actor_id FROM account WHERE id = 0",
                            [](const sqlstore::Statement& row) -> std::optional<std::uint64_t> {
                              // SQLite would convert a text or a null to a number in column_int64,
                              // so the stored type is tested first. The cast keeps the bits: a
                              // stored -1 is actor ffffffffffffffff.
                              if (row.column_type(0) != SQLITE_INTEGER) return std::nullopt;
                              return static_cast<std::uint64_t>(row.column_int64(0));
                            });
}

std::optional<std::uint8_t> read_recorded_kdf_version(const std::filesystem::path& data_root) {
  return read_account_value(data_root, "SELECT kdf_version FROM account WHERE id = 0",
                            [](const sqlstore::Statement& row) -> std::optional<std::uint8_t> {
                              // A failed read and an absent version both come down to none, which
                              // candidate_versions accepts.
                              auto v = account::read_optional_version(row, 0);
                              return v ? *v : std::nullopt;
                            });
}

// Gives either the key or the text that says why it is locked. The cheap tests come first, so a
// missing password or e-mail costs no derivation.
VaultKey unlock_vault_key(kernel::config::AppState& state, db::SyncDb& db,
                          std::string_view vault_id, const sync_protocol::VaultId& sync_vault,
                          const std::optional<sync_protocol::SecretText>& password,
                          const DeriveKeys& derive) {
  std::optional<std::string> email;
  // An unreadable section leaves the e-mail unset and ends in the same answer as a section without
  // one.
  if (auto section = config::read_sync_section(state); section) email = section->email;
  if (!password || password->size() == 0) return std::string(kLockedNoPassword);
  if (!email || email->empty()) return std::string(kLockedNoEmail);
  auto versions = candidate_versions(read_recorded_kdf_version(db.data_root()));
  // A failed read, an absent key and one that doesn't decode share the answer given when no
  // version opens the key.
  auto stored = db.wrapped_dek(vault_id);
  if (!stored || !*stored) return std::string(kLockedWrongPassword);
  auto wrapped = keys::decode_saved_vault_key(**stored);
  if (!wrapped) return std::string(kLockedWrongPassword);
  auto key =
      find_data_key(std::move(versions), *email, password->view(), sync_vault, *wrapped, derive);
  if (!key) return std::string(kLockedWrongPassword);
  return std::move(*key);
}

std::expected<DoctorReport, std::string> run_checks(
    kernel::config::AppState& state, const std::optional<std::string>& vault_path,
    const std::optional<sync_protocol::SecretText>& password) {
  auto vault = choose_vault(state, vault_path);
  if (!vault) return std::unexpected(std::move(vault.error()));
  const auto data_root = kernel::paths::resolve_data_dir(kernel::paths::data_dir_sources());
  // A read-only handle never creates, migrates or writes a store.
  db::SyncDb store(data_root, kernel::exhaustion::ExhaustionState(), true);

  std::optional<sync_protocol::VaultId> sync_vault;
  std::optional<Check> unreadable;
  // A vault without a sync.db is no failure: both optionals stay empty and the report holds the
  // local checks alone.
  if (auto path = db::connection::sync_db_path(data_root, vault->id); path && file_exists(*path)) {
    auto id = store.vault_id(vault->id);
    if (id) {
      sync_vault = *id;
    } else {
      // The other checks don't need the sync store: they are reported
      // beside its failure.
      // The damage mark's own error says what failed without repeating
      // the kind it is wrapped in.
      const StoreDamage* damage = StoreDamage::find(id.error());
      const std::string why = damage != nullptr ? damage->error().message() : id.error().message();
      unreadable =
          Check{std::string(kSyncStoreReadable), Finding{{"cannot read sync.db: " + why}}, {}};
    }
  }

  DoctorReport report{vault->id, vault->path, sync_vault.has_value(), {}};
  if (unreadable) report.checks.push_back(std::move(*unreadable));
  if (sync_vault) {
    auto actor = read_actor_id(data_root);
    VaultKey key = unlock_vault_key(state, store, vault->id, *sync_vault, password);
    // Replacing the whole list loses nothing, because `unreadable` is set only where `sync_vault`
    // is not.
    report.checks = run_sync_checks(store, vault->id, vault->path, *sync_vault, key, actor);
  }
  for (auto& check : run_local_checks(data_root, vault->id, vault->path))
    report.checks.push_back(std::move(check));
  return report;
}

}  // namespace nolvi::features::sync::doctor
