/*
 * Each public call hands with_conn a lambda that prepares a cached statement, binds its
 * parameters, then steps or runs it, and every store error on the way passes through lift to
 * become the command error callers see. Calls that change rows ask for Access::Write, and reads
 * leave the access argument out. A missing row is an answer, not an error: an empty list or an
 * empty optional. Job phases are stored as text tokens, and both job readers turn them back
 * through TranscriptPhase::from_token.
 */
#include <array>
#include <limits>

#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/capture/clock.hpp"

// The small row stores of the cache beside the index: collapsed blocks,
// playback positions, the capture witness and transcription jobs. Each is
// one statement as a plain call on the vault's connection.
namespace nolvi::kernel::cache_db {
namespace {

// Carries a store result over to this layer's Result: the error goes through to_command_error, the
// value is moved out. Every store call below is wrapped in it, so one early return on failure is
// enough at each step.
template <class T>
Result<T> lift(sqlstore::StoreResult<T> r) {
  if (!r) return std::unexpected(to_command_error(r.error()));
  // A void result has no value to move, so this branch is chosen at compile time and the other is
  // never instantiated for it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Binds text parameters 1..n in order.
Result<void> bind_texts(sqlstore::Statement& st, std::initializer_list<std::string_view> values) {
  // SQLite numbers parameters from 1, so {rel_path, block_key} lands on ?1 and ?2. The first
  // failed bind ends the loop and is returned.
  int index = 1;
  for (std::string_view v : values) {
    if (auto r = lift(st.bind(index++, v)); !r) return r;
  }
  return {};
}

// Runs one statement of text parameters that returns no rows.
Result<void> run_texts(sqlstore::Connection& conn, std::string_view sql,
                       std::initializer_list<std::string_view> values) {
  auto st = lift(conn.prepare_cached(sql));
  if (!st) return std::unexpected(std::move(st.error()));
  // The first star opens the Result, the second reaches the statement it refers to.
  if (auto r = bind_texts(**st, values); !r) return r;
  return lift((*st)->run());
}

// The order is part of the contract: token() indexes this array by the phase's numeric value and
// from_token casts the index back, so "failed" at index 2 must be the enumerator with value 2. The
// spellings must also match the CHECK list of the transcript_job table and the literals 'pending'
// and 'running' in the queries below.
constexpr std::array<std::string_view, 6> kPhaseTokens = {
    "pending", "running", "failed", "unavailable", "no_speech", "awaiting_commit"};

}  // namespace

// at() throws for a value of 6 or more instead of reading past the array.
std::string_view TranscriptPhase::token() const { return kPhaseTokens.at(value_); }

// The match is exact, case included: "Running" gives nullopt. Callers must handle that before
// using the phase.
std::optional<TranscriptPhase> TranscriptPhase::from_token(std::string_view text) {
  for (std::size_t i = 0; i < kPhaseTokens.size(); ++i) {
    if (kPhaseTokens[i] == text) return TranscriptPhase(static_cast<Value>(i));
  }
  return std::nullopt;
}

// ---- View state ----

Result<std::vector<std::string>> CacheDb::collapsed_keys(std::string_view vault_id,
                                                         std::string_view rel_path) {
  return with_conn(vault_id, [&](sqlstore::Connection& conn) -> Result<std::vector<std::string>> {
    // With no ORDER BY the order of the keys is not promised. A page with nothing collapsed gives
    // an empty list.
    auto st = lift(conn.prepare_cached("SELECT block_key FROM view_state WHERE path = ?1"));
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = bind_texts(**st, {rel_path}); !r) return std::unexpected(std::move(r.error()));
    std::vector<std::string> keys;
    while (true) {
      auto row = lift((*st)->step());
      if (!row) return std::unexpected(std::move(row.error()));
      // A step that succeeds with false means the rows are used up; a failed step has already
      // returned above.
      if (!*row) break;
      keys.push_back((*st)->column_text(0).value_or(std::string()));
    }
    return keys;
  });
}

Result<void> CacheDb::set_collapsed(std::string_view vault_id, std::string_view rel_path,
                                    std::string_view block_key, bool collapsed) {
  // A block is collapsed when its row exists, so there is no flag to update. Repeating a call
  // changes nothing: the primary key (path, block_key) makes a second insert ignored, and deleting
  // an absent row succeeds. Both statements take the same parameters in the same order, which lets
  // one run_texts call serve either.
  const std::string_view sql =
      collapsed ? "INSERT OR IGNORE INTO view_state (path, block_key) VALUES (?1, ?2)"
                : "DELETE FROM view_state WHERE path = ?1 AND block_key = ?2";
  return with_conn(
      vault_id,
      [&](sqlstore::Connection& conn) {
        return run_texts(conn, sql, {rel_path, block_key});
      },
      Access::Write);
}

Result<std::optional<std::uint64_t>> CacheDb::playback_position(std::string_view vault_id,
                                                                std::string_view rel_path) {
  return with_conn(
      vault_id, [&](sqlstore::Connection& conn) -> Result<std::optional<std::uint64_t>> {
        auto st =
            lift(conn.prepare_cached("SELECT position_ms FROM audio_position WHERE path = ?1"));
        if (!st) return std::unexpected(std::move(st.error()));
        if (auto r = bind_texts(**st, {rel_path}); !r) return std::unexpected(std::move(r.error()));
        auto row = lift((*st)->step());
        if (!row) return std::unexpected(std::move(row.error()));
        // No stored position is told apart from a stored position of 0.
        if (!*row) return std::nullopt;
        const std::int64_t stored = (*st)->column_int64(0);
        // A negative number cast straight to unsigned would become a huge position: -1 would read
        // as 18446744073709551615. It is read as 0 instead.
        return static_cast<std::uint64_t>(stored < 0 ? 0 : stored);
      });
}

Result<void> CacheDb::set_playback_position(std::string_view vault_id, std::string_view rel_path,
                                            std::uint64_t position_ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // SQLite integers are signed 64-bit. Without the cap, 2^63 would be stored as a negative number
  // and playback_position would read it back as 0; with it, 2^63 - 1 is stored.
  const auto limited = static_cast<std::int64_t>(position_ms > kMax ? kMax : position_ms);
  return with_conn(
      vault_id,
      [&](sqlstore::Connection& conn) -> Result<void> {
        auto st = lift(conn.prepare_cached(
            "INSERT INTO audio_position (path, position_ms) VALUES (?1, ?2) "
            "ON CONFLICT (path) DO UPDATE SET position_ms = excluded.position_ms"));
        if (!st) return std::unexpected(std::move(st.error()));
        if (auto r = bind_texts(**st, {rel_path}); !r) return r;
        if (auto r = lift((*st)->bind(2, limited)); !r) return r;
        return lift((*st)->run());
      },
      Access::Write);
}

// ---- Capture witness ----

Result<void> CacheDb::record_capture_witness(std::string_view vault_id, std::string_view capture_id,
                                             std::string_view day) {
  // Taken before the store call, so time spent reaching the store does not shift the recorded
  // moment.
  const std::int64_t filed = capture::now_ms();
  return with_conn(
      vault_id,
      [&](sqlstore::Connection& conn) -> Result<void> {
        // The first record of a capture id wins: a later call with the same id succeeds but leaves
        // the stored time and day as they were.
        auto st = lift(conn.prepare_cached(
            "INSERT OR IGNORE INTO capture_witness (id, filed_ms, day) VALUES (?1, ?2, ?3)"));
        if (!st) return std::unexpected(std::move(st.error()));
        if (auto r = lift((*st)->bind(1, capture_id)); !r) return r;
        if (auto r = lift((*st)->bind(2, filed)); !r) return r;
        if (auto r = lift((*st)->bind(3, day)); !r) return r;
        return lift((*st)->run());
      },
      Access::Write);
}

Result<std::optional<std::string>> CacheDb::capture_witness_day(std::string_view vault_id,
                                                                std::string_view capture_id) {
  return with_conn(vault_id, [&](sqlstore::Connection& conn) -> Result<std::optional<std::string>> {
    auto st = lift(conn.prepare_cached("SELECT day FROM capture_witness WHERE id = ?1"));
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = bind_texts(**st, {capture_id}); !r) {
      return std::unexpected(std::move(r.error()));
    }
    auto row = lift((*st)->step());
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    return (*st)->column_text(0);
  });
}

