/*
 * Checks how a vault's history store is opened, refused, retried and rebuilt, and what each
 * outcome leaves on disk, in the log and in the health record. The fixture puts the store in a
 * temporary folder and drives the retry window with a clock that the test moves by hand. Two ways
 * in are compared throughout: open_slot, which opens a store that exists and creates none, and
 * open_history_connection, which makes the store when it is missing. Failures are followed into
 * the health tallies and the disk-full mark, and the store's bytes are compared before and after.
 */
#include "client/features/history/db/conns.hpp"

#include <sys/stat.h>

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::features::history::db {
namespace {

using sqlstore::Connection;
using test_support::read_file;
using test_support::TempDir;

struct FakeTime {
  std::chrono::steady_clock::time_point mono{};
};

// The database is declared last and so destroyed first, before the exhaustion state it reports to
// and the folder its files are in.
struct Fixture {
  TempDir dir;
  std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
  kernel::exhaustion::ExhaustionState exhaustion;
  std::unique_ptr<HistoryDb> db;

  explicit Fixture(HistoryDbOptions options = {}) {
    // The lambda holds its own share of the clock, so the time it reads stays valid as long as the
    // options live.
    options.clock.monotonic = [t = time] { return t->mono; };
    db = std::make_unique<HistoryDb>(dir.path() / "data", exhaustion, std::move(options));
  }
  std::filesystem::path store() const { return dir.path() / "data" / "v1" / "history.db"; }
  std::shared_ptr<HistorySlot> slot() { return *db->slot("v1"); }
  Result<Connection> create() {
    auto s = slot();
    return open_history_connection(*db, *s);
  }
  Tally tally(HistoryHealthCause cause) {
    auto snap = db->health_snapshot("v1");
    auto it = snap.causes.find(cause_name(cause));
    // A cause that was never recorded reads as an empty tally, so callers need no separate check
    // for it.
    return it == snap.causes.end() ? Tally{} : it->second;
  }
};

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission bits and drops the file type, so a folder can be compared with 0700
  // directly.
  return st.st_mode & 0777;
}

TEST(HistoryDbSlots, UnsafeVaultIdsAreRefusedBeforeAnyFile) {
  Fixture f;
  // None of these is a plain folder name, and the slot is refused before the id becomes part of a
  // path.
  for (std::string_view id : {"..", "a/b", ""}) {
    auto s = f.db->slot(id);
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().message(), "vault error: unknown vault: " + std::string(id));
  }
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "data"));
}

TEST(HistoryDbSlots, ExistingOnlyOpenCreatesNothingAndCreateFormMakesOwnerOnlyFiles) {
  Fixture f;
  auto s = f.slot();
  auto none = f.db->open_slot(*s);
  ASSERT_TRUE(none) << none.error().message();
  // A missing store is a success that answers false, which callers must tell apart from a failed
  // open.
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "data"));

  auto conn = f.create();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(mode_of(f.store().parent_path()), 0700u);
  EXPECT_EQ(mode_of(f.store()), 0600u);

  auto again = f.db->open_slot(*s);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  // A store that never failed leaves no trace in the health file.
  EXPECT_FALSE(std::filesystem::exists(sidecar::health_file_path(f.store())));
}

// A store whose ledger names a migration this build does not ship.
void make_refused_store(Fixture& f) {
  {
    auto conn = f.create();
    ASSERT_TRUE(conn);
    // Changes the recorded checksum of step 2 and leaves the tables alone, so it is the check of
    // the ledger that refuses the store.
    ASSERT_TRUE(conn->exec("UPDATE refinery_schema_history SET checksum = '1' WHERE version = 2"));
  }
  // Lets go of what is held for the vault, so the next use starts from the file as changed here.
  f.db->release("v1");
}

TEST(HistoryDbSlots, AFailedOpenIsLatchedForThirtySeconds) {
  Fixture f;
  make_refused_store(f);
  const std::string before = read_file(f.store());
  auto s = f.slot();

  std::string first;
  {
    log::CaptureLog log;
    auto r = f.db->open_slot(*s);
    ASSERT_FALSE(r);
    first = r.error().message();
    EXPECT_EQ(log.with_message(kLatchMessage).size(), 1u);
  }
  EXPECT_TRUE(f.tally(HistoryHealthCause::StoreOpen).active);
  {
    log::CaptureLog log;
    // One millisecond short of the window. The later step of 1 ms makes exactly 30,000, at which a
    // new attempt is already allowed.
    f.time->mono += std::chrono::milliseconds(29'999);
    // Move the file away: a refusal inside the window must not look at it.
    std::filesystem::rename(f.store(), f.store().string() + ".kept");
    auto existing = f.db->open_slot(*s);
    ASSERT_FALSE(existing);
    // Inside the window the answer is the first error behind a fixed prefix. After it the bare
    // message returns, which shows that the store was really tried again.
    EXPECT_EQ(existing.error().message(), "io error: history store unavailable: " + first);
    auto created = open_history_connection(*f.db, *s);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "io error: history store unavailable: " + first);
    // The creating form must respect the latch too: with the file moved away it could otherwise
    // have made a new, empty store in its place.
    EXPECT_FALSE(std::filesystem::exists(f.store()));
    std::filesystem::rename(f.store().string() + ".kept", f.store());
    // Refusals inside the window are silent, so callers that keep asking do not fill the log.
    EXPECT_TRUE(log.events().empty());
  }
  EXPECT_EQ(read_file(f.store()), before);
  {
    log::CaptureLog log;
    f.time->mono += std::chrono::milliseconds(1);
    auto r = f.db->open_slot(*s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), first);
    EXPECT_EQ(log.with_message(kLatchMessage).size(), 1u);
  }
  EXPECT_EQ(read_file(f.store()), before);

  // Repaired meanwhile: the next attempt after the window succeeds and
  // clears the condition.
  std::filesystem::remove(f.store());
  f.time->mono += kRetryWindow;
  auto ok = f.create();
  ASSERT_TRUE(ok) << ok.error().message();
  const Tally t = f.tally(HistoryHealthCause::StoreOpen);
  EXPECT_FALSE(t.active);
  // Two attempts failed and two calls were refused, yet the count is 1: the condition was active
  // the whole time and is counted when it begins.
  EXPECT_EQ(t.count, 1u);
  EXPECT_FALSE(sidecar::read_health_file(f.store())->causes.at("store-open").active);
}

