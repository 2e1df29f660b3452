#pragma once

// Every write of a page file's bytes: what page writes borrow from the
// application (`PageWrites`), the guarded save against the hash the editor
// last saw, and the exclusive create of a new note. Each write holds
// `FileWriteLock` from its look at the disk to its history capture, then
// re-indexes the page and thins history outside it; those follow-up steps
// log their failures and never fail the write.
//
//   auto writes = files::page_writes(app);          // the registered states
//   auto hash = files::write_page_locked(*writes, vault_id, "Notes/Plan.md", bytes,
//                                        page->hash, RevisionKind::Save,
//                                        Provenance::observed(), WriteMode::Replace);
//   auto note = files::create_copy_indexed(*writes, vault_id, root, "Notes/New.md", text);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/rename.hpp"
#include "client/kernel/lanes/vault_lanes.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"

namespace nolvi::features::files {

// What a guarded write expects to find on disk.
enum class WriteMode : std::uint8_t {
  // The page must exist, and its bytes hash to the baseline.
  Replace = 0,
  // The name must be free; the baseline is the hash of no bytes.
  Create = 1,
  // A missing page reads as no bytes; only the hash decides.
  Either = 2,
};

// How the bytes of a guarded write reach the disk: an atomic replace, or
// with `create_new` a move that never replaces. Tests put a failing one in.
using AtomicWrite =
    std::function<Result<void>(const std::filesystem::path& root, std::string_view rel,
                               std::string_view bytes, bool create_new)>;

// Moves an entry (a note, a folder) to the desktop's trash. Tests put a
// failing one in.
using TrashMove = std::function<Result<void>(const std::filesystem::path& path)>;
// The desktop's trash (platform::trash::move_to_trash).
Result<void> move_to_desktop_trash(const std::filesystem::path& path);

// What page writes borrow from the application: the configuration (vault
// lookups), the write lock, the disk-full latches, the cache store (none:
// pages are not re-indexed) and the application itself, through which
// history captures and thins and sync learns of moves and deletions. Moves
// rename with `rename_at`, deletions go through `trash`.
struct PageWrites {
  platform::shell::App* app = nullptr;
  std::shared_ptr<kernel::config::AppState> state;
  std::shared_ptr<kernel::fs::FileWriteLock> lock;
  kernel::exhaustion::ExhaustionState exhaustion;
  std::shared_ptr<kernel::cache_db::CacheDb> cache;
  // Where a save's derived work runs after its answer; none: in place.
  std::shared_ptr<kernel::lanes::VaultLanes> lanes;
  AtomicWrite write_atomic = kernel::fs::write_atomic_in_vault;
  kernel::fs::RenameAt rename_at = kernel::fs::rename_no_replace_at;
  TrashMove trash = move_to_desktop_trash;
};

// The application's registered states as page writes use them, or the
// refusal naming the first missing one of `AppState` and `FileWriteLock`
// (the disk-full record and the cache store may be absent).
std::expected<PageWrites, std::string> page_writes(platform::shell::App& app);

// `page_writes` for a command handler: without them the call is rejected
// (with no application, as a missing `AppState`) and none comes back.
std::optional<PageWrites> writes_or_reject(platform::shell::Invocation& call);

namespace save {

// Where a guarded write goes and what it was made against.
struct SaveTarget {
  std::filesystem::path vault_root;
  std::filesystem::path page_file;
  std::uint64_t baseline = 0;
};

// The vault's folder, the note (a ".md" path in any case) and the parsed
// baseline; a baseline that is no content hash is InvalidPath "{rel}: the
// save's baseline isn't a content hash".
Result<SaveTarget> resolve_save_target(kernel::config::AppState& state, std::string_view vault_id,
                                       std::string_view rel_path, std::string_view baseline);

// A guarded write that declined: the page is gone (Replace), or its bytes
// no longer hash to the baseline (`found` is what they hash to).
struct SaveRefusal {
  enum class Kind : std::uint8_t { Gone, Moved };
  Kind kind = Kind::Gone;
  std::string rel_path;
  std::uint64_t found = 0;
};
// Written (the hash of the new bytes) or refused.
using WriteOutcome = std::variant<std::uint64_t, SaveRefusal>;

// Writes `bytes` when the page matches `target.baseline` under `mode`.
// Under Create a taken name is NoteNameTaken with the note title. The
// caller holds `FileWriteLock`.
Result<WriteOutcome> write_if_unchanged(const AtomicWrite& write, const SaveTarget& target,
                                        std::string_view rel_path, std::string_view bytes,
                                        WriteMode mode);

// `write_if_unchanged`, its outcome fed to the vault's disk-full latch
// (a refusal leaves it), and after a write the history revision of `kind`
// with `provenance`, made by this device. The caller holds `FileWriteLock`.
Result<WriteOutcome> save_and_capture(PageWrites& writes, std::string_view vault_id,
                                      std::string_view rel_path, std::string_view bytes,
                                      const SaveTarget& target, history::capture::RevisionKind kind,
                                      const history::capture::Provenance& provenance,
                                      WriteMode mode);

// `save_and_capture` with `FileWriteLock` taken and released here; a
// refusal is StaleWrite carrying `rel_path`. Answers the hash of the bytes
// written. The caller settles the page afterwards.
Result<std::uint64_t> save_locked(PageWrites& writes, std::string_view vault_id,
                                  std::string_view rel_path, std::string_view bytes,
                                  const SaveTarget& target, history::capture::RevisionKind kind,
                                  const history::capture::Provenance& provenance, WriteMode mode);

}  // namespace save

// The guarded write of a page by vault id, whole: resolves the target,
// writes and captures under `FileWriteLock`, then settles. A refusal is
// StaleWrite carrying `rel_path`. Answers the new content hash.
Result<std::string> write_page_locked(PageWrites& writes, std::string_view vault_id,
                                      std::string_view rel_path, std::string_view bytes,
                                      std::string_view baseline,
                                      history::capture::RevisionKind kind,
                                      const history::capture::Provenance& provenance,
                                      WriteMode mode);

// `save_document`'s write: `write_page_locked` with the "edit" or
// "mode-change" kind, answering once the page is on disk. Its history
// revision (and that of bytes found on disk that history never saw), the
// re-index and the retention pass follow on the vault's lane, in order
// with the saves before it, and keep the bytes until then; without a lane
// they run here before the answer.
Result<std::string> save_page(PageWrites& writes, std::string_view vault_id,
                              std::string_view rel_path, std::vector<std::uint8_t> bytes,
                              std::string_view baseline, history::capture::RevisionKind kind);

// After a write, outside the lock: re-index the page, thin the vault's
// history. Never fails.
void settle_after_write(PageWrites& writes, std::string_view vault_id,
                        const std::filesystem::path& root, std::string_view rel_path,
                        std::string_view bytes);

// Brings the page's index rows in line with its new bytes through the
// cache's recovering call; bytes that are not UTF-8 leave the rows as they
// are. Failures are logged ("index update after file mutation failed").
void reindex_after_mutation(PageWrites& writes, std::string_view vault_id,
                            const std::filesystem::path& root, std::string_view rel_path,
                            std::string_view bytes);

// The exclusive create of a new note and its "created" revision, the
// part of `create_copy_indexed` under `FileWriteLock`, which the caller
// holds; it settles the note after releasing the lock.
Result<void> create_and_capture(PageWrites& writes, std::string_view vault_id,
                                const std::filesystem::path& root, std::string_view rel_path,
                                std::string_view text);

// A new note with `text`, only where nothing is: an exclusive create
// (never through a link) under `FileWriteLock`, its "created" revision,
// then the index and a retention pass. A taken name is Io of kind already
// exists (callers that number names try the next); a missing parent folder
// is ParentFolderGone naming it. The caller must not hold the lock.
Result<NoteRef> create_copy_indexed(PageWrites& writes, std::string_view vault_id,
                                    const std::filesystem::path& root, std::string_view rel_path,
                                    std::string_view text);

}  // namespace nolvi::features::files
