// The small durable facts a page carries between rounds: whether (and why)
// it failed, the frontier the relay last acknowledged, a pending
// adopted-over decision, a pending identity question at a path and a file
// move still owed. Each operation is one autocommit statement (the failures
// of many pages are cleared in one for each run of them); values are encoded
// before the connection is taken and what was read is decoded after it is
// given back.

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

// A page's row as read: the page blob and the ruling's text, if any.
struct RawQuestion {
  Bytes page;
  std::optional<std::string> ruled;
};

}  // namespace

std::string_view failure_reason_label(FailureReason reason) {
  switch (reason) {
    case FailureReason::Equivocation: return "equivocation";
    case FailureReason::Gap: return "gap";
    case FailureReason::Quota: return "quota";
    case FailureReason::Mismatch: return "mismatch";
    case FailureReason::Other: return "other";
    case FailureReason::CompactionRefused: return "compaction_refused";
  }
  return "other";
}

std::string_view identity_ruling_label(IdentityRuling ruling) {
  switch (ruling) {
    case IdentityRuling::Same: return "same";
    case IdentityRuling::New: return "new";
    case IdentityRuling::Delete: return "delete";
  }
  return "same";
}

std::optional<IdentityRuling> identity_ruling_from_label(std::string_view label) {
  for (auto ruling : {IdentityRuling::Same, IdentityRuling::New, IdentityRuling::Delete}) {
    if (label == identity_ruling_label(ruling)) return ruling;
  }
  return std::nullopt;
}

std::string page_id_debug(const PageId& page) {
  return fmt::format("PageId([{}])", fmt::join(page, ", "));
}

CommandError corrupt_page_mapping(const PageId& page, std::string_view detail) {
  return CommandError::sync(
      fmt::format("corrupt page mapping for page {}: {}", page_id_debug(page), detail));
}

Result<void> SyncDb::mark_page_failed(std::string_view vault_id, const PageId& page) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn, "INSERT OR IGNORE INTO sync_failures (page) VALUES (?1)", {page});
  });
}

Result<void> SyncDb::record_page_failure(std::string_view vault_id, const PageId& page,
                                         FailureReason reason,
                                         std::optional<std::string_view> sentence) {
  const rows::Param sentence_param =
      sentence ? rows::Param(*sentence) : rows::Param(std::monostate{});
  return with_conn_write(vault_id, [&](Connection& conn) {
    // Reason and sentence are replaced together, so a sentence never
    // outlives the reason it explained.
    return rows::run(conn,
                     "INSERT INTO sync_failures (page, reason, sentence) VALUES (?1, ?2, ?3)\n"
                     "                 ON CONFLICT(page) DO UPDATE SET\n"
                     "                     reason = excluded.reason, sentence = excluded.sentence",
                     {page, failure_reason_label(reason), sentence_param});
  });
}

Result<void> SyncDb::clear_page_failure(std::string_view vault_id, const PageId& page) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn, "DELETE FROM sync_failures WHERE page = ?1", {page});
  });
}

Result<void> SyncDb::clear_page_failures(std::string_view vault_id, std::span<const PageId> pages) {
  if (pages.empty()) return {};
  // A statement names this many pages; a shorter run repeats its last
  // page, so one cached statement serves every run.
  constexpr std::size_t kAtOnce = 64;
  static const std::string sql = [] {
    std::string out = "DELETE FROM sync_failures WHERE page IN (";
    for (std::size_t i = 1; i <= kAtOnce; ++i) out += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
    return out + ")";
  }();
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    for (std::size_t from = 0; from < pages.size(); from += kAtOnce) {
      auto st = conn.prepare_cached(sql);
      if (!st) return std::unexpected(connection::store_error(st.error()));
      for (std::size_t i = 0; i < kAtOnce; ++i) {
        const PageId& page = pages[std::min(from + i, pages.size() - 1)];
        if (auto bound = (*st)->bind_blob(static_cast<int>(i + 1), page); !bound)
          return std::unexpected(connection::store_error(bound.error()));
      }
      if (auto r = (*st)->run(); !r) return std::unexpected(connection::store_error(r.error()));
    }
    return {};
  });
}

Result<void> SyncDb::store_report(std::string_view vault_id, const PageId& page,
                                  const VersionVector& last_acked) {
  const Bytes encoded = codec::encode_version_vector(last_acked);
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn, statements::kUpsertReport, {page, encoded});
  });
}

Result<std::optional<std::int64_t>> SyncDb::adopted_hash(std::string_view vault_id,
                                                         const PageId& page) {
  return with_conn(vault_id, [&](Connection& conn) -> Result<std::optional<std::int64_t>> {
    if (const ReadAhead::PageRow* row = read_ahead_page(vault_id, conn, page)) return row->adopted;
    auto st = rows::prepare_bound(conn, "SELECT adopted_hash FROM sync_adoptions WHERE page = ?1",
                                  {page});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(connection::store_error(row.error()));
    if (!*row) return std::optional<std::int64_t>();
    if ((*st)->column_type(0) != SQLITE_INTEGER) {
      return std::unexpected(connection::store_error((*st)->invalid_column_type(0)));
    }
    return std::optional((*st)->column_int64(0));
  });
}

Result<std::optional<std::pair<PageId, std::optional<IdentityRuling>>>> SyncDb::pending_identity(
    std::string_view vault_id, std::string_view path) {
  auto raw = with_conn(vault_id, [&](Connection& conn) -> Result<std::optional<RawQuestion>> {
    if (const ReadAhead* ahead = read_ahead_on(vault_id, conn)) {
      if (const ReadAhead::PathRow* row = ahead->path(path)) {
        if (!row->question) return std::optional<RawQuestion>();
        return std::optional(RawQuestion{row->question->first, row->question->second});
      }
    }
    auto st = rows::prepare_bound(
        conn, "SELECT page, ruled FROM sync_pending_identity WHERE path = ?1", {path});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(connection::store_error(row.error()));
    if (!*row) return std::optional<RawQuestion>();
    auto page = rows::read_required_blob(**st, 0);
    if (!page) return std::unexpected(std::move(page.error()));
    const int ruled_type = (*st)->column_type(1);
    if (ruled_type != SQLITE_NULL && ruled_type != SQLITE_TEXT) {
      return std::unexpected(connection::store_error((*st)->invalid_column_type(1)));
    }
    return std::optional(RawQuestion{std::move(*page), (*st)->column_text(1)});
  });
  if (!raw) return std::unexpected(std::move(raw.error()));
  using Question = std::pair<PageId, std::optional<IdentityRuling>>;
  if (!*raw) return std::optional<Question>();
  auto page = connection::page_id_from_blob((*raw)->page);
  if (!page) return std::unexpected(std::move(page.error()));
  // A label no variant has reads as unruled: a later build's ruling must
  // not fail an older one's round.
  std::optional<IdentityRuling> ruling;
  if ((*raw)->ruled) ruling = identity_ruling_from_label(*(*raw)->ruled);
  return std::optional(Question{*page, ruling});
}

Result<void> SyncDb::delete_pending_move(std::string_view vault_id, const PageId& page) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn, "DELETE FROM sync_pending_moves WHERE page = ?1", {page});
  });
}

}  // namespace nolvi::features::sync::db
