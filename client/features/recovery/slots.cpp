/*
 * Keeps one unsaved draft per page as a JSON file in the vault's store folder, under a name made
 * from the hash of the page's path. Writing returns a generation, the hash of the file's bytes,
 * and reading returns the same number, so a later clearing can tell whether the draft was
 * rewritten in between. Files that can't be read even under the write lock are moved to a sibling
 * folder instead of being deleted. When a page is renamed its draft is copied to the new path
 * first and cleared from the old one afterwards. The SlotStore members only forward to the free
 * functions in slots.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/base/poison_mutex.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/recovery/recovery.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/platform/shell/command_channel.hpp"
#include "sqlstore/store.hpp"

namespace nolvi::features::recovery {
namespace {

namespace stdfs = std::filesystem;
using kernel::recovery::SlotFollow;

CommandError io_errno(int e) { return CommandError::io(IoError::from_errno(e)); }

// The folders whose owner-only creation failed once in this process.
base::PoisonMutex<std::set<stdfs::path>>& failed_dirs() {
  static base::PoisonMutex<std::set<stdfs::path>> dirs;
  return dirs;
}

// Built at the first call and kept for the rest of the process, so all folder handling here shares
// one environment.
const sqlstore::Env& store_env() {
  static const sqlstore::Env env = kernel::cache_db::store_env(slots::kLogTarget);
  return env;
}

// A folder and its missing parents, new ones 0700, the folder itself made
// 0700 when it was there already.
sqlstore::StoreResult<void> make_private_dir(const stdfs::path& dir) {
  if (auto made = sqlstore::create_private_dirs(dir); !made) return made;
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(
        sqlstore::StoreError::os(errno, "making the recovery folder owner-only"));
  }
  return {};
}

}  // namespace

bool SlotStore::has_slot(std::string_view vault_id, std::string_view rel_path) {
  return slots::has_slot(*this, vault_id, rel_path);
}

// Removes whatever draft is there now, with no look at its generation, unlike clear_if_unchanged.
Result<void> SlotStore::discard_slot(std::string_view vault_id, std::string_view rel_path) {
  return slots::remove_slot(*this, vault_id, rel_path);
}

SlotFollow SlotStore::follow_rename(std::string_view vault_id, std::string_view from,
                                    std::string_view to) {
  return slots::follow_rename(*this, vault_id, from, to);
}

// Null when no recovery store is registered, or when the registered one is not a SlotStore, so
// callers must test the result.
std::shared_ptr<SlotStore> registered_store(platform::shell::App& app) {
  return std::dynamic_pointer_cast<SlotStore>(
      app.states().try_get<kernel::recovery::RecoveryStore>());
}

namespace slots {

// Always 16 hex digits, padded with zeros: a hash of 31 gives "000000000000001f". Two paths can
// share a hash, which is why the record also carries its path and read_slot compares it.
std::string path_hash(std::string_view rel_path) {
  return fmt::format("{:016x}", base::fnv1a64(rel_path));
}

Result<stdfs::path> recovery_dir(const SlotStore& store, std::string_view vault_id) {
  auto dir = kernel::cache_db::vault_store_dir(store.data_root(), vault_id);
  if (!dir) return dir;
  return *dir / "recovery";
}

// A sibling of the recovery folder and not a folder within it, so files set aside neither count
// towards the vault's slot limit nor get read as slots.
Result<stdfs::path> set_aside_dir(const SlotStore& store, std::string_view vault_id) {
  auto dir = kernel::cache_db::vault_store_dir(store.data_root(), vault_id);
  if (!dir) return dir;
  return *dir / "recovery-set-aside";
}

Result<stdfs::path> slot_path(const SlotStore& store, std::string_view vault_id,
                              std::string_view rel_path) {
  auto dir = recovery_dir(store, vault_id);
  if (!dir) return dir;
  return *dir / (path_hash(rel_path) + ".snapshot");
}

// Tries to have the folder there and owner-only, and returns nothing on failure: the draft matters
// more than the mode. If the folder is really missing, the write that follows reports it.
void ensure_recovery_dir(const stdfs::path& dir) {
  auto made = make_private_dir(dir);
  if (made) return;
  {
    // A poisoned record is passed by: the failure is then told every time.
    if (auto record = failed_dirs().lock_unbroken(); record && !(*record)->insert(dir).second) {
      return;
    }
  }
  auto tolerated = sqlstore::set_owner_only_mode(dir, "recovery-dir", std::move(made), store_env());
  if (tolerated) return;
  log::warn(kLogTarget, kDirNotPrivate,
            {{"dir", base::redacted_path(dir)}, {"error", tolerated.error().text()}});
}

// The keys are written in this fixed order, so equal records give equal bytes and with them the
// same generation. A missing identity is written as null and not left out, because parse refuses a
// record without that key.
std::string serialize(const SlotRecord& record) {
  nlohmann::ordered_json j;
  j["rel_path"] = record.rel_path;
  j["baseline_hash"] = record.baseline_hash;
  j["contents"] = record.contents;
  j["page_identity"] =
      record.page_identity ? nlohmann::ordered_json(*record.page_identity) : nullptr;
  // Text that is not UTF-8 (which no JSON string carries) is written with
  // replacement characters rather than not at all.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Takes any bytes without throwing: broken JSON, a value that is no object, or a missing or
// mistyped field all give no record. Keys it does not know are ignored.
std::optional<SlotRecord> parse(std::string_view bytes) {
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> const std::string* {
    auto it = j.find(key);
    // The pointer leads into j, so it is good only while j lives; the record below copies the
    // strings.
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* rel = text("rel_path");
  const std::string* baseline = text("baseline_hash");
  const std::string* contents = text("contents");
  auto identity = j.find("page_identity");
  if (rel == nullptr || baseline == nullptr || contents == nullptr || identity == j.end() ||
      !(identity->is_null() || identity->is_string())) {
    return std::nullopt;
  }
  SlotRecord record{*rel, *baseline, *contents, std::nullopt};
  if (identity->is_string()) record.page_identity = identity->get<std::string>();
  return record;
}

// Returns the new generation. It covers the whole file and not just the draft, so the same text
// saved with another baseline hash or identity counts as a rewrite.
Result<std::uint64_t> write_slot(const SlotStore& store, std::string_view vault_id,
                                 std::string_view rel_path, std::string_view baseline_hash,
                                 std::string_view contents,
                                 const std::optional<std::string>& page_identity) {
  auto path = slot_path(store, vault_id, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string bytes = serialize(SlotRecord{std::string(rel_path), std::string(baseline_hash),
                                                 std::string(contents), page_identity});
  ensure_recovery_dir(path->parent_path());
  // A write_file set on the store takes the place of the atomic write. Otherwise create_new is
  // false, since a page's next draft replaces its earlier one under the same name.
  Result<void> written = store.write_file
                             ? store.write_file(*path, bytes)
                             : kernel::fs::write_atomic(*path, bytes, /*create_new=*/false);
  if (!written) return std::unexpected(std::move(written.error()));
  return base::fnv1a64(bytes);
}

