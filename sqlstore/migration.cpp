/*
 * Parses migration names and ledger texts strictly, and brings a store's schema up to date one
 * migration at a time. The ledger's rows are meant to be checked first, because the later read has
 * only a generic error for a row it cannot use. The update then takes two passes: it compares the
 * applied rows with the shipped list, and runs what remains only if they agree. The ledger table
 * is the state that carries over between runs.
 */
#include "sqlstore/migration.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "sqlstore/siphash.hpp"
#include "text/text.hpp"

namespace nolvi::sqlstore {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A real U+FFFD takes three bytes in UTF-8, so a replacement character that used up one byte
// stands for a malformed one. A text that truly contains U+FFFD still passes.
bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = text::decode_utf8(s, i, cp);
    if (n == 1 && cp == 0xFFFD) return false;
    i += n;
  }
  return true;
}

// Exactly `n` digits at `pos`, as a number.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// `month` must be 1 to 12, since it indexes the table; is_rfc3339 tests it before the call.
// February has 28 days in 1900 and 29 in 2000.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Carries the SQLite code of `cause` along with the longer message, because
// classify_migration_failure in store.cpp decides by that code whether the store may be rebuilt.
StoreError migration_failure(std::string what, const StoreError& cause) {
  return StoreError::migration(fmt::format("{}: {}", what, cause.text()), cause.sqlite_code());
}

StoreResult<void> apply_one(Connection& conn, const Migration& m, const Clock& now) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = conn.exec(m.sql); !r) return std::unexpected(std::move(r.error()));
  auto st = conn.prepare(
      "INSERT INTO refinery_schema_history (version, name, applied_on, checksum) "
      "VALUES (?1, ?2, ?3, ?4)");
  if (!st) return std::unexpected(std::move(st.error()));
  std::string applied_on = format_rfc3339(now());
  // Kept as decimal text, since an unsigned 64-bit value can exceed SQLite's signed integers.
  std::string checksum = std::to_string(m.checksum());
  for (auto r : {st->bind(1, std::int64_t{m.version}), st->bind(2, m.name), st->bind(3, applied_on),
                 st->bind(4, checksum)}) {
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = st->run(); !r) return std::unexpected(std::move(r.error()));
  return tx->commit();
}

}  // namespace

// Splits at the first "__": "V3__transcript_job" has it at index 2, giving "3" and
// "transcript_job", while "V1__a__b" keeps "a__b" as its name. Leading zeros are not kept, so
// "V03__x" comes back from full_name as "V3__x".
std::optional<Migration> Migration::parse(std::string_view full_name, std::string sql) {
  if (full_name.size() < 4 || full_name[0] != 'V') return std::nullopt;
  std::size_t sep = full_name.find("__", 1);
  if (sep == std::string_view::npos || sep == 1) return std::nullopt;
  std::string_view version_text = full_name.substr(1, sep - 1);
  std::string_view name = full_name.substr(sep + 2);
  if (name.empty() || !std::ranges::all_of(name, is_word)) return std::nullopt;
  // from_chars would take a minus sign for a signed type, so the digits are tested first and no
  // negative version gets through. Overflow, as with 2147483648, shows up in `ec`.
  if (!std::ranges::all_of(version_text, is_digit)) return std::nullopt;
  std::int32_t version = 0;
  auto [end, ec] =
      std::from_chars(version_text.data(), version_text.data() + version_text.size(), version);
  if (ec != std::errc() || end != version_text.data() + version_text.size()) return std::nullopt;
  return Migration{version, std::string(name), std::move(sql)};
}

std::string Migration::full_name() const { return fmt::format("V{}__{}", version, name); }

