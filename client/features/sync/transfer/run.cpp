// The export and the import of a whole vault: their checks, the staging
// they fill, the stores they copy and the activity that shows them.

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "client/base/echo.hpp"
#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/features/sync/transfer/transfer.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "sqlstore/foreign.hpp"
#include "text/text.hpp"

namespace nolvi::features::sync::transfer {

namespace stdfs = std::filesystem;
using kernel::config::Vault;

namespace {

std::string shown(const stdfs::path& p) { return base::utf8_lossy(p.native()); }

// Whether `inner` is `outer` or lies below it, component by component.
bool is_within(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Refuses a destination that is a configured vault's folder or lies
// inside one; a vault folder that can't be resolved is compared as it is
// written.
Result<void> check_outside_vaults(const TransferContext& ctx, const stdfs::path& dest) {
  auto listed = recovery::configured_vaults(ctx.state);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const Vault& v : *listed) {
    auto folder = ctx.vaults.canonicalize(v.path);
    const stdfs::path root = folder ? *folder : stdfs::path(v.path);
    if (is_within(dest, root)) {
      return std::unexpected(CommandError::destination_inside_vault(v.name, shown(dest)));
    }
  }
  return {};
}

// A new or empty folder passes; whether it was an empty folder.
Result<bool> check_destination(const stdfs::path& dest, TransferAction action) {
  const recovery::Probe probe = recovery::probe_folder(dest);
  switch (probe.kind) {
    case recovery::ProbeKind::Absent: return false;
    case recovery::ProbeKind::Empty: return true;
    case recovery::ProbeKind::HasEntries:
      return std::unexpected(CommandError::destination_not_empty(action, shown(dest)));
    case recovery::ProbeKind::NotFolder:
      return std::unexpected(CommandError::destination_is_file(action, shown(dest)));
    case recovery::ProbeKind::Unreadable: break;
  }
  return std::unexpected(CommandError::sync(
      fmt::format("could not read the {} destination: {}",
                  action == TransferAction::Export ? "export" : "import",
                  probe.error ? probe.error->text() : std::string("unknown error"))));
}

// Whether a store file is there: true, false, or the failure to tell. A
// path that runs through a file holds none.
std::expected<bool, std::string> store_exists(const stdfs::path& store) {
  struct stat st {};
  if (::lstat(store.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(IoError::from_errno(errno).text());
}

bool is_plain_file(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const CommandError& innermost(const CommandError& error) {
  const CommandError* e = &error;
  while (e->source() != nullptr) e = e->source();
  return *e;
}

// The running transfer: its activity, its place in the slot and the
// transfer lock, from registration to the end.
class Running {
 public:
  Running(activity::ActivitySource source, activity::ActivityLabel label, std::string detail,
          const activity::Notifier& notifier)
      : handle_(activity::start_task(source, std::move(label), true, notifier)) {
    activity::set_detail(handle_, std::move(detail));
    operation_ = next_operation_id();
    lock_ = std::unique_lock<std::mutex>(transfer_lock());
    transfer_slot().register_operation(operation_);
    activity::set_cancellable(handle_, operation_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  const std::string& operation() const { return operation_; }
  const activity::ActivityHandle& handle() const { return handle_; }

  // Past this the transfer can't be cancelled.
  Result<void> enter_publish() {
    auto entered = transfer_slot().enter_publish(operation_);
    if (!entered) return std::unexpected(std::move(entered.error()));
    if (*entered) activity::clear_cancellable(handle_);
    return {};
  }

  // Empties the slot, lets the next transfer in, and ends the activity as
  // the outcome says.
  void finish(const CommandError* error) {
    transfer_slot().clear();
    lock_.unlock();
    if (error == nullptr) {
      activity::finish(handle_, activity::Outcome::Done);
    } else if (innermost(*error).kind() == CommandError::Kind::TransferCancelled) {
      activity::finish(handle_, activity::Outcome::Cancelled);
    } else {
      activity::fail_with_error(handle_, *error);
    }
  }

 private:
  activity::ActivityHandle handle_;
  std::string operation_;
  std::unique_lock<std::mutex> lock_;
};

template <class T>
Result<T> finish_run(Running& running, Result<T> outcome) {
  running.finish(outcome ? nullptr : &outcome.error());
  return outcome;
}

// ---- Export ----

Result<void> snapshot_sync_store(const TransferContext& ctx, std::string_view vault_id,
                                 const stdfs::path& staging) {
  auto store = db::connection::sync_db_path(ctx.sync_db.data_root(), vault_id);
  if (!store) return std::unexpected(std::move(store.error()));
  auto present = store_exists(*store);
  if (!present) {
    return std::unexpected(
        CommandError::export_store_unchecked(HistoryStore::SyncHistory, present.error()));
  }
  if (!*present) return {};
  const stdfs::path folder = staging / kSyncFolder;
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return std::unexpected(CommandError::io(IoError::from_errno(errno)));
  }
  return ctx.sync_db.export_store_copy(vault_id, folder / kSyncStoreName);
}

Result<void> snapshot_history(const TransferContext& ctx, std::string_view vault_id,
                              const stdfs::path& staging) {
  auto store = history::db::history_db_path(ctx.history_db.data_root(), vault_id);
  if (!store) return std::unexpected(std::move(store.error()));
  auto present = store_exists(*store);
  if (!present) {
    return std::unexpected(
        CommandError::export_store_unchecked(HistoryStore::RevisionHistory, present.error()));
  }
  if (!*present) return {};
  const stdfs::path folder = staging / preflight::kHistoryFolder;
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return std::unexpected(CommandError::io(IoError::from_errno(errno)));
  }
  auto copied = snapshot_history_store(ctx.history_db, vault_id, folder / history::db::kStoreName);
  if (!copied) return std::unexpected(std::move(copied.error()));
  if (*copied == SnapshotOutcome::NotOpenable) {
    return std::unexpected(CommandError::export_store_unopenable(HistoryStore::RevisionHistory));
  }
  return {};
}

Result<void> export_body(const TransferContext& ctx, Running& running, std::string_view vault_id,
                         const stdfs::path& dest, bool include_history) {
  auto listed = recovery::configured_vaults(ctx.state);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto found = std::find_if(listed->begin(), listed->end(),
                            [&](const Vault& v) { return v.id == vault_id; });
  if (found == listed->end()) {
    return std::unexpected(
        CommandError::vault(fmt::format("unknown vault: {}", base::echoed(vault_id))));
  }
  const stdfs::path root = found->path;
  auto canonical = ctx.vaults.canonicalize(dest);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  if (auto r = check_outside_vaults(ctx, *canonical); !r) return r;
  auto was_empty = check_destination(*canonical, TransferAction::Export);
  if (!was_empty) return std::unexpected(std::move(was_empty.error()));

  auto made = create_staging(*canonical, kExportPrefix);
  if (!made) return std::unexpected(std::move(made.error()));
  Staging staging(*made);
  auto copied = copy_vault_files(root, staging.path(), CopyMode::Strict, running.operation(),
                                 &running.handle());
  if (!copied) return std::unexpected(std::move(copied.error()));
  if (auto r = snapshot_sync_store(ctx, vault_id, staging.path()); !r) return r;
  if (include_history) {
    if (auto r = snapshot_history(ctx, vault_id, staging.path()); !r) return r;
  }
  if (auto r = running.enter_publish(); !r) return r;
  return publish_staging(staging, *canonical, *was_empty);
}

// ---- Import ----

// What the package's sync store says, read before anything is copied.
struct PackageSyncStore {
  recovery::Id vault{};
  std::optional<recovery::Id> root;
  friend bool operator==(const PackageSyncStore&, const PackageSyncStore&) = default;
};

Result<std::optional<recovery::Id>> read_identity_blob(sqlstore::ForeignStore& store,
                                                       std::string_view column) {
  auto fail = [&](sqlstore::StoreError e) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, store.explain(std::move(e)).text())));
  };
  auto st = store.conn().prepare(fmt::format("SELECT {} FROM sync_identity WHERE id = 0", column));
  if (!st) return fail(std::move(st.error()));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<recovery::Id>();
  auto blob = st->column_blob(0);
  if (!blob) return std::optional<recovery::Id>();
  if (blob->size() != 16) {
    return std::unexpected(
        CommandError::sync(fmt::format("sync_identity.{} is not 16 bytes", column)));
  }
  recovery::Id id{};
  std::copy(blob->begin(), blob->end(), id.begin());
  return std::optional<recovery::Id>(id);
}

constexpr std::string_view kNamesNoVault = "the sync store names no vault";

// Opens the store read-only with its schema distrusted and within its
// bounds, checks it and reads its identity. A store without a synced vault
// id is of no use to an import.
Result<PackageSyncStore> read_package_sync_store(const stdfs::path& path) {
  struct stat st {};
  const std::uintmax_t size = ::lstat(path.c_str(), &st) == 0 ? st.st_size : 0;
  auto store = sqlstore::ForeignStore::open(path, sqlstore::foreign_bounds_for(size));
  if (!store)
    return std::unexpected(CommandError::io(IoError(IoErrorKind::Other, store.error().text())));
  auto answer = store->conn().query_text("PRAGMA quick_check");
  if (!answer) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, store->explain(answer.error()).text())));
  }
  if (answer->value_or("") != "ok") {
    return std::unexpected(CommandError::io(
        IoError(IoErrorKind::InvalidData, "quick_check failed: " + answer->value_or(""))));
  }
  auto vault = read_identity_blob(*store, "vault_id");
  if (!vault) return std::unexpected(std::move(vault.error()));
  if (!*vault) return std::unexpected(CommandError::sync(std::string(kNamesNoVault)));
  auto root = read_identity_blob(*store, "root");
  if (!root) return std::unexpected(std::move(root.error()));
  return PackageSyncStore{**vault, *root};
}