TEST(HistoryDbSlots, AFullDiskLeavesTheFileAndMarksTheDataRoot) {
  HistoryDbOptions options;
  // Room for the store as it is and not a page more: the V1 to V2 move
  // fails as a full disk does.
  options.open.extra_pragmas = {"PRAGMA max_page_count = 12"};
  Fixture f(options);
  std::filesystem::create_directories(f.store().parent_path());
  {
    auto conn = Connection::open(f.store(), sqlstore::OpenMode::Create);
    ASSERT_TRUE(conn);
    // Applies the first migration alone, so opening the store later has a step left to run.
    std::vector<sqlstore::Migration> v1 = {history_migrations()[0]};
    ASSERT_TRUE(sqlstore::migrate(*conn, v1, [] { return std::chrono::system_clock::now(); }));
  }
  const std::string before = read_file(f.store());
  // Ties the file to the limit above: 12 pages of 4096 bytes are 49,152 bytes. If the first schema
  // grew or shrank, the limit would no longer fall exactly at the start of the second step.
  ASSERT_EQ(before.size(), 12u * 4096);
  auto s = f.slot();
  log::CaptureLog log;
  auto r = open_history_connection(*f.db, *s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(kernel::exhaustion::is_disk_full(r.error())) << r.error().message();
  EXPECT_TRUE(f.exhaustion.is_data_root_full());
  EXPECT_EQ(log.with_message(kUnusable).size(), 1u);
  // The failed step must be undone completely, so the older store is still there byte for byte.
  EXPECT_EQ(read_file(f.store()), before);
}

// The data root's disk-full mark is cleared by a write there. Opening a
// store that is already made and migrated writes nothing, so it leaves the
// mark; making the store writes, and clears it.
TEST(HistoryDbSlots, OnlyAnOpenThatWritesClearsTheDiskFullMark) {
  Fixture f;
  ASSERT_TRUE(f.create());
  f.exhaustion.set_disk_full(std::nullopt, true);
  auto s = f.slot();
  auto existing = f.db->open_slot(*s);
  ASSERT_TRUE(existing && *existing);
  EXPECT_TRUE(f.exhaustion.is_data_root_full());
  // The form that may create behaves the same when there is nothing to create.
  ASSERT_TRUE(f.create());
  EXPECT_TRUE(f.exhaustion.is_data_root_full());

  // Moving an older store to the current schema writes too.
  std::filesystem::remove(f.store());
  {
    auto conn = Connection::open(f.store(), sqlstore::OpenMode::Create);
    ASSERT_TRUE(conn);
    std::vector<sqlstore::Migration> v1 = {history_migrations()[0]};
    ASSERT_TRUE(sqlstore::migrate(*conn, v1, [] { return std::chrono::system_clock::now(); }));
  }
  auto migrated = f.db->open_slot(*s);
  ASSERT_TRUE(migrated && *migrated) << (migrated ? "" : migrated.error().message());
  EXPECT_FALSE(f.exhaustion.is_data_root_full());

  // The migration has just cleared the mark, so it is set again to test the making of a store by
  // itself.
  f.exhaustion.set_disk_full(std::nullopt, true);
  std::filesystem::remove(f.store());
  ASSERT_TRUE(f.create());
  EXPECT_FALSE(f.exhaustion.is_data_root_full());
}

TEST(HistoryDbSlots, AThrowingWriterIsRebuiltAndTheReaderStaysOpen) {
  Fixture f;
  auto s = f.slot();
  {
    auto reader = HistoryDb::lock_slot(*s, s->reader);
    auto opened = open_history_connection(*f.db, *s);
    ASSERT_TRUE(opened);
    *reader = std::move(*opened);
  }
  try {
    auto writer = HistoryDb::lock_slot(*s, s->writer);
    auto opened = open_history_connection(*f.db, *s);
    ASSERT_TRUE(opened);
    *writer = std::move(*opened);
    // Thrown while the writer's lock is still held, so the lock is released by unwinding and not
    // by a normal end of use.
    throw std::runtime_error("caller failed mid-use");
  } catch (const std::runtime_error&) {
  }
  log::CaptureLog log;
  {
    auto writer = HistoryDb::lock_slot(*s, s->writer);
    // The next lock finds the slot empty, because a connection abandoned midway could still be
    // inside a transaction.
    EXPECT_FALSE(writer->has_value());
  }
  { auto writer = HistoryDb::lock_slot(*s, s->writer); }
  // Two locks were taken since the throw, but the slot is reported as poisoned once: the first
  // lock clears the state.
  EXPECT_EQ(log.with_message(kPoisonedMessage).size(), 1u);
  EXPECT_EQ(log.with_message(kPoisonedMessage)[0].level, log::Level::Warn);
  EXPECT_EQ(f.tally(HistoryHealthCause::ConnectionPoisoned).count, 1u);
  EXPECT_TRUE(s->reader.has_connection());
}

}  // namespace
}  // namespace nolvi::features::history::db
