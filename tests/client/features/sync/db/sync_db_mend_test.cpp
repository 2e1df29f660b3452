// A passing fault during a read-write open (a lock held past the busy
// timeout, a full disk) is not a rebuild demand: the store error comes
// back as it is, the file stays, and the next call tries again.

#include <sqlite3.h>
#include <stdio.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;

// ---- A file system that fills up on demand ----

// Wraps the default VFS; while armed, every write fails with SQLITE_FULL as
// a full disk would.
std::atomic<bool> g_disk_full{false};
sqlite3_vfs* g_real = nullptr;

struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

ShimFile* shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }

int shim_close(sqlite3_file* f) { return shim(f)->real()->pMethods->xClose(shim(f)->real()); }
int shim_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  return shim(f)->real()->pMethods->xRead(shim(f)->real(), buf, n, at);
}
int shim_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  if (g_disk_full) return SQLITE_FULL;
  return shim(f)->real()->pMethods->xWrite(shim(f)->real(), buf, n, at);
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return shim(f)->real()->pMethods->xTruncate(shim(f)->real(), size);
}
int shim_sync(sqlite3_file* f, int flags) {
  return shim(f)->real()->pMethods->xSync(shim(f)->real(), flags);
}
int shim_size(sqlite3_file* f, sqlite3_int64* size) {
  return shim(f)->real()->pMethods->xFileSize(shim(f)->real(), size);
}
int shim_lock(sqlite3_file* f, int level) {
  return shim(f)->real()->pMethods->xLock(shim(f)->real(), level);
}
int shim_unlock(sqlite3_file* f, int level) {
  return shim(f)->real()->pMethods->xUnlock(shim(f)->real(), level);
}
int shim_check(sqlite3_file* f, int* out) {
  return shim(f)->real()->pMethods->xCheckReservedLock(shim(f)->real(), out);
}
int shim_control(sqlite3_file* f, int op, void* arg) {
  return shim(f)->real()->pMethods->xFileControl(shim(f)->real(), op, arg);
}
int shim_sector(sqlite3_file* f) { return shim(f)->real()->pMethods->xSectorSize(shim(f)->real()); }
int shim_device(sqlite3_file* f) {
  return shim(f)->real()->pMethods->xDeviceCharacteristics(shim(f)->real());
}

const sqlite3_io_methods kShimMethods = {
    1,
    shim_close,
    shim_read,
    shim_write,
    shim_truncate,
    shim_sync,
    shim_size,
    shim_lock,
    shim_unlock,
    shim_check,
    shim_control,
    shim_sector,
    shim_device,
    // Version 1 methods: the shared-memory and memory-map entries are never called.
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  ShimFile* file = shim(f);
  file->base.pMethods = nullptr;
  int rc = g_real->xOpen(g_real, name, file->real(), flags, out);
  if (rc == SQLITE_OK) file->base.pMethods = &kShimMethods;
  return rc;
}

// Made the default VFS for the life of the test, so the store's own
// openers use it.
class FullDiskVfs {
 public:
  FullDiskVfs() {
    g_real = sqlite3_vfs_find(nullptr);
    vfs_ = *g_real;
    vfs_.zName = "nolvi-test-full";
    vfs_.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real->szOsFile;
    vfs_.xOpen = shim_open;
    vfs_.pAppData = nullptr;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FullDiskVfs() {
    g_disk_full = false;
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(g_real, 1);
  }

 private:
  sqlite3_vfs vfs_{};
};

TEST(SyncDbMend, AFullDiskSetsTheLatchWithoutARebuildDemand) {
  FullDiskVfs vfs;
  Fixture f;
  g_disk_full = true;
  auto r = f.db->cursor("v1");
  g_disk_full = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(ReseedRequired::find(r.error()), nullptr) << r.error().message();
  EXPECT_TRUE(kernel::exhaustion::is_disk_full(r.error())) << r.error().debug();
  EXPECT_TRUE(f.exhaustion.is_data_root_full());
  EXPECT_FALSE(f.db->is_cached("v1"));
  // Space again: the next call opens the store it could not finish.
  auto again = f.db->cursor("v1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(query(*f.db, "v1", "SELECT COUNT(*) FROM refinery_schema_history"), "7\n");
}

// ---- A lock held by another process ----

// A python process that holds an exclusive lock on `path` until told to
// let go on its standard input.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& path, const std::filesystem::path& marker) {
    const std::string cmd =
        "python3 -c \"import sqlite3, sys, pathlib\n"
        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "c.execute('BEGIN EXCLUSIVE')\n"
        "pathlib.Path(sys.argv[2]).write_text('locked')\n"
        "sys.stdin.readline()\n"
        "c.execute('ROLLBACK')\n\" '" +
        path.string() + "' '" + marker.string() + "'";
    pipe_ = ::popen(cmd.c_str(), "w");
    EXPECT_NE(pipe_, nullptr);
    for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the lock holder did not start";
  }
  void release() {
    if (pipe_ == nullptr) return;
    std::fputs("\n", pipe_);
    std::fflush(pipe_);
    EXPECT_EQ(::pclose(pipe_), 0);
    pipe_ = nullptr;
  }
  ~LockHolder() { release(); }

 private:
  FILE* pipe_ = nullptr;
};

TEST(SyncDbMend, ALockHeldPastTheBusyTimeoutIsThePlainBusyError) {
  SyncDbOptions options;
  options.busy_timeout = std::chrono::milliseconds(200);
  Fixture f(false, options);
  ASSERT_TRUE(f.db->cursor("v1"));
  ASSERT_TRUE(f.db->close_vault("v1"));
  const std::string before = read_file(f.store());

  LockHolder holder(f.store(), f.dir.path() / "locked");
  auto r = f.db->cursor("v1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: database is locked");
  EXPECT_EQ(ReseedRequired::find(r.error()), nullptr);
  EXPECT_FALSE(f.exhaustion.is_data_root_full());
  EXPECT_FALSE(f.db->is_cached("v1"));
  EXPECT_TRUE(read_file(f.store()) == before);

  holder.release();
  auto again = f.db->cursor("v1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 0u);
}

}  // namespace
}  // namespace nolvi::features::sync::db
