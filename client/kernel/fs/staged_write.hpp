#pragma once

// An atomic write cut in two, so that the flushes of many files can run
// together rather than one after another. `stage_write_in_vault` writes
// the new bytes into a temporary file beside the target (as
// `write_atomic_in_vault` does, but unflushed and not yet in place);
// `flush_staged` flushes a set of them, several at a time, so the device
// takes them together (one journal commit for many, where one after
// another each waits for its own), or many on one file system by one
// flush of that file system; `install` moves a flushed one into place,
// its folder flushed at once or kept in a `FolderFlushes`.
//
// A write is never moved into place before its own bytes are on the
// device, so the name shows the old file or the whole new one whatever
// happens. A staged write that is dropped, or whose flush failed, removes
// its temporary file and leaves the target as it was. A crash before the
// install leaves only the temporary file, which the start-up sweep of
// leftover temporaries removes. Takes no lock: writers of vault files
// hold `FileWriteLock` around each install and the checks before it.
//
//   std::vector<kernel::fs::StagedWrite> staged;
//   staged.push_back(*stage_write_in_vault(root, "a/1.md", one));
//   staged.push_back(*stage_write_in_vault(root, "a/2.md", two));
//   flush_staged(staged, kernel::fs::StagedFlush{}, 8);
//   for (auto& s : staged) if (auto in = s.install(&later); !in) ... that file failed ...

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "client/kernel/fs/vault_parent.hpp"

namespace nolvi::kernel::fs {

// Flushes a file's bytes to the storage device: 0 or the errno value.
inline int sync_file(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }
// Flushes the whole file system that the open `fd` lies on: 0, or the
// errno value of a failure or of a write-back error the file system met
// since `fd` was opened or last passed here, whichever file it was of.
// A kernel that cannot report such an error through that flush (before
// 5.8) gets ENOTSUP without a flush, so the caller flushes each file.
int sync_filesystem(int fd);
// Whether a kernel of `release` (as uname reports it, "7.3.0-...")
// reports a file system's write-back errors through its whole flush.
bool whole_flush_reports_errors(std::string_view release);

// How `flush_staged` flushes a set of staged writes. The writes that lie
// on one file system, at least `together_from` of them, are flushed by one
// `filesystem` call rather than a `file` call each, where the file system
// is one whose whole flush puts every file's bytes on the device as a
// file's own flush does (ext2/3/4, XFS, Btrfs, F2FS; tmpfs holds nothing
// to flush). A file system flush reports a write-back error of any file
// on it, ours or another program's: when it fails, each of its writes is
// flushed by `file` after all, which tells that file's own outcome, so a
// failure is never taken for success nor blamed on another page. Fewer
// writes, or a file system not known to flush whole, take `file` each.
struct StagedFlush {
  // Below this many writes on one file system, flushing each file was
  // measured as fast or faster than flushing the file system.
  static constexpr std::size_t kTogetherFrom = 16;
  // Never flush a file system whole.
  static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

  std::function<int(int)> file = sync_file;
  std::function<int(int)> filesystem = sync_filesystem;
  // A folder's own flush, where a folder's entries are flushed by
  // themselves (`flush_tree`'s walk, a move's folders after it).
  std::function<int(int)> folder = sync_folder;
  std::size_t together_from = kTogetherFrom;
};

class StagedWrite {
 public:
  StagedWrite(UniqueFd dir, std::string name, UniqueFd file, std::string temp);
  StagedWrite(StagedWrite&& other) noexcept = default;
  StagedWrite& operator=(StagedWrite&& other) noexcept;
  StagedWrite(const StagedWrite&) = delete;
  StagedWrite& operator=(const StagedWrite&) = delete;
  ~StagedWrite() { discard(); }

  // Flushes the temporary file with `sync` (0 or an errno value) and
  // remembers the outcome; may run on another thread than the install.
  void flush(const std::function<int(int)>& sync);
  // Replaces the target with the flushed file. Fails (and discards) when
  // the flush failed or never ran, or the rename fails; with `later` the
  // folder's flush is left there, else done at once.
  Result<void> install(FolderFlushes* later);
  // Whether the folder the write was staged in is still the one the page
  // path `rel` of the vault at `root` names: a folder moved or replaced
  // since the staging would take the file somewhere the path no longer
  // reaches. Writers ask it under `FileWriteLock`, right before `install`.
  bool still_at(const std::filesystem::path& root, std::string_view rel) const;
  // The same for a folder the writer opened already (from the root, under
  // the lock): whether it is the folder the write was staged in, and names
  // the same entry.
  bool still_in(const PageFolder& folder) const;
  // Removes the temporary file; the target is left as it was.
  void discard();

 private:
  friend void flush_staged(std::span<StagedWrite> writes, const StagedFlush& flush,
                           unsigned threads);
  friend Result<StagedWrite> stage_write_in_page_folder(PageFolder folder, std::string_view bytes);

  UniqueFd dir_;
  std::string name_;
  UniqueFd file_;
  std::string temp_;
  // Orders the stagings of the process: taken after the temporary file was
  // opened and before its bytes were written, so a write staged earlier
  // had its file open before any later one was written.
  std::uint64_t opened_ = 0;
  // -1 before the flush, then 0 or its errno value.
  int flushed_ = -1;
};

// Stages `bytes` as the new content of the page path `rel` in the vault
// at `root`, the folder opened as `write_atomic_in_vault` opens it (a link
// on the way refused, missing folders made); a replacement keeps the
// file's mode.
Result<StagedWrite> stage_write_in_vault(const std::filesystem::path& root, std::string_view rel,
                                         std::string_view bytes);
// The same in a page's folder opened already (`open_page_folder_in_vault`),
// which the staged write takes over.
Result<StagedWrite> stage_write_in_page_folder(PageFolder folder, std::string_view bytes);

// Flushes every staged write, on up to `threads` threads at once (the
// calling one among them), and returns once all are done; `sync` is
// called from several threads. Each outcome stays with its write.
void flush_staged(std::span<StagedWrite> writes, const std::function<int(int)>& sync,
                  unsigned threads);
// The same as `flush` says: the writes of each file system with enough of
// them by one file system flush, through the descriptor of the write among
// them staged first (open before any of the others was written, so the
// flush reports any of their write-back errors); the rest, and all of a
// file system whose flush failed, each by its file's flush, on up to
// `threads` threads. Each outcome stays with its write.
void flush_staged(std::span<StagedWrite> writes, const StagedFlush& flush, unsigned threads);

// Puts every file and folder below the folder `root`, and `root` itself,
// on the device, for a tree whose files were written unflushed: by one
// whole flush of the file system through `early`, a descriptor on it open
// before the first of those files was written (so the flush reports any
// of their write-back errors), where the file system is one that flushes
// whole and `flush.together_from` is not kNever; else, or when that flush
// fails (the failure may be another program's), each file by `flush.file`
// and each folder by its own flush, which tell their own outcomes. Links
// are neither followed nor flushed. The first failure ends it.
Result<void> flush_tree(int early, const std::filesystem::path& root, const StagedFlush& flush);

}  // namespace nolvi::kernel::fs