void warn_sync_store_unread(const CommandError& error) {
  // A vault that never synced exports a store that holds no identity: it
  // was read, and there is nothing in it to bring along.
  if (error.message() == CommandError::sync(std::string(kNamesNoVault)).message()) {
    log::info(kLogTarget,
              "the export's sync store names no vault (it never synced); importing "
              "without it");
    return;
  }
  log::warn(kLogTarget, "the export's sync store could not be read; importing without it",
            {{"error", error.message()}});
}

// Refuses a package whose synced vault (or root) a store of this device
// serves, as a recovery of that vault would be refused.
Result<void> refuse_if_synced_here(const TransferContext& ctx, const PackageSyncStore& package) {
  auto scan = recovery::held::scan_store_base(ctx.sync_db, *ctx.account, ctx.state);
  if (!scan) return std::unexpected(std::move(scan.error()));
  if (auto r = recovery::refuse_if_store_unreadable(*scan, ctx.state); !r) return r;
  auto refuse = [](const recovery::held::Lookup& found) -> Result<void> {
    if (found.open_here) return std::unexpected(CommandError::vault_already_synced_here(false));
    if (found.store) return std::unexpected(CommandError::vault_already_synced_here(true));
    return {};
  };
  if (auto r = refuse(recovery::held::held_store_by_vault(*scan, package.vault)); !r) return r;
  if (package.root) {
    if (auto r = refuse(recovery::held::held_store_by_root(*scan, *package.root)); !r) return r;
  }
  return {};
}

