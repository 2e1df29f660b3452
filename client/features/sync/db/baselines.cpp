// A page's ingestion baseline: how its text last lined up with the blocks
// of its merge state. One row per page, replaced whole by every ingestion;
// a page without one has never been seeded on this device.

#include <sodium.h>

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

// The page's state columns read and digested by `digest` (the whole
// state's or its merge engine's), from `sql` (`baselines::page_state_sql`).
Result<PageStateDigest> read_digest(Connection& conn, const PageId& page, const std::string& sql,
                                    PageStateDigest (*digest)(sqlstore::Statement&, int)) {
  auto st = rows::prepare_bound(conn, sql, {page});
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(connection::store_error(row.error()));
  return digest(**st, 0);
}

constexpr std::string_view kMarkedBaselineSql =
    "SELECT b.blob, m.mark FROM sync_baselines b\n"
    "  LEFT JOIN sync_baseline_marks m ON m.page = b.page WHERE b.page = ?1";

// The mark the page's baseline bytes are stored under; none without one.
Result<std::optional<std::int64_t>> read_baseline_mark(Connection& conn, const PageId& page) {
  auto st =
      rows::prepare_bound(conn, "SELECT mark FROM sync_baseline_marks WHERE page = ?1", {page});
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(connection::store_error(row.error()));
  if (!*row || (*st)->column_type(0) != SQLITE_INTEGER) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>((*st)->column_int64(0));
}

void feed(crypto_generichash_state& h, const void* bytes, std::size_t n) {
  crypto_generichash_update(&h, static_cast<const unsigned char*>(bytes), n);
}

}  // namespace

