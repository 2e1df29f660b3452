/*
 * Inspects one vault's history database read-only and turns what it finds into a single check of
 * the report. check_history_store looks at damaged copies and the health record first, because
 * both can have something to tell when the database is missing, then opens the file and judges its
 * migration ledger. Unless the ledger is merely behind, five add_* steps query the tables,
 * appending to one shared Lines in which a single finding makes the whole check a Finding. The
 * steps are independent: one that fails adds a finding and the next still runs. The ledger's own
 * verdict is held back and told last.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/features/history/for_sync.hpp"
#include "client/features/sync/doctor/doctor.hpp"
#include "client/features/sync/transfer/transfer.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "text/hex.hpp"

namespace nolvi::features::sync::doctor {

namespace {

// 512 MiB. It only feeds the figures add_content prints; nothing here enforces it, so a store
// above it still gets a note, not a finding.
constexpr std::uint64_t kContentCeiling = 536'870'912;

// The health causes in report order, with the words added after the time.
struct CauseLine {
  // Turned into text by history::cause_name, which is also the key looked up in the health record.
  history::HistoryHealthCause cause;
  // Printed straight after the timestamp, so a suffix that isn't empty has to bring its own
  // leading space.
  std::string_view suffix;
};
// A cause left out of this table is not reported even when the health record counts it. The size
// is written out, so a new cause needs both an entry and a larger number: too many entries don't
// compile, while too few leave value-initialized ones at the end.
constexpr std::array<CauseLine, 8> kCauses = {{
    {history::HistoryHealthCause::StoreOpen, ""},
    {history::HistoryHealthCause::CaptureTooLarge, ""},
    {history::HistoryHealthCause::EncodingRefusal, ""},
    {history::HistoryHealthCause::NoCoordinate, ""},
    {history::HistoryHealthCause::ConnectionPoisoned,
     " (development builds only; a release build stops instead)"},
    {history::HistoryHealthCause::AmbiguousIdentity, ""},
    {history::HistoryHealthCause::UnreadableRecord, ""},
    {history::HistoryHealthCause::PublishRefused, ""},
}};

// Selects revisions of deleted pages: the page has no path, some page with the same canonical id
// (itself included) has a retired path, and no later 'forget' of the same page and plane covers
// the revision. Later is a row comparison by time, then actor, then seq: a forget at (500, A, 8)
// covers a revision at (500, A, 7) but not one at (500, A, 9). An id without an alias row stands
// for itself. The join gives one row per revision, so counting pages needs DISTINCT.
constexpr std::string_view kDeletedPagesClause =
    "FROM history_pages p JOIN history_records r ON r.page = p.id WHERE p.path IS NULL AND r.kind "
    "= 'revision' AND EXISTS (SELECT 1 FROM history_pages q WHERE q.retired_path IS NOT NULL AND "
    "COALESCE((SELECT canonical FROM history_aliases WHERE alias = q.id), q.id) = "
    "COALESCE((SELECT canonical FROM history_aliases WHERE alias = p.id), p.id)) AND NOT EXISTS "
    "(SELECT 1 FROM history_records f WHERE f.page = p.id AND f.plane = r.plane AND f.kind = "
    "'forget' AND (f.shown_at_ms, f.actor, f.seq) > (r.shown_at_ms, r.actor, r.seq))";

// One row per plane that appears in any of six sources; UNION drops the repeats. The figures are
// separate subqueries because joining the tables would multiply the counts: 2 deletes and 3
// skipped records would join to 6 rows. A plane without a cursor row reads as 0, and one known
// only from history_part_sessions still gets its line. add_lanes reads the columns by position, so
// a change of their order must be made in both places.
constexpr std::string_view kLaneQuery =
    "WITH planes(plane) AS (SELECT plane FROM history_cursor UNION SELECT plane FROM "
    "history_relay_deletes UNION SELECT plane FROM history_skipped UNION SELECT plane FROM "
    "history_paused UNION SELECT plane FROM history_part_sessions UNION SELECT plane FROM "
    "history_records WHERE content_state = 'owed') SELECT p.plane, COALESCE((SELECT after FROM "
    "history_cursor c WHERE c.plane = p.plane), 0), (SELECT COUNT(*) FROM history_relay_deletes d "
    "WHERE d.plane = p.plane), (SELECT COUNT(*) FROM history_relay_deletes d WHERE d.plane = "
    "p.plane AND d.gate_actor IS NOT NULL), (SELECT COUNT(*) FROM history_skipped k WHERE k.plane "
    "= p.plane), (SELECT COUNT(*) FROM history_skipped k WHERE k.plane = p.plane AND k.reason = "
    "'undecodable'), (SELECT COUNT(*) FROM history_records r WHERE r.plane = p.plane AND "
    "r.content_state = 'owed' AND r.blob_missing = 0), (SELECT reason FROM history_paused h WHERE "
    "h.plane = p.plane), (SELECT since_ms FROM history_paused h WHERE h.plane = p.plane) FROM "
    "planes p ORDER BY p.plane";

// A column that yields no blob becomes an empty vector, which the callers print as empty hex
// instead of failing the row.
std::vector<std::uint8_t> blob_at(const sqlstore::Statement& st, int column) {
  return st.column_blob(column).value_or(std::vector<std::uint8_t>{});
}

// The plane's id, with the words for the zero plane.
std::string plane_text(const std::vector<std::uint8_t>& plane) {
  std::string out = nolvi::text::hex_lower(plane);
  // The length is tested too because all_of is true for an empty vector, which would otherwise
  // pass for the zero plane.
  if (plane.size() == 16 && std::ranges::all_of(plane, [](std::uint8_t b) { return b == 0; }))
    out += " (the zero plane: kept on this device only, never shared)";
  return out;
}

// Covers the values of the `shared` column. A value outside 0 to 2 gets words of its own, so an
// unexpected row still shows up in the report.
std::string_view sharing_words(std::int64_t shared) {
  switch (shared) {
    case 0: return "pending";
    case 1: return "shared";
    case 2: return "local only";
    default: return "of an unknown sharing state";
  }
}

// An actor of 8 bytes as its big-endian number, any other in hex.
std::string actor_text(const std::vector<std::uint8_t>& actor) {
  // Eight bytes fill the 64-bit number exactly, so the shifts below lose nothing. The bytes 00 00
  // 00 00 00 00 01 02 come out as 258; a blob of another length is shown as it is stored.
  if (actor.size() != 8) return nolvi::text::hex_lower(actor);
  std::uint64_t n = 0;
  for (std::uint8_t b : actor) n = (n << 8) | b;
  return std::to_string(n);
}

// Runs `sql` row by row; `row` reads each one. The error is SQLite's text.
template <class Row>
std::expected<void, std::string> each_row(sqlstore::Connection& conn, std::string_view sql,
                                          Row row) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error().text());
  for (;;) {
    // An error can come after some rows have already been handed to `row`. Callers that build
    // report lines therefore collect them locally and add them to Lines only once the whole query
    // has succeeded.
    auto more = st->step();
    if (!more) return std::unexpected(more.error().text());
    if (!*more) return {};
    row(*st);
  }
}

// Meant for queries with a single row: it keeps the first column of the last row read, and gives 0
// when there is none.
std::expected<std::int64_t, std::string> count_of(sqlstore::Connection& conn, std::string sql) {
  std::int64_t n = 0;
  auto ran = each_row(conn, sql, [&](const sqlstore::Statement& st) { n = st.column_int64(0); });
  if (!ran) return std::unexpected(ran.error());
  return n;
}

// Needs only the path, not an open database, so it can run before the store is known to exist. A
// cause that is still active becomes a finding; one that only happened in the past stays a note
// and doesn't change the outcome.
void add_health_lines(const std::filesystem::path& db_path, Lines& lines) {
  auto record = history::sidecar::read_health_file(db_path);
  if (!record) return;
  // Walks the table rather than the record's map, which keeps the report order fixed. Causes that
  // are missing or have a zero count give no line.
  for (const auto& [cause, suffix] : kCauses) {
    auto it = record->causes.find(history::cause_name(cause));
    if (it == record->causes.end() || it->second.count == 0) continue;
    std::string line = fmt::format("{}: {} occurrence(s), last at unix ms {}{}", it->first,
                                   it->second.count, it->second.last_at_ms, suffix);
    if (it->second.active)
      lines.findings.push_back(line + " (ACTIVE)");
    else
      lines.notes.push_back(std::move(line));
  }
}

void add_counts(sqlstore::Connection& conn, Lines& lines) {
  auto pages = count_of(conn, "SELECT COUNT(*) FROM history_pages");
  auto deleted = count_of(conn, "SELECT COUNT(DISTINCT p.id) " + std::string(kDeletedPagesClause));
  auto revisions = count_of(conn, "SELECT COUNT(*) FROM history_records WHERE kind = 'revision'");
  // All three numbers share one line, so a single failed count replaces the whole line with a
  // finding.
  if (pages && deleted && revisions) {
    lines.notes.push_back(
        fmt::format("{} page(s) ({} deleted), {} revision(s)", *pages, *deleted, *revisions));
  } else {
    lines.findings.push_back(
        "the history store's tables couldn't be counted, because its layout isn't what this "
        "version expects");
  }
}

// Folds the rows of a grouped query into one line per plane. The rows (P, revision, 0, 3) and (P,
// revision, 1, 7) become "plane P: 3 revision(s) pending, 7 revision(s) shared".
void add_planes(sqlstore::Connection& conn, Lines& lines) {
  std::vector<std::string> notes;
  std::optional<std::vector<std::uint8_t>> current;
  std::vector<std::string> items;
  // Does nothing for the first row, when no plane is current yet. The items have to be cleared
  // here, or the next plane would repeat them.
  auto flush = [&] {
    if (current)
      notes.push_back(fmt::format("plane {}: {}", plane_text(*current), fmt::join(items, ", ")));
    items.clear();
  };
  auto ran = each_row(conn,
                      "SELECT plane, kind, shared, COUNT(*) FROM history_records GROUP BY plane, "
                      "kind, shared ORDER BY plane, kind, shared",
                      [&](const sqlstore::Statement& st) {
                        auto plane = blob_at(st, 0);
                        // Comparing with the previous row is enough only because the query orders
                        // by plane; without that order a plane could be split over several lines.
                        if (!current || *current != plane) {
                          flush();
                          current = std::move(plane);
                        }
                        items.push_back(fmt::format("{} {}(s) {}", st.column_int64(3),
                                                    st.column_text(1).value_or(""),
                                                    sharing_words(st.column_int64(2))));
                      });
  if (!ran) {
    lines.findings.push_back("the history records could not be counted by plane: " + ran.error());
    return;
  }
  // The loop flushes a plane only when the next one starts, so the last plane is still pending
  // here. With no records this adds nothing.
  flush();
  for (auto& n : notes) lines.notes.push_back(std::move(n));
}

void add_lanes(sqlstore::Connection& conn, Lines& lines) {
  std::vector<std::string> notes;
  auto ran = each_row(conn, kLaneQuery, [&](const sqlstore::Statement& st) {
    std::string line = fmt::format(
        "lane for plane {}: relay cursor at {}, {} relay delete(s) queued ({} waiting for their "
        "forget), {} record(s) skipped ({} written by a newer build), {} blob(s) still to fetch",
        nolvi::text::hex_lower(blob_at(st, 0)), st.column_int64(1), st.column_int64(2),
        st.column_int64(3), st.column_int64(4), st.column_int64(5), st.column_int64(6));
    auto reason = st.column_text(7);
    // Both values come from history_paused and are NULL for a plane that isn't paused. The type is
    // tested so that a missing time isn't printed as a number.
    if (reason && st.column_type(8) != SQLITE_NULL)
      line +=
          fmt::format("; publication paused ({}) since unix ms {}", *reason, st.column_int64(8));
    notes.push_back(std::move(line));
  });
  if (!ran) {
    lines.findings.push_back("the history lane's state could not be read: " + ran.error());
    return;
  }
  for (auto& n : notes) lines.notes.push_back(std::move(n));
}

void add_coordinates(sqlstore::Connection& conn, Lines& lines) {
  std::vector<std::string> items;
  auto ran =
      each_row(conn, "SELECT actor, MAX(seq) FROM history_records GROUP BY actor ORDER BY actor",
               [&](const sqlstore::Statement& st) {
                 items.push_back(
                     fmt::format("actor {} at {}", actor_text(blob_at(st, 0)), st.column_int64(1)));
               });
  if (!ran) {
    lines.findings.push_back("the history coordinates could not be read: " + ran.error());
    return;
  }
  // A store without records gets no line at all, rather than a sentence with an empty list.
  if (items.empty()) return;
  lines.notes.push_back(fmt::format(
      "highest seq per actor in this store: {}. This report does not read the account store, so "
      "this device's floor is not shown.",
      fmt::join(items, ", ")));
}

void add_content(sqlstore::Connection& conn, const std::filesystem::path& db_path, Lines& lines) {
  // Texts stored as differences count at their full length; a store of an
  // older build, not yet brought up to date, holds whole texts only.
  auto sum = count_of(conn,
                      "SELECT COALESCE(SUM(COALESCE(size, length(bytes))), 0) FROM "
                      "history_content");
  // SQLite refuses to prepare a query that names a column the table lacks, so a table without
  // `size` lands here. If this query fails as well, the finding carries its error and not the
  // first one's.
  if (!sum) sum = count_of(conn, "SELECT COALESCE(SUM(length(bytes)), 0) FROM history_content");
  if (!sum) {
    lines.findings.push_back("the stored content could not be measured: " + sum.error());
    return;
  }
  // Anything below 1 becomes 0, so a negative sum can't turn into a huge unsigned number.
  const std::uint64_t content = *sum < 1 ? 0 : static_cast<std::uint64_t>(*sum);
  struct stat st {};
  // The size is only informative, so a failed stat prints 0 instead of dropping the line. It
  // covers the main database file alone, not a write-ahead log beside it.
  const std::uint64_t file_size =
      ::stat(db_path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Multiplying first keeps the precision of the integer division: 268435456 bytes give 50, where
  // dividing first would give 0. Above kMax / 100 the product would overflow, so a large fixed
  // value is used instead.
  const std::uint64_t percent =
      content > kMax / 100 ? kMax / kContentCeiling : content * 100 / kContentCeiling;
  lines.notes.push_back(
      fmt::format("{} byte(s) of distinct revision content against a {} byte ceiling ({}% used); "
                  "the file itself is {} byte(s)",
                  content, kContentCeiling, percent, file_size));
  lines.notes.push_back(
      "the ceiling counts distinct payload, not the sum of revision sizes (identical bytes are "
      "stored once); it does not bind page heads, which are never pruned, so a vault with enough "
      "pages exceeds it by design; it is enforced at each retention pass rather than "
      "continuously, so a burst between passes overshoots; and it is not the file's size on disk");
}

}  // namespace

Check check_history_store(const std::filesystem::path& data_root, std::string_view vault_id) {
  auto dir = kernel::cache_db::vault_store_dir(data_root, vault_id);
  // Without a usable folder name there is no path to look at, so this returns before anything is
  // read from disk.
  if (!dir) return unreadable_vault_id_finding(kHistoryStore);
  const auto path = *dir / history::db::kStoreName;
  Lines lines;
  scan_damaged_copies(path, history_damaged_summary, lines);
  add_health_lines(path, lines);
  struct stat st {};
  // Tested before opening, so that a vault without history gets a note rather than the finding for
  // a failed open. Damaged copies found above still make the check a Finding.
  if (::stat(path.c_str(), &st) != 0) {
    lines.notes.push_back(
        "no history store yet. History starts when notes are first saved, so timelines are empty "
        "until then");
    return std::move(lines).into_check(kHistoryStore);
  }
  auto conn = open_read_only(path);
  if (!conn) {
    lines.findings.push_back("the history store exists but could not be opened read-only: " +
                             conn.error().text());
    return std::move(lines).into_check(kHistoryStore);
  }

  using transfer::migrations::LedgerState;
  // The highest version this build ships, whatever the order of the list. It is compared with the
  // store's version below.
  std::int64_t m = 0;
  for (const auto& mig : history::db::history_migrations())
    m = std::max<std::int64_t>(m, mig.version);
  // Every verdict but "behind" is told after the summary: a store this
  // build won't open still shows what it holds.
  std::optional<std::string> held_note;
  // At most one of the two is set, and both are added only after the add_* steps have run.
  std::optional<std::string> held_finding;
  auto verdict = transfer::history_db::ledger_verdict(*conn);
  if (!verdict) {
    held_finding = fmt::format(
        "the store's recorded migrations couldn't be checked ({}), so this report can't say "
        "whether this Nolvi will open the store",
        verdict.error().message());
  } else {
    const std::int64_t v = verdict->highest_applied_version;
    switch (verdict->state) {
      case LedgerState::Current:
        held_note = fmt::format("schema V{}, matching this version", v);
        break;
      case LedgerState::Behind:
        // The tables of a store this build hasn't migrated yet are not read.
        lines.notes.push_back(fmt::format(
            "schema V{}, which this version will migrate to V{} the next time it opens the store",
            v, m));
        return std::move(lines).into_check(kHistoryStore);
      case LedgerState::Mismatched:
        // Equal numbers can still mismatch, because the verdict is about the recorded migrations
        // and not just the highest version. With both at V5 only the mismatch is told; with V9
        // against V7 both numbers are.
        held_finding = v == m
                           ? std::string(
                                 "the store's recorded migrations don't match this version's, so "
                                 "this Nolvi won't open it and leaves it untouched")
                           : fmt::format(
                                 "the store is at schema V{} and this version ships V{}. Its "
                                 "recorded migrations don't match, so this Nolvi won't open it "
                                 "and leaves it untouched",
                                 v, m);
        break;
      case LedgerState::LedgerUnreadable:
        held_finding =
            "the store's recorded migrations can't be read. The next time this Nolvi opens the "
            "store, it will set the store aside and start a fresh one, and the note history so "
            "far will be only in the set-aside copy";
        break;
      case LedgerState::NoLedger:
        held_finding =
            "the store has no migration history, so it isn't a Nolvi history store, or its "
            "schema table is gone";
        break;
    }
  }

  // Reached for a ledger that is current, mismatched, unreadable, absent or couldn't be checked.
  // The tables may thus not have the expected layout, which is why each step turns a failed query
  // into a finding.
  add_counts(*conn, lines);
  add_planes(*conn, lines);
  add_lanes(*conn, lines);
  add_coordinates(*conn, lines);
  add_content(*conn, path, lines);
  if (held_note) lines.notes.push_back(std::move(*held_note));
  if (held_finding) lines.findings.push_back(std::move(*held_finding));
  return std::move(lines).into_check(kHistoryStore);
}

}  // namespace nolvi::features::sync::doctor
