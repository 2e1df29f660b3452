// The relay's housekeeping against SQLite itself: `gc` over 1,000,000
// expired tokens (rows a second), and deleting one account of 10,000 rows
// (with ON DELETE CASCADE) beside another of the same size. Each is timed
// beside a bare DELETE of the same rows on a copy of the same file, through
// a plain connection (no secure_delete, no foreign keys).

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "relay/store/store.hpp"
#include "relay/testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using nolvi::relay::Clock;
using nolvi::relay::Instance;

constexpr std::int64_t kNow = 1'000'000'000;

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string e = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(e);
  }
}

// Runs `sql` (one statement) for each i in [0, n) with ?1 = i and ?2 = `b`.
void insert_rows(sqlite3* db, const char* sql, std::int64_t n, std::int64_t b) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  for (std::int64_t i = 0; i < n; ++i) {
    sqlite3_bind_int64(st, 1, i);
    sqlite3_bind_int64(st, 2, b);
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

struct Fixture {
  nolvi::relay::testing::TempFolder dir;
  fs::path relay_db = dir.path() / "db" / "relay.db";
  fs::path bare_db = dir.path() / "bare.db";
  Clock clock;
  std::int64_t first_account = 0;

  // `accounts` accounts, each with `sessions` sessions of `tokens` tokens
  // expired at kNow - 1; the same file copied for the bare DELETE.
  Fixture(int accounts, std::int64_t sessions, std::int64_t tokens) {
    {
      auto store = *nolvi::relay::open_sqlite_store(relay_db, clock);
      for (int a = 0; a < accounts; ++a) {
        auto id = *store->create_verified("a" + std::to_string(a) + "@x", "$argon2id$stand-in",
                                          Instance{}, 0);
        if (a == 0) first_account = id;
      }
    }
    sqlite3* db = nullptr;
    sqlite3_open(relay_db.c_str(), &db);
    exec(db, "BEGIN");
    // Session ids are dense from 1; session s belongs to account
    // first_account + s / sessions.
    for (int a = 0; a < accounts; ++a) {
      insert_rows(db, "INSERT INTO sessions (account_id, created_at) VALUES (?2, 0)", sessions,
                  first_account + a);
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO tokens (token_hash, session_id, kind, expires_at) VALUES "
                       "(?1, ?2, 'access', ?3)",
                       -1, &st, nullptr);
    std::uint8_t hash[32] = {};
    std::int64_t n = 0;
    for (std::int64_t s = 1; s <= accounts * sessions; ++s) {
      for (std::int64_t t = 0; t < tokens; ++t, ++n) {
        std::memcpy(hash, &n, sizeof n);
        sqlite3_bind_blob(st, 1, hash, sizeof hash, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, s);
        sqlite3_bind_int64(st, 3, kNow - 1);
        if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        sqlite3_reset(st);
      }
    }
    sqlite3_finalize(st);
    exec(db, "COMMIT");
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
    fs::copy_file(relay_db, bare_db);
  }

  // Seconds the statements took in one transaction on the bare copy.
  double bare(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(bare_db.c_str(), &db);
    exec(db, "PRAGMA journal_mode=WAL");
    const auto start = std::chrono::steady_clock::now();
    exec(db, ("BEGIN;" + sql + "COMMIT;").c_str());
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sqlite3_close(db);
    return secs;
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 10,000 sessions of 100 expired tokens: gc removes all 1,010,000 rows.
void BM_GcExpiredTokens(benchmark::State& state) {
  constexpr std::int64_t kSessions = 10'000, kTokens = 100;
  const bool bare = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fixture f(1, kSessions, kTokens);
    double secs = 0;
    if (bare) {
      secs = f.bare("DELETE FROM tokens WHERE expires_at <= 1000000000; DELETE FROM sessions;");
    } else {
      auto store = *nolvi::relay::open_sqlite_store(f.relay_db, f.clock);
      const auto start = std::chrono::steady_clock::now();
      auto n = store->collect_garbage(kNow, false);
      secs = seconds_since(start);
      if (!n || n->tokens != kSessions * kTokens || n->sessions != kSessions) {
        state.SkipWithError("gc removed other rows than expected");
      }
    }
    state.ResumeTiming();
    state.SetIterationTime(secs);
    state.counters["token_rows_per_s"] = kSessions * kTokens / secs;
  }
}

// Two accounts of 10,000 rows each (the account, 1,999 sessions, 8,000
// tokens); the first is deleted.
void BM_DeleteAccount(benchmark::State& state) {
  constexpr std::int64_t kSessions = 1'999, kTokens = 8'000;
  const bool bare = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Four tokens on each session, and four more on the first one.
    Fixture f(2, kSessions, 4);
    {
      sqlite3* db = nullptr;
      sqlite3_open(f.relay_db.c_str(), &db);
      insert_rows(db,
                  "INSERT INTO tokens (token_hash, session_id, kind, expires_at) VALUES "
                  "(randomblob(32), ?2, 'refresh', 0)",
                  kTokens - kSessions * 4, 1);
      exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
      sqlite3_close(db);
      fs::remove(f.bare_db);
      fs::copy_file(f.relay_db, f.bare_db);
    }
    const std::string id = std::to_string(f.first_account);
    double secs = 0;
    if (bare) {
      secs = f.bare(
          "DELETE FROM tokens WHERE session_id IN (SELECT id FROM sessions WHERE "
          "account_id = " +
          id + "); DELETE FROM sessions WHERE account_id = " + id +
          "; DELETE FROM accounts WHERE id = " + id + ";");
    } else {
      auto store = *nolvi::relay::open_sqlite_store(f.relay_db, f.clock);
      const auto start = std::chrono::steady_clock::now();
      auto r = store->delete_account(f.first_account, std::nullopt, kNow);
      secs = seconds_since(start);
      if (!r || *r != nolvi::relay::GuardOutcome::Done) state.SkipWithError("not deleted");
    }
    state.ResumeTiming();
    state.SetIterationTime(secs);
    state.counters["rows_per_s"] = (1 + kSessions + kTokens) / secs;
  }
}

}  // namespace

BENCHMARK(BM_GcExpiredTokens)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("bare")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteAccount)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("bare")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