namespace {

// The largest draft a slot keeps: the largest page a call may carry.
constexpr std::size_t kMaxSlotBytes = platform::shell::CommandChannel::kMaxPageBytes;
// Slots one vault keeps at most; a slot already there may always be
// written again.
constexpr std::size_t kMaxSlots = 1024;

// Asks only whether the name is taken, so a file that is damaged or can't be read counts too.
// has_slot is stricter and wants a record that parses and belongs to the path.
bool has_slot_file(const SlotStore& store, std::string_view vault_id, std::string_view rel_path) {
  auto path = slot_path(store, vault_id, rel_path);
  struct stat st {};
  return path && ::lstat(path->c_str(), &st) == 0;
}

// A folder that is not there yet sets the error code at once and counts as 0. Files are counted by
// extension alone, without being opened.
std::size_t count_slots(const SlotStore& store, std::string_view vault_id) {
  auto dir = recovery_dir(store, vault_id);
  if (!dir) return 0;
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".snapshot") ++n;
  }
  return n;
}

}  // namespace

// The checked way to save a draft, used by write_recovery. write_slot itself tests neither path
// nor size nor number, and follow_rename calls it directly to move a draft that was already
// accepted.
Result<std::uint64_t> write_page_slot(platform::shell::App& app,
                                      const kernel::exhaustion::ExhaustionState& exhaustion,
                                      const SlotStore& store, std::string_view vault_id,
                                      std::string_view rel_path, std::string_view contents,
                                      std::string_view baseline_hash) {
  // A slot only for a page path every other command takes, no larger than
  // a page a save takes, and only so many a vault: a caller can't fill the
  // data root with drafts of pages that can't exist.
  if (auto page = kernel::fs::check_page_path(rel_path); !page) {
    return std::unexpected(std::move(page.error()));
  }
  // A draft of exactly the limit passes. The shift turns bytes into whole MiB for the message:
  // 5242880 bytes would read as 5.
  if (contents.size() > kMaxSlotBytes) {
    return std::unexpected(CommandError::editor(fmt::format(
        "an unsaved draft may hold at most {} MiB, as a page may", kMaxSlotBytes >> 20)));
  }
  // The file test comes first, so rewriting a draft skips the folder scan and works in a full
  // vault. With 1024 slots kept, a draft for a page without one is refused.
  if (!has_slot_file(store, vault_id, rel_path) && count_slots(store, vault_id) >= kMaxSlots) {
    return std::unexpected(CommandError::editor(fmt::format(
        "this vault already keeps {} unsaved drafts; save or discard some first", kMaxSlots)));
  }
  // The identity is taken at the time of saving, so that load_for_replay and follow_rename can
  // later tell this document from another one at the same path.
  const auto identity = history::db::reads::page_identity_if_managed(app, vault_id, rel_path);
  auto written = write_slot(store, vault_id, rel_path, baseline_hash, contents, identity);
  // Successes are passed on as well as failures, and the result goes to the caller either way.
  exhaustion.observe_data_root_result(written);
  return written;
}

