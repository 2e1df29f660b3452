/*
 * Checks the small per-vault rows a CacheDb stores next to its index: collapsed blocks, playback
 * positions, capture witnesses and transcript jobs. Values go in through the cache's own methods
 * and are read back through them, while raw SQL plants values those methods would not write. The
 * shared exhaustion state serves as a probe: a test marks the data root full, and the mark is
 * cleared only when a write reports success, which tells a real change from a repeat that did
 * nothing.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/derived/derived.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::kernel::cache_db {
namespace {

using test_support::TempDir;

// The value of a read that must succeed.
template <class T>
T ok(Result<T> r) {
  // The message is built only for a failed read, since asking a Result that holds a value for its
  // error is undefined.
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error().message());
  // A failed read yields a default value, which may equal what the caller expects; the test has
  // already been marked failed by then.
  return r ? std::move(*r) : T{};
}

// The cache and the tests look at the same exhaustion_ object, so it and dir_ must be declared
// before cache_, which is built from them and destroyed first.
class RowsTest : public ::testing::Test {
 protected:
  RowsTest()
      : cache_(dir_.path() / "data", exhaustion_, features::derived::index_writer(),
               store_spec(std::chrono::milliseconds(50))) {}

  // Runs raw SQL on the vault's store, for rows no operation writes.
  void exec(std::string_view sql) {
    auto done = cache_.with_conn(
        "v1",
        [&](sqlstore::Connection& c) -> Result<void> {
          // Passes the SQL error on as the Result of with_conn, so the ASSERT below sees a bad
          // statement. One call may hold several statements separated by semicolons.
          if (auto r = c.exec(sql); !r) return std::unexpected(to_command_error(r.error()));
          return {};
        },
        Access::Write);
    ASSERT_TRUE(done.has_value()) << sql;
  }

  // Marks the data root full, so a write that reports clears it.
  void mark_full() { exhaustion_.set_disk_full(std::nullopt, true); }

  TempDir dir_;
  exhaustion::ExhaustionState exhaustion_;
  CacheDb cache_;
};

TEST_F(RowsTest, CollapsedBlocks) {
  ASSERT_TRUE(cache_.set_collapsed("v1", "a.md", "k1", true));
  mark_full();
  // A repeat changes nothing and reports nothing.
  ASSERT_TRUE(cache_.set_collapsed("v1", "a.md", "k1", true));
  EXPECT_TRUE(exhaustion_.is_data_root_full());
  EXPECT_EQ(ok(cache_.collapsed_keys("v1", "a.md")), std::vector<std::string>{"k1"});
  // Expanding a key that has no row succeeds and leaves the latch alone.
  ASSERT_TRUE(cache_.set_collapsed("v1", "a.md", "missing", false));
  EXPECT_TRUE(exhaustion_.is_data_root_full());
  // Another letter case is another path.
  EXPECT_EQ(ok(cache_.collapsed_keys("v1", "A.md")), std::vector<std::string>{});
  // A real change reports its success.
  ASSERT_TRUE(cache_.set_collapsed("v1", "a.md", "k1", false));
  // The mark set near the top has outlived a repeat and an expand without a row, so this deletion
  // is what cleared it.
  EXPECT_FALSE(exhaustion_.is_data_root_full());
  EXPECT_EQ(ok(cache_.collapsed_keys("v1", "a.md")), std::vector<std::string>{});
}

TEST_F(RowsTest, PlaybackPositions) {
  using Got = std::optional<std::uint64_t>;
  EXPECT_EQ(ok(cache_.playback_position("v1", "r.ogg")), Got());
  struct Case {
    std::uint64_t set;
    std::uint64_t read;
  };
  // SQLite integers are signed 64-bit, so the largest unsigned value, 18446744073709551615, is
  // capped at 9223372036854775807 and doesn't turn negative. The 1500 that follows replaces it: a
  // position may move backwards.
  for (const Case& c :
       {Case{0, 0}, Case{18446744073709551615u, 9223372036854775807u}, Case{1500, 1500}}) {
    ASSERT_TRUE(cache_.set_playback_position("v1", "r.ogg", c.set));
    EXPECT_EQ(ok(cache_.playback_position("v1", "r.ogg")), Got(c.read)) << c.set;
  }
  // A negative stored position reads as 0, not as a missing row and not wrapped into a huge
  // unsigned number.
  exec("INSERT INTO audio_position (path, position_ms) VALUES ('neg.ogg', -7)");
  EXPECT_EQ(ok(cache_.playback_position("v1", "neg.ogg")), Got(0));
  EXPECT_EQ(ok(cache_.playback_position("v1", "R.ogg")), Got());
}

TEST_F(RowsTest, CaptureWitness) {
  using Ms = std::optional<std::int64_t>;
  EXPECT_EQ(ok(cache_.latest_capture_filed_ms("v1")), Ms());
  EXPECT_EQ(ok(cache_.capture_witness_day("v1", "c1")), std::optional<std::string>());

  ASSERT_TRUE(cache_.record_capture_witness("v1", "c1", "2026-01-02"));
  auto first = cache_.latest_capture_filed_ms("v1");
  // Three layers are checked in turn: the read succeeded, a row exists, and its time is positive.
  ASSERT_TRUE(first && *first && **first > 0);
  mark_full();
  // The first record for an id wins. A second one with another day succeeds, yet keeps the stored
  // day and time and leaves the full mark standing, so it counts as no change.
  ASSERT_TRUE(cache_.record_capture_witness("v1", "c1", "2026-09-09"));
  EXPECT_TRUE(exhaustion_.is_data_root_full());
  EXPECT_EQ(ok(cache_.capture_witness_day("v1", "c1")), std::optional<std::string>("2026-01-02"));
  EXPECT_EQ(ok(cache_.latest_capture_filed_ms("v1")), *first);

  // Rows written out of order: the greatest time wins.
  exec(
      "DELETE FROM capture_witness;"
      "INSERT INTO capture_witness (id, filed_ms, day) VALUES ('a', 300, 'd'), ('b', 900, 'd'),"
      " ('c', 100, 'd')");
  EXPECT_EQ(ok(cache_.latest_capture_filed_ms("v1")), Ms(900));

  // After a discard the reads still succeed and find nothing: the vault starts again with an empty
  // store.
  ASSERT_TRUE(cache_.discard_store("v1"));
  EXPECT_EQ(ok(cache_.latest_capture_filed_ms("v1")), Ms());
  EXPECT_EQ(ok(cache_.capture_witness_day("v1", "a")), std::optional<std::string>());
}

TEST(TranscriptPhaseTest, Tokens) {
  // Every phase listed here must survive the trip to its token and back, so two of them can't
  // share a token.
  for (auto v :
       {TranscriptPhase::Pending, TranscriptPhase::Running, TranscriptPhase::Failed,
        TranscriptPhase::Unavailable, TranscriptPhase::NoSpeech, TranscriptPhase::AwaitingCommit}) {
    const TranscriptPhase phase(v);
    EXPECT_EQ(TranscriptPhase::from_token(phase.token()), phase) << phase.token();
  }
  // Tokens match exactly: letter case isn't folded, blanks aren't trimmed, and an unknown text
  // gives no phase instead of a default one.
  for (std::string_view bad : {"", "Running", "no speech", "running "}) {
    EXPECT_EQ(TranscriptPhase::from_token(bad), std::nullopt) << bad;
  }
}

TEST_F(RowsTest, TranscriptJobRows) {
  using Job = std::optional<TranscriptJob>;
  EXPECT_EQ(ok(cache_.transcript_job("v1", "r.ogg")), Job());

  TranscriptJob job;
  job.phase = TranscriptPhase::AwaitingCommit;
  job.reason = VoiceReasonSpec::too_long(30);
  job.progress = 55;
  job.captured_here = true;
  ASSERT_TRUE(cache_.put_transcript_job("v1", "r.ogg", job));
  EXPECT_EQ(ok(cache_.transcript_job("v1", "r.ogg")), Job(job));

  // A write without progress or reason stores NULLs.
  job.progress.reset();
  job.reason.reset();
  job.guard_off = true;
  // Writing to the same path replaces the whole row. The job read back must equal this one, so
  // neither the earlier progress of 55 nor the earlier reason may linger.
  ASSERT_TRUE(cache_.put_transcript_job("v1", "r.ogg", job));
  EXPECT_EQ(ok(cache_.transcript_job("v1", "r.ogg")), Job(job));

  // Stored values the row type can't hold.
  struct Case {
    const char* progress;
    std::optional<std::uint32_t> read;
  };
  // Progress is read into 32 unsigned bits. 4294967295 is the largest that fits; 5000000000 and -1
  // read as no progress, neither capped as playback positions are nor wrapped (5000000000 would
  // wrap to 705032704).
  for (const Case& c : {Case{"5000000000", std::nullopt}, Case{"-1", std::nullopt},
                        Case{"4294967295", 4294967295u}, Case{"0", 0u}}) {
    // No WHERE is needed, as r.ogg is the only job in the store.
    exec(std::string("UPDATE transcript_job SET progress = ") + c.progress);
    auto got = cache_.transcript_job("v1", "r.ogg");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->progress, c.read) << c.progress;
  }

  {
    log::CaptureLog log;
    // The JSON is cut off after its key, so it can't be parsed. Only the reason is dropped: the
    // rest of the row is still read, and one warning names the path.
    exec("UPDATE transcript_job SET reason = '{\"kind\":'");
    auto got = cache_.transcript_job("v1", "r.ogg");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->reason, std::nullopt);
    EXPECT_EQ((*got)->phase, TranscriptPhase::AwaitingCommit);
    auto warned = log.with_message("a transcription's stored reason was not read");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("path"), "r.ogg");
  }

  ASSERT_TRUE(cache_.delete_transcript_job("v1", "r.ogg"));
  // The second delete finds no row and still succeeds, so callers needn't check first.
  ASSERT_TRUE(cache_.delete_transcript_job("v1", "r.ogg"));
  EXPECT_EQ(ok(cache_.transcript_job("v1", "r.ogg")), Job());
}

TEST_F(RowsTest, RunningProgressTouchesOnlyRunningRows) {
  TranscriptJob job;
  job.phase = TranscriptPhase::Pending;
  ASSERT_TRUE(cache_.put_transcript_job("v1", "p.ogg", job));
  job.phase = TranscriptPhase::Running;
  ASSERT_TRUE(cache_.put_transcript_job("v1", "r.ogg", job));
  // The pending row makes this a successful call that writes nothing. No progress was ever put on
  // either job, so an empty value below means the row was left alone.
  ASSERT_TRUE(cache_.set_running_progress("v1", "p.ogg", 40));
  ASSERT_TRUE(cache_.set_running_progress("v1", "r.ogg", 40));
  EXPECT_EQ((*cache_.transcript_job("v1", "p.ogg"))->progress, std::nullopt);
  EXPECT_EQ((*cache_.transcript_job("v1", "r.ogg"))->progress, 40u);
}

}  // namespace
}  // namespace nolvi::kernel::cache_db
