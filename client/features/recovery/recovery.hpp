#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/writes.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/recovery/recovery_store.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"

// Unsaved editor text kept safe until it reaches its page: one recovery
// slot file a page, in the vault's store folder under the data root (never
// in the vault, so never synced, indexed or listed), written while the user
// types, replayed into the page or discarded on request, moved when the
// page is renamed and removed when it is deleted. The editor's own save
// (`commit_editor_snapshot`) writes the slot and the page in one hold of
// `FileWriteLock`, so the text is on disk before the page is touched; a
// slot whose page has gone is an orphaned draft the user can recover.
//
//   auto store = std::make_shared<recovery::SlotStore>(data_root);
//   app.states().manage<kernel::recovery::RecoveryStore>(store);   // start-up
//
//   auto gen = recovery::slots::write_slot(*store, "v", "Notes/a.md", hash, text, std::nullopt);
//   auto slot = recovery::slots::read_slot(*store, "v", "Notes/a.md");  // none, or the record
//   recovery::slots::clear_if_unchanged(*store, "v", "Notes/a.md", *gen);
//
// A slot file is {"rel_path","baseline_hash","contents","page_identity"},
// compact, named by the FNV-1a 64 hash of the page path; its generation is
// the hash of its bytes, and a clear that finds other bytes keeps them. A
// slot that can't be parsed, or that names another page, reads as none.
// Every operation works on the files directly and keeps nothing in memory.
namespace nolvi::features::recovery {

// What a slot file holds.
struct SlotRecord {
  std::string rel_path;
  // As the front end sent it; not checked here.
  std::string baseline_hash;
  std::string contents;
  // The history identity of the document at `rel_path` when written.
  std::optional<std::string> page_identity;
  bool operator==(const SlotRecord&) const = default;
};

// A slot as read, with the generation of the bytes read.
struct LoadedSlot {
  SlotRecord record;
  std::uint64_t generation = 0;
};

// Puts the bytes of a slot file in place; tests put a failing one in.
using SlotWrite = std::function<Result<void>(const std::filesystem::path&, std::string_view)>;

// The recovery store registered at start-up as `kernel::recovery::RecoveryStore`.
class SlotStore final : public kernel::recovery::RecoveryStore {
 public:
  explicit SlotStore(std::filesystem::path data_root) : data_root_(std::move(data_root)) {}

  const std::filesystem::path& data_root() const { return data_root_; }

  // The atomic replace of a slot file (`fs::write_atomic`).
  SlotWrite write_file;
  // The milliseconds that name a set-aside file (`capture::now_ms`).
  std::function<std::int64_t()> now_ms;

  bool has_slot(std::string_view vault_id, std::string_view rel_path) override;
  Result<void> discard_slot(std::string_view vault_id, std::string_view rel_path) override;
  kernel::recovery::SlotFollow follow_rename(std::string_view vault_id, std::string_view from,
                                             std::string_view to) override;

