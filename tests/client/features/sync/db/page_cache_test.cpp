// The sync store's page cache over real store files: a write batch larger
// than the cache still commits whole, and a kill inside it, after the
// batch's pages spilled into the file, leaves the last commit; a read sees
// what another connection or process committed since, however much of
// the store the cache holds.

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/support/child_process.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;

constexpr int kPages = 64;
// A baseline of a page of about 5 KB.
constexpr std::size_t kBaselineBytes = 17 * 1024;
// Far below what the pages' baselines dirty (over 1 MiB), so that a batch
// of them spills pages into the file before its commit.
constexpr std::string_view kSmallCache = "PRAGMA cache_size=-256";

void ok(const Result<void>& r) { ASSERT_TRUE(r) << r.error().message(); }

std::vector<PageId> register_pages(SyncDb& db) {
  std::vector<PageId> pages;
  for (int i = 0; i < kPages; ++i) {
    auto id = db.ensure_page_id("v1", "Page " + std::to_string(i) + ".md");
    EXPECT_TRUE(id) << id.error().message();
    if (id) pages.push_back(*id);
  }
  return pages;
}

// Every page's baseline, each filled with `mark`, in one write batch.
Result<void> store_all(SyncDb& db, const std::vector<PageId>& pages, std::uint8_t mark) {
  SyncDb::WriteBatch writes = db.batch_writes("v1");
  const Bytes baseline(kBaselineBytes, mark);
  for (const PageId& page : pages) {
    if (auto r = db.store_encoded_baseline("v1", page, baseline); !r) return r;
  }
  return writes.commit();
}

// The mark every page's baseline holds, or -1 when they differ, one is
// missing or not filled with one byte.
int marks(SyncDb& db, const std::vector<PageId>& pages) {
  int mark = -1;
  for (const PageId& page : pages) {
    auto stored = db.load_baseline("v1", page);
    if (!stored || !*stored || (*stored)->size() != kBaselineBytes) return -1;
    const std::uint8_t first = (*stored)->front();
    for (std::uint8_t b : **stored)
      if (b != first) return -1;
    if (mark != -1 && mark != first) return -1;
    mark = first;
  }
  return mark;
}

void shrink_cache(SyncDb& db) {
  ok(db.with_conn("v1", [](Connection& c) -> Result<void> {
    if (auto r = c.exec(kSmallCache); !r)
      return std::unexpected(connection::store_error(r.error()));
    return {};
  }));
}

int kill_on_commit(void*) {
  ::raise(SIGKILL);
  return 0;
}

TEST(SyncDbPageCache, ABatchLargerThanTheCacheCommitsWhole) {
  Fixture f;
  const std::vector<PageId> pages = register_pages(*f.db);
  shrink_cache(*f.db);
  ok(store_all(*f.db, pages, 1));
  ok(store_all(*f.db, pages, 2));
  ok(f.db->close_vault("v1"));
  auto reopened = f.reopen();
  EXPECT_EQ(marks(*reopened, pages), 2);
  EXPECT_EQ(query(*reopened, "v1", "PRAGMA integrity_check"), "ok\n");
}

TEST(SyncDbPageCache, AKillAfterABatchSpilledLeavesTheLastCommit) {
  Fixture f;
  const std::vector<PageId> pages = register_pages(*f.db);
  ok(store_all(*f.db, pages, 1));
  ok(f.db->close_vault("v1"));
  const std::string before = read_file(f.store());
  const pid_t child = nolvi::test::fork_quietly();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SyncDb db(f.root(), {}, false);
    (void)db.with_conn("v1", [](Connection& c) -> Result<void> {
      (void)c.exec(kSmallCache);
      ::sqlite3_commit_hook(c.handle(), kill_on_commit, nullptr);
      return {};
    });
    (void)store_all(db, pages, 2);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // The commit never began, so only a spill changed the file.
  EXPECT_TRUE(read_file(f.store()) != before) << "the batch never reached the file";
  // The next open rolls the hot journal back.
  auto reopened = f.reopen();
  EXPECT_EQ(marks(*reopened, pages), 1);
  EXPECT_EQ(query(*reopened, "v1", "PRAGMA integrity_check"), "ok\n");
  ASSERT_TRUE(reopened->close_vault("v1"));
  EXPECT_TRUE(read_file(f.store()) == before)
      << "the rolled-back file differs from the last commit";
}

TEST(SyncDbPageCache, AReadSeesWhatAnotherWriterCommittedSince) {
  struct Case {
    const char* writer;
    bool in_child;
  };
  for (const Case& c : {Case{"another handle", false}, Case{"another process", true}}) {
    SCOPED_TRACE(c.writer);
    Fixture f;
    const std::vector<PageId> pages = register_pages(*f.db);
    ok(store_all(*f.db, pages, 1));
    // Every baseline now sits in the handle's cache.
    ASSERT_EQ(marks(*f.db, pages), 1);
    if (c.in_child) {
      const pid_t child = nolvi::test::fork_quietly();
      ASSERT_GE(child, 0);
      if (child == 0) {
        SyncDb db(f.root(), {}, false);
        ::_exit(store_all(db, pages, 2) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);
    } else {
      auto other = f.reopen();
      ok(store_all(*other, pages, 2));
    }
    EXPECT_EQ(marks(*f.db, pages), 2);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::db