Result<std::optional<std::int64_t>> CacheDb::latest_capture_filed_ms(std::string_view vault_id) {
  return with_conn(
      vault_id, [&](sqlstore::Connection& conn) -> Result<std::optional<std::int64_t>> {
        auto st = lift(conn.prepare_cached("SELECT MAX(filed_ms) FROM capture_witness"));
        if (!st) return std::unexpected(std::move(st.error()));
        auto row = lift((*st)->step());
        if (!row) return std::unexpected(std::move(row.error()));
        // MAX over an empty table still returns one row, holding NULL. The type check is what
        // detects that case; column_int64 alone would turn the NULL into 0, a valid-looking time.
        if (!*row || (*st)->column_type(0) == SQLITE_NULL) return std::nullopt;
        return (*st)->column_int64(0);
      });
}

// ---- Transcription jobs ----

Result<std::optional<TranscriptJob>> CacheDb::transcript_job(std::string_view vault_id,
                                                             std::string_view path) {
  return with_conn(
      vault_id, [&](sqlstore::Connection& conn) -> Result<std::optional<TranscriptJob>> {
        auto st = lift(conn.prepare_cached(
            "SELECT phase, reason, progress, captured_here, guard_off FROM transcript_job "
            "WHERE path = ?1"));
        if (!st) return std::unexpected(std::move(st.error()));
        if (auto r = bind_texts(**st, {path}); !r) return std::unexpected(std::move(r.error()));
        auto row = lift((*st)->step());
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::nullopt;
        auto phase = TranscriptPhase::from_token((*st)->column_text(0).value_or(std::string()));
        // A phase this code does not know is reported as no job at all, not as an error.
        if (!phase) return std::nullopt;
        TranscriptJob job;
        job.phase = *phase;
        const std::optional<std::string> reason = (*st)->column_text(1);
        // The view points into the local reason string, which has to live until deserialize
        // returns. A NULL column is passed on as nullopt, distinct from empty text.
        job.reason = VoiceReasonSpec::deserialize(
            reason ? std::optional<std::string_view>(*reason) : std::nullopt, path);
        if ((*st)->column_type(2) == SQLITE_INTEGER) {
          const std::int64_t p = (*st)->column_int64(2);
          // Checked before narrowing: 4294967296 would otherwise wrap to 0. A NULL, a non-integer
          // or a number out of range leaves progress as TranscriptJob starts it.
          if (p >= 0 && p <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
            job.progress = static_cast<std::uint32_t>(p);
          }
        }
        job.captured_here = (*st)->column_int64(3) != 0;
        job.guard_off = (*st)->column_int64(4) != 0;
        return job;
      });
}

