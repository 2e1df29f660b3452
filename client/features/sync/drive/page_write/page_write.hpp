#pragma once

// Writing a page file from the page's merged sync state. The merge state
// is projected into markdown through the page's ingestion baseline; under
// the process-wide file write lock the file is replaced only when it still
// holds what the caller last read (by content hash), the page's register
// does not say it was deleted, and no move or delete of the path is
// pending. The new baseline is stored after the write, so the next ingest
// diffs the next local edit against exactly the bytes written.
//
//   auto wrote = drive::page_write::write_page_from_register(
//       replica, {write_lock, db, exhaustion, history, &account}, "work", folder, "notes/a.md",
//       hash_read_earlier, /*skip_register_check=*/false);
//   if (*wrote == drive::page_write::PageWrite::Stale) ... re-read, ingest, try again ...
//
// Every path here comes from a peer's register: the file is read and
// written only through the vault functions that refuse a link anywhere on
// the path. Runs on the sync worker thread; the caller holds the resident
// page map, so the lock order is that map, then the file write lock.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/replica/replica.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/staged_write.hpp"
#include "sync-mappings/project.hpp"

namespace nolvi::features::history::db {
class HistoryDb;
}

namespace nolvi::features::sync::drive::page_write {

enum class PageWrite : std::uint8_t {
  // The file now holds the projected text.
  Written,
  // The file already held it; only the baseline was stored.
  AlreadyCurrent,
  // The file is not what the caller read; nothing was written.
  Stale,
  // The register says deleted, or a move or delete names the path.
  Skipped,
};

// Revisions page writes left to their caller to record together (with
// `history::capture::capture_pages_with_stores`), and the texts they name.
struct HeldCaptures {
  std::deque<std::string> texts;
  std::vector<history::capture::PageCapture> pages;
};

// The stores and locks a page write goes through. Without a history store
// no revision is recorded; with `held`, the revision is added there
// instead of being recorded at once. With `flushes`, the written file's
// folder is kept there to be flushed later (the file's bytes are on the
// device before its rename either way): only for a caller whose store
// writes commit after that flush.
struct PageWriteStores {
  kernel::fs::FileWriteLock& write_lock;
  db::SyncDb& sync_db;
  const kernel::exhaustion::ExhaustionState& exhaustion;
  history::db::HistoryDb* history = nullptr;
  kernel::account::AccountStore* account = nullptr;
  HeldCaptures* held = nullptr;
  kernel::fs::FolderFlushes* flushes = nullptr;
};

// Projects `page` and writes it to `path` in the vault at `root` when the
// file's FNV-1a 64 hash is `expected_hash` (an absent file hashes as no
// bytes). A written page records a "projection" revision attributed to
// the page's applied actors, which it then forgets; an already current one
// forgets them too. `skip_register_check` leaves out the register and
// transition checks (an adoption the user asked for). With `agreed`, a
// write that leaves the file holding the projection (written or already
// current) hands its text there: the page's stored state projects to it.
//
// Fails with "cannot project page {path} without a seed heritage" when the
// page has no baseline, "corrupt local register for {path}: ..." for a
// register that does not decode; store, read and write errors are
// returned as they are (a write error is first reported to the disk-full
// latch). A baseline store that fails after the write leaves the written
// file in place.
Result<PageWrite> write_page_from_register(replica::PageReplica& page,
                                           const PageWriteStores& stores, std::string_view vault_id,
                                           const std::filesystem::path& root, std::string_view path,
                                           std::uint64_t expected_hash, bool skip_register_check,
                                           std::string* agreed = nullptr);

// A page write cut in two, so that a stretch of pages can have their
// files' flushes overlap (`kernel::fs::flush_staged`) before any of them
// replaces its page. The projection, the checks and the file's new bytes
// beside it come first; the move into place, the revision and the
// baseline wait for the flush.
struct StagedPageWrite {
  db::PageId page{};
  std::string path;
  std::uint64_t expected_hash = 0;
  sync_mappings::project::Projected projected;
  // The page's applied actors when it was staged: the revision's authors.
  std::set<db::ActorId> actors;
  kernel::fs::StagedWrite file;
};

// The first half of `write_page_from_register` (with the register checks):
// when the file needs the projection, it is staged beside the file and
// added to `into`, and none is returned; the caller then flushes the
// staged files and installs each. Any other outcome (Stale, Skipped,
// AlreadyCurrent) is returned and done as that call does it.
Result<std::optional<PageWrite>> stage_page_write(
    replica::PageReplica& page, const PageWriteStores& stores, std::string_view vault_id,
    const std::filesystem::path& root, std::string_view path, std::uint64_t expected_hash,
    std::vector<StagedPageWrite>& into, std::string* agreed = nullptr);

// The second half, once the staged file was flushed: under the file write
// lock the checks run again (a save, a delete or a move may have come
// since the staging), then the file replaces the page and the revision
// and baseline are recorded as `write_page_from_register` records them;
// the page's replica, if the caller holds it, forgets `staged.actors`.
// Stale, Skipped or AlreadyCurrent as the checks find the file (the staged
// file removed); a failed flush or move is returned as its error, the page
// file as it was and nothing recorded.
Result<PageWrite> install_staged_page_write(StagedPageWrite& staged, const PageWriteStores& stores,
                                            std::string_view vault_id,
                                            const std::filesystem::path& root,
                                            std::string* agreed = nullptr);

// Records the revisions `held` took from page writes, in their order, in
// one history transaction (`stores.history`, if any); empties `held`.
// Never fails: a capture logs its own failures.
void record_held_captures(const PageWriteStores& stores, std::string_view vault_id,
                          HeldCaptures& held);

}  // namespace nolvi::features::sync::drive::page_write