// A store copy staged beside its place, removed unless it was moved there.
class StagedStore {
 public:
  StagedStore() = default;
  StagedStore(const StagedStore&) = delete;
  StagedStore& operator=(const StagedStore&) = delete;
  ~StagedStore() {
    if (!keep_) drop();
  }
  std::optional<std::string> name() const {
    if (!temp_) return std::nullopt;
    return temp_->filename().native();
  }
  // Once published, the copy is the pending record's: it stays where it
  // is whatever happens next, for a restart to move into place.
  void keep() { keep_ = true; }
  Result<void> persist(const stdfs::path& target) {
    if (!temp_) return {};
    if (auto r = kernel::fs::replace_with_retry(*temp_, target); !r) return r;
    temp_.reset();
    return {};
  }
  void assign(stdfs::path temp) { temp_ = std::move(temp); }
  void drop() {
    if (temp_) ::unlink(temp_->c_str());
    temp_.reset();
  }

 private:
  std::optional<stdfs::path> temp_;
  bool keep_ = false;
};

// The package's sync store read into a copy of our schema beside its
// place. The copy is checked again, so a package changed since its check
// can't slip another store in; a package store that can't be read or
// changed is left out with a warning.
Result<void> stage_sync_store(const stdfs::path& source, const stdfs::path& target,
                              const PackageSyncStore& checked, StagedStore& out) {
  auto staged = stage_store_copy(source, target, sync_schema());
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (!*staged) {
    warn_sync_store_unread(staged->error());
    return {};
  }
  out.assign(**staged);
  auto again = read_package_sync_store(**staged);
  if (!again || !(*again == checked)) {
    out.drop();
    warn_sync_store_unread(again ? CommandError::sync("the sync store changed during the import")
                                 : again.error());
  }
  return {};
}

