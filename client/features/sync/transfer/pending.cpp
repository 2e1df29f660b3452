// The record an import keeps in the new vault's data folder from just
// before it publishes until the vault is registered, and the pass at the
// next start that finishes an import a crash cut short after its publish,
// or takes back one that never published.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/db/store.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/features/sync/transfer/transfer.hpp"
#include "client/kernel/fs/atomic_write.hpp"

namespace nolvi::features::sync::transfer {

namespace stdfs = std::filesystem;

namespace {

// Checked against the size on disk before the file is opened, so an overlong record is never
// loaded into memory.
constexpr std::size_t kRecordBound = 64 * 1024;

// Looks at the name itself and not at what it points to, so a dangling link still counts as
// present.
bool lexists(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A link to a folder does not count, which keeps the recursive removal and the publish check from
// acting on a folder elsewhere.
bool is_real_folder(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives nullopt for a record that is no ordinary file, is too long, fails to parse, lacks a
// required field or names paths an import would not have made. The caller then leaves that folder
// as it is.
std::optional<PendingImport> read_record(const stdfs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kRecordBound) {
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // With exceptions turned off a parse failure yields a discarded value, which is no object and so
  // is caught by the next check.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  PendingImport record;
  try {
    record.staging = json.at("staging").get<std::string>();
    record.dest = json.at("dest").get<std::string>();
    record.dest_was_empty = json.at("dest_was_empty").get<bool>();
    for (auto [key, slot] :
         {std::pair{"sync", &record.sync_temp}, std::pair{"history", &record.history_temp}}) {
      // Both store copies are optional: a key that is absent or holds no string leaves its field
      // empty, and later steps skip it.
      if (json.contains(key) && json.at(key).is_string()) *slot = json.at(key).get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // Only names this import made: a staging beside the destination, store
  // copies in the record's own folder.
  const auto ours = [](const std::optional<std::string>& name) {
    return !name || (name->starts_with(kImportPrefix) && name->find('/') == std::string::npos);
  };
  // These paths steer a recursive delete and file moves, so they are checked before use. For a
  // destination `/a/notes`, the staging has to be an entry directly in `/a` whose name starts with
  // `kImportPrefix`.
  if (!record.staging.is_absolute() || !record.dest.is_absolute() ||
      record.staging.parent_path() != record.dest.parent_path() ||
      !record.staging.filename().native().starts_with(kImportPrefix) || !ours(record.sync_temp) ||
      !ours(record.history_temp)) {
    return std::nullopt;
  }
  return record;
}

// Has to be the last step of either outcome: while the record exists, the next pass takes the
// folder up again.
void remove_record(const stdfs::path& folder) { ::unlink((folder / kPendingName).c_str()); }

// Undoes an unpublished import: store copies with their journals first, then the staging, then the
// empty destination folder, and the record last. Files already gone are no error, so a run that
// was itself cut short can be repeated.
void take_back(const stdfs::path& folder, const PendingImport& record) {
  for (const auto& name : {record.sync_temp, record.history_temp}) {
    if (!name) continue;
    ::unlink((folder / *name).c_str());
    ::unlink((folder / (*name + "-journal")).c_str());
  }
  std::error_code ec;
  if (is_real_folder(record.staging)) stdfs::remove_all(record.staging, ec);
  if (ec) {
    log::warn(kLogTarget, "could not remove an interrupted import's staging",
              {{"error", ec.message()}});
    // The record stays in place here, so the next start tries the removal again.
    return;
  }
  // Puts back the empty folder that stood at the destination before the import, unless something
  // is there now.
  if (record.dest_was_empty && !lexists(record.dest)) ::mkdir(record.dest.c_str(), 0700);
  remove_record(folder);
  log::info(kLogTarget, "took back an import that stopped before it published",
            {{"dest", base::utf8_lossy(record.dest.native())}});
}

// Completes a published import by moving the store copies into place, registering the vault and
// dropping the record, in that order. Each step is skipped when already done, so a stop or an
// error at one of them lets a later pass resume.
Result<void> finish(const stdfs::path& folder, const PendingImport& record,
                    kernel::config::AppState& state, const recovery::VaultRegistry& vaults) {
  const stdfs::path id = folder.filename();
  for (const auto& [name, store] :
       {std::pair{record.sync_temp, folder / db::kStoreName},
        std::pair{record.history_temp, folder / history::db::kStoreName}}) {
    if (!name || !lexists(folder / *name)) continue;  // moved into place before the stop
    if (auto r = kernel::fs::replace_with_retry(folder / *name, store); !r) return r;
  }
  auto listed = recovery::configured_vaults(state);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // The data folder's name is the vault id. Finding it configured means the stop came after
  // registration but before the record was removed, so registering again is left out.
  const bool registered = std::any_of(listed->begin(), listed->end(),
                                      [&](const auto& v) { return v.id == id.native(); });
  if (!registered) {
    auto vault = vaults.register_vault(state, record.dest.native(), std::nullopt);
    if (!vault) return std::unexpected(std::move(vault.error()));
  }
  remove_record(folder);
  log::info(kLogTarget, "finished an import that stopped after it published",
            {{"dest", base::utf8_lossy(record.dest.native())}});
  return {};
}

}  // namespace

// Paths that are not valid UTF-8 are refused because the record is JSON text: a lossy spelling
// would name a different path when read back. For paths that pass, the `utf8_lossy` calls below
// change nothing.
Result<void> write_pending_import(const stdfs::path& folder, const PendingImport& record) {
  for (const stdfs::path* p : {&record.staging, &record.dest}) {
    if (!base::is_valid_utf8(p->native())) {
      return std::unexpected(CommandError::invalid_path(
          "an import destination must be valid UTF-8: " + base::utf8_lossy(p->native())));
    }
  }
  nlohmann::ordered_json json{{"staging", base::utf8_lossy(record.staging.native())},
                              {"dest", base::utf8_lossy(record.dest.native())},
                              {"dest_was_empty", record.dest_was_empty}};
  if (record.sync_temp) json["sync"] = *record.sync_temp;
  if (record.history_temp) json["history"] = *record.history_temp;
  return kernel::fs::write_atomic(folder / kPendingName, json.dump(), false);
}

void clear_pending_import(const stdfs::path& folder) { remove_record(folder); }

// SIGKILL cannot be caught, so no destructor or cleanup runs and the disk is left as a real crash
// would leave it. Without the test hooks this does nothing.
void crash_point([[maybe_unused]] std::string_view step) {
#ifdef NOLVI_TEST_HOOKS
  const char* at = std::getenv("NOLVI_TEST_IMPORT_CRASH");
  if (at != nullptr && step == at) ::raise(SIGKILL);
#endif
}

// Must not overlap a running import, whose record looks just like one a crash left: with its
// staging still there, it would be taken back. A folder that fails is logged and the pass moves on
// to the next, while an error reading the data root ends the loop.
void finish_interrupted_imports(const stdfs::path& data_root, kernel::config::AppState& state,
                                const recovery::VaultRegistry& vaults) {
  std::error_code ec;
  for (stdfs::directory_iterator it(data_root, ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path folder = it->path();
    if (!is_real_folder(folder) || !lexists(folder / kPendingName)) continue;
    auto record = read_record(folder / kPendingName);
    if (!record) {
      log::warn(kLogTarget, "an interrupted import's record cannot be read; leaving it",
                {{"folder", base::utf8_lossy(folder.native())}});
      continue;
    }
    // The publish is one move: the staging is gone and the destination
    // there exactly when it happened.
    const bool published = !lexists(record->staging) && is_real_folder(record->dest);
    // If the staging still exists the import is taken back even when a destination folder is
    // there, and that folder is left untouched.
    if (!published) {
      take_back(folder, *record);
      continue;
    }
    // A failure is only logged; the record remains, so the next start tries again.
    if (auto r = finish(folder, *record, state, vaults); !r) {
      log::warn(
          kLogTarget, "could not finish an interrupted import",
          {{"dest", base::utf8_lossy(record->dest.native())}, {"error", r.error().message()}});
    }
  }
}

}  // namespace nolvi::features::sync::transfer
