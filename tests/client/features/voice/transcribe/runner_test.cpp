/*
 * Checks how an observer turns a job's done and total reports into stored progress. A report goes
 * to the activity entry first of all, then is rounded down to a step of five percent; a step not
 * yet taken is written to the job's row if that is running, and announced as an event. The fixture
 * uses a real cache database and records events and activity reports, so a test can compare all
 * three. An observer remembers the steps it has taken, so the order of reports on one observer
 * matters.
 */
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/derived/derived.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::voice::transcribe {
namespace {

namespace cache_db = kernel::cache_db;
using platform::shell::Json;
using Pair = std::pair<std::uint32_t, std::uint32_t>;

// Stands in for the activity registry's entry of the job.
class RecordedActivity : public ActivityProgress {
 public:
  // Locked because the last test reports from eight threads at once.
  void set_progress(std::uint32_t done, std::uint32_t total) override {
    std::lock_guard guard(mutex_);
    pairs_.emplace_back(done, total);
  }
  std::vector<Pair> pairs() {
    std::lock_guard guard(mutex_);
    return pairs_;
  }

 private:
  std::mutex mutex_;
  std::vector<Pair> pairs_;
};

// Gives each test a fresh database, event list and activity record. The listener locks mutex_
// since events arrive on the reporting thread.
class JobObserverTest : public ::testing::Test {
 protected:
  JobObserverTest()
      : cache_(dir_.path() / "data", exhaustion_, derived::index_writer(),
               cache_db::store_spec(std::chrono::milliseconds(50))) {
    app_.events().listen(std::string(kTranscriptEvent), [this](const Json& payload) {
      std::lock_guard guard(mutex_);
      events_.push_back(payload.dump());
    });
  }

  // A job row as the runner leaves it when it starts the job.
  void put_job(std::string_view path, cache_db::TranscriptPhase phase) {
    cache_db::TranscriptJob job;
    job.phase = phase;
    // Starts at 0 rather than empty, so a 0 read back later means that the observer wrote nothing.
    job.progress = 0;
    ASSERT_TRUE(cache_.put_transcript_job("v1", path, job));
  }

  // An absent row and a row without progress both give an empty value, but the absent one also
  // fails the test.
  std::optional<std::uint32_t> stored_progress(std::string_view path) {
    auto job = cache_.transcript_job("v1", path);
    EXPECT_TRUE(job && *job);
    return job && *job ? (*job)->progress : std::nullopt;
  }

  // A new observer has taken no step yet. Tests about steps therefore keep one observer, while the
  // others can use a temporary for a single report.
  JobObserver observer(std::string path, bool records_progress = true) {
    return JobObserver(app_, cache_, "v1", std::move(path), activity_, records_progress);
  }

  std::size_t emitted() {
    std::lock_guard guard(mutex_);
    return events_.size();
  }

  // Runs raw SQL on the vault's own database, which lets a test break the table under the
  // observer.
  void exec(std::string_view sql) {
    auto done = cache_.with_conn(
        "v1",
        [&](sqlstore::Connection& c) -> Result<void> {
          if (auto r = c.exec(sql); !r)
            return std::unexpected(cache_db::to_command_error(r.error()));
          return {};
        },
        cache_db::Access::Write);
    ASSERT_TRUE(done.has_value()) << sql;
  }

  // Members are initialised in the order they are declared, so the directory and the exhaustion
  // state must stay ahead of the cache that is built from them.
  test::TempDir dir_;
  kernel::exhaustion::ExhaustionState exhaustion_;
  cache_db::CacheDb cache_;
  platform::shell::App app_{{"nolvi", "0"}};
  std::shared_ptr<RecordedActivity> activity_ = std::make_shared<RecordedActivity>();
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(JobObserverTest, WritesAndAnnouncesEachNewStepOfFive) {
  put_job("r.ogg", cache_db::TranscriptPhase::Running);
  JobObserver job = observer("r.ogg");
  struct Report {
    std::uint32_t done;
    std::uint32_t total;
    std::uint32_t stored;
    std::size_t events;
  };
  // One observer, reports in this order.
  const Report reports[] = {
      {0, 0, 0, 0},                        // nothing to report yet
      {3, 100, 0, 0},                      // below the first step
      {4, 100, 0, 0},                      // still below it
      {5, 100, 5, 1},                      // the first step
      {9, 100, 5, 1},                      // still the same step
      {37, 100, 35, 2},                    // rounded down to its step
      {250, 200, 100, 3},                  // done past total counts as total
      {4294967295u, 4294967295u, 100, 3},  // no overflow, and 100 is taken already
  };
  std::vector<Pair> reported;
  // Each row of the table relies on the ones before it. For example, 37 of 100 is 37 percent,
  // stored as 35, and the next report, 250 of 200, is capped at 100 percent.
  for (const Report& r : reports) {
    job.progress(r.done, r.total);
    reported.emplace_back(r.done, r.total);
    EXPECT_EQ(stored_progress("r.ogg"), r.stored) << r.done << "/" << r.total;
    EXPECT_EQ(emitted(), r.events) << r.done << "/" << r.total;
  }
  // The activity entry hears every report, steps or not.
  EXPECT_EQ(activity_->pairs(), reported);
  // Compares the exact text, so the event carries the vault and the path but not the progress; a
  // listener has to read the row for that.
  EXPECT_EQ(events_.front(), R"({"vaultId":"v1","relPath":"r.ogg"})");
}

TEST_F(JobObserverTest, RowsNotRunningStayButTheChangeIsAnnounced) {
  for (auto phase : {cache_db::TranscriptPhase::Pending, cache_db::TranscriptPhase::Failed}) {
    const std::string path = std::string(cache_db::TranscriptPhase(phase).token()) + ".ogg";
    put_job(path, phase);
    // Set anew for each phase, so that a write wrongly counted as a success would be seen clearing
    // it.
    exhaustion_.set_disk_full(std::nullopt, true);
    const std::size_t before = emitted();
    observer(path).progress(50, 100);
    EXPECT_EQ(stored_progress(path), 0u) << path;
    EXPECT_EQ(emitted(), before + 1) << path;
    // Nothing changed and nothing failed: the disk-full latch is not told.
    EXPECT_TRUE(exhaustion_.is_data_root_full()) << path;
  }
  // A written step is a success the latch hears of.
  put_job("r.ogg", cache_db::TranscriptPhase::Running);
  // The latch is still set from the loop above, and this write is what clears it.
  observer("r.ogg").progress(50, 100);
  EXPECT_EQ(stored_progress("r.ogg"), 50u);
  EXPECT_FALSE(exhaustion_.is_data_root_full());
}

TEST_F(JobObserverTest, AnObserverNotRecordingIgnoresReports) {
  put_job("r.ogg", cache_db::TranscriptPhase::Running);
  // With recording off even the activity entry hears nothing, unlike a report that merely falls
  // within an old step.
  observer("r.ogg", false).progress(50, 100);
  EXPECT_EQ(stored_progress("r.ogg"), 0u);
  EXPECT_EQ(emitted(), 0u);
  EXPECT_TRUE(activity_->pairs().empty());
}

TEST_F(JobObserverTest, AFailedWriteIsLoggedAnnouncedAndItsStepNotRetaken) {
  put_job("r.ogg", cache_db::TranscriptPhase::Running);
  JobObserver job = observer("r.ogg");
  {
    log::CaptureLog log;
    // Renaming the table makes the write fail but keeps the row, so it can be read again once the
    // name is restored.
    exec("ALTER TABLE transcript_job RENAME TO transcript_job_aside");
    job.progress(5, 100);
    exec("ALTER TABLE transcript_job_aside RENAME TO transcript_job");
    auto warned = log.with_message(kProgressNotKept);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("path"), "r.ogg");
    EXPECT_NE(warned[0].field("error").value_or("").find("transcript_job"), std::string::npos);
  }
  EXPECT_EQ(emitted(), 1u);
  EXPECT_EQ(stored_progress("r.ogg"), 0u);

  // 6 percent rounds down to 5, the step whose write failed. It counts as taken all the same, so
  // the row stays at 0 until the report of 10.
  job.progress(6, 100);  // the same step: taken already
  EXPECT_EQ(stored_progress("r.ogg"), 0u);
  EXPECT_EQ(emitted(), 1u);
  job.progress(10, 100);
  EXPECT_EQ(stored_progress("r.ogg"), 10u);
  EXPECT_EQ(emitted(), 2u);
}

TEST_F(JobObserverTest, ReportsReachingOneStepTogetherWriteItOnce) {
  put_job("r.ogg", cache_db::TranscriptPhase::Running);
  JobObserver job = observer("r.ogg");
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      job.progress(42, 100);
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  // 42 percent rounds down to 40. One thread takes the step and the other seven find it taken, yet
  // all eight reports reach the activity entry.
  EXPECT_EQ(stored_progress("r.ogg"), 40u);
  EXPECT_EQ(emitted(), 1u);
  EXPECT_EQ(activity_->pairs().size(), 8u);
}

}  // namespace
}  // namespace nolvi::features::voice::transcribe