// 0xFF, a byte UTF-8 never uses, ends each text, so bytes cannot move from one field to the next
// and leave the input the same. Any change to the order, separators or keys would make migrate
// report migrations already applied as divergent.
std::uint64_t Migration::checksum() const {
  SipHasher13 h(0, 0);
  h.write(name);
  h.write_u8(0xff);
  auto v = static_cast<std::uint32_t>(version);
  const char le[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                      static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
  h.write(std::string_view(le, 4));
  h.write(sql);
  h.write_u8(0xff);
  return h.finish();
}

std::string format_rfc3339(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // floor rounds towards the past also before 1970, which keeps `nanos` from going negative: a
  // quarter second before the epoch becomes second -1 and 750000000 ns.
  auto secs = floor<seconds>(at);
  auto nanos = duration_cast<nanoseconds>(at - secs).count();
  time_t t = system_clock::to_time_t(secs);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
}

bool is_rfc3339(std::string_view s) {
  // YYYY-MM-DD
  auto year = digits(s, 0, 4);
  auto month = digits(s, 5, 2);
  auto day = digits(s, 8, 2);
  // 20 is the length of the shortest form, "YYYY-MM-DDTHH:MM:SSZ"; the test must precede the first
  // indexing of `s`.
  if (!year || !month || !day || s.size() < 20 || s[4] != '-' || s[7] != '-') return false;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return false;
  if (s[10] != 'T' && s[10] != 't') return false;
  // HH:MM:SS, a leap second allowed
  auto hour = digits(s, 11, 2);
  auto minute = digits(s, 14, 2);
  auto second = digits(s, 17, 2);
  if (!hour || !minute || !second || s[13] != ':' || s[16] != ':') return false;
  if (*hour > 23 || *minute > 59 || *second > 60) return false;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    if (pos == start) return false;
  }
  std::string_view offset = s.substr(pos);
  if (offset == "Z" || offset == "z") return true;
  if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':') {
    return false;
  }
  auto oh = digits(offset, 1, 2);
  auto om = digits(offset, 4, 2);
  return oh && om && *oh <= 23 && *om <= 59;
}

std::optional<std::uint64_t> parse_checksum(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Refuses "+", "++5" and "-5" alike. from_chars then catches what exceeds 64 bits:
  // 18446744073709551615 is read, one more is not.
  if (text.empty() || !std::ranges::all_of(text, is_digit)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// SQLite ignores case in table names and keeps tables and views in one namespace, so a narrower
// match would report no ledger where `CREATE TABLE` finds the name taken.
StoreResult<bool> ledger_exists(Connection& conn) {
  auto st = conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') "
      "AND name = 'refinery_schema_history' COLLATE NOCASE)");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && st->column_int64(0) != 0;
}

StoreResult<void> check_migration_ledger(Connection& conn, std::string_view store) {
  auto exists = ledger_exists(conn);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return {};
  auto unreadable = [&] {
    return std::unexpected(StoreError::unreadable_history(std::string(store)));
  };
  auto st = conn.prepare("SELECT version, name, applied_on, checksum FROM refinery_schema_history");
  if (!st) {
    // SQLite answers a query naming an unknown column with SQLITE_ERROR, a defect of the ledger.
    // Other codes, a locked file for one, say nothing about the rows.
    if (st.error().primary_code() == SQLITE_ERROR) return unreadable();
    return std::unexpected(std::move(st.error()));
  }
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    // The stored type is tested before the value is fetched, because SQLite would otherwise
    // convert it, reading the text "abc" as version 0.
    if (st->column_type(0) != SQLITE_INTEGER) return unreadable();
    std::int64_t version = st->column_int64(0);
    if (version < std::numeric_limits<std::int32_t>::min() ||
        version > std::numeric_limits<std::int32_t>::max()) {
      return unreadable();
    }
    for (int column : {1, 2, 3}) {
      if (st->column_type(column) != SQLITE_TEXT) return unreadable();
    }
    std::string name = *st->column_text(1);
    std::string applied_on = *st->column_text(2);
    std::string checksum = *st->column_text(3);
    if (!is_valid_utf8(name) || !is_valid_utf8(applied_on) || !is_valid_utf8(checksum)) {
      return unreadable();
    }
    if (!is_rfc3339(applied_on) || !parse_checksum(checksum)) return unreadable();
  }
}