 private:
  std::filesystem::path data_root_;
};

// The registered store, when it is the real one.
std::shared_ptr<SlotStore> registered_store(platform::shell::App& app);

namespace slots {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::recovery::slots";
inline constexpr std::string_view kRewritten =
    "recovery slot was rewritten while it was being replayed; keeping the newer unsaved bytes";
inline constexpr std::string_view kSetAside =
    "the recovery slot could not be read; it was set aside rather than overwritten";
inline constexpr std::string_view kNotSetAside =
    "the unreadable recovery slot could not be set aside";
inline constexpr std::string_view kNoFreeName =
    "the unreadable recovery slot could not be set aside: no free name in this millisecond";
inline constexpr std::string_view kDidNotFollow =
    "a recovery slot did not follow a rename: the destination holds another document's unsaved "
    "work";
inline constexpr std::string_view kFollowFailed = "recovery slot could not follow a rename";
inline constexpr std::string_view kDirNotPrivate =
    "the recovery directory could not be made owner-only";
// The names a set-aside slot may take in one millisecond.
inline constexpr int kSetAsideNames = 64;

// The 16 lowercase hex digits of the FNV-1a 64 hash of the path's bytes.
std::string path_hash(std::string_view rel_path);
// <data root>/<vault id>/recovery, and "recovery-set-aside" beside it; an
// id that can't name a store folder is "unknown vault: <id>".
Result<std::filesystem::path> recovery_dir(const SlotStore& store, std::string_view vault_id);
Result<std::filesystem::path> set_aside_dir(const SlotStore& store, std::string_view vault_id);
// <recovery dir>/<path hash>.snapshot
Result<std::filesystem::path> slot_path(const SlotStore& store, std::string_view vault_id,
                                        std::string_view rel_path);
// Creates the folder and its parents owner-only. Failures are logged (once
// a folder and process), never returned.
void ensure_recovery_dir(const std::filesystem::path& dir);

// The file's bytes, and their reading back: none for anything but an object
// with the four keys of the right types.
std::string serialize(const SlotRecord& record);
std::optional<SlotRecord> parse(std::string_view bytes);

// Replaces the slot; answers the new generation.
Result<std::uint64_t> write_slot(const SlotStore& store, std::string_view vault_id,
                                 std::string_view rel_path, std::string_view baseline_hash,
                                 std::string_view contents,
                                 const std::optional<std::string>& page_identity);
// `write_slot` stamped with the page's history identity, its outcome fed
// to the data root's disk-full latch. The caller holds `FileWriteLock`.
Result<std::uint64_t> write_page_slot(platform::shell::App& app,
                                      const kernel::exhaustion::ExhaustionState& exhaustion,
                                      const SlotStore& store, std::string_view vault_id,
                                      std::string_view rel_path, std::string_view contents,
                                      std::string_view baseline_hash);
// None (no slot, or one that doesn't parse or names another page), the
// record, or an Io error.
Result<std::optional<LoadedSlot>> read_slot(const SlotStore& store, std::string_view vault_id,
                                            std::string_view rel_path);
bool has_slot(const SlotStore& store, std::string_view vault_id, std::string_view rel_path);
// Removes the slot only while its bytes still have `generation`; other
// bytes stay (logged at DEBUG) and count as success.
Result<void> clear_if_unchanged(const SlotStore& store, std::string_view vault_id,
                                std::string_view rel_path, std::uint64_t generation);
// Removes the slot; a missing one is success.
Result<void> remove_slot(const SlotStore& store, std::string_view vault_id,
                         std::string_view rel_path);
// `read_slot`, read again under `lock` when it fails; a slot that fails
// both times is moved to the set-aside folder and the read fails with
// RecoverySlotSetAside.
Result<std::optional<LoadedSlot>> read_or_set_aside(kernel::fs::FileWriteLock& lock,
                                                    const SlotStore& store,
                                                    std::string_view vault_id,
                                                    std::string_view rel_path);
// The vault check of the commands that only touch slots: the store folder
// exists or the configuration lists the id.
Result<void> require_store_vault(kernel::config::AppState& state, const SlotStore& store,
                                 std::string_view vault_id);
// The slot's move after the note moved from `from` to `to`.
kernel::recovery::SlotFollow follow_rename(const SlotStore& store, std::string_view vault_id,
                                           std::string_view from, std::string_view to);

}  // namespace slots

namespace replay {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::recovery::replay";
inline constexpr std::string_view kNoSlot = "no recovery slot to replay";
inline constexpr std::string_view kOtherDocument =
    "recovery slot belongs to a different document than the one at this path; not replayed";
inline constexpr std::string_view kMatchesDisk = "recovery slot already matches disk; cleared";
inline constexpr std::string_view kSecondReadWorked =
    "the recovery slot read failed and then succeeded under the write lock; nothing was set aside";
inline constexpr std::string_view kNotCleared = "the replayed recovery slot could not be cleared";

// The slot worth offering for the page whose bytes are `disk`: none when
// there is none, when it belongs to another document than `page_identity`,
// or when it equals the disk (then it is cleared).
Result<std::optional<LoadedSlot>> load_for_replay(kernel::fs::FileWriteLock& lock,
                                                  const SlotStore& store, std::string_view vault_id,
                                                  std::string_view rel_path, std::string_view disk,
                                                  const std::optional<std::string>& page_identity);

// The command bodies. `write_recovery` and `clear_recovery` expect the
// caller to have passed `slots::require_store_vault`.
Result<void> write_recovery(files::PageWrites& writes, const SlotStore& store,
                            std::string_view vault_id, std::string_view rel_path,
                            std::string_view contents, std::string_view baseline_hash);
Result<std::optional<SlotRecord>> read_recovery(files::PageWrites& writes, const SlotStore& store,
                                                std::string_view vault_id,
                                                std::string_view rel_path);
// The page's new content hash, or none when nothing was written.
Result<std::optional<std::string>> replay_recovery(files::PageWrites& writes,
                                                   const SlotStore& store,
                                                   std::string_view vault_id,
                                                   std::string_view rel_path);

}  // namespace replay

namespace commit {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::recovery::commit";
inline constexpr std::string_view kNotCleared = "the committed recovery slot could not be cleared";

// Why the editor saves: its page-history revision kind is "save" or
// "mode-change".
enum class EditorCause : std::uint8_t { Edit = 0, ModeChange = 1 };
inline constexpr std::string_view kEditorCauses[] = {"edit", "mode-change"};

// What the commit did: "committed" (the page was written, its slot
// cleared), "stale" (the page moved on disk or is gone: `disk_hash` none),
// or "failed". `durable` says whether this call's text reached the slot.
struct CommitOutcome {
  enum class Kind : std::uint8_t { Committed, Stale, Failed };
  Kind kind = Kind::Committed;
  std::string hash;
  bool durable = false;
  std::optional<std::string> disk_hash;
  std::optional<CommandError> error;
};
nlohmann::ordered_json to_json(const CommitOutcome& outcome);

// The editor's save: slot first, then the guarded page write, under one
// hold of `FileWriteLock`.
Result<CommitOutcome> commit_snapshot(files::PageWrites& writes, const SlotStore& store,
                                      std::string_view vault_id, std::string_view rel_path,
                                      std::string_view contents, std::string_view expected_hash,
                                      EditorCause cause);

}  // namespace commit

namespace orphans {

// Whether something may be at a vault path (`fs::may_exist_in_vault`); tests
// put in one that ignores letter case, as some disks do.
using PresenceProbe =
    std::function<bool(const std::filesystem::path& root, std::string_view rel_path)>;

// The slots of the vault whose page is not in the vault folder, by byte
// order of `rel_path`.
Result<std::vector<files::NoteRef>> list_orphaned(kernel::config::AppState& state,
                                                  const SlotStore& store, std::string_view vault_id,
                                                  const PresenceProbe& may_exist);
// Makes the slot's page again at its path (and its folders), then clears
// the slot.
Result<files::NoteRef> recover_draft(files::PageWrites& writes, const SlotStore& store,
                                     std::string_view vault_id, std::string_view rel_path);

}  // namespace orphans

// write_recovery, read_recovery, replay_recovery, clear_recovery,
// commit_editor_snapshot, list_orphaned_drafts, recover_orphaned_draft.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::recovery