// Three outcomes that callers must keep apart: an error when the bytes could not be read, empty
// when there is no usable record for this path, and otherwise the record with its generation. Only
// the error makes read_or_set_aside move the file; a file that reads but does not parse stays
// where it is.
Result<std::optional<LoadedSlot>> read_slot(const SlotStore& store, std::string_view vault_id,
                                            std::string_view rel_path) {
  auto path = slot_path(store, vault_id, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  // A missing file reads as no bytes, which is no record either.
  auto bytes = kernel::fs::read_if_present(*path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto record = parse(*bytes);
  // A different path in the record means that another page's path hashes to the same name, and its
  // draft must not be offered for this one.
  if (!record || record->rel_path != rel_path) return std::nullopt;
  return LoadedSlot{std::move(*record), base::fnv1a64(*bytes)};
}

// A read error answers false here, the same as no slot.
bool has_slot(const SlotStore& store, std::string_view vault_id, std::string_view rel_path) {
  auto slot = read_slot(store, vault_id, rel_path);
  return slot && slot->has_value();
}

// Removes the slot only if its bytes still hash to the generation the caller read or wrote. A slot
// already gone and a slot rewritten since both count as success, so success does not mean that the
// path has no slot.
Result<void> clear_if_unchanged(const SlotStore& store, std::string_view vault_id,
                                std::string_view rel_path, std::uint64_t generation) {
  auto path = slot_path(store, vault_id, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  struct stat st {};
  // Without this test a missing file would read as no bytes, fail the comparison and be logged as
  // rewritten.
  if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) return {};
  auto bytes = kernel::fs::read_if_present(*path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (base::fnv1a64(*bytes) == generation) return remove_slot(store, vault_id, rel_path);
  log::debug(kLogTarget, kRewritten, {{"vault_id", vault_id}, {"rel_path", rel_path}});
  return {};
}

// Can be repeated: a file that is already gone counts as removed.
Result<void> remove_slot(const SlotStore& store, std::string_view vault_id,
                         std::string_view rel_path) {
  auto path = slot_path(store, vault_id, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(io_errno(errno));
  return {};
}

namespace {

// Moves the unreadable slot file at `path` into the set-aside folder under
// its own name, a dot and the millisecond (then "-1" to "-63"). The path it
// went to, or none when it stayed (logged).
std::optional<stdfs::path> set_aside(const SlotStore& store, std::string_view vault_id,
                                     std::string_view rel_path, const stdfs::path& path) {
  auto aside = set_aside_dir(store, vault_id);
  if (!aside) return std::nullopt;
  if (auto made = sqlstore::create_private_dirs(*aside); !made) {
    log::warn(kLogTarget, kNotSetAside,
              {{"vault_id", vault_id}, {"rel_path", rel_path}, {"error", made.error().text()}});
    return std::nullopt;
  }
  // A folder that can't be created has ended the attempt above. One whose mode can't be set is
  // still used.
  ensure_recovery_dir(*aside);
  const std::int64_t now = store.now_ms ? store.now_ms() : history::capture::now_ms();
  // With the clock at 5000 the first name is "000000000000001f.snapshot.5000" and the next
  // "000000000000001f.snapshot.5000-1". The store may bring its own clock.
  const std::string base = fmt::format("{}.{}", path.filename().string(), now);
  for (int k = 0; k < kSetAsideNames; ++k) {
    const stdfs::path target = *aside / (k == 0 ? base : fmt::format("{}-{}", base, k));
    // The result is 0 or an errno value. The move never replaces a file, so an earlier one set
    // aside in the same millisecond survives: EEXIST leads to the next name, and any other error
    // leaves the slot where it is.
    const int moved = kernel::fs::detail::move_with_retry(
        [&] {
          return kernel::fs::detail::move_no_replace(AT_FDCWD, path.c_str(), AT_FDCWD,
                                                     target.c_str());
        },
        [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); });
    if (moved == 0) return target;
    if (moved == EEXIST) continue;
    log::warn(kLogTarget, kNotSetAside,
              {{"vault_id", vault_id},
               {"rel_path", rel_path},
               {"error", IoError::from_errno(moved).text()}});
    return std::nullopt;
  }
  log::warn(kLogTarget, kNoFreeName, {{"vault_id", vault_id}, {"rel_path", rel_path}});
  return std::nullopt;
}

// The text a read error shows: the system's own words for an io error.
std::string read_error_text(const CommandError& error) {
  if (const IoError* io = error.io_error()) return io->text();
  return error.message();
}

}  // namespace

// Reads without the lock first, so the usual case never waits for a writer. After a failure it
// takes the lock, which write_recovery holds while it writes, and reads again; only a second
// failure moves the file away.
Result<std::optional<LoadedSlot>> read_or_set_aside(kernel::fs::FileWriteLock& lock,
                                                    const SlotStore& store,
                                                    std::string_view vault_id,
                                                    std::string_view rel_path) {
  auto first = read_slot(store, vault_id, rel_path);
  if (first) return first;
  // Held to the end of the function, so the second read and the move happen under one hold of the
  // lock.
  auto held = lock.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  auto second = read_slot(store, vault_id, rel_path);
  if (second) {
    log::info(replay::kLogTarget, replay::kSecondReadWorked,
              {{"rel_path", rel_path}, {"error", first.error().message()}});
    return second;
  }
  auto path = slot_path(store, vault_id, rel_path);
  if (!path) return second;
  auto moved = set_aside(store, vault_id, rel_path, *path);
  // The file is still in place, so the caller gets the plain read error and the next call tries
  // again.
  if (!moved) return second;
  log::warn(kLogTarget, kSetAside,
            {{"vault_id", vault_id},
             {"rel_path", rel_path},
             {"error", second.error().message()},
             {"set_aside", base::redacted_path(*moved)}});
  // An error even though the move worked, so that the caller learns a draft was put away. The next
  // read finds no file and reports no slot.
  return std::unexpected(CommandError::recovery_slot_set_aside(read_error_text(second.error())));
}

// An id for which no store folder can be worked out fails before the configured vaults are looked
// at.
Result<void> require_store_vault(kernel::config::AppState& state, const SlotStore& store,
                                 std::string_view vault_id) {
  auto dir = kernel::cache_db::vault_store_dir(store.data_root(), vault_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return kernel::cache_db::require_known_vault(*dir, vault_id,
                                               kernel::cache_db::configured_vaults(state));
}

// Carries the draft of a renamed page along. With no slot at the old path there is nothing to do.
// When both paths have one, equal identities let the moving draft replace the other, two different
// ones give KeptBoth, and an unknown one on either side gives LeftBehind; in the last two cases
// neither file is touched.
SlotFollow follow_rename(const SlotStore& store, std::string_view vault_id, std::string_view from,
                         std::string_view to) {
  // Failures stop at this log line: the caller gets Done and no error.
  auto failed = [&](const CommandError& error) {
    log::warn(kLogTarget, kFollowFailed, {{"vault_id", vault_id}, {"error", error.message()}});
    return SlotFollow::Done;
  };
  auto old_slot = read_slot(store, vault_id, from);
  if (!old_slot) return failed(old_slot.error());
  if (!*old_slot) return SlotFollow::Done;
  const SlotRecord& moving = (*old_slot)->record;
  auto there = read_slot(store, vault_id, to);
  if (!there) return failed(there.error());
  if (*there) {
    const auto& theirs = (*there)->record.page_identity;
    const auto& ours = moving.page_identity;
    if (!theirs || !ours || *theirs != *ours) {
      // Unsaved text at the destination is never overwritten unless both
      // slots are known to be the same document's.
      log::warn(kLogTarget, kDidNotFollow, {{"vault_id", vault_id}});
      return theirs && ours ? SlotFollow::KeptBoth : SlotFollow::LeftBehind;
    }
  }
  // The new slot is written before the old one is cleared, so a failure between the two leaves the
  // draft twice and never loses it. The generation keeps a draft saved at the old path in the
  // meantime.
  auto written =
      write_slot(store, vault_id, to, moving.baseline_hash, moving.contents, moving.page_identity);
  if (!written) return failed(written.error());
  if (auto cleared = clear_if_unchanged(store, vault_id, from, (*old_slot)->generation); !cleared) {
    return failed(cleared.error());
  }
  return SlotFollow::Done;
}

}  // namespace slots
}  // namespace nolvi::features::recovery