StoreResult<std::vector<AppliedMigration>> read_applied_migrations(Connection& conn) {
  auto st = conn.prepare(
      "SELECT version, name, checksum FROM refinery_schema_history ORDER BY version ASC");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<AppliedMigration> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto checksum = parse_checksum(st->column_text(2).value_or(""));
    std::int64_t version = st->column_int64(0);
    // The ledger check ran before; a row that still fails to read was
    // written in between and is as unreadable as it was then.
    if (!checksum || version < std::numeric_limits<std::int32_t>::min() ||
        version > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(StoreError::migration("a migration ledger row cannot be read"));
    }
    rows.push_back(
        {static_cast<std::int32_t>(version), st->column_text(1).value_or(""), *checksum});
  }
  return rows;
}

StoreResult<void> migrate(Connection& conn, std::span<const Migration> migrations,
                          const Clock& now) {
  if (auto r = conn.exec("CREATE TABLE IF NOT EXISTS refinery_schema_history ("
                         "version int4 PRIMARY KEY, name VARCHAR(255), applied_on VARCHAR(255), "
                         "checksum VARCHAR(255))");
      !r) {
    return std::unexpected(migration_failure("the migration ledger cannot be created", r.error()));
  }
  auto applied = read_applied_migrations(conn);
  if (!applied) {
    if (applied.error().kind() == StoreError::Kind::Migration) {
      return std::unexpected(std::move(applied.error()));
    }
    return std::unexpected(
        migration_failure("the migration ledger cannot be read", applied.error()));
  }

  std::vector<const Migration*> shipped;
  for (const auto& m : migrations) shipped.push_back(&m);
  std::ranges::sort(shipped, {}, [](const Migration* m) { return m->version; });

  // Below every version that Migration::parse yields, so with an empty ledger even version 0
  // passes the `<=` test further down.
  std::int64_t current = -1;
  // The whole ledger is compared before any migration runs, so a store that does not fit the
  // shipped list keeps its schema as it was.
  for (const auto& row : *applied) {
    auto it =
        std::ranges::find(shipped, row.version, [](const Migration* m) { return m->version; });
    if (it == shipped.end()) {
      return std::unexpected(StoreError::migration_mismatch(
          StoreError::MigrationIssue::MissingVersion, row.version,
          fmt::format("applied migration V{}__{} is missing from this system", row.version,
                      row.name)));
    }
    const Migration& m = **it;
    if (m.name != row.name || m.checksum() != row.checksum) {
      return std::unexpected(StoreError::migration_mismatch(
          StoreError::MigrationIssue::Divergent, row.version,
          fmt::format("applied migration V{}__{} (checksum {}) diverges from this system's {} "
                      "(checksum {})",
                      row.version, row.name, row.checksum, m.full_name(), m.checksum())));
    }
    current = std::max<std::int64_t>(current, row.version);
  }

  // With 1, 2 and 4 applied and 1 to 5 shipped, version 3 is refused because it is not above 4;
  // with 1 and 2 applied and 1 to 4 shipped, 3 and then 4 run. `applied` and `current` are not
  // updated along the way, which ascending order makes unnecessary.
  for (const Migration* m : shipped) {
    bool done = std::ranges::any_of(
        *applied, [&](const AppliedMigration& r) { return r.version == m->version; });
    if (done) continue;
    if (m->version <= current) {
      return std::unexpected(StoreError::migration_mismatch(
          StoreError::MigrationIssue::MissingVersion, m->version,
          fmt::format("migration {} is missing from the store's history though version {} is "
                      "applied",
                      m->full_name(), current)));
    }
    if (auto r = apply_one(conn, *m, now); !r) {
      return std::unexpected(
          migration_failure(fmt::format("migration {} failed", m->full_name()), r.error()));
    }
  }
  return {};
}

}  // namespace nolvi::sqlstore