Result<void> stage_history_store(const TransferContext& ctx, const stdfs::path& source,
                                 const stdfs::path& target, HistorySpec spec,
                                 const stdfs::path& package, StagedStore& out) {
  auto staged = stage_store_copy(source, target, history_schema());
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (!*staged) {
    log::warn(kLogTarget, "the export's history store could not be read",
              {log::Field("error", staged->error().message())});
    return std::unexpected(CommandError::import_history_unreadable(shown(package)));
  }
  out.assign(**staged);
  if (spec == HistorySpec::Current) return localize_foreign_history(ctx.account, **staged);
  return {};
}

Result<ImportReport> import_body(const TransferContext& ctx, Running& running,
                                 const stdfs::path& src, const stdfs::path& dest, bool strip) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(CommandError::invalid_path("not an export folder: " + shown(src)));
  }
  auto source = ctx.vaults.canonicalize(src);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = ctx.vaults.canonicalize(dest);
  if (!target) return std::unexpected(std::move(target.error()));
  if (is_within(*target, *source) || is_within(*source, *target)) {
    return std::unexpected(CommandError::import_overlaps_export());
  }
  auto id = ctx.vaults.folder_key(*target);
  if (!id) return std::unexpected(std::move(id.error()));

  // A registered vault's folder is named as such first: its stores are
  // held because it is open, not left behind by a closed one.
  auto listed = recovery::configured_vaults(ctx.state);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (std::any_of(listed->begin(), listed->end(), [&](const Vault& v) { return v.id == *id; })) {
    return std::unexpected(CommandError::import_folder_is_vault(shown(*target)));
  }
  auto sync_store = db::connection::sync_db_path(ctx.sync_db.data_root(), *id);
  if (!sync_store) return std::unexpected(std::move(sync_store.error()));
  auto history_store = history::db::history_db_path(ctx.history_db.data_root(), *id);
  if (!history_store) return std::unexpected(std::move(history_store.error()));
  remove_dead_staging(sync_store->parent_path(), true);
  for (const auto& [store, sync] :
       {std::pair{*sync_store, true}, std::pair{*history_store, false}}) {
    auto held = store_exists(store);
    if (!held)
      return std::unexpected(CommandError::import_store_unchecked(held.error(), shown(*target)));
    if (*held) {
      return std::unexpected(sync ? CommandError::import_sync_history_held(shown(*target))
                                  : CommandError::import_history_held(shown(*target)));
    }
  }
  if (auto r = check_outside_vaults(ctx, *target); !r) return std::unexpected(r.error());

  auto probed = preflight::probe_export_history(*source);
  if (!probed) return std::unexpected(std::move(probed.error()));
  HistorySpec spec = HistorySpec::Absent;
  if (*probed == preflight::ExportHistory::SameSchema) spec = HistorySpec::Current;
  if (*probed == preflight::ExportHistory::OlderSchema) spec = HistorySpec::Earlier;

  // The package's sync store, unless stripped: read and judged before any
  // file is copied.
  const stdfs::path package_sync = *source / kSyncFolder / kSyncStoreName;
  std::optional<PackageSyncStore> package;
  if (!strip && is_plain_file(package_sync)) {
    auto read = ctx.account != nullptr
                    ? read_package_sync_store(package_sync)
                    : Result<PackageSyncStore>(std::unexpected(
                          CommandError::sync("no account store to check it against")));
    if (read) {
      if (auto r = refuse_if_synced_here(ctx, *read); !r) return std::unexpected(r.error());
      package = *read;
    } else {
      warn_sync_store_unread(read.error());
    }
  }

  auto was_empty = check_destination(*target, TransferAction::Import);
  if (!was_empty) return std::unexpected(std::move(was_empty.error()));
  auto made = create_staging(*target, kImportPrefix);
  if (!made) return std::unexpected(std::move(made.error()));
  Staging staging(*made);
  auto skipped = copy_vault_files(*source, staging.path(), CopyMode::Lenient, running.operation(),
                                  &running.handle());
  if (!skipped) return std::unexpected(std::move(skipped.error()));

  // The stores are read into copies of our own schema beside their places
  // before anything is published: a package store that can't be read
  // stops the import while nothing is written yet.
  StagedStore sync_copy;
  StagedStore history_copy;
  if (package) {
    if (auto r = stage_sync_store(package_sync, *sync_store, *package, sync_copy); !r) {
      return std::unexpected(r.error());
    }
  }
  if (spec != HistorySpec::Absent) {
    const stdfs::path package_history =
        *source / preflight::kHistoryFolder / history::db::kStoreName;
    if (auto r =
            stage_history_store(ctx, package_history, *history_store, spec, *source, history_copy);
        !r) {
      return std::unexpected(r.error());
    }
  }
  crash_point("staged");
  if (auto r = running.enter_publish(); !r) return std::unexpected(r.error());

  // From the record on, a restart finishes the import once the publish
  // has happened, and takes it back otherwise.
  const stdfs::path data_folder = sync_store->parent_path();
  const PendingImport record{staging.path(), *target, *was_empty, sync_copy.name(),
                             history_copy.name()};
  if (auto r = write_pending_import(data_folder, record); !r) return std::unexpected(r.error());
  crash_point("recorded");
  if (auto r = publish_staging(staging, *target, *was_empty); !r) {
    clear_pending_import(data_folder);
    return std::unexpected(r.error());
  }
  crash_point("published");
  sync_copy.keep();
  history_copy.keep();
  // Past the publish a failure leaves the record, so the next start
  // finishes what is left.
  for (auto [copy, store] :
       {std::pair{&sync_copy, *sync_store}, std::pair{&history_copy, *history_store}}) {
    if (auto r = copy->persist(store); !r) return std::unexpected(r.error());
  }
  crash_point("installed");
  auto vault = ctx.vaults.register_vault(ctx.state, target->native(), std::nullopt);
  if (!vault) return std::unexpected(std::move(vault.error()));
  crash_point("registered");
  clear_pending_import(data_folder);
  return ImportReport{std::move(*vault), std::move(*skipped), spec};
}

}  // namespace

