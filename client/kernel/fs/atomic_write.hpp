#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/kernel/fs/rename.hpp"
#include "client/kernel/fs/unique_fd.hpp"

// Safe changes of files: the process-wide lock under which vault files are
// mutated, and writes that a reader (or a crash) sees either whole or not at
// all.
namespace nolvi::kernel::fs {

// The one lock under which every mutation of a vault file happens. Taking it
// hands out a write sequence number: 1 for the first grant of the process,
// then 2, 3, ... in the order of the grants.
class FileWriteLock {
 public:
  struct Unit {};
  using Guard = base::PoisonMutex<Unit>::Guard;

  // Blocks until the lock is free and the work that earlier saves left to
  // run after their reply is done (the settle step): a holder never records
  // history or index rows ahead of a save's. A lock whose holder left by an
  // exception fails with the Editor error "file write lock poisoned".
  Result<std::pair<std::uint64_t, Guard>> lock();
  // The same without the settle step: for a save, whose own derived work
  // follows the earlier ones on its vault's lane.
  Result<std::pair<std::uint64_t, Guard>> lock_for_save();

  // The settle step: `wait` returns once the saves' work is done, `done`
  // tells whether it is. Saves queue their work while they hold the lock,
  // so work found done while the lock is held stays done; the wait itself
  // runs without the lock, which that work may need. Set once at start-up,
  // before the lock is shared; unset, there is no settle step.
  struct Settle {
    std::function<void()> wait;
    std::function<bool()> done;
  };
  void set_settle(Settle settle) { settle_ = std::move(settle); }

  // The last number handed out; readable without the lock.
  std::uint64_t last_sequence() const { return counter_.load(std::memory_order_acquire); }

 private:
  base::PoisonMutex<Unit> mutex_;
  std::atomic<std::uint64_t> counter_{0};
  Settle settle_;
};

// Writes `bytes` as the whole content of `path`: a temporary file
// ".nolvi-write-XXXXXX" in the same folder (created exclusively, mode 0600 or
// that of the file it replaces), written and flushed to the device, moved
// into place, then the folder flushed. Missing folders are created. With
// `create_new` an existing file is never replaced (an already-exists io
// error). On failure the target is unchanged and the temporary file is gone.
// Takes no lock: writers of vault files hold `FileWriteLock` around it.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                          bool create_new);

// Folders whose flush a stretch of atomic writes leaves to one call at its
// end. Each write still has its file's bytes on the device before the
// rename, so the name shows the old file or the whole new one whatever
// happens; only the rename may be lost until the folder is flushed. Whoever
// records such writes as done (a store commit) calls `flush` first and
// records nothing when it fails. Safe to share between threads.
//
//   kernel::fs::FolderFlushes later;
//   write_atomic_in_vault_later(root, "a/1.md", one, false, later);
//   write_atomic_in_vault_later(root, "a/2.md", two, false, later);
//   if (auto flushed = later.flush(); !flushed) ... record neither ...
class FolderFlushes {
 public:
  // `sync` flushes one open folder: 0 or an errno value; tests make it fail.
  explicit FolderFlushes(std::function<int(int)> sync = sync_folder) : sync_(std::move(sync)) {}

  // Keeps the open folder `dir` (its own duplicate) for the next `flush`;
  // a folder kept already is kept once. 0, or the errno value when it
  // could not be kept (the caller then flushes it itself).
  int keep(int dir);
  // Flushes every kept folder once and forgets them all, flushed or not:
  // the first failure, after trying the others.
  Result<void> flush();
  bool empty() const;