namespace baselines {

// Every row a page's restored replica is built from: the baseline (by its
// presence and its mark, which changes with every write of its bytes, so
// the bytes themselves are not read), the receive frontier, the
// collection checkpoint's cut and floor, the frame log by its size and
// newest row (frames are only ever inserted or deleted, and an insert
// takes a rowid above every row the table holds), and the confirmation
// rows' points and re-ship floors. The confirmation column stays last:
// the merge digest takes the columns before it, so one put after it would
// count in the merge digest, and one put in front of it would move a
// confirmation into the merge digest and leave that column out of it.
constexpr std::array<std::string_view, kStateColumns> kStateColumnSql = {
    "(SELECT 1 FROM sync_baselines WHERE page = {0})",
    "(SELECT mark FROM sync_baseline_marks WHERE page = {0})",
    "(SELECT vv FROM sync_frontier WHERE page = {0})",
    "(SELECT cut FROM sync_gc WHERE page = {0})",
    "(SELECT floor FROM sync_gc WHERE page = {0})",
    "(SELECT count(*) FROM sync_frames WHERE page = {0})",
    "(SELECT max(rowid) FROM sync_frames WHERE page = {0})",
    "(SELECT group_concat(actor || ':' || through || ':' || ifnull(reship_from, '-'), ',')\n"
    "          FROM (SELECT actor, through, reship_from FROM sync_confirmed WHERE page = {0}\n"
    "                 ORDER BY actor))",
};

constexpr bool confirmations_last() {
  constexpr std::string_view kConfirmed = "sync_confirmed";
  constexpr std::size_t kMerge = kMergeColumns;
  for (std::size_t i = 0; i < kMerge; ++i)
    if (kStateColumnSql[i].find(kConfirmed) != std::string_view::npos) return false;
  for (std::size_t i = kMerge; i < kStateColumnSql.size(); ++i)
    if (kStateColumnSql[i].find(kConfirmed) == std::string_view::npos) return false;
  return true;
}
static_assert(confirmations_last(),
              "the merge digest leaves out exactly the confirmation columns, which come last");

std::string state_columns(std::string_view page) {
  std::string out;
  for (std::size_t i = 0; i < kStateColumnSql.size(); ++i) {
    if (i != 0) out += ",\n       ";
    out += fmt::format(fmt::runtime(kStateColumnSql[i]), page);
  }
  return out;
}

namespace {

// The columns one page's read takes from a single row of its own FROM
// clause instead of a subquery each: the checkpoint's cut and floor from
// one lookup of its row, the frame log's size and newest row from one
// walk of the page's frames. A checkpoint row the page lacks leaves both
// NULL, as the subqueries give for it, and the aggregate row is always
// there, so the values and their types are the same.
constexpr std::size_t kCutColumn = 3;
constexpr std::size_t kFloorColumn = 4;
constexpr std::size_t kFrameCountColumn = 5;
constexpr std::size_t kFrameTopColumn = 6;
constexpr std::array<std::string_view, 4> kOneRowColumns = {"g.cut", "g.floor", "f.n", "f.top"};
constexpr bool one_row_columns_replace_theirs() {
  return kStateColumnSql[kCutColumn] == "(SELECT cut FROM sync_gc WHERE page = {0})" &&
         kStateColumnSql[kFloorColumn] == "(SELECT floor FROM sync_gc WHERE page = {0})" &&
         kStateColumnSql[kFrameCountColumn] ==
             "(SELECT count(*) FROM sync_frames WHERE page = {0})" &&
         kStateColumnSql[kFrameTopColumn] ==
             "(SELECT max(rowid) FROM sync_frames WHERE page = {0})" &&
         kFrameTopColumn < static_cast<std::size_t>(kMergeColumns);
}
static_assert(one_row_columns_replace_theirs(),
              "one page's read stands its own columns in for the checkpoint and frame subqueries");

std::string one_page_sql(int columns) {
  std::string out = "SELECT ";
  for (std::size_t i = 0; i < static_cast<std::size_t>(columns); ++i) {
    if (i != 0) out += ",\n       ";
    if (i >= kCutColumn && i <= kFrameTopColumn) {
      out += kOneRowColumns[i - kCutColumn];
    } else {
      out += fmt::format(fmt::runtime(kStateColumnSql[i]), "?1");
    }
  }
  out +=
      "\n  FROM (SELECT count(*) AS n, max(rowid) AS top FROM sync_frames WHERE page = ?1) AS f"
      "\n  LEFT JOIN sync_gc AS g ON g.page = ?1";
  return out;
}

}  // namespace

// The merge digest's read leaves the confirmation columns out: they come
// last, and it does not take them.
const std::string& page_state_sql() {
  static const std::string sql = one_page_sql(kStateColumns);
  return sql;
}
const std::string& page_merge_sql() {
  static const std::string sql = one_page_sql(kMergeColumns);
  return sql;
}

namespace {

PageStateDigest digest_columns(sqlstore::Statement& st, int first, int columns) {
  crypto_generichash_state h;
  crypto_generichash_init(&h, nullptr, 0, sizeof(PageStateDigest));
  for (int col = first; col < first + columns; ++col) {
    // Each value goes in with its type and length, so no two different
    // rows feed the same bytes.
    const auto type = static_cast<std::uint8_t>(st.column_type(col));
    feed(h, &type, 1);
    if (type == SQLITE_INTEGER) {
      const std::int64_t v = st.column_int64(col);
      feed(h, &v, sizeof v);
    } else if (type != SQLITE_NULL) {
      auto bytes = st.column_blob(col);
      const std::uint64_t n = bytes ? bytes->size() : 0;
      feed(h, &n, sizeof n);
      if (n != 0) feed(h, bytes->data(), n);
    }
  }
  PageStateDigest out{};
  crypto_generichash_final(&h, out.data(), out.size());
  return out;
}

}  // namespace

PageStateDigest state_digest(sqlstore::Statement& st, int first) {
  return digest_columns(st, first, kStateColumns);
}

PageStateDigest merge_digest(sqlstore::Statement& st, int first) {
  return digest_columns(st, first, kMergeColumns);
}

// The same bytes already stored change no row, so the statement writes
// no page and its commit neither journals nor syncs.
Result<void> upsert(Connection& conn, const PageId& page, std::span<const std::uint8_t> encoded) {
  return rows::run(conn,
                   "INSERT INTO sync_baselines (page, blob) VALUES (?1, ?2)\n"
                   "                 ON CONFLICT(page) DO UPDATE SET blob = excluded.blob\n"
                   "                 WHERE blob IS NOT excluded.blob",
                   {page, encoded});
}

}  // namespace baselines

