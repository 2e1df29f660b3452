// The file-system side of the stores: owner-only folders and files, and
// setting a damaged store aside.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "sqlstore/companions.hpp"
#include "sqlstore/store.hpp"

namespace nolvi::sqlstore {
namespace {

// Bounds the name search in quarantine_file, so that a folder full of taken names ends in an
// error.
constexpr int kQuarantineCandidates = 1000;

// Refusals that come from the filesystem or the ownership of the file. Another errno, such as EIO
// or ENOENT, stays an error in set_owner_only_mode.
bool is_tolerated(int e) { return e == EPERM || e == EACCES || e == EROFS || e == ENOTSUP; }

int flush_folder(const std::filesystem::path& folder) {
  // The parent_path of a bare file name is empty and stands for the current folder.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // errno is saved before close, which may overwrite it.
  int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

}  // namespace

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                          : errno;
}

std::string file_name_only(const std::filesystem::path& path) { return path.filename().string(); }

std::filesystem::path journal_path(const std::filesystem::path& store) {
  std::filesystem::path p = store;
  p += "-journal";
  return p;
}

std::array<std::filesystem::path, 3> companion_paths(const std::filesystem::path& store) {
  std::array<std::filesystem::path, 3> paths{journal_path(store), store, store};
  paths[1] += "-wal";
  paths[2] += "-shm";
  return paths;
}

StoreResult<void> create_private_dirs(const std::filesystem::path& folder) {
  if (folder.empty()) return std::unexpected(StoreError::os(ENOENT, "creating the store folder"));
  std::filesystem::path partial;
  // Makes one level at a time: for "/a/b" it tries "/", "/a" and "/a/b". Levels already there keep
  // their mode; new ones get at most 0700.
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(StoreError::os(errno, "creating the store folder"));
  }
  // EEXIST above also comes back when a plain file has the name, so the last component is checked
  // to be a folder. stat follows symbolic links, so a link to a folder passes.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return std::unexpected(StoreError::os(errno, "creating the store folder"));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(StoreError::os(ENOTDIR, "creating the store folder"));
  }
  return {};
}

StoreResult<void> create_private_file(const std::filesystem::path& path) {
  // Without O_EXCL or O_TRUNC an existing file is accepted, with its contents and mode unchanged;
  // 0600 applies just to a file made here. A symbolic link as the last component makes the open
  // fail.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(StoreError::os(errno, "creating the store file"));
  ::close(fd);
  return {};
}

// Changes no mode itself: it judges the `result` of a chmod the caller has made. Success passes
// through, a tolerated refusal becomes a warning and success, and other errors go back unchanged.
StoreResult<void> set_owner_only_mode(const std::filesystem::path& path, std::string_view step,
                                      StoreResult<void> result, const Env& env) {
  if (result) return {};
  const StoreError& error = result.error();
  if (error.kind() != StoreError::Kind::Os || !is_tolerated(error.os_errno())) return result;
  env.emit(LogLevel::Warn, "the filesystem refuses the store's owner-only mode; continuing anyway",
           {{"path", env.log_path(path)},
            {"filesystem", "unclassified"},
            {"step", std::string(step)},
            {"error", error.text()}});
  return {};
}

StoreResult<void> prepare_store_dir(const std::filesystem::path& folder, std::string_view step,
                                    const Env& env) {
  if (auto made = create_private_dirs(folder); !made) return made;
  StoreResult<void> chmod_result;
  // mkdir leaves an existing folder's mode alone, so the folder itself is tightened here; its
  // parents are not.
  if (::chmod(folder.c_str(), 0700) != 0) {
    chmod_result = std::unexpected(StoreError::os(errno, "making the store folder owner-only"));
  }
  return set_owner_only_mode(folder, step, std::move(chmod_result), env);
}

StoreResult<void> after_create(const std::filesystem::path& store, const Env& env) {
  // The log and its index of a WAL store are made when the store is first
  // opened, with the mode the new file had then.
  for (const std::filesystem::path& file :
       {store, companion_paths(store)[1], companion_paths(store)[2]}) {
    // ENOENT is normal: a store that is not in write-ahead-log mode has neither companion.
    if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT) {
      auto tolerated = set_owner_only_mode(
          file, "file", std::unexpected(StoreError::os(errno, "making the store file owner-only")),
          env);
      if (!tolerated) return tolerated;
    }
  }
  // A creation, deletion or move is durable once the folder is flushed; a
  // folder that refuses the flush changes nothing for the store itself.
  (void)flush_folder(store.parent_path());
  return {};
}

StoreResult<std::filesystem::path> quarantine_file(std::string_view store_name,
                                                   const std::filesystem::path& path,
                                                   std::string_view reason, const Env& env) {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(env.now().time_since_epoch()).count();
  // A clock set before 1970 would otherwise put a second minus sign into the name.
  if (secs < 0) secs = 0;
  for (int candidate = 1; candidate <= kQuarantineCandidates; ++candidate) {
    std::filesystem::path target = path;
    // With reason "corrupt" and second 1700000000, "a.db" becomes "a.db.corrupt-1700000000", then
    // "a.db.corrupt-1700000000-2" if that name is taken. The suffix goes after the whole name, so
    // the target stays in the same folder.
    target += candidate == 1 ? fmt::format(".{}-{}", reason, secs)
                             : fmt::format(".{}-{}-{}", reason, secs, candidate);
    // The move itself finds out whether the name is free; a separate check beforehand could be
    // outdated by the time of the move.
    int e = env.move_no_replace(path, target);
    if (e == EEXIST) continue;
    if (e != 0) return std::unexpected(StoreError::os(e, "moving the store file aside"));

    // The journal and the log belong to the file just moved: they follow
    // it. Left behind, SQLite would roll them into the next file of the old
    // name, so one that cannot follow is deleted instead.
    const auto from = companion_paths(path);
    const auto to = companion_paths(target);
    for (std::size_t k = 0; k < from.size(); ++k) {
      int j = env.move_no_replace(from[k], to[k]);
      if (j != 0 && j != ENOENT) {
        // Also reached with EEXIST, when an older file holds the companion's target name: that one
        // is kept and the companion of the moved store is deleted.
        if (::unlink(from[k].c_str()) != 0 && errno != ENOENT) {
          return std::unexpected(StoreError::os(errno, "removing the set-aside store's journal"));
        }
      }
    }
    // The old name is normally vacant now, so the chmod calls meet ENOENT and what counts is the
    // flush of the folder, which holds both the old and the new name.
    if (auto done = after_create(path, env); !done) return std::unexpected(std::move(done.error()));
    env.emit(LogLevel::Warn, "store file quarantined",
             {{"store", std::string(store_name)},
              {"why", std::string(reason)},
              {"from", env.log_path(path)},
              {"to", env.log_path(target)}});
    return target;
  }
  return std::unexpected(
      StoreError::other(fmt::format("no free quarantine name near {}", env.log_path(path))));
}

}  // namespace nolvi::sqlstore