Result<void> CacheDb::put_transcript_job(std::string_view vault_id, std::string_view path,
                                         const TranscriptJob& job) {
  // Encoded before the store is touched: a reason that can't be written
  // leaves the row as it was.
  std::optional<std::string> reason;
  if (job.reason) reason = job.reason->write_json();
  return with_conn(
      vault_id,
      [&](sqlstore::Connection& conn) -> Result<void> {
        // The whole job is replaced, so a reason or progress missing from the argument clears the
        // stored one. The conflict clause updates the row in place and keeps its rowid, which
        // unfinished_transcript_jobs sorts by; a delete and reinsert would move the job to the
        // back.
        auto st = lift(conn.prepare_cached(
            "INSERT INTO transcript_job (path, phase, reason, progress, captured_here, guard_off) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (path) DO UPDATE SET phase = "
            "excluded.phase, reason = excluded.reason, progress = excluded.progress, "
            "captured_here = excluded.captured_here, guard_off = excluded.guard_off"));
        if (!st) return std::unexpected(std::move(st.error()));
        auto& s = **st;
        if (auto r = bind_texts(s, {path, job.phase.token()}); !r) return r;
        if (auto r = lift(reason ? s.bind(3, *reason) : s.bind_null(3)); !r) return r;
        // Missing progress is stored as NULL, so that transcript_job can tell it from a progress
        // of 0.
        if (auto r = lift(job.progress ? s.bind(4, std::int64_t{*job.progress}) : s.bind_null(4));
            !r) {
          return r;
        }
        if (auto r = lift(s.bind(5, std::int64_t{job.captured_here ? 1 : 0})); !r) return r;
        if (auto r = lift(s.bind(6, std::int64_t{job.guard_off ? 1 : 0})); !r) return r;
        return lift(s.run());
      },
      Access::Write);
}