Result<void> run_export(const TransferContext& ctx, std::string_view vault_id,
                        const stdfs::path& dest, bool include_history) {
  activity::ActivityLabel label = activity::label::ExportingVault{};
  if (auto listed = recovery::configured_vaults(ctx.state)) {
    for (const Vault& v : *listed) {
      if (v.id == vault_id) {
        label = activity::label::Exporting{text::ellipsize_middle(v.name)};
        break;
      }
    }
  }
  Running running(activity::ActivitySource::Export, std::move(label), shown(dest), ctx.notifier);
  return finish_run(running, export_body(ctx, running, vault_id, dest, include_history));
}

std::string_view history_spec_name(HistorySpec spec) {
  switch (spec) {
    case HistorySpec::Current: return "current";
    case HistorySpec::Earlier: return "earlier";
    case HistorySpec::Absent: break;
  }
  return "absent";
}

platform::shell::Json to_json(const ImportReport& report) {
  platform::shell::Json skipped = platform::shell::Json::array();
  for (const SkippedFile& s : report.skipped) skipped.push_back(to_json(s));
  return platform::shell::Json{{"vault", recovery::clone_vault_entry(report.vault)},
                               {"skipped", std::move(skipped)},
                               {"history_spec", history_spec_name(report.history_spec)}};
}

Result<ImportReport> run_import(const TransferContext& ctx, const stdfs::path& src,
                                const stdfs::path& dest, bool strip) {
  activity::ActivityLabel label = activity::label::ImportingVault{};
  if (src.has_filename()) {
    label = activity::label::Importing{text::ellipsize_middle(shown(src.filename()))};
  }
  Running running(activity::ActivitySource::Import, std::move(label), shown(src), ctx.notifier);
  auto report = finish_run(running, import_body(ctx, running, src, dest, strip));
  if (report && !report->skipped.empty()) {
    const auto count = static_cast<std::uint32_t>(
        std::min<std::size_t>(report->skipped.size(), std::numeric_limits<std::uint32_t>::max()));
    activity::begin(activity::ActivitySource::Import, activity::label::FilesNotImported{count},
                    ctx.notifier);
  }
  return report;
}

}  // namespace nolvi::features::sync::transfer
