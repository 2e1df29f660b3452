// The store operations of what the nodes of one database share beside the
// data: the rate buckets keyed by an e-mail, and the changes made through
// the test hooks.

#include <cmath>

#include "relay/store/sql/operations.hpp"

namespace nolvi::relay::sql {
namespace {

// Tokens are kept in millionths, as integers both databases store alike.
constexpr double kTokenUnit = 1e6;

std::int64_t ns_of(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

auto SqlStore::take_token(std::string_view name, std::string_view key, const Rate& rate,
                          Clock::time_point now) -> StoreResult<std::optional<int>> {
  auto held = write();
  const std::int64_t now_ns = ns_of(now);
  return in_transaction([&]() -> StoreResult<std::optional<int>> {
    if (token_takes_.fetch_add(1) % kBucketSweep == kBucketSweep - 1) {
      // A bucket untouched for a whole window has refilled.
      const auto window_ns = static_cast<std::int64_t>(rate.window_s * 1e9);
      if (auto r = run("DELETE FROM rate_buckets WHERE name = ?1 AND at_ns <= ?2", name,
                       now_ns - window_ns);
          !r)
        return std::unexpected(r.error());
    }
    const auto full = static_cast<std::int64_t>(std::llround(rate.count * kTokenUnit));
    if (auto r = run(
            "INSERT INTO rate_buckets (name, bucket_key, tokens, at_ns) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT (name, bucket_key) DO NOTHING",
            name, key, full, now_ns);
        !r)
      return std::unexpected(r.error());
    auto st = conn().prepare_cached(
        locked("SELECT tokens, at_ns FROM rate_buckets WHERE name = ?1 AND bucket_key = ?2"));
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, name, key); !b) return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return std::unexpected(StoreFailure{"a rate bucket went missing", false, true});
    Bucket b{std::min(static_cast<double>((*st)->column_int64(0)) / kTokenUnit, rate.count),
             Clock::time_point(std::chrono::duration_cast<Clock::time_point::duration>(
                 std::chrono::nanoseconds((*st)->column_int64(1))))};
    const auto wait = ::nolvi::relay::take_token(b, rate, now);
    if (auto r = (*st)->reset(); !r) return std::unexpected(failure(r.error()));
    if (auto r = run("UPDATE rate_buckets SET tokens = ?3, at_ns = ?4 WHERE name = ?1 AND "
                     "bucket_key = ?2",
                     name, key, static_cast<std::int64_t>(std::llround(b.tokens * kTokenUnit)),
                     ns_of(b.at));
        !r)
      return std::unexpected(r.error());
    return wait;
  });
}

auto SqlStore::add_test_change(std::string_view change) -> StoreResult<std::int64_t> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<std::int64_t> {
    // Numbered from the committed ones, one filer at a time (SQLite has
    // one writer; PostgreSQL's filers queue on the table's lock, readers
    // beside them), so numbers are given in the order changes become
    // visible and a reader never skips one committed later.
    if (conn().dialect() == Dialect::Postgres) {
      if (auto r = run("LOCK TABLE test_changes IN EXCLUSIVE MODE"); !r)
        return std::unexpected(r.error());
    }
    auto next = count("SELECT COALESCE(MAX(seq), 0) + 1 FROM test_changes");
    if (!next) return std::unexpected(next.error());
    if (auto r = run("INSERT INTO test_changes (seq, body) VALUES (?1, ?2)", *next, change); !r)
      return std::unexpected(r.error());
    return *next;
  });
}

auto SqlStore::test_changes(std::int64_t after)
    -> StoreResult<std::vector<std::pair<std::int64_t, std::string>>> {
  auto lease = glance();
  auto st = conn().prepare_cached("SELECT seq, body FROM test_changes WHERE seq > ?1 ORDER BY seq");
  if (!st) return std::unexpected(failure(st.error()));
  if (auto b = bind_all(**st, after); !b) return std::unexpected(b.error());
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return out;
    out.emplace_back((*st)->column_int64(0), (*st)->column_text(1).value_or(""));
  }
}

}  // namespace nolvi::relay::sql