Result<std::optional<Bytes>> SyncDb::load_baseline(std::string_view vault_id, const PageId& page) {
  return with_conn(vault_id, [&](Connection& conn) {
    return rows::first_blob(conn, "SELECT blob FROM sync_baselines WHERE page = ?1", {page});
  });
}

Result<bool> SyncDb::has_baseline(std::string_view vault_id, const PageId& page) {
  return with_conn(vault_id, [&](Connection& conn) -> Result<bool> {
    if (const ReadAhead::PageRow* row = read_ahead_page(vault_id, conn, page)) return row->baseline;
    return rows::any_row(conn, "SELECT 1 FROM sync_baselines WHERE page = ?1", {page});
  });
}

Result<std::optional<Baseline>> SyncDb::load_decoded_baseline(std::string_view vault_id,
                                                              const PageId& page) {
  auto bytes = load_baseline(vault_id, page);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<Baseline>();
  auto decoded = sync_mappings_wire::codec::decode_baseline(**bytes);
  if (!decoded) {
    return std::unexpected(corrupt_page_mapping(page, decoded.error().text()));
  }
  return std::optional<Baseline>(std::move(*decoded));
}

Result<void> SyncDb::store_baseline(std::string_view vault_id, const PageId& page,
                                    const Baseline& baseline) {
  const Bytes encoded = sync_mappings_wire::codec::encode_baseline(baseline);
  return with_conn_write(vault_id,
                         [&](Connection& conn) { return baselines::upsert(conn, page, encoded); });
}

Result<std::optional<std::int64_t>> SyncDb::store_baseline_marked(std::string_view vault_id,
                                                                  const PageId& page,
                                                                  const Baseline& baseline) {
  const Bytes encoded = sync_mappings_wire::codec::encode_baseline(baseline);
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<std::optional<std::int64_t>> {
    if (auto stored = baselines::upsert(conn, page, encoded); !stored)
      return std::unexpected(std::move(stored.error()));
    return read_baseline_mark(conn, page);
  });
}

Result<void> SyncDb::store_encoded_baseline(std::string_view vault_id, const PageId& page,
                                            std::span<const std::uint8_t> encoded,
                                            std::optional<std::int64_t> held_under) {
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    // The upsert of the bytes already stored writes nothing, but reads the
    // whole old row to find that out; the mark tells it from one small row.
    if (held_under) {
      auto mark = read_baseline_mark(conn, page);
      if (!mark) return std::unexpected(std::move(mark.error()));
      if (*mark == held_under) return {};
    }
    return baselines::upsert(conn, page, encoded);
  });
}

Result<std::optional<SyncDb::MarkedBaseline>> SyncDb::load_marked_baseline(
    std::string_view vault_id, const PageId& page) {
  return with_conn(vault_id, [&](Connection& conn) -> Result<std::optional<MarkedBaseline>> {
    auto st = rows::prepare_bound(conn, kMarkedBaselineSql, {page});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(connection::store_error(row.error()));
    if (!*row) return std::optional<MarkedBaseline>();
    auto bytes = rows::read_required_blob(**st, 0);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    MarkedBaseline out{std::move(*bytes), std::nullopt};
    if ((*st)->column_type(1) == SQLITE_INTEGER) out.mark = (*st)->column_int64(1);
    return std::optional<MarkedBaseline>(std::move(out));
  });
}

Result<PageStateDigest> SyncDb::page_state_digest(std::string_view vault_id, const PageId& page) {
  return with_conn(vault_id, [&](Connection& conn) -> Result<PageStateDigest> {
    if (const ReadAhead::PageRow* row = read_ahead_page(vault_id, conn, page)) return row->digest;
    return read_digest(conn, page, baselines::page_state_sql(), baselines::state_digest);
  });
}

Result<PageStateDigest> SyncDb::page_merge_digest(std::string_view vault_id, const PageId& page) {
  return with_conn(vault_id, [&](Connection& conn) -> Result<PageStateDigest> {
    if (const ReadAhead::PageRow* row = read_ahead_page(vault_id, conn, page)) return row->merge;
    return read_digest(conn, page, baselines::page_merge_sql(), baselines::merge_digest);
  });
}

}  // namespace nolvi::features::sync::db