 private:
  struct Kept {
    dev_t device;
    ino_t inode;
    UniqueFd fd;
  };
  std::function<int(int)> sync_;
  mutable std::mutex mutex_;
  std::vector<Kept> kept_;
};

// The same for the page path `rel` inside the vault at `root`: every folder
// on the way is opened without following links, so a planted link can't
// redirect the write out of the vault.
Result<void> write_atomic_in_vault(const std::filesystem::path& root, std::string_view rel,
                                   std::string_view bytes, bool create_new);
// The same, the folder kept in `later` to be flushed rather than flushed
// at once.
Result<void> write_atomic_in_vault_later(const std::filesystem::path& root, std::string_view rel,
                                         std::string_view bytes, bool create_new,
                                         FolderFlushes& later);

// The file that a write of `path` should land in: a path that is a
// symbolic link (as dotfile managers keep configuration files) is followed
// to its target, link after link, so the write goes through it and the
// link stays. A link that points nowhere yet is followed too; a cycle stops
// after 40 links, and the write then fails as the system decides.
std::filesystem::path write_through_target(const std::filesystem::path& path);

// Writes a file at a place the user picked outside the vaults (a saved copy,
// an export) so that a failure never leaves it half written: `fill` writes
// the content into a temporary file ".nolvi-write-XXXXXX" in the
// destination's folder, which is flushed to the device and renamed over the
// destination. A new file gets mode 0666 less the umask, as any program's
// new file; a replaced one keeps its mode. A destination that is a link is
// written through (`write_through_target`). The folder must exist. On any
// failure, of `fill` too, the destination is unchanged and the temporary
// file is gone. Takes no lock.
Result<void> write_destination(const std::filesystem::path& path,
                               const std::function<Result<void>(int fd)>& fill);
Result<void> write_destination(const std::filesystem::path& path, std::string_view bytes);

// Moves the finished file `temp` to `target`, which must not exist: never
// replaces a file. Transient refusals are retried; when the move fails for
// good, `temp` is deleted.
Result<void> replace_with_retry(const std::filesystem::path& temp,
                                const std::filesystem::path& target);

// Creates a new file named `prefix` and 6 random letters and digits in the
// open folder `dir`: exclusively (a taken name is never opened, another is
// drawn), with `mode` (less the umask), link not followed. After 65,536 taken names it fails
// with "too many temporary files exist in the target folder". Returns the
// open file and its name.
Result<std::pair<UniqueFd, std::string>> create_temp_file(int dir, std::string_view prefix,
                                                          mode_t mode = 0600);

// Removes the temporary files ".nolvi-write-XXXXXX" of writes that a crash
// or a kill cut short: regular files of exactly that name form in `folder`,
// last changed more than `older_than` ago (younger ones may belong to a
// write still running). Returns how many were removed; failures are skipped.
std::size_t sweep_stale_temporaries(const std::filesystem::path& folder,
                                    std::chrono::seconds older_than);

// When this process started (taken as its static data is set up).
std::chrono::system_clock::time_point process_start();

// Removes the temporary files an earlier run's kill or crash left below
// `root`: regular files named exactly ".nolvi-write-XXXXXX" or
// ".nolvi-paste-XXXXXX" (six letters or digits) in `root` and the folders
// below it that are not hidden, whose content and name last changed before
// `before`. Links are neither followed nor removed; a folder that can't be
// read is passed over. Returns how many were removed.
std::size_t sweep_leftover_temporaries(const std::filesystem::path& root,
                                       std::chrono::system_clock::time_point before);

namespace detail {
// One move of `from` (relative to `from_dir`) to `to` that never replaces a
// file: `rename` (renameat2 with RENAME_NOREPLACE), or a link and unlink
// where the file system lacks it. 0 or the errno (EEXIST when `to` is taken).
int move_no_replace(int from_dir, const char* from, int to_dir, const char* to,
                    const RenameAt& rename = rename_no_replace_at);

// Tries `attempt` (which returns 0 or an errno value) up to six times,
// sleeping 40, 80, 120, 160 and 200 ms before the second to sixth tries
// while it fails with a transient refusal (busy file). Returns the last result.
int move_with_retry(const std::function<int()>& attempt,
                    const std::function<void(std::chrono::milliseconds)>& sleep);
}  // namespace detail

}  // namespace nolvi::kernel::fs