Result<void> CacheDb::delete_transcript_job(std::string_view vault_id, std::string_view path) {
  return with_conn(
      vault_id,
      [&](sqlstore::Connection& conn) {
        return run_texts(conn, "DELETE FROM transcript_job WHERE path = ?1", {path});
      },
      Access::Write);
}

Result<void> CacheDb::set_running_progress(std::string_view vault_id, std::string_view path,
                                           std::uint32_t step) {
  return with_conn(
      vault_id,
      [&](sqlstore::Connection& conn) -> Result<void> {
        // The phase condition drops a late progress step: once the job has left 'running', or its
        // row is gone, nothing is changed and no row is created. The caller still gets success, so
        // the result does not tell whether a row was updated.
        auto st = lift(conn.prepare_cached(
            "UPDATE transcript_job SET progress = ?2 WHERE path = ?1 AND phase = 'running'"));
        if (!st) return std::unexpected(std::move(st.error()));
        if (auto r = bind_texts(**st, {path}); !r) return r;
        if (auto r = lift((*st)->bind(2, std::int64_t{step})); !r) return r;
        return lift((*st)->run());
      },
      Access::Write);
}

Result<void> CacheDb::set_running_reason(std::string_view vault_id, std::string_view path,
                                         const std::optional<VoiceReasonSpec>& reason) {
  std::optional<std::string> text;
  // Encoded ahead of the store call, as in put_transcript_job. An absent reason stays nullopt and
  // is bound as NULL below, which clears the stored one.
  if (reason) text = reason->write_json();
  return with_conn(
      vault_id,
      [&](sqlstore::Connection& conn) -> Result<void> {
        auto st = lift(conn.prepare_cached(
            "UPDATE transcript_job SET reason = ?2 WHERE path = ?1 AND phase = 'running'"));
        if (!st) return std::unexpected(std::move(st.error()));
        if (auto r = bind_texts(**st, {path}); !r) return r;
        if (auto r = lift(text ? (*st)->bind(2, *text) : (*st)->bind_null(2)); !r) return r;
        return lift((*st)->run());
      },
      Access::Write);
}

Result<std::vector<std::pair<std::string, TranscriptJob>>> CacheDb::unfinished_transcript_jobs(
    std::string_view vault_id) {
  using Rows = std::vector<std::pair<std::string, TranscriptJob>>;
  return with_conn(vault_id, [&](sqlstore::Connection& conn) -> Result<Rows> {
    // Rowid order is the order in which the jobs' rows were first inserted. Progress is not
    // selected, so the returned jobs do not carry it.
    auto st = lift(conn.prepare_cached(
        "SELECT path, phase, reason, captured_here, guard_off FROM transcript_job WHERE phase IN "
        "('pending', 'running') ORDER BY rowid"));
    if (!st) return std::unexpected(std::move(st.error()));
    Rows rows;
    while (true) {
      auto row = lift((*st)->step());
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      // Columns are read by position, and these differ from transcript_job: the path comes first
      // here, so phase is 1 and reason is 2, while the two flags stay at 3 and 4. The path is
      // copied out because the next step moves the statement to another row.
      const std::string path = (*st)->column_text(0).value_or(std::string());
      auto phase = TranscriptPhase::from_token((*st)->column_text(1).value_or(std::string()));
      if (!phase) continue;
      TranscriptJob job;
      job.phase = *phase;
      const std::optional<std::string> reason = (*st)->column_text(2);
      job.reason = VoiceReasonSpec::deserialize(
          reason ? std::optional<std::string_view>(*reason) : std::nullopt, path);
      job.captured_here = (*st)->column_int64(3) != 0;
      job.guard_off = (*st)->column_int64(4) != 0;
      rows.emplace_back(path, std::move(job));
    }
    return rows;
  });
}

}  // namespace nolvi::kernel::cache_db
